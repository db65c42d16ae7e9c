// The media folder's files for the media route: kept open, and small ones kept in memory.
#include "server/service/media_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

namespace orbisto::server {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
           SameTime(a.st_ctim, b.st_ctim);
}

std::optional<std::string> ReadAll(int fd, std::uint64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace

MediaFiles::MediaFiles(std::filesystem::path folder, Limits limits)
    : folder_(folder.string() + "/"), limits_(limits) {
    limits_.max_files = std::max<std::size_t>(1, limits_.max_files);
}

bool MediaFiles::Keepable(const struct stat& info) const {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > kKeptFileBytes || size > limits_.max_kept_bytes) return false;
    // A file changed within the last moments may change again within its current timestamp.
    const auto settle = limits_.settle.count();
    if (settle <= 0) return true;
    const std::time_t now = std::time(nullptr);
    return info.st_ctim.tv_sec + settle < now && info.st_mtim.tv_sec + settle < now;
}

std::optional<MediaFiles::File> MediaFiles::Open(std::string_view name) {
    Sweep();
    const std::string key(name);
    struct stat now {};
    if (::fstatat(AT_FDCWD, (folder_ + key).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) {
        std::lock_guard lock(mutex_);
        Forget(key);
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        if (auto it = files_.find(key); it != files_.end()) {
            // The kept descriptor holds its inode: the same device and inode number are the same file.
            if (SameFile(it->second.seen, now) && (it->second.file.content || !Keepable(now))) {
                recent_.splice(recent_.begin(), recent_, it->second.order);
                return it->second.file;
            }
            Forget(key);
        }
    }
    return Load(key, now);
}

std::optional<MediaFiles::File> MediaFiles::Load(const std::string& name, const struct stat& now) {
    UniqueFd fd(::open((folder_ + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (!fd.Valid() || ::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
    File file;
    file.size = static_cast<std::uint64_t>(opened.st_size);
    // Kept in memory only when the file is settled and was not replaced between the stat and the open.
    if (SameFile(opened, now) && Keepable(opened)) {
        auto content = ReadAll(fd.Get(), file.size);
        struct stat after {};
        if (content && ::fstat(fd.Get(), &after) == 0 && SameFile(after, opened)) {
            file.content = std::make_shared<const std::string>(std::move(*content));
        }
    }
    file.fd = std::make_shared<const UniqueFd>(std::move(fd));
    std::lock_guard lock(mutex_);
    Forget(name);
    const std::uint64_t kept = file.content ? file.content->size() : 0;
    while (!recent_.empty() && (files_.size() >= limits_.max_files || kept_bytes_ + kept > limits_.max_kept_bytes)) {
        const std::string oldest = recent_.back();
        Forget(oldest);
    }
    recent_.push_front(name);
    files_.emplace(name, Entry{file, opened, recent_.begin()});
    kept_bytes_ += kept;
    return file;
}

void MediaFiles::Sweep() {
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    std::int64_t due = next_sweep_ns_.load(std::memory_order_relaxed);
    // One request sweeps; the others go on at once.
    if (now_ns < due || !next_sweep_ns_.compare_exchange_strong(
                            due, now_ns + std::chrono::nanoseconds(limits_.sweep_every).count())) {
        return;
    }
    std::vector<std::pair<std::string, struct stat>> kept;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, entry] : files_) kept.emplace_back(name, entry.seen);
    }
    // The stats run outside the lock; a file changed meanwhile is caught by its next request anyway.
    std::vector<std::pair<std::string, struct stat>> gone;
    for (const auto& [name, seen] : kept) {
        struct stat now {};
        if (::fstatat(AT_FDCWD, (folder_ + name).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(seen, now)) {
            gone.emplace_back(name, seen);
        }
    }
    if (gone.empty()) return;
    std::lock_guard lock(mutex_);
    for (const auto& [name, seen] : gone) {
        // Only the file that was checked: a request may have kept the new one meanwhile.
        if (auto it = files_.find(name); it != files_.end() && SameFile(it->second.seen, seen)) Forget(name);
    }
}

void MediaFiles::Forget(const std::string& name) {
    const auto it = files_.find(name);
    if (it == files_.end()) return;
    if (it->second.file.content) kept_bytes_ -= it->second.file.content->size();
    recent_.erase(it->second.order);
    files_.erase(it);
}

}  // namespace orbisto::server
