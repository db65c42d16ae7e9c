// Parsing and feeding of input scripts.
#include "platform/render/input_script.h"

#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/ui.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

namespace orbisto::render {
namespace {

using Kind = InputCommand::Kind;

// Turns a text script into a sorted command list and replays it into a scene frame by frame. Parse
// checks each line against the verb table and gathers the texts of `after` lines into an
// AnchorWatch that listens to the log. Feed, called before each tick, resolves the sections whose
// text was logged, applies the commands that are due with an index that only moves forward, and
// rebuilds the finger set from held fingers and running gestures. Frames stay relative to their
// section until ResolveAnchors adds the anchor's frame, so Feed and lastFrame pass over unresolved
// sections.
constexpr long kMaxFrame = 1'000'000'000;

struct VerbInfo {
    std::string_view name;
    Kind kind;
    std::string_view usage;
};

// Parse finds a verb here by exact, case-sensitive name, and the usage string is quoted in
// argument errors. The verb list in Parse's "unknown command" message is separate text and has to
// be kept in step with this table.
constexpr VerbInfo kVerbs[] = {
    {"tap", Kind::Tap, "FRAME tap X Y"},
    {"down", Kind::Down, "FRAME down ID X Y"},
    {"move", Kind::Move, "FRAME move ID X Y"},
    {"up", Kind::Up, "FRAME up ID"},
    {"drag", Kind::Drag, "FRAME drag X1 Y1 X2 Y2 FRAMES"},
    {"pinch", Kind::Pinch, "FRAME pinch CX CY R1 R2 FRAMES"},
    {"key", Kind::Key, "FRAME key NAME"},
    {"keydown", Kind::KeyDown, "FRAME keydown NAME"},
    {"keyup", Kind::KeyUp, "FRAME keyup NAME"},
    {"click", Kind::Click, "FRAME click OBJECTNAME"},
    {"wheel", Kind::Wheel, "FRAME wheel DELTA"},
    {"text", Kind::Text, "FRAME text TEXT"},
    {"resize", Kind::Resize, "FRAME resize WIDTH HEIGHT"},
};

// Returns a view into the caller's text, so the result is valid only as long as that text. The
// casts matter because std::isspace is undefined for negative values, which bytes of non-ASCII
// text can be where char is signed.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Splits off the first whitespace-separated token.
std::string_view NextToken(std::string_view& rest) {
    // Trimming before and after the split leaves `rest` at the start of the next token: "5 tap 1
    // 2" gives "5" and leaves "tap 1 2". Blank input gives an empty token.
    rest = Trim(rest);
    size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    std::string_view token = rest.substr(0, end);
    rest = Trim(rest.substr(end));
    return token;
}

// The whole token must be consumed, so "12x" is refused, as are an empty token, a value too large
// for long and a leading '+', which from_chars does not accept.
std::optional<long> ParseInt(std::string_view s) {
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Works like ParseInt, but from_chars also reads "inf" and "nan"; the isfinite test keeps those
// out of coordinates and deltas.
std::optional<float> ParseFloat(std::string_view s) {
    float v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Fills `command` from the arguments of its verb; false with `error` set.
bool ParseArguments(InputCommand& command, const VerbInfo& verb, std::string_view args, std::string& error) {
    // Returns false so that a case can report the error and leave in one statement.
    auto wrongShape = [&] {
        error = "expected `" + std::string(verb.usage) + "`";
        return false;
    };
    // The tokens are views into `args`. The lambdas below index them unchecked, so each case tests
    // the token count before calling one.
    std::vector<std::string_view> tokens;
    for (std::string_view rest = args; !Trim(rest).empty();) tokens.push_back(NextToken(rest));

    auto number = [&](size_t i, float& out) {
        auto v = ParseFloat(tokens[i]);
        if (!v) error = std::string("'").append(tokens[i]).append("' is not a number");
        else out = *v;
        return v.has_value();
    };
    // Both bounds are inclusive, and `out` is written only on success.
    auto integer = [&](size_t i, long min, long max, const char* what, long& out) {
        auto v = ParseInt(tokens[i]);
        if (!v || *v < min || *v > max) {
            error = std::string("'").append(tokens[i]).append("' is not a valid ").append(what);
            return false;
        }
        out = *v;
        return true;
    };
    long n = 0;
    switch (command.kind) {
        case Kind::Tap:
            if (tokens.size() != 2) return wrongShape();
            return number(0, command.from.x) && number(1, command.from.y);
        case Kind::Down:
        case Kind::Move:
            if (tokens.size() != 3) return wrongShape();
            if (!integer(0, 0, 1000, "finger id (0..1000)", n)) return false;
            command.id = static_cast<int>(n);
            return number(1, command.from.x) && number(2, command.from.y);
        case Kind::Up:
            if (tokens.size() != 1) return wrongShape();
            if (!integer(0, 0, 1000, "finger id (0..1000)", n)) return false;
            command.id = static_cast<int>(n);
            return true;
        case Kind::Drag:
            if (tokens.size() != 5) return wrongShape();
            // && stops at the first bad token, so the error names the leftmost one.
            if (!(number(0, command.from.x) && number(1, command.from.y) && number(2, command.to.x) &&
                  number(3, command.to.y))) {
                return false;
            }
            // With at most 100000 frames on top of kMaxFrame, a gesture's end is at most
            // 1000100001 before an anchor is added, which fits even a 32-bit long.
            return integer(4, 1, 100000, "frame count (1 or more)", command.frames);
        case Kind::Pinch:
            if (tokens.size() != 5) return wrongShape();
            if (!(number(0, command.from.x) && number(1, command.from.y) && number(2, command.radiusFrom) &&
                  number(3, command.radiusTo))) {
                return false;
            }
            // Tested after both radii have parsed, so text that is no number gets the number error
            // rather than this one.
            if (command.radiusFrom <= 0 || command.radiusTo <= 0) {
                error = "pinch radii must be positive";
                return false;
            }
            return integer(4, 1, 100000, "frame count (1 or more)", command.frames);
        case Kind::Key:
        case Kind::KeyDown:
        case Kind::KeyUp:
            if (tokens.size() != 1) return wrongShape();
            command.text = std::string(tokens[0]);
            std::transform(command.text.begin(), command.text.end(), command.text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return true;
        case Kind::Click:
        case Kind::Text:
            // Uses the raw arguments instead of the tokens so that inner spacing survives: `9
            // click Big  Door` looks for "Big  Door" with both spaces.
            command.text = std::string(Trim(args));
            if (command.text.empty()) return wrongShape();
            return true;
        case Kind::Wheel:
            if (tokens.size() != 1) return wrongShape();
            return number(0, command.value);
        case Kind::Resize: {
            if (tokens.size() != 2) return wrongShape();
            long w = 0, h = 0;
            if (!integer(0, 1, 16384, "width (1..16384)", w) || !integer(1, 1, 16384, "height (1..16384)", h)) {
                return false;
            }
            command.width = static_cast<int>(w);
            command.height = static_cast<int>(h);
            return true;
        }
    }
    // Each Kind returns from its own case above; this line only serves a value outside the enum.
    return wrongShape();
}

// Flips y only: on a screen 800 high, y = 100 from the top becomes 700 from the bottom.
rt::Vec2 ToUi(rt::Vec2 topLeft, int screenHeight) {
    return {topLeft.x, static_cast<float>(screenHeight) - topLeft.y};
}

// For gestures this is the first frame in which their fingers are up again: a tap at 10 ends at
// 11, a drag at 10 over 5 frames ends at 16 after being shown in 10 to 15. Feed drops gestures by
// this value and lastFrame counts it, so the two have to agree.
long EndFrame(const InputCommand& c) {
    switch (c.kind) {
        case Kind::Tap:
            return c.frame + 1;
        case Kind::Drag:
        case Kind::Pinch:
            return c.frame + c.frames + 1;
        case Kind::Key:
            return c.frame + 1;
        default:
            return c.frame;
    }
}

}  // namespace

// The log lines the `after` lines wait for, matched in order: the n-th text is looked for only in lines
// written after the line that matched the (n-1)-th.
class InputScript::AnchorWatch final : public rt::LogSink {
public:
    // frames_ is sized from the member texts_, not from the moved-from parameter; this relies on
    // texts_ being declared before frames_.
    explicit AnchorWatch(std::vector<std::string> texts) : texts_(std::move(texts)), frames_(texts_.size(), -1) {}

    void Write(rt::LogLevel, std::string_view text) override {
        std::lock_guard lock(mutex_);
        // A line moves the match forward by one text at most, so a line containing the texts of
        // two successive anchors satisfies only the first.
        if (matched_ < texts_.size() && text.find(texts_[matched_]) != std::string_view::npos) {
            frames_[matched_++] = frame_;
        }
    }
    // The frame being run now: lines written from here on belong to it.
    void SetFrame(long frame) {
        std::lock_guard lock(mutex_);
        frame_ = frame;
    }
    // The frame in which the n-th (1-based) text was logged; -1 while it was not.
    long FrameOf(int section) const {
        std::lock_guard lock(mutex_);
        // Sections count from 1, as section 0 has no anchor; passing 0 would wrap to a huge index.
        return frames_[static_cast<std::size_t>(section - 1)];
    }
    // Needs no lock because texts_ is const once constructed.
    int sections() const { return static_cast<int>(texts_.size()); }

private:
    mutable std::mutex mutex_;
    const std::vector<std::string> texts_;
    std::vector<long> frames_;
    // Doubles as the number of texts found and the index of the next one to look for; entries of
    // frames_ from here on are still -1.
    std::size_t matched_ = 0;
    // Lines logged before the first Feed count as frame 0, so frames relative to them equal
    // absolute frames.
    long frame_ = 0;
};

InputScript::Watching::Watching(std::shared_ptr<AnchorWatch> watch) : watch_(std::move(watch)) {
    if (watch_) rt::Log::AddSink(watch_);
}

// Unregisters the watch held so far, then takes over the other's, which stays registered
// throughout. The moved-from pointer is null, so the other's destructor does not unregister it.
// Without the self-assignment test, the object would unregister its own watch.
InputScript::Watching& InputScript::Watching::operator=(Watching&& other) noexcept {
    if (this != &other) {
        if (watch_) rt::Log::RemoveSink(watch_);
        watch_ = std::move(other.watch_);
    }
    return *this;
}

InputScript::Watching::~Watching() {
    if (watch_) rt::Log::RemoveSink(watch_);
}

// Stops at the first bad line and returns nothing of the script; `error` may be null. The commands
// and anchor texts are copied into strings, so the result does not depend on `text` afterwards.
std::optional<InputScript> InputScript::Parse(std::string_view text, std::string* error,
                                              const std::string& sourceName) {
    InputScript script;
    std::vector<std::string> anchorTexts;
    int lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // A last line without a newline leaves `end` at npos: substr has then taken all the
        // remaining text, and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#') continue;

        std::string why;
        InputCommand command;
        command.line = lineNumber;
        // The number of `after` lines seen so far is the section: 0 above the first, 1 below it,
        // and so on.
        command.section = static_cast<int>(anchorTexts.size());
        std::string_view rest = line;
        // The space in the prefix keeps words that merely begin with "after" out. A bare `after`
        // has lost its trailing space to Trim, hence the second test, which leads to the error
        // below.
        if (line.substr(0, 6) == "after " || line == "after") {
            const std::string_view awaited = Trim(line.substr(5));
            if (awaited.empty()) {
                if (error != nullptr) {
                    *error = sourceName + ":" + std::to_string(lineNumber) +
                             ": `after` needs the text of a log line to wait for: " + std::string(line);
                }
                return std::nullopt;
            }
            anchorTexts.emplace_back(awaited);
            continue;
        }
        const std::string_view frameToken = NextToken(rest);
        const std::string_view verbToken = NextToken(rest);
        const auto frame = ParseInt(frameToken);
        const VerbInfo* verb = nullptr;
        for (const auto& v : kVerbs) {
            if (v.name == verbToken) verb = &v;
        }
        // The frame is judged before the verb, so a line with both wrong reports the frame.
        if (!frame || *frame < 1 || *frame > kMaxFrame) {
            why = "expected a frame number (1 or more) first, got '" + std::string(frameToken) + "'";
        } else if (verb == nullptr) {
            why = verbToken.empty() ? std::string("a command must follow the frame number")
                                    : "unknown command '" + std::string(verbToken) + "'";
            why += " (one of: tap, down, move, up, drag, pinch, key, keydown, keyup, click, wheel, text, resize)";
        } else {
            command.frame = *frame;
            command.kind = verb->kind;
            // The result can be ignored because each failing path in ParseArguments fills `why`,
            // which is tested next.
            ParseArguments(command, *verb, rest, why);
        }
        if (!why.empty()) {
            if (error != nullptr) {
                *error = sourceName + ":" + std::to_string(lineNumber) + ": " + why + ": " + std::string(line);
            }
            return std::nullopt;
        }
        script.commands_.push_back(std::move(command));
    }
    // Script lines may be out of frame order. Sections compare first because frames of different
    // sections have different origins: frame 2 of section 1 stays behind frame 500 of section 0.
    // The stable sort keeps script order within a frame, so a `down` written before an `up` is
    // applied first.
    std::stable_sort(script.commands_.begin(), script.commands_.end(), [](const InputCommand& a, const InputCommand& b) {
        return a.section != b.section ? a.section < b.section : a.frame < b.frame;
    });
    // The log sink is registered only once the whole script has parsed, so a failed parse leaves
    // none behind.
    if (!anchorTexts.empty()) script.anchors_ = Watching(std::make_shared<AnchorWatch>(std::move(anchorTexts)));
    return script;
}

std::optional<InputScript> InputScript::Load(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr) *error = "cannot read input script " + path.string();
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The temporary string lives until Parse returns, which is long enough because Parse keeps no
    // views into it.
    return Parse(text.str(), error, path.string());
}

// Looks at all resolved commands instead of just the last, since an early gesture can outlast
// later ones: a drag at 10 over 50 frames ends at 61, after a tap at 20 that ends at 21.
long InputScript::lastFrame() const {
    long last = 0;
    for (const auto& c : commands_) {
        if (c.section <= resolvedSections_) last = std::max(last, EndFrame(c));
    }
    return last;
}

void InputScript::ResolveAnchors() {
    AnchorWatch* watch = anchors_.get();
    if (watch == nullptr) return;
    // Can resolve several sections in one call if their texts have all been logged, and stops at
    // the first that has not.
    while (resolvedSections_ < watch->sections()) {
        const int section = resolvedSections_ + 1;
        const long anchor = watch->FrameOf(section);
        if (anchor < 0) return;
        for (InputCommand& c : commands_) {
            // With the text logged in frame 120, relative frame 5 becomes 125. Each section is
            // shifted just once, because resolvedSections_ then moves past it, and an equal shift
            // keeps the section sorted.
            if (c.section == section) c.frame += anchor;
        }
        resolvedSections_ = section;
    }
}

void InputScript::Feed(rt::Scene& scene) {
    const long frame = scene.frameCount() + 1;
    ResolveAnchors();
    // Set before the tick runs, so that lines logged during it are matched to this frame.
    if (AnchorWatch* watch = anchors_.get()) watch->SetFrame(frame);
    rt::Input& input = scene.input();
    int height = scene.screen().height();
    // Taken before any command runs or gesture ends: the frame that lifts the last finger must
    // still reach SetFingers below with an empty list, or the finger would stay down.
    bool fingersTouched = !gestures_.empty() || !held_.empty();

    // Stops at the first command not yet due, even if a later section has one that is: a section 2
    // command for frame 50 waits behind a section 1 command for frame 80.
    for (; next_ < commands_.size() && commands_[next_].section <= resolvedSections_ && commands_[next_].frame <= frame;
         ++next_) {
        const InputCommand& c = commands_[next_];
        switch (c.kind) {
            case Kind::Tap:
            case Kind::Drag:
            case Kind::Pinch:
                // Stores the index into commands_, whose size and order stay fixed after Parse.
                gestures_.push_back(next_);
                fingersTouched = true;
                break;
            case Kind::Down:
            case Kind::Move:
                held_[c.id] = c.from;
                fingersTouched = true;
                break;
            case Kind::Up:
                held_.erase(c.id);
                fingersTouched = true;
                break;
            case Kind::Key:
                input.PressKey(c.text);
                input.ReleaseKey(c.text);  // still seen as down in this frame
                break;
            case Kind::KeyDown:
                input.PressKey(c.text);
                break;
            case Kind::KeyUp:
                input.ReleaseKey(c.text);
                break;
            case Kind::Wheel:
                input.AddWheel(c.value);
                break;
            case Kind::Resize:
                scene.screen().SetSize(c.width, c.height);
                height = c.height;  // takes effect in this very frame
                break;
            case Kind::Text:
                if (textSink_) {
                    textSink_(c.text);
                } else {
                    rt::Log::Error("Input script line " + std::to_string(c.line) + ": no text input to type into");
                }
                break;
            case Kind::Click: {
                rt::Scene* target = &scene;
                // The object is looked up when the posted task runs, not now, so it can be one
                // that appears in between. Name and line are copied into the task, but the scene
                // is a raw pointer and must still exist when the task runs.
                scene.mainThread()->Post([target, name = c.text, line = c.line] {
                    rt::GameObject* object = target->Find(name);
                    rt::Button* button = object != nullptr ? object->GetComponent<rt::Button>() : nullptr;
                    if (button == nullptr) {
                        rt::Log::Error("Input script line " + std::to_string(line) + ": no active object \"" + name +
                                       "\" with a Button to click");
                        return;
                    }
                    button->Click();
                });
                break;
            }
        }
    }
    if (!fingersTouched) return;  // leaves fingers that other feeders set alone

    std::map<int, rt::Vec2> fingers;
    // Held positions stay in top-left pixels and are converted on each feed, so they follow a
    // change of screen height. They go in first so that gestures can overwrite the same ids.
    for (const auto& [id, p] : held_) fingers[id] = ToUi(p, height);
    // Removing ended gestures before the fingers are placed is what lifts them: a tap at 10 is
    // placed in frame 10 and gone in 11.
    std::erase_if(gestures_, [&](size_t i) { return frame >= EndFrame(commands_[i]); });
    for (const size_t index : gestures_) {
        const InputCommand* g = &commands_[index];
        // Progress from 0 to 1: a drag at 10 over 5 frames has t = 0 in frame 10, 0.4 in 12 and 1
        // in 15. A tap has frames = 0, so the test avoids a division by zero.
        const float t = g->frames > 0 ? std::clamp(static_cast<float>(frame - g->frame) / g->frames, 0.0f, 1.0f) : 0.0f;
        switch (g->kind) {
            case Kind::Tap:
                fingers[0] = ToUi(g->from, height);
                break;
            case Kind::Drag:
                fingers[0] = ToUi(g->from + (g->to - g->from) * t, height);
                break;
            case Kind::Pinch: {
                // From radius 100 to 200 at t = 0.4 this gives 140, putting the fingers 140 pixels
                // left and right of the centre.
                const float r = g->radiusFrom + (g->radiusTo - g->radiusFrom) * t;
                fingers[0] = ToUi(g->from - rt::Vec2(r, 0.0f), height);
                fingers[1] = ToUi(g->from + rt::Vec2(r, 0.0f), height);
                break;
            }
            default:
                break;
        }
    }
    std::vector<std::pair<int, rt::Vec2>> down(fingers.begin(), fingers.end());
    // The map is ordered by id, so the pointer follows the lowest finger id; with no finger down
    // it stays where it was. This has to come before `down` is moved away.
    if (!down.empty()) input.SetPointer(down.front().second);
    input.SetFingers(std::move(down));
}

}  // namespace orbisto::render
