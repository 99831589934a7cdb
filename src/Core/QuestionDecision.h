#pragma once

#include <QString>

namespace tessary {

// A detector's verdict. The confidence is kept as given; the detectors keep it within 0 to 1.
struct QuestionDecision {
    bool isQuestion = false;
    QString question; // may be empty when isQuestion is false
    double confidence = 0;

    bool operator==(const QuestionDecision&) const = default;
};

} // namespace tessary
