#pragma once

#include "TurnDetection/TurnTracker.h"
#include "TurnDetection/VoiceActivityDetector.h"

#include <memory>
#include <optional>
#include <vector>

namespace tessary {

// Cuts one source's frames into voice-activity windows and feeds them to its tracker.
class TurnSegmenter {
public:
    // A gap longer than this between frames counts as silence.
    static constexpr double gapTolerance = 0.001;

    TurnSegmenter(AudioSourceKind source, TurnDetectorConfig config, std::unique_ptr<VoiceActivityDetector> vad);

    // The events one frame causes, in order.
    std::vector<TurnEvent> feed(const AudioFrame& frame);
    // Closes the source at the end of its frames: an active turn ends, a candidate is dropped.
    std::vector<TurnEvent> finish();

    const TurnTracker& tracker() const { return tracker_; }
    VoiceActivityDetector& vad() { return *vad_; }

private:
    TurnDetectorConfig config_;
    std::unique_ptr<VoiceActivityDetector> vad_;
    TurnTracker tracker_;
    std::optional<double> cursor_; // end of the audio fed so far
    qsizetype windowSamples_;
};

} // namespace tessary
