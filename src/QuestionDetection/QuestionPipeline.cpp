/*
 * Takes transcript lines through a question detector and a deduplicator, and yields a trigger when
 * a question survives both. process records final lines and applies the gates, then hands over to
 * the coroutine run, which may suspend while the detector works. They share one State, whose epoch
 * and sequence numbers tell run after the wait whether its result is still current.
 * triggerManually bypasses detector and deduplicator and reads the lines process remembered.
 */
#include "QuestionDetection/QuestionPipeline.h"

#include "QuestionDetection/Graphemes.h"

namespace tessary {

namespace {

constexpr qsizetype kMaxCompletedEntries = 1000;

// process is a plain function, not a coroutine, so its early exit needs a task to return that
// yields no trigger.
QCoro::Task<std::optional<QuestionTrigger>> nothing()
{
    co_return std::nullopt;
}

} // namespace

QuestionPipeline::QuestionPipeline(std::shared_ptr<QuestionDetector> detector, QuestionDeduplicator deduplicator,
                                   QSet<AudioSourceKind> sources, bool includePartials)
    : detector_(std::move(detector)), state_(std::make_shared<State>(std::move(deduplicator))),
      sources_(std::move(sources)), includePartials_(includePartials)
{
}

QCoro::Task<std::optional<QuestionTrigger>> QuestionPipeline::process(TranscriptEvent event, AnswerContext context)
{
    const QString utterance = GraphemeText::trimmed(event.text).toString();
    const bool isFinal = event.kind == TranscriptEvent::Kind::final;
    // Recorded ahead of the source gate, so a final line from a source outside sources_ can still
    // be triggered by hand.
    if (isFinal && !utterance.isEmpty()) {
        state_->lastFinal.insert(event.source, event);
        state_->lastAny = event;
    }
    if (utterance.isEmpty() || !sources_.contains(event.source) || (!isFinal && !includePartials_))
        return nothing();

    QuestionDetectionInput input;
    input.utterance = utterance;
    input.source = event.source;
    input.context = std::move(context);
    return run(detector_, state_, std::move(input), std::move(event));
}

// Static, with arguments taken by value: the coroutine frame shares ownership of detector and
// state, so a suspended detection does not need the pipeline object to stay alive.
QCoro::Task<std::optional<QuestionTrigger>> QuestionPipeline::run(std::shared_ptr<QuestionDetector> detector,
                                                                  std::shared_ptr<State> state,
                                                                  QuestionDetectionInput input, TranscriptEvent event)
{
    const qint64 number = ++state->sequence;
    const qint64 epoch = state->epoch;

    const QuestionDecision decision = co_await detector->detect(std::move(input));

    if (state->epoch != epoch)
        co_return std::nullopt; // a reset happened meanwhile
    // If a partial took number 5 and the final of the same line took 6, a final that finishes
    // first leaves 6 here and the partial is dropped. In the other order both pass on to the
    // deduplicator.
    const auto completed = state->latestCompleted.constFind(event.id);
    if (completed != state->latestCompleted.cend() && *completed >= number)
        co_return std::nullopt; // a later detection of this line already finished
    // Bounds the map: it is emptied whole, so it never holds more than 1001 ids.
    if (state->latestCompleted.size() > kMaxCompletedEntries)
        state->latestCompleted.clear();
    // Stored before the verdict is looked at, so a later "not a question" also overrules an
    // earlier detection still running.
    state->latestCompleted.insert(event.id, number);

    if (!decision.isQuestion || decision.question.isEmpty())
        co_return std::nullopt;

    const bool isFinal = event.kind == TranscriptEvent::Kind::final;
    // Uses the line's end time rather than the current time, so a slow detector does not distort
    // the deduplicator's windows.
    const DedupDecision dedup =
        state->deduplicator.registerQuestion(decision.question, event.id, event.endTime, isFinal);
    if (dedup.kind == DedupDecision::Kind::duplicate)
        co_return std::nullopt;

    QuestionTrigger trigger;
    trigger.key = dedup.key;
    trigger.question = decision.question;
    trigger.confidence = decision.confidence;
    trigger.source = event.source;
    trigger.utteranceID = event.id;
    trigger.time = event.endTime;
    if (dedup.kind == DedupDecision::Kind::replace)
        trigger.replaces = dedup.replacing;
    co_return trigger;
}

std::optional<QuestionTrigger> QuestionPipeline::triggerManually(std::optional<AudioSourceKind> source)
{
    std::optional<TranscriptEvent> event;
    if (source) {
        const auto it = state_->lastFinal.constFind(*source);
        if (it != state_->lastFinal.cend())
            event = *it;
    } else {
        event = state_->lastAny;
    }
    if (!event)
        return std::nullopt;
    const QString text = GraphemeText::trimmed(event->text).toString();
    if (text.isEmpty())
        return std::nullopt;

    // The key stays unset because nothing is registered; markAnswered has no entry to mark for
    // this trigger.
    QuestionTrigger trigger;
    trigger.question = text;
    trigger.confidence = 1;
    trigger.source = event->source;
    trigger.utteranceID = event->id;
    trigger.time = event->endTime;
    trigger.isManual = true;
    return trigger;
}

void QuestionPipeline::markAnswered(qint64 key)
{
    state_->deduplicator.markAnswered(key);
}

void QuestionPipeline::reset()
{
    state_->deduplicator.reset();
    // Running detections hold the old epoch and return before they touch the cleared state.
    // sequence is left counting, so numbers are not reused.
    ++state_->epoch;
    state_->latestCompleted.clear();
    state_->lastFinal.clear();
    state_->lastAny.reset();
}

} // namespace tessary
