// Per-frame durations of named stages, kept in fixed-size rings, with percentiles on demand.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Supports:
//  - named stages, registered once and addressed by a small id afterwards (no lookup per frame);
//  - several measurements of one stage in a frame, summed into that frame's value;
//  - one sample per stage and committed frame, for the stages measured in that frame only (a stage
//    that did not run in a frame is not a zero-length sample);
//  - difference stages (one stage's frame value less another's), for a whole less a part that does not
//    belong in a figure (a test camera that renders its frames on the frame loop, say);
//  - the last `capacity` samples of each stage kept (older ones overwritten), so memory stays fixed
//    however long the run; percentiles (nearest rank), mean and maximum over what is kept.
// Main thread only: not safe to share between threads. Recording costs a few clock reads and an add.

namespace orbisto::rt {

// The nearest-rank percentile of `values` (need not be sorted): the smallest value that at least
// `percent` percent of the values are less than or equal to; 0 gives the smallest value, 100 the
// largest. None for an empty list. `percent` must lie in [0, 100].
std::optional<double> NearestRankPercentile(std::span<const double> values, double percent);

class FrameTimings {
public:
    using StageId = std::size_t;
    using Duration = std::chrono::steady_clock::duration;

    struct StageSummary {
        std::string name;
        std::size_t samples = 0;  // kept samples (at most capacity)
        long frames = 0;          // frames in which the stage was measured, over the whole run
        double p50Ms = 0.0, p95Ms = 0.0, meanMs = 0.0, maxMs = 0.0;
        long maxFrame = 0;  // the frame (1 = the first committed) of the largest kept sample; 0: none
    };

    // `capacity`: samples kept per stage; at least 1.
    explicit FrameTimings(std::size_t capacity = 4096);

    // The id of the stage called `name`, registering it on first use. Ids stay valid for the object's life.
    StageId Stage(std::string_view name);
    // A stage whose sample is, in each frame where `whole` was measured, `whole` less `part` (a `part`
    // not measured in that frame counts as zero). Registered like Stage(); only EndFrame() fills it.
    StageId Difference(std::string_view name, StageId whole, StageId part);
    // Adds a duration to this frame's value of the stage.
    void Add(StageId stage, Duration duration);
    // Commits this frame: every stage measured since the last commit gets one sample.
    void EndFrame();

    long frameCount() const { return frames_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t stageCount() const { return stages_.size(); }

    // Over the kept samples of the stage, in milliseconds. None for an unknown stage or one without samples.
    std::optional<double> PercentileMs(std::string_view stage, double percent) const;
    // Kept samples of the stage above `ms` milliseconds (0 for an unknown stage).
    std::size_t CountAboveMs(std::string_view stage, double ms) const;
    // One summary per stage, in registration order; stages without samples have samples == 0.
    std::vector<StageSummary> Summaries() const;

private:
    struct StageData {
        std::string name;
        std::vector<double> ring;      // milliseconds; filled up to capacity, then overwritten from `next`
        std::vector<long> ringFrames;  // the frame of each sample in `ring`
        std::size_t next = 0;
        long frames = 0;
        double pendingMs = 0.0;
        bool pending = false;
        bool derived = false;
        StageId whole = 0, part = 0;  // of a difference stage
    };
    const StageData* Find(std::string_view name) const;

    std::size_t capacity_;
    std::vector<StageData> stages_;
    long frames_ = 0;
};

// Measures the enclosing scope into a stage; does nothing (no clock read) when `timings` is null.
class StageTimer {
public:
    StageTimer(FrameTimings* timings, FrameTimings::StageId stage) : timings_(timings), stage_(stage) {
        if (timings_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    ~StageTimer() {
        if (timings_ != nullptr) timings_->Add(stage_, std::chrono::steady_clock::now() - start_);
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    FrameTimings* timings_;
    FrameTimings::StageId stage_;
    std::chrono::steady_clock::time_point start_{};
};

// Splits a run of consecutive stages: each Lap() charges the time since the previous mark to a stage,
// Total() charges the time since construction. Does nothing (no clock read) when `timings` is null.
class StageLaps {
public:
    explicit StageLaps(FrameTimings* timings) : timings_(timings) {
        if (timings_ != nullptr) start_ = mark_ = std::chrono::steady_clock::now();
    }
    void Lap(FrameTimings::StageId stage) {
        if (timings_ == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        timings_->Add(stage, now - mark_);
        mark_ = now;
    }
    void Total(FrameTimings::StageId stage) {
        if (timings_ != nullptr) timings_->Add(stage, std::chrono::steady_clock::now() - start_);
    }
    StageLaps(const StageLaps&) = delete;
    StageLaps& operator=(const StageLaps&) = delete;

private:
    FrameTimings* timings_;
    std::chrono::steady_clock::time_point start_{}, mark_{};
};

}  // namespace orbisto::rt
