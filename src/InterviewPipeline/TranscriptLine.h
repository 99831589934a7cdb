#pragma once

#include "Core/AudioFrame.h"

#include <QString>

namespace tessary {

// One line of the live transcript. The partials and the final of one utterance share its id.
struct TranscriptLine {
    QString id;
    QString text;
    AudioSourceKind source = AudioSourceKind::system;
    bool isFinal = false;
    double time = 0; // end time of the event shown, seconds

    bool operator==(const TranscriptLine&) const = default;
};

} // namespace tessary
