// orbisto-demo: writes the demo content set (markers, videos, manifest) and camera-like marker views.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/option_parser.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/demo_assets.h"

namespace {

namespace cli = orbisto::cli;

constexpr const char* kUsage =
    "usage:\n"
    "  orbisto-demo assets --out DIR [--small]\n"
    "      write demo marker pictures, demo videos (1280x720 and 720x1280; --small: a quarter) and\n"
    "      manifest.json into DIR; `orbisto-server seed-demo --assets DIR` registers them\n"
    "  orbisto-demo view --marker FILE --out FILE.jpg [--rotate DEG] [--tilt DEG] [--coverage F]\n"
    "                    [--blur SIGMA] [--noise SIGMA]\n"
    "      write a camera-like view of a marker picture\n"
    "  orbisto-demo --version\n"
    "Options take their value as `--flag value` or `--flag=value`.\n";

// The view is copied because strtod() needs a terminating zero. The whole text must be consumed:
// "12.5" passes, while "12x" stops at the x and fails, as does an empty text. `out` is written
// even on failure ("12x" leaves 12 in it), so callers must go by the return value.
bool ParseDouble(std::string_view text, double& out) {
    const std::string s(text);
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size();
}

int Assets(const cli::ParsedOptions& args) {
    orbisto::demo::DemoOptions options;
    if (args.Flag("--small")) {
        options.video_scale_div = 4;
        options.marker_size = 480;
    }
    // A missing --out and an empty `--out=` both become "" here and end as a usage error, exit
    // status 2; a failure while writing the assets gives 1.
    const std::string out = args.Value("--out").value_or("");
    if (out.empty()) {
        std::fprintf(stderr, "orbisto-demo assets: --out DIR is required\n%s", kUsage);
        return 2;
    }
    std::string error;
    const auto manifest = orbisto::demo::WriteDemoAssets(out, options, &error);
    if (!manifest) {
        std::fprintf(stderr, "orbisto-demo assets: %s\n", error.c_str());
        return 1;
    }
    // The listing goes to stdout as tab-separated fields, one marker per line, while complaints go
    // to stderr, so the output can be piped.
    for (const auto& m : manifest->markers) {
        std::printf("%s\t%s\t%s\n", m.name.c_str(), m.content.c_str(), m.image.c_str());
    }
    return 0;
}

int View(const cli::ParsedOptions& args) {
    const std::string marker = args.Value("--marker").value_or("");
    const std::string out = args.Value("--out").value_or("");
    orbisto::demo::ViewParams params;
    // Each option is paired with the address of its field in `params`, so the loop parses straight
    // into place. An option that is not given leaves the field's default. A new numeric option
    // needs a row here and its name in the syntax table in main().
    const std::pair<const char*, double*> numbers[] = {{"--rotate", &params.rotation_deg},
                                                       {"--tilt", &params.tilt_deg},
                                                       {"--coverage", &params.coverage},
                                                       {"--blur", &params.blur_sigma},
                                                       {"--noise", &params.noise_sigma}};
    for (const auto& [key, slot] : numbers) {
        const auto text = args.Value(key);
        if (text && !ParseDouble(*text, *slot)) {
            std::fprintf(stderr, "orbisto-demo view: %s takes a number, not '%s'\n%s", key, text->c_str(), kUsage);
            return 2;
        }
    }
    if (marker.empty() || out.empty()) {
        std::fprintf(stderr, "orbisto-demo view: --marker and --out are required\n%s", kUsage);
        return 2;
    }
    // The stream is not tested here: a file that cannot be opened yields an empty vector, and the
    // outcome is judged by the result of MakeCameraView().
    std::ifstream in(marker, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto view = orbisto::demo::MakeCameraView(bytes, params);
    if (!view) {
        std::fprintf(stderr, "orbisto-demo view: cannot read the marker picture %s\n", marker.c_str());
        return 1;
    }
    // The output is opened, and an old file truncated, only once the view exists, so a bad marker
    // picture leaves an earlier result untouched. A failed open also makes the write fail, so the
    // one test below covers it.
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(view->encoded.data()), static_cast<std::streamsize>(view->encoded.size()));
    if (!file) {
        std::fprintf(stderr, "orbisto-demo view: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Handled before parsing, since the first argument is otherwise taken as the command; `assets
    // --version` is caught further down through the parsed options.
    if (all[0] == "--version") {
        std::fputs(cli::VersionLine("orbisto-demo").c_str(), stdout);
        return 0;
    }
    const std::string& command = all[0];
    // Anything other than "assets" is parsed with the options of view, even an unknown command.
    // That is why the command name is checked before a parse problem is reported: `foo --bar` is
    // answered with "unknown command", not with a complaint about --bar.
    const cli::OptionSyntax syntax =
        command == "assets"
            ? cli::OptionSyntax{{"--out"}, {"--small"}}
            : cli::OptionSyntax{{"--marker", "--out", "--rotate", "--tilt", "--coverage", "--blur", "--noise"}, {}};
    std::string problem;
    const auto args = cli::ParseOptions(std::span(all).subspan(1), syntax, &problem);
    if (command == "--help" || command == "-h" || (args && args->help)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args && args->version) {
        std::fputs(cli::VersionLine("orbisto-demo").c_str(), stdout);
        return 0;
    }
    if (command != "assets" && command != "view") {
        std::fprintf(stderr, "orbisto-demo: unknown command '%s'\n%s", command.c_str(), kUsage);
        return 2;
    }
    // `problem` is used when parsing failed, the first stray positional when it succeeded. The
    // temporary string behind c_str() lives until the fprintf() call ends.
    if (!args || !args->positionals.empty()) {
        std::fprintf(stderr, "orbisto-demo %s: %s\n%s", command.c_str(),
                     args ? ("unexpected argument '" + args->positionals.front() + "'").c_str() : problem.c_str(),
                     kUsage);
        return 2;
    }
    return command == "assets" ? Assets(*args) : View(*args);
}
