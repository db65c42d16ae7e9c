// Formatting and statistics of orbisto-track.
#include "track_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace track {
namespace {

// `format` must hold exactly one conversion for a double. snprintf() cuts the result to 63
// characters, so a huge value is shortened and does not overrun the buffer.
std::string Format(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Takes a copy because it sorts. The result is interpolated between the two nearest ranks: for 10,
// 20, 40, 80 and share 0.5, `at` is 1.5, giving 20 + (40 - 20) * 0.5 = 30. `share` must lie in 0
// to 1; the min() keeps `high` inside the vector for share 1 or a single value.
double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const double at = share * static_cast<double>(values.size() - 1);
    const std::size_t low = static_cast<std::size_t>(std::floor(at));
    const std::size_t high = std::min(values.size() - 1, low + 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

std::string Times(const std::vector<double>& ms) {
    // Besides giving a readable word, this keeps max_element() from returning end(), which must
    // not be dereferenced.
    if (ms.empty()) return "none";
    return "p50 " + Format("%.2f", Percentile(ms, 0.5)) + " ms, p95 " + Format("%.2f", Percentile(ms, 0.95)) +
           " ms, max " + Format("%.2f", *std::max_element(ms.begin(), ms.end())) + " ms (" + std::to_string(ms.size()) +
           " frames)";
}

bool InView(const FrameRecord& r) {
    return r.truth && r.truth->marker == 0 && r.truth->visibleFraction >= kInViewShare;
}

}  // namespace

// Lines are built by appending (GCC 12 misreports `"," + std::string` at -O3).
std::string FrameLine(const FrameRecord& r) {
    std::string line = std::to_string(r.frame);
    if (r.found) {
        line += " found";
        for (const glm::vec2& c : r.corners) {
            line += ' ';
            line += Format("%.2f", c.x);
            line += ' ';
            line += Format("%.2f", c.y);
        }
    } else {
        line += " lost";
    }
    line += ' ';
    line += Format("%.2f", r.ms);
    return line;
}

// The names must stay in the order in which CsvLine() appends its cells: 11 columns, or 22 with
// ground truth.
std::string CsvHeader(bool withTruth) {
    std::string header = "frame,state,x1,y1,x2,y2,x3,y3,x4,y4,ms";
    if (withTruth) header += ",truth_marker,truth_visible,tx1,ty1,tx2,ty2,tx3,ty3,tx4,ty4,corner_error";
    return header;
}

namespace {

// The commas are written even when the corners are absent, leaving eight empty cells, so that
// later columns do not shift.
void AppendCorners(std::string& line, const ar::Corners& corners, bool present) {
    for (const glm::vec2& c : corners) {
        line += ',';
        if (present) line += Format("%.3f", c.x);
        line += ',';
        if (present) line += Format("%.3f", c.y);
    }
}

}  // namespace

std::string CsvLine(const FrameRecord& r, bool withTruth) {
    std::string line = std::to_string(r.frame);
    line += r.found ? ",found" : ",lost";
    AppendCorners(line, r.corners, r.found);
    line += ',';
    line += Format("%.3f", r.ms);
    if (withTruth) {
        // A negative index stands for no marker in the frame. A frame without truth is written the
        // same way, as -1 with visibility 0.000.
        const bool marker = r.truth && r.truth->marker >= 0;
        line += ',';
        line += std::to_string(r.truth ? r.truth->marker : -1);
        line += ',';
        line += Format("%.3f", r.truth ? r.truth->visibleFraction : 0.0);
        AppendCorners(line, marker ? r.truth->corners : ar::Corners{}, marker);
        line += ',';
        // No visibility threshold applies here, so a found frame with marker 0 only 40% visible
        // has an error in the CSV but is left out of the summary's corner errors.
        if (r.found && r.truth && r.truth->marker == 0)
            line += Format("%.3f", ar::MeanCornerDistance(r.corners, r.truth->corners));
    }
    return line;
}

// Each time goes into `allMs` and into one of the search or following lists, so those two sizes
// add up to the number of frames.
void Accumulate(Summary& s, const FrameRecord& r) {
    ++s.frames;
    if (r.found) ++s.foundFrames;
    s.allMs.push_back(r.ms);
    (r.detectionRan ? s.detectMs : s.trackMs).push_back(r.ms);
    if (!r.truth) return;
    s.hasTruth = true;
    if (InView(r)) {
        ++s.inViewFrames;
        if (r.found) {
            s.cornerErrors.push_back(ar::MeanCornerDistance(r.corners, r.truth->corners));
            // The worst corner decides, not the mean: errors of 1, 1, 1 and 7 px average 2.5 but
            // fail the 5 px tolerance.
            if (ar::MaxCornerDistance(r.corners, r.truth->corners) <= kValidPoseTolerance) ++s.validFrames;
        }
    } else if (r.found && r.truth->marker != 0) {
        // Marker 0 found while less than 60% visible is counted neither here nor as in view; only
        // a find with another marker or none in the truth is false.
        ++s.falseFrames;
    }
}

void PrintSummary(std::ostream& out, const Summary& s) {
    // The guard avoids dividing by zero when the source gave no frames; 45 found of 60 prints
    // 75.0%.
    const double share = s.frames ? 100.0 * static_cast<double>(s.foundFrames) / static_cast<double>(s.frames) : 0.0;
    out << "# frames: " << s.frames << ", found in " << s.foundFrames << " (" << Format("%.1f", share) << "%)\n";
    out << "# events: found " << s.foundEvents << ", lost " << s.lostEvents << "\n";
    out << "# time per frame: " << Times(s.allMs) << "\n";
    out << "# frames with a search: " << Times(s.detectMs) << "\n";
    out << "# frames only following: " << Times(s.trackMs) << "\n";
    if (!s.hasTruth) return;
    const double valid =
        s.inViewFrames ? 100.0 * static_cast<double>(s.validFrames) / static_cast<double>(s.inViewFrames) : 0.0;
    out << "# ground truth: marker in view in " << s.inViewFrames << " frames; valid pose (corners within "
        << Format("%.0f", kValidPoseTolerance) << " px) in " << s.validFrames << " (" << Format("%.1f", valid)
        << "%)\n";
    // Without a found frame in view the line is dropped, since Percentile() would return 0 and
    // read as a perfect fit.
    if (!s.cornerErrors.empty()) {
        out << "# corner error: median " << Format("%.3f", Percentile(s.cornerErrors, 0.5)) << " px, p90 "
            << Format("%.3f", Percentile(s.cornerErrors, 0.9)) << " px\n";
    }
    out << "# found while the marker was not in view: " << s.falseFrames << " frames\n";
}

}  // namespace track
