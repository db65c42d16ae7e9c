// Process-wide application log with info and error levels and pluggable sinks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::rt {

enum class LogLevel { Info, Error };

// A destination for log lines. Write() may be called from any thread, one call at a time.
// Texts may quote what a server or a file said: sinks that print (console, file) escape control
// characters and indent the lines after a line break, so that no quoted text can pass for an entry
// of its own or drive the terminal; the memory sink keeps texts exactly as written.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void Write(LogLevel level, std::string_view text) = 0;
};

// Lines go to stderr; rich-text colour tags become terminal colours when stderr is a terminal. The
// information level shows unless Log::SetConsoleShowsInfo(false) was called; errors always show.
class ConsoleSink final : public LogSink {
public:
    void Write(LogLevel level, std::string_view text) override;
};

// Appends every line to a file (or, with `truncate`, writes it anew); a file that cannot be opened makes
// the sink silent.
class FileSink final : public LogSink {
public:
    explicit FileSink(const std::string& path, bool truncate = false);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    void Write(LogLevel level, std::string_view text) override;
    bool isOpen() const { return file_ != nullptr; }

private:
    struct FileCloser {
        void operator()(std::FILE* f) const;
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
};

// Keeps lines in memory, for tests.
class MemorySink final : public LogSink {
public:
    struct Line {
        LogLevel level;
        std::string text;
    };
    void Write(LogLevel level, std::string_view text) override;
    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    bool Contains(std::string_view exact) const;
    bool ContainsSubstring(std::string_view part) const;
    size_t Count(std::string_view exact) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// The log. Thread-safe; sinks are called in the order they were added.
class Log {
public:
    static void Info(std::string_view text);
    static void Error(std::string_view text);
    static void Write(LogLevel level, std::string_view text);

    static void AddSink(std::shared_ptr<LogSink> sink);
    static void RemoveSink(const std::shared_ptr<LogSink>& sink);
    // Drops the default console sink (tests keep their output quiet this way).
    static void SetConsoleEnabled(bool enabled);
    // Whether the console sink shows the information level too (a person at a terminal wants the errors
    // only; the other sinks still get everything).
    static void SetConsoleShowsInfo(bool shows);
};

// Attaches a MemorySink for the lifetime of the object (tests).
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(bool keepConsole = false);
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    MemorySink& sink() { return *sink_; }
    const MemorySink* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<MemorySink> sink_;
};

}  // namespace orbisto::rt
