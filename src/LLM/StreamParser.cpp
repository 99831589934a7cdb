/*
 * Turns one stream payload into a StreamUpdate. parse() deals with the "[DONE]" marker and the
 * JSON decoding, then hands the object to parseObject(), which looks for a top-level "error"
 * before it picks the dialect's own reader. Nothing is kept between calls, so putting the tokens
 * together is up to the caller. Shapes that no reader recognises become `ignore`, not an error.
 */
#include "LLM/StreamParser.h"

#include "Localization/Localizer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

namespace tessary {

namespace {

const QString kDone = QStringLiteral("[DONE]");

// Only the first choice is read, yet one entry that is not an object, at any position, makes the
// whole chunk `ignore`. Text wins over the finish: content "Hi" with finish_reason "stop" gives
// the token "Hi", and "stop" then reaches the caller only through `chunkFinishReason`.
StreamUpdate parseChat(const QJsonObject& object, std::optional<QString>* chunkFinishReason)
{
    const QJsonValue choices = object.value(QLatin1String("choices"));
    if (!choices.isArray())
        return StreamUpdate::ignore();
    const QJsonArray array = choices.toArray();
    for (const QJsonValue& choice : array)
        if (!choice.isObject())
            return StreamUpdate::ignore();
    if (array.isEmpty())
        return StreamUpdate::ignore();
    const QJsonObject first = array.first().toObject();
    const QJsonValue finish = first.value(QLatin1String("finish_reason"));
    // Must come before the delta is read, because the token return below would skip it. Without a
    // text reason the target keeps its old value, so a caller that reuses the variable has to
    // reset it.
    if (chunkFinishReason && finish.isString())
        *chunkFinishReason = finish.toString();

    const QJsonValue delta = first.value(QLatin1String("delta"));
    if (delta.isObject()) {
        const QJsonValue content = delta.toObject().value(QLatin1String("content"));
        // Empty content falls through to the finish check; returning here would lose the end of
        // the stream.
        if (content.isString() && !content.toString().isEmpty())
            return StreamUpdate::token(content.toString());
    }
    if (finish.isString())
        return StreamUpdate::done(finish.toString());
    return StreamUpdate::ignore();
}

StreamUpdate parseResponses(const QJsonObject& object)
{
    const QJsonValue typeValue = object.value(QLatin1String("type"));
    if (!typeValue.isString())
        return StreamUpdate::ignore();
    const QString type = typeValue.toString();

    if (type == QLatin1String("response.output_text.delta")) {
        const QJsonValue delta = object.value(QLatin1String("delta"));
        if (delta.isString() && !delta.toString().isEmpty())
            return StreamUpdate::token(delta.toString());
        return StreamUpdate::ignore();
    }
    // Only the end is reported, since the answer's text comes from the delta events. The fixed
    // "stop" stands in for a finish reason, which is not read from this event.
    if (type == QLatin1String("response.completed"))
        return StreamUpdate::done(QStringLiteral("stop"));
    if (type == QLatin1String("response.incomplete")) {
        // If any level is absent or has another type, control falls through to the fixed
        // "incomplete", so the update is still a `done`.
        const QJsonValue response = object.value(QLatin1String("response"));
        if (response.isObject()) {
            const QJsonValue details = response.toObject().value(QLatin1String("incomplete_details"));
            if (details.isObject()) {
                const QJsonValue reason = details.toObject().value(QLatin1String("reason"));
                if (reason.isString())
                    return StreamUpdate::done(reason.toString());
            }
        }
        return StreamUpdate::done(QStringLiteral("incomplete"));
    }
    if (type == QLatin1String("response.failed")) {
        const QJsonValue response = object.value(QLatin1String("response"));
        if (response.isObject()) {
            const QJsonObject r = response.toObject();
            if (r.contains(QLatin1String("error"))) {
                if (auto message = StreamParser::errorMessage(r.value(QLatin1String("error"))))
                    return StreamUpdate::error(*message);
            }
        }
        return StreamUpdate::error(Localizer::string(QStringLiteral("the provider reported a request failure")));
    }
    if (type == QLatin1String("error")) {
        const QJsonValue message = object.value(QLatin1String("message"));
        if (message.isString())
            return StreamUpdate::error(message.toString());
        return StreamUpdate::error(Localizer::string(QStringLiteral("the provider reported an error")));
    }
    return StreamUpdate::ignore();
}

} // namespace

StreamUpdate StreamParser::parse(const QString& payload, LLMAPIKind api)
{
    // Has to precede the decoding: "[DONE]" is not valid JSON and would end up as `ignore`. The
    // match is exact, so the payload must arrive trimmed.
    if (payload == kDone)
        return StreamUpdate::done();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return StreamUpdate::ignore();
    return parseObject(doc.object(), api);
}

StreamUpdate StreamParser::parseObject(const QJsonObject& object, LLMAPIKind api,
                                       std::optional<QString>* chunkFinishReason)
{
    // An "error" of null gives no message, so such an object still goes to its dialect's reader.
    if (object.contains(QLatin1String("error"))) {
        if (auto message = errorMessage(object.value(QLatin1String("error"))))
            return StreamUpdate::error(*message);
    }
    return api == LLMAPIKind::chatCompletions ? parseChat(object, chunkFinishReason) : parseResponses(object);
}

// A result means "this is an error": an object without a "message" text still gets the fixed one,
// while null, numbers, booleans and arrays give nothing.
std::optional<QString> StreamParser::errorMessage(const std::optional<QJsonValue>& value)
{
    if (!value)
        return std::nullopt;
    if (value->isObject()) {
        const QJsonValue message = value->toObject().value(QLatin1String("message"));
        if (message.isString())
            return message.toString();
        return Localizer::string(QStringLiteral("unknown provider error"));
    }
    if (value->isString())
        return value->toString();
    return std::nullopt;
}

std::optional<QString> StreamParser::errorBodyMessage(const QJsonObject& body)
{
    std::optional<QString> text;
    if (body.contains(QLatin1String("error")))
        text = errorMessage(body.value(QLatin1String("error")));
    if (!text) {
        const QJsonValue message = body.value(QLatin1String("message"));
        if (message.isString())
            text = message.toString();
    }
    return text;
}

std::optional<QString> StreamParser::strictUtf8(const QByteArray& bytes)
{
    // Stateless makes a character cut off at the end of the bytes count as an error; otherwise the
    // decoder would keep it, waiting for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() works lazily: the conversion to QString runs it, so hasError() means something only
    // afterwards.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace tessary
