#pragma once

#include "Core/QuestionDetector.h"

#include <QString>

namespace tessary {

// Decides from the words of an utterance alone (English and Russian) whether it asks the candidate
// something, and cuts out the question text. Never fails; any number of calls may run at once.
class HeuristicQuestionDetector : public QuestionDetector {
public:
    struct Scored {
        QString text; // the question text to show; empty when the sentence does not count
        double score = 0; // 0 to 1

        bool operator==(const Scored&) const = default;
    };

    explicit HeuristicQuestionDetector(double sensitivity) : sensitivity(sensitivity) { }

    // analyze(input.utterance); source and context are not read.
    QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input) override;

    // Sentences at or above the threshold, joined with single spaces; the confidence is the best score of
    // any sentence.
    QuestionDecision analyze(const QString& utterance) const;

    static Scored score(const QString& sentence);

    double sensitivity; // 0 to 1, 1 the most eager
};

} // namespace tessary
