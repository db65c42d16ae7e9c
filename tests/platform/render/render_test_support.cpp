// One offscreen renderer per test binary, and pixel helpers.
#include "platform/render/render_test_support.h"

#include "platform/runtime/log.h"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace orbisto::render::testing {
namespace {

// Keeps a single renderer for the whole test binary in a function-local static, together with the
// reason it could not be made, and offers the pixel checks the rendering tests share. The first
// caller triggers the one creation attempt and later callers get the same renderer or the same
// failure text. A global test environment releases it after the last test. The pixel helpers hold
// no state: they read half-open regions of an image and compare r, g and b, leaving alpha out of
// the verdict.
struct SharedState {
    std::unique_ptr<Renderer> renderer;
    std::string why;
    bool tried = false;
};

// The static is constructed on the first call, so its users do not depend on the order in which
// globals are initialised.
SharedState& State() {
    static SharedState state;
    return state;
}

// Destroys the renderer before the process exits, while EGL is still fully alive.
class RendererEnvironment : public ::testing::Environment {
public:
    // `tried` stays true after the reset, so a later SharedRenderer call would return null instead
    // of starting a second renderer.
    void TearDown() override { State().renderer.reset(); }
};
// Registration runs during static initialisation, before RUN_ALL_TESTS. GoogleTest takes ownership
// of the environment and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new RendererEnvironment);

}  // namespace

Renderer* SharedRenderer(std::string* why) {
    SharedState& s = State();
    if (!s.tried) {
        // Set before the attempt, so a failed creation is not repeated for each test that asks.
        s.tried = true;
        RendererOptions options;
        options.width = 640;
        options.height = 480;
        rt::ScopedLogCapture quiet;  // the reason for a failure is kept in `why`
        s.renderer = Renderer::Create(options, &s.why);
    }
    if (why != nullptr) *why = s.why;
    return s.renderer.get();
}

rt::TexturePtr SolidTexture(int width, int height, std::array<uint8_t, 4> rgba) {
    auto t = std::make_shared<rt::Texture>(width, height);
    t->Fill(rgba[0], rgba[1], rgba[2], rgba[3]);
    return t;
}

std::array<double, 4> MeanColour(const RgbaImage& image, int x0, int y0, int x1, int y1) {
    std::array<double, 4> sum{};
    long n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const auto p = image.at(x, y);
            for (int c = 0; c < 4; ++c) sum[c] += p[c];
            ++n;
        }
    }
    // An empty or reversed region leaves n at 0 and returns zeros instead of dividing by zero.
    if (n > 0) {
        for (auto& v : sum) v /= static_cast<double>(n);
    }
    return sum;
}

::testing::AssertionResult ColourNear(std::array<double, 4> actual, std::array<int, 3> expected, int tolerance) {
    for (int c = 0; c < 3; ++c) {
        // A difference equal to the tolerance still passes: with tolerance 8, 247 matches 255 and
        // 246 does not.
        if (std::abs(actual[c] - expected[c]) > tolerance) {
            return ::testing::AssertionFailure()
                   << "colour (" << actual[0] << ", " << actual[1] << ", " << actual[2] << ") is not within "
                   << tolerance << " of (" << expected[0] << ", " << expected[1] << ", " << expected[2] << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ColourNear(std::array<uint8_t, 4> actual, std::array<int, 3> expected, int tolerance) {
    // Widening to double picks the other overload, so both share one comparison and one failure
    // message.
    return ColourNear(std::array<double, 4>{double(actual[0]), double(actual[1]), double(actual[2]), double(actual[3])},
                      expected, tolerance);
}

int CountDiffering(const RgbaImage& image, int x0, int y0, int x1, int y1, std::array<int, 3> colour, int tolerance) {
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const auto p = image.at(x, y);
            for (int c = 0; c < 3; ++c) {
                if (std::abs(int(p[c]) - colour[c]) > tolerance) {
                    ++count;
                    // One channel out of tolerance is enough; leaving the loop counts the pixel
                    // once, even if all three differ.
                    break;
                }
            }
        }
    }
    return count;
}

}  // namespace orbisto::render::testing
