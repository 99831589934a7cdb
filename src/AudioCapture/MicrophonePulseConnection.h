#pragma once

#include <cstdint>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace tessary {

// A PulseAudio error code (PA_ERR_*) from a microphone call.
struct MicrophonePulseError {
    int code;
};

// One context on the default server over a threaded main loop of its own. Blocking calls for any thread
// except the loop's own: the loop lock is only ever taken from outside, and callbacks never block.
class MicrophonePulseConnection {
public:
    // Throws MicrophonePulseError.
    MicrophonePulseConnection();
    ~MicrophonePulseConnection();
    MicrophonePulseConnection(const MicrophonePulseConnection&) = delete;
    MicrophonePulseConnection& operator=(const MicrophonePulseConnection&) = delete;

    void lock();
    void unlock();
    // Under the lock: waits until op has ended; false when it failed or the context died.
    bool wait(pa_operation* op);
    // Under the lock: wakes the waiter (for callbacks).
    void signal();
    int error() const;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

private:
    void release();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Holds a connection's lock for a scope.
class MicrophonePulseLock {
public:
    explicit MicrophonePulseLock(MicrophonePulseConnection& c) : c_(c) { c_.lock(); }
    ~MicrophonePulseLock() { c_.unlock(); }
    MicrophonePulseLock(const MicrophonePulseLock&) = delete;
    MicrophonePulseLock& operator=(const MicrophonePulseLock&) = delete;

private:
    MicrophonePulseConnection& c_;
};

} // namespace tessary
