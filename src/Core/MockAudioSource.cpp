#include "Core/MockAudioSource.h"

#include "Async/Post.h"
#include "Async/Sleep.h"

#include <QCoreApplication>

namespace tessary {

MockAudioSource::MockAudioSource(AudioSourceKind kind, std::optional<QList<AudioFrame>> frames,
                                 std::chrono::nanoseconds interval)
    : kind_(kind), core_(std::make_shared<Core>())
{
    core_->frames = frames ? std::move(*frames) : defaultFrames(kind);
    core_->interval = interval;
}

// A run in progress plays on to the end of its list; it only loses the source.
MockAudioSource::~MockAudioSource() = default;

QList<AudioFrame> MockAudioSource::defaultFrames(AudioSourceKind kind)
{
    QList<AudioFrame> frames;
    frames.reserve(50);
    for (int i = 0; i < 50; ++i)
        frames.append(AudioFrame {kind, PCMSampleFormat::int16, QByteArray(640, '\0'), i * 0.02});
    return frames;
}

QCoro::Task<AudioSourceState> MockAudioSource::state()
{
    AudioSourceState current = core_->current; // a copy: QCoro moves from what co_return names
    co_return current;
}

QCoro::Task<AudioSourceStateStream> MockAudioSource::stateUpdates()
{
    co_return core_->observers.subscribe(core_->current);
}

QCoro::Task<AudioFrameStream> MockAudioSource::start()
{
    if (core_->task)
        throw AudioSourceError::alreadyRunning();
    core_->set(AudioSourceState::running());
    auto stream = async::AsyncStream<AudioFrame>::make(async::Buffering::Unbounded);
    const std::uint64_t run = ++core_->run;
    core_->task = async::spawn(QCoreApplication::instance(), &MockAudioSource::playFrames, core_->frames,
                               core_->interval, stream, std::weak_ptr<Core>(core_), run);
    // However the stream ends (consumer gone, or the frames ran out), that run stops.
    stream->onTermination([weak = std::weak_ptr<Core>(core_), run] {
        async::postToMain([weak, run] {
            if (auto core = weak.lock())
                core->stopRun(run);
        });
    });
    co_return stream;
}

QCoro::Task<void> MockAudioSource::stop()
{
    core_->stop();
    co_return;
}

QCoro::Task<> MockAudioSource::playFrames(std::stop_token stop, QList<AudioFrame> frames,
                                          std::chrono::nanoseconds interval, AudioFrameStream out,
                                          std::weak_ptr<Core> core, std::uint64_t run)
{
    for (const AudioFrame& frame : frames) {
        if (stop.stop_requested())
            break;
        out->yield(frame);
        // Each pause counts from its own frame; a late pause is never caught up.
        co_await async::sleepFor(interval, stop);
    }
    out->finish();
    if (auto alive = core.lock())
        alive->endRun(run);
}

void MockAudioSource::Core::set(AudioSourceState state)
{
    current = std::move(state);
    observers.publish(current);
}

void MockAudioSource::Core::stop()
{
    if (task)
        task->cancel();
    task.reset();
    if (current.kind == AudioSourceState::Kind::starting || current.kind == AudioSourceState::Kind::running)
        set(AudioSourceState::stopped());
}

void MockAudioSource::Core::stopRun(std::uint64_t ended)
{
    if (ended == run)
        stop();
}

void MockAudioSource::Core::endRun(std::uint64_t ended)
{
    if (ended != run)
        return;
    task.reset();
    if (current.kind == AudioSourceState::Kind::running)
        set(AudioSourceState::stopped());
}

} // namespace tessary
