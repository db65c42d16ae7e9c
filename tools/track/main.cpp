// orbisto-track: runs the image tracker alone on one marker picture and a camera source, printing a
// line per frame and a summary, for people preparing markers.
#include "track_report.h"

#include "platform/ar/camera_source_factory.h"
#include "platform/cli/option_parser.h"
#include "platform/ar/image_tracker_core.h"
#include "platform/ar/synthetic_source.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cli = orbisto::cli;

constexpr int kExitInput = 1;  // unreadable input
constexpr int kExitUsage = 2;  // bad command line

// An empty string or optional means the option was not given. For `frames` that means no limit;
// for `fov` it keeps the tracker's own default and lets a clash with --calibration be noticed.
struct Arguments {
    std::string marker;
    std::string camera;
    std::string csv;
    std::string calibration;
    std::optional<double> fov;
    std::optional<std::int64_t> frames;
    bool async = false;
    bool smooth = true;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// main() prints the camera source help directly after this text, so the closing blank line
// separates the two.
const char* kUsage = R"(Usage: orbisto-track --marker PICTURE --camera SOURCE [options]

Runs the image tracker on SOURCE looking for PICTURE and prints one line per frame:
  FRAME found X1 Y1 X2 Y2 X3 Y3 X4 Y4 MS   corners of the picture (top-left, top-right,
                                           bottom-right, bottom-left) in camera pixels
  FRAME lost MS                            the picture is not tracked in this frame
MS is the tracker's time on that frame. A summary follows (lines starting with '#').

Options:
  --marker PICTURE      the marker picture (PNG, JPEG, ...); may be left out for a synthetic
                        camera, which then uses its marker A
  --camera SOURCE       where frames come from (see below)
  --csv FILE            also write every frame to FILE as CSV (with ground truth if the source has it)
  --frames N            stop after N frames (a still picture gives 1 frame unless this is set)
  --fov DEG             horizontal view angle of the camera, for poses (default 60)
  --calibration FILE    camera intrinsics from an OpenCV calibration file (YAML/XML)
  --async               search on a worker thread as the app does (default: in the frame, so that
                        MS includes the search and runs are repeatable)
  --no-smoothing        print the corners as measured, without the steadying filter
  --quiet               only the summary
  --help                this text
  --version             print the version
Options take their value as `--flag value` or `--flag=value`.

)";

// from_chars() takes no leading blanks or plus sign and reports overflow as an error. The end
// check refuses "12x", and the last condition refuses "0" and "-3".
std::optional<std::int64_t> ParseCount(std::string_view s) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 1) return std::nullopt;
    return value;
}

// The bounds themselves are excluded, so "1" and "179" fail. The range test is written as a
// negation so that "nan", which from_chars() can parse, is refused too: comparisons with NaN are
// false.
std::optional<double> ParseAngle(std::string_view s) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || !(value > 1.0 && value < 179.0)) return std::nullopt;
    return value;
}

// Fills `args`; on a bad command line returns the complaint.
std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& args) {
    const std::vector<std::string> items(argv + 1, argv + argc);
    const cli::OptionSyntax syntax{{"--marker", "--camera", "--csv", "--calibration", "--frames", "--fov"},
                                   {"--async", "--no-smoothing", "--quiet"}};
    std::string problem;
    const auto parsed = cli::ParseOptions(items, syntax, &problem);
    if (!parsed) return problem;
    if (!parsed->positionals.empty()) return "unknown argument \"" + parsed->positionals.front() + "\"";
    args.help = parsed->help;
    args.version = parsed->version;
    args.marker = parsed->Value("--marker").value_or("");
    args.camera = parsed->Value("--camera").value_or("");
    args.csv = parsed->Value("--csv").value_or("");
    args.calibration = parsed->Value("--calibration").value_or("");
    args.async = parsed->Flag("--async");
    args.smooth = !parsed->Flag("--no-smoothing");
    args.quiet = parsed->Flag("--quiet");
    // The assignment inside the condition stores the parsed count and tests it at once: the
    // complaint is returned only if the option was given and its value did not parse. --fov below
    // works the same way.
    if (const auto text = parsed->Value("--frames"); text && !(args.frames = ParseCount(*text))) {
        return "--frames needs a positive whole number, not \"" + *text + "\"";
    }
    if (const auto text = parsed->Value("--fov"); text && !(args.fov = ParseAngle(*text))) {
        return "--fov needs an angle between 1 and 179 degrees, not \"" + *text + "\"";
    }
    // Help and version requests leave before the checks for required options, so `--help` works
    // alone. Malformed values have been refused by then, so `--help --frames x` is still an error.
    if (args.help || args.version) return std::nullopt;
    if (args.camera.empty()) return std::string("--camera SOURCE is required");
    if (args.fov && !args.calibration.empty()) return std::string("--fov and --calibration exclude each other");
    return std::nullopt;
}

// Returns `code` unchanged so that main() can report and leave in one statement. The hint about
// --help is added only for usage errors.
int Fail(int code, const std::string& message) {
    std::cerr << "orbisto-track: " << message << "\n";
    if (code == kExitUsage) std::cerr << "Try 'orbisto-track --help'.\n";
    return code;
}

}  // namespace

// Long by nature: the tool's composition root (arguments, sources, tracker, report).
int main(int argc, char** argv) {
    Arguments args;
    if (const std::optional<std::string> problem = ParseArguments(argc, argv, args)) return Fail(kExitUsage, *problem);
    if (args.version) {
        std::cout << cli::VersionLine("orbisto-track");
        return 0;
    }
    if (args.help) {
        std::cout << kUsage << ar::CameraSourceHelp();
        return 0;
    }

    ar::SourceSettings sourceSettings;
    // A still picture is repeated as often as --frames asks, or shown once without it. The frame
    // loop applies the same limit to other sources.
    sourceSettings.stillFrames = args.frames.value_or(1);
    // `choice` holds the source that the reference below points to, so it must stay in place until
    // main() ends. A SOURCE that cannot be understood is a usage error; one that fails to open is
    // an input error.
    ar::SourceChoice choice = ar::MakeCameraSource(args.camera, sourceSettings);
    if (!choice.source) return Fail(kExitUsage, choice.error);
    ar::CameraSource& source = *choice.source;
    std::string error;
    if (!source.Open(error)) return Fail(kExitInput, error);

    ar::Image marker;
    if (!args.marker.empty()) {
        std::optional<ar::Image> loaded = ar::LoadImage(args.marker, ar::PixelFormat::Rgb8, &error);
        if (!loaded) return Fail(kExitInput, error);
        marker = std::move(*loaded);
    } else if (auto* synthetic = dynamic_cast<ar::SyntheticSource*>(&source)) {
        // Index 0 matches the report, which compares ground truth against marker 0 when it counts
        // valid and false frames.
        marker = synthetic->MarkerPicture(0);
    } else {
        return Fail(kExitUsage, "--marker PICTURE is required unless the camera is synthetic");
    }

    ar::TrackerSettings settings;
    settings.synchronous = !args.async;
    settings.smoothing.enabled = args.smooth;
    if (args.fov) settings.horizontalFovDegrees = *args.fov;
    if (!args.calibration.empty()) {
        std::optional<ar::CameraIntrinsics> intrinsics = ar::LoadCalibration(args.calibration, &error);
        if (!intrinsics) return Fail(kExitInput, error);
        settings.intrinsics = *intrinsics;
    }
    ar::ImageTrackerCore tracker(settings);
    const std::string uid = "marker";
    // The order matters: add the target, wait for loading to finish, then read the events, because
    // a failed load is reported only through a TargetLoaded event. Checking it before the first
    // frame ends the run with a reason instead of a list of lost frames. The wait is limited to
    // five minutes.
    tracker.AddTarget(uid, marker);
    tracker.WaitForLoads(std::chrono::minutes(5));
    for (const ar::TrackerEvent& event : tracker.PollEvents()) {
        if (event.kind == ar::TrackerEventKind::TargetLoaded && !event.ok) {
            return Fail(kExitInput, "marker " + (args.marker.empty() ? std::string("picture") : args.marker) +
                                        " cannot be tracked: " + event.error);
        }
    }

    std::ofstream csv;
    // Decided once from the type of source, not per frame, so that the header and the rows have
    // the same columns even if a frame carries no truth.
    const bool hasTruth = dynamic_cast<ar::SyntheticSource*>(&source) != nullptr;
    if (!args.csv.empty()) {
        // Opened before the first frame, so a path that cannot be written stops the run before any
        // tracking is done.
        csv.open(args.csv, std::ios::out | std::ios::trunc);
        if (!csv) return Fail(kExitInput, "cannot write " + args.csv);
        csv << track::CsvHeader(hasTruth) << "\n";
    }

    track::Summary summary;
    std::int64_t processed = 0;
    // The limit is tested before a frame is fetched: with --frames 3, NextFrame() is called for
    // processed = 0, 1 and 2 and not a fourth time. Without a limit the loop runs until the source
    // gives no frame.
    while (!args.frames || processed < *args.frames) {
        std::optional<ar::CameraFrame> frame = source.NextFrame();
        if (!frame) break;
        // Only ProcessFrame() lies between the two clock readings; fetching the frame and printing
        // are left out. With --async, work done on the worker thread counts only as far as this
        // call waits for it.
        const auto start = std::chrono::steady_clock::now();
        const ar::FrameReport report = tracker.ProcessFrame(frame->image);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

        track::FrameRecord record;
        record.frame = frame->index;
        record.ms = ms;
        // A frame in which nothing is tracked is counted as a search frame even if the tracker did
        // not report one, so the "only following" times come solely from frames with a tracked
        // target.
        record.detectionRan = report.detectionRan || report.tracked.empty();
        record.truth = frame->truth;
        for (const ar::TrackedTarget& t : report.tracked) {
            if (t.uid != uid) continue;
            record.found = true;
            record.corners = t.corners;
        }
        // Events are counted here because Accumulate() sees only the record, which does not carry
        // them.
        for (const ar::TrackerEvent& e : report.events) {
            if (e.kind == ar::TrackerEventKind::Found) ++summary.foundEvents;
            if (e.kind == ar::TrackerEventKind::Lost) ++summary.lostEvents;
        }
        track::Accumulate(summary, record);
        if (!args.quiet) std::cout << track::FrameLine(record) << "\n";
        if (csv.is_open()) csv << track::CsvLine(record, hasTruth) << "\n";
        ++processed;
    }
    // NextFrame() returns nothing both at the normal end and after a failure; Error() tells them
    // apart. The summary of the frames already processed is still printed, and the exit status at
    // the end shows the failure.
    if (!source.Error().empty()) std::cerr << "orbisto-track: " << source.Error() << "\n";
    track::PrintSummary(std::cout, summary);
    if (csv.is_open()) {
        // Flushing pushes out buffered rows, so that a write error, such as a full disk, shows in
        // the stream state before it is tested.
        csv.flush();
        if (!csv) return Fail(kExitInput, "writing " + args.csv + " failed");
    }
    return source.Error().empty() ? 0 : kExitInput;
}
