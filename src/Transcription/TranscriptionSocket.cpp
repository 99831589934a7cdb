/*
 * Runs one provider connection from opening to close. run() first lets prepare() open and
 * configure the transport under a time limit, then starts concurrent children for upload,
 * download, the time limits and, if the provider has one, a keep-alive message. The children share
 * the wire state, the time stamps of the last traffic and the flag that the input has ended. The
 * first child to report finished, or to throw, ends the connection; run() then closes the
 * transport, waits for the other children and passes an error on.
 */
#include "Transcription/TranscriptionSocket.h"

#include "Async/Cancelled.h"
#include "Async/Sleep.h"
#include "Async/TaskGroup.h"
#include "Core/DiagnosticLog.h"
#include "Transcription/STTFailure.h"

#include <cmath>
#include <exception>

namespace tessary {

namespace {

using Progress = TranscriptionSocket::Progress;
using Clock = async::ContinuousClock;
constexpr auto goingAway = QWebSocketProtocol::CloseCodeGoingAway;

void log(const QString& text)
{
    DiagnosticLog::write(QStringLiteral("[stt] ") + text);
}

// Runs one child and writes how it ended.
QCoro::Task<Progress> logged(QString name, QCoro::Task<Progress> work)
{
    try {
        const Progress progress = co_await work;
        log(QStringLiteral("socket.") + name + QStringLiteral(": returned ") + TranscriptionSocket::caseName(progress));
        co_return progress;
    } catch (const std::exception& e) {
        // The error is logged here but thrown on, because the task group needs it to end the
        // connection.
        log(QStringLiteral("socket.") + name + QStringLiteral(": error ") + describeSTTError(e));
        throw;
    }
}

QCoro::Task<void> sleepUntil(Clock::time_point deadline, std::stop_token stop)
{
    const auto remaining = deadline - Clock::now();
    const bool slept = co_await async::sleepFor(remaining, stop);
    if (!slept)
        throw async::Cancelled();
}

} // namespace

QString TranscriptionSocket::caseName(Progress progress)
{
    return progress == Progress::finished ? QStringLiteral("finished") : QStringLiteral("waitingForFinals");
}

std::shared_ptr<TranscriptionSocket> TranscriptionSocket::make(STTConfig config, STTConnectionPolicy policy,
                                                               std::shared_ptr<ConnectionTranscript> transcript,
                                                               const TransportFactory& connect)
{
    return std::make_shared<TranscriptionSocket>(Private {}, std::move(config), policy, std::move(transcript), connect);
}

TranscriptionSocket::TranscriptionSocket(Private, STTConfig config, STTConnectionPolicy policy,
                                         std::shared_ptr<ConnectionTranscript> transcript,
                                         const TransportFactory& connect)
    : wire_(std::move(config))
    , policy_(policy)
    , transcript_(std::move(transcript))
    , lastReceive_(Clock::now())
    , lastUpload_(lastReceive_)
{
    // The transport is only created here; it is opened later, in openAndConfigure().
    const QNetworkRequest request = wire_.request(); // throws: nothing is connected then
    connection_ = connect(request);
}

QCoro::Task<void> TranscriptionSocket::run(std::shared_ptr<TranscriptionInput> input, std::function<void()> onConnected,
                                           std::stop_token stop)
{
    auto self = shared_from_this();
    const std::shared_ptr<WebSocketTransport> connection = connection_;
    // Closing fails every pending operation, which ends the children; no actor state is touched here.
    std::stop_callback<std::function<void()>> onCancel(stop, std::function<void()>([connection] {
        log(QStringLiteral("socket.run: cancelled"));
        connection->close(goingAway);
    }));

    log(QStringLiteral("socket.run: prepare"));
    // A catch block cannot contain co_await, so errors are kept here and rethrown once the
    // clean-up has been awaited.
    std::exception_ptr error;
    try {
        co_await prepare(stop);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        connection->close(goingAway);
        log(QStringLiteral("socket.run: exit"));
        std::rethrow_exception(error);
    }
    log(QStringLiteral("socket.run: prepare finished"));
    // Both clocks restart after the set-up, so the time spent connecting does not count towards
    // the idle or keep-alive intervals.
    lastReceive_ = Clock::now();
    lastUpload_ = lastReceive_;
    if (onConnected)
        onConnected();
    log(QStringLiteral("socket.run: onConnected done"));

    {
        async::TaskGroup<Progress> group(stop);
        group.spawn([self, input](std::stop_token st) { return logged(QStringLiteral("upload"), self->upload(input, st)); });
        group.spawn([self](std::stop_token st) { return logged(QStringLiteral("download"), self->download(st)); });
        group.spawn([self](std::stop_token st) { return logged(QStringLiteral("monitorIdle"), self->monitorIdle(st)); });
        group.spawn([self](std::stop_token st) { return logged(QStringLiteral("monitorDrain"), self->monitorDrain(st)); });
        if (auto message = wire_.keepAlive()) {
            WebSocketMessage keepAliveMessage = *message;
            group.spawn([self, keepAliveMessage](std::stop_token st) {
                return logged(QStringLiteral("keepAlive"), self->keepAlive(keepAliveMessage, st));
            });
        }
        try {
            while (true) {
                // Gives the result of the next child to end and throws if that child failed. A
                // waitingForFinals result only means that one child has no more to do, so the loop
                // goes on waiting for the rest.
                const std::optional<Progress> result = co_await group.next();
                if (!result)
                    break;
                if (*result == Progress::finished) {
                    connection->close(QWebSocketProtocol::CloseCodeNormal);
                    break;
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Closing comes before the wait because it fails pending sends and receives; without it
        // waitAll() could hang on a child blocked in the transport. The children must be gone
        // before the group leaves its scope.
        connection->close(goingAway);
        group.cancelAll();
        log(QStringLiteral("socket.run: group cancelled, waiting for children"));
        co_await group.waitAll();
    }
    if (!error)
        log(QStringLiteral("socket.run: group finished"));
    connection->close(goingAway);
    log(QStringLiteral("socket.run: exit"));
    if (error)
        std::rethrow_exception(error);
}

// A race between the set-up and a timer: whichever child ends first decides. The timer can only
// end by throwing, so a normal result from the group means that the connection is ready.
QCoro::Task<void> TranscriptionSocket::prepare(std::stop_token stop)
{
    auto self = shared_from_this();
    std::exception_ptr error;
    {
        // Children give a dummy value: the void form of the group's next() is not usable here.
        async::TaskGroup<int> group(stop);
        group.spawn([self](std::stop_token st) -> QCoro::Task<int> {
            co_await self->openAndConfigure(st);
            co_return 0;
        });
        const auto limit = policy_.connectionTimeout;
        group.spawn([limit](std::stop_token st) -> QCoro::Task<int> {
            const bool slept = co_await async::sleepFor(limit, st);
            if (!slept)
                throw async::Cancelled();
            throw STTFailure::timeout();
        });
        try {
            co_await group.next();
        } catch (...) {
            error = std::current_exception();
        }
        // A failed set-up or a timeout closes the transport, so that an open still pending fails
        // and the wait below can end.
        if (error)
            connection_->close(goingAway);
        group.cancelAll();
        co_await group.waitAll();
    }
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<void> TranscriptionSocket::openAndConfigure(std::stop_token stop)
{
    auto self = shared_from_this();
    co_await connection_->open(stop);
    QList<WebSocketMessage> start = wire_.start();
    co_await send(std::move(start), stop);
    // Other providers are ready as soon as the start messages are sent; this one must first
    // confirm through messages read here, before download() begins to receive.
    if (wire_.config().provider != STTProvider::openaiRealtime)
        co_return;
    while (!wire_.openAI().isReady()) {
        const WebSocketMessage message = co_await connection_->receive(stop);
        // Events of the set-up phase are discarded.
        if (wire_.receive(message).finished)
            throw STTFailure::network();
    }
}

QCoro::Task<Progress> TranscriptionSocket::upload(std::shared_ptr<TranscriptionInput> input, std::stop_token stop)
{
    auto self = shared_from_this();
    while (true) {
        std::optional<AudioFrame> frame = co_await input->next(stop);
        if (!frame) {
            // Set before the end messages go out, so that download() takes a finish arriving
            // during the send as a normal end. Firing now also makes the drain limit cover that
            // send.
            inputEnded_ = true;
            didEndInput_.fire();
            QList<WebSocketMessage> end = wire_.end();
            // Read before the send suspends, so replies handled by download() in the meantime do
            // not change this result.
            const bool finished = wire_.isFinished();
            co_await send(std::move(end), stop);
            co_return finished ? Progress::finished : Progress::waitingForFinals;
        }
        // A NaN or infinite time stamp is refused before it reaches the wire or the timeline.
        if (!std::isfinite(frame->timestamp))
            throw STTFailure::invalid();
        QList<WebSocketMessage> messages = wire_.audio(*frame);
        // When the timeline yields an origin, the transcript segment begins before this frame is
        // sent, so a reply to the frame cannot arrive ahead of its offset.
        if (const std::optional<double> origin = timeline_.append(*frame))
            transcript_->beginConnection(*origin);
        co_await send(std::move(messages), stop);
        lastUpload_ = Clock::now();
    }
}

QCoro::Task<Progress> TranscriptionSocket::download(std::stop_token stop)
{
    auto self = shared_from_this();
    while (true) {
        if (stop.stop_requested())
            throw async::Cancelled();
        const WebSocketMessage message = co_await connection_->receive(stop);
        lastReceive_ = Clock::now();
        ProviderWire::Received received = wire_.receive(message);
        // Without breaks the event times are used as they come; otherwise the timeline maps each
        // event first.
        if (!timeline_.breaks.empty()) {
            for (TranscriptEvent& event : received.events)
                event = timeline_.map(std::move(event));
        }
        // Events are published before the finish is examined, so those in the provider's last
        // message still go out.
        if (!received.events.isEmpty())
            transcript_->publish(received.events, stop);
        if (received.finished) {
            if (inputEnded_)
                co_return Progress::finished;
            throw STTFailure::network(); // the provider ended the stream while audio was still coming
        }
    }
}

// Sleeps until the deadline, then checks again, because download() may have moved it meanwhile.
// With a timeout of 10 s and messages at 0 and 7 s, it wakes at 10, sees 3 s of silence and sleeps
// until 17. Once the input has ended it steps back, and only the drain limit applies.
QCoro::Task<Progress> TranscriptionSocket::monitorIdle(std::stop_token stop)
{
    auto self = shared_from_this();
    while (true) {
        co_await sleepUntil(lastReceive_ + policy_.idleTimeout, stop);
        if (inputEnded_)
            co_return Progress::waitingForFinals;
        if (Clock::now() - lastReceive_ < policy_.idleTimeout)
            continue;
        throw STTFailure::timeout();
    }
}

// Waits for the end of the input, then gives the provider the drain timeout to deliver its last
// finals. It has no normal return: it is either cancelled because another child ended the
// connection, or it throws.
QCoro::Task<Progress> TranscriptionSocket::monitorDrain(std::stop_token stop)
{
    auto self = shared_from_this();
    const std::optional<std::monostate> ended = co_await didEndInput_.wait(stop);
    if (!ended)
        throw async::Cancelled();
    const bool slept = co_await async::sleepFor(policy_.drainTimeout, stop);
    if (!slept)
        throw async::Cancelled();
    throw STTFailure::drainTimeout();
}

// Sends the message only after a full interval without an upload. With an interval of 5 s and
// audio sent at 3 s, it wakes at 5, finds 2 s elapsed and sleeps until 8. It stops once the input
// has ended.
QCoro::Task<Progress> TranscriptionSocket::keepAlive(WebSocketMessage message, std::stop_token stop)
{
    auto self = shared_from_this();
    while (true) {
        co_await sleepUntil(lastUpload_ + policy_.keepAliveInterval, stop);
        if (inputEnded_)
            co_return Progress::waitingForFinals;
        if (Clock::now() - lastUpload_ < policy_.keepAliveInterval)
            continue;
        co_await connection_->send(message, stop);
        // The keep-alive itself counts as an upload, which puts the next one a full interval
        // later.
        lastUpload_ = Clock::now();
    }
}

// Each message is awaited before the next, which keeps the list's order. The list is taken by
// value so that it outlives the suspensions.
QCoro::Task<void> TranscriptionSocket::send(QList<WebSocketMessage> messages, std::stop_token stop)
{
    for (WebSocketMessage& message : messages)
        co_await connection_->send(std::move(message), stop);
}

} // namespace tessary
