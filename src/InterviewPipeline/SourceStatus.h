#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace tessary {

// One audio source as the user sees it.
struct SourceState {
    enum class Kind {
        off, // not enabled for this pipeline
        idle, // enabled, never launched
        starting,
        running,
        stopped, // its part of a run ended without a failure
        failed, // failed to start, failed while running, or did not stop in time
    };

    Kind kind = Kind::idle;
    QString message; // failed only
    bool permissionDenied = false; // failed only: a missing permission is the cause

    static SourceState off() { return { Kind::off, {}, false }; }
    static SourceState idle() { return { Kind::idle, {}, false }; }
    static SourceState starting() { return { Kind::starting, {}, false }; }
    static SourceState running() { return { Kind::running, {}, false }; }
    static SourceState stopped() { return { Kind::stopped, {}, false }; }
    static SourceState failed(QString message, bool permissionDenied)
    {
        return { Kind::failed, std::move(message), permissionDenied };
    }

    bool isFailed() const { return kind == Kind::failed; }

    bool operator==(const SourceState&) const = default;
};

struct SourceStatus {
    SourceState state = SourceState::idle();
    double level = 0; // the latest audio level, 0 to 1
    bool speaking = false; // the turn detector reports speech
    std::optional<QString> sttStatus; // short speech-to-text status; none when nothing is shown

    SourceStatus() = default;
    explicit SourceStatus(SourceState state) : state(std::move(state)) { }

    bool operator==(const SourceStatus&) const = default;
};

} // namespace tessary
