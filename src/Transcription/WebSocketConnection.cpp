#include "Transcription/WebSocketConnection.h"

#include "Async/Cancelled.h"
#include "Async/OneShot.h"
#include "Async/QtCompat.h"
#include "Core/AppVersion.h"
#include "Core/DiagnosticLog.h"

#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <deque>
#include <map>
#include <mutex>
#include <variant>

namespace tessary {

namespace {

using ReceiveResult = std::variant<WebSocketMessage, STTFailure>;

// The longest message and frame taken from a provider: their results are a few KB, and Qt would otherwise
// hold up to 2 GiB of one message before handing it over. Past either, Qt closes with "too much data".
constexpr qint64 kMaxMessageBytes = 1024 * 1024;
constexpr qint64 kMaxFrameBytes = 1024 * 1024;
// Messages received and not yet taken, by size: the reader takes each at once, so only a flood fills this.
constexpr qint64 kMaxInboxBytes = 8 * 1024 * 1024;

qint64 sizeOf(const WebSocketMessage& message)
{
    return message.kind == WebSocketMessage::Kind::data ? message.data.size()
                                                        : message.text.size() * qint64(sizeof(QChar));
}

void log(const QString& text)
{
    DiagnosticLog::write(QStringLiteral("[stt] ") + text);
}

} // namespace

struct WebSocketConnection::State {
    QNetworkRequest request;
    bool backend = false;
    qint64 maxUnsentBytes = 0;
    QWebSocket* socket = nullptr; // owned; lives on the thread that created the connection
    QTimer* handshakeTimer = nullptr; // child of socket

    // nothing: the socket opened; a failure: the handshake's outcome. The first outcome wins.
    async::OneShot<std::optional<STTFailure>> handshake;

    std::mutex lock; // guards everything below; never held while a waiter is woken or Qt is called
    bool closed = false;
    bool opened = false;
    bool started = false;
    quint64 nextID = 0;
    std::map<quint64, async::OneShot<ReceiveResult>> pending;
    std::deque<WebSocketMessage> inbox;
    qint64 inboxBytes = 0;
    bool overflowed = false; // the peer passed a bound: nothing more is taken
    std::optional<STTFailure> ended; // the open connection broke

    ~State()
    {
        if (!socket)
            return;
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        if (QThread::currentThread() == socket->thread()) {
            socket->abort();
            delete socket;
        } else {
            socket->deleteLater();
        }
    }

    // Runs `f` on the socket's thread: at once when already there.
    template<class F>
    void onSocketThread(F f)
    {
        if (QThread::currentThread() == socket->thread())
            f();
        else
            QMetaObject::invokeMethod(socket, std::move(f), Qt::QueuedConnection);
    }

    void deliver(WebSocketMessage message)
    {
        std::optional<async::OneShot<ReceiveResult>> waiter;
        {
            std::lock_guard guard(lock);
            if (closed || overflowed)
                return;
            if (!pending.empty()) {
                waiter = pending.begin()->second;
                pending.erase(pending.begin());
            } else if (inboxBytes + sizeOf(message) <= kMaxInboxBytes) {
                inboxBytes += sizeOf(message);
                inbox.push_back(std::move(message));
                return;
            }
        }
        if (!waiter) {
            overflow();
            return;
        }
        waiter->fire(std::move(message));
    }

    // The peer sent more than the bounds allow: what waits is dropped and the connection is cut.
    void overflow()
    {
        {
            std::lock_guard guard(lock);
            if (overflowed)
                return;
            overflowed = true;
            std::deque<WebSocketMessage>().swap(inbox);
            inboxBytes = 0;
        }
        cutOff(STTFailure::invalid());
    }

    // Fails everything pending and drops the connection.
    void cutOff(const STTFailure& failure)
    {
        breakOff(failure);
        // Not inside the socket's own signal: it may be reading a frame.
        QWebSocket* s = socket;
        QMetaObject::invokeMethod(
            s, [s] { s->abort(); }, Qt::QueuedConnection);
    }

    // Qt closes with "too much data" when a message or a frame passes its bounds; a peer may close so too,
    // refusing one of ours, which is as much a refusal.
    void onAboutToClose()
    {
        {
            std::lock_guard guard(lock);
            if (closed || !opened)
                return;
        }
        if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
            overflow();
    }

    void breakOff(const STTFailure& failure)
    {
        std::map<quint64, async::OneShot<ReceiveResult>> waiters;
        {
            std::lock_guard guard(lock);
            if (!ended)
                ended = failure;
            waiters.swap(pending);
        }
        for (auto& [id, waiter] : waiters)
            waiter.fire(*ended);
    }

    void onError(QAbstractSocket::SocketError error)
    {
        bool wasOpen = false;
        {
            std::lock_guard guard(lock);
            wasOpen = opened;
        }
        if (!wasOpen) {
            // Mapping a 426 posts a notification: map only when this is the handshake's first outcome.
            if (handshake.isFired())
                return;
            handshakeTimer->stop();
            handshake.fire(WebSocketConnection::failure(upgradeStatus(socket->errorString()), error, backend));
            return;
        }
        breakOff(WebSocketConnection::failure(std::nullopt, error, backend));
    }

    void onDisconnected()
    {
        handshakeTimer->stop();
        handshake.fire(STTFailure::network());
        breakOff(STTFailure::network());
    }

    void onConnected()
    {
        handshakeTimer->stop();
        {
            std::lock_guard guard(lock);
            if (closed)
                return;
            opened = true;
        }
        handshake.fire(std::nullopt);
    }

    void onHandshakeTimeout()
    {
        {
            std::lock_guard guard(lock);
            if (opened)
                return;
        }
        handshake.fire(STTFailure::timeout());
        socket->abort();
    }
};

WebSocketConnection::WebSocketConnection(QNetworkRequest request, bool backendStatuses, qint64 maxUnsentBytes)
    : state_(std::make_shared<State>())
{
    state_->backend = backendStatuses;
    state_->maxUnsentBytes = maxUnsentBytes;
    if (backendStatuses)
        request.setRawHeader(AppVersion::headerName, AppVersion::current().toUtf8());
    state_->request = std::move(request);

    auto* socket = new QWebSocket();
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
    state_->socket = socket;
    state_->handshakeTimer = new QTimer(socket);
    state_->handshakeTimer->setSingleShot(true);
    state_->handshakeTimer->setTimerType(Qt::PreciseTimer);

    // The socket lives no longer than the state, so the raw pointer is safe in its own connections.
    State* s = state_.get();
    QObject::connect(socket, &QWebSocket::connected, socket, [s] { s->onConnected(); });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [s] { s->onDisconnected(); });
    QObject::connect(socket, &QWebSocket::aboutToClose, socket, [s] { s->onAboutToClose(); });
    QObject::connect(socket, async::errorSignal<QWebSocket>(), socket,
        [s](QAbstractSocket::SocketError e) { s->onError(e); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [s](const QString& text) { s->deliver(WebSocketMessage::makeText(text)); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                     [s](const QByteArray& data) { s->deliver(WebSocketMessage::makeData(data)); });
    QObject::connect(state_->handshakeTimer, &QTimer::timeout, socket, [s] { s->onHandshakeTimeout(); });
}

WebSocketConnection::~WebSocketConnection()
{
    close(QWebSocketProtocol::CloseCodeGoingAway);
}

QNetworkRequest WebSocketConnection::request() const
{
    return state_->request;
}

QCoro::Task<void> WebSocketConnection::open(std::stop_token stop)
{
    if (stop.stop_requested())
        throw async::Cancelled();
    log(QStringLiteral("ws.open: enter"));
    std::shared_ptr<State> s = state_;
    bool start = false;
    {
        std::lock_guard guard(s->lock);
        start = !s->closed && !s->started;
        s->started = true;
    }
    if (start) {
        const int limit = s->request.transferTimeout();
        if (limit > 0)
            s->handshakeTimer->start(limit);
        s->socket->open(s->request);
    }
    std::optional<std::optional<STTFailure>> outcome = co_await s->handshake.wait();
    if (!outcome || *outcome) {
        STTFailure failure = outcome ? **outcome : STTFailure::network();
        if (!outcome)
            log(QStringLiteral("ws.open: handshake stream closed without a result"));
        log(QStringLiteral("ws.open: error ") + describeSTTError(failure));
        throw failure;
    }
    log(QStringLiteral("ws.open: exit, connection open"));
}

QCoro::Task<void> WebSocketConnection::send(WebSocketMessage message, std::stop_token stop)
{
    if (stop.stop_requested())
        throw async::Cancelled();
    std::shared_ptr<State> s = state_;
    bool usable = false;
    {
        std::lock_guard guard(s->lock);
        usable = !s->closed && s->opened && !s->ended;
    }
    bool sent = false;
    if (usable && s->socket->state() == QAbstractSocket::ConnectedState) {
        // QWebSocket queues the frames and gives the payload bytes it took: 0 when it is not connected.
        qint64 expected = 0;
        qint64 written = 0;
        switch (message.kind) {
        case WebSocketMessage::Kind::text: {
            const QByteArray utf8 = message.text.toUtf8();
            expected = utf8.size();
            written = s->socket->sendTextMessage(message.text);
            break;
        }
        case WebSocketMessage::Kind::data:
            expected = message.data.size();
            written = s->socket->sendBinaryMessage(message.data);
            break;
        case WebSocketMessage::Kind::other:
            expected = -1;
            break;
        }
        sent = written == expected;
        // A peer that stops reading while it still sends now and then stays within the idle limit: only
        // what waits here, unsent, shows it.
        const qint64 unsent = s->socket->bytesToWrite();
        if (sent && unsent > s->maxUnsentBytes) {
            log(QStringLiteral("ws.send: %1 bytes unsent, past the bound of %2: the peer is not reading")
                    .arg(unsent)
                    .arg(s->maxUnsentBytes));
            s->cutOff(STTFailure::network());
            sent = false;
        }
    }
    if (!sent) {
        STTFailure failure = STTFailure::network();
        log(QStringLiteral("ws.send: error ") + describeSTTError(failure));
        throw failure;
    }
    co_return;
}

QCoro::Task<WebSocketMessage> WebSocketConnection::receive(std::stop_token stop)
{
    if (stop.stop_requested())
        throw async::Cancelled();
    std::shared_ptr<State> s = state_;
    std::optional<async::OneShot<ReceiveResult>> waiter;
    std::optional<ReceiveResult> ready;
    {
        std::lock_guard guard(s->lock);
        if (s->closed || !s->started) {
            ready = STTFailure::network();
        } else if (!s->inbox.empty()) {
            ready = std::move(s->inbox.front());
            s->inbox.pop_front();
            s->inboxBytes -= sizeOf(std::get<WebSocketMessage>(*ready));
        } else if (s->ended) {
            ready = *s->ended;
        } else {
            waiter.emplace();
            s->pending.emplace(s->nextID++, *waiter);
        }
    }
    if (!ready) {
        std::optional<ReceiveResult> woken = co_await waiter->wait();
        ready = woken ? std::move(*woken) : ReceiveResult(STTFailure::network());
    }
    if (auto* failure = std::get_if<STTFailure>(&*ready)) {
        log(QStringLiteral("ws.receive: error ") + describeSTTError(*failure));
        throw *failure;
    }
    co_return std::get<WebSocketMessage>(std::move(*ready));
}

void WebSocketConnection::close(QWebSocketProtocol::CloseCode code)
{
    std::shared_ptr<State> s = state_;
    std::map<quint64, async::OneShot<ReceiveResult>> waiters;
    bool wasClosed = false;
    {
        std::lock_guard guard(s->lock);
        wasClosed = s->closed;
        s->closed = true;
        waiters.swap(s->pending);
        s->inbox.clear();
        s->inboxBytes = 0;
    }
    if (wasClosed)
        return;
    log(QStringLiteral("ws.close: code %1, pending operations %2").arg(static_cast<int>(code)).arg(waiters.size()));
    s->onSocketThread([s, code] {
        s->handshakeTimer->stop();
        if (s->socket->state() == QAbstractSocket::ConnectedState)
            s->socket->close(code);
        else
            s->socket->abort();
    });
    s->handshake.fire(STTFailure::network());
    for (auto& [id, waiter] : waiters)
        waiter.fire(STTFailure::network());
}

std::optional<int> WebSocketConnection::upgradeStatus(const QString& errorText)
{
    static const QRegularExpression unhandled(QStringLiteral("Unhandled http status code: (\\d{3})\\b"));
    const QRegularExpressionMatch match = unhandled.match(errorText);
    if (match.hasMatch())
        return match.captured(1).toInt();
    // Qt words its two 400 answers without the number.
    if (errorText.contains(QStringLiteral("processHandshake: Unknown error condition encountered"))
        || errorText.contains(QStringLiteral("Server requests a version that we don't support")))
        return 400;
    // From Qt 6.8 a 401 is an authentication it could not make: a challenge it has no method for, or one
    // it has but no credentials.
    if (errorText.contains(QStringLiteral("Unsupported WWW-Authenticate challenge"))
        || errorText.contains(QStringLiteral("Host requires authentication")))
        return 401;
    return std::nullopt;
}

std::optional<STTFailure> WebSocketConnection::httpFailure(std::optional<int> status, bool backend)
{
    if (!status)
        return std::nullopt;
    if (backend) {
        // The response headers are out of reach, so no "Retry-After" is ever seen.
        if (auto mapped = BackendFailure::http(*status, std::nullopt, std::nullopt, std::nullopt)) {
            if (mapped->kind() == BackendFailure::Kind::signInRequired)
                return STTFailure::authorization();
            return STTFailure::backend(*mapped);
        }
    }
    switch (*status) {
    case 400:
    case 404:
    case 405:
    case 415:
    case 422:
        return STTFailure::invalid();
    case 401:
    case 403:
        return STTFailure::authorization();
    default:
        return std::nullopt;
    }
}

STTFailure WebSocketConnection::failure(std::optional<int> status, std::optional<QAbstractSocket::SocketError> error,
                                        bool backend)
{
    if (auto mapped = httpFailure(status, backend))
        return *mapped;
    if (error == QAbstractSocket::SocketTimeoutError)
        return STTFailure::timeout();
    return STTFailure::network();
}

} // namespace tessary
