/*
 * Plays a speech recogniser on a WebSocket, either from a fixed script or by passing messages to
 * and from an upstream server. In the scripted half the number of audio bytes received serves as
 * the clock: a binary message moves it on and may release results, and a CloseStream message
 * finishes the open line and closes. In the relay half the upstream connection comes first and is
 * reported once, as opened or failed; what it sends before attach() is queued and then replayed in
 * order. Both objects delete themselves when their client disconnects.
 */
#include "ScriptedListen.h"

#include "Async/QtCompat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTextStream>
#include <QUuid>

#include <ctime>

namespace {

const QStringList& script()
{
    static const QStringList lines = {
        QStringLiteral("Thanks for joining us today. Could you tell me a little about yourself?"),
        QStringLiteral("Great. What was the most difficult technical problem you solved in your last role?"),
        QStringLiteral("How do you decide between two designs when both would work?"),
        QStringLiteral("Tell me about a time you disagreed with a teammate. How did you resolve it?"),
        QStringLiteral("Why do you want to work here?"),
    };
    return lines;
}

constexpr double kBytesPerSecond = 32000.0; // 16 kHz, 16-bit, mono
// At this rate a word lasts 9600 bytes of audio.
constexpr double kWordSeconds = 0.3;

// The tests read how a stream ended: a CloseStream, or a socket that just dropped (close code 1006).
void logLine(const QString& line)
{
    QTextStream out(stdout);
    out << line << Qt::endl;
}

// CLOCK_MONOTONIC, the clock of the app's report stamps: a test on the same machine sets the two against
// each other.
qint64 monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

// The first line begins at delaySeconds of audio, so lineStart_ starts there and not at zero.
ScriptedListen::ScriptedListen(QWebSocket* socket, double pauseSeconds, double delaySeconds, QObject* parent)
    : QObject(parent)
    , socket_(socket)
    , pauseSeconds_(pauseSeconds)
    , lineStart_(delaySeconds)
{
    connect(socket, &QWebSocket::binaryMessageReceived, this, &ScriptedListen::onBinary);
    connect(socket, &QWebSocket::textMessageReceived, this, &ScriptedListen::onText);
    connect(socket, &QWebSocket::disconnected, this, [socket] {
        logLine(QStringLiteral("[standin] speech stream closed, code %1").arg(int(socket->closeCode())));
    });
    // Both deletions wait for the event loop, so the other handlers of this signal still find live
    // objects.
    connect(socket, &QWebSocket::disconnected, this, &QObject::deleteLater);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
}

void ScriptedListen::onBinary(const QByteArray& data)
{
    // Late audio must not lengthen the reported duration or send results after the metadata.
    if (ending_)
        return;
    bytes_ += data.size();
    advance();
}

void ScriptedListen::onText(const QString& text)
{
    // Text that is not a JSON object gives an empty object here, hence an empty type, and is
    // ignored.
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("CloseStream")) {
        logLine(QStringLiteral("[standin] speech stream: CloseStream"));
        finishStream();
    }
    // KeepAlive and anything else: nothing to do.
}

void ScriptedListen::advance()
{
    // With a delay of 1 s, 64000 bytes put now at 2.0 s; (2.0 - 1.0) / 0.3 makes three words due.
    const double now = static_cast<double>(bytes_) / kBytesPerSecond;
    // A large message can cover the end of one line, the pause and the start of the next, so the
    // loop runs until no further word is due.
    for (;;) {
        // line_ grows without wrapping; the remainder starts the script again after its last line.
        const QStringList words = script().at(line_ % script().size()).split(u' ');
        const int due = static_cast<int>((now - lineStart_) / kWordSeconds);
        // During the pause lineStart_ lies ahead of now, so due is zero or negative and nothing is
        // sent.
        if (due <= wordsSent_)
            return;
        if (due < words.size()) {
            // An interim result repeats the line from its first word, as each one replaces the one
            // before it.
            wordsSent_ = due;
            sendResult(words.mid(0, wordsSent_), false);
            return;
        }
        // The result carries lineStart_ as its start, so it must go out before the line moves on.
        sendResult(words, true);
        // Counted from the line's own start and not from now, so the size of the messages does not
        // shift the script. The first line has 13 words: 3.9 s, then the pause.
        lineStart_ += words.size() * kWordSeconds + pauseSeconds_;
        wordsSent_ = 0;
        ++line_;
    }
}

void ScriptedListen::sendResult(const QStringList& words, bool final)
{
    if (!socket_)
        return;
    const double duration = words.size() * kWordSeconds;
    QJsonObject alternative { { QStringLiteral("transcript"), words.join(u' ') },
        { QStringLiteral("confidence"), 0.98 } };
    QJsonObject message {
        { QStringLiteral("type"), QStringLiteral("Results") },
        { QStringLiteral("channel_index"), QJsonArray { 0, 1 } },
        { QStringLiteral("start"), lineStart_ },
        { QStringLiteral("duration"), duration },
        { QStringLiteral("is_final"), final },
        { QStringLiteral("speech_final"), final },
        { QStringLiteral("channel"),
            QJsonObject { { QStringLiteral("alternatives"), QJsonArray { alternative } } } },
    };
    socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    // The moment a line's last word is heard, for the tests that time what follows it.
    if (final)
        logLine(
            QStringLiteral("[standin] final at %1 ns: %2").arg(monotonicNanoseconds()).arg(words.join(u' ')));
}

void ScriptedListen::finishStream()
{
    // A second CloseStream finds ending_ set and sends nothing more.
    if (ending_ || !socket_)
        return;
    ending_ = true;
    // Words of an unfinished line have gone out as interim results only; they are repeated as
    // final so that the client can keep them.
    if (wordsSent_ > 0) {
        const QStringList words = script().at(line_ % script().size()).split(u' ');
        sendResult(words.mid(0, wordsSent_), true);
        wordsSent_ = 0;
    }
    const QJsonObject metadata {
        { QStringLiteral("type"), QStringLiteral("Metadata") },
        { QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithoutBraces) },
        { QStringLiteral("duration"), static_cast<double>(bytes_) / kBytesPerSecond },
        { QStringLiteral("channels"), 1 },
    };
    socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)));
    socket_->close(QWebSocketProtocol::CloseCodeNormal);
}

DeepgramRelay::DeepgramRelay(const QUrl& upstream, const QByteArray& key, QObject* parent)
    : QObject(parent)
{
    handshakeLimit_.setSingleShot(true);
    handshakeLimit_.setInterval(10000);
    // The timeout just aborts; failed() comes from the error or disconnected handler below.
    connect(&handshakeLimit_, &QTimer::timeout, this, [this] {
        if (!open_)
            upstream_.abort();
    });
    connect(&upstream_, &QWebSocket::connected, this, [this] {
        handshakeLimit_.stop();
        open_ = true;
        emit opened();
    });
    auto fromUpstream = [this](bool binary, const QByteArray& payload) {
        // Without a client the messages wait in early_, which keeps their order and their kind.
        if (!client_) {
            early_.append({ binary, payload });
        } else if (binary) {
            client_->sendBinaryMessage(payload);
        } else {
            client_->sendTextMessage(QString::fromUtf8(payload));
        }
    };
    connect(&upstream_, &QWebSocket::textMessageReceived, this,
        [fromUpstream](const QString& text) { fromUpstream(false, text.toUtf8()); });
    connect(&upstream_, &QWebSocket::binaryMessageReceived, this,
        [fromUpstream](const QByteArray& data) { fromUpstream(true, data); });
    // A refused handshake reports only an error, an unreachable host an error and a disconnection.
    connect(&upstream_, tessary::async::errorSignal<QWebSocket>(), this, [this] {
        if (open_)
            return;
        handshakeLimit_.stop();
        // From here on open_ means that the outcome has been reported, whether good or bad.
        open_ = true; // report once
        emit failed();
    });
    connect(&upstream_, &QWebSocket::disconnected, this, [this] {
        handshakeLimit_.stop();
        if (!open_) {
            open_ = true;
            emit failed();
            return;
        }
        // Remembered for a client that is attached later: attach() then closes it after the
        // replay.
        upstreamClosed_ = true;
        closeClient();
    });
    QNetworkRequest request(upstream);
    request.setRawHeader("Authorization", "Token " + key);
    handshakeLimit_.start();
    upstream_.open(request);
}

void DeepgramRelay::attach(QWebSocket* client)
{
    client_ = client;
    connect(client, &QWebSocket::binaryMessageReceived, this,
        [this](const QByteArray& data) { upstream_.sendBinaryMessage(data); });
    connect(client, &QWebSocket::textMessageReceived, this,
        [this](const QString& text) { upstream_.sendTextMessage(text); });
    connect(client, &QWebSocket::disconnected, this, [this] {
        upstream_.close();
        if (client_)
            client_->deleteLater();
        deleteLater();
    });
    // The replay ends before control returns to the event loop, so a newer upstream message cannot
    // overtake the queued ones.
    for (const auto& [binary, payload] : early_) {
        if (binary)
            client->sendBinaryMessage(payload);
        else
            client->sendTextMessage(QString::fromUtf8(payload));
    }
    early_.clear();
    if (upstreamClosed_)
        closeClient();
}

void DeepgramRelay::closeClient()
{
    if (!client_)
        return;
    // Codes such as 1006 may not be sent in a close frame, so any end but a normal one is passed
    // on as going away.
    client_->close(upstream_.closeCode() == QWebSocketProtocol::CloseCodeNormal
            ? QWebSocketProtocol::CloseCodeNormal
            : QWebSocketProtocol::CloseCodeGoingAway);
}
