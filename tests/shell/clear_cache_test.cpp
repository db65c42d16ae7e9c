// The cache cleaner on a real temporary data directory, and the notice it reports on.
#include "shell/bottom_label.h"
#include "shell/clear_cache.h"

#include "platform/runtime/animator.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/ui.h"
#include "platform/storage/data_directory.h"
#include "support/scene_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orbisto::shell::testing {
namespace {

namespace fs = std::filesystem;
using orbisto::testing::TempDir;
using orbisto::testing::WriteFile;

// Runs the cleaner against real files and checks three results together: what is left on disk,
// what was logged and what the label shows. SetUp marks a temporary directory as the app's own and
// wires a label with text and animator. StartCleaner then runs the start cleanup, which concerns
// the files directly in temp, while Clear deals with the top level of the data directory and
// reports through the label. Files meant for Clear may be written before the start, but those in
// temp must come after it to survive.
class ClearCacheTest : public orbisto::testing::SceneFixture {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs on an
    // unmarked directory by accident.
    void SetUp() override {
        // The app's data directory: made (and marked) by the app itself.
        ASSERT_TRUE(storage::DataDirectory::Open(data.path()));
        rt::GameObject& labelObject = scene.CreateObject("BottomLabel");
        labelText = &labelObject.AddComponent<rt::Text>();
        labelAnim = &labelObject.AddComponent<rt::Animator>();
        label = &labelObject.AddComponent<BottomLabel>();
        // Text and animator sit on the label's own object, but the label reaches them through
        // these references, which the last test leaves unset.
        label->text = rt::RefOf(*labelText);
        label->anim = rt::RefOf(*labelAnim);
    }

    // Adds the cleaner and runs the frame in which it starts.
    ClearCache& StartCleaner(const fs::path& dataPath) {
        auto& cleaner = scene.CreateObject("ClearCache").AddComponent<ClearCache>();
        // Both fields must be set before Step, because the start cleanup runs in that frame and
        // reads the path.
        cleaner.bottomLabel = rt::RefOf(*label);
        cleaner.persistentDataPath = dataPath;
        Step();
        return cleaner;
    }

    TempDir data;
    rt::Text* labelText = nullptr;
    rt::Animator* labelAnim = nullptr;
    BottomLabel* label = nullptr;
};

TEST_F(ClearCacheTest, StartDeletesTheFilesInTempAndKeepsTheDirectoryAndItsSubdirectories) {
    for (const char* name : {"a.mp4", "b.mp4", "c.part"}) {
        WriteFile(data / "temp" / name, "partial");
    }
    // One level deeper than the cleanup goes: it must neither be deleted nor counted, so the total
    // stays 3 (a.mp4, b.mp4, c.part).
    WriteFile(data / "temp" / "nested" / "kept.mp4", "nested");
    WriteFile(data / "cached.mp4", "finished");

    StartCleaner(data.path());
    EXPECT_TRUE(log->Contains("Удалено 3 файлов из папки temp")) << ::testing::PrintToString(log->texts());
    // Exactly one line is expected: a total, not a message for each file.
    EXPECT_EQ(log->texts().size(), 1u);
    EXPECT_TRUE(fs::is_directory(data / "temp"));
    EXPECT_FALSE(fs::exists(data / "temp" / "a.mp4"));
    EXPECT_FALSE(fs::exists(data / "temp" / "c.part"));
    EXPECT_TRUE(fs::exists(data / "temp" / "nested" / "kept.mp4")) << "subdirectories are left alone";
    EXPECT_TRUE(fs::exists(data / "cached.mp4")) << "finished videos stay at start";
    EXPECT_EQ(labelAnim->TriggerCount("isFound"), 0) << "the start cleanup shows no notice";
}

// An existing but empty temp still gets its report, unlike a missing one, which logs nothing.
TEST_F(ClearCacheTest, StartWithAnEmptyTempReportsZero) {
    fs::create_directories(data / "temp");
    StartCleaner(data.path());
    EXPECT_EQ(log->texts(), std::vector<std::string>{"Удалено 0 файлов из папки temp"});
}

TEST_F(ClearCacheTest, StartWithoutATempDirectoryIsSilent) {
    WriteFile(data / "cached.mp4", "finished");
    StartCleaner(data.path());
    EXPECT_TRUE(log->texts().empty());
    EXPECT_TRUE(fs::exists(data / "cached.mp4"));
}

// The name alone is not enough: a plain file called temp is neither deleted nor treated as an
// error.
TEST_F(ClearCacheTest, ATempThatIsAFileIsNoDirectoryAndIsSilent) {
    WriteFile(data / "temp", "not a directory");
    StartCleaner(data.path());
    EXPECT_TRUE(log->texts().empty());
    EXPECT_TRUE(fs::exists(data / "temp"));
}

TEST_F(ClearCacheTest, ClearDeletesTheCachedVideosAndReportsTheCount) {
    WriteFile(data / "one.mp4", "video 1");
    WriteFile(data / "two.mp4", "video 2");
    ClearCache& cleaner = StartCleaner(data.path());
    // Written after StartCleaner on purpose, since the start cleanup would have removed it.
    WriteFile(data / "temp" / "three.mp4", "partial");  // a transfer begun after the start cleanup
    WriteFile(data / "settings" / "settings.json", "{\"ScrollSnap\":1}");
    log.sink().Clear();

    cleaner.Clear();
    // Two counts one.mp4 and two.mp4 only. The files under temp and settings lie in
    // subdirectories, which Clear does not enter, and the directory's mark is not counted either.
    EXPECT_EQ(log->texts(), std::vector<std::string>{"Удалено 2 файлов"});
    EXPECT_EQ(labelText->text, "Удалено 2 файлов");
    EXPECT_EQ(labelAnim->TriggerCount("isFound"), 1);
    EXPECT_FALSE(fs::exists(data / "one.mp4"));
    EXPECT_FALSE(fs::exists(data / "two.mp4"));
    EXPECT_TRUE(fs::exists(data / "temp" / "three.mp4")) << "partial downloads are left to the next start";
    EXPECT_TRUE(fs::exists(data / "settings" / "settings.json"));
}

TEST_F(ClearCacheTest, ClearOnAnEmptyDirectoryReportsZero) {
    ClearCache& cleaner = StartCleaner(data.path());
    cleaner.Clear();
    EXPECT_EQ(log->texts(), std::vector<std::string>{"Удалено 0 файлов"});
    EXPECT_EQ(labelText->text, "Удалено 0 файлов");
}

// Both kinds of link count as one deleted entry each, hence 2, although one of them leads to a
// directory.
TEST_F(ClearCacheTest, ClearRemovesLinksButNeverWhatTheyPointAt) {
    TempDir outside;
    WriteFile(outside / "precious.txt", "keep me");
    WriteFile(outside / "folder" / "inner.txt", "keep me too");
    fs::create_symlink(outside / "precious.txt", data / "link-to-file");
    fs::create_directory_symlink(outside / "folder", data / "link-to-folder");

    ClearCache& cleaner = StartCleaner(data.path());
    cleaner.Clear();
    EXPECT_EQ(labelText->text, "Удалено 2 файлов");
    // symlink_status looks at the link itself. Plain exists() follows it, and would also report
    // false for a link that remained with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "link-to-file")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "link-to-folder")));
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    EXPECT_TRUE(fs::exists(outside / "folder" / "inner.txt"));
}

// Marks a file immutable (even root cannot delete it) for the life of the object.
class ImmutableFile {
public:
    // A read-only descriptor is enough for the flag calls and stays open so that the destructor
    // can undo the change. If opening or either call fails, set_ stays false and the test can
    // skip.
    explicit ImmutableFile(const fs::path& path) : fd_(open(path.c_str(), O_RDONLY)) {
        int flags = 0;
        if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            // The flag is added to those already read, because the set call replaces the whole set
            // and would otherwise drop the others.
            flags |= FS_IMMUTABLE_FL;
            set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // Takes the flag off again so that the temporary directory can be removed. The object is local
    // to the test body and therefore goes before the fixture's data member.
    ~ImmutableFile() {
        int flags = 0;
        // The flags are read afresh, so changes made in the meantime are kept and just the
        // immutable bit is cleared.
        if (set_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would share the descriptor, so the first destructor would lift the protection early
    // and the second would close the number again.
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool isSet() const { return set_; }

private:
    // Negative when the file could not be opened; the destructor then has nothing to close.
    int fd_;
    bool set_ = false;
};

TEST_F(ClearCacheTest, AFileThatCannotBeDeletedIsNamedInTheLogAndTheRestStillGo) {
    WriteFile(data / "a.mp4", "1");
    WriteFile(data / "stuck.mp4", "2");
    WriteFile(data / "z.mp4", "3");
    // Must follow the WriteFile calls, as an immutable file cannot be written.
    ImmutableFile stuck(data / "stuck.mp4");
    if (!stuck.isSet()) {
        GTEST_SKIP() << "this file system or user cannot mark files immutable";
    }
    ClearCache& cleaner = StartCleaner(data.path());
    cleaner.Clear();
    // The log names the full path of the failed file, and the total that follows is 2 out of 3, so
    // one failure does not stop the loop.
    EXPECT_TRUE(log->ContainsSubstring("cannot delete " + (data / "stuck.mp4").string()));
    EXPECT_TRUE(log->Contains("Удалено 2 файлов")) << "the count is of the files actually deleted";
    EXPECT_EQ(labelText->text, "Удалено 2 файлов");
    EXPECT_FALSE(fs::exists(data / "a.mp4"));
    EXPECT_FALSE(fs::exists(data / "z.mp4"));
    EXPECT_TRUE(fs::exists(data / "stuck.mp4"));
}

// No DataDirectory::Open is called for this folder, so it lacks the mark that the fixture's
// directory has. The refusal must hold for Clear as well as for the start.
TEST_F(ClearCacheTest, ADirectoryTheAppDidNotMakeIsNeverEmptied) {
    // Someone's documents folder given as the data directory.
    TempDir documents;
    WriteFile(documents / "thesis.odt", "years of work");
    WriteFile(documents / "photo.jpg", "a holiday");
    struct Case {
        const char* name;
        fs::path location;
    };
    const Case cases[] = {
        {"a folder of the user's", documents.path()},
        {"a file, not a directory", documents / "thesis.odt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case could pass on the message logged by the first.
        log.sink().Clear();
        ClearCache& cleaner = StartCleaner(c.location);
        cleaner.Clear();
        EXPECT_TRUE(log->ContainsSubstring("not a data directory of this app"))
            << ::testing::PrintToString(log->texts());
        // A refusal still ends in a report, with a count of zero.
        EXPECT_TRUE(log->Contains("Удалено 0 файлов"));
        EXPECT_TRUE(fs::exists(documents / "thesis.odt"));
        EXPECT_TRUE(fs::exists(documents / "photo.jpg"));
        // Removes this round's cleaner, so that the next case runs with its own one alone.
        scene.Destroy(cleaner.gameObject());
        Step();
    }
}

TEST_F(ClearCacheTest, ClearKeepsTheMarkOfTheDataDirectory) {
    WriteFile(data / "one.mp4", "video 1");
    ClearCache& cleaner = StartCleaner(data.path());
    cleaner.Clear();
    EXPECT_EQ(labelText->text, "Удалено 1 файлов");
    // The mark is itself stored in the directory being emptied. Had Clear deleted it, the next
    // call would be refused as on a foreign folder, and the first count would have been 2 instead
    // of 1.
    EXPECT_TRUE(storage::DataDirectory::IsMarked(data.path())) << "a second Clear must still be allowed";
    cleaner.Clear();
    EXPECT_EQ(labelText->text, "Удалено 0 файлов");
}

TEST_F(ClearCacheTest, ATempThatIsALinkIsNotFollowedAtStart) {
    TempDir outside;
    WriteFile(outside / "precious.txt", "keep me");
    // A link to a directory passes an ordinary directory test, so the cleanup has to look for the
    // link before it lists anything.
    fs::create_directory_symlink(outside.path(), data / "temp");
    StartCleaner(data.path());
    EXPECT_TRUE(fs::exists(outside / "precious.txt")) << "the link's target is not emptied";
    EXPECT_TRUE(log->ContainsSubstring("is a symbolic link")) << ::testing::PrintToString(log->texts());
    // No total is logged at all, not even zero, because the cleanup stops before deleting.
    EXPECT_FALSE(log->ContainsSubstring("Удалено"));
}

TEST_F(ClearCacheTest, WithoutADataDirectoryNothingIsDeleted) {
    // The empty path stands for a directory that was never set. It must be refused, not taken as
    // the working directory.
    ClearCache& cleaner = StartCleaner({});
    EXPECT_TRUE(log->ContainsSubstring("no persistent data directory is set"));
    cleaner.Clear();
    EXPECT_TRUE(log->Contains("Удалено 0 файлов"));
}

TEST_F(ClearCacheTest, MarkerFoundReplacesTheTextAndFiresTheTriggerEachTime) {
    label->MarkerFound("Кит был найден");
    EXPECT_EQ(labelText->text, "Кит был найден");
    EXPECT_EQ(labelAnim->TriggerCount("isFound"), 1);
    label->MarkerFound("Ёж был найден");
    EXPECT_EQ(labelText->text, "Ёж был найден");
    EXPECT_EQ(labelAnim->TriggerCount("isFound"), 2) << "a trigger, not a bool: every call fires anew";
    EXPECT_TRUE(log->texts().empty());
}

// Each reference is checked separately: the missing text does not end the call, so the missing
// animator is reported too.
TEST_F(ClearCacheTest, MarkerFoundWithoutItsWidgetsLogsAndGoesOn) {
    auto& bare = scene.CreateObject("Bare").AddComponent<BottomLabel>();
    bare.MarkerFound("text");
    EXPECT_TRUE(log->ContainsSubstring("BottomLabel::MarkerFound(): no text is set"));
    EXPECT_TRUE(log->ContainsSubstring("BottomLabel::MarkerFound(): no animator is set"));
}

}  // namespace
}  // namespace orbisto::shell::testing
