// The queues between the player's threads.
#include "platform/media/playback_queues.h"

#include <utility>

namespace orbisto::media::detail {

// Keeps the shared audio, spare-buffer and picture queues consistent while the caller holds the
// mutex. audioFrames follows each push and pop, so the limit needs no recount. Over the limit, the
// oldest chunks go first, but the newest stays even if it alone exceeds it.
void Shared::PushAudio(AudioChunk chunk) {
    audioFrames += static_cast<size_t>(chunk.frames());
    audio.push_back(std::move(chunk));
    while (audioFrames > kAudioQueueLimitFrames && audio.size() > 1) {
        audioFrames -= static_cast<size_t>(audio.front().frames());
        audio.pop_front();
    }
}

void Shared::PopAudio() {
    // The queue must not be empty here.
    audioFrames -= static_cast<size_t>(audio.front().frames());
    audio.pop_front();
}

std::vector<uint8_t> Shared::TakeSpare() {
    if (spare.empty()) {
        return {};
    }
    std::vector<uint8_t> buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

void Shared::KeepSpare(std::vector<uint8_t>&& buffer) {
    if (spare.size() < kSpareBuffers) {
        spare.push_back(std::move(buffer));
    }
}

void Shared::Publish() {
    // With nextToPublish at 4 and only 5 and 6 converted, nothing moves; once 4 arrives, all three
    // go and nextToPublish becomes 7.
    for (auto it = converted.find(nextToPublish); it != converted.end(); it = converted.find(nextToPublish)) {
        if (!it->second.rgba.empty()) {
            ready.push_back(std::move(it->second));
        }
        converted.erase(it);
        ++nextToPublish;
    }
}

}  // namespace orbisto::media::detail
