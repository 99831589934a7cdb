#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace tessary {

// Whether screen capture is allowed right now. X11 has no such permission, so this answers true; it is
// the default check of everything that captures the screen.
bool screenCapturePreflight();

// The screen and microphone permission states, refreshed on request. Main thread only.
class PermissionMonitor : public QObject {
    Q_OBJECT

public:
    enum class State { authorized, denied, notDetermined, restricted };
    // The desktop's own answer for microphone access, before it is mapped onto State.
    enum class AudioAuthorization { notDetermined, restricted, denied, authorized };
    enum class Pane { screenCapture, audioCapture, microphone };
    Q_ENUM(State)
    Q_ENUM(AudioAuthorization)
    Q_ENUM(Pane)

    using Preflight = std::function<bool()>;
    using MicrophoneStatus = std::function<AudioAuthorization()>;
    // Receives an address to open.
    using Opener = std::function<void(const QUrl&)>;

    // The display title, through the localizer.
    static QString title(State state);
    // The anchor appended to the settings address.
    static QString anchor(Pane pane);
    // The settings address of a pane; nothing when it cannot be formed.
    static std::optional<QUrl> settingsAddress(Pane pane);
    // X11 has no microphone permission to ask for: always authorized.
    static AudioAuthorization defaultMicrophoneStatus();
    // Any value outside the four known ones reads as not requested.
    static State state(AudioAuthorization status);

    explicit PermissionMonitor(Preflight preflight = &screenCapturePreflight,
        MicrophoneStatus microphoneStatus = &PermissionMonitor::defaultMicrophoneStatus, Opener opener = {},
        QObject* parent = nullptr);

    State screen() const { return screen_; }
    State microphone() const { return microphone_; }

    // Reads both permissions now and assigns both, signalling both even when nothing changed.
    void refresh();
    // Hands the pane's address to the opener; without an opener (the default on this desktop, which has no
    // such panes) nothing is opened.
    void openSettings(Pane pane);

signals:
    void screenChanged(tessary::PermissionMonitor::State screen);
    void microphoneChanged(tessary::PermissionMonitor::State microphone);
    // Once per refresh, after the two above.
    void changed();

private:
    const Preflight preflight_;
    const MicrophoneStatus microphoneStatus_;
    const Opener opener_;
    State screen_ = State::notDetermined;
    State microphone_ = State::notDetermined;
};

} // namespace tessary
