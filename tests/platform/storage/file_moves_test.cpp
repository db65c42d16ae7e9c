// Exclusive temporary files and the move that never replaces a file.
#include "platform/storage/file_moves.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;
using orbisto::storage::CreateUniqueFile;
using orbisto::storage::MoveResult;
using orbisto::storage::MoveWithoutReplacing;
using orbisto::testing::TempDir;
using orbisto::testing::WriteFile;

// Runs the two file helpers on real files in a temporary directory: one creates distinct files
// from a repeated name, the other moves a file when the target is free. Each test has its own
// TempDir, so no files pass between tests. Sources and targets get different contents, and Read
// returns the bytes at a path, which shows whose data ended up there.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FileMoves, UniqueFilesOfOneNameNeverCollide) {
    TempDir temp;
    std::set<fs::path> made;
    // Nothing is deleted between rounds, so by the last one nineteen files with the same requested
    // name already exist.
    for (int i = 0; i < 20; ++i) {
        const auto file = CreateUniqueFile(temp.path(), "clip.mp4");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->parent_path(), temp.path());
        EXPECT_TRUE(file->filename().string().starts_with("clip.mp4."));
        EXPECT_TRUE(fs::is_regular_file(*file));
        EXPECT_TRUE(made.insert(*file).second) << *file;
    }
    std::string error;
    // The parent directory does not exist, and the error text has to name it.
    EXPECT_FALSE(CreateUniqueFile(temp / "missing", "clip.mp4", &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(FileMoves, MoveNeverReplacesWhatIsThere) {
    TempDir temp;
    struct Case {
        const char* name;
        bool targetExists;
        MoveResult expected;
    };
    const Case cases[] = {
        {"free", false, MoveResult::Moved},
        {"taken", true, MoveResult::TargetExists},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = temp / (std::string(c.name) + ".part");
        const fs::path to = temp / c.name;
        WriteFile(from, "new");
        if (c.targetExists) WriteFile(to, "cached");
        EXPECT_EQ(MoveWithoutReplacing(from, to), c.expected);
        EXPECT_EQ(Read(to), c.targetExists ? "cached" : "new");
        EXPECT_EQ(fs::exists(from), c.targetExists) << "a refused move leaves the source for the caller";
    }
    std::string error;
    // A missing source must come back as Failed with a text, distinct from the TargetExists
    // refusal above.
    EXPECT_EQ(MoveWithoutReplacing(temp / "nothing", temp / "else", &error), MoveResult::Failed);
    EXPECT_FALSE(error.empty());
}

}  // namespace
