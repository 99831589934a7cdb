#pragma once

// In-process stand-ins for the pipeline benches: no audio device, no speech server.
#include "Async/Async.h"
#include "Core/AudioSource.h"
#include "Core/TranscriptionService.h"

#include <QCoro/QCoroTask>

#include <vector>

namespace tessary::bench {

// An audio source that starts at once and never delivers a frame.
class SilentSource : public AudioSource {
public:
    AudioSourceKind kind() const override { return AudioSourceKind::system; }
    QCoro::Task<AudioSourceState> state() override
    {
        AudioSourceState copy = current_;
        co_return copy;
    }
    QCoro::Task<AudioSourceStateStream> stateUpdates() override
    {
        auto stream = async::AsyncStream<AudioSourceState>::make();
        stream->yield(current_);
        states_.push_back(stream);
        co_return stream;
    }
    QCoro::Task<AudioFrameStream> start() override
    {
        frames_ = async::AsyncStream<AudioFrame>::make();
        current_ = AudioSourceState::running();
        AudioFrameStream out = frames_;
        co_return out;
    }
    QCoro::Task<void> stop() override
    {
        if (frames_)
            frames_->finish();
        for (auto& s : states_)
            s->finish();
        current_ = AudioSourceState::stopped();
        co_return;
    }

private:
    AudioSourceState current_ = AudioSourceState::idle();
    AudioFrameStream frames_;
    std::vector<AudioSourceStateStream> states_;
};

// A speech-to-text service whose event stream the bench writes into; it ignores the frames.
class PushedTranscription : public TranscriptionService {
public:
    QCoro::Task<TranscriptEventStream> transcribe(AudioFrameStream) override
    {
        events = async::AsyncStream<TranscriptEvent>::make();
        TranscriptEventStream out = events;
        co_return out;
    }
    QCoro::Task<TranscriptionStatusStream> statusUpdates() override
    {
        statuses_ = async::AsyncStream<TranscriptionStatus>::make();
        statuses_->yield(TranscriptionStatus::connected());
        TranscriptionStatusStream out = statuses_;
        co_return out;
    }
    QCoro::Task<void> stop() override
    {
        if (events)
            events->finish();
        if (statuses_)
            statuses_->finish();
        co_return;
    }

    TranscriptEventStream events;

private:
    TranscriptionStatusStream statuses_;
};

} // namespace tessary::bench
