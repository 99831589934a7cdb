#pragma once

#include "InterviewPipeline/ListeningPhase.h"
#include "Overlay/HotkeyBindings.h"
#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

class QKeyEvent;

namespace tessary {

class GnomeCustomShortcuts;
class OverlayWindowController;
class UserDefaults;

// A rejected duplicate waiting for the user's word: `action` was being edited, `other` already has the
// recorded `shortcut`.
struct PendingSwap {
    OverlayHotkeyAction action = OverlayHotkeyAction::toggleVisibility;
    OverlayHotkeyAction other = OverlayHotkeyAction::toggleVisibility;
    HotkeyShortcut shortcut;

    bool operator==(const PendingSwap&) const = default;
};

// The one model of the global hotkeys: the effective bindings and the two switches from the store, the
// bindings that must be live now (handed to the panel controller after every change) with the outcome
// of their registration, and the editor that records, assigns, swaps and resets shortcuts.
// Every published value is stored first, then its ...Changed signal and `changed()` are emitted.
// Main thread only.
class HotkeySettings : public QObject {
    Q_OBJECT

public:
    using Failures = std::map<OverlayHotkeyAction, OverlayHotkeyError>;
    // Makes the bindings live and gives the actions whose registration failed; throws OverlayHotkeyError
    // when registration fails as a whole; nothing when the controller is gone.
    using ApplyHotkeys = std::function<std::optional<Failures>(const HotkeyBindings&)>;

    // The actions only X11 grabs hold now, the desktop's service not having taken them.
    using GrabOnlySource = std::function<std::set<OverlayHotkeyAction>()>;

    // The panel controller's applyHotkeys, held weakly.
    static ApplyHotkeys through(OverlayWindowController* controller);
    // Its hotkeys' grabOnlyActions, held weakly.
    static GrabOnlySource grabOnlyThrough(OverlayWindowController* controller);

    // Does not refresh: the owner calls refresh() once everything is wired.
    HotkeySettings(ApplyHotkeys controller, HotkeyStore store, QObject* parent = nullptr);
    ~HotkeySettings() override;

    const HotkeyBindings& bindings() const { return bindings_; }
    const Failures& failures() const { return failures_; }
    // Whether the desktop's shortcut service that held the keys has gone (its name has no owner, or the
    // portal closed the session): they are registered again once it is back.
    bool isDesktopServiceGone() const;
    // Whether `failure` is one of that.
    static bool isServiceGone(const OverlayHotkeyError& failure);
    const std::set<OverlayHotkeyAction>& registered() const { return registered_; }
    // Read after every registration from the source set here (none: nothing is grab-only).
    void setGrabOnlySource(GrabOnlySource source) { grabOnlySource_ = std::move(source); }
    // The registered actions that only X11 grabs hold: they work only while an X11 window has focus.
    const std::set<OverlayHotkeyAction>& grabOnly() const { return grabOnly_; }
    // Some of the registered actions, or all of them.
    GrabOnlyHotkeys grabOnlyHotkeys() const;
    const std::optional<QString>& systemError() const { return systemError_; }
    const std::optional<QString>& message() const { return message_; }
    const std::optional<OverlayHotkeyAction>& recording() const { return recording_; }
    const std::optional<PendingSwap>& pendingSwap() const { return pendingSwap_; }
    bool isEnabled() const { return isEnabled_; }
    bool restrictToActive() const { return restrictToActive_; }
    bool windowVisibleState() const { return windowVisibleState_; }

    // Store the switch, then refresh.
    void setEnabled(bool on);
    void setRestrictToActive(bool on);

    // Facts the owner feeds in; it calls refresh() after changing them.
    bool isSuspended() const { return suspended_; }
    void setSuspended(bool suspended) { suspended_ = suspended; }
    bool windowVisible() const { return windowVisible_; }
    // Sets the visibility and its published copy together.
    void setWindowVisible(bool visible);
    bool isListening() const { return listening_; }

    // GNOME's custom keyboard shortcuts, for a GNOME session whose grabs see keys only while an X11 window
    // has focus. They are written only once the user asks (the choice is stored under gnomeShortcutsKey,
    // off until then) and then follow the live bindings at every refresh; a key GNOME gives to something
    // else is the action's systemConflict. Does not refresh.
    static inline const QString gnomeShortcutsKey = QStringLiteral("overlay.hotkeys.gnome_custom_shortcuts");
    void attachGnomeShortcuts(std::shared_ptr<GnomeCustomShortcuts> shortcuts, UserDefaults& defaults);
    enum class GnomeShortcuts {
        unavailable, // none attached, or GNOME's schemas are not installed
        notAdded,
        added,
    };
    GnomeShortcuts gnomeShortcuts() const { return gnomeShortcuts_; }
    // Why the last write or removal did not go through; nothing when it did.
    const std::optional<QString>& gnomeShortcutsError() const { return gnomeShortcutsError_; }
    // The user's choice: store it, then write (refresh) or remove the entries.
    void addGnomeShortcuts();
    void removeGnomeShortcuts();

    // Receives the registration summary after every refresh; nothing when all is well.
    std::function<void(std::optional<QString>)> onSummary;

    // Recomputes the live bindings and hands them to the controller.
    void refresh();
    // Whether `action`'s hotkey is among the bindings that must be live now, whatever registering it gave.
    bool isLive(OverlayHotkeyAction action) const;

    // Follows a listening phase: the current one first, then every change. `Source` has `phase()` and a
    // `phaseChanged(ListeningPhase)` signal (the interview pipeline).
    template <class Source> void observeListening(Source* source)
    {
        receivePhase(source->phase());
        connect(source, &Source::phaseChanged, this, &HotkeySettings::receivePhase);
    }
    // One phase received: starting and listening count as listening; refreshes when that changed.
    void receivePhase(ListeningPhase phase);

    std::optional<HotkeyShortcut> shortcut(OverlayHotkeyAction action) const;
    // The display strings of the bound actions in declaration order, joined with ", ".
    QString interceptedSummary() const;

    void startRecording(OverlayHotkeyAction action);
    void cancelRecording();
    // One key press while recording (what the key monitor hands over); ignored when nothing records.
    void capture(std::uint16_t keyCode, HotkeyModifiers modifiers);

    // Stores a shortcut, or disables the action with none.
    void assign(std::optional<HotkeyShortcut> shortcut, OverlayHotkeyAction action);
    void confirmSwap();
    // The page's "Cancel" of a swap offer: drops the offer and its message, stores nothing.
    void dismissSwap();
    void resetToDefaults();

    // What a key event of this platform means to the recorder: the stored key code of its physical key
    // and its modifiers (Ctrl is command, Alt option, Super control).
    static std::uint16_t keyCode(const QKeyEvent& event);
    static HotkeyModifiers modifiers(const QKeyEvent& event);
    // Shift, Ctrl, Alt, Super and the like pressed alone: a key event of its own here.
    static bool isModifierKey(const QKeyEvent& event);

signals:
    void bindingsChanged();
    void failuresChanged();
    void registeredChanged();
    void grabOnlyChanged();
    void systemErrorChanged();
    void messageChanged();
    void recordingChanged();
    void pendingSwapChanged();
    void isEnabledChanged();
    void restrictToActiveChanged();
    void windowVisibleStateChanged();
    void gnomeShortcutsChanged();
    // After any of the above.
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setBindings(HotkeyBindings bindings);
    void setFailures(Failures failures);
    void setRegistered(std::set<OverlayHotkeyAction> registered);
    void setGrabOnly(std::set<OverlayHotkeyAction> grabOnly);
    void setSystemError(std::optional<QString> error);
    void setMessage(std::optional<QString> message);
    void setRecording(std::optional<OverlayHotkeyAction> recording);
    void setPendingSwap(std::optional<PendingSwap> swap);
    void setGnomeShortcuts(GnomeShortcuts state, std::optional<QString> error);
    void installMonitor();
    void removeMonitor();
    std::optional<QString> summary() const;
    HotkeyBindings liveBindings() const;

    ApplyHotkeys controller_;
    HotkeyStore store_;
    HotkeyBindings bindings_;
    Failures failures_;
    std::set<OverlayHotkeyAction> registered_;
    GrabOnlySource grabOnlySource_;
    std::set<OverlayHotkeyAction> grabOnly_;
    std::optional<QString> systemError_;
    std::optional<QString> message_;
    std::optional<OverlayHotkeyAction> recording_;
    std::optional<PendingSwap> pendingSwap_;
    bool isEnabled_;
    bool restrictToActive_;
    bool windowVisibleState_ = false;
    bool suspended_ = false;
    bool windowVisible_ = false;
    bool listening_ = false;
    bool monitorInstalled_ = false;
    std::shared_ptr<GnomeCustomShortcuts> gnome_;
    UserDefaults* gnomeDefaults_ = nullptr;
    GnomeShortcuts gnomeShortcuts_ = GnomeShortcuts::unavailable;
    std::optional<QString> gnomeShortcutsError_;
};

} // namespace tessary
