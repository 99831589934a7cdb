/*
 * Joins utterances of one audio source that follow each other closely and classifies them
 * together. A call adds its text to the source's buffer, sleeps, and on waking compares its own
 * generation with the buffer's to learn whether a later fragment arrived. The call holding the
 * newest number takes the texts out and asks the base detector; an overtaken one returns a default
 * decision. The buffers have no lock, so the calls must share one thread.
 */
#include "QuestionDetection/TurnBatchingDetector.h"

#include "Async/Async.h"
#include "Core/DiagnosticLog.h"
#include "QuestionDetection/Graphemes.h"

#include <algorithm>

namespace tessary {

TurnBatchingDetector::TurnBatchingDetector(std::shared_ptr<QuestionDetector> base, TurnBatchingTiming timing)
    : base_(std::move(base)), timing_(timing), state_(std::make_shared<State>())
{
}

QCoro::Task<QuestionDecision> TurnBatchingDetector::detect(QuestionDetectionInput input, std::stop_token stop)
{
    // run is static and gets its own shared pointers, so a suspended call keeps the base and the
    // buffers alive even when this detector is destroyed.
    return run(base_, timing_, state_, std::move(input), std::move(stop));
}

QCoro::Task<QuestionDecision> TurnBatchingDetector::run(std::shared_ptr<QuestionDetector> base,
                                                        TurnBatchingTiming timing, std::shared_ptr<State> state,
                                                        QuestionDetectionInput input, std::stop_token stop)
{
    using Clock = async::ContinuousClock;
    const QString text = GraphemeText::trimmed(input.utterance).toString();
    if (text.isEmpty())
        co_return QuestionDecision {};

    const AudioSourceKind source = input.source;
    const Clock::time_point now = Clock::now();
    Buffer& buffer = state->buffers[source];
    if (buffer.texts.isEmpty())
        buffer.firstAt = now;
    buffer.texts.append(text);
    const qint64 generation = ++buffer.generation;

    // With the default timing, a fragment 3.5 s after the first waits min(4.0 - 3.5, 0.8) = 0.5 s;
    // once the limit is reached the wait is not positive and the sleep is skipped.
    const Clock::duration wait = std::min<Clock::duration>(buffer.firstAt + timing.maxWait - now, timing.pause);
    if (wait > Clock::duration::zero()) {
        const bool slept = co_await async::sleepFor(wait, stop);
        if (!slept) {
            const auto it = state->buffers.find(source);
            if (it != state->buffers.end() && it->generation == generation)
                state->buffers.erase(it); // the newest caller gave up: the turn is dropped
            throw async::Cancelled();
        }
    }

    // Looked up afresh because other calls may have inserted or erased entries during the sleep,
    // which can leave the earlier reference dangling.
    const auto it = state->buffers.find(source);
    if (it == state->buffers.end() || it->generation != generation)
        co_return QuestionDecision {}; // a newer fragment took the turn over, or it was handed on

    const QStringList texts = it->texts;
    // Erased before the base is awaited, so a fragment arriving during classification starts a new
    // turn.
    state->buffers.erase(it);
    DiagnosticLog::write(QStringLiteral("[question] classifying turn: ") + QString::number(texts.size())
                         + QStringLiteral(" fragment(s), 1 request"));
    QuestionDetectionInput turn;
    turn.utterance = texts.join(u' ');
    turn.source = source;
    turn.context = input.context;
    co_return co_await detectWithStop(base, std::move(turn), stop);
}

} // namespace tessary
