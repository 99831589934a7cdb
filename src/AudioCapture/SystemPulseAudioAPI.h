#pragma once

#include "AudioCapture/PulseAudioAPI.h"
#include "AudioCapture/PulseBlockReader.h"

#include <QByteArray>
#include <cstdint>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_server_info;
struct pa_sink_info;
struct pa_source_info;
struct pa_operation;

namespace tessary {

// The real operations over libpulse's threaded main loop: a context on the default server (never
// autospawned) and a float32 record stream on the default sink's monitor, moved along when the default
// sink changes. Blocks are stamped from a sample counter anchored on the stream's latency.
class SystemPulseAudioAPI : public PulseAudioAPI {
public:
    SystemPulseAudioAPI();
    ~SystemPulseAudioAPI() override;

    void connectContext() override;
    QString findMonitor() override;
    PCMFormat readFormat(const QString& monitor) override;
    void createStream(const PCMFormat& format) override;
    void installCallbacks(PulseHandlers handlers) override;
    void connectStream(const QString& monitor) override;
    void disconnectStream() override;
    void releaseStream() override;
    void disconnectContext() override;

private:
    // Waits (under the loop lock) until op has ended; false when the context died meanwhile.
    bool waitFor(pa_operation* op);
    // Waits for a lookup that leaves its result in answer_ and gives it; throws the step's error when the
    // context died meanwhile or nothing was found.
    QByteArray awaitAnswer(pa_operation* op, PulseStep step);
    int contextError() const;
    void onRead(std::size_t bytes);
    void onStreamState();
    void onContextState();
    void onServerChanged();
    void follow(const pa_server_info* info);
    void moveTo(const pa_sink_info* info);
    void reportBroken();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    // Touched under the loop lock only.
    PulseHandlers handlers_;
    PCMFormat format_;
    QByteArray defaultSink_;
    QByteArray monitor_;
    bool capturing_ = false;
    bool brokenReported_ = false;
    PulseBlockReader reader_;
    // Scratch for the info callbacks.
    QByteArray answer_;
    PCMFormat answerFormat_;
};

} // namespace tessary
