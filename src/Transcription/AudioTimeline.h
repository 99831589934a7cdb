#pragma once

#include "Core/AudioFrame.h"
#include "Core/TranscriptEvent.h"

#include <optional>
#include <vector>

namespace tessary {

// Maps one connection's provider time (seconds of audio uploaded on it) back to capture time, so that
// transcripts stay aligned across gaps in the captured audio.
struct AudioTimeline {
    // Where capture time jumped ahead of the uploaded audio.
    struct Break {
        double sampleTime = 0; // seconds uploaded before the jump
        double offset = 0; // total advance of capture time over uploaded audio from here on
        bool operator==(const Break&) const = default;
    };

    std::optional<double> origin; // capture time of the first frame uploaded
    qint64 samples = 0;
    std::vector<Break> breaks; // increasing sampleTime

    // The new origin on the first frame, otherwise nothing.
    std::optional<double> append(const AudioFrame& frame);
    // The event with its times moved by the breaks before them.
    TranscriptEvent map(TranscriptEvent event) const;

    bool operator==(const AudioTimeline&) const = default;
};

} // namespace tessary
