// The operator's everyday commands: markers addressed by name or uid beginning, namesakes warned,
// batches of camera shots matched in one run, refused pictures explained in figures, missing videos
// reported, usage mistakes answered in a line.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "app/e2e_process.h"
#include "server/demo_content/camera_view.h"
#include "server/intake/picture_check.h"
#include "server_fixture.h"

namespace orbisto::server::testing {
namespace {

namespace fs = std::filesystem;

// The extension, dot included, picks the codec, so the same image can become a PNG or a JPEG in
// memory without a file being written.
std::vector<std::uint8_t> Encode(const cv::Mat& image, const char* extension) {
    std::vector<std::uint8_t> out;
    cv::imencode(extension, image, out);
    return out;
}

// GoogleTest builds a new fixture object for each test, so the data directory and the last run
// start afresh and no marker carries over between tests.
class OperatorDay : public ::testing::Test {
protected:
    // The arguments are taken by value, so appending the data directory leaves the caller's list
    // as it was. It goes last and in the "=" form.
    CliRun Run(std::vector<std::string> args) {
        args.push_back("--data-dir=" + data_.Dir().root.string());
        return RunCommand(args);
    }
    fs::path Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        fs::create_directories(data_.Scratch());
        const fs::path p = data_.Scratch() / name;
        WriteBytes(p, bytes);
        return p;
    }
    // Registers a marker through the program itself and returns its uid, the part of the answer
    // before the first tab. The picture number is part of the file name, so the two "Poster"
    // markers get Poster1.png and Poster3.png. Passing `extra` replaces the default "--model"
    // instead of adding to it, which is how the video test registers a marker with "--video"
    // alone.
    std::string Add(const std::string& name, int picture, std::vector<std::string> extra = {"--model"}) {
        std::vector<std::string> args = {"add-marker", "--name", name, "--image",
                                         Write(name + std::to_string(picture) + ".png", data_.Picture(picture)).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // The run is kept in the fixture because the caller gets only the uid back, while some
        // tests also read the warnings that came with it.
        last_ = Run(args);
        // An ASSERT cannot stand here: it returns without a value, which a function returning a
        // string does not allow.
        EXPECT_EQ(last_.status, 0) << last_.err;
        return last_.out.substr(0, last_.out.find('\t'));
    }
    // One seed sets both the turn and the background: seed 1 turns the picture by 10 degrees, seed
    // 2 by 20. If no view can be made, the check fails and an empty file is written, so that the
    // caller still gets a path.
    fs::path View(int picture, const std::string& name, int seed) {
        demo::ViewParams p;
        p.rotation_deg = 10.0 * seed;
        p.background_seed = seed;
        auto shot = demo::MakeCameraView(data_.Picture(picture), p);
        EXPECT_TRUE(shot);
        return Write(name, shot ? shot->encoded : std::vector<std::uint8_t>{});
    }

    DataDirFixture data_;
    CliRun last_;
};

TEST_F(OperatorDay, MarkersAreAddressedByNameOrUidBeginningAndNamesakesAreWarnedOf) {
    const std::string poster = Add("Poster", 1);
    EXPECT_EQ(last_.err.find("named"), std::string::npos) << last_.err;
    const std::string card = Add("Card", 2);

    // Exact name, a unique beginning of the uid and the full uid all reach the same marker.
    for (const std::string& given : {std::string("Poster"), poster.substr(0, 6), poster}) {
        SCOPED_TRACE(given);
        const CliRun shown = Run({"show", given});
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find("uid\t" + poster + "\n"), std::string::npos) << shown.out;
    }
    // The marker is addressed by its name in the same command that changes that name, so the check
    // after it goes by uid.
    ASSERT_EQ(Run({"edit", "Card", "--name", "Card 2"}).status, 0);
    EXPECT_NE(Run({"show", card.substr(0, 8)}).out.find("name\tCard 2\n"), std::string::npos);

    // A second "Poster" is registered, but said; from then on the name alone is ambiguous.
    const std::string second = Add("Poster", 3);
    EXPECT_NE(last_.err.find("warning: 1 other marker is named \"Poster\" (" + poster + ")"), std::string::npos)
        << last_.err;
    const CliRun ambiguous = Run({"remove", "Poster"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_NE(ambiguous.err.find("2 markers are named \"Poster\""), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find(second), std::string::npos) << ambiguous.err;
    // An empty beginning matches every uid: it is refused, not taken for the first marker.
    EXPECT_EQ(Run({"show", ""}).status, 1);
    // Three lines, two named "Poster" and one "Card 2", show that the ambiguous removal took
    // nothing away.
    EXPECT_EQ(Lines(Run({"list"}).out).size(), 3u);

    // A beginning shared by two uids names them both; removing by a unique one removes that marker only.
    std::size_t shared = 0;
    while (shared < poster.size() && poster[shared] == second[shared]) ++shared;
    // Uids that differ in their first character share no beginning. The check is skipped then,
    // since an empty argument is the case already tested above.
    if (shared > 0) {
        const CliRun both = Run({"show", poster.substr(0, shared)});
        EXPECT_EQ(both.status, 1);
        EXPECT_NE(both.err.find("give more of the uid"), std::string::npos) << both.err;
    }
    // One character past the shared part is the first that tells the two apart; at least 8 are
    // given. With 2 shared characters that is max(3, 8) = 8, with 9 shared it is 10. The template
    // argument is spelled out because the two values have different types.
    ASSERT_EQ(Run({"remove", second.substr(0, std::max<std::size_t>(shared + 1, 8))}).status, 0);
    EXPECT_EQ(Run({"show", "Poster"}).status, 0);  // the name is unique again
}

TEST_F(OperatorDay, MatchChecksABatchOfShotsInOneRunWithOneLinePerPicture) {
    const std::string poster = Add("Poster", 8);
    const std::string card = Add("Card", 9);
    const fs::path shots = data_.Scratch() / "shots";
    fs::create_directories(shots);
    // The views are first written to the scratch folder and then moved. The a-, b- and c-
    // beginnings fix the order in which the answers are expected below.
    fs::rename(View(8, "poster.jpg", 1), shots / "a-poster.jpg");
    fs::rename(View(9, "card.jpg", 2), shots / "b-card.jpg");
    // Picture 4 is not registered in this test, so it has to come out as "none" and not as a
    // failure.
    WriteBytes(shots / "c-nothing.png", data_.Picture(4));
    WriteBytes(shots / "notes.txt", {'n', 'o'});  // not a picture: not looked at
    // The bytes begin as a JPEG does but hold no image, so the file passes for a picture and fails
    // only when it is read.
    const fs::path broken = Write("broken.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 'x', 'y'});

    const CliRun run = Run({"match", "--image", shots.string(), "--image", broken.string()});
    EXPECT_EQ(run.status, 1) << "a picture that cannot be read fails the run";
    const auto lines = Lines(run.out);
    // Three pictures from the folder and the broken one given by itself make four lines; notes.txt
    // gets none.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], (shots / "a-poster.jpg").string() + "\t" + poster + "\tPoster");
    EXPECT_EQ(lines[1], (shots / "b-card.jpg").string() + "\t" + card + "\tCard");
    EXPECT_EQ(lines[2], (shots / "c-nothing.png").string() + "\tnone");
    // Comparing rfind at position 0 with 0 tests for a beginning, so the wording of the reason
    // after "failed: " stays free.
    EXPECT_EQ(lines[3].rfind(broken.string() + "\tfailed: ", 0), 0u) << lines[3];
    EXPECT_NE(run.err.find("4 pictures: 2 with a marker, 1 without, 1 failed"), std::string::npos) << run.err;

    // One picture keeps the plain answer: the markers found, one per line.
    const CliRun one = Run({"match", "--image", (shots / "b-card.jpg").string()});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, card + "\tCard\n");
    const fs::path empty = data_.Scratch() / "empty";
    fs::create_directories(empty);
    const CliRun none = Run({"match", "--image", empty.string()});
    // A folder without pictures is an error, not a run that succeeded over nothing.
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no PNG or JPEG picture"), std::string::npos) << none.err;
}

TEST_F(OperatorDay, APictureThatCannotBeAMarkerIsRefusedForItsOwnReason) {
    const cv::Mat blank(600, 800, CV_8UC1, cv::Scalar(128));
    cv::Mat tiny;
    cv::Mat picture = cv::imdecode(data_.Picture(4), cv::IMREAD_COLOR);
    cv::resize(picture, tiny, cv::Size(16, 16), 0, 0, cv::INTER_AREA);
    std::vector<std::uint8_t> cut = Encode(picture, ".jpg");
    // Multiplying before dividing matters in whole numbers: 1000 bytes give 6000 / 10 = 600,
    // whereas 6 / 10 taken first would be 0.
    cut.resize(cut.size() * 6 / 10);
    std::vector<std::uint8_t> cut_png = data_.Picture(4);
    // The closing chunk of a PNG takes 12 bytes, so dropping 20 removes it and also the last 8
    // bytes before it.
    cut_png.resize(cut_png.size() - 20);
    // Detail in the top left ninth only, and too little of it.
    cv::Mat corner(600, 900, CV_8UC1, cv::Scalar(200));
    // Split three by three, the 900x600 image has areas of 300x200. The rectangle spans x 60 to
    // 150 and y 60 to 130, so it stays inside the first area and leaves the other 8 empty.
    cv::rectangle(corner, cv::Rect(60, 60, 90, 70), cv::Scalar(20), cv::FILLED);
    struct Case {
        const char* label;
        std::vector<std::uint8_t> bytes;
        // Every fragment listed must appear in the error output; the wording between them is left
        // open.
        std::vector<const char*> says;
    };
    const std::vector<Case> cases = {
        {"blank", Encode(blank, ".png"), {"has 0 distinctive features", "at least 8", "flat everywhere"}},
        {"16x16", Encode(tiny, ".png"), {"16x16 pixels", "at least 64 pixels on each side"}},
        {"truncated JPEG", cut, {"cut short"}},
        {"truncated PNG", cut_png, {"cut short"}},
        {"one corner", Encode(corner, ".png"), {"distinctive features", "in 8 of 9 areas", "bottom right"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The ending .img names neither format, so the program gets no hint from the file name.
        const fs::path file = Write(std::string(c.label) + ".img", c.bytes);
        const CliRun run = Run({"add-marker", "--name", "x", "--image", file.string(), "--model"});
        EXPECT_EQ(run.status, 1);
        for (const char* part : c.says) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
        // The refusals give figures, such as "has 0 distinctive features", so this vaguer wording
        // must not appear for any case.
        EXPECT_EQ(run.err.find("no distinctive features"), std::string::npos) << run.err;
    }
    // None of the five refusals may have left a marker behind.
    EXPECT_TRUE(Run({"list"}).out.empty());
    // A whole file of either kind is no "cut short", trailing bytes after its end included.
    auto padded = Encode(picture, ".jpg");
    padded.insert(padded.end(), 100, 0);
    EXPECT_FALSE(IsCutShort(padded));
    EXPECT_FALSE(IsCutShort(data_.Picture(4)));
}

TEST_F(OperatorDay, AVideoFileMissingFromTheMediaFolderIsReported) {
    const fs::path clip = MakeSmallVideo(data_.Scratch(), "clip.mp4", 96, 64);
    const std::string uid = Add("Film", 5, {"--video", clip.string()});
    // With the file in place there is no warning, which ties the later ones to the removal.
    EXPECT_EQ(Run({"list"}).err, "");
    // Only the files go; the marker stays registered and now points to a video that is not there.
    for (const auto& entry : fs::directory_iterator(data_.Dir().Media())) fs::remove(entry.path());

    const CliRun shown = Run({"show", uid});
    // A missing video is a warning: the command still succeeds and shows the marker.
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find(" (missing)\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.err.find("warning: marker " + uid + " (Film): its video file"), std::string::npos) << shown.err;
    const CliRun listed = Run({"list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.err.find("is missing"), std::string::npos) << listed.err;

    // And a server starting on it says so too.
    std::string error;
    const fs::path err = data_.Scratch() / "serve.err";
    const int port = orbisto::e2e::FreeLoopbackPort();
    // The server keeps running until it is stopped, so it is started as a child process and its
    // error file is read meanwhile.
    auto server = orbisto::e2e::ChildProcess::Start(
        {(fs::path(ORBISTO_BINARY_DIR) / "server" / "orbisto-server").string(), "serve", "--data-dir",
         data_.Dir().root.string(), "--port", std::to_string(port), "--quiet"},
        data_.Scratch() / "serve.out", err, &error);
    ASSERT_TRUE(server) << error;
    std::string said;
    // At most 600 waits of 50 ms, 30 seconds in all; the loop ends as soon as the warning is seen.
    for (int i = 0; i < 600 && said.find("is missing") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        said = orbisto::testing::ReadFile(err);
    }
    // The server is stopped before the text is checked, so a failed check does not leave it
    // running.
    server->Stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_NE(said.find("warning: marker " + uid + " (Film): its video file"), std::string::npos) << said;
}

TEST_F(OperatorDay, UsageMistakesGetOneLineAndThePointerToHelp) {
    const std::vector<std::vector<std::string>> mistakes = {
        {"add-marker", "--name", "x"}, {"add-marker", "--colour", "red"}, {"show"}, {"frobnicate"}, {"match"}};
    for (const auto& args : mistakes) {
        SCOPED_TRACE(args[0]);
        const CliRun run = Run(args);
        // Status 2 marks a mistake in the command line; the refusals in the other tests give 1.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--help` for"), std::string::npos) << run.err;
        // Two lines at most: the mistake and the pointer to help.
        EXPECT_LE(Lines(run.err).size(), 2u) << run.err;
    }
}

TEST_F(OperatorDay, ATransformIsExplainedWhenMalformedAndPrintedAsGiven) {
    const fs::path picture = Write("p.png", data_.Picture(6));
    // The text breaks off after a comma, so the parser has a definite column to report.
    const CliRun bad = Run({"add-marker", "--name", "x", "--image", picture.string(), "--model", "--transform",
                            R"({"scale": {"x": 0.6,)"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("not valid JSON"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("column"), std::string::npos) << bad.err;
    const std::string uid = Add("Scaled", 6, {"--model", "--transform", R"({"scale": {"x": 0.6, "y": 0.1}})"});
    const CliRun shown = Run({"show", uid});
    // The scale given without z gets 1.0 for it. That differs from leaving out the whole
    // transform, which gives 0.6 on all three axes below.
    EXPECT_NE(shown.out.find(R"("scale":{"x":0.6,"y":0.1,"z":1.0})"), std::string::npos) << shown.out;
    // Without a transform the model stands on the marker a little shorter than it is wide, not filling the view.
    const std::string plain = Add("Plain", 7);
    EXPECT_NE(Run({"show", plain}).out.find(R"("scale":{"x":0.6,"y":0.6,"z":0.6})"), std::string::npos);
}

}  // namespace
}  // namespace orbisto::server::testing
