// Stage timing rings and their percentiles.
#include "platform/runtime/frame_timings.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>

namespace orbisto::rt {

// Collects stage durations during a frame, commits them as samples and computes statistics over
// the samples kept. Stage() or Difference() hands out an id, Add() sums into the pending value of
// that id, and EndFrame() moves pending values into the rings. The queries read only the rings, so
// a frame in progress is invisible to them. Percentiles work on a copy, which leaves the ring
// order intact.
std::optional<double> NearestRankPercentile(std::span<const double> values, double percent) {
    assert(percent >= 0.0 && percent <= 100.0 && "NearestRankPercentile(): percent must lie in [0, 100]");
    if (values.empty()) return std::nullopt;
    std::vector<double> sorted(values.begin(), values.end());
    const std::size_t n = sorted.size();
    // Rank 1..n. Multiplying before dividing keeps whole percents exact (95% of 20 is rank 19, not 20).
    const double exact = percent * static_cast<double>(n) / 100.0;
    // The clamp lifts rank 0, from 0 percent, to 1. For 50 percent of 5 values, 2.5 rounds up to
    // rank 3, which is sorted[2].
    const std::size_t rank = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(exact)), 1, n);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank - 1), sorted.end());
    return sorted[rank - 1];
}

FrameTimings::FrameTimings(std::size_t capacity) : capacity_(capacity) {
    assert(capacity_ >= 1 && "FrameTimings::FrameTimings(): capacity must be at least 1");
    // Keeps the modulo in EndFrame() from dividing by zero when asserts are compiled out.
    capacity_ = std::max<std::size_t>(capacity_, 1);
}

FrameTimings::StageId FrameTimings::Stage(std::string_view name) {
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        // An id is the index into stages_, and stages are not removed, so it survives growth of
        // the vector.
        if (stages_[i].name == name) return i;
    }
    StageData stage;
    stage.name = std::string(name);
    stage.ring.reserve(capacity_);
    stage.ringFrames.reserve(capacity_);
    stages_.push_back(std::move(stage));
    return stages_.size() - 1;
}

FrameTimings::StageId FrameTimings::Difference(std::string_view name, StageId whole, StageId part) {
    assert(whole < stages_.size() && part < stages_.size() && "FrameTimings::Difference(): register both stages first");
    const StageId id = Stage(name);
    // The reference is taken after Stage(), whose push_back may move the elements.
    StageData& d = stages_[id];
    assert(d.ring.empty() && !d.pending && "FrameTimings::Difference(): the name is already a measured stage");
    d.derived = true;
    d.whole = std::min(whole, stages_.size() - 1);
    d.part = std::min(part, stages_.size() - 1);
    return id;
}

void FrameTimings::Add(StageId stage, Duration duration) {
    assert(stage < stages_.size() && "FrameTimings::Add(): unknown stage id; get it from Stage(name)");
    if (stage >= stages_.size()) return;
    StageData& s = stages_[stage];
    assert(!s.derived && "FrameTimings::Add(): a difference stage is filled by EndFrame()");
    // Measurements of 2 ms and 3 ms in one frame become a single 5 ms sample.
    s.pendingMs += std::chrono::duration<double, std::milli>(duration).count();
    s.pending = true;
}

void FrameTimings::EndFrame() {
    ++frames_;
    // Differences are derived before the commit loop below, which clears the pending values they
    // read. A whole of 16 ms less a part of 4 ms gives 12 ms; a part larger than the whole gives a
    // negative sample.
    for (StageData& d : stages_) {
        if (!d.derived || !stages_[d.whole].pending) continue;
        const StageData& part = stages_[d.part];
        d.pendingMs = stages_[d.whole].pendingMs - (part.pending ? part.pendingMs : 0.0);
        d.pending = true;
    }
    for (StageData& s : stages_) {
        if (!s.pending) continue;
        if (s.ring.size() < capacity_) {
            s.ring.push_back(s.pendingMs);
            s.ringFrames.push_back(frames_);
        } else {
            s.ring[s.next] = s.pendingMs;
            s.ringFrames[s.next] = frames_;
        }
        // The index also advances while the ring is filling, so it is back at 0 when the ring
        // becomes full. With capacity 3, the fourth sample overwrites slot 0, the oldest.
        s.next = (s.next + 1) % capacity_;
        ++s.frames;
        s.pendingMs = 0.0;
        s.pending = false;
    }
}

const FrameTimings::StageData* FrameTimings::Find(std::string_view name) const {
    for (const StageData& s : stages_) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

std::optional<double> FrameTimings::PercentileMs(std::string_view stage, double percent) const {
    const StageData* s = Find(stage);
    if (s == nullptr) return std::nullopt;
    return NearestRankPercentile(s->ring, percent);
}

std::size_t FrameTimings::CountAboveMs(std::string_view stage, double ms) const {
    const StageData* s = Find(stage);
    if (s == nullptr) return 0;
    return static_cast<std::size_t>(std::count_if(s->ring.begin(), s->ring.end(), [ms](double v) { return v > ms; }));
}

std::vector<FrameTimings::StageSummary> FrameTimings::Summaries() const {
    std::vector<StageSummary> out;
    out.reserve(stages_.size());
    for (const StageData& s : stages_) {
        StageSummary summary;
        summary.name = s.name;
        summary.samples = s.ring.size();
        summary.frames = s.frames;
        // Guards both the dereferenced percentiles, which are empty without values, and the
        // division for the mean.
        if (!s.ring.empty()) {
            summary.p50Ms = *NearestRankPercentile(s.ring, 50.0);
            summary.p95Ms = *NearestRankPercentile(s.ring, 95.0);
            summary.meanMs = std::accumulate(s.ring.begin(), s.ring.end(), 0.0) / static_cast<double>(s.ring.size());
            const auto largest = std::max_element(s.ring.begin(), s.ring.end());
            summary.maxMs = *largest;
            // Both rings are written at the same slot, so the position of the maximum also finds
            // its frame. Among equal maxima the lowest slot wins, which after wrapping need not be
            // the earliest frame.
            summary.maxFrame = s.ringFrames[static_cast<std::size_t>(largest - s.ring.begin())];
        }
        out.push_back(std::move(summary));
    }
    return out;
}

}  // namespace orbisto::rt
