#pragma once

#include "Core/AudioFrame.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace tessary {

// One recognised piece of speech. A later event with the same id replaces the earlier one.
struct TranscriptEvent {
    enum class Kind {
        partial, // interim, may still change
        final, // settled
    };

    QString id; // shared by the partials and the final of one stretch of speech
    Kind kind = Kind::partial;
    QString text;
    AudioSourceKind source = AudioSourceKind::system;
    double startTime = 0; // seconds on the timeline of the audio given to the service
    double endTime = 0;
    std::optional<QString> speaker;

    bool operator==(const TranscriptEvent&) const = default;

    // "speaker" is written only when present.
    QJsonObject toJson() const;
    // Needs the six keys "id" to "endTime" with their types; "speaker" may be missing or null; other keys
    // are ignored. Anything else gives nothing.
    static std::optional<TranscriptEvent> fromJson(const QJsonValue& json);
};

// "partial" / "final".
QString rawValue(TranscriptEvent::Kind kind);
std::optional<TranscriptEvent::Kind> transcriptEventKindFromRawValue(const QString& text);

} // namespace tessary
