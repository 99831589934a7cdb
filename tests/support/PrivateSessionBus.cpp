#include "PrivateSessionBus.h"

#include <QFile>
#include <QStandardPaths>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

namespace tessary::test {

namespace {

std::unique_ptr<QProcess> startProcess(const QString& program, const QStringList& args,
    const QProcessEnvironment& env, const QString& errorFile, QString* failure)
{
    if (QStandardPaths::findExecutable(program).isEmpty()) {
        *failure = program + QStringLiteral(" is not installed (scripts/bootstrap test installs it)");
        return nullptr;
    }
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->setStandardErrorFile(errorFile);
    // A daemon that outlived a crashed run would hold the runner's output pipe open.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start(program, args);
    if (!process->waitForStarted(5000)) {
        *failure = program + QStringLiteral(" did not start: ") + process->errorString();
        return nullptr;
    }
    return process;
}

void end(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000))
        process.kill();
    process.waitForFinished(3000);
}

} // namespace

bool copyPrivateBusConfig(const QString& target)
{
    QFile::remove(target);
    return QFile::copy(QStringLiteral(TESSARY_TEST_SUPPORT_DIR "/soundserver/session-bus.conf"), target)
        && QFile::setPermissions(
            target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
}

QStringList privateBusArguments(const QString& socket, const QString& config)
{
    return { QStringLiteral("--config-file=") + config, QStringLiteral("--address=unix:path=") + socket,
        QStringLiteral("--nofork"), QStringLiteral("--nopidfile") };
}

bool socketAccepts(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address {};
    if (name.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return accepted;
}

QString waitForPrivateBus(const QString& socket, const QString& log)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!socketAccepts(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (socketAccepts(socket))
        return {};
    QFile errors(log);
    return QStringLiteral("the test's session bus did not come up: ")
        + (errors.open(QIODevice::ReadOnly) ? QString::fromUtf8(errors.readAll()).trimmed() : QString());
}

QString PrivateSessionBus::start()
{
    if (!dir_.isValid())
        return QStringLiteral("no temporary folder");
    const QString socket = dir_.filePath(QStringLiteral("bus"));
    address_ = QStringLiteral("unix:path=") + socket;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // It says on every start that it cannot raise its file limit.
    const QString log = dir_.filePath(QStringLiteral("bus.log"));
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    if (!copyPrivateBusConfig(config))
        return QStringLiteral("cannot write the session bus's configuration");
    QString failure;
    daemon_ = startProcess(
        QStringLiteral("dbus-daemon"), privateBusArguments(socket, config), env, log, &failure);
    if (!daemon_)
        return failure;
    return waitForPrivateBus(socket, log);
}

QString PrivateSessionBus::launch(
    const QString& program, const QStringList& args, const QProcessEnvironment& env)
{
    if (!daemon_)
        return QStringLiteral("the bus is not running");
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    all.insert(env);
    all.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    QString failure;
    auto process = startProcess(
        program, args, all, dir_.filePath(QStringLiteral("client-%1.log").arg(clients_.size())), &failure);
    if (!process)
        return failure;
    clients_.push_back(std::move(process));
    return {};
}

void PrivateSessionBus::stop()
{
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it)
        end(**it);
    clients_.clear();
    if (daemon_)
        end(*daemon_);
    daemon_.reset();
}

} // namespace tessary::test
