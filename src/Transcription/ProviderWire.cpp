/*
 * One provider connection is translated here in both directions: request() and start() open it,
 * audio() and keepAlive() feed it, end() closes the input, and receive() turns replies into
 * transcript events. The calls share source_, which comes from the last audio frame and without
 * which replies give no transcript, and ending_, which decides how a provider's closing reply is
 * read. OpenAI traffic is handed to openAI_, while Deepgram and Soniox replies are parsed here.
 * Event times are in seconds as the provider's replies or openAI_ give them, with no offset added.
 */
#include "Transcription/ProviderWire.h"

#include "Transcription/PCM16.h"
#include "Transcription/STTFailure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace tessary {

namespace {

using QueryItem = QPair<QString, QString>;

struct Endpoint {
    const char* defaultAddress;
    const char* scheme; // of the Authorization header
};

std::optional<Endpoint> endpoint(STTProvider provider)
{
    switch (provider) {
    case STTProvider::deepgram:
        return Endpoint {"wss://api.deepgram.com/v1/listen", "Token"};
    case STTProvider::soniox:
        return Endpoint {"wss://stt-rt.soniox.com/transcribe-websocket", "Bearer"};
    case STTProvider::openaiRealtime:
        return Endpoint {"wss://api.openai.com/v1/realtime", "Bearer"};
    case STTProvider::mock:
        // No endpoint exists for this provider, so defaultEndpoint() gives an empty URL and
        // request() throws.
        return std::nullopt;
    }
    return std::nullopt;
}

// Deepgram gets its whole configuration in the query. Soniox and OpenAI are configured by the
// message start() returns, so Soniox adds nothing here and OpenAI only the intent.
QList<QueryItem> providerQuery(const STTConfig& config)
{
    switch (config.provider) {
    case STTProvider::deepgram:
        return {
            {QStringLiteral("encoding"), QStringLiteral("linear16")},
            {QStringLiteral("sample_rate"), QStringLiteral("16000")},
            {QStringLiteral("channels"), QStringLiteral("1")},
            {QStringLiteral("interim_results"), QStringLiteral("true")},
            {QStringLiteral("model"), config.model.value_or(QStringLiteral("nova-3"))},
            {QStringLiteral("language"), config.language.value_or(QStringLiteral("en"))},
        };
    case STTProvider::openaiRealtime:
        return {{QStringLiteral("intent"), QStringLiteral("transcription")}};
    case STTProvider::soniox:
    case STTProvider::mock:
        return {};
    }
    return {};
}

bool hasLineBreak(const QString& text)
{
    // Covers LF, VT, FF and CR as one range, then next line, line separator and paragraph
    // separator.
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
    });
}

std::optional<double> number(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

struct SonioxToken {
    QString text;
    bool final = false;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<QString> speaker;

    static std::optional<SonioxToken> parse(const QJsonObject& object)
    {
        const QJsonValue text = object.value(QStringLiteral("text"));
        const QJsonValue final = object.value(QStringLiteral("is_final"));
        if (!text.isString() || !final.isBool())
            return std::nullopt;
        SonioxToken token;
        token.text = text.toString();
        // These are markers in the token stream, not spoken text, and would otherwise be joined
        // into the transcript.
        if (token.text == QStringLiteral("<end>") || token.text == QStringLiteral("<fin>"))
            return std::nullopt;
        token.final = final.toBool();
        // Milliseconds become seconds: 1500 gives 1.5. A missing time stays empty, so span() can
        // tell it from zero.
        if (auto ms = number(object.value(QStringLiteral("start_ms"))))
            token.start = *ms / 1000.0;
        if (auto ms = number(object.value(QStringLiteral("end_ms"))))
            token.end = *ms / 1000.0;
        const QJsonValue speaker = object.value(QStringLiteral("speaker"));
        if (speaker.isString())
            token.speaker = speaker.toString();
        return token;
    }
};

struct TokenSpan {
    QString text;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<QString> speaker;
};

// Joins the texts in order and takes the earliest start and latest end among the tokens that have
// them: one token at 0.2–0.5 s and one with only an end of 0.9 s give 0.2–0.9 s. The speaker is
// the first token's, even if later tokens name another.
TokenSpan span(const QList<SonioxToken>& tokens)
{
    TokenSpan s;
    for (const SonioxToken& t : tokens) {
        s.text += t.text;
        if (t.start)
            s.start = s.start ? std::min(*s.start, *t.start) : *t.start;
        if (t.end)
            s.end = s.end ? std::max(*s.end, *t.end) : *t.end;
    }
    if (!tokens.isEmpty())
        s.speaker = tokens.first().speaker;
    return s;
}

} // namespace

QString freshUtteranceID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

ProviderWire::ProviderWire(STTConfig config, ProviderWireTiming timing)
    : config_(std::move(config))
    , timing_(timing)
    , utteranceID_(freshUtteranceID())
    , openAI_(config_.model.value_or(QString::fromLatin1(OpenAIWire::defaultModel)), config_.language)
{
}

QUrl ProviderWire::defaultEndpoint(STTProvider provider)
{
    auto e = endpoint(provider);
    return e ? QUrl(QString::fromLatin1(e->defaultAddress)) : QUrl();
}

QNetworkRequest ProviderWire::request() const
{
    const std::optional<Endpoint> e = endpoint(config_.provider);
    if (!e)
        throw STTFailure::invalid();
    QUrl url = config_.url ? *config_.url : QUrl(QString::fromLatin1(e->defaultAddress));
    // An address carrying a user name or password is refused; credentials go only through apiKey.
    if (!url.isValid() || url.host().isEmpty() || !url.userName().isEmpty() || !url.password().isEmpty())
        throw STTFailure::invalid();
    const QString scheme = url.scheme().toLower();
    // Web addresses are accepted and mapped to their WebSocket form, http to ws and https to wss,
    // so encryption is neither added nor removed.
    if (scheme == QStringLiteral("http") || scheme == QStringLiteral("ws"))
        url.setScheme(QStringLiteral("ws"));
    else if (scheme == QStringLiteral("https") || scheme == QStringLiteral("wss"))
        url.setScheme(QStringLiteral("wss"));
    else
        throw STTFailure::invalid();

    const QList<QueryItem> items = providerQuery(config_);
    // Parameters set here win over those of the same name in the configured address, and others
    // are kept. For Deepgram, "?model=a&tag=b" keeps tag=b while model comes from the
    // configuration. With no parameters of its own, as for Soniox, the address keeps its query
    // untouched.
    if (!items.isEmpty()) {
        QList<QueryItem> merged;
        // Encoded as written: decoded, a "%" in a value would be read as an escape when set again.
        for (const QueryItem& item : QUrlQuery(url).queryItems()) {
            const bool replaced = std::any_of(items.begin(), items.end(),
                                              [&](const QueryItem& own) { return own.first == item.first; });
            if (!replaced)
                merged.append(item);
        }
        merged.append(items);
        QUrlQuery query;
        query.setQueryItems(merged);
        url.setQuery(query);
    }
    // Checked again because the scheme and the query may have been changed since the first test.
    if (!url.isValid())
        throw STTFailure::invalid();

    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(timing_.requestTimeout.count()));
    if (config_.apiKey) {
        const QString& key = config_.apiKey->value();
        // A line break would end the header line early, so such a key is reported as an
        // authorization failure before anything is sent.
        if (hasLineBreak(key))
            throw STTFailure::authorization();
        request.setRawHeader("Authorization", QByteArray(e->scheme) + ' ' + key.toUtf8());
    }
    return request;
}

WebSocketMessage ProviderWire::json(const QJsonObject& object)
{
    return WebSocketMessage::makeText(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

QList<WebSocketMessage> ProviderWire::start() const
{
    switch (config_.provider) {
    case STTProvider::deepgram:
    case STTProvider::mock:
        return {};
    // The object returned here carries the audio format that audio() produces, so the two must
    // change together. It must go out before the first audio.
    case STTProvider::soniox: {
        QJsonObject object {
            {QStringLiteral("model"), config_.model.value_or(QStringLiteral("stt-rt-v6"))},
            {QStringLiteral("audio_format"), QStringLiteral("pcm_s16le")},
            {QStringLiteral("sample_rate"), 16000},
            {QStringLiteral("num_channels"), 1},
            {QStringLiteral("enable_endpoint_detection"), true},
        };
        if (config_.apiKey)
            object.insert(QStringLiteral("api_key"), config_.apiKey->value());
        // The configured language is passed as a one-element list of hints; without one the key is
        // left out.
        if (config_.language)
            object.insert(QStringLiteral("language_hints"), QJsonArray {*config_.language});
        return {json(object)};
    }
    case STTProvider::openaiRealtime:
        return {openAI_.sessionUpdate()};
    }
    return {};
}

QList<WebSocketMessage> ProviderWire::audio(const AudioFrame& frame)
{
    // A frame that ends inside a sample is refused before any state changes. An empty one is
    // skipped next, so it does not set source_.
    if (frame.samples.size() % bytesPerSample(frame.format) != 0)
        throw STTFailure::invalid();
    if (frame.samples.isEmpty())
        return {};
    source_ = frame.source;
    const QByteArray encoded = PCM16::encode(frame);
    // OpenAI audio is base64 inside JSON and is cut into turns, so that wire does its own slicing.
    if (config_.provider == STTProvider::openaiRealtime)
        return openAI_.audio(encoded);
    QList<WebSocketMessage> messages;
    // Long frames are split into consecutive binary messages, and the last may be shorter.
    for (qsizetype offset = 0; offset < encoded.size(); offset += maximumDataMessage)
        messages.append(WebSocketMessage::makeData(encoded.mid(offset, maximumDataMessage)));
    return messages;
}

QList<WebSocketMessage> ProviderWire::end()
{
    // Set first because it also stops keepAlive() and changes how receive() reads the provider's
    // closing reply.
    ending_ = true;
    switch (config_.provider) {
    case STTProvider::deepgram:
        return {WebSocketMessage::makeText(QStringLiteral("{\"type\":\"CloseStream\"}"))};
    case STTProvider::soniox:
        return {WebSocketMessage::makeText(QString())};
    case STTProvider::openaiRealtime: {
        QList<WebSocketMessage> messages = openAI_.finishInput();
        // If the turns sent were already completed and none is open, no reply is still due, so the
        // wire is finished at once.
        finished_ = openAI_.isDrained();
        return messages;
    }
    case STTProvider::mock:
        return {};
    }
    return {};
}

std::optional<WebSocketMessage> ProviderWire::keepAlive() const
{
    // After the end message nothing more may be sent to hold the connection open.
    if (ending_)
        return std::nullopt;
    switch (config_.provider) {
    case STTProvider::deepgram:
        return WebSocketMessage::makeText(QStringLiteral("{\"type\":\"KeepAlive\"}"));
    case STTProvider::soniox:
        return WebSocketMessage::makeText(QStringLiteral("{\"type\":\"keepalive\"}"));
    case STTProvider::openaiRealtime:
    case STTProvider::mock:
        return std::nullopt;
    }
    return std::nullopt;
}

ProviderWire::Received ProviderWire::receive(const WebSocketMessage& message)
{
    QByteArray bytes;
    switch (message.kind) {
    case WebSocketMessage::Kind::text:
        // Text and binary messages go through the same parser, so a provider may send its JSON
        // either way.
        bytes = message.text.toUtf8();
        break;
    case WebSocketMessage::Kind::data:
        bytes = message.data;
        break;
    case WebSocketMessage::Kind::other:
        throw STTFailure::invalid();
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Valid JSON that is not an object, such as an array, is refused like malformed input.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw STTFailure::invalid();
    const QJsonObject object = document.object();

    Received received;
    switch (config_.provider) {
    case STTProvider::deepgram:
        received.events = deepgram(object);
        break;
    case STTProvider::soniox:
        received.events = soniox(object);
        break;
    case STTProvider::openaiRealtime:
        received.events = openAI_.receive(object, source_);
        // Asked again after each reply, since a completion can be the last one due.
        finished_ = openAI_.isDrained();
        break;
    case STTProvider::mock:
        break;
    }
    received.finished = finished_;
    return received;
}

QList<TranscriptEvent> ProviderWire::deepgram(const QJsonObject& object)
{
    const QJsonValue type = object.value(QStringLiteral("type"));
    if (!type.isString())
        return {};
    if (type.toString() == QStringLiteral("Metadata")) {
        // The closing summary ends the stream only once CloseStream was sent.
        finished_ = ending_;
        return {};
    }
    if (type.toString() == QStringLiteral("Error"))
        throw STTFailure::invalid();
    // Unknown message types are ignored. Results that come before any audio are too, as they have
    // no source.
    if (type.toString() != QStringLiteral("Results") || !source_)
        return {};

    const QJsonValue alternatives = object.value(QStringLiteral("channel")).toObject().value(QStringLiteral("alternatives"));
    if (!object.value(QStringLiteral("channel")).isObject() || !alternatives.isArray())
        return {};
    const QJsonArray list = alternatives.toArray();
    if (list.isEmpty() || !list.first().isObject())
        return {};
    const QJsonValue transcriptValue = list.first().toObject().value(QStringLiteral("transcript"));
    if (!transcriptValue.isString())
        return {};
    const QString transcript = transcriptValue.toString();

    const auto start = number(object.value(QStringLiteral("start")));
    const auto duration = number(object.value(QStringLiteral("duration")));
    // Times that are missing, negative or not finite drop the result without an error. The sum is
    // tested as well, because two finite numbers can overflow to infinity.
    if (!start || !duration || !std::isfinite(*start) || !std::isfinite(*duration) || *start < 0 || *duration < 0
        || !std::isfinite(*start + *duration))
        return {};

    // Either flag closes the utterance; a missing or non-boolean value counts as false.
    const bool isFinal = object.value(QStringLiteral("is_final")).toBool(false)
        || object.value(QStringLiteral("speech_final")).toBool(false);
    // The id is copied before it is renewed below, so a final carries the id of the partials it
    // replaces.
    const QString id = utteranceID_;
    const bool blank = isBlank(transcript);
    TranscriptEvent event {id, TranscriptEvent::Kind::partial, transcript, *source_, *start, *start + *duration,
                           std::nullopt};
    if (isFinal) {
        const bool hadPartial = deepgramHasPartial_;
        // The id is renewed and the flag cleared even when the blank final below is not sent.
        utteranceID_ = freshUtteranceID();
        deepgramHasPartial_ = false;
        // A blank final matters only after a partial, whose text it has to replace. A blank
        // partial is never sent.
        if (blank && !hadPartial)
            return {};
        event.kind = TranscriptEvent::Kind::final;
        return {event};
    }
    if (blank)
        return {};
    deepgramHasPartial_ = true;
    return {event};
}

QList<TranscriptEvent> ProviderWire::soniox(const QJsonObject& object)
{
    const QJsonValue code = object.value(QStringLiteral("error_code"));
    // Only whole numbers are taken as a code; anything else is passed over and the rest of the
    // message is read as usual.
    if (code.isDouble() && std::isfinite(code.toDouble()) && code.toDouble() == std::trunc(code.toDouble())) {
        const double value = code.toDouble();
        if (value == 401 || value == 403)
            throw STTFailure::authorization();
        if (value == 408 || value == 429 || (value >= 500 && value <= 599))
            throw STTFailure::network();
        // Reaching the longest stream duration counts as a network failure, unlike any other 413,
        // which is `invalid`.
        if (value == 413 && object.value(QStringLiteral("error_type")).toString() == QStringLiteral("max_duration_reached"))
            throw STTFailure::network();
        throw STTFailure::invalid();
    }
    if (object.value(QStringLiteral("finished")).toBool(false)) {
        // Finishing before the end message means the provider gave up on the stream.
        if (!ending_)
            throw STTFailure::network();
        // No return here: the closing message may still carry tokens, which are read below.
        finished_ = true;
    }
    const QJsonValue tokensValue = object.value(QStringLiteral("tokens"));
    if (!source_ || !tokensValue.isArray())
        return {};

    QList<SonioxToken> finals;
    QList<SonioxToken> nonFinals;
    for (const QJsonValue& value : tokensValue.toArray()) {
        if (!value.isObject())
            continue;
        if (auto token = SonioxToken::parse(value.toObject()))
            (token->final ? finals : nonFinals).append(*token);
    }

    QList<TranscriptEvent> events;
    // Where tokens give no start, the text is taken to continue from the open partial's start, or
    // from the end of the last final when no partial is open.
    auto openStart = [this] { return sonioxPartial_ ? sonioxPartial_->startTime : sonioxFinalEnd_; };
    // Finals are handled before non-finals because they close the current utterance. In a message
    // with both, the final takes the present id and the partial that follows gets the new one.
    if (!finals.isEmpty()) {
        const TokenSpan s = span(finals);
        const double start = s.start ? *s.start : openStart();
        double end = start;
        if (s.end)
            end = *s.end;
        else if (auto ms = number(object.value(QStringLiteral("final_audio_proc_ms"))))
            end = *ms / 1000.0;
        // Blank final text closes nothing: the id and the open partial stay as they are.
        if (!isBlank(s.text)) {
            TranscriptEvent event {utteranceID_, TranscriptEvent::Kind::final, s.text, *source_, start,
                                   std::max(start, end), s.speaker};
            events.append(event);
            utteranceID_ = freshUtteranceID();
            sonioxPartial_.reset();
            // Kept as a maximum so that it never moves back. After a final ending at 2.4 s,
            // non-final tokens without a start begin at 2.4 s, as the partial was just reset.
            sonioxFinalEnd_ = std::max(sonioxFinalEnd_, event.endTime);
        }
    }
    if (nonFinals.isEmpty())
        return events;
    const TokenSpan s = span(nonFinals);
    const double start = s.start ? *s.start : openStart();
    double end = start;
    if (s.end)
        end = *s.end;
    else if (auto ms = number(object.value(QStringLiteral("total_audio_proc_ms"))))
        end = *ms / 1000.0;
    // The end is never earlier than the start: a start of 3.0 s with a processed time of 2.8 s
    // gives 3.0–3.0 s.
    TranscriptEvent partial {utteranceID_, TranscriptEvent::Kind::partial, s.text, *source_, start,
                             std::max(start, end), s.speaker};
    // A reply that changes nothing in the open partial is not sent again.
    if (sonioxPartial_ != partial) {
        events.append(partial);
        sonioxPartial_ = partial;
    }
    return events;
}

} // namespace tessary
