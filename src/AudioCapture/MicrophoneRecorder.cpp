#include "AudioCapture/MicrophoneRecorder.h"

#include "AudioCapture/CaptureClock.h"

#include <pulse/pulseaudio.h>

namespace tessary {

namespace {

struct SourceAnswer {
    MicrophonePulseConnection* connection = nullptr;
    bool found = false;
    std::uint32_t index = 0;
    PCMFormat format;
    QByteArray defaultName;
};

void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* p)
{
    auto* a = static_cast<SourceAnswer*>(p);
    if (eol == 0 && info) {
        a->found = true;
        a->index = info->index;
        a->format = PCMFormat {static_cast<double>(info->sample_spec.rate), info->sample_spec.channels,
                               PCMSampleFormat::float32, true};
        return;
    }
    a->connection->signal();
}

} // namespace

MicrophoneRecorder::~MicrophoneRecorder()
{
    close();
}

PCMFormat MicrophoneRecorder::prepare(const QString& source)
{
    if (!connection_)
        connection_ = std::make_unique<MicrophonePulseConnection>();
    source_ = source.toUtf8();
    SourceAnswer answer;
    answer.connection = connection_.get();
    MicrophonePulseLock guard(*connection_);
    auto* op = pa_context_get_source_info_by_name(connection_->context(), source_.constData(), sourceInfo, &answer);
    if (!connection_->wait(op) || !answer.found)
        throw MicrophonePulseError {answer.found ? connection_->error() : PA_ERR_NOENTITY};
    format_ = answer.format;
    return format_;
}

void MicrophoneRecorder::start(std::shared_ptr<MicrophoneTap> tap, std::function<void()> broken)
{
    if (!connection_)
        throw MicrophonePulseError {PA_ERR_BADSTATE};
    MicrophonePulseLock guard(*connection_);
    pa_sample_spec spec {PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format_.sampleRate),
                         static_cast<std::uint8_t>(format_.channels)};
    if (!pa_sample_spec_valid(&spec))
        throw MicrophonePulseError {PA_ERR_INVALID};
    stream_ = pa_stream_new(connection_->context(), "Microphone", &spec, nullptr);
    if (!stream_)
        throw MicrophonePulseError {connection_->error()};
    tap_ = std::move(tap);
    reader_.reanchor();
    pa_stream_set_read_callback(stream_, [](pa_stream*, size_t, void* self) { static_cast<MicrophoneRecorder*>(self)->onRead(); }, this);
    pa_stream_set_state_callback(stream_, [](pa_stream*, void* self) { static_cast<MicrophoneRecorder*>(self)->onState(); }, this);
    // 20 ms fragments; never moved to another source behind our back: a vanished source ends the stream.
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(format_.sampleRate / 50) * static_cast<std::uint32_t>(format_.bytesPerFrame());
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE
                                                      | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, source_.constData(), &attr, flags) < 0)
        throw MicrophonePulseError {connection_->error()};
    for (;;) {
        const auto state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state))
            throw MicrophonePulseError {connection_->error()};
        pa_threaded_mainloop_wait(connection_->loop());
    }
    // Only a stream that ran can break; a failed start is thrown instead.
    broken_ = std::move(broken);
}

void MicrophoneRecorder::setCorked(bool corked)
{
    if (!connection_ || !stream_)
        return;
    MicrophonePulseLock guard(*connection_);
    if (!corked)
        reader_.reanchor(); // the audio after a pause has its own timing
    auto* op = pa_stream_cork(stream_, corked ? 1 : 0,
                              [](pa_stream*, int, void* c) { static_cast<MicrophonePulseConnection*>(c)->signal(); },
                              connection_.get());
    connection_->wait(op);
}

void MicrophoneRecorder::close()
{
    if (!connection_)
        return;
    if (stream_) {
        MicrophonePulseLock guard(*connection_);
        releaseRecordStream(stream_);
    }
    connection_.reset();
    tap_.reset();
    broken_ = nullptr;
}

// On the loop's thread, loop lock held.
void MicrophoneRecorder::onRead()
{
    reader_.drain(stream_, format_, [this](const PCMBuffer& buffer, double host) {
        if (!tap_)
            return;
        std::lock_guard guard(tap_->lock);
        if (!tap_->paused && tap_->callbacks.pcm)
            tap_->callbacks.pcm(buffer, host);
    });
}

void MicrophoneRecorder::onState()
{
    if (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && !brokenReported_ && broken_) {
        brokenReported_ = true;
        broken_();
    }
    connection_->signal();
}

MicrophoneProbe MicrophoneRecorder::probe(MicrophoneRecorder* recorder, std::optional<std::uint32_t> chosen)
{
    MicrophoneProbe out;
    std::unique_ptr<MicrophonePulseConnection> own;
    MicrophonePulseConnection* c = recorder ? recorder->connection_.get() : nullptr;
    if (!c) {
        try {
            own = std::make_unique<MicrophonePulseConnection>();
        } catch (const MicrophonePulseError&) {
            return out;
        }
        c = own.get();
    }
    MicrophonePulseLock guard(*c);
    if (recorder && recorder->stream_ && pa_stream_get_state(recorder->stream_) == PA_STREAM_READY) {
        out.streamDevice = pa_stream_get_device_index(recorder->stream_);
        out.running = !pa_stream_is_corked(recorder->stream_);
    }
    if (chosen) {
        SourceAnswer answer;
        answer.connection = c;
        if (c->wait(pa_context_get_source_info_by_index(c->context(), *chosen, sourceInfo, &answer)) && answer.found) {
            out.alive = true;
            out.currentFormat = answer.format;
        }
    }
    SourceAnswer server;
    server.connection = c;
    auto* op = pa_context_get_server_info(
        c->context(),
        [](pa_context*, const pa_server_info* info, void* p) {
            auto* a = static_cast<SourceAnswer*>(p);
            if (info && info->default_source_name)
                a->defaultName = info->default_source_name;
            a->connection->signal();
        },
        &server);
    if (c->wait(op) && !server.defaultName.isEmpty()) {
        SourceAnswer def;
        def.connection = c;
        if (c->wait(pa_context_get_source_info_by_name(c->context(), server.defaultName.constData(), sourceInfo, &def))
            && def.found)
            out.defaultInput = def.index;
    }
    return out;
}

} // namespace tessary
