#pragma once

#include "Core/TranscriptionService.h"
#include "Transcription/TranscriptSessionStitcher.h"

#include <QList>

#include <memory>
#include <stop_token>

namespace tessary {

// The transcript of one transcriber run, shared by the sockets of all its connection attempts, so that
// every attempt lands on one timeline with stable ids. Main thread only.
class ConnectionTranscript {
public:
    explicit ConnectionTranscript(TranscriptEventStream output) : output_(std::move(output)) { }

    void beginConnection(double offset) { stitcher_.beginConnection(offset); }
    // Nothing when `stop` has stopped; otherwise every stitched event in order.
    void publish(const QList<TranscriptEvent>& events, const std::stop_token& stop)
    {
        if (stop.stop_requested())
            return;
        for (const TranscriptEvent& event : events) {
            if (auto session = stitcher_.consume(event))
                output_->yield(std::move(*session));
        }
    }

private:
    TranscriptEventStream output_;
    TranscriptSessionStitcher stitcher_;
};

} // namespace tessary
