#pragma once

#include "AudioCapture/PCMBuffer.h"

#include <cstdint>
#include <functional>

struct pa_stream;

namespace tessary {

// Takes every block a PulseAudio record stream holds and stamps it on the capture clock: a sample counter
// anchored on the stream's latency at the first block after `reanchor()`. A hole moves the counter on
// without audio, which the frame pipeline sees as a gap.
class PulseBlockReader {
public:
    // The next block starts a new timing (a new stream, a new source, audio after a pause).
    void reanchor() { anchored_ = false; }

    // On the loop's thread with its lock held. `deliver` gets each block and its capture-clock time; the
    // block's bytes are the server's own and last only for the call (copy them to keep them).
    void drain(pa_stream* stream, const PCMFormat& format,
        const std::function<void(const PCMBuffer&, double hostSeconds)>& deliver);

private:
    bool anchored_ = false;
    double anchor_ = 0;
    std::int64_t framesRead_ = 0;
};

// Detaches a record stream's callbacks, disconnects it while it is still good, and lets go of it; on the
// loop's thread or with its lock held. Leaves `stream` null.
void releaseRecordStream(pa_stream*& stream);

} // namespace tessary
