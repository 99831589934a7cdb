#pragma once

#include "Async/ObserverTable.h"
#include "Async/TaskHandle.h"
#include "Core/TranscriptionService.h"

#include <QList>
#include <QUuid>

#include <memory>
#include <optional>

namespace tessary {

// Runs the configured provider services (primary first) one at a time on one audio stream. When one
// ends in failure the next takes over: it first gets the recent audio no final covers yet, then the
// live audio, and its transcript continues the same timeline and ids. Main thread only.
class FailoverTranscriptionService : public TranscriptionService,
                                     public std::enable_shared_from_this<FailoverTranscriptionService> {
    struct Private { };

public:
    FailoverTranscriptionService(Private, QList<std::shared_ptr<TranscriptionService>> services)
        : services_(std::move(services))
    {
    }
    static std::shared_ptr<FailoverTranscriptionService> make(QList<std::shared_ptr<TranscriptionService>> services)
    {
        return std::make_shared<FailoverTranscriptionService>(Private {}, std::move(services));
    }

    QCoro::Task<TranscriptEventStream> transcribe(AudioFrameStream frames) override;
    QCoro::Task<TranscriptionStatusStream> statusUpdates() override;
    QCoro::Task<void> stop() override;

    TranscriptionStatus status() const { return status_; }

private:
    void set(const TranscriptionStatus& status, const QUuid& run);
    QCoro::Task<void> stop(QUuid run);
    QCoro::Task<void> runTask(std::optional<async::TaskHandle<>> previous, AudioFrameStream frames,
                              TranscriptEventStream output, QUuid run, std::stop_token stop);
    QCoro::Task<void> execute(AudioFrameStream frames, TranscriptEventStream output, QUuid run, std::stop_token stop);

    const QList<std::shared_ptr<TranscriptionService>> services_;
    std::optional<async::TaskHandle<>> job_;
    std::optional<QUuid> runID_;
    TranscriptionStatus status_ = TranscriptionStatus::idle();
    async::ObserverTable<TranscriptionStatus> observers_;
};

} // namespace tessary
