#pragma once

// A WebSocket server on 127.0.0.1 for network tests. It reads each upgrade request itself (so tests can
// check the path, query and headers, e.g. Authorization), can refuse it with any HTTP reply, and otherwise
// hands the socket to a QWebSocketServer. Accepted connections record every message and play scripted
// replies; a test can also send, close, abort or stall a connection directly.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocketProtocol>
#include <chrono>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace tessary::test {

class StandinWebSocketServer : public QObject {
    Q_OBJECT

public:
    using Header = QPair<QByteArray, QByteArray>;

    struct UpgradeRequest {
        QString path;
        QUrlQuery query;
        QList<Header> headers;
        bool accepted = false;  // false when refused or stalled
        int connection = -1;    // index of the accepted connection, -1 otherwise

        QByteArray header(const QByteArray& name) const; // case-insensitive
        QStringList subprotocols() const;                // from Sec-WebSocket-Protocol
    };

    struct Message {
        int connection = -1;
        int index = -1; // within its connection
        bool binary = false;
        QByteArray data; // UTF-8 for text

        QString text() const { return QString::fromUtf8(data); }
    };

    // One accepted connection; owned by the server and valid while the server lives.
    class Connection {
    public:
        int index() const { return m_index; }
        bool isOpen() const;

        void sendText(const QString& text);
        void sendBinary(const QByteArray& data);
        void close(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal,
                   const QString& reason = {});
        void abort();       // drop TCP without a close frame
        void stopReading(); // stall: no more frames are read (no pongs, no close handshake)
        // Stall down to TCP: no byte more is taken off the socket, so the kernel's buffers fill and the
        // client's writes back up, as with a peer whose process hangs. Sending still works.
        void stopReceiving();
        // One text message of `size` bytes ("a" repeated) in frames of at most `frameSize` payload bytes,
        // written as the client reads, so that the server never holds it whole.
        void streamText(qint64 size, qint64 frameSize);

        // What the client sent in its close frame, once disconnected.
        QWebSocketProtocol::CloseCode peerCloseCode() const { return m_peerCloseCode; }
        QString peerCloseReason() const { return m_peerCloseReason; }

    private:
        friend class StandinWebSocketServer;
        int m_index = -1;
        QPointer<QWebSocket> m_socket;
        QPointer<QTcpSocket> m_tcp;
        bool m_reading = true;
        QWebSocketProtocol::CloseCode m_peerCloseCode = QWebSocketProtocol::CloseCodeNormal;
        QString m_peerCloseReason;
    };

    // A scripted step, played on every accepted connection.
    struct Action {
        enum class Kind { Text, Binary, Close, Abort, StopReading, StopReceiving };
        Kind kind = Kind::Text;
        QByteArray data;
        QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodeNormal;
        QString closeReason;

        static Action text(const QString& text);
        static Action binary(QByteArray data);
        static Action close(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal,
                            QString reason = {});
        static Action abort();
        static Action stopReading();
        static Action stopReceiving();
    };

    using Script = std::function<void(Connection&, const Message&)>;

    explicit StandinWebSocketServer(QObject* parent = nullptr);
    ~StandinWebSocketServer() override;

    bool listen(); // 127.0.0.1, a free port
    quint16 port() const;
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;

    // The next `count` upgrades get this HTTP reply and the connection is closed.
    void refuseNextUpgrades(int count, int status, QList<Header> headers = {}, QByteArray body = {});
    // The next `count` upgrades are read and never answered.
    void stallNextUpgrades(int count);
    // Subprotocols the server agrees to (the first one the client offers that is listed here).
    void setSupportedSubprotocols(const QStringList& protocols);

    // Played on each accepted connection: right after it opens (after `delay`), or after its nth message
    // (1-based), in the order queued. The script runs on every message, after the queued actions.
    void queueOnConnect(Action action, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void queueAfterMessage(int n, Action action);
    void script(Script script);

    QList<UpgradeRequest> upgradeRequests() const;
    QList<Message> messages(int connection) const;
    int connectionCount() const;            // accepted WebSocket connections
    Connection* connection(int index);      // nullptr when out of range
    void closeAllConnections(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal);

signals:
    void upgradeReceived(int index);
    void connected(int index);
    void messageReceived(int connection, int index);
    void disconnected(int index);

private:
    struct Refusal {
        int remaining = 0;
        int status = 0;
        QList<Header> headers;
        QByteArray body;
    };
    struct Timed {
        Action action;
        std::chrono::milliseconds delay;
    };

    void onNewTcpConnection();
    void onUpgradeBytes(QTcpSocket* socket);
    void onWebSocket();
    void onMessage(int connection, bool binary, const QByteArray& data);
    void play(Connection& c, const Action& action);

    QTcpServer* m_tcpServer = nullptr;
    QWebSocketServer* m_wsServer = nullptr;
    Refusal m_refusal;
    int m_stallRemaining = 0;
    QList<Timed> m_onConnect;
    QList<QPair<int, Action>> m_afterMessage;
    Script m_script;
    QList<UpgradeRequest> m_upgrades;
    QList<std::shared_ptr<Connection>> m_connections;
    QList<QList<Message>> m_messages;
    // Sockets handed to the WebSocket server, by client port, to pair each finished handshake with its request.
    struct Handover {
        quint16 port = 0;
        int upgrade = -1;
        QPointer<QTcpSocket> tcp;
    };
    QList<Handover> m_handedOver;
};

} // namespace tessary::test
