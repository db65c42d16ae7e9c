// The media route's kept files: whatever happens to a file on disk, what is served is what the path names now.
#include "server/service/media_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A modification time clearly apart from any earlier one, as a write in another clock tick would leave.
void TouchTo(const fs::path& path, long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What a request would serve: the kept content, or the bytes read from the kept descriptor.
std::optional<std::string> Served(MediaFiles& files, const std::string& name) {
    const auto file = files.Open(name);
    if (!file) return std::nullopt;
    if (file->content) return *file->content;
    std::string bytes(static_cast<std::size_t>(file->size), '\0');
    if (::pread(file->fd->Get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return "?";
    return bytes;
}

TEST(MediaFilesKept, WhatIsServedFollowsTheFileOnDisk) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& folder)> change;
        std::optional<std::string> served;  // after the change; nullopt: not found
    };
    const Case cases[] = {
        {"replaced by another file of the same size",
         [](const fs::path& d) {
             Write(d / "next", "BBBB");
             fs::rename(d / "next", d / "clip.mp4");
         },
         "BBBB"},
        {"rewritten in place, same size",
         [](const fs::path& d) {
             Write(d / "clip.mp4", "CCCC");
             TouchTo(d / "clip.mp4", 2000000000);
         },
         "CCCC"},
        {"grown", [](const fs::path& d) { std::ofstream(d / "clip.mp4", std::ios::app) << "++"; }, "AAAA++"},
        {"removed", [](const fs::path& d) { fs::remove(d / "clip.mp4"); }, std::nullopt},
        {"turned into a link to a readable file",
         [](const fs::path& d) {
             Write(d / "other.mp4", "LINK");
             fs::remove(d / "clip.mp4");
             fs::create_symlink(d / "other.mp4", d / "clip.mp4");
         },
         std::nullopt},
        {"turned into a folder",
         [](const fs::path& d) {
             fs::remove(d / "clip.mp4");
             fs::create_directory(d / "clip.mp4");
         },
         std::nullopt},
    };
    for (const bool in_memory : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (in_memory ? ", kept in memory" : ", kept open"));
            testing::TempDir dir;
            Write(dir / "clip.mp4", "AAAA");
            TouchTo(dir / "clip.mp4", 1000000000);
            // No settling time: kept in memory at once; or a byte budget too small to keep anything.
            MediaFiles files(dir.path(), {.max_files = 8, .max_kept_bytes = in_memory ? 1024u : 0u, .settle = {}});
            ASSERT_EQ(Served(files, "clip.mp4"), "AAAA");
            EXPECT_EQ(files.Open("clip.mp4")->content != nullptr, in_memory);
            c.change(dir.path());
            EXPECT_EQ(Served(files, "clip.mp4"), c.served);
            EXPECT_EQ(Served(files, "clip.mp4"), c.served) << "the second request after the change";
        }
    }
}

TEST(MediaFilesKept, AFileChangedJustNowIsReadFromDiskNotKeptInMemory) {
    testing::TempDir dir;
    Write(dir / "fresh.mp4", "new!");
    MediaFiles files(dir.path(), {.max_files = 8, .max_kept_bytes = 1024, .settle = std::chrono::hours(1)});
    const auto file = files.Open("fresh.mp4");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->content, nullptr) << "a write in the same clock tick would go unseen";
    EXPECT_EQ(Served(files, "fresh.mp4"), "new!");
}

TEST(MediaFilesKept, MoreFilesThanTheBoundAreAllServedRight) {
    testing::TempDir dir;
    for (int i = 0; i < 6; ++i) Write(dir / ("f" + std::to_string(i)), std::string(100, static_cast<char>('a' + i)));
    // Two descriptors and room for one file's bytes: every round evicts.
    MediaFiles files(dir.path(), {.max_files = 2, .max_kept_bytes = 150, .settle = {}});
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Served(files, "f" + std::to_string(i)), std::string(100, static_cast<char>('a' + i)));
        }
    }
    EXPECT_FALSE(Served(files, "missing"));
}

// What a descriptor of this process refers to now ("" when it is closed).
std::string DescriptorTarget(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

TEST(MediaFilesKept, ARemovedFileIsLetGoWithoutBeingAskedForAgain) {
    testing::TempDir dir;
    Write(dir / "gone.mp4", std::string(200000, 'g'));
    Write(dir / "other.mp4", "o");
    MediaFiles files(dir.path(), {.sweep_every = std::chrono::milliseconds(0)});
    int fd = -1;
    {
        const auto kept = files.Open("gone.mp4");
        ASSERT_TRUE(kept);
        fd = kept->fd->Get();
    }
    ASSERT_NE(DescriptorTarget(fd).find("gone.mp4"), std::string::npos);
    fs::remove(dir / "gone.mp4");
    // Another file's request lets go of it: its disk space is free again.
    ASSERT_TRUE(files.Open("other.mp4"));
    EXPECT_EQ(DescriptorTarget(fd).find("gone.mp4"), std::string::npos) << DescriptorTarget(fd);
}

}  // namespace
}  // namespace orbisto::server
