/*
 * Turns the events of one provider connection after another into a single session transcript.
 * beginConnection() starts a segment: it sets the time offset, puts unfinished partials aside and
 * forgets the provider ids. consume() then shifts each event to session time, drops repeats of
 * finals from earlier segments, finds or creates a session id and records the event as the latest
 * partial or as a final. An interrupted partial hands its id to the event that resumes it.
 */
#include "Transcription/TranscriptSessionStitcher.h"

#include <QUuid>

#include <algorithm>
#include <cmath>

namespace tessary {

namespace {

constexpr double tolerance = 1e-8;

// With real spans on both sides, the event must overlap the final and lie inside it: against a
// final of 1.0 to 2.0, 1.2 to 1.8 is a repeat, while 1.5 to 2.5 is not, as it brings new speech.
// If either span has zero length, only identical times and text count.
bool isRepeat(double start, double end, const TranscriptEvent& event, const TranscriptEvent& f)
{
    if (start != end && f.startTime != f.endTime)
        return std::min(end, f.endTime) - std::max(start, f.startTime) > tolerance && start >= f.startTime - tolerance
            && end <= f.endTime + tolerance;
    return start == f.startTime && end == f.endTime && event.text == f.text;
}

} // namespace

void TranscriptSessionStitcher::beginConnection(double offset)
{
    offset_ = offset;
    previousFinalCount_ = finals_.size();
    for (auto& entry : partials_)
        interrupted_.append(std::move(entry.second));
    partials_.clear();
    ids_.clear();
    closed_.clear();
}

std::optional<TranscriptEvent> TranscriptSessionStitcher::consume(const TranscriptEvent& event)
{
    if (closed_.contains(event.id) || !std::isfinite(event.startTime) || !std::isfinite(event.endTime))
        return std::nullopt;
    const double start = std::max(event.startTime, 0.0) + offset_;
    // The end never precedes the clamped start: with offset 10, an event from -0.5 to -0.2 becomes
    // 10 to 10.
    const double end = std::max(event.endTime + offset_, start);

    // Only finals from before this segment are compared, so two finals of one connection cannot
    // suppress each other.
    const qsizetype earlier = std::min(previousFinalCount_, finals_.size());
    for (qsizetype i = 0; i < earlier; ++i) {
        const TranscriptEvent& f = finals_[i];
        if (f.source == event.source && isRepeat(start, end, event, f))
            return std::nullopt;
    }

    QString sessionID;
    if (auto found = ids_.constFind(event.id); found != ids_.constEnd()) {
        sessionID = *found;
    } else {
        auto taken = std::find_if(interrupted_.begin(), interrupted_.end(), [&](const TranscriptEvent& i) {
            return i.source == event.source
                && (start == i.startTime || std::max(start, i.startTime) < std::min(end, i.endTime));
        });
        if (taken != interrupted_.end()) {
            sessionID = taken->id;
            // The old partial becomes the current one, so an identical replay is dropped below as
            // no change.
            partials_.emplace_back(sessionID, *taken);
            interrupted_.erase(taken);
        } else {
            sessionID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        }
    }
    ids_.insert(event.id, sessionID);

    TranscriptEvent session = event;
    session.id = sessionID;
    session.startTime = start;
    session.endTime = end;

    auto partial = std::find_if(partials_.begin(), partials_.end(),
                                [&](const auto& entry) { return entry.first == sessionID; });
    if (event.kind == TranscriptEvent::Kind::final) {
        closed_.insert(event.id);
        finals_.append(session);
        if (partial != partials_.end())
            partials_.erase(partial);
        return session;
    }
    if (partial != partials_.end()) {
        if (partial->second == session)
            return std::nullopt;
        partial->second = session;
    } else {
        partials_.emplace_back(sessionID, session);
    }
    return session;
}

} // namespace tessary
