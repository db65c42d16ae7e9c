// Locating and creating the persistent data directory.
#include "platform/storage/data_directory.h"

#include "platform/runtime/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using orbisto::storage::DataDirectory;
using orbisto::testing::TempDir;
using orbisto::testing::WriteFile;

// Sets or clears an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // A null value removes the variable, which is not the same as setting it to an empty string.
    // The name is kept as a bare pointer, so it must outlive the object; the string literals used
    // here do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because the pointer from getenv may become invalid as soon as
        // the environment changes. If the variable was not set, old_ stays empty and the
        // destructor unsets it again.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly after another test had changed it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDirectory, DefaultFollowsXdgDataHomeThenHome) {
    // A null xdg or home means that the variable is unset, and a missing expected path means that
    // no default can be found. An empty or relative XDG_DATA_HOME falls back to HOME, and a
    // relative HOME is rejected as well.
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/srv/xdg", "/home/u", "/srv/xdg/orbisto"},
        {nullptr, "/home/u", "/home/u/.local/share/orbisto"},
        {"", "/home/u", "/home/u/.local/share/orbisto"},
        {"relative/xdg", "/home/u", "/home/u/.local/share/orbisto"},  // relative values are ignored
        {nullptr, nullptr, std::nullopt},
        {nullptr, "relative", std::nullopt},
    };
    for (const Case& c : cases) {
        // Both guards end with the loop body, so each row starts from the real environment.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        auto path = DataDirectory::DefaultPath();
        if (c.expected) {
            ASSERT_TRUE(path) << (c.xdg ? c.xdg : "(unset)");
            EXPECT_EQ(path->string(), *c.expected);
        } else {
            EXPECT_FALSE(path);
        }
    }
}

TEST(DataDirectory, OpenWithoutLocationCreatesTheXdgDirectory) {
    TempDir temp;
    // The temporary path lives until the end of this statement. That is long enough, as setenv
    // copies the value and the guard does not keep the pointer.
    ScopedEnv xdg("XDG_DATA_HOME", (temp.path() / "share").c_str());
    auto dir = DataDirectory::Open();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->path(), temp.path() / "share" / "orbisto");
    EXPECT_TRUE(std::filesystem::is_directory(dir->path()));
}

TEST(DataDirectory, OpenCreatesMissingParentsAndAcceptsAnExistingDirectory) {
    TempDir temp;
    const auto location = temp.path() / "a" / "b" / "data";
    // The trailing slash must be dropped: a path ending in one does not compare equal to the same
    // path without it, and joining "/temp" to the string would double the slash.
    auto dir = DataDirectory::Open(location.string() + "/");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->path(), location);
    EXPECT_EQ(dir->str() + "/temp", location.string() + "/temp");
    EXPECT_TRUE(std::filesystem::is_directory(location));

    // With a file in it, the directory is no longer empty. The second Open accepts it because the
    // first one left its mark there.
    WriteFile(location / "clip.mp4", "x");
    auto again = DataDirectory::Open(location);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::filesystem::exists(location / "clip.mp4"));  // opening never clears anything
}

TEST(DataDirectory, RelativeLocationIsMadeAbsolute) {
    TempDir temp;
    // The working directory belongs to the whole process. It is put back before the assertions,
    // since a failing ASSERT leaves the test at once and later tests would then run in a directory
    // that has been removed.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(temp.path());
    auto dir = DataDirectory::Open("rel/data");
    std::filesystem::current_path(old);
    ASSERT_TRUE(dir);
    // The path must be fixed at the time of Open. Here the working directory has already changed
    // back, so a path kept relative would now point elsewhere.
    EXPECT_TRUE(dir->path().is_absolute());
    EXPECT_EQ(dir->path(), temp.path() / "rel" / "data");
}

TEST(DataDirectory, UnusableLocationIsLoggedAndRefused) {
    TempDir temp;
    WriteFile(temp.path() / "file", "not a directory");
    struct Case {
        std::filesystem::path location;
        const char* logged;
    };
    // In the first row the location itself is a regular file. In the second a file stands where a
    // parent directory is needed, so creating the directory fails.
    const Case cases[] = {
        {temp.path() / "file", "Data directory: "},
        {temp.path() / "file" / "below", "Data directory: cannot create "},
    };
    for (const Case& c : cases) {
        // A fresh capture for each row keeps the count at exactly one line per refusal.
        orbisto::rt::ScopedLogCapture log;
        EXPECT_FALSE(DataDirectory::Open(c.location)) << c.location;
        ASSERT_EQ(log->lines().size(), 1U);
        EXPECT_EQ(log->lines()[0].level, orbisto::rt::LogLevel::Error);
        EXPECT_TRUE(log->ContainsSubstring(c.logged)) << log->lines()[0].text;
        EXPECT_TRUE(log->ContainsSubstring(c.location.string())) << log->lines()[0].text;
    }
}

// The cache cleaner empties the data directory: only a directory the app made, or an empty one it took
// over, may become one.
// A cache left in the default location by a version that wrote no mark is the app's own: kept and marked.
TEST(DataDirectory, TheDefaultLocationIsTakenOverWithItsFiles) {
    TempDir temp;
    ScopedEnv xdg("XDG_DATA_HOME", (temp.path() / "share").c_str());
    // There is a video but no mark. The same contents at a location given by the caller would be
    // refused; the default path is what makes the difference here.
    WriteFile(temp / "share" / "orbisto" / "clip.mp4", "a cached video");
    orbisto::rt::ScopedLogCapture log;
    auto dir = DataDirectory::Open();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(DataDirectory::IsMarked(dir->path()));
    EXPECT_TRUE(std::filesystem::exists(temp / "share" / "orbisto" / "clip.mp4"));
    EXPECT_TRUE(log->lines().empty());
}

TEST(DataDirectory, OnlyANewEmptyOrMarkedDirectoryIsUsed) {
    TempDir temp;
    WriteFile(temp / "documents" / "thesis.odt", "years of work");
    WriteFile(temp / "ours" / "clip.mp4", "a cached video");
    // The mark is an empty file: what counts is that it is there under this name, not what it
    // contains.
    WriteFile(temp / "ours" / DataDirectory::kMarkFileName, "");
    std::filesystem::create_directories(temp / "empty");
    // Covers the states a given location can be in: not there yet, empty, filled and marked, and
    // filled without a mark. Just the last one is refused.
    struct Case {
        const char* name;
        std::filesystem::path location;
        bool usable;
    };
    const Case cases[] = {
        {"missing", temp / "new" / "data", true},
        {"empty", temp / "empty", true},
        {"marked, with videos", temp / "ours", true},
        {"someone's documents", temp / "documents", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orbisto::rt::ScopedLogCapture log;
        const auto dir = DataDirectory::Open(c.location);
        EXPECT_EQ(dir.has_value(), c.usable);
        if (c.usable) {
            EXPECT_TRUE(DataDirectory::IsMarked(c.location)) << "marked for the next start and the cleaner";
            EXPECT_TRUE(log->lines().empty());
        } else {
            // A refused directory must not be marked either, or the next Open would take it for
            // the app's own and leave its files to the cleaner.
            EXPECT_FALSE(DataDirectory::IsMarked(c.location));
            EXPECT_TRUE(log->ContainsSubstring("is not empty and was not made by this app")) << log->lines().size();
            EXPECT_TRUE(log->ContainsSubstring(c.location.string()));
        }
    }
    // Whether accepted or refused, opening leaves existing files alone.
    EXPECT_TRUE(std::filesystem::exists(temp / "documents" / "thesis.odt"));
    EXPECT_TRUE(std::filesystem::exists(temp / "ours" / "clip.mp4"));
}

TEST(DataDirectory, AMarkThatIsALinkIsNoMark) {
    TempDir temp;
    WriteFile(temp / "elsewhere" / "mark", "");
    WriteFile(temp / "documents" / "thesis.odt", "years of work");
    // The link has the right name and its target exists, so a check that followed links would
    // accept the directory. The mark has to be a file in the directory itself, and this one
    // therefore counts as filled and unmarked.
    std::filesystem::create_symlink(temp / "elsewhere" / "mark", temp / "documents" / DataDirectory::kMarkFileName);
    orbisto::rt::ScopedLogCapture log;
    EXPECT_FALSE(DataDirectory::Open(temp / "documents"));
}

TEST(DataDirectory, SettingsFileIsOutOfTheCacheCleanersReach) {
    TempDir temp;
    auto dir = DataDirectory::Open(temp.path() / "data");
    ASSERT_TRUE(dir);
    // The cache cleaner deletes every file directly in the data directory; the settings must not be one.
    EXPECT_EQ(dir->SettingsFile().parent_path().parent_path(), dir->path());
    // Together with the line above, this puts the settings file exactly one directory below the
    // data directory. That directory must not be "temp" either.
    EXPECT_NE(dir->SettingsFile().parent_path(), dir->path());
    EXPECT_NE(dir->SettingsFile().parent_path(), dir->path() / "temp");
}

}  // namespace
