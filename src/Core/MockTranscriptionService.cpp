#include "Core/MockTranscriptionService.h"

#include "Async/Post.h"
#include "Async/Sleep.h"

#include <QCoreApplication>

namespace tessary {

using namespace std::chrono_literals;

MockTranscriptionService::MockTranscriptionService(QList<Step> script) : core_(std::make_shared<Core>())
{
    core_->script = std::move(script);
}

// A run in progress plays on to the end of its script; it only loses the service.
MockTranscriptionService::~MockTranscriptionService() = default;

QList<MockTranscriptionService::Step> MockTranscriptionService::demoScript(AudioSourceKind source)
{
    const auto event = [source](TranscriptEvent::Kind kind, const char* text, double endTime) {
        return TranscriptEvent {QStringLiteral("u1"), kind, QString::fromUtf8(text), source, 0, endTime, std::nullopt};
    };
    return {
        Step {50ms, event(TranscriptEvent::Kind::partial, "Расскажите", 0.6)},
        Step {50ms, event(TranscriptEvent::Kind::partial, "Расскажите про ваш опыт", 1.2)},
        Step {50ms, event(TranscriptEvent::Kind::final, "Расскажите про ваш опыт работы с многопоточностью?", 2.4)},
    };
}

std::shared_ptr<MockTranscriptionService> MockTranscriptionService::demo(AudioSourceKind source)
{
    return std::make_shared<MockTranscriptionService>(demoScript(source));
}

QCoro::Task<TranscriptEventStream> MockTranscriptionService::transcribe(AudioFrameStream frames)
{
    Q_UNUSED(frames);
    // The earlier run is not waited for; its ending no longer concerns this service's current run.
    if (core_->task)
        core_->task->cancel();
    core_->set(TranscriptionStatus::connected());
    auto stream = async::AsyncStream<TranscriptEvent>::make(async::Buffering::Unbounded);
    const std::uint64_t run = ++core_->run;
    core_->task = async::spawn(QCoreApplication::instance(), &MockTranscriptionService::playScript, core_->script,
                               stream, std::weak_ptr<Core>(core_), run);
    // However the stream ends (consumer gone, or the script ran out), that run stops.
    stream->onTermination([weak = std::weak_ptr<Core>(core_), run] {
        async::postToMain([weak, run] {
            if (auto core = weak.lock())
                core->stopRun(run);
        });
    });
    co_return stream;
}

QCoro::Task<TranscriptionStatusStream> MockTranscriptionService::statusUpdates()
{
    co_return core_->observers.subscribe(core_->current);
}

QCoro::Task<void> MockTranscriptionService::stop()
{
    core_->stop();
    co_return;
}

QCoro::Task<> MockTranscriptionService::playScript(std::stop_token stop, QList<Step> script,
                                                   TranscriptEventStream out, std::weak_ptr<Core> core,
                                                   std::uint64_t run)
{
    for (const Step& step : script) {
        // A pause cut short by a stop gives out nothing more.
        co_await async::sleepFor(step.delay, stop);
        if (stop.stop_requested())
            break;
        out->yield(step.event);
    }
    out->finish();
    if (auto alive = core.lock())
        alive->endRun(run);
}

void MockTranscriptionService::Core::set(TranscriptionStatus status)
{
    current = std::move(status);
    observers.publish(current);
}

void MockTranscriptionService::Core::stop()
{
    if (task)
        task->cancel();
    task.reset();
    if (current.kind == TranscriptionStatus::Kind::connected)
        set(TranscriptionStatus::finished());
}

void MockTranscriptionService::Core::stopRun(std::uint64_t ended)
{
    if (ended == run)
        stop();
}

void MockTranscriptionService::Core::endRun(std::uint64_t ended)
{
    if (ended != run)
        return;
    task.reset();
    if (current.kind == TranscriptionStatus::Kind::connected)
        set(TranscriptionStatus::finished());
}

} // namespace tessary
