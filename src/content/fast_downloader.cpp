// Video download into the cache, progress on the bar and hand-over to playback.
#include "content/fast_downloader.h"

#include "bootstrap/api/orbisto_api.h"
#include "content/content_controller.h"
#include "platform/media/container_completeness.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "platform/storage/data_directory.h"
#include "platform/storage/file_moves.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace orbisto::content {
namespace {

std::string WithoutTrailingSlash(std::string text) {
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

bool IsRegularFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// How a finished transfer ended up in the cache.
enum class CacheMove { Moved, AlreadyCached, Failed };

// Moves a finished transfer into the cache in one atomic step that never replaces a cached file: when
// another transfer of the same name got there first, this copy is dropped and the cached file stands.
// A failed transfer's file is never played: it goes, so that failures cannot fill the disk.
void RemoveBrokenTransfer(const std::string& tempPath) {
    std::error_code ec;
    if (!std::filesystem::remove(tempPath, ec) && ec) {
        rt::Log::Error("FastDownloader: cannot remove the broken transfer " + tempPath + ": " + ec.message());
    }
}

CacheMove MoveIntoCache(const std::string& tempPath, const std::string& cachePath) {
    std::error_code ec;
    if (std::filesystem::is_directory(cachePath, ec)) {
        rt::Log::Error("Download could not be moved into the cache: " + cachePath + " is a directory");
        return CacheMove::Failed;
    }
    std::string error;
    switch (storage::MoveWithoutReplacing(tempPath, cachePath, &error)) {
        case storage::MoveResult::Moved:
            return CacheMove::Moved;
        case storage::MoveResult::TargetExists:
            rt::Log::Info("The video was cached by another transfer meanwhile; this copy is dropped: " + tempPath);
            std::filesystem::remove(tempPath, ec);
            return CacheMove::AlreadyCached;
        case storage::MoveResult::Failed:
            break;
    }
    rt::Log::Error("Download could not be moved into the cache: " + error);
    return CacheMove::Failed;
}

// The percentage is whole by construction; "%.0f" writes it without decimals and without overflow.
std::string PercentText(float progress) {
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.0f", static_cast<double>(std::trunc(progress)));
    return std::string(digits) + "% ";
}

}  // namespace

std::string FastDownloader::FileNameOf(std::string_view url) {
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool FastDownloader::IsUsableCacheName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

std::optional<int64_t> FastDownloader::TruncatedPercent(int64_t received, int64_t total) {
    if (total <= 0) {
        return std::nullopt;
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (received >= -kMax / 100 && received <= kMax / 100) {
        return received * 100 / total;
    }
    // Beyond the range where received * 100 fits: the same truncated quotient without the overflow.
    const int64_t whole = received / total;
    const int64_t rest = received % total;
    const long double part = static_cast<long double>(rest) * 100.0L / static_cast<long double>(total);
    const long double value = static_cast<long double>(whole) * 100.0L + std::trunc(part);
    if (value >= static_cast<long double>(kMax)) {
        return kMax;
    }
    if (value <= static_cast<long double>(-kMax)) {
        return -kMax;
    }
    return static_cast<int64_t>(value);
}

std::string FastDownloader::DataDirectoryText() const {
    if (!persistentDataPath.empty()) {
        return WithoutTrailingSlash(persistentDataPath.string());
    }
    const auto directory = storage::DataDirectory::Open();
    if (!directory) {
        rt::Log::Error("FastDownloader: no persistent data directory; the video cannot be cached");
        return {};
    }
    return WithoutTrailingSlash(directory->str());
}

bool FastDownloader::DownloadFile(const std::string& downloadUrl) {
    downloadUrl_ = downloadUrl;
    const std::string fileName = FileNameOf(downloadUrl);
    const std::string dataDirectory = DataDirectoryText();
    if (dataDirectory.empty()) {
        return false;
    }

    if (IsUsableCacheName(fileName) && IsRegularFile(dataDirectory + "/" + fileName)) {
        finished = true;
        if (progressBar.exists()) {
            progressBar->gameObject().SetActive(false);
        }
        if (contentController.exists()) {
            contentController->StartRoutine(contentController->PlayVideo(dataDirectory + "/" + fileName));
        } else {
            rt::Log::Error("FastDownloader: no content controller; the cached video " + fileName + " is not played");
        }
        return true;
    }

    ShowHideBar(true);
    if (progressBar.exists()) {
        progressBar->SetMaxValue(100.0f);
        progressBar->SetValue(0.0f);
    }
    newFileName = fileName;

    if (!IsUsableCacheName(fileName)) {
        // The name would point at the cache directory itself or above it: a failed transfer.
        rt::Log::Error("Download failed: the content URL \"" + downloadUrl + "\" gives no usable cache file name");
        downloading = true;
        return false;
    }

    client = std::make_unique<net::DownloadClient>();
    client->SetCompletenessCheck(media::WhyVideoFileIsIncomplete);  // an answer without a length must be whole
    client->SetSizeLimits(maxVideoBytes, keepFreeBytes);
    cacheDirectory_ = dataDirectory;
    const std::string tempDirectory = dataDirectory + "/temp/";
    std::error_code ec;
    if (!std::filesystem::is_directory(tempDirectory, ec)) {
        std::filesystem::create_directories(tempDirectory, ec);
        if (ec) {
            // The client reports the write failure as the transfer's completion.
            rt::Log::Error("FastDownloader: cannot create " + tempDirectory + ": " + ec.message());
        }
    }

    const std::string address = OrbistoAPI::BaseUrl() + downloadUrl;
    if (!net::DownloadClient::IsAbsoluteUrl(address)) {
        rt::Log::Error("FastDownloader: \"" + address + "\" is not an absolute URL; the video is not downloaded");
        ShowHideBar(false);  // a failed transfer, not one that stays at 0 % for ever
        return false;
    }

    // Each transfer writes a file of its own: a marker that comes back while its video still downloads
    // starts a second transfer of the same name.
    std::string tempError;
    const auto uniqueTemp = storage::CreateUniqueFile(tempDirectory, newFileName, &tempError);
    if (!uniqueTemp) {
        rt::Log::Error("FastDownloader: no temporary file for the download: " + tempError);
        return false;
    }
    const std::string tempPath = uniqueTemp->string();
    const std::string cachePath = dataDirectory + "/" + newFileName;
    tempPath_ = tempPath;
    client->StartDownload(address, tempPath, scene().mainThread());
    downloading = true;

    // The handlers run from the main-thread queue, after this call; the content object may be gone by then.
    auto self = rt::RefOf(*this);
    client->SetProgressHandler([self](const net::DownloadProgress& e) {
        if (self.exists()) {
            self->client_DownloadProgressChanged(e);
        }
    });
    client->SetCompletionHandler([self, tempPath, cachePath](const std::optional<net::DownloadError>& e) {
        if (self.exists()) {
            self->DownloadFileCompleted(e);
        } else if (!e) {
            // The next recognition of the marker still finds the video cached.
            rt::Log::Info("Download Completed");
            MoveIntoCache(tempPath, cachePath);
        } else {
            rt::Log::Info(e->Describe());
            RemoveBrokenTransfer(tempPath);
        }
    });
    return true;
}

void FastDownloader::ShowHideBar(bool state) {
    if (progressBar.exists()) {
        progressBar->gameObject().SetActive(state);
    }
    if (progressText.exists()) {
        progressText->gameObject().SetActive(state);
    }
}

void FastDownloader::client_DownloadProgressChanged(const net::DownloadProgress& e) {
    // With no announced length the percentage keeps its last value.
    if (const auto percent = TruncatedPercent(e.bytesReceived, e.totalBytes)) {
        progress = static_cast<float>(*percent);
    }
}

void FastDownloader::DownloadFileCompleted(const std::optional<net::DownloadError>& e) {
    if (e) {
        rt::Log::Info(e->Describe());
        RemoveBrokenTransfer(tempPath_);
        // A refusal for size is the same next time: no retry.
        if (e->kind != net::DownloadError::Kind::TooLarge) ScheduleRetry(*e);
        return;
    }
    rt::Log::Info("Download Completed");
    const std::string cachePath = cacheDirectory_ + "/" + newFileName;
    if (MoveIntoCache(tempPath_, cachePath) == CacheMove::Failed) {
        return;
    }
    if (!finished) {
        PlayCached(cachePath);
    }
}

void FastDownloader::PlayCached(const std::string& cachePath) {
    downloading = false;
    finished = true;
    ShowHideBar(false);
    if (contentController.exists()) {
        contentController->StartRoutine(contentController->PlayVideo(cachePath));
    }
}

std::string FastDownloader::FailureText(const net::DownloadError& e) {
    using Kind = net::DownloadError::Kind;
    if (e.kind == Kind::Http && (e.message.find(" 404") != std::string::npos || e.message.find(" 410") != std::string::npos)) {
        return "Видео пока нет на сервере";
    }
    if (e.kind == Kind::Connection) return "Нет связи с сервером";
    return "Видео не загрузилось";
}

void FastDownloader::ScheduleRetry(const net::DownloadError& e) {
    retryDelay_ = retryDelay_ <= 0.0 ? kFirstRetrySeconds : std::min(retryDelay_ * 2.0, kLastRetrySeconds);
    retryAt_ = scene().time() + retryDelay_;
    failureText_ = FailureText(e);
}

void FastDownloader::UpdateRetry() {
    const double left = retryAt_ - scene().time();
    if (left > 0.0) {
        if (progressBar.exists()) progressBar->SetValue(progress);  // the failed attempt's last value
        if (progressText.exists()) {
            progressText->text = failureText_ + ". Повторим через " + std::to_string(static_cast<int>(std::ceil(left))) + " с";
        }
        return;
    }
    retryAt_ = -1.0;
    // The failed attempt's partial file is of no use to the next one.
    std::error_code ec;
    if (!tempPath_.empty()) std::filesystem::remove(tempPath_, ec);
    rt::Log::Info("FastDownloader: trying the download again: " + downloadUrl_);
    DownloadFile(downloadUrl_);
}

void FastDownloader::Update() {
    if (!downloading) {
        return;
    }
    if (retryAt_ >= 0.0) {
        UpdateRetry();
        return;
    }
    // Another transfer of the same video (an earlier content object of this marker) may finish first; a
    // cached file is always whole, so it plays at once and this transfer's copy is dropped when it ends.
    if (client && !cacheDirectory_.empty() && IsRegularFile(cacheDirectory_ + "/" + newFileName)) {
        PlayCached(cacheDirectory_ + "/" + newFileName);
        return;
    }
    if (progressBar.exists()) {
        progressBar->SetValue(progress);
    }
    if (progressText.exists()) {
        progressText->text = PercentText(progress);
    }
}

}  // namespace orbisto::content
