#pragma once

#include "Async/AsyncStream.h"
#include "Core/AudioSource.h"
#include "TurnDetection/TurnDetectorConfig.h"
#include "TurnDetection/TurnEvent.h"
#include "TurnDetection/VoiceActivityDetector.h"

#include <functional>
#include <memory>

namespace tessary {

using TurnEventStream = std::shared_ptr<async::AsyncStream<TurnEvent>>;

// Turns a stream of frames (of one or both sources) into turn events, one segmenter per source.
class TurnDetector {
public:
    using VADFactory = std::function<std::unique_ptr<VoiceActivityDetector>()>;

    // The energy detector with its default configuration, a fresh one per call.
    static std::unique_ptr<VoiceActivityDetector> defaultVAD();

    explicit TurnDetector(TurnDetectorConfig config = {}, VADFactory makeVAD = defaultVAD)
        : config_(config), makeVAD_(std::move(makeVAD))
    {
    }

    // Returns at once; the work runs in a task of its own on the calling thread's event loop. The output
    // buffers every event; when its consumer goes the task ends without closing the open turns.
    TurnEventStream events(AudioFrameStream frames) const;

    const TurnDetectorConfig& config() const { return config_; }

private:
    TurnDetectorConfig config_;
    VADFactory makeVAD_;
};

} // namespace tessary
