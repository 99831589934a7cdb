#pragma once

#include "AudioCapture/AudioLevel.h"
#include "AudioCapture/CaptureClock.h"
#include "AudioCapture/PCMBuffer.h"
#include "AudioCapture/PCMConverter.h"
#include "Core/AudioSource.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tessary {

// Cuts one capture run's converted audio into 20 ms frames (shorter only before a gap, a suspend or the
// end) on the capture clock and pushes them into the run's stream. receive() comes from the driver's
// audio thread, suspend()/finish() from the main thread; one lock serialises them.
class FramePipeline {
public:
    static constexpr qsizetype frameBytes = 640;
    static constexpr double discontinuityTolerance = 0.002;

    FramePipeline(AudioSourceKind kind, CaptureClock clock, AudioFrameStream output);

    // hostSeconds: the host-clock time of the block's first sample. Throws AudioSourceError.
    void receive(const PCMBuffer& buffer, double hostSeconds);
    void suspend();
    // Flushes, ends the stream and drops it; later blocks are ignored.
    void finish();

    AudioLevel level() const;
    // True once finish() has begun: the stream's end was ours, not the consumer's.
    bool isFinishing() const { return finishing_.load(); }

private:
    void flushLocked();
    void emitLocked(const QByteArray& bytes);

    mutable std::mutex lock_;
    const AudioSourceKind kind_;
    const CaptureClock clock_;
    AudioFrameStream output_;
    std::unique_ptr<PCMConverter> converter_;
    QByteArray pending_;
    double timestamp_ = 0;
    double lastFrameStart_ = 0;
    std::optional<double> expectedHostTime_;
    AudioLevel level_;
    std::atomic<bool> finishing_ {false};
};

} // namespace tessary
