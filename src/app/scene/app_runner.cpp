// The application's frame loop in real time: camera frames, rendering, input, recording.
#include "app/scene/app_runner.h"

#include "app/scene/app_scene.h"
#include "app/scene/frame_log_sink.h"
#include "app/scene/timings_report.h"
#include "bootstrap/api/orbisto_api.h"
#include "content/video_player_component.h"
#include "platform/audio/audio_output.h"
#include "platform/ar/ar_session.h"
#include "platform/ar/camera_source_factory.h"
#include "platform/ar/camera_source_rotation.h"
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

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

namespace orbisto::app {
namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) {
    gStop = 1;
}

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
    camera->projectionOverride =
        render::ProjectionFromIntrinsics(k.fx, k.fy, k.cx, k.cy, k.width, k.height, scene.screen().width(),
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

// Everything a run holds, in the order it is made; members go in reverse, so the log file, opened first,
// also holds the lines of the scene's shutdown.
struct Run {
    struct SinkDetach {
        std::shared_ptr<rt::LogSink> sink;
        ~SinkDetach() {
            if (sink) rt::Log::RemoveSink(sink);
        }
    };
    struct Stages {
        std::size_t cameraSource = 0, cameraCopy = 0, tracking = 0, recognition = 0, rendering = 0, readback = 0,
                    encoding = 0;
    };

    SinkDetach defaultLog;  // the log file of a terminal run without --log-file
    std::shared_ptr<FrameLogSink> frameLog;
    SinkDetach frameLogDetach;
    std::optional<storage::DataDirectory> dataDir;
    std::shared_ptr<storage::Settings> settings;
    std::optional<render::InputScript> script;
    std::unique_ptr<ar::CameraSource> camera;  // handed to the AR session; null: no camera
    bool cameraMissing = false;
    rt::RealClock clock;
    double loopSeconds = 0;  // wall time of the frame loop
    rt::Scene scene{clock, "KestaScene"};
    std::unique_ptr<rt::FrameTimings> timings;  // only when asked for: without them every timer is a null check
    Stages stages;
    std::unique_ptr<render::Renderer> renderer;
    std::unique_ptr<render::FrameRecorder> recorder;
    std::unique_ptr<audio::AudioOutput> audioOutput;
    std::optional<render::SdlInput> sdlInput;
    AppWorld world;
    std::shared_ptr<rt::Texture> background = std::make_shared<rt::Texture>();
};

constexpr double kFrameSeconds = 1.0 / 30.0;

// Prints a failure of the command line's inputs and gives the exit status for it.
int Fail(const std::string& what, const std::string& error, int status = 2) {
    std::fprintf(stderr, "orbisto: %s%s\n", what.c_str(), error.c_str());
    return status;
}

// The camera named by --camera, opened now so that a bad one ends the run before a window opens; without
// --camera, the first device that delivers frames, or none (the run goes on and says so).
int OpenCamera(const AppOptions& options, Run& run) {
    if (!options.camera.empty()) {
        ar::SourceChoice choice = ar::MakeCameraSource(options.camera);
        if (!choice.source) return Fail("--camera: ", choice.error);
        std::string error;
        if (!choice.source->Open(error)) return Fail("--camera: ", error);
        run.camera = std::move(choice.source);
        return 0;
    }
    ar::DefaultCamera found = ar::OpenDefaultCamera();
    for (const std::string& why : found.passedOver) rt::Log::Info("Camera: passed over: " + why);
    if (found.source) {
        rt::Log::Info("Camera: using the first camera that delivers frames, " + found.source->Describe());
        run.camera = std::move(found.source);
    } else {
        rt::Log::Error("Camera: no camera found (neither libcamera nor a /dev/video* device delivers frames); "
                       "name one with --camera");
        run.cameraMissing = true;
    }
    return 0;
}

// Where the log goes when a terminal shows errors only: $XDG_STATE_HOME/orbisto or ~/.local/state/orbisto.
std::optional<std::filesystem::path> DefaultLogFile() {
    namespace fs = std::filesystem;
    const auto absolute = [](const char* name) -> std::optional<fs::path> {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] != '/') return std::nullopt;
        return fs::path(value);
    };
    std::optional<fs::path> folder;
    if (auto state = absolute("XDG_STATE_HOME")) {
        folder = *state / "orbisto";
    } else if (auto home = absolute("HOME")) {
        folder = *home / ".local" / "state" / "orbisto";
    }
    if (!folder) return std::nullopt;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::nullopt;
    return *folder / "orbisto.log";
}

// A person at a terminal sees what needs them: errors. The information log goes to the log file; a
// stderr that is no terminal (the journal, a file, a pipe) still gets all of it.
void RouteTheLog(const AppOptions& options, Run& run) {
    if (options.verbose || isatty(STDERR_FILENO) == 0) return;
    rt::Log::SetConsoleShowsInfo(false);
    if (!options.logFile.empty()) return;
    const auto path = DefaultLogFile();
    if (!path) return;
    auto sink = std::make_shared<rt::FileSink>(path->string(), /*truncate=*/true);
    if (!sink->isOpen()) return;
    rt::Log::AddSink(sink);
    run.defaultLog.sink = sink;
    std::fprintf(stderr, "orbisto: the log is in %s (--verbose shows it here)\n", path->c_str());
}

// --record names a file or a folder in a folder that exists: a mistyped path is not made silently.
bool CheckRecordTarget(const std::string& record, std::string* error) {
    namespace fs = std::filesystem;
    if (record.empty()) return true;
    fs::path target(record);
    const fs::path holder = record.back() == '/' ? target.parent_path().parent_path() : target.parent_path();
    std::error_code ec;
    if (holder.empty() || fs::is_directory(holder, ec)) return true;
    *error = "the folder " + holder.string() + " does not exist; create it first or record elsewhere";
    return false;
}

// From the command line to what the run reads from: log file, server address, data directory, input
// script, the timings file, the camera. Returns 0, or the exit status to end with.
int OpenInputs(const AppOptions& options, Run& run) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::string error;
    if (!CheckRecordTarget(options.record, &error)) return Fail("--record: ", error);
    RouteTheLog(options, run);
    if (!options.logFile.empty()) {
        run.frameLog = FrameLogSink::Open(options.logFile, &error);
        if (!run.frameLog) return Fail("--log-file: ", error);
        rt::Log::AddSink(run.frameLog);
        run.frameLogDetach.sink = run.frameLog;
    }
    if (!options.server.empty() && !OrbistoAPI::SetBaseUrl(options.server, &error)) return Fail("--server: ", error);
    run.dataDir = storage::DataDirectory::Open(options.dataDir);
    if (!run.dataDir) return Fail("the data directory cannot be used (see the log above)", "", 1);
    run.settings = std::make_shared<storage::Settings>(run.dataDir->SettingsFile());
    if (!options.inputScript.empty()) {
        run.script = render::InputScript::Load(options.inputScript, &error);
        if (!run.script) return Fail("--input-script: ", error);
    }
    run.scene.screen().SetSize(options.width, options.height);
    if (!options.timings.empty()) {
        if (!CanWriteTimingsReport(options.timings, &error)) return Fail("--timings: ", error);
        run.timings = std::make_unique<rt::FrameTimings>();
        run.scene.SetFrameTimings(run.timings.get());
    }
    if (rt::FrameTimings* timed = run.timings.get()) {
        run.stages = {timed->Stage("camera_source"), timed->Stage("camera_copy"), timed->Stage("tracking"),
                      timed->Stage("recognition"),   timed->Stage("rendering"),   timed->Stage("readback"),
                      timed->Stage("encoding")};
        // A synthetic camera renders its pictures on the frame loop, which a device does in its driver.
        timed->Difference("frame_without_camera_source", timed->Stage("frame"), run.stages.cameraSource);
    }
    const int status = OpenCamera(options, run);
    if (status == 0 && run.camera) {
        // The tracker then works on the upright picture, so its corners are where the screen shows them.
        const ar::CameraSource* const unturned = run.camera.get();
        run.camera = ar::TurnUpright(std::move(run.camera), options.cameraRotation);
        if (run.camera.get() != unturned) rt::Log::Info("Camera: " + run.camera->Describe());
    }
    return status;
}

// The window (or offscreen renderer), the recording, sound and the window's input. Returns 0 or an exit status.
int OpenOutputs(const AppOptions& options, Run& run) {
    std::string error;
    render::RendererOptions renderOptions;
    renderOptions.window = !options.headless;
    renderOptions.width = options.width;
    renderOptions.height = options.height;
    run.renderer = render::Renderer::Create(renderOptions, &error);
    if (!run.renderer && renderOptions.window) {
        rt::Log::Info("No window could be opened (" + error + "); running headless");
        renderOptions.window = false;
        run.renderer = render::Renderer::Create(renderOptions, &error);
    }
    if (!run.renderer && !options.record.empty()) return Fail("cannot record without a renderer: ", error, 1);
    if (!options.record.empty()) {
        run.recorder = render::FrameRecorder::Open(options.record, 30, &error);
        if (!run.recorder) return Fail("--record: ", error);
    }
    // Sound where a window is shown (or when asked for headless), and only where a device opens.
    const bool window = run.renderer && run.renderer->isWindow();
    if (window || options.audio) run.audioOutput = audio::AudioOutput::Create();
    if (window) {
        run.sdlInput = render::SdlInput::Create(&error);
        if (run.sdlInput && options.displayScale) run.sdlInput->ForceDensity(*options.displayScale);
        if (run.sdlInput)
            run.sdlInput->SetTextSink([&run](const std::string& text) { run.renderer->AddTextInput(text); });
    }
    if (run.script && run.renderer) {
        run.script->SetTextSink([&run](const std::string& text) { run.renderer->AddTextInput(text); });
    }
    return 0;
}

// The scene, its camera, and the frame loop's AR and render stages.
void BuildWorld(const AppOptions& options, Run& run) {
    rt::Scene& scene = run.scene;
    AppSceneConfig config;
    config.dataDir = run.dataDir->path();
    config.settings = run.settings;
    config.cameraMissing = run.cameraMissing;
    config.statisticsHost = OrbistoAPI::BaseUrl();
    run.world = BuildAppScene(scene, config);
    if (run.camera) run.world.arSession->SetCameraSource(std::move(run.camera));
    run.world.cloudRecognizer->frugal = !options.steadyRecognition;
    if (run.renderer) run.renderer->Attach(scene);
    if (options.displayScale) scene.screen().SetDensity(*options.displayScale);
    // A turned camera is a phone's, fixed to its screen: when the compositor turns the screen, the
    // picture turns back by as much, so it stays upright in the new orientation.
    const rt::ScreenOrientation natural =
        options.height > options.width ? rt::ScreenOrientation::Portrait : rt::ScreenOrientation::LandscapeLeft;
    scene.screen().orientationChanged.Subscribe([&run, natural](rt::ScreenOrientation now) {
        if (!run.world.arSession.exists()) return;
        auto* turned = dynamic_cast<ar::RotatedCameraSource*>(run.world.arSession->cameraSource());
        if (turned == nullptr) return;
        turned->SetScreenTurn(ar::ScreenTurnBetween(natural, now));
        rt::Log::Info(std::string("Camera: the screen is ") + rt::ToString(now) + ", the picture turned " +
                      std::to_string(turned->turn()) + " degrees");
    });

    rt::FrameTimings* const timed = run.timings.get();
    scene.AddStageHook(rt::Scene::Stage::AfterUpdate, [&run, &scene, timed] {
        AppWorld& world = run.world;
        rt::StageLaps laps(timed);
        if (world.arSession.exists() && world.arSession->isActiveAndEnabled() && world.arSession->AdvanceFrame()) {
            laps.Lap(run.stages.cameraSource);
            CopyCameraFrame(*world.arSession->currentFrame(), *run.background);
            if (run.renderer && run.renderer->background() != run.background)
                run.renderer->SetBackground(run.background);
            laps.Lap(run.stages.cameraCopy);
        }
        if (world.imageTracker.exists() && world.imageTracker->isActiveAndEnabled()) {
            world.imageTracker->Step();
            SetCameraProjection(*world.imageTracker, scene);
            laps.Lap(run.stages.tracking);
        }
        if (world.cloudRecognizer.exists() && world.cloudRecognizer->isActiveAndEnabled()) {
            world.cloudRecognizer->Step();
            laps.Lap(run.stages.recognition);
        }
    });
    scene.AddStageHook(rt::Scene::Stage::Render, [&run, &scene, timed] {
        if (run.audioOutput) run.audioOutput->Update(scene, AudibleVideos(scene));
        if (!run.renderer) return;
        rt::StageLaps laps(timed);
        run.renderer->Render(scene);
        laps.Lap(run.stages.rendering);
        if (run.recorder) {
            // Read back apart from encoding: the read waits for the GPU (or the software rasteriser) to finish.
            const render::RgbaImage pixels = run.renderer->ReadPixels();
            laps.Lap(run.stages.readback);
            run.recorder->AddFrame(pixels);
            laps.Lap(run.stages.encoding);
        }
    });
}

// Frames at 30 a second until the end of the run, a quit request or a signal; returns how many ran.
long RunFrames(const AppOptions& options, Run& run) {
    rt::Log::Info(std::string("Orbisto started: ") +
                  (run.renderer ? run.renderer->description() : std::string("no renderer")) + ", data in " +
                  run.dataDir->path().string());
    const auto start = std::chrono::steady_clock::now();
    long frame = 0;
    while (gStop == 0 && !run.scene.quitRequested()) {
        if (options.frames && frame >= *options.frames) break;
        if (options.seconds && run.clock.Now() >= *options.seconds) break;
        if (run.sdlInput) run.sdlInput->Pump(run.scene);
        if (run.script) run.script->Feed(run.scene);
        if (run.frameLog) run.frameLog->SetFrame(frame + 1);
        run.scene.Tick();
        ++frame;
        std::this_thread::sleep_until(start + std::chrono::duration<double>(frame * kFrameSeconds));
    }
    run.loopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return frame;
}

// The recording closed, the recognition traffic and the timings reported; returns the exit status.
int FinishRun(const AppOptions& options, Run& run, long frames) {
    if (run.recorder && run.recorder->Finish()) {
        rt::Log::Info("Recorded " + std::to_string(run.recorder->framesWritten()) + " frames to " +
                      run.recorder->path().string());
    }
    if (run.world.cloudRecognizer.exists()) {
        const ar::CloudTraffic& traffic = run.world.cloudRecognizer->traffic();
        rt::Log::Info("Recognition: " + std::to_string(traffic.queries) + " queries, " + std::to_string(traffic.bytes) +
                      " bytes sent");
    }
    // The frame loop's own time, start-up left out: what a run's frame pace is measured against.
    char loop[32];
    std::snprintf(loop, sizeof loop, "%.3f", run.loopSeconds);
    rt::Log::Info("Orbisto stopped after " + std::to_string(frames) + " frames (" + loop + " s of frame loop)");
    if (!run.timings) return 0;
    run.scene.SetFrameTimings(nullptr);
    const TimingsReportInfo info{run.scene.screen().width(), run.scene.screen().height(), 1000.0 * kFrameSeconds,
                                 run.recorder != nullptr};
    std::string error;
    if (!WriteTimingsReport(options.timings, *run.timings, info, &error)) {
        rt::Log::Error("Orbisto: " + error);
        return 1;
    }
    rt::Log::Info("Frame timings written to " + options.timings);
    return 0;
}

}  // namespace

int RunApp(const AppOptions& options) {
    Run run;
    if (const int status = OpenInputs(options, run); status != 0) return status;
    if (const int status = OpenOutputs(options, run); status != 0) return status;
    BuildWorld(options, run);
    const long frames = RunFrames(options, run);
    return FinishRun(options, run, frames);
}

}  // namespace orbisto::app
