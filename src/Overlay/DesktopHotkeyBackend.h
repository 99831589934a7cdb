#pragma once

#include "Overlay/DesktopHotkeyTiming.h"
#include "Overlay/HotkeyRegistry.h"
#include "Overlay/HotkeyReleaseTracker.h"
#include "Overlay/HotkeyService.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <map>
#include <vector>

namespace tessary {

// What the backends of the desktop's shortcut services share: a registration only takes the shortcut
// down and hands out its token at once, the exchange with the service follows from applied(); what the
// service refused is kept as the later failures; presses go through a release tracker to the receiver.
//
// Who the service is comes from the bus: the owner of its well-known name is asked (GetNameOwner) and then
// followed (NameOwnerChanged), never read off a reply, whose sender Qt 6.8 leaves empty. Only the owner's
// signals count. When the name loses its owner or gets another, the keys the old one held are gone
// (serviceLost), and they are registered again once it has an owner. Main thread only.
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

    // Starts following the owner of `name` on `bus`; the question's answer is bounded by the call timing.
    void followOwner(QDBusConnection bus, const QString& name);
    // The unique name that owns the service's name now; empty while none does or before the bus answered.
    const QString& owner() const { return m_owner; }
    // Whether the bus has answered who the owner is (or failed to within the bound).
    bool knowsOwner() const { return m_knowsOwner; }
    // The first answer has come: what waited for the owner may go.
    virtual void ownerKnown() { }

    // The actions of the table last applied.
    virtual std::vector<OverlayHotkeyAction> wantedActions() const = 0;
    // What the service held went with it: forget it without a word to the service.
    virtual void forgetService() = 0;
    // The name has an owner again: give it every key anew.
    virtual void registerAgain() = 0;
    // The keys went with the service (its owner left, or it dropped them itself): forgets them, reports
    // each wanted action gone, and registers them again once the name has an owner.
    void serviceLost();
    // Each wanted action failing with hotkeyServiceGoneStatus; the receiver is told when that changed.
    void reportServiceGone();

    // Whether the service can be given this shortcut.
    virtual bool canName(const HotkeyShortcut& shortcut) const = 0;
    // The registered entries of `actionsByID`, in the actions' order.
    std::vector<Entry> entries(const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID) const;
    // Tells the receiver that laterFailures() changed, or that the awaited answers are in.
    void failuresChanged();
    // Tells the receiver that the service may now be asking the user in a window of its own, or no longer is.
    void askingUserChanged(bool asking);

    DesktopHotkeyTiming m_timing;
    Failures m_failures;
    HotkeyReleaseTracker m_presses;
    // The keys went with the service; registered again once its name has an owner.
    bool m_serviceLost = false;

private:
    void setOwner(const QString& owner);

    QString m_serviceName;
    QString m_owner;
    bool m_knowsOwner = false;
    Receivers m_receivers;
    std::map<std::int64_t, Entry> m_tokens;
    std::int64_t m_nextToken = 0;
};

} // namespace tessary
