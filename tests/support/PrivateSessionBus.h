#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace tessary::test {

// Copies the bus's configuration to `target`, readable by every account: the daemon may run as another
// account than the test, which cannot always read the checkout (root's home is 0700). Whether it did.
bool copyPrivateBusConfig(const QString& target);
// The dbus-daemon arguments of a bus like PrivateSessionBus's on `socket` with the configuration copied to
// `config`, for a daemon that a launcher of its own starts (the sound server's, as another account).
QStringList privateBusArguments(const QString& socket, const QString& config);
// Waits until that daemon accepts a connection on its socket; empty once it does, otherwise why not (with
// what the daemon wrote to `log`).
QString waitForPrivateBus(const QString& socket, const QString& log);
// Whether a server listens on the Unix socket at `path`: its file appears at the server's bind(), before
// it listens, and a client that connects in between is refused.
bool socketAccepts(const QString& path);

// A session bus of the test's own: a dbus-daemon on a socket in a private folder, with a configuration
// that activates no services, so nothing of the user's desktop starts on it or answers there. Services
// the test starts on it (launch) and the daemon die with the test process, also when it crashes.
class PrivateSessionBus {
public:
    ~PrivateSessionBus() { stop(); }

    // Empty when the bus answers; otherwise why it did not come up.
    QString start();
    void stop();

    // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS or QDBusConnection::connectToBus.
    QString address() const { return address_; }
    QString filePath(const QString& name) const { return dir_.filePath(name); }

    // Starts `program` as a client of this bus (stopped before the bus); empty when it runs. `env` is
    // added to the test's environment, whose session bus is replaced with this one.
    QString launch(const QString& program, const QStringList& args = {}, const QProcessEnvironment& env = {});

private:
    QTemporaryDir dir_;
    QString address_;
    std::unique_ptr<QProcess> daemon_;
    std::vector<std::unique_ptr<QProcess>> clients_;
};

} // namespace tessary::test
