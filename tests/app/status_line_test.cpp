// Which state the state line shows, and where it goes so that it covers no marker.
#include "app/scene/status_line.h"

#include <gtest/gtest.h>

#include <string>

namespace orbisto::app {
namespace {

// Checks the two decisions behind the state line: which state to show and which corner to show it
// in. ChooseAppState reduces a few inputs to one state by a fixed priority, AppStateText turns
// that state into words, and PlaceLine looks for a place clear of the followed markers. The tests
// call them with plain values, so neither a window nor a camera is needed.
TEST(AppStateChoice, MostPressingStateFirst) {
    using S = ar::CloudStatus;
    struct Case {
        const char* label;
        // Filled by position: camera missing, app running, marker followed, last cloud status
        // (nullopt while nothing has answered), seconds the current query has been out.
        AppStateInputs in;
        AppState expected;
    };
    // The order the rows pin down: a missing camera wins even before start-up, then not running or
    // a followed marker hides the line, then a lost connection, then a slow query, and searching
    // is what remains.
    const Case cases[] = {
        {"before start-up nothing but the camera speaks",
         {false, false, false, S::Reconnecting, 5.0},
         AppState::Hidden},
        {"no camera, before start-up", {true, false, false, std::nullopt, 0.0}, AppState::NoCamera},
        {"no camera outranks a lost connection", {true, true, false, S::Reconnecting, 3.0}, AppState::NoCamera},
        {"running, nothing answered yet", {false, true, false, std::nullopt, 0.2}, AppState::Searching},
        {"a quick answer is not worth a word", {false, true, false, S::NoTargetsFound, 1.0}, AppState::Searching},
        {"a query out for more than a second", {false, true, false, S::NoTargetsFound, 1.2}, AppState::Recognising},
        {"reconnecting, even with a query out",
         {false, true, false, S::Reconnecting, 4.0},
         AppState::ServerUnreachable},
        {"a followed marker hides a lost connection too (its content plays; a download says its own word)",
         {false, true, true, S::Reconnecting, 0.0},
         AppState::Hidden},
        {"the lost connection shows again once the marker is lost",
         {false, true, false, S::Reconnecting, 0.0},
         AppState::ServerUnreachable},
        {"a good answer clears the lost connection", {false, true, false, S::FoundTargets, 0.0}, AppState::Searching},
        {"a refusal is no lost connection", {false, true, false, S::ProtocolError, 0.0}, AppState::Searching},
        {"a followed marker speaks for itself", {false, true, true, S::FoundTargets, 0.0}, AppState::Hidden},
        {"a slow query while a marker is followed", {false, true, true, S::FoundTargets, 1.5}, AppState::Hidden},
    };
    for (const Case& c : cases) {
        // The second argument is the slow-query limit in seconds, and it must be exceeded: 1.0
        // still gives Searching, 1.2 gives Recognising.
        EXPECT_EQ(ChooseAppState(c.in, 1.0), c.expected) << c.label;
    }
}

TEST(AppStateChoice, EveryShownStateHasAShortRussianText) {
    EXPECT_STREQ(AppStateText(AppState::Hidden), "");
    for (AppState state :
         {AppState::Searching, AppState::Recognising, AppState::ServerUnreachable, AppState::NoCamera}) {
        const std::string text = AppStateText(state);
        EXPECT_FALSE(text.empty());
        // The size is in bytes, and a Cyrillic letter takes two in UTF-8, so 48 allows about 24
        // letters.
        EXPECT_LE(text.size(), 48u) << text << ": one short line";
        EXPECT_NE(text.find("\xD0"), std::string::npos) << text << ": Cyrillic";
    }
}

TEST(StateLinePlacement, TakesTheFirstCornerNoMarkerCovers) {
    // A 1280x720 screen, a 330x38 line 16 px from the edges; rectangles with y up.
    struct Case {
        const char* label;
        std::vector<rt::Rect> markers;
        LineCorner expected;
    };
    // At top left the line spans x 16 to 346 and y 666 to 704 (720 - 16 - 38 = 666). A marker
    // starting at x 300 overlaps it and sends the line to the bottom left, y 16 to 54; one
    // starting at x 347 misses it by a pixel. With both left corners covered there is no try on
    // the right: the answer is None.
    const Case cases[] = {
        {"no marker", {}, LineCorner::TopLeft},
        {"marker in the middle", {{400, 200, 400, 300}}, LineCorner::TopLeft},
        {"marker touching the top-left line", {{300, 600, 200, 200}}, LineCorner::BottomLeft},
        {"marker just right of the line", {{347, 600, 200, 100}}, LineCorner::TopLeft},
        {"markers in both left corners", {{0, 500, 400, 220}, {100, 0, 200, 100}}, LineCorner::None},
        {"one marker over the whole left side", {{0, 0, 500, 720}}, LineCorner::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlaceLine(c.markers, 720.0f, 330.0f, 38.0f, 16.0f), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace orbisto::app
