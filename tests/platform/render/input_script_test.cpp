// Input scripts: parsing (good and bad lines) and feeding fingers, keys, clicks and resizes frame by frame.
#include "platform/render/input_script.h"
#include "platform/runtime/ui.h"
#include "support/scene_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace orbisto::render {
namespace {

using Kind = InputCommand::Kind;

// Each table line is parsed as a script of its own. The odd ones pin down tolerated input: leading
// and repeated spaces, negative and fractional coordinates, a trailing carriage return, and UTF-8
// text containing a space.
TEST(InputScriptParseTest, AcceptsEveryCommand) {
    struct Case {
        const char* line;
        Kind kind;
        long frame;
    };
    const Case cases[] = {
        {"1 tap 10 20", Kind::Tap, 1},
        {"  5   down 2 10.5 -3", Kind::Down, 5},
        {"6 move 2 11 4", Kind::Move, 6},
        {"7 up 2", Kind::Up, 7},
        {"8 drag 0 0 100 50 10", Kind::Drag, 8},
        {"9 pinch 640 360 50 150 20", Kind::Pinch, 9},
        {"10 key Escape", Kind::Key, 10},
        {"11 keydown left", Kind::KeyDown, 11},
        {"12 keyup a", Kind::KeyUp, 12},
        {"13 click Play Button", Kind::Click, 13},
        {"14 wheel -1.5", Kind::Wheel, 14},
        {"15 text Привет, мир", Kind::Text, 15},
        {"16 resize 720 1280\r", Kind::Resize, 16},
    };
    for (const auto& c : cases) {
        std::string error;
        auto script = InputScript::Parse(c.line, &error);
        ASSERT_TRUE(script) << c.line << ": " << error;
        ASSERT_EQ(script->commands().size(), 1u) << c.line;
        EXPECT_EQ(script->commands()[0].kind, c.kind) << c.line;
        EXPECT_EQ(script->commands()[0].frame, c.frame) << c.line;
    }
    std::string error;
    auto script = InputScript::Parse(
        "# a comment\n\n3 key Escape\n1 click Play Button  \n2 text Привет, мир\n"
        "4 pinch 640 360 50 150 20\n",
        &error);
    ASSERT_TRUE(script) << error;
    ASSERT_EQ(script->commands().size(), 4u);
    EXPECT_EQ(script->commands()[0].text, "Play Button") << "sorted by frame; the name is the rest of the line";
    // Comments and blank lines count: the click is on the fourth line of the text though it sorts
    // first.
    EXPECT_EQ(script->commands()[0].line, 4);
    EXPECT_EQ(script->commands()[1].text, "Привет, мир");
    EXPECT_EQ(script->commands()[2].text, "escape") << "key names fold to lower case";
    EXPECT_FLOAT_EQ(script->commands()[3].radiusTo, 150.0f);
    // The pinch starts at frame 4, reaches its final radius at 24 and lifts at 25.
    EXPECT_EQ(script->lastFrame(), 4 + 20 + 1) << "the pinch's release frame";
}

TEST(InputScriptParseTest, RejectsMalformedLinesNamingTheLine) {
    struct Case {
        const char* line;
        const char* says;
    };
    // Frame numbers start at 1 and must be whole. Surplus arguments are errors as well as missing
    // ones: `key left ctrl` fails because key takes one name, while click and text take the rest
    // of the line.
    const Case cases[] = {
        {"tap 10 20", "expected a frame number"},
        {"0 tap 10 20", "expected a frame number"},
        {"-3 tap 10 20", "expected a frame number"},
        {"1.5 tap 10 20", "expected a frame number"},
        {"99999999999 tap 1 1", "expected a frame number"},
        {"1", "a command must follow"},
        {"1 jump 10 20", "unknown command 'jump'"},
        {"1 TAP 10 20", "unknown command 'TAP'"},
        {"1 tap 10", "expected `FRAME tap X Y`"},
        {"1 tap 10 20 30", "expected `FRAME tap X Y`"},
        {"1 tap ten 20", "'ten' is not a number"},
        {"1 tap 10 nan", "'nan' is not a number"},
        {"1 tap 10 inf", "'inf' is not a number"},
        {"1 down x 1 1", "is not a valid finger id"},
        {"1 down -1 1 1", "is not a valid finger id"},
        {"1 up", "expected `FRAME up ID`"},
        {"1 drag 0 0 10 10 0", "frame count"},
        {"1 drag 0 0 10 10", "expected `FRAME drag X1 Y1 X2 Y2 FRAMES`"},
        {"1 pinch 10 10 0 50 5", "pinch radii must be positive"},
        {"1 key", "expected `FRAME key NAME`"},
        {"1 key left ctrl", "expected `FRAME key NAME`"},
        {"1 click", "expected `FRAME click OBJECTNAME`"},
        {"1 text   ", "expected `FRAME text TEXT`"},
        {"1 resize 0 100", "not a valid width"},
        {"1 resize 100", "expected `FRAME resize WIDTH HEIGHT`"},
        {"1 wheel", "expected `FRAME wheel DELTA`"},
    };
    for (const auto& c : cases) {
        std::string error;
        // The bad line sits third, behind a comment and a valid command, so the reported 3 proves
        // that skipped lines are counted and that one bad line rejects the whole script.
        const std::string text = std::string("# header\n1 tap 1 1\n") + c.line + "\n";
        EXPECT_FALSE(InputScript::Parse(text, &error, "demo.txt")) << c.line;
        EXPECT_NE(error.find("demo.txt:3: "), std::string::npos) << c.line << " -> " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << " -> " << error;
    }
}

TEST(InputScriptParseTest, LoadNamesAMissingFile) {
    std::string error;
    EXPECT_FALSE(InputScript::Load("/nonexistent/script.txt", &error));
    EXPECT_NE(error.find("/nonexistent/script.txt"), std::string::npos) << error;

    testing::TempDir dir;
    testing::WriteFile(dir / "s.txt", "1 tap 1 1\n2 hop\n");
    // The path itself serves as the script name in the message.
    EXPECT_FALSE(InputScript::Load(dir / "s.txt", &error));
    EXPECT_NE(error.find((dir / "s.txt").string() + ":2: unknown command 'hop'"), std::string::npos) << error;
}

class InputScriptFeedTest : public testing::SceneFixture {
protected:
    InputScript script;
    void SetUp() override {
        scene.screen().SetSize(400, 300);
        Step();
    }
    // ASSERT ends only this helper, so after a parse error script keeps its previous value.
    void Load(const std::string& text) {
        std::string error;
        auto parsed = InputScript::Parse(text, &error);
        ASSERT_TRUE(parsed) << error;
        script = std::move(*parsed);
    }
    // Feeds and runs frames until the scene's frame count reaches `frame`.
    void RunTo(long frame) {
        // Feed runs before Step, so a command for frame N is fed while frameCount is still N - 1
        // and is visible once RunTo(N) returns. A frame already reached makes this a no-op; the
        // loop cannot go back.
        while (scene.frameCount() < frame) {
            script.Feed(scene);
            Step();
        }
    }
    // The pointer refers into the scene's own finger list, so look the finger up again after
    // running more frames. Returns null once the finger has left the list.
    const rt::Finger* FingerById(int id) {
        for (const auto& f : scene.input().fingers()) {
            if (f.id == id) return &f;
        }
        return nullptr;
    }
};

TEST_F(InputScriptFeedTest, TapIsDownForOneFrameAtTheFlippedPosition) {
    Load("3 tap 100 50\n");
    RunTo(2);
    EXPECT_TRUE(scene.input().fingers().empty());
    RunTo(3);
    const rt::Finger* f = FingerById(0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->down);
    EXPECT_FALSE(f->wasDown);
    EXPECT_EQ(f->screenPosition, rt::Vec2(100, 250)) << "top-left 50 of 300 is 250 from the bottom";
    RunTo(4);
    f = FingerById(0);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->down);
    EXPECT_TRUE(f->wasDown);
    // A lifted finger stays listed for one frame, so that its release can be seen, and is gone in
    // the next.
    RunTo(5);
    EXPECT_TRUE(scene.input().fingers().empty());
}

TEST_F(InputScriptFeedTest, DragMovesLinearlyAndPinchSpreads) {
    Load("2 drag 0 0 100 100 4\n10 pinch 200 150 20 60 2\n");
    RunTo(2);
    EXPECT_EQ(FingerById(0)->screenPosition, rt::Vec2(0, 300));
    // Two of four steps done: (50, 50) from the top-left, which is y 250 from the bottom of the
    // 300-high screen. The end point comes at frame 2 + 4 and the release one frame later.
    RunTo(4);
    EXPECT_EQ(FingerById(0)->screenPosition, rt::Vec2(50, 250));
    RunTo(6);
    EXPECT_EQ(FingerById(0)->screenPosition, rt::Vec2(100, 200));
    EXPECT_TRUE(FingerById(0)->down);
    RunTo(7);
    EXPECT_FALSE(FingerById(0)->down);

    RunTo(10);
    ASSERT_NE(FingerById(1), nullptr);
    // Fingers sit at the centre x minus and plus the radius: 200 - 20 and 200 + 20. At radius 60
    // they are 120 apart.
    EXPECT_EQ(FingerById(0)->screenPosition, rt::Vec2(180, 150));
    EXPECT_EQ(FingerById(1)->screenPosition, rt::Vec2(220, 150));
    RunTo(12);
    EXPECT_EQ(FingerById(1)->screenPosition.x - FingerById(0)->screenPosition.x, 120.0f);
    RunTo(13);
    EXPECT_FALSE(FingerById(0)->down);
    EXPECT_FALSE(FingerById(1)->down);
}

TEST_F(InputScriptFeedTest, HeldFingersKeysWheelAndResize) {
    Load(
        "2 down 3 10 10\n3 move 3 20 20\n4 up 3\n2 key escape\n3 keydown a\n5 keyup a\n2 wheel 2\n"
        "3 resize 300 400\n");
    RunTo(2);
    EXPECT_TRUE(scene.input().GetKeyDown("escape"));
    EXPECT_FLOAT_EQ(scene.input().wheelDelta(), 2.0f);
    ASSERT_NE(FingerById(3), nullptr);
    RunTo(3);
    EXPECT_TRUE(scene.input().GetKeyUp("escape")) << "key = press and release";
    EXPECT_TRUE(scene.input().GetKeyDown("a"));
    EXPECT_EQ(scene.screen().width(), 300);
    EXPECT_EQ(scene.screen().orientation(), rt::ScreenOrientation::Portrait);
    // The move precedes the resize in the script, yet y is 400 - 20 = 380 with the new height; the
    // old height would give 280.
    EXPECT_EQ(FingerById(3)->screenPosition, rt::Vec2(20, 380)) << "converted with the height of its own frame";
    RunTo(4);
    EXPECT_FALSE(FingerById(3)->down);
    // No command mentions this key in frame 4; keydown holds until keyup.
    EXPECT_TRUE(scene.input().GetKey("a"));
    RunTo(5);
    EXPECT_TRUE(scene.input().GetKeyUp("a"));
    EXPECT_TRUE(scene.input().fingers().empty());
}

TEST_F(InputScriptFeedTest, ClickRunsTheNamedButtonInItsFrame) {
    auto& object = scene.CreateObject("Play Button");
    auto& button = object.AddComponent<rt::Button>();
    long clickedInFrame = 0;
    button.onClick.Subscribe([&] { clickedInFrame = scene.frameCount(); });
    Load("3 click Play Button\n4 click Missing\n");
    RunTo(4);
    // Seeing 3 rather than 2 shows the handler ran inside the frame's Step, not during Feed, when
    // the count had yet to advance.
    EXPECT_EQ(clickedInFrame, 3);
    EXPECT_TRUE(log->Contains("Input script line 2: no active object \"Missing\" with a Button to click"));
}

// `after` sections wait for their log lines, in order, and count frames from the frame the line was
// written in; a line logged before its turn does not count.
TEST_F(InputScriptFeedTest, AfterLinesWaitForTheLogLinesTheyName) {
    Load("2 key a\nafter Download Completed\n3 key b\nafter Video prepared\n1 key c\n");
    // GetKeyDown holds only in the press frame, so the range is walked one frame at a time, both
    // ends included. Ranges must follow on from one another, as RunTo cannot rewind.
    const auto pressedIn = [&](const char* key, long from, long to) {
        std::vector<long> frames;
        for (long f = from; f <= to; ++f) {
            RunTo(f);
            if (scene.input().GetKeyDown(key)) frames.push_back(f);
        }
        return frames;
    };
    EXPECT_EQ(pressedIn("a", 1, 2), std::vector<long>{2});
    // The press in frame 2 is released in frame 3.
    EXPECT_EQ(script.lastFrame(), 3) << "only the absolute section is known yet";
    RunTo(8);
    rt::Log::Info("Video prepared /data/x.mp4");  // not yet its turn
    EXPECT_TRUE(pressedIn("b", 9, 30).empty()) << "pressed before its line was logged";
    // The text need only occur somewhere in the line. Logged in frame 30, plus 3, gives the press
    // in frame 33.
    rt::Log::Info("12 Download Completed: 5 bytes");  // written in frame 30, the last one fed
    EXPECT_EQ(pressedIn("b", 31, 40), std::vector<long>{33});
    EXPECT_TRUE(pressedIn("c", 41, 50).empty()) << "the earlier line did not count for the second section";
    // Repeated now that the second section is waiting: frame 50 plus 1 is 51, and the release
    // makes lastFrame 52.
    rt::Log::Info("Video prepared /data/x.mp4");
    EXPECT_EQ(pressedIn("c", 51, 55), std::vector<long>{51});
    EXPECT_EQ(script.lastFrame(), 52);

    std::string error;
    EXPECT_FALSE(InputScript::Parse("1 tap 1 1\nafter   \n", &error));
    EXPECT_NE(error.find("input script:2: `after` needs the text of a log line"), std::string::npos) << error;
}

TEST_F(InputScriptFeedTest, TextGoesToTheSinkOrIsReported) {
    Load("2 text Привет\n3 text again\n");
    std::string typed;
    script.SetTextSink([&](const std::string& t) { typed += t; });
    RunTo(2);
    EXPECT_EQ(typed, "Привет");
    // An empty sink counts as none, so the text of frame 3 is reported instead; the 2 in the
    // message is the script line, not the frame.
    script.SetTextSink({});
    RunTo(3);
    EXPECT_TRUE(log->Contains("Input script line 2: no text input to type into"));
}

}  // namespace
}  // namespace orbisto::render
