#pragma once

#include "AudioCapture/PCMBuffer.h"
#include "Core/AudioSource.h"

#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace tessary {

// The timed steps of a system-audio capture run; the raw value names the step in logs and texts.
enum class PulseStep {
    connectContext,
    findMonitor,
    readFormat,
    createStream,
    installCallbacks,
    connectStream,
    disconnectStream,
    releaseStream,
    disconnectContext,
};

QString rawValue(PulseStep step);
std::optional<PulseStep> pulseStepFromRawValue(const QString& text);

// A PulseAudio call failed with an error code (PA_ERR_*).
class PulseCallError : public std::exception {
public:
    PulseCallError(PulseStep step, int code) : step(step), code(code) { }
    const char* what() const noexcept override { return "PulseAudio call failed"; }
    bool operator==(const PulseCallError& o) const { return step == o.step && code == o.code; }

    PulseStep step;
    int code;
};

// A step did not return within its time limit.
class PulseTimeout : public std::exception {
public:
    PulseTimeout(PulseStep step, std::chrono::nanoseconds after) : step(step), after(after) { }
    const char* what() const noexcept override { return "PulseAudio step timed out"; }
    bool operator==(const PulseTimeout& o) const { return step == o.step && after == o.after; }

    PulseStep step;
    std::chrono::nanoseconds after;
};

// What the record stream reports, on the sound server's thread.
struct PulseHandlers {
    // One block of the monitor's audio and the host seconds of its first sample.
    std::function<void(const PCMBuffer&, double)> audio;
    // The connection or the stream broke while capturing; the server's error text.
    std::function<void(const QString&)> broken;
};

// The PulseAudio operations of one capture run (one context, one record stream). Every call blocks until
// the server answered and throws PulseCallError. The driver calls them one at a time, in order, from one
// worker thread; releasing what is not there does nothing.
class PulseAudioAPI {
public:
    virtual ~PulseAudioAPI() = default;
    virtual void connectContext() = 0;
    // The monitor source of the default sink.
    virtual QString findMonitor() = 0;
    virtual PCMFormat readFormat(const QString& monitor) = 0;
    virtual void createStream(const PCMFormat& format) = 0;
    virtual void installCallbacks(PulseHandlers handlers) = 0;
    virtual void connectStream(const QString& monitor) = 0;
    virtual void disconnectStream() = 0;
    virtual void releaseStream() = 0;
    virtual void disconnectContext() = 0;
};

// "Connection refused (6)": the server's own text and the code.
QString describePulseError(int code);
AudioSourceError mapPulseError(const PulseCallError& error);
// The hint that closes every start-failure text.
QString pulseHint();
// The driver's diagnostic sink.
void pulseLog(const QString& line);

} // namespace tessary
