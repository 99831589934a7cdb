#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for network tests: fixed or computed replies, streamed (chunked)
// bodies such as server-sent events, and faults (stall, drop mid-stream, truncated body, raw bytes).
// Every request is logged so tests can check what the client really sent.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <optional>

class QTcpServer;

namespace tessary::test {

class StandinHttpServer : public QObject {
    Q_OBJECT

public:
    using Header = QPair<QByteArray, QByteArray>;

    struct Request {
        QByteArray method;
        QString path;    // decoded path, without the query
        QUrlQuery query;
        QList<Header> headers; // in arrival order, names as sent
        QByteArray body;       // Content-Length or de-chunked body
        int connection = -1;   // index of the TCP connection it came on (0 = first accepted)

        // Case-insensitive; the first header of that name, or empty.
        QByteArray header(const QByteArray& name) const;
    };

    struct Piece {
        std::chrono::milliseconds delay{0}; // after the previous piece (or the headers)
        QByteArray data;
    };

    struct Response {
        int status = 200;
        QList<Header> headers; // Content-Length / Transfer-Encoding are added unless given here
        QByteArray body;
        // Streamed body: with pieces the reply uses chunked transfer encoding; `body`, if any, goes first.
        QList<Piece> pieces;
        std::chrono::milliseconds delayBeforeHeaders{0};
        bool stallBeforeHeaders = false; // read the request, never answer
        bool stallAfterPieces = false;   // keep the connection open and silent after the pieces
        bool closeAfterPieces = false;   // drop the connection without the final chunk
        // After the pieces, this chunk again and again for as long as the client reads (a hostile peer).
        QByteArray endless;
        std::optional<qsizetype> truncateBodyAt; // send only this many body bytes (full Content-Length), then close
        // When set, written verbatim instead of a formatted reply (malformed replies), then the connection
        // closes (stays open and silent with stallAfterPieces).
        QByteArray raw;

        static Response json(int status, QByteArray body);
        static Response text(int status, QByteArray body, QByteArray contentType = "text/plain; charset=utf-8");
        // Each event is written verbatim as its own piece, `gap` apart (the first right after the headers).
        static Response sse(QList<QByteArray> events, std::chrono::milliseconds gap);
        // One event in wire form: optional "event:" line, a "data:" line per line of `data`, blank line.
        static QByteArray event(const QByteArray& data, const QByteArray& name = {});
        static Response redirect(int status, QString location);
    };

    // Returns a reply, or nothing to fall through to the routes.
    using Handler = std::function<std::optional<Response>(const Request&)>;

    explicit StandinHttpServer(QObject* parent = nullptr);
    ~StandinHttpServer() override;

    bool listen(); // 127.0.0.1, a free port
    quint16 port() const;
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;

    // Fixed reply for method + exact path (query ignored). A later call for the same route replaces it.
    void on(const QByteArray& method, const QString& path, Response r);
    // Consulted before the routes; unmatched requests get 404.
    void setHandler(Handler handler);

    QList<Request> requests() const;
    int requestCount() const;
    int connectionCount() const; // TCP connections accepted so far
    void closeAllConnections();  // aborts every open connection at once

signals:
    void requestReceived(int index);

private:
    class Connection;
    friend class Connection;

    void onNewConnection();
    Response respond(const Request& request) const;
    int logRequest(Request request);

    QTcpServer* m_server = nullptr;
    Handler m_handler;
    QList<QPair<QPair<QByteArray, QString>, Response>> m_routes;
    QList<Request> m_requests;
    QList<Connection*> m_connections;
    int m_accepted = 0;
};

} // namespace tessary::test
