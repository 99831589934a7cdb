#pragma once

#include "Async/ObserverTable.h"
#include "Async/TaskHandle.h"
#include "Core/TranscriptionService.h"

#include <QList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tessary {

// A speech-to-text service without a server: every run plays a script of timed events and reports
// `connected`, then `finished`. Lives on the main thread; its state is touched only there.
class MockTranscriptionService : public TranscriptionService {
public:
    struct Step {
        std::chrono::nanoseconds delay; // the pause before the event
        TranscriptEvent event;
    };

    explicit MockTranscriptionService(QList<Step> script);
    ~MockTranscriptionService() override;

    // Three growing hypotheses of one question, 50 ms apart, every event of the given source.
    static std::shared_ptr<MockTranscriptionService> demo(AudioSourceKind source);
    static QList<Step> demoScript(AudioSourceKind source);

    // The frames are neither read nor kept: the events come from the script alone. A run still playing is
    // cancelled and replaced.
    QCoro::Task<TranscriptEventStream> transcribe(AudioFrameStream frames) override;
    QCoro::Task<TranscriptionStatusStream> statusUpdates() override;
    QCoro::Task<void> stop() override;

private:
    // The mutable state. Script tasks and termination handlers hold it weakly, so releasing the service
    // leaves them nothing to act on. Each run has its own number: a run's ending acts on that run only,
    // never on one started after it.
    struct Core {
        QList<Step> script;
        TranscriptionStatus current = TranscriptionStatus::idle();
        async::ObserverTable<TranscriptionStatus> observers;
        std::optional<async::TaskHandle<>> task;
        std::uint64_t run = 0;

        void set(TranscriptionStatus status);
        void stop();
        void stopRun(std::uint64_t run);
        void endRun(std::uint64_t run);
    };

    static QCoro::Task<> playScript(std::stop_token stop, QList<Step> script, TranscriptEventStream out,
                                    std::weak_ptr<Core> core, std::uint64_t run);

    std::shared_ptr<Core> core_;
};

} // namespace tessary
