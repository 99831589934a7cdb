/*
 * Runs a local HTTP and WebSocket backend that answers from memory or forwards to real model and
 * speech servers. A connection's bytes are peeked until the headers are complete. Plain requests
 * then pass through handle(), for admin calls and injected faults, and serve(), which writes what
 * route() returns; WebSocket upgrades are checked and handed on unread. Tokens, devices, sessions,
 * codes and faults live in shared maps, so on the token paths a login must come before a session,
 * and a session before chat or speech. Admin calls change these maps and the options while the
 * server runs.
 */
#include "StandinBackend.h"

#include "ScriptedListen.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <cstdio>

#include <sys/socket.h>

namespace {

// Breaks a reply off with a reset rather than a FIN: Qt's HTTP client can take a lone FIN in the middle of
// a chunked body for the body's end and finish the reply without an error. What was relayed goes out first:
// an abort drops whatever still waits in the socket's buffer.
void breakOff(QTcpSocket* socket)
{
    socket->flush();
    if (const qintptr fd = socket->socketDescriptor(); fd >= 0) {
        // Lingering switched on with a timeout of zero makes the close send a reset. It has to be
        // set before abort() closes the descriptor.
        const linger reset { 1, 0 };
        ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    socket->abort();
}

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray errorBody(const char* code)
{
    return json(QJsonObject { { QStringLiteral("error"), QString::fromLatin1(code) } });
}

QString isoDate(const QDateTime& d)
{
    return d.toUTC().toString(Qt::ISODateWithMs);
}

QString randomToken()
{
    // Base64 turns 32 bytes into 44 characters, the last of them padding, so a token has 43. The
    // URL alphabet lets it stand in a query without escaping.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The request log keeps the newest requests only, so that a long run or a peer that keeps sending cannot
// take all memory: at most this many, holding at most this many bytes of headers and bodies.
constexpr qsizetype maxLoggedRequests = 1000;
// This is 64 MiB, counted from the sizes log() adds up.
constexpr qsizetype maxLoggedBytes = 64 * 1024 * 1024;
// Counts are kept for this many distinct paths at most (a peer could make up new ones without end).
constexpr qsizetype maxCountedPaths = 1000;

bool isTokenName(const QString& name)
{
    // "refresh_token" and "Token" match, while "max_tokens" does not, so ordinary model settings
    // stay readable in the log.
    const QString lower = name.toLower();
    return lower == QLatin1String("token") || lower.endsWith(QLatin1String("_token"));
}

// A one-time code has too few digits for a fingerprint to hide it.
bool isCodeName(const QString& name)
{
    return name.compare(QLatin1String("code"), Qt::CaseInsensitive) == 0;
}

QJsonValue redactedJson(const QJsonValue& value)
{
    // Rebuilds the value from the inside out, so a token deep in nested arrays and objects is
    // found too.
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& v : value.toArray())
            out.append(redactedJson(v));
        return out;
    }
    if (!value.isObject())
        return value;
    QJsonObject out;
    const QJsonObject in = value.toObject();
    for (auto it = in.begin(); it != in.end(); ++it) {
        // A code is replaced whatever its type, a token only when it is a string. An object under
        // a token name falls to the last branch, which still looks through its fields.
        if (isCodeName(it.key()))
            out.insert(it.key(), QStringLiteral("redacted"));
        else if (isTokenName(it.key()) && it.value().isString())
            out.insert(it.key(), redactedToken(it.value().toString()));
        else
            out.insert(it.key(), redactedJson(it.value()));
    }
    return out;
}

// Authorization keeps its scheme ("Bearer "), cookies go whole.
QString redactedHeader(const QByteArray& name, const QByteArray& value)
{
    const QString text = QString::fromLatin1(value);
    if (name.compare("Authorization", Qt::CaseInsensitive) == 0
        || name.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0) {
        // "Bearer abc" keeps "Bearer " and has "abc" redacted. A value without a space has no
        // scheme to keep and is redacted whole.
        const qsizetype space = text.indexOf(u' ');
        return space < 0 ? redactedToken(text) : text.left(space + 1) + redactedToken(text.mid(space + 1));
    }
    if (name.compare("Cookie", Qt::CaseInsensitive) == 0
        || name.compare("X-Admin-Token", Qt::CaseInsensitive) == 0)
        return redactedToken(text);
    return text;
}

// Items named like a token or a code get their values redacted; the rest is kept as sent.
QString redactedQuery(const QString& query)
{
    QStringList items = query.split(u'&');
    for (QString& item : items) {
        // Only the first equals sign separates name and value, so a value padded with "=" stays in
        // one piece. An item without any is left alone.
        const qsizetype equals = item.indexOf(u'=');
        if (equals < 0)
            continue;
        // The name is decoded before the test, so "%74oken" counts as "token". The value is
        // decoded as well, which gives it the same fingerprint as the same token sent in a header
        // or a JSON body.
        const QString key = QUrl::fromPercentEncoding(item.left(equals).toLatin1());
        if (isCodeName(key))
            item = item.left(equals + 1) + QStringLiteral("redacted");
        else if (isTokenName(key))
            item = item.left(equals + 1)
                + redactedToken(QUrl::fromPercentEncoding(item.mid(equals + 1).toLatin1()));
    }
    return items.join(u'&');
}

QString redactedBody(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // A body that does not parse is kept as text; an empty one ends up here too and stays empty.
    if (error.error != QJsonParseError::NoError || doc.isNull())
        return QString::fromUtf8(body);
    const QJsonValue redacted
        = redactedJson(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
    return QString::fromUtf8(redacted.isObject()
            ? QJsonDocument(redacted.toObject()).toJson(QJsonDocument::Compact)
            : QJsonDocument(redacted.toArray()).toJson(QJsonDocument::Compact));
}

// Compares in time that does not depend on where the two first differ.
bool sameSecret(const QByteArray& given, const QByteArray& expected)
{
    // An empty expected secret matches nothing, so a secret that was not set cannot be met by a
    // missing header.
    if (given.size() != expected.size() || expected.isEmpty())
        return false;
    // Collects the differing bits of all bytes: one mismatch anywhere leaves it non-zero, and the
    // loop still runs to the end.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(given.at(i) ^ expected.at(i));
    return difference == 0;
}

void printLine(const QString& line)
{
    QTextStream out(stdout);
    out << line << Qt::endl;
}

const char* reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        // Codes not listed get a general phrase: 206 reads "OK" and 500 reads "Error".
        return status < 400 ? "OK" : "Error";
    }
}

// Dotted versions of up to three numbers; nothing when unreadable.
std::optional<std::array<int, 3>> version(QString text)
{
    text = text.trimmed();
    if (text.startsWith(u'v'))
        text.remove(0, 1);
    // Cuts a pre-release or build suffix: "v1.4.2-beta+7" has lost its "v" above and becomes
    // "1.4.2".
    text = text.section(QRegularExpression(QStringLiteral("[-+]")), 0, 0);
    const QStringList parts = text.split(u'.');
    if (parts.isEmpty() || parts.size() > 3)
        return std::nullopt;
    // Missing parts count as zero, so "2.1" equals "2.1.0".
    std::array<int, 3> v { 0, 0, 0 };
    for (int i = 0; i < parts.size(); ++i) {
        bool ok = false;
        v[static_cast<size_t>(i)] = parts[i].toInt(&ok);
        // An empty part, as in "1..2", makes the whole version unreadable, and so does a part of
        // more than six digits.
        if (!ok || parts[i].isEmpty() || parts[i].size() > 6)
            return std::nullopt;
    }
    return v;
}

QString lastUserText(const QJsonObject& body)
{
    const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
    // Walks back from the end, because a chat request carries the earlier turns as well.
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QJsonObject m = messages.at(i).toObject();
        if (m.value(QStringLiteral("role")).toString() != QLatin1String("user"))
            continue;
        const QJsonValue content = m.value(QStringLiteral("content"));
        if (content.isString())
            return content.toString();
        // Content may also be a list of parts; their texts are joined and a part without text adds
        // nothing. The search ends at this message even if the result is empty.
        QString text;
        for (const QJsonValue& part : content.toArray())
            text += part.toObject().value(QStringLiteral("text")).toString();
        return text;
    }
    return {};
}

QString systemText(const QJsonObject& body)
{
    // The first system message decides. Content given as a list of parts is not a string and
    // yields an empty text.
    for (const QJsonValue& v : body.value(QStringLiteral("messages")).toArray())
        if (v.toObject().value(QStringLiteral("role")).toString() == QLatin1String("system"))
            return v.toObject().value(QStringLiteral("content")).toString();
    return {};
}

// The prompt's question: the utterance between the transcript tags of a classification, else what follows
// the answer prompt's last "Question:" line, else its last line that ends with "?", else its last non-empty
// line. The history before the question may hold other questions, so the tags and the heading come first.
QString questionOf(const QString& prompt)
{
    const QLatin1String open("<transcript>");
    // The last opening tag counts, so tags quoted earlier in the prompt do not win.
    const qsizetype start = prompt.lastIndexOf(open);
    if (start >= 0) {
        const qsizetype end = prompt.indexOf(QLatin1String("</transcript>"), start);
        // Without a closing tag, a length of -1 takes the rest of the prompt.
        return prompt.mid(start + open.size(), end < 0 ? -1 : end - start - open.size()).trimmed();
    }
    const QLatin1String heading("Question:\n");
    const qsizetype asked = prompt.lastIndexOf(heading);
    // The limit of 500 characters keeps a long tail of the prompt out of the scripted answer,
    // which quotes the question.
    if (asked >= 0)
        return prompt.mid(asked + heading.size()).trimmed().left(500);
    QString last;
    for (const QString& raw : prompt.split(u'\n')) {
        const QString line = raw.trimmed();
        if (!line.isEmpty())
            last = line;
    }
    const QStringList lines = prompt.split(u'\n');
    // Searched from the end, so that the newest question wins.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->trimmed();
        if (line.endsWith(u'?')) {
            // Drops a speaker label: "Interviewer: Why us?" gives "Why us?". The colon must stand
            // within the first 40 characters, or it is taken as part of the sentence.
            const qsizetype colon = line.indexOf(QLatin1String(": "));
            return colon >= 0 && colon < 40 ? line.mid(colon + 2) : line;
        }
    }
    return last.left(200);
}

// The models the direct model path knows and lists.
const QStringList& directModels()
{
    static const QStringList models { QStringLiteral("standin-mini"), QStringLiteral("standin-large") };
    return models;
}

// A key as OpenAI words it in a refusal: its first three and last two characters.
QString maskedKey(const QString& key)
{
    // "abcdefghijklmn" is shown as "abc...mn". A key under 12 characters shows nothing, since five
    // of them would give away too much of it.
    return key.size() < 12 ? QStringLiteral("...") : key.left(3) + QStringLiteral("...") + key.right(2);
}

QString scriptedAnswer(const QString& question)
{
    return QStringLiteral(
        "About \"%1\": in my last role I faced exactly this. I looked at what mattered most to the "
        "team, chose the simplest approach that met it, and measured the result. I would do the "
        "same here, and I am happy to go into more detail.")
        .arg(question);
}

QString scriptedVerdict(const QString& userText)
{
    const QString utterance = questionOf(userText);
    static const QRegularExpression asks(
        QStringLiteral("\\?|^(what|why|how|when|where|who|which|could|can|would|do you|have you|are you|tell "
                       "me|describe|explain|walk me)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    const bool isQuestion = asks.match(utterance.trimmed()).hasMatch();
    // The verdict is JSON written as text, because answer() sends it as the content of a chat
    // message.
    return QString::fromUtf8(json(QJsonObject {
        { QStringLiteral("is_question"), isQuestion },
        { QStringLiteral("question"), isQuestion ? utterance : QString() },
        { QStringLiteral("confidence"), isQuestion ? 0.9 : 0.1 },
    }));
}

} // namespace

// The first 6 bytes of the SHA-256 give 12 hex digits. Equal secrets give equal fingerprints, so a
// reader of the log can tell whether two requests carried the same token.
QString redactedToken(const QString& secret)
{
    return QStringLiteral("redacted:")
        + QString::fromLatin1(
            QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).left(6).toHex());
}

QByteArray StandinRequest::header(const QByteArray& name) const
{
    // Names are compared without regard to case and the first match wins. A missing header looks
    // the same as an empty one.
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

StandinBackend::StandinBackend(StandinOptions options, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , webSockets_(QStringLiteral("standin-backend"), QWebSocketServer::NonSecureMode)
{
    connect(&server_, &QTcpServer::newConnection, this, &StandinBackend::onConnection);
    // This server does not listen on a port of its own: it gets its sockets from acceptUpgrade()
    // and reports them here once their handshake is done.
    connect(&webSockets_, &QWebSocketServer::newConnection, this, &StandinBackend::onWebSocket);
}

bool StandinBackend::listen()
{
    // Bound to the loopback address, so other machines cannot connect. With port 0 the system
    // picks a free one.
    return server_.listen(QHostAddress::LocalHost, options_.port);
}

void StandinBackend::onConnection()
{
    // One signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers_.remove(socket);
            socket->deleteLater();
        });
    }
}

void StandinBackend::onReadable(QTcpSocket* socket)
{
    // A client may send its next request before the answer to the last, so the loop goes on while
    // a complete request is in the buffer.
    for (;;) {
        // Peek first: an upgrade must reach the WebSocket server unread.
        const QByteArray data = socket->peek(socket->bytesAvailable());
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0) {
            // Headers that have not ended after 64 KiB end the connection; below that, the next
            // readyRead looks again.
            if (data.size() > 64 * 1024)
                socket->abort();
            return;
        }
        // Split at the line feed alone; the trimming below takes off the carriage return.
        const QList<QByteArray> lines = data.left(end).split('\n');
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        if (start.size() != 3) {
            socket->abort();
            return;
        }
        StandinRequest request;
        request.method = start[0];
        const QByteArray target = start[1];
        const qsizetype q = target.indexOf('?');
        // For "GET /me?x=1 HTTP/1.1" the path becomes "me" and the query "x=1". Paths are compared
        // without their leading slash throughout.
        request.path = QString::fromLatin1(target.left(q < 0 ? target.size() : q)).mid(1);
        request.query = q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1));
        qint64 length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Lines without a colon, or with nothing before it, are skipped.
            if (colon <= 0)
                continue;
            request.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
        }
        if (request.header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
            // More incoming data must not start this function again, since the bytes now belong to
            // the WebSocket server or to the refusal.
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            handleUpgrade(socket, request);
            return;
        }
        // A missing or unreadable length counts as zero, so such a request has no body.
        length = request.header("Content-Length").toLongLong();
        if (length < 0 || length > 16 * 1024 * 1024) {
            socket->abort();
            return;
        }
        // Nothing has been consumed yet, so the next readyRead can parse the request again from
        // its first byte.
        if (data.size() < end + 4 + length)
            return;
        // The four extra bytes are the blank line after the headers. From here the request is
        // taken off the socket, and what remains belongs to the next one.
        socket->read(end + 4);
        request.body = socket->read(length);
        handle(socket, request);
        if (socket->bytesAvailable() == 0)
            return;
    }
}

void StandinBackend::log(const StandinRequest& request, int status)
{
    // Method, path and status only: tokens, codes and keys stay out of the log.
    printLine(QStringLiteral("[standin] %1 /%2 -> %3")
                  .arg(QString::fromLatin1(request.method), request.path, QString::number(status)));
    // Admin calls are printed but not recorded, so reading the log or the counts does not change
    // them.
    if (request.path.startsWith(QLatin1String("_admin/")))
        return;
    // Tokens and codes appear redacted: the log is for checking what was sent, not for reusing it.
    QJsonObject headers;
    // Sizes are those of the request as received, before redaction.
    qsizetype bytes = request.path.size() + request.query.size() + request.body.size();
    for (const auto& [k, v] : request.headers) {
        // A JSON object holds one value per name, so of a repeated header the last one stays.
        headers.insert(QString::fromLatin1(k).toLower(), redactedHeader(k, v));
        bytes += k.size() + v.size();
    }
    requestLog_.emplace_back(
        QJsonObject {
            { QStringLiteral("method"), QString::fromLatin1(request.method) },
            { QStringLiteral("path"), request.path },
            { QStringLiteral("query"), redactedQuery(request.query) },
            { QStringLiteral("headers"), headers },
            { QStringLiteral("body"), redactedBody(request.body) },
            { QStringLiteral("status"), status },
        },
        bytes);
    requestLogBytes_ += bytes;
    // The oldest entries go first. The newest stays even if it alone is over the byte limit, so
    // the last request can be looked up.
    while (requestLog_.size() > 1
        && (requestLog_.size() > size_t(maxLoggedRequests) || requestLogBytes_ > maxLoggedBytes)) {
        requestLogBytes_ -= requestLog_.front().second;
        requestLog_.pop_front();
    }
    // Once the limit is reached, paths already known still count on and new ones are left out.
    if (counts_.contains(request.path) || counts_.size() < maxCountedPaths)
        counts_[request.path] += 1;
}

void StandinBackend::write(QTcpSocket* socket, const Reply& reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
    bool typed = false;
    for (const auto& [k, v] : reply.headers) {
        head += k + ": " + v + "\r\n";
        typed = typed || k.compare("Content-Type", Qt::CaseInsensitive) == 0;
    }
    // Bodies are JSON unless the reply names another type, as an injected fault may do.
    if (!typed && !reply.body.isEmpty())
        head += "Content-Type: application/json\r\n";
    // Sent for an empty body too, so that the client knows where the reply ends and can reuse the
    // connection.
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    socket->write(head + reply.body);
}

std::optional<StandinBackend::Reply> StandinBackend::versionGate(const StandinRequest& request) const
{
    // The config path stays open to old apps, as it tells them the wanted version and where to get
    // it.
    if (!options_.minAppVersion || request.path == QLatin1String("config"))
        return std::nullopt;
    const auto sent = version(QString::fromLatin1(request.header("X-App-Version")));
    const auto min = version(*options_.minAppVersion);
    // A request without a readable version passes. The parts are compared as numbers from left to
    // right, so 1.9.0 is older than 1.10.0.
    if (!sent || !min || !(*sent < *min))
        return std::nullopt;
    QJsonObject body { { QStringLiteral("error"), QStringLiteral("update_required") } };
    if (options_.updateURL)
        body.insert(QStringLiteral("update_url"), *options_.updateURL);
    return Reply { 426, json(body), {} };
}

void StandinBackend::handle(QTcpSocket* socket, const StandinRequest& request)
{
    // A stall can outlast the connection; the guarded pointer turns null when the socket is
    // deleted.
    QPointer<QTcpSocket> guard(socket);
    auto finish = [this, guard, request](const Reply& reply) {
        log(request, reply.status);
        if (guard)
            write(guard, reply);
    };
    if (request.path.startsWith(QLatin1String("_admin/"))) {
        // Any local user can reach the port: only the holder of the printed token may use the switches.
        if (!options_.admin)
            finish(Reply { 404, errorBody("not_found"), {} });
        else if (!sameSecret(request.header("X-Admin-Token"), options_.adminToken))
            finish(Reply { 403, errorBody("admin_token_required"), {} });
        else
            finish(admin(request));
        return;
    }
    auto fault = faults_.find(request.path);
    if (fault != faults_.end()) {
        // A copy, because the entry may be erased on the next lines while the delayed call still
        // needs it.
        const Fault f = *fault;
        // The fault is used up when the request arrives, not when the stall ends. With times at 2,
        // two requests meet it and the third is served normally.
        if (--fault->times <= 0)
            faults_.erase(fault);
        // A fault with a status replaces the answer, ahead of the version gate and the token
        // check, which belong to route().
        auto act = [this, guard, request, f, finish] {
            if (!guard)
                return;
            if (f.status > 0)
                finish(Reply { f.status, f.body, f.headers });
            else
                serve(guard, request); // a stall alone only delays the call
        };
        if (f.stallMs > 0)
            QTimer::singleShot(f.stallMs, this, act);
        else
            act();
        return;
    }
    serve(socket, request);
}

void StandinBackend::serve(QTcpSocket* socket, const StandinRequest& request)
{
    bool streamed = false;
    const Reply reply = route(request, socket, &streamed);
    // With streamed set, the answer is written elsewhere, by a timer or by the forwarding code. It
    // is logged as 200 at the start, before its end is known, and the empty reply returned here
    // must not be written.
    log(request, streamed ? 200 : reply.status);
    if (!streamed)
        write(socket, reply);
}

std::optional<StandinBackend::Token> StandinBackend::bearer(const StandinRequest& request)
{
    QByteArray value = request.header("Authorization");
    QByteArray token;
    // Both schemes are looked up in the same map of access tokens.
    if (value.startsWith("Bearer "))
        token = value.mid(7);
    else if (value.startsWith("Token "))
        token = value.mid(6);
    else
        return std::nullopt;
    const auto it = access_.constFind(QString::fromLatin1(token));
    if (it == access_.constEnd() || it->expiresAt <= QDateTime::currentDateTimeUtc())
        return std::nullopt;
    // A revoked device loses its tokens.
    if (!it->deviceID.isEmpty() && !devices_.value(it->email).contains(it->deviceID))
        return std::nullopt;
    return *it;
}

QJsonObject StandinBackend::issue(const QString& email, const QString& deviceID)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString access = randomToken();
    const QString refresh = randomToken();
    // Tokens issued earlier are left in place, so an access token from before a refresh works
    // until it runs out.
    access_.insert(access, Token { email, deviceID, now.addSecs(options_.accessTTL), false });
    refresh_.insert(refresh, Token { email, deviceID, now.addSecs(options_.refreshTTL), false });
    // Both expiry times come from the same instant as the stored ones, so the client is told
    // exactly what bearer() will apply.
    return QJsonObject {
        { QStringLiteral("access_token"), access },
        { QStringLiteral("access_expires_at"), isoDate(now.addSecs(options_.accessTTL)) },
        { QStringLiteral("refresh_token"), refresh },
        { QStringLiteral("refresh_expires_at"), isoDate(now.addSecs(options_.refreshTTL)) },
    };
}

bool StandinBackend::sessionActive(const QString& id, const QString& email)
{
    auto it = sessions_.find(id);
    // Another user's session is treated like an unknown one.
    if (it == sessions_.end() || it->email != email || !it->active)
        return false;
    // A session whose heartbeats stopped for three periods is over.
    const qint64 silence = it->lastBeat.msecsTo(QDateTime::currentDateTimeUtc());
    // The interval is in seconds and the silence in milliseconds: 10 s allows 30000 ms. No timer
    // watches the sessions, so an expiry is noted when somebody asks.
    if (silence > static_cast<qint64>(options_.heartbeatInterval * 3000)) {
        it->active = false;
        it->reason = QStringLiteral("expired");
        return false;
    }
    return true;
}

StandinBackend::Reply StandinBackend::route(const StandinRequest& request, QTcpSocket* socket, bool* streamed)
{
    const QString& path = request.path;
    const QByteArray& method = request.method;
    // Checked before the routes, so an outdated app hears of the update and not of a token or
    // session problem.
    if (auto refused = versionGate(request))
        return *refused;
    // A body that is not a JSON object reads as empty, and field() then returns an empty string,
    // as it also does for a value that is not a string.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    auto field = [&body](const char* key) { return body.value(QLatin1String(key)).toString(); };
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const Reply unauthorized { 401, {}, {} };

    if (path == QLatin1String("config") && method == "GET") {
        QJsonObject config;
        QJsonObject auth;
        if (options_.turnstileSiteKey)
            auth.insert(QStringLiteral("turnstile_site_key"), *options_.turnstileSiteKey);
        config.insert(QStringLiteral("auth"), auth);
        if (options_.minAppVersion)
            config.insert(QStringLiteral("min_app_version"), *options_.minAppVersion);
        if (options_.recommendedAppVersion)
            config.insert(QStringLiteral("recommended_app_version"), *options_.recommendedAppVersion);
        if (options_.updateURL)
            config.insert(QStringLiteral("update_url"), *options_.updateURL);
        return { 200, json(config), {} };
    }
    if (path == QLatin1String("auth/otp/request") && method == "POST") {
        const QString email = field("email").trimmed().toLower();
        static const QRegularExpression shape(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
        if (!shape.match(email).hasMatch())
            return { 400, errorBody("invalid_email"), {} };
        // A captcha token is accepted once and is not checked with any service. It is used up
        // here, even if the address or the rate limit then refuses the request, so a retry needs a
        // new one.
        if (options_.turnstileSiteKey) {
            const QString token = field("turnstile_token");
            if (token.isEmpty())
                return { 400, errorBody("captcha_required"), {} };
            if (usedCaptchaTokens_.contains(token))
                return { 400, errorBody("captcha_failed"), {} };
            usedCaptchaTokens_.insert(token);
        }
        // An empty list lets any address in.
        if (!options_.knownEmails.isEmpty() && !options_.knownEmails.contains(email))
            return { 403, errorBody("signup_site_only"), {} };
        QList<QDateTime>& recent = codeRequests_[email];
        // A sliding window: requests of 60 s ago or more no longer count against the limit.
        recent.removeIf([&now](const QDateTime& t) { return t.secsTo(now) >= 60; });
        if (recent.size() >= options_.codeRequestsPerMinute) {
            // The oldest request leaves the window first. If it was made 45 s ago the client is
            // told to wait 15 s, and at least 1.
            const qint64 wait = 60 - recent.first().secsTo(now);
            return { 429, errorBody("rate_limited"),
                { { "Retry-After", QByteArray::number(qMax<qint64>(wait, 1)) } } };
        }
        recent.append(now);
        // Padded with zeros to six digits, so 42 becomes "000042".
        const QString code
            = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
        // A new code replaces an earlier one for the same address.
        codes_.insert(email, Code { code, now.addSecs(options_.codeTTL) });
        // No mail is sent: whoever drives the run reads the code from this line or asks the admin
        // path "otp" for it.
        printLine(QStringLiteral("[standin] one-time code for %1: %2").arg(email, code));
        return { 200, json(QJsonObject { { QStringLiteral("sent"), true } }), {} };
    }
    if (path == QLatin1String("auth/otp/verify") && method == "POST") {
        const QString email = field("email").trimmed().toLower();
        const auto code = codes_.constFind(email);
        if (code == codes_.constEnd() || code->code != field("code").trimmed() || code->expiresAt <= now)
            return { 401, errorBody("invalid_code"), {} };
        // A code works once.
        codes_.remove(email);
        QString deviceID = field("device_id");
        if (deviceID.isEmpty())
            deviceID = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Creates the entry on a first login. A known device keeps its creation time and gets a
        // new name and last use.
        Device& device = devices_[email][deviceID];
        if (!device.createdAt.isValid())
            device.createdAt = now;
        device.lastSeenAt = now;
        device.name
            = field("device_name").isEmpty() ? QStringLiteral("Unnamed device") : field("device_name");
        return { 200, json(issue(email, deviceID)), {} };
    }
    if (path == QLatin1String("auth/refresh") && method == "POST") {
        auto it = refresh_.find(field("refresh_token"));
        // An expired or revoked token is reported as invalid even if it was used before; the reuse
        // error below is for one that would otherwise still be good.
        if (it == refresh_.end() || it->expiresAt <= now
            || (!it->deviceID.isEmpty() && !devices_.value(it->email).contains(it->deviceID)))
            return { 401, errorBody("invalid_token"), {} };
        if (it->used)
            return { 401, errorBody("token_reused"), {} };
        // Marked and not removed, so that a second use can be told from an unknown token.
        it->used = true;
        // Copied because issue() inserts into the same map, which may leave the iterator invalid.
        const Token old = *it;
        if (devices_[old.email].contains(old.deviceID))
            devices_[old.email][old.deviceID].lastSeenAt = now;
        return { 200, json(issue(old.email, old.deviceID)), {} };
    }
    if (path == QLatin1String("auth/logout") && method == "POST") {
        // Logging out asks for no valid token and succeeds even for unknown ones. The device stays
        // in the list.
        refresh_.remove(field("refresh_token"));
        const QByteArray auth = request.header("Authorization");
        if (auth.startsWith("Bearer "))
            access_.remove(QString::fromLatin1(auth.mid(7)));
        return { 200, "{}", {} };
    }

    // Everything below needs a valid access token; a refused one is a 401 without a code.
    if (path == QLatin1String("me") && method == "GET") {
        const auto token = bearer(request);
        if (!token)
            return unauthorized;
        return { 200, json(QJsonObject { { QStringLiteral("email"), token->email } }), {} };
    }
    if (path == QLatin1String("me/devices") && method == "GET") {
        const auto token = bearer(request);
        if (!token)
            return unauthorized;
        QJsonArray list;
        const auto& devices = devices_[token->email];
        for (auto it = devices.cbegin(); it != devices.cend(); ++it)
            list.append(QJsonObject {
                { QStringLiteral("device_id"), it.key() },
                { QStringLiteral("name"), it->name },
                { QStringLiteral("created_at"), isoDate(it->createdAt) },
                { QStringLiteral("last_seen_at"), isoDate(it->lastSeenAt) },
                { QStringLiteral("current"), it.key() == token->deviceID },
            });
        return { 200, json(QJsonObject { { QStringLiteral("devices"), list } }), {} };
    }
    if (path.startsWith(QLatin1String("me/devices/")) && method == "DELETE") {
        const auto token = bearer(request);
        if (!token)
            return unauthorized;
        // The prefix "me/devices/" has 11 characters, and the rest is the device's id in percent
        // encoding.
        const QString id = QUrl::fromPercentEncoding(path.mid(11).toLatin1());
        // The slash is tested first, so a longer path removes nothing. Once the device is gone,
        // bearer() and the refresh path refuse its tokens.
        if (path.mid(11).contains(u'/') || !devices_[token->email].remove(id))
            return { 404, errorBody("not_found"), {} };
        return { 200, "{}", {} };
    }
    if (path == QLatin1String("sessions") && method == "POST") {
        const auto token = bearer(request);
        if (!token)
            return unauthorized;
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The start counts as the first heartbeat, which gives the app three periods to send one.
        sessions_.insert(id, InterviewSession { token->email, now, true, {} });
        return { 200,
            json(QJsonObject { { QStringLiteral("session_id"), id },
                { QStringLiteral("heartbeat_interval_seconds"), options_.heartbeatInterval } }),
            {} };
    }
    // The id is a single path segment, and only these two actions match.
    static const QRegularExpression sessionPath(QStringLiteral("^sessions/([^/]+)/(heartbeat|stop)$"));
    if (const auto m = sessionPath.match(path); m.hasMatch() && method == "POST") {
        const auto token = bearer(request);
        if (!token)
            return unauthorized;
        const QString id = QUrl::fromPercentEncoding(m.captured(1).toLatin1());
        auto it = sessions_.find(id);
        if (it == sessions_.end() || it->email != token->email)
            return { 404, errorBody("session_not_found"), {} };
        // Stopping works on a session that has already ended and then overwrites its reason.
        if (m.captured(2) == QLatin1String("stop")) {
            it->active = false;
            it->reason = QStringLiteral("stopped");
            return { 200, json(QJsonObject { { QStringLiteral("stopped"), true } }), {} };
        }
        // The call may itself mark the session as expired, and the reason read below is then the
        // new one. A session that is over is a normal answer with status 200, not an error.
        if (!sessionActive(id, token->email))
            return { 200,
                json(QJsonObject {
                    { QStringLiteral("active"), false }, { QStringLiteral("reason"), it->reason } }),
                {} };
        // Set after the check, so a late heartbeat cannot bring an expired session back.
        it->lastBeat = now;
        return { 200, json(QJsonObject { { QStringLiteral("active"), true } }), {} };
    }
    if (path == QLatin1String("llm/v1/chat/completions") && method == "POST")
        return chat(request, socket, streamed);

    // The direct paths: what a user's own OpenAI-compatible server serves, keyed by its own key.
    if (path == QLatin1String("v1/models") && method == "GET") {
        if (auto refused = directRefusal(request, "Bearer"))
            return *refused;
        QJsonArray models;
        for (const QString& id : directModels())
            models.append(QJsonObject {
                { QStringLiteral("id"), id }, { QStringLiteral("object"), QStringLiteral("model") } });
        return { 200,
            json(QJsonObject {
                { QStringLiteral("object"), QStringLiteral("list") }, { QStringLiteral("data"), models } }),
            {} };
    }
    if (path == QLatin1String("v1/chat/completions") && method == "POST")
        return directChat(request, socket, streamed);
    // Reached by unknown paths and also by known ones with the wrong method.
    return { 404, errorBody("not_found"), {} };
}

std::optional<StandinBackend::Reply> StandinBackend::directRefusal(
    const StandinRequest& request, const QByteArray& scheme) const
{
    const QByteArray value = request.header("Authorization");
    // The scheme comes from the caller: "Bearer" for the model paths, "Token" for speech.
    const QByteArray prefix = scheme + ' ';
    const QByteArray key = value.startsWith(prefix) ? value.mid(prefix.size()).trimmed() : QByteArray();
    // With no key configured, any key that is not empty will do.
    const bool accepted = options_.directKey.isEmpty() ? !key.isEmpty() : sameSecret(key, options_.directKey);
    if (accepted)
        return std::nullopt;
    const QString message = key.isEmpty()
        ? QStringLiteral("You didn't provide an API key.")
        : QStringLiteral("Incorrect API key provided: %1.").arg(maskedKey(QString::fromLatin1(key)));
    // Shaped like an OpenAI error; the code is a JSON null when no key was sent.
    return Reply { 401,
        json(QJsonObject { { QStringLiteral("error"),
            QJsonObject { { QStringLiteral("message"), message },
                { QStringLiteral("type"), QStringLiteral("invalid_request_error") },
                { QStringLiteral("code"),
                    key.isEmpty() ? QJsonValue() : QJsonValue(QStringLiteral("invalid_api_key")) } } } }),
        {} };
}

StandinBackend::Reply StandinBackend::chat(const StandinRequest& request, QTcpSocket* socket, bool* streamed)
{
    const auto token = bearer(request);
    if (!token)
        return { 401, {}, {} };
    // The session has to belong to the token's user, so an id taken from another login is refused.
    if (!sessionActive(QString::fromLatin1(request.header("X-Session-Id")), token->email))
        return { 403, errorBody("session_required"), {} };
    return answer(request, socket, streamed);
}

StandinBackend::Reply StandinBackend::directChat(
    const StandinRequest& request, QTcpSocket* socket, bool* streamed)
{
    if (auto refused = directRefusal(request, "Bearer"))
        return *refused;
    const bool forwarding = options_.llmBaseURL.isValid() && !options_.llmBaseURL.isEmpty();
    // A forwarded request meets the real server's own models.
    const QString model
        = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("model")).toString();
    // Scripted answers exist only for the listed models, so any other name gets the error a real
    // server would send.
    if (!forwarding && !directModels().contains(model))
        return { 404,
            json(QJsonObject { { QStringLiteral("error"),
                QJsonObject {
                    { QStringLiteral("message"), QStringLiteral("The model `%1` does not exist").arg(model) },
                    { QStringLiteral("type"), QStringLiteral("invalid_request_error") },
                    { QStringLiteral("code"), QStringLiteral("model_not_found") } } } }),
            {} };
    return answer(request, socket, streamed);
}

StandinBackend::Reply StandinBackend::answer(
    const StandinRequest& request, QTcpSocket* socket, bool* streamed)
{
    if (options_.llmBaseURL.isValid() && !options_.llmBaseURL.isEmpty()) {
        *streamed = true;
        // forwardChat() returns at once and writes to the socket later, so the caller must not
        // write the empty reply.
        forwardChat(request, socket);
        return {};
    }
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const bool stream = body.value(QStringLiteral("stream")).toBool();
    const QString user = lastUserText(body);
    // A system prompt that mentions the is_question field asks for a classification and gets a
    // JSON verdict; other prompts get a spoken answer.
    const QString text = systemText(body).contains(QLatin1String("is_question"))
        ? scriptedVerdict(user)
        : scriptedAnswer(questionOf(user));
    if (!stream) {
        const QJsonObject reply {
            { QStringLiteral("id"),
                QStringLiteral("standin-") + QUuid::createUuid().toString(QUuid::WithoutBraces) },
            { QStringLiteral("object"), QStringLiteral("chat.completion") },
            { QStringLiteral("choices"),
                QJsonArray { QJsonObject { { QStringLiteral("index"), 0 },
                    { QStringLiteral("message"),
                        QJsonObject { { QStringLiteral("role"), QStringLiteral("assistant") },
                            { QStringLiteral("content"), text } } },
                    { QStringLiteral("finish_reason"), QStringLiteral("stop") } } } },
        };
        return { 200, json(reply), {} };
    }
    // Streamed word by word, like a model that is thinking aloud.
    *streamed = true;
    // The head is written here and not through write(), which would announce a fixed length.
    // Chunks let the words go out one at a time.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n");
    QStringList pieces;
    // Every piece but the first brings its leading space, so joining the deltas gives back the
    // text.
    for (const QString& word : text.split(u' '))
        pieces.append(pieces.isEmpty() ? word : QStringLiteral(" ") + word);
    auto chunk = [](const QByteArray& event) {
        const QByteArray data = "data: " + event + "\n\n";
        // The length is in hexadecimal and covers the event with its blank line: "data: [DONE]"
        // and two line feeds are 14 bytes, written as "e".
        return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
    };
    QList<QByteArray> events;
    for (const QString& piece : pieces)
        events.append(chunk(json(QJsonObject { { QStringLiteral("choices"),
            QJsonArray { QJsonObject { { QStringLiteral("index"), 0 },
                { QStringLiteral("delta"), QJsonObject { { QStringLiteral("content"), piece } } } } } } })));
    events.append(chunk(json(QJsonObject { { QStringLiteral("choices"),
        QJsonArray { QJsonObject { { QStringLiteral("index"), 0 }, { QStringLiteral("delta"), QJsonObject() },
            { QStringLiteral("finish_reason"), QStringLiteral("stop") } } } } })));
    const qsizetype finished = events.size(); // the words and the finish reason written
    events.append(chunk("[DONE]"));
    // The chunk of length zero ends the body, and the connection stays open for another request.
    events.append("0\r\n\r\n");
    QPointer<QTcpSocket> guard(socket);
    // The timer belongs to the backend and not to the socket, so it must delete itself, both at
    // the end and when the client has gone.
    auto* timer = new QTimer(this);
    timer->setInterval(options_.answerWordMs);
    // The position lives inside the handler, which is why it is mutable. A tick writes one event.
    connect(timer, &QTimer::timeout, this, [guard, timer, events, finished, i = qsizetype(0)]() mutable {
        if (!guard || i >= events.size()) {
            timer->deleteLater();
            timer->stop();
            return;
        }
        guard->write(events[i++]);
        // The end of an answer is otherwise seen only by the app (which may close at once): a driver of a
        // run waits for this line.
        if (i == finished)
            printLine(QStringLiteral("[standin] scripted answer streamed"));
    });
    timer->start();
    return {};
}

void StandinBackend::forwardChat(const StandinRequest& request, QTcpSocket* socket)
{
    QUrl url = options_.llmBaseURL;
    QString base = url.path();
    // A base path of "/v1" or "/v1/" leads to "/v1/chat/completions" in both cases.
    while (base.endsWith(u'/'))
        base.chop(1);
    url.setPath(base + QStringLiteral("/chat/completions"));
    QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // Only the app's placeholder is replaced: a model the user chose goes through as chosen.
    const QString asked = body.value(QStringLiteral("model")).toString();
    if (!options_.llmModel.isEmpty() && (asked.isEmpty() || asked == QLatin1String("default")))
        body.insert(QStringLiteral("model"), options_.llmModel);
    QNetworkRequest upstream(url);
    upstream.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    upstream.setRawHeader(
        "Accept", request.header("Accept").isEmpty() ? "application/json" : request.header("Accept"));
    // The caller's own Authorization header is not passed on; the model server sees the configured
    // key or none.
    if (!options_.llmKey.isEmpty())
        upstream.setRawHeader("Authorization", "Bearer " + options_.llmKey);
    QNetworkReply* reply = network_.post(upstream, json(body));
    QPointer<QTcpSocket> guard(socket);
    struct Relay {
        bool started = false;
        bool refused
            = false; // the model server refused our key: the app hears 502, never the key's fault as its own
        bool streamed = false; // an event stream, which a whole answer ends with its [DONE] event
        QByteArray tail; // the last bytes relayed
    };
    // Shared by the handlers below, which run after this function has returned.
    auto state = std::make_shared<Relay>();
    // Writes the head of the reply once, at the first data or at the end if there was none. It
    // waits that long because the upstream status is not known earlier.
    auto begin = [this, reply, guard, state] {
        if (state->started || !guard)
            return;
        state->started = true;
        int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 401 || status == 403) {
            // A 401 would send the app to refresh its own token and then sign the user out.
            state->refused = true;
            write(guard, Reply { 502, errorBody("upstream_refused"), {} });
            return;
        }
        // Without any HTTP status from upstream, the app is told of a bad gateway.
        if (status == 0)
            status = 502;
        QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        if (type.isEmpty())
            type = "application/json";
        state->streamed = type.startsWith("text/event-stream");
        // The length is unknown while data is still coming, so the body goes out in chunks cut as
        // they arrive, whatever framing the upstream used.
        guard->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\nContent-Type: "
            + type + "\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n");
    };
    auto relay = [guard, state](const QByteArray& data) {
        // After a refusal the 502 is already complete, and further bytes would corrupt the
        // connection.
        if (guard && !state->refused && !data.isEmpty()) {
            guard->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
            // Keeping the last 64 bytes lets the end marker be found even when it came in two
            // reads, as "[DO" and "NE]".
            state->tail = (state->tail + data).right(64);
        }
    };
    // Bound to the socket, so it is no longer called once the socket is deleted.
    connect(reply, &QNetworkReply::readyRead, socket, [reply, begin, relay] {
        begin();
        relay(reply->readAll());
    });
    // Bound to the backend instead, so the reply is deleted even when the client has gone.
    connect(reply, &QNetworkReply::finished, this, [this, reply, guard, begin, relay, state] {
        reply->deleteLater();
        if (!guard)
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // No status at all means that the model server was not reached, and as no head has been
        // written a whole 502 can still be sent.
        if (!state->started && reply->error() != QNetworkReply::NoError && status == 0) {
            write(guard, Reply { 502, errorBody("upstream_unavailable"), {} });
            return;
        }
        begin();
        // Picks up what arrived after the last readyRead.
        relay(reply->readAll());
        if (state->refused)
            return;
        // A model server that broke off mid-answer: the app must see a broken reply, not a complete one.
        // Qt may report a stream the server cut with a FIN as complete, so a stream counts as whole only
        // with its [DONE] event.
        const bool cut = state->streamed && status / 100 == 2 && !state->tail.contains("[DONE]");
        // Qt also reports an error for an answer such as 429, yet that answer is whole and ends
        // normally. Only an error without a status or within a 2xx answer counts as broken off.
        if ((reply->error() != QNetworkReply::NoError && (status == 0 || status / 100 == 2)) || cut) {
            breakOff(guard);
            return;
        }
        guard->write("0\r\n\r\n");
    });
    // When the app closes its connection the upstream request is stopped too. The finished handler
    // then finds the guard empty and just cleans up.
    connect(socket, &QObject::destroyed, reply, &QNetworkReply::abort);
}

void StandinBackend::refuseUpgrade(
    QTcpSocket* socket, const StandinRequest& request, int status, const QByteArray& body)
{
    log(request, status);
    write(socket, Reply { status, body, { { "Connection", "close" } } });
    // Closes after the refusal has been sent. The socket no longer listens for requests, so it
    // could not serve another one.
    socket->disconnectFromHost();
}

void StandinBackend::handleUpgrade(QTcpSocket* socket, const StandinRequest& request)
{
    const bool direct = request.path == QLatin1String("v1/listen");
    if (request.path != QLatin1String("stt/v1/listen") && !direct) {
        refuseUpgrade(socket, request, 404, errorBody("not_found"));
        return;
    }
    // Upgrades do not pass through handle() or route(), so the version gate, the faults and the
    // token check are repeated here.
    if (auto refused = versionGate(request)) {
        refuseUpgrade(socket, request, refused->status, refused->body);
        return;
    }
    if (faults_.contains(request.path)) {
        Fault& f = faults_[request.path];
        // The entry may be removed on the next lines, so the refusal works from a copy.
        const Fault copy = f;
        if (--f.times <= 0)
            faults_.remove(request.path);
        refuseUpgrade(socket, request, copy.status, copy.body);
        return;
    }
    // The direct path needs a key but no login and no session.
    if (direct) {
        // Deepgram's own scheme: "Token KEY".
        if (auto refused = directRefusal(request, "Token")) {
            refuseUpgrade(socket, request, refused->status, refused->body);
            return;
        }
        openListen(socket, request);
        return;
    }
    const auto token = bearer(request);
    if (!token) {
        refuseUpgrade(socket, request, 401, {});
        return;
    }
    // Speech names its session in the query, where chat uses the X-Session-Id header.
    const QUrlQuery query(request.query);
    if (!sessionActive(query.queryItemValue(QStringLiteral("session_id")), token->email)) {
        refuseUpgrade(socket, request, 403, errorBody("session_required"));
        return;
    }
    openListen(socket, request);
}

// The scripted interviewer, or Deepgram through a relay when the stand-in has a Deepgram key.
void StandinBackend::openListen(QTcpSocket* socket, const StandinRequest& request)
{
    if (options_.deepgramKey.isEmpty()) {
        acceptUpgrade(socket, request);
        return;
    }
    QUrl upstream = options_.deepgramURL;
    QUrlQuery forwarded(request.query);
    // The session id means something to this backend only; the other items, such as audio
    // settings, go on to Deepgram.
    forwarded.removeAllQueryItems(QStringLiteral("session_id"));
    upstream.setQuery(forwarded);
    auto* relay = new DeepgramRelay(upstream, options_.deepgramKey, this);
    QPointer<QTcpSocket> guard(socket);
    connect(relay, &DeepgramRelay::opened, this, [this, relay, guard, request] {
        if (!guard) {
            relay->deleteLater();
            return;
        }
        // The port links this socket to the QWebSocket that the WebSocket server creates for it
        // later; onWebSocket() looks the relay up by it.
        const quint16 port = guard->peerPort();
        relays_.insert(port, relay);
        // A handshake that never completes must not keep Deepgram's connection open.
        connect(guard, &QObject::destroyed, relay, [this, port, relay] {
            // The port may have been reused by a newer connection, whose relay must stay. After
            // onWebSocket() has taken the relay out, this does nothing.
            if (relays_.value(port) == relay) {
                relays_.remove(port);
                relay->deleteLater();
            }
        });
        // The relay has to be in the map before this call, as onWebSocket() depends on finding it
        // there.
        acceptUpgrade(guard, request);
    });
    connect(relay, &DeepgramRelay::failed, this, [this, relay, guard, request] {
        relay->deleteLater();
        // The app's upgrade is still unanswered at this point, so it can be refused with a plain
        // HTTP reply.
        if (guard)
            refuseUpgrade(guard, request, 502, errorBody("upstream_unavailable"));
    });
}

void StandinBackend::acceptUpgrade(QTcpSocket* socket, const StandinRequest& request)
{
    log(request, 101);
    buffers_.remove(socket);
    // Cuts all handlers of this object, or the disconnected one would delete a socket that now
    // belongs to the WebSocket server.
    disconnect(socket, nullptr, this, nullptr);
    // The upgrade request is still unread in the socket, and the WebSocket server reads it from
    // there to answer the handshake.
    webSockets_.handleConnection(socket);
}

void StandinBackend::onWebSocket()
{
    while (QWebSocket* ws = webSockets_.nextPendingConnection()) {
        // Taking the relay out of the map leaves it to attach() and the client's disconnection to
        // end it. The pointer is null if there was none or it has been deleted.
        const QPointer<DeepgramRelay> relay = relays_.take(ws->peerPort());
        if (relay)
            relay->attach(ws);
        else if (options_.deepgramKey.isEmpty())
            new ScriptedListen(ws, options_.scriptPauseMs / 1000.0, options_.scriptDelayMs / 1000.0, this);
        else {
            connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
            ws->close(QWebSocketProtocol::CloseCodeGoingAway); // its relay is gone
        }
    }
}

StandinBackend::Reply StandinBackend::admin(const StandinRequest& request)
{
    // The prefix "_admin/" has 7 characters.
    const QString what = request.path.mid(7);
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QUrlQuery query(request.query);
    if (what == QLatin1String("fail") || what == QLatin1String("stall")) {
        Fault f;
        // Status 0 marks a stall without an answer of its own: handle() waits and then serves the
        // request as usual.
        f.status = what == QLatin1String("fail") ? body.value(QStringLiteral("status")).toInt(500) : 0;
        const QJsonValue b = body.value(QStringLiteral("body"));
        // The body may be given as an object or as a plain string, which allows replies that are
        // not JSON.
        f.body = b.isObject() ? json(b.toObject()) : b.toString().toUtf8();
        const QJsonObject headers = body.value(QStringLiteral("headers")).toObject();
        for (auto it = headers.begin(); it != headers.end(); ++it)
            f.headers.append({ it.key().toLatin1(), it.value().toString().toLatin1() });
        f.stallMs = body.value(QStringLiteral("ms")).toInt(0);
        f.times = body.value(QStringLiteral("times")).toInt(1);
        // A path holds one fault, and a new one replaces it. The path is written as the log shows
        // it, without the leading slash.
        faults_.insert(body.value(QStringLiteral("path")).toString(), f);
        return { 200, "{}", {} };
    }
    if (what == QLatin1String("expire")) {
        const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-1);
        // With an empty body only the access tokens expire, which makes the app use its refresh
        // token.
        if (body.value(QStringLiteral("access")).toBool(true))
            for (Token& t : access_)
                t.expiresAt = past;
        if (body.value(QStringLiteral("refresh")).toBool(false))
            for (Token& t : refresh_)
                t.expiresAt = past;
        return { 200, "{}", {} };
    }
    if (what == QLatin1String("end-session")) {
        auto it = sessions_.find(body.value(QStringLiteral("session_id")).toString());
        if (it == sessions_.end())
            return { 404, errorBody("session_not_found"), {} };
        // The app learns of this at its next heartbeat, which returns the reason set here.
        it->active = false;
        it->reason = QStringLiteral("ended_by_server");
        return { 200, "{}", {} };
    }
    if (what == QLatin1String("requests") && request.method == "GET") {
        QJsonArray requests;
        for (const auto& [entry, size] : requestLog_)
            requests.append(entry);
        return { 200, json(QJsonObject { { QStringLiteral("requests"), requests } }), {} };
    }
    if (what == QLatin1String("requests") && request.method == "DELETE") {
        requestLog_.clear();
        // The byte total has to be reset with the list, or log() would go on trimming against
        // entries that are gone.
        requestLogBytes_ = 0;
        counts_.clear();
        return { 200, "{}", {} };
    }
    if (what == QLatin1String("counts")) {
        QJsonObject counts;
        for (auto it = counts_.cbegin(); it != counts_.cend(); ++it)
            counts.insert(it.key(), it.value());
        return { 200, json(counts), {} };
    }
    if (what == QLatin1String("otp")) {
        const auto it = codes_.constFind(query.queryItemValue(QStringLiteral("email")).toLower());
        if (it == codes_.constEnd())
            return { 404, errorBody("not_found"), {} };
        // Looking the code up does not use it up, so a test can still log in with it.
        return { 200, json(QJsonObject { { QStringLiteral("code"), it->code } }), {} };
    }
    if (what == QLatin1String("config")) {
        auto set = [&body](const char* key, std::optional<QString>& target) {
            // A JSON null clears the option and a string sets it. A key that is missing is
            // neither, so its option stays as it is.
            const QJsonValue v = body.value(QLatin1String(key));
            if (v.isNull())
                target.reset();
            else if (v.isString())
                target = v.toString();
        };
        set("turnstile_site_key", options_.turnstileSiteKey);
        set("min_app_version", options_.minAppVersion);
        set("recommended_app_version", options_.recommendedAppVersion);
        set("update_url", options_.updateURL);
        // The options are read anew for each request, so the change shows at the next call.
        return { 200, "{}", {} };
    }
    return { 404, errorBody("not_found"), {} };
}
