// Log sinks and the process-wide sink list.
#include "platform/runtime/log.h"

#include "platform/json/printable_text.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <unistd.h>

namespace orbisto::rt {
namespace {

// Sends each log text to the console sink and then to the added sinks. Log::Write() holds one
// process-wide mutex for the whole round, so sinks get one call at a time, and a sink's Write()
// must not call back into Log, which would lock that mutex again. Console and file sinks pass the
// text through PrintableLogEntry() first, while the memory sink stores it unchanged under a lock
// of its own, because its readers don't take the log's mutex.
struct LogState {
    std::mutex mutex;
    std::vector<std::shared_ptr<LogSink>> sinks;
    std::shared_ptr<LogSink> console = std::make_shared<ConsoleSink>();
    bool consoleEnabled = true;
    bool consoleShowsInfo = true;
};

LogState& State() {
    // Built on first use, which C++ makes thread-safe, so code that runs during static
    // initialisation can log too.
    static LogState state;
    return state;
}

// Replaces each opening tag with a 24-bit terminal colour code and each closing tag with a reset.
// The colour #FF8000 becomes 255;128;0; two further hex digits are matched but dropped. Without
// colour the text comes back unchanged.
std::string ColourTagsToAnsi(std::string_view text, bool useColour) {
    static const std::regex open(R"(<color=\"?#([0-9a-fA-F]{6})[0-9a-fA-F]{0,2}\"?>)");
    static const std::regex close("</color>");
    std::string s(text);
    if (!useColour) {
        return s;
    }
    std::string out;
    auto begin = std::sregex_iterator(s.begin(), s.end(), open);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        // Copies the plain text between the previous tag and this one; `last` marks the end of the
        // previous tag, and the append after the loop copies the rest.
        out.append(s, last, static_cast<size_t>(it->position()) - last);
        const std::string hex = (*it)[1].str();
        const int r = std::stoi(hex.substr(0, 2), nullptr, 16);
        const int g = std::stoi(hex.substr(2, 2), nullptr, 16);
        const int b = std::stoi(hex.substr(4, 2), nullptr, 16);
        out += "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m";
        last = static_cast<size_t>(it->position() + it->length());
    }
    out.append(s, last, std::string::npos);
    return std::regex_replace(out, close, "\x1b[0m");
}

}  // namespace

void ConsoleSink::Write(LogLevel level, std::string_view text) {
    // Checked once per process, at the first line written.
    static const bool tty = isatty(STDERR_FILENO) != 0;
    // Escaping must come first: done afterwards, it would also escape the colour codes added here.
    const std::string line = ColourTagsToAnsi(orbisto::text::PrintableLogEntry(text), tty);
    if (level == LogLevel::Error) {
        std::fprintf(stderr, "%s%s%s\n", tty ? "\x1b[31mERROR\x1b[0m " : "ERROR ", line.c_str(), tty ? "\x1b[0m" : "");
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void FileSink::FileCloser::operator()(std::FILE* f) const {
    if (f != nullptr) {
        std::fclose(f);
    }
}

// If fopen() fails, file_ is null and Write() returns early. Mode "w" empties an existing file,
// "a" keeps its lines.
FileSink::FileSink(const std::string& path, bool truncate) : file_(std::fopen(path.c_str(), truncate ? "w" : "a")) {}
FileSink::~FileSink() = default;

void FileSink::Write(LogLevel level, std::string_view text) {
    if (!file_) {
        return;
    }
    const std::string line = orbisto::text::PrintableLogEntry(text);
    std::fprintf(file_.get(), "%s%s\n", level == LogLevel::Error ? "ERROR " : "", line.c_str());
    // Flushed after each line, so the lines already written aren't left in the process's buffer if
    // it crashes.
    std::fflush(file_.get());
}

void MemorySink::Write(LogLevel level, std::string_view text) {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(text)});
}

std::vector<MemorySink::Line> MemorySink::lines() const {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so the caller can walk the result while other threads go on logging.
    return lines_;
}

std::vector<std::string> MemorySink::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        out.push_back(l.text);
    }
    return out;
}

bool MemorySink::Contains(std::string_view exact) const {
    // Takes no lock itself: Count() does, and the mutex is not recursive.
    return Count(exact) > 0;
}

size_t MemorySink::Count(std::string_view exact) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.text == exact; }));
}

bool MemorySink::ContainsSubstring(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& l) { return l.text.find(part) != std::string::npos; });
}

void MemorySink::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

void Log::Info(std::string_view text) {
    Write(LogLevel::Info, text);
}
void Log::Error(std::string_view text) {
    Write(LogLevel::Error, text);
}

void Log::Write(LogLevel level, std::string_view text) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    // Errors pass the information switch, but a disabled console drops them too.
    if (state.consoleEnabled && (level == LogLevel::Error || state.consoleShowsInfo)) {
        state.console->Write(level, text);
    }
    for (const auto& sink : state.sinks) {
        sink->Write(level, text);
    }
}

void Log::AddSink(std::shared_ptr<LogSink> sink) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.sinks.push_back(std::move(sink));
}

void Log::RemoveSink(const std::shared_ptr<LogSink>& sink) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    // Removes every entry of this sink, even if it was added twice. No Write() is under way here,
    // so the sink gets no more lines from the log afterwards.
    std::erase(state.sinks, sink);
}

void Log::SetConsoleEnabled(bool enabled) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.consoleEnabled = enabled;
}

void Log::SetConsoleShowsInfo(bool shows) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.consoleShowsInfo = shows;
}

ScopedLogCapture::ScopedLogCapture(bool keepConsole) : sink_(std::make_shared<MemorySink>()) {
    if (!keepConsole) {
        Log::SetConsoleEnabled(false);
    }
    // The log shares ownership of the sink, so it would go on collecting if the destructor didn't
    // remove it.
    Log::AddSink(sink_);
}

ScopedLogCapture::~ScopedLogCapture() {
    Log::RemoveSink(sink_);
    Log::SetConsoleEnabled(true);
}

}  // namespace orbisto::rt
