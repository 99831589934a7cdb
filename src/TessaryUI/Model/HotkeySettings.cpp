/*
 * Turns the stored hotkey choices into live registrations and publishes the outcome. An edit goes
 * to the store, is read back into bindings_, and refresh() then hands the bindings that should be
 * live now to the controller callback and, once added, to GNOME's entries. What comes back becomes
 * the failures, the registered actions and the summary. While an action is being recorded nothing
 * is live, and an application-wide event filter passes key presses to capture(), which hands an
 * accepted one to assign().
 */
#include "TessaryUI/Model/HotkeySettings.h"

#include "Localization/Localizer.h"
#include "Localization/UserDefaults.h"
#include "Overlay/HotkeyKeyCodes.h"
#include "Overlay/HotkeyService.h"
#include "Overlay/OverlayWindowController.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace tessary {

namespace {

constexpr std::uint16_t escapeKey = 53;
constexpr std::uint16_t deleteKey = 51; // Backspace here
constexpr std::uint16_t forwardDeleteKey = 117; // Delete here

// The stored key codes of the modifier keys themselves (the Command, Shift, Caps Lock, Option and
// Control keys, both sides).
bool isModifierKeyCode(std::uint16_t code)
{
    // 0x36 to 0x3E is 54 to 62, so escapeKey (53) and deleteKey (51) stay outside the range.
    return code >= 0x36 && code <= 0x3E;
}

} // namespace

// The callback holds the controller weakly, so it may outlive it. An empty optional means the
// controller is gone, which refresh() treats differently from an empty set of failures (all
// taken).
HotkeySettings::ApplyHotkeys HotkeySettings::through(OverlayWindowController* controller)
{
    const QPointer<OverlayWindowController> weak(controller);
    return [weak](const HotkeyBindings& bindings) -> std::optional<Failures> {
        if (!weak)
            return std::nullopt;
        return weak->applyHotkeys(bindings);
    };
}

HotkeySettings::GrabOnlySource HotkeySettings::grabOnlyThrough(OverlayWindowController* controller)
{
    const QPointer<OverlayWindowController> weak(controller);
    return [weak]() -> std::set<OverlayHotkeyAction> {
        // Without a controller or its hotkeys no action is reported as held by grabs alone.
        if (!weak || !weak->hotkeys())
            return {};
        return weak->hotkeys()->grabOnlyActions();
    };
}

// Loads the stored choices but registers nothing: that starts with the first refresh().
HotkeySettings::HotkeySettings(ApplyHotkeys controller, HotkeyStore store, QObject* parent)
    : QObject(parent)
    , controller_(std::move(controller))
    , store_(store)
    , bindings_(store_.bindings())
    , isEnabled_(store_.isEnabled())
    , restrictToActive_(store_.restrictToActive())
{
    // Switching to another application ends a recording, so no key press is taken from it.
    if (qGuiApp) {
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive)
                cancelRecording();
        });
    }
}

HotkeySettings::~HotkeySettings()
{
    // The event filter goes first, so no key press reaches capture() during the teardown.
    removeMonitor();
    // Without the program the entries would take their keys from every other one: they stay, empty,
    // until the next start fills them again.
    if (gnomeShortcuts_ == GnomeShortcuts::added)
        gnome_->write(HotkeyBindings::empty());
    // Both shared states are statics that outlive this object, so they are put back to say that
    // nothing is held.
    GnomeShortcutsState::shared().setAdded(false);
    HotkeyGrabsState::shared().setGrabOnly(GrabOnlyHotkeys::none);
}

// --- published values ------------------------------------------------------------------------------

void HotkeySettings::setBindings(HotkeyBindings bindings)
{
    // The setters compare first, so an unchanged value emits nothing. This one neither writes the
    // store nor registers: its callers do the one before it and the other after.
    if (bindings == bindings_)
        return;
    bindings_ = std::move(bindings);
    emit bindingsChanged();
    emit changed();
}

void HotkeySettings::setFailures(Failures failures)
{
    if (failures == failures_)
        return;
    failures_ = std::move(failures);
    emit failuresChanged();
    emit changed();
}

void HotkeySettings::setRegistered(std::set<OverlayHotkeyAction> registered)
{
    if (registered == registered_)
        return;
    registered_ = std::move(registered);
    emit registeredChanged();
    emit changed();
}

void HotkeySettings::setGrabOnly(std::set<OverlayHotkeyAction> grabOnly)
{
    if (grabOnly != grabOnly_) {
        grabOnly_ = std::move(grabOnly);
        emit grabOnlyChanged();
        emit changed();
    }
    // Runs even when the set is unchanged, because the answer also depends on registered_: with
    // the same one grab-only action, registered_ shrinking from two actions to that one turns
    // "some" into "all".
    HotkeyGrabsState::shared().setGrabOnly(grabOnlyHotkeys());
}

GrabOnlyHotkeys HotkeySettings::grabOnlyHotkeys() const
{
    // The empty case comes first: with nothing registered both sets are empty and would compare
    // equal, giving "all". Otherwise, with three registered, three grab-only actions give "all"
    // and one gives "some".
    if (grabOnly_.empty())
        return GrabOnlyHotkeys::none;
    return grabOnly_ == registered_ ? GrabOnlyHotkeys::all : GrabOnlyHotkeys::some;
}

void HotkeySettings::setSystemError(std::optional<QString> error)
{
    if (error == systemError_)
        return;
    systemError_ = std::move(error);
    emit systemErrorChanged();
    emit changed();
}

void HotkeySettings::setMessage(std::optional<QString> message)
{
    if (message == message_)
        return;
    message_ = std::move(message);
    emit messageChanged();
    emit changed();
}

void HotkeySettings::setRecording(std::optional<OverlayHotkeyAction> recording)
{
    if (recording == recording_)
        return;
    recording_ = recording;
    emit recordingChanged();
    emit changed();
}

void HotkeySettings::setPendingSwap(std::optional<PendingSwap> swap)
{
    if (swap == pendingSwap_)
        return;
    pendingSwap_ = swap;
    emit pendingSwapChanged();
    emit changed();
}

void HotkeySettings::setEnabled(bool on)
{
    // Only the signals depend on a change. The store is written and refresh() runs on each call,
    // after the field is set, because liveBindings() reads the field.
    if (on != isEnabled_) {
        isEnabled_ = on;
        emit isEnabledChanged();
        emit changed();
    }
    store_.setEnabled(on);
    refresh();
}

void HotkeySettings::setRestrictToActive(bool on)
{
    if (on != restrictToActive_) {
        restrictToActive_ = on;
        emit restrictToActiveChanged();
        emit changed();
    }
    store_.setRestrictToActive(on);
    refresh();
}

void HotkeySettings::setWindowVisible(bool visible)
{
    // Kept for liveBindings(). No refresh() starts here, so the registrations follow the new
    // visibility at the next one.
    windowVisible_ = visible;
    if (visible == windowVisibleState_)
        return;
    windowVisibleState_ = visible;
    emit windowVisibleStateChanged();
    emit changed();
}

void HotkeySettings::setGnomeShortcuts(GnomeShortcuts state, std::optional<QString> error)
{
    // The error counts as well as the state: staying at "added" with a new error is still a change
    // to publish.
    if (state == gnomeShortcuts_ && error == gnomeShortcutsError_)
        return;
    gnomeShortcuts_ = state;
    gnomeShortcutsError_ = std::move(error);
    // Added only once the entries were written.
    GnomeShortcutsState::shared().setAdded(state == GnomeShortcuts::added && !gnomeShortcutsError_);
    emit gnomeShortcutsChanged();
    emit changed();
}

// --- GNOME's custom shortcuts ----------------------------------------------------------------------

void HotkeySettings::attachGnomeShortcuts(std::shared_ptr<GnomeCustomShortcuts> shortcuts, UserDefaults& defaults)
{
    // The pointer may be null, and the state stands in for a null check later: adding and removing
    // return early at "unavailable", while refresh() and the destructor use gnome_ only at
    // "added".
    gnome_ = std::move(shortcuts);
    // Only the address is kept, so the defaults must live as long as entries can be added or
    // removed here.
    gnomeDefaults_ = &defaults;
    if (!gnome_ || !GnomeCustomShortcuts::isAvailable()) {
        setGnomeShortcuts(GnomeShortcuts::unavailable, std::nullopt);
        return;
    }
    const bool wanted = defaults.boolValue(gnomeShortcutsKey).value_or(false);
    // A program no entry can run keeps the choice for a later start and says why it is not added now.
    if (wanted && gnome_->problem()) {
        setGnomeShortcuts(GnomeShortcuts::notAdded, gnome_->problem());
        return;
    }
    // Sets the state only; the entries themselves are written by the next refresh().
    setGnomeShortcuts(wanted ? GnomeShortcuts::added : GnomeShortcuts::notAdded, std::nullopt);
}

void HotkeySettings::addGnomeShortcuts()
{
    if (gnomeShortcuts_ == GnomeShortcuts::unavailable)
        return;
    // Checked before the choice is stored, so a refused attempt leaves the stored choice as it
    // was.
    if (gnome_->problem()) {
        setGnomeShortcuts(GnomeShortcuts::notAdded, gnome_->problem());
        return;
    }
    gnomeDefaults_->setValue(gnomeShortcutsKey, true);
    // The state must be "added" before refresh(), which otherwise skips writing the entries.
    setGnomeShortcuts(GnomeShortcuts::added, std::nullopt);
    refresh();
}

void HotkeySettings::removeGnomeShortcuts()
{
    if (gnomeShortcuts_ == GnomeShortcuts::unavailable)
        return;
    gnomeDefaults_->setValue(gnomeShortcutsKey, false);
    // Leaving "added" before refresh() keeps it from writing the entries again. An error from the
    // removal is shown beside "not added".
    setGnomeShortcuts(GnomeShortcuts::notAdded, gnome_->remove());
    refresh();
}

// --- registration ----------------------------------------------------------------------------------

HotkeyBindings HotkeySettings::liveBindings() const
{
    // Nothing is live while recording, so the combination pressed reaches the recorder.
    if (recording_)
        return HotkeyBindings::empty();
    // bindings_ keeps the full set whatever is live; suspension counts here like the switch being
    // off.
    return HotkeyActivationPolicy::activeBindings(
        bindings_, isEnabled_ && !suspended_, restrictToActive_, windowVisible_, listening_);
}

bool HotkeySettings::isLive(OverlayHotkeyAction action) const
{
    // Tells what should be live now, not what was registered: an action whose registration failed
    // is still live here.
    return liveBindings().shortcut(action).has_value();
}

void HotkeySettings::refresh()
{
    // Taken once, so the controller, GNOME's entries and the registered set all work from the same
    // bindings.
    const HotkeyBindings live = liveBindings();

    Failures failures;
    std::optional<QString> error;
    // Nothing is live unless the controller took the bindings: it may be gone, or fail as a whole.
    bool applied = false;
    bool gone = !controller_;
    if (controller_) {
        try {
            // Three outcomes: a set of failures means the bindings were taken, an empty optional
            // means the controller is gone, and an exception means the whole attempt failed. After
            // an exception "gone" stays false, so GNOME's entries still get the live bindings.
            if (auto result = controller_(live)) {
                failures = std::move(*result);
                applied = true;
            } else {
                gone = true;
            }
        } catch (const OverlayHotkeyError& failure) {
            error = failure.errorDescription();
        }
    }
    // GNOME's entries follow the same bindings; a key GNOME has given away fails as a grab would.
    if (gnomeShortcuts_ == GnomeShortcuts::added) {
        // With no controller to perform the actions the entries are emptied, so they don't hold
        // keys for nothing.
        GnomeCustomShortcuts::Outcome outcome = gnome_->write(gone ? HotkeyBindings::empty() : live);
        // try_emplace keeps the controller's failure where both report one for the same action.
        for (auto& [action, failure] : outcome.failures)
            failures.try_emplace(action, std::move(failure));
        setGnomeShortcuts(GnomeShortcuts::added, std::move(outcome.error));
    }
    // Must come before the loop below, which reads failures_; the local set has been moved from by
    // then.
    setFailures(std::move(failures));
    setSystemError(std::move(error));

    std::set<OverlayHotkeyAction> registered;
    // With three live bindings and one failure two actions count as registered; when the
    // controller did not take the bindings, none do.
    for (const auto& [action, shortcut] : live.shortcuts()) {
        if (applied && !failures_.contains(action))
            registered.insert(action);
    }
    std::set<OverlayHotkeyAction> grabOnly;
    if (applied && grabOnlySource_) {
        // Only registered actions are kept, so grabOnly_ is a subset of registered_ and
        // grabOnlyHotkeys() can compare the two for "all".
        for (const OverlayHotkeyAction action : grabOnlySource_()) {
            if (registered.contains(action))
                grabOnly.insert(action);
        }
    }
    // Registered goes first: setGrabOnly() compares its set with registered_ to publish "some" or
    // "all".
    setRegistered(std::move(registered));
    setGrabOnly(std::move(grabOnly));

    // Called after each refresh, also with an empty summary, which lets the receiver clear an
    // earlier one.
    if (onSummary)
        onSummary(summary());
}

bool HotkeySettings::isServiceGone(const OverlayHotkeyError& failure)
{
    return failure.kind() == OverlayHotkeyError::Kind::registrationFailed && failure.status() == hotkeyServiceGoneStatus;
}

bool HotkeySettings::isDesktopServiceGone() const
{
    // One such failure is enough for summary() to replace the list of actions with the message
    // about the service.
    return std::any_of(
        failures_.begin(), failures_.end(), [](const auto& entry) { return isServiceGone(entry.second); });
}

std::optional<QString> HotkeySettings::summary() const
{
    // The widest cause wins: an error of the whole attempt, then a stopped service, then the
    // single actions.
    if (systemError_)
        return systemError_;
    if (failures_.empty())
        return std::nullopt;
    if (isDesktopServiceGone())
        return Localizer::string("Hotkeys not registered: the desktop's shortcut service has stopped. They are "
                                 "registered again when it is back.");
    QStringList items;
    for (const auto& [action, failure] : failures_) {
        // Looked up in the full bindings, not the live ones; an action without a shortcut there is
        // shown with a dash.
        const auto bound = bindings_.shortcut(action);
        const QString shown = bound ? bound->displayString() : Localizer::string(QStringLiteral("—"));
        items << QStringLiteral("«") + OverlayHotkeyActions::title(action) + QStringLiteral("» (") + shown
                + QStringLiteral(")");
    }
    return Localizer::string(
        QStringLiteral("Hotkeys not registered (taken by the system or another app): %1$@. "
                       "The rest work; reassign them in \"Hotkeys\"."),
        { items.join(QStringLiteral(", ")) });
}

void HotkeySettings::receivePhase(ListeningPhase phase)
{
    // Starting already counts as listening, so the step from starting to listening registers
    // nothing anew.
    const bool listening = phase == ListeningPhase::starting || phase == ListeningPhase::listening;
    if (listening == listening_)
        return;
    listening_ = listening;
    refresh();
}

std::optional<HotkeyShortcut> HotkeySettings::shortcut(OverlayHotkeyAction action) const
{
    return bindings_.shortcut(action);
}

QString HotkeySettings::interceptedSummary() const
{
    QStringList shown;
    // Lists the bound shortcuts whether or not they are live; the text is empty when nothing is
    // bound.
    for (const auto& [action, shortcut] : bindings_.shortcuts())
        shown << shortcut.displayString();
    return shown.join(QStringLiteral(", "));
}

// --- recording -------------------------------------------------------------------------------------

void HotkeySettings::startRecording(OverlayHotkeyAction action)
{
    // Ends a recording of another action first, which removes its event filter and brings the
    // bindings back before the new one starts.
    cancelRecording();
    setRecording(action);
    setMessage(std::nullopt);
    setPendingSwap(std::nullopt);
    // With recording_ set this registers empty bindings, releasing the keys before the filter
    // starts to wait for them.
    refresh();
    installMonitor();
}

void HotkeySettings::cancelRecording()
{
    removeMonitor();
    // Without a recording the bindings are left alone, so switching applications does not register
    // them again.
    if (!recording_)
        return;
    // Must be cleared before refresh(), or liveBindings() would still return nothing.
    setRecording(std::nullopt);
    refresh();
}

void HotkeySettings::installMonitor()
{
    if (monitorInstalled_ || !QCoreApplication::instance())
        return;
    // A filter on the application object sees events before the widget they are meant for,
    // whichever has focus.
    QCoreApplication::instance()->installEventFilter(this);
    monitorInstalled_ = true;
}

void HotkeySettings::removeMonitor()
{
    if (!monitorInstalled_)
        return;
    monitorInstalled_ = false;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

bool HotkeySettings::eventFilter(QObject* watched, QEvent* event)
{
    if (!monitorInstalled_)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Accepted and kept: no shortcut of the application fires for the combination being recorded.
        event->accept();
        return true;
    case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        // A modifier on its own is swallowed but not captured: for Ctrl+B the press of Ctrl is
        // skipped, and B then arrives with Ctrl among its modifiers.
        if (!isModifierKey(*key))
            capture(keyCode(*key), modifiers(*key));
        return true;
    }
    default:
        // Other events, key releases among them, pass on as usual.
        return QObject::eventFilter(watched, event);
    }
}

void HotkeySettings::capture(std::uint16_t keyCode, HotkeyModifiers modifiers)
{
    if (!recording_)
        return;
    // Copied because cancelRecording() clears recording_ before assign() needs the action.
    const OverlayHotkeyAction action = *recording_;
    // Escape and the delete keys are commands only when pressed bare: Escape leaves the shortcut
    // as it was, and a delete key removes it. Ctrl+Escape goes on to be recorded.
    if (modifiers.rawValue == 0) {
        if (keyCode == escapeKey) {
            cancelRecording();
            return;
        }
        if (keyCode == deleteKey || keyCode == forwardDeleteKey) {
            cancelRecording();
            assign(std::nullopt, action);
            return;
        }
    }
    const bool hasRequired = modifiers.contains(HotkeyModifiers::command)
        || modifiers.contains(HotkeyModifiers::option) || modifiers.contains(HotkeyModifiers::control);
    // Shift alone is not enough: Shift+F5 shows the message and recording goes on, while
    // Ctrl+Shift+F5 is accepted.
    if (!hasRequired) {
        setMessage(Localizer::string(
            QStringLiteral("At least one of the modifiers Ctrl, Alt or Super is required.")));
        return;
    }
    // Recording ends first, so the refresh() in assign() registers real bindings instead of empty
    // ones.
    cancelRecording();
    assign(HotkeyShortcut { keyCode, modifiers }, action);
}

std::uint16_t HotkeySettings::keyCode(const QKeyEvent& event)
{
    // Taken from the physical key's scan code rather than event.key(), so the keyboard layout does
    // not change the stored code.
    return HotkeyKeyCodes::keyCodeForXKeyCode(event.nativeScanCode());
}

HotkeyModifiers HotkeySettings::modifiers(const QKeyEvent& event)
{
    const Qt::KeyboardModifiers flags = event.modifiers();
    HotkeyModifiers result;
    // The stored names differ from the keys: Ctrl is kept as command, Alt as option and Super as
    // control. Ctrl+Super+B thus gives command and control. HotkeyDesktop's modifier names rely on
    // the same mapping.
    if (flags & Qt::ControlModifier)
        result = result | HotkeyModifiers::command;
    if (flags & Qt::AltModifier)
        result = result | HotkeyModifiers::option;
    if (flags & Qt::MetaModifier)
        result = result | HotkeyModifiers::control;
    if (flags & Qt::ShiftModifier)
        result = result | HotkeyModifiers::shift;
    return result;
}

bool HotkeySettings::isModifierKey(const QKeyEvent& event)
{
    switch (event.key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
        return true;
    default:
        // Catches a modifier key by its position when the layout gives it a Qt key not listed
        // above.
        return isModifierKeyCode(keyCode(event));
    }
}

// --- editing ---------------------------------------------------------------------------------------

void HotkeySettings::assign(std::optional<HotkeyShortcut> shortcut, OverlayHotkeyAction action)
{
    try {
        // An empty shortcut clears the action's binding. When the store throws, the lines after
        // this are skipped and bindings_ stays as it was.
        store_.setShortcut(shortcut, action);
        setBindings(store_.bindings());
        setMessage(std::nullopt);
        setPendingSwap(std::nullopt);
    } catch (const OverlayHotkeyError& error) {
        if (error.kind() == OverlayHotkeyError::Kind::duplicateShortcut && shortcut) {
            // The error names both actions in either order. Giving A the shortcut of B may report
            // (A, B) or (B, A), and both yield B.
            const OverlayHotkeyAction other
                = error.action() == action ? error.secondAction() : error.action();
            setPendingSwap(PendingSwap { action, other, *shortcut });
            setMessage(Localizer::string(
                QStringLiteral("The shortcut %1$@ is already used by the command \"%2$@\"."),
                { shortcut->displayString(), OverlayHotkeyActions::title(other) }));
        } else {
            setMessage(error.errorDescription());
        }
    }
    // Runs after a refused assignment too, so the registrations match the bindings in either case.
    refresh();
}

void HotkeySettings::confirmSwap()
{
    if (!pendingSwap_)
        return;
    // A copy, because the next line clears pendingSwap_. Clearing it first means a failed swap
    // leaves a message but no question to confirm again.
    const PendingSwap swap = *pendingSwap_;
    setPendingSwap(std::nullopt);
    try {
        // The captured shortcut is not passed: the conflict arose because the other action already
        // holds it.
        store_.swapShortcuts(swap.action, swap.other);
        setBindings(store_.bindings());
        setMessage(std::nullopt);
    } catch (const OverlayHotkeyError& error) {
        setMessage(error.errorDescription());
    }
    refresh();
}

void HotkeySettings::dismissSwap()
{
    // Nothing was stored for the conflict, and neither value affects liveBindings(), so no
    // refresh() is needed.
    setPendingSwap(std::nullopt);
    setMessage(std::nullopt);
}

void HotkeySettings::resetToDefaults()
{
    // An active recording would make the refresh() below register nothing.
    cancelRecording();
    setPendingSwap(std::nullopt);
    store_.resetShortcuts();
    setBindings(store_.bindings());
    setMessage(std::nullopt);
    refresh();
}

} // namespace tessary
