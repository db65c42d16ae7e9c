// The frame-numbered log file: each line carries the frame it was written in; the option that asks for it.
#include "app/scene/app_options.h"
#include "app/scene/frame_log_sink.h"
#include "platform/runtime/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace orbisto::app {
namespace {

// Checks a log sink that starts each entry of its file with a frame number, and the option that
// names the file. The sink is opened on a path, added to the shared log and told the frame from
// outside; it counts as frame 0 until then, and later entries take the number last set.
TEST(FrameLogSinkTest, PrefixesEveryLineWithTheFrameItWasWrittenIn) {
    testing::TempDir dir;
    const auto path = dir / "run.log";
    std::string error;
    auto sink = FrameLogSink::Open(path, &error);
    ASSERT_TRUE(sink) << error;
    rt::Log::AddSink(sink);
    rt::Log::Info("before the first frame");
    sink->SetFrame(1);
    rt::Log::Info("Download Completed");
    sink->SetFrame(42);
    rt::Log::Error("a failure");
    // The number belongs to the message, not to the line: the text after the line break gets no
    // prefix of its own.
    rt::Log::Info("two\nlines");
    rt::Log::RemoveSink(sink);
    rt::Log::Info("after detaching");
    // The sink object is still alive here, so the entries must reach the file without waiting for
    // its destruction.
    EXPECT_EQ(testing::ReadFile(path),
              "0 before the first frame\n1 Download Completed\n42 ERROR a failure\n42 two\nlines\n");
}

TEST(FrameLogSinkTest, RefusesAFileThatCannotBeCreated) {
    testing::TempDir dir;
    std::string error;
    // Opening does not make missing parent folders; it gives no sink, and the error text names the
    // path.
    EXPECT_FALSE(FrameLogSink::Open(dir / "missing" / "run.log", &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(FrameLogSinkTest, LogFileOptionTakesAPath) {
    auto r = ParseAppOptions({"--log-file", "out/run.log", "--headless"});
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(r.options->logFile, "out/run.log");
    auto missing = ParseAppOptions({"--log-file"});
    EXPECT_FALSE(missing.options);
    EXPECT_NE(missing.error.find("--log-file"), std::string::npos) << missing.error;
}

}  // namespace
}  // namespace orbisto::app
