// UI through Dear ImGui: widgets on the screen and on content, font, fades, clicks and text editing.
#include "platform/render/ui_pass.h"

#include "platform/render/gl_objects.h"
#include "platform/render/gl_surface.h"
#include "platform/render/gpu_caches.h"
#include "platform/render/ui_hit_test.h"
#include "platform/render/ui_visibility.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/ui.h"

#include <GLES3/gl3.h>
#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

namespace orbisto::render {
namespace {

// Latin with its supplements, Cyrillic with its supplement, punctuation (dashes, quotes, ellipsis),
// currency, letterlike symbols (№), arrows, box drawing, geometric shapes and dingbats (play, pause,
// check and cross signs).
const ImWchar kGlyphRanges[] = {
    0x0020, 0x024F, 0x0400, 0x052F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100,
    0x214F, 0x2190, 0x21FF, 0x2500, 0x25FF, 0x2700, 0x27BF, 0,
};

// Keys ImGui's text editing needs, by rt::Input name; the index is the slot in io.KeysDown.
struct KeyBinding {
    ImGuiKey key;
    // Alternative names for one key: BeginFrame reports the key down when any of them is held.
    // Unused places are null.
    const char* names[2];
};
const KeyBinding kKeys[] = {
    {ImGuiKey_Tab, {"tab", nullptr}},
    {ImGuiKey_LeftArrow, {"left", nullptr}},
    {ImGuiKey_RightArrow, {"right", nullptr}},
    {ImGuiKey_UpArrow, {"up", nullptr}},
    {ImGuiKey_DownArrow, {"down", nullptr}},
    {ImGuiKey_PageUp, {"pageup", nullptr}},
    {ImGuiKey_PageDown, {"pagedown", nullptr}},
    {ImGuiKey_Home, {"home", nullptr}},
    {ImGuiKey_End, {"end", nullptr}},
    {ImGuiKey_Insert, {"insert", nullptr}},
    {ImGuiKey_Delete, {"delete", nullptr}},
    {ImGuiKey_Backspace, {"backspace", nullptr}},
    {ImGuiKey_Space, {"space", nullptr}},
    {ImGuiKey_Enter, {"return", "enter"}},
    {ImGuiKey_Escape, {"escape", nullptr}},
    {ImGuiKey_KeyPadEnter, {"keypad enter", nullptr}},
    {ImGuiKey_A, {"a", nullptr}},
    {ImGuiKey_C, {"c", nullptr}},
    {ImGuiKey_V, {"v", nullptr}},
    {ImGuiKey_X, {"x", nullptr}},
    {ImGuiKey_Y, {"y", nullptr}},
    {ImGuiKey_Z, {"z", nullptr}},
};

// Clamps the channels to 0..1 and rounds them to bytes; the fade multiplies the colour's own
// alpha. With c.a = 0.92 and alpha = 0.5 the alpha byte is 0.46 * 255 = 117.3, so 117.
ImU32 ToImColor(const rt::Color& c, float alpha) {
    auto byte = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return IM_COL32(byte(c.r), byte(c.g), byte(c.b), byte(c.a * alpha));
}

// World-space UI: ImGui's vertices in an object's local x-y plane (draw lists run y downwards).
constexpr const char* kWorldVertexShader = R"(#version 300 es
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aUv;
layout(location = 2) in vec4 aColor;
uniform mat4 uMvp;
out vec2 vUv;
out vec4 vColor;
void main() {
    vUv = aUv;
    vColor = aColor;
    gl_Position = uMvp * vec4(aPosition.x, -aPosition.y, 0.0, 1.0);
}
)";
// One shader serves fills, text and pictures: ImGui gives plain fills the coordinates of a white
// texel in its font atlas, so sampling leaves their vertex colour as it is. Fragments with
// practically no alpha are dropped.
constexpr const char* kWorldFragmentShader = R"(#version 300 es
precision mediump float;
uniform sampler2D uTexture;
in vec2 vUv;
in vec4 vColor;
out vec4 fragColor;
void main() {
    vec4 c = vColor * texture(uTexture, vUv);
    if (c.a <= 0.002) discard;
    fragColor = c;
}
)";

// Packs a GL texture name into ImGui's opaque texture handle. DrawWorldList undoes the same casts
// before binding, so the two must stay in step.
ImTextureID ToImTexture(unsigned int glName) {
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(glName));
}

// Screens the bytes by their leading tag before ImGui's font loader sees them, because ImGui
// asserts on data it cannot read as a font. A file that could not be opened arrives here as empty
// data and fails the size test.
bool LooksLikeFont(const std::vector<char>& data) {
    if (data.size() < 12) return false;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
    const bool trueType = b(0) == 0 && b(1) == 1 && b(2) == 0 && b(3) == 0;
    const bool tagged =
        std::equal(data.begin(), data.begin() + 4, "true") || std::equal(data.begin(), data.begin() + 4, "OTTO");
    return trueType || tagged;
}

// What the widgets of one object are painted with: screen pixels (y down from the top of the frame),
// or an object's local units (y negated).
struct Paint {
    ImDrawList* drawList = nullptr;
    ImFont* font = nullptr;
    TextureCache* textures = nullptr;
    // True while painting an object's local plane: text boxes are then painted as a still picture
    // and the focus ring's line scales with the object.
    bool world = false;
    float unitScale = 1.0f;  // draw-list units per layout unit (text sizes scale with it)
};

// Breaks the text into lines first, at newlines and by word wrap, because the block's height must
// be known before it can be centred vertically between p0 and p1. Lines are then placed one text
// size apart. Text taller than the rectangle runs out equally at the top and the bottom.
void PaintText(const Paint& paint, const rt::Text& text, ImVec2 p0, ImVec2 p1, float alpha) {
    // Written as a negated comparison so that a NaN size is turned away too.
    if (text.text.empty() || !(text.fontSize > 0.0f)) return;
    ImFont* font = paint.font;
    const float size = text.fontSize * paint.unitScale;
    const float scale = size / font->FontSize;
    // The wrap width is kept at half a text size or more, so a very narrow or inverted rectangle
    // still gives the wrapper a positive width.
    const float wrap = std::max(size * 0.5f, p1.x - p0.x);
    // Both pointers refer into text.text, so the string must not change until the lines are drawn.
    struct Line {
        const char* begin;
        const char* end;
        float width;
    };
    std::vector<Line> lines;
    const char* p = text.text.data();
    const char* end = p + text.text.size();
    // Runs once per newline-separated piece. The inner loop runs at least once even for an empty
    // piece, so "a\n\nb" gives three lines with a blank one between, while a trailing newline adds
    // no line.
    while (p < end) {
        const char* lineEnd = std::find(p, end, '\n');
        const char* q = p;
        do {
            const char* cut = font->CalcWordWrapPositionA(scale, q, lineEnd, wrap);
            // When not even one glyph fits, the wrapper may return its start. Stepping over one
            // whole UTF-8 character keeps the loop moving and does not split a multi-byte
            // character.
            if (cut <= q) cut = q + std::max(1, ImTextCountUtf8BytesFromChar(q, lineEnd));  // one glyph at least
            // Needed after the forced step above: on an empty line that step would go past
            // lineEnd.
            cut = std::min(cut, lineEnd);
            const char* trimmed = cut;
            while (trimmed > q && trimmed[-1] == ' ') --trimmed;
            // The width is measured without trailing spaces, so centred and right-aligned lines
            // are placed by what can be seen.
            lines.push_back({q, trimmed, font->CalcTextSizeA(size, FLT_MAX, 0.0f, q, trimmed).x});
            q = cut;
            while (q < lineEnd && *q == ' ') ++q;
        } while (q < lineEnd);
        p = lineEnd < end ? lineEnd + 1 : end;
    }
    // Centres the whole block: with p0.y = 0, p1.y = 100, size 20 and three lines, the first line
    // starts at 50 - 30 = 20.
    float y = (p0.y + p1.y) * 0.5f - size * static_cast<float>(lines.size()) * 0.5f;
    const ImU32 color = ToImColor(text.color, alpha);
    for (const Line& line : lines) {
        float x = p0.x;
        if (text.align == rt::Text::Align::Center) x = (p0.x + p1.x - line.width) * 0.5f;
        if (text.align == rt::Text::Align::Right) x = p1.x - line.width;
        paint.drawList->AddText(font, size, ImVec2(std::floor(x), std::floor(y)), color, line.begin, line.end);
        y += size;
    }
}

// Everything an object shows except the screen-space text box (an ImGui widget) and its children.
void PaintWidgets(const Paint& paint, rt::GameObject& object, ImVec2 p0, ImVec2 p1, float alpha, bool held) {
    // The order of the blocks below is the stacking order: picture, button tints, slider,
    // world-space text box, then the label on top of them all.
    ImDrawList* dl = paint.drawList;
    const float w = p1.x - p0.x;
    const float h = p1.y - p0.y;
    auto* image = object.GetComponent<rt::Image>();
    auto* raw = object.GetComponent<rt::RawImage>();
    const bool hasImage = image != nullptr && image->enabled();
    const bool hasRaw = raw != nullptr && raw->enabled();
    if (hasImage) {
        // A texture name of 0 means there is no picture to show; the rectangle is then filled with
        // the image's colour, so a plain Image works as a coloured panel.
        const unsigned int tex = image->sprite ? paint.textures->Get(image->sprite->texture) : 0u;
        if (tex != 0)
            dl->AddImage(ToImTexture(tex), p0, p1, ImVec2(0, 0), ImVec2(1, 1), ToImColor(image->color, alpha));
        else dl->AddRectFilled(p0, p1, ToImColor(image->color, alpha));
    }
    if (hasRaw) {
        const unsigned int tex = paint.textures->Get(raw->texture);
        if (tex != 0) dl->AddImage(ToImTexture(tex), p0, p1, ImVec2(0, 0), ImVec2(1, 1), ToImColor(raw->color, alpha));
        else dl->AddRectFilled(p0, p1, ToImColor(raw->color, alpha));
    }
    if (auto* button = object.GetComponent<rt::Button>(); button != nullptr && button->enabled()) {
        const float rounding = std::min(w, h) * 0.12f;
        // A button with neither an Image nor a RawImage enabled gets a default blue face. With one
        // of them, that picture is the face and just the tints below are added.
        if (!hasImage && !hasRaw) {
            dl->AddRectFilled(p0, p1, ToImColor({0.16f, 0.45f, 0.85f, 1.0f}, alpha), rounding);
        }
        // Blocked and held buttons are darkened by a translucent black layer over the face. The
        // layer's alpha is scaled by the fade as well, or a fading button would leave a dark patch
        // behind.
        if (!button->interactable)
            dl->AddRectFilled(p0, p1, IM_COL32(0, 0, 0, static_cast<int>(110 * alpha)), rounding);
        if (held) dl->AddRectFilled(p0, p1, IM_COL32(0, 0, 0, static_cast<int>(70 * alpha)), rounding);
    }
    if (auto* slider = object.GetComponent<rt::Slider>(); slider != nullptr && slider->enabled()) {
        const float rounding = std::min(w, h) * 0.5f;
        dl->AddRectFilled(p0, p1, ToImColor({1, 1, 1, 0.3f}, alpha), rounding);
        // The clamp keeps the bar inside the track whatever the value is: a normalized value of
        // 0.25 on a track 200 wide fills 50.
        const float fill = std::clamp(slider->normalizedValue(), 0.0f, 1.0f) * w;
        // Skips slivers below 0.2% of the width, for which a rounded rectangle has no useful
        // shape.
        if (fill > w * 0.002f) {
            dl->AddRectFilled(p0, ImVec2(p0.x + fill, p1.y), ToImColor({0.2f, 0.65f, 1.0f, 1}, alpha), rounding);
        }
    }
    // Limited to world space, since on the screen DrawInputField places a live ImGui text box over
    // the same rectangle.
    if (auto* field = object.GetComponent<rt::InputField>(); paint.world && field != nullptr && field->enabled()) {
        dl->AddRectFilled(p0, p1, ToImColor({1, 1, 1, 0.92f}, alpha), std::min(w, h) * 0.12f);
        rt::Text shown;
        shown.text = field->text;
        // PaintText multiplies sizes by unitScale, so it is divided out here. With h = 400 and
        // unitScale = 2000 the size is 220 / 2000 = 0.11 layout units, which becomes 220 draw
        // units again.
        shown.fontSize = h * 0.55f / paint.unitScale;
        shown.align = rt::Text::Align::Left;
        shown.color = {0.08f, 0.08f, 0.1f, 1};
        PaintText(paint, shown, ImVec2(p0.x + h * 0.2f, p0.y), ImVec2(p1.x - h * 0.2f, p1.y), alpha);
    }
    if (auto* text = object.GetComponent<rt::Text>(); text != nullptr && text->enabled()) {
        PaintText(paint, *text, p0, p1, alpha);
    }
}

// Draws a ring that grows and fades as the animator's progress t runs from 0 to 1; a negative
// progress means no ring. For a shorter side of 100 the base is 50, so the radius goes from 30 at
// t = 0 to 60 at t = 1, and at t = 0.5 it is 45 at half strength.
void PaintFocusRing(const Paint& paint, const rt::GameObject& object, ImVec2 p0, ImVec2 p1, float alpha) {
    const auto* animator = object.GetComponent<rt::Animator>();
    if (animator == nullptr) return;
    const float t = FocusRingProgress(*animator);
    if (t < 0.0f) return;
    const ImVec2 c((p0.x + p1.x) * 0.5f, (p0.y + p1.y) * 0.5f);
    const float side = std::min(p1.x - p0.x, p1.y - p0.y);
    const float base = std::max(8.0f, 0.5f * side);
    // In world space draw units are not pixels, so the line is 4% of the shorter side there
    // instead of a fixed 4 pixels.
    const float thickness = paint.world ? 0.04f * side : 4.0f;
    paint.drawList->AddCircle(c, base * (0.6f + 0.6f * t), ToImColor({1, 1, 1, 1}, alpha * (1.0f - t)), 48, thickness);
}

}  // namespace

// Holds the ImGui context, the font and the GL objects for the life of the pass, and in `frame`
// what BeginFrame gathers for the DrawWorld and DrawScreen calls that follow. `frame` is reset at
// both ends of a frame, while `pressed` and `pendingText` carry over from one frame to the next.
struct UiPass::State {
    ImGuiContext* context = nullptr;
    ImFont* font = nullptr;
    std::vector<char> fontData;  // owned here: the atlas reads it while building
    // Set once ImGui's SDL backend has started. It also decides whether the pointer counts as a
    // hovering mouse while no finger is present.
    bool sdlPlatform = false;
    bool openGlReady = false;
    bool warmedUp = false;
    // True from ImGui::NewFrame until ImGui::Render. The draw methods return at once while it is
    // false, so calling them without BeginFrame does nothing.
    bool inFrame = false;
    // UTF-8 bytes waiting for the next BeginFrame.
    std::string pendingText;
    std::map<int, rt::Ref<rt::Button>> pressed;  // finger id -> the button it went down on

    struct Frame {
        float height = 0;
        rt::GameObject* topmost = nullptr;  // hit target under ImGui's mouse
        // Clicks and ended edits are kept as Refs, not pointers, because one listener may destroy
        // the object that a later entry names.
        std::vector<rt::Ref<rt::Button>> clicks;
        std::vector<rt::Ref<rt::InputField>> endEdits;
        bool textFieldActive = false;  // a field is being edited: keys are the field's
        // Borrowed from BeginFrame's caller: the cache must stay alive until DrawScreen has
        // finished.
        TextureCache* textures = nullptr;
        // Set by DrawScreen once its window is open; null before that, so ScreenPaint is of use
        // only inside the screen walk.
        ImDrawList* drawList = nullptr;
    } frame;

    // World-space drawing.
    GlProgram worldProgram;
    int worldMvp = -1, worldTexture = -1;
    GlVertexArray worldArray;
    GlBuffer worldVertices, worldIndices;
    std::unique_ptr<ImDrawList> worldList;

    // Order matters: the world draw list refers to the context's shared data, and both backends
    // keep their data in the context, so all three go before DestroyContext. fontData and the GL
    // objects are members and are released after this body, so the font bytes outlive the atlas
    // that refers to them. The GL context should be current here, as GL objects are deleted.
    ~State() {
        if (context == nullptr) return;
        ImGui::SetCurrentContext(context);
        worldList.reset();
        if (openGlReady) ImGui_ImplOpenGL3_Shutdown();
        if (sdlPlatform) ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext(context);
    }

    // One borderless, transparent window over the whole frame holds every widget.
    static void BeginUiWindow(ImVec2 size) {
        // Position and size are set again for every frame, so the window follows a resized
        // drawable.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing |
                                       ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollWithMouse;
        ImGui::Begin("##orbisto-ui", nullptr, flags);
    }
    static void EndUiWindow() {
        ImGui::End();
        // Matches the two PushStyleVar calls in BeginUiWindow; the counts must change together.
        ImGui::PopStyleVar(2);
    }

    // Goes by where a finger went down, not where it is now: a button stays darkened when the
    // finger slides off it, until that finger is lifted or disappears.
    bool IsHeld(const rt::Button* button) const {
        for (const auto& [finger, ref] : pressed) {
            if (ref.Is(button)) return true;
        }
        return false;
    }
    Paint ScreenPaint() const { return Paint{frame.drawList, font, frame.textures, false}; }

    void DrawScreenObject(rt::GameObject& object);
    void DrawInputField(rt::InputField& field, ImVec2 p0, ImVec2 p1, const rt::Rect& r, float alpha);
    void DrawWorldList(const rt::Mat4& mvp);
};

// Needs a current OpenGL ES 3 context. An unusable font is logged and replaced by ImGui's built-in
// one, whereas a failing backend or shader returns null with the reason in `error`. On those
// returns the half-built pass is destroyed, and ~State shuts down just the backends whose flags
// are set.
std::unique_ptr<UiPass> UiPass::Create(const std::string& fontPath, float fontPixels, GlSurface* window,
                                       std::string* error) {
    std::unique_ptr<UiPass> pass(new UiPass());
    pass->state_ = std::make_unique<State>();
    State& s = *pass->state_;
    s.context = ImGui::CreateContext();
    ImGui::SetCurrentContext(s.context);
    ImGuiIO& io = ImGui::GetIO();
    // Null file names stop ImGui from writing its settings and log files to the working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Ties ImGui's key to the row's index; BeginFrame fills io.KeysDown by the same index.
    for (size_t i = 0; i < std::size(kKeys); ++i) io.KeyMap[kKeys[i].key] = static_cast<int>(i);

    std::ifstream in(fontPath, std::ios::binary);
    s.fontData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (LooksLikeFont(s.fontData)) {
        ImFontConfig config;
        // The bytes belong to the fontData vector. Left at its default of true, the atlas would
        // free memory it did not allocate.
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = 2;
        config.OversampleV = 1;
        s.font = io.Fonts->AddFontFromMemoryTTF(s.fontData.data(), static_cast<int>(s.fontData.size()), fontPixels,
                                                &config, kGlyphRanges);
    }
    // Building now, rather than on first use, lets a failure be seen while the fallback can still
    // be chosen.
    if (s.font != nullptr && io.Fonts->Build()) {
        pass->fontLoaded_ = true;
    } else {
        rt::Log::Error("UI font " + fontPath + " could not be loaded; texts outside ASCII will not show");
        // Removes what the failed attempt may have left in the atlas, so the default font starts
        // from an empty one.
        io.Fonts->Clear();
        ImFontConfig config;
        config.SizePixels = fontPixels;
        s.font = io.Fonts->AddFontDefault(&config);
    }

    ImGuiStyle& style = ImGui::GetStyle();
    style.DisabledAlpha = 1.0f;  // blocked text boxes look the same as live ones
    style.FrameRounding = 6.0f;
    style.Colors[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 0.92f);
    style.Colors[ImGuiCol_FrameBgHovered] = ImVec4(1, 1, 1, 0.96f);
    style.Colors[ImGuiCol_FrameBgActive] = ImVec4(1, 1, 1, 1);
    style.Colors[ImGuiCol_Text] = ImVec4(0.08f, 0.08f, 0.1f, 1);
    style.Colors[ImGuiCol_TextSelectedBg] = ImVec4(0.25f, 0.55f, 1.0f, 0.45f);

    // A surface without an SDL window gets no platform backend; BeginFrame then supplies the size,
    // time and input by itself.
    if (window != nullptr && window->sdlWindow() != nullptr) {
        s.sdlPlatform =
            ImGui_ImplSDL2_InitForOpenGL(static_cast<SDL_Window*>(window->sdlWindow()), window->sdlGlContext());
    }
    s.openGlReady = ImGui_ImplOpenGL3_Init("#version 300 es");
    if (!s.openGlReady) {
        if (error) *error = "ImGui's OpenGL ES 3 backend did not start";
        return nullptr;
    }

    std::string why;
    s.worldProgram = LinkProgram(kWorldVertexShader, kWorldFragmentShader, &why);
    if (!s.worldProgram) {
        if (error) *error = "world-space UI shaders: " + why;
        return nullptr;
    }
    s.worldMvp = UniformLocation(s.worldProgram, "uMvp");
    s.worldTexture = UniformLocation(s.worldProgram, "uTexture");
    s.worldArray = GlVertexArray::Create();
    s.worldVertices = GlBuffer::Create();
    s.worldIndices = GlBuffer::Create();
    glBindVertexArray(s.worldArray.name());
    glBindBuffer(GL_ARRAY_BUFFER, s.worldVertices.name());
    // The index buffer binding is part of the vertex array's state, so it must be made while the
    // array is bound. DrawWorldList relies on this and does not bind the index buffer again.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s.worldIndices.name());
    const GLsizei stride = sizeof(ImDrawVert);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offsetof(ImDrawVert, pos)));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offsetof(ImDrawVert, uv)));
    glEnableVertexAttribArray(2);
    // GL_TRUE makes the colour bytes arrive in the shader as 0..1, so 255 reads as 1.0.
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                          reinterpret_cast<const void*>(offsetof(ImDrawVert, col)));
    glBindVertexArray(0);
    return pass;
}

// Defined here because State is complete only in this source file, and unique_ptr needs the
// complete type to delete it.
UiPass::~UiPass() = default;

// Text is queued rather than passed to ImGui at once. Several calls between two frames are joined
// in order, and BeginFrame hands them over together.
void UiPass::AddTextInput(std::string_view utf8) {
    state_->pendingText.append(utf8);
}

// Decodes the text character by character and looks each one up without ImGui's fallback glyph,
// which would otherwise make missing characters look present. Spaces and newlines are passed over,
// and an empty text returns true.
bool UiPass::FontHasGlyphs(std::string_view utf8) const {
    ImGui::SetCurrentContext(state_->context);
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, p, end);
        if (n <= 0) return false;
        p += n;
        if (c == '\n' || c == ' ') continue;
        // The range test comes first because ImWchar may be 16 bits wide: U+1F600 would be cut to
        // U+F600 and the wrong glyph looked up.
        if (c > 0xFFFF || state_->font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) return false;
    }
    return true;
}

// Starts a frame in three steps: input is copied into ImGui's io, button presses and releases are
// matched by hit tests, and then ImGui's frame is opened. DrawWorld may follow, and DrawScreen
// closes the frame. Clicks found here are held back until the end of DrawScreen.
void UiPass::BeginFrame(rt::Scene& scene, TextureCache& textures, int width, int height) {
    State& s = *state_;
    ImGui::SetCurrentContext(s.context);
    if (s.inFrame) ImGui::EndFrame();  // a frame that was begun and never drawn
    ImGuiIO& io = ImGui::GetIO();
    // The SDL backend writes its own display size, time step and mouse position, so it runs before
    // the assignments below, which have to win.
    if (s.sdlPlatform) ImGui_ImplSDL2_NewFrame();
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    io.DisplayFramebufferScale = ImVec2(1, 1);
    // ImGui requires a positive time step, while a scene may report 0; it then gets one
    // millisecond.
    io.DeltaTime = std::max(scene.deltaTime(), 1e-3f);

    // Finger 0 (lowest id) is the mouse; between touches the pointer hovers (windows only).
    const rt::Input& input = scene.input();
    const auto& fingers = input.fingers();
    // Fingers count y up from the bottom and ImGui down from the top: in a frame 1080 high, y =
    // 100 becomes 980.
    auto toImGui = [&](rt::Vec2 p) { return ImVec2(p.x, static_cast<float>(height) - p.y); };
    if (!fingers.empty()) {
        io.MousePos = toImGui(fingers.front().screenPosition);
        // A finger lifted in this frame is still in the list with `down` false, so ImGui sees the
        // release at the finger's last position.
        io.MouseDown[0] = fingers.front().down;
    } else {
        // -FLT_MAX is ImGui's mark for a mouse that is not there, so without a window no widget
        // looks hovered between touches.
        io.MousePos = s.sdlPlatform ? toImGui(input.pointerPosition()) : ImVec2(-FLT_MAX, -FLT_MAX);
        io.MouseDown[0] = false;
    }
    for (int b = 1; b < 5; ++b) io.MouseDown[b] = false;
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        bool down = false;
        for (const char* name : kKeys[i].names) down = down || (name != nullptr && input.GetRawKey(name));
        io.KeysDown[i] = down;
    }
    io.KeyCtrl = input.GetRawKey("left ctrl") || input.GetRawKey("right ctrl");
    io.KeyShift = input.GetRawKey("left shift") || input.GetRawKey("right shift");
    io.KeyAlt = input.GetRawKey("left alt") || input.GetRawKey("right alt");
    io.KeySuper = input.GetRawKey("left gui") || input.GetRawKey("right gui");
    if (!s.pendingText.empty()) {
        io.AddInputCharactersUTF8(s.pendingText.c_str());
        s.pendingText.clear();
    }

    // Buttons: pressed and released over the same target with nothing on top.
    s.frame = State::Frame{};
    s.frame.textures = &textures;
    s.frame.height = static_cast<float>(height);
    for (const rt::Finger& f : fingers) {
        // A press is the change from up to down. The button found is remembered under the finger's
        // id, so several fingers can hold different buttons.
        if (f.down && !f.wasDown) {
            rt::GameObject* target = TopmostUiTarget(scene, f.screenPosition);
            rt::Button* button = target != nullptr ? target->GetComponent<rt::Button>() : nullptr;
            if (button != nullptr && button->enabled()) {
                s.pressed[f.id] = rt::RefOf(*button);
            } else {
                // The id may have been used by an earlier press; without this, a new press beside
                // the buttons could still end in a click on the old one.
                s.pressed.erase(f.id);
            }
        } else if (!f.down && f.wasDown) {
            auto it = s.pressed.find(f.id);
            if (it != s.pressed.end()) {
                rt::GameObject* target = TopmostUiTarget(scene, f.screenPosition);
                // The hit test is repeated at the release. Sliding off the button, something
                // appearing over it or the button being destroyed in the meantime all cancel the
                // click.
                if (it->second.exists() && target == &it->second->gameObject()) s.frame.clicks.push_back(it->second);
                s.pressed.erase(it);
            }
        }
    }
    // Forgets fingers that left the list without a release seen here; otherwise their buttons
    // would stay darkened.
    std::erase_if(s.pressed, [&](const auto& kv) {
        return std::none_of(fingers.begin(), fingers.end(), [&](const rt::Finger& f) { return f.id == kv.first; });
    });
    if (!fingers.empty()) {
        // The target under the same point that ImGui gets as its mouse. DrawInputField compares
        // against it, so a text box covered by other UI does not take the touch.
        s.frame.topmost = TopmostUiTarget(scene, fingers.front().screenPosition);
    } else if (s.sdlPlatform) {
        s.frame.topmost = TopmostUiTarget(scene, input.pointerPosition());
    }

    // The first call creates the font texture, which must exist before anything is drawn with the
    // atlas.
    ImGui_ImplOpenGL3_NewFrame();
    if (!s.warmedUp) {
        // A window is not hovered in the frame it appears in: let it appear before the first real frame,
        // so that a touch in the first frame already reaches the widgets.
        s.warmedUp = true;
        // The real mouse state is set aside, and the warm-up frame is run with no mouse. Had it
        // seen the button down, the press would no longer count as new in the real frame.
        const bool down = io.MouseDown[0];
        const ImVec2 pos = io.MousePos;
        io.MouseDown[0] = false;
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        ImGui::NewFrame();
        State::BeginUiWindow(io.DisplaySize);
        State::EndUiWindow();
        ImGui::EndFrame();
        io.MouseDown[0] = down;
        io.MousePos = pos;
    }
    ImGui::NewFrame();
    s.inFrame = true;
}

// Draws world-space rectangles object by object into the current framebuffer, using the camera
// given. Call it between BeginFrame and DrawScreen: it needs the open ImGui frame and the texture
// cache stored by BeginFrame. Parents are drawn before their children, and siblings in order.
void UiPass::DrawWorld(const rt::Scene& scene, const rt::Camera& camera) {
    State& s = *state_;
    if (!s.inFrame) return;
    ImGui::SetCurrentContext(s.context);
    if (!s.worldList) s.worldList = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
    const rt::Mat4 viewProjection = camera.projectionMatrix() * camera.viewMatrix();
    const std::function<void(rt::GameObject&)> visit = [&](rt::GameObject& object) {
        if (!object.activeInHierarchy()) return;
        if (const auto* rect = object.GetComponent<rt::RectTransform>(); rect != nullptr && IsWorldSpace(*rect)) {
            const float alpha = UiAlpha(object);
            if (alpha <= kInvisibleAlpha) return;  // children cannot be more visible
            const rt::Rect r = rect->ComputeRect();
            // ImGui snaps text to whole units and fringes edges by one unit, so the rectangle is drawn at
            // about a thousand draw units across and scaled back by the model matrix.
            const float extent = std::max(std::abs(r.width), std::abs(r.height));
            // Turns away empty, NaN and infinite rectangles before the division below. The return
            // also leaves out the object's children.
            if (!(extent > 0.0f) || !std::isfinite(extent)) return;
            // For a rectangle 0.5 wide and 0.2 high, k is 2000, so it is painted 1000 by 400 draw
            // units large and a text size of 0.1 becomes 200.
            const float k = 1000.0f / extent;
            // Negating y swaps the edges, so p0 takes the upper one: y = -0.1, height 0.2 and k =
            // 2000 give p0.y = -200 and p1.y = 200. The vertex shader negates y again.
            const ImVec2 p0(r.x * k, -(r.y + r.height) * k);
            const ImVec2 p1((r.x + r.width) * k, -r.y * k);
            ImDrawList& list = *s.worldList;
            list._ResetForNewFrame();
            // A list used outside an ImGui window has no clip rectangle or texture of its own.
            // Text outside the clip rectangle would be culled, hence the huge one; the atlas is
            // the texture for fills and glyphs.
            list.PushClipRect(ImVec2(-1e9f, -1e9f), ImVec2(1e9f, 1e9f));
            list.PushTextureID(ImGui::GetIO().Fonts->TexID);
            const Paint paint{&list, s.font, s.frame.textures, true, k};
            const auto* button = object.GetComponent<rt::Button>();
            PaintWidgets(paint, object, p0, p1, alpha, button != nullptr && s.IsHeld(button));
            PaintFocusRing(paint, object, p0, p1, alpha);
            // Read from right to left: draw units are scaled back to local units, placed in the
            // world, then projected. The list is drawn before the walk goes on, because the next
            // object reuses it.
            s.DrawWorldList(viewProjection * object.localToWorld() * glm::scale(rt::Mat4(1.0f), rt::Vec3(1.0f / k)));
        }
        for (const auto& child : object.children()) visit(*child);
    };
    for (const auto& root : scene.roots()) visit(*root);
}

// Uploads worldList and draws it with the depth test on, so nearer scene content hides it.
// Blending, culling and scissor state are left as set here; the vertex array, depth writes and
// depth test are put back at the end.
void UiPass::State::DrawWorldList(const rt::Mat4& mvp) {
    const ImDrawList& list = *worldList;
    if (list.VtxBuffer.Size == 0 || list.IdxBuffer.Size == 0) return;
    glUseProgram(worldProgram.name());
    glUniformMatrix4fv(worldMvp, 1, GL_FALSE, glm::value_ptr(mvp));
    glUniform1i(worldTexture, 0);
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_FALSE);  // flat overlays do not hide each other: the hierarchy orders them
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_BLEND);
    // The alpha channel has its own factors so that coverage adds up: 0.5 over 0.5 gives 0.5 + 0.5
    // * 0.5 = 0.75, where the colour factors would give 0.5.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glBindVertexArray(worldArray.name());
    // The array buffer binding is not part of the vertex array, so it is made again before the
    // upload.
    glBindBuffer(GL_ARRAY_BUFFER, worldVertices.name());
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list.VtxBuffer.Size) * sizeof(ImDrawVert),
                 list.VtxBuffer.Data, GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(list.IdxBuffer.Size) * sizeof(ImDrawIdx),
                 list.IdxBuffer.Data, GL_STREAM_DRAW);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        // Draws plain triangle commands that start at vertex 0; glDrawElements takes no base
        // vertex to add to the indices.
        if (cmd.ElemCount == 0 || cmd.UserCallback != nullptr || cmd.VtxOffset != 0) continue;
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(cmd.GetTexID())));
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount),
                       sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                       reinterpret_cast<const void*>(cmd.IdxOffset * sizeof(ImDrawIdx)));
    }
    glBindVertexArray(0);
    // Depth writes must be on again before the next depth clear, since glClear obeys the depth
    // mask.
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
}

// Walks the scene once, painting and collecting ended edits, then renders over the bound
// framebuffer and closes the frame. Listeners run last, ended edits before clicks, so a click
// handler in the same frame finds the edits already reported.
void UiPass::DrawScreen(rt::Scene& scene) {
    State& s = *state_;
    if (!s.inFrame) return;
    ImGui::SetCurrentContext(s.context);
    ImGuiIO& io = ImGui::GetIO();
    State::BeginUiWindow(io.DisplaySize);
    ImGui::PushFont(s.font);
    s.frame.drawList = ImGui::GetWindowDrawList();
    for (const auto& root : scene.roots()) s.DrawScreenObject(*root);
    ImGui::PopFont();
    State::EndUiWindow();
    ImGui::Render();
    s.inFrame = false;
    // Reported after the walk, when it is known whether any text box was being edited.
    scene.input().SetTextFieldFocus(s.frame.textFieldActive);
    glViewport(0, 0, static_cast<GLsizei>(io.DisplaySize.x), static_cast<GLsizei>(io.DisplaySize.y));
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    // Listeners may change the scene; they run once nothing walks it any more.
    State::Frame done = std::move(s.frame);
    // Cleared before the listeners run, so no pointer into the scene or the texture cache stays
    // behind while they change things.
    s.frame = State::Frame{};
    for (const auto& field : done.endEdits) {
        // Checked just before the call, because an earlier listener may have destroyed this field;
        // the clicks below follow the same rule.
        if (field.exists()) field->onEndEdit.Raise(field->text);
    }
    for (const auto& button : done.clicks) {
        if (button.exists()) button->Click();
    }
}

// Paints an object, its text box, its children and then its focus ring, depth-first as the hit
// test walks, so what is on top also receives the touch. An object without a RectTransform paints
// nothing, but its children are still visited.
void UiPass::State::DrawScreenObject(rt::GameObject& object) {
    if (!object.activeInHierarchy()) return;
    auto* rect = object.GetComponent<rt::RectTransform>();
    if (rect != nullptr && IsWorldSpace(*rect)) return;  // drawn in the 3D pass
    ImVec2 p0, p1;
    float alpha = 1.0f;
    if (rect != nullptr) {
        alpha = UiAlpha(object);
        if (alpha <= kInvisibleAlpha) return;  // children cannot be more visible
        const rt::Rect r = rect->ComputeRect();
        // Turns the rectangle over into ImGui's y-down pixels: in a frame 1080 high, y = 100 and
        // height 50 give a top of 930 and a bottom of 980.
        p0 = ImVec2(r.x, frame.height - (r.y + r.height));
        p1 = ImVec2(r.x + r.width, frame.height - r.y);
        const auto* button = object.GetComponent<rt::Button>();
        PaintWidgets(ScreenPaint(), object, p0, p1, alpha, button != nullptr && IsHeld(button));
        if (auto* field = object.GetComponent<rt::InputField>(); field != nullptr && field->enabled()) {
            DrawInputField(*field, p0, p1, r, alpha);
            frame.drawList = ImGui::GetWindowDrawList();
        }
    }
    for (const auto& child : object.children()) DrawScreenObject(*child);
    // Comes after the children so that they do not cover the ring.
    if (rect != nullptr) PaintFocusRing(ScreenPaint(), object, p0, p1, alpha);
}

// Shows a live ImGui text box that edits field.text in place. The text size follows the box
// height: 40 pixels give 22, and the padding of (40 - 22) / 2 = 9 centres the line. Boxes under 2
// pixels in either direction are left out.
void UiPass::State::DrawInputField(rt::InputField& field, ImVec2 p0, ImVec2 p1, const rt::Rect& r, float alpha) {
    if (r.width < 2.0f || r.height < 2.0f) return;
    // The field's address tells apart the boxes, which all share one label.
    ImGui::PushID(&field);
    // Built from the same label and id stack as the InputText call below, so the active box can be
    // recognised before it is submitted.
    const ImGuiID id = ImGui::GetID("##field");
    // Only the topmost target under the finger, or the box being edited, takes the finger.
    const bool live = ImGui::GetActiveID() == id || frame.topmost == &field.gameObject();
    const float fontPixels = std::clamp(r.height * 0.55f, 8.0f, 96.0f);
    ImGui::SetWindowFontScale(fontPixels / font->FontSize);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8.0f, std::max(0.0f, (r.height - fontPixels) * 0.5f)));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, alpha);
    ImGui::SetCursorScreenPos(p0);
    ImGui::SetNextItemWidth(p1.x - p0.x);
    // Disabling keeps a covered box from taking the finger, while DisabledAlpha, set to 1 in
    // Create, leaves its look unchanged.
    ImGui::BeginDisabled(!live);
    ImGui::InputText("##field", &field.text);
    frame.textFieldActive = frame.textFieldActive || ImGui::IsItemActive();
    // Both queries refer to the item submitted last, so they must directly follow InputText. This
    // one is true when editing stops and the text was changed, not when the box is merely left.
    const bool ended = ImGui::IsItemDeactivatedAfterEdit();
    ImGui::EndDisabled();
    ImGui::PopStyleVar(2);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopID();
    if (ended) frame.endEdits.push_back(rt::RefOf(field));
}

}  // namespace orbisto::render
