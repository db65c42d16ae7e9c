// Tests of the cloud recogniser against a real loopback recognition endpoint that checks signatures.
#include "platform/ar/ar_sdk.h"
#include "platform/ar/ar_session.h"
#include "platform/ar/camera_source.h"
#include "platform/ar/cloud_recognizer.h"
#include "platform/ar/image.h"
#include "platform/ar/image_target_controller.h"
#include "platform/ar/image_tracker.h"
#include "platform/ar/procedural_pictures.h"
#include "wire/recognition_protocol.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace protocol = orbisto::wire;
using namespace std::chrono_literals;

// The endpoint compares the app id and the key with what a request carries, while the secret
// serves as its HMAC key. Tests also search sent bodies, headers and log lines for these texts, so
// the secret must not be part of a string that may rightly appear there.
constexpr const char* kAppId = "app-test-7";
constexpr const char* kApiKey = "key-Qz81-visible";
constexpr const char* kApiSecret = "secret-Hk42-never-travels";

// The hash covers the raw bytes, including any zero bytes in a JPEG body. Its lower-case hex form
// of 64 characters is what goes into the canonical string that gets signed.
std::string Sha256Hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return protocol::ToLowerHex(digest, sizeof digest);
}

// HMAC reports the digest length through size, so the hex text covers 32 bytes for SHA-256 and not
// the whole buffer, which is sized for the largest digest OpenSSL has.
std::string HmacHex(const std::string& key, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &size);
    return protocol::ToLowerHex(digest, size);
}

// EVP_EncodeBlock writes 4 characters for every started group of 3 bytes and then a terminating
// zero, which is why one extra byte is reserved. For 4 input bytes the buffer is 4 * 2 + 1 = 9
// long, n is 8, and the resize drops the zero so that it cannot end up inside the JSON answer.
std::string Base64(const std::vector<uchar>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The Mat is a view on the image's own pixels, without a copy; the const_cast is needed because
// the constructor takes a mutable pointer, and the view is only read. It assumes RGB rows without
// padding. OpenCV encodes from BGR order, so without the conversion red and blue would be swapped
// in the PNG.
std::vector<uchar> PngOf(const ar::Image& rgb) {
    cv::Mat view(rgb.height, rgb.width, CV_8UC3, const_cast<std::uint8_t*>(rgb.pixels.data()));
    cv::Mat bgr;
    cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
    std::vector<uchar> png;
    cv::imencode(".png", bgr, png);
    return png;
}

// An endless camera of one 1920x1440 picture.
class FixedSource final : public ar::CameraSource {
public:
    // The assignment yields true, so opening succeeds at once and the error text stays untouched.
    bool Open(std::string&) override { return open_ = true; }
    bool IsOpen() const override { return open_; }
    // Every frame shows the same pixels and differs in its index alone, like a camera that does
    // not move. Tests can therefore tell whether two queries differ for reasons other than the
    // picture.
    std::optional<ar::CameraFrame> NextFrame() override {
        if (!open_) return std::nullopt;
        ar::CameraFrame frame;
        frame.image = picture_;
        frame.index = index_++;
        return frame;
    }
    ar::FrameSize Size() const override { return {1920, 1440}; }
    std::string Describe() const override { return "fixed test picture"; }

private:
    ar::Image picture_ = ar::MakeBackgroundPicture(1920, 1440, 11);
    std::int64_t index_ = 0;
    bool open_ = false;
};

// An endless 640x480 camera whose picture is drawn per frame index.
class DrawnSource final : public ar::CameraSource {
public:
    // The callback runs once for each frame handed out and gets that frame's index, so it can
    // change the scene at chosen frames.
    explicit DrawnSource(std::function<ar::Image(std::int64_t)> draw) : draw_(std::move(draw)) {}
    bool Open(std::string&) override { return open_ = true; }
    bool IsOpen() const override { return open_; }
    std::optional<ar::CameraFrame> NextFrame() override {
        if (!open_) return std::nullopt;
        ar::CameraFrame frame;
        // The picture is drawn with the index before it is raised, so the picture and the index
        // stored in the frame belong together, starting at 0.
        frame.image = draw_(index_);
        frame.index = index_++;
        return frame;
    }
    ar::FrameSize Size() const override { return {640, 480}; }
    std::string Describe() const override { return "drawn test pictures"; }

private:
    std::function<ar::Image(std::int64_t)> draw_;
    std::int64_t index_ = 0;
    bool open_ = false;
};

// A picture pasted axis-aligned into another at (x, y).
void Paste(ar::Image& into, const ar::Image& picture, int x, int y) {
    // Both pictures need 3 bytes per pixel, and the pasted one must lie wholly inside the target,
    // since nothing is clipped here. A paste at x = 40 starts 120 bytes into each target row.
    for (int row = 0; row < picture.height; ++row) {
        std::copy_n(picture.Row(row), picture.Stride(), into.Row(y + row) + x * 3);
    }
}

// Spread (standard deviation of the grey level) of a decoded picture's rectangle.
double Spread(const cv::Mat& bgr, cv::Rect rect) {
    // An evenly filled area gives a value near 0, while a marker's pattern gives a high one, which
    // is how tests tell a blanked area from a visible one. The rectangle must lie inside the
    // picture, or OpenCV throws.
    cv::Mat grey;
    cv::cvtColor(bgr(rect), grey, cv::COLOR_BGR2GRAY);
    cv::Scalar mean, deviation;
    cv::meanStdDev(grey, mean, deviation);
    // The grey picture has one channel, so its deviation is in the first element of the scalar.
    return deviation[0];
}

// One request as the endpoint saw it, with the verdict of its own signature check.
struct Seen {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // True when app id, key, nonce format and signature all match; the endpoint records the
    // verdict and still sends the set answer, so a test has to check this itself.
    bool signatureValid = false;
    // True when the timestamp could be parsed and lies between 5 seconds before and 1 second after
    // the endpoint's clock.
    bool fresh = false;
    std::string contentType;
};

// The recognition endpoint on 127.0.0.1: verifies each query like the service does and answers as told.
class RecognitionEndpoint {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };

    RecognitionEndpoint() {
        server_.Post(std::string(protocol::kQueryPath),
                     [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
        // Binding picks a free port and returns it before the server thread starts, so address()
        // is valid as soon as the constructor is done and several endpoints can exist side by
        // side.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The socket is bound already, so early connections wait in its backlog; this only shortens the start.
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    }
    ~RecognitionEndpoint() { Stop(); }

    // The flag is set first because a handler held in Handle() leaves its loop only through hold_
    // or stopping_; otherwise the join could wait for a handler that never ends. A second call
    // does no harm, as the thread is then no longer joinable, so a test may stop the endpoint and
    // let the destructor do it again.
    void Stop() {
        stopping_ = true;
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Applies to requests recorded after this call. A request that is already being held took its
    // copy of the answer earlier and keeps it.
    void SetAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    // A held request has already been recorded, so count() rises while its client is still waiting
    // for the answer.
    void Hold(bool hold) { hold_ = hold; }
    // Returns a copy made under the lock, so a test can walk through it while server threads add
    // further requests.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    std::size_t answered() const { return answered_; }
    int maxConcurrent() const { return maxConcurrent_; }

private:
    // Runs on the server's threads: it checks the request, records it, copies the current answer,
    // waits while held and then replies.
    void Handle(const httplib::Request& req, httplib::Response& res) {
        const int now = ++concurrent_;
        // Raises the maximum without a lock. A failed exchange loads the current maximum into
        // seenMax and the condition is checked again: with now = 2 and a stored 1 the 2 is
        // written, but if another thread has stored 3 meanwhile, the loop ends and keeps the 3.
        for (int seenMax = maxConcurrent_; now > seenMax && !maxConcurrent_.compare_exchange_weak(seenMax, now);) {
        }
        Seen seen;
        for (const auto& [name, value] : req.headers) seen.headers.emplace_back(name, value);
        seen.body = req.body;
        seen.contentType = req.get_header_value("Content-Type");
        const std::string timestamp = req.get_header_value(std::string(protocol::kHeaderTimestamp));
        const std::string nonce = req.get_header_value(std::string(protocol::kHeaderNonce));
        // The signature is computed afresh from the method, the path, the two received headers and
        // the hash of the body as it arrived, so a change to any of them on the way makes the
        // comparison fail.
        const std::string expected = HmacHex(
            kApiSecret, protocol::CanonicalString("POST", protocol::kQueryPath, timestamp, nonce, Sha256Hex(req.body)));
        seen.signatureValid = req.get_header_value(std::string(protocol::kHeaderAppId)) == kAppId &&
                              req.get_header_value(std::string(protocol::kHeaderApiKey)) == kApiKey &&
                              protocol::IsValidNonce(nonce) &&
                              req.get_header_value(std::string(protocol::kHeaderSignature)) == expected;
        const auto parsed = protocol::ParseTimestamp(timestamp);
        const auto unixNow =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // A timestamp that cannot be parsed counts as not fresh, since the optional is tested
        // before it is read. The second allowed ahead covers rounding between the two readings of
        // the clock.
        seen.fresh = parsed && *parsed >= unixNow - 5 && *parsed <= unixNow + 1;
        Answer answer;
        {
            // Recording the request and copying the answer happen under one lock, so each request
            // is matched to the answer set at that moment. The lock ends before the wait below; if
            // it were kept, count(), seen() and SetAnswer() would block for as long as a request
            // is held.
            std::lock_guard lock(mutex_);
            seen_.push_back(seen);
            answer = answer_;
        }
        while (hold_ && !stopping_) std::this_thread::sleep_for(5ms);
        res.status = answer.status;
        res.set_content(answer.body, "application/json");
        // Lowered after the wait, so a held request counts as running and a second one arriving
        // meanwhile would raise the maximum to 2.
        --concurrent_;
        ++answered_;
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards answer_ and seen_, which the test thread and the server threads share; the flags and
    // counters below are atomics and need no lock.
    mutable std::mutex mutex_;
    // Until a test sets something else, the service answers properly that it found nothing.
    Answer answer_{200, R"({"status":"none","targets":[]})"};
    std::vector<Seen> seen_;
    std::atomic<bool> hold_{false}, stopping_{false};
    std::atomic<int> concurrent_{0}, maxConcurrent_{0};
    std::atomic<std::size_t> answered_{0};
};

// One call of the recogniser's event, with the thread it came on, so that tests can check that
// results arrive on the main thread.
struct Delivery {
    ar::CloudStatus status;
    std::vector<ar::ImageTargetPtr> targets;
    std::thread::id thread;
};

class CloudRecognizerTest : public orbisto::testing::SceneFixture {
protected:
    void SetUp() override {
        // The SDK's state is static and outlasts a single test, so it is reset before it is
        // initialised, and reset again in TearDown.
        ar::ArSdk::ResetForTesting();
        ar::ArSdk::Initialize();
        auto& cameraObject = scene.CreateObject("Camera");
        session = &cameraObject.AddComponent<ar::ArSession>();
        session->SetCameraSource(std::make_unique<FixedSource>());
        // The AR step of the frame loop: take the frame, then let the recogniser run.
        scene.AddStageHook(orbisto::rt::Scene::Stage::AfterUpdate, [this] {
            // With stepping off the hook does nothing, and the test decides itself when the camera
            // advances and when the recogniser runs.
            if (!stepping) return;
            session->AdvanceFrame();
            // The tracker runs after the camera has advanced and before the recogniser, so the
            // recogniser sees what is being followed in the same frame that it may send.
            if (tracker != nullptr) tracker->Step();
            // The reference is checked because tests destroy the recogniser while frames go on. It
            // names the latest recogniser added, so an earlier one is no longer stepped by this
            // hook.
            if (recognizerRef.exists()) recognizerRef->Step();
        });
    }
    void TearDown() override { ar::ArSdk::ResetForTesting(); }

    ar::CloudServiceConfig Config(const std::string& address) const { return {address, kApiKey, kApiSecret, kAppId}; }

    // A recogniser on an object that is activated after the configuration was set.
    ar::CloudRecognizer& AddRecognizer(std::optional<ar::CloudServiceConfig> config) {
        recognizerObject = &scene.CreateObject("Recogniser");
        // The object is inactive while the component is added and set up, since activation is what
        // starts the recogniser; if it were active already, it could start before it has its
        // session, configuration and subscriber.
        recognizerObject->SetActive(false);
        auto& recognizer = recognizerObject->AddComponent<ar::CloudRecognizer>();
        recognizer.session = orbisto::rt::RefOf(*session);
        // A test that wants a tracker has to set it before calling this, because it is connected
        // here and not later.
        if (tracker != nullptr) recognizer.tracker = orbisto::rt::RefOf(*tracker);
        // Passing no configuration leaves the recogniser unconfigured, which the test of the start
        // conditions relies on.
        if (config) recognizer.SetServiceConfig(*config);
        recognizer.CloudRecognition.Subscribe(
            [this](ar::CloudStatus status, const std::vector<ar::ImageTargetPtr>& targets) {
                // Copying the vector of target pointers keeps the targets available to the test
                // after the event has returned.
                deliveries.push_back({status, targets, std::this_thread::get_id()});
            });
        recognizerRef = orbisto::rt::RefOf(recognizer);
        recognizerObject->SetActive(true);
        return recognizer;
    }

    // Runs frames until a result was delivered (real time for the HTTP exchange).
    bool PumpUntilDeliveries(std::size_t count) {
        // The count covers everything delivered since the list was last cleared, not since this
        // call, so tests that go through several cases clear the list before each one.
        return PumpUntil([&] { return deliveries.size() >= count; });
    }

    RecognitionEndpoint endpoint;
    ar::ArSession* session = nullptr;
    ar::ImageTracker* tracker = nullptr;  // set by tests about followed markers
    orbisto::rt::GameObject* recognizerObject = nullptr;
    orbisto::rt::Ref<ar::CloudRecognizer> recognizerRef;
    std::vector<Delivery> deliveries;
    bool stepping = true;
};

// The fixed camera gives the same picture 40 times, so any difference between signatures must come
// from the nonce or the timestamp.
TEST_F(CloudRecognizerTest, SendsSignedDownscaledFramesAtTheBoundedRate) {
    auto& recognizer = AddRecognizer(Config(endpoint.address()));
    ASSERT_TRUE(recognizer.isStarted());
    // 0.125 s frames: a query is due every 4 frames; each frame waits for the answer, so only the
    // interval limits the rate.
    std::vector<long> sendFrames;
    std::size_t lastCount = 0;
    for (int frame = 0; frame < 40; ++frame) {
        Step(1, 0.125);
        // A waiting result is enough to go on, because it is taken up by a later Step() of the
        // recogniser. Without this wait a slow exchange would delay the next query and the gaps
        // would no longer show the interval.
        ASSERT_TRUE(PumpUntil([&] { return !recognizer.queryInFlight() || recognizer.resultWaiting(); }, 10.0, 0.0));
        if (endpoint.count() != lastCount) {
            ASSERT_EQ(endpoint.count(), lastCount + 1) << "two queries started in one frame";
            lastCount = endpoint.count();
            sendFrames.push_back(frame);
        }
    }
    // The 40 frames span 5 seconds. With a query every 4 frames, starting at frame 0, they go out
    // at frames 0, 4, up to 36, which makes 10; starting a few frames later may cost one, so 9 is
    // accepted too.
    ASSERT_GE(sendFrames.size(), 9u);
    ASSERT_LE(sendFrames.size(), 10u);
    for (std::size_t i = 1; i < sendFrames.size(); ++i) {
        EXPECT_GE(sendFrames[i] - sendFrames[i - 1], 4) << "queries closer than minIntervalSeconds";
    }
    std::set<std::string> signatures;
    for (const Seen& seen : endpoint.seen()) {
        for (const auto& [name, value] : seen.headers) {
            // If the signature header were missing or named differently, nothing would be inserted
            // and the size comparison after the loop would fail.
            if (name == protocol::kHeaderSignature) {
                EXPECT_TRUE(signatures.insert(value).second) << "a still camera must not make the service see a replay";
            }
        }
        EXPECT_TRUE(seen.signatureValid);
        EXPECT_TRUE(seen.fresh);
        EXPECT_EQ(seen.contentType, protocol::kContentTypeJpeg);
        const cv::Mat decoded = cv::imdecode(std::vector<uchar>(seen.body.begin(), seen.body.end()), cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty()) << "the body is not a JPEG picture";
        // The 1920x1440 camera picture arrives scaled by 2/3, so its 4:3 shape is kept.
        EXPECT_EQ(decoded.cols, 1280);
        EXPECT_EQ(decoded.rows, 960);
        EXPECT_EQ(seen.body.find(kApiSecret), std::string::npos);
        for (const auto& [name, value] : seen.headers) {
            EXPECT_EQ(value.find(kApiSecret), std::string::npos) << name;
        }
    }
    EXPECT_EQ(signatures.size(), endpoint.seen().size()) << "every query carries its own signature";
    // The key does travel in a header, so it is not searched for there, but neither the key nor
    // the secret may show up in the log.
    for (const std::string& line : log.sink().texts()) {
        EXPECT_EQ(line.find(kApiSecret), std::string::npos) << line;
        EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
    }
    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.front().status, ar::CloudStatus::NoTargetsFound);
}

TEST_F(CloudRecognizerTest, KeepsAtMostOneQueryInFlight) {
    endpoint.Hold(true);
    auto& recognizer = AddRecognizer(Config(endpoint.address()));
    // The endpoint records a request before holding it, so this returns with the first query sent
    // and still unanswered.
    ASSERT_TRUE(PumpUntil([&] { return endpoint.count() == 1; }, 10.0, 1.0));
    // Many intervals of scene time pass while the answer is held.
    for (int i = 0; i < 20; ++i) {
        // These 20 seconds of scene time would be enough for many queries. The short real sleep
        // gives a wrongly started request time to reach the endpoint and be counted.
        Step(1, 1.0);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(endpoint.count(), 1u);
    EXPECT_TRUE(recognizer.queryInFlight());
    EXPECT_TRUE(deliveries.empty());
    endpoint.Hold(false);
    // Once the answers flow again, queries must resume. The maximum covers the held time as well,
    // so it also rules out an overlap that a later look at the count would miss.
    ASSERT_TRUE(PumpUntil([&] { return endpoint.count() >= 3; }, 10.0, 1.0));
    EXPECT_EQ(endpoint.maxConcurrent(), 1);
}

TEST_F(CloudRecognizerTest, DeliversFoundTargetsOnlyThroughStepOnTheMainThread) {
    const ar::Image marker = ar::MakeMarkerPicture(64, 48, 3);
    endpoint.SetAnswer({200, R"({"status":"found","targets":[{"uid":"uid-1","name":"Poster","image":")" +
                                 Base64(PngOf(marker)) + R"(","image_type":"image/png"}]})"});
    // The frame hook is switched off, so the frames run by PumpUntil below do not step the
    // recogniser, and a result can only be delivered by the direct call.
    stepping = false;
    auto& recognizer = AddRecognizer(Config(endpoint.address()));
    Step();
    session->AdvanceFrame();
    recognizer.Step();
    ASSERT_TRUE(recognizer.queryInFlight());
    // The answer has arrived by now but must stay parked in the recogniser until its next Step().
    ASSERT_TRUE(PumpUntil([&] { return recognizer.resultWaiting(); }));
    EXPECT_TRUE(deliveries.empty()) << "a result arrived outside Step()";
    recognizer.Step();
    ASSERT_EQ(deliveries.size(), 1u);
    const Delivery& d = deliveries.front();
    EXPECT_EQ(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.status, ar::CloudStatus::FoundTargets);
    ASSERT_EQ(d.targets.size(), 1u);
    EXPECT_EQ(d.targets[0]->ReadUid().value, "uid-1");
    EXPECT_EQ(d.targets[0]->ReadName().value, "Poster");
    // PNG is lossless, so the delivered picture must equal the marker in every pixel, which also
    // shows that the channel order survived the trip.
    EXPECT_EQ(d.targets[0]->image(), marker);
}

struct AnswerCase {
    const char* label;
    int status;
    std::string body;
    ar::CloudStatus expected;
};

TEST_F(CloudRecognizerTest, ClassifiesAnswers) {
    // A valid picture, so that in the case with the wrong uid type the uid is the one thing that
    // can cause the error.
    const std::string png = Base64(PngOf(ar::MakeMarkerPicture(32, 32, 5)));
    // Server errors count as a passing problem and give Reconnecting, 429 has a status of its own,
    // and other refusals as well as malformed answers with status 200 give ProtocolError. An
    // answer that claims to have found something but lists no targets is malformed too.
    const std::vector<AnswerCase> cases = {
        {"empty list", 200, R"({"status":"none","targets":[]})", ar::CloudStatus::NoTargetsFound},
        {"unauthorised", 401, R"({"error":"unauthorized"})", ar::CloudStatus::ProtocolError},
        {"bad request", 400, R"({"error":"x"})", ar::CloudStatus::ProtocolError},
        {"server error", 500, R"({"error":"x"})", ar::CloudStatus::Reconnecting},
        {"unavailable", 503, "", ar::CloudStatus::Reconnecting},
        {"limit", 429, R"({"error":"x"})", ar::CloudStatus::ExceededLimit},
        {"not JSON", 200, "<html>hello", ar::CloudStatus::ProtocolError},
        {"JSON array", 200, "[1,2]", ar::CloudStatus::ProtocolError},
        {"no targets member", 200, R"({"status":"found"})", ar::CloudStatus::ProtocolError},
        {"bad Base64", 200, R"({"status":"found","targets":[{"uid":"u","name":"n","image":"%%%="}]})",
         ar::CloudStatus::ProtocolError},
        {"not a picture", 200, R"({"status":"found","targets":[{"uid":"u","name":"n","image":"aGVsbG8gd29ybGQ="}]})",
         ar::CloudStatus::ProtocolError},
        {"uid not a text", 200, R"({"status":"found","targets":[{"uid":7,"name":"n","image":")" + png + R"("}]})",
         ar::CloudStatus::ProtocolError},
        {"found without targets", 200, R"({"status":"found","targets":[]})", ar::CloudStatus::ProtocolError},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.label);
        endpoint.SetAnswer({c.status, c.body});
        // Cleared before the new recogniser starts, so the first entry belongs to this case.
        deliveries.clear();
        auto& recognizer = AddRecognizer(Config(endpoint.address()));
        ASSERT_TRUE(PumpUntilDeliveries(1));
        EXPECT_EQ(deliveries[0].status, c.expected);
        EXPECT_TRUE(deliveries[0].targets.empty());
        (void)recognizer;
        // The object is destroyed and a frame run before the next case, so that no two recognisers
        // query the endpoint with different answers in mind.
        scene.Destroy(*recognizerObject);
        Step();
    }
}

// Like PngOf, but lossy, so tests compare the size of what was delivered and not its pixels.
std::vector<uchar> JpegOf(const ar::Image& rgb) {
    cv::Mat view(rgb.height, rgb.width, CV_8UC3, const_cast<std::uint8_t*>(rgb.pixels.data()));
    cv::Mat bgr;
    cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    return jpeg;
}

// Noise does not compress: its PNG is larger than its pixels.
ar::Image NoisePicture(int width, int height) {
    ar::Image image = ar::Image::Make(width, height, ar::PixelFormat::Rgb8);
    cv::Mat view(height, width, CV_8UC3, image.pixels.data());
    // The upper bound of randu is exclusive, so 256 is needed to reach the value 255. The view
    // writes straight into the image's own buffer.
    cv::randu(view, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

// Target pictures are bounded before decoding (bytes, announced pixels) and kept small after it, so that
// an answer of large pictures costs neither memory nor main-thread time out of proportion.
TEST_F(CloudRecognizerTest, KeepsTargetPicturesSmallAndRefusesOversizedOnes) {
    struct PictureCase {
        const char* label;
        std::vector<uchar> bytes;
        std::optional<std::pair<int, int>> kept;  // the size delivered; none: a protocol error
    };
    // Starts as a valid 64x48 PNG, so the picture is small in bytes and large only by what its
    // header announces.
    std::vector<uchar> huge = PngOf(ar::MakeMarkerPicture(64, 48, 3));
    // The IHDR width and height (big-endian, after the 8-byte signature and the chunk's length and type).
    for (int i : {16, 20}) {
        huge[static_cast<std::size_t>(i)] = 0;
        huge[static_cast<std::size_t>(i) + 1] = 0;
        // Bytes 00 00 13 00 read as 0x1300 = 4864. Applied to both sides this announces about 23.7
        // million pixels, while the 4000x3000 JPEG below with its 12 million must still be
        // accepted.
        huge[static_cast<std::size_t>(i) + 2] = 0x13;  // 4864 px
        huge[static_cast<std::size_t>(i) + 3] = 0x00;
    }
    // The longer side is limited to 1024 and the shape is kept: 1600x1200 shrinks by 0.64 to
    // 1024x768, and 4000x3000 by 0.256 to the same size. The tall JPEG gives 600 * 1024 / 1030 =
    // 596.5, rounded to 597. The noise picture has 1300 * 1100 * 3 = 4,290,000 bytes of pixels,
    // and its PNG is no smaller.
    const std::vector<PictureCase> cases = {
        {"a small picture as it is", PngOf(ar::MakeMarkerPicture(300, 200, 4)), std::pair{300, 200}},
        {"a large PNG scaled down", PngOf(ar::MakeMarkerPicture(1600, 1200, 5)), std::pair{1024, 768}},
        {"a large JPEG decoded reduced", JpegOf(ar::MakeMarkerPicture(4000, 3000, 6)), std::pair{1024, 768}},
        {"a tall JPEG just above the side", JpegOf(ar::MakeMarkerPicture(600, 1030, 7)), std::pair{597, 1024}},
        {"more bytes than a target may have", PngOf(NoisePicture(1300, 1100)), std::nullopt},
        {"more pixels announced than allowed", huge, std::nullopt},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.label);
        endpoint.SetAnswer({200, R"({"status":"found","targets":[{"uid":"uid-1","name":"Poster","image":")" +
                                     Base64(c.bytes) + R"("}]})"});
        deliveries.clear();
        AddRecognizer(Config(endpoint.address()));
        ASSERT_TRUE(PumpUntilDeliveries(1));
        if (!c.kept) {
            EXPECT_EQ(deliveries[0].status, ar::CloudStatus::ProtocolError);
        } else {
            ASSERT_EQ(deliveries[0].status, ar::CloudStatus::FoundTargets);
            ASSERT_EQ(deliveries[0].targets.size(), 1u);
            const ar::Image& image = deliveries[0].targets[0]->image();
            // The format must be RGB whichever way the picture was decoded or scaled.
            EXPECT_EQ(image.format, ar::PixelFormat::Rgb8);
            EXPECT_EQ(std::pair(image.width, image.height), *c.kept);
        }
        scene.Destroy(*recognizerObject);
        Step();
    }
}

TEST_F(CloudRecognizerTest, LogsARepeatedMalformedAnswerOnce) {
    endpoint.SetAnswer({200, "not json"});
    AddRecognizer(Config(endpoint.address()));
    // Three deliveries of the same error show that subscribers hear of each failure, while the log
    // below may hold a single line about it.
    ASSERT_TRUE(PumpUntilDeliveries(3));
    for (const Delivery& d : deliveries) EXPECT_EQ(d.status, ar::CloudStatus::ProtocolError);
    std::size_t errors = 0;
    for (const auto& line : log.sink().lines()) {
        if (line.level == orbisto::rt::LogLevel::Error && line.text.find("Cloud recogniser") != std::string::npos)
            ++errors;
    }
    EXPECT_EQ(errors, 1u);
}

TEST_F(CloudRecognizerTest, RefusedPortGivesReconnecting) {
    // A second endpoint is started and stopped just to obtain a port that was free a moment ago
    // and on which nothing listens now.
    RecognitionEndpoint gone;
    const std::string address = gone.address();
    gone.Stop();
    AddRecognizer(Config(address));
    // Waiting for two results shows that the recogniser tries again after a failed connection
    // instead of giving up.
    ASSERT_TRUE(PumpUntilDeliveries(2));
    EXPECT_EQ(deliveries[0].status, ar::CloudStatus::Reconnecting);
    EXPECT_EQ(deliveries[1].status, ar::CloudStatus::Reconnecting);
}

TEST_F(CloudRecognizerTest, DoesNotStartWithoutConfigurationOrInitialisedSdk) {
    auto& unconfigured = AddRecognizer(std::nullopt);
    EXPECT_FALSE(unconfigured.isStarted());
    // The first recogniser failed for lack of a configuration; this one gets a configuration but
    // no initialised SDK, so each condition is tested by itself.
    ar::ArSdk::ResetForTesting();
    auto& uninitialised = AddRecognizer(Config(endpoint.address()));
    EXPECT_FALSE(uninitialised.isStarted());
    Step(30, 0.1);
    // The real pause lets a request that was started by mistake reach the endpoint before the
    // counts are checked.
    std::this_thread::sleep_for(50ms);
    Step(5, 0.1);
    EXPECT_EQ(endpoint.count(), 0u);
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(CloudRecognizerTest, StopsWhenDeactivated) {
    auto& recognizer = AddRecognizer(Config(endpoint.address()));
    ASSERT_TRUE(PumpUntilDeliveries(1));
    recognizerObject->SetActive(false);
    EXPECT_FALSE(recognizer.isStarted());
    // Both numbers are read after the deactivation, so whatever came before it is not held against
    // the recogniser.
    const std::size_t sent = endpoint.count();
    const std::size_t delivered = deliveries.size();
    // Ten seconds of scene time would make many queries due, and the frames after the pause would
    // deliver a late answer if the recogniser still took one.
    Step(20, 0.5);
    std::this_thread::sleep_for(50ms);
    Step(5, 0.5);
    EXPECT_EQ(endpoint.count(), sent);
    EXPECT_EQ(deliveries.size(), delivered);
}

TEST_F(CloudRecognizerTest, DestroyingDuringAQueryIsSafe) {
    endpoint.Hold(true);
    auto& recognizer = AddRecognizer(Config(endpoint.address()));
    ASSERT_TRUE(PumpUntil([&] { return endpoint.count() == 1; }));
    ASSERT_TRUE(recognizer.queryInFlight());
    // The query is still held at the endpoint at this point, so the recogniser goes away while its
    // request is open.
    scene.Destroy(*recognizerObject);
    Step();
    EXPECT_FALSE(recognizerRef.exists());
    // The answer is let go after the recogniser is gone; the frames that follow would show a
    // delivery made on behalf of the destroyed object.
    endpoint.Hold(false);
    Step(5);
    EXPECT_TRUE(deliveries.empty());
}

// Recognisers destroyed with their queries still encoding, signing or sending, and then the process
// ends: the abandoned query threads are joined before libcurl, OpenSSL and OpenCV tear their state down.
TEST_F(CloudRecognizerTest, ExitingWithAbandonedQueriesIsClean) {
    // In this style the child process runs the test binary anew up to this statement instead of
    // continuing from a fork of a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // No server threads of the test's own at exit: only the recognisers' are in question. The
            // queries still encode and sign their frames before they find no one listening.
            const std::string address = endpoint.address();
            endpoint.Stop();
            for (int i = 0; i < 24; ++i) {
                AddRecognizer(Config(address));
                Step();
                scene.Destroy(*recognizerObject);
                Step();
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Scheduling while the tracker follows a marker: marker A lies on the table from the start; marker B,
// unknown to the tracker, joins it from frame 150 on, at least 45 frames after the latest query (so that
// only asking sooner for a changed view can catch it within 30 frames); A is taken away at frame 240; the
// clip ends 60 frames later. A is loaded on the tracker's own thread, which a busy or emulated machine
// runs slowly: the clip's later events keep their distance from the first frame A is followed in.
class FrugalRecognitionTest : public CloudRecognizerTest {
protected:
    // At 30 frames per second 15 frames are half a second. These numbers are the timetable for a
    // quick load; RunClip shifts the events later when the tracker needs longer to follow A.
    static constexpr int kEarliestBJoins = 150, kBJoinsAfterAQuery = 45, kALeaves = 240, kFrames = 300;
    static constexpr int kFollowedBeforeB = 110;  // kEarliestBJoins less a quick load's first followed frame
    // For A to be followed at all: a generous time, and a number of frames that bounds what the clip keeps.
    static constexpr auto kLoadDeadline = 120s;
    static constexpr int kLoadFrames = 2000;
    // The largest int means "not yet": B never appears and A never leaves until RunClip puts a
    // real frame number here.
    int bJoins_ = std::numeric_limits<int>::max();   // chosen while the clip runs
    int aLeaves_ = std::numeric_limits<int>::max();  // set once A is followed
    // A covers x 40 to 280 and y 40 to 220, B covers x 380 to 580 and y 280 to 430, so both fit
    // into the 640x480 view and do not overlap.
    const cv::Rect aRect{40, 40, 240, 180}, bRect{380, 280, 200, 150};

    void SetUp() override {
        CloudRecognizerTest::SetUp();
        auto a = std::make_shared<ar::Image>(ar::MakeMarkerPicture(aRect.width, aRect.height, 21));
        auto b = std::make_shared<ar::Image>(ar::MakeMarkerPicture(bRect.width, bRect.height, 22));
        auto table = std::make_shared<ar::Image>(ar::MakeBackgroundPicture(640, 480, 11));
        // The pictures are captured as shared pointers, but bJoins_ and aLeaves_ are read through
        // this for every frame, so values that RunClip sets in mid-clip take effect from the next
        // frame drawn.
        session->SetCameraSource(std::make_unique<DrawnSource>([=, this](std::int64_t index) {
            ar::Image view = *table;
            if (index < aLeaves_) Paste(view, *a, aRect.x, aRect.y);
            if (index >= bJoins_) Paste(view, *b, bRect.x, bRect.y);
            // The value wraps after 256 frames, but neighbouring frames always differ by one step
            // in a single byte, too little to count as a changed view.
            view.pixels[0] = static_cast<std::uint8_t>(index);  // no two frames alike, as from a real sensor
            return view;
        }));
        auto& trackerObject = scene.CreateObject("Tracker");
        // Setting the fixture's pointer here makes the frame hook step the tracker and
        // AddRecognizer connect it, since this runs before any recogniser is added.
        tracker = &trackerObject.AddComponent<ar::ImageTracker>();
        tracker->session = orbisto::rt::RefOf(*session);
        tracker->settings.synchronous = true;
        auto& controller = scene.CreateObject("Marker A").AddComponent<ar::ImageTargetController>();
        controller.SetTargetSource(std::make_shared<ar::ImageTarget>("uid-a", "A", *a));
        controller.SetTracker(orbisto::rt::RefOf(*tracker));
    }

    struct Sent {
        int frame = 0;
        bool followed = false;  // the tracker followed A with a good pose in that frame
        cv::Mat picture;
    };
    // Runs the clip frame by frame, each answer back before the next frame; the queries by start frame.
    std::vector<Sent> RunClip(ar::CloudRecognizer& recognizer, std::map<int, bool>& followedByFrame) {
        std::vector<Sent> sent;
        int followedAt = -1, earliestBJoins = std::numeric_limits<int>::max();
        const auto giveUp = std::chrono::steady_clock::now() + kLoadDeadline;
        // Until A is followed the loop is bounded by 2000 frames and 120 seconds; from then on it
        // ends 60 frames after A leaves. If A is never followed, the loop still ends and the
        // caller's checks report it.
        for (int frame = 0; followedAt >= 0 ? frame < aLeaves_ + (kFrames - kALeaves)
                                            : frame < kLoadFrames && std::chrono::steady_clock::now() < giveUp;
             ++frame) {
            // Decided before the frame is drawn, so B is visible in this very frame. With the last
            // query at frame 140 and an earliest join at 150, B waits until frame 185, unless
            // another query goes out first and moves that on.
            if (bJoins_ > frame && frame >= earliestBJoins &&
                (sent.empty() || frame - sent.back().frame >= kBJoinsAfterAQuery)) {
                bJoins_ = frame;
            }
            const std::size_t before = endpoint.count();
            Step(1, 1.0 / 30.0);
            // Waits without running frames, so that frame numbers are camera frame numbers.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // Holding the clip until the answer is in means that the scheduling alone decides
            // which frame sends the next query, not the speed of the machine.
            while (recognizer.queryInFlight() && !recognizer.resultWaiting() &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_FALSE(recognizer.queryInFlight() && !recognizer.resultWaiting()) << "no answer in frame " << frame;
            bool followed = false;
            for (const ar::TrackedRegion& region : tracker->trackedRegions()) followed = followed || region.goodPose;
            followedByFrame[frame] = followed;
            if (followed && followedAt < 0) {
                followedAt = frame;
                // If A is first followed in frame 40, B may join from max(150, 40 + 110) = 150 and
                // A leaves at 240. If that happens in frame 200, the two become 310 and 400, and
                // the clip ends at 460.
                earliestBJoins = std::max(kEarliestBJoins, frame + kFollowedBeforeB);
                aLeaves_ = earliestBJoins + (kALeaves - kEarliestBJoins);
            }
            if (endpoint.count() == before) continue;
            EXPECT_EQ(endpoint.count(), before + 1) << "two queries started in frame " << frame;
            // The query of this frame is complete by now and no other is running, so the last
            // recorded request is the one to decode.
            const std::string body = endpoint.seen().back().body;
            sent.push_back(
                {frame, followed, cv::imdecode(std::vector<uchar>(body.begin(), body.end()), cv::IMREAD_COLOR)});
        }
        return sent;
    }
};

TEST_F(FrugalRecognitionTest, AFollowedMarkerIsBlankedAndAskedAboutRarely) {
    auto& recognizer = AddRecognizer(Config(endpoint.address()));
    std::map<int, bool> followed;
    const std::vector<Sent> sent = RunClip(recognizer, followed);
    int firstFollowed = -1, lastFollowed = -1;
    for (const auto& [frame, isFollowed] : followed) {
        if (!isFollowed) continue;
        if (firstFollowed < 0) firstFollowed = frame;
        lastFollowed = frame;
    }
    std::string seen;
    for (const auto& [frame, isFollowed] : followed) seen += isFollowed ? '1' : '0';
    SCOPED_TRACE("followed by frame: " + seen);
    ASSERT_GE(firstFollowed, 0) << "the tracker never followed marker A";
    // Also fails when B never joined, because bJoins_ is then still the largest int.
    ASSERT_LT(bJoins_, aLeaves_ - 40) << "B must join while A is still followed";
    // A is last visible in frame aLeaves_ - 1. The tracker must have followed it up to there and
    // may take up to 5 frames more to notice that it is gone.
    ASSERT_GE(lastFollowed, aLeaves_ - 1);
    ASSERT_LE(lastFollowed, aLeaves_ + 5);

    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Sent& q = sent[i];
        SCOPED_TRACE("query started in frame " + std::to_string(q.frame));
        ASSERT_FALSE(q.picture.empty());
        // Leaves out 30 pixels on each side, so a tracked outline that is slightly off does not
        // disturb the measurement. Camera coordinates can be used as they are because the 640x480
        // frames are sent unscaled.
        const cv::Rect aInside(aRect.x + 30, aRect.y + 30, aRect.width - 60, aRect.height - 60);
        if (q.followed) {
            // The limit of 4 leaves room for JPEG noise in a blanked area and stays well below the
            // 10 demanded of visible content.
            EXPECT_LT(Spread(q.picture, aInside), 4.0) << "the followed marker must not reach the service";
        } else {
            EXPECT_GT(Spread(q.picture, cv::Rect(0, 0, 640, 480)), 10.0);
        }
        if (q.frame >= bJoins_) {
            EXPECT_GT(Spread(q.picture, cv::Rect(bRect.x + 20, bRect.y + 20, bRect.width - 40, bRect.height - 40)),
                      10.0)
                << "a marker the tracker does not follow is sent as seen";
        }
        if (i == 0) continue;
        const int gap = q.frame - sent[i - 1].frame;
        // Fifteen frames are half a second at 30 frames per second, and this lower limit holds
        // throughout the clip.
        EXPECT_GE(gap, 15) << "never faster than the normal rate";
        // The long interval is required only where both queries fall into the quiet stretch: the
        // earlier one after A was first followed and the later one before B joins. Ninety frames
        // are 3 seconds.
        if (q.followed && sent[i - 1].frame > firstFollowed && q.frame < bJoins_) {
            EXPECT_GE(gap, 90) << "an unchanged view around a followed marker is asked about every few seconds";
        }
    }
    // Something new in view next to the followed marker is asked about after the shorter interval.
    auto after = [&](int frame) {
        // The queries are stored in order of their frames, so the first match is the earliest
        // query from that frame on.
        return std::find_if(sent.begin(), sent.end(), [frame](const Sent& q) { return q.frame >= frame; });
    };
    const auto beforeB = std::find_if(sent.rbegin(), sent.rend(), [&](const Sent& q) { return q.frame < bJoins_; });
    ASSERT_NE(beforeB, sent.rend());
    const auto firstWithB = after(bJoins_);
    ASSERT_NE(firstWithB, sent.end());
    // With the last query at frame 140 and B joining at 185, the shorter interval of 30 frames is
    // already over, so the bound is max(170, 185) + 1 = 186. The unchanged-view interval would
    // have waited until 230.
    EXPECT_LE(firstWithB->frame, std::max(beforeB->frame + 30, bJoins_) + 1)
        << "B joined in frame " << bJoins_ << "; the unchanged-view interval would wait until frame "
        << beforeB->frame + 90;
    // The normal rate is back in the first frame the tracker no longer follows A.
    const auto previous =
        std::find_if(sent.rbegin(), sent.rend(), [&](const Sent& q) { return q.frame <= lastFollowed; });
    const auto firstAfterLoss = after(lastFollowed + 1);
    ASSERT_NE(previous, sent.rend());
    ASSERT_NE(firstAfterLoss, sent.end());
    // If A was last followed in frame 241 and the latest query went out in frame 186, the 15
    // frames have long passed and the next query must start in frame 242 at the latest.
    EXPECT_LE(firstAfterLoss->frame, std::max(previous->frame + 15, lastFollowed + 1));
    EXPECT_FALSE(firstAfterLoss->followed);
    EXPECT_EQ(recognizer.traffic().queries, endpoint.count()) << "the traffic count matches what the service saw";
}

TEST_F(FrugalRecognitionTest, WithoutFrugalModeEveryQueryIsWholeAtTheNormalRate) {
    auto& recognizer = AddRecognizer(Config(endpoint.address()));
    recognizer.frugal = false;
    std::map<int, bool> followed;
    const std::vector<Sent> sent = RunClip(recognizer, followed);
    // The clip has at least 300 frames, which makes about 20 queries at one every 15 frames; 18
    // allows for a late start and a little slack.
    ASSERT_GE(sent.size(), 18u);
    // One frame of slack is given because adding up steps of 1/30 second may reach the interval a
    // frame late.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LE(sent[i].frame - sent[i - 1].frame, 16);
    for (const Sent& q : sent) {
        // Until A leaves it lies in every picture, followed or not, so its pattern must be visible
        // in every one of these queries.
        if (q.frame < aLeaves_) {
            EXPECT_GT(Spread(q.picture, cv::Rect(aRect.x + 30, aRect.y + 30, 180, 120)), 10.0) << "nothing is blanked";
        }
    }
    // Deactivated first, so that no new query starts in the next frame and the two byte counts are
    // compared at rest.
    recognizerObject->SetActive(false);
    Step();  // takes the last answer
    std::uint64_t bytes = 0;
    for (const Seen& seen : endpoint.seen()) bytes += seen.body.size();
    EXPECT_EQ(recognizer.traffic().bytes, bytes);
}

// Recognition on the device stands in only where the service gave no answer; its targets reach the
// subscribers like the service's, and the recogniser says where the latest result came from.
class CountingFallback final : public ar::FallbackRecognizer {
public:
    explicit CountingFallback(bool finds) : finds_(finds) {}
    std::vector<ar::FallbackTarget> Recognize(std::span<const std::uint8_t> frame) const override {
        // Counted before the early return, so a call that finds nothing is still seen by the test.
        // The counter is mutable because Recognize is const.
        ++calls;
        if (!finds_ || frame.empty()) return {};
        const auto png = PngOf(ar::MakeMarkerPicture(40, 40, 3));
        return {{"pack-uid", "from the pack", std::vector<std::uint8_t>(png.begin(), png.end())}};
    }
    mutable std::atomic<int> calls{0};

private:
    bool finds_;
};

TEST_F(CloudRecognizerTest, AsksTheFallbackOnlyWhenTheServiceGivesNoAnswer) {
    const std::string png = Base64(PngOf(ar::MakeMarkerPicture(32, 32, 5)));
    struct Case {
        const char* label;
        int status;  // 0: nothing listens
        std::string body;
        bool fallbackFinds;
        ar::CloudStatus expected;
        bool offline;
        const char* uid;  // of the first target delivered; "" for none
    };
    // A clear "nothing found" from the service is an answer and must not bring in the fallback,
    // while 401, 429, 500 and a refused connection all do. When the fallback finds nothing either,
    // the result is NoTargetsFound and still counts as offline.
    const std::vector<Case> cases = {
        {"service finds", 200, R"({"status":"found","targets":[{"uid":"svc","name":"n","image":")" + png + R"("}]})",
         true, ar::CloudStatus::FoundTargets, false, "svc"},
        {"service finds nothing", 200, R"({"status":"none","targets":[]})", true, ar::CloudStatus::NoTargetsFound,
         false, ""},
        {"server error", 500, R"({"error":"x"})", true, ar::CloudStatus::FoundTargets, true, "pack-uid"},
        {"refused credentials", 401, R"({"error":"unauthorized"})", true, ar::CloudStatus::FoundTargets, true,
         "pack-uid"},
        {"limit", 429, R"({"error":"x"})", true, ar::CloudStatus::FoundTargets, true, "pack-uid"},
        {"no server", 0, "", true, ar::CloudStatus::FoundTargets, true, "pack-uid"},
        {"no server, nothing in the pack", 0, "", false, ar::CloudStatus::NoTargetsFound, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Made afresh for each case; where it is not needed its destructor stops it at the end of
        // the pass.
        RecognitionEndpoint gone;
        std::string address = endpoint.address();
        if (c.status == 0) {
            address = gone.address();
            gone.Stop();
        } else {
            endpoint.SetAnswer({c.status, c.body});
        }
        deliveries.clear();
        auto fallback = std::make_shared<CountingFallback>(c.fallbackFinds);
        recognizerObject = &scene.CreateObject("Recogniser");
        recognizerObject->SetActive(false);
        auto& recognizer = recognizerObject->AddComponent<ar::CloudRecognizer>();
        recognizer.session = orbisto::rt::RefOf(*session);
        recognizer.SetServiceConfig(Config(address));
        // The recogniser is put together by hand here because AddRecognizer activates it before
        // returning, and the fallback has to be in place before the first query.
        recognizer.fallback = fallback;
        recognizer.CloudRecognition.Subscribe(
            [this](ar::CloudStatus status, const std::vector<ar::ImageTargetPtr>& targets) {
                deliveries.push_back({status, targets, std::this_thread::get_id()});
            });
        recognizerRef = orbisto::rt::RefOf(recognizer);
        recognizerObject->SetActive(true);
        ASSERT_TRUE(PumpUntilDeliveries(1));
        EXPECT_EQ(deliveries[0].status, c.expected);
        EXPECT_EQ(recognizer.isOffline(), c.offline);
        // Checks both directions: the fallback runs when the service fails, and it is not called,
        // even needlessly, when the service has answered.
        EXPECT_EQ(fallback->calls.load() > 0, c.offline) << "the fallback is asked exactly when the service failed";
        EXPECT_EQ(deliveries[0].targets.empty() ? "" : deliveries[0].targets[0]->ReadUid().value, c.uid);
        scene.Destroy(*recognizerObject);
        Step();
    }
}

TEST_F(CloudRecognizerTest, WithAFallbackStartsWithoutAServiceConfiguration) {
    recognizerObject = &scene.CreateObject("Recogniser");
    recognizerObject->SetActive(false);
    auto& recognizer = recognizerObject->AddComponent<ar::CloudRecognizer>();
    recognizer.session = orbisto::rt::RefOf(*session);
    // No service configuration is set, so the fallback alone must be enough for the recogniser to
    // start.
    recognizer.fallback = std::make_shared<CountingFallback>(true);
    recognizer.CloudRecognition.Subscribe([this](ar::CloudStatus status, const std::vector<ar::ImageTargetPtr>& t) {
        deliveries.push_back({status, t, std::this_thread::get_id()});
    });
    recognizerRef = orbisto::rt::RefOf(recognizer);
    recognizerObject->SetActive(true);
    ASSERT_TRUE(recognizer.isStarted());
    ASSERT_TRUE(PumpUntilDeliveries(1));
    EXPECT_EQ(deliveries[0].status, ar::CloudStatus::FoundTargets);
    EXPECT_TRUE(recognizer.isOffline());
    EXPECT_EQ(endpoint.count(), 0u) << "no service was configured, none is asked";

    // The configuration arriving later is used from the next query on.
    endpoint.SetAnswer({200, R"({"status":"none","targets":[]})"});
    // Set while the recogniser is active, without a restart.
    recognizer.SetServiceConfig(Config(endpoint.address()));
    // A second delivery alone would not do, since a query begun before the change may still be
    // answered by the fallback; the wait goes on until the latest result came from the service.
    ASSERT_TRUE(PumpUntil([&] { return deliveries.size() >= 2 && !recognizer.isOffline(); }));
    EXPECT_GE(endpoint.count(), 1u);
}

}  // namespace
