// A log file whose lines carry the frame they were written in.
#include "app/scene/frame_log_sink.h"

#include <cerrno>
#include <cstring>

namespace orbisto::app {

// Turns log calls into lines of one stdio file: Open creates the sink, or returns null with the
// reason, and Write puts the frame number last stored by SetFrame in front of each text.
std::shared_ptr<FrameLogSink> FrameLogSink::Open(const std::filesystem::path& path, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        if (error != nullptr) *error = "cannot create " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::shared_ptr<FrameLogSink>(new FrameLogSink(file));
}

void FrameLogSink::Write(rt::LogLevel level, std::string_view text) {
    std::lock_guard lock(mutex_);
    std::fprintf(file_.get(), "%ld %s%.*s\n", frame_.load(std::memory_order_relaxed),
                 level == rt::LogLevel::Error ? "ERROR " : "", static_cast<int>(text.size()), text.data());
    // Flushed per line, so lines already written outlive a crash of the process.
    std::fflush(file_.get());
}

}  // namespace orbisto::app
