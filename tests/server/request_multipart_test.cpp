// Multipart bodies split from a file: the same parts as the in-memory parser, file parts on disk,
// delimiters that straddle the reader's blocks, and refusals that leave no file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/admin/admin_http.h"
#include "server/admin/request_multipart.h"
#include "support/temp_dir.h"

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;

// Compares SplitMultipartFile, which reads a body from disk, with ParseMultipart, which takes the
// same body as a string. Body builds the bytes, and Split writes them to a temporary file and runs
// the splitter with an upload folder beside it. One test expects equal parts from both, with file
// parts stored in that folder; the other expects refusals with a message and an empty folder. The
// boundary here must match the one written out in Body and in the handmade cases.
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

struct Part {
    std::string name;
    std::string filename;
    std::string data;
};

// Names and data go in unescaped, so a name must not contain a quote or line break. The CRLF after
// the data belongs to the next delimiter, not to the part; an empty filename makes a plain field.
std::string Body(const std::vector<Part>& parts) {
    std::string body = "preamble that is ignored\r\n";
    for (const Part& p : parts) {
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
        body += "\r\n\r\n" + p.data + "\r\n";
    }
    return body + "--XyZ--\r\n";
}

std::string Read(const fs::path& path) {
    // Binary mode keeps CRLF bytes as they are on platforms that translate line ends. A file that
    // can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SplitFromFile : public ::testing::Test {
protected:
    std::optional<std::vector<FormPart>> Split(const std::string& body, MultipartLimits limits = {}) {
        const fs::path file = temp_.path() / "body";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the splitter opens it.
        std::ofstream(file, std::ios::binary) << body;
        error_.clear();
        return SplitMultipartFile(kType, file, Folder(), limits, &error_);
    }
    fs::path Folder() const { return temp_.path() / "uploads"; }
    std::size_t FilesInFolder() const {
        std::error_code ec;
        std::size_t n = 0;
        // If the folder doesn't exist, the error code is set and the loop doesn't run, so a
        // missing folder counts as zero files.
        for (auto it = fs::directory_iterator(Folder(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }

    orbisto::testing::TempDir temp_;
    std::string error_;
};

TEST_F(SplitFromFile, GivesTheInMemoryParsersPartsWithFilePartsOnDisk) {
    // Data near a block's end, delimiter look-alikes inside data, a file part larger than several blocks.
    std::string big(3u * 1024 * 1024 + 17, 'b');
    // Nine bytes replace nine, so the size stays 3145745. The look-alike covers data offsets
    // 1048571 to 1048579, on both sides of the 1 MiB mark.
    big.replace(1024 * 1024 - 5, 9, "\r\n--XyZ x");  // a delimiter followed by neither CRLF nor "--": data
    const std::vector<std::vector<Part>> bodies = {
        {{"name", "", "Poster"}, {"picture", "p.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels"}},
        {{"video", "v.mp4", big}, {"type", "", "video"}},
        {{"empty", "e.bin", ""}, {"name", "", ""}},
    };
    for (std::size_t pad = 0; pad < 3; ++pad) {
        for (const auto& parts : bodies) {
            // Shifting the body moves every delimiter against the block boundaries.
            std::vector<Part> shifted = parts;
            // Adds 0, 7 or 14 bytes to the first part. The third body's file part is therefore
            // empty only in the first round.
            shifted.front().data.insert(0, pad * 7, 'p');
            const std::string body = Body(shifted);
            const auto expected = ParseMultipart(kType, body);
            ASSERT_TRUE(expected);
            const auto split = Split(body);
            ASSERT_TRUE(split) << error_;
            // Sizes must agree before the loop uses one index for both lists.
            ASSERT_EQ(split->size(), expected->size());
            for (std::size_t i = 0; i < split->size(); ++i) {
                const FormPart& got = (*split)[i];
                SCOPED_TRACE(got.name);
                EXPECT_EQ(got.name, (*expected)[i].name);
                EXPECT_EQ(got.filename, (*expected)[i].filename);
                if (got.filename.empty()) {
                    EXPECT_TRUE(got.file.empty());
                    EXPECT_EQ(got.data, (*expected)[i].data);
                } else {
                    EXPECT_EQ(got.file.parent_path(), Folder());
                    EXPECT_TRUE(got.data.empty()) << "a file part was held in memory";
                    EXPECT_EQ(Read(got.file), (*expected)[i].data);
                    // A successful split leaves its files in place, so the test deletes each one
                    // after comparing it.
                    fs::remove(got.file);
                }
            }
        }
    }
}

TEST_F(SplitFromFile, RefusalsSayWhyAndLeaveNoFileBehind) {
    const std::string good = Body({{"picture", "p.png", "pixels"}, {"name", "", "Poster"}});
    struct Case {
        const char* label;
        std::string body;
        MultipartLimits limits;
    };
    // The closing delimiter with its CRLF is nine bytes, so cutting nine removes exactly that. In
    // the overlong field case the file part comes first and the 100-byte field, over the limit of
    // 64, follows it.
    const std::vector<Case> cases = {
        {"no delimiter at all", "just bytes", {}},
        {"no closing delimiter", good.substr(0, good.size() - 9), {}},
        {"a part without a name", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--\r\n", {}},
        {"a field too long for memory", Body({{"picture", "p.png", "pixels"}, {"name", "", std::string(100, 'n')}}),
         {.max_field_bytes = 64}},
        {"endless part headers", "--XyZ\r\n" + std::string(40000, 'h'), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(Split(c.body, c.limits));
        EXPECT_FALSE(error_.empty());
        EXPECT_EQ(FilesInFolder(), 0u) << "a refused body left a part on disk";
    }
    std::string error;
    // Called directly because Split always passes kType; here the content type is not multipart at
    // all.
    EXPECT_FALSE(SplitMultipartFile("text/plain", temp_.path() / "body", Folder(), {}, &error));
}

}  // namespace
}  // namespace orbisto::server
