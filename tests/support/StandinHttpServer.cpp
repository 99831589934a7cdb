/*
 * Accepts loopback TCP connections and gives each a Connection object that buffers incoming bytes,
 * cuts requests out of them and writes the scripted replies. A complete request goes through
 * respond(), which asks the handler and then the routes, next through logRequest(), and then to
 * start(), which leads to writeReply() and, for streamed bodies, to writePiece(). Connection's
 * four flags decide whether the next buffered request may be parsed, so a reply path has to end in
 * finish(), a stall or a close. Everything runs from Qt signals and timers, so listen() needs a
 * running event loop before any request is served.
 */
#include "support/StandinHttpServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace tessary::test {

namespace {

// Codes outside the table get the neutral phrase "Status", so a test can send an arbitrary number
// and still have a well-formed status line.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// Gives a pointer into the caller's list, valid while that list is unchanged. Null means the
// header is absent, which writeReply() must tell apart from a header present with an empty value.
const QByteArray* findHeader(const QList<StandinHttpServer::Header>& headers, const QByteArray& name)
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return &h.second;
    }
    return nullptr;
}

// Compares whole comma-separated elements, ignoring case and surrounding blanks: "keep-alive,
// Close" holds "close", while "closed" does not.
bool hasToken(const QByteArray& value, const QByteArray& token)
{
    for (const QByteArray& part : value.split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Frames data as one chunk with its size in hex: 26 bytes are preceded by "1a". Empty data would
// give a zero size, which ends the body, so callers leave empty data out.
QByteArray chunk(const QByteArray& data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

enum class Parse { Incomplete, Done, Malformed };

// Parses a chunked body starting at `pos`; on Done, `pos` is just past the trailers.
Parse parseChunked(const QByteArray& buf, qsizetype& pos, QByteArray& body)
{
    // Works on a local position and body, so an Incomplete result leaves the caller's values alone
    // and the chunks are parsed again from the start when more bytes arrive.
    qsizetype p = pos;
    QByteArray out;
    for (;;) {
        const qsizetype eol = buf.indexOf("\r\n", p);
        if (eol < 0)
            return Parse::Incomplete;
        QByteArray sizeField = buf.mid(p, eol - p);
        // A chunk extension after the semicolon is dropped: "1a;x=y" becomes "1a", which is 26
        // bytes.
        if (const qsizetype semi = sizeField.indexOf(';'); semi >= 0)
            sizeField.truncate(semi);
        bool ok = false;
        const qsizetype size = sizeField.trimmed().toLongLong(&ok, 16);
        // An empty or non-hex size line fails the conversion and ends up here too.
        if (!ok || size < 0)
            return Parse::Malformed;
        p = eol + 2;
        if (size == 0)
            break;
        // The data and its closing CRLF must both be there. With "5", CRLF and "hel" buffered, p
        // is 3 and 10 bytes are needed, but there are 6.
        if (buf.size() < p + size + 2)
            return Parse::Incomplete;
        out += buf.mid(p, size);
        p += size + 2; // data and its CRLF
    }
    // Trailers (ignored) up to an empty line.
    for (;;) {
        const qsizetype eol = buf.indexOf("\r\n", p);
        if (eol < 0)
            return Parse::Incomplete;
        // A line end right at p means an empty line, which closes the trailers. Without trailers
        // this is the CRLF straight after the zero-size line.
        const bool empty = eol == p;
        p = eol + 2;
        if (empty)
            break;
    }
    pos = p;
    body = std::move(out);
    return Parse::Done;
}

} // namespace

QByteArray StandinHttpServer::Request::header(const QByteArray& name) const
{
    const QByteArray* v = findHeader(headers, name);
    return v ? *v : QByteArray();
}

StandinHttpServer::Response StandinHttpServer::Response::json(int status, QByteArray body)
{
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

StandinHttpServer::Response StandinHttpServer::Response::text(int status, QByteArray body, QByteArray contentType)
{
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(contentType)}};
    r.body = std::move(body);
    return r;
}

StandinHttpServer::Response StandinHttpServer::Response::sse(QList<QByteArray> events, std::chrono::milliseconds gap)
{
    Response r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    // The gap is a wait after the previous piece, not an absolute time: three events with a gap of
    // 50 ms get delays 0, 50 and 50, and so go out at about 0, 50 and 100 ms.
    for (qsizetype i = 0; i < events.size(); ++i)
        r.pieces.append(Piece{i == 0 ? std::chrono::milliseconds(0) : gap, std::move(events[i])});
    return r;
}

QByteArray StandinHttpServer::Response::event(const QByteArray& data, const QByteArray& name)
{
    QByteArray out;
    if (!name.isEmpty())
        out += "event: " + name + "\n";
    // Splitting empty data still gives one empty element, so such an event keeps a single blank
    // "data:" line. Data of two lines named "x" gives one event line, two data lines and the blank
    // line that ends the event.
    for (const QByteArray& line : data.split('\n'))
        out += "data: " + line + "\n";
    out += "\n";
    return out;
}

StandinHttpServer::Response StandinHttpServer::Response::redirect(int status, QString location)
{
    Response r;
    r.status = status;
    r.headers = {{"Location", location.toUtf8()}};
    return r;
}

// One accepted socket: parses requests one at a time and writes their replies, so a persistent
// connection serves the next request only after the previous reply is complete.
class StandinHttpServer::Connection : public QObject {
public:
    Connection(StandinHttpServer* server, QTcpSocket* socket, int index)
        : QObject(server), m_server(server), m_socket(socket), m_index(index)
    {
        // The socket becomes a child, so deleting the connection deletes it as well.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { readMore(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { drop(); });
    }

    void abortNow()
    {
        if (m_dead)
            return;
        // A reset rather than a FIN: QNetworkAccessManager can take a lone FIN on an idle-looking
        // stream for a normal keep-alive close and finish the reply without an error.
        if (const qintptr fd = m_socket->socketDescriptor(); fd >= 0) {
            // Linger switched on with a zero timeout makes the close that follows send a reset and
            // discard unsent data. It has to be set before abort(), while the descriptor is still
            // open.
            const linger reset{1, 0};
            ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        m_socket->abort();
        // abort() may already have reached drop() through the disconnected signal; the m_dead
        // check makes this second call harmless.
        drop();
    }

    // For the server's destructor, which deletes the connection itself: it silences the socket's
    // signals without touching the server's list or scheduling a second deletion.
    void detach()
    {
        m_dead = true;
        m_socket->disconnect(this);
    }

private:
    void drop()
    {
        if (m_dead)
            return;
        m_dead = true;
        m_server->m_connections.removeOne(this);
        // Deletion is deferred because this can run inside a signal of the socket, which is a
        // child of this object, or inside processRequests() further up the stack.
        deleteLater();
    }

    void readMore()
    {
        if (m_dead)
            return;
        m_buffer += m_socket->readAll();
        if (m_stalled)
            m_buffer.clear(); // a stalled connection never answers; keep no backlog
        else
            processRequests();
    }

    void processRequests()
    {
        // A slot on requestReceived may run a nested event loop in which more bytes arrive. Those
        // are only buffered, and the outer loop picks them up on its next pass.
        if (m_parsing)
            return;
        m_parsing = true;
        // Tells whether a slot has led to this object's deletion, since after that not even m_dead
        // may be read.
        QPointer<Connection> self(this);
        while (self && !m_dead && !m_busy && !m_stalled) {
            Request request;
            bool keepAlive = true;
            const Parse result = parseOne(request, keepAlive);
            if (result == Parse::Incomplete)
                break;
            if (result == Parse::Malformed) {
                m_socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                m_socket->disconnectFromHost();
                // Bytes that arrive after a malformed request are thrown away by readMore()
                // instead of being parsed.
                m_stalled = true;
                break;
            }
            request.connection = m_index;
            // The reply is chosen before the request is logged, so a handler that looks at
            // requests() does not find the current one there yet. Nothing is written until the
            // requestReceived slots have run.
            const Response response = m_server->respond(request);
            // Copied because the next line moves the request away.
            const QByteArray method = request.method;
            m_server->logRequest(std::move(request)); // may close this connection from a slot
            if (!self || m_dead)
                return;
            // A scripted "Connection: close" really closes the connection, rather than just saying
            // so.
            if (hasToken(headerOf(response, "Connection"), "close"))
                keepAlive = false;
            // Must come before start(): a reply without delays can reach finish() inside that
            // call, which clears the flag again and lets this loop take the next pipelined
            // request.
            m_busy = true;
            start(response, method == "HEAD", keepAlive);
        }
        if (self)
            m_parsing = false;
    }

    static QByteArray headerOf(const Response& r, const QByteArray& name)
    {
        const QByteArray* v = findHeader(r.headers, name);
        return v ? *v : QByteArray();
    }

    Parse parseOne(Request& request, bool& keepAlive)
    {
        const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
        // The limit of 1 MiB applies while the end of the head has not been seen; a larger body is
        // not affected by it.
        if (headEnd < 0)
            return m_buffer.size() > 1024 * 1024 ? Parse::Malformed : Parse::Incomplete;
        // Splitting at LF leaves a CR at the end of each line, which the trimmed() calls take off.
        const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() != 3)
            return Parse::Malformed;
        request.method = requestLine[0];
        const QByteArray version = requestLine[2];
        // The target gets a scheme and host so that QUrl can split it: "/a%20b?x=1" gives the path
        // "/a b" and the query x=1.
        const QUrl target = QUrl::fromEncoded("http://127.0.0.1" + requestLine[1]);
        request.path = target.path();
        request.query = QUrlQuery(target);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Refuses a line with no colon and one with an empty name.
            if (colon <= 0)
                return Parse::Malformed;
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }

        qsizetype end = headEnd + 4;
        // Chunked coding wins over Content-Length when both are present. With neither, the body is
        // empty and the request ends with its head.
        if (hasToken(request.header("Transfer-Encoding"), "chunked")) {
            const Parse r = parseChunked(m_buffer, end, request.body);
            if (r != Parse::Done)
                return r;
        } else if (const QByteArray length = request.header("Content-Length"); !length.isEmpty()) {
            bool ok = false;
            const qsizetype n = length.toLongLong(&ok);
            if (!ok || n < 0)
                return Parse::Malformed;
            // m_buffer is still whole here, so the head is parsed again into a fresh Request when
            // more arrives. With the blank line at offset 60 and a length of 20, end is 64 and 84
            // bytes are needed.
            if (m_buffer.size() < end + n)
                return Parse::Incomplete;
            request.body = m_buffer.mid(end, n);
            end += n;
        }
        // Takes off just this request; what follows belongs to the next pipelined one.
        m_buffer.remove(0, end);

        const QByteArray connection = request.header("Connection");
        // HTTP/1.1 connections persist unless told to close, while other versions close unless the
        // client asks for keep-alive.
        keepAlive = version == "HTTP/1.1" ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
        return Parse::Done;
    }

    void start(const Response& r, bool head, bool keepAlive)
    {
        if (r.stallBeforeHeaders) {
            m_stalled = true;
            m_buffer.clear();
            return;
        }
        if (r.delayBeforeHeaders.count() > 0) {
            // The lambda holds its own copy of the reply, because the caller's is gone when the
            // timer fires. With this object as context, the timer dies with the connection.
            QTimer::singleShot(r.delayBeforeHeaders, Qt::PreciseTimer, this,
                               [this, r, head, keepAlive] { writeReply(r, head, keepAlive); });
        } else {
            writeReply(r, head, keepAlive);
        }
    }

    void writeReply(const Response& r, bool head, bool keepAlive)
    {
        if (m_dead)
            return;
        // Raw bytes replace the whole reply: status, headers, body and pieces are all ignored.
        if (!r.raw.isEmpty()) {
            m_socket->write(r.raw);
            if (r.stallAfterPieces)
                m_stalled = true;
            else
                closeGracefully();
            return;
        }

        const bool streamed = !r.pieces.isEmpty() || !r.endless.isEmpty();
        // HTTP allows no body in these cases; a client would read any bytes sent as the start of
        // the next reply.
        const bool noBody = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
        QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " " + reasonPhrase(r.status) + "\r\n";
        for (const auto& h : r.headers)
            out += h.first + ": " + h.second + "\r\n";
        if (streamed) {
            // A framing header given by the test is sent as it stands and not doubled, so a
            // Content-Length that does not match the body can be sent on purpose.
            if (!findHeader(r.headers, "Transfer-Encoding"))
                out += "Transfer-Encoding: chunked\r\n";
        } else if (!findHeader(r.headers, "Content-Length") && !noBody) {
            out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
        }
        if (!keepAlive && !findHeader(r.headers, "Connection"))
            out += "Connection: close\r\n";
        out += "\r\n";

        if (noBody) {
            m_socket->write(out);
            finish(keepAlive);
            return;
        }
        if (!streamed) {
            // Tests whether a limit is set, so a limit of 0 counts too. For an 11-byte body and a
            // limit of 4, the head promises 11 bytes, 4 follow, and the close leaves the client
            // short.
            if (r.truncateBodyAt) {
                m_socket->write(out + r.body.left(*r.truncateBodyAt));
                closeGracefully();
                return;
            }
            m_socket->write(out + r.body);
            finish(keepAlive);
            return;
        }
        if (!r.body.isEmpty())
            out += chunk(r.body);
        m_socket->write(out);
        // The pieces may be sent long after the caller's reply is gone, so the steps share one
        // copy of it.
        writePiece(std::make_shared<Response>(r), 0, keepAlive);
    }

    // Sends piece i and then calls itself for the next, at once or from a timer. Past the last
    // piece, the first that applies decides the ending: endless, closeAfterPieces,
    // stallAfterPieces, or the normal final chunk.
    void writePiece(std::shared_ptr<Response> r, qsizetype i, bool keepAlive)
    {
        if (m_dead)
            return;
        if (i == r->pieces.size()) {
            if (!r->endless.isEmpty()) {
                writeEndless(chunk(r->endless));
            } else if (r->closeAfterPieces) {
                // Without the zero-size chunk the client can tell that the body was cut off.
                closeGracefully();
            } else if (r->stallAfterPieces) {
                m_stalled = true;
                m_buffer.clear();
            } else {
                m_socket->write("0\r\n\r\n");
                finish(keepAlive);
            }
            return;
        }
        const auto emitPiece = [this, r, i, keepAlive] {
            if (m_dead)
                return;
            // An empty chunk would end the body, so an empty piece only marks time.
            if (!r->pieces[i].data.isEmpty()) {
                m_socket->write(chunk(r->pieces[i].data));
                // Hands the piece to the system now, so that it does not wait in Qt's buffer and
                // go out together with a later one.
                m_socket->flush();
            }
            writePiece(r, i + 1, keepAlive);
        };
        if (r->pieces[i].delay.count() > 0)
            QTimer::singleShot(r->pieces[i].delay, Qt::PreciseTimer, this, emitPiece);
        else
            emitPiece();
    }

    // Keeps a little ahead of the client, so that the server holds one window of the endless body at most.
    void writeEndless(const QByteArray& piece)
    {
        const auto more = [this, piece] {
            while (!m_dead && m_socket->state() == QAbstractSocket::ConnectedState
                && m_socket->bytesToWrite() < 256 * 1024)
                m_socket->write(piece);
        };
        // Each time the socket has passed bytes on, the backlog is topped up to about 256 KiB
        // again. When the client stops reading, the signal stops and so does the writing.
        connect(m_socket, &QTcpSocket::bytesWritten, this, more);
        more();
    }

    void finish(bool keepAlive)
    {
        m_socket->flush();
        if (!keepAlive) {
            closeGracefully();
            return;
        }
        m_busy = false;
        // Pipelined or keep-alive requests already buffered; deferred so a synchronous reply
        // does not recurse into the parser.
        QTimer::singleShot(0, this, [this] {
            if (!m_dead)
                processRequests();
        });
    }

    // Sends what is buffered, then FIN.
    void closeGracefully()
    {
        // Requests still buffered get no answer once closing has begun. The socket's disconnected
        // signal later leads to drop().
        m_stalled = true;
        m_socket->disconnectFromHost();
    }

    // The server is also this object's parent, so it outlives the connection.
    StandinHttpServer* m_server;
    QTcpSocket* m_socket;
    int m_index;
    // Bytes received but not yet consumed by parseOne().
    QByteArray m_buffer;
    // A reply is under way; later requests wait in m_buffer.
    bool m_busy = false;
    // No further request is answered and incoming bytes are discarded. Nothing resets it.
    bool m_stalled = false;
    bool m_parsing = false;
    // The connection is closed or being torn down; timers and slots that still fire must check it
    // before they touch the socket.
    bool m_dead = false;
};

StandinHttpServer::StandinHttpServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &StandinHttpServer::onNewConnection);
}

StandinHttpServer::~StandinHttpServer()
{
    const auto open = m_connections;
    // The connections are deleted here because the base class would delete them as children after
    // m_connections is gone. detach() first keeps their closing sockets from calling drop().
    m_connections.clear();
    for (Connection* c : open) {
        c->detach();
        delete c;
    }
}

bool StandinHttpServer::listen()
{
    // Port 0 lets the system pick a free port. A second call while listening succeeds and keeps
    // the port.
    return m_server->isListening() || m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 StandinHttpServer::port() const
{
    return m_server->serverPort();
}

QUrl StandinHttpServer::url(const QString& pathAndQuery) const
{
    const QString rest = pathAndQuery.startsWith(u'/') ? pathAndQuery : u'/' + pathAndQuery;
    // The port is filled in first, so a "%20" in the path is not taken for a place marker.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(rest));
}

void StandinHttpServer::on(const QByteArray& method, const QString& path, Response r)
{
    for (auto& route : m_routes) {
        if (route.first.first == method && route.first.second == path) {
            route.second = std::move(r);
            return;
        }
    }
    m_routes.append({{method, path}, std::move(r)});
}

void StandinHttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

QList<StandinHttpServer::Request> StandinHttpServer::requests() const
{
    return m_requests;
}

int StandinHttpServer::requestCount() const
{
    return static_cast<int>(m_requests.size());
}

int StandinHttpServer::connectionCount() const
{
    // Counts upwards over the server's lifetime, while m_connections shrinks as connections close.
    return m_accepted;
}

void StandinHttpServer::closeAllConnections()
{
    // Iterates over a copy, since abortNow() removes the connection from m_connections.
    const auto open = m_connections;
    for (Connection* c : open)
        c->abortNow();
}

void StandinHttpServer::onNewConnection()
{
    // One signal may stand for several waiting sockets, so the queue is emptied.
    while (QTcpSocket* socket = m_server->nextPendingConnection())
        m_connections.append(new Connection(this, socket, m_accepted++));
}

StandinHttpServer::Response StandinHttpServer::respond(const Request& request) const
{
    if (m_handler) {
        // An empty result from the handler falls through to the routes.
        if (std::optional<Response> r = m_handler(request))
            return std::move(*r);
    }
    for (const auto& route : m_routes) {
        if (route.first.first == request.method && route.first.second == request.path)
            return route.second;
    }
    return Response::text(404, "not found");
}

int StandinHttpServer::logRequest(Request request)
{
    m_requests.append(std::move(request));
    const int index = static_cast<int>(m_requests.size() - 1);
    // Emitted after the append, so a slot can already look the request up by this index.
    emit requestReceived(index);
    return index;
}

} // namespace tessary::test
