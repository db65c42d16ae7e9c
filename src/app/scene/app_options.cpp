// Parsing of the orbisto command line.
#include "app/scene/app_options.h"

#include "bootstrap/api/orbisto_api.h"
#include "platform/ar/camera_source_factory.h"

#include <charconv>
#include <cmath>

namespace orbisto::app {
namespace {

// Turns the argument list into an AppOptions value or a single error message, and builds the help
// text. ParseAppOptions first normalises the arguments, then walks them once, handing numeric
// values to small strict parsers that return false instead of throwing. Range checks sit with each
// option, while rules that span options or need the final value run after the walk. The first
// problem found ends parsing, so a caller gets either complete options or an error, not a partial
// result.
bool ParseDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    size_t used = 0;
    try {
        out = std::stod(text, &used);
    } catch (...) {
        return false;
    }
    // stod stops at the first character it can't use, so comparing the count rejects "1.5s" (3 of
    // 4 characters used). It also accepts "inf" and "nan", which isfinite turns away.
    return used == text.size() && std::isfinite(out);
}

// from_chars skips no leading blanks and takes no plus sign, so " 5" and "+5" fail. "12x" fails
// because ptr stops before end, and a number too large for long fails through ec.
bool ParseLong(const std::string& text, long& out) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
}

bool ParseSize(const std::string& text, int& w, int& h) {
    const auto x = text.find('x');
    long lw = 0, lh = 0;
    // The npos test must come first: x + 1 would wrap to 0, and a plain "720" would then pass as
    // 720x720. Only the first 'x' splits, so "1x2x3" fails on "2x3".
    if (x == std::string::npos || !ParseLong(text.substr(0, x), lw) || !ParseLong(text.substr(x + 1), lh)) return false;
    if (lw < 16 || lh < 16 || lw > 7680 || lh > 7680) return false;
    // Written only once both sides have passed, so a failed parse leaves the caller's width and
    // height as they were.
    w = static_cast<int>(lw);
    h = static_cast<int>(lh);
    return true;
}

}  // namespace

// Nothing ties this text to the parser, so a new or changed flag has to be edited both here and in
// ParseAppOptions. The default server address and the camera help are fetched from their own
// sources and follow changes there.
std::string AppUsage() {
    return "Usage: orbisto [options]\n"
           "Brings printed markers to life: camera in, augmented view out.\n\n"
           "  --server URL          content server base address (http://HOST:5050/; default " +
           std::string(OrbistoAPI::kDefaultBaseUrl) +
           ")\n"
           "  --camera SOURCE       camera source: /dev/videoN, a video file, a picture, a numbered\n"
           "                        picture sequence (frame_%04d.png), or synthetic:OPTIONS; default: the\n"
           "                        first of /dev/video0, /dev/video1, ... that delivers frames\n"
           "  --data-dir DIR        persistent data directory (default: $XDG_DATA_HOME/orbisto)\n"
           "  --headless            render offscreen, without a window\n"
           "  --audio               play sound in a headless run too (with a window it plays\n"
           "                        wherever an audio device exists)\n"
           "  --frames N            stop after N frames\n"
           "  --seconds S           stop after S seconds\n"
           "  --size WxH            view size in pixels (default 1280x720)\n"
           "  --display-scale S     pixels per density-independent unit, 0.5 to 8 (a phone: 2 or 3;\n"
           "                        default: what the window system reports, else 1)\n"
           "  --camera-rotation D   turn the camera's picture clockwise by D degrees (0, 90, 180, 270):\n"
           "                        a phone's sensor is mounted at 90 or 270 (default: the mounting\n"
           "                        a libcamera camera reports, else 0)\n"
           "  --record FILE.mp4|DIR/  record the view to a video file or a folder of PNG frames (the\n"
           "                        folder that holds it must exist)\n"
           "  --input-script FILE   feed taps, drags, pinches and keys from a script\n"
           "  --log-file FILE       also write the log to FILE, each line starting with its frame number\n"
           "  --verbose             show the information log on a terminal too (by default a terminal\n"
           "                        shows errors only, and the whole log goes to --log-file, or else to\n"
           "                        $XDG_STATE_HOME/orbisto/orbisto.log; the journal or a redirected stderr\n"
           "                        gets all of it)\n"
           "  --timings FILE        write frame time percentiles per stage at exit (FILE.csv: CSV, else JSON)\n"
           "  --steady-recognition  keep querying the recognition service at its normal rate while a\n"
           "                        marker is followed (to compare with the default, which asks less)\n"
           "  --help                show this text\n"
           "  --version             print the version\n"
           "Options take their value as `--flag value` or `--flag=value`.\n"
           "\n" +
           ar::CameraSourceHelp();
}

// A repeated option overwrites the earlier one. Help and version only set a flag and the walk goes
// on, so "--help --bogus" still ends in the unknown option error.
ParseResult ParseAppOptions(const std::vector<std::string>& given) {
    // "--flag=value" is read as "--flag value".
    std::vector<std::string> args;
    for (const std::string& a : given) {
        const auto eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            args.push_back(a.substr(0, eq));
            args.push_back(a.substr(eq + 1));
        } else {
            args.push_back(a);
        }
    }
    AppOptions o;
    auto fail = [](std::string message) { return ParseResult{std::nullopt, std::move(message)}; };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the value and moves i onto it, so the loop doesn't read it
        // again as an option. An empty value ("--camera=") or one starting with "--" counts as
        // missing, but "-5" is accepted here and left to the numeric checks.
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0) {
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--headless") {
            o.headless = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--audio") {
            o.audio = true;
        } else if (a == "--steady-recognition") {
            o.steadyRecognition = true;
        } else if (a == "--server" || a == "--camera" || a == "--data-dir" || a == "--record" ||
                   a == "--input-script" || a == "--timings" || a == "--log-file") {
            if (!value(v)) return fail("option " + a + " needs a value");
            if (a == "--server") o.server = v;
            if (a == "--camera") o.camera = v;
            if (a == "--data-dir") o.dataDir = v;
            if (a == "--record") o.record = v;
            if (a == "--input-script") o.inputScript = v;
            if (a == "--timings") o.timings = v;
            if (a == "--log-file") o.logFile = v;
        } else if (a == "--seconds") {
            double s = 0;
            // The upper limit is 604800 seconds, one week. When the value is missing, v is still
            // empty and the message shows "".
            if (!value(v) || !ParseDouble(v, s) || s <= 0 || s > 86400 * 7) {
                return fail("option --seconds needs a positive number of seconds, got \"" + v + "\"");
            }
            o.seconds = s;
        } else if (a == "--frames") {
            long n = 0;
            if (!value(v) || !ParseLong(v, n) || n <= 0) {
                return fail("option --frames needs a positive whole number, got \"" + v + "\"");
            }
            o.frames = n;
        } else if (a == "--display-scale") {
            double s = 0;
            if (!value(v) || !ParseDouble(v, s) || s < 0.5 || s > 8) {
                return fail("option --display-scale needs a number from 0.5 to 8, got \"" + v + "\"");
            }
            // The range is checked on the double, before it is narrowed to float.
            o.displayScale = static_cast<float>(s);
        } else if (a == "--camera-rotation") {
            long d = -1;
            // The number is compared, not its spelling: "090" is accepted as 90, while 360 and -90
            // are rejected, not wrapped round.
            if (!value(v) || !ParseLong(v, d) || (d != 0 && d != 90 && d != 180 && d != 270)) {
                return fail("option --camera-rotation needs 0, 90, 180 or 270, got \"" + v + "\"");
            }
            o.cameraRotation = static_cast<int>(d);
        } else if (a == "--size") {
            if (!value(v) || !ParseSize(v, o.width, o.height)) {
                return fail("option --size needs WIDTHxHEIGHT between 16 and 7680, got \"" + v + "\"");
            }
        } else {
            return fail("unknown option \"" + a + "\" (see --help)");
        }
    }
    // Checked after the loop so that the conflict is found whichever option came first.
    if (o.seconds && o.frames) {
        return fail("options --frames and --seconds cannot be combined");
    }
    if (!o.server.empty() && o.server.rfind("http://", 0) != 0) {
        return fail("option --server needs an http:// address, got \"" + o.server + "\"");
    }
    return ParseResult{o, {}};
}

}  // namespace orbisto::app
