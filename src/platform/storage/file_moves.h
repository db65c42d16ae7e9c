// Files that appear in place whole: exclusive temporary files and a move that never replaces a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Supports:
//  - creating a new, empty file with a name of its own beside others made for the same name (in this
//    process or another), for a transfer to write into;
//  - moving a finished file into place atomically (one rename on one file system), refusing when a
//    file of that name is already there: a reader sees the old file, or the whole new one, never part;
//  - file systems without the kernel's no-replace rename, through a hard link and an unlink.
// Threads: reentrant; any thread.

namespace orbisto::storage {

// Creates "<dir>/<name>.<unique>" exclusively (mode 0600) and returns its path; none, with the reason in
// `error`, when it cannot be made (a missing directory, a name too long, no space).
std::optional<std::filesystem::path> CreateUniqueFile(const std::filesystem::path& dir, std::string_view name,
                                                      std::string* error = nullptr);

enum class MoveResult {
    Moved,         // `to` is now the file that was `from`
    TargetExists,  // `to` was already there (a file, a directory, anything): nothing moved, `from` stays
    Failed,        // nothing moved; the reason is in `error`
};

// Renames `from` to `to` unless something named `to` exists, as one atomic step.
MoveResult MoveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::string* error = nullptr);

}  // namespace orbisto::storage
