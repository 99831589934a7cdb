#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <set>

namespace tessary::test {

// KDE's KGlobalAccel service on a test's own session bus, written from its D-Bus interface: org.kde.kglobalaccel
// with doRegister, setShortcut (answering with the keys the action holds: a key another component holds
// is left out), unregister and getComponent on /kglobalaccel, and the component object that sends
// globalShortcutPressed and globalShortcutReleased when the test says. It can end and come back mid-test,
// as kglobalacceld or KWin restarting. Main thread only.
class FakeKGlobalAccel {
public:
    struct Setup {
        std::set<int> takenKeys; // held by another component
        bool answerSetShortcut = true; // false: no reply to setShortcut at all
    };

    explicit FakeKGlobalAccel(QString busAddress);
    ~FakeKGlobalAccel();
    FakeKGlobalAccel(const FakeKGlobalAccel&) = delete;
    FakeKGlobalAccel& operator=(const FakeKGlobalAccel&) = delete;

    // Takes the name; empty when done, otherwise why not.
    QString start(Setup setup);
    // Leaves the bus, as a KGlobalAccel that ends (its name loses its owner), holding nothing any more.
    void stop();
    // Comes back on a connection of its own (another unique name) with the same setup; empty when done.
    QString restart();

    // Each call in the order it came: "doRegister toggle-visibility", "setShortcut toggle-visibility
    // 0x4000042 6", "unregister toggle-visibility", "getComponent interview-tessary".
    const QStringList& calls() const;
    // The actionId lists of doRegister: component, action, their friendly names.
    const QList<QStringList>& registered() const;
    // The key each action of the component holds now.
    const QMap<QString, int>& held() const;

    // The signals are sent on our component's object, naming `component`.
    enum class From { service, stranger };
    void press(const QString& action, const QString& component = QStringLiteral("interview-tessary"),
        From from = From::service);
    void release(const QString& action, const QString& component = QStringLiteral("interview-tessary"),
        From from = From::service);
    // Returns once the bus has passed on every signal sent so far.
    void flush();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tessary::test
