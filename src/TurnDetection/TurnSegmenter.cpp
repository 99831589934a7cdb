/*
 * Cuts each frame into windows, scores them with the detector and hands the tracker speech or
 * silence with its time. Windows do not carry over between frames, so a frame's last one may be
 * shorter. Frames belong in time order, with finish after the last.
 */
#include "TurnDetection/TurnSegmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessary {

namespace {

qsizetype windowSamplesFor(double windowDuration)
{
    const double samples = std::floor(windowDuration * AudioFrame::sampleRate);
    // Not finite, or too long to count: one window per frame.
    if (!std::isfinite(samples) || samples >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    // At least one sample, since a zero step would keep the loop in feed from ending. For 0.032 s
    // at 16 kHz the result is 512.
    return std::max<qsizetype>(1, static_cast<qsizetype>(samples));
}

} // namespace

TurnSegmenter::TurnSegmenter(AudioSourceKind source, TurnDetectorConfig config,
                             std::unique_ptr<VoiceActivityDetector> vad)
    : config_(config), vad_(std::move(vad)), tracker_(source, config), windowSamples_(windowSamplesFor(config.windowDuration))
{
}

std::vector<TurnEvent> TurnSegmenter::feed(const AudioFrame& frame)
{
    std::vector<TurnEvent> events;
    const double rate = AudioFrame::sampleRate;
    // A gap goes in as one silent step without asking the detector: a missing second ends an
    // active turn whose pause is 0.7. Before the first frame there is no cursor and so no gap.
    if (cursor_ && frame.timestamp - *cursor_ > gapTolerance)
        tracker_.process(false, *cursor_, frame.timestamp - *cursor_, events);
    const std::vector<float> samples = floatSamples(frame);
    const auto count = static_cast<qsizetype>(samples.size());
    for (qsizetype offset = 0; offset < count; offset += windowSamples_) {
        const qsizetype k = std::min(windowSamples_, count - offset);
        const std::span<const float> window(samples.data() + offset, static_cast<std::size_t>(k));
        const bool speech = vad_->process(window) >= config_.speechThreshold;
        tracker_.process(speech, frame.timestamp + static_cast<double>(offset) / rate, static_cast<double>(k) / rate,
                         events);
    }
    // The maximum keeps a late or overlapping frame from moving the cursor back.
    cursor_ = std::max(cursor_.value_or(0.0), frame.timestamp + static_cast<double>(frame.sampleCount()) / rate);
    return events;
}

std::vector<TurnEvent> TurnSegmenter::finish()
{
    std::vector<TurnEvent> events;
    // The turn ends where speech last did, so trailing silence is left out.
    if (const auto* active = std::get_if<TurnTracker::Active>(&tracker_.state()))
        events.push_back(TurnEvent::turnEnded(active->id, tracker_.source(), active->start, active->lastSpeechEnd,
                                              TurnEndReason::streamEnded));
    tracker_.setIdle();
    return events;
}

} // namespace tessary
