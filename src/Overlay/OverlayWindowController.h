#pragma once

#include "Config/AppConfig.h"
#include "Overlay/HotkeyBindings.h"
#include "Overlay/OverlayCollapse.h"
#include "Overlay/HotkeyPressFilter.h"
#include "Overlay/OverlayHotkeys.h"
#include "Overlay/OverlayPreferences.h"

#include <QList>
#include <QObject>
#include <QRect>
#include <QRectF>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QScreen;
class QTimer;
class QWidget;

namespace tessary {

class OverlayPanel;
class OverlaySettingsState;
class UserDefaults;

// The controller's own collapse record: the expanded frame is remembered exactly while collapsed.
struct OverlayCollapse {
    bool isCollapsed = false;
    std::optional<QRect> fullFrame;

    bool operator==(const OverlayCollapse&) const = default;
};

// What hiding the panel for a screenshot did: the X window id of the panel, and how to put it back.
struct OverlayCaptureHide {
    qint64 windowNumber = 0;
    std::function<void()> restore; // main thread
};

// Owns the floating hints panel: its window settings, its collapse to a 52-high strip and back, its
// click-through, its remembered frame (kept on a visible screen when the screens change) and the global
// hotkeys, whose presses become panel actions or callbacks. It knows nothing beyond the window: the rest
// leaves through the callbacks. Main thread only.
class OverlayWindowController : public QObject {
    Q_OBJECT

public:
    // The usable area of every attached screen, the primary screen first.
    using VisibleFrames = std::function<QList<QRectF>()>;
    using HotkeyFailures = OverlayHotkeys::Failures;

    static constexpr int collapsedHeight = 52;

    // Deletes on the main thread: in place there, through deleteLater from anywhere else.
    struct Deleter {
        void operator()(OverlayWindowController* controller) const;
    };

    // The panel is built hidden, with `content` (an empty widget when null). `defaults` must outlive the
    // controller.
    OverlayWindowController(WindowConfig config, UserDefaults& defaults,
        std::unique_ptr<QWidget> content = {}, VisibleFrames visibleFrames = {}, QObject* parent = nullptr);
    ~OverlayWindowController() override;

    // A shared controller whose last owner may let go on any thread.
    static std::shared_ptr<OverlayWindowController> make(WindowConfig config, UserDefaults& defaults,
        std::unique_ptr<QWidget> content = {}, VisibleFrames visibleFrames = {});

    // Replaces the panel's content; the previous one is deleted.
    void setContent(std::unique_ptr<QWidget> content);
    // The content built by `make` on the panel's first show or at buildContent(), whichever comes first:
    // a panel the user may never open costs the start-up nothing.
    using ContentMaker = std::function<std::unique_ptr<QWidget>()>;
    void setContent(ContentMaker make);
    // Builds the content a maker stands for; nothing when it is built already.
    void buildContent();
    // Lets the content draw its own backdrop; call it before the panel is first shown.
    void useTransparentBackground();

    bool isVisible() const;
    bool alwaysOnTop() const;
    // Whether the window manager keeps the panel on top as asked, once the shown panel has read it back;
    // the menu says so where it does not. Its changes are the settings state's desktopKeepsOnTopChanged.
    std::optional<bool> desktopKeepsOnTop() const;
    // The stored preference, which the application honours for its own screenshots: no Linux desktop
    // lets a window hide itself from other programs' capture.
    bool isHiddenFromScreenSharing() const;
    bool isClickThrough() const;

    OverlayCollapseState* collapseState() const { return collapseState_; }
    OverlayClickThroughState* clickThroughState() const { return clickThroughState_; }
    OverlaySettingsState* settings() const { return settings_; }
    OverlayPanel* panel() const { return panel_.get(); }
    const OverlayCollapse& collapse() const { return collapse_; }
    // Null until the first applyHotkeys that succeeded.
    const OverlayHotkeys* hotkeys() const { return hotkeys_.get(); }

    // Callbacks, all optional.
    std::function<void()> onCaptureFullScreen;
    std::function<void(OverlayHotkeyAction)> onAction; // remove-last-screenshot and toggle-listening
    std::function<void(bool)> onVisibilityChange;
    std::function<void()> onShownByUser; // the toggle hotkey brought a hidden panel on screen
    std::function<void()> onClosedByUser; // the window manager's close (after the hide is reported)

    // On screen (expanded first when collapsed) without taking the focus; reports true also when the
    // panel was already visible.
    void show();
    // Off screen; the collapse stays and the next show expands.
    void hide();
    // The toggle hotkey: collapses or expands a visible panel; shows a hidden one expanded, as the user's.
    void toggleCollapsed();
    // A visible, expanded panel becomes the strip that keeps its top-left corner and width.
    void collapseToPill();

    void setAlwaysOnTop(bool value);
    // Stores and publishes the preference only (nothing to apply on Linux).
    void setHideFromScreenSharing(bool value);
    // Never stored: off after every launch.
    void setClickThrough(bool value);

    // Hides a visible panel for a screenshot; nothing when it is hidden already.
    std::optional<OverlayCaptureHide> hideForCapture();

    // Makes `bindings` the live global hotkeys; the actions whose registration failed, also those the
    // desktop's service refused after an earlier call (hotkeyFailuresChanged). Throws the registrar's
    // OverlayHotkeyError when registration fails as a whole.
    HotkeyFailures applyHotkeys(const HotkeyBindings& bindings);

    // The desktop asks the user about our hotkeys in a window of its own (GNOME's "Add Keyboard Shortcuts",
    // opened by the GlobalShortcuts portal and centred on the screen), which the panel, kept on top, would
    // cover. Once the question has been open for stepAsideDelay (an answer that comes at once moves
    // nothing), a visible panel moves to the nearer side of its screen, also when it is shown later; when
    // the question ends it moves back, unless the user has moved it since. A frame it takes for this is
    // never stored as the user's. onSteppedAside tells when it is aside and when back.
    void setDesktopAsksUser(bool asking);
    bool isSteppedAside() const { return stepAside_.has_value(); }
    static constexpr std::chrono::milliseconds stepAsideDelay { 300 };
    std::function<void(bool aside)> onSteppedAside;
    // The same question for the rest of the application, whether the panel is shown or not: true once it
    // has been open for stepAsideDelay, false when it ends after that.
    std::function<void(bool open)> onDesktopQuestion;
    bool isDesktopQuestionOpen() const { return questionTold_; }

    // Puts the panel back on a visible screen; runs on every change of the screens.
    void screenParametersDidChange();

    // What a press of `action`'s hotkey does; the way in for an action asked for without its key too.
    // One press performs its action once, whichever ways it arrives by (HotkeyPressFilter): false when this
    // arrival was a copy of a press performed already.
    bool handleHotkey(OverlayHotkeyAction action, HotkeySource source);
    // The rule that drops the copies of one press; tests set its clock.
    HotkeyPressFilter& hotkeyPressFilter() { return pressFilter_; }

signals:
    // After any change of the settings, the collapse state or the click-through state.
    void settingsChanged();
    // The desktop's shortcut service answered after applyHotkeys returned: applying the same bindings
    // again gives the failures as they are now (connect it to the hotkey settings' refresh).
    void hotkeyFailuresChanged();

private:
    void applyFrame(const QRect& frame);
    void rememberOwnFrame(const QRect& frame);
    void applyWindowSettings();
    void expand();
    void orderFront();
    void panelFrameChanged();
    void panelCloseRequested();
    void watchScreen(QScreen* screen);
    void scheduleScreenChange();
    void stepAside();
    void stepBack();
    QRect normalized(const std::optional<QRectF>& frame) const;

    VisibleFrames visibleFrames_;
    bool hiddenForCapture_ = false;
    OverlayCollapseState* collapseState_;
    OverlayClickThroughState* clickThroughState_;
    OverlayCollapse collapse_;
    std::unique_ptr<OverlayPanel> panel_;
    OverlayPreferences preferences_;
    OverlaySettingsState* settings_;
    bool applyingFrame_ = false;
    // The frames this controller set (the last one last) and the frame it set them over. X reports them
    // later, and a window manager may first report the frame from before again; until the window reports
    // another frame, a report of one of these is the controller's own.
    std::vector<QRect> ownFrames_;
    // The X server has given the window the size of the last frame set. Qt reports no frame it already
    // has, so this comes from the server's own notifications.
    bool ownFrameReported_ = false;
    bool screenChangePending_ = false;
    std::unique_ptr<OverlayHotkeys> hotkeys_;
    // Where the presses of hotkeys_ come from.
    HotkeySource hotkeySource_ = HotkeySource::x11Grab;
    HotkeyPressFilter pressFilter_;
    ContentMaker contentMaker_;
    // The desktop's question is open; the panel steps aside once the timer has run.
    bool desktopAsks_ = false;
    QTimer* stepAsideTimer_ = nullptr;
    // onDesktopQuestion was told that the question is open.
    bool questionTold_ = false;
    // Where the panel was before it stepped aside, and where it went.
    struct StepAside {
        QRect from;
        QRect to;
    };
    std::optional<StepAside> stepAside_;
};

} // namespace tessary
