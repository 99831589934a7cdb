/*
 * Tells new presses from copies using a queue per action, oldest press first, pruned at each
 * arrival.
 */
#include "Overlay/HotkeyPressFilter.h"

namespace tessary {

HotkeyPressFilter::HotkeyPressFilter(std::chrono::milliseconds window, Now now)
    : m_window(window)
    , m_now(std::move(now))
{
}

bool HotkeyPressFilter::admit(OverlayHotkeyAction action, HotkeySource source)
{
    const Clock::time_point now = m_now();
    std::deque<Press>& presses = m_presses[action];
    while (!presses.empty() && now - presses.front().at >= m_window)
        presses.pop_front();
    for (Press& press : presses) {
        // Insertion succeeds only if this source had not joined the press yet, which makes the
        // arrival its copy.
        if (press.seenBy.insert(source).second)
            return false;
    }
    presses.push_back(Press { now, { source } });
    return true;
}

} // namespace tessary
