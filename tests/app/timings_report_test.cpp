// The --timings option and the summary it writes: JSON and CSV forms, refused paths, a written file.
#include "app/scene/app_options.h"
#include "app/scene/timings_report.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orbisto::app {
namespace {

using std::chrono::microseconds;

// Feeds a small, known set of frame timings to the summary writers and compares the text that
// comes out. TwoStages builds that set, TimingsJson and TimingsCsv combine it with the facts of
// the run, and WriteTimingsReport stores one of the two forms, chosen by the file name. The option
// and the path check are tested separately. The expected numbers follow from the samples added
// here, so a change to them must be carried into the expected texts.
rt::FrameTimings TwoStages() {
    rt::FrameTimings timings(16);
    const auto frame = timings.Stage("frame");
    const auto tracking = timings.Stage("tracking");
    for (int i = 1; i <= 4; ++i) {
        timings.Add(frame, microseconds(i * 10000));  // 10, 20, 30, 40 ms
        // Only frames 2 and 4 get a tracking sample, so this stage has fewer samples than there
        // are frames.
        if (i % 2 == 0) timings.Add(tracking, microseconds(1500));
        timings.EndFrame();
    }
    return timings;
}

TEST(TimingsReportTest, OptionTakesAFile) {
    const auto parsed = ParseAppOptions({"--headless", "--timings", "out.json"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->timings, "out.json");
    EXPECT_TRUE(ParseAppOptions({}).options->timings.empty());
    const auto missing = ParseAppOptions({"--timings"});
    EXPECT_FALSE(missing.options);
    EXPECT_NE(missing.error.find("--timings"), std::string::npos) << missing.error;
}

TEST(TimingsReportTest, JsonCarriesRunFactsAndEveryStage) {
    // The budget is 1000 / 30 = 33.333 ms, so the 30 ms frame is within it and the 40 ms frame is
    // not.
    const TimingsReportInfo info{1280, 720, 1000.0 / 30.0, true};
    const std::string json = TimingsJson(TwoStages(), info);
    // The percentiles are real samples, not interpolated: of 10, 20, 30 and 40 ms the p50 is the
    // second and the p95 the fourth. Frames count from 1, so the slowest is frame 4.
    for (const char* part :
         {"\"width\": 1280", "\"height\": 720", "\"recording\": true", "\"frames\": 4", "\"budget_ms\": 33.333",
          "\"frames_over_budget\": 1",  // only the 40 ms frame
          "{\"name\": \"frame\", \"samples\": 4, \"frames\": 4, \"p50_ms\": 20.000, \"p95_ms\": 40.000, "
          "\"mean_ms\": 25.000, \"max_ms\": 40.000, \"max_frame\": 4}",
          "{\"name\": \"tracking\", \"samples\": 2, \"frames\": 2, \"p50_ms\": 1.500"}) {
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    }
    // Without stages the key stays, with an empty array as its value.
    EXPECT_NE(TimingsJson(rt::FrameTimings(), info).find("\"stages\": []"), std::string::npos);
}

TEST(TimingsReportTest, CsvHasAHeaderAndOneLinePerStage) {
    const std::string csv = TimingsCsv(TwoStages(), TimingsReportInfo{640, 480, 1000.0 / 30.0, false});
    // Each row repeats the facts of the run, and recording is written as 0 here, not as a word.
    // Both tracking samples are 1.5 ms, and max_frame names the earlier of the two frames, 2.
    EXPECT_EQ(
        csv,
        "stage,samples,frames,p50_ms,p95_ms,mean_ms,max_ms,max_frame,over_budget,width,height,recording,budget_ms\n"
        "\"frame\",4,4,20.000,40.000,25.000,40.000,4,1,640,480,0,33.333\n"
        "\"tracking\",2,2,1.500,1.500,1.500,1.500,2,0,640,480,0,33.333\n");
}

TEST(TimingsReportTest, RefusesPathsThatCannotTakeTheFile) {
    testing::TempDir dir;
    struct Case {
        std::filesystem::path path;
        bool ok;
        const char* mentions;
    };
    const Case cases[] = {
        {dir / "out.json", true, ""},
        {dir.path(), false, "is a folder"},
        {dir / "missing" / "out.json", false, "does not exist"},
        {"", false, "names no file"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(CanWriteTimingsReport(c.path, &error), c.ok) << c.path;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.path << ": " << error;
    }
}

TEST(TimingsReportTest, WritesTheFormTheNameAsksFor) {
    testing::TempDir dir;
    const auto timings = TwoStages();
    const TimingsReportInfo info{1280, 720, 1000.0 / 30.0, false};
    std::string error;
    ASSERT_TRUE(WriteTimingsReport(dir / "t.json", timings, info, &error)) << error;
    ASSERT_TRUE(WriteTimingsReport(dir / "t.csv", timings, info, &error)) << error;
    // The files must match the in-memory forms byte for byte, so the form tests above vouch for
    // the written files as well.
    EXPECT_EQ(testing::ReadFile(dir / "t.json"), TimingsJson(timings, info));
    EXPECT_EQ(testing::ReadFile(dir / "t.csv"), TimingsCsv(timings, info));

    // The writer reports the failure itself and does not rely on an earlier path check.
    EXPECT_FALSE(WriteTimingsReport(dir / "missing" / "t.json", timings, info, &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path())) << "a failed write removes nothing it did not create";
}

}  // namespace
}  // namespace orbisto::app
