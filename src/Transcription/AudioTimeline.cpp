/*
 * Tracks how far capture time runs ahead of the audio uploaded, and shifts event times by that
 * lead. append must see the uploaded frames in order, since it derives the expected time from the
 * running sample count. Each break stores the total lead, so map needs just the last break before
 * a time.
 */
#include "Transcription/AudioTimeline.h"

#include <algorithm>

namespace tessary {

namespace {

// Half a sample period at 16,000 samples a second: 0.5 / 16000.
constexpr double halfSample = 3.125e-5;
constexpr double epsilon = 1e-8;

} // namespace

std::optional<double> AudioTimeline::append(const AudioFrame& frame)
{
    if (!origin) {
        origin = frame.timestamp;
        samples += frame.sampleCount();
        return origin;
    }
    // With origin 10 and 2 s uploaded, a frame stamped 15 has drift 3 and adds the break {2, 3}.
    // Comparing with the last offset lets tiny drifts add up until they pass half a sample; a
    // shrinking drift adds nothing.
    const double expected = static_cast<double>(samples) / AudioFrame::sampleRate;
    const double drift = frame.timestamp - *origin - expected;
    const double previous = breaks.empty() ? 0.0 : breaks.back().offset;
    if (drift - previous > halfSample)
        breaks.push_back(Break {expected, drift});
    samples += frame.sampleCount();
    return std::nullopt;
}

TranscriptEvent AudioTimeline::map(TranscriptEvent event) const
{
    if (breaks.empty())
        return event;
    const double start = event.startTime;
    const double end = event.endTime;
    // Breaks with sampleTime <= start + epsilon.
    auto startCount = std::upper_bound(breaks.begin(), breaks.end(), start + epsilon,
                                       [](double value, const Break& b) { return value < b.sampleTime; })
        - breaks.begin();
    double mappedStart = start;
    if (startCount > 0)
        mappedStart += breaks[static_cast<std::size_t>(startCount - 1)].offset;

    // An end lying on a break belongs to the audio before it: with the break {2, 3}, an event 1 to
    // 2 stays put, while 2 to 2.5 becomes 5 to 5.5. An empty event follows the start's rule, so
    // both its times move together.
    std::ptrdiff_t endCount = 0;
    if (end == start) {
        endCount = std::upper_bound(breaks.begin(), breaks.end(), end + epsilon,
                                    [](double value, const Break& b) { return value < b.sampleTime; })
            - breaks.begin();
    } else {
        // Breaks with sampleTime < end - epsilon.
        endCount = std::lower_bound(breaks.begin(), breaks.end(), end - epsilon,
                                    [](const Break& b, double value) { return b.sampleTime < value; })
            - breaks.begin();
    }
    double mappedEnd = end;
    if (endCount > 0)
        mappedEnd += breaks[static_cast<std::size_t>(endCount - 1)].offset;
    event.startTime = mappedStart;
    // An event shorter than the tolerance can have its start moved by a break and its end not;
    // this keeps the end from preceding the start.
    event.endTime = std::max(mappedEnd, mappedStart);
    return event;
}

} // namespace tessary
