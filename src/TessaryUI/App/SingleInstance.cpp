#include "TessaryUI/App/SingleInstance.h"

#include "Localization/Localizer.h"
#include "TessaryUI/App/ActionCommand.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr qsizetype maxPendingConnections = 8;

// A connection that sends more than the longest message is dropped at once.
qsizetype longestMessage()
{
    static const qsizetype longest = [] {
        qsizetype size = SingleInstance::reopenMessage.size();
        for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases)
            size = std::max(size, SingleInstance::actionMessage(action).size());
        return size;
    }();
    return longest;
}

// A folder of our own: a real folder (not a link), owned by `uid`, closed to everybody else.
bool isPrivateFolder(const QString& path, uint uid)
{
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One message to the socket at `path` and its answer. Plain calls with their own bounds: a full queue makes
// the connect wait (SO_SNDTIMEO bounds it), and only a refused connection or a missing socket means that
// nothing listens.
SingleInstance::Delivery exchange(
    const QString& path, const QByteArray& message, milliseconds connectLimit, milliseconds answerLimit)
{
    using Delivery = SingleInstance::Delivery;
    const QByteArray file = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(file.size()) >= sizeof address.sun_path)
        return Delivery::nobody;
    std::memcpy(address.sun_path, file.constData(), static_cast<std::size_t>(file.size()));
    const Descriptor socket { ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    if (socket.fd < 0)
        return Delivery::unanswered;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(connectLimit);
    const timeval limit { static_cast<time_t>(seconds.count()),
        static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(connectLimit - seconds).count()) };
    ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errno == ECONNREFUSED || errno == ENOENT ? Delivery::nobody : Delivery::unanswered;

    for (qsizetype sent = 0; sent < message.size();) {
        const ssize_t written = ::send(socket.fd, message.constData() + sent,
            static_cast<std::size_t>(message.size() - sent), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? Delivery::unanswered : Delivery::refused;
        sent += written;
    }

    const Clock::time_point deadline = Clock::now() + answerLimit;
    QByteArray answer;
    while (answer.size() < SingleInstance::takenAnswer.size()) {
        pollfd ready { socket.fd, POLLIN, 0 };
        const int polled = ::poll(&ready, 1, millisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return Delivery::unanswered;
        char bytes[8];
        const std::size_t wanted
            = std::min(sizeof bytes, static_cast<std::size_t>(SingleInstance::takenAnswer.size() - answer.size()));
        const ssize_t got = ::read(socket.fd, bytes, wanted);
        if (got < 0 && errno == EINTR)
            continue;
        // Closed or reset without an answer: the running instance let the connection go.
        if (got <= 0)
            return Delivery::refused;
        answer.append(bytes, got);
    }
    return answer == SingleInstance::takenAnswer ? Delivery::taken : Delivery::refused;
}

} // namespace

QByteArray SingleInstance::actionMessage(OverlayHotkeyAction action)
{
    return QByteArrayLiteral("action ") + ActionCommand::name(action).toLatin1() + '\n';
}

SingleInstance::SingleInstance(QString directory, SingleInstanceTiming timing, QObject* parent)
    : QObject(parent)
    , directory_(std::move(directory))
    , timing_(timing)
{
    if (directory_.isEmpty())
        directory_ = defaultDirectory().value_or(QString());
}

SingleInstance::~SingleInstance()
{
    pending_.clear();
    if (server_)
        server_->close();
}

std::optional<QString> SingleInstance::directoryFor(
    const QString& runtimeDir, const QString& tempDir, uint uid)
{
    // The runtime folder gets the same checks as our own: whoever could enter it could stand in for us.
    if (!runtimeDir.isEmpty() && QDir::isAbsolutePath(runtimeDir) && isPrivateFolder(runtimeDir, uid))
        return runtimeDir;
    const QString folder = QDir(tempDir).filePath(QStringLiteral("interview-tessary-%1").arg(uid));
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (!isPrivateFolder(folder, uid))
        return std::nullopt;
    return folder;
}

std::optional<QString> SingleInstance::defaultDirectory()
{
    return directoryFor(qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath(), ::getuid());
}

std::optional<QString> SingleInstance::socketPath() const
{
    if (directory_.isEmpty())
        return std::nullopt;
    return QDir(directory_).filePath(socketName);
}

bool SingleInstance::isListening() const
{
    return server_ && server_->isListening();
}

SingleInstance::Role SingleInstance::claim()
{
    const std::optional<QString> path = socketPath();
    if (!path)
        return Role::alone;
    // Two starts at the same moment: one listens, the other finds it.
    QLockFile lock(*path + QStringLiteral(".lock"));
    lock.tryLock(static_cast<int>(timing_.connect.count()));
    switch (send(*path, reopenMessage)) {
    case Delivery::taken:
        return Role::secondary;
    case Delivery::refused:
    case Delivery::unanswered:
        // Somebody holds the socket: taking it would make a second running instance.
        return Role::busy;
    case Delivery::nobody:
        break;
    }
    // Nothing listens: whatever is left there is the socket of an instance that has ended.
    QLocalServer::removeServer(*path);
    return listen(*path) ? Role::primary : Role::alone;
}

QString SingleInstance::busyLine()
{
    return Localizer::string(
        "Parlanta is running but did not answer: it is busy. Try again in a moment, or end it and start it again.");
}

SingleInstance::Delivery SingleInstance::requestAction(OverlayHotkeyAction action) const
{
    const std::optional<QString> path = socketPath();
    return path ? send(*path, actionMessage(action)) : Delivery::nobody;
}

SingleInstance::Delivery SingleInstance::send(const QString& path, const QByteArray& message) const
{
    return exchange(path, message, timing_.connect, timing_.answer);
}

bool SingleInstance::listen(const QString& path)
{
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path))
        return false;
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    server_ = std::move(server);
    return true;
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (pending_.size() >= maxPendingConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        pending_.insert(socket, {});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // A peer gone before its answer has told its user that nothing was done: nothing is.
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
        QTimer::singleShot(timing_.message, socket, [this, socket] { drop(socket); });
    }
}

void SingleInstance::read(QLocalSocket* socket)
{
    if (!pending_.contains(socket))
        return;
    QByteArray& bytes = pending_[socket];
    bytes += socket->read(longestMessage() + 1 - bytes.size());
    const qsizetype end = bytes.indexOf('\n');
    // One line and nothing after it.
    if (bytes.size() > longestMessage() || (end >= 0 && end != bytes.size() - 1)) {
        drop(socket);
        return;
    }
    if (end < 0)
        return;
    const QByteArray message = bytes;
    std::optional<OverlayHotkeyAction> action;
    for (const OverlayHotkeyAction known : OverlayHotkeyActions::allCases) {
        if (message == actionMessage(known))
            action = known;
    }
    if (!action && message != reopenMessage) {
        drop(socket);
        return;
    }
    pending_.remove(socket);
    socket->disconnect(this);
    socket->write(takenAnswer);
    // A peer that gave up is gone by now: the answer cannot be written, and what it asked is not done.
    const bool answered = socket->flush() && socket->bytesToWrite() == 0;
    socket->disconnectFromServer();
    socket->deleteLater();
    if (!answered)
        return;
    if (action)
        emit actionRequested(*action);
    else
        emit reopenRequested();
}

void SingleInstance::drop(QLocalSocket* socket)
{
    if (pending_.remove(socket) == 0)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace tessary
