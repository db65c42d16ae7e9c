// Formatting and writing of the --timings summary.
#include "app/scene/timings_report.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace orbisto::app {
namespace {

// Turns collected frame timings into a report on disk. WriteTimingsReport chooses the format by
// the path's ending: ".csv" gives one row per stage from TimingsCsv, everything else a JSON object
// from TimingsJson. Both format through Number and JsonString. CanWriteTimingsReport examines a
// path without creating anything, so an unusable one can be refused before there are timings to
// write.
std::string Number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The length is tested first because the subtraction would wrap around for a text shorter than
    // the suffix. Case counts, so ".CSV" selects JSON.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string TimingsJson(const rt::FrameTimings& timings, const TimingsReportInfo& info) {
    std::string out = "{\n";
    out += "  \"width\": " + std::to_string(info.width) + ",\n";
    out += "  \"height\": " + std::to_string(info.height) + ",\n";
    out += "  \"recording\": " + std::string(info.recording ? "true" : "false") + ",\n";
    out += "  \"frames\": " + std::to_string(timings.frameCount()) + ",\n";
    out += "  \"budget_ms\": " + Number(info.budgetMs) + ",\n";
    // Counts the "frame" stage alone, whereas the CSV counts each stage against the same budget.
    out += "  \"frames_over_budget\": " + std::to_string(timings.CountAboveMs("frame", info.budgetMs)) + ",\n";
    out += "  \"stages\": [";
    bool first = true;
    for (const auto& s : timings.Summaries()) {
        // The separator goes before each entry, which avoids a trailing comma that JSON forbids.
        out += first ? "\n" : ",\n";
        first = false;
        out += "    {\"name\": " + JsonString(s.name) + ", \"samples\": " + std::to_string(s.samples) +
               ", \"frames\": " + std::to_string(s.frames) + ", \"p50_ms\": " + Number(s.p50Ms) +
               ", \"p95_ms\": " + Number(s.p95Ms) + ", \"mean_ms\": " + Number(s.meanMs) +
               ", \"max_ms\": " + Number(s.maxMs) + ", \"max_frame\": " + std::to_string(s.maxFrame) + "}";
    }
    // If `first` is still set there were no stages, and the list closes at once as [].
    out += first ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::string TimingsCsv(const rt::FrameTimings& timings, const TimingsReportInfo& info) {
    std::string out =
        "stage,samples,frames,p50_ms,p95_ms,mean_ms,max_ms,max_frame,over_budget,width,height,recording,budget_ms\n";
    // These values belong to the whole run and are the same in every row, so they are built once.
    const std::string tail = "," + std::to_string(info.width) + "," + std::to_string(info.height) + "," +
                             (info.recording ? "1" : "0") + "," + Number(info.budgetMs) + "\n";
    for (const auto& s : timings.Summaries()) {
        // Stage names are ours (letters and underscores); quoting keeps a stray comma harmless anyway.
        out += JsonString(s.name) + "," + std::to_string(s.samples) + "," + std::to_string(s.frames) + "," +
               Number(s.p50Ms) + "," + Number(s.p95Ms) + "," + Number(s.meanMs) + "," + Number(s.maxMs) + "," +
               std::to_string(s.maxFrame) + "," + std::to_string(timings.CountAboveMs(s.name, info.budgetMs)) + tail;
    }
    return out;
}

bool CanWriteTimingsReport(const std::filesystem::path& path, std::string* error) {
    // The error_code overloads do not throw; a path that cannot be queried counts as not being a
    // folder.
    std::error_code ec;
    // A bare name such as "t.csv" has no parent path, so the current folder is checked.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string why;
    // The first problem found is the one reported. A path ending in a separator, such as "out/",
    // has no file name.
    if (path.empty() || !path.has_filename()) {
        why = "\"" + path.string() + "\" names no file";
    } else if (std::filesystem::is_directory(path, ec)) {
        why = path.string() + " is a folder";
    } else if (!std::filesystem::is_directory(folder, ec)) {
        why = "the folder " + folder.string() + " does not exist";
    }
    if (why.empty()) return true;
    if (error != nullptr) *error = why;
    return false;
}

bool WriteTimingsReport(const std::filesystem::path& path, const rt::FrameTimings& timings,
                        const TimingsReportInfo& info, std::string* error) {
    // Formatted before the file is opened, so an existing report is truncated only once the new
    // text is complete.
    const std::string text = EndsWith(path.string(), ".csv") ? TimingsCsv(timings, info) : TimingsJson(timings, info);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        if (error != nullptr) *error = "cannot create the timings file " + path.string();
        return false;
    }
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    // Tested after close, because buffered data may reach the disk only then and a full disk can
    // first show up there.
    if (!file) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);  // ours: opened above as a regular file
        if (error != nullptr) *error = "cannot write the timings file " + path.string();
        return false;
    }
    return true;
}

}  // namespace orbisto::app
