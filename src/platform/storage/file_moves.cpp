// Exclusive temporary files and the no-replace move, on POSIX calls.
#include "platform/storage/file_moves.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

namespace orbisto::storage {
namespace {

// Gives files exclusive names through mkstemp and moves them into place without replacing a
// target. MoveWithoutReplacing tries renameat2 first and turns to link plus unlink only where that
// rename is unsupported. Failures reach the caller as a return value, with the errno text in an
// optional string.
void SetError(std::string* error, const std::string& what, int code) {
    if (error != nullptr) {
        *error = what + ": " + std::strerror(code);
    }
}

}  // namespace

std::optional<std::filesystem::path> CreateUniqueFile(const std::filesystem::path& dir, std::string_view name,
                                                      std::string* error) {
    const std::string pattern = (dir / std::string(name)).string() + ".XXXXXX";
    // mkstemp overwrites the six X in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        SetError(error, "cannot create a file like " + pattern, errno);
        return std::nullopt;
    }
    ::close(fd);
    return std::filesystem::path(buffer.data());
}

MoveResult MoveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::string* error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return MoveResult::Moved;
    }
    // Saved at once, as later calls may change errno.
    const int renameError = errno;
    if (renameError == EEXIST) {
        return MoveResult::TargetExists;
    }
    // Only these two codes, for an unsupported flag or system call, lead to the link; other errors
    // are final.
    if (renameError != EINVAL && renameError != ENOSYS) {
        SetError(error, "cannot move " + from.string() + " to " + to.string(), renameError);
        return MoveResult::Failed;
    }
    // The file system has no no-replace rename: a hard link is just as exclusive and just as whole.
    if (::link(from.c_str(), to.c_str()) != 0) {
        const int linkError = errno;
        // link refuses an existing name by itself, so no separate check can race with another
        // process.
        if (linkError == EEXIST) {
            return MoveResult::TargetExists;
        }
        SetError(error, "cannot move " + from.string() + " to " + to.string(), linkError);
        return MoveResult::Failed;
    }
    ::unlink(from.c_str());
    return MoveResult::Moved;
}

}  // namespace orbisto::storage
