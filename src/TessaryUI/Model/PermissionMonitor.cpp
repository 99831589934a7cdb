/*
 * Answers whether the screen and the microphone may be used, through two injected checks whose
 * defaults say yes. A refresh runs both checks, stores both states and then signals, so the
 * getters repeat the last answer rather than asking again. Opening a pane's settings turns the
 * pane into an anchor, the anchor into an address and hands that to the opener.
 */
#include "TessaryUI/Model/PermissionMonitor.h"

#include "Localization/Localizer.h"

namespace tessary {

bool screenCapturePreflight()
{
    return true;
}

QString PermissionMonitor::title(State state)
{
    switch (state) {
    case State::authorized:
        return Localizer::string(QStringLiteral("granted"));
    case State::denied:
        return Localizer::string(QStringLiteral("not granted"));
    case State::notDetermined:
        return Localizer::string(QStringLiteral("not requested yet"));
    case State::restricted:
        return Localizer::string(QStringLiteral("restricted by policy"));
    }
    // Reached by a value outside the enumerators, such as one cast from an integer. With no
    // default label above, a compiler can still warn about an enumerator left out of the switch.
    return Localizer::string(QStringLiteral("not requested yet"));
}

QString PermissionMonitor::anchor(Pane pane)
{
    switch (pane) {
    case Pane::screenCapture:
        return QStringLiteral("Privacy_ScreenCapture");
    case Pane::audioCapture:
        return QStringLiteral("Privacy_AudioCapture");
    case Pane::microphone:
        return QStringLiteral("Privacy_Microphone");
    }
    // An empty anchor is how settingsAddress() learns that there is no address to form.
    return {};
}

// The privacy panes' address scheme of the desktop these panes come from; nothing here opens it (no opener is
// set by default), as X11 has no such permissions.
std::optional<QUrl> PermissionMonitor::settingsAddress(Pane pane)
{
    const QString name = anchor(pane);
    if (name.isEmpty())
        return std::nullopt;
    const QUrl url(
        QStringLiteral("x-apple.systempreferences:com.apple.preference.security?") + name, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

PermissionMonitor::AudioAuthorization PermissionMonitor::defaultMicrophoneStatus()
{
    return AudioAuthorization::authorized;
}

PermissionMonitor::State PermissionMonitor::state(AudioAuthorization status)
{
    switch (status) {
    case AudioAuthorization::notDetermined:
        return State::notDetermined;
    case AudioAuthorization::restricted:
        return State::restricted;
    case AudioAuthorization::denied:
        return State::denied;
    case AudioAuthorization::authorized:
        return State::authorized;
    }
    return State::notDetermined;
}

// An empty check is replaced by its default, because refresh() calls both without testing them and
// an empty std::function throws when called. The opener may stay empty: openSettings() tests it.
PermissionMonitor::PermissionMonitor(
    Preflight preflight, MicrophoneStatus microphoneStatus, Opener opener, QObject* parent)
    : QObject(parent)
    , preflight_(preflight ? std::move(preflight) : Preflight(&screenCapturePreflight))
    , microphoneStatus_(
          microphoneStatus ? std::move(microphoneStatus) : MicrophoneStatus(&defaultMicrophoneStatus))
    , opener_(std::move(opener))
{
}

void PermissionMonitor::refresh()
{
    // Both states are stored before the first signal, so a slot on either one reads a matching
    // pair.
    screen_ = preflight_() ? State::authorized : State::denied;
    microphone_ = state(microphoneStatus_());
    // Observers hear of every refresh, changed or not.
    emit screenChanged(screen_);
    emit microphoneChanged(microphone_);
    emit changed();
}

void PermissionMonitor::openSettings(Pane pane)
{
    const std::optional<QUrl> url = settingsAddress(pane);
    if (!url || !opener_)
        return;
    opener_(*url);
}

} // namespace tessary
