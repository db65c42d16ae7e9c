// The AR session hands out every camera frame once, in order, and can change its source between frames.
#include "platform/ar/ar_session.h"

#include "support/scene_fixture.h"

#include <gtest/gtest.h>

namespace ar {
namespace {

// A finite device-like or file-like source counting its reads.
class CountingSource final : public CameraSource {
public:
    CountingSource(int frames, bool device) : frames_(frames), device_(device) {}
    // The assignment is also the result, so opening cannot fail and the error text stays
    // untouched.
    bool Open(std::string&) override { return open_ = true; }
    bool IsOpen() const override { return open_; }
    std::optional<CameraFrame> NextFrame() override {
        // Once the frames are used up, each further call reports the end again. Opening does not
        // rewind next_.
        if (next_ >= frames_) return std::nullopt;
        CameraFrame frame;
        frame.image = Image::Make(8, 6, PixelFormat::Rgb8);
        // Indices count from 0, so a source of 5 frames hands out 0 to 4. A skipped or repeated
        // frame therefore shows up as a wrong index.
        frame.index = next_++;
        return frame;
    }
    FrameSize Size() const override { return {8, 6}; }
    bool IsDevice() const override { return device_; }
    std::string Describe() const override { return "counting source"; }

private:
    int frames_;
    bool device_;
    bool open_ = false;
    int next_ = 0;
};

using ArSessionTest = orbisto::testing::SceneFixture;

TEST_F(ArSessionTest, EveryFrameOnceInOrderThenTheEnd) {
    // Device and file sources must behave alike here: even a device may not drop frames when the
    // session reads it.
    for (const bool device : {false, true}) {
        auto& object = scene.CreateObject("session");
        auto& session = object.AddComponent<ArSession>();
        session.SetCameraSource(std::make_unique<CountingSource>(5, device));
        ASSERT_NE(session.cameraSource(), nullptr);
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(session.AdvanceFrame()) << "frame " << i << (device ? " (device)" : " (file)");
            EXPECT_EQ(session.currentFrame()->index, i);
        }
        EXPECT_FALSE(session.AdvanceFrame()) << "the end of a finite source";
        // Reaching the end does not clear the current frame, so it can still be read after
        // AdvanceFrame has returned false.
        EXPECT_EQ(session.currentFrame()->index, 4) << "the last frame stays current";
        scene.Destroy(object);
        Step();
    }
}

TEST_F(ArSessionTest, ReplacingTheSourceStartsFromItsFirstFrame) {
    auto& session = scene.CreateObject("session").AddComponent<ArSession>();
    // With 100 frames this source is far from its end when it is replaced. Had the session carried
    // on with it, the next index would be 1 and not 0.
    session.SetCameraSource(std::make_unique<CountingSource>(100, false));
    ASSERT_TRUE(session.AdvanceFrame());
    session.SetCameraSource(std::make_unique<CountingSource>(3, false));
    ASSERT_TRUE(session.AdvanceFrame());
    EXPECT_EQ(session.currentFrame()->index, 0) << "the new source starts from its first frame";
}

}  // namespace
}  // namespace ar
