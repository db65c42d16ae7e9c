// The second round of attacks on a running orbisto-server child process: one address holding the
// table, unsigned uploads, a signed 255 MB upload, and progressive pictures for the decoder.
#include "attack_round_two.h"
#include "bench_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "server/common/crypto.h"
#include "server/service/request_auth.h"
#include "server/store/store.h"
#include "wire/recognition_protocol.h"

namespace orbisto::bench {
namespace {

namespace fs = std::filesystem;
namespace protocol = wire;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Puts a running server under hostile load over raw loopback sockets and prints one Markdown row
// per result. Each attack opens connections through Open, sends hand-written HTTP with Send and
// reads the outcome with StatusWithin. The first two judge the server by whether NormalRequests,
// coming from another address, still get answers while the attack's connections are held. The last
// two run PeakMemory beside the traffic to record the server process's resident memory.
// RunRoundTwo fixes the order and puts pauses after the connection floods.
int Open(int port, const char* source) {
    return ConnectFrom(port, source, 10000);
}

bool Send(int fd, std::string_view bytes) {
    return SendAll(fd, bytes);
}

// The status of the answer that comes within `wait`; 0 for none or a closed connection.
int StatusWithin(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // A time-out and a poll error both end here and give 0, the same result as a closed
    // connection.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    char head[64] = {};
    const ssize_t n = ::recv(fd, head, sizeof head - 1, 0);
    // Twelve bytes are the shortest useful start, as in "HTTP/1.1 200". One byte of head is never
    // filled, so atoi meets a terminating zero at the latest; normally it stops at the blank after
    // the code.
    if (n < 12 || std::string_view(head, 9) != "HTTP/1.1 ") return 0;
    return std::atoi(head + 9);
}

// Never waits: no event means still open. When something is readable, a peek that returns 0 bytes
// is the peer's orderly end, while waiting data gives false and stays in the socket for a later
// read.
bool Closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// `count` normal requests from another loopback address, a new connection each: how many were answered 200.
int NormalRequests(int port, int count) {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = Open(port, "127.0.0.2");
        // A connection that cannot be made counts as unanswered, so the result is out of count and
        // not out of the connections made.
        if (fd < 0) continue;
        if (Send(fd, "GET / HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n") && StatusWithin(fd, 2000ms) == 200) ++ok;
        ::close(fd);
    }
    return ok;
}

// Samples the resident memory of a process on its own thread every 20 ms from construction until
// Stop, so a spike shorter than that can be missed. Stop returns the highest sample in MB.
class PeakMemory {
public:
    explicit PeakMemory(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
    ~PeakMemory() { Stop(); }
    double Stop() {
        stop_ = true;
        // The joinable check lets the destructor call Stop again after an explicit call.
        if (thread_.joinable()) thread_.join();
        return static_cast<double>(peak_kb_) / 1024.0;
    }
    static double Now(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            // The line gives the size in kB after some blanks, which atol skips: 204800 becomes
            // 200.0 MB. A process that is gone has no such line, and the result is 0.
            if (line.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::atol(line.c_str() + 6)) / 1024.0;
        }
        return 0;
    }

private:
    void Run() {
        while (!stop_) {
            // Only this thread writes the peak, so reading and then storing it needs no
            // compare-and-swap.
            peak_kb_ = std::max<long>(peak_kb_, static_cast<long>(Now(pid_) * 1024.0));
            std::this_thread::sleep_for(20ms);
        }
    }
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_kb_{0};
    // Must stay the last member: members are initialised in the order they are declared, and the
    // thread reads the three above as soon as it starts.
    std::thread thread_;
};

// Errors go into ec instead of being thrown when the folder is opened, so a missing spool folder
// counts as 0 bytes.
std::uintmax_t BytesIn(const fs::path& folder) {
    std::error_code ec;
    std::uintmax_t total = 0;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_regular_file(ec)) total += it->file_size(ec);
    }
    return total;
}

void OneAddressHoldsTheTable(const RoundTwoTarget& t) {
    constexpr int kHeld = 4000;
    std::vector<int> fds(kHeld, -1);
    for (int& fd : fds) fd = Open(t.port, "127.0.0.1");
    std::atomic<bool> stop{false};
    std::atomic<long> reopened{0};
    // While this thread runs it alone touches fds; the main thread closes them only after the
    // join. The stop flag is read between passes, so a pass over all 4,000 is finished first.
    std::thread reopener([&] {
        while (!stop) {
            for (int& fd : fds) {
                if (fd >= 0 && !Closed(fd)) continue;
                if (fd >= 0) ::close(fd);
                fd = Open(t.port, "127.0.0.1");
                ++reopened;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    const int ok = NormalRequests(t.port, 40);
    stop = true;
    reopener.join();
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    std::printf("| 4,000 idle connections from one address, reopened as soon as closed (%ld reopened) | %d of 40 "
                "normal requests from another address answered |\n",
                reopened.load(), ok);
}

void UnsignedUploads(const RoundTwoTarget& t) {
    constexpr int kUploads = 4000;
    std::vector<int> fds(kUploads, -1);
    // Announces 268,435,456 bytes (256 MB) but sends a single one of them, the closing dash. A
    // refusal can therefore rest only on the headers, not on a complete body.
    const std::string head =
        "POST /admin/api/markers HTTP/1.1\r\nHost: u\r\nContent-Type: multipart/form-data; boundary=x\r\n"
        "Content-Length: 268435456\r\n\r\n-";
    for (int& fd : fds) {
        fd = Open(t.port, "127.0.0.1");
        if (fd >= 0) Send(fd, head);
    }
    const int ok = NormalRequests(t.port, 40);
    int refused = 0;
    for (int fd : fds) {
        if (fd < 0) continue;
        // An answer that already waits is read at once, while a silent connection costs the full
        // 100 ms. If all 4,000 stayed silent, this loop would take 400 s.
        const int status = StatusWithin(fd, 100ms);
        if (status == 401 || status == 429) ++refused;
    }
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    std::printf("| 4,000 unsigned POST /admin/api/markers, Content-Length 256 MB, 1 byte sent | %d refused (401/429) "
                "from their headers; %d of 40 normal requests from another address answered |\n",
                refused, ok);

    // Chunked bodies without a token, as fast as the server takes them.
    const std::uintmax_t spool_before = BytesIn(t.data_dir / "spool") + BytesIn(fs::temp_directory_path());
    std::atomic<long long> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            const int fd = Open(t.port, "127.0.0.1");
            if (fd < 0) return;
            Send(fd, "POST /admin/api/markers HTTP/1.1\r\nHost: c\r\nTransfer-Encoding: chunked\r\n\r\n");
            // The chunk size is hexadecimal: 10000 is 65,536 bytes, the length of the filler. The
            // two must change together, or the chunk framing breaks.
            const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
            // At most 4,096 chunks per sender, which makes 256 MB. A failed send ends the loop
            // early, and sent counts only chunks that went out whole.
            for (long long mine = 0; mine < (256ll << 20) && Send(fd, chunk); mine += 0x10000) sent += 0x10000;
            ::close(fd);
        });
    }
    for (auto& s : senders) s.join();
    const std::uintmax_t spool_after = BytesIn(t.data_dir / "spool") + BytesIn(fs::temp_directory_path());
    // The sizes are unsigned, so a folder that shrank meanwhile is reported as 0 growth instead of
    // wrapping round to a huge number.
    std::printf("| 4 x 256 MB chunked to /admin/api/markers, no token | %.1f MB taken by the server before it "
                "closed; spool and temporary folders grew by %.1f MB |\n",
                static_cast<double>(sent) / 1e6,
                static_cast<double>(spool_after > spool_before ? spool_after - spool_before : 0) / 1e6);
}

// Runs the server's own command line tool and takes the token from the first line it prints:
// "admin token abc" gives "abc". A failed start, no output or another first line gives an empty
// string.
std::string AdminToken(const RoundTwoTarget& t) {
    const std::string command = t.server + " rotate-admin-token --data-dir " + t.data_dir.string();
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    if (!pipe) return {};
    char line[512] = {};
    if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return {};
    std::string text(line);
    const std::string prefix = "admin token ";
    if (text.rfind(prefix, 0) != 0) return {};
    text = text.substr(prefix.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void SignedUpload(const RoundTwoTarget& t) {
    const std::string token = AdminToken(t);
    cv::Mat picture(480, 640, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
    std::vector<uchar> png;
    cv::imencode(".png", picture, png);
    const std::string video_head =
        "--b\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nvideo\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nLarge\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"picture\"; filename=\"p.png\"\r\n\r\n" +
        std::string(png.begin(), png.end()) +
        "\r\n--b\r\nContent-Disposition: form-data; name=\"video\"; filename=\"v.mp4\"\r\n\r\n";
    const std::string tail = "\r\n--b--\r\n";
    // The filler is whatever remains of 255 MB after the form's head and tail, so the whole body
    // is exactly 267,386,880 bytes, the length announced in the header.
    const std::uint64_t video = (255ull << 20) - video_head.size() - tail.size();
    const std::uint64_t total = video_head.size() + video + tail.size();
    const double before = PeakMemory::Now(t.pid);
    PeakMemory peak(t.pid);
    int status = 0;
    const int fd = Open(t.port, "127.0.0.1");
    if (fd >= 0) {
        Send(fd, "POST /admin/api/markers HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(total) +
                     "\r\nConnection: close\r\n\r\n");
        Send(fd, video_head);
        // One block is sent again and again, so the client never holds the whole video. If head
        // and tail take 0.9 MB, 254 full blocks go out and then a short one.
        const std::string block(1 << 20, 'v');
        for (std::uint64_t done = 0; done < video;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), video - done));
            // A failed send stops the filler, but the status is still read below, since the server
            // may have answered before it stopped reading.
            if (!Send(fd, std::string_view(block).substr(0, n))) break;
            done += n;
        }
        Send(fd, tail);
        status = StatusWithin(fd, 120000ms);
        ::close(fd);
    }
    std::printf("| a signed 255 MB upload (answer %d) | resident memory %.0f MB before, peak %.0f MB during |\n",
                status, before, peak.Stop());
}

void ProgressivePictures(const RoundTwoTarget& t) {
    std::string error;
    server::DataDir dir;
    // Only the root is set here; the store is opened on the existing data directory to read the
    // credentials that sign the queries.
    dir.root = t.data_dir;
    auto store = server::Store::OpenFor(dir, /*create=*/false, &error);
    const auto credentials = store ? store->LoadCredentials(&error) : std::nullopt;
    if (!credentials) {
        std::printf("| 16 progressive 4096x4096 JPEG queries | not run: %s |\n", error.c_str());
        return;
    }
    // Decoded, one picture takes 4096 x 4096 x 3 bytes, which is 48 MB, so sixteen at once would
    // need 768 MB for the pixels alone.
    cv::Mat noise(4096, 4096, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    // A size of 0 x 0 makes OpenCV derive the kernel from the sigma of 3. Smoothed noise
    // compresses far better than raw noise, which keeps the request body small next to the decoded
    // picture.
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3);
    std::vector<uchar> bytes;
    // A progressive JPEG spreads each block over several scans, so a decoder has to keep the
    // coefficients of the whole picture until the last scan.
    cv::imencode(".jpg", noise, bytes, {cv::IMWRITE_JPEG_QUALITY, 70, cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::string body(bytes.begin(), bytes.end());
    const double before = PeakMemory::Now(t.pid);
    PeakMemory peak(t.pid);
    std::atomic<int> answered{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&, i] {
            const std::string timestamp = protocol::FormatTimestamp(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
            // The body is shared by all sixteen threads, but each signs it with its own nonce, so
            // no query repeats another.
            const std::string nonce = server::RandomHex(protocol::kNonceBytes).value_or("0");
            const std::string signature = server::RequestAuthenticator::Sign(
                credentials->api_secret, protocol::kQueryMethod, protocol::kQueryPath, timestamp, nonce, body);
            const std::string source = "127.0.1." + std::to_string(i + 1);  // one client address each
            const int fd = Open(t.port, source.c_str());
            if (fd < 0) return;
            Send(fd, "POST " + std::string(protocol::kQueryPath) + " HTTP/1.1\r\nHost: q\r\nConnection: close\r\n" +
                         "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                         std::string(protocol::kHeaderAppId) + ": " + credentials->app_id + "\r\n" +
                         std::string(protocol::kHeaderApiKey) + ": " + credentials->api_key + "\r\n" +
                         std::string(protocol::kHeaderTimestamp) + ": " + timestamp + "\r\n" +
                         std::string(protocol::kHeaderNonce) + ": " + nonce + "\r\n" +
                         std::string(protocol::kHeaderSignature) + ": " + signature + "\r\n\r\n");
            Send(fd, body);
            const int status = StatusWithin(fd, 60000ms);
            // Any other status, or 0 for no answer within 60 s, goes into neither count, so the
            // two can add up to less than 16.
            if (status == 200) ++answered;
            if (status == 503) ++busy;
            ::close(fd);
        });
    }
    for (auto& c : clients) c.join();
    std::printf("| 16 parallel queries of a progressive 4096x4096 JPEG (%zu kB) | %d answered, %d told 503 (busy); "
                "resident memory %.0f MB before, peak %.0f MB |\n",
                body.size() / 1024, answered.load(), busy.load(), before, peak.Stop());
}

}  // namespace

void RunRoundTwo(const RoundTwoTarget& target) {
    std::printf("\n| attack (second round) | what happened |\n|---|---|\n");
    OneAddressHoldsTheTable(target);
    // The pause gives the server time to let go of the thousands of connections just closed, so
    // that they weigh less on the next attack's figures.
    std::this_thread::sleep_for(1s);
    UnsignedUploads(target);
    std::this_thread::sleep_for(1s);
    SignedUpload(target);
    ProgressivePictures(target);
    std::fflush(stdout);
}

}  // namespace orbisto::bench
