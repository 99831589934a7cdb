#pragma once

#include "Overlay/DesktopHotkeyTiming.h"
#include "Overlay/HotkeyRegistry.h"
#include "Overlay/HotkeyReleaseTracker.h"

#include <QObject>

#include <map>
#include <vector>

namespace tessary {

// What the backends of the desktop's shortcut services share: a registration only takes the shortcut
// down and hands out its token at once, the exchange with the service follows from applied(); what the
// service refused is kept as the later failures; presses go through a release tracker to the receiver.
// Main thread only.
class DesktopHotkeyBackend : public QObject, public HotkeyBackend {
    Q_OBJECT

public:
    // A key the service has no name for fails at once with registrationFailed(action, 0): nothing was
    // asked, so there is no answer to report.
    Result registerShortcut(
        const HotkeyShortcut& shortcut, OverlayHotkeyAction action, std::uint32_t hotkeyID) override;
    void unregisterToken(std::int64_t token) override;
    Failures laterFailures() const override { return m_failures; }
    void setReceivers(Receivers receivers) override { m_receivers = std::move(receivers); }
    // Whether an exchange with the service is under way or due.
    virtual bool isAwaitingAnswers() const = 0;

protected:
    // One entry of an applied table: the action, its id and the shortcut registered under the id.
    struct Entry {
        OverlayHotkeyAction action;
        std::uint32_t hotkeyID = 0;
        HotkeyShortcut shortcut;
    };

    explicit DesktopHotkeyBackend(DesktopHotkeyTiming timing);

    // Whether the service can be given this shortcut.
    virtual bool canName(const HotkeyShortcut& shortcut) const = 0;
    // The registered entries of `actionsByID`, in the actions' order.
    std::vector<Entry> entries(const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID) const;
    // Tells the receiver that laterFailures() changed.
    void failuresChanged();

    DesktopHotkeyTiming m_timing;
    Failures m_failures;
    HotkeyReleaseTracker m_presses;

private:
    Receivers m_receivers;
    std::map<std::int64_t, Entry> m_tokens;
    std::int64_t m_nextToken = 0;
};

} // namespace tessary
