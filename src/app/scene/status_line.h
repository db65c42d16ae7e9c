// The state line: one short text in a corner that says what the app is doing (searching, recognising, no
// connection to the recognition service, no camera), kept clear of the markers in view.
#pragma once

#include "platform/ar/cloud_recognizer.h"
#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/ui.h"

#include <optional>
#include <vector>

namespace ar {
class ArSession;
class ImageTracker;
}  // namespace ar

namespace orbisto::app {

enum class AppState { Hidden, Searching, Recognising, ServerUnreachable, Offline, NoCamera };

// What the state is read from, once per frame.
struct AppStateInputs {
    bool cameraMissing = false;   // no camera source is open, or none was found at start
    bool arRunning = false;       // start-up succeeded: the AR objects are active
    bool markerFollowed = false;  // the tracker follows a marker: its content is what the person sees
    std::optional<ar::CloudStatus> lastAnswer;
    double queryAgeSeconds = 0.0;  // of the query in flight; 0 when none is
    bool offline = false;          // the latest result came from the marker pack, not from the service
};

// The state to show: no camera first, then working from the marker pack (said even while a marker is
// followed); while a marker is followed, nothing else; then the lost connection, a slow answer, or
// searching. Before start-up only a missing camera shows (the connecting panel speaks for the rest).
AppState ChooseAppState(const AppStateInputs& inputs, double recognisingAfterSeconds);
// The text shown for a state; empty for Hidden.
const char* AppStateText(AppState state);

enum class LineCorner { TopLeft, BottomLeft, None };
// The first corner where a line of `lineWidth` x `lineHeight` at `margin` from the edges covers none of
// the markers' screen rectangles (x, y bottom-left, as the UI lays out).
LineCorner PlaceLine(const std::vector<rt::Rect>& markers, float screenHeight, float lineWidth, float lineHeight,
                     float margin);

// Drives the line: reads the AR components each LateUpdate (after the AR step), shows the state's text in a
// free corner and logs every change of state. Lives on an object that stays active; `line` is shown and hidden.
class StatusLine : public rt::Component {
public:
    rt::Ref<ar::ArSession> session;
    rt::Ref<ar::ImageTracker> tracker;
    rt::Ref<ar::CloudRecognizer> recognizer;
    rt::Ref<rt::GameObject> arController;
    rt::Ref<rt::GameObject> line;  // carries a RectTransform; its size is kept
    rt::Ref<rt::Text> text;
    // Controls the line keeps clear of as of the markers (the corner panel, across a phone's top edge).
    rt::Ref<rt::GameObject> avoid;
    bool cameraMissingAtStart = false;  // no camera was found before the scene was built
    double recognisingAfterSeconds = 1.0;
    float margin = 16.0f;

    AppState state() const { return state_; }

protected:
    void LateUpdate() override;

private:
    std::vector<rt::Rect> MarkerRects() const;

    AppState state_ = AppState::Hidden;
    bool logged_ = false;
};

}  // namespace orbisto::app
