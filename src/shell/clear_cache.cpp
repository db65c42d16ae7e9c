// Deleting the files of the video cache.
#include "shell/clear_cache.h"

#include "platform/runtime/log.h"
#include "platform/storage/data_directory.h"

#include <system_error>
#include <vector>

namespace orbisto::shell {

namespace fs = std::filesystem;

namespace {

// Lists the entries directly in `dir` that are not directories (a symbolic link counts as a file and
// only the link is removed; nothing is followed), then deletes each but the data directory's mark.
// Returns how many were deleted.
size_t DeleteFilesIn(const fs::path& dir) {
    // Paths are gathered first and deleted after the listing ends, because whether an open
    // directory iterator still reports entries removed meanwhile is unspecified.
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // The error_code forms keep a failed open or step from throwing; either failure sets ec and
    // ends the loop.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        const fs::file_status status = it->symlink_status(statusError);
        if (statusError) {
            rt::Log::Error("ClearCache: cannot read " + it->path().string() + ": " + statusError.message());
            continue;
        }
        // The mark must survive: Clear() refuses a directory without it, so deleting it here would
        // block the next Clear().
        if (!fs::is_directory(status) && it->path().filename() != storage::DataDirectory::kMarkFileName) {
            files.push_back(it->path());
        }
    }
    // A listing failure does not return early; the paths gathered before it are still deleted and
    // counted.
    if (ec) {
        rt::Log::Error("ClearCache: cannot list " + dir.string() + ": " + ec.message());
    }
    size_t deleted = 0;
    for (const fs::path& file : files) {
        std::error_code removeError;
        // remove() gives false with no error when the file is already gone, which is neither
        // counted nor logged. With three files, one already gone and one refused, the result is 1
        // and one error is logged.
        if (fs::remove(file, removeError)) {
            ++deleted;
        } else if (removeError) {
            rt::Log::Error("ClearCache: cannot delete " + file.string() + ": " + removeError.message());
        }
    }
    return deleted;
}

}  // namespace

void ClearCache::Start() {
    if (persistentDataPath.empty()) {
        rt::Log::Error("ClearCache: no persistent data directory is set; partial downloads are not removed");
        return;
    }
    // With an empty data path this would name "/temp" at the file system root, hence the return
    // above.
    const fs::path temp = persistentDataPath.string() + "/temp";
    std::error_code ec;
    // This test must precede is_directory(), which follows links and would accept a link to a
    // directory. A missing path is simply not a link and falls through.
    if (fs::is_symlink(fs::symlink_status(temp, ec))) {
        // Following it would empty whatever directory the link points at.
        rt::Log::Error("ClearCache: " + temp.string() +
                       " is a symbolic link; it is not followed and nothing is deleted");
        return;
    }
    if (!fs::is_directory(temp, ec)) {
        // A missing directory is normal when nothing was downloaded, so these two codes stay
        // silent; other errors are logged.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            rt::Log::Error("ClearCache: cannot read " + temp.string() + ": " + ec.message());
        }
        return;
    }
    const size_t count = DeleteFilesIn(temp);
    rt::Log::Info("Удалено " + std::to_string(count) + " файлов из папки temp");
}

void ClearCache::Clear() {
    // Stays 0 when either check below refuses, so the log and the label still report a count of 0
    // after the error.
    size_t count = 0;
    if (persistentDataPath.empty()) {
        rt::Log::Error("ClearCache::Clear(): no persistent data directory is set; nothing is deleted");
    } else if (!storage::DataDirectory::IsMarked(persistentDataPath)) {
        rt::Log::Error("ClearCache::Clear(): " + persistentDataPath.string() +
                       " is not a data directory of this app (no mark file); nothing is deleted");
    } else {
        count = DeleteFilesIn(persistentDataPath);
    }
    const std::string report = "Удалено " + std::to_string(count) + " файлов";
    rt::Log::Info(report);
    if (bottomLabel.exists()) {
        bottomLabel->MarkerFound(report);
    } else {
        rt::Log::Error("ClearCache::Clear(): no bottom label is set; the count is not shown");
    }
}

}  // namespace orbisto::shell
