// The player's worker thread: opens the file, decodes the first picture, then decodes ahead until stopped.
#pragma once

#include "platform/media/playback_queues.h"

#include <memory>

namespace orbisto::media::detail {

// Runs on the worker thread until Shared::stop is set or the file (not looping) has ended. Ends preparation
// as Phase::Prepared (size, duration and the first picture published) or Phase::Failed (with the error);
// then hands pictures to converter threads it owns, loops at the end of the file while Shared::looping
// holds, and reads on for audio while the pictures are full.
void DecodeFile(std::shared_ptr<Shared> shared);

}  // namespace orbisto::media::detail
