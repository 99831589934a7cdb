#pragma once

#include "Async/ContinuousClock.h"
#include "Core/AudioFrame.h"
#include "QuestionDetection/CancellableQuestionDetector.h"

#include <QHash>
#include <QStringList>

#include <chrono>
#include <memory>

namespace tessary {

struct TurnBatchingTiming {
    // Quiet time after a fragment that ends the turn.
    std::chrono::nanoseconds pause = std::chrono::milliseconds(800);
    // Longest time from a turn's first fragment to its classification.
    std::chrono::nanoseconds maxWait = std::chrono::milliseconds(4000);
};

// Gathers the final utterances of one source into one turn and asks its base once per turn. Only the
// call that delivered the turn's last fragment gets the base's decision; earlier calls of the turn get a
// negative one. An actor: its state is touched only by its own coroutines on the main thread.
class TurnBatchingDetector : public CancellableQuestionDetector {
public:
    explicit TurnBatchingDetector(std::shared_ptr<QuestionDetector> base, TurnBatchingTiming timing = {});

    using CancellableQuestionDetector::detect;
    QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input, std::stop_token stop) override;

    const TurnBatchingTiming& timing() const { return timing_; }

private:
    struct Buffer {
        QStringList texts; // trimmed, in arrival order
        qint64 generation = 0; // fragments added; the newest caller holds the current value
        async::ContinuousClock::time_point firstAt {};
    };
    struct State {
        QHash<AudioSourceKind, Buffer> buffers;
    };

    static QCoro::Task<QuestionDecision> run(std::shared_ptr<QuestionDetector> base, TurnBatchingTiming timing,
                                             std::shared_ptr<State> state, QuestionDetectionInput input,
                                             std::stop_token stop);

    std::shared_ptr<QuestionDetector> base_;
    TurnBatchingTiming timing_;
    std::shared_ptr<State> state_;
};

} // namespace tessary
