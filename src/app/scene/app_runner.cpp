// The application's frame loop in real time: camera frames, rendering, input, recording.
#include "app/scene/app_runner.h"

#include "app/scene/app_scene.h"
#include "app/scene/frame_log_sink.h"
#include "app/scene/timings_report.h"
#include "bootstrap/api/orbisto_api.h"
#include "content/video_player_component.h"
#include "platform/audio/audio_output.h"
#include "platform/ar/ar_session.h"
#include "platform/ar/cloud_recognizer.h"
#include "platform/ar/image_tracker.h"
#include "platform/render/background_layout.h"
#include "platform/render/frame_recorder.h"
#include "platform/render/input_script.h"
#include "platform/render/renderer.h"
#include "platform/render/sdl_input.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/frame_timings.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "platform/storage/data_directory.h"
#include "platform/storage/settings.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

namespace orbisto::app {
namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// Copies the session's current camera frame into the background texture.
void CopyCameraFrame(const ar::CameraFrame& frame, rt::Texture& texture) {
    const ar::Image& image = frame.image;
    const int channels = ar::Channels(image.format);
    std::vector<uint8_t> rgba(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4);
    for (size_t i = 0, n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height); i < n; ++i) {
        const uint8_t* p = image.pixels.data() + i * static_cast<size_t>(channels);
        uint8_t* q = rgba.data() + i * 4;
        if (channels == 1) {
            q[0] = q[1] = q[2] = p[0];
        } else {
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        }
        q[3] = 255;
    }
    texture.SetPixels(image.width, image.height, std::move(rgba));
}

// The AR camera's projection matches the camera picture as the renderer aspect-fills it on the screen.
void SetCameraProjection(const ar::ImageTracker& tracker, rt::Scene& scene) {
    const ar::CameraIntrinsics k = tracker.intrinsics();
    rt::Camera* camera = rt::Camera::Main(scene);
    if (camera == nullptr || !k.Valid()) {
        return;
    }
    camera->projectionOverride = render::ProjectionFromIntrinsics(k.fx, k.fy, k.cx, k.cy, k.width, k.height, scene.screen().width(),
                                                                  scene.screen().height(), camera->nearClip, camera->farClip);
}

// The players whose sound is heard: those of active, enabled video components (each sounds while it plays).
std::vector<media::VideoPlayer*> AudibleVideos(rt::Scene& scene) {
    std::vector<media::VideoPlayer*> players;
    for (content::VideoPlayerComponent* video : scene.FindObjectsOfType<content::VideoPlayerComponent>()) {
        if (video->isActiveAndEnabled()) {
            players.push_back(&video->player());
        }
    }
    return players;
}

}  // namespace

int RunApp(const AppOptions& options) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // Opened first and detached last, so that it also holds the lines of the scene's shutdown.
    std::shared_ptr<FrameLogSink> frameLog;
    if (!options.logFile.empty()) {
        std::string error;
        frameLog = FrameLogSink::Open(options.logFile, &error);
        if (!frameLog) {
            std::fprintf(stderr, "orbisto: --log-file: %s\n", error.c_str());
            return 2;
        }
        rt::Log::AddSink(frameLog);
    }
    struct SinkDetach {
        std::shared_ptr<FrameLogSink> sink;
        ~SinkDetach() {
            if (sink) rt::Log::RemoveSink(sink);
        }
    } frameLogDetach{frameLog};

    if (!options.server.empty()) {
        std::string error;
        if (!OrbistoAPI::SetBaseUrl(options.server, &error)) {
            std::fprintf(stderr, "orbisto: --server: %s\n", error.c_str());
            return 2;
        }
    }
    const auto dataDir = storage::DataDirectory::Open(options.dataDir);
    if (!dataDir) {
        std::fprintf(stderr, "orbisto: the data directory cannot be used (see the log above)\n");
        return 1;
    }
    auto settings = std::make_shared<storage::Settings>(dataDir->SettingsFile());

    std::optional<render::InputScript> script;
    if (!options.inputScript.empty()) {
        std::string error;
        script = render::InputScript::Load(options.inputScript, &error);
        if (!script) {
            std::fprintf(stderr, "orbisto: --input-script: %s\n", error.c_str());
            return 2;
        }
    }

    rt::RealClock clock;
    rt::Scene scene(clock, "KestaScene");
    scene.screen().SetSize(options.width, options.height);

    // Stage timings only when asked for: without them every timer below is a null check.
    std::unique_ptr<rt::FrameTimings> timings;
    if (!options.timings.empty()) {
        std::string error;
        if (!CanWriteTimingsReport(options.timings, &error)) {
            std::fprintf(stderr, "orbisto: --timings: %s\n", error.c_str());
            return 2;
        }
        timings = std::make_unique<rt::FrameTimings>();
        scene.SetFrameTimings(timings.get());
    }
    rt::FrameTimings* const timed = timings.get();
    const auto stage = [timed](const char* name) { return timed != nullptr ? timed->Stage(name) : std::size_t{0}; };
    const auto cameraSourceStage = stage("camera_source"), cameraCopyStage = stage("camera_copy"),
               trackingStage = stage("tracking"), recognitionStage = stage("recognition"), renderingStage = stage("rendering"),
               readbackStage = stage("readback"), encodingStage = stage("encoding");
    if (timed != nullptr) {
        // A synthetic camera renders its pictures on the frame loop, which a device does in its driver.
        timed->Difference("frame_without_camera_source", timed->Stage("frame"), cameraSourceStage);
    }

    std::string error;
    render::RendererOptions renderOptions;
    renderOptions.window = !options.headless;
    renderOptions.width = options.width;
    renderOptions.height = options.height;
    auto renderer = render::Renderer::Create(renderOptions, &error);
    if (!renderer && renderOptions.window) {
        rt::Log::Info("No window could be opened (" + error + "); running headless");
        renderOptions.window = false;
        renderer = render::Renderer::Create(renderOptions, &error);
    }
    if (!renderer && !options.record.empty()) {
        std::fprintf(stderr, "orbisto: cannot record without a renderer: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<render::FrameRecorder> recorder;
    if (!options.record.empty()) {
        recorder = render::FrameRecorder::Open(options.record, 30, &error);
        if (!recorder) {
            std::fprintf(stderr, "orbisto: --record: %s\n", error.c_str());
            return 2;
        }
    }
    // Sound where a window is shown (or when asked for headless), and only where a device opens.
    std::unique_ptr<audio::AudioOutput> audioOutput;
    if ((renderer && renderer->isWindow()) || options.audio) {
        audioOutput = audio::AudioOutput::Create();
    }
    std::optional<render::SdlInput> sdlInput;
    if (renderer && renderer->isWindow()) {
        sdlInput = render::SdlInput::Create(&error);
        if (sdlInput) {
            sdlInput->SetTextSink([&renderer](const std::string& text) { renderer->AddTextInput(text); });
        }
    }
    if (script && renderer) {
        script->SetTextSink([&renderer](const std::string& text) { renderer->AddTextInput(text); });
    }

    AppSceneConfig config;
    config.dataDir = dataDir->path();
    config.settings = settings;
    config.cameraSpec = options.camera.empty() ? std::string("synthetic:") : options.camera;
    config.statisticsHost = OrbistoAPI::BaseUrl();
    AppWorld world = BuildAppScene(scene, config);
    if (renderer) {
        renderer->Attach(scene);
    }

    auto background = std::make_shared<rt::Texture>();
    scene.AddStageHook(rt::Scene::Stage::AfterUpdate, [&] {
        rt::StageLaps laps(timed);
        if (world.arSession.exists() && world.arSession->isActiveAndEnabled() && world.arSession->AdvanceFrame()) {
            laps.Lap(cameraSourceStage);
            CopyCameraFrame(*world.arSession->currentFrame(), *background);
            if (renderer && renderer->background() != background) {
                renderer->SetBackground(background);
            }
            laps.Lap(cameraCopyStage);
        }
        if (world.imageTracker.exists() && world.imageTracker->isActiveAndEnabled()) {
            world.imageTracker->Step();
            SetCameraProjection(*world.imageTracker, scene);
            laps.Lap(trackingStage);
        }
        if (world.cloudRecognizer.exists() && world.cloudRecognizer->isActiveAndEnabled()) {
            world.cloudRecognizer->Step();
            laps.Lap(recognitionStage);
        }
    });
    scene.AddStageHook(rt::Scene::Stage::Render, [&] {
        if (audioOutput) audioOutput->Update(scene, AudibleVideos(scene));
        if (!renderer) return;
        rt::StageLaps laps(timed);
        renderer->Render(scene);
        laps.Lap(renderingStage);
        if (recorder) {
            // Read back apart from encoding: the read waits for the GPU (or the software rasteriser) to finish.
            const render::RgbaImage pixels = renderer->ReadPixels();
            laps.Lap(readbackStage);
            recorder->AddFrame(pixels);
            laps.Lap(encodingStage);
        }
    });

    rt::Log::Info(std::string("Orbisto started: ") + (renderer ? renderer->description() : std::string("no renderer")) +
                  ", data in " + dataDir->path().string());
    const double frameSeconds = 1.0 / 30.0;
    const auto start = std::chrono::steady_clock::now();
    long frame = 0;
    while (gStop == 0 && !scene.quitRequested()) {
        if (options.frames && frame >= *options.frames) break;
        if (options.seconds && clock.Now() >= *options.seconds) break;
        if (sdlInput) sdlInput->Pump(scene);
        if (script) script->Feed(scene);
        if (frameLog) frameLog->SetFrame(frame + 1);
        scene.Tick();
        ++frame;
        std::this_thread::sleep_until(start + std::chrono::duration<double>(frame * frameSeconds));
    }
    if (recorder && recorder->Finish()) {
        rt::Log::Info("Recorded " + std::to_string(recorder->framesWritten()) + " frames to " + recorder->path().string());
    }
    rt::Log::Info("Orbisto stopped after " + std::to_string(frame) + " frames");
    if (timings) {
        scene.SetFrameTimings(nullptr);
        const TimingsReportInfo info{scene.screen().width(), scene.screen().height(), 1000.0 * frameSeconds, recorder != nullptr};
        if (!WriteTimingsReport(options.timings, *timings, info, &error)) {
            rt::Log::Error("Orbisto: " + error);
            return 1;
        }
        rt::Log::Info("Frame timings written to " + options.timings);
    }
    return 0;
}

}  // namespace orbisto::app
