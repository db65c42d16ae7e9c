// The state line: the state from the AR components, its text, and a corner clear of the markers.
#include "app/scene/status_line.h"

#include "platform/ar/ar_session.h"
#include "platform/ar/image_tracker.h"
#include "platform/render/background_layout.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <algorithm>
#include <string>

namespace orbisto::app {

// Each LateUpdate gathers what the AR components report into AppStateInputs, and ChooseAppState
// reduces it to one state, where the first matching rule wins. A change is logged. For a state
// with text, MarkerRects converts the tracked regions to UI rectangles and PlaceLine looks for a
// corner clear of them and of the `avoid` object. When neither corner is free the line is hidden,
// while state_ keeps the chosen state.
AppState ChooseAppState(const AppStateInputs& in, double recognisingAfterSeconds) {
    if (in.cameraMissing) return AppState::NoCamera;
    if (!in.arRunning) return AppState::Hidden;
    // Working from the marker pack is said even over a followed marker: what it shows may be older than
    // the server's. Otherwise a followed marker's content is what the person looks at: neither a slow query
    // nor a lost connection is worth a word over it (a video still downloading says its own); both show
    // once the marker is lost.
    if (in.offline) return AppState::Offline;
    if (in.markerFollowed) return AppState::Hidden;
    // Before the first answer the optional is empty and compares unequal, so the state falls
    // through to the query's age.
    if (in.lastAnswer == ar::CloudStatus::Reconnecting) return AppState::ServerUnreachable;
    return in.queryAgeSeconds > recognisingAfterSeconds ? AppState::Recognising : AppState::Searching;
}

const char* AppStateText(AppState state) {
    switch (state) {
        case AppState::Hidden:
            return "";
        case AppState::Searching:
            return "Поиск картинки...";
        case AppState::Recognising:
            return "Распознавание...";
        case AppState::ServerUnreachable:
            return "Нет связи с сервером";
        case AppState::Offline:
            return "Работа без сети";
        case AppState::NoCamera:
            return "Камера не найдена";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // about an enumerator left out above.
    return "";
}

namespace {

const char* LogName(AppState state) {
    switch (state) {
        case AppState::Hidden:
            return "hidden";
        case AppState::Searching:
            return "searching";
        case AppState::Recognising:
            return "recognising";
        case AppState::ServerUnreachable:
            return "server unreachable";
        case AppState::Offline:
            return "offline";
        case AppState::NoCamera:
            return "no camera";
    }
    return "?";
}

// The comparisons are strict, so rectangles that merely share an edge do not overlap.
bool Overlap(const rt::Rect& a, const rt::Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

// The top corner is tried first, so the line returns there as soon as it is free. With y running
// up, a height of 1080, margin 16 and line height 40 put the top rectangle at y = 1024.
LineCorner PlaceLine(const std::vector<rt::Rect>& markers, float screenHeight, float lineWidth, float lineHeight,
                     float margin) {
    const rt::Rect topLeft{margin, screenHeight - margin - lineHeight, lineWidth, lineHeight};
    const rt::Rect bottomLeft{margin, margin, lineWidth, lineHeight};
    auto clear = [&](const rt::Rect& r) {
        return std::none_of(markers.begin(), markers.end(), [&](const rt::Rect& m) { return Overlap(r, m); });
    };
    if (clear(topLeft)) return LineCorner::TopLeft;
    if (clear(bottomLeft)) return LineCorner::BottomLeft;
    return LineCorner::None;
}

// An empty result means nothing to avoid; it is also returned while there is no camera frame to
// map from.
std::vector<rt::Rect> StatusLine::MarkerRects() const {
    std::vector<rt::Rect> rects;
    if (!tracker.exists() || !session.exists() || session->currentFrame() == nullptr) return rects;
    const ar::Image& picture = session->currentFrame()->image;
    const float screenWidth = static_cast<float>(scene().screen().width());
    const float screenHeight = static_cast<float>(scene().screen().height());
    const render::VisibleWindow window =
        render::AspectFill(picture.width, picture.height, scene().screen().width(), scene().screen().height());
    // Guards the division below.
    if (window.width <= 0.0f || window.height <= 0.0f) return rects;
    // One scale serves both axes because the picture keeps its proportions. If the window starts
    // at x = 240 and is 1440 wide on a 720 pixel screen, the scale is 0.5 and a corner at x = 640
    // lands at 200.
    const float scale = screenWidth / window.width;
    for (const ar::TrackedRegion& region : tracker->trackedRegions()) {
        // The limits start inside out, so the first corner sets all four; the result is the
        // upright box around a possibly tilted marker.
        float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
        for (const glm::vec2& c : region.corners) {
            const float x = (c.x - window.x) * scale;
            const float y = screenHeight - (c.y - window.y) * scale;  // the UI's y runs up
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
        rects.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    return rects;
}

void StatusLine::LateUpdate() {
    AppStateInputs in;
    const bool sessionOpen = session.exists() && session->cameraSource() != nullptr;
    in.arRunning = arController.exists() && arController->activeInHierarchy();
    // A session without a camera source counts as missing only once the controller is active;
    // until then only the start-up flag can report it.
    in.cameraMissing = cameraMissingAtStart || (in.arRunning && session.exists() && !sessionOpen);
    in.markerFollowed = tracker.exists() && !tracker->trackedRegions().empty();
    if (recognizer.exists()) {
        in.lastAnswer = recognizer->lastStatus();
        in.queryAgeSeconds = recognizer->queryAgeSeconds();
        in.offline = recognizer->isOffline();
    }
    const AppState chosen = ChooseAppState(in, recognisingAfterSeconds);
    // logged_ lets the first state through even if it is Hidden, which state_ already holds at the
    // start.
    if (chosen != state_ || !logged_) {
        rt::Log::Info(std::string("State: ") + LogName(chosen) +
                      (chosen == AppState::Hidden ? "" : std::string(" «") + AppStateText(chosen) + "»"));
        state_ = chosen;
        logged_ = true;
    }
    if (!line.exists()) return;
    auto* rect = line->GetComponent<rt::RectTransform>();
    LineCorner corner = LineCorner::None;
    if (state_ != AppState::Hidden && rect != nullptr) {
        std::vector<rt::Rect> obstacles = MarkerRects();
        if (avoid.exists() && avoid->activeInHierarchy()) {
            if (const auto* other = avoid->GetComponent<rt::RectTransform>()) obstacles.push_back(other->ComputeRect());
        }
        corner = PlaceLine(obstacles, static_cast<float>(scene().screen().height()), rect->sizeDelta.x,
                           rect->sizeDelta.y, margin);
    }
    // A corner other than None implies that rect is not null, since PlaceLine runs only after that
    // check.
    if (corner == LineCorner::TopLeft) {
        // Anchors and pivot share the corner, so the position is a plain inset from it: negative y
        // goes down from the top.
        rect->anchorMin = rect->anchorMax = rect->pivot = {0.0f, 1.0f};
        rect->anchoredPosition = {margin, -margin};
    } else if (corner == LineCorner::BottomLeft) {
        rect->anchorMin = rect->anchorMax = rect->pivot = {0.0f, 0.0f};
        rect->anchoredPosition = {margin, margin};
    }
    if (text.exists()) text->text = AppStateText(state_);
    // Comes after the position and text are set, so the line never appears with the previous ones.
    line->SetActive(corner != LineCorner::None);
}

}  // namespace orbisto::app
