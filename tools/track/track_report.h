// Per-frame lines, the CSV file and the closing summary of orbisto-track.
#pragma once

#include "platform/ar/camera_source.h"
#include "platform/ar/geometry.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace track {

struct FrameRecord {
    std::int64_t frame = 0;
    bool found = false;
    ar::Corners corners{};
    double ms = 0.0;
    bool detectionRan = false;
    std::optional<ar::GroundTruth> truth;
};

// "FRAME found X1 Y1 X2 Y2 X3 Y3 X4 Y4 MS" or "FRAME lost MS".
std::string FrameLine(const FrameRecord& record);
std::string CsvHeader(bool withTruth);
std::string CsvLine(const FrameRecord& record, bool withTruth);

struct Summary {
    std::int64_t frames = 0;
    std::int64_t foundFrames = 0;
    int foundEvents = 0;
    int lostEvents = 0;
    std::vector<double> detectMs;  // frames in which a search ran
    std::vector<double> trackMs;   // frames that only followed the marker
    std::vector<double> allMs;
    // With ground truth (marker A is the one tracked):
    bool hasTruth = false;
    std::int64_t inViewFrames = 0;     // A mostly visible
    std::int64_t validFrames = 0;      // of those, found with every corner within the tolerance
    std::int64_t falseFrames = 0;      // found while A is not in view
    std::vector<double> cornerErrors;  // mean corner error of found frames with A in view
};

// Corner tolerance for a frame to count as having a valid pose, px.
inline constexpr double kValidPoseTolerance = 5.0;
// Share of the marker that must be visible for a frame to count as "in view".
inline constexpr double kInViewShare = 0.6;

void Accumulate(Summary& summary, const FrameRecord& record);
void PrintSummary(std::ostream& out, const Summary& summary);

}  // namespace track
