// The image tracker's state machine: loads, detection (inline or on a worker), tracking, events.
#include "platform/ar/image_tracker_core.h"

#include "platform/ar/target_model.h"
#include "platform/ar/target_pose.h"
#include "platform/ar/worker.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

namespace ar {
namespace {

using Clock = std::chrono::steady_clock;

// Frame pixels (mean over the corners) of motion below which the next frame is predicted still.
constexpr float kStillStep = 1.0f;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Result of one load job. The id, not the uid, names the target, so a late result for a target
// that was removed and added again under the same uid is not taken for the new one.
struct LoadOutcome {
    std::uint64_t id = 0;
    std::shared_ptr<const TargetModel> model;  // null on failure
    std::shared_ptr<const AlignTemplates> templates;
    std::string error;
};

struct DetectionOutcome {
    std::vector<std::pair<std::uint64_t, Homography>> found;
};

// What workers hand back; everything here is guarded by `mutex`.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LoadOutcome> loads;
    // Raised before a job is posted and lowered when its result is stored, so 0 means no load is
    // queued or running.
    int pendingLoads = 0;
    std::optional<DetectionOutcome> detection;
    // True from just before a search is posted until its result is stored; it limits the worker to
    // one search at a time.
    bool detectionInFlight = false;
};

// Per-target state. tracking is set only for a Ready target, so model is non-null whenever it is
// true. current and previous map the model's base rectangle to frame pixels; previous means
// something only while hasPrevious is set.
struct TargetEntry {
    std::string uid;
    TargetLoadState load = TargetLoadState::Loading;
    std::shared_ptr<const TargetModel> model;
    std::shared_ptr<const AlignTemplates> templates;
    bool tracking = false;
    int misses = 0;
    bool measured = false;  // this frame
    bool hasPrevious = false;
    Homography current{1.0};
    Homography previous{1.0};
    float score = 0.0f;
    CornerSmoother smoother;
};

}  // namespace

struct ImageTrackerCore::Impl {
    TrackerSettings settings;
    std::map<std::uint64_t, TargetEntry> targets;  // by id, so in the order they were added
    std::uint64_t nextId = 1;
    std::int64_t frameIndex = 0;
    FrameSize frameSize;
    std::optional<CameraIntrinsics> givenIntrinsics;
    CameraIntrinsics intrinsics;
    std::vector<TrackerEvent> pendingEvents;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    // Workers last: destroyed first, so no job outlives the state it reports to.
    Worker loader;
    Worker detector;

    TargetEntry* Find(const std::string& uid) {
        for (auto& [id, entry] : targets) {
            if (entry.uid == uid) return &entry;
        }
        return nullptr;
    }
    const TargetEntry* Find(const std::string& uid) const { return const_cast<Impl*>(this)->Find(uid); }

    // Applies finished loads on the caller's thread. Results are swapped out under the lock and
    // handled after it is released, so workers are not held up while events are built.
    void DeliverLoads(std::vector<TrackerEvent>& events) {
        std::vector<LoadOutcome> outcomes;
        {
            std::lock_guard lock(mailbox->mutex);
            outcomes.swap(mailbox->loads);
        }
        for (LoadOutcome& outcome : outcomes) {
            auto it = targets.find(outcome.id);
            if (it == targets.end()) continue;  // removed while loading
            TargetEntry& entry = it->second;
            TrackerEvent event;
            event.kind = TrackerEventKind::TargetLoaded;
            event.uid = entry.uid;
            event.ok = outcome.model != nullptr;
            event.error = outcome.error;
            // A failed target stays in the map as Failed, so its uid cannot be added again before
            // RemoveTarget.
            entry.load = event.ok ? TargetLoadState::Ready : TargetLoadState::Failed;
            entry.model = std::move(outcome.model);
            entry.templates = std::move(outcome.templates);
            events.push_back(std::move(event));
        }
    }

    void UpdateCamera(const Image& frame) {
        const FrameSize size{frame.width, frame.height};
        if (size == frameSize) return;
        const bool hadFrames = frameSize.width > 0;
        frameSize = size;
        if (givenIntrinsics) {
            // Scaled from the intrinsics as given, not from the last scaled ones, so several size
            // changes do not add up errors.
            intrinsics = givenIntrinsics->ScaledTo(size.width, size.height);
        } else {
            intrinsics = CameraIntrinsics::FromHorizontalFov(size.width, size.height, settings.horizontalFovDegrees);
        }
        // Stored homographies are in pixels of the old frame size and do not fit the new one.
        if (hadFrames) DropAllTracking();
    }

    // Queues Lost events instead of returning them; ProcessFrame or PollEvents hands them out.
    void DropAllTracking() {
        for (auto& [id, entry] : targets) {
            if (!entry.tracking) continue;
            entry.tracking = false;
            entry.misses = 0;
            entry.hasPrevious = false;
            pendingEvents.push_back({TrackerEventKind::Lost, entry.uid, true, {}});
        }
    }

    // Constant-velocity guess made on corners, not matrix entries: a corner at x = 100 in the
    // previous frame and 110 now is expected at 120. Falls back to the current homography when
    // there is no earlier one, or when the extrapolated corners do not form a convex quad or give
    // no homography.
    Homography Predict(const TargetEntry& entry) const {
        if (!entry.hasPrevious) return entry.current;
        const TargetModel& m = *entry.model;
        const Corners now = MapRectangle(entry.current, m.baseWidth, m.baseHeight);
        const Corners before = MapRectangle(entry.previous, m.baseWidth, m.baseHeight);
        // A step this small is within the flow's reach anyway; extrapolating it would only feed the
        // measurement's own noise back into the next start (a still target would rock).
        if (MeanCornerDistance(now, before) < kStillStep) return entry.current;
        Corners ahead;
        for (std::size_t i = 0; i < 4; ++i) ahead[i] = now[i] + (now[i] - before[i]);
        if (!IsConvexQuad(ahead)) return entry.current;
        const std::optional<Homography> h = RectangleToQuad(m.baseWidth, m.baseHeight, ahead);
        return h ? *h : entry.current;
    }

    // How far the prediction moves the target's corners: the smear to expect in this frame.
    float PredictedMotion(const TargetEntry& entry, const Homography& predicted) const {
        const TargetModel& m = *entry.model;
        return MaxCornerDistance(MapRectangle(predicted, m.baseWidth, m.baseHeight),
                                 MapRectangle(entry.current, m.baseWidth, m.baseHeight));
    }

    // Follows one tracked target into this frame.
    void Track(TargetEntry& entry, const Image& frame) {
        const Homography predicted = Predict(entry);
        AlignResult aligned;
        float score = 0.0f;
        try {
            aligned = AlignTarget(frame, *entry.model, predicted, settings.align, PredictedMotion(entry, predicted),
                                  entry.templates.get());
            score = aligned.score;
        } catch (const std::exception&) {
            aligned.ok = false;
        }
        // Shifted on a miss too. With a corner at x = 100, then 110, and a prediction of 120, a
        // miss leaves previous at 110 and current at 120, so the next prediction is 130 and
        // coasting goes on at the same speed.
        entry.previous = entry.current;
        if (aligned.ok && score >= settings.trackMinScore) {
            entry.current = aligned.baseToFrame;
            entry.hasPrevious = true;
            entry.misses = 0;
            entry.measured = true;
            entry.score = score;
        } else {
            entry.current = predicted;  // coast on the motion model through the grace period
            ++entry.misses;
            entry.score = score;
        }
    }

    // Turns a detection into a find (or a recovery) once it aligns and looks right in this frame.
    bool AcceptDetection(TargetEntry& entry, const Image& frame, const Homography& detected,
                         std::vector<TrackerEvent>& found) {
        AlignResult aligned;
        float score = 0.0f;
        try {
            // A detection from the worker was made on an older frame, so it serves only as a
            // starting point and must align to this frame before it counts.
            aligned = AlignTarget(frame, *entry.model, detected, settings.align, 0.0f, entry.templates.get());
            score = aligned.score;
        } catch (const std::exception&) {
            return false;
        }
        if (!aligned.ok || score < settings.detectMinScore) return false;
        // A target still coasting is recovered without an event and its smoother goes on; a new
        // find starts the smoother afresh, so corners from before the loss do not pull on it.
        if (!entry.tracking) {
            entry.tracking = true;
            entry.smoother.Reset();
            found.push_back({TrackerEventKind::Found, entry.uid, true, {}});
        }
        entry.current = aligned.baseToFrame;
        entry.hasPrevious = false;  // no velocity across a re-detection
        entry.misses = 0;
        entry.measured = true;
        entry.score = score;
        return true;
    }

    // Worth searching for: loaded, and either not tracked or missed in this frame. It relies on
    // Track having run first, since measured is cleared at the start of each usable frame.
    bool IsCandidate(const TargetEntry& entry) const {
        return entry.load == TargetLoadState::Ready && (!entry.tracking || !entry.measured);
    }

    void DetectNow(const Image& frame, std::vector<TrackerEvent>& found) {
        DetectionImage image = MakeDetectionImage(frame, settings.detector);
        const FrameFeatures features = ExtractFrameFeatures(image, settings.detector);
        for (auto& [id, entry] : targets) {
            if (!IsCandidate(entry)) continue;
            const std::optional<Detection> d =
                MatchTarget(features, *entry.model, settings.detector, frame.width, frame.height);
            if (d) AcceptDetection(entry, frame, d->baseToFrame, found);
        }
    }

    // Takes the last search's result, then starts the next search if the worker is idle. A search
    // posted here can be used at the earliest in a later ProcessFrame call, by which time its
    // target may be gone or measured again, hence the checks on each result.
    void DetectOnWorker(const Image& frame, std::vector<TrackerEvent>& found) {
        std::optional<DetectionOutcome> outcome;
        bool inFlight = false;
        {
            std::lock_guard lock(mailbox->mutex);
            outcome.swap(mailbox->detection);
            inFlight = mailbox->detectionInFlight;
        }
        if (outcome) {
            for (const auto& [id, h] : outcome->found) {
                auto it = targets.find(id);
                if (it == targets.end() || !IsCandidate(it->second)) continue;
                AcceptDetection(it->second, frame, h, found);
            }
        }
        if (inFlight) return;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<const TargetModel>>> candidates;
        for (auto& [id, entry] : targets) {
            if (IsCandidate(entry)) candidates.emplace_back(id, entry.model);
        }
        if (candidates.empty()) return;
        // Built before the flag is raised: should this throw, the flag stays false and the next
        // frame can try again.
        auto image = std::make_shared<DetectionImage>(MakeDetectionImage(frame, settings.detector));
        {
            std::lock_guard lock(mailbox->mutex);
            mailbox->detectionInFlight = true;
        }
        // The job gets copies and shared ownership, nothing that points into this object: removing
        // a target while it runs leaves the model it is matching alive.
        detector.Post([box = mailbox, image, candidates = std::move(candidates), detectorSettings = settings.detector,
                       w = frame.width, h = frame.height] {
            DetectionOutcome result;
            try {
                const FrameFeatures features = ExtractFrameFeatures(*image, detectorSettings);
                for (const auto& [id, model] : candidates) {
                    const std::optional<Detection> d = MatchTarget(features, *model, detectorSettings, w, h);
                    if (d) result.found.emplace_back(id, d->baseToFrame);
                }
            } catch (const std::exception&) {
                result.found.clear();  // a failed search finds nothing; the next frame searches again
            }
            {
                std::lock_guard lock(box->mutex);
                box->detection = std::move(result);
                box->detectionInFlight = false;
            }
            box->changed.notify_all();
        });
    }
};

ImageTrackerCore::ImageTrackerCore(TrackerSettings settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->givenIntrinsics = impl_->settings.intrinsics;
    if (!impl_->settings.track) impl_->settings.synchronous = true;  // detection per frame is measured inline
}

ImageTrackerCore::~ImageTrackerCore() = default;

bool ImageTrackerCore::AddTarget(const std::string& uid, Image picture) {
    if (uid.empty() || impl_->Find(uid)) return false;
    const std::uint64_t id = impl_->nextId++;
    TargetEntry entry;
    entry.uid = uid;
    entry.smoother = CornerSmoother(impl_->settings.smoothing);
    impl_->targets.emplace(id, std::move(entry));
    {
        std::lock_guard lock(impl_->mailbox->mutex);
        // Counted before posting, so WaitForLoads cannot see 0 while this job waits in the queue.
        ++impl_->mailbox->pendingLoads;
    }
    impl_->loader.Post([box = impl_->mailbox, id, picture = std::move(picture), align = impl_->settings.align] {
        LoadOutcome outcome;
        outcome.id = id;
        try {
            std::optional<TargetModel> model = BuildTargetModel(picture, &outcome.error);
            if (model) {
                // Templates come first because the model is moved from on the next line, and
                // because a throw here leaves outcome.model null, which DeliverLoads reports as a
                // failed load.
                outcome.templates = PrepareAlignTemplates(*model, align);
                outcome.model = std::make_shared<const TargetModel>(std::move(*model));
            }
        } catch (const std::exception& e) {
            outcome.error = std::string("feature extraction failed: ") + e.what();
        }
        {
            std::lock_guard lock(box->mutex);
            box->loads.push_back(std::move(outcome));
            --box->pendingLoads;
        }
        box->changed.notify_all();
    });
    return true;
}

bool ImageTrackerCore::RemoveTarget(const std::string& uid) {
    for (auto it = impl_->targets.begin(); it != impl_->targets.end(); ++it) {
        if (it->second.uid != uid) continue;
        impl_->targets.erase(it);
        // Undelivered events go with the target, and no Lost is raised for one that was being
        // tracked. A load still running finishes, but DeliverLoads no longer finds its id and
        // drops the result.
        std::erase_if(impl_->pendingEvents, [&](const TrackerEvent& e) { return e.uid == uid; });
        return true;
    }
    return false;
}

bool ImageTrackerCore::HasTarget(const std::string& uid) const {
    return impl_->Find(uid) != nullptr;
}

TargetLoadState ImageTrackerCore::LoadState(const std::string& uid) const {
    const TargetEntry* entry = impl_->Find(uid);
    return entry ? entry->load : TargetLoadState::Unknown;
}

bool ImageTrackerCore::IsTracked(const std::string& uid) const {
    const TargetEntry* entry = impl_->Find(uid);
    return entry && entry->tracking;
}

std::vector<std::string> ImageTrackerCore::TargetUids() const {
    std::vector<std::string> uids;
    for (const auto& [id, entry] : impl_->targets) uids.push_back(entry.uid);
    return uids;
}

// Lets loads complete while no frames arrive. Load results come before queued Lost events.
std::vector<TrackerEvent> ImageTrackerCore::PollEvents() {
    std::vector<TrackerEvent> events;
    impl_->DeliverLoads(events);
    for (TrackerEvent& e : impl_->pendingEvents) events.push_back(std::move(e));
    impl_->pendingEvents.clear();
    return events;
}

// Waits for the jobs, not for delivery: LoadState changes only at the next PollEvents or
// ProcessFrame. Returns false on timeout and true at once with nothing pending.
bool ImageTrackerCore::WaitForLoads(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mailbox->mutex);
    return impl_->mailbox->changed.wait_for(lock, timeout, [&] { return impl_->mailbox->pendingLoads == 0; });
}

// True at once when no search is running. The result itself is not applied here; it waits for the
// next usable frame given to ProcessFrame.
bool ImageTrackerCore::WaitForDetection(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mailbox->mutex);
    return impl_->mailbox->changed.wait_for(lock, timeout, [&] { return !impl_->mailbox->detectionInFlight; });
}

// The order matters: loads first, so a target finished since the last frame can be found in this
// one; then the camera, which may drop tracking; then tracking, whose misses decide what detection
// searches for; then losses, and last the poses of what is still tracked.
FrameReport ImageTrackerCore::ProcessFrame(const Image& frame) {
    Impl& s = *impl_;
    FrameReport report;
    report.frame = s.frameIndex++;
    s.DeliverLoads(report.events);
    // An unusable frame counts no misses and leaves tracking as it was, but its report lists no
    // tracked targets.
    if (frame.Empty() || !frame.Consistent()) {
        for (TrackerEvent& e : s.pendingEvents) report.events.push_back(std::move(e));
        s.pendingEvents.clear();
        return report;
    }
    s.UpdateCamera(frame);
    // Taken after UpdateCamera, so that losses caused by a size change are reported with this
    // frame.
    std::vector<TrackerEvent> lost = std::move(s.pendingEvents);
    s.pendingEvents.clear();
    std::vector<TrackerEvent> found;

    for (auto& [id, entry] : s.targets) entry.measured = false;
    const Clock::time_point trackStart = Clock::now();
    if (s.settings.track) {
        for (auto& [id, entry] : s.targets) {
            if (entry.tracking && entry.load == TargetLoadState::Ready) s.Track(entry, frame);
        }
    }
    report.trackMs = MillisecondsSince(trackStart);

    const Clock::time_point detectStart = Clock::now();
    const bool anyCandidate =
        std::any_of(s.targets.begin(), s.targets.end(), [&](const auto& kv) { return s.IsCandidate(kv.second); });
    if (s.settings.synchronous) {
        if (anyCandidate) {
            report.detectionRan = true;
            try {
                s.DetectNow(frame, found);
            } catch (const std::exception&) {
                // A failed search finds nothing; the next frame searches again.
            }
        }
        // Without frame-to-frame tracking Track did not run, so misses are counted here, one per
        // frame without an accepted detection.
        if (!s.settings.track) {
            for (auto& [id, entry] : s.targets) {
                if (entry.tracking && !entry.measured) ++entry.misses;
            }
        }
    } else {
        try {
            s.DetectOnWorker(frame, found);
        } catch (const std::exception&) {
            // As above: nothing found in this frame.
        }
    }
    report.detectMs = MillisecondsSince(detectStart);

    for (auto& [id, entry] : s.targets) {
        // With lostAfterFrames at 3, the first two misses in a row still report a coasting target
        // and the third ends it. This runs after detection, so a recovery in this frame has
        // already set misses to 0.
        if (!entry.tracking || entry.misses < s.settings.lostAfterFrames) continue;
        entry.tracking = false;
        entry.misses = 0;
        entry.hasPrevious = false;
        lost.push_back({TrackerEventKind::Lost, entry.uid, true, {}});
    }

    for (auto& [id, entry] : s.targets) {
        if (!entry.tracking) continue;
        TrackedTarget t;
        t.uid = entry.uid;
        t.measuredCorners = MapRectangle(entry.current, entry.model->baseWidth, entry.model->baseHeight);
        // Only the reported corners and the pose made from them are smoothed; the next prediction
        // starts from the unsmoothed entry.current.
        t.corners = entry.smoother.Filter(t.measuredCorners);
        t.coasting = !entry.measured;
        t.score = entry.score;
        const double aspect = static_cast<double>(entry.model->pictureHeight) / entry.model->pictureWidth;
        try {
            t.cameraFromTarget = PoseFromCorners(t.corners, aspect, s.intrinsics, s.settings.targetWidth);
        } catch (const std::exception&) {
            // A pose that cannot be computed does not cost the target its tracking; it is reported
            // with its corners only.
            t.cameraFromTarget.reset();
        }
        report.tracked.push_back(std::move(t));
    }
    // Lost goes before found: after a size change one target can be dropped and found again in the
    // same frame, and the receiver must end on Found.
    for (TrackerEvent& e : lost) report.events.push_back(std::move(e));
    for (TrackerEvent& e : found) report.events.push_back(std::move(e));
    return report;
}

void ImageTrackerCore::ResetTracking() {
    impl_->DropAllTracking();
}

const TrackerSettings& ImageTrackerCore::Settings() const {
    return impl_->settings;
}

CameraIntrinsics ImageTrackerCore::Intrinsics() const {
    return impl_->intrinsics;
}

void ImageTrackerCore::SetIntrinsics(const CameraIntrinsics& intrinsics) {
    impl_->givenIntrinsics = intrinsics;
    // Before the first frame there is no size to scale to; UpdateCamera does it when that frame
    // arrives.
    if (impl_->frameSize.width > 0)
        impl_->intrinsics = intrinsics.ScaledTo(impl_->frameSize.width, impl_->frameSize.height);
}

}  // namespace ar
