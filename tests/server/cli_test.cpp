// The admin command line: init, add-marker, list, remove, stats, match, seed-demo, and their errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "server_fixture.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/demo_assets.h"

namespace orbisto::server::testing {
namespace {

namespace fs = std::filesystem;

// Drives the command line in-process and checks exit status, standard output and standard error,
// then looks at the data directory to see what a command really did. Most tests go through a
// fixture that adds the data directory to the arguments; tests about other directories, or none,
// call RunCommand themselves. Output lines are split at tabs, so a uid printed by one command can
// be passed to the next. Pictures, videos and camera-like views are written to a scratch folder
// first, then registered or matched. Each refusal is checked twice: by its message and by the
// absence of new rows or files.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // On the last field tab is npos, and npos - start is still longer than what remains, so
        // substr stops at the end of the line. "a\tb" gives a and b, "a\t" gives a and an empty
        // field, and an empty line gives one empty field, so the result has at least one element.
        out.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// Returns the permission bits alone: the mask drops the file type bits, so a directory can be
// compared with 0700 directly. If stat fails, the zeroed struct gives 0, which matches none of the
// expected modes.
unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777u;
}

// Lists names one level deep. The error_code overload turns a directory that cannot be opened into
// an empty set instead of an exception, so an absent folder and an empty one look the same here.
std::set<std::string> FilesIn(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

class Cli : public ::testing::Test {
protected:
    // Takes the arguments by value because it appends to them. The directory goes last, so in a
    // case that ends with an option lacking its value, the parser sees "--data-dir" next and must
    // not take it as that value.
    CliRun Run(std::vector<std::string> args) {
        args.push_back("--data-dir");
        args.push_back(data_.Dir().root.string());
        return RunCommand(args);
    }
    // Writes the numbered test picture under the given name and returns its path. Reusing a name
    // within one test overwrites the earlier file; tests that need two different markers pass two
    // different indexes.
    fs::path WritePicture(int index, const std::string& name) {
        const fs::path p = data_.Scratch() / name;
        WriteBytes(p, data_.Picture(index));
        return p;
    }

    // GoogleTest builds a new fixture object for each test, so markers registered in one test are
    // not seen by another.
    DataDirFixture data_;
};

TEST_F(Cli, InitMakesAnOwnerOnlyDirectoryWithGeneratedCredentials) {
    // The directory has been initialised by the fixture before the test body starts. The database
    // has no execute bit, as it is a file: 0600 against 0700 for the folders.
    EXPECT_EQ(Mode(data_.Dir().root), 0700u);
    EXPECT_EQ(Mode(data_.Dir().Media()), 0700u);
    EXPECT_EQ(Mode(data_.Dir().Markers()), 0700u);
    EXPECT_EQ(Mode(data_.Dir().Database()), 0600u);
    const Credentials first = data_.LoadCredentials();
    // These are lower bounds on the length, so longer generated values pass too.
    EXPECT_GE(first.api_key.size(), 32u);
    EXPECT_GE(first.api_secret.size(), 64u);
    EXPECT_NE(first.api_key, first.api_secret);

    // Initialising again keeps the credentials and never prints the secret.
    const CliRun again = Run({"init"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find(first.api_secret), std::string::npos);
    const Credentials second = data_.LoadCredentials();
    EXPECT_EQ(second.api_secret, first.api_secret);

    // Another directory gets other credentials: nothing is built in.
    orbisto::testing::TempDir other;
    // Calls RunCommand directly, since Run would add the fixture's own directory. The target "d"
    // does not exist yet inside the temporary folder, so init has to create it.
    const CliRun fresh = RunCommand({"init", "--data-dir", (other.path() / "d").string()});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out.find(first.api_secret), std::string::npos);
    std::string error;
    // Opens the second database through the store, because the command's output is not where the
    // secret can be read.
    auto store = Store::Open(DataDir{other.path() / "d"}.Database(), &error);
    ASSERT_TRUE(store) << error;
    EXPECT_NE(store->LoadCredentials(&error)->api_secret, first.api_secret);
}

TEST_F(Cli, AddMarkerOfEveryKindThenListAndRemove) {
    // A real, small video is needed: add-marker refuses a file that FFmpeg cannot open, as the
    // table of wrong arguments shows.
    const fs::path video = MakeSmallVideo(data_.Scratch(), "clip.mp4", 96, 64);
    // The three markers use pictures 1, 2 and 3. Using one picture again would be refused as a
    // look-alike unless --force were given.
    const CliRun v = Run({"add-marker", "--name", "Video poster", "--image", WritePicture(1, "a.png").string(),
                          "--video", video.string(), "--aspect-mode", "2"});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find("quality "), std::string::npos) << v.out;
    const CliRun m = Run({"add-marker", "--name", "Model poster", "--image", WritePicture(2, "b.png").string(),
                          "--model", "--transform", R"({"position":{"y":0.5}})"});
    ASSERT_EQ(m.status, 0) << m.err;
    const CliRun s = Run({"add-marker", "--name", "Cake", "--image", WritePicture(3, "c.png").string(), "--special",
                          "KestaCakeScenario", "--clip", "1"});
    ASSERT_EQ(s.status, 0) << s.err;

    const CliRun list = Run({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    const auto lines = Lines(list.out);
    // Must be an ASSERT: the loop below indexes expected by line number, and a fourth line would
    // read past its end.
    ASSERT_EQ(lines.size(), 3u) << list.out;
    // The order matters: list is expected to print markers in the order they were added.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Video poster", "video"}, {"Model poster", "model"}, {"Cake", "special"}};
    std::vector<std::string> uids;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto fields = Fields(lines[i]);
        ASSERT_EQ(fields.size(), 3u) << lines[i];
        // 32 hexadecimal digits and 4 hyphens make 36 characters. The version digit opens the
        // third group, at index 8 + 1 + 4 + 1 = 14.
        EXPECT_EQ(fields[0].size(), 36u) << "a UUID";
        EXPECT_EQ(fields[0][14], '4') << "version 4";
        EXPECT_EQ(fields[1], expected[i].first);
        EXPECT_EQ(fields[2], expected[i].second);
        uids.push_back(fields[0]);
    }
    EXPECT_EQ(Fields(Lines(v.out)[0])[0], uids[0]) << "add-marker prints the uid it made";
    // Only the video marker stores a media file, while each of the three has its picture in
    // Markers(); hence 1 and 3.
    EXPECT_EQ(FilesIn(data_.Dir().Media()).size(), 1u);
    EXPECT_EQ(FilesIn(data_.Dir().Markers()).size(), 3u);

    const CliRun removed = Run({"remove", uids[0]});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(Lines(Run({"list"}).out).size(), 2u);
    EXPECT_TRUE(FilesIn(data_.Dir().Media()).empty()) << "the video goes with its marker";
    EXPECT_EQ(FilesIn(data_.Dir().Markers()).size(), 2u);
    // Removing the same uid a second time is an error and not a silent success, so a mistyped uid
    // is noticed.
    const CliRun unknown = Run({"remove", uids[0]});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no marker"), std::string::npos);
}

TEST_F(Cli, WrongArgumentsAreExplainedAndChangeNothing) {
    const fs::path good = WritePicture(4, "good.png");
    const fs::path video = MakeSmallVideo(data_.Scratch(), "clip.mp4", 96, 64);
    const fs::path text_file = data_.Scratch() / "notes.txt";
    WriteBytes(text_file, {'h', 'i'});
    const fs::path fake_video = data_.Scratch() / "fake.mp4";
    // The name ends in .mp4 but the content is 64 letters, so the check has to look into the file
    // and not at its extension.
    WriteBytes(fake_video, std::vector<std::uint8_t>(64, 'x'));
    fs::create_directories(data_.Scratch() / "empty");
    const fs::path flat = data_.Scratch() / "flat.png";
    {
        demo::ViewParams p;  // a tiny blank-ish picture: a view of nothing
        // 40 by 30 puts both sides under the 64 pixels that the "tiny image" case expects in its
        // message.
        p.frame_width = 40;
        p.frame_height = 30;
        p.coverage = 0.0001;
        p.jpeg_quality = 0;
        auto shot = demo::MakeCameraView(data_.Picture(4), p);
        ASSERT_TRUE(shot);
        WriteBytes(flat, shot->encoded);
    }
    struct Case {
        const char* label;
        std::vector<std::string> args;
        // In this table 2 marks a command line that is itself wrong, such as a missing, unknown or
        // misplaced option or a number that does not parse. 1 marks a well-formed one whose value
        // or file is refused: aspect mode "fit" gives 2, but "7" gives 1.
        int status;
        // A fragment to find in standard error, not the full text, so the wording around it may
        // change.
        const char* message;
    };
    // A usable picture, so that in the cases about other arguments the refusal cannot come from
    // the image.
    const std::string g = good.string();
    // The clip cases sit just outside the range 0..2, at -1 and 3. The -1 also shows that a value
    // starting with a dash reaches the range check: it ends with status 1, not with the 2 of a
    // missing value.
    const std::vector<Case> cases = {
        {"no name", {"add-marker", "--image", g, "--model"}, 2, "--name"},
        {"no image", {"add-marker", "--name", "x", "--model"}, 2, "--image"},
        {"no content", {"add-marker", "--name", "x", "--image", g}, 2, "exactly one"},
        {"two contents",
         {"add-marker", "--name", "x", "--image", g, "--model", "--video", video.string()},
         2,
         "only one"},
        {"unknown option",
         {"add-marker", "--name", "x", "--image", g, "--model", "--colour", "red"},
         2,
         "unknown option"},
        {"option without value",
         {"add-marker", "--name", "x", "--image", g, "--model", "--transform"},
         2,
         "needs a value"},
        {"empty name", {"add-marker", "--name", "", "--image", g, "--model"}, 1, "--name"},
        {"tab in name", {"add-marker", "--name", "a\tb", "--image", g, "--model"}, 1, "control"},
        {"missing image",
         {"add-marker", "--name", "x", "--image", "/nonexistent/p.png", "--model"},
         1,
         "not a readable file"},
        {"image is text",
         {"add-marker", "--name", "x", "--image", text_file.string(), "--model"},
         1,
         "not a PNG or JPEG"},
        {"tiny image", {"add-marker", "--name", "x", "--image", flat.string(), "--model"}, 1, "at least 64 pixels"},
        {"missing video", {"add-marker", "--name", "x", "--image", g, "--video", "/nonexistent.mp4"}, 1, "--video"},
        {"video is no video",
         {"add-marker", "--name", "x", "--image", g, "--video", fake_video.string()},
         1,
         "not a video FFmpeg can open"},
        {"text as video", {"add-marker", "--name", "x", "--image", g, "--video", text_file.string()}, 1, "not a video"},
        {"folder as video",
         {"add-marker", "--name", "x", "--image", g, "--video", data_.Scratch().string()},
         1,
         "not a readable file"},
        {"folder as image",
         {"add-marker", "--name", "x", "--image", data_.Scratch().string(), "--model"},
         1,
         "not a readable file"},
        {"aspect mode out of range",
         {"add-marker", "--name", "x", "--image", g, "--video", video.string(), "--aspect-mode", "7"},
         1,
         "--aspect-mode"},
        {"aspect mode not a number",
         {"add-marker", "--name", "x", "--image", g, "--video", video.string(), "--aspect-mode", "fit"},
         2,
         "--aspect-mode"},
        {"aspect mode for a model",
         {"add-marker", "--name", "x", "--image", g, "--model", "--aspect-mode", "1"},
         2,
         "--aspect-mode"},
        {"transform not JSON",
         {"add-marker", "--name", "x", "--image", g, "--model", "--transform", "{position"},
         1,
         "--transform"},
        {"transform with text",
         {"add-marker", "--name", "x", "--image", g, "--model", "--transform", R"({"scale":{"x":"big"}})"},
         1,
         "--transform"},
        {"transform with unknown key",
         {"add-marker", "--name", "x", "--image", g, "--model", "--transform", R"({"size":1})"},
         1,
         "unknown transform key"},
        {"special without clip",
         {"add-marker", "--name", "x", "--image", g, "--special", "KestaCakeScenario"},
         2,
         "--clip"},
        {"negative clip",
         {"add-marker", "--name", "x", "--image", g, "--special", "KestaCakeScenario", "--clip", "-1"},
         1,
         "clips 0..2"},
        {"clip past the last",
         {"add-marker", "--name", "x", "--image", g, "--special", "KestaCakeScenario", "--clip", "3"},
         1,
         "clips 0..2"},
        {"unknown template",
         {"add-marker", "--name", "x", "--image", g, "--special", "NoSuchTemplate", "--clip", "0"},
         1,
         "the app knows KestaCakeScenario"},
        {"template with a path",
         {"add-marker", "--name", "x", "--image", g, "--special", "../x", "--clip", "0"},
         1,
         "template"},
        {"clip for a model", {"add-marker", "--name", "x", "--image", g, "--model", "--clip", "1"}, 2, "--clip"},
        {"remove without uid", {"remove"}, 2, "missing argument"},
        {"list with an argument", {"list", "extra"}, 2, "unexpected argument"},
        {"match without image", {"match"}, 2, "--image"},
        {"match of a missing file", {"match", "--image", "/nonexistent.jpg"}, 1, "not a readable file"},
        {"match of a folder without pictures", {"match", "--image", (data_.Scratch() / "empty").string()}, 1,
         "no PNG or JPEG picture"},
        {"match of a text file", {"match", "--image", text_file.string()}, 1, "not a PNG or JPEG"},
        {"unknown command", {"frobnicate"}, 2, "unknown command"},
    };
    // All cases share one data directory, so the checks after the loop catch a leftover from any
    // of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // Nothing was registered and no file was left behind.
    EXPECT_TRUE(Run({"list"}).out.empty());
    // A video or picture copied in before a later check failed would show up here, even with no
    // row in the list.
    EXPECT_TRUE(FilesIn(data_.Dir().Media()).empty());
    EXPECT_TRUE(FilesIn(data_.Dir().Markers()).empty());
}

TEST_F(Cli, CommandsOnAMissingDirectoryExplainWhatToDo) {
    orbisto::testing::TempDir empty;
    // The first element spells out its type so that the compiler can deduce the list's element
    // type; the bare braces after it are then converted to it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                                 {"stats"},
                                                 {"remove", "x"},
                                                 {"seed-demo"},
                                                 {"match", "--image", "/etc/hostname"}}) {
        // The loop variable is const, so the arguments are copied before the path of the missing
        // directory is added.
        std::vector<std::string> full = args;
        full.push_back("--data-dir");
        full.push_back((empty.path() / "none").string());
        const CliRun run = RunCommand(full);
        EXPECT_EQ(run.status, 1) << args[0];
        // The missing directory has to be reported ahead of other complaints: "x" is no registered
        // uid and /etc/hostname is no picture, yet the message must still point to init.
        EXPECT_NE(run.err.find("init"), std::string::npos) << args[0] << ": " << run.err;
    }
}

TEST_F(Cli, EveryCommandHasHelp) {
    for (const char* command : {"init", "add-marker", "list", "remove", "stats", "match", "seed-demo", "serve"}) {
        // No data directory is passed, so help must not depend on one. For serve, the call also
        // has to return instead of starting to listen.
        const CliRun run = RunCommand({command, "--help"});
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_NE(run.out.find("usage: orbisto-server"), std::string::npos) << command;
    }
    const CliRun top = RunCommand({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("seed-demo"), std::string::npos);
    // No command at all counts as a usage error, with the same status 2 as an unknown command.
    EXPECT_EQ(RunCommand({}).status, 2);
}

TEST_F(Cli, AddMarkerWarnsAboutAPoorPicture) {
    // A picture with detail in one corner only: recognisable, but features bunch together.
    demo::ViewParams p;
    // Coverage 0.3 with both offsets at -0.3 keeps the picture small and away from the centre of a
    // 400 by 300 frame, which is large enough to pass the size check.
    p.frame_width = 400;
    p.frame_height = 300;
    p.coverage = 0.3;
    p.offset_x = -0.3;
    p.offset_y = -0.3;
    p.jpeg_quality = 0;
    auto shot = demo::MakeCameraView(data_.Picture(6), p);
    ASSERT_TRUE(shot);
    const fs::path poor = data_.Scratch() / "poor.png";
    WriteBytes(poor, shot->encoded);
    const CliRun run = Run({"add-marker", "--name", "Corner", "--image", poor.string(), "--model"});
    // A poor picture is accepted: the warning goes to standard error while the status stays 0 and
    // the marker is registered.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("warning"), std::string::npos) << run.err;

    // The counterpart: a picture used as it is must not warn, or the warning would tell the user
    // nothing.
    const CliRun good =
        Run({"add-marker", "--name", "Rich", "--image", WritePicture(7, "rich.png").string(), "--model"});
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err.find("warning"), std::string::npos) << good.err;

    // The score and the verdict agree: a poor picture scores below 50 (two stars at most), a good one not.
    const auto score = [](const std::string& out) {
        const std::size_t at = out.find("quality ");
        // "quality " has 8 characters, so the text from at + 8 starts with the number, and stoi
        // stops at the first character that is not a digit. "quality 37 x" gives 37; output
        // without the word gives -1.
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 8));
    };
    EXPECT_LT(score(run.out), 50) << run.out;
    EXPECT_GE(score(good.out), 50) << good.out;
}

TEST_F(Cli, APictureThatLooksLikeARegisteredOneIsRefusedUnlessForced) {
    // The same file is passed three times: accepted, refused, then forced.
    const fs::path picture = WritePicture(10, "twice.png");
    const CliRun first = Run({"add-marker", "--name", "Original", "--image", picture.string(), "--model"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err.find("looks like"), std::string::npos) << first.err;
    const std::string uid = Fields(Lines(first.out)[0])[0];

    const CliRun second = Run({"add-marker", "--name", "Copy", "--image", picture.string(), "--model"});
    EXPECT_EQ(second.status, 1);
    // The message must name the uid of the marker already there, so the user can find or remove
    // it.
    EXPECT_NE(second.err.find("looks like registered marker " + uid), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("--force"), std::string::npos) << second.err;
    // Still one row and one picture: the refusal must leave nothing of the second attempt behind.
    EXPECT_EQ(Lines(Run({"list"}).out).size(), 1u);
    EXPECT_EQ(FilesIn(data_.Dir().Markers()).size(), 1u);

    // With --force the refusal becomes a warning: the same resemblance is reported, but the status
    // is 0.
    const CliRun forced = Run({"add-marker", "--name", "Copy", "--image", picture.string(), "--model", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("warning: the picture looks like"), std::string::npos) << forced.err;

    // An unrelated picture must pass without the remark, which shows that the check compares
    // content and does not object to every later marker.
    const CliRun other =
        Run({"add-marker", "--name", "Other", "--image", WritePicture(11, "other.png").string(), "--model"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err.find("looks like"), std::string::npos) << other.err;
}

TEST_F(Cli, MatchPrintsTheMarkersInAPicture) {
    const CliRun add =
        Run({"add-marker", "--name", "Printed card", "--image", WritePicture(8, "card.png").string(), "--model"});
    ASSERT_EQ(add.status, 0) << add.err;
    const std::string uid = Fields(Lines(add.out)[0])[0];
    demo::ViewParams p;
    // The photo is turned by 30 degrees and tilted by 20, so a byte or pixel comparison with the
    // stored picture could not find it.
    p.rotation_deg = 30;
    p.tilt_deg = 20;
    auto shot = demo::MakeCameraView(data_.Picture(8), p);
    ASSERT_TRUE(shot);
    const fs::path photo = data_.Scratch() / "photo.jpg";
    WriteBytes(photo, shot->encoded);
    const CliRun match = Run({"match", "--image", photo.string()});
    ASSERT_EQ(match.status, 0) << match.err;
    // Compares the whole output, so a second marker or any extra text on standard output fails the
    // test.
    EXPECT_EQ(match.out, uid + "\tPrinted card\n");

    const fs::path other = data_.Scratch() / "other.png";
    WriteBytes(other, data_.Picture(9));
    // Finding nothing is a valid result: status 0, empty standard output and the explanation on
    // standard error, so a script reading the output sees no lines.
    const CliRun none = Run({"match", "--image", other.string()});
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(none.out.empty());
    EXPECT_NE(none.err.find("no registered marker"), std::string::npos);
}

TEST_F(Cli, SeedDemoRegistersEveryKindOnceAndItsMarkersAreRecognised) {
    const fs::path assets = data_.Scratch() / "assets";
    demo::DemoOptions options;
    // The pictures made here are also the ones recognised in the last loop, so a marker size too
    // small for recognition would fail there and not here.
    options.marker_size = 360;
    options.video_scale_div = 8;
    options.video_frames = 5;
    std::string error;
    ASSERT_TRUE(demo::WriteDemoAssets(assets, options, &error)) << error;

    const CliRun seed = Run({"seed-demo", "--assets", assets.string()});
    ASSERT_EQ(seed.status, 0) << seed.err;
    const CliRun list = Run({"list"});
    std::map<std::string, int> kinds;
    // at(2) throws if a line has fewer than three fields, which fails the test instead of reading
    // past the end. A kind that never occurs reads as 0 in the checks below.
    for (const auto& line : Lines(list.out)) ++kinds[Fields(line).at(2)];
    EXPECT_GE(kinds["video"], 2);
    EXPECT_GE(kinds["model"], 1);
    EXPECT_GE(kinds["special"], 1);

    // A second run adds nothing.
    const CliRun again = Run({"seed-demo", "--assets", assets.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    // Comparing the full text covers uids and order too, so deleting and registering the markers
    // again under new uids would also fail.
    EXPECT_EQ(Run({"list"}).out, list.out);

    // Each demo marker is found by the recognition index in a camera-like view of its picture.
    const auto manifest = demo::ReadDemoManifest(assets, &error);
    ASSERT_TRUE(manifest) << error;
    int seed_number = 0;
    for (const auto& m : manifest->markers) {
        SCOPED_TRACE(m.name);
        demo::ViewParams p;
        // The increment happens here, so the next line sees the new value: the first marker gets
        // 20 degrees and background 1, the second 40 degrees and background 2.
        p.rotation_deg = 20.0 * ++seed_number;
        p.background_seed = seed_number;
        auto shot = demo::MakeCameraView(ReadBytes(assets / m.image), p);
        ASSERT_TRUE(shot);
        const fs::path photo = data_.Scratch() / "demo-view.jpg";
        WriteBytes(photo, shot->encoded);
        const CliRun match = Run({"match", "--image", photo.string()});
        EXPECT_EQ(match.status, 0) << match.err;
        // The tab and newline force a match on the whole name field, so a longer name that merely
        // begins the same does not count. Other markers in the output are tolerated here.
        EXPECT_NE(match.out.find("\t" + m.name + "\n"), std::string::npos) << match.out;
    }
}

}  // namespace
}  // namespace orbisto::server::testing
