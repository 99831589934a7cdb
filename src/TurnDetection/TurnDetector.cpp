/*
 * Turns a stream of audio frames into a stream of turn events. events() spawns detect(), which
 * hands each frame to the segmenter of its source and passes the resulting events on to the
 * output. The two are tied together: the output's termination cancels the task, and the task
 * finishes the output when it leaves its loop.
 */
#include "TurnDetection/TurnDetector.h"

#include "Async/Async.h"
#include "Core/AudioSource.h"
#include "TurnDetection/EnergyVAD.h"
#include "TurnDetection/TurnSegmenter.h"

#include <map>

namespace tessary {

namespace {

QCoro::Task<> detect(std::stop_token st, AudioFrameStream frames, TurnEventStream output, TurnDetectorConfig config,
                     TurnDetector::VADFactory makeVAD)
{
    std::map<AudioSourceKind, TurnSegmenter> segmenters;
    for (;;) {
        auto frame = co_await frames->next(st);
        if (!frame || st.stop_requested())
            break;
        auto it = segmenters.find(frame->source);
        // Each source gets its own detector on its first frame, because a detector keeps state
        // between windows that sources must not share.
        if (it == segmenters.end())
            it = segmenters.emplace(frame->source, TurnSegmenter(frame->source, config, makeVAD())).first;
        for (TurnEvent& event : it->second.feed(*frame))
            output->yield(std::move(event));
    }
    // Only a normal end of input flushes the segmenters; a stop skips their closing events.
    if (!st.stop_requested()) {
        for (AudioSourceKind kind : allAudioSourceKinds) {
            auto it = segmenters.find(kind);
            if (it == segmenters.end())
                continue;
            for (TurnEvent& event : it->second.finish())
                output->yield(std::move(event));
        }
    }
    output->finish();
}

} // namespace

std::unique_ptr<VoiceActivityDetector> TurnDetector::defaultVAD()
{
    return std::make_unique<EnergyVAD>(EnergyVADConfig {});
}

TurnEventStream TurnDetector::events(AudioFrameStream frames) const
{
    auto output = async::AsyncStream<TurnEvent>::make(async::Buffering::Unbounded);
    auto* ctx = async::detail::threadContext();
    auto task = async::spawn(ctx, detect, std::move(frames), output, config_, makeVAD_);
    output->onTermination([task] { task.cancel(); });
    return output;
}

} // namespace tessary
