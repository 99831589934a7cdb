/*
 * Takes TCP connections itself, peeks at the upgrade request and logs it, then refuses it, leaves
 * it unanswered or hands the socket to a QWebSocketServer. Handed-over sockets come back through
 * onWebSocket(), which ties each one to its logged upgrade and gives it an index. That index is
 * shared by m_connections and m_messages, which grow together and do not shrink, so it stays valid
 * after a close. Incoming messages pass through onMessage(), which logs them and then plays the
 * queued actions and the script. Faults are produced on the TCP socket underneath, which
 * Connection keeps beside its QWebSocket.
 */
#include "support/StandinWebSocketServer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace tessary::test {

namespace {

// A status outside the table is sent with the phrase "Refused".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Refused";
    }
}

} // namespace

QByteArray StandinWebSocketServer::UpgradeRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

QStringList StandinWebSocketServer::UpgradeRequest::subprotocols() const
{
    // A client may repeat the header or list several names in one; both end up in one list in the
    // order offered. "a, b" followed by "c" gives a, b, c, and empty elements are skipped.
    QStringList out;
    for (const auto& h : headers) {
        if (h.first.compare("Sec-WebSocket-Protocol", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& p : h.second.split(',')) {
            if (const QByteArray t = p.trimmed(); !t.isEmpty())
                out.append(QString::fromLatin1(t));
        }
    }
    return out;
}

bool StandinWebSocketServer::Connection::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

// Does nothing when there is no socket, as do the other send and close calls here.
void StandinWebSocketServer::Connection::sendText(const QString& text)
{
    if (m_socket)
        m_socket->sendTextMessage(text);
}

void StandinWebSocketServer::Connection::sendBinary(const QByteArray& data)
{
    if (m_socket)
        m_socket->sendBinaryMessage(data);
}

void StandinWebSocketServer::Connection::close(QWebSocketProtocol::CloseCode code, const QString& reason)
{
    if (m_socket)
        m_socket->close(code, reason);
}

void StandinWebSocketServer::Connection::abort()
{
    // What was sent before still goes out; only the close handshake is skipped.
    if (m_tcp)
        m_tcp->flush();
    if (m_socket)
        m_socket->abort();
}

// Sends one text message of `size` letters "a" in frames of at most `frameSize` bytes, written
// straight to the TCP socket so that the whole message is never held in memory. It returns early
// and goes on from bytesWritten; anything else sent on this connection meanwhile could land inside
// a frame. A size of 150000 with frames of 65536 gives frames of 65536, 65536 and 18928 bytes.
void StandinWebSocketServer::Connection::streamText(qint64 size, qint64 frameSize)
{
    QTcpSocket* tcp = m_tcp;
    if (!tcp || size <= 0 || frameSize <= 0)
        return;
    struct Progress {
        qint64 sent = 0; // payload bytes
        qint64 frameLeft = 0; // of the frame being written
    };
    // Shared because the connected lambda is a copy of the one called directly below, and both
    // must advance the same counters.
    auto progress = std::make_shared<Progress>();
    const QByteArray filler(64 * 1024, 'a');
    const auto more = [tcp, progress, size, frameSize, filler] {
        Progress& p = *progress;
        // Stops at about 256 KiB of unsent data, so the pace follows the client's reading.
        while (tcp->state() == QAbstractSocket::ConnectedState && tcp->bytesToWrite() < 256 * 1024) {
            if (p.frameLeft == 0) {
                // Between frames with everything sent there is nothing left to do; later
                // bytesWritten signals end here as well.
                if (p.sent == size)
                    return;
                const qint64 n = std::min(frameSize, size - p.sent);
                // Unmasked, as a server sends: FIN and opcode (text first, continuation after), then the
                // length.
                QByteArray head;
                // For the 150000-byte example the first bytes are 0x01, 0x00 and 0x80. A message
                // that fits in one frame gets 0x81.
                head.append(char((p.sent + n == size ? 0x80 : 0x00) | (p.sent == 0 ? 0x1 : 0x0)));
                // Lengths below 126 fit in the second byte itself. 126 announces two length bytes
                // and 127 announces eight, high byte first: 300 becomes 126, 0x01, 0x2c.
                if (n < 126) {
                    head.append(char(n));
                } else if (n < 65536) {
                    head.append(char(126));
                    head.append(char(n >> 8)).append(char(n & 0xff));
                } else {
                    head.append(char(127));
                    for (int shift = 56; shift >= 0; shift -= 8)
                        head.append(char((n >> shift) & 0xff));
                }
                tcp->write(head);
                p.frameLeft = n;
                // Goes back to check the backlog and the connection before any payload is written.
                continue;
            }
            // Takes no more than the frame has left, so the next head starts exactly at the
            // frame's end.
            const qint64 k = std::min<qint64>(p.frameLeft, filler.size());
            tcp->write(filler.constData(), k);
            p.frameLeft -= k;
            p.sent += k;
        }
    };
    // The socket is both sender and context, so the lambda and its counters go away with it.
    QObject::connect(tcp, &QTcpSocket::bytesWritten, tcp, more);
    more();
}

void StandinWebSocketServer::Connection::stopReading()
{
    // Makes onMessage() ignore messages that were already on their way through Qt.
    m_reading = false;
    // Cutting the socket's readyRead leaves the frames unread in the kernel buffer, as a hung peer would.
    if (m_tcp)
        QObject::disconnect(m_tcp, &QTcpSocket::readyRead, nullptr, nullptr);
}

// Goes further than stopReading(): with Qt's buffer bound to one byte (zero would mean no limit),
// the kernel's buffer fills up and TCP flow control holds the client's sends back.
void StandinWebSocketServer::Connection::stopReceiving()
{
    stopReading();
    // Without a bound Qt keeps moving the kernel's bytes into the socket's own buffer, unread or not.
    if (m_tcp)
        m_tcp->setReadBufferSize(1);
}

StandinWebSocketServer::Action StandinWebSocketServer::Action::text(const QString& text)
{
    Action a;
    a.kind = Kind::Text;
    // Kept as UTF-8 in the same field as binary data; play() turns it back into a string.
    a.data = text.toUtf8();
    return a;
}

StandinWebSocketServer::Action StandinWebSocketServer::Action::binary(QByteArray data)
{
    Action a;
    a.kind = Kind::Binary;
    a.data = std::move(data);
    return a;
}

StandinWebSocketServer::Action StandinWebSocketServer::Action::close(QWebSocketProtocol::CloseCode code, QString reason)
{
    Action a;
    a.kind = Kind::Close;
    a.closeCode = code;
    a.closeReason = std::move(reason);
    return a;
}

StandinWebSocketServer::Action StandinWebSocketServer::Action::abort()
{
    Action a;
    a.kind = Kind::Abort;
    return a;
}

StandinWebSocketServer::Action StandinWebSocketServer::Action::stopReading()
{
    Action a;
    a.kind = Kind::StopReading;
    return a;
}

StandinWebSocketServer::Action StandinWebSocketServer::Action::stopReceiving()
{
    Action a;
    a.kind = Kind::StopReceiving;
    return a;
}

StandinWebSocketServer::StandinWebSocketServer(QObject* parent)
    : QObject(parent)
    , m_tcpServer(new QTcpServer(this))
    , m_wsServer(new QWebSocketServer(QStringLiteral("standin"), QWebSocketServer::NonSecureMode, this))
{
    // Only the TCP server is told to listen. The WebSocket server gets its sockets from
    // onUpgradeBytes(), which is what makes refusing and stalling possible.
    connect(m_tcpServer, &QTcpServer::newConnection, this, &StandinWebSocketServer::onNewTcpConnection);
    connect(m_wsServer, &QWebSocketServer::newConnection, this, &StandinWebSocketServer::onWebSocket);
}

StandinWebSocketServer::~StandinWebSocketServer()
{
    // Sockets may emit while they are torn down; nothing of ours should run then.
    for (const auto& c : std::as_const(m_connections)) {
        // The sockets are children and are deleted by the base class after the members are gone,
        // so a late disconnected signal would reach into a destroyed m_connections.
        if (c->m_socket)
            c->m_socket->disconnect(this);
    }
}

bool StandinWebSocketServer::listen()
{
    // Calling it again while listening keeps the port already chosen.
    return m_tcpServer->isListening() || m_tcpServer->listen(QHostAddress::LocalHost, 0);
}

quint16 StandinWebSocketServer::port() const
{
    return m_tcpServer->serverPort();
}

QUrl StandinWebSocketServer::url(const QString& pathAndQuery) const
{
    // A missing leading slash is added, so "chat?x=1" and "/chat?x=1" give the same address.
    const QString rest = pathAndQuery.startsWith(u'/') ? pathAndQuery : u'/' + pathAndQuery;
    return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port()).arg(rest));
}

void StandinWebSocketServer::refuseNextUpgrades(int count, int status, QList<Header> headers, QByteArray body)
{
    // Replaces an earlier refusal, including any count it had left. Refusals are used up before
    // stalls: with 2 refusals and 1 stall set, the third upgrade stalls and the fourth is
    // accepted.
    m_refusal = Refusal{count, status, std::move(headers), std::move(body)};
}

void StandinWebSocketServer::stallNextUpgrades(int count)
{
    // Sets the count rather than adding to it.
    m_stallRemaining = count;
}

void StandinWebSocketServer::setSupportedSubprotocols(const QStringList& protocols)
{
    m_wsServer->setSupportedSubprotocols(protocols);
}

void StandinWebSocketServer::queueOnConnect(Action action, std::chrono::milliseconds delay)
{
    // The list is not used up: each new connection plays it from the start.
    m_onConnect.append(Timed{std::move(action), delay});
}

void StandinWebSocketServer::queueAfterMessage(int n, Action action)
{
    // n counts a connection's messages from 1, so n = 1 plays after the message with index 0, and
    // a value below 1 does not match. The step applies to each connection separately.
    m_afterMessage.append({n, std::move(action)});
}

void StandinWebSocketServer::script(Script script)
{
    m_script = std::move(script);
}

QList<StandinWebSocketServer::UpgradeRequest> StandinWebSocketServer::upgradeRequests() const
{
    return m_upgrades;
}

QList<StandinWebSocketServer::Message> StandinWebSocketServer::messages(int connection) const
{
    if (connection < 0 || connection >= m_messages.size())
        return {};
    return m_messages[connection];
}

int StandinWebSocketServer::connectionCount() const
{
    // Counts the upgrades completed so far, closed connections included; refused and stalled ones
    // are not in it.
    return static_cast<int>(m_connections.size());
}

StandinWebSocketServer::Connection* StandinWebSocketServer::connection(int index)
{
    // An index not yet in use gives null, so a test can ask before the client has connected.
    if (index < 0 || index >= m_connections.size())
        return nullptr;
    return m_connections[index].get();
}

void StandinWebSocketServer::closeAllConnections(QWebSocketProtocol::CloseCode code)
{
    for (const auto& c : std::as_const(m_connections))
        c->close(code);
}

void StandinWebSocketServer::onNewTcpConnection()
{
    while (QTcpSocket* socket = m_tcpServer->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onUpgradeBytes(socket); });
        // Until the handover the socket has no other owner to clean it up, so it deletes itself
        // once disconnected.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

// Runs each time bytes arrive until the whole head is there. Since peeking consumes nothing, each
// call sees the head from its first byte.
void StandinWebSocketServer::onUpgradeBytes(QTcpSocket* socket)
{
    // Peek only: an accepted upgrade is replayed to the WebSocket server from the socket's buffer.
    const QByteArray head = socket->peek(socket->bytesAvailable());
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        // A head that has not ended after 64 KiB is cut off.
        if (head.size() > 64 * 1024)
            socket->abort();
        return;
    }
    // Keeps this function from running again for a socket already dealt with. The deleteLater
    // connection survives, because its receiver is the socket and not this object.
    socket->disconnect(this);

    UpgradeRequest request;
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // A request line that is too short leaves path and query empty, and the upgrade is still
    // logged.
    if (requestLine.size() >= 2) {
        const QUrl target = QUrl::fromEncoded("http://127.0.0.1" + requestLine[1]);
        request.path = target.path();
        request.query = QUrlQuery(target);
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (const qsizetype colon = line.indexOf(':'); colon > 0)
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // The position the request is about to take in m_upgrades. Each branch below appends it before
    // emitting upgradeReceived, so a slot can look it up.
    const int index = static_cast<int>(m_upgrades.size());

    // Checked ahead of the stall count, which is why refusals come first when both are set.
    if (m_refusal.remaining > 0) {
        --m_refusal.remaining;
        m_upgrades.append(std::move(request));
        socket->readAll();
        QByteArray out = "HTTP/1.1 " + QByteArray::number(m_refusal.status) + " " + reasonPhrase(m_refusal.status)
            + "\r\n";
        for (const auto& h : std::as_const(m_refusal.headers))
            out += h.first + ": " + h.second + "\r\n";
        // The length lets the client read the body in full before the connection closes.
        out += "Content-Length: " + QByteArray::number(m_refusal.body.size()) + "\r\nConnection: close\r\n\r\n";
        out += m_refusal.body;
        socket->write(out);
        // Closes after the pending reply is written; the disconnected signal then deletes the
        // socket.
        socket->disconnectFromHost();
        emit upgradeReceived(index);
        return;
    }
    if (m_stallRemaining > 0) {
        --m_stallRemaining;
        m_upgrades.append(std::move(request));
        // Silent; keep draining so the client's writes do not back up.
        connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        // The head is already buffered and would not raise readyRead by itself, so it is taken out
        // here. The socket then stays open until the client gives up.
        socket->readAll();
        emit upgradeReceived(index);
        return;
    }

    m_upgrades.append(std::move(request));
    // Must be recorded before the handover, because onWebSocket() searches this list. At the
    // signal below, the logged request is not yet marked as accepted.
    m_handedOver.append(Handover{socket->peerPort(), index, socket});
    emit upgradeReceived(index);
    // The WebSocket side takes over the socket's lifetime, so the self-deletion set up in
    // onNewTcpConnection() is withdrawn.
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    m_wsServer->handleConnection(socket);
}

void StandinWebSocketServer::onWebSocket()
{
    while (QWebSocket* ws = m_wsServer->nextPendingConnection()) {
        auto c = std::make_shared<Connection>();
        c->m_index = static_cast<int>(m_connections.size());
        c->m_socket = ws;
        for (qsizetype i = 0; i < m_handedOver.size(); ++i) {
            // A QWebSocket does not give out its TCP socket, so the client's port links the two.
            // The entry is removed once matched, which leaves the port free to match a later
            // connection.
            if (m_handedOver[i].port == ws->peerPort()) {
                m_upgrades[m_handedOver[i].upgrade].accepted = true;
                m_upgrades[m_handedOver[i].upgrade].connection = c->m_index;
                c->m_tcp = m_handedOver[i].tcp;
                m_handedOver.removeAt(i);
                break;
            }
        }
        const int index = c->m_index;
        // Both lists must have their entry before any signal or action below runs, as the handlers
        // look them up by index.
        m_connections.append(c);
        m_messages.append(QList<Message>());
        ws->setParent(this);

        connect(ws, &QWebSocket::textMessageReceived, this,
                [this, index](const QString& text) { onMessage(index, false, text.toUtf8()); });
        connect(ws, &QWebSocket::binaryMessageReceived, this,
                [this, index](const QByteArray& data) { onMessage(index, true, data); });
        // The close code and reason are stored before disconnected is emitted, so a slot can read
        // them from the connection.
        connect(ws, &QWebSocket::disconnected, this, [this, index, ws] {
            Connection& conn = *m_connections[index];
            conn.m_peerCloseCode = ws->closeCode();
            conn.m_peerCloseReason = ws->closeReason();
            emit disconnected(index);
        });

        emit connected(index);
        // Undelayed actions play here in queue order, after the connected slots. Delays all count
        // from this moment and do not add up: two actions with 100 ms each both play at about 100
        // ms.
        for (const Timed& t : std::as_const(m_onConnect)) {
            if (t.delay.count() > 0) {
                // The timer has the socket as its context, so a pending action is dropped when the
                // socket is destroyed.
                QTimer::singleShot(t.delay, Qt::PreciseTimer, ws, [this, index, action = t.action] {
                    play(*m_connections[index], action);
                });
            } else {
                play(*c, t.action);
            }
        }
    }
}

// The order is fixed: log, signal, matching queued steps, then the script. A script can therefore
// rely on the message being in messages() and on the steps having been played.
void StandinWebSocketServer::onMessage(int connection, bool binary, const QByteArray& data)
{
    Connection& c = *m_connections[connection];
    if (!c.m_reading)
        return; // frames already in Qt's buffer when the test stalled the connection
    QList<Message>& list = m_messages[connection];
    // The index is the list's size before the append, so a connection's first message gets 0.
    const Message message{connection, static_cast<int>(list.size()), binary, data};
    list.append(message);
    emit messageReceived(connection, message.index);
    for (const auto& step : std::as_const(m_afterMessage)) {
        if (step.first == message.index + 1)
            play(c, step.second);
    }
    if (m_script)
        m_script(c, message);
}

// Single point through which queued actions reach a connection, whether they were set for
// connecting or for after a message.
void StandinWebSocketServer::play(Connection& c, const Action& action)
{
    switch (action.kind) {
    case Action::Kind::Text: c.sendText(QString::fromUtf8(action.data)); break;
    case Action::Kind::Binary: c.sendBinary(action.data); break;
    case Action::Kind::Close: c.close(action.closeCode, action.closeReason); break;
    case Action::Kind::Abort: c.abort(); break;
    case Action::Kind::StopReading: c.stopReading(); break;
    case Action::Kind::StopReceiving: c.stopReceiving(); break;
    }
}

} // namespace tessary::test
