// Persistent settings: first and second launch, atomic replacement, corrupt and unwritable files.
#include "platform/storage/settings.h"

#include "platform/runtime/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using orbisto::rt::ScopedLogCapture;
using orbisto::storage::Settings;
using orbisto::testing::ReadFile;
using orbisto::testing::TempDir;
using orbisto::testing::WriteFile;

// Drives Settings against real files and checks the values, the file on disk and the log lines
// together. A restart is imitated by building a second Settings on the same path, so whatever it
// knows came through the file. ScopedLogCapture is created before the Settings under test wherever
// the number of lines matters, because loading can log too. The file-based failure cases use
// directories and blocking files in the fixture's temporary directory.
std::size_t CountEntries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

class SettingsTest : public ::testing::Test {
protected:
    TempDir temp;
    // Initialised from temp, so it must stay declared after it. The "settings" directory is not
    // created here, which leaves that to the first write.
    std::filesystem::path file = temp.path() / "settings" / "settings.json";
};

TEST_F(SettingsTest, FirstLaunchThenSecondLaunch) {
    ScopedLogCapture log;
    {
        Settings first(file);
        EXPECT_FALSE(first.Has("ScrollSnap"));
        EXPECT_EQ(first.GetInt("ScrollSnap", 0), 0);
        EXPECT_TRUE(first.SetInt("ScrollSnap", 1));  // the parent directory is created
        EXPECT_EQ(first.GetInt("ScrollSnap", 0), 1);
    }
    Settings second(file);
    EXPECT_TRUE(second.Has("ScrollSnap"));
    EXPECT_EQ(second.GetInt("ScrollSnap", 0), 1);
    EXPECT_TRUE(log->lines().empty()) << "a missing file is a normal first launch";
}

TEST_F(SettingsTest, IntegersAndTextsSurviveARestart) {
    {
        Settings s(file);
        // The lowest 64-bit value: its digits without the sign exceed INT64_MAX by one, so reading
        // the digits first and negating afterwards would overflow.
        ASSERT_TRUE(s.SetInt("big", INT64_MIN));
        ASSERT_TRUE(s.SetInt("n", 7));
        ASSERT_TRUE(s.SetInt("n", 8));  // replaced, not duplicated
        // Covers non-ASCII text plus a newline and quotes, which JSON has to escape.
        ASSERT_TRUE(s.SetString("host", "http://хост.local:5050/\n\"q\""));
        ASSERT_TRUE(s.SetString("empty", ""));
    }
    Settings s(file);
    EXPECT_EQ(s.GetInt("big"), INT64_MIN);
    EXPECT_EQ(s.GetInt("n"), 8);
    EXPECT_EQ(s.GetString("host"), "http://хост.local:5050/\n\"q\"");
    // A stored empty text counts as present, so the default must not take its place.
    EXPECT_TRUE(s.Has("empty"));
    EXPECT_EQ(s.GetString("empty", "default"), "");
}

TEST_F(SettingsTest, AValueOfAnotherTypeReadsAsTheDefault) {
    Settings s(file);
    ASSERT_TRUE(s.SetString("ScrollSnap", "1"));
    ASSERT_TRUE(s.SetInt("host", 5));
    // The text "1" is not converted to the number 1. Has looks at the key alone and still answers
    // true.
    EXPECT_EQ(s.GetInt("ScrollSnap", -1), -1);
    EXPECT_EQ(s.GetString("host", "d"), "d");
    EXPECT_TRUE(s.Has("ScrollSnap"));
}

TEST_F(SettingsTest, WriteLeavesOnlyTheFinishedFile) {
    Settings s(file);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.SetInt("n", i));
    EXPECT_EQ(CountEntries(file.parent_path()), 1U) << "no temporary file may be left behind";
    EXPECT_EQ(Settings(file).GetInt("n"), 19);
}

TEST_F(SettingsTest, FileKilledMidWriteIsEitherOldOrNew) {
    // A writer killed at an arbitrary moment must never leave a torn settings file.
    const std::string a(200000, 'a');
    // Each blob is one repeated letter, so a cut or mixed file equals neither of them.
    const std::string b(200000, 'b');
    { ASSERT_TRUE(Settings(file).SetString("blob", a)); }
    // The file already holds a complete blob, so a child killed before its first write still
    // leaves a valid one. The waits are 15, 22, 29, 36 and 43 ms, which moves the kill to
    // different points of a write.
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            orbisto::rt::Log::SetConsoleEnabled(false);
            Settings writer(file);
            // The loop has no exit: the child must not return into the test and run the parent's
            // cleanup of the temporary directory. Even rounds write b and odd ones a, so
            // consecutive writes differ.
            for (int i = 0;; ++i) writer.SetString("blob", i % 2 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 7 * round));
        ::kill(child, SIGKILL);
        // Waiting for the child before reading makes sure that it no longer writes, and reaps the
        // process.
        int status = 0;
        ::waitpid(child, &status, 0);

        ScopedLogCapture log;
        Settings reader(file);
        // The streamed text is evaluated on failure alone, so at(0) is not reached with an empty
        // log.
        EXPECT_TRUE(log->lines().empty()) << log->lines().at(0).text;
        const std::string blob = reader.GetString("blob");
        EXPECT_TRUE(blob == a || blob == b) << "round " << round << ", size " << blob.size();
    }
}

TEST_F(SettingsTest, CorruptFileGivesDefaultsAndAnErrorAndIsKeptUntilTheNextWrite) {
    // In order: a cut-off object, an empty file, an array as root, binary bytes, invalid UTF-8, a
    // text as root, and arrays nested 100000 deep, which would exhaust the stack of a plainly
    // recursive parser. The explicit length 9 is needed because a C string would end at the
    // leading zero byte.
    const std::string corrupt[] = {"{\"ScrollSnap\": 1",
                                   "",
                                   "[1,2]",
                                   std::string("\0\x01garbage", 9),
                                   "{\"a\":\"\xff\"}",
                                   "\"just text\"",
                                   "{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}"};
    for (const std::string& contents : corrupt) {
        WriteFile(file, contents);
        // A fresh capture per case, so the count of one line below belongs to this load.
        ScopedLogCapture log;
        Settings s(file);
        EXPECT_EQ(s.GetInt("ScrollSnap", 0), 0);
        EXPECT_FALSE(s.Has("ScrollSnap"));
        ASSERT_EQ(log->lines().size(), 1U) << contents.substr(0, 40);
        EXPECT_EQ(log->lines()[0].level, orbisto::rt::LogLevel::Error);
        EXPECT_TRUE(log->ContainsSubstring("Settings: cannot read " + file.string())) << log->lines()[0].text;
        // Comparing inside EXPECT_TRUE keeps the 200000-bracket case out of the failure message.
        EXPECT_TRUE(ReadFile(file) == contents) << "loading must not touch the file";

        ASSERT_TRUE(s.SetInt("ScrollSnap", 1));
        EXPECT_EQ(Settings(file).GetInt("ScrollSnap"), 1);
    }
}

TEST_F(SettingsTest, SettingsPathThatIsADirectoryIsAnError) {
    // Creates a directory at the path of the settings file itself.
    std::filesystem::create_directories(file);
    ScopedLogCapture log;
    Settings s(file);
    EXPECT_TRUE(log->ContainsSubstring("not a regular file"));
    EXPECT_FALSE(s.SetInt("ScrollSnap", 1));
    EXPECT_EQ(s.GetInt("ScrollSnap"), 1);
    EXPECT_TRUE(std::filesystem::is_directory(file)) << "a failed write must not remove what is there";
}

TEST_F(SettingsTest, UnwritableLocationLogsAndKeepsValuesInMemory) {
    // A regular file where the directory should be: fails for root too, unlike permission bits.
    WriteFile(temp.path() / "blocked", "x");
    // This path runs through a regular file, so neither the settings file nor its parent directory
    // can exist.
    const auto blockedFile = temp.path() / "blocked" / "settings.json";
    ScopedLogCapture log;
    Settings s(blockedFile);
    EXPECT_TRUE(log->lines().empty()) << "reading a missing file is silent";
    EXPECT_FALSE(s.SetInt("ScrollSnap", 1));
    EXPECT_EQ(s.GetInt("ScrollSnap", 0), 1) << "the value stays in memory";
    // The load was silent, so this single line comes from the failed SetInt.
    ASSERT_EQ(log->lines().size(), 1U);
    EXPECT_EQ(log->lines()[0].level, orbisto::rt::LogLevel::Error);
    EXPECT_TRUE(log->ContainsSubstring("Settings: cannot write " + blockedFile.string()));
    EXPECT_TRUE(log->ContainsSubstring("kept in memory only"));
    EXPECT_EQ(ReadFile(temp.path() / "blocked"), "x");
}

TEST_F(SettingsTest, MembersOfOtherKindsAreKeptOnRewrite) {
    WriteFile(file, R"({"ScrollSnap":1,"ratio":1.5,"list":[1,"x"],"flag":true,"huge":18446744073709551615})");
    {
        Settings s(file);
        EXPECT_EQ(s.GetInt("ScrollSnap"), 1);
        EXPECT_TRUE(s.Has("ratio"));
        // The member exists but is not an integer: the default comes back, not 1.5 cut down to 1.
        EXPECT_EQ(s.GetInt("ratio", -1), -1);
        // This write saves the whole file again, so the members that Settings has no getter for
        // here must pass through it.
        ASSERT_TRUE(s.SetString("host", "h"));
    }
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("1.5"), std::string::npos) << text;
    EXPECT_NE(text.find("\"list\""), std::string::npos) << text;
    EXPECT_NE(text.find("true"), std::string::npos) << text;
    // This is 2^64 - 1: too large for a signed 64-bit integer, and a double would round it to
    // ...616, so the exact digits show that neither was used on the way.
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos) << text;
    Settings reread(file);
    EXPECT_EQ(reread.GetString("host"), "h");
    EXPECT_EQ(reread.GetInt("ScrollSnap"), 1);
}

}  // namespace
