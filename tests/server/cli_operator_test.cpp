// The operator's commands: videos of any format, show, edit, import, stats, read-only use, versions, ports.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "server/intake/marker_content.h"
#include "server/intake/video_intake.h"
#include "support/program_launcher.h"
#include "server_fixture.h"

namespace orbisto::server::testing {
namespace {

namespace fs = std::filesystem;

// Looks for the key only at the start of a line and with its tab, so the same word inside a value
// does not match. In "uid\tabc\nname\tPoster\n" the key "name" fails on the first line, which ends
// at 7, and matches the line starting at 8, giving "Poster". An absent key gives "(missing name)",
// which shows up plainly in a failed comparison.
std::string FieldOf(const std::string& show_output, const std::string& key) {
    const std::string prefix = key + "\t";
    std::size_t at = 0;
    while (at < show_output.size()) {
        const std::size_t end = show_output.find('\n', at);
        // On a last line without a newline `end` is npos; the count is then far too large and
        // substr cuts it at the end of the text.
        const std::string line = show_output.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        // Without this stop, npos + 1 would wrap to 0 and the search would begin again from the
        // top.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "(missing " + key + ")";
}

// The byte offset of a top-level MP4 box, or npos.
std::size_t BoxOffset(const std::vector<std::uint8_t>& file, const std::string& type) {
    std::size_t at = 0;
    // A box starts with 8 bytes, a 4-byte size and a 4-letter type, so fewer than 8 bytes left
    // cannot hold another one.
    while (at + 8 <= file.size()) {
        // The size is stored with its highest byte first: 00 00 00 20 gives 32. Widening each byte
        // before the shift keeps the arithmetic unsigned.
        const std::size_t size = (std::size_t{file[at]} << 24) | (std::size_t{file[at + 1]} << 16) |
                                 (std::size_t{file[at + 2]} << 8) | file[at + 3];
        if (std::string(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8) == type) {
            return at;
        }
        // In MP4 a size of 0 or 1 has a special meaning, the rest of the file or a longer size
        // field. Neither is followed here. Stopping also keeps a size of 0 from looping on the
        // same offset.
        if (size < 8) return std::string::npos;
        // The size includes the 8-byte header, so adding it leads to the next box on the same
        // level; boxes nested inside are stepped over. After a first box of 32 bytes the next is
        // read at offset 32.
        at += size;
    }
    return std::string::npos;
}

class OperatorCli : public ::testing::Test {
protected:
    // The data directory is always appended, so a test that passes its own ends up giving the
    // option twice; the version test makes use of that.
    CliRun Run(std::vector<std::string> args) {
        args.push_back("--data-dir=" + data_.Dir().root.string());
        return RunCommand(args);
    }
    fs::path WritePicture(int index, const std::string& name) {
        const fs::path p = data_.Scratch() / name;
        WriteBytes(p, data_.Picture(index));
        return p;
    }
    // A 1-second clip made by the ffmpeg program with the given output options.
    fs::path Clip(const std::string& name, const std::string& options) {
        fs::create_directories(data_.Scratch());
        const fs::path out = data_.Scratch() / name;
        // Both inputs are generated by FFmpeg, a 96x64 test pattern at 10 frames a second and a
        // tone, so no media file is needed. The options stand after the inputs and therefore apply
        // to the output, whose file ending picks the container. With -y an existing file is
        // overwritten without a question that nobody would answer.
        const std::string command =
            "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=96x64:rate=10 -f lavfi -i "
            "sine=frequency=440:sample_rate=22050 -t 1 " +
            options + " '" + out.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }
    // The picture is stored under the marker's name, so "Poster" leaves Poster.png in the scratch
    // folder; the edit test takes that file up again as its look-alike.
    std::string AddModel(const std::string& name, int picture) {
        const CliRun run =
            Run({"add-marker", "--name", name, "--image", WritePicture(picture, name + ".png").string(), "--model"});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out.substr(0, run.out.find('\t'));
    }

    DataDirFixture data_;
};

TEST_F(OperatorCli, AnyDecodableVideoIsStoredAsH264AacMp4WithItsIndexFirst) {
    struct Case {
        const char* file;
        const char* options;
        bool has_audio;
    };
    const Case cases[] = {
        {"old.avi", "-c:v mpeg4 -c:a mp3", true},
        {"web.webm", "-c:v libvpx -c:a libvorbis", true},
        {"late-index.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac", true},  // moov after mdat
        {"silent.mkv", "-c:v libx264 -pix_fmt yuv420p -an", false},
    };
    // Each case takes the next picture, because one already registered would be refused as a
    // look-alike.
    int picture = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path clip = Clip(c.file, c.options);
        const CliRun add =
            Run({"add-marker", "--name", c.file, "--image",
                 WritePicture(picture++, std::string(c.file) + ".png").string(), "--video", clip.string()});
        ASSERT_EQ(add.status, 0) << add.err;
        // Progress goes to the error output, which leaves the standard output to the line that
        // carries the uid.
        EXPECT_NE(add.err.find("storing the video: 100%"), std::string::npos) << add.err;
        const std::string uid = add.out.substr(0, add.out.find('\t'));
        const CliRun show = Run({"show", uid});
        const fs::path stored = FieldOf(show.out, "video");
        EXPECT_EQ(stored.extension(), ".mp4");
        const auto bytes = ReadBytes(stored);
        // Both boxes must be found before their offsets are compared: npos is the largest value
        // there is, so a missing mdat would otherwise pass as lying after moov.
        ASSERT_NE(BoxOffset(bytes, "moov"), std::string::npos);
        ASSERT_NE(BoxOffset(bytes, "mdat"), std::string::npos);
        // With the index ahead of the media data, a player can start before it has the whole file.
        // The late-index.mp4 case shows that input already in H.264 and AAC gets this order too.
        EXPECT_LT(BoxOffset(bytes, "moov"), BoxOffset(bytes, "mdat"));
        std::string error;
        const auto facts = ProbeVideo(stored, &error);
        ASSERT_TRUE(facts) << error;
        EXPECT_EQ(facts->video_codec, "h264");
        // The clip made with -an has no sound, and none is added: its audio codec is reported as
        // empty.
        EXPECT_EQ(facts->audio_codec, c.has_audio ? "aac" : "");
        // The width is that of the generated source, so storing did not scale the picture.
        EXPECT_EQ(facts->width, 96);
        // The default placement lies flat on the marker.
        EXPECT_EQ(
            FieldOf(show.out, "transform"),
            R"({"position":{"x":0.0,"y":0.0,"z":0.0},"rotation":{"x":90.0,"y":0.0,"z":0.0},"scale":{"x":1.0,"y":1.0,"z":1.0}})");
    }
    // A file that FFmpeg opens but that holds no video is refused, and leaves nothing behind.
    const fs::path audio_only = Clip("sound.m4a", "-vn -c:a aac");
    const CliRun refused = Run({"add-marker", "--name", "Sound", "--image", WritePicture(30, "s.png").string(),
                                "--video", audio_only.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("no video stream"), std::string::npos) << refused.err;
    EXPECT_EQ(Run({"list"}).out.find("Sound"), std::string::npos);
}

TEST_F(OperatorCli, ShowAndEditCoverEveryStoredField) {
    const std::string uid = AddModel("Poster", 1);
    const CliRun shown = Run({"show", uid});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(FieldOf(shown.out, "name"), "Poster");
    EXPECT_EQ(FieldOf(shown.out, "type"), "model");
    EXPECT_NE(FieldOf(shown.out, "quality").find("/100"), std::string::npos) << shown.out;
    EXPECT_EQ(FieldOf(shown.out, "scans"), "0");

    // The steps run in order on one marker, each starting from what the one before it left. Only
    // the fields named in `expect` are compared.
    struct Step {
        const char* label;
        std::vector<std::string> args;
        std::map<std::string, std::string> expect;
    };
    const fs::path video = MakeSmallVideo(data_.Scratch(), "edit.mp4", 96, 64);
    // The order carries meaning. "move" replaces the whole transform: a position with only y given
    // gets 0 for x and z, and the scale becomes 1.0 instead of a model's default 0.6. "to video"
    // gives no transform and ends with the flat video placement, not with the moved one. "clip
    // only" works because the step before it made the content special, and it keeps that template.
    const std::vector<Step> steps = {
        {"rename", {"--name", "Poster 2"}, {{"name", "Poster 2"}, {"type", "model"}}},
        {"move",
         {"--transform", R"({"position":{"y":0.5}})"},
         {{"transform",
           R"({"position":{"x":0.0,"y":0.5,"z":0.0},"rotation":{"x":0.0,"y":0.0,"z":0.0},"scale":{"x":1.0,"y":1.0,"z":1.0}})"}}},
        {"to video",
         {"--video", video.string(), "--aspect-mode=1"},
         {{"type", "video"},
          {"aspect-mode", "1"},
          {"transform",
           R"({"position":{"x":0.0,"y":0.0,"z":0.0},"rotation":{"x":90.0,"y":0.0,"z":0.0},"scale":{"x":1.0,"y":1.0,"z":1.0}})"}}},
        {"to special", {"--special", "KestaCakeScenario", "--clip", "2"}, {{"type", "special"}, {"clip", "2"}}},
        {"clip only", {"--clip", "1"}, {{"clip", "1"}, {"template", "KestaCakeScenario"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        std::vector<std::string> args = {"edit", uid};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const CliRun edit = Run(args);
        // A failed step ends the test, since the later steps build on its result.
        ASSERT_EQ(edit.status, 0) << edit.err;
        const CliRun after = Run({"show", uid});
        for (const auto& [key, value] : step.expect) EXPECT_EQ(FieldOf(after.out, key), value) << after.out;
    }
    // Leaving video content removed its file; only the picture is left.
    EXPECT_TRUE(fs::is_empty(data_.Dir().Media()));

    struct Bad {
        const char* label;
        std::vector<std::string> args;
        const char* message;
    };
    // The second marker is still a model when the refusals are tried, which the aspect mode case
    // needs; the first is special by now, as the clip range case needs.
    const std::string other = AddModel("Other", 2);
    // The look-alike case offers the first marker's own picture for the second one. Clip 5 is
    // refused because the template in use has clips 0 to 2.
    const std::vector<Bad> bad = {
        {"clip out of range", {"edit", uid, "--clip", "5"}, "clips 0..2"},
        {"unknown template", {"edit", uid, "--special", "Nope", "--clip", "0"}, "unknown template"},
        {"video kind without a video", {"edit", other, "--aspect-mode", "1"}, "video content only"},
        {"a look-alike picture", {"edit", other, "--image", (data_.Scratch() / "Poster.png").string()}, "looks like"},
        {"no such marker", {"edit", "nope", "--name", "x"}, "no marker has the uid or name \"nope\""},
        {"show of no marker", {"show", "nope"}, "no marker has the uid or name \"nope\""},
    };
    // The whole output is taken before the refused edits and compared afterwards, so a change to
    // any shown field of this marker would be noticed.
    const std::string before = Run({"show", other}).out;
    for (const auto& b : bad) {
        SCOPED_TRACE(b.label);
        const CliRun run = Run(b.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(b.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(Run({"show", other}).out, before);
    // A new picture of its own is re-rated and the old file goes.
    const CliRun repicture = Run({"edit", other, "--image", WritePicture(3, "new.png").string()});
    ASSERT_EQ(repicture.status, 0) << repicture.err;
    EXPECT_NE(repicture.out.find("quality "), std::string::npos);
    // Two markers and two files: the picture that was replaced is no longer in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_.Dir().Markers()), fs::directory_iterator()), 2);
}

TEST_F(OperatorCli, ImportReportsEveryRowAndFailsIfAnyRowFailed) {
    const fs::path folder = data_.Scratch() / "batch";
    fs::create_directories(folder);
    WriteBytes(folder / "a.png", data_.Picture(4));
    WriteBytes(folder / "b.png", data_.Picture(5));
    const fs::path clip = MakeSmallVideo(folder, "clip.mp4", 96, 64);
    // The lambda is called on the spot, only to turn the manifest text into the bytes that are to
    // be written.
    WriteBytes(folder / "manifest.json", [] {
        const std::string text = R"({"markers": [
            {"name": "Video A", "image": "a.png", "content": "video", "video": "clip.mp4"},
            {"name": "Cake B", "image": "b.png", "content": "special", "template": "KestaCakeScenario", "clip": 9},
            {"name": "Missing", "image": "none.png", "content": "model"},
            {"name": "Model B", "image": "b.png", "content": "model"}]})";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }());
    const CliRun run = Run({"import", folder.string()});
    // Two rows went in, yet the run counts as failed, because two others did not.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\tVideo A\tvideo\n"), std::string::npos) << run.out;
    // "Cake B" uses the same b.png and stands earlier in the manifest. That this row goes in shows
    // that a refused row leaves nothing behind that a later one could look like.
    EXPECT_NE(run.out.find("\tModel B\tmodel\n"), std::string::npos) << run.out;
    // Clip 9 lies outside the template's range of 0 to 2.
    EXPECT_NE(run.err.find("Cake B: clip 9"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Missing: --image"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("2 registered, 2 failed"), std::string::npos) << run.out;

    // Run again after fixing the manifest: the rows that went in are skipped, not refused as look-alikes
    // of themselves; the fixed ones go in.
    WriteBytes(folder / "c.png", data_.Picture(6));
    WriteBytes(folder / "d.png", data_.Picture(7));
    // Only the end of the last row varies, so the same manifest can be written again with other
    // content for "Model B" while the first three rows stay identical.
    const auto manifest = [&](const std::string& model_b_content) {
        const std::string text = R"({"markers": [
            {"name": "Video A", "image": "a.png", "content": "video", "video": "clip.mp4"},
            {"name": "Cake B", "image": "c.png", "content": "special", "template": "KestaCakeScenario", "clip": 1},
            {"name": "Missing", "image": "d.png", "content": "model"},
            {"name": "Model B", "image": "b.png", )" + model_b_content + "}]}";
        WriteBytes(folder / "manifest.json", std::vector<std::uint8_t>(text.begin(), text.end()));
    };
    manifest(R"("content": "model")");
    const CliRun fixed = Run({"import", folder.string()});
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_NE(fixed.out.find("already registered: Video A\t"), std::string::npos) << fixed.out;
    EXPECT_NE(fixed.out.find("already registered: Model B\t"), std::string::npos) << fixed.out;
    EXPECT_NE(fixed.out.find("2 registered, 0 failed, 2 skipped"), std::string::npos) << fixed.out;
    // Repeating an import that is complete changes nothing and still counts as a success.
    const CliRun third = Run({"import", folder.string()});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_NE(third.out.find("0 registered, 0 failed, 4 skipped"), std::string::npos) << third.out;
    // The same name and picture with other content is no repeat: the operator is told to edit it.
    manifest(R"("content": "model", "transform": {"scale": {"x": 2}})");
    // Name and picture of "Model B" match what is registered, but the scale now differs. The row
    // is therefore neither skipped nor stored a second time, and the run fails.
    const CliRun changed = Run({"import", folder.string()});
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.err.find("Model B: registered already as "), std::string::npos) << changed.err;
    EXPECT_NE(changed.err.find("orbisto-server edit "), std::string::npos) << changed.err;
    const std::string listed = Run({"list"}).out;
    // One line per marker: the first run added two, the second two more, and the changed row must
    // not have added a fifth.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 4) << listed;

    // The manifest lies in the folder "batch", not in the scratch folder above it, and subfolders
    // are not searched.
    const CliRun no_manifest = Run({"import", data_.Scratch().string()});
    EXPECT_EQ(no_manifest.status, 1);
    EXPECT_NE(no_manifest.err.find("no manifest.json"), std::string::npos);
}

// The output with every uid replaced: two runs make different ones.
std::string WithoutUids(const std::string& text) {
    // Matches the usual uid form of 8-4-4-4-12 lower-case hex digits. Being static, the pattern is
    // compiled only once.
    static const std::regex uid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_replace(text, uid, "UID");
}

// Pictures are examined on worker threads ahead of the rows, which are stored in order: the answers, the
// refusals and their order are those of one thread, and each row's look-alike check sees the rows the
// same run registered before it.
TEST_F(OperatorCli, ImportOnSeveralThreadsSaysWhatOneThreadSays) {
    const fs::path folder = data_.Scratch() / "batch";
    fs::create_directories(folder);
    // p0.png to p7.png hold pictures 10 to 17; copy.png below repeats picture 10 and so collides
    // with p0.png.
    for (int i = 0; i < 8; ++i) WriteBytes(folder / ("p" + std::to_string(i) + ".png"), data_.Picture(10 + i));
    WriteBytes(folder / "copy.png", data_.Picture(10));
    // Plain text under a picture's name, so the file is found but cannot be read as an image.
    WriteBytes(folder / "notes.png", std::vector<std::uint8_t>{'n', 'o', 't', 'e', 's'});
    std::vector<std::uint8_t> flat;
    // An even grey image decodes without trouble but offers no features, which makes it fail later
    // than notes.png does.
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(200, 200, CV_8UC3, cv::Scalar(90, 90, 90)), flat));
    WriteBytes(folder / "flat.png", flat);
    // Thirteen rows mix the outcomes. P0, P1, P4, P5, P6 and P7 go in, which makes 6. The copy,
    // the missing file, the text file, the flat image, the unknown content and clip 9 fail,
    // another 6. The second P4 row repeats the first and is skipped.
    const std::string text = R"({"markers": [
        {"name": "P0", "image": "p0.png", "content": "model"},
        {"name": "Copy of P0", "image": "copy.png", "content": "model"},
        {"name": "Missing", "image": "none.png", "content": "model"},
        {"name": "P1", "image": "p1.png", "content": "model"},
        {"name": "Notes", "image": "notes.png", "content": "model"},
        {"name": "Flat", "image": "flat.png", "content": "model"},
        {"name": "P2", "image": "p2.png", "content": "hologram"},
        {"name": "P3", "image": "p3.png", "content": "special", "template": "KestaCakeScenario", "clip": 9},
        {"name": "P4", "image": "p4.png", "content": "model"},
        {"name": "P5", "image": "p5.png", "content": "special", "template": "KestaCakeScenario", "clip": 1},
        {"name": "P4", "image": "p4.png", "content": "model"},
        {"name": "P6", "image": "p6.png", "content": "model"},
        {"name": "P7", "image": "p7.png", "content": "model"}]})";
    WriteBytes(folder / "manifest.json", std::vector<std::uint8_t>(text.begin(), text.end()));

    const CliRun alone = Run({"import", folder.string(), "--threads", "1"});
    // The second run needs a data directory of its own: in the first one the good rows would all
    // be skipped as registered already.
    DataDirFixture other;
    const CliRun threaded =
        RunCommand({"import", folder.string(), "--threads", "4", "--data-dir=" + other.Dir().root.string()});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(threaded.status, alone.status);
    // The full texts are compared, so a difference in the order of the rows would fail as well as
    // one in their wording.
    EXPECT_EQ(WithoutUids(threaded.out), WithoutUids(alone.out));
    EXPECT_EQ(WithoutUids(threaded.err), WithoutUids(alone.err));
    // What one thread says, so that the comparison is one of real answers.
    EXPECT_NE(alone.out.find("6 registered, 6 failed, 1 skipped"), std::string::npos) << alone.out;
    EXPECT_NE(alone.err.find("Copy of P0: the picture looks like registered marker"), std::string::npos) << alone.err;
    EXPECT_NE(alone.err.find("Flat: --image"), std::string::npos) << alone.err;

    // Each registered row holds its own picture's features: its picture finds it and no other.
    auto store = other.OpenStore();
    // P4 and P7 come after refused rows, so features stored under the wrong row would show here.
    for (const auto& [name, file] : {std::pair{"P0", "p0.png"}, {"P1", "p1.png"}, {"P4", "p4.png"}, {"P7", "p7.png"}}) {
        std::string error;
        const auto found = FindLookAlikes(store, ReadBytes(folder / file), &error);
        ASSERT_TRUE(found) << error;
        ASSERT_EQ(found->size(), 1u) << name;
        EXPECT_EQ(found->front().name, name);
    }

    // Zero threads is a mistake in the command line, status 2, not a failed import.
    EXPECT_EQ(RunCommand({"import", folder.string(), "--threads", "0", "--data-dir=" + other.Dir().root.string()}).status, 2);
}

TEST_F(OperatorCli, StatsNameMarkersCountPerDayAndKeepUnknownIdsApart) {
    // The comma in the name is there for the CSV output below, where the field has to be quoted.
    const std::string poster = AddModel("Poster, large", 6);
    const std::string quiet = AddModel("Quiet", 7);
    {
        // The store lives in this block only, so it is destroyed before the program opens the same
        // data directory.
        Store store = data_.OpenStore();
        std::string error;
        const std::int64_t day1 = 1'766'620'800;  // 2025-12-25 00:00 UTC
        // Two scans fall on the first day and one on the next, 5 seconds after midnight UTC, so a
        // count by any other day boundary would stand out.
        for (const std::int64_t at : {day1 + 10, day1 + 20, day1 + 86400 + 5}) {
            ASSERT_TRUE(store.CountScanAt(poster, at, &error)) << error;
        }
        ASSERT_TRUE(store.CountScanAt("not-a-marker", day1, &error)) << error;
        // An id made of SQL punctuation is counted as plain text like any other unknown one: the
        // output below still lists both markers.
        ASSERT_TRUE(store.CountScanAt("'; DROP TABLE markers; --", day1 + 86400, &error)) << error;
    }
    const CliRun text = Run({"stats"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The poster's line gives the total and the first and last scan, with the days under it. A
    // marker never scanned shows 0 and two dashes. The two unknown ids differ but are added up in
    // one line.
    EXPECT_EQ(text.out, poster +
                            "\tPoster, large\t3\t2025-12-25 00:00:10 UTC\t2025-12-26 00:00:05 UTC\n"
                            "  2025-12-25\t2\n"
                            "  2025-12-26\t1\n" +
                            quiet +
                            "\tQuiet\t0\t-\t-\n"
                            "unknown ids\t2\n");
    const CliRun since = Run({"stats", "--since", "2025-12-26", "--csv"});
    ASSERT_EQ(since.status, 0) << since.err;
    // From 2025-12-26 on there is one scan of the poster and one of the unknown ids. The marker
    // without scans gets no row, and the row for unknown ids leaves the uid column empty.
    EXPECT_EQ(since.out,
              "uid,name,day,count\n" + poster + ",\"Poster, large\",2025-12-26,1\n,(unknown ids),2025-12-26,1\n");
    EXPECT_EQ(Run({"stats", "--since", "yesterday"}).status, 2);
}

// Runs the installed-style program as an ordinary user, for whom file modes count: root's own runs
// (CI) drop to nobody; anyone else runs it as themselves. The data directory is handed to that user.
class AsPlainUser {
public:
    explicit AsPlainUser(const DataDir& dir) : dir_(dir) {
        // Without root there is no right to give files away and no need to, since the program then
        // runs as the user who owns them.
        if (::geteuid() != 0) return;
        // The folders above the data directory must let that user pass.
        fs::permissions(dir.root.parent_path(), fs::perms::owner_all | fs::perms::others_exec,
                        fs::perm_options::replace);
        // Everything in the directory is handed over first and the directory itself afterwards,
        // because the iterator does not yield its own starting point. Files made after this
        // constructor has run are not covered.
        for (const auto& entry : fs::recursive_directory_iterator(dir.root)) Own(entry.path());
        Own(dir.root);
    }
    CliRun Run(const std::vector<std::string>& args) const {
        // User, group and extra groups are all dropped, as any of them left at root's could still
        // open files that the modes are meant to close.
        std::string command = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        command += orbisto::testing::LaunchPrefix() + "'" + std::string(ORBISTO_BINARY_DIR) + "/server/orbisto-server'";
        // Single quotes keep the shell from reading anything inside an argument, so the arguments
        // themselves must not contain one.
        for (const auto& a : args) command += " '" + a + "'";
        // Both output streams come back through the one pipe, which is why the result holds the
        // same text as output and as error.
        command += " --data-dir '" + dir_.root.string() + "' 2>&1";
        CliRun run;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return {-1, {}, "popen failed"};
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.out += buffer;
        const int status = ::pclose(pipe);
        // pclose returns a wait status, not the exit code itself; a program ended by a signal is
        // reported as -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = run.out;
        return run;
    }

private:
    // lchown changes a symbolic link itself and not the file it points to. The ids are the ones
    // the command is run under.
    static void Own(const fs::path& p) { EXPECT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p; }
    DataDir dir_;
};

TEST_F(OperatorCli, ListShowAndStatsWorkOnAReadOnlyDatabase) {
    const std::string uid = AddModel("Poster", 8);
    // The hand-over comes after the marker is stored, so the database and the picture already
    // exist and change owner too.
    const AsPlainUser user(data_.Dir());
    fs::permissions(data_.Dir().Database(), fs::perms::owner_read, fs::perm_options::replace);
    // Without write permission on the directory, no new file can be created beside the database
    // either, so the reading commands have to manage without one.
    fs::permissions(data_.Dir().root, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"stats"}, {"show", uid}}) {
        const CliRun run = user.Run(args);
        EXPECT_EQ(run.status, 0) << args[0] << ": " << run.out;
        // `stats` is recognised by its closing line, the other two commands by the marker's name.
        EXPECT_NE(run.out.find(args[0] == "stats" ? "unknown ids" : "Poster"), std::string::npos) << run.out;
    }
    const CliRun remove = user.Run({"remove", uid});
    EXPECT_EQ(remove.status, 1);
    EXPECT_NE(remove.out.find("permission denied"), std::string::npos) << remove.out;
    // The modes are put back at the end because files cannot be removed from a directory that its
    // owner may not write to.
    fs::permissions(data_.Dir().root, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(data_.Dir().Database(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

TEST_F(OperatorCli, AnUnreadableDataDirectoryIsNotCalledMissing) {
    const AsPlainUser user(data_.Dir());
    // With no permissions left the directory cannot even be entered, so the program cannot see
    // whether a database is in it.
    fs::permissions(data_.Dir().root, fs::perms::none, fs::perm_options::replace);
    const CliRun run = user.Run({"list"});
    // The rights are restored right after the run, before its result is checked.
    fs::permissions(data_.Dir().root, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(run.status, 1);
    // The first letter is left out so that either spelling, capital or not, is accepted.
    EXPECT_NE(run.out.find("ermission denied"), std::string::npos) << run.out;
    // Pointing to `init` would suggest that the directory has yet to be set up, though it exists
    // and is merely closed.
    EXPECT_EQ(run.out.find("init"), std::string::npos) << run.out;
}

TEST_F(OperatorCli, VersionAndBothOptionForms) {
    // The option works alone and behind a command. With `serve` it has to answer and end instead
    // of starting the server. No data directory is given.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"list", "--version"}, {"serve", "--version"}}) {
        const CliRun run = RunCommand(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("orbisto-server ", 0), 0u) << run.out;
    }
    const std::string uid = AddModel("Same", 10);
    // The program is called directly here, because the fixture's own Run would add the option a
    // second time.
    EXPECT_EQ(RunCommand({"show", uid, "--data-dir", data_.Dir().root.string()}).out,
              RunCommand({"show", uid, "--data-dir=" + data_.Dir().root.string()}).out);
    // Run appends the real directory in the "=" form, so the option arrives once in each form and
    // has to be recognised as the same one.
    const CliRun twice = Run({"list", "--data-dir", "/x"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find("given twice"), std::string::npos);
}

TEST_F(OperatorCli, ServeOnABusyPortSaysAnotherProcessHasIt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    // The port stays 0 from the initialisation above, which lets the system choose a free one;
    // getsockname reads it back below.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    // The socket stays open and listening until this run has returned; closed any earlier, the
    // port would be free and the server would start.
    const CliRun run = Run({"serve", "--port", std::to_string(port), "--quiet"});
    ::close(fd);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("in use by another process"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace orbisto::server::testing
