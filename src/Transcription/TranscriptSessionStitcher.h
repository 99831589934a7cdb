#pragma once

#include "Core/TranscriptEvent.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace tessary {

// Joins the transcripts of successive connections (reconnects, fail-overs, replays) into one session
// transcript: one timeline, stable session ids, and no speech that an earlier connection already
// finalised. A plain value owned by one task or actor.
class TranscriptSessionStitcher {
public:
    // A new connection segment whose times are shifted by `offset` seconds.
    void beginConnection(double offset);
    // The event in session form, or nothing when it is to be dropped.
    std::optional<TranscriptEvent> consume(const TranscriptEvent& event);

    const QList<TranscriptEvent>& finals() const { return finals_; }

private:
    double offset_ = 0;
    QHash<QString, QString> ids_; // provider id -> session id, current segment
    QSet<QString> closed_; // provider ids of the current segment whose final went out
    QList<TranscriptEvent> finals_;
    qsizetype previousFinalCount_ = 0;
    // Last partial per session id of the current segment, in arrival order.
    std::vector<std::pair<QString, TranscriptEvent>> partials_;
    QList<TranscriptEvent> interrupted_;
};

} // namespace tessary
