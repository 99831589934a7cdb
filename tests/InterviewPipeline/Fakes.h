#pragma once

// Stand-ins for every collaborator of the pipeline. Each records its calls and can fail, stall (until
// released) and finish on request. Streams are handed out so that tests can drive them.

#include "Async/Async.h"
#include "Core/AnswerGenerator.h"
#include "Core/AudioSource.h"
#include "Core/InterviewSessionControl.h"
#include "Core/QuestionDetector.h"
#include "Core/SessionStore.h"
#include "Core/TranscriptionService.h"

#include <QList>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

namespace tessary::test {

// A gate that stalls calls until it is opened. Closed gates are opened at teardown so nothing leaks.
class Stall {
public:
    bool closed = false;
    QCoro::Task<> pass()
    {
        if (!closed)
            co_return;
        auto gate = gate_;
        co_await gate.wait();
    }
    void open()
    {
        closed = false;
        gate_.fire(true);
        gate_ = async::OneShot<bool>();
    }

private:
    async::OneShot<bool> gate_;
};

// One log shared by several fakes, to check the order of calls across them.
using CallLog = std::shared_ptr<QStringList>;
inline void note(const CallLog& log, const QString& call)
{
    if (log)
        log->append(call);
}

class FakeAudioSource : public AudioSource {
public:
    explicit FakeAudioSource(AudioSourceKind kind) : kind_(kind) { }

    AudioSourceKind kind() const override { return kind_; }
    QCoro::Task<AudioSourceState> state() override
    {
        AudioSourceState copy = current; // `co_return member;` would move the member out
        co_return copy;
    }
    QCoro::Task<AudioSourceStateStream> stateUpdates() override
    {
        auto stream = async::AsyncStream<AudioSourceState>::make();
        stream->yield(current);
        stateStreams.append(stream);
        co_return stream;
    }
    QCoro::Task<AudioFrameStream> start() override
    {
        ++startCalls;
        co_await startStall.pass();
        if (startError)
            std::rethrow_exception(startError);
        frames = async::AsyncStream<AudioFrame>::make();
        current = AudioSourceState::running();
        AudioFrameStream out = frames; // `co_return member;` would move it out
        co_return out;
    }
    QCoro::Task<void> stop() override
    {
        ++stopCalls;
        note(log, QStringLiteral("source stop ") + rawValue(kind_));
        co_await stopStall.pass();
        if (frames)
            frames->finish();
        current = AudioSourceState::stopped();
        note(log, QStringLiteral("source stopped ") + rawValue(kind_));
    }

    void pushState(AudioSourceState s)
    {
        for (auto& stream : stateStreams)
            stream->yield(s);
    }
    void releaseAll()
    {
        startStall.open();
        stopStall.open();
        if (frames)
            frames->finish();
        for (auto& stream : stateStreams)
            stream->finish();
    }

    int startCalls = 0;
    int stopCalls = 0;
    std::exception_ptr startError;
    Stall startStall;
    Stall stopStall;
    AudioFrameStream frames; // of the latest run
    QList<AudioSourceStateStream> stateStreams;
    AudioSourceState current = AudioSourceState::idle();
    CallLog log;

private:
    AudioSourceKind kind_;
};

class FakeTranscriptionService : public TranscriptionService {
public:
    QCoro::Task<TranscriptEventStream> transcribe(AudioFrameStream input) override
    {
        ++transcribeCalls;
        events = async::AsyncStream<TranscriptEvent>::make();
        reader = async::spawn(qApp, &FakeTranscriptionService::read, input, received, events);
        TranscriptEventStream out = events;
        co_return out;
    }
    QCoro::Task<TranscriptionStatusStream> statusUpdates() override
    {
        statuses = async::AsyncStream<TranscriptionStatus>::make();
        TranscriptionStatusStream out = statuses;
        co_return out;
    }
    QCoro::Task<void> stop() override
    {
        ++stopCalls;
        note(log, QStringLiteral("stt stop ") + name);
        if (stallStopsFrom && stopCalls >= *stallStopsFrom)
            stopStall.closed = true;
        co_await stopStall.pass();
        if (events)
            events->finish();
    }

    void releaseAll()
    {
        stopStall.open();
        stallStopsFrom.reset();
        if (events)
            events->finish();
        if (statuses)
            statuses->finish();
    }

    int transcribeCalls = 0;
    int stopCalls = 0;
    std::optional<int> stallStopsFrom; // stall the n-th and later stop calls
    Stall stopStall;
    std::shared_ptr<QList<AudioFrame>> received = std::make_shared<QList<AudioFrame>>();
    TranscriptEventStream events;
    TranscriptionStatusStream statuses;
    async::TaskHandle<> reader;
    CallLog log;
    QString name; // in the call log

private:
    // Reads the frames; when they end, the transcript ends too, as a real service does.
    static QCoro::Task<> read(AudioFrameStream input, std::shared_ptr<QList<AudioFrame>> received,
                              TranscriptEventStream events)
    {
        while (auto frame = co_await input->next())
            received->append(*frame);
        events->finish();
    }
};

class FakeGenerator : public AnswerGenerator {
public:
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest request) override
    {
        requests.append(request);
        auto stream = async::AsyncStream<AnswerEvent>::make();
        streams.append(stream);
        return stream;
    }
    void releaseAll()
    {
        for (auto& s : streams)
            s->finish();
    }

    QList<AnswerRequest> requests;
    QList<std::shared_ptr<async::AsyncStream<AnswerEvent>>> streams;
};

class FakeDetector : public QuestionDetector {
public:
    QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input) override
    {
        inputs.append(input);
        if (onDetect)
            onDetect(input);
        if (holdEach) {
            auto stall = std::make_shared<Stall>();
            stall->closed = true;
            held.append(stall);
            co_await stall->pass();
        }
        if (error)
            std::rethrow_exception(error);
        // Every utterance is its own question unless a fixed decision is set.
        QuestionDecision out = decision ? *decision : QuestionDecision { true, input.utterance, 0.9 };
        co_return out;
    }
    void releaseAll()
    {
        holdEach = false;
        for (auto& stall : held)
            stall->open();
    }

    QList<QuestionDetectionInput> inputs;
    std::optional<QuestionDecision> decision = QuestionDecision {};
    std::exception_ptr error;
    bool holdEach = false; // each call waits until its stall is opened
    QList<std::shared_ptr<Stall>> held;
    std::function<void(const QuestionDetectionInput&)> onDetect;
};

// Records every call and keeps the session in memory. Self-contained: `co_return member;` moves the member
// out with this QCoro, so every result is a named copy.
class FakeStore : public SessionStore {
public:
    QCoro::Task<SessionEvent> append(SessionEvent::Payload payload) override
    {
        if (const auto* t = payload.asTranscript())
            note(log, QStringLiteral("store ") + t->event.text);
        appended.append(payload);
        SessionEvent event = SessionEvent::make(std::move(payload));
        session.events.append(event);
        co_return event;
    }
    QCoro::Task<Session> snapshot() override
    {
        ++snapshots;
        Session copy = session;
        co_return copy;
    }
    QCoro::Task<std::shared_ptr<async::AsyncStream<SessionEvent>>> updates() override
    {
        auto stream = async::AsyncStream<SessionEvent>::make();
        stream->finish();
        co_return stream;
    }
    QCoro::Task<> reset() override
    {
        ++resets;
        session = Session::makeNew();
        co_return;
    }

    Session session = Session::makeNew();
    QList<SessionEvent::Payload> appended;
    int snapshots = 0;
    int resets = 0;
    CallLog log;
};

struct FakeSessionError : std::exception {
    const char* what() const noexcept override { return "The server refused the interview session."; }
};

class FakeSessionControl : public InterviewSessionControl {
public:
    QCoro::Task<InterviewSessionInfo> start(std::function<void(InterviewSessionEvent)> onEvent) override
    {
        ++startCalls;
        this->onEvent = std::move(onEvent);
        co_await startStall.pass();
        if (startError)
            std::rethrow_exception(startError);
        co_return InterviewSessionInfo { QStringLiteral("s-1") };
    }
    QCoro::Task<> stop() override
    {
        ++stopCalls;
        note(log, QStringLiteral("session stop"));
        co_await stopStall.pass();
        note(log, QStringLiteral("session stopped"));
    }

    int startCalls = 0;
    int stopCalls = 0;
    std::exception_ptr startError;
    Stall startStall;
    Stall stopStall;
    std::function<void(InterviewSessionEvent)> onEvent;
    CallLog log;
};

// Spins the event loop until `done` holds or the deadline passes; gives `done`'s last answer.
template<class F>
bool waitFor(F done, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace tessary::test
