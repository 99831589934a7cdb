#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <ostream>

namespace tessary::test {

// The desktop portal's GlobalShortcuts interface on a test's own session bus, written from its
// documentation: org.freedesktop.portal.Desktop with the "version" property, CreateSession and
// BindShortcuts answered through their Requests' Response signals, Request.Close and Session.Close, and
// Activated, Deactivated and Session.Closed sent when the test says; and the host registry, which takes
// one Register per connection before that connection's other portal calls, as xdg-desktop-portal's. It
// can end and come back mid-test, as xdg-desktop-portal restarting, which forgets the registrations. Main
// thread only.
class FakeGlobalShortcutsPortal {
public:
    struct Setup {
        uint version = 1; // 0: the portal has no GlobalShortcuts interface
        bool answerCreateSession = true; // false: replies, but never sends the Response
        bool answerBind = true;
        // Keeps the BindShortcuts call unanswered, its reply too, until answerHeldBind or failHeldBind: a
        // portal whose window waits for the user.
        bool holdBind = false;
        uint bindResponse = 0;
        // The results list the bound shortcuts whatever bindResponse is, as GNOME 48 answers 2 after the
        // user pressed Add in its window; otherwise only with 0.
        bool listBoundWhateverTheResponse = false;
        QStringList refused; // ids the bind leaves out of the bound shortcuts
        bool responseBeforeReply = false;
        bool answerProperties = true; // false: no reply to the version's Get at all
        // org.freedesktop.host.portal.Registry (xdg-desktop-portal 1.19 and later); false: an unknown
        // interface, as on older portals.
        bool registry = true;
        bool answerRegister = true; // false: no reply to Register at all
        bool holdRegister = false; // keeps Register unanswered until answerHeldRegister
        // Non-empty: Register fails with this error, as "App info not found" where no desktop entry of the id
        // is installed.
        QString registerError;
        QString registerErrorMessage;
        // CreateSession and BindShortcuts of a connection that did not register are answered 2 with nothing,
        // as GNOME 48 discards a host program without an app id.
        bool requireRegistration = false;
        // Non-empty: a backend behind the portal on a connection of its own with this name, as GNOME's,
        // that outlives the portal's restarts with its sessions: a trigger a session bound stays with that
        // session until it is closed (through the portal, or at the backend with
        // org.freedesktop.impl.portal.Session.Close at its path), another session binding it gets it listed
        // but not held, and a press goes to the session that holds it, through the portal only if this
        // instance of it made that session.
        QString backendName;
    };

    // One shortcut of a BindShortcuts call, as the portal read it off the bus.
    struct Shortcut {
        QString id;
        QString description;
        QString preferredTrigger;
        bool operator==(const Shortcut&) const = default;
    };
    struct Bind {
        QString session;
        QList<Shortcut> shortcuts;
    };

    // An accepted Register: the id, the connection that sent it and the portal instance that took it (unique
    // names).
    struct Registration {
        QString appId;
        QString sender;
        QString portal;
        bool operator==(const Registration&) const = default;
        friend void PrintTo(const Registration& r, std::ostream* out)
        {
            *out << '{' << r.appId.toStdString() << ", " << r.sender.toStdString() << ", "
                 << r.portal.toStdString() << '}';
        }
    };

    explicit FakeGlobalShortcutsPortal(QString busAddress);
    ~FakeGlobalShortcutsPortal();
    FakeGlobalShortcutsPortal(const FakeGlobalShortcutsPortal&) = delete;
    FakeGlobalShortcutsPortal& operator=(const FakeGlobalShortcutsPortal&) = delete;

    // Takes the portal's name; empty when done, otherwise why not.
    QString start(Setup setup);
    // Leaves the bus, as a portal that ends (its name loses its owner, its sessions are gone).
    void stop();
    // Comes back on a connection of its own (another unique name) with the same setup; empty when done.
    QString restart();

    // Answers the Register call held back as the setup says.
    void answerHeldRegister();
    // Answers the BindShortcuts call held back as the setup says, or with the error `name`.
    void answerHeldBind();
    void failHeldBind(const QString& name);

    int sessionsCreated() const;
    // The methods called on the portal's object, GlobalShortcuts' and Registry's, in the order they came.
    const QStringList& calls() const;
    const QList<Registration>& registrations() const;
    // The portal's unique name now; empty while it is not on the bus.
    QString uniqueName() const;
    const QList<Bind>& binds() const;
    const QStringList& closedSessions() const;
    const QStringList& closedRequests() const;

    // Sends Activated or Deactivated for `id` in `session`: from the portal, or from a connection of its
    // own that is not the portal.
    enum class From { portal, stranger };
    void activate(const QString& session, const QString& id, From from = From::portal);
    void deactivate(const QString& session, const QString& id, From from = From::portal);
    // Sends the session's Closed, as a portal that ended the session itself.
    void closeSession(const QString& session, From from = From::portal);
    // A press and release of `trigger` ("CTRL+b") as the backend routes it (backendName set).
    void press(const QString& trigger);
    // The sessions closed at the backend directly.
    const QStringList& closedAtBackend() const;
    // Returns once the bus has passed on every signal sent so far.
    void flush();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tessary::test
