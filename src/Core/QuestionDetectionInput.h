#pragma once

#include "Core/AnswerRequest.h"
#include "Core/AudioFrame.h"

#include <QString>

namespace tessary {

// One utterance for a question detector to classify.
struct QuestionDetectionInput {
    QString utterance;
    AudioSourceKind source = AudioSourceKind::system;
    AnswerContext context; // history for classifiers that read it; language picks the method

    bool operator==(const QuestionDetectionInput&) const = default;
};

} // namespace tessary
