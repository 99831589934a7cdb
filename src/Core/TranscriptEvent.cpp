/*
 * Converts transcript events to JSON objects and back. Both directions use the same key names and
 * take the texts for kind and source from the raw-value functions, so a change on one side must be
 * made on the other. Reading is all or nothing: the event is built only after the required values
 * have passed their checks.
 */
#include "Core/TranscriptEvent.h"

namespace tessary {

QString rawValue(TranscriptEvent::Kind kind)
{
    switch (kind) {
    case TranscriptEvent::Kind::partial:
        return QStringLiteral("partial");
    case TranscriptEvent::Kind::final:
        return QStringLiteral("final");
    }
    // Reached only by a value outside the enumerators; giving no default case lets the compiler
    // warn when a new kind is not handled.
    return {};
}

// Searches the kinds through rawValue, so the spellings exist in one place. A new kind must be
// added to this list too, or it can be written but not read. The match is exact: "Final" gives
// nothing.
std::optional<TranscriptEvent::Kind> transcriptEventKindFromRawValue(const QString& text)
{
    for (auto kind : {TranscriptEvent::Kind::partial, TranscriptEvent::Kind::final}) {
        if (rawValue(kind) == text)
            return kind;
    }
    return std::nullopt;
}

QJsonObject TranscriptEvent::toJson() const
{
    QJsonObject json {
        {QStringLiteral("id"), id},
        {QStringLiteral("kind"), rawValue(kind)},
        {QStringLiteral("text"), text},
        {QStringLiteral("source"), rawValue(source)},
        {QStringLiteral("startTime"), startTime},
        {QStringLiteral("endTime"), endTime},
    };
    // An empty but present speaker is still written, so it stays distinct from no speaker.
    if (speaker)
        json.insert(QStringLiteral("speaker"), *speaker);
    return json;
}

std::optional<TranscriptEvent> TranscriptEvent::fromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject json = value.toObject();

    const QJsonValue id = json.value(QStringLiteral("id"));
    const QJsonValue kind = json.value(QStringLiteral("kind"));
    const QJsonValue text = json.value(QStringLiteral("text"));
    const QJsonValue source = json.value(QStringLiteral("source"));
    const QJsonValue startTime = json.value(QStringLiteral("startTime"));
    const QJsonValue endTime = json.value(QStringLiteral("endTime"));
    const QJsonValue speaker = json.value(QStringLiteral("speaker"));

    // A missing key yields an undefined value, which fails these type tests just as a wrong type
    // does.
    if (!id.isString() || !kind.isString() || !text.isString() || !source.isString() || !startTime.isDouble()
        || !endTime.isDouble())
        return std::nullopt;
    const auto eventKind = transcriptEventKindFromRawValue(kind.toString());
    const auto sourceKind = audioSourceKindFromRawValue(source.toString());
    if (!eventKind || !sourceKind)
        return std::nullopt;

    TranscriptEvent event;
    event.id = id.toString();
    event.kind = *eventKind;
    event.text = text.toString();
    event.source = *sourceKind;
    event.startTime = startTime.toDouble();
    event.endTime = endTime.toDouble();
    if (speaker.isString())
        event.speaker = speaker.toString();
    else if (!speaker.isUndefined() && !speaker.isNull())
        return std::nullopt; // a speaker of the wrong type
    return event;
}

} // namespace tessary
