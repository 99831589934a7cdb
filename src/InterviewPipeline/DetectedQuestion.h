#pragma once

#include "Core/AudioFrame.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <QtGlobal>

#include <optional>

namespace tessary {

// One question shown to the user.
struct DetectedQuestion {
    QUuid id; // fresh at creation
    std::optional<qint64> key; // the question pipeline's key, used to mark it answered
    QString text;
    AudioSourceKind source = AudioSourceKind::system;
    bool isManual = false;
    QDateTime detectedAt; // when it was published

    bool operator==(const DetectedQuestion&) const = default;
};

} // namespace tessary
