#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QObject;

namespace tessary {

// Turns a desktop service's press and release signals into one firing per press, on the release, as the
// X11 grabs fire. Press signals that repeat before the release (a held key) are the same press. A press
// whose release has not come within `releaseWait` fires then: until the service has been seen to send a
// release, that is how each of its presses fires; after that, it waits for the release of a press fired
// that way before the next one counts. Main thread only.
class HotkeyReleaseTracker {
public:
    using Fire = std::function<void(std::uint32_t hotkeyID)>;

    HotkeyReleaseTracker(std::chrono::milliseconds releaseWait, Fire fire);
    ~HotkeyReleaseTracker();
    HotkeyReleaseTracker(const HotkeyReleaseTracker&) = delete;
    HotkeyReleaseTracker& operator=(const HotkeyReleaseTracker&) = delete;

    // `name` is the service's name of the shortcut, `hotkeyID` what it fires.
    void pressed(const QString& name, std::uint32_t hotkeyID);
    void released(const QString& name);
    // Forgets every press under way (the shortcuts are bound anew).
    void clear();

private:
    struct Press {
        std::uint32_t hotkeyID = 0;
        bool fired = false; // by the wait: only its release is still to come
        std::unique_ptr<QObject> timer; // the wait's context; gone with the press
    };

    void fire(const QString& name);

    std::chrono::milliseconds m_releaseWait;
    Fire m_fire;
    std::map<QString, Press> m_presses;
    bool m_sendsReleases = false;
};

} // namespace tessary
