// orbisto-demo: writes the demo content set (markers, videos, manifest) and camera-like marker views.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "server/demo_content/camera_view.h"
#include "server/demo_content/demo_assets.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  orbisto-demo assets --out DIR [--small]\n"
    "      write demo marker pictures, demo videos (1280x720 and 720x1280; --small: a quarter) and\n"
    "      manifest.json into DIR; `orbisto-server seed-demo --assets DIR` registers them\n"
    "  orbisto-demo view --marker FILE --out FILE.jpg [--rotate DEG] [--tilt DEG] [--coverage F]\n"
    "                    [--blur SIGMA] [--noise SIGMA]\n"
    "      write a camera-like view of a marker picture\n";

bool ParseDouble(std::string_view text, double& out) {
    const std::string s(text);
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size();
}

int Assets(const std::vector<std::string_view>& args) {
    std::string out;
    orbisto::demo::DemoOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--out" && i + 1 < args.size()) {
            out = args[++i];
        } else if (args[i] == "--small") {
            options.video_scale_div = 4;
            options.marker_size = 480;
        } else {
            std::fprintf(stderr, "orbisto-demo assets: unexpected argument '%.*s'\n%s", static_cast<int>(args[i].size()),
                         args[i].data(), kUsage);
            return 2;
        }
    }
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
    for (const auto& m : manifest->markers) {
        std::printf("%s\t%s\t%s\n", m.name.c_str(), m.content.c_str(), m.image.c_str());
    }
    return 0;
}

int View(const std::vector<std::string_view>& args) {
    std::string marker;
    std::string out;
    orbisto::demo::ViewParams params;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        double* number = nullptr;
        if (args[i] == "--marker" && has_value) {
            marker = args[++i];
            continue;
        }
        if (args[i] == "--out" && has_value) {
            out = args[++i];
            continue;
        }
        if (args[i] == "--rotate") number = &params.rotation_deg;
        if (args[i] == "--tilt") number = &params.tilt_deg;
        if (args[i] == "--coverage") number = &params.coverage;
        if (args[i] == "--blur") number = &params.blur_sigma;
        if (args[i] == "--noise") number = &params.noise_sigma;
        if (number == nullptr || !has_value || !ParseDouble(args[i + 1], *number)) {
            std::fprintf(stderr, "orbisto-demo view: bad argument '%.*s'\n%s", static_cast<int>(args[i].size()),
                         args[i].data(), kUsage);
            return 2;
        }
        ++i;
    }
    if (marker.empty() || out.empty()) {
        std::fprintf(stderr, "orbisto-demo view: --marker and --out are required\n%s", kUsage);
        return 2;
    }
    std::ifstream in(marker, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto view = orbisto::demo::MakeCameraView(bytes, params);
    if (!view) {
        std::fprintf(stderr, "orbisto-demo view: cannot read the marker picture %s\n", marker.c_str());
        return 1;
    }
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
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const std::string_view command = args[0];
    args.erase(args.begin());
    for (auto a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (command == "assets") return Assets(args);
    if (command == "view") return View(args);
    std::fprintf(stderr, "orbisto-demo: unknown command '%.*s'\n%s", static_cast<int>(command.size()), command.data(),
                 kUsage);
    return 2;
}
