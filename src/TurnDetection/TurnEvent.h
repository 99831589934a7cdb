#pragma once

#include "Core/AudioFrame.h"

#include <QString>

#include <optional>

namespace tessary {

enum class TurnEndReason { pause, maxDuration, streamEnded };

// "pause", "maxDuration", "streamEnded".
QString rawValue(TurnEndReason reason);
std::optional<TurnEndReason> turnEndReasonFromRawValue(const QString& text);

// A speaker turn beginning or ending; times are seconds on the frames' clock.
struct TurnEvent {
    enum class Kind { turnStarted, turnEnded };

    Kind kind = Kind::turnStarted;
    QString id; // "system-1", "microphone-3", …
    AudioSourceKind source = AudioSourceKind::system;
    double startTime = 0;
    double endTime = 0; // turnEnded only
    TurnEndReason reason = TurnEndReason::pause; // turnEnded only

    static TurnEvent turnStarted(QString id, AudioSourceKind source, double startTime)
    {
        return {Kind::turnStarted, std::move(id), source, startTime, 0, TurnEndReason::pause};
    }
    static TurnEvent turnEnded(QString id, AudioSourceKind source, double startTime, double endTime,
                               TurnEndReason reason)
    {
        return {Kind::turnEnded, std::move(id), source, startTime, endTime, reason};
    }

    bool operator==(const TurnEvent&) const = default;
};

} // namespace tessary
