// Persistent key-value settings in a JSON file, written atomically on every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

// Supports:
//  - integer and text values under text keys (GetInt/SetInt, GetString/SetString, Has);
//  - every Set writes the whole file at once: a temporary file in the same directory, flushed to
//    disk, then renamed over the old one (and the directory flushed), so a crash leaves either
//    the old or the new file, never a torn one; missing parent directories are created;
//  - a missing file is a first launch (silent, no values);
//  - an unreadable or corrupt file logs an error and gives no values; the file is left as it is
//    until the next successful write replaces it;
//  - a location that cannot be written logs an error on each failed write; the value is kept in
//    memory for the rest of the run;
//  - members of other kinds found in the file (written by a newer version) are kept on rewrite.
// Threads: all operations are thread-safe (one lock); the file is written on the calling thread.
// Lifetime: one Settings object per file; two objects on the same file overwrite each other.

namespace orbisto::storage {

class Settings {
public:
    // Loads `file` now. Never fails: problems are logged and leave the settings empty.
    explicit Settings(std::filesystem::path file);

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    bool Has(std::string_view key) const;
    // The integer under `key`, or `defaultValue` when absent or not an integer.
    int64_t GetInt(std::string_view key, int64_t defaultValue = 0) const;
    // The text under `key`, or `defaultValue` when absent or not text.
    std::string GetString(std::string_view key, std::string_view defaultValue = {}) const;

    // Store and write at once. False (with an error logged) when the file could not be written;
    // the value is then held in memory only.
    bool SetInt(std::string_view key, int64_t value);
    bool SetString(std::string_view key, std::string_view value);

    const std::filesystem::path& file() const { return file_; }

private:
    // A member of a kind these settings do not handle, kept as its JSON text.
    struct Foreign {
        std::string json;
    };
    using Value = std::variant<int64_t, std::string, Foreign>;

    void Load();
    bool Store(std::string_view key, Value value);
    bool WriteLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace orbisto::storage
