#pragma once

#include "AudioCapture/CaptureDriver.h"
#include "AudioCapture/MicrophonePulseConnection.h"
#include "AudioCapture/PCMBuffer.h"
#include "AudioCapture/PulseBlockReader.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct pa_stream;

namespace tessary {

// Where the record stream's blocks go. The stream's thread holds `lock` for every delivery; pausing and
// releasing set `paused` under it, so nothing is delivered once they return.
struct MicrophoneTap {
    explicit MicrophoneTap(CaptureCallbacks callbacks) : callbacks(std::move(callbacks)) { }

    CaptureCallbacks callbacks;
    std::mutex lock;
    bool paused = false;

    void setPaused(bool on)
    {
        std::lock_guard guard(lock);
        paused = on;
    }
};

// A look at the capture and the server at one moment.
struct MicrophoneProbe {
    bool alive = false; // the chosen source still exists
    std::optional<std::uint32_t> streamDevice; // the source the stream records from
    std::optional<std::uint32_t> defaultInput; // the server's default source, when it is a known source
    std::optional<PCMFormat> currentFormat; // the chosen source's format now
    bool running = false; // the stream is connected and not corked
};

// One float32 record stream on one source, on a connection of its own. Every call blocks on the server
// and must come from outside the sound server's threads, one at a time.
class MicrophoneRecorder {
public:
    MicrophoneRecorder() = default;
    ~MicrophoneRecorder();
    MicrophoneRecorder(const MicrophoneRecorder&) = delete;
    MicrophoneRecorder& operator=(const MicrophoneRecorder&) = delete;

    // Connects and reads the source's own rate and channels. Throws MicrophonePulseError.
    PCMFormat prepare(const QString& source);
    // Records into the tap; `broken` (on the stream's thread, must not block) when the stream dies.
    // Throws MicrophonePulseError.
    void start(std::shared_ptr<MicrophoneTap> tap, std::function<void()> broken);
    void setCorked(bool corked);
    void close();

    // With or without a recorder: a recorder's own connection, else a short one. Never throws.
    static MicrophoneProbe probe(MicrophoneRecorder* recorder, std::optional<std::uint32_t> chosen);

    // On the stream's thread.
    void onRead();
    void onState();

private:
    std::unique_ptr<MicrophonePulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    QByteArray source_;
    PCMFormat format_;
    std::shared_ptr<MicrophoneTap> tap_;
    std::function<void()> broken_;
    bool brokenReported_ = false;
    PulseBlockReader reader_;
};

} // namespace tessary
