// The window path (SDL2 window, ImGui's SDL backend, presentation) and the SDL event pump, on SDL's
// offscreen video driver so they run without a display.
#include "platform/render/render_test_support.h"
#include "platform/render/renderer.h"
#include "platform/render/sdl_input.h"
#include "platform/runtime/ui.h"
#include "support/scene_fixture.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace orbisto::render {
namespace {

using testing::ColourNear;

// Runs a real SDL window on SDL's offscreen driver and feeds it hand-made SDL events to check how
// they become scene input. A test pushes events to SDL's queue and calls Pump, which hands them to
// the scene through SdlInput and then steps it once, so one Pump stands for one frame of input.
// Typed text goes from SdlInput through a sink to the renderer, which passes it to the focused
// field when the UI is drawn. Unlike the offscreen tests, each test here creates its own renderer.
// SDL positions count from the top-left, scene positions from the bottom-left.
class SdlWindowTest : public orbisto::testing::SceneFixture {
protected:
    std::unique_ptr<Renderer> renderer;
    // Declared after the renderer and therefore destroyed before it, so the text sink does not
    // outlive the renderer it calls.
    std::optional<SdlInput> input;

    void SetUp() override {
        // SDL reads the variable when its video part starts, so it must be set before
        // Renderer::Create. The 1 overrides a value already in the environment.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        RendererOptions options;
        options.window = true;
        options.width = 320;
        options.height = 240;
        options.vsync = false;
        std::string why;
        renderer = Renderer::Create(options, &why);
        if (!renderer) GTEST_SKIP() << "no SDL window with OpenGL ES here: " << why;
        input = SdlInput::Create(&why);
        // A missing window skips the test, but once there is a window, failing input is an error.
        ASSERT_TRUE(input) << why;
        renderer->Attach(scene);
        input->SetTextSink([this](const std::string& text) { renderer->AddTextInput(text); });
        // Handles what opening the window put in the queue before the test pushes its own events.
        Pump();
    }
    void Pump() {
        input->Pump(scene);
        Step();
    }
    // SDL copies the event into its queue, so a local is enough. SDL_PushEvent returns 1 when the
    // event was queued and 0 when a filter dropped it.
    static void Push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }
    static SDL_Event Mouse(Uint32 type, int x, int y) {
        SDL_Event e{};
        e.type = type;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = x;
        e.button.y = y;
        // Takes the ID from the window of the current GL context, so the renderer must exist
        // before an event is built.
        e.button.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
        return e;
    }
    // SDL gives touch positions as fractions of the window, from 0 to 1, not in pixels.
    static SDL_Event Finger(Uint32 type, SDL_FingerID id, float x, float y) {
        SDL_Event e{};
        e.type = type;
        e.tfinger.fingerId = id;
        e.tfinger.x = x;
        e.tfinger.y = y;
        e.tfinger.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
        return e;
    }
    static SDL_Event Key(Uint32 type, SDL_Keycode key) {
        SDL_Event e{};
        e.type = type;
        e.key.keysym.sym = key;
        return e;
    }
};

TEST_F(SdlWindowTest, DrawsAndPresentsInTheWindow) {
    EXPECT_TRUE(renderer->isWindow());
    EXPECT_NE(renderer->description().find("SDL window"), std::string::npos) << renderer->description();
    EXPECT_EQ(scene.screen().width(), 320);
    renderer->SetBackground(testing::SolidTexture(4, 3, {0, 180, 0, 255}));
    ASSERT_TRUE(renderer->Render(scene));
    const RgbaImage frame = renderer->ReadPixels();
    ASSERT_EQ(frame.width, 320);
    EXPECT_TRUE(ColourNear(frame.at(160, 120), {0, 180, 0}, 4));
}

TEST_F(SdlWindowTest, MouseIsFingerZeroAndATapBetweenFramesIsSeen) {
    Push(Mouse(SDL_MOUSEBUTTONDOWN, 100, 40));
    Pump();
    ASSERT_EQ(scene.input().fingers().size(), 1u);
    EXPECT_EQ(scene.input().fingers()[0].id, 0);
    EXPECT_TRUE(scene.input().fingers()[0].down);
    // SDL's y of 40 in a 240 pixel high window becomes 240 - 40 = 200.
    EXPECT_EQ(scene.input().fingers()[0].screenPosition, rt::Vec2(100, 200)) << "origin bottom-left";
    Push(Mouse(SDL_MOUSEBUTTONUP, 110, 40));
    Pump();
    // A lifted finger is still listed for one frame with `down` false, so code can react to the
    // release; the next Pump removes it.
    ASSERT_EQ(scene.input().fingers().size(), 1u);
    EXPECT_FALSE(scene.input().fingers()[0].down);
    Pump();
    EXPECT_TRUE(scene.input().fingers().empty());

    // Down and up before a frame: down for one frame, up in the next.
    Push(Mouse(SDL_MOUSEBUTTONDOWN, 50, 50));
    Push(Mouse(SDL_MOUSEBUTTONUP, 50, 50));
    // Both events are already queued, yet the release is held back for a frame. Otherwise a quick
    // tap would never appear as down.
    Pump();
    ASSERT_EQ(scene.input().fingers().size(), 1u);
    EXPECT_TRUE(scene.input().fingers()[0].down);
    Pump();
    ASSERT_EQ(scene.input().fingers().size(), 1u);
    EXPECT_FALSE(scene.input().fingers()[0].down);
}

TEST_F(SdlWindowTest, TouchFingersGetSmallIdsAndPinch) {
    Push(Finger(SDL_FINGERDOWN, 7001, 0.25f, 0.5f));
    Push(Finger(SDL_FINGERDOWN, 7002, 0.75f, 0.5f));
    Pump();
    ASSERT_EQ(scene.input().fingers().size(), 2u);
    EXPECT_EQ(scene.input().fingers()[0].id, 0);
    EXPECT_EQ(scene.input().fingers()[1].id, 1);
    // 0.25 * 320 = 80 and 0.5 * 240 = 120. Likewise 0.9 * 320 gives the 288 below.
    EXPECT_EQ(scene.input().fingers()[0].screenPosition, rt::Vec2(80, 120));
    EXPECT_EQ(scene.input().pointerPosition(), rt::Vec2(80, 120)) << "a touch screen's pointer is its finger";
    Push(Finger(SDL_FINGERMOTION, 7002, 0.9f, 0.5f));
    Pump();
    EXPECT_EQ(scene.input().fingers()[1].screenPosition, rt::Vec2(288, 120));
    Push(Finger(SDL_FINGERUP, 7001, 0.25f, 0.5f));
    Pump();
    // The first Pump reports the release and the second drops the finger, which frees id 0. Finger
    // 7002 keeps id 1 throughout.
    Pump();
    Push(Finger(SDL_FINGERDOWN, 7003, 0.5f, 0.5f));
    Pump();
    ASSERT_EQ(scene.input().fingers().size(), 2u);
    EXPECT_EQ(scene.input().fingers()[0].id, 0) << "the freed id is reused";
    EXPECT_EQ(scene.input().fingers()[1].id, 1);
}

TEST_F(SdlWindowTest, KeysTextWheelResizeAndClose) {
    Push(Key(SDL_KEYDOWN, SDLK_ESCAPE));
    Push(Key(SDL_KEYUP, SDLK_ESCAPE));
    Push(Key(SDL_KEYDOWN, SDLK_3));
    Pump();
    EXPECT_TRUE(scene.input().GetKeyDown("escape")) << "pressed and released between frames";
    EXPECT_TRUE(scene.input().GetKeyDown("3"));
    Push(Key(SDL_KEYUP, SDLK_3));
    Push(Key(SDL_KEYDOWN, SDLK_q));
    Pump();
    // GetKeyUp reports the release of a key pressed in an earlier frame, while GetKey reports one
    // that is held.
    EXPECT_TRUE(scene.input().GetKeyUp("3"));
    EXPECT_TRUE(scene.input().GetKey("q"));
    EXPECT_EQ(SdlInput::KeyName(SDLK_AC_BACK), "escape") << "the Android back key";
    EXPECT_EQ(SdlInput::KeyName(SDLK_SPACE), "space");
    EXPECT_EQ(SdlInput::KeyName(SDLK_LCTRL), "left ctrl");

    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    // SDL reports the wheel both as whole steps and as a precise value; the two are set to agree.
    wheel.wheel.preciseY = 1.0f;
    Push(wheel);
    Pump();
    EXPECT_FLOAT_EQ(scene.input().wheelDelta(), 0.0f) << "a plain wheel is no pinch";
    // The modifier state is global to SDL and must stay set until Pump has handled the wheel. It
    // is cleared right after, so later events do not count as Ctrl.
    SDL_SetModState(KMOD_LCTRL);
    Push(wheel);
    Pump();
    SDL_SetModState(KMOD_NONE);
    EXPECT_FLOAT_EQ(scene.input().wheelDelta(), -1.0f) << "Ctrl + wheel away from the user spreads the pinch";

    int orientationChanges = 0;
    scene.screen().orientationChanged.Subscribe([&](rt::ScreenOrientation) { ++orientationChanges; });
    // From 320x240 to 200x300 the window turns from landscape to portrait, which must be reported
    // exactly once.
    SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), 200, 300);
    Pump();
    EXPECT_EQ(scene.screen().width(), 200);
    EXPECT_EQ(scene.screen().height(), 300);
    EXPECT_EQ(orientationChanges, 1);
    ASSERT_TRUE(renderer->Render(scene));
    EXPECT_EQ(renderer->ReadPixels().width, 200) << "the frame follows the window";

    EXPECT_FALSE(scene.quitRequested());
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    Push(quit);
    Pump();
    EXPECT_TRUE(scene.quitRequested());
}

TEST_F(SdlWindowTest, TypedTextReachesAFocusedTextBox) {
    auto& o = scene.CreateObject("Field");
    auto& rect = o.AddComponent<rt::RectTransform>();
    // The field fills the whole screen, so a click in the middle of the window is sure to hit it.
    rect.Fill();
    auto& field = o.AddComponent<rt::InputField>();
    // Rendering is part of each frame here because the text box works while the UI is drawn; Pump
    // alone would not be enough.
    auto frame = [&] {
        Pump();
        ASSERT_TRUE(renderer->Render(scene));
    };
    Push(Mouse(SDL_MOUSEBUTTONDOWN, 160, 120));
    frame();
    Push(Mouse(SDL_MOUSEBUTTONUP, 160, 120));
    frame();
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    // The event holds its text in a fixed array, so the copy is limited to that size. The three
    // letters take six bytes in UTF-8.
    std::snprintf(text.text.text, sizeof text.text.text, "%s", "Ура");
    Push(text);
    frame();
    // A second frame gives the queued text time to arrive in the field.
    frame();
    EXPECT_EQ(field.text, "Ура");
}

}  // namespace
}  // namespace orbisto::render
