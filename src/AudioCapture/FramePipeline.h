#pragma once

#include "AudioCapture/AudioLevel.h"
#include "AudioCapture/CaptureClock.h"
#include "AudioCapture/PCMBuffer.h"
#include "AudioCapture/PCMConverter.h"
#include "Core/AudioSource.h"

#include <atomic>
#include <functional>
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
    // Calls `changed` once when the level of the newest frame is no longer `seen`: at once (on the caller's
    // thread) when it already is not, else at the end of the block or suspension that changes it (on that
    // thread, outside the lock). A new watch replaces the one before; finish() drops it.
    void watchLevel(AudioLevel seen, std::function<void()> changed);
    // True once finish() has begun: the stream's end was ours, not the consumer's.
    bool isFinishing() const { return finishing_.load(); }

private:
    void receiveLocked(const PCMBuffer& buffer, double hostSeconds);
    void flushLocked();
    void emitLocked(const QByteArray& bytes);
    // The watch's callback once the level is no longer the watched one; empty otherwise.
    std::function<void()> takeLevelWatchLocked();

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
    AudioLevel watchedLevel_;
    std::function<void()> levelWatch_;
    std::atomic<bool> finishing_ {false};
};

} // namespace tessary
