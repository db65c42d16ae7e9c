// Recognition answers as the app takes them: a loopback endpoint answers every query with five target
// pictures; the recogniser runs in a frame loop on a manual clock. Reported per case, each in a process of
// its own: the longest frame (the main thread's Step) while answers arrive and the peak resident memory.
// Cases: five 4096 x 4096 PNGs (flat drawings: few bytes, many pixels) against a peer of five 512 x 512
// PNGs of the same drawings, in the same run; the figures to read are the ratios.
#include "platform/ar/ar_sdk.h"
#include "platform/ar/ar_session.h"
#include "platform/ar/camera_source.h"
#include "platform/ar/cloud_recognizer.h"
#include "platform/ar/procedural_pictures.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/scene.h"
#include "wire/recognition_protocol.h"

#include <httplib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Weighs what recognition answers cost the main loop by running a client and its server in one
// process. main forks a child for each picture size; the child's RunCase builds one JSON body,
// serves it from a second thread and steps scene, session and recogniser until enough found
// answers arrive. FixedSource supplies the camera frames, so the input costs the same at both
// sizes. The child's one printed line travels through a pipe back to main, which parses it and
// prints the comparison.
class FixedSource final : public ar::CameraSource {
public:
    bool Open(std::string&) override { return open_ = true; }
    bool IsOpen() const override { return open_; }
    // The same picture comes back on each call and no call yields an empty optional; the rising
    // index is what tells one frame from the next.
    std::optional<ar::CameraFrame> NextFrame() override {
        ar::CameraFrame frame;
        frame.image = picture_;
        frame.index = index_++;
        return frame;
    }
    ar::FrameSize Size() const override { return {960, 720}; }
    std::string Describe() const override { return "fixed picture"; }

private:
    // Made once at construction, before the timed loop starts. Its dimensions must agree with
    // Size().
    ar::Image picture_ = ar::MakeBackgroundPicture(960, 720, 11);
    std::int64_t index_ = 0;
    bool open_ = false;
};

std::string Base64(const std::vector<uchar>& bytes) {
    // Base64 writes four characters per started group of three bytes, and EVP_EncodeBlock adds a
    // NUL, hence the extra one. Five bytes give 4 * 2 + 1 = 9; the call returns 8 and the resize
    // below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A flat drawing: compresses to a few kilobytes whatever its size.
std::vector<uchar> DrawingPng(int side, int seed) {
    cv::Mat picture(side, side, CV_8UC3, cv::Scalar(240, 240, 240));
    for (int i = 0; i < 6; ++i) {
        // Positions and sizes are in eighths of the side, so one seed gives the same drawing at
        // any size. For i = 1, seed = 0 the corner is (1, 5) eighths: (64, 320) at side 512, (512,
        // 2560) at 4096. The largest x is 5 eighths and the width 2, so nothing is cut off.
        const int s = side / 8;
        cv::rectangle(picture, cv::Rect((i * 37 + seed * 11) % 6 * s, (i * 53 + seed * 7) % 6 * s, 2 * s, s),
                      cv::Scalar((i * 40) % 255, (seed * 60) % 255, 128), cv::FILLED);
    }
    std::vector<uchar> png;
    cv::imencode(".png", picture, png);
    return png;
}

long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // VmHWM is the kernel's high-water mark of resident memory. stol skips the blanks after
        // the label and stops before the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// One case in this process; prints "longest_frame_ms peak_rss_mb answers".
void RunCase(int side, int answers) {
    std::string body = R"({"status":"found","targets":[)";
    for (int t = 0; t < 5; ++t) {
        // Base64 text holds no character that JSON would need escaped, so it goes between the
        // quotes as it is.
        body += std::string(t ? "," : "") + R"({"uid":"uid-)" + std::to_string(t) + R"(","name":"T","image":")" +
                Base64(DrawingPng(side, t)) + "\"}";
    }
    body += "]}";
    httplib::Server server;
    server.Post(std::string(orbisto::wire::kQueryPath), [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    // Bound before the thread starts, because the port is needed for the service address below.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    ar::ArSdk::Initialize();
    orbisto::rt::ManualClock clock;
    orbisto::rt::Scene scene{clock};
    auto& camera = scene.CreateObject("Camera");
    auto& session = camera.AddComponent<ar::ArSession>();
    session.SetCameraSource(std::make_unique<FixedSource>());
    auto& holder = scene.CreateObject("Recogniser");
    // Kept inactive until the session, the service settings and the subscriber are in place.
    holder.SetActive(false);
    auto& recognizer = holder.AddComponent<ar::CloudRecognizer>();
    recognizer.session = orbisto::rt::RefOf(session);
    recognizer.SetServiceConfig({"http://127.0.0.1:" + std::to_string(port) + "/", "key", "secret", "app"});
    int delivered = 0;
    std::vector<ar::ImageTargetPtr> kept;  // as the app keeps the latest targets
    recognizer.CloudRecognition.Subscribe([&](ar::CloudStatus status, const std::vector<ar::ImageTargetPtr>& t) {
        if (status == ar::CloudStatus::FoundTargets) ++delivered;
        kept = t;
    });
    holder.SetActive(true);
    double longest = 0;
    // Ends the loop when answers stop coming; the short count then makes main return 1.
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (delivered < answers && Clock::now() < deadline) {
        clock.Advance(1.0 / 30.0);
        // The timed part is one frame's work; the sleep below it is left out.
        const auto start = Clock::now();
        scene.Tick();
        session.AdvanceFrame();
        recognizer.Step();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    holder.SetActive(false);
    // listen_after_bind returns once the server is stopped, so stop must come before join. The
    // join also keeps body alive for as long as the handler may read it.
    server.stop();
    serving.join();
    std::printf("%.1f %.1f %d\n", longest, PeakResidentKb() / 1024.0, delivered);
}

}  // namespace

int main() {
    constexpr int kAnswers = 10;
    struct Result {
        double frameMs = 0, rssMb = 0;
        int answers = 0;
    };
    // A high-water mark does not fall again, so two cases in one process would share the larger
    // peak. A fork per case keeps them apart.
    auto measure = [&](int side) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return Result{};
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            RunCase(side, kAnswers);
            // _exit does not flush stdio, and output to a pipe is buffered, so without this the
            // parent would read nothing.
            std::fflush(stdout);
            ::_exit(0);
        }
        ::close(pipeEnds[1]);
        char text[128] = {};
        // Blocks until the child prints or ends; closing the parent's write end above is what lets
        // it see the end. The spare byte stays zero and terminates the text.
        const ssize_t n = ::read(pipeEnds[0], text, sizeof text - 1);
        ::close(pipeEnds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        Result r;
        // With nothing read the zeros stay, and zero answers fails the check at the end of main.
        if (n > 0) std::sscanf(text, "%lf %lf %d", &r.frameMs, &r.rssMb, &r.answers);
        return r;
    };
    const Result peer = measure(512);
    const Result large = measure(4096);
    std::printf("answers of five target pictures, %d answers each, same run\n", kAnswers);
    std::printf("%-14s %10s %14s %8s\n", "pictures", "longest ms", "peak RSS MB", "answers");
    std::printf("%-14s %10.1f %14.1f %8d\n", "512x512", peer.frameMs, peer.rssMb, peer.answers);
    std::printf("%-14s %10.1f %14.1f %8d\n", "4096x4096", large.frameMs, large.rssMb, large.answers);
    std::printf("ratio large/peer: longest frame %.2f, peak memory %.2f\n", large.frameMs / std::max(0.1, peer.frameMs),
                large.rssMb / std::max(1.0, peer.rssMb));
    return peer.answers == kAnswers && large.answers == kAnswers ? 0 : 1;
}
