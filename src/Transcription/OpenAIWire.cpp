/*
 * Audio passes through audio(), which slices, upsamples and meters it and calls commit() at a
 * turn's end; commit() queues the turn's time range. receive() binds the oldest queued range to
 * the item id in the next acknowledgment, and complete() turns a bound item into a final. Results
 * can arrive before their acknowledgment, so their texts are held, within a bound, until the id is
 * bound. Ranges are counted in 16 kHz input samples, while the minimum turn length is counted in
 * 24 kHz output samples.
 */
#include "Transcription/OpenAIWire.h"

#include "Transcription/ProviderWire.h"
#include "Transcription/STTFailure.h"

#include <QJsonArray>
#include <QtEndian>

namespace tessary {

namespace {

constexpr qsizetype sliceBytes = 3200; // 100 ms at 16 kHz
constexpr qint64 silenceToCommit = 7999; // more than this many silent samples (0.5 s) end a voiced turn
constexpr qint64 longestTurn = 240000; // 15 s
constexpr qint64 shortestTurnOutput = 2400; // 100 ms at 24 kHz
// The longest text one item may reach: its turn is at most 15 s of speech, a few hundred characters.
constexpr qsizetype longestItemText = 16 * 1024;
// Items that may hold text before their acknowledgment: the service names an item when it acknowledges
// it, so a few at most.
constexpr qsizetype mostUnacknowledgedItems = 16;

WebSocketMessage appendMessage(const QByteArray& samples)
{
    return ProviderWire::json(QJsonObject {
        {QStringLiteral("type"), QStringLiteral("input_audio_buffer.append")},
        {QStringLiteral("audio"), QString::fromLatin1(samples.toBase64())},
    });
}

// The code is looked at before the type, since it is the more specific of the two. Whatever
// neither list knows becomes `invalid`, also when the object has no `error` at all.
STTFailure failure(const QJsonObject& object)
{
    const QJsonObject error = object.value(QStringLiteral("error")).toObject();
    const QString type = error.value(QStringLiteral("type")).toString();
    const QString code = error.value(QStringLiteral("code")).toString();
    if (code == QStringLiteral("invalid_api_key") || code == QStringLiteral("authentication_error")
        || code == QStringLiteral("permission_denied"))
        return STTFailure::authorization();
    if (code == QStringLiteral("rate_limit_exceeded") || code == QStringLiteral("session_expired")
        || code == QStringLiteral("server_error"))
        return STTFailure::network();
    if (type == QStringLiteral("authentication_error") || type == QStringLiteral("permission_error"))
        return STTFailure::authorization();
    if (type == QStringLiteral("server_error") || type == QStringLiteral("rate_limit_error"))
        return STTFailure::network();
    return STTFailure::invalid();
}

} // namespace

OpenAIWire::OpenAIWire(QString model, std::optional<QString> language)
    : model_(std::move(model))
    , language_(std::move(language))
{
}

WebSocketMessage OpenAIWire::sessionUpdate() const
{
    QJsonObject transcription {{QStringLiteral("model"), model_}};
    if (language_) {
        // These two models are given the language as a list under `languages`; other models get a
        // single string under `language`.
        if (model_ == QStringLiteral("gpt-live-transcribe") || model_ == QStringLiteral("gpt-transcribe"))
            transcription.insert(QStringLiteral("languages"), QJsonArray {*language_});
        else
            transcription.insert(QStringLiteral("language"), *language_);
    }
    const QJsonObject input {
        {QStringLiteral("format"), QJsonObject {{QStringLiteral("type"), QStringLiteral("audio/pcm")},
                                                {QStringLiteral("rate"), 24000}}},
        {QStringLiteral("transcription"), transcription},
        {QStringLiteral("turn_detection"), QJsonValue(QJsonValue::Null)},
    };
    return ProviderWire::json(QJsonObject {
        {QStringLiteral("type"), QStringLiteral("session.update")},
        {QStringLiteral("session"), QJsonObject {
                                        {QStringLiteral("type"), QStringLiteral("transcription")},
                                        {QStringLiteral("audio"), QJsonObject {{QStringLiteral("input"), input}}},
                                    }},
    });
}

// Each slice is metered by itself and a commit can only fall between slices, so a turn may pass
// longestTurn by less than one slice. Slicing restarts with each call, so short input gives
// shorter slices. The resampler is not reset at a commit, as the audio is continuous across turns.
QList<WebSocketMessage> OpenAIWire::audio(const QByteArray& samples)
{
    QList<WebSocketMessage> messages;
    for (qsizetype offset = 0; offset < samples.size(); offset += sliceBytes) {
        const QByteArray slice = samples.mid(offset, sliceBytes);
        const QByteArray upsampled = resampler_.convert(slice);
        messages.append(appendMessage(upsampled));
        const qint64 count = slice.size() / 2;
        inputSamples_ += count;
        turnOutputSamples_ += upsampled.size() / 2;
        if (hasVoiceEnergy(slice)) {
            hasSpeech_ = true;
            trailingSilence_ = 0;
        } else {
            trailingSilence_ += count;
            // Silence ends a turn only after speech in it. With full slices of 1600 samples, four
            // silent ones count 6400 and the fifth brings 8000, which passes 7999 and commits.
            if (hasSpeech_ && trailingSilence_ > silenceToCommit) {
                messages.append(commit());
                continue;
            }
        }
        // This also bounds a turn without speech: 150 full slices make 240000 samples, and the
        // turn is committed whether or not a voice was heard.
        if (inputSamples_ - turnStart_ >= longestTurn)
            messages.append(commit());
    }
    return messages;
}

QList<WebSocketMessage> OpenAIWire::finishInput()
{
    // isDrained() stays false until this is set, however few turns are outstanding.
    ending_ = true;
    return commit();
}

QList<WebSocketMessage> OpenAIWire::commit()
{
    // No audio since the last commit means no turn to close, so no range may be queued: an extra
    // one would shift the matching of later item ids.
    if (turnOutputSamples_ < 1)
        return {};
    QList<WebSocketMessage> messages;
    // The service refuses a turn shorter than 100 ms: pad it with silence.
    if (turnOutputSamples_ < shortestTurnOutput)
        messages.append(appendMessage(QByteArray((shortestTurnOutput - turnOutputSamples_) * 2, '\0')));
    messages.append(WebSocketMessage::makeText(QStringLiteral("{\"type\":\"input_audio_buffer.commit\"}")));
    // Ranges are queued in the order the commits are sent, which is the order receive() takes them
    // in. For samples 16000 to 40000 the range is 1.0 to 2.5 s.
    awaitingAcknowledgment_.push_back(AudioRange {double(turnStart_) / 16000.0, double(inputSamples_) / 16000.0});
    turnStart_ = inputSamples_;
    turnOutputSamples_ = 0;
    trailingSilence_ = 0;
    hasSpeech_ = false;
    return messages;
}

QList<TranscriptEvent> OpenAIWire::receive(const QJsonObject& object, std::optional<AudioSourceKind> source)
{
    const QJsonValue typeValue = object.value(QStringLiteral("type"));
    const QString type = typeValue.isString() ? typeValue.toString() : QString();
    if (typeValue.isString() && type == QStringLiteral("session.updated")) {
        ready_ = true;
        return {};
    }
    if (typeValue.isString() && type == QStringLiteral("error"))
        throw failure(object);

    const QJsonValue itemValue = object.value(QStringLiteral("item_id"));
    // Events for an item already completed are dropped, so a late delta or a repeated completion
    // cannot reopen it. Without a source there is nothing to attribute the text to.
    if (!typeValue.isString() || !source || !itemValue.isString() || completed_.contains(itemValue.toString()))
        return {};
    const QString item = itemValue.toString();

    if (type == QStringLiteral("input_audio_buffer.committed")) {
        // A repeated acknowledgment must not take a second range, or each later item would get the
        // range of the turn after its own.
        if (acknowledged_.contains(item) || awaitingAcknowledgment_.empty())
            return {};
        acknowledged_.insert(item, awaitingAcknowledgment_.front());
        awaitingAcknowledgment_.pop_front();
        // The text was complete before its range was known; now the final can be built.
        if (earlyCompletion_.contains(item))
            return complete(item, earlyCompletion_.take(item), *source);
        return {};
    }
    if (type == QStringLiteral("conversation.item.input_audio_transcription.delta")) {
        if (earlyCompletion_.contains(item))
            return {};
        const QJsonValue deltaValue = object.value(QStringLiteral("delta"));
        if (!deltaValue.isString() || deltaValue.toString().isEmpty())
            return {};
        const QString delta = deltaValue.toString();
        // For this model a delta carries the whole text so far and replaces what was kept; for
        // others it is a piece to append.
        const bool replaces = model_ == QStringLiteral("whisper-1");
        auto kept = partialText_.find(item);
        if (kept == partialText_.end()) {
            // Called before the insert, since it counts the items already held and may throw.
            keepFor(item);
            kept = partialText_.insert(item, QString());
        }
        if ((replaces ? 0 : kept->size()) + delta.size() > longestItemText)
            throw STTFailure::invalid();
        // Grown in place: joining the whole text anew at each delta costs the square of its length.
        if (replaces)
            *kept = delta;
        else
            kept->append(delta);
        const QString text = *kept;
        // Until the item is acknowledged its range is provisional: the oldest unacknowledged turn
        // if there is one, else the turn still open. The final uses the acknowledged range.
        AudioRange range {double(turnStart_) / 16000.0, double(inputSamples_) / 16000.0};
        if (acknowledged_.contains(item))
            range = acknowledged_.value(item);
        else if (!awaitingAcknowledgment_.empty())
            range = awaitingAcknowledgment_.front();
        return {TranscriptEvent {item, TranscriptEvent::Kind::partial, text, *source, range.start, range.end, std::nullopt}};
    }
    if (type == QStringLiteral("conversation.item.input_audio_transcription.completed")) {
        const QJsonValue transcript = object.value(QStringLiteral("transcript"));
        if (!transcript.isString() || transcript.toString().size() > longestItemText)
            throw STTFailure::invalid();
        return complete(item, transcript.toString(), *source);
    }
    if (type == QStringLiteral("conversation.item.input_audio_transcription.failed")) {
        const QJsonValue error = object.value(QStringLiteral("error"));
        // Speech that could not be understood does not fail the connection. The item completes
        // with empty text, which frees its turn for isDrained() and closes a partial already
        // shown.
        if (error.isObject() && error.toObject().value(QStringLiteral("code")) == QJsonValue(QStringLiteral("audio_unintelligible")))
            return complete(item, QString(), *source);
        throw failure(object);
    }
    return {};
}

void OpenAIWire::keepFor(const QString& itemID)
{
    if (acknowledged_.contains(itemID) || partialText_.contains(itemID) || earlyCompletion_.contains(itemID))
        return;
    // Items completed early and items with only partial text are counted together, skipping the
    // overlap so that none counts twice. With 16 held, a new one throws.
    qsizetype unacknowledged = earlyCompletion_.size();
    for (auto it = partialText_.cbegin(); it != partialText_.cend(); ++it)
        if (!acknowledged_.contains(it.key()) && !earlyCompletion_.contains(it.key()))
            ++unacknowledged;
    if (unacknowledged >= mostUnacknowledgedItems)
        throw STTFailure::invalid();
}

void OpenAIWire::dropUnboundTexts()
{
    // With no committed turn waiting for its acknowledgment, an item not acknowledged belongs to none.
    if (!awaitingAcknowledgment_.empty())
        return;
    earlyCompletion_.clear();
    for (auto it = partialText_.begin(); it != partialText_.end();) {
        if (acknowledged_.contains(it.key()))
            ++it;
        else
            it = partialText_.erase(it);
    }
}

QList<TranscriptEvent> OpenAIWire::complete(const QString& itemID, const QString& text, AudioSourceKind source)
{
    if (!acknowledged_.contains(itemID)) {
        // Finished before its commit was acknowledged: emitted when the acknowledgment comes.
        keepFor(itemID);
        earlyCompletion_.insert(itemID, text);
        return {};
    }
    // The range is taken out, not copied: isDrained() waits for acknowledged_ to become empty.
    const AudioRange range = acknowledged_.take(itemID);
    completed_.insert(itemID);
    const bool hadPartial = partialText_.remove(itemID) > 0;
    dropUnboundTexts(); // a turn's end
    // An empty final is still sent when a partial went out, so that its text is replaced. With no
    // partial before it, an empty result stays silent.
    if (!hadPartial && text.trimmed().isEmpty())
        return {};
    return {TranscriptEvent {itemID, TranscriptEvent::Kind::final, text, source, range.start, range.end, std::nullopt}};
}

bool OpenAIWire::hasVoiceEnergy(const QByteArray& samples)
{
    const qsizetype count = samples.size() / 2;
    const auto* data = reinterpret_cast<const uchar*>(samples.constData());
    qint64 sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 x = qFromLittleEndian<qint16>(data + i * 2);
        sum += x * x;
    }
    // Comparing the sum of squares with count × 500² is the RMS test without a division or a root.
    // For 1600 samples the threshold is 400,000,000.
    return sum >= qint64(count) * 500 * 500;
}

QByteArray OpenAIWire::PCM16Upsampler::convert(const QByteArray& samples)
{
    const qsizetype count = samples.size() / 2;
    QByteArray out;
    out.reserve(count * 3 / 2 + 2);
    const auto* data = reinterpret_cast<const uchar*>(samples.constData());
    for (qsizetype i = 0; i < count; ++i) {
        const qint32 x = qFromLittleEndian<qint16>(data + i * 2);
        // The very first sample has no predecessor and stands in for it, so the output starts
        // level.
        const qint32 p = previous_.value_or(x);
        int j = phase_;
        // Output points lie two thirds of an input step apart, and j counts thirds between p and
        // x. The phase alternates between 0 and 1, giving two outputs, then one. Inputs 0, 300,
        // 600 give 0, 0, then 100, then 300, 500. Each value lies between p and x, so it fits 16
        // bits.
        while (j < 3) {
            uchar bytes[2];
            qToLittleEndian<qint16>(static_cast<qint16>((p * (3 - j) + x * j) / 3), bytes);
            out.append(reinterpret_cast<const char*>(bytes), 2);
            j += 2;
        }
        phase_ = j - 3;
        previous_ = x;
    }
    return out;
}

} // namespace tessary
