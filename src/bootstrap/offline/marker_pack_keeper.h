// Keeps the marker pack on the device: loads the stored one, fetches the server's after start-up, and
// hands the pack in use to the cloud recogniser (recognition) and to content controllers (answers).
#pragma once

#include "bootstrap/offline/offline_pack.h"
#include "platform/ar/cloud_recognizer.h"
#include "platform/net/download_client.h"
#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace orbisto::bootstrap {

// Files, in the persistent data directory's "offline" folder (a subfolder, so the cache cleaner's
// deletion of cached videos leaves it, and the start's cleaning of "temp" does not end a resumable part):
//   marker-pack.bin   the pack in use, replaced only by a fetched pack that passed every check
//   marker-pack.part  a transfer in progress or broken off; resumed from its end at the next fetch for as
//                     long as the server's pack is the one it began (If-Range with the ETag in its header)
// At start the stored pack is loaded and checked on a thread of its own. Fetch() (start-up calls it once
// the server answered) asks for the server's pack: If-None-Match with the stored pack's ETag, so an
// unchanged pack costs one small answer. A fetched pack is checked the same way off the main thread;
// a corrupt or foreign one is refused with its reason logged and deleted, and the pack in use is kept.
// A broken transfer is tried again after `retrySeconds` while the component lives. A pack beyond
// `maxPackBytes`, or one that would leave less than `keepFreeBytes` free on the data directory's disk,
// is refused (announced or arriving), its part deleted, and not asked for again while the component lives.
// Main thread only; the loading threads reach it through the scene's main-thread queue.
class MarkerPackKeeper : public rt::Component {
public:
    std::filesystem::path persistentDataPath;
    rt::Ref<ar::CloudRecognizer> cloudRecognizer;  // gets the pack in use as its fallback
    double retrySeconds = 30.0;
    int64_t maxPackBytes = kDefaultMaxPackBytes;
    int64_t keepFreeBytes = kDefaultKeepFreeBytes;
    static constexpr int64_t kDefaultMaxPackBytes = int64_t{1} << 30;
    static constexpr int64_t kDefaultKeepFreeBytes = int64_t{256} << 20;

    ~MarkerPackKeeper() override;

    // A pack is loaded and in use.
    bool hasPack() const { return pack_ != nullptr; }
    const std::shared_ptr<const OfflinePack>& pack() const { return pack_; }
    // The pack's content answer for a marker; none without a pack or for a marker not in it.
    std::optional<std::string> Answer(const std::string& uid) const;
    // Fetches the server's pack in the background (once the stored one is loaded, if that is still running).
    void Fetch();

    std::filesystem::path PackFile() const;
    std::filesystem::path PartFile() const;

protected:
    void Start() override;
    void Update() override;

private:
    void StartTransfer();
    void OnTransferDone(const std::optional<net::DownloadError>& error);
    // Loads `file` off the main thread; `fetched` tells a downloaded part from the stored pack.
    void LoadInBackground(std::filesystem::path file, bool fetched);
    void OnLoaded(std::shared_ptr<const OfflinePack> loaded, const std::string& why, bool fetched);
    void Install(std::shared_ptr<const OfflinePack> loaded);

    std::shared_ptr<const OfflinePack> pack_;
    std::unique_ptr<net::DownloadClient> client_;
    bool loading_ = false;
    bool fetchWanted_ = false;
    bool refusedAsTooLarge_ = false;
    std::optional<double> retryAt_;
    std::jthread loader_;  // last: joined before the rest goes
};

}  // namespace orbisto::bootstrap
