#pragma once

#include <chrono>

namespace tessary {

struct InterviewPipelineTiming {
    // One audio source's stop; a speech-to-text service's stop when its source stopped in time.
    std::chrono::nanoseconds componentStopTimeout = std::chrono::seconds(10);
    // A speech-to-text service's stop after its source did not stop in time.
    std::chrono::nanoseconds hungSourceServiceStopTimeout = std::chrono::seconds(2);
    // The first wait for the per-source tasks when stopping.
    std::chrono::nanoseconds flushTimeout = std::chrono::seconds(2);
    // The second wait, after they were cancelled.
    std::chrono::nanoseconds cancelledFlushTimeout = std::chrono::seconds(1);
    // The wait for question detections when stopping.
    std::chrono::nanoseconds detectionFlushTimeout = std::chrono::seconds(8);
    // The level meter publishes at most this often.
    std::chrono::nanoseconds levelPublicationInterval = std::chrono::milliseconds(100);
};

} // namespace tessary
