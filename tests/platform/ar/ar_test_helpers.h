// Helpers shared by the AR tests: sampling pictures, correlation, and running the tracker on a clip.
#pragma once

#include "platform/ar/image.h"
#include "platform/ar/image_tracker_core.h"
#include "platform/ar/synthetic_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace artest {

// Grey value at a continuous position (pixel centres at +0.5), bilinear, clamped at the edges.
inline float SampleGray(const ar::Image& image, glm::vec2 at) {
    const int channels = ar::Channels(image.format);
    // Clamping happens per pixel read, so neighbours outside the image repeat the edge pixel.
    // Colour is reduced with weights that add up to 1, which keeps it on the same 0 to 255 scale
    // as grey.
    auto value = [&](int x, int y) {
        x = std::clamp(x, 0, image.width - 1);
        y = std::clamp(y, 0, image.height - 1);
        const std::uint8_t* p = image.Row(y) + x * channels;
        return channels == 1 ? static_cast<float>(p[0]) : 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
    };
    const float x = at.x - 0.5f;
    const float y = at.y - 0.5f;
    // Floor matters left of the first pixel centre: at.x = 0 gives x = -0.5, x0 = -1 and fx = 0.5,
    // and both neighbours clamp to pixel 0. A plain cast would give x0 = 0 and a negative weight.
    // Inside the image, at.x = 2 gives x = 1.5, the even mix of pixels 1 and 2.
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    return (1 - fx) * (1 - fy) * value(x0, y0) + fx * (1 - fy) * value(x0 + 1, y0) + (1 - fx) * fy * value(x0, y0 + 1) +
           fx * fy * value(x0 + 1, y0 + 1);
}

// Subtracting the means and dividing by the spreads cancels brightness and contrast, so a darker
// view of the same picture still scores near 1. `b` must be at least as long as `a`.
inline double Correlation(const std::vector<float>& a, const std::vector<float>& b) {
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= static_cast<double>(a.size());
    mb /= static_cast<double>(b.size());
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    // Flat or empty input has no spread and would divide by zero, so it counts as no match.
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// How well a frame, read through `corners`, matches a picture (grid of samples, correlation).
inline double MatchThroughCorners(const ar::Image& frame, const ar::Corners& corners, const ar::Image& picture) {
    // Maps picture pixels to frame pixels, so both samples of a pair show the same spot of the
    // picture.
    const std::optional<ar::Homography> h = ar::RectangleToQuad(picture.width, picture.height, corners);
    if (!h) return 0.0;
    std::vector<float> seen, expected;
    // Starting at 1 and stopping at 39 keeps the 39 x 39 samples off the border: on a picture 400
    // wide they run from x = 10 to x = 390.
    for (int j = 1; j < 40; ++j) {
        for (int i = 1; i < 40; ++i) {
            const glm::vec2 p(picture.width * i / 40.0f, picture.height * j / 40.0f);
            expected.push_back(SampleGray(picture, p));
            seen.push_back(SampleGray(frame, glm::vec2(ar::Apply(*h, glm::dvec2(p)))));
        }
    }
    return Correlation(seen, expected);
}

// Sorts its own copy and rounds the rank down without interpolating: for 10 values and a share of
// 0.95 the rank is 0.95 * 9 = 8.55, so index 8 is returned. `share` must lie between 0 and 1.
template <typename T>
T Percentile(std::vector<T> values, double share) {
    if (values.empty()) return T{};
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

struct FrameOutcome {
    ar::GroundTruth truth;
    std::map<std::string, ar::TrackedTarget> tracked;  // by uid
    std::vector<ar::TrackerEvent> events;
};

struct ClipRun {
    std::vector<FrameOutcome> frames;
    // Frame indices of each uid's Found / Lost events.
    std::vector<std::int64_t> Found(const std::string& uid) const { return Events(uid, ar::TrackerEventKind::Found); }
    std::vector<std::int64_t> Lost(const std::string& uid) const { return Events(uid, ar::TrackerEventKind::Lost); }
    // The index is the position in `frames`, which gets one entry per processed frame, so it is
    // also the frame's number in the clip.
    std::vector<std::int64_t> Events(const std::string& uid, ar::TrackerEventKind kind) const {
        std::vector<std::int64_t> at;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            for (const ar::TrackerEvent& e : frames[i].events) {
                if (e.uid == uid && e.kind == kind) at.push_back(static_cast<std::int64_t>(i));
            }
        }
        return at;
    }
};

// Runs a tracker over a whole synthetic clip. `targets` maps uids to marker letters' indices
// (0 = A); the pictures are the clip's own.
inline ClipRun RunClip(const ar::SyntheticOptions& options, const std::map<std::string, int>& targets,
                       ar::TrackerSettings settings = {}, bool waitForDetection = false) {
    ClipRun run;
    ar::SyntheticSource source(options);
    std::string error;
    EXPECT_TRUE(source.Open(error)) << error;
    // A field of view of exactly 60 is taken as not chosen and replaced by the clip's, so that the
    // tracker's camera agrees with the rendered one.
    if (settings.horizontalFovDegrees == 60.0) settings.horizontalFovDegrees = options.fov;
    ar::ImageTrackerCore tracker(settings);
    for (const auto& [uid, marker] : targets) EXPECT_TRUE(tracker.AddTarget(uid, source.MarkerPicture(marker)));
    // Targets are loaded before the first frame, so loading time cannot decide when a marker is
    // first found.
    EXPECT_TRUE(tracker.WaitForLoads(std::chrono::seconds(60)));
    for (const ar::TrackerEvent& e : tracker.PollEvents()) EXPECT_TRUE(e.ok) << e.uid << ": " << e.error;
    while (std::optional<ar::CameraFrame> frame = source.NextFrame()) {
        ar::FrameReport report = tracker.ProcessFrame(frame->image);
        // Lets the detection catch up before the next frame goes in, so the outcome depends less
        // on the machine's speed.
        if (waitForDetection) tracker.WaitForDetection(std::chrono::seconds(10));
        FrameOutcome outcome;
        outcome.truth = frame->truth.value_or(ar::GroundTruth{});
        for (ar::TrackedTarget& t : report.tracked) outcome.tracked[t.uid] = t;
        outcome.events = std::move(report.events);
        run.frames.push_back(std::move(outcome));
    }
    return run;
}

// A small clip: fast to render and track, also under sanitizers.
inline ar::SyntheticOptions SmallClip(const std::string& script, double speed = 4.0, std::uint64_t seed = 1) {
    ar::SyntheticOptions o;
    o.size = {320, 240};
    o.speed = speed;
    o.seed = seed;
    std::string error;
    const std::optional<std::vector<ar::SyntheticSpan>> spans = ar::ParseSyntheticScript(script, error);
    // A bad script fails the test but still returns a clip. GoogleTest's fatal assertions need a
    // function returning void, so they cannot be used here.
    EXPECT_TRUE(spans) << error;
    if (spans) o.script = *spans;
    return o;
}

}  // namespace artest
