// The --timings summary of a run: per-stage frame time percentiles written as JSON or CSV.
#pragma once

#include "platform/runtime/frame_timings.h"

#include <filesystem>
#include <string>

namespace orbisto::app {

struct TimingsReportInfo {
    int width = 0;  // view size in pixels
    int height = 0;
    double budgetMs = 1000.0 / 30.0;  // one camera frame period
    bool recording = false;
};

// The summary as JSON: run facts, the frames of the "frame" stage above the budget, one entry per stage
// (name, samples, p50/p95/mean/max in milliseconds) in registration order.
std::string TimingsJson(const rt::FrameTimings& timings, const TimingsReportInfo& info);
// The same as CSV: a header line and one line per stage (with its kept samples above the budget), with the
// run facts in every line.
std::string TimingsCsv(const rt::FrameTimings& timings, const TimingsReportInfo& info);

// Whether `path` can take the report at the end of the run: not a folder, in a folder that exists. Checked
// before the run so that a typo does not cost the whole run; false with a sentence in `error`.
bool CanWriteTimingsReport(const std::filesystem::path& path, std::string* error);

// Writes the CSV form when `path` ends in ".csv", the JSON form otherwise. On failure returns false
// with a sentence in `error`; a partly written file is removed.
bool WriteTimingsReport(const std::filesystem::path& path, const rt::FrameTimings& timings,
                        const TimingsReportInfo& info, std::string* error);

}  // namespace orbisto::app
