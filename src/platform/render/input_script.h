// A scripted input source for headless runs: taps, drags, pinches, keys and clicks at given frames.
#pragma once

// Format: one command per line, `FRAME VERB ARGS...`; blank lines and lines starting with '#' are
// skipped. FRAME is the scene frame (1 = the first Tick) in which the input is seen. Coordinates are
// screen pixels with the origin top-left, as a person reads a screenshot; the script turns them into the
// UI's bottom-left origin with the screen height of the frame they are fed in.
//   F tap X Y                    finger 0 down in frame F, lifted in F+1
//   F down ID X Y                finger ID down (stays down until `up`)
//   F move ID X Y                moves a finger that is down
//   F up ID                      lifts finger ID
//   F drag X1 Y1 X2 Y2 N         finger 0 from (X1,Y1) in F to (X2,Y2) in F+N, lifted in F+N+1
//   F pinch CX CY R1 R2 N        fingers 0 and 1 at CX -/+ R on a horizontal line through (CX,CY), the
//                                radius going from R1 in F to R2 in F+N; lifted in F+N+1
//   F key NAME                   key pressed and released (down in F, up in F+1); names as rt::Input
//                                uses them ("escape", "1", "a"), upper case folded to lower case
//   F keydown NAME / F keyup NAME
//   F click OBJECT NAME          clicks the Button on the active object of that name (the rest of the line)
//   F wheel DELTA                mouse wheel delta (a desktop pinch)
//   F text SOME TEXT             typed text for the focused text field (the rest of the line)
//   F resize W H                 the screen (window) size changes
//   after TEXT                   the commands below it count their frames from the frame in which the
//                                app logs a line containing TEXT (the first such line after the previous
//                                `after`'s); until then they wait. Keys a script to what the app does
//                                (a download completed, a video prepared) rather than to guessed frames.
//                                Sections run in order: one starts after the previous one's commands.
// Gesture fingers override a held finger of the same id while they last.
// Threads: Feed on the main thread only; log lines (for `after`) may come from any thread.
// Lifetime: the script holds no reference to the scene between calls; a script with `after` lines
// watches the log from Parse until it is destroyed.

#include "platform/runtime/math.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::rt {
class Scene;
}

namespace orbisto::render {

struct InputCommand {
    enum class Kind { Tap, Down, Move, Up, Drag, Pinch, Key, KeyDown, KeyUp, Click, Wheel, Text, Resize };
    Kind kind = Kind::Tap;
    long frame = 0;       // within its section until that section's anchor line is seen, then absolute
    int section = 0;      // 0: absolute frames; n: counted from the n-th `after` line's match
    int line = 0;         // 1-based line in the source
    int id = 0;           // finger id (down, move, up)
    rt::Vec2 from{0.0f};  // tap, down, move, drag start, pinch centre (top-left pixels)
    rt::Vec2 to{0.0f};    // drag end
    float radiusFrom = 0, radiusTo = 0;
    long frames = 0;            // drag and pinch length in frames
    float value = 0;            // wheel delta
    int width = 0, height = 0;  // resize
    std::string text;           // key name, object name or typed text
};

class InputScript {
public:
    // Parses a whole script; nullopt with "SOURCE:LINE: what is wrong: the line" in `error`.
    static std::optional<InputScript> Parse(std::string_view text, std::string* error,
                                            const std::string& sourceName = "input script");
    // Reads and parses a file; the error names the file and line.
    static std::optional<InputScript> Load(const std::filesystem::path& path, std::string* error);

    // Call before each scene.Tick(): feeds the input of the coming frame (scene.frameCount() + 1) into the
    // scene's Input and Screen; commands of frames that were skipped are applied now. Clicks run in the
    // coming frame's main-thread stage.
    void Feed(rt::Scene& scene);
    // Receives `text` commands (the renderer's AddTextInput); without a sink they are logged and dropped.
    void SetTextSink(std::function<void(const std::string&)> sink) { textSink_ = std::move(sink); }

    const std::vector<InputCommand>& commands() const { return commands_; }
    // The last frame the script affects (the release frame of its last gesture included); 0 when empty.
    // Commands after an `after` line whose text was not logged yet are not counted.
    long lastFrame() const;

    class AnchorWatch;
    // Holds the anchor watch registered as a log sink; unregisters it when it goes. Move-only.
    class Watching {
    public:
        Watching() = default;
        explicit Watching(std::shared_ptr<AnchorWatch> watch);
        Watching(Watching&& other) noexcept : watch_(std::move(other.watch_)) {}
        Watching& operator=(Watching&& other) noexcept;
        ~Watching();
        AnchorWatch* get() const { return watch_.get(); }

    private:
        std::shared_ptr<AnchorWatch> watch_;
    };

private:
    // Gives commands of sections whose anchor line was logged their absolute frames.
    void ResolveAnchors();

    std::vector<InputCommand> commands_;  // sorted by section, then frame, stable
    Watching anchors_;
    int resolvedSections_ = 0;
    size_t next_ = 0;
    std::map<int, rt::Vec2> held_;  // fingers held by down/move, top-left pixels
    std::vector<size_t> gestures_;  // indices of taps, drags and pinches in progress
    std::function<void(const std::string&)> textSink_;
};

}  // namespace orbisto::render
