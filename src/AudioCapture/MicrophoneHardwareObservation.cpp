#include "AudioCapture/MicrophoneHardwareObservation.h"

#include "Async/Post.h"
#include "AudioCapture/MicrophoneDevices.h"
#include "AudioCapture/MicrophonePulseConnection.h"
#include "Core/AudioSource.h"

#include <pulse/pulseaudio.h>

namespace tessary {

namespace {

// On the loop's thread: only decides and posts, never blocks.
void onEvent(pa_context*, pa_subscription_event_type_t t, std::uint32_t index, void* p)
{
    const auto* target = static_cast<const MicrophoneHardwareObservation::Target*>(p);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    bool relevant = false;
    switch (target->property) {
    case MicrophoneHardwareProperty::devices:
        relevant = facility == PA_SUBSCRIPTION_EVENT_SOURCE && type != PA_SUBSCRIPTION_EVENT_CHANGE;
        break;
    case MicrophoneHardwareProperty::deviceIsAlive:
        relevant = facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_REMOVE
            && index == target->object;
        break;
    case MicrophoneHardwareProperty::defaultInput:
        relevant = facility == PA_SUBSCRIPTION_EVENT_SERVER;
        break;
    }
    if (!relevant)
        return;
    async::postToMain([weak = target->onChange] {
        if (auto f = weak.lock())
            (*f)();
    });
}

} // namespace

MicrophoneHardwareObservation::MicrophoneHardwareObservation(std::uint32_t object, MicrophoneHardwareProperty property,
                                                             std::function<void()> onChange)
    : onChange_(std::make_shared<std::function<void()>>(std::move(onChange)))
{
    target_ = std::make_unique<Target>(Target {object, property, onChange_});
    try {
        connection_ = std::make_unique<MicrophonePulseConnection>();
    } catch (const MicrophonePulseError& e) {
        throw AudioSourceError::deviceUnavailable(MicrophoneDevices::informationError(e.code));
    }
    MicrophonePulseLock guard(*connection_);
    pa_context_set_subscribe_callback(connection_->context(), onEvent, target_.get());
    auto* op = pa_context_subscribe(
        connection_->context(),
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        [](pa_context*, int, void* c) { static_cast<MicrophonePulseConnection*>(c)->signal(); }, connection_.get());
    if (!connection_->wait(op)) {
        const int code = connection_->error();
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        throw AudioSourceError::deviceUnavailable(MicrophoneDevices::informationError(code));
    }
}

MicrophoneHardwareObservation::~MicrophoneHardwareObservation()
{
    onChange_.reset();
    // The connection goes first: its loop thread is joined before the target it reads is freed.
    connection_.reset();
}

} // namespace tessary
