// The marker pack's life on the device: stored, fetched, resumed, checked, installed.
#include "bootstrap/offline/marker_pack_keeper.h"

#include "bootstrap/api/orbisto_api.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "wire/marker_pack.h"

#include <fstream>
#include <system_error>

namespace orbisto::bootstrap {
namespace fs = std::filesystem;

namespace {

// HTTP statuses that OnTransferDone() tells apart from an ordinary broken transfer: 304 answers
// If-None-Match when the pack is unchanged, 416 refuses the range asked for by a resume.
constexpr long kNotModified = 304;
constexpr long kRangeNotSatisfiable = 416;

// The ETag a part's header declares, when the part has a whole header of this format.
std::optional<std::string> PartETag(const fs::path& part) {
    // The stream closes on return, before the caller removes or continues the part.
    std::ifstream in(part, std::ios::binary);
    if (!in) return std::nullopt;
    const auto checksum = wire::PackHeaderChecksum(in);
    if (!checksum) return std::nullopt;
    // An HTTP ETag carries its quotes; the checksum is stored bare.
    return "\"" + *checksum + "\"";
}

}  // namespace

MarkerPackKeeper::~MarkerPackKeeper() = default;

fs::path MarkerPackKeeper::PackFile() const {
    return persistentDataPath / "offline" / "marker-pack.bin";
}
fs::path MarkerPackKeeper::PartFile() const {
    return persistentDataPath / "offline" / "marker-pack.part";
}

// Answers from memory state only: before the stored pack has loaded, the result is none.
std::optional<std::string> MarkerPackKeeper::Answer(const std::string& uid) const {
    return pack_ ? pack_->Answer(uid) : std::nullopt;
}

void MarkerPackKeeper::Start() {
    std::error_code ec;
    if (persistentDataPath.empty()) {
        rt::Log::Error("Marker pack: no persistent data directory is set; recognition without the server is off");
        return;
    }
    // Without a stored file nothing is loaded, and Fetch() can start a transfer at once. The
    // error_code overload reports a failing file system as "not there" instead of throwing.
    if (fs::exists(PackFile(), ec)) LoadInBackground(PackFile(), /*fetched=*/false);
}

void MarkerPackKeeper::Update() {
    if (retryAt_ && scene().time() >= *retryAt_) {
        // Cleared before fetching, so each broken transfer leads to one retry; a further failure
        // sets a new time.
        retryAt_.reset();
        Fetch();
    }
}

void MarkerPackKeeper::Fetch() {
    if (persistentDataPath.empty()) return;
    // Also keeps a new transfer off the part file while the loader is still checking it.
    // OnLoaded() makes the postponed call.
    if (loading_) {
        fetchWanted_ = true;  // the stored pack's ETag is wanted for the request
        return;
    }
    // A transfer already running serves this request too.
    if (client_ && client_->isBusy()) return;
    if (refusedAsTooLarge_) return;  // the same pack would be refused again
    StartTransfer();
}

void MarkerPackKeeper::StartTransfer() {
    std::error_code ec;
    fs::create_directories(PartFile().parent_path(), ec);
    // Replaces the client of the previous transfer. OnTransferDone() only schedules a retry, so a
    // client is not destroyed from inside its own completion handler.
    client_ = std::make_unique<net::DownloadClient>();
    client_->SetSizeLimits(maxPackBytes, keepFreeBytes);
    // A part with a whole header can be resumed under its own ETag. Any other part is useless and
    // removed, and the request then becomes conditional on the pack in use, if there is one.
    if (const auto kept = PartETag(PartFile())) {
        client_->SetResume(*kept);
    } else {
        fs::remove(PartFile(), ec);
        if (pack_) client_->SetIfNoneMatch("\"" + pack_->checksum() + "\"");
    }
    auto self = rt::RefOf(*this);
    client_->SetCompletionHandler([self](const std::optional<net::DownloadError>& error) {
        // The component may be gone by the time the transfer ends.
        if (self.exists()) self->OnTransferDone(error);
    });
    client_->StartDownload(OrbistoAPI::BaseUrl() + std::string(wire::kMarkerPackPath), PartFile(),
                           scene().mainThread());
}

void MarkerPackKeeper::OnTransferDone(const std::optional<net::DownloadError>& error) {
    std::error_code ec;
    if (!error) {
        LoadInBackground(PartFile(), /*fetched=*/true);
        return;
    }
    // The client reports 304 as an error, but here it is a good outcome: no retry is set.
    if (error->status == kNotModified) {
        rt::Log::Info("Marker pack: the stored pack is current");
        fs::remove(PartFile(), ec);
        return;
    }
    if (error->kind == net::DownloadError::Kind::TooLarge) {
        rt::Log::Error("Marker pack refused: " + error->message + "; the pack in use is kept");
        fs::remove(PartFile(), ec);
        // Makes every later Fetch() return early.
        refusedAsTooLarge_ = true;
        return;
    }
    // Without this the retry would ask for the same impossible range again. After other failures
    // the part stays, so the retry can resume it.
    if (error->status == kRangeNotSatisfiable) fs::remove(PartFile(), ec);  // the part cannot be continued
    rt::Log::Info("Marker pack: transfer broken off (" + error->message + "); it resumes in " +
                  std::to_string(static_cast<int>(retrySeconds)) + " s");
    // Counted in scene time: broken off at 100 s with the default delay, the first Update() at or
    // after 130 s fetches again.
    retryAt_ = scene().time() + retrySeconds;
}

// Checks the file on `loader_` and posts the result to the main thread, where OnLoaded() finishes
// the work. `loading_` stays true until then.
void MarkerPackKeeper::LoadInBackground(fs::path file, bool fetched) {
    loading_ = true;
    // Blocks until the previous loader thread has ended.
    if (loader_.joinable()) loader_.join();
    auto queue = scene().mainThread();
    auto self = rt::RefOf(*this);
    // The thread works on its own captures and reads no member; `self` is tested and used only in
    // the posted function, on the main thread.
    loader_ = std::jthread([queue, self, file = std::move(file), fetched] {
        std::string why;
        auto loaded = OfflinePack::Load(file, &why);
        queue->Post([self, loaded = std::move(loaded), why, fetched]() mutable {
            if (self.exists()) self->OnLoaded(std::move(loaded), why, fetched);
        });
    });
}

void MarkerPackKeeper::OnLoaded(std::shared_ptr<const OfflinePack> loaded, const std::string& why, bool fetched) {
    // Must come before the Fetch() at the end, which would otherwise postpone itself again.
    loading_ = false;
    std::error_code ec;
    if (!loaded) {
        if (fetched) {
            rt::Log::Error("Marker pack refused: " + why + "; the pack in use is kept");
            fs::remove(PartFile(), ec);
        } else {
            // The refused file stays on disk. With no pack in use, the next fetch sends no
            // If-None-Match and can replace it.
            rt::Log::Error("Stored marker pack refused: " + why);
        }
    } else if (fetched) {
        // The pack keeps its file open: renaming over the old one leaves both readable.
        fs::rename(PartFile(), PackFile(), ec);
        // If the rename fails, the new pack is not installed and the previous one stays in use.
        if (ec) {
            rt::Log::Error("Marker pack: cannot keep " + PackFile().string() + ": " + ec.message());
        } else {
            Install(std::move(loaded));
        }
    } else {
        Install(std::move(loaded));
    }
    // Runs after a refused load too, and after Install(), so the request can name the new pack's
    // checksum.
    if (fetchWanted_) {
        fetchWanted_ = false;
        Fetch();
    }
}

// Ownership is shared, so whoever copied the earlier pack's pointer keeps that pack alive. Without
// a recogniser, Answer() still works.
void MarkerPackKeeper::Install(std::shared_ptr<const OfflinePack> loaded) {
    pack_ = std::move(loaded);
    if (cloudRecognizer.exists()) cloudRecognizer->fallback = pack_;
    rt::Log::Info("Marker pack: " + std::to_string(pack_->MarkerCount()) + " markers ready for recognition without the server");
}

}  // namespace orbisto::bootstrap
