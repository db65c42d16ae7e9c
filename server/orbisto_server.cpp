// The HTTP back end: content endpoints and the recognition service over one data directory.
#include "server/orbisto_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/ar/recognition_protocol.h"
#include "server/admin_api.h"
#include "server/admin_httplib.h"
#include "server/console_files.h"
#include "server/crypto.h"
#include "server/image_probe.h"
#include "server/log.h"
#include "server/marker_watch.h"
#include "server/recognition_index.h"
#include "server/request_auth.h"
#include "server/request_policy.h"
#include "server/store.h"
#include "server/wire_forms.h"

namespace orbisto::server {
namespace {

namespace protocol = ar::recognition;
namespace fs = std::filesystem;

// Answers the app's requests for marker content, settings, media, redirects, scan counts and
// picture recognition, and carries the admin routes on the same port. Create does all the
// preparation, from opening the store and loading the index to binding the port; Start then runs
// the listening thread and Stop ends it. Handlers run in parallel on pool threads, so store calls
// take store_mutex, while the recognition index is replaced as a whole and read through a shared
// pointer. LoadIndex is the one place that builds it, called at creation, after marker changes, by
// the admin API and by ReloadIndex.
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kMarkerContentPath = "/api/get_marker_data.php";
constexpr const char* kConfigPath = "/api/config.php";
constexpr const char* kRedirectPath = "/redirect.php";
constexpr const char* kScanPath = "/scan_num.php";

// Builds the error body through the JSON library, so quotes in the reason are escaped. The plain
// dump throws on invalid UTF-8, so reasons should not carry raw client bytes.
std::string ProtocolError(std::string_view reason) {
    return nlohmann::json{{std::string(protocol::kKeyError), std::string(reason)}}.dump();
}

// Uses the system clock rather than the steady one, because the result is checked against a
// timestamp that a client on another machine wrote.
std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Compares endings exactly, so ".MP4" would get the generic type; registration stores the
// extension in lower case.
std::string_view MimeOfMedia(std::string_view name) {
    auto ends = [&](std::string_view ext) {
        // The length test comes first: with a name shorter than the extension the subtraction
        // would wrap around and substr would throw.
        return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
    };
    if (ends(".mp4") || ends(".m4v")) return "video/mp4";
    if (ends(".webm")) return "video/webm";
    if (ends(".mkv")) return "video/x-matroska";
    if (ends(".mov")) return "video/quicktime";
    return "application/octet-stream";
}

// Returns nullopt when the file cannot be opened; an empty file gives an empty string.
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
    // Without a ';' find returns npos and the whole value is kept. "Image/JPEG ; q=1" is cut to
    // "Image/JPEG ", loses its trailing space and ends as "image/jpeg".
    value = value.substr(0, value.find(';'));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

}  // namespace

// Everything the handlers and background callbacks share. They hold a raw pointer to this object,
// so it must stay at one address and outlive its threads; OrbistoServer moves only the unique_ptr
// around it. Members are destroyed in reverse order, which makes their order here matter.
struct OrbistoServer::Impl {
    // A copy of the caller's options, except that Create replaces port with the one really bound.
    ServeOptions options;
    // Ends with '/' once Create has succeeded, so relative paths can be appended directly.
    std::string base_url;
    httplib::Server http;
    std::thread listener;
    // Both flags only go from false to true: a started server cannot be started a second time, and
    // a repeated Stop returns at once.
    bool started = false;
    bool stopped = false;
    std::mutex lifecycle_mutex;

    std::mutex store_mutex;  // the store is one connection; requests take turns
    std::optional<Store> store;
    std::unique_ptr<RequestAuthenticator> auth;
    Credentials credentials;

    // Guards the pointer, not the index behind it, and is mutable because CurrentIndex is const.
    mutable std::mutex index_mutex;
    std::shared_ptr<const RecognitionIndex> index;
    std::unique_ptr<AdminApi> admin;

    // Last member: stopped first, before anything its callback uses goes away.
    std::unique_ptr<MarkerWatch> watch;

    // The copied pointer keeps the index alive for the caller even if LoadIndex replaces it a
    // moment later. The lock is held just for the copy, so queries do not wait for each other's
    // matching.
    std::shared_ptr<const RecognitionIndex> CurrentIndex() const {
        std::lock_guard lock(index_mutex);
        return index;
    }

    bool LoadIndex(std::string* error);
    void FollowChanges(const std::vector<MarkerChange>& changes);
    void Routes();
    void HandleMarkerContent(const httplib::Request& req, httplib::Response& res);
    void HandleMedia(const httplib::Request& req, httplib::Response& res);
    void HandleRedirect(const httplib::Request& req, httplib::Response& res);
    void HandleScan(const httplib::Request& req, httplib::Response& res);
    void HandleQuery(const httplib::Request& req, httplib::Response& res);
};

// Builds a complete new index beside the current one and swaps it in at the end. When the store
// cannot be read, the current index stays in use. Must not be called with store_mutex held, since
// it takes that lock itself.
bool OrbistoServer::Impl::LoadIndex(std::string* error) {
    auto fresh = std::make_shared<RecognitionIndex>();
    {
        std::lock_guard lock(store_mutex);
        const bool ok = store->ForEachMarkerFeatures(
            [&](const MarkerRecord& m, FeatureSet&& f) {
                fresh->Add(IndexTarget{m.uid, m.name, m.image_file}, std::move(f));
            },
            error);
        if (!ok) return false;
    }
    // Runs once all markers are added and outside the store lock, so other requests can use the
    // database meanwhile.
    fresh->Build();
    std::lock_guard lock(index_mutex);
    index = std::move(fresh);
    return true;
}

// Markers registered, edited or removed by any server or the CLI reach the index within a second.
void OrbistoServer::Impl::FollowChanges(const std::vector<MarkerChange>& changes) {
    // Each change is logged, but the whole batch costs one reload, because LoadIndex reads all
    // markers again anyway.
    for (const auto& change : changes) LogInfo("marker " + change.uid + " " + std::string(MarkerChangeName(change.kind)));
    std::string error;
    if (!LoadIndex(&error)) LogError("cannot reload the recognition index: " + error);
}

// The route handlers capture this object, and Create calls Routes before the port is bound, so no
// request can meet a half-filled table.
void OrbistoServer::Impl::Routes() {
    http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("orbisto-server\n", kText); });
    http.Get(kMarkerContentPath, [this](const httplib::Request& req, httplib::Response& res) {
        HandleMarkerContent(req, res);
    });
    http.Get(kConfigPath, [this](const httplib::Request&, httplib::Response& res) {
        // Read at request time: base_url is still empty when the routes are set up and gets its
        // value later in Create.
        const ServiceConfigFields config{base_url, credentials.app_id, credentials.api_key, credentials.api_secret};
        // The answer carries the credentials, so caches are told not to keep it.
        res.set_header("Cache-Control", "no-store");
        res.set_content(EncodeServiceConfig(config), kText);
    });
    // The pattern also matches names with slashes; HandleMedia decides which names are acceptable.
    http.Get(R"(/media/(.*))", [this](const httplib::Request& req, httplib::Response& res) { HandleMedia(req, res); });
    http.Get(kRedirectPath, [this](const httplib::Request& req, httplib::Response& res) { HandleRedirect(req, res); });
    http.Get(kScanPath, [this](const httplib::Request& req, httplib::Response& res) { HandleScan(req, res); });
    http.Post(std::string(protocol::kQueryPath),
              [this](const httplib::Request& req, httplib::Response& res) { HandleQuery(req, res); });

    // Gives a body to refusals that have none, such as the bare 404 answers of HandleMedia or
    // those httplib makes itself. Text that a handler has already set is kept.
    http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        // Clients of the recognition path expect JSON with an error key, even when the request
        // never reached HandleQuery.
        const bool query = req.path == protocol::kQueryPath;
        std::string reason;
        switch (res.status) {
            case 404: reason = "not found"; break;
            case 405: reason = "method not allowed"; break;
            case 413: reason = "the request body is too large"; break;
            case 416: reason = "the requested range is not satisfiable"; break;
            default: reason = "request refused"; break;
        }
        if (query) {
            res.set_content(ProtocolError(reason), kJson);
        } else {
            res.set_content(reason + "\n", kText);
        }
    });
    // Logs the path and gives the client a fixed text, so the details of the exception stay out of
    // the answer.
    http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        LogError("request " + req.path + " failed with an internal error");
        res.status = 500;
        res.set_content("internal error\n", kText);
    });
    if (options.access_log) {
        http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            // The path only: queries may carry links and ids, headers carry credentials.
            LogInfo(req.method + " " + req.path + " " + std::to_string(res.status));
        });
    }
}

// Refusals of the id keep status 200 and put the reason in the JSON; only a database failure
// answers 500.
void OrbistoServer::Impl::HandleMarkerContent(const httplib::Request& req, httplib::Response& res) {
    const auto id = RawQueryValue(req.target, "id");
    if (!id || id->empty()) {
        res.set_content(ErrorJson("no marker id given"), kJson);
        return;
    }
    // Gives the same answer as for a marker that does not exist, without asking the store.
    if (!IsAcceptableId(*id)) {
        res.set_content(ErrorJson("unknown marker"), kJson);
        return;
    }
    std::string error;
    std::optional<MarkerRecord> marker;
    {
        // The lock covers the lookup alone; the answer is built afterwards from the returned
        // record.
        std::lock_guard lock(store_mutex);
        marker = store->FindMarker(*id, &error);
    }
    if (!marker) {
        // An empty optional means either outcome: with error text the lookup failed, without it
        // there is no such marker.
        if (!error.empty()) {
            LogError("marker lookup failed: " + error);
            res.status = 500;
            res.set_content(ErrorJson("the server cannot read its database"), kJson);
            return;
        }
        // The app reads only answers of status 200; a 200 with "error" tells it the marker has no content.
        res.set_content(ErrorJson("unknown marker"), kJson);
        return;
    }
    res.set_content(MarkerContentJson(*marker), kJson);
}

void OrbistoServer::Impl::HandleMedia(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    // Must come before the name is joined to the media directory, since the name is taken straight
    // from the request path.
    if (!IsSafeMediaName(name)) {
        res.status = 404;
        return;
    }
    const fs::path path = options.data_dir.Media() / name;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link in the media directory is answered
    // with 404 even when it points to a regular file.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) {
        res.status = 404;
        return;
    }
    const auto size = fs::file_size(path, ec);
    // Shared ownership, because the content provider below runs after this handler has returned
    // and httplib needs a copyable callable.
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (ec || !*file) {
        res.status = 404;
        return;
    }
    // This httplib version applies ranges unchecked, so they are normalised here: an end past the
    // file means "to the end", a suffix longer than the file means the whole file, and a range that
    // starts beyond the file makes the request unsatisfiable (RFC 9110 14). The request object is not
    // const itself, only the handler's view of it.
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    // Signed, because httplib marks an absent range bound with -1 and the comparisons below mix
    // the two.
    const auto end = static_cast<ssize_t>(size);
    bool satisfiable = true;
    for (auto& range : ranges) {
        // A suffix range has first = -1 and its length in second. With a file of 1000 bytes,
        // "bytes=-5000" becomes the last 1000 bytes; a length of 0 or an empty file cannot be
        // satisfied.
        if (range.first < 0) {
            if (range.second <= 0 || end == 0) satisfiable = false;
            range.second = std::min(range.second, end);
        } else {
            // With a file of 1000 bytes, "bytes=900-5000" and "bytes=900-" both end at 999, while
            // "bytes=1000-" is refused. One unsatisfiable range refuses the whole request, even if
            // others would fit.
            if (range.first >= end || (range.second >= 0 && range.second < range.first)) satisfiable = false;
            if (range.second < 0 || range.second >= end) range.second = end - 1;
        }
    }
    if (!satisfiable) {
        // The ranges must go, or httplib would try to apply them to the short error text. The
        // Content-Range header tells the client the real size.
        ranges.clear();
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("the requested range is not satisfiable\n", kText);
        return;
    }
    res.set_header("Accept-Ranges", "bytes");
    // A throttled body goes out in small chunks, each after the time its bytes are due (slow links in tests).
    const double bytesPerSecond = options.media_throttle_kbps * 1000.0 / 8.0;
    res.set_content_provider(
        static_cast<std::size_t>(size), std::string(MimeOfMedia(name)),
        [file, bytesPerSecond](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            // A twentieth of a second's bytes per chunk, held between 256 bytes and the buffer
            // size. At 100000 bytes per second that is 5000 bytes every 50 ms.
            const std::size_t step =
                bytesPerSecond > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(bytesPerSecond / 20), 256, sizeof buffer)
                                   : sizeof buffer;
            const auto start = std::chrono::steady_clock::now();
            std::size_t sent = 0;
            // One stream serves all calls for this response. A short read in an earlier call
            // leaves the fail flag set, and seekg would then do nothing.
            file->clear();
            file->seekg(static_cast<std::streamoff>(offset));
            while (length > 0) {
                const std::size_t chunk = std::min(length, step);
                file->read(buffer, static_cast<std::streamsize>(chunk));
                const auto got = static_cast<std::size_t>(file->gcount());
                // The file became shorter than the size announced at the start. False breaks off
                // the transfer, as the promised length can no longer be met.
                if (got == 0) return false;
                if (!sink.write(buffer, got)) return false;
                length -= got;
                sent += got;
                if (bytesPerSecond > 0) {
                    const std::chrono::duration<double> due(static_cast<double>(sent) / bytesPerSecond);
                    // The due time counts from the start of the call and covers all bytes sent so
                    // far, so small delays are caught up instead of adding up.
                    std::this_thread::sleep_until(start + due);
                }
            }
            return true;
        });
}

// Sends the browser on only to a target that RedirectTarget returns; the raw link is not used as
// the address itself.
void OrbistoServer::Impl::HandleRedirect(const httplib::Request& req, httplib::Response& res) {
    const auto link = RawQueryValue(req.target, "link");
    // Preset for a missing link; when there is one, RedirectTarget can put its own reason here.
    std::string reason = "no link given";
    const auto target = link ? RedirectTarget(*link, &reason) : std::nullopt;
    if (!target) {
        res.status = 400;
        res.set_content("refused: " + reason + "\n", kText);
        return;
    }
    res.set_redirect(*target, 302);
}

// Checks only the form of the id before counting; it does not look the marker up first.
void OrbistoServer::Impl::HandleScan(const httplib::Request& req, httplib::Response& res) {
    const auto id = RawQueryValue(req.target, "id");
    if (!id || !IsAcceptableId(*id)) {
        res.status = 400;
        res.set_content("refused: give an id of 1 to " + std::to_string(kMaxIdLength) + " characters\n", kText);
        return;
    }
    std::string error;
    bool counted = false;
    {
        std::lock_guard lock(store_mutex);
        counted = store->CountScan(*id, &error);
    }
    if (!counted) {
        LogError(error);
        res.status = 500;
        res.set_content("cannot count the scan\n", kText);
        return;
    }
    res.set_content("ok\n", kText);
}

// The checks run from cheap to costly: signature, media type, size, file signature, and only then
// the matching. A refused client therefore cannot make the server decode a picture.
void OrbistoServer::Impl::HandleQuery(const httplib::Request& req, httplib::Response& res) {
    const std::string app_id = req.get_header_value(std::string(protocol::kHeaderAppId));
    const std::string api_key = req.get_header_value(std::string(protocol::kHeaderApiKey));
    const std::string timestamp = req.get_header_value(std::string(protocol::kHeaderTimestamp));
    const std::string signature = req.get_header_value(std::string(protocol::kHeaderSignature));
    // The body is part of what is checked, so a signature made for one picture does not fit
    // another. Method and path are the protocol's constants, not text from the request.
    const SignedRequest request{app_id, api_key, timestamp, signature, protocol::kQueryMethod, protocol::kQueryPath,
                                req.body};
    switch (auth->Check(request, UnixNow())) {
        case AuthVerdict::Accepted: break;
        case AuthVerdict::Refused:
            res.status = 401;
            res.set_content(ProtocolError("unauthorized"), kJson);
            return;
        case AuthVerdict::Busy:
            res.status = 429;
            res.set_content(ProtocolError("too many queries, try again later"), kJson);
            return;
    }
    const std::string type = BareMediaType(req.get_header_value("Content-Type"));
    if (type != protocol::kContentTypeJpeg && type != protocol::kContentTypePng) {
        res.status = 415;
        res.set_content(ProtocolError("send the frame as image/jpeg or image/png"), kJson);
        return;
    }
    if (req.body.empty()) {
        res.status = 400;
        res.set_content(ProtocolError("the request body is empty"), kJson);
        return;
    }
    // The same limit is set on the HTTP server in Create; here it gives the protocol's own answer.
    if (req.body.size() > protocol::kMaxBodyBytes) {
        res.status = 413;
        res.set_content(ProtocolError("the request body is too large"), kJson);
        return;
    }
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size());
    const auto info = ProbeImage(bytes);
    // The bytes must be of the declared type: a PNG sent as image/jpeg is refused although either
    // format alone is allowed.
    if (!info || MimeTypeOf(info->format) != type) {
        res.status = 415;
        res.set_content(ProtocolError("the body is not a " + type + " image"), kJson);
        return;
    }
    // Taken once for the whole request. The match numbers are positions in this very index, so
    // looking them up in a newer one after a reload could name another marker.
    const auto index_now = CurrentIndex();
    const QueryResult result = index_now->Query(bytes);
    // An over-large picture gets 413 like an over-large body; the other query errors get 400.
    if (result.error == QueryError::TooLarge) {
        res.status = 413;
        res.set_content(ProtocolError(result.message), kJson);
        return;
    }
    if (result.error != QueryError::None) {
        res.status = 400;
        res.set_content(ProtocolError(result.message), kJson);
        return;
    }
    nlohmann::json targets = nlohmann::json::array();
    for (const TargetMatch& match : result.matches) {
        // Counts the targets already in the answer, so a match skipped for a missing picture does
        // not use up a place.
        if (targets.size() >= protocol::kMaxTargets) break;
        const IndexTarget& target = index_now->Target(match.target);
        const auto image = ReadWholeFile(options.data_dir.Markers() / target.image_file);
        // One missing file drops that target and leaves the rest. If it was the only match, the
        // answer says that nothing was found.
        if (!image) {
            LogError("marker picture missing for " + target.uid);
            continue;
        }
        const auto image_bytes = std::span(reinterpret_cast<const std::uint8_t*>(image->data()), image->size());
        const auto image_info = ProbeImage(image_bytes);
        targets.push_back({{std::string(protocol::kKeyUid), target.uid},
                           {std::string(protocol::kKeyName), target.name},
                           {std::string(protocol::kKeyImage), Base64Encode(image_bytes)},
                           {std::string(protocol::kKeyImageType),
                            std::string(image_info ? MimeTypeOf(image_info->format) : "image/png")}});
    }
    const std::string status(targets.empty() ? protocol::kStatusNone : protocol::kStatusFound);
    // Invalid UTF-8, for instance in a marker's name, is replaced; the default handler would throw
    // and turn the answer into a 500.
    res.set_content(nlohmann::json{{std::string(protocol::kKeyStatus), status},
                                   {std::string(protocol::kKeyTargets), targets}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    kJson);
}

OrbistoServer::OrbistoServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Needed on every path: destroying a std::thread that is still joinable ends the process.
OrbistoServer::~OrbistoServer() { Stop(); }

// Returns a server whose port is already bound but not yet served, so Port and BaseUrl are valid
// before Start. On failure it returns nullptr, and what was set up so far is released with impl.
std::unique_ptr<OrbistoServer> OrbistoServer::Create(const ServeOptions& options, std::string* error) {
    // Requests run in parallel on the server's threads; OpenCV's own threads inside each request would
    // only compete with them.
    cv::setNumThreads(1);
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    // With create off, a data directory without a store is an error rather than the start of a
    // new, empty one.
    impl->store = Store::OpenFor(options.data_dir, /*create=*/false, error);
    if (!impl->store) return nullptr;
    auto credentials = impl->store->LoadCredentials(error);
    if (!credentials) return nullptr;
    impl->credentials = *credentials;
    impl->auth = std::make_unique<RequestAuthenticator>(*credentials, options.max_remembered_signatures);
    // The feed position is read before the markers, so a change committed in between is applied again
    // rather than missed.
    const auto latest = impl->store->LatestChange(error);
    if (!latest || !impl->LoadIndex(error)) return nullptr;
    // A plain pointer is enough, because the watch belongs to the object it points to. It stays
    // valid when the unique_ptr is moved into OrbistoServer.
    Impl* raw = impl.get();
    impl->watch = MarkerWatch::Start(options.data_dir, *latest,
                                     [raw](const std::vector<MarkerChange>& changes) { raw->FollowChanges(changes); },
                                     error);
    if (!impl->watch) return nullptr;

    // A setting of 0 or less still gets one worker, since a pool without threads would serve
    // nothing.
    const int threads = std::max(1, options.threads);
    // httplib calls this when it begins to listen, and takes ownership of the returned pool.
    impl->http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    impl->http.set_payload_max_length(protocol::kMaxBodyBytes);
    // Seconds and microseconds: a client may stall for 10 seconds while sending and 30 while
    // receiving before its connection is given up.
    impl->http.set_read_timeout(10, 0);
    impl->http.set_write_timeout(30, 0);
    impl->Routes();
    // Lets a change made through this server's admin API refresh the index directly, without
    // waiting for the watch. A failed refresh is only logged and the previous index goes on
    // serving.
    impl->admin = AdminApi::Create(options.data_dir, [raw = impl.get()] {
        std::string why;
        if (!raw->LoadIndex(&why)) LogError("refreshing the recognition index failed: " + why);
    }, error);
    if (!impl->admin) return nullptr;
    AttachAdmin(impl->http, *impl->admin, ConsoleDirectory(), protocol::kMaxBodyBytes);

    int port = options.port;
    if (port < 0 || port > 65535) {
        if (error != nullptr) *error = "port must be 0..65535";
        return nullptr;
    }
    // Port 0 asks the system for any free port, and bind_to_any_port returns the one it got. Other
    // values must be free or creation fails.
    if (port == 0) {
        port = impl->http.bind_to_any_port(options.bind);
        if (port <= 0) {
            if (error != nullptr) *error = "cannot listen on " + options.bind;
            return nullptr;
        }
    } else if (!impl->http.bind_to_port(options.bind, port)) {
        if (error != nullptr) *error = "cannot listen on " + options.bind + ":" + std::to_string(port);
        return nullptr;
    }
    // Written back so that Port reports the real number after a request for port 0.
    impl->options.port = port;
    if (!options.public_url.empty()) {
        impl->base_url = options.public_url;
        if (impl->base_url.back() != '/') impl->base_url.push_back('/');
    } else {
        // A wildcard address is good for listening but not for connecting, so the loopback address
        // takes its place. Clients on other machines then need public_url.
        const bool any = options.bind == "0.0.0.0" || options.bind == "::";
        const std::string host = any ? "127.0.0.1" : options.bind;
        // A colon in the host can only come from an IPv6 address, which needs brackets in a URL to
        // keep its colons apart from the one before the port.
        const bool v6 = host.find(':') != std::string::npos;
        impl->base_url = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
    }
    return std::unique_ptr<OrbistoServer>(new OrbistoServer(std::move(impl)));
}

// Returns once the server accepts connections, or after about 5 seconds (500 waits of 10 ms)
// without success. The port must already be bound, as Create leaves it.
bool OrbistoServer::Start(std::string* error) {
    std::lock_guard lock(impl_->lifecycle_mutex);
    if (impl_->started) {
        if (error != nullptr) *error = "the server is already started";
        return false;
    }
    impl_->started = true;
    // listen_after_bind blocks until the server is stopped, hence the thread of its own that Stop
    // joins.
    impl_->listener = std::thread([this] { impl_->http.listen_after_bind(); });
    // Stop() only reaches a server that runs; wait until it does, so that a quick Stop() is not lost.
    for (int i = 0; i < 500 && !impl_->http.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!impl_->http.is_running()) {
        if (error != nullptr) *error = "the server did not start listening";
        return false;
    }
    return true;
}

// Can be called repeatedly, and the destructor calls it again; the mutex makes a second caller
// wait until the first has finished stopping.
void OrbistoServer::Stop() {
    std::lock_guard lock(impl_->lifecycle_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Ends the watch before the HTTP side, so its callback no longer starts index reloads during
    // shutdown.
    impl_->watch.reset();
    impl_->http.stop();
    // Not joinable when Start was never called.
    if (impl_->listener.joinable()) impl_->listener.join();
}

int OrbistoServer::Port() const { return impl_->options.port; }
std::string OrbistoServer::BaseUrl() const { return impl_->base_url; }

// The paths are relative to BaseUrl, which ends in a slash, so the query path loses its leading
// one. The other paths are written out here a second time and must be changed together with the
// constants used in Routes.
std::vector<std::string> OrbistoServer::EndpointLines() const {
    return {
        "marker-content api/get_marker_data.php?id=<uid>",
        "config api/config.php",
        "media media/<file>",
        "probe (the base address itself)",
        "redirect redirect.php?link=<link>",
        "scan-count scan_num.php?id=<id>",
        "recognition " + std::string(protocol::kQueryPath.substr(1)),
    };
}

bool OrbistoServer::ReloadIndex(std::string* error) { return impl_->LoadIndex(error); }

// Counts the index in use at this moment; a reload can change the number right after.
std::size_t OrbistoServer::IndexedTargets() const { return impl_->CurrentIndex()->Size(); }

}  // namespace orbisto::server
