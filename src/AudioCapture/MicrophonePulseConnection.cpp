#include "AudioCapture/MicrophonePulseConnection.h"

#include <pulse/pulseaudio.h>
#include <pulse/thread-mainloop.h>

namespace tessary {

MicrophonePulseConnection::MicrophonePulseConnection()
{
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        throw MicrophonePulseError {PA_ERR_INTERNAL};
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Interview Tessary microphone");
    if (!context_) {
        release();
        throw MicrophonePulseError {PA_ERR_INTERNAL};
    }
    pa_context_set_state_callback(
        context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        loop_);
    int code = PA_OK;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        code = error();
    else if (pa_threaded_mainloop_start(loop_) < 0)
        code = PA_ERR_INTERNAL;
    if (code == PA_OK) {
        MicrophonePulseLock guard(*this);
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                code = error();
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }
    if (code != PA_OK) {
        release();
        throw MicrophonePulseError {code};
    }
}

MicrophonePulseConnection::~MicrophonePulseConnection()
{
    release();
}

void MicrophonePulseConnection::release()
{
    if (context_) {
        if (loop_)
            pa_threaded_mainloop_lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
        if (loop_)
            pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

void MicrophonePulseConnection::lock()
{
    pa_threaded_mainloop_lock(loop_);
}

void MicrophonePulseConnection::unlock()
{
    pa_threaded_mainloop_unlock(loop_);
}

void MicrophonePulseConnection::signal()
{
    pa_threaded_mainloop_signal(loop_, 0);
}

bool MicrophonePulseConnection::wait(pa_operation* op)
{
    if (!op)
        return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            pa_operation_cancel(op);
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

int MicrophonePulseConnection::error() const
{
    const int code = context_ ? pa_context_errno(context_) : PA_ERR_BADSTATE;
    return code == PA_OK ? PA_ERR_UNKNOWN : code;
}

} // namespace tessary
