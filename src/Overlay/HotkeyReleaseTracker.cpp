/*
 * Keeps one entry per shortcut name from its first press on, and calls the receiver at most once
 * for it. The first release ever seen sets a flag that outlives clear() and changes what a timeout
 * does: before it, the timeout removes the entry; after it, the entry stays as fired and absorbs
 * repeats until the release.
 */
#include "Overlay/HotkeyReleaseTracker.h"

#include <QObject>
#include <QTimer>

namespace tessary {

HotkeyReleaseTracker::HotkeyReleaseTracker(std::chrono::milliseconds releaseWait, Fire fire)
    : m_releaseWait(releaseWait)
    , m_fire(std::move(fire))
{
}

HotkeyReleaseTracker::~HotkeyReleaseTracker() = default;

void HotkeyReleaseTracker::pressed(const QString& name, std::uint32_t hotkeyID)
{
    if (m_presses.contains(name))
        return;
    Press& press = m_presses[name];
    press.hotkeyID = hotkeyID;
    press.timer = std::make_unique<QObject>();
    // Erasing the entry destroys the context object and so cancels the wait: an old timer cannot
    // fire a later press of the same name.
    QTimer::singleShot(m_releaseWait, Qt::PreciseTimer, press.timer.get(), [this, name] { fire(name); });
}

void HotkeyReleaseTracker::released(const QString& name)
{
    m_sendsReleases = true;
    const auto it = m_presses.find(name);
    if (it == m_presses.end())
        return;
    const bool fired = it->second.fired;
    const std::uint32_t id = it->second.hotkeyID;
    m_presses.erase(it);
    // A copy: the receiver may end this tracker's owner.
    if (const Fire receiver = m_fire; !fired && receiver)
        receiver(id);
}

void HotkeyReleaseTracker::fire(const QString& name)
{
    const auto it = m_presses.find(name);
    if (it == m_presses.end() || it->second.fired)
        return;
    const std::uint32_t id = it->second.hotkeyID;
    if (m_sendsReleases) {
        it->second.fired = true;
        it->second.timer.reset();
    } else {
        m_presses.erase(it);
    }
    if (const Fire receiver = m_fire)
        receiver(id);
}

void HotkeyReleaseTracker::clear()
{
    m_presses.clear();
}

} // namespace tessary
