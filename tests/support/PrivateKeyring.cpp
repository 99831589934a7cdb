#include "support/PrivateKeyring.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace tessary::test {

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.secrets");

// Whether the keyring owns its name on the bus at `address`.
bool answers(const QString& address)
{
    const QString name = QStringLiteral("private-keyring-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool owned = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (bus.isConnected() && bus.interface())
            owned = bus.interface()->isServiceRegistered(serviceName).value();
    }
    QDBusConnection::disconnectFromBus(name);
    return owned;
}

} // namespace

PrivateKeyring::~PrivateKeyring()
{
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000))
            daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    bus_.stop();
    if (savedAddress_)
        qputenv("DBUS_SESSION_BUS_ADDRESS", *savedAddress_);
}

QString PrivateKeyring::missing()
{
    if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
        return QStringLiteral("gnome-keyring-daemon is not installed (scripts/bootstrap test installs it)");
    return {};
}

bool PrivateKeyring::hasSecretTool()
{
    return !QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty();
}

QProcessEnvironment PrivateKeyring::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
    env.insert(QStringLiteral("HOME"), home_.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.filePath(QStringLiteral("runtime")));
    return env;
}

QString PrivateKeyring::start()
{
    if (const QString why = missing(); !why.isEmpty())
        return why;
    if (!home_.isValid())
        return QStringLiteral("no temporary folder");
    if (const QString why = bus_.start(); !why.isEmpty())
        return why;
    savedAddress_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().toUtf8());
    for (const char* folder : { "home", "data", "runtime" })
        QDir().mkpath(home_.filePath(QString::fromLatin1(folder)));
    QFile::setPermissions(
        home_.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // With the login keyring's password on its input it makes the keyring, unlocked, and serves it.
    daemon_.setProcessEnvironment(environment());
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon_.start(QStringLiteral("gnome-keyring-daemon"),
        { QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets") });
    if (!daemon_.waitForStarted(5000))
        return QStringLiteral("gnome-keyring-daemon did not start: ") + daemon_.errorString();
    // Without an event loop the bytes go out only when waited for.
    daemon_.write("test-keyring-password");
    daemon_.waitForBytesWritten(5000);
    daemon_.closeWriteChannel();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answers(bus_.address()) && std::chrono::steady_clock::now() < deadline
        && daemon_.state() == QProcess::Running)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!answers(bus_.address()))
        return QStringLiteral("the keyring daemon did not come up on the test's bus");
    return {};
}

QString PrivateKeyring::search(const QString& attribute, const QString& value) const
{
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("secret-tool"), { QStringLiteral("search"), QStringLiteral("--all"), attribute, value });
    if (!tool.waitForFinished(20000))
        return QStringLiteral("secret-tool did not finish");
    return QString::fromUtf8(tool.readAll());
}

bool PrivateKeyring::lockLogin() const
{
    const QString name = QStringLiteral("private-keyring-lock-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool locked = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(bus_.address(), name);
        if (bus.isConnected()) {
            QDBusMessage lock = QDBusMessage::createMethodCall(serviceName, QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
            lock << QVariant::fromValue(QList<QDBusObjectPath> {
                QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")) });
            locked = bus.call(lock, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return locked;
}

} // namespace tessary::test
