// Cloud recogniser component: start and stop, signed queries on a background thread, result delivery.
#include "platform/ar/cloud_recognizer.h"

#include "platform/ar/ar_sdk.h"
#include "platform/ar/picture_header.h"
#include "wire/recognition_protocol.h"
#include "platform/json/base64.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace ar {

namespace protocol = orbisto::wire;
using orbisto::rt::Log;

const char* ToString(CloudStatus status) {
    switch (status) {
        case CloudStatus::FoundTargets:
            return "FoundTargets";
        case CloudStatus::NoTargetsFound:
            return "NoTargetsFound";
        case CloudStatus::Reconnecting:
            return "Reconnecting";
        case CloudStatus::ProtocolError:
            return "ProtocolError";
        case CloudStatus::ExceededLimit:
            return "ExceededLimit";
    }
    return "Unknown";
}

namespace {

// Measured on real-photo camera views (bench/README.md, recognition): at 640 px no marker at 15 % of
// the frame width is found and 73 % of all views; at 1280 px all at 15 % and 94 %, for 92 KB a query.
constexpr int kQueryLongestSide = 1280;
constexpr int kJpegQuality = 85;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTotalTimeoutSeconds = 30;
constexpr std::size_t kMaxAnswerBytes = 8u * 1024u * 1024u;  // five marker pictures in Base64, with room
// A target picture: at most this many bytes, kept at most this long on its longer side (the tracker
// detects markers in camera frames of 720 rows; a larger picture would cost memory and main-thread
// copies for nothing).
constexpr std::size_t kMaxTargetPictureBytes = 4u * 1024u * 1024u;
constexpr int kTargetLongestSide = 1024;

// Telling a changed view from an unchanged one: grey thumbnails, cells that moved by more than a few grey
// levels (camera noise averages out at this size; a new picture in view does not).
constexpr int kThumbWidth = 32;
constexpr int kThumbHeight = 24;
constexpr int kChangedCellLevels = 10;
constexpr double kChangedViewShare = 0.02;
// A followed marker is blanked a little beyond its corners, so its edges do not reach the service either.
constexpr float kBlankGrowth = 1.08f;
constexpr int kBlankGrey = 128;

// A decoded target, built on the worker; the ImageTarget itself is made on the main thread.
struct TargetData {
    std::string uid;
    std::string name;
    Image image;
};

struct QueryResult {
    CloudStatus status = CloudStatus::Reconnecting;
    std::vector<TargetData> targets;
    std::string problem;        // a short reason for the log, without credentials; empty on success
    std::size_t sentBytes = 0;  // of the picture sent
    std::optional<CloudStatus> offlineStatus;  // set when the fallback answered in the service's place
};

// What the query thread hands back to the main thread.
struct Exchange {
    mutable std::mutex mutex;
    std::optional<QueryResult> result;
    bool Finished() const {
        std::lock_guard lock(mutex);
        return result.has_value();
    }
};

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            Log::Error("Cloud recogniser: curl_global_init failed");
        }
    });
}

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return protocol::ToLowerHex(digest, sizeof digest);
}

std::optional<std::string> HmacSha256Hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    static const unsigned char kEmpty = 0;  // HMAC wants a non-null key pointer even for an empty key
    const void* keyData = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    if (HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size) == nullptr) {
        return std::nullopt;
    }
    return protocol::ToLowerHex(digest, size);
}

// The frame, longest side at most kQueryLongestSide, as JPEG bytes; empty when it cannot be encoded.
std::string EncodeQueryFrame(const Image& frame) {
    const Image rgb = frame.format == PixelFormat::Rgb8 ? frame : ConvertImage(frame, PixelFormat::Rgb8);
    if (rgb.Empty() || !rgb.Consistent()) return {};
    try {
        const cv::Mat view(rgb.height, rgb.width, CV_8UC3, const_cast<std::uint8_t*>(rgb.pixels.data()),
                           static_cast<std::size_t>(rgb.Stride()));
        cv::Mat scaled;
        const int longest = std::max(rgb.width, rgb.height);
        if (longest > kQueryLongestSide) {
            const double scale = static_cast<double>(kQueryLongestSide) / longest;
            const cv::Size size(std::max(1, static_cast<int>(std::lround(rgb.width * scale))),
                                std::max(1, static_cast<int>(std::lround(rgb.height * scale))));
            cv::resize(view, scaled, size, 0, 0, cv::INTER_AREA);
        } else {
            scaled = view;
        }
        cv::Mat bgr;
        cv::cvtColor(scaled, bgr, cv::COLOR_RGB2BGR);
        std::vector<uchar> bytes;
        if (!cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality})) return {};
        return std::string(bytes.begin(), bytes.end());
    } catch (const cv::Exception&) {
        return {};
    }
}

// The scale factor (1, 2, 4 or 8) a JPEG can be decoded at directly while keeping at least the longest
// side targets are kept at; 1 for other formats.
int JpegReduction(const std::vector<std::uint8_t>& bytes, FrameSize size) {
    const bool jpeg = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
    const int longest = std::max(size.width, size.height);
    int factor = 1;
    while (jpeg && factor < 8 && longest / (factor * 2) >= kTargetLongestSide) factor *= 2;
    return factor;
}

// A marker picture file (PNG or JPEG bytes) as an Rgb8 image, longest side at most kTargetLongestSide;
// none when it does not decode. Bytes and the pixels the header announces are checked before decoding.
std::optional<Image> DecodePicture(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > kMaxTargetPictureBytes) return std::nullopt;
    const auto size = ReadPictureSize(bytes);
    if (!size || !IsDecodableSize(*size)) return std::nullopt;
    try {
        const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
        int flags = cv::IMREAD_COLOR;
        switch (JpegReduction(bytes, *size)) {
            case 2:
                flags = cv::IMREAD_REDUCED_COLOR_2;
                break;
            case 4:
                flags = cv::IMREAD_REDUCED_COLOR_4;
                break;
            case 8:
                flags = cv::IMREAD_REDUCED_COLOR_8;
                break;
            default:
                break;
        }
        cv::Mat bgr = cv::imdecode(encoded, flags);
        if (bgr.empty() || bgr.type() != CV_8UC3) return std::nullopt;
        const int longest = std::max(bgr.cols, bgr.rows);
        if (longest > kTargetLongestSide) {
            const double scale = static_cast<double>(kTargetLongestSide) / longest;
            cv::Mat scaled;
            cv::resize(bgr, scaled, cv::Size(std::max(1, static_cast<int>(std::lround(bgr.cols * scale))),
                                             std::max(1, static_cast<int>(std::lround(bgr.rows * scale)))),
                       0, 0, cv::INTER_AREA);
            bgr = std::move(scaled);
        }
        Image image = Image::Make(bgr.cols, bgr.rows, PixelFormat::Rgb8);
        cv::Mat rgb(image.height, image.width, CV_8UC3, image.pixels.data(), static_cast<std::size_t>(image.Stride()));
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);  // straight into the image's own pixels
        return image;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

// A marker's quad grown about its centre, in the pixels of a picture scaled by (sx, sy) from the camera frame.
std::vector<cv::Point> BlankPolygon(const Corners& corners, float sx, float sy) {
    glm::vec2 centre(0.0f);
    for (const glm::vec2& c : corners) centre += c * 0.25f;
    std::vector<cv::Point> polygon;
    for (const glm::vec2& c : corners) {
        const glm::vec2 p = centre + (c - centre) * kBlankGrowth;
        polygon.emplace_back(static_cast<int>(std::lround(p.x * sx)), static_cast<int>(std::lround(p.y * sy)));
    }
    return polygon;
}

void BlankRegions(cv::Mat& picture, const std::vector<Corners>& regions, float sx, float sy) {
    for (const Corners& corners : regions) {
        const std::vector<cv::Point> polygon = BlankPolygon(corners, sx, sy);
        cv::fillConvexPoly(picture, polygon, cv::Scalar::all(kBlankGrey));
    }
}

// The picture to send: the camera frame as Rgb8 with the followed markers blanked out.
Image BlankedQueryFrame(const Image& frame, const std::vector<Corners>& regions) {
    Image rgb = frame.format == PixelFormat::Rgb8 ? frame : ConvertImage(frame, PixelFormat::Rgb8);
    if (regions.empty() || rgb.Empty() || !rgb.Consistent()) return rgb;
    try {
        cv::Mat view(rgb.height, rgb.width, CV_8UC3, rgb.pixels.data(), static_cast<std::size_t>(rgb.Stride()));
        BlankRegions(view, regions, 1.0f, 1.0f);
    } catch (const cv::Exception&) {
        return {};  // not sent: the marker must not travel unblanked
    }
    return rgb;
}

// A small grey picture of the whole view; empty when the frame cannot be read.
cv::Mat ViewThumbnail(const Image& frame) {
    const Image grey = frame.format == PixelFormat::Gray8 ? frame : ConvertImage(frame, PixelFormat::Gray8);
    if (grey.Empty() || !grey.Consistent()) return {};
    try {
        const cv::Mat view(grey.height, grey.width, CV_8UC1, const_cast<std::uint8_t*>(grey.pixels.data()),
                           static_cast<std::size_t>(grey.Stride()));
        cv::Mat thumb;
        cv::resize(view, thumb, cv::Size(kThumbWidth, kThumbHeight), 0, 0, cv::INTER_AREA);
        return thumb;
    } catch (const cv::Exception&) {
        return {};
    }
}

// Whether two views differ outside the markers followed in either; a missing thumbnail counts as changed.
bool ViewChanged(const cv::Mat& before, const cv::Mat& now, const std::vector<Corners>& regions, int frameWidth,
                 int frameHeight) {
    if (before.empty() || now.empty() || before.size() != now.size() || frameWidth <= 0 || frameHeight <= 0)
        return true;
    try {
        cv::Mat a = before.clone(), b = now.clone();
        const float sx = static_cast<float>(kThumbWidth) / static_cast<float>(frameWidth);
        const float sy = static_cast<float>(kThumbHeight) / static_cast<float>(frameHeight);
        BlankRegions(a, regions, sx, sy);
        BlankRegions(b, regions, sx, sy);
        cv::Mat difference;
        cv::absdiff(a, b, difference);
        const int changed = cv::countNonZero(difference > kChangedCellLevels);
        return changed > static_cast<int>(kChangedViewShare * kThumbWidth * kThumbHeight);
    } catch (const cv::Exception&) {
        return true;
    }
}

QueryResult Malformed(std::string problem) {
    return QueryResult{CloudStatus::ProtocolError, {}, std::move(problem)};
}

// Reads a 200 answer; any deviation from the protocol makes the whole answer a protocol error.
QueryResult ReadFoundAnswer(const std::string& body, const std::stop_token& stop) {
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return Malformed("the answer is not a JSON object");
    const auto status = answer.find(protocol::kKeyStatus);
    const auto list = answer.find(protocol::kKeyTargets);
    if (status == answer.end() || !status->is_string() || list == answer.end() || !list->is_array()) {
        return Malformed("the answer lacks its status or target list");
    }
    const std::string& statusText = status->get_ref<const std::string&>();
    if (statusText != protocol::kStatusFound && statusText != protocol::kStatusNone) {
        return Malformed("the answer has an unknown status");
    }
    QueryResult result;
    for (const nlohmann::json& entry : *list) {
        if (result.targets.size() >= protocol::kMaxTargets) break;
        if (stop.stop_requested()) return QueryResult{CloudStatus::Reconnecting, {}, "stopped"};
        if (!entry.is_object()) return Malformed("a target is not a JSON object");
        const auto uid = entry.find(protocol::kKeyUid);
        const auto name = entry.find(protocol::kKeyName);
        const auto image = entry.find(protocol::kKeyImage);
        if (uid == entry.end() || !uid->is_string() || uid->get_ref<const std::string&>().empty() ||
            name == entry.end() || !name->is_string() || image == entry.end() || !image->is_string()) {
            return Malformed("a target lacks its uid, name or image");
        }
        const std::string& encoded = image->get_ref<const std::string&>();
        if (encoded.size() / 4 * 3 > kMaxTargetPictureBytes + 3) return Malformed("a target image is too large");
        const auto bytes = orbisto::text::Base64Decode(encoded);
        if (!bytes) return Malformed("a target image is not Base64");
        auto picture = DecodePicture(*bytes);
        if (!picture) return Malformed("a target image is not a PNG or JPEG picture of a usable size");
        result.targets.push_back({uid->get<std::string>(), name->get<std::string>(), std::move(*picture)});
    }
    const bool found = statusText == protocol::kStatusFound;
    if (found != !result.targets.empty()) return Malformed("the answer status does not match its targets");
    result.status = found ? CloudStatus::FoundTargets : CloudStatus::NoTargetsFound;
    return result;
}

CloudStatus StatusOf(protocol::AnswerKind kind) {
    switch (kind) {
        case protocol::AnswerKind::TargetsFound:
            return CloudStatus::FoundTargets;
        case protocol::AnswerKind::NoTargetsFound:
            return CloudStatus::NoTargetsFound;
        case protocol::AnswerKind::Reconnecting:
            return CloudStatus::Reconnecting;
        case protocol::AnswerKind::ProtocolError:
            return CloudStatus::ProtocolError;
        case protocol::AnswerKind::AccessLimitReached:
            return CloudStatus::ExceededLimit;
    }
    return CloudStatus::ProtocolError;
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    std::string answer;
    bool tooLarge = false;
    std::stop_token stop;
};

std::size_t CollectAnswer(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.answer.size() + bytes > kMaxAnswerBytes) {
        transfer.tooLarge = true;
        return 0;  // aborts the transfer
    }
    transfer.answer.append(data, bytes);
    return bytes;
}

int CheckStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// One query, start to end, on the query thread.
QueryResult RunQuery(const std::string& body, const CloudServiceConfig& config, std::stop_token stop) {
    if (body.empty()) return QueryResult{CloudStatus::Reconnecting, {}, "the camera frame could not be encoded"};
    const std::string bodyHash = Sha256Hex(body);
    const std::string timestamp = protocol::FormatTimestamp(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The service refuses a nonce it has seen before (replay protection); a fresh one per query lets a
    // still camera send the same picture twice in one second.
    unsigned char random[protocol::kNonceBytes];
    if (RAND_bytes(random, sizeof random) != 1)
        return QueryResult{CloudStatus::ProtocolError, {}, "the query could not be signed"};
    const std::string nonce = protocol::ToLowerHex(random, sizeof random);
    const std::string message =
        protocol::CanonicalString(protocol::kQueryMethod, protocol::kQueryPath, timestamp, nonce, bodyHash);
    const auto signature = HmacSha256Hex(config.apiSecret, message);
    if (!signature) return QueryResult{CloudStatus::ProtocolError, {}, "the query could not be signed"};

    const std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) return QueryResult{CloudStatus::Reconnecting, {}, "no HTTP handle"};
    std::unique_ptr<curl_slist, SlistCleanup> headers;
    auto addHeader = [&headers](std::string_view name, std::string_view value) {
        const std::string line = std::string(name) + ": " + std::string(value);
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return false;
        headers.release();
        headers.reset(grown);
        return true;
    };
    const bool headersOk =
        addHeader("Content-Type", protocol::kContentTypeJpeg) && addHeader(protocol::kHeaderAppId, config.appId) &&
        addHeader(protocol::kHeaderApiKey, config.apiKey) && addHeader(protocol::kHeaderTimestamp, timestamp) &&
        addHeader(protocol::kHeaderNonce, nonce) && addHeader(protocol::kHeaderSignature, *signature) &&
        addHeader("Expect", "");
    if (!headersOk) return QueryResult{CloudStatus::Reconnecting, {}, "out of memory for the request headers"};

    Transfer transfer;
    transfer.stop = stop;
    const std::string url = protocol::QueryUrl(config.serverAddress);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectAnswer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CheckStop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
    const CURLcode code = curl_easy_perform(h);
    if (transfer.tooLarge) return Malformed("the answer is too large");
    if (code != CURLE_OK) {
        return QueryResult{CloudStatus::Reconnecting, {}, std::string("no answer (") + curl_easy_strerror(code) + ")"};
    }
    long httpStatus = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &httpStatus);
    if (httpStatus == 200) return ReadFoundAnswer(transfer.answer, stop);
    const CloudStatus status = StatusOf(protocol::ClassifyAnswer(static_cast<int>(httpStatus), 0));
    return QueryResult{status, {}, "HTTP " + std::to_string(httpStatus)};
}

// The service did not answer the query: the fallback recognises the same picture, and its targets stand
// for the service's. The service's status and problem stay for the log.
void AskFallback(const FallbackRecognizer& fallback, const std::string& body, QueryResult& result,
                 const std::stop_token& stop) {
    const bool answered = result.status == CloudStatus::FoundTargets || result.status == CloudStatus::NoTargetsFound;
    if (answered || body.empty() || stop.stop_requested()) return;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    std::vector<TargetData> targets;
    for (FallbackTarget& found : fallback.Recognize(bytes)) {
        if (targets.size() >= protocol::kMaxTargets || stop.stop_requested()) break;
        auto picture = DecodePicture(found.picture);
        if (!picture) continue;  // a pack checks its pictures on load; one that fails here is left out
        targets.push_back({std::move(found.uid), std::move(found.name), std::move(*picture)});
    }
    result.offlineStatus = targets.empty() ? CloudStatus::NoTargetsFound : CloudStatus::FoundTargets;
    result.targets = std::move(targets);
}

}  // namespace

AnswerReading ReadRecognitionAnswer(const std::string& body) {
    QueryResult result = ReadFoundAnswer(body, std::stop_token{});
    return {result.status, result.targets.size(), std::move(result.problem)};
}

struct CloudRecognizer::Impl {
    CloudServiceConfig config;
    bool hasConfig = false;
    bool started = false;
    double lastQueryTime = -std::numeric_limits<double>::infinity();
    std::uint64_t generation = 0;        // bumped on every start: answers of an earlier run are dropped
    std::uint64_t queryGeneration = 0;   // the run the query in flight belongs to
    std::shared_ptr<Exchange> exchange;  // the query in flight, until its result is taken
    std::string lastProblem;             // a streak of the same failure is logged once
    std::optional<CloudStatus> lastStatus;
    bool offline = false;
    CloudTraffic traffic;
    // The view of the latest query and the markers followed in it, to tell whether the view changed since.
    cv::Mat sentThumb;
    std::vector<Corners> sentRegions;
    std::jthread thread;  // last: stopped and joined before the state above goes
};

CloudRecognizer::CloudRecognizer() : impl_(std::make_unique<Impl>()) {}
// The query thread is told to stop and joined (the jthread in Impl): every stage of a query ends soon
// after a stop request (the transfer at its next progress call, decoding at the next picture, which the
// caps keep small). A thread left running would go on using libcurl, OpenSSL and OpenCV after the
// component, and at process exit while their static state is torn down.
CloudRecognizer::~CloudRecognizer() = default;

void CloudRecognizer::SetServiceConfig(CloudServiceConfig config) {
    impl_->config = std::move(config);
    impl_->hasConfig = true;
}

bool CloudRecognizer::hasServiceConfig() const {
    return impl_->hasConfig;
}
bool CloudRecognizer::isStarted() const {
    return impl_->started;
}
bool CloudRecognizer::queryInFlight() const {
    return impl_->exchange != nullptr;
}
bool CloudRecognizer::resultWaiting() const {
    return impl_->exchange && impl_->exchange->Finished();
}
double CloudRecognizer::queryAgeSeconds() const {
    return impl_->exchange ? scene().time() - impl_->lastQueryTime : 0.0;
}
std::optional<CloudStatus> CloudRecognizer::lastStatus() const {
    return impl_->lastStatus;
}
bool CloudRecognizer::isOffline() const {
    return impl_->offline;
}
const CloudTraffic& CloudRecognizer::traffic() const {
    return impl_->traffic;
}

void CloudRecognizer::OnEnable() {
    if (!ArSdk::initialized() || (!impl_->hasConfig && !fallback)) {
        Log::Error("Cloud recogniser: cannot start without an initialised AR layer and a service configuration");
        return;
    }
    InitCurlOnce();
    impl_->started = true;
    ++impl_->generation;
    impl_->lastQueryTime = -std::numeric_limits<double>::infinity();
    impl_->lastProblem.clear();
    impl_->lastStatus.reset();
    impl_->offline = false;
    impl_->sentThumb = cv::Mat();
    impl_->sentRegions.clear();
    Log::Info(impl_->hasConfig ? "Cloud recogniser: started" : "Cloud recogniser: started without the service");
}

void CloudRecognizer::OnDisable() {
    if (!impl_->started) return;
    impl_->started = false;
    impl_->thread.request_stop();  // the query in flight ends soon; its result is dropped
    Log::Info("Cloud recogniser: stopped");
}

void CloudRecognizer::DeliverResult(CloudStatus status, const std::vector<ImageTargetPtr>& targets) {
    CloudRecognition.Raise(status, targets);
}

void CloudRecognizer::Step() {
    Impl& s = *impl_;
    if (s.exchange && s.exchange->Finished()) {
        std::optional<QueryResult> result;
        {
            std::lock_guard lock(s.exchange->mutex);
            result = std::move(s.exchange->result);
        }
        s.exchange.reset();
        if (s.thread.joinable()) s.thread.join();  // the thread is past its last statement
        if (result) s.traffic.bytes += result->sentBytes;
        if (s.started && s.queryGeneration == s.generation && result) {
            if (!result->problem.empty()) {
                if (result->problem != s.lastProblem) {
                    Log::Error(std::string("Cloud recogniser: ") + ToString(result->status) + ": " + result->problem);
                }
            } else if (!s.lastProblem.empty()) {
                Log::Info(std::string("Cloud recogniser: ") + ToString(result->status));
            }
            s.lastProblem = result->problem;
            s.lastStatus = result->offlineStatus.value_or(result->status);
            s.offline = result->offlineStatus.has_value();
            std::vector<ImageTargetPtr> targets;
            targets.reserve(result->targets.size());
            for (TargetData& t : result->targets) {
                targets.push_back(
                    std::make_shared<ImageTarget>(std::move(t.uid), std::move(t.name), std::move(t.image)));
            }
            DeliverResult(*s.lastStatus, targets);
        }
    }
    if (!s.started || s.exchange || !session.exists()) return;
    const CameraFrame* frame = session->currentFrame();
    if (frame == nullptr || frame->image.Empty()) return;
    const double now = scene().time();
    if (now - s.lastQueryTime < minIntervalSeconds) return;
    // Markers the tracker follows well are known already: leave them out and ask less often.
    std::vector<Corners> followed;
    if (frugal && tracker.exists()) {
        for (const TrackedRegion& region : tracker->trackedRegions()) {
            if (region.goodPose) followed.push_back(region.corners);
        }
    }
    cv::Mat thumb;
    if (!followed.empty()) {
        const double since = now - s.lastQueryTime;
        if (since < changedViewIntervalSeconds) return;
        thumb = ViewThumbnail(frame->image);
        if (since < trackedIntervalSeconds) {
            std::vector<Corners> either = followed;
            either.insert(either.end(), s.sentRegions.begin(), s.sentRegions.end());
            if (!ViewChanged(s.sentThumb, thumb, either, frame->image.width, frame->image.height)) return;
        }
    } else if (frugal && tracker.exists()) {
        thumb = ViewThumbnail(frame->image);
    }
    s.sentThumb = thumb;
    s.sentRegions = followed;
    s.lastQueryTime = now;
    s.queryGeneration = s.generation;
    ++s.traffic.queries;
    auto exchange = std::make_shared<Exchange>();
    s.exchange = exchange;
    // The thread owns copies of everything it reads; it touches this component through nothing.
    s.thread = std::jthread(
        [exchange, image = frame->image, followed = std::move(followed), config = s.config, hasConfig = s.hasConfig,
         fallback = fallback](std::stop_token stop) {
            const std::string body = EncodeQueryFrame(BlankedQueryFrame(image, followed));
            QueryResult result = hasConfig ? RunQuery(body, config, stop)
                                           : QueryResult{CloudStatus::Reconnecting, {}, "no service configuration yet"};
            if (fallback) AskFallback(*fallback, body, result, stop);
            result.sentBytes = body.size();
            std::lock_guard lock(exchange->mutex);
            exchange->result = std::move(result);
        });
}

}  // namespace ar
