#include "AudioCapture/PulseBlockReader.h"

#include "AudioCapture/CaptureClock.h"

#include <pulse/stream.h>

namespace tessary {

void PulseBlockReader::drain(pa_stream* stream, const PCMFormat& format,
    const std::function<void(const PCMBuffer&, double hostSeconds)>& deliver)
{
    const int frameBytes = format.bytesPerFrame();
    while (stream && pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        const auto frames = static_cast<std::int64_t>(bytes) / frameBytes;
        if (!data) {
            framesRead_ += frames; // a hole
        } else if (frames > 0) {
            if (!anchored_) {
                pa_usec_t latency = 0;
                int negative = 0;
                if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative)
                    latency = 0;
                anchor_ = CaptureClock::hostSeconds() - static_cast<double>(latency) / 1e6;
                framesRead_ = 0;
                anchored_ = true;
            }
            // Not copied: every reader is done with the block when deliver returns, before the drop.
            const PCMBuffer buffer { format, frames,
                { QByteArray::fromRawData(static_cast<const char*>(data), frames * frameBytes) } };
            const double host = anchor_ + static_cast<double>(framesRead_) / format.sampleRate;
            framesRead_ += frames;
            deliver(buffer, host);
        }
        pa_stream_drop(stream);
    }
}

void releaseRecordStream(pa_stream*& stream)
{
    if (!stream)
        return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

} // namespace tessary
