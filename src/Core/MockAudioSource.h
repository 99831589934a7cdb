#pragma once

#include "Async/ObserverTable.h"
#include "Async/TaskHandle.h"
#include "Core/AudioSource.h"

#include <QList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tessary {

// An audio source without hardware: every run plays a prepared list of frames, one per interval, and
// ends. Lives on the main thread; its state is touched only there.
class MockAudioSource : public AudioSource {
public:
    // No frames: 50 frames of 20 ms silence (640 zero bytes of int16) of this kind, stamped 0, 0.02, ...
    // 0.98 s whatever the interval. An empty list gives runs without frames.
    MockAudioSource(AudioSourceKind kind, std::optional<QList<AudioFrame>> frames,
                    std::chrono::nanoseconds interval);
    ~MockAudioSource() override;

    static QList<AudioFrame> defaultFrames(AudioSourceKind kind);

    AudioSourceKind kind() const override { return kind_; }
    QCoro::Task<AudioSourceState> state() override;
    QCoro::Task<AudioSourceStateStream> stateUpdates() override;
    QCoro::Task<AudioFrameStream> start() override;
    QCoro::Task<void> stop() override;

private:
    // The mutable state. Frame tasks and termination handlers hold it weakly, so releasing the source
    // leaves them nothing to act on. Each run has its own number: a run's ending acts on that run only,
    // never on one started after it.
    struct Core {
        QList<AudioFrame> frames;
        std::chrono::nanoseconds interval;
        AudioSourceState current = AudioSourceState::idle();
        async::ObserverTable<AudioSourceState> observers;
        std::optional<async::TaskHandle<>> task;
        std::uint64_t run = 0;

        void set(AudioSourceState state);
        void stop();
        void stopRun(std::uint64_t run);
        void endRun(std::uint64_t run);
    };

    static QCoro::Task<> playFrames(std::stop_token stop, QList<AudioFrame> frames, std::chrono::nanoseconds interval,
                                    AudioFrameStream out, std::weak_ptr<Core> core, std::uint64_t run);

    const AudioSourceKind kind_;
    std::shared_ptr<Core> core_;
};

} // namespace tessary
