#include "TessaryUI/App/SingleInstance.h"

#include "TessaryUI/App/ActionCommand.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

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

} // namespace

QByteArray SingleInstance::actionMessage(OverlayHotkeyAction action)
{
    return QByteArrayLiteral("action ") + ActionCommand::name(action).toLatin1();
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
    if (send(*path, reopenMessage))
        return Role::secondary;
    // Nobody answers: whatever is left there is the socket of an instance that has ended.
    QLocalServer::removeServer(*path);
    return listen(*path) ? Role::primary : Role::alone;
}

bool SingleInstance::requestAction(OverlayHotkeyAction action) const
{
    const std::optional<QString> path = socketPath();
    return path && send(*path, actionMessage(action));
}

bool SingleInstance::send(const QString& path, const QByteArray& message) const
{
    QLocalSocket socket;
    socket.connectToServer(path);
    const int limit = static_cast<int>(timing_.connect.count());
    if (!socket.waitForConnected(limit))
        return false;
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(limit))
            return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(limit);
    return true;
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
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!pending_.contains(socket))
                return;
            QByteArray& bytes = pending_[socket];
            bytes += socket->read(longestMessage() + 1 - bytes.size());
            if (bytes.size() > longestMessage())
                drop(socket);
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            if (!pending_.contains(socket))
                return;
            const QByteArray bytes = pending_.value(socket) + socket->read(longestMessage() + 1);
            drop(socket);
            received(bytes);
        });
        QTimer::singleShot(timing_.message, socket, [this, socket] { drop(socket); });
    }
}

void SingleInstance::received(const QByteArray& message)
{
    if (message == reopenMessage) {
        emit reopenRequested();
        return;
    }
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        if (message == actionMessage(action)) {
            emit actionRequested(action);
            return;
        }
    }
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
