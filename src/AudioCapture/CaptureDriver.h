#pragma once

#include "AudioCapture/PCMBuffer.h"
#include "Core/AudioSource.h"

#include <QCoro/QCoroTask>
#include <functional>

namespace tessary {

// What a driver reports into; both may be called from any thread.
struct CaptureCallbacks {
    // One block and the host-clock seconds of its first sample.
    std::function<void(const PCMBuffer&, double)> pcm;
    // The running capture broke.
    std::function<void(const AudioSourceError&)> fail;
};

// One capture technology. Used on the main thread, for one run.
class CaptureDriver {
public:
    virtual ~CaptureDriver() = default;
    // Returns once audio flows; throws AudioSourceError or async::Cancelled.
    virtual QCoro::Task<void> start(CaptureCallbacks callbacks) = 0;
    // Ends capture and releases everything; safe after a failed or cancelled start. Never throws.
    virtual QCoro::Task<void> stop() = 0;
};

} // namespace tessary
