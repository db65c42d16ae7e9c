// Parsing and documentation of the synthetic sequence's options.
#include "platform/ar/synthetic_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace ar {
namespace {

// Bounds that keep a clip renderable in memory and time; also the ranges the help text states.
constexpr int kMaxSide = 4096;
constexpr int kMinSide = 32;
constexpr std::int64_t kMaxFrames = 100'000'000;

// "text" with its quotes (built by appending: GCC 12 misreports `"\"" + std::string` at -O3).
std::string Quoted(std::string_view text) {
    std::string out(1, '"');
    out += text;
    out += '"';
    return out;
}

// Strips spaces and tabs only. The result is a view into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Empty parts are kept, and empty text gives one empty part. The callers build on this: "a,,b"
// yields three parts, which is how the options parser notices a doubled comma.
std::vector<std::string_view> Split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::optional<double> ParseDouble(std::string_view s) {
    s = Trim(s);
    if (s.empty()) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be consumed, so "5px" is refused. from_chars also accepts "inf" and
    // "nan", which the isfinite() test turns away.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Text with trailing characters and values that overflow 64 bits both give nullopt. A minus sign
// is accepted, so each caller checks the range itself.
std::optional<std::int64_t> ParseInt(std::string_view s) {
    s = Trim(s);
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Gives the marker's index from 0, so "b" and "B" both give 1. The answer -1 is a valid one,
// meaning that no marker is in view; nullopt means the name was not understood.
std::optional<int> ParseMarkerName(std::string_view s) {
    s = Trim(s);
    if (s == "none" || s == "-") return -1;
    if (s.size() == 1) {
        const char c = static_cast<char>(s[0] >= 'a' && s[0] <= 'z' ? s[0] - 'a' + 'A' : s[0]);
        if (c >= 'A' && c < 'A' + kMaxSyntheticMarkers) return c - 'A';
    }
    return std::nullopt;
}

// One numeric option: its key, the member it sets and its limits. The pointer to member lets the
// parser, the validator and the range message work from the same table.
struct NumberRule {
    const char* key;
    double SyntheticOptions::*field;
    double low;
    double high;
    bool lowOpen;  // the low bound itself is not allowed
};

// An entry here is enough for a plain number to be parsed and validated. Only fps has an open low
// bound, so fps=0 is refused while speed=0 is accepted. SyntheticHelp() states ranges in its own
// text, so a changed limit must be changed there as well.
constexpr NumberRule kNumberRules[] = {
    {"speed", &SyntheticOptions::speed, 0.0, 200.0, false},       {"blur", &SyntheticOptions::blur, 0.0, 2.0, false},
    {"noise", &SyntheticOptions::noise, 0.0, 100.0, false},       {"light", &SyntheticOptions::light, 0.0, 0.9, false},
    {"occlusion", &SyntheticOptions::occlusion, 0.0, 0.9, false}, {"tilt", &SyntheticOptions::tilt, 0.0, 70.0, false},
    {"roll", &SyntheticOptions::roll, 0.0, 180.0, false},         {"scale", &SyntheticOptions::scale, 0.05, 1.5, false},
    {"zoom", &SyntheticOptions::zoom, 0.0, 0.8, false},           {"fov", &SyntheticOptions::fov, 10.0, 150.0, false},
    {"fps", &SyntheticOptions::fps, 0.0, 1000.0, true},
};

std::string FormatRange(const NumberRule& rule) {
    auto number = [](double v) {
        std::string s = std::to_string(v);
        while (s.size() > 1 && s.back() == '0') s.pop_back();
        // The zeros are stripped only as far as the decimal point, so 200.000000 has become "200."
        // here and keeps the zeros that belong to the number.
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    };
    return std::string(rule.lowOpen ? "above " : "from ") + number(rule.low) + " to " + number(rule.high);
}

}  // namespace

// Turns "A:0-150/none:150-180" into the spans {marker 0, 0 to 150} and {marker -1, 150 to 180}.
// The first bad span ends the parse, and no partial list is returned.
std::optional<std::vector<SyntheticSpan>> ParseSyntheticScript(std::string_view text, std::string& error) {
    auto fail = [&](const std::string& why) -> std::optional<std::vector<SyntheticSpan>> {
        error = "synthetic script \"" + std::string(text) + "\": " + why;
        return std::nullopt;
    };
    if (Trim(text).empty()) return fail("it is empty");
    std::vector<SyntheticSpan> spans;
    // A trailing '/' leaves an empty last part, which has a single field and is refused just
    // below.
    for (std::string_view part : Split(text, '/')) {
        const std::vector<std::string_view> fields = Split(part, ':');
        if (fields.size() < 2) return fail("span \"" + std::string(part) + "\" is not MARKER:FROM-TO[:FLAGS]");
        SyntheticSpan span;
        const std::optional<int> marker = ParseMarkerName(fields[0]);
        if (!marker) {
            return fail(Quoted(fields[0]) + " is not a marker name (A to " +
                        std::string(1, static_cast<char>('A' + kMaxSyntheticMarkers - 1)) + ", or none)");
        }
        span.marker = *marker;
        const std::vector<std::string_view> range = Split(fields[1], '-');
        // Exactly two parts are required. A negative start such as "-5-10" splits into three and
        // is therefore reported as no frame range.
        const std::optional<std::int64_t> begin = range.size() == 2 ? ParseInt(range[0]) : std::nullopt;
        const std::optional<std::int64_t> end = range.size() == 2 ? ParseInt(range[1]) : std::nullopt;
        if (!begin || !end) return fail(Quoted(fields[1]) + " is not a frame range FROM-TO");
        // The end is excluded, so "5-5" holds no frame and is refused.
        if (*begin < 0 || *end <= *begin || *end > kMaxFrames) {
            return fail("frame range " + std::string(fields[1]) + " is empty, negative or too long");
        }
        span.begin = *begin;
        span.end = *end;
        // Flags apply from left to right, so the later of still and move wins, while occluded
        // combines with either. An empty flag, as after a trailing ':', counts as unknown.
        for (std::size_t i = 2; i < fields.size(); ++i) {
            const std::string_view flag = Trim(fields[i]);
            if (flag == "still") {
                span.still = true;
            } else if (flag == "move") {
                span.still = false;
            } else if (flag == "occluded") {
                span.occluded = true;
            } else {
                return fail("unknown span flag \"" + std::string(flag) + "\" (still, move, occluded)");
            }
        }
        // Because ends are excluded, a span may begin at exactly the frame where the previous one
        // ends. Gaps are allowed; overlaps and spans out of order are not.
        if (!spans.empty() && span.begin < spans.back().end) {
            return fail("span " + std::string(part) + " starts before the previous one ends");
        }
        spans.push_back(span);
    }
    return spans;
}

// Starts from the default options and overwrites one member per KEY=VALUE item, so keys that are
// not given keep their defaults. The first error gives nullopt, never half-filled options.
std::optional<SyntheticOptions> ParseSyntheticOptions(std::string_view text, std::string& error) {
    SyntheticOptions options;
    auto fail = [&](const std::string& why) -> std::optional<SyntheticOptions> {
        error = "synthetic source: " + why;
        return std::nullopt;
    };
    if (Trim(text).empty()) return options;
    std::set<std::string, std::less<>> seen;
    for (std::string_view item : Split(text, ',')) {
        item = Trim(item);
        if (item.empty()) return fail("empty option (two commas in a row?)");
        // Only the first '=' separates, so a value may contain more of them: marker=a=b.png names
        // the file "a=b.png". A comma cannot be part of a value, since the text is already split
        // there.
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) return fail("option \"" + std::string(item) + "\" is not KEY=VALUE");
        const std::string key(Trim(item.substr(0, eq)));
        const std::string_view value = Trim(item.substr(eq + 1));
        // Also records the key, which the marker and marker1 check below looks up.
        if (!seen.insert(key).second) return fail("option \"" + key + "\" is given twice");
        if (value.empty()) return fail("option \"" + key + "\" has no value");

        if (key == "marker" ||
            (key.size() == 7 && key.rfind("marker", 0) == 0 && key[6] >= '1' && key[6] < '1' + kMaxSyntheticMarkers)) {
            // "marker" and "marker1" both mean index 0, and "marker3" means index 2.
            const std::size_t index = key == "marker" ? 0 : static_cast<std::size_t>(key[6] - '1');
            // The set of seen keys catches only identical spellings, so the two names of the first
            // marker have to be compared in both orders.
            if (key == "marker1" && seen.count("marker")) return fail("marker and marker1 name the same marker");
            if (key == "marker" && seen.count("marker1")) return fail("marker and marker1 name the same marker");
            // Markers may come in any order or with gaps. marker3 alone makes the list three long
            // with two empty paths in front, and a later marker1 fills its place without shrinking
            // the list.
            if (options.markerFiles.size() <= index) options.markerFiles.resize(index + 1);
            options.markerFiles[index] = std::filesystem::path(std::string(value));
            continue;
        }
        if (key == "background") {
            options.backgroundFile = std::filesystem::path(std::string(value));
            continue;
        }
        if (key == "size") {
            // Splits at the first x only. In "640x480x2" the rest is "480x2", which ParseInt()
            // refuses.
            const std::size_t x = value.find_first_of("xX");
            const std::optional<std::int64_t> w =
                x == std::string_view::npos ? std::nullopt : ParseInt(value.substr(0, x));
            const std::optional<std::int64_t> h =
                x == std::string_view::npos ? std::nullopt : ParseInt(value.substr(x + 1));
            if (!w || !h) return fail("size \"" + std::string(value) + "\" is not WIDTHxHEIGHT");
            // Compared while still 64 bits wide, so a huge number is rejected here instead of
            // being cut down by the casts to int.
            if (*w < kMinSide || *h < kMinSide || *w > kMaxSide || *h > kMaxSide) {
                return fail("size " + std::string(value) + " is outside " + std::to_string(kMinSide) + " to " +
                            std::to_string(kMaxSide) + " px per side");
            }
            options.size = {static_cast<int>(*w), static_cast<int>(*h)};
            continue;
        }
        if (key == "frames") {
            const std::optional<std::int64_t> n = ParseInt(value);
            if (!n || *n < 1 || *n > kMaxFrames) {
                return fail("frames \"" + std::string(value) + "\" is not a count from 1 to " +
                            std::to_string(kMaxFrames));
            }
            options.frames = *n;
            continue;
        }
        if (key == "seed") {
            const std::optional<std::int64_t> n = ParseInt(value);
            // Parsed as a signed number, so the largest seed that can be given is 2^63 - 1.
            if (!n || *n < 0) return fail("seed \"" + std::string(value) + "\" is not a non-negative integer");
            options.seed = static_cast<std::uint64_t>(*n);
            continue;
        }
        if (key == "ahead") {
            const std::optional<std::int64_t> n = ParseInt(value);
            if (!n || *n < 0 || *n > kMaxSyntheticAhead) {
                return fail("ahead \"" + std::string(value) + "\" is not a count from 0 to " +
                            std::to_string(kMaxSyntheticAhead));
            }
            options.ahead = static_cast<int>(*n);
            continue;
        }
        if (key == "script") {
            std::string scriptError;
            // A script separates its parts with '/', ':' and '-', so it comes through the split at
            // commas in one piece.
            std::optional<std::vector<SyntheticSpan>> script = ParseSyntheticScript(value, scriptError);
            if (!script) return fail(scriptError);
            options.script = std::move(*script);
            continue;
        }
        // Keys with a syntax of their own have all continued by now; what is left must be a plain
        // number listed in kNumberRules.
        const NumberRule* rule = nullptr;
        for (const NumberRule& candidate : kNumberRules) {
            if (key == candidate.key) rule = &candidate;
        }
        if (!rule) return fail("unknown option \"" + key + "\" (see --help)");
        const std::optional<double> number = ParseDouble(value);
        if (!number) return fail(key + " \"" + std::string(value) + "\" is not a number");
        const bool tooLow = rule->lowOpen ? *number <= rule->low : *number < rule->low;
        if (tooLow || *number > rule->high) {
            return fail(key + " " + std::string(value) + " is out of range (" + FormatRange(*rule) + ")");
        }
        options.*(rule->field) = *number;
    }
    return options;
}

// Applies the parser's limits to a finished struct, so options set directly in code are held to
// them too. It stops at the first breach, puts the reason in `error` and changes nothing in the
// options.
bool ValidateSyntheticOptions(const SyntheticOptions& options, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = "synthetic source: " + why;
        return false;
    };
    if (options.size.width < kMinSide || options.size.height < kMinSide || options.size.width > kMaxSide ||
        options.size.height > kMaxSide) {
        return fail("the frame size is outside " + std::to_string(kMinSide) + " to " + std::to_string(kMaxSide) +
                    " px per side");
    }
    if (options.frames && (*options.frames < 1 || *options.frames > kMaxFrames))
        return fail("the frame count is out of range");
    if (options.ahead < 0 || options.ahead > kMaxSyntheticAhead)
        return fail("ahead is out of range (0 to " + std::to_string(kMaxSyntheticAhead) + ")");
    for (const NumberRule& rule : kNumberRules) {
        const double value = options.*(rule.field);
        // The comparisons are negated on purpose: every comparison with NaN is false, so a NaN
        // ends up as out of range here, whereas `value < low` would let it through.
        const bool tooLow = rule.lowOpen ? !(value > rule.low) : !(value >= rule.low);
        if (tooLow || !(value <= rule.high))
            return fail(std::string(rule.key) + " is out of range (" + FormatRange(rule) + ")");
    }
    // Holds the end of the previous span. Starting at 0, it also rejects a negative begin in the
    // first span.
    std::int64_t end = 0;
    for (const SyntheticSpan& span : options.script) {
        if (span.marker < -1 || span.marker >= kMaxSyntheticMarkers || span.begin < end || span.end <= span.begin ||
            span.end > kMaxFrames) {
            return fail("the script's spans are out of order, empty or name no marker");
        }
        end = span.end;
    }
    if (options.markers.size() > static_cast<std::size_t>(kMaxSyntheticMarkers) ||
        options.markerFiles.size() > static_cast<std::size_t>(kMaxSyntheticMarkers)) {
        return fail("more than " + std::to_string(kMaxSyntheticMarkers) + " markers");
    }
    return true;
}

// Builds the clip that plays when no script is given. For 300 frames the borders fall at 0, 45,
// 75, 105, 135, 180 and 300.
std::vector<SyntheticSpan> DefaultScript(std::int64_t frames) {
    // With at least one frame the last border is at least 1, so the result has at least one span.
    frames = std::max<std::int64_t>(frames, 1);
    // Span borders as shares of the clip; tiny clips collapse spans, which then drop out.
    const double cuts[] = {0.0, 0.15, 0.25, 0.35, 0.45, 0.6, 1.0};
    // Span i runs from cuts[i] to cuts[i + 1], so `cuts` must have exactly one entry more than
    // this table. The zeros for begin and end are filled in below.
    const SyntheticSpan kinds[] = {
        {0, 0, 0, false, false},   // A in view, moving
        {0, 0, 0, false, true},    // A, partly occluded
        {0, 0, 0, false, false},   // A again
        {-1, 0, 0, false, false},  // out of view
        {0, 0, 0, false, false},   // A back in view
        {1, 0, 0, false, false},   // switch to B
    };
    std::vector<SyntheticSpan> spans;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        SyntheticSpan span = kinds[i];
        // Neighbouring spans round the same border in the same way, so they meet without gap or
        // overlap.
        span.begin = static_cast<std::int64_t>(std::llround(cuts[i] * static_cast<double>(frames)));
        span.end = static_cast<std::int64_t>(std::llround(cuts[i + 1] * static_cast<double>(frames)));
        // For a single frame the borders round to 0, 0, 0, 0, 0, 1, 1, which leaves only the fifth
        // span, marker A from 0 to 1.
        if (span.end > span.begin) spans.push_back(span);
    }
    return spans;
}

std::vector<SyntheticSpan> EffectiveScript(const SyntheticOptions& options) {
    // The fallback of 300 must match the one in EffectiveFrameCount(), or the default script would
    // not cover exactly the clip.
    if (options.script.empty()) return DefaultScript(options.frames.value_or(300));
    return options.script;
}

std::int64_t EffectiveFrameCount(const SyntheticOptions& options) {
    if (options.script.empty()) return options.frames.value_or(300);
    // An explicit frame count wins over the script, whether shorter or longer: a script ending at
    // 510 with frames=600 gives 600. Otherwise the last span's end is the length, which relies on
    // the spans being in order.
    return options.frames.value_or(options.script.back().end);
}

std::string SyntheticHelp() {
    // A fixed text: its limits, defaults, marker names and the percentages of the default clip are
    // written out by hand and do not follow the constants, kNumberRules or DefaultScript().
    return R"(Synthetic camera sequences
  synthetic:[KEY=VALUE,...]   a marker picture warped onto a textured background along a hand-held
                              path, with motion blur, noise, lighting change, occlusion, spans with no
                              marker in view and a switch to another marker; every frame carries its
                              ground-truth marker corners.
  Keys (all optional):
    marker=PICTURE      marker A (default: a built-in picture); marker2..marker6 = markers B..F
    background=PICTURE  the surface the markers lie on (default: a built-in texture)
    size=WxH            frame size, 32 to 4096 px per side (default 640x480)
    frames=N            clip length (default 300, or the end of the script)
    speed=PX            mean speed of the marker centre in px per frame, 0 to 200 (default 5)
    seed=N              random seed of the path, noise and built-in pictures (default 1)
    blur=F              motion blur length as a share of each frame's motion, 0 to 2 (default 0.3)
    noise=SIGMA         sensor noise in grey levels, 0 to 100 (default 2)
    light=F             brightness swing, 0 to 0.9 (default 0.15)
    occlusion=F         share of the marker an occluder covers in occluded spans, 0 to 0.9 (default 0.25)
    tilt=DEG            largest out-of-plane tilt, 0 to 70 (default 20)
    roll=DEG            largest in-plane turn, 0 to 180 (default 10)
    scale=F             the marker's longer side as a share of the frame height, 0.05 to 1.5 (default 0.5)
    zoom=F              relative size change along the path, 0 to 0.8 (default 0.15)
    fov=DEG             horizontal view angle of the simulated camera, 10 to 150 (default 60)
    fps=N               frame rate stamped on the frames (default 30)
    ahead=N             frames drawn ahead on a thread of their own while the current one is used,
                        0 to 4 (default 1; 0 draws each frame when it is asked for)
    script=SPANS        what is in view when, as MARKER:FROM-TO[:FLAG...] spans joined by '/':
                        MARKER is A..F or none, FROM-TO a frame range (TO excluded), FLAG is still
                        (the camera holds still), move (the default) or occluded. Spans are in order;
                        gaps show no marker.
  Without a script the clip plays: A moving (0-15%), A occluded (15-25%), A (25-35%), nothing
  (35-45%), A (45-60%), B (60-100%).
  Examples:
    synthetic:
    synthetic:marker=cover.png,size=1280x720,frames=600,speed=10,seed=3
    synthetic:marker=video1.png,marker2=model.png,marker3=video2.png,script=A:0-150/none:150-180/B:180-330:still/none:330-360/C:360-510
)";
}

}  // namespace ar
