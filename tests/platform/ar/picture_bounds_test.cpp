// Pictures from the recognition service: their size read from the header, and oversized ones refused
// before they are decoded.
#include "platform/ar/ar_sdk.h"
#include "platform/ar/ar_session.h"
#include "platform/ar/cloud_recognizer.h"
#include "platform/ar/picture_header.h"
#include "platform/ar/procedural_pictures.h"
#include "wire/recognition_protocol.h"
#include "platform/json/base64.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace protocol = orbisto::wire;

// Checks that the size of a PNG or JPEG is read from its header and that the recogniser refuses a
// target picture whose size is out of bounds. Encoded makes real files with OpenCV, which the
// header tests pass to ReadPictureSize whole or damaged. RecognitionPictureTest sends such bytes
// along the full path: a local endpoint serves them as Base64 inside JSON, a still camera feeds
// the session, and the recogniser reports a status and its targets. In each pumped frame the
// session has to advance before the recogniser steps.
std::vector<std::uint8_t> Encoded(const std::string& extension, int width, int height, std::vector<int> params = {}) {
    // cv::Mat takes rows before columns, so the height comes first. A single colour compresses
    // well, which keeps even a strip 9000 pixels wide small.
    const cv::Mat picture(height, width, CV_8UC3, cv::Scalar(40, 90, 160));
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(extension, picture, bytes, params));
    return {bytes.begin(), bytes.end()};
}

TEST(PictureHeaderTest, ReadsTheSizeOfEveryKindOfPngAndJpeg) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int width, height;
    };
    // Width and height differ in every case, so swapping them would be noticed. Baseline and
    // progressive JPEGs announce their size under different frame markers, hence one case for
    // each.
    const std::vector<Case> cases = {
        {"png", Encoded(".png", 37, 21), 37, 21},
        {"baseline jpeg", Encoded(".jpg", 640, 480), 640, 480},
        {"progressive jpeg", Encoded(".jpg", 33, 65, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 33, 65},
        {"wide strip", Encoded(".png", 9000, 1), 9000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = ar::ReadPictureSize(c.bytes);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.height);
    }
}

TEST(PictureHeaderTest, AnythingElseHasNoSize) {
    const auto png = Encoded(".png", 8, 8);
    const auto jpeg = Encoded(".jpg", 8, 8);
    std::vector<std::uint8_t> zeroWidth = png;
    // A PNG starts with an 8-byte signature, then the first chunk's 4-byte length and 4-byte type,
    // so the width fills bytes 16 to 19. Clearing all four gives a well-formed header with width
    // 0.
    zeroWidth[16] = zeroWidth[17] = zeroWidth[18] = zeroWidth[19] = 0;
    std::vector<std::uint8_t> notIhdr = png;
    // Byte 12 is the first letter of the chunk type. The size bytes stay intact, so only a check
    // of the type can reject this file.
    notIhdr[12] = 'X';
    // The PNG cut to 20 bytes still holds the whole width but nothing of the height, so a reader
    // has to check the length for both fields.
    const std::vector<std::vector<std::uint8_t>> cases = {
        {},
        std::vector<std::uint8_t>(png.begin(), png.begin() + 20),    // IHDR cut short
        std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 30),  // before the frame header
        zeroWidth,
        notIhdr,
        Encoded(".bmp", 8, 8),
        {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02},  // scan data before any frame header
        {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00},  // a segment length below its own two bytes
        {'h', 'e', 'l', 'l', 'o'},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(ar::ReadPictureSize(cases[i])) << "case " << i;
}

TEST(PictureHeaderTest, DecodableSizesStayWithinTheBounds) {
    // Both limits are inclusive: 4096 * 4096 = 16777216 pixels pass, while 4097 * 4096 is 4096
    // pixels more and fails. A side of 8192 passes and 8193 does not, however few pixels there
    // are.
    EXPECT_TRUE(ar::IsDecodableSize({4096, 4096}));
    EXPECT_TRUE(ar::IsDecodableSize({8192, 100}));
    EXPECT_FALSE(ar::IsDecodableSize({4097, 4096})) << "over the pixel budget";
    EXPECT_FALSE(ar::IsDecodableSize({8193, 1})) << "over the longest side";
    EXPECT_FALSE(ar::IsDecodableSize({20000, 20000}));
    EXPECT_FALSE(ar::IsDecodableSize({0, 10}));
}

// A recognition endpoint that answers every query with one fixed body (signatures are not checked here).
class FixedAnswerEndpoint {
public:
    explicit FixedAnswerEndpoint(std::string body) : body_(std::move(body)) {
        server_.Post(std::string(protocol::kQueryPath), [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body_, "application/json");
        });
        // The port is bound here and not on the thread, so address() is valid as soon as the
        // constructor returns. The system picks a free port, which avoids clashes with other
        // servers.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Listening blocks until the server is stopped, so it needs a thread of its own.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FixedAnswerEndpoint() {
        // Has to come before the join, which would otherwise wait forever. The join in turn ends
        // the use of body_ through the captured this before the members are destroyed.
        server_.stop();
        thread_.join();
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    std::string body_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class StillCamera final : public ar::CameraSource {
public:
    // The assignment yields true, so this marks the camera as open and reports success in one
    // step.
    bool Open(std::string&) override { return open_ = true; }
    bool IsOpen() const override { return open_; }
    std::optional<ar::CameraFrame> NextFrame() override {
        if (!open_) return std::nullopt;
        ar::CameraFrame frame;
        frame.image = picture_;
        // The picture stays the same; the rising index is what tells one frame from the next.
        frame.index = index_++;
        return frame;
    }
    ar::FrameSize Size() const override { return {320, 240}; }
    std::string Describe() const override { return "still test picture"; }

private:
    ar::Image picture_ = ar::MakeMarkerPicture(320, 240, 3);
    std::int64_t index_ = 0;
    bool open_ = false;
};

class RecognitionPictureTest : public orbisto::testing::SceneFixture {
protected:
    void SetUp() override {
        // Reset before the test as well as after it, so that it does not depend on what ran
        // earlier in the process.
        ar::ArSdk::ResetForTesting();
        ar::ArSdk::Initialize();
    }
    void TearDown() override { ar::ArSdk::ResetForTesting(); }

    // The first result the recogniser delivers for an answer holding one target with `picture`.
    std::pair<ar::CloudStatus, std::size_t> FirstResultFor(const std::vector<std::uint8_t>& picture) {
        // The Base64 alphabet has no quote or backslash, so the text can go into the JSON string
        // without escaping.
        const std::string body = std::string(R"({"status":"found","targets":[{"uid":"u1","name":"n","image":")") +
                                 orbisto::text::Base64Encode(picture) + R"("}]})";
        FixedAnswerEndpoint endpoint(body);
        auto& camera = scene.CreateObject("Camera");
        auto& session = camera.AddComponent<ar::ArSession>();
        session.SetCameraSource(std::make_unique<StillCamera>());
        auto& object = scene.CreateObject("Recogniser");
        // Kept inactive until the session, the service settings and the subscription are in place;
        // otherwise the recogniser could start half set up or deliver a result that nobody
        // receives.
        object.SetActive(false);
        auto& recognizer = object.AddComponent<ar::CloudRecognizer>();
        recognizer.session = orbisto::rt::RefOf(session);
        recognizer.SetServiceConfig({endpoint.address(), "key", "secret", "app"});
        std::optional<std::pair<ar::CloudStatus, std::size_t>> result;
        recognizer.CloudRecognition.Subscribe(
            [&result](ar::CloudStatus status, const std::vector<ar::ImageTargetPtr>& targets) {
                // The endpoint gives the same answer to every query, so results may repeat; only
                // the first is kept.
                if (!result) result = {status, targets.size()};
            });
        // The hook outlives this call: it reaches the objects only while they exist.
        scene.AddStageHook(orbisto::rt::Scene::Stage::AfterUpdate,
                           [sessionRef = orbisto::rt::RefOf(session), recognizerRef = orbisto::rt::RefOf(recognizer)] {
                               if (!sessionRef.exists() || !recognizerRef.exists()) return;
                               sessionRef->AdvanceFrame();
                               recognizerRef->Step();
                           });
        object.SetActive(true);
        // An EXPECT and not an ASSERT, so the objects are still destroyed after a timeout. The
        // fallback returned then, Reconnecting with no targets, equals neither result the test
        // asks for.
        EXPECT_TRUE(PumpUntil([&] { return result.has_value(); }));
        scene.Destroy(object);
        scene.Destroy(camera);
        Step();
        return result.value_or(std::pair{ar::CloudStatus::Reconnecting, std::size_t{0}});
    }
};

TEST_F(RecognitionPictureTest, ATargetPictureBeyondTheBoundsIsAProtocolErrorNotADecode) {
    // The ordinary picture shows that the whole path works, so the error for the second one can be
    // put down to its size.
    EXPECT_EQ(FirstResultFor(Encoded(".png", 64, 48)), std::pair(ar::CloudStatus::FoundTargets, std::size_t{1}));
    // Cheap to send, costly to decode: refused on its header.
    EXPECT_EQ(FirstResultFor(Encoded(".png", 9000, 2)), std::pair(ar::CloudStatus::ProtocolError, std::size_t{0}));
}

}  // namespace
