// The HTTP back end: content endpoints and the recognition service over one data directory.
#include "server/service/orbisto_server.h"

#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <fstream>
#include <sys/stat.h>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "wire/marker_pack.h"
#include "wire/recognition_protocol.h"
#include "wire/content_service.h"
#include "server/admin/admin_api.h"
#include "server/admin/admin_routes.h"
#include "server/http/byte_ranges.h"
#include "server/admin/console_files.h"
#include "server/common/crypto.h"
#include "server/http/http_server.h"
#include "server/service/decode_budget.h"
#include "server/service/media_files.h"
#include "recognition/image_probe.h"
#include "server/common/log.h"
#include "server/intake/marker_registry.h"
#include "server/service/marker_pack_builder.h"
#include "server/service/marker_pack_endpoint.h"
#include "server/store/marker_watch.h"
#include "recognition/recognition_index.h"
#include "server/service/request_auth.h"
#include "server/http/request_policy.h"
#include "server/store/store.h"
#include "server/service/wire_forms.h"

namespace orbisto::server {
namespace {

namespace protocol = wire;
namespace fs = std::filesystem;

const std::string kMarkerContentPath = "/" + std::string(wire::kMarkerContentPath);
const std::string kConfigPath = "/" + std::string(wire::kConfigPath);
const std::string kRedirectPath = "/" + std::string(wire::kRedirectPath);
const std::string kScanPath = "/" + std::string(wire::kScanCountPath);
constexpr const char* kMediaPrefix = "/media/";
// Content requests carry no body worth the name.
constexpr std::uint64_t kMaxSmallBody = 16 * 1024;
// How long a query waits for decoding memory that others hold.
constexpr std::chrono::milliseconds kDecodeWait{2000};
// How long a request waits for its turn on the database before it is answered 503.
constexpr std::chrono::milliseconds kDatabaseWait{500};

HttpResponse DatabaseUnavailable() {
    HttpResponse res = HttpResponse::Json(503, ErrorJson("the server cannot reach its database, try again later"));
    res.SetHeader("Retry-After", "1");
    return res;
}

std::string ProtocolError(std::string_view reason) {
    return nlohmann::json{{std::string(protocol::kKeyError), std::string(reason)}}.dump();
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view MimeOfMedia(std::string_view name) {
    auto ends = [&](std::string_view ext) {
        return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
    };
    if (ends(".mp4") || ends(".m4v")) return "video/mp4";
    if (ends(".webm")) return "video/webm";
    if (ends(".mkv")) return "video/x-matroska";
    if (ends(".mov")) return "video/quicktime";
    return "application/octet-stream";
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in && !in.eof()) return std::nullopt;
    return std::move(buffer).str();
}

// The media type of a query body without its parameters, lower case.
std::string BareMediaType(std::string value) {
    value = value.substr(0, value.find(';'));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

}  // namespace

struct OrbistoServer::Impl {
    ServeOptions options;
    std::string base_url;
    std::unique_ptr<HttpServer> http;
    bool started = false;
    bool stopped = false;
    std::mutex lifecycle_mutex;

    std::timed_mutex store_mutex;  // the store is one connection; requests take turns
    int nonces_since_purge = 0;  // guarded by store_mutex
    std::optional<Store> store;
    std::unique_ptr<RequestAuthenticator> auth;
    Credentials credentials;

    mutable std::mutex index_mutex;
    std::shared_ptr<recognition::RecognitionIndex> index;  // adds and removes are safe beside queries

    std::unique_ptr<AdminApi> admin;
    std::unique_ptr<DecodeBudget> decode_budget;
    std::unique_ptr<MediaFiles> media;
    std::unique_ptr<MarkerPackBuilder> pack;

    // Last member: stopped first, before anything its callback uses goes away.
    std::unique_ptr<MarkerWatch> watch;

    std::shared_ptr<recognition::RecognitionIndex> CurrentIndex() const {
        std::lock_guard lock(index_mutex);
        return index;
    }

    bool LoadIndex(std::string* error);
    void FollowChanges(const std::vector<MarkerChange>& changes);
    HttpRouter Routes();
    HttpResponse HandleMarkerContent(const HttpRequest& req);
    HttpResponse HandleMedia(const HttpRequest& req);
    HttpResponse HandleRedirect(const HttpRequest& req);
    HttpResponse HandleScan(const HttpRequest& req);
    HttpResponse HandleQuery(const HttpRequest& req);
    bool UseNonceEverywhere(std::string_view nonce, std::int64_t now);
    // The store for a request: waits a short while for others' turns, never for a database that is away.
    std::unique_lock<std::timed_mutex> StoreTurn() {
        return std::unique_lock<std::timed_mutex>(store_mutex, kDatabaseWait);
    }
};

bool OrbistoServer::Impl::LoadIndex(std::string* error) {
    std::lock_guard lock(store_mutex);
    auto vocabulary = StoredVocabulary(*store, error);
    if (!vocabulary) return false;
    auto fresh = std::make_shared<recognition::RecognitionIndex>(recognition::IndexOptions{}, vocabulary);
    std::vector<std::pair<std::string, std::vector<recognition::WordId>>> made;
    const bool ok = store->ForEachMarkerEntry(
        vocabulary->Fingerprint(), std::nullopt,
        [&](const MarkerRecord& m, recognition::FeatureSet&& f, std::vector<std::uint16_t>&& words) {
            // Markers from before the words were stored: made once here, and kept.
            if (words.empty()) {
                words = vocabulary->Words(f);
                made.emplace_back(m.uid, words);
            }
            fresh->Add(recognition::IndexTarget{m.uid, m.name, m.image_file}, std::move(f), std::move(words));
        },
        error);
    if (!ok) return false;
    for (const auto& [uid, words] : made) {
        std::string why;
        if (!store->SaveMarkerWords(uid, vocabulary->Fingerprint(), words, &why)) LogError(why);
    }
    std::lock_guard index_lock(index_mutex);
    index = std::move(fresh);
    return true;
}

// Markers registered, edited or removed by any server or the CLI reach the index within a second, one
// marker's work each: the index takes them while it serves. The store lock is taken before the index:
// a full reload (which holds it from reading the store to swapping the index in) either read these
// changes already or swaps in before this batch picks the index up, so no change lands on an index
// that is about to be replaced.
void OrbistoServer::Impl::FollowChanges(const std::vector<MarkerChange>& changes) {
    std::lock_guard lock(store_mutex);
    const auto index_now = CurrentIndex();
    const std::string vocabulary = index_now->Vocabulary().Fingerprint();
    for (const auto& change : changes) {
        LogInfo("marker " + change.uid + " " + std::string(MarkerChangeName(change.kind)));
        pack->Invalidate(change.uid);
        if (change.kind == MarkerChange::Kind::Removed) {
            index_now->Remove(change.uid);
            continue;
        }
        std::string error;
        bool present = false;
        const bool ok = store->ForEachMarkerEntry(
            vocabulary, change.uid,
            [&](const MarkerRecord& m, recognition::FeatureSet&& f, std::vector<std::uint16_t>&& words) {
                index_now->Add(recognition::IndexTarget{m.uid, m.name, m.image_file}, std::move(f), std::move(words));
                present = true;
            },
            &error);
        if (!ok) LogError("cannot read marker " + change.uid + ": " + error);
        // Removed again since (a later change in the feed says so too).
        if (ok && !present) index_now->Remove(change.uid);
    }
}

HttpRouter OrbistoServer::Impl::Routes() {
    HttpRouter router;
    // Routes that read the database run on the workers: a database that is slow or away never holds
    // a network thread, so the others are served meanwhile.
    auto get = [&](std::string path, bool prefix, HttpHandler handler, bool uses_database = false) {
        HttpRoute route;
        route.method = "GET";
        route.path = std::move(path);
        route.prefix = prefix;
        route.offload = uses_database;
        route.brief = uses_database;
        route.max_body_bytes = kMaxSmallBody;
        route.handler = std::move(handler);
        router.Add(std::move(route));
    };
    get("/", false, [](const HttpRequest&) { return HttpResponse::Text(200, "orbisto-server\n"); });
    get(kMarkerContentPath, false, [this](const HttpRequest& req) { return HandleMarkerContent(req); }, true);
    get(kConfigPath, false, [this](const HttpRequest&) {
        const ServiceConfigFields config{base_url, credentials.app_id, credentials.api_key, credentials.api_secret};
        HttpResponse res = HttpResponse::Text(200, EncodeServiceConfig(config));
        res.SetHeader("Cache-Control", "no-store");
        return res;
    });
    get(kMediaPrefix, true, [this](const HttpRequest& req) { return HandleMedia(req); });
    get(kRedirectPath, false, [this](const HttpRequest& req) { return HandleRedirect(req); });
    get(kScanPath, false, [this](const HttpRequest& req) { return HandleScan(req); }, true);

    HttpRoute pack_route;
    pack_route.method = "GET";
    pack_route.path = "/" + std::string(wire::kMarkerPackPath);
    pack_route.max_body_bytes = kMaxSmallBody;
    pack_route.offload = true;  // a build after a change takes a while
    pack_route.handler = [this](const HttpRequest& req) { return ServeMarkerPack(*pack, req); };
    router.Add(std::move(pack_route));

    HttpRoute query;
    query.method = std::string(protocol::kQueryMethod);
    query.path = std::string(protocol::kQueryPath);
    query.max_body_bytes = protocol::kMaxBodyBytes;
    query.offload = true;
    query.handler = [this](const HttpRequest& req) { return HandleQuery(req); };
    router.Add(std::move(query));

    router.SetErrorPage([](const HttpRequest& req, int status, std::string_view reason) {
        if (req.path == protocol::kQueryPath) return HttpResponse::Json(status, ProtocolError(reason));
        return HttpResponse::Text(status, std::string(reason) + "\n");
    });
    return router;
}

HttpResponse OrbistoServer::Impl::HandleMarkerContent(const HttpRequest& req) {
    const auto id = req.Query("id");
    if (!id || id->empty()) return HttpResponse::Json(200, ErrorJson("no marker id given"));
    if (!IsAcceptableId(*id)) return HttpResponse::Json(200, ErrorJson("unknown marker"));
    std::string error;
    std::optional<MarkerRecord> marker;
    bool unreachable = false;
    {
        auto turn = StoreTurn();
        if (!turn) return DatabaseUnavailable();
        marker = store->FindMarker(*id, &error);
        // Read under the turn: another request may be reconnecting, which replaces the connection.
        unreachable = !marker && !error.empty() && store->Unreachable();
    }
    if (!marker) {
        if (!error.empty()) {
            LogError("marker lookup failed: " + error);
            if (unreachable) return DatabaseUnavailable();
            return HttpResponse::Json(500, ErrorJson("the server cannot read its database"));
        }
        // The app reads only answers of status 200; a 200 with "error" tells it the marker has no content.
        return HttpResponse::Json(200, ErrorJson("unknown marker"));
    }
    return HttpResponse::Json(200, MarkerContentJson(*marker));
}

HttpResponse OrbistoServer::Impl::HandleMedia(const HttpRequest& req) {
    const std::string& name = req.path_tail;
    const auto not_found = [] { return HttpResponse::Text(404, "not found\n"); };
    if (!IsSafeMediaName(name)) return not_found();
    // No link is followed and only a regular file is served.
    const auto found = media->Open(name);
    if (!found) return not_found();
    const std::uint64_t size = found->size;

    const RangePlan plan = PlanRanges(req.Header("Range"), size);
    if (plan.kind == RangePlan::Kind::Unsatisfiable) {
        HttpResponse res = HttpResponse::Text(416, "the requested range is not satisfiable\n");
        res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        return res;
    }
    HttpResponse res;
    res.content_type = std::string(MimeOfMedia(name));
    res.SetHeader("Accept-Ranges", "bytes");
    std::uint64_t offset = 0;
    std::uint64_t length = size;
    if (plan.kind == RangePlan::Kind::Partial) {
        res.status = 206;
        offset = plan.first;
        length = plan.last - plan.first + 1;
        res.SetHeader("Content-Range", "bytes " + std::to_string(plan.first) + "-" + std::to_string(plan.last) + "/" +
                                           std::to_string(size));
    }
    const bool paced = options.media_throttle_kbps > 0;
    if (!paced && found->content && offset == 0 && length == size) {
        res.shared_body = found->content;
        return res;
    }
    // Up to this size a copy costs less than the library's separate send of the headers and sendfile.
    if (!paced && length <= MediaFiles::kKeptFileBytes) {
        // Read from the kept descriptor: headers and body leave in one write.
        res.body.resize(static_cast<std::size_t>(length));
        for (std::size_t done = 0; done < res.body.size();) {
            const ssize_t n = found->content
                                  ? static_cast<ssize_t>(found->content->copy(res.body.data() + done,
                                                                              res.body.size() - done, offset + done))
                                  : ::pread(found->fd->Get(), res.body.data() + done, res.body.size() - done,
                                            static_cast<off_t>(offset + done));
            if (n <= 0) {
                LogError("cannot read media file " + PrintableForLog(name) + ": " + std::strerror(errno));
                return HttpResponse::Text(500, "the file cannot be read\n");
            }
            done += static_cast<std::size_t>(n);
        }
        return res;
    }
    // A large body goes out with sendfile from a descriptor of its own (the answer closes it).
    HttpResponse::FileBody file;
    file.fd = UniqueFd(::fcntl(found->fd->Get(), F_DUPFD_CLOEXEC, 0));
    if (!file.fd.Valid()) {
        LogError("cannot serve media file " + PrintableForLog(name) + ": " + std::strerror(errno));
        return HttpResponse::Text(503, "the server cannot open more files now\n");
    }
    file.offset = offset;
    file.length = length;
    file.bytes_per_second = options.media_throttle_kbps * 1000.0 / 8.0;
    res.file = std::move(file);
    return res;
}

HttpResponse OrbistoServer::Impl::HandleRedirect(const HttpRequest& req) {
    const auto link = req.Query("link");
    std::string reason = "no link given";
    const auto target = link ? RedirectTarget(*link, &reason) : std::nullopt;
    if (!target) return HttpResponse::Text(400, "refused: " + reason + "\n");
    HttpResponse res = HttpResponse::Text(302, "");
    res.SetHeader("Location", *target);
    return res;
}

HttpResponse OrbistoServer::Impl::HandleScan(const HttpRequest& req) {
    const auto id = req.Query("id");
    if (!id || !IsAcceptableId(*id)) {
        return HttpResponse::Text(400, "refused: give an id of 1 to " + std::to_string(kMaxIdLength) + " characters\n");
    }
    std::string error;
    bool known = false;
    bool counted = false;
    bool unreachable = false;
    {
        // Only registered markers get a row; any other id adds to one counter, so no one can grow the table.
        auto turn = StoreTurn();
        if (!turn) return DatabaseUnavailable();
        known = store->FindMarker(*id, &error).has_value();
        if (error.empty()) counted = known ? store->CountScan(*id, &error) : store->CountUnknownScan(&error);
        unreachable = store->Unreachable();
    }
    if (!counted) {
        LogError(error);
        if (unreachable) return DatabaseUnavailable();
        return HttpResponse::Text(500, "cannot count the scan\n");
    }
    if (!known) return HttpResponse::Text(404, "refused: unknown marker\n");
    return HttpResponse::Text(200, "ok\n");
}

// The nonce goes into the database too, so that a query replayed to another server on the same database
// is refused as well. Recognition needs nothing else of the database: while it cannot be reached, the
// server's own replay memory still refuses replays sent to it, and queries are answered (logged).
bool OrbistoServer::Impl::UseNonceEverywhere(std::string_view nonce, std::int64_t now) {
    const auto window = static_cast<std::int64_t>(protocol::kFreshnessWindow.count());
    std::string error;
    auto turn = StoreTurn();
    if (!turn) {
        LogError("the database is busy or away: a query's nonce is remembered by this server only");
        return true;
    }
    const auto first = store->UseNonce(nonce, now, &error);
    if (!first) {
        LogError(error);
        return true;
    }
    // Timestamps up to one window ahead of the clock are accepted: a nonce is kept for two windows.
    if (++nonces_since_purge >= 1000) {
        nonces_since_purge = 0;
        if (!store->ForgetNoncesBefore(now - 2 * window, &error)) LogError(error);
    }
    return *first;
}

HttpResponse OrbistoServer::Impl::HandleQuery(const HttpRequest& req) {
    const auto refuse = [](int status, std::string_view reason) {
        return HttpResponse::Json(status, ProtocolError(reason));
    };
    const SignedRequest request{req.Header(protocol::kHeaderAppId),
                                req.Header(protocol::kHeaderApiKey),
                                req.Header(protocol::kHeaderTimestamp),
                                req.Header(protocol::kHeaderNonce),
                                req.Header(protocol::kHeaderSignature),
                                protocol::kQueryMethod,
                                protocol::kQueryPath,
                                req.body};
    const std::int64_t now = UnixNow();
    if (auth->Verify(request, now) != AuthVerdict::Accepted) return refuse(401, "unauthorized");
    const std::string type = BareMediaType(std::string(req.Header("Content-Type")));
    if (type != protocol::kContentTypeJpeg && type != protocol::kContentTypePng) {
        return refuse(415, "send the frame as image/jpeg or image/png");
    }
    if (req.body.empty()) return refuse(400, "the request body is empty");
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size());
    const auto info = recognition::ProbeImage(bytes);
    if (!info || recognition::MimeTypeOf(info->format) != type) return refuse(415, "the body is not a " + type + " image");
    if (!recognition::WithinDecodeBudget(*info)) {
        return refuse(413, "the picture needs more decoding than a camera frame (at most " +
                               std::to_string(recognition::kMaxQueryScans) + " scans and " + std::to_string(recognition::kMaxQueryPixels) +
                               " pixels)");
    }
    // Only a query that passed every check uses up its nonce: refused bodies cannot fill the memory.
    if (auth->Remember(request, req.client_address, now) != AuthVerdict::Accepted) return refuse(401, "unauthorized");
    if (!UseNonceEverywhere(request.nonce, now)) return refuse(401, "unauthorized");
    DecodeBudget::Refusal short_of = DecodeBudget::Refusal::None;
    auto lease = decode_budget->Take(DecodeMemoryEstimate(*info), kDecodeWait, &short_of);
    if (!lease) {
        if (short_of == DecodeBudget::Refusal::NeverFits) {
            return refuse(413, "the picture needs more memory to decode than the server gives one query");
        }
        HttpResponse busy = refuse(503, "the server is busy decoding other pictures, try again later");
        busy.SetHeader("Retry-After", "1");
        return busy;
    }
    const auto index_now = CurrentIndex();
    const recognition::QueryResult result = index_now->Query(bytes);
    lease.reset();
    if (result.error == recognition::QueryError::TooLarge) return refuse(413, result.message);
    if (result.error != recognition::QueryError::None) return refuse(400, result.message);
    nlohmann::json targets = nlohmann::json::array();
    for (const recognition::TargetMatch& match : result.matches) {
        if (targets.size() >= protocol::kMaxTargets) break;
        const recognition::IndexTarget& target = index_now->Target(match.target);
        const auto image = ReadWholeFile(options.data_dir.Markers() / target.image_file);
        if (!image) {
            LogError("marker picture missing for " + target.uid);
            continue;
        }
        const auto image_bytes = std::span(reinterpret_cast<const std::uint8_t*>(image->data()), image->size());
        const auto image_info = recognition::ProbeImage(image_bytes);
        targets.push_back({{std::string(protocol::kKeyUid), target.uid},
                           {std::string(protocol::kKeyName), target.name},
                           {std::string(protocol::kKeyImage), Base64Encode(image_bytes)},
                           {std::string(protocol::kKeyImageType),
                            std::string(image_info ? recognition::MimeTypeOf(image_info->format) : "image/png")}});
    }
    const std::string status(targets.empty() ? protocol::kStatusNone : protocol::kStatusFound);
    return HttpResponse::Json(
        200,
        nlohmann::json{{std::string(protocol::kKeyStatus), status}, {std::string(protocol::kKeyTargets), targets}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

OrbistoServer::OrbistoServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OrbistoServer::~OrbistoServer() {
    Stop();
}

std::unique_ptr<OrbistoServer> OrbistoServer::Create(const ServeOptions& options, std::string* error) {
    // Requests run in parallel on the server's threads; OpenCV's own threads inside each request would
    // only compete with them.
    cv::setNumThreads(1);
    // A decode's large buffers go back to the system when it ends: with the allocator's default, each
    // worker's arena would keep the largest picture it ever decoded, outside the decode budget.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->decode_budget = std::make_unique<DecodeBudget>(options.decode_budget_bytes);
    impl->media = std::make_unique<MediaFiles>(options.data_dir.Media());
    impl->store = Store::OpenFor(options.data_dir, /*create=*/false, error);
    if (!impl->store) return nullptr;
    auto credentials = impl->store->LoadCredentials(error);
    if (!credentials) return nullptr;
    impl->credentials = *credentials;
    impl->auth = std::make_unique<RequestAuthenticator>(*credentials, options.max_remembered_signatures);
    // The feed position is read before the markers, so a change committed in between is applied again
    // rather than missed.
    impl->pack = MarkerPackBuilder::Create(options.data_dir, error);
    if (!impl->pack) return nullptr;
    const auto latest = impl->store->LatestChange(error);
    if (!latest || !impl->LoadIndex(error)) return nullptr;
    Impl* raw = impl.get();
    impl->watch = MarkerWatch::Start(
        options.data_dir, *latest, [raw](const std::vector<MarkerChange>& changes) { raw->FollowChanges(changes); },
        error);
    if (!impl->watch) return nullptr;

    if (options.port < 0 || options.port > 65535) {
        if (error != nullptr) *error = "port must be 0..65535";
        return nullptr;
    }
    HttpServerOptions http;
    http.bind = options.bind;
    http.port = options.port;
    http.worker_threads = std::max(1, options.threads);
    http.max_jobs_per_client = options.max_queries_per_client;
    http.trusted_proxies = options.trusted_proxies;
    http.max_connections = options.max_connections;
    http.header_timeout = std::chrono::seconds(std::max(1, options.header_timeout_seconds));
    // Uploads wait inside the data directory (its disk, its owner-only rights), four at most at once.
    http.spool_dir = options.data_dir.root / "spool";
    http.spool_quota_bytes = 4ull * kMaxAdminUploadBytes;
    // Query bodies in memory and their decodes together stay well inside the server's memory goal.
    http.max_buffered_body_bytes = 64ull << 20;
    if (options.access_log) {
        http.access_log = [](const HttpRequest& req, int status) {
            // The path only: queries may carry links and ids, headers carry credentials.
            LogInfo(PrintableForLog(req.method) + " " + PrintableForLog(req.path) + " " + std::to_string(status));
        };
    }
    std::string why;
    // Admin changes reach this server's index at once; other servers follow the change feed.
    impl->admin = AdminApi::Create(
        options.data_dir,
        [raw] {
            std::string reason;
            if (!raw->LoadIndex(&reason)) LogError("refreshing the recognition index failed: " + reason);
        },
        error);
    if (!impl->admin) return nullptr;
    HttpRouter router = impl->Routes();
    AddAdminRoutes(router, *impl->admin, ConsoleDirectory());
    impl->http = HttpServer::Create(std::move(http), std::move(router), &why);
    if (!impl->http) {
        if (error != nullptr) *error = why;
        return nullptr;
    }
    const int port = impl->http->Port();
    impl->options.port = port;
    if (!options.public_url.empty()) {
        impl->base_url = options.public_url;
        if (impl->base_url.back() != '/') impl->base_url.push_back('/');
    } else {
        const bool any = options.bind == "0.0.0.0" || options.bind == "::";
        const std::string host = any ? "127.0.0.1" : options.bind;
        const bool v6 = host.find(':') != std::string::npos;
        impl->base_url = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
    }
    return std::unique_ptr<OrbistoServer>(new OrbistoServer(std::move(impl)));
}

bool OrbistoServer::Start(std::string* error) {
    std::lock_guard lock(impl_->lifecycle_mutex);
    if (impl_->started) {
        if (error != nullptr) *error = "the server is already started";
        return false;
    }
    impl_->started = true;
    return impl_->http->Start(error);
}

void OrbistoServer::Stop() {
    std::lock_guard lock(impl_->lifecycle_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->watch.reset();
    impl_->http->Stop();
}

int OrbistoServer::Port() const {
    return impl_->options.port;
}
std::string OrbistoServer::BaseUrl() const {
    return impl_->base_url;
}

std::vector<std::string> OrbistoServer::EndpointLines() const {
    return {
        "marker-content api/get_marker_data.php?id=<uid>",
        "config api/config.php",
        "media media/<file>",
        "marker-pack " + std::string(wire::kMarkerPackPath),
        "probe (the base address itself)",
        "redirect redirect.php?link=<link>",
        "scan-count scan_num.php?id=<id>",
        "recognition " + std::string(protocol::kQueryPath.substr(1)),
    };
}

bool OrbistoServer::ReloadIndex(std::string* error) {
    return impl_->LoadIndex(error);
}

std::size_t OrbistoServer::IndexedTargets() const {
    return impl_->CurrentIndex()->Size();
}

}  // namespace orbisto::server
