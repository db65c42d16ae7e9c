// Offscreen rendering of scenes: background, world-space quads, lit meshes, particles and screen-space UI.
#include "platform/render/render_test_support.h"
#include "platform/render/renderer.h"
#include "platform/runtime/animator.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/particle_system.h"
#include "platform/runtime/ui.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace orbisto::render {
namespace {

using testing::ColourNear;
using testing::CountDiffering;
using testing::MeanColour;
using testing::SolidTexture;

// Draws small scenes through the shared offscreen renderer and checks the pixels read back, along
// with the input state and callbacks that UI drawing produces. Each test builds objects in its own
// scene, and Frame steps that scene, renders it and returns the image, so a change shows up in the
// next Frame. Scene and finger positions count y from the bottom of the screen while image rows
// count from the top, so a widget at y 100 with height 80 covers rows 300 to 380 of 480. Because
// the renderer outlives the test, SetUp attaches it to the new scene and puts size and background
// back to known values.
class RendererTest : public orbisto::testing::SceneFixture {
protected:
    Renderer* renderer = nullptr;
    std::string why;

    void SetUp() override {
        renderer = testing::SharedRenderer(&why);
        // The skip returns from SetUp before the renderer is touched, and the test body does not
        // run.
        if (renderer == nullptr) GTEST_SKIP() << "no OpenGL ES context: " << why;
        renderer->Attach(scene);
        scene.screen().SetSize(640, 480);  // the renderer is shared: other tests may have resized it
        renderer->SetBackground(nullptr);
        Step();
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp too, so the pointer can be null here.
        // Clearing the background keeps this test's picture from staying with the shared renderer.
        if (renderer != nullptr) renderer->SetBackground(nullptr);
    }
    // The step comes before the drawing, so the image shows the scene after `dt` seconds have
    // passed. Tests of fades and pulses pass a large `dt` to jump to a chosen moment.
    RgbaImage Frame(double dt = 1.0 / 30.0) {
        Step(1, dt);
        EXPECT_TRUE(renderer->Render(scene));
        return renderer->ReadPixels();
    }
    rt::Camera& MakeCamera() {
        auto& o = scene.CreateObject("Main Camera");
        return o.AddComponent<rt::Camera>();
    }
    // A screen-space widget at a rectangle given bottom-left in screen pixels.
    rt::GameObject& Widget(const std::string& name, rt::Rect r, rt::GameObject* parent = nullptr) {
        auto& o = scene.CreateObject(name, parent);
        auto& rect = o.AddComponent<rt::RectTransform>();
        // With both anchors and the pivot at the bottom-left corner, the position is the offset of
        // that corner and sizeDelta is the plain size. Spread anchors would add the parent's
        // extent to it.
        rect.anchorMin = rect.anchorMax = {0, 0};
        rect.pivot = {0, 0};
        rect.anchoredPosition = {r.x, r.y};
        rect.sizeDelta = {r.width, r.height};
        return o;
    }
    // A world point to a pixel of the read-back image (row from the top).
    std::pair<int, int> PixelOf(const rt::Camera& camera, const rt::Vec3& world) {
        rt::Vec2 s;
        EXPECT_TRUE(camera.WorldToScreenPoint(world, s));
        // The y axis is flipped here: on a 480 row screen, a point at y 100.5 gives 379.5 and so
        // row 379. Flooring picks the pixel that contains the point.
        return {static_cast<int>(std::floor(s.x)), static_cast<int>(std::floor(scene.screen().height() - s.y))};
    }
};

TEST_F(RendererTest, BackgroundIsAspectFilledAndUpright) {
    // 200x100 picture on a 4:3 screen: 33 columns at each side are cut away.
    auto picture = std::make_shared<rt::Texture>(200, 100);
    // Filling 640x480 scales the picture by 4.8 to 960x480, so 160 screen pixels, or 33.3 picture
    // columns, fall off each side. The green margins are 20 columns wide and must vanish
    // completely.
    std::vector<uint8_t> px(200 * 100 * 4);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            uint8_t* p = &px[(y * 200 + x) * 4];
            const bool cut = x < 20 || x >= 180;  // inside the cropped margins
            const bool top = y < 10;
            // Four flat areas make scale, crop and orientation readable from single pixels: green
            // side margins, a yellow strip in the first ten rows, then red on the left and blue on
            // the right.
            p[0] = cut ? 0 : (top ? 255 : (x < 100 ? 255 : 0));
            p[1] = cut ? 255 : (top ? 255 : 0);
            p[2] = cut ? 0 : (top ? 0 : (x < 100 ? 0 : 255));
            p[3] = 255;
        }
    }
    picture->SetPixels(200, 100, std::move(px));
    renderer->SetBackground(picture);
    const RgbaImage frame = Frame();
    ASSERT_EQ(frame.width, 640);
    ASSERT_EQ(frame.height, 480);
    // Screen column 4 maps to picture column (4 + 160) / 4.8 = 34, just past the cut. A picture
    // stretched to fit instead would show column 1 here, which is green.
    EXPECT_TRUE(ColourNear(frame.at(4, 240), {255, 0, 0}, 8)) << "the green margin is cropped away";
    EXPECT_TRUE(ColourNear(frame.at(635, 240), {0, 0, 255}, 8));
    // Columns 300 and 340 map to picture columns 95 and 104, on either side of the colour change
    // at 100, so an off-centre crop would show.
    EXPECT_TRUE(ColourNear(frame.at(300, 240), {255, 0, 0}, 8));
    EXPECT_TRUE(ColourNear(frame.at(340, 240), {0, 0, 255}, 8));
    // Row 10 maps to picture row 2, inside the yellow strip; an upside-down picture would show red
    // or blue here.
    EXPECT_TRUE(ColourNear(frame.at(320, 10), {255, 255, 0}, 8)) << "the picture's first rows are at the top";
    EXPECT_TRUE(ColourNear(frame.at(300, 470), {255, 0, 0}, 8)) << "and its last rows at the bottom";
    EXPECT_EQ(frame.at(320, 240)[3], 255) << "frames are opaque";

    // The picture changes in place: the renderer uploads the new version.
    picture->Fill(0, 200, 0, 255);
    // SetBackground is not called again: the renderer has to notice that the same texture object
    // has new contents.
    EXPECT_TRUE(ColourNear(Frame().at(320, 240), {0, 200, 0}, 4));
}

TEST_F(RendererTest, WorldSpaceRawImageFillsItsProjectedQuadSizedByTheFitter) {
    rt::Camera& camera = MakeCamera();
    auto& marker = scene.CreateObject("Marker");
    marker.SetLocalPosition({0.1f, 0.0f, 2.0f});
    marker.SetLocalEulerAngles({0.0f, 25.0f, 0.0f});
    auto& content = scene.CreateObject("Video", &marker);
    auto& rect = content.AddComponent<rt::RectTransform>();
    rect.worldSpace = true;
    auto& raw = content.AddComponent<rt::RawImage>();
    auto& fitter = content.AddComponent<rt::AspectRatioFitter>();
    // A 2:1 shape inside a 1x1 parent is limited by its width, which gives 1 x 0.5.
    fitter.SetAspectMode(3);      // fit in the parent (the unit square of the marker)
    fitter.SetAspectRatio(2.0f);  // a 2:1 video: 1 x 0.5 units
    auto video = std::make_shared<rt::Texture>(64, 32);
    std::vector<uint8_t> px(64 * 32 * 4);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            uint8_t* p = &px[(y * 64 + x) * 4];
            // Different colours in the upper and lower rows reveal a vertically flipped texture,
            // which a single colour would hide.
            p[0] = y < 16 ? 230 : 20;
            p[1] = 40;
            p[2] = y < 16 ? 20 : 230;
            p[3] = 255;
        }
    }
    video->SetPixels(64, 32, std::move(px));
    raw.texture = video;
    // Grey rather than black, so that pixels beside the quad prove the background is seen there.
    renderer->SetBackground(SolidTexture(4, 3, {90, 90, 90, 255}));
    const RgbaImage frame = Frame();

    const rt::Mat4 toWorld = content.localToWorld();
    // Takes a point in the content's own plane through its full transform, so the samples follow
    // the marker's turn of 25 degrees.
    auto local = [&](float x, float y) { return rt::Vec3(toWorld * rt::Vec4(x, y, 0, 1)); };
    const rt::Rect r = rect.ComputeRect();
    EXPECT_NEAR(r.width, 1.0f, 1e-4);
    EXPECT_NEAR(r.height, 0.5f, 1e-4);
    // Inside: the top half shows the picture's top (red), the bottom half its bottom (blue).
    for (float x : {-0.4f, 0.0f, 0.4f}) {
        // The rectangle reaches 0.5 sideways and 0.25 up and down from its centre, so these
        // samples lie well inside it. The outside points below miss the edges by 0.06 and 0.05
        // units.
        auto [tx, ty] = PixelOf(camera, local(x, 0.15f));
        EXPECT_TRUE(ColourNear(frame.at(tx, ty), {230, 40, 20}, 12)) << "top at x " << x;
        auto [bx, by] = PixelOf(camera, local(x, -0.15f));
        EXPECT_TRUE(ColourNear(frame.at(bx, by), {20, 40, 230}, 12)) << "bottom at x " << x;
    }
    // Just outside each edge: the background.
    for (const rt::Vec3& p : {local(-0.56f, 0.0f), local(0.56f, 0.0f), local(0.0f, 0.3f), local(0.0f, -0.3f)}) {
        auto [x, y] = PixelOf(camera, p);
        EXPECT_TRUE(ColourNear(frame.at(x, y), {90, 90, 90}, 6)) << x << "," << y;
    }

    // The marker's content fades with its animator.
    auto& animator = content.AddComponent<rt::Animator>();
    animator.SetVisibleImmediately(false);
    // This pixel was red in the first frame, so finding the grey background there shows that the
    // content itself has gone.
    auto [cx, cy] = PixelOf(camera, local(0.0f, 0.15f));
    EXPECT_TRUE(ColourNear(Frame().at(cx, cy), {90, 90, 90}, 6)) << "hidden content is not drawn";
}

TEST_F(RendererTest, WorldSpaceWidgetsOnAMarkerDrawTextAndTakeTaps) {
    rt::Camera& camera = MakeCamera();
    auto& marker = scene.CreateObject("Marker");
    marker.SetLocalPosition({0, 0, 2});
    marker.SetLocalEulerAngles({-20, 15, 0});
    auto& canvas = scene.CreateObject("Overlay", &marker);
    auto& canvasRect = canvas.AddComponent<rt::RectTransform>();
    canvasRect.worldSpace = true;
    // One unit square, so widget sizes below it are in the marker's units rather than in pixels.
    canvasRect.sizeDelta = {1.0f, 1.0f};
    auto& playObject = scene.CreateObject("Play", &canvas);
    auto& playRect = playObject.AddComponent<rt::RectTransform>();
    playRect.sizeDelta = {0.6f, 0.3f};  // centred in the canvas
    auto& play = playObject.AddComponent<rt::Button>();
    int clicks = 0;
    play.onClick.Subscribe([&] { ++clicks; });
    auto& labelObject = scene.CreateObject("Label", &playObject);
    labelObject.AddComponent<rt::RectTransform>().Fill();
    auto& label = labelObject.AddComponent<rt::Text>();
    label.text = "Пауза";
    label.fontSize = 0.15f;  // local units
    label.color = {1, 1, 1, 1};

    const RgbaImage withText = Frame();
    // Maps a point of the button's plane to an image pixel. The button is 0.6 x 0.3 around its
    // centre, so its edges lie at 0.3 and 0.15 from it.
    auto pixel = [&](rt::Vec2 local) {
        return PixelOf(camera, rt::Vec3(playObject.localToWorld() * rt::Vec4(local, 0, 1)));
    };
    auto [ex, ey] = pixel({-0.28f, 0.13f});  // a corner of the button, away from the label
    EXPECT_TRUE(ColourNear(withText.at(ex, ey), {41, 115, 217}, 8)) << "the button's box on the marker";
    // 0.05 units above the button's upper edge.
    auto [ox, oy] = pixel({0.0f, 0.2f});
    EXPECT_TRUE(ColourNear(withText.at(ox, oy), {0, 0, 0}, 2)) << "nothing above the button";
    auto [x0, y0] = pixel({-0.3f, 0.15f});
    auto [x1, y1] = pixel({0.3f, -0.15f});
    // Two opposite corners give the pixel box searched for text. Sorting them is needed because
    // rows grow downwards while local y grows upwards. The marker is tilted, so the box only
    // approximates the button's outline.
    const int lx0 = std::min(x0, x1), lx1 = std::max(x0, x1), ly0 = std::min(y0, y1), ly1 = std::max(y0, y1);
    EXPECT_GT(CountDiffering(withText, lx0, ly0, lx1, ly1, {255, 255, 255}, 30), 50);
    // Near-white pixels are the box's area minus those that differ from white. A tolerance of 60
    // also accepts softened glyph edges, down to 195 in each channel.
    const int whiteBefore =
        (lx1 - lx0) * (ly1 - ly0) - CountDiffering(withText, lx0, ly0, lx1, ly1, {255, 255, 255}, 60);
    EXPECT_GT(whiteBefore, 40) << "the label's glyphs are drawn on the button";
    // Averages the positions of bright pixels to find where the text sits, which shows
    // misplacement that a pixel count would miss.
    double sumX = 0, sumY = 0;
    int white = 0;
    for (int y = ly0; y < ly1; ++y) {
        for (int x = lx0; x < lx1; ++x) {
            const auto p = withText.at(x, y);
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
                sumX += x;
                sumY += y;
                ++white;
            }
        }
    }
    // Stops the test before the averages below divide by zero.
    ASSERT_GT(white, 0);
    auto [cx, cy] = PixelOf(camera, playObject.position());
    EXPECT_NEAR(sumX / white, cx, (lx1 - lx0) * 0.1) << "the centred label sits in the middle of the button";
    EXPECT_NEAR(sumY / white, cy, (ly1 - ly0) * 0.15);
    // With the text gone no near-white pixel may remain, so the ones counted before came from the
    // glyphs and not from the button.
    label.text.clear();
    const RgbaImage withoutText = Frame();
    const int whiteAfter =
        (lx1 - lx0) * (ly1 - ly0) - CountDiffering(withoutText, lx0, ly0, lx1, ly1, {255, 255, 255}, 60);
    EXPECT_EQ(whiteAfter, 0);

    // A tap on the button as the camera sees it clicks it.
    rt::Vec2 centre;
    ASSERT_TRUE(camera.WorldToScreenPoint(playObject.position(), centre));
    // WorldToScreenPoint and finger positions both count y from the bottom, so the point is used
    // without the flip PixelOf makes.
    scene.input().SetFingers({{0, centre}});
    Frame();
    EXPECT_TRUE(scene.input().fingers()[0].isOverGui);
    // An empty list lifts the finger. The click is checked after another frame, because the UI has
    // to see the press and the release in separate frames.
    scene.input().SetFingers({});
    Frame();
    EXPECT_EQ(clicks, 1);
}

// A unit square in the xy plane, shared by the meshes of the lighting test. Valid indices are 0 to
// 3; the extra triangle uses 7, and the test still expects correct colours from the two good ones.
rt::MeshPtr Square() {
    auto mesh = std::make_shared<rt::Mesh>();
    mesh->positions = {{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}};
    mesh->normals = {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}};  // towards a camera at the origin
    mesh->uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    mesh->indices = {0, 1, 2, 0, 2, 3, 0, 2, 7};  // the last triangle names a vertex that does not exist
    mesh->RecalculateBounds();
    return mesh;
}

TEST_F(RendererTest, MeshesAreLitByTheirMaterialAndUnlitOnesKeepTheirColour) {
    rt::Camera& camera = MakeCamera();
    auto mesh = Square();
    // The objects share one mesh, but each gets its own material, so `unlit` can differ while the
    // colour stays equal.
    auto makeSquare = [&](const std::string& name, rt::Vec3 position, rt::Vec3 euler, bool unlit) -> rt::GameObject& {
        auto& o = scene.CreateObject(name);
        o.SetLocalPosition(position);
        o.SetLocalEulerAngles(euler);
        o.AddComponent<rt::MeshFilter>().mesh = mesh;
        auto material = std::make_shared<rt::Material>();
        material->color = {0.8f, 0.2f, 0.2f, 1.0f};
        material->unlit = unlit;
        o.AddComponent<rt::MeshRenderer>().SetMaterial(material);
        return o;
    };
    auto& facing = makeSquare("Facing", {-0.7f, 0.3f, 3.0f}, {0, 0, 0}, false);
    auto& tilted = makeSquare("Tilted", {0.7f, 0.3f, 3.0f}, {60, 0, 0}, false);
    auto& flat = makeSquare("Unlit", {0.0f, -0.6f, 3.0f}, {0, 0, 0}, true);
    const RgbaImage frame = Frame();

    auto colourAt = [&](const rt::GameObject& o) {
        auto [x, y] = PixelOf(camera, o.position());
        // Averages a 5x5 block around the projected centre, since the upper bounds are exclusive,
        // so one odd pixel does not decide the result.
        return MeanColour(frame, x - 2, y - 2, x + 3, y + 3);
    };
    // Facing the viewer: ambient 0.35 + 0.65 * (light . normal = 0.75) of the material colour.
    EXPECT_TRUE(ColourNear(colourAt(facing), {171, 43, 43}, 6));
    const auto tiltedColour = colourAt(tilted);
    EXPECT_GT(tiltedColour[0], 60.0) << "still lit";
    // Checks only that the tilt changes the brightness, in either direction; equal values would
    // mean the normal is not rotated with the object.
    EXPECT_GT(std::abs(tiltedColour[0] - colourAt(facing)[0]), 15.0) << "a face turned to the light differs";
    // No light factor applies: 0.8 * 255 = 204 and 0.2 * 255 = 51.
    EXPECT_TRUE(ColourNear(colourAt(flat), {204, 51, 51}, 4)) << "unlit: exactly the material colour";
    EXPECT_TRUE(ColourNear(frame.at(5, 5), {0, 0, 0}, 2)) << "nothing else drawn";
}

TEST_F(RendererTest, ParticlesAreDrawnAsCameraFacingSprites) {
    rt::Camera& camera = MakeCamera();
    auto& o = scene.CreateObject("Sparks");
    o.SetLocalPosition({0, 0, 2});
    auto& particles = o.AddComponent<rt::ParticleSystem>();
    // Without speed or continuous emission, and with a life far longer than one frame, exactly the
    // five emitted particles stay at the origin while the picture is taken.
    particles.startSpeed = 0.0f;
    particles.startSize = 0.3f;
    particles.startLifetime = 10.0f;
    particles.emissionRate = 0.0f;
    particles.startColor = {1.0f, 0.9f, 0.1f, 1.0f};
    particles.Emit(5);
    const RgbaImage frame = Frame();
    auto [x, y] = PixelOf(camera, o.position());
    const auto centre = frame.at(x, y);
    // The full colour would be about 255, 230, 26. The loose bounds check the yellow hue and leave
    // room for blending.
    EXPECT_GT(centre[0], 150) << "particles at the system's origin";
    EXPECT_GT(centre[1], 130);
    EXPECT_LT(centre[2], 80);
    EXPECT_TRUE(ColourNear(frame.at(x + 150, y), {0, 0, 0}, 2)) << "a 0.3 unit sprite is small at 2 units";
}

TEST_F(RendererTest, TextDrawsCyrillicGlyphsNotPlaceholders) {
    EXPECT_TRUE(renderer->FontHasGlyphs("Проверьте подключение к интернету"));
    EXPECT_TRUE(renderer->FontHasGlyphs("Ёё №5 «кавычки» — ▶ ❚"));
    // A negative control: if the check accepted any string, the two expectations above would mean
    // nothing.
    EXPECT_FALSE(renderer->FontHasGlyphs("中文")) << "the check does notice missing glyphs";

    // The box spans y 200 to 280 and sits in the middle of a 480 row screen, so its image rows are
    // 200 to 280 as well. Another height would need converting.
    auto& label = Widget("Label", {120, 200, 400, 80});
    auto& text = label.AddComponent<rt::Text>();
    text.text = "Проверьте";
    text.fontSize = 40;
    text.color = {1, 1, 1, 1};
    const RgbaImage cyrillic = Frame();
    const int inked = CountDiffering(cyrillic, 120, 200, 520, 280, {0, 0, 0}, 40);
    EXPECT_GT(inked, 300) << "glyphs are drawn inside the label's rectangle";
    EXPECT_EQ(CountDiffering(cyrillic, 0, 0, 640, 190, {0, 0, 0}, 40), 0) << "and nowhere above it";

    // Nine question marks for nine letters, so a font that replaced each unknown letter with one
    // would draw the same picture twice.
    text.text = "?????????";
    const RgbaImage questionMarks = Frame();
    int differing = 0;
    for (int y = 200; y < 280; ++y) {
        // Comparing red alone is enough, as white text on black has equal channels.
        for (int x = 120; x < 520; ++x) differing += cyrillic.at(x, y)[0] != questionMarks.at(x, y)[0];
    }
    EXPECT_GT(differing, 300) << "Cyrillic text does not draw as question marks";

    text.text = "";
    EXPECT_EQ(CountDiffering(Frame(), 0, 0, 640, 480, {0, 0, 0}, 40), 0);

    // Text from outside (server answers) may be anything: broken UTF-8, words wider than the box,
    // empty lines; it draws without harm and stays in its box's columns.
    for (const char* odd :
         {"\xff\xfe\xc3", "Оченьдлинноесловобезпробеловкотороенеумещается", "\n\n\n", "a\n\nb", " ", "\xd0"}) {
        text.text = odd;
        const RgbaImage frame = Frame();
        // The box covers columns 120 to 520, and two pixels on each side are allowed for soft
        // edges. Rows are not checked, so long text may run out of the box vertically.
        EXPECT_EQ(CountDiffering(frame, 0, 0, 118, 480, {0, 0, 0}, 40), 0) << odd;
        EXPECT_EQ(CountDiffering(frame, 522, 0, 640, 480, {0, 0, 0}, 40), 0) << odd;
    }
}

TEST_F(RendererTest, ButtonIsDrawnAndClickedByATapOnIt) {
    // The finger position (300, 140) used below is the button's centre and corresponds to image
    // row 340.
    auto& object = Widget("Ok", {200, 100, 200, 80});  // top-left rows 300..380
    auto& button = object.AddComponent<rt::Button>();
    int clicks = 0;
    button.onClick.Subscribe([&] { ++clicks; });
    const RgbaImage frame = Frame();
    EXPECT_TRUE(ColourNear(frame.at(300, 340), {41, 115, 217}, 6)) << "a button without a picture gets a box";
    EXPECT_TRUE(ColourNear(frame.at(300, 290), {0, 0, 0}, 2));

    scene.input().SetFingers({{0, {300, 140}}});
    const RgbaImage pressed = Frame();
    // Blue is the button's strongest channel at 217, so darkening is easiest to see there.
    EXPECT_LT(pressed.at(300, 340)[2], frame.at(300, 340)[2]) << "darker while held";
    EXPECT_TRUE(scene.input().fingers()[0].isOverGui) << "the renderer installed the UI hit test";
    EXPECT_EQ(clicks, 0) << "a click needs the release";
    scene.input().SetFingers({});
    Frame();
    EXPECT_EQ(clicks, 1);

    // Pressed on the button, released elsewhere: no click.
    scene.input().SetFingers({{0, {300, 140}}});
    Frame();
    // The finger stays down while it moves off the button, so the release happens outside it.
    scene.input().SetFingers({{0, {600, 400}}});
    Frame();
    scene.input().SetFingers({});
    Frame();
    EXPECT_EQ(clicks, 1);

    // A dialog over the button takes the tap.
    auto& dialog = Widget("Dialog", {150, 50, 300, 200});
    // The dialog spans x 150 to 450 and y 50 to 250, so it covers the whole button and the tap
    // point. Being created later, it is expected on top.
    dialog.AddComponent<rt::Image>().color = {0.2f, 0.2f, 0.2f, 1.0f};
    scene.input().SetFingers({{0, {300, 140}}});
    Frame();
    scene.input().SetFingers({});
    Frame();
    EXPECT_EQ(clicks, 1);
    // Removed from the scene so that the next check depends on `interactable` alone and not on the
    // dialog.
    dialog.SetActive(false);

    // Not interactable: drawn dimmer and not clicked.
    button.interactable = false;
    scene.input().SetFingers({{0, {300, 140}}});
    Frame();
    scene.input().SetFingers({});
    // Drawn in the frame that handles the release, so one call gives both the click result and the
    // dimmed colour.
    const RgbaImage dim = Frame();
    EXPECT_EQ(clicks, 1);
    // The same pixel's blue is about 217 on an enabled button.
    EXPECT_LT(dim.at(300, 340)[2], 150);
}

TEST_F(RendererTest, VisibleBoolFadesAPanelInAndOut) {
    auto& panel = Widget("Panel", {0, 0, 320, 240});  // bottom-left quarter: rows 240..480
    panel.AddComponent<rt::Image>().color = {1, 1, 1, 1};
    auto& animator = panel.AddComponent<rt::Animator>();
    // A one second fade makes the opacity equal to the elapsed seconds, and white over black turns
    // it directly into a grey level.
    animator.fadeSeconds = 1.0f;
    animator.SetVisibleImmediately(true);
    EXPECT_TRUE(ColourNear(Frame().at(100, 400), {255, 255, 255}, 2));
    animator.SetBool("Visible", false);
    // Half a second of the fade leaves 0.5 * 255, about 128. The next half second brings it to 0.
    EXPECT_TRUE(ColourNear(Frame(0.5).at(100, 400), {128, 128, 128}, 6)) << "half way through the fade";
    EXPECT_TRUE(ColourNear(Frame(0.5).at(100, 400), {0, 0, 0}, 2));
    animator.SetBool("Visible", true);
    // A quarter of a second from fully hidden gives 0.25 * 255, about 64, so showing runs at the
    // same rate as hiding.
    EXPECT_TRUE(ColourNear(Frame(0.25).at(100, 400), {64, 64, 64}, 6));
}

TEST_F(RendererTest, NoticeShowsOnFoundAndFocusRingPlays) {
    // Covers rows 20 to 80, with pixel (320, 50) in the middle.
    auto& notice = Widget("Notice", {220, 400, 200, 60});
    notice.AddComponent<rt::Image>().color = {1, 1, 1, 1};
    auto& noticeAnimator = notice.AddComponent<rt::Animator>();
    noticeAnimator.pulseSeconds = 1.0f;
    noticeAnimator.fadeSeconds = 0.1f;
    // Hidden is the resting state; the trigger shows the notice for its pulse without `Visible`
    // being set to true.
    noticeAnimator.SetBool("Visible", false);
    auto& focus = Widget("Focus", {270, 150, 100, 100});  // rows 230..330, centre (320, 280)
    auto& focusAnimator = focus.AddComponent<rt::Animator>();
    focusAnimator.pulseSeconds = 0.5f;

    EXPECT_TRUE(ColourNear(Frame().at(320, 50), {0, 0, 0}, 2)) << "notice hidden at rest";
    noticeAnimator.SetTrigger("isFound");
    focusAnimator.SetTrigger("focus");
    // 0.2 seconds is past the notice's 0.1 second fade, so it is fully white, and still within the
    // ring's 0.5 second pulse.
    const RgbaImage shown = Frame(0.2);
    EXPECT_TRUE(ColourNear(shown.at(320, 50), {255, 255, 255}, 2));
    // The searched region extends 20 pixels beyond the focus widget on each side.
    EXPECT_GT(CountDiffering(shown, 250, 210, 390, 350, {0, 0, 0}, 30), 50) << "the ring is drawn";
    // Now 1.2 seconds after the triggers, which is longer than the notice's pulse and fade
    // together (1.1) and the ring's 0.5.
    const RgbaImage later = Frame(1.0);
    EXPECT_TRUE(ColourNear(later.at(320, 50), {0, 0, 0}, 2)) << "the notice hides after its pulse";
    EXPECT_EQ(CountDiffering(later, 0, 0, 640, 480, {0, 0, 0}, 30), 0) << "the ring is over";
}

TEST_F(RendererTest, SliderShowsProgressAndImagesShowSprites) {
    auto& bar = Widget("Bar", {100, 100, 400, 20});  // rows 360..380
    auto& slider = bar.AddComponent<rt::Slider>();
    // The bar runs from x 100 to 500, so half way ends at 300: column 200 is filled and column 400
    // shows the track until the value becomes 1.
    slider.SetValue(0.5f);
    auto& icon = Widget("Icon", {500, 300, 64, 64});  // rows 116..180
    auto sprite = std::make_shared<rt::Sprite>();
    sprite->name = "icon";
    sprite->texture = SolidTexture(8, 8, {250, 120, 0, 255});
    icon.AddComponent<rt::Image>().sprite = sprite;
    const RgbaImage frame = Frame();
    EXPECT_TRUE(ColourNear(frame.at(200, 370), {51, 166, 255}, 8)) << "filled half";
    EXPECT_TRUE(ColourNear(frame.at(400, 370), {77, 77, 77}, 8)) << "track";
    EXPECT_TRUE(ColourNear(frame.at(530, 150), {250, 120, 0}, 4)) << "sprite";
    slider.SetValue(1.0f);
    EXPECT_TRUE(ColourNear(Frame().at(400, 370), {51, 166, 255}, 8));
}

TEST_F(RendererTest, InputFieldTakesTypedTextAndEndsOnReturn) {
    auto& object = Widget("Host", {100, 200, 440, 60});
    auto& field = object.AddComponent<rt::InputField>();
    field.text = "http://";
    std::string ended;
    field.onEndEdit.Subscribe([&](const std::string& t) { ended = t; });
    const RgbaImage idle = Frame();
    // The field covers rows 220 to 280. The count includes the box as well as its text, hence the
    // high threshold.
    EXPECT_GT(CountDiffering(idle, 100, 220, 540, 280, {0, 0, 0}, 40), 1000) << "the box is drawn";

    // A complete tap in the middle of the field, press and release in separate frames, gives it
    // the focus that the typed text needs.
    scene.input().SetFingers({{0, {300, 230}}});
    Frame();
    scene.input().SetFingers({});
    Frame();
    renderer->AddTextInput("сервер");
    // The test allows two frames for the queued text to reach the field, and expects it after the
    // text already there.
    Frame();
    Frame();
    EXPECT_EQ(field.text, "http://сервер");
    // Typing alone must not report the end of editing; only the return key below does.
    EXPECT_EQ(ended, "");
    scene.input().PressKey("return");
    Frame();
    scene.input().ReleaseKey("return");
    Frame();
    EXPECT_EQ(ended, "http://сервер");
}

// While the field is being edited the keys typed are the field's: a digit must not reach a shortcut.
TEST_F(RendererTest, KeysGoToTheFieldBeingEdited) {
    auto& object = Widget("Host", {100, 200, 440, 60});
    object.AddComponent<rt::InputField>();
    Frame();
    // Establishes that the field does not take the focus on its own, so the later true value comes
    // from the tap.
    EXPECT_FALSE(scene.input().textFieldFocus());
    scene.input().SetFingers({{0, {300, 230}}});
    Frame();
    scene.input().SetFingers({});
    Frame();
    EXPECT_TRUE(scene.input().textFieldFocus()) << "a tap on the field starts editing";
    scene.input().PressKey("1");
    Frame();
    // The key was pressed in this frame, but the scene must not see it while the field has the
    // focus.
    EXPECT_FALSE(scene.input().GetKeyDown("1"));
    scene.input().ReleaseKey("1");
    scene.input().PressKey("return");
    Frame();
    scene.input().ReleaseKey("return");
    Frame();
    // One more frame for the focus flag to follow the end of the editing.
    Frame();
    EXPECT_FALSE(scene.input().textFieldFocus()) << "return ends the editing";
    scene.input().PressKey("1");
    Frame();
    // The same key gets through again, which shows that the focus was what held it back.
    EXPECT_TRUE(scene.input().GetKeyDown("1"));
}

TEST_F(RendererTest, FrameSizeFollowsTheScreen) {
    scene.screen().SetSize(320, 200);
    const RgbaImage small = Frame();
    EXPECT_EQ(small.width, 320);
    EXPECT_EQ(small.height, 200);
    // Four bytes per pixel without row padding: 320 * 200 * 4 = 256000.
    EXPECT_EQ(small.pixels.size(), 320u * 200u * 4u);
    // Growing back to the old size is checked too, so the frame must follow the screen in both
    // directions.
    scene.screen().SetSize(640, 480);
    EXPECT_EQ(Frame().width, 640);
}

// Runs without the fixture, since it expects Create to fail and needs no working renderer.
TEST(RendererCreateTest, RejectsImpossibleSizesWithAClearError) {
    rt::ScopedLogCapture log;
    std::string error;
    RendererOptions options;
    // Only the width is set, so the 720 in the expected message is the default height of
    // RendererOptions.
    options.width = 0;
    EXPECT_EQ(Renderer::Create(options, &error), nullptr);
    EXPECT_NE(error.find("frame size 0x720 is out of range"), std::string::npos) << error;
    EXPECT_TRUE(log->ContainsSubstring("Renderer: frame size 0x720 is out of range")) << "and logged";
}

}  // namespace
}  // namespace orbisto::render
