// What the printing log sinks make of texts that quote outside input.
#include "platform/runtime/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace orbisto::rt {
namespace {

TEST(FileSinkTest, QuotedControlCharactersCannotForgeAnEntry) {
    testing::TempDir dir;
    const auto path = dir / "app.log";
    {
        FileSink sink(path.string());
        ASSERT_TRUE(sink.isOpen());
        // An error text from a server, quoted in our own line.
        sink.Write(LogLevel::Error, "API Response error: bad\nDownload Completed\r\x1b[31m");
        sink.Write(LogLevel::Info, "Download Completed");
    }
    EXPECT_EQ(testing::ReadFile(path),
              "ERROR API Response error: bad\n  Download Completed\\r\\x1b[31m\n"
              "Download Completed\n")
        << "only our own entry starts a line with the text";
}

TEST(MemorySinkTest, KeepsTextsExactly) {
    ScopedLogCapture capture;
    Log::Info("line one\nline two\x1b");
    EXPECT_TRUE(capture->Contains("line one\nline two\x1b"));
}

}  // namespace
}  // namespace orbisto::rt
