#pragma once

#include "Async/OneShot.h"
#include "Async/TaskHandle.h"
#include "Core/AudioSource.h"
#include "Core/TranscriptEvent.h"

#include <QList>
#include <QUuid>

#include <deque>
#include <memory>
#include <optional>

namespace tessary {

// Sits between a run's single frame stream and the provider services the failover service runs one
// after another on it: hands live frames to the current subscriber, remembers the last 30 s of audio and
// the finals obtained for it, and gives a new subscriber first the remembered audio no final covers, cut
// at sample precision, then the live frames. The input is read only when a subscriber asks. Main thread.
class FrameReplay : public std::enable_shared_from_this<FrameReplay> {
    struct Private { };

public:
    static constexpr double historyWindow = 30.0; // seconds
    static constexpr std::size_t historyCap = 6000; // frames

    FrameReplay(Private, AudioFrameStream frames) : input_(std::move(frames)) { }
    static std::shared_ptr<FrameReplay> make(AudioFrameStream frames)
    {
        return std::make_shared<FrameReplay>(Private {}, std::move(frames));
    }

    // Ends the previous subscription and queues the history audio that no final covers.
    AudioFrameStream subscribe();
    // Records a final (session form, capture timeline).
    void cover(const TranscriptEvent& final) { covered_.append(final); }
    // Ends the input for good and the current subscription at once.
    void close();

    // The parts of `frame` that no recorded final of its source covers.
    QList<AudioFrame> unfinalizedSlices(const AudioFrame& frame) const;

    const std::deque<AudioFrame>& history() const { return history_; }
    const QList<TranscriptEvent>& covered() const { return covered_; }

private:
    QCoro::Task<std::optional<AudioFrame>> next(QUuid generation);
    void detach(const QUuid& generation);
    void received(std::optional<AudioFrame> frame);
    static QCoro::Task<void> feed(std::shared_ptr<FrameReplay> self, QUuid generation, AudioFrameStream out,
                                  std::stop_token stop);

    AudioFrameStream input_;
    std::deque<AudioFrame> history_;
    std::deque<AudioFrame> replay_;
    QList<TranscriptEvent> covered_;
    QUuid generation_ = QUuid::createUuid();
    std::optional<async::TaskHandle<>> read_;
    std::optional<async::OneShot<std::optional<AudioFrame>>> waiter_;
    bool eof_ = false;
};

} // namespace tessary
