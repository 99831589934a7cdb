/*
 * Lets one process per user own a local socket, and lets later starts talk to it in single lines
 * of text. On the asking side, claim and requestAction connect with blocking system calls, send
 * one message and read the answers under time limits. On the serving side, accept takes
 * connections, read gathers and answers one line, and then reopenRequested is emitted or the
 * action is run; drop ends a connection that does not get that far. A connection sits in pending_
 * until its message is complete, and counts in answering_ while it waits for an action's result.
 */
#include "TessaryUI/App/SingleInstance.h"

#include "Localization/Localizer.h"
#include "Async/TaskHandle.h"
#include "TessaryUI/App/ActionCommand.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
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
    // Worked out once from the messages themselves, so an action with a longer name raises the
    // limit without a number to keep in step.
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
    // lstat looks at the path itself, so a symbolic link fails the folder test even when it leads
    // to a good folder. Mode 0700 leaves nothing under the mask 077, while 0750 leaves 050 and is
    // turned down.
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

// Closes its descriptor at the end of its life; -1 stands for none. It must not be copied, since
// both copies would close the same number, so sendTo fills a Sent by reference.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Never negative: poll takes a negative timeout as no limit at all, while 0 makes it look once and
// return.
int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connection to the socket at `path` with `message` sent. Plain calls with their own bounds: a full queue
// makes the connect wait (SO_SNDTIMEO bounds it), and only a refused connection or a missing socket means
// that nothing listens.
struct Sent {
    // Empty when the whole message was handed to the socket, which does not yet mean that anybody
    // read it.
    std::optional<SingleInstance::Delivery> failure;
    Descriptor socket { -1 };
};

void sendTo(Sent& sent, const QString& path, const QByteArray& message, milliseconds connectLimit)
{
    using Delivery = SingleInstance::Delivery;
    const QByteArray file = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path needs a zero byte after it, which the zeroed address supplies. With the 108 bytes
    // Linux has here, a path of 107 fits and one of 108 counts as nobody listening.
    if (static_cast<std::size_t>(file.size()) >= sizeof address.sun_path) {
        sent.failure = Delivery::nobody;
        return;
    }
    std::memcpy(address.sun_path, file.constData(), static_cast<std::size_t>(file.size()));
    sent.socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sent.socket.fd < 0) {
        sent.failure = Delivery::unanswered;
        return;
    }
    // The limit is split because the microseconds part must stay below a million: 1500 ms becomes
    // 1 s and 500000 µs. A limit of zero would mean waiting without bound.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(connectLimit);
    const timeval limit { static_cast<time_t>(seconds.count()),
        static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(connectLimit - seconds).count()) };
    ::setsockopt(sent.socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(sent.socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The distinction matters to claim, which removes the socket file on nobody; every other
        // error is therefore reported as somebody who did not answer.
        sent.failure = errno == ECONNREFUSED || errno == ENOENT ? Delivery::nobody : Delivery::unanswered;
        return;
    }
    // send may take just part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
    // process.
    for (qsizetype done = 0; done < message.size();) {
        const ssize_t written = ::send(sent.socket.fd, message.constData() + done,
            static_cast<std::size_t>(message.size() - done), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            sent.failure = errno == EAGAIN || errno == EWOULDBLOCK ? Delivery::unanswered : Delivery::refused;
            return;
        }
        done += written;
    }
}

// The answers' lines on one connection, read a byte at a time: a line never takes bytes of the next.
struct Line {
    enum class End { line, timeout, closed, tooLong } end = End::line;
    QByteArray text; // with its newline
};

Line readLine(int fd, milliseconds limit, qsizetype longest)
{
    // One deadline covers the whole line: a peer that sends a byte now and then does not win more
    // time.
    const Clock::time_point deadline = Clock::now() + limit;
    Line line;
    for (;;) {
        pollfd ready { fd, POLLIN, 0 };
        const int polled = ::poll(&ready, 1, millisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        // An error from poll other than an interruption ends up here too and is reported as a
        // timeout.
        if (polled <= 0) {
            line.end = Line::End::timeout;
            return line;
        }
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // Closed or reset without an answer: the running instance let the connection go.
        if (got <= 0) {
            line.end = Line::End::closed;
            return line;
        }
        line.text.append(byte);
        if (byte == '\n')
            return line;
        // Tested after the newline, so a line of exactly the longest size still counts. With a
        // limit of 22, "configuration-problem\n" is accepted, and 22 bytes without a newline are
        // too long.
        if (line.text.size() >= longest) {
            line.end = Line::End::tooLong;
            return line;
        }
    }
}

qsizetype longestAnswer()
{
    static const qsizetype longest = [] {
        qsizetype size = std::max(SingleInstance::takenAnswer.size(), SingleInstance::actionTakenAnswer.size());
        for (const ActionResult result : ActionResults::allCases)
            size = std::max(size, SingleInstance::resultAnswer(result).size());
        return size;
    }();
    return longest;
}

} // namespace

QByteArray SingleInstance::actionMessage(OverlayHotkeyAction action)
{
    return QByteArrayLiteral("action ") + ActionCommand::name(action).toLatin1() + '\n';
}

// These texts are what travels between processes, and resultOf searches them, so each must be
// distinct and end in its one newline. Changing one makes a running instance that uses the old
// text give an unknown answer.
QByteArray SingleInstance::resultAnswer(ActionResult result)
{
    switch (result) {
    case ActionResult::performed:
        return QByteArrayLiteral("performed\n");
    case ActionResult::starting:
        return QByteArrayLiteral("starting\n");
    case ActionResult::configurationProblem:
        return QByteArrayLiteral("configuration-problem\n");
    case ActionResult::signedOut:
        return QByteArrayLiteral("signed-out\n");
    case ActionResult::updateRequired:
        return QByteArrayLiteral("update-required\n");
    case ActionResult::noScreenAccess:
        return QByteArrayLiteral("no-screen-access\n");
    case ActionResult::hotkeysOff:
        return QByteArrayLiteral("hotkeys-off\n");
    case ActionResult::keptToShownPanel:
        return QByteArrayLiteral("kept-to-shown-panel\n");
    case ActionResult::noHotkey:
        return QByteArrayLiteral("no-hotkey\n");
    case ActionResult::recording:
        return QByteArrayLiteral("recording\n");
    case ActionResult::nothingToRemove:
        return QByteArrayLiteral("nothing-to-remove\n");
    case ActionResult::cancelled:
        return QByteArrayLiteral("cancelled\n");
    case ActionResult::failed:
        break;
    }
    return QByteArrayLiteral("failed\n");
}

std::optional<ActionResult> SingleInstance::resultOf(const QByteArray& answer)
{
    for (const ActionResult result : ActionResults::allCases) {
        if (answer == resultAnswer(result))
            return result;
    }
    return std::nullopt;
}

SingleInstance::SingleInstance(QString directory, SingleInstanceTiming timing, QObject* parent)
    : QObject(parent)
    , directory_(std::move(directory))
    , timing_(timing)
{
    // If no usable folder is found the directory stays empty; socketPath then gives nothing and
    // claim answers alone.
    if (directory_.isEmpty())
        directory_ = defaultDirectory().value_or(QString());
}

SingleInstance::~SingleInstance()
{
    // Emptied before the server closes, so a disconnect reported meanwhile finds nothing to drop.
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
    // A folder that already exists is no failure here, but it may be a link or belong to somebody
    // else, so the check below applies to old and new folders alike.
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
    Sent sent;
    sendTo(sent, *path, reopenMessage, timing_.connect);
    // Taken is provisional: without a send failure, the answer read below still decides.
    Delivery delivery = sent.failure.value_or(Delivery::taken);
    if (!sent.failure) {
        const Line answer = readLine(sent.socket.fd, timing_.answer, longestAnswer());
        if (answer.end == Line::End::timeout)
            delivery = Delivery::unanswered;
        else if (answer.end != Line::End::line || answer.text != takenAnswer)
            delivery = Delivery::refused;
    }
    switch (delivery) {
    case Delivery::taken:
        return Role::secondary;
    // The first two can arise here; the other two come from requestAction and are listed to
    // complete the switch.
    case Delivery::refused:
    case Delivery::unanswered:
    case Delivery::unknownAnswer:
    case Delivery::noResult:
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

SingleInstance::ActionReply SingleInstance::requestAction(OverlayHotkeyAction action) const
{
    const std::optional<QString> path = socketPath();
    if (!path)
        return { Delivery::nobody, std::nullopt };
    Sent sent;
    sendTo(sent, *path, actionMessage(action), timing_.connect);
    if (sent.failure)
        return { *sent.failure, std::nullopt };
    // Two lines are read from the same connection with different limits: by default 2 s to hear
    // that the action was taken, then 45 s for its result.
    const Line taken = readLine(sent.socket.fd, timing_.answer, longestAnswer());
    switch (taken.end) {
    case Line::End::timeout:
        return { Delivery::unanswered, std::nullopt };
    case Line::End::closed:
        return { Delivery::refused, std::nullopt };
    case Line::End::tooLong:
        return { Delivery::unknownAnswer, std::nullopt };
    case Line::End::line:
        break;
    }
    if (taken.text != actionTakenAnswer)
        return { Delivery::unknownAnswer, std::nullopt };
    const Line result = readLine(sent.socket.fd, timing_.result, longestAnswer());
    // From here on a lost connection is no longer a refusal: the action was taken and may still be
    // carried out, just without a result to show.
    if (result.end == Line::End::timeout || result.end == Line::End::closed)
        return { Delivery::noResult, std::nullopt };
    const std::optional<ActionResult> known = resultOf(result.text);
    if (result.end != Line::End::line || !known)
        return { Delivery::unknownAnswer, std::nullopt };
    return { Delivery::taken, known };
}

bool SingleInstance::listen(const QString& path)
{
    auto server = std::make_unique<QLocalServer>();
    // The option has to be set before listen, which creates the socket with the access it asks
    // for.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path))
        return false;
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    server_ = std::move(server);
    return true;
}

void SingleInstance::accept()
{
    // Takes every connection that is waiting, not just one for each signal.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Both kinds share the limit: with 5 unread and 3 waiting for a result, the next one is
        // aborted, and its sender sees a refusal.
        if (pending_.size() + answering_ >= maxPendingConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        pending_.insert(socket, {});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // A peer gone before its answer has told its user that nothing was done: nothing is.
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
        // The timer is never cancelled. It goes with the socket, and if the message was handled in
        // time, drop no longer finds the socket in pending_ and does nothing.
        QTimer::singleShot(timing_.message, socket, [this, socket] { drop(socket); });
    }
}

void SingleInstance::read(QLocalSocket* socket)
{
    if (!pending_.contains(socket))
        return;
    QByteArray& bytes = pending_[socket];
    // Asks for at most one byte beyond the limit, enough to notice an overlong message without
    // storing more. With a limit of 25 and 10 bytes held, up to 16 more are read.
    bytes += socket->read(longestMessage() + 1 - bytes.size());
    const qsizetype end = bytes.indexOf('\n');
    // One line and nothing after it.
    if (bytes.size() > longestMessage() || (end >= 0 && end != bytes.size() - 1)) {
        // "reopen\nx" ends here: its newline is at 6 but its last byte at 7.
        drop(socket);
        return;
    }
    // An incomplete line stays in pending_ until more bytes arrive or the timer drops it.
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
    // Out of pending_ the socket is beyond the reach of drop, and `bytes`, which refers to the
    // removed entry, must not be used from here on. The next line also takes off the read and
    // disconnect handlers, so answerAction can attach its own.
    pending_.remove(socket);
    socket->disconnect(this);
    socket->write(action ? actionTakenAnswer : takenAnswer);
    // A peer that gave up is gone by now: the answer cannot be written, and what it asked is not done.
    const bool answered = socket->flush() && socket->bytesToWrite() == 0;
    // A reopen needs nothing more from the connection, while an answered action keeps it open for
    // the second line.
    if (!answered || !action) {
        socket->disconnectFromServer();
        socket->deleteLater();
    }
    if (!answered)
        return;
    if (action)
        answerAction(socket, *action);
    else
        emit reopenRequested();
}

void SingleInstance::answerAction(QLocalSocket* socket, OverlayHotkeyAction action)
{
    ++answering_;
    // The place is given back when the socket is destroyed rather than when the result is written,
    // so each way a connection can end lowers the count once.
    connect(socket, &QObject::destroyed, this, [this] { --answering_; });
    // A peer that stops waiting takes only the result with it: the action goes on.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Aborting leads through disconnected to deletion and so frees the place; the action itself is
    // not stopped.
    QTimer::singleShot(timing_.result, socket, [socket] { socket->abort(); });
    // The performer is copied, so setting another one does not disturb an action under way.
    auto perform = [performer = performer_, peer = QPointer<QLocalSocket>(socket), action]() -> QCoro::Task<> {
        ActionResult result = ActionResult::starting;
        if (performer) {
            try {
                result = co_await performer(action);
            } catch (...) {
                // An exception becomes a result, so the waiting peer still gets its second line.
                result = ActionResult::failed;
            }
        }
        if (!peer)
            co_return;
        peer->write(resultAnswer(result));
        peer->flush();
        // Bytes not yet sent go out before the connection closes, which abort would not wait for.
        peer->disconnectFromServer();
        peer->deleteLater();
    };
    // A coroutine lambda's captures live in the lambda object and not in the coroutine, so the
    // callable itself is handed over.
    async::spawn(this, std::move(perform));
}

void SingleInstance::drop(QLocalSocket* socket)
{
    // The timer, a disconnect and read can all ask for the same socket to be dropped; the first
    // removal wins and later calls return here.
    if (pending_.remove(socket) == 0)
        return;
    // Handlers come off before the abort, which may itself report a disconnect and lead back into
    // this method.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace tessary
