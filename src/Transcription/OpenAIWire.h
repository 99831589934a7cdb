#pragma once

#include "Core/AudioFrame.h"
#include "Core/TranscriptEvent.h"
#include "Transcription/WebSocketMessage.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <deque>
#include <optional>

namespace tessary {

// Protocol state of one connection to OpenAI realtime transcription. The service's own turn detection
// is off: this wire cuts the audio into turns with an energy rule, commits each one, and matches the
// service's item ids to the committed turns in order. Audio goes out at 24 kHz.
class OpenAIWire {
public:
    // Seconds on this connection's input clock (16 kHz samples / 16,000).
    struct AudioRange {
        double start = 0;
        double end = 0;
        bool operator==(const AudioRange&) const = default;
    };

    static constexpr char defaultModel[] = "gpt-live-transcribe";

    OpenAIWire(QString model, std::optional<QString> language);

    // The one message that configures the session.
    WebSocketMessage sessionUpdate() const;
    // 16 kHz 16-bit little-endian samples to the messages that carry them, commits included.
    QList<WebSocketMessage> audio(const QByteArray& samples);
    // One incoming JSON object; throws STTFailure.
    QList<TranscriptEvent> receive(const QJsonObject& object, std::optional<AudioSourceKind> source);
    // Commits the open turn and marks the input as ended.
    QList<WebSocketMessage> finishInput();

    bool isReady() const { return ready_; }
    // The input ended and every committed turn was acknowledged and completed.
    bool isDrained() const { return ending_ && awaitingAcknowledgment_.empty() && acknowledged_.isEmpty(); }

    const QString& model() const { return model_; }

    // 16 kHz to 24 kHz by linear interpolation in the exact ratio 3:2; the state spans calls.
    class PCM16Upsampler {
    public:
        QByteArray convert(const QByteArray& samples);

    private:
        std::optional<qint32> previous_;
        int phase_ = 0;
    };

    // RMS of at least 500 of full scale.
    static bool hasVoiceEnergy(const QByteArray& samples);

private:
    QList<WebSocketMessage> commit();
    QList<TranscriptEvent> complete(const QString& itemID, const QString& text, AudioSourceKind source);
    // Throws `invalid` when one more item not yet acknowledged would pass the bound on such items.
    void keepFor(const QString& itemID);
    // At a turn's end: the texts of items that no committed turn can still take.
    void dropUnboundTexts();

    QString model_;
    std::optional<QString> language_;
    PCM16Upsampler resampler_;
    qint64 inputSamples_ = 0;
    qint64 turnStart_ = 0;
    qint64 turnOutputSamples_ = 0;
    qint64 trailingSilence_ = 0;
    bool hasSpeech_ = false;
    bool ending_ = false;
    std::deque<AudioRange> awaitingAcknowledgment_;
    QHash<QString, AudioRange> acknowledged_;
    QHash<QString, QString> partialText_;
    QHash<QString, QString> earlyCompletion_;
    QSet<QString> completed_;
    bool ready_ = false;
};

} // namespace tessary
