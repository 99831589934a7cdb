#include "AudioCapture/SystemPulseAudioAPI.h"

#include "AudioCapture/CaptureClock.h"

#include <pulse/pulseaudio.h>
#include <pulse/thread-mainloop.h>

namespace tessary {

namespace {

// Holds the loop lock for a scope (never taken on the loop's own thread).
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

} // namespace

SystemPulseAudioAPI::SystemPulseAudioAPI() = default;

SystemPulseAudioAPI::~SystemPulseAudioAPI()
{
    releaseStream();
    disconnectContext();
}

int SystemPulseAudioAPI::contextError() const
{
    const int code = context_ ? pa_context_errno(context_) : PA_ERR_BADSTATE;
    return code == PA_OK ? PA_ERR_UNKNOWN : code;
}

bool SystemPulseAudioAPI::waitFor(pa_operation* op)
{
    if (!op)
        return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop_);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

QByteArray SystemPulseAudioAPI::awaitAnswer(pa_operation* op, PulseStep step)
{
    if (!waitFor(op))
        throw PulseCallError(step, contextError());
    if (answer_.isEmpty())
        throw PulseCallError(step, PA_ERR_NOENTITY);
    return answer_;
}

void SystemPulseAudioAPI::connectContext()
{
    if (context_)
        return;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        throw PulseCallError(PulseStep::connectContext, PA_ERR_INTERNAL);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Interview Tessary");
    int error = PA_OK;
    if (!context_) {
        error = PA_ERR_INTERNAL;
    } else {
        pa_context_set_state_callback(
            context_, [](pa_context*, void* self) { static_cast<SystemPulseAudioAPI*>(self)->onContextState(); }, this);
        // Never start a server of our own: no server is an answer the user must see.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            error = contextError();
        else if (pa_threaded_mainloop_start(loop_) < 0)
            error = PA_ERR_INTERNAL;
    }
    if (error == PA_OK) {
        LoopLock lock(loop_);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                error = contextError();
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }
    if (error != PA_OK) {
        disconnectContext();
        throw PulseCallError(PulseStep::connectContext, error);
    }
}

QString SystemPulseAudioAPI::findMonitor()
{
    if (!context_)
        throw PulseCallError(PulseStep::findMonitor, PA_ERR_BADSTATE);
    LoopLock lock(loop_);
    answer_.clear();
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* p) {
            auto* self = static_cast<SystemPulseAudioAPI*>(p);
            if (info && info->default_sink_name)
                self->answer_ = info->default_sink_name;
            pa_threaded_mainloop_signal(self->loop_, 0);
        },
        this);
    defaultSink_ = awaitAnswer(op, PulseStep::findMonitor);
    answer_.clear();
    op = pa_context_get_sink_info_by_name(
        context_, defaultSink_.constData(),
        [](pa_context*, const pa_sink_info* info, int eol, void* p) {
            auto* self = static_cast<SystemPulseAudioAPI*>(p);
            if (eol == 0 && info && info->monitor_source_name)
                self->answer_ = info->monitor_source_name;
            pa_threaded_mainloop_signal(self->loop_, 0);
        },
        this);
    monitor_ = awaitAnswer(op, PulseStep::findMonitor);
    return QString::fromUtf8(monitor_);
}

PCMFormat SystemPulseAudioAPI::readFormat(const QString& monitor)
{
    if (!context_)
        throw PulseCallError(PulseStep::readFormat, PA_ERR_BADSTATE);
    LoopLock lock(loop_);
    answer_.clear();
    answerFormat_ = {};
    const QByteArray name = monitor.toUtf8();
    auto* op = pa_context_get_source_info_by_name(
        context_, name.constData(),
        [](pa_context*, const pa_source_info* info, int eol, void* p) {
            auto* self = static_cast<SystemPulseAudioAPI*>(p);
            if (eol == 0 && info) {
                self->answer_ = "found";
                self->answerFormat_ = PCMFormat {static_cast<double>(info->sample_spec.rate),
                                                 info->sample_spec.channels, PCMSampleFormat::float32, true};
            }
            pa_threaded_mainloop_signal(self->loop_, 0);
        },
        this);
    awaitAnswer(op, PulseStep::readFormat);
    // The server converts the sample type for us; rate and channels stay the monitor's own.
    return answerFormat_;
}

void SystemPulseAudioAPI::createStream(const PCMFormat& format)
{
    if (!context_)
        throw PulseCallError(PulseStep::createStream, PA_ERR_BADSTATE);
    LoopLock lock(loop_);
    if (stream_)
        return;
    pa_sample_spec spec {PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(format.sampleRate),
                         static_cast<uint8_t>(format.channels)};
    if (!pa_sample_spec_valid(&spec))
        throw PulseCallError(PulseStep::createStream, PA_ERR_INVALID);
    stream_ = pa_stream_new(context_, "System audio", &spec, nullptr);
    if (!stream_)
        throw PulseCallError(PulseStep::createStream, contextError());
    format_ = PCMFormat {format.sampleRate, format.channels, PCMSampleFormat::float32, true};
    reader_.reanchor();
}

void SystemPulseAudioAPI::installCallbacks(PulseHandlers handlers)
{
    if (!context_ || !stream_)
        throw PulseCallError(PulseStep::installCallbacks, PA_ERR_BADSTATE);
    LoopLock lock(loop_);
    handlers_ = std::move(handlers);
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, size_t n, void* self) { static_cast<SystemPulseAudioAPI*>(self)->onRead(n); }, this);
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* self) { static_cast<SystemPulseAudioAPI*>(self)->onStreamState(); }, this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* self) {
            if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
                static_cast<SystemPulseAudioAPI*>(self)->onServerChanged();
        },
        this);
    auto* op = pa_context_subscribe(
        context_, PA_SUBSCRIPTION_MASK_SERVER,
        [](pa_context*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        loop_);
    if (!waitFor(op))
        throw PulseCallError(PulseStep::installCallbacks, contextError());
}

void SystemPulseAudioAPI::connectStream(const QString& monitor)
{
    if (!context_ || !stream_)
        throw PulseCallError(PulseStep::connectStream, PA_ERR_BADSTATE);
    LoopLock lock(loop_);
    const QByteArray name = monitor.toUtf8();
    // 60 ms fragments: every block wakes this loop's thread and the main thread, and while listening to
    // silence those wake-ups are most of the program's processor time (at 10 ms they alone took more than
    // 1 % of a core; at 40 ms the program took 1.3 %, at 60 ms 1.0 %). Three 20 ms frames a block keep the
    // level meter's cadence of 120 ms, at a delay speech recognition does not notice.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(format_.sampleRate * 60 / 1000) * static_cast<uint32_t>(format_.bytesPerFrame());
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE
                                                      | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, name.constData(), &attr, flags) < 0)
        throw PulseCallError(PulseStep::connectStream, contextError());
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state))
            throw PulseCallError(PulseStep::connectStream, contextError());
        pa_threaded_mainloop_wait(loop_);
    }
    capturing_ = true;
}

void SystemPulseAudioAPI::disconnectStream()
{
    if (!loop_ || !stream_)
        return;
    LoopLock lock(loop_);
    capturing_ = false;
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
        pa_stream_disconnect(stream_);
}

void SystemPulseAudioAPI::releaseStream()
{
    if (!loop_ || !stream_)
        return;
    PulseHandlers dropped;
    {
        LoopLock lock(loop_);
        capturing_ = false;
        releaseRecordStream(stream_);
        dropped = std::move(handlers_);
        handlers_ = {};
    }
}

void SystemPulseAudioAPI::disconnectContext()
{
    if (!loop_)
        return;
    releaseStream();
    if (context_) {
        LoopLock lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

// On the loop's thread, lock held.
void SystemPulseAudioAPI::onRead(std::size_t)
{
    reader_.drain(stream_, format_, [this](const PCMBuffer& buffer, double host) {
        if (handlers_.audio)
            handlers_.audio(buffer, host);
    });
}

void SystemPulseAudioAPI::reportBroken()
{
    if (!capturing_ || brokenReported_ || !handlers_.broken)
        return;
    brokenReported_ = true;
    handlers_.broken(QString::fromUtf8(pa_strerror(contextError())));
}

void SystemPulseAudioAPI::onStreamState()
{
    if (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
        reportBroken();
    pa_threaded_mainloop_signal(loop_, 0);
}

void SystemPulseAudioAPI::onContextState()
{
    if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        reportBroken();
    pa_threaded_mainloop_signal(loop_, 0);
}

void SystemPulseAudioAPI::onServerChanged()
{
    if (!capturing_)
        return;
    auto* op = pa_context_get_server_info(
        context_, [](pa_context*, const pa_server_info* info, void* self) { static_cast<SystemPulseAudioAPI*>(self)->follow(info); },
        this);
    if (op)
        pa_operation_unref(op);
}

void SystemPulseAudioAPI::follow(const pa_server_info* info)
{
    if (!capturing_ || !info || !info->default_sink_name || defaultSink_ == info->default_sink_name)
        return;
    defaultSink_ = info->default_sink_name;
    auto* op = pa_context_get_sink_info_by_name(
        context_, info->default_sink_name,
        [](pa_context*, const pa_sink_info* sink, int eol, void* self) {
            if (eol == 0)
                static_cast<SystemPulseAudioAPI*>(self)->moveTo(sink);
        },
        this);
    if (op)
        pa_operation_unref(op);
}

void SystemPulseAudioAPI::moveTo(const pa_sink_info* sink)
{
    if (!capturing_ || !stream_ || !sink || !sink->monitor_source_name || monitor_ == sink->monitor_source_name)
        return;
    monitor_ = sink->monitor_source_name;
    pulseLog(QStringLiteral("[system-pulse] default output changed to %1; following its monitor %2.")
                 .arg(QString::fromUtf8(sink->name), QString::fromUtf8(monitor_)));
    // The new source has its own timing: re-anchor on the first block from it.
    reader_.reanchor();
    auto* op = pa_context_move_source_output_by_name(context_, pa_stream_get_index(stream_), monitor_.constData(),
                                                     nullptr, nullptr);
    if (op)
        pa_operation_unref(op);
}

} // namespace tessary
