/*
 * Moves one source from idle to a candidate to an active turn and back, window by window. Speech
 * opens a candidate, enough of it starts the turn, and a long pause or the maximum length ends it.
 * Windows are expected in time order.
 */
#include "TurnDetection/TurnTracker.h"

namespace tessary {

void TurnTracker::process(bool isSpeech, double start, double duration, std::vector<TurnEvent>& out)
{
    const double end = start + duration;
    if (std::holds_alternative<Idle>(state_)) {
        if (!isSpeech)
            return;
        state_ = Pending {start, 0, 0};
    }
    if (auto* pending = std::get_if<Pending>(&state_)) {
        if (!isSpeech) {
            // With a tolerance of 0.1 and windows of 0.032, three silent windows (0.096) pass and
            // a fourth (0.128) drops the candidate.
            if (pending->silence + duration > config_.pendingTolerance + eps)
                state_ = Idle {};
            else
                pending->silence += duration;
            return;
        }
        // Tolerated silence does not reset the speech sum. With 0.25 needed, seven windows of
        // 0.032 give 0.224 and the eighth starts the turn, dated back to the candidate's start.
        if (config_.minSpeechDuration > pending->speech + duration + eps) {
            pending->speech += duration;
            pending->silence = 0;
            return;
        }
        const double s = pending->start;
        ++counter_;
        QString id = rawValue(source_) + QLatin1Char('-') + QString::number(counter_);
        out.push_back(TurnEvent::turnStarted(id, source_, s));
        if (config_.maxTurnDuration <= end - s + eps) {
            out.push_back(TurnEvent::turnEnded(std::move(id), source_, s, end, TurnEndReason::maxDuration));
            // Continued speech becomes a new candidate at the cut and must gather the minimum
            // speech again before the next turn starts.
            state_ = Pending {end, 0, 0};
        } else {
            state_ = Active {std::move(id), s, end, 0};
        }
        return;
    }
    auto& active = std::get<Active>(state_);
    if (!isSpeech) {
        if (config_.pauseDuration <= active.silence + duration + eps) {
            out.push_back(TurnEvent::turnEnded(active.id, source_, active.start, active.lastSpeechEnd, TurnEndReason::pause));
            state_ = Idle {};
        } else {
            active.silence += duration;
        }
        return;
    }
    // The length is tested on speech windows alone; silence is left to the pause test above.
    if (config_.maxTurnDuration <= end - active.start + eps) {
        out.push_back(TurnEvent::turnEnded(active.id, source_, active.start, end, TurnEndReason::maxDuration));
        state_ = Pending {end, 0, 0};
        return;
    }
    active.lastSpeechEnd = end;
    active.silence = 0;
}

} // namespace tessary
