#pragma once

// Shared pieces of the tests that drive a transcriber through the loopback WebSocket server.

#include "Transcription/StreamingTranscriber.h"

#include "Async/Async.h"
#include "support/RunUntilDone.h"
#include "support/StandinWebSocketServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <functional>

namespace tessary::test {

using namespace std::chrono_literals;

constexpr int liveFrameSamples = 320; // 20 ms

inline AudioFrame silentFrame(double timestamp)
{
    return AudioFrame {AudioSourceKind::system, PCMSampleFormat::int16, QByteArray(liveFrameSamples * 2, '\0'),
                       timestamp};
}

// `count` frames of 20 ms from `start` on, back to back; the stream stays open unless `finish`.
inline AudioFrameStream silentFrames(int count, bool finish, double start = 0)
{
    auto frames = async::AsyncStream<AudioFrame>::make();
    for (int i = 0; i < count; ++i)
        frames->yield(silentFrame(start + i * 0.02));
    if (finish)
        frames->finish();
    return frames;
}

inline QString deepgramFinal(const QString& text, double start, double duration)
{
    QJsonObject alternative {{QStringLiteral("transcript"), text}};
    QJsonObject object {{QStringLiteral("type"), QStringLiteral("Results")},
                        {QStringLiteral("channel"), QJsonObject {{QStringLiteral("alternatives"), QJsonArray {alternative}}}},
                        {QStringLiteral("start"), start},
                        {QStringLiteral("duration"), duration},
                        {QStringLiteral("is_final"), true}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

inline bool isText(const StandinWebSocketServer::Message& m, const QString& text)
{
    return !m.binary && m.text() == text;
}

inline QJsonObject jsonOf(const StandinWebSocketServer::Message& m)
{
    return QJsonDocument::fromJson(m.data).object();
}

inline STTConnectionPolicy quickPolicy()
{
    STTConnectionPolicy p;
    p.connectionTimeout = 5s;
    p.idleTimeout = 20s;
    p.drainTimeout = 5s;
    p.keepAliveInterval = 20s;
    p.initialRetryDelay = 40ms;
    p.maximumRetryDelay = 1s;
    return p;
}

inline STTConfig configAt(STTProvider provider, const QUrl& url)
{
    STTConfig c;
    c.provider = provider;
    c.url = url;
    c.apiKey = Secret(QStringLiteral("direct-key"));
    return c;
}

inline QCoro::Task<QList<TranscriptEvent>> collectAll(TranscriptEventStream events)
{
    QList<TranscriptEvent> out;
    while (true) {
        auto e = co_await events->next();
        if (!e)
            break;
        out.append(*e);
    }
    co_return out;
}

inline QCoro::Task<std::optional<TranscriptionStatus>> nextStatusOf(TranscriptionStatusStream s)
{
    co_return co_await s->next();
}

// The statuses buffered so far.
inline QList<TranscriptionStatus> bufferedStatuses(const TranscriptionStatusStream& s)
{
    QList<TranscriptionStatus> out;
    while (s->buffered() > 0) {
        auto v = runUntilDone(nextStatusOf(s));
        if (!v || !*v)
            break;
        out.append(**v);
    }
    return out;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        spinFor(5ms);
    }
    return true;
}

} // namespace tessary::test
