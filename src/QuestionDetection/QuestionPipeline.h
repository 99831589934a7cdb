#pragma once

#include "Core/AnswerRequest.h"
#include "Core/AudioFrame.h"
#include "Core/QuestionDetector.h"
#include "Core/TranscriptEvent.h"
#include "QuestionDetection/QuestionDeduplicator.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tessary {

// A question to answer, detected or asked for by hand.
struct QuestionTrigger {
    std::optional<qint64> key; // the deduplicator's key; absent for a manual trigger
    QString question;
    double confidence = 0; // 1 for a manual trigger
    AudioSourceKind source = AudioSourceKind::system;
    QString utteranceID;
    double time = 0; // the transcript line's end time, seconds
    std::optional<qint64> replaces; // the key of the earlier question this one supersedes
    bool isManual = false;

    bool operator==(const QuestionTrigger&) const = default;
};

// Turns transcript lines into question triggers: gates by source and finality, asks the detector, drops
// results overtaken by a reset (epoch) or by a later detection of the same line (sequence), and lets the
// deduplicator suppress repeats. An actor on the main thread: process() gives the pipeline up while the
// detector works, so other calls may run meanwhile; the other operations never wait.
class QuestionPipeline {
public:
    QuestionPipeline(std::shared_ptr<QuestionDetector> detector, QuestionDeduplicator deduplicator,
                     QSet<AudioSourceKind> sources, bool includePartials);
    virtual ~QuestionPipeline() = default;
    QuestionPipeline(const QuestionPipeline&) = delete;
    QuestionPipeline& operator=(const QuestionPipeline&) = delete;

    // Fails with the detector's error.
    virtual QCoro::Task<std::optional<QuestionTrigger>> process(TranscriptEvent event, AnswerContext context);
    // The last final line of `source` (any source when absent) as a manual trigger; changes nothing.
    virtual std::optional<QuestionTrigger> triggerManually(std::optional<AudioSourceKind> source);
    virtual void markAnswered(qint64 key);
    // Forgets the session's questions and lines; detections still running are dropped.
    virtual void reset();

private:
    struct State {
        explicit State(QuestionDeduplicator d) : deduplicator(std::move(d)) { }
        QuestionDeduplicator deduplicator;
        QHash<AudioSourceKind, TranscriptEvent> lastFinal;
        std::optional<TranscriptEvent> lastAny;
        qint64 sequence = 0;
        qint64 epoch = 0;
        QHash<QString, qint64> latestCompleted;
    };

    static QCoro::Task<std::optional<QuestionTrigger>> run(std::shared_ptr<QuestionDetector> detector,
                                                           std::shared_ptr<State> state, QuestionDetectionInput input,
                                                           TranscriptEvent event);

    std::shared_ptr<QuestionDetector> detector_;
    std::shared_ptr<State> state_;
    QSet<AudioSourceKind> sources_;
    bool includePartials_;
};

} // namespace tessary
