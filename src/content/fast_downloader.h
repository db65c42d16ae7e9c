// The content object's video downloader: serves a video from the cache or transfers it there once.
#pragma once

#include "platform/net/download_client.h"
#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/ui.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbisto::content {

class ContentController;

// Cache layout (persistent data directory D, without a trailing "/"):
//   D + "/" + name        a complete video; it counts as cached exactly when this regular file exists
//   D + "/temp/" + name + ".XXXXXX"   a transfer in progress, one file per transfer; never played, and
//                         removed when its transfer fails or is refused (too large, a disk too full). A finished transfer is renamed into place only when no cached file of
//                         that name exists yet (otherwise its copy is dropped), so a cached file is
//                         always whole and never replaced.
// where name is the last path segment of the content URL (everything after the last "/"), query
// string included. Two URLs with the same last segment share one cache file.
//
// A name of "", "." or ".." (or one holding a NUL) cannot name a file in the cache: DownloadFile logs an
// error and leaves the downloader in the failed state without touching the disk or the network.
//
// Threads: main thread only. The transfer runs on the download client's worker; its notifications are
// posted to the scene's main-thread queue. When the content object goes while a transfer runs, the
// transfer continues and a successful file is still moved into the cache. While a transfer runs, a file
// of its name that appears in the cache (another transfer's) is played at once.
//
// A failed transfer is not left at its last percentage: the text says what went wrong (the server has no
// such video, no connection, another failure) with a countdown, and the transfer starts again after
// kFirstRetrySeconds, then after twice as long each time, up to kLastRetrySeconds, while the content
// object lives.
class FastDownloader : public rt::Component {
public:
    // Set on the content object.
    rt::Ref<ContentController> contentController;
    rt::Ref<rt::Slider> progressBar;
    rt::Ref<rt::Text> progressText;
    // The persistent data directory; when empty, the default one (storage::DataDirectory::Open()).
    std::filesystem::path persistentDataPath;
    // A video transfer ends (and its file goes) beyond this size, or when it would leave the data
    // directory's disk with less than keepFreeBytes.
    int64_t maxVideoBytes = kDefaultMaxVideoBytes;
    int64_t keepFreeBytes = kDefaultKeepFreeBytes;
    static constexpr int64_t kDefaultMaxVideoBytes = int64_t{1} << 30;
    static constexpr int64_t kDefaultKeepFreeBytes = int64_t{256} << 20;

    std::string newFileName;
    float progress = 0.0f;
    bool downloading = false;
    bool finished = false;
    std::unique_ptr<net::DownloadClient> client;

    // Serves `downloadUrl` (relative to OrbistoAPI::BaseUrl()) from the cache, or starts its transfer.
    // False when nothing was started: a bad cache name, no data directory, or an address that is not an
    // absolute URL (each logged).
    bool DownloadFile(const std::string& downloadUrl);
    // Shows (true) or hides (false) the bar's object and then the text's object.
    void ShowHideBar(bool state);

    // Notifications of the download client (main thread).
    void client_DownloadProgressChanged(const net::DownloadProgress& e);
    void DownloadFileCompleted(const std::optional<net::DownloadError>& e);

    // The last path segment of a URL: everything after the last "/", or the whole text.
    static std::string FileNameOf(std::string_view url);
    // False for a name that cannot name a file directly in the cache ("", ".", "..", a NUL inside).
    static bool IsUsableCacheName(std::string_view name);
    // received * 100 / total in 64-bit integers, truncated toward zero; none when the total is unknown or 0.
    static std::optional<int64_t> TruncatedPercent(int64_t received, int64_t total);

    // The data directory as text without a trailing "/"; empty (logged) when none can be opened.
    std::string DataDirectoryText() const;

    static constexpr double kFirstRetrySeconds = 5.0;
    static constexpr double kLastRetrySeconds = 60.0;
    // The person's words for a failed transfer, before the countdown.
    static std::string FailureText(const net::DownloadError& e);

protected:
    void Update() override;

private:
    // Hides the bar and plays the complete cached file.
    void PlayCached(const std::string& cachePath);

    // After a failed transfer: shows why and when the next try is, and starts it when due.
    void ScheduleRetry(const net::DownloadError& e);
    void UpdateRetry();

    std::string cacheDirectory_;  // fixed by the transfer in progress
    std::string tempPath_;        // this transfer's own file under temp/
    std::string downloadUrl_;     // what the last DownloadFile was asked for
    double retryAt_ = -1.0;       // scene time of the next try; negative: none planned
    double retryDelay_ = 0.0;     // the wait before the last planned try
    std::string failureText_;
};

}  // namespace orbisto::content
