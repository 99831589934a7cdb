/*
 * Runs the services in services_ one after another over the same audio until one ends without
 * failing, and joins their events into one output stream. transcribe starts a run as a job with
 * its own id; the job waits for the previous one, then execute feeds each service from a shared
 * replay and passes its events through one stitcher. runID_ names the current run, and status
 * changes from any other run are dropped, so a superseded run can wind down without disturbing its
 * successor.
 */
#include "Transcription/FailoverTranscriptionService.h"

#include "Async/Post.h"
#include "Localization/Localizer.h"
#include "Transcription/FrameReplay.h"
#include "Transcription/STTFailureReporting.h"
#include "Transcription/TranscriptSessionStitcher.h"

#include <QCoreApplication>

namespace tessary {

namespace {

// A service's own finished or failed is held back: it need not be the end of the run, and execute
// decides whether to fail over or to report it.
bool forwarded(const TranscriptionStatus& status)
{
    using Kind = TranscriptionStatus::Kind;
    return status.kind == Kind::reconnecting || status.kind == Kind::connecting || status.kind == Kind::connected;
}

QCoro::Task<void> joinQuietly(async::TaskHandle<> task)
{
    // The caller needs to know that the task has ended, not how; an exception from it must not
    // break off the caller's own work.
    try {
        co_await task.join();
    } catch (...) {
    }
}

} // namespace

QCoro::Task<TranscriptionStatusStream> FailoverTranscriptionService::statusUpdates()
{
    co_return observers_.subscribe(status_);
}

void FailoverTranscriptionService::set(const TranscriptionStatus& status, const QUuid& run)
{
    // A status from a superseded run is dropped, and so is a repeat, so observers are told of
    // changes alone.
    if (runID_ != run || status == status_)
        return;
    status_ = status;
    observers_.publish(status);
}

QCoro::Task<TranscriptEventStream> FailoverTranscriptionService::transcribe(AudioFrameStream frames)
{
    auto self = shared_from_this();
    // The old job is cancelled here but awaited in runTask, so the new stream is returned without
    // waiting for the old run to wind down.
    std::optional<async::TaskHandle<>> previous = job_;
    if (previous)
        previous->cancel();
    const QUuid run = QUuid::createUuid();
    // Must precede the call to set, which ignores an id other than the current one.
    runID_ = run;
    set(TranscriptionStatus::connecting(), run);
    auto output = async::AsyncStream<TranscriptEvent>::make(async::Buffering::Unbounded);
    job_ = async::spawn(QCoreApplication::instance(), [self, previous, frames, output, run](std::stop_token stop) {
        return self->runTask(previous, frames, output, run, stop);
    });
    // A consumer that gives up stops its run. Only weak references wait in the event queue: a queued
    // task must not be what keeps the service alive at shutdown.
    std::weak_ptr<FailoverTranscriptionService> weak = self;
    output->onTermination([weak, run] {
        async::postToMain([weak, run] {
            auto service = weak.lock();
            if (!service || service->runID_ != run || !service->job_)
                return; // the run already ended
            async::spawn(QCoreApplication::instance(), [weak, run]() -> QCoro::Task<void> {
                if (auto owner = weak.lock())
                    co_await owner->stop(run);
            });
        });
    });
    co_return output;
}

QCoro::Task<void> FailoverTranscriptionService::stop()
{
    if (!runID_)
        co_return;
    auto self = shared_from_this();
    // The id is passed by value, so the call stays tied to this run even if transcribe starts
    // another while it waits.
    co_await stop(*runID_);
}

QCoro::Task<void> FailoverTranscriptionService::stop(QUuid run)
{
    auto self = shared_from_this();
    if (runID_ != run)
        co_return;
    if (job_) {
        // A copy, because runTask may clear job_, or a new transcribe replace it, during the wait.
        const async::TaskHandle<> job = *job_;
        job.cancel();
        co_await joinQuietly(job);
    }
    // A failure stays visible after a stop instead of turning into finished.
    if (status_.kind != TranscriptionStatus::Kind::failed)
        set(TranscriptionStatus::finished(), run);
}

QCoro::Task<void> FailoverTranscriptionService::runTask(std::optional<async::TaskHandle<>> previous,
                                                        AudioFrameStream frames, TranscriptEventStream output,
                                                        QUuid run, std::stop_token stop)
{
    auto self = shared_from_this();
    // Awaited even when this run is already cancelled. A third run waits for the second, which
    // waits for the first, so two runs do not drive the services at once.
    if (previous)
        co_await joinQuietly(*previous);
    if (!stop.stop_requested())
        co_await execute(frames, output, run, stop);
    // Also reached when the run was cancelled before it began, so its consumer is not left
    // waiting.
    output->finish();
    // A newer run has already put its own handle in job_, which must not be cleared.
    if (runID_ == run)
        job_.reset();
}

QCoro::Task<void> FailoverTranscriptionService::execute(AudioFrameStream frames, TranscriptEventStream output,
                                                        QUuid run, std::stop_token stop)
{
    auto self = shared_from_this();
    // The captured frames go in once, and each service gets its own subscription, so a later
    // service can take over audio for which no final transcript was recorded.
    auto replay = FrameReplay::make(std::move(frames));
    TranscriptSessionStitcher stitcher;

    for (qsizetype k = 0; k < services_.size() && !stop.stop_requested(); ++k) {
        const std::shared_ptr<TranscriptionService> service = services_[k];
        if (k > 0)
            set(TranscriptionStatus::reconnecting(static_cast<int>(k)), run);
        // Provider services already report times on the capture timeline.
        stitcher.beginConnection(0);
        AudioFrameStream subscription = replay->subscribe();
        TranscriptEventStream events = co_await service->transcribe(subscription);
        TranscriptionStatusStream statuses = co_await service->statusUpdates();
        std::weak_ptr<FailoverTranscriptionService> weak = self;
        // Statuses come on a separate stream from the events, so this task reads them while the
        // loop below waits for events.
        const async::TaskHandle<> forwarder = async::spawn(
            QCoreApplication::instance(), [weak, statuses, run](std::stop_token st) -> QCoro::Task<void> {
                while (true) {
                    std::optional<TranscriptionStatus> status = co_await statuses->next(st);
                    if (!status)
                        break;
                    auto owner = weak.lock();
                    if (st.stop_requested() || !owner)
                        break;
                    if (forwarded(*status))
                        owner->set(*status, run);
                }
            });

        while (true) {
            std::optional<TranscriptEvent> event = co_await events->next(stop);
            if (!event)
                break;
            // Checked again after the wait, since a stop or a new run may have come in meanwhile;
            // the event is then discarded.
            if (stop.stop_requested() || runID_ != run)
                break;
            if (std::optional<TranscriptEvent> session = stitcher.consume(*event)) {
                // Recorded before it is yielded, so a hand-over never replays finalised audio.
                if (session->kind == TranscriptEvent::Kind::final)
                    replay->cover(*session);
                output->yield(std::move(*session));
            }
        }
        events->cancelConsumer();

        // The forwarder must have ended before the outcome is set, or a late "connecting" could
        // overwrite failed or finished.
        forwarder.cancel();
        co_await joinQuietly(forwarder);
        // The outcome and any terminal failure are read before the service is stopped, so that
        // they tell how it ended by itself.
        TranscriptionStatusStream last = co_await service->statusUpdates();
        const std::optional<TranscriptionStatus> finalStatus = co_await last->next();
        last->cancelConsumer();
        std::optional<STTFailure> terminal;
        if (auto reporting = std::dynamic_pointer_cast<STTFailureReporting>(service))
            terminal = co_await reporting->terminalFailure();
        co_await service->stop();

        if (stop.stop_requested())
            break;
        // A missing final status counts as a normal end.
        if (finalStatus && finalStatus->kind == TranscriptionStatus::Kind::failed) {
            // Invalid and mixedSources end the run at once, whatever services remain. With two
            // services, another failure of the first moves on to k = 1, announced as
            // reconnecting(1); a failure of the second is reported as failed.
            const bool terminalKind = terminal
                && (terminal->kind() == STTFailure::Kind::invalid || terminal->kind() == STTFailure::Kind::mixedSources);
            if (!terminalKind && k + 1 < services_.size())
                continue; // fail over
            set(TranscriptionStatus::failed(
                    terminal ? terminal->errorDescription()
                             : Localizer::string(QStringLiteral("The transcription service finished with an error."))),
                run);
            replay->close();
            co_return;
        }
        set(TranscriptionStatus::finished(), run);
        replay->close();
        co_return;
    }
    // Reached when the list is empty or the run was stopped, because the last service otherwise
    // returns from within the loop. For a superseded run the status below is ignored.
    replay->close();
    set(services_.isEmpty() ? TranscriptionStatus::failed(Localizer::string(QStringLiteral("No transcription service selected.")))
                            : TranscriptionStatus::finished(),
        run);
}

} // namespace tessary
