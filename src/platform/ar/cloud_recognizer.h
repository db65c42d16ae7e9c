// The cloud recogniser component: sends camera frames to the recognition service and reports results.
#pragma once

// Supports:
//  [x] start on activation (needs ArSdk initialised and a service configuration), stop on deactivation
//  [x] queries of the session's current frame, downscaled (longest side 640 px) and sent as JPEG, signed
//      with HMAC-SHA256 over the recognition protocol's canonical string; the API secret never travels
//  [x] at most one query in flight and at most one query per `minIntervalSeconds` of scene time
//  [x] frugal while the tracker follows a marker with a good pose: the marker's region is blanked out of
//      the picture sent, and a query goes out only every `trackedIntervalSeconds`, or after
//      `changedViewIntervalSeconds` when the view around the marker changed (something new may be in it);
//      the normal rate is back in the first frame the tracker no longer follows it
//  [x] a fallback (recognition on the device) asked on the query thread whenever the service does not
//      answer (no connection, time-outs, 5xx, 4xx, 429); its targets are delivered like the service's and
//      isOffline() says so; with a fallback the recogniser also starts without a service configuration
//  [x] answers read into a status and image targets (uid, name, decoded marker picture); answers above
//      8 MB, pictures above 4 MB and pictures whose header announces more than 4096 x 4096 pixels are
//      protocol errors (checked before decoding); a picture is kept at most 1024 px on its longer side,
//      decoded on the query thread (a JPEG straight at a reduced scale), so the main thread only moves it
// Threads: the HTTP exchange, JPEG encoding and picture decoding run on one background thread per query;
// everything else, and every CloudRecognition raise, happens on the main thread inside Step().
// Lifetimes: destroying the component aborts a query in flight and joins its thread, which stops within
// about a second at worst (it touches only its own copies); no callback reaches a destroyed component.
// Log lines name statuses only, never the key or the secret.

#include "platform/ar/ar_session.h"
#include "platform/ar/fallback_recognizer.h"
#include "platform/ar/image_target.h"
#include "platform/ar/image_tracker.h"
#include "platform/runtime/component.h"
#include "platform/runtime/event.h"
#include "platform/runtime/ref.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ar {

enum class CloudStatus { FoundTargets, NoTargetsFound, Reconnecting, ProtocolError, ExceededLimit };
const char* ToString(CloudStatus status);

// The service configuration: four texts. apiSecret signs requests and never travels or reaches a log.
struct CloudServiceConfig {
    std::string serverAddress;
    std::string apiKey;
    std::string apiSecret;
    std::string appId;
};

// What the recogniser has sent since it was created.
struct CloudTraffic {
    std::uint64_t queries = 0;  // queries started
    std::uint64_t bytes = 0;    // picture bytes of the queries answered or failed so far
};

// Starts when its object becomes active (it takes the configuration, and needs ArSdk initialised, at that
// moment) and stops when deactivated. While started it sends downscaled camera frames at a bounded rate;
// results reach CloudRecognition on the main thread, in the frame loop's AR step. Main thread only.
class CloudRecognizer : public orbisto::rt::Component {
public:
    // The session whose current frame is sent.
    orbisto::rt::Ref<ArSession> session;
    // Where the followed markers are; none: every query is sent whole at the normal rate.
    orbisto::rt::Ref<ImageTracker> tracker;
    // Shortest scene time between the starts of two queries.
    double minIntervalSeconds = 0.5;
    // While a marker is followed with a good pose: the interval for an unchanged view, and for a view
    // that changed around the marker.
    double trackedIntervalSeconds = 3.0;
    double changedViewIntervalSeconds = 1.0;
    // False: query at the normal rate with nothing blanked even while a marker is followed (comparisons).
    bool frugal = true;
    // Asked when the service does not answer; none: such a query only reports the service's status.
    std::shared_ptr<const FallbackRecognizer> fallback;

    CloudRecognizer();
    ~CloudRecognizer() override;

    void SetServiceConfig(CloudServiceConfig config);
    bool hasServiceConfig() const;
    bool isStarted() const;

    orbisto::rt::Event<CloudStatus, const std::vector<ImageTargetPtr>&> CloudRecognition;

    // Hands one result to the subscribers (the AR step calls it; tests may too).
    void DeliverResult(CloudStatus status, const std::vector<ImageTargetPtr>& targets);

    // The AR per-frame step, once per frame after the session took its frame: delivers a finished
    // result and starts the next query when one is due.
    void Step();
    // A query was sent and its result has not been delivered yet.
    bool queryInFlight() const;
    // The answer of the query in flight has arrived and waits for the next Step().
    bool resultWaiting() const;
    // Scene seconds since the query in flight started; 0 when none is in flight.
    double queryAgeSeconds() const;
    // The status of the latest result delivered since the last start; none before the first.
    std::optional<CloudStatus> lastStatus() const;
    // The latest result delivered came from the fallback, not from the service.
    bool isOffline() const;
    const CloudTraffic& traffic() const;

    struct Impl;

protected:
    void OnEnable() override;
    void OnDisable() override;

private:
    std::unique_ptr<Impl> impl_;
};

// How the query thread reads the body of a 200 answer: the status it comes to, the targets it decoded and,
// for a malformed answer, why. For fuzzing the answer reading without a server.
struct AnswerReading {
    CloudStatus status = CloudStatus::ProtocolError;
    std::size_t targets = 0;
    std::string problem;
};
AnswerReading ReadRecognitionAnswer(const std::string& body);

}  // namespace ar
