#pragma once

#include "Core/AudioSource.h"

#include <QString>

namespace tessary {

// What a capture source shows.
struct CaptureStatus {
    enum class Kind { failed, idle, starting, running, stopped, permissionDenied };

    Kind kind = Kind::idle;
    QString message; // only `failed` carries one

    static CaptureStatus failed(QString text) { return {Kind::failed, std::move(text)}; }
    static CaptureStatus idle() { return {Kind::idle, {}}; }
    static CaptureStatus starting() { return {Kind::starting, {}}; }
    static CaptureStatus running() { return {Kind::running, {}}; }
    static CaptureStatus stopped() { return {Kind::stopped, {}}; }
    static CaptureStatus permissionDenied() { return {Kind::permissionDenied, {}}; }

    AudioSourceState state() const
    {
        switch (kind) {
        case Kind::failed:
            return AudioSourceState::failed(message);
        case Kind::idle:
            return AudioSourceState::idle();
        case Kind::starting:
            return AudioSourceState::starting();
        case Kind::running:
            return AudioSourceState::running();
        case Kind::stopped:
            return AudioSourceState::stopped();
        case Kind::permissionDenied:
            return AudioSourceState::failed(AudioSourceError::permissionDenied().message());
        }
        return AudioSourceState::idle();
    }

    bool operator==(const CaptureStatus&) const = default;
};

} // namespace tessary
