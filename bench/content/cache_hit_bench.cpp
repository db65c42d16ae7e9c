// Times DownloadFile on a cache hit up to PlayVideo's first step (which runs inside the call), per content object.
#include "content/content_template.h"
#include "content/fast_downloader.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace orbisto;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    testing::TempDir dir;
    // Any file counts as cached; playback then fails to prepare, which happens after the timed call.
    testing::WriteFile(dir / "clip.mp4", std::string(1024, 'x'));
    rt::ScopedLogCapture quiet;
    rt::ManualClock clock;
    rt::Scene scene(clock);
    content::ContentTemplateOptions options;
    options.persistentDataPath = dir.path();
    const rt::Template tmpl = content::MakeContentTemplate(options);

    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        auto& object = scene.Instantiate(tmpl);
        auto* downloader = object.GetComponent<content::FastDownloader>();
        const auto start = std::chrono::steady_clock::now();
        downloader->DownloadFile("media/clip.mp4");
        const auto end = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        scene.Destroy(object);
        clock.Advance(1.0 / 30.0);
        scene.Tick();
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
    std::printf("cache hit, DownloadFile -> PlayVideo started: p50 %.1f us, p95 %.1f us, max %.1f us (%d rounds)\n",
                at(0.5), at(0.95), micros.back(), rounds);
    return quiet.sink().ContainsSubstring("Playing video from ") ? 0 : 1;
}
