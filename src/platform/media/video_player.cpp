// VideoPlayer on FFmpeg: a worker opens, decodes and converts to RGBA ahead (and resamples the audio); the main
// thread presents by time. The parts: DecodeFile (the worker), Demuxer, AudioDecoder and AudioResampler,
// ConverterPool and RgbaConverter, and on the main thread TexturePresenter and AudioHandOut.
#include "platform/media/video_player.h"

#include "platform/media/audio_hand_out.h"
#include "platform/media/decode_worker.h"
#include "platform/media/ffmpeg_handles.h"
#include "platform/media/playback_queues.h"
#include "platform/media/texture_presenter.h"
#include "platform/runtime/log.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace orbisto::media {

namespace detail {

// Main-thread side of the player.
struct PlayerState {
    std::string url;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread worker;

    TexturePresenter presenter;
    AudioHandOut audio;
    bool playing = false;
    bool looping = true;
    bool anchorPending = true;  // the next Update() sets the reference time instead of advancing
    bool finished = false;      // a non-looping pass reached its end
    double lastNow = 0.0;
    double position = 0.0;
    double presentedTime = -1.0;

    ~PlayerState() { StopWorker(); }

    void StopWorker() {
        shared->stop.store(true);
        {
            std::lock_guard lock(shared->mutex);  // pairs with the worker's wait
        }
        shared->changed.notify_all();
        if (worker.joinable()) {
            worker.join();
        }
    }

    // Back to a fresh, unprepared state for the same URL, keeping texture and settings.
    void Reset() {
        StopWorker();
        shared = std::make_shared<Shared>();
        shared->looping.store(looping);
        playing = false;
        anchorPending = true;
        finished = false;
        position = 0.0;
        presenter.Clear();
        audio.Reset();
    }

    void StartWorker() {
        shared->path = url;
        shared->phase.store(Phase::Preparing);
        worker = std::thread([shared = shared] { DecodeFile(shared); });
    }
};

}  // namespace detail

using detail::Phase;

VideoPlayer::VideoPlayer() : state_(std::make_unique<detail::PlayerState>()) {
    detail::QuietLibraryLogOnce();
}

VideoPlayer::~VideoPlayer() = default;

VideoPlayer::VideoPlayer(VideoPlayer&& other) noexcept
    : state_(std::exchange(other.state_, std::make_unique<detail::PlayerState>())) {}

VideoPlayer& VideoPlayer::operator=(VideoPlayer&& other) noexcept {
    if (this != &other) {
        state_ = std::exchange(other.state_, std::make_unique<detail::PlayerState>());
    }
    return *this;
}

void VideoPlayer::SetUrl(std::string path) {
    state_->Reset();
    state_->url = std::move(path);
}

const std::string& VideoPlayer::url() const {
    return state_->url;
}

void VideoPlayer::Prepare() {
    auto& s = *state_;
    if (s.shared->phase.load() != Phase::Idle) {
        return;
    }
    if (s.url.empty()) {
        s.shared->error = "No video URL set";
        s.shared->phase.store(Phase::Failed);
        rt::Log::Error("VideoPlayer: Prepare() without a URL");
        return;
    }
    s.StartWorker();
}

bool VideoPlayer::isPreparing() const {
    return state_->shared->phase.load(std::memory_order_acquire) == Phase::Preparing;
}

bool VideoPlayer::isPrepared() const {
    return state_->shared->phase.load(std::memory_order_acquire) == Phase::Prepared;
}

bool VideoPlayer::preparationFailed() const {
    return state_->shared->phase.load(std::memory_order_acquire) == Phase::Failed;
}

const std::string& VideoPlayer::error() const {
    static const std::string none;
    return preparationFailed() ? state_->shared->error : none;
}

uint32_t VideoPlayer::width() const {
    return isPrepared() ? state_->shared->width : 0;
}

uint32_t VideoPlayer::height() const {
    return isPrepared() ? state_->shared->height : 0;
}

double VideoPlayer::duration() const {
    return isPrepared() ? state_->shared->duration : 0.0;
}

void VideoPlayer::SetTargetTexture(rt::TexturePtr texture) {
    state_->presenter.MoveTo(std::move(texture), *state_->shared);
}

const rt::TexturePtr& VideoPlayer::targetTexture() const {
    return state_->presenter.texture();
}

void VideoPlayer::Play() {
    auto& s = *state_;
    if (s.finished) {
        // Played to the end without looping: play again from the start.
        s.Reset();
    }
    if (s.shared->phase.load() == Phase::Idle && !s.url.empty()) {
        Prepare();
    }
    if (!s.playing) {
        s.playing = true;
        s.anchorPending = true;
    }
}

void VideoPlayer::Pause() {
    state_->playing = false;
}

bool VideoPlayer::isPlaying() const {
    return state_->playing;
}

bool VideoPlayer::isLooping() const {
    return state_->looping;
}

void VideoPlayer::SetLooping(bool looping) {
    state_->looping = looping;
    state_->shared->looping.store(looping);
}

void VideoPlayer::Update(double nowSeconds) {
    auto& s = *state_;
    if (!isPrepared()) {
        s.lastNow = nowSeconds;
        return;
    }
    if (s.playing) {
        if (s.anchorPending) {
            s.anchorPending = false;
        } else {
            s.position += std::max(0.0, nowSeconds - s.lastNow);
        }
    }
    s.lastNow = nowSeconds;

    std::optional<detail::DecodedFrame> due;
    bool ended = false;
    double endTime = 0.0;
    {
        std::lock_guard lock(s.shared->mutex);
        auto& ready = s.shared->ready;
        // The latest frame that is due; frames passed over go back as spare buffers. The first frame is
        // shown even before its time.
        while (!ready.empty() && (ready.front().time <= s.position + 1e-9 || (!s.presenter.hasPicture() && !due))) {
            if (due) {
                s.shared->KeepSpare(std::move(due->rgba));
            }
            due = std::move(ready.front());
            ready.pop_front();
        }
        ended = s.shared->drained() && ready.empty();
        endTime = s.shared->endTime;
    }
    if (due) {
        s.shared->changed.notify_all();
        s.presentedTime = due->time;
        s.presenter.Present(std::move(due->rgba), *s.shared);
    }
    if (s.playing && ended && s.position >= endTime) {
        // Only a pass without looping (or an unreadable rest of the file) ends.
        s.playing = false;
        s.finished = true;
        s.position = endTime;
    }
    if (s.playing && s.shared->hasAudio) {
        s.audio.Advance(s.position, *s.shared);
    }
}

double VideoPlayer::time() const {
    return state_->position;
}

double VideoPlayer::presentedFrameTime() const {
    return state_->presentedTime;
}

uint64_t VideoPlayer::framesPresented() const {
    return state_->presenter.presented();
}

bool VideoPlayer::hasAudio() const {
    return isPrepared() && state_->shared->hasAudio;
}

size_t VideoPlayer::TakeAudio(std::vector<float>& out, double* startTime) {
    return state_->audio.Take(out, startTime);
}

}  // namespace orbisto::media
