#pragma once

#include "Config/AppConfig.h"
#include "Core/AudioFrame.h"
#include "Core/TranscriptEvent.h"
#include "Transcription/OpenAIWire.h"
#include "Transcription/WebSocketMessage.h"

#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>

#include <chrono>
#include <optional>

namespace tessary {

struct ProviderWireTiming {
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60); // the upgrade request's limit
};

// Protocol state of one connection to one speech-to-text provider (Deepgram and the backend's proxy,
// Soniox, OpenAI realtime). Pure: it builds the messages to send and turns received ones into events;
// the socket does the input and output. Failures are thrown as STTFailure.
class ProviderWire {
public:
    struct Received {
        QList<TranscriptEvent> events;
        bool finished = false;
    };

    // Longest data message sent (2 MiB less 8 bytes).
    static constexpr qsizetype maximumDataMessage = 2 * 1024 * 1024 - 8;

    explicit ProviderWire(STTConfig config, ProviderWireTiming timing = {});

    QNetworkRequest request() const;
    QList<WebSocketMessage> start() const;
    QList<WebSocketMessage> audio(const AudioFrame& frame);
    QList<WebSocketMessage> end();
    Received receive(const WebSocketMessage& message);

    // The text sent after a pause in the uploads; nothing for a provider that takes none, or once the
    // input has ended.
    std::optional<WebSocketMessage> keepAlive() const;

    const STTConfig& config() const { return config_; }
    bool isEnding() const { return ending_; }
    bool isFinished() const { return finished_; }
    std::optional<AudioSourceKind> source() const { return source_; }
    const OpenAIWire& openAI() const { return openAI_; }

    // A JSON object as a text message.
    static WebSocketMessage json(const QJsonObject& object);

    // The provider's streaming endpoint used when the configuration gives none.
    static QUrl defaultEndpoint(STTProvider provider);

private:
    QList<TranscriptEvent> deepgram(const QJsonObject& object);
    QList<TranscriptEvent> soniox(const QJsonObject& object);

    STTConfig config_;
    ProviderWireTiming timing_;
    std::optional<AudioSourceKind> source_;
    bool ending_ = false;
    bool finished_ = false;
    QString utteranceID_;
    bool deepgramHasPartial_ = false;
    OpenAIWire openAI_;
    double sonioxFinalEnd_ = 0;
    std::optional<TranscriptEvent> sonioxPartial_;
};

// A fresh UUID in upper-case text.
QString freshUtteranceID();

} // namespace tessary
