#pragma once

#include "support/PrivateSessionBus.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace tessary::test {

// A GNOME Keyring of the test's own on a private session bus, its login keyring made and unlocked with a
// password from the test, in a home, data and runtime folder of its own: nothing of the user's keyring is
// touched. While it runs, this process's DBUS_SESSION_BUS_ADDRESS names its bus. The keyring library keeps
// its session connection as long as anything of it lives, so one keyring serves a whole suite.
class PrivateKeyring {
public:
    PrivateKeyring() = default;
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Why the daemon cannot run here (not installed); empty when it can.
    static QString missing();
    // Empty once the keyring answers on its bus; otherwise why not.
    QString start();

    QString busAddress() const { return bus_.address(); }
    QString filePath(const QString& relative) const { return home_.filePath(relative); }
    // The environment of a program that uses this keyring (secret-tool, the daemon).
    QProcessEnvironment environment() const;
    // What `secret-tool search --all <attribute> <value>` prints, standard output and error together.
    QString search(const QString& attribute, const QString& value) const;
    static bool hasSecretTool();
    // Locks the login keyring through the service's Lock call; whether the service took it.
    bool lockLogin() const;

private:
    QTemporaryDir home_;
    PrivateSessionBus bus_;
    std::optional<QByteArray> savedAddress_;
    QProcess daemon_;
};

} // namespace tessary::test
