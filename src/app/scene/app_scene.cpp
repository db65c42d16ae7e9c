// The application's scene: AR objects, the content template, the shell's panels and controls.
#include "app/scene/app_scene.h"

#include "app/scene/scan_reporter.h"
#include "app/scene/shrink_with_screen.h"
#include "app/scene/status_line.h"
#include "app/scene/tuck_away_panel.h"
#include "bootstrap/startup/ar_pre_init.h"
#include "content/autofocus.h"
#include "content/content_template.h"
#include "content/control_video.h"
#include "content/dodge_model.h"
#include "content/full_screen_view_template.h"
#include "platform/ar/ar_session.h"
#include "platform/ar/cloud_recognizer.h"
#include "platform/ar/image_tracker.h"
#include "platform/runtime/animator.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/ui.h"
#include "scenario/content/kesta_cake_scenario.h"
#include "scenario/content/kesta_placement_points.h"
#include "shell/bottom_label.h"
#include "shell/check_internet.h"
#include "shell/clear_cache.h"
#include "shell/modal_window.h"
#include "shell/modal_window_controller.h"
#include "shell/open_url.h"
#include "shell/scroll_snap_controller.h"
#include "shell/server.h"
#include "shell/target_scan_counter.h"

namespace orbisto::app {
namespace {

// Panel() takes this colour by default and the first-launch panel uses it directly. The status
// line spells out the same red, green and blue with alpha 0.8, so a change here does not reach it.
constexpr rt::Color kPanel{0.08f, 0.09f, 0.12f, 0.92f};
constexpr rt::Color kAccent{0.16f, 0.55f, 0.95f, 1.0f};
constexpr const char* kAboutLink = "https://www.debian.org/";

// Gives an object its RectTransform, so call it once, on an object that has none yet. Where the
// two anchors are equal, `size` is the plain size; where they differ, it is added to the span
// between them, so {-40, 60} on a full-width anchor leaves 20 units free at each side.
rt::RectTransform& Rect(rt::GameObject& object, rt::Vec2 anchorMin, rt::Vec2 anchorMax, rt::Vec2 position,
                        rt::Vec2 size, rt::Vec2 pivot = {0.5f, 0.5f}) {
    auto& rect = object.AddComponent<rt::RectTransform>();
    rect.anchorMin = anchorMin;
    rect.anchorMax = anchorMax;
    rect.anchoredPosition = position;
    rect.sizeDelta = size;
    rect.pivot = pivot;
    return rect;
}

// The object comes back active and with a centred pivot. A caller that wants it hidden at first,
// or held by a corner, changes that afterwards, as the connecting panel and the status line do.
rt::GameObject& Panel(rt::Scene& scene, const std::string& name, rt::GameObject& parent, rt::Vec2 anchorMin,
                      rt::Vec2 anchorMax, rt::Vec2 position, rt::Vec2 size, rt::Color color = kPanel) {
    auto& object = scene.CreateObject(name, &parent);
    Rect(object, anchorMin, anchorMax, position, size);
    object.AddComponent<rt::Image>().color = color;
    return object;
}

// With the default anchors and size the text covers its whole parent, which is how button captions
// are laid out. An empty text is a placeholder for a component that holds a reference to the
// label.
rt::Text& Label(rt::Scene& scene, const std::string& name, rt::GameObject& parent, const std::string& text,
                float fontSize, rt::Vec2 anchorMin = {0, 0}, rt::Vec2 anchorMax = {1, 1}, rt::Vec2 position = {0, 0},
                rt::Vec2 size = {0, 0}) {
    auto& object = scene.CreateObject(name, &parent);
    Rect(object, anchorMin, anchorMax, position, size);
    auto& label = object.AddComponent<rt::Text>();
    label.text = text;
    label.fontSize = fontSize;
    return label;
}

// The single anchor serves as both minimum and maximum, so `size` is absolute here. The caption is
// a child named after the button, such as "SaveHostButtonCaption", and what a click does is left
// to the caller's subscription to onClick.
rt::Button& ButtonWithCaption(rt::Scene& scene, const std::string& name, rt::GameObject& parent,
                              const std::string& caption, rt::Vec2 anchor, rt::Vec2 position, rt::Vec2 size) {
    auto& object = Panel(scene, name, parent, anchor, anchor, position, size, kAccent);
    auto& button = object.AddComponent<rt::Button>();
    Label(scene, name + "Caption", object, caption, 22.0f);
    return button;
}

// A button filling half of its parent's width (left: anchor x 0, right: 0.5), 48 units high, its centre
// `top` units below the parent's top edge.
rt::Button& HalfWidthButton(rt::Scene& scene, const std::string& name, rt::GameObject& parent,
                            const std::string& caption, rt::Vec2 anchor, float top) {
    // In the 420 wide controls group each half is 210 units. The left button is 205 wide with its
    // centre at 102.5 and covers 0 to 205; the right one has its centre at 317.5 and covers 215 to
    // 420. Both are flush with the outer edges, with a gap of 10 between them. `top` is passed as
    // a negative number, since y grows upwards.
    auto& button = ButtonWithCaption(scene, name, parent, caption, anchor, {anchor.x > 0 ? 2.5f : -2.5f, top}, {-5, 48});
    auto* rect = button.gameObject().GetComponent<rt::RectTransform>();
    // ButtonWithCaption put both anchors on one point, where a width of -5 would make no sense;
    // moving the right anchor half a parent further makes it "half the width, less 5".
    rect->anchorMax = {anchor.x + 0.5f, anchor.y};
    return button;
}

// Builds two nested templates: the window's builder shares ownership of the button template and
// hands it to each window it fills. Both builders keep a reference to the scene and use it
// whenever a window or button is made, so the scene must outlive the templates.
rt::TemplatePtr MakeModalWindowTemplate(rt::Scene& scene) {
    auto buttonTemplate =
        std::make_shared<rt::Template>(rt::Template{"ModalButton",
                                                    [&scene](rt::GameObject& root) {
                                                        // Centred 50 units above the bottom edge and 64
                                                        // high, the button covers 18 to 82 units from that
                                                        // edge.
                                                        Rect(root, {0.5f, 0.0f}, {0.5f, 0.0f}, {0, 50}, {300, 64});
                                                        root.AddComponent<rt::Image>().color = kAccent;
                                                        root.AddComponent<rt::Button>();
                                                        Label(scene, "Caption", root, "", 24.0f);
                                                        // In dp, at full size: a touch target.
                                                        root.AddComponent<ShrinkWithScreen>().minScale = 1.0f;
                                                    },
                                                    {}});
    return std::make_shared<rt::Template>(
        rt::Template{"ModalWindow",
                     [&scene, buttonTemplate](rt::GameObject& root) {
                         // Measured from the top of the 300 unit height, the header takes 20 to
                         // 80, the body 110 to 170 and a button 218 to 282. Check these three
                         // bands together when changing the height or one of the offsets.
                         Rect(root, {0.5f, 0.5f}, {0.5f, 0.5f}, {0, 0}, {640, 300});
                         root.AddComponent<rt::Image>().color = rt::Color{0.97f, 0.97f, 0.98f, 1.0f};
                         auto& animator = root.AddComponent<rt::Animator>();
                         // A new window starts invisible and stays so until its animator is told
                         // to show it.
                         animator.SetVisibleImmediately(false);
                         auto& window = root.AddComponent<shell::ModalWindow>();
                         window.animator = rt::RefOf(animator);
                         auto& header = Label(scene, "Header", root, "", 30.0f, {0, 1}, {1, 1}, {0, -50}, {-40, 60});
                         header.color = rt::Color{0.1f, 0.1f, 0.12f, 1.0f};
                         auto& body = Label(scene, "Body", root, "", 24.0f, {0, 0.5f}, {1, 0.5f}, {0, 10}, {-40, 60});
                         body.color = rt::Color{0.25f, 0.25f, 0.3f, 1.0f};
                         window.headerText = rt::RefOf(header);
                         window.bodyText = rt::RefOf(body);
                         auto& buttons = scene.CreateObject("Buttons", &root);
                         // Stretched over the whole window, so that a button's bottom anchor is
                         // measured from the window's own lower edge.
                         Rect(buttons, {0, 0}, {1, 1}, {0, 0}, {0, 0});
                         window.buttonsRoot = buttons.ref();
                         window.buttonTemplate = buttonTemplate;
                         // In dp; narrowed to a phone's screen rather than shrunk below a readable size.
                         auto& layout = root.AddComponent<ShrinkWithScreen>();
                         layout.minScale = 1.0f;
                         layout.fitWidth = true;
                     },
                     {}});
}

}  // namespace

// Called once, before the first frame. Objects whose components need references are kept inactive
// while these are set, and "App" is switched on last. Under the canvas, creation order is also
// stacking order: a later child lies above an earlier one, so moving a block changes what covers
// what. The returned references do not keep objects alive, so users test exists() first.
AppWorld BuildAppScene(rt::Scene& scene, const AppSceneConfig& config) {
    AppWorld world;

    // Resources named by the content: the model, the scenario, and the content object itself.
    content::RegisterDodgeTemplate(scene.resources());
    scenario::content::RegisterKestaCakeScenario(scene.resources());
    content::ContentTemplateOptions contentOptions;
    contentOptions.persistentDataPath = config.dataDir;
    auto contentTemplate = std::make_shared<rt::Template>(content::MakeContentTemplate(contentOptions));

    // Camera and the scenario's placement points.
    auto& cameraObject = scene.CreateObject("Main Camera");
    auto& camera = cameraObject.AddComponent<rt::Camera>();
    // Holds until SetCameraProjection gets valid intrinsics from the tracker and sets the camera's
    // projectionOverride.
    camera.fieldOfView = 45.0f;
    scenario::content::CreateKestaPlacementPoints(cameraObject);
    world.mainCamera = cameraObject.ref();

    // AR objects stay inactive until start-up succeeded.
    auto& arObject = scene.CreateObject("ARController");
    // Switched off before components are added, so none of them wakes half wired. The frame loop's
    // hook also tests isActiveAndEnabled(), so no camera frame is taken and nothing is tracked or
    // recognised meanwhile.
    arObject.SetActive(false);
    auto& session = arObject.AddComponent<ar::ArSession>();
    // BuildWorld leaves this at the config's default and instead hands the session a camera that
    // is already open, after this function returns.
    session.cameraSpec = config.cameraSpec;
    auto& tracker = arObject.AddComponent<ar::ImageTracker>();
    // The references follow the order in which the frame hook works: the session advances to a new
    // picture, the tracker steps on it, then the recognizer, which needs both.
    tracker.session = rt::RefOf(session);
    tracker.camera = rt::RefOf(camera);
    auto& recognizer = arObject.AddComponent<ar::CloudRecognizer>();
    recognizer.session = rt::RefOf(session);
    recognizer.tracker = rt::RefOf(tracker);
    world.arController = arObject.ref();
    world.arSession = rt::RefOf(session);
    world.imageTracker = rt::RefOf(tracker);
    world.cloudRecognizer = rt::RefOf(recognizer);

    // Screen-space UI.
    auto& canvas = scene.CreateObject("Canvas");
    canvas.AddComponent<rt::RectTransform>().Fill();
    world.canvas = canvas.ref();

    // Covers the whole canvas and starts hidden; ArPreInit receives both the panel and its text
    // further down.
    auto& connecting = Panel(scene, "ConnectingPanel", canvas, {0, 0}, {1, 1}, {0, 0}, {0, 0});
    connecting.SetActive(false);
    auto& connectingText = Label(scene, "ConnectingText", connecting, "Подключение к серверу...", 34.0f);

    // One notice strip, 55 to 125 units above the bottom edge, serves both ArPreInit and
    // ClearCache.
    auto& notice = Panel(scene, "BottomLabel", canvas, {0.5f, 0.0f}, {0.5f, 0.0f}, {0, 90}, {560, 70});
    auto& noticeText = Label(scene, "BottomLabelText", notice, "", 28.0f);
    auto& noticeAnimator = notice.AddComponent<rt::Animator>();
    noticeAnimator.pulseSeconds = 2.5f;
    noticeAnimator.SetVisibleImmediately(false);  // shown only by its "isFound" pulse
    notice.AddComponent<ShrinkWithScreen>().maxWidthShare = 0.9f;
    auto& bottomLabel = notice.AddComponent<shell::BottomLabel>();
    bottomLabel.text = rt::RefOf(noticeText);
    bottomLabel.anim = rt::RefOf(noticeAnimator);

    // Controls: the host field, cache cleaner and an outbound link, in dp. The buttons share the group's
    // width half and half, so a group narrowed to a phone's screen keeps them side by side.
    auto& controls = scene.CreateObject("Controls", &canvas);
    // Anchor and pivot are both the top right corner, so the group hangs 20 units in from the top
    // and right edges, and narrowing it moves only its left edge.
    Rect(controls, {1, 1}, {1, 1}, {-20, -20}, {420, 220}, {1, 1});
    auto& panel = scene.CreateObject("ServerPanel", &controls);
    // The foldable part is a child of its own, so it can be hidden while the group, with the
    // toggle button and TuckAwayPanel on it, stays active.
    panel.AddComponent<rt::RectTransform>().Fill();
    // The rows below the group's top edge are 6 to 54 for this field, then 66 to 114 and 126 to
    // 174 for the buttons, with 12 units between rows.
    auto& hostObject = Panel(scene, "HostField", panel, {0, 1}, {1, 1}, {0, -30}, {0, 48});
    auto& hostInput = hostObject.AddComponent<rt::InputField>();
    const rt::Vec2 left{0, 1}, right{0.5f, 1};
    auto& saveHost = HalfWidthButton(scene, "SaveHostButton", panel, "Сохранить", left, -90);
    auto& openHost = HalfWidthButton(scene, "OpenHostButton", panel, "Открыть", right, -90);
    auto& clearButton = HalfWidthButton(scene, "ClearCacheButton", panel, "Очистить кэш", left, -150);
    auto& linkButton = HalfWidthButton(scene, "AboutLinkButton", panel, "О проекте", right, -150);
    // While a marker's content shows, the panel folds away behind this one button.
    auto& toggle = HalfWidthButton(scene, "ServerPanelToggle", controls, "Сервер", right, -30);
    // The toggle lies over the right half of the host field's row, so it starts hidden while the
    // panel is open.
    toggle.gameObject().SetActive(false);
    auto& shrink = controls.AddComponent<ShrinkWithScreen>();
    shrink.minScale = 1.0f;  // touch targets keep their size; a narrow screen narrows the group instead
    shrink.fitWidth = true;
    shrink.marginDp = 20.0f;  // as far from the left edge as from the right
    auto& tuckAway = controls.AddComponent<TuckAwayPanel>();
    tuckAway.tracker = rt::RefOf(tracker);
    tuckAway.body = panel.ref();
    tuckAway.toggle = toggle.gameObject().ref();
    // The handler holds a checked reference rather than a pointer, so a click after the component
    // is gone does nothing. The other button handlers below follow the same pattern.
    toggle.onClick.Subscribe([ref = rt::RefOf(tuckAway)] {
        if (ref.exists()) ref->Toggle();
    });
    world.controls = controls.ref();
    world.serverPanel = panel.ref();

    // The focus indicator: area (G) -> moved rectangle (P) -> animated ring.
    auto& focusArea = scene.CreateObject("FocusArea", &canvas);
    focusArea.AddComponent<rt::RectTransform>().Fill();
    auto& focusPoint = scene.CreateObject("FocusPoint", &focusArea);
    Rect(focusPoint, {0.5f, 0.5f}, {0.5f, 0.5f}, {0, 0}, {90, 90});
    auto& focusRing = scene.CreateObject("FocusRing", &focusPoint);
    // The ring fills the 90 by 90 point and carries the animator itself, which keeps the pulse
    // apart from the rectangle that is moved. Autofocus is given only this animator.
    focusRing.AddComponent<rt::RectTransform>().Fill();
    auto& focusAnimator = focusRing.AddComponent<rt::Animator>();
    focusAnimator.pulseSeconds = 0.8f;

    // The first-launch panel decides at creation whether it shows.
    auto& firstLaunch = scene.CreateObject("FirstLaunchPanel", &canvas);
    firstLaunch.SetActive(false);
    Rect(firstLaunch, {0.5f, 0.5f}, {0.5f, 0.5f}, {0, 0}, {760, 300});
    firstLaunch.AddComponent<rt::Image>().color = kPanel;
    Label(scene, "FirstLaunchTitle", firstLaunch, "Добро пожаловать в Orbisto!", 34.0f, {0, 1}, {1, 1}, {0, -60},
          {0, 60});
    Label(scene, "FirstLaunchHint", firstLaunch,
          "Наведите камеру на картинку, чтобы её оживить.\nКоснитесь панели или нажмите «Назад», чтобы закрыть.", 24.0f,
          {0, 0}, {1, 1}, {0, -20}, {-40, -120});
    // Must be set while the panel is still inactive, because the controller relies on these
    // settings when it wakes.
    firstLaunch.AddComponent<shell::ScrollSnapController>().settings = config.settings;
    // Besides the back key, a tap or click on the panel closes it.
    firstLaunch.AddComponent<rt::Button>().onClick.Subscribe([panel = firstLaunch.ref()] {
        if (panel.exists()) panel->SetActive(false);
    });
    firstLaunch.AddComponent<ShrinkWithScreen>().maxWidthShare = 0.9f;  // clear of the corner controls on small windows
    firstLaunch.SetActive(true);
    world.firstLaunchPanel = firstLaunch.ref();

    // The state line, in a corner, above the panels but below the fullscreen view and the dialogs.
    auto& stateLine =
        Panel(scene, "StatusLine", canvas, {0, 1}, {0, 1}, {16, -16}, {330, 38}, rt::Color{0.08f, 0.09f, 0.12f, 0.8f});
    // Panel() centres the pivot, which would put the 330 wide box from -149 to 181, partly off the
    // screen. With the top left pivot, it covers 16 to 346 across and 16 to 54 down.
    stateLine.GetComponent<rt::RectTransform>()->pivot = {0, 1};
    auto& stateText = Label(scene, "StatusLineText", stateLine, "", 21.0f, {0, 0}, {1, 1}, {0, 0}, {-24, 0});
    stateText.align = rt::Text::Align::Left;
    // StatusLine sits on the "App" object and not on this one, so hiding the line does not switch
    // off the component that drives it.
    stateLine.SetActive(false);

    // The fullscreen view and the modal layer sit above everything else.
    scene.Instantiate(content::MakeFullScreenViewTemplate(), &canvas);

    auto& modalLayer = scene.CreateObject("ModalLayer", &canvas);
    modalLayer.AddComponent<rt::RectTransform>().Fill();
    modalLayer.AddComponent<rt::Image>().color = rt::Color{0, 0, 0, 0.55f};
    auto& modalAnimator = modalLayer.AddComponent<rt::Animator>();
    modalAnimator.SetVisibleImmediately(false);
    // Windows get a root of their own, apart from the darkening image and the animator on the
    // layer.
    auto& windowsRoot = scene.CreateObject("ModalWindows", &modalLayer);
    windowsRoot.AddComponent<rt::RectTransform>().Fill();
    auto& modalController = modalLayer.AddComponent<shell::ModalWindowController>();
    modalController.animator = rt::RefOf(modalAnimator);
    modalController.modalWindowsRoot = windowsRoot.ref();
    modalController.modalWindowTemplate = MakeModalWindowTemplate(scene);

    // The application's components, wired before they wake.
    auto& appObject = scene.CreateObject("App");
    appObject.SetActive(false);
    auto& markerPack = appObject.AddComponent<bootstrap::MarkerPackKeeper>();
    // The content template, this keeper and ClearCache all get the same folder; keep the three
    // equal, or the cleaner would work on another folder than the one in use.
    markerPack.persistentDataPath = config.dataDir;
    markerPack.cloudRecognizer = rt::RefOf(recognizer);
    auto& preInit = appObject.AddComponent<bootstrap::ArPreInit>();
    preInit.arController = arObject.ref();
    preInit.cloudRecognizer = rt::RefOf(recognizer);
    preInit.imageTracker = rt::RefOf(tracker);
    preInit.contentTemplate = contentTemplate;
    preInit.bottomLabel = rt::RefOf(bottomLabel);
    preInit.connectingInProgressInfoPanel = connecting.ref();
    preInit.connectingInProgressInfoText = rt::RefOf(connectingText);
    preInit.markerPack = rt::RefOf(markerPack);
    world.arPreInit = rt::RefOf(preInit);

    appObject.AddComponent<shell::CheckInternet>();
    auto& clearCache = appObject.AddComponent<shell::ClearCache>();
    clearCache.bottomLabel = rt::RefOf(bottomLabel);
    clearCache.persistentDataPath = config.dataDir;
    clearButton.onClick.Subscribe([ref = rt::RefOf(clearCache)] {
        if (ref.exists()) ref->Clear();
    });

    auto& server = appObject.AddComponent<shell::Server>();
    server.input = rt::RefOf(hostInput);
    // OpenInputs applies --server before the scene is built, so this is the address chosen on the
    // command line, or else the built-in one.
    server.host = config.statisticsHost;
    saveHost.onClick.Subscribe([ref = rt::RefOf(server)] {
        if (ref.exists()) ref->UpdateHost();
    });
    openHost.onClick.Subscribe([ref = rt::RefOf(server)] {
        if (ref.exists()) ref->OpenOrbisto();
    });
    auto& scanCounter = appObject.AddComponent<shell::TargetScanCounter>();
    scanCounter.server = rt::RefOf(server);
    auto& openUrl = appObject.AddComponent<shell::OpenUrl>();
    linkButton.onClick.Subscribe([ref = rt::RefOf(openUrl)] {
        if (ref.exists()) ref->Open(kAboutLink);
    });
    auto& scanReporter = appObject.AddComponent<ScanReporter>();
    // ScanReporter links ArPreInit, its registry, with the scan counter, which in turn refers to
    // the same Server component that the host field and its buttons use.
    scanReporter.registry = rt::RefOf(preInit);
    scanReporter.counter = rt::RefOf(scanCounter);

    auto& controlVideo = appObject.AddComponent<content::ControlVideo>();
    auto& autofocus = appObject.AddComponent<content::Autofocus>();
    autofocus.arSession = rt::RefOf(session);
    autofocus.focusAnimator = rt::RefOf(focusAnimator);
    autofocus.controlVideo = rt::RefOf(controlVideo);
    // The two components refer to each other, so both have to exist before either can be wired.
    controlVideo.focus = rt::RefOf(autofocus);

    auto& statusLine = appObject.AddComponent<StatusLine>();
    statusLine.session = rt::RefOf(session);
    statusLine.tracker = rt::RefOf(tracker);
    statusLine.recognizer = rt::RefOf(recognizer);
    statusLine.arController = arObject.ref();
    statusLine.line = stateLine.ref();
    statusLine.text = rt::RefOf(stateText);
    // The folding panel is named here, not the whole controls group, which stays active when the
    // panel is tucked away.
    statusLine.avoid = panel.ref();
    statusLine.cameraMissingAtStart = config.cameraMissing;
    world.statusLine = rt::RefOf(statusLine);
    // Wakes the components above, so it has to come after the last assignment; a reference set
    // later could be missed by a component that reads it on waking.
    appObject.SetActive(true);
    return world;
}

}  // namespace orbisto::app
