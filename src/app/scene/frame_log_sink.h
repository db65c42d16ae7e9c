// A log file whose lines carry the frame they were written in, so that a run's log lines can be matched with
// its recorded frames.
#pragma once

#include "platform/runtime/log.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orbisto::app {

// Each line reads "FRAME TEXT" ("FRAME ERROR TEXT" for errors): FRAME is the scene frame being run when the
// line was written (1 = the first Tick, 0 before it), as the input script counts frames; recorded frame i
// (0-based) is scene frame i + 1. A text of several lines keeps its line breaks, the prefix only on its first.
// Threads: Write() from any thread; SetFrame() from the frame loop. Lifetime: the file closes with the sink.
class FrameLogSink final : public rt::LogSink {
public:
    // Null with the reason in `error` when the file cannot be created (it is truncated when it exists).
    static std::shared_ptr<FrameLogSink> Open(const std::filesystem::path& path, std::string* error);
    FrameLogSink(const FrameLogSink&) = delete;
    FrameLogSink& operator=(const FrameLogSink&) = delete;

    void Write(rt::LogLevel level, std::string_view text) override;
    void SetFrame(long frame) { frame_.store(frame, std::memory_order_relaxed); }

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    explicit FrameLogSink(std::FILE* file) : file_(file) {}
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::mutex mutex_;
    std::atomic<long> frame_{0};
};

}  // namespace orbisto::app
