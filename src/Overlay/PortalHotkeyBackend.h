#pragma once

#include "Overlay/DesktopHotkeyBackend.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <map>
#include <memory>
#include <vector>

namespace tessary {

// One shortcut as BindShortcuts takes it and its Response gives it back (D-Bus "(sa{sv})").
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcuts = QList<PortalShortcut>;
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

// Registers the shortcuts with the desktop portal's GlobalShortcuts interface (xdg-desktop-portal 1.17
// and later), whose shortcuts fire whatever window has focus, Wayland's included.
//
// A portal session binds its shortcuts once, and the portal may show the user a dialog for it. So a
// registration only takes the shortcut down and hands out its token; each apply that changes the table
// binds the whole table once, on the next turn of the event loop, in a session of its own: the previous
// session is closed, CreateSession opens the next and BindShortcuts binds the table there, each
// answered by its Request's Response. Ids are the actions' names, descriptions their titles, preferred
// triggers the shortcuts.
//
// Before the first session with a portal instance (the name's owner), the program tells it its desktop id
// (org.freedesktop.host.portal.Registry.Register with DesktopAppId::id(), whose entry has to be installed):
// GNOME 48 binds nothing for a program that is not sandboxed and gave no id. The portal takes one Register
// per connection, before any other portal call on it: so it goes out once per connection and owner in the
// process (again when the name gets a new owner, never twice to one), the session waits for its answer
// (within the call's bound), and the connection to give the backend is one of its own (ownConnection()).
// Whatever the answer, the session follows: a portal without the registry (before 1.19) knows the program
// by its process, and one that refuses the id (no such entry installed) may know it by its systemd scope;
// a refusal is logged with the portal's message.
//
// What the bind's results list is bound, whatever the Response's code (GNOME 48 answers 2 once the user
// pressed Add in its window). What the portal did not bind is a later failure: systemConflict for a
// shortcut its answer leaves out, registrationFailed with the Response's code when it refused the call and
// bound nothing, and registrationFailed(noAnswerStatus) when an answer did not come within its bound (the
// request is closed then), or errorStatus for an error reply. While BindShortcuts is out the portal may be
// showing the user its window and waiting (isAskingUser): askingUserChanged says when that starts and when
// it ends, whichever way.
//
// Only the portal's own signals count: a Response from the owner of org.freedesktop.portal.Desktop on the
// request path it gave, and Activated, Deactivated and the Session's Closed from the owner for the session
// bound now. A press fires on its Deactivated, as the X11 grabs fire on the release (HotkeyReleaseTracker:
// on a portal that sends none, after the timing's release wait).
//
// The session goes with the portal: when the name loses its owner or gets another, or the portal closes
// the session itself (Closed), every action is a later registrationFailed(hotkeyServiceGoneStatus), and the
// table is bound anew in a new session (its handle token new too) once the name has an owner again, or at
// once after a Closed from a portal that keeps running (later each time it closes the next one before a
// press came, up to a minute). A portal's backend may outlive it: GNOME's keeps a session the portal that
// restarted no longer knows, its grabs with it, and sends that session's presses, which the new portal
// drops. So a session the program lost without closing it is closed at each backend that serves the
// desktop's shortcuts (org.freedesktop.impl.portal.Session.Close at the same path) before the next session
// is made, and what that new session binds has a press path the portal knows. Main thread only.
class PortalHotkeyBackend final : public DesktopHotkeyBackend {
    Q_OBJECT

public:
    static constexpr std::int32_t noAnswerStatus = -2;
    static constexpr std::int32_t errorStatus = -3;

    // The backends whose lost sessions are closed: the session's (HotkeyServiceProbe::shortcutsBackendNames).
    explicit PortalHotkeyBackend(QDBusConnection bus, DesktopHotkeyTiming timing = {});
    void setBackendNames(QStringList names) { m_backendNames = std::move(names); }
    // A session-bus connection of the backend's own, opened once per process: Register must be the first
    // portal call of its connection, and Qt and the screenshot portal use the shared one.
    static QDBusConnection ownConnection();
    // Closes the session.
    ~PortalHotkeyBackend() override;

    HotkeyService service() const override { return HotkeyService::globalShortcutsPortal; }
    void applied(const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID) override;

    bool isAwaitingAnswers() const override { return m_step != Step::idle || m_startPosted || m_reopen->isActive(); }
    // Whether the BindShortcuts call is out: the portal may be showing the user its window and waiting.
    bool isAskingUser() const { return m_step == Step::binding; }
    // The session whose shortcuts are bound, empty while none is.
    QString boundSession() const { return m_bound.empty() ? QString() : m_session; }

private slots:
    void onResponse(uint response, const QVariantMap& results, const QDBusMessage& message);
    void onActivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
        const QVariantMap& options, const QDBusMessage& message);
    void onDeactivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
        const QVariantMap& options, const QDBusMessage& message);
    void onSessionClosed(const QDBusMessage& message);

private:
    enum class Step { idle, registering, closingLost, creatingSession, binding };
    struct Wanted {
        OverlayHotkeyAction action;
        std::uint32_t hotkeyID = 0;
        QString trigger;
        bool operator==(const Wanted&) const = default;
    };

    bool canName(const HotkeyShortcut& shortcut) const override;
    void ownerKnown() override { startOnceOwnerKnown(); }
    std::vector<OverlayHotkeyAction> wantedActions() const override;
    // Forgets the request and the session without a word to the portal: they went with it. The backend may
    // still hold the session: it is closed there before the next one.
    void forgetService() override;
    void forget();
    // Closes the sessions lost before at the backends, then creates the session.
    void closeLostThenCreateSession();
    // A new session after the portal closed the last one, sooner or later.
    void reopen();
    void registerAgain() override
    {
        m_closedInARow = 0;
        postStart();
    }
    // Tells askingUserChanged when the step starts or ends the asking.
    void setStep(Step step);
    void postStart();
    void startOnceOwnerKnown();
    void start();
    // Registers the program's id with the portal's owner unless that was done on this connection, then
    // creates the session.
    void registerThenCreateSession();
    void registered(const QDBusMessage& reply);
    void createSession();
    // Closes the request and the session, then forgets them.
    void stop();
    void call(QDBusMessage message, const QString& token);
    void expect(const QString& path);
    void answered(uint response, const QVariantMap& results);
    void createdSession(const QVariantMap& results);
    // `listed`: the shortcuts the bind's results say are bound.
    void bound(const PortalShortcuts& listed);
    void fail(std::int32_t status, const QString& line);
    void finish();
    void endWait();
    bool isOurs(const QDBusObjectPath& session, const QString& id, const QDBusMessage& message) const;

    QDBusConnection m_bus;
    std::vector<Wanted> m_wanted; // the table last applied
    bool m_startPosted = false;
    Step m_step = Step::idle;
    QString m_request; // the request whose Response is awaited
    QString m_session;
    std::map<QString, std::uint32_t> m_bound; // shortcut id -> hot-key id, as the portal bound them
    std::unique_ptr<QObject> m_wait; // the current wait's timer and call watcher go with it
    QPointer<QDBusPendingCallWatcher> m_registering; // the Register call out, if one is
    QString m_registeringOwner; // whom it went to: the owner then
    QStringList m_backendNames;
    QStringList m_lostSessions; // forgotten without a Close: a backend may still hold them
    int m_closedInARow = 0; // sessions the portal closed with no press in between
    QTimer* m_reopen = nullptr;
};

} // namespace tessary

Q_DECLARE_METATYPE(tessary::PortalShortcut)
