#pragma once

#include "TurnDetection/TurnDetectorConfig.h"
#include "TurnDetection/TurnEvent.h"

#include <variant>
#include <vector>

namespace tessary {

// The turn state machine of one source, advanced one window at a time.
class TurnTracker {
public:
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // A candidate: where it began, its speech so far and the silence since its last speech window.
    struct Pending {
        double start = 0;
        double speech = 0;
        double silence = 0;
        bool operator==(const Pending&) const = default;
    };
    struct Active {
        QString id;
        double start = 0;
        double lastSpeechEnd = 0;
        double silence = 0;
        bool operator==(const Active&) const = default;
    };
    using State = std::variant<Idle, Pending, Active>;

    // Added to every duration comparison, so sums that equal a threshold up to rounding count as equal.
    static constexpr double eps = 1e-9;

    TurnTracker(AudioSourceKind source, TurnDetectorConfig config) : config_(config), source_(source) { }

    // Appends the events this window causes to `out`.
    void process(bool isSpeech, double start, double duration, std::vector<TurnEvent>& out);
    std::vector<TurnEvent> process(bool isSpeech, double start, double duration)
    {
        std::vector<TurnEvent> out;
        process(isSpeech, start, duration, out);
        return out;
    }

    const State& state() const { return state_; }
    void setIdle() { state_ = Idle {}; }
    int counter() const { return counter_; }
    AudioSourceKind source() const { return source_; }

private:
    TurnDetectorConfig config_;
    AudioSourceKind source_;
    State state_ = Idle {};
    int counter_ = 0;
};

} // namespace tessary
