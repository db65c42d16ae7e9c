// Tests of the orbisto-track command-line tool: its per-frame lines, CSV, summary and errors.
#include "platform/ar/image.h"
#include "platform/ar/procedural_pictures.h"

#include "support/temp_dir.h"
#include "support/video_fixtures.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using orbisto::testing::TempDir;

// The path is made from the build directory compiled into the test, so the tool has to be built
// before these tests run.
std::string Tool() {
    return std::string(ORBISTO_BINARY_DIR) + "/tools/track/orbisto-track";
}

struct ToolRun {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Takes the arguments by value because the program's path is put in front of them, as the first
// entry of the command line.
ToolRun Track(std::vector<std::string> args) {
    args.insert(args.begin(), Tool());
    ToolRun run;
    run.status = orbisto::testing::RunProgramCapturingOutput(args, run.output);
    return run;
}

// getline drops the line breaks and reports no extra line after a final one, so the size of the
// result is the true number of lines. The CSV row count relies on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TrackTool, PrintsALinePerFrameAndASummary) {
    TempDir dir;
    const ToolRun run =
        Track({"--camera", "synthetic:size=320x240,script=A:0-12/none:12-20", "--csv", (dir / "out.csv").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> lines = Lines(run.output);
    int frameLines = 0;
    for (const std::string& line : lines) {
        // Summary lines start with '#' and are skipped, so what remains must be the frame lines,
        // numbered from 0 without gaps.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int frame = -1;
        std::string state;
        fields >> frame >> state;
        EXPECT_EQ(frame, frameLines) << line;
        std::vector<double> numbers;
        // Reads until extraction fails, so the size of the list tells how many columns follow the
        // state: 8 + 1 for a found marker, and just the time for a lost one.
        for (double v; fields >> v;) numbers.push_back(v);
        // The marker leaves at frame 12, but the tracker may hold on to it briefly. Frames 12 to
        // 14 may therefore be in either state, though they still count towards the 20 lines.
        if (frame < 12) {
            EXPECT_EQ(state, "found") << line;
            EXPECT_EQ(numbers.size(), 9u) << "eight corner coordinates and the time: " << line;
        } else if (frame >= 15) {
            EXPECT_EQ(state, "lost") << line;
            EXPECT_EQ(numbers.size(), 1u) << line;
        }
        ++frameLines;
    }
    EXPECT_EQ(frameLines, 20);
    EXPECT_NE(run.output.find("# frames: 20"), std::string::npos) << run.output;
    // The marker appears once and leaves once. A tracker that flickers in between would report
    // higher counts.
    EXPECT_NE(run.output.find("# events: found 1, lost 1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("# corner error: median"), std::string::npos) << run.output;

    const std::vector<std::string> csv = Lines(orbisto::testing::ReadFile(dir / "out.csv"));
    // One header and 20 frames.
    ASSERT_EQ(csv.size(), 21u);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a test for a prefix.
    EXPECT_EQ(csv[0].rfind("frame,state,x1,y1", 0), 0u);
    EXPECT_NE(csv[0].find("corner_error"), std::string::npos) << "a synthetic camera adds its ground truth";
    EXPECT_EQ(csv[1].rfind("0,found,", 0), 0u) << csv[1];
}

TEST(TrackTool, StillPictureGivesOneFrameWithTheMarkerFound) {
    TempDir dir;
    // The marker picture itself, centred on a larger background.
    const ar::Image marker = ar::MakeMarkerPicture(200, 150, 9);
    ar::Image scene = ar::MakeBackgroundPicture(400, 300, 2);
    // Centring puts the marker at x = (400 - 200) / 2 = 100 and y = (300 - 150) / 2 = 75. Rows are
    // copied as bytes, three to a pixel, hence the factor on the width and on the horizontal
    // offset.
    for (int y = 0; y < 150; ++y) std::copy(marker.Row(y), marker.Row(y) + 200 * 3, scene.Row(y + 75) + 100 * 3);
    ASSERT_TRUE(ar::SaveImage(marker, dir / "marker.png"));
    ASSERT_TRUE(ar::SaveImage(scene, dir / "scene.png"));
    const ToolRun run = Track({"--marker", (dir / "marker.png").string(), "--camera", (dir / "scene.png").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_FALSE(lines.empty());
    std::istringstream fields(lines[0]);
    int frame = -1;
    std::string state;
    double x1, y1, x2, y2, x3, y3, x4, y4;
    fields >> frame >> state >> x1 >> y1 >> x2 >> y2 >> x3 >> y3 >> x4 >> y4;
    EXPECT_EQ(state, "found") << lines[0];
    // Corners 1 and 3 are opposite each other, so together they pin down both place and size:
    // (100, 75), and (100 + 200, 75 + 150) = (300, 225).
    EXPECT_NEAR(x1, 100, 1.0);
    EXPECT_NEAR(y1, 75, 1.0);
    EXPECT_NEAR(x3, 300, 1.0);
    EXPECT_NEAR(y3, 225, 1.0);
    // The comma keeps a count such as 10 or 12 from matching.
    EXPECT_NE(run.output.find("# frames: 1,"), std::string::npos) << run.output;
}

TEST(TrackTool, BadArgumentsAndUnreadableInputsFailClearly) {
    TempDir dir;
    // These files exist but hold no valid data, which tests the decoding errors apart from the
    // errors for missing files.
    orbisto::testing::MakeGarbageFile(dir / "noise.png", 300);
    orbisto::testing::MakeGarbageFile(dir / "noise.mp4", 3000);
    // This picture is written as a proper PNG, so refusing it has to come from the check for
    // trackability and not from reading the file.
    ar::Image flat = ar::Image::Make(200, 200, ar::PixelFormat::Rgb8);
    ASSERT_TRUE(ar::SaveImage(flat, dir / "flat.png"));
    // Status 2 stands for a command line the tool can't accept, including a source it can't
    // recognise. Status 1 stands for an accepted command line whose files or devices then fail.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // A small, valid source of two frames, so the other argument in the case is what makes the run
    // fail.
    const std::string synthetic = "synthetic:size=64x48,frames=2";
    // The order of the tool's checks matters in two cases. The garbage video and the absent device
    // are both paired with the untrackable picture, yet the message must be about the camera, so
    // the camera has to be opened before the marker is judged.
    const Case cases[] = {
        {{}, 2, "--camera SOURCE is required"},
        {{"--camera"}, 2, "--camera needs a value"},
        {{"--camera", synthetic, "--bogus"}, 2, "unknown option --bogus"},
        {{"--camera", synthetic, "--frames", "zero"}, 2, "--frames needs a positive whole number"},
        {{"--camera", synthetic, "--fov", "500"}, 2, "--fov needs an angle"},
        {{"--camera", "synthetic:speed=fast"}, 2, "speed \"fast\" is not a number"},
        {{"--camera", (dir / "nothing.mp4").string()}, 2, "names no device"},
        {{"--camera", (dir / "noise.mp4").string(), "--marker", (dir / "flat.png").string()}, 1, "cannot open video"},
        {{"--camera", synthetic, "--marker", (dir / "missing.png").string()}, 1, "cannot read picture"},
        {{"--camera", synthetic, "--marker", (dir / "noise.png").string()}, 1, "cannot read picture"},
        {{"--camera", synthetic, "--marker", (dir / "flat.png").string()}, 1, "cannot be tracked"},
        {{"--camera", synthetic, "--calibration", (dir / "missing.yml").string()}, 1, "cannot read calibration"},
        {{"--camera", synthetic, "--csv", (dir / "no" / "dir" / "x.csv").string()}, 1, "cannot write"},
        {{"--camera", "/dev/video97", "--marker", (dir / "flat.png").string()}, 1, "cannot open camera /dev/video97"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Track(c.args);
        // The arguments are joined for the failure message, as the table has no names to tell its
        // cases apart.
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(run.status, c.status) << shown << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << shown << "\n" << run.output;
    }
}

TEST(TrackTool, HelpDescribesTheOutputAndTheSources) {
    const ToolRun run = Track({"--help"});
    EXPECT_EQ(run.status, 0);
    // Short fragments are looked for instead of the full text, so the help can be reworded as long
    // as the output formats and the sources stay documented.
    for (const char* text :
         {"FRAME found X1 Y1", "FRAME lost MS", "--csv FILE", "/dev/videoN", "synthetic:", "script=SPANS"}) {
        EXPECT_NE(run.output.find(text), std::string::npos) << text;
    }
}

}  // namespace
