// The orbisto command line: accepted forms and clear refusals.
#include "app/scene/app_options.h"

#include <gtest/gtest.h>

namespace orbisto::app {
namespace {

// Mixes the two-argument form with "--display-scale=2.5", so both spellings pass through one
// parse. The `--frames` option is left out on purpose: together with `--seconds` it is refused, as
// the last case of the table below checks. The ASSERT has to come first because the checks after
// it dereference `options`.
TEST(AppOptionsTest, AcceptsEveryOption) {
    auto r = ParseAppOptions({"--server", "http://127.0.0.1:5050/", "--data-dir", "/tmp/d", "--headless", "--seconds",
                              "2.5", "--camera", "synthetic:frames=10", "--record", "out/", "--input-script", "s.txt",
                              "--size", "640x480", "--display-scale=2.5", "--camera-rotation", "90"});
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(r.options->server, "http://127.0.0.1:5050/");
    EXPECT_EQ(r.options->dataDir, "/tmp/d");
    EXPECT_TRUE(r.options->headless);
    EXPECT_DOUBLE_EQ(*r.options->seconds, 2.5);
    EXPECT_EQ(r.options->camera, "synthetic:frames=10");
    EXPECT_EQ(r.options->width, 640);
    EXPECT_EQ(r.options->height, 480);
    EXPECT_FLOAT_EQ(*r.options->displayScale, 2.5f);
    EXPECT_EQ(r.options->cameraRotation, 90);
    // An empty command line is valid too: it must yield options, with the scale left unset.
    EXPECT_FALSE(ParseAppOptions({}).options->displayScale) << "the window system's scale by default";
}

TEST(AppOptionsTest, RefusesBadInputWithAMessageNamingTheOption) {
    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    };
    // Each `args` needs at least one entry, since the failure message takes `front()`. In the
    // `--data-dir` case the next option must not be swallowed as the missing value.
    const std::vector<Case> cases = {
        {{"--bogus"}, "--bogus"},
        {{"--seconds"}, "--seconds"},
        {{"--seconds", "abc"}, "--seconds"},
        {{"--seconds", "-1"}, "--seconds"},
        {{"--seconds", "nan"}, "--seconds"},
        {{"--frames", "1.5"}, "--frames"},
        {{"--frames", "0"}, "--frames"},
        {{"--server"}, "--server"},
        {{"--server", "ftp://x/"}, "--server"},
        {{"--data-dir", "--headless"}, "--data-dir"},
        {{"--size", "10x10"}, "--size"},
        {{"--display-scale", "0.2"}, "--display-scale"},
        {{"--display-scale", "9"}, "--display-scale"},
        {{"--display-scale", "inf"}, "--display-scale"},
        {{"--camera-rotation", "45"}, "--camera-rotation"},
        {{"--camera-rotation", "-90"}, "--camera-rotation"},
        {{"--frames", "5", "--seconds", "1"}, "--frames"},
    };
    // EXPECT rather than ASSERT, so one wrongly accepted case does not hide the results of the
    // rest.
    for (const auto& c : cases) {
        auto r = ParseAppOptions(c.args);
        EXPECT_FALSE(r.options) << c.args.front();
        EXPECT_NE(r.error.find(c.mentions), std::string::npos) << r.error;
    }
}

}  // namespace
}  // namespace orbisto::app
