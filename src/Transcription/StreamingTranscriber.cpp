/*
 * Runs one transcription at a time: transcribe() cancels the previous run, spawns a task and
 * returns the event stream at once. The task goes through runTask(), execute() and connect(),
 * where a pump feeds frames into an input that successive sockets read, so a reconnection
 * continues with the same input and transcript. Each run has a UUID, and shared state such as the
 * status, socket and output is changed for a run only while activeRun_ still holds its id. stop()
 * cancels and waits for a bounded time, then releases the run by force.
 */
#include "Transcription/StreamingTranscriber.h"

#include "Async/AwaitWithTimeout.h"
#include "Async/Cancelled.h"
#include "Async/ContinuousClock.h"
#include "Async/Post.h"
#include "Async/Sleep.h"
#include "Async/TaskGroup.h"
#include "Core/BackendFailure.h"
#include "Core/DiagnosticLog.h"
#include "Transcription/WebSocketConnection.h"

#include <QCoreApplication>
#include <QUrlQuery>

#include <algorithm>
#include <functional>

namespace tessary {

namespace {

using Clock = async::ContinuousClock;

void log(const QString& text)
{
    DiagnosticLog::write(QStringLiteral("[stt] ") + text);
}

QString seconds(std::chrono::nanoseconds d)
{
    return QStringLiteral("%1 seconds").arg(std::chrono::duration<double>(d).count(), 0, 'f', 3);
}

// Hands frames over one at a time: never more than one frame ahead of the connection that sends.
QCoro::Task<void> pump(AudioFrameStream frames, std::shared_ptr<TranscriptionInput> input, std::stop_token stop)
{
    while (!stop.stop_requested()) {
        std::optional<AudioFrame> frame = co_await frames->next(stop);
        if (!frame)
            break;
        // Empty frames are dropped here, so they never reach the input.
        if (frame->samples.isEmpty())
            continue;
        co_await input->offer(std::move(*frame), stop);
    }
    // Reached when the frames run out and also after a stop request, so the input is marked
    // finished on both ways out of the loop.
    input->finish();
}

QCoro::Task<bool> joined(async::TaskHandle<> task)
{
    // A task that ended with an exception has ended all the same, so the error is swallowed and
    // the waiter gets true.
    try {
        co_await task.join();
    } catch (...) {
    }
    co_return true;
}

// Waits for a task's end, at most `limit`, without being cancellable; true when it ended.
QCoro::Task<bool> waitAtMost(async::TaskHandle<> task, std::chrono::nanoseconds limit)
{
    std::function<QCoro::Task<bool>()> op = [task] { return joined(task); };
    const std::optional<bool> ended = co_await async::awaitWithTimeout<bool>(limit, false, {}, {}, op);
    // Only the presence of a value counts: an empty result means the limit passed first.
    co_return ended.has_value();
}

} // namespace

QString describeStatus(const TranscriptionStatus& status)
{
    switch (status.kind) {
    case TranscriptionStatus::Kind::idle:
        return QStringLiteral("idle");
    case TranscriptionStatus::Kind::connecting:
        return QStringLiteral("connecting");
    case TranscriptionStatus::Kind::connected:
        return QStringLiteral("connected");
    case TranscriptionStatus::Kind::reconnecting:
        return QStringLiteral("reconnecting(attempt: %1)").arg(status.attempt);
    case TranscriptionStatus::Kind::failed:
        return QStringLiteral("failed(%1)").arg(status.message);
    case TranscriptionStatus::Kind::finished:
        return QStringLiteral("finished");
    }
    return QStringLiteral("unknown");
}

// The object must be owned by a shared_ptr, because transcribe() and the coroutines call
// shared_from_this().
std::shared_ptr<StreamingTranscriber> StreamingTranscriber::make(STTConfig config, STTProvider provider,
                                                                 STTConnectionPolicy policy,
                                                                 std::shared_ptr<AccessTokenSource> tokens,
                                                                 TransportFactory connect)
{
    return std::make_shared<StreamingTranscriber>(Private {}, std::move(config), provider, policy, std::move(tokens),
                                                  std::move(connect));
}

StreamingTranscriber::StreamingTranscriber(Private, STTConfig config, STTProvider provider, STTConnectionPolicy policy,
                                           std::shared_ptr<AccessTokenSource> tokens, TransportFactory connect)
    : config_(std::move(config))
    , policy_(policy)
    , makeTransport_(std::move(connect))
    , tokens_(std::move(tokens))
{
    // The provider argument overrides whatever the configuration names.
    config_.provider = provider;
    if (!makeTransport_) {
        const bool backend = config_.useBackend;
        // The flag is captured by value, so the factory does not depend on the transcriber's
        // lifetime.
        makeTransport_ = [backend](const QNetworkRequest& request) -> std::shared_ptr<WebSocketTransport> {
            return std::make_shared<WebSocketConnection>(request, backend);
        };
    }
}

TranscriptEventStream StreamingTranscriber::transcribe(AudioFrameStream frames)
{
    // The old task is only cancelled here. Its end is awaited in runTask(), so this method need
    // not suspend.
    std::optional<async::TaskHandle<>> previous = task_;
    if (previous)
        previous->cancel();
    const QUuid run = QUuid::createUuid();
    auto output = async::AsyncStream<TranscriptEvent>::make(async::Buffering::Unbounded);
    // A consumer that gives up cancels its own run; a run that already ended is no longer active.
    std::weak_ptr<StreamingTranscriber> weak = shared_from_this();
    // A weak reference, since the transcriber holds the output in activeOutput_ and a strong one
    // would form a cycle. The cancellation is posted to the main thread instead of running inside
    // the stream's termination.
    output->onTermination([weak, run] {
        async::postToMain([weak, run] {
            if (auto self = weak.lock())
                self->cancel(run);
        });
    });
    // The run's state is set before the task is spawned, so the task finds itself active however
    // soon it starts. failure_ is cleared too, so the last run's error does not carry over.
    activeRun_ = run;
    activeOutput_ = output;
    activeSocket_.reset();
    failure_.reset();
    set(TranscriptionStatus::connecting());
    auto self = shared_from_this();
    // The lambda is not a coroutine itself: runTask() takes its arguments by value, so its frame
    // keeps its own copies. The captured self keeps the transcriber alive.
    task_ = async::spawn(QCoreApplication::instance(), [self, previous, frames, output, run](std::stop_token stop) {
        return self->runTask(previous, frames, output, run, stop);
    });
    return output;
}

TranscriptionStatusStream StreamingTranscriber::statusUpdates()
{
    return observers_.subscribe(current_);
}

QCoro::Task<void> StreamingTranscriber::stop()
{
    auto self = shared_from_this();
    const auto started = Clock::now();
    log(QStringLiteral("stop: enter, status ") + describeStatus(current_));
    if (!task_) {
        log(QStringLiteral("stop: no task"));
        co_return;
    }
    // Both are copied before the wait, during which the task may clear these members or a new
    // transcribe() may replace them.
    const std::optional<QUuid> remembered = activeRun_;
    const async::TaskHandle<> task = *task_;
    task.cancel();
    if (activeSocket_)
        activeSocket_->connection()->close(QWebSocketProtocol::CloseCodeGoingAway);
    const bool ended = co_await waitAtMost(task, policy_.stopTimeout);
    if (!ended) {
        log(QStringLiteral("stop: task did not finish within ") + seconds(policy_.stopTimeout) + QStringLiteral(", status ")
            + describeStatus(current_) + QStringLiteral(": forced release"));
        // If a new run started during the wait, the members belong to it and must stay. The first
        // test matters because two empty optionals compare equal.
        if (remembered && remembered == activeRun_) {
            // Without the id, the abandoned task finds itself no longer current when it does end,
            // and leaves the status and members alone.
            activeRun_.reset();
            task_.reset();
            activeSocket_.reset();
            if (activeOutput_) {
                // Ends the stream for the consumer, who would otherwise wait for the stuck task.
                activeOutput_->finish();
                activeOutput_.reset();
            }
            set(TranscriptionStatus::finished());
        }
    }
    log(QStringLiteral("stop: done, ") + (ended ? QStringLiteral("task finished") : QStringLiteral("by timeout"))
        + QStringLiteral(", total ") + seconds(Clock::now() - started));
}

void StreamingTranscriber::cancel(const QUuid& run)
{
    // A request from a consumer of an earlier run arrives with an old id and must not cancel the
    // present run.
    if (activeRun_ == run && task_)
        task_->cancel();
}

void StreamingTranscriber::set(TranscriptionStatus status)
{
    // Logged before the assignment, while current_ still holds the old status.
    log(QStringLiteral("status: ") + describeStatus(current_) + QStringLiteral(" -> ") + describeStatus(status));
    current_ = status;
    observers_.publish(status);
}

QCoro::Task<void> StreamingTranscriber::runTask(std::optional<async::TaskHandle<>> previous, AudioFrameStream frames,
                                                TranscriptEventStream output, QUuid run, std::stop_token stop)
{
    // Keeps the object alive across the suspensions below; the implicit this pointer would not.
    auto self = shared_from_this();
    bool previousEnded = true;
    // Lets the previous run wind down before this one connects, but a hanging task delays it by no
    // more than stopTimeout.
    if (previous)
        previousEnded = co_await waitAtMost(*previous, policy_.stopTimeout);
    if (!previousEnded)
        log(QStringLiteral("run: previous task did not finish within ") + seconds(policy_.stopTimeout)
            + QStringLiteral(", continuing without it"));
    log(QStringLiteral("run: start"));
    std::optional<STTFailure> result;
    // A run cancelled during that wait never connects; its empty result counts as finished, not
    // failed.
    if (!stop.stop_requested()) {
        log(QStringLiteral("execute: enter"));
        result = co_await execute(frames, output, run, stop);
        log(QStringLiteral("execute: exit"));
    }
    // Compared only after execute(), since a new transcribe() or a forced stop may have taken over
    // in the meantime.
    const bool current = activeRun_ == run;
    log(QStringLiteral("run: execute returned ") + (result ? describeSTTError(*result) : QStringLiteral("nil"))
        + QStringLiteral(", current: ") + (current ? QStringLiteral("true") : QStringLiteral("false")));
    if (current) {
        // The failure is stored and the run released before the final status is published, so
        // whoever reacts to that status finds both settled.
        failure_ = result;
        activeRun_.reset();
        activeOutput_.reset();
        activeSocket_.reset();
        task_.reset();
        set(result ? TranscriptionStatus::failed(result->errorDescription()) : TranscriptionStatus::finished());
    }
    // Done for a superseded run as well, because its consumer still waits for the end of the
    // stream.
    output->finish();
}

QCoro::Task<std::optional<STTFailure>> StreamingTranscriber::execute(AudioFrameStream frames,
                                                                     TranscriptEventStream output, QUuid run,
                                                                     std::stop_token stop)
{
    auto self = shared_from_this();
    auto input = TranscriptionInput::make();
    // The group follows the run's stop token, so cancelling the run also reaches the pump.
    async::TaskGroup<void> group(stop);
    group.spawn([frames, input](std::stop_token st) { return pump(frames, input, st); });
    std::optional<STTFailure> result = co_await connect(input, output, run, stop);
    // connect() can return while the pump still waits for a frame, for example after a failure.
    // Cancelling and then waiting keeps the pump from outliving the run.
    group.cancelAll();
    co_await group.waitAll();
    co_return result;
}

// Makes attempts until one ends normally, the run is stopped or a failure is final. An empty
// result covers both a normal end and a stop; only a failure yields a value.
QCoro::Task<std::optional<STTFailure>> StreamingTranscriber::connect(std::shared_ptr<TranscriptionInput> input,
                                                                     TranscriptEventStream output, QUuid run,
                                                                     std::stop_token stop)
{
    auto self = shared_from_this();
    auto transcript = std::make_shared<ConnectionTranscript>(output);
    refreshedAfterUnauthorized_ = false;
    if (stop.stop_requested())
        co_return std::nullopt;

    // Counts the reconnections of the whole run; a successful connection does not set it back to
    // zero.
    int n = 0;
    while (true) {
        // Declared outside the try block because the error handling below needs the rejected token
        // and the socket's state.
        std::optional<QString> token;
        std::shared_ptr<TranscriptionSocket> socket;
        std::exception_ptr error;
        try {
            if (n > 0) {
                set(TranscriptionStatus::reconnecting(n));
                // Doubles from the initial delay up to the cap: with the default policy 500 ms, 1
                // s and 2 s for attempts 1 to 3. Given more retries, attempt 5 would reach the 8 s
                // limit and later ones stay there.
                const auto delay = std::min<std::chrono::nanoseconds>(policy_.initialRetryDelay * (1LL << (n - 1)),
                                                                      policy_.maximumRetryDelay);
                const bool slept = co_await async::sleepFor(delay, stop);
                // Thrown so that an interrupted sleep takes the same way out as other errors and
                // meets the stop check after the catch.
                if (!slept)
                    throw async::Cancelled();
            }
            if (stop.stop_requested())
                throw async::Cancelled();
            // Token and session id go into a copy, so config_ keeps its original values for the
            // next attempt.
            STTConfig copy = config_;
            if (copy.useBackend) {
                token = co_await backendToken();
                copy.apiKey = Secret(*token);
                if (tokens_) {
                    // Read afresh for every attempt: the interview session may have started meanwhile.
                    if (const std::optional<QString> sessionID = tokens_->sessionID(); sessionID && copy.url)
                        copy.url = url(*copy.url, *sessionID);
                }
            }
            socket = TranscriptionSocket::make(std::move(copy), policy_, transcript, makeTransport_);
            // A superseded run must not put its socket where stop() would close it in place of the
            // current one.
            if (activeRun_ == run)
                activeSocket_ = socket;
            log(QStringLiteral("connect: socket.run enter, attempt %1").arg(n));
            std::weak_ptr<StreamingTranscriber> weak = self;
            std::function<void()> onConnected = [weak, run, stop] {
                if (auto transcriber = weak.lock())
                    transcriber->didConnect(run, stop);
            };
            co_await socket->run(input, onConnected, stop);
            log(QStringLiteral("connect: socket.run exit"));
            co_return std::nullopt;
        } catch (...) {
            // co_await is not allowed inside a catch handler, so the error is kept and handled
            // after the block, where the token refresh can suspend.
            error = std::current_exception();
        }
        log(QStringLiteral("connect: error ") + describeSTTError(error) + QStringLiteral(", cancelled: ")
            + (stop.stop_requested() ? QStringLiteral("true") : QStringLiteral("false")));
        // Once stopped, the error is most likely a result of the cancellation, so it is not
        // reported as a failure.
        if (stop.stop_requested())
            co_return std::nullopt;

        // An exception other than STTFailure counts as a network failure and so becomes retryable.
        STTFailure failure = STTFailure::network();
        try {
            std::rethrow_exception(error);
        } catch (const STTFailure& f) {
            failure = f;
        } catch (...) {
        }

        // Only backend tokens can be refreshed. With the user's own key, an authorization failure
        // skips this block and is returned at the end.
        if (failure.kind() == STTFailure::Kind::authorization && config_.useBackend) {
            // One refresh is tried per rejection: if the new token is refused before a connection
            // succeeds, the user has to sign in again.
            if (refreshedAfterUnauthorized_ || !tokens_ || !token)
                co_return STTFailure::backend(BackendFailure::signInRequired());
            refreshedAfterUnauthorized_ = true;
            std::exception_ptr refreshError;
            try {
                co_await tokens_->refreshAfterUnauthorized(*token); // the next attempt asks for the token again
            } catch (...) {
                refreshError = std::current_exception();
            }
            if (stop.stop_requested())
                co_return std::nullopt;
            // n stays unchanged, so the refresh uses up no retry. At n = 0 the next attempt starts
            // without delay; later it repeats the wait for the same number.
            if (!refreshError)
                continue; // same attempt number
            // A refresh refused by the backend is final, while other refresh errors remain network
            // failures and go through the retry check below.
            failure = STTFailure::network();
            try {
                std::rethrow_exception(refreshError);
            } catch (const BackendFailure& b) {
                failure = STTFailure::backend(b);
            } catch (...) {
            }
        }

        const bool retryable = failure.kind() == STTFailure::Kind::network || failure.kind() == STTFailure::Kind::timeout;
        // With maximumRetries at 3 there are up to four attempts, not counting those repeated
        // after a refresh. The socket may be null here, when fetching the token failed before it
        // was made.
        if (retryable && n < policy_.maximumRetries) {
            // Audio that was sent completely is not sent again.
            if (socket && socket->inputEnded())
                co_return failure;
            ++n;
            if (stop.stop_requested())
                co_return std::nullopt;
            continue;
        }
        co_return failure;
    }
}

void StreamingTranscriber::didConnect(const QUuid& run, const std::stop_token& stop)
{
    // The token was accepted, so a later rejection in the same run may be answered with a refresh
    // again.
    refreshedAfterUnauthorized_ = false;
    if (activeRun_ == run && !stop.stop_requested())
        set(TranscriptionStatus::connected());
}

// Sorts token errors into what connect() can act on: a BackendFailure becomes a final backend
// failure, cancellation passes through unchanged, and the rest becomes a retryable network
// failure.
QCoro::Task<QString> StreamingTranscriber::backendToken()
{
    auto self = shared_from_this();
    if (!tokens_)
        throw STTFailure::backend(BackendFailure::signInRequired());
    std::exception_ptr error;
    try {
        co_return co_await tokens_->accessToken();
    } catch (...) {
        error = std::current_exception();
    }
    try {
        std::rethrow_exception(error);
    } catch (const async::Cancelled&) {
        throw;
    } catch (const BackendFailure& b) {
        throw STTFailure::backend(b);
    } catch (...) {
        throw STTFailure::network();
    }
}

QUrl StreamingTranscriber::url(const QUrl& url, const QString& sessionID)
{
    if (!url.isValid())
        return url;
    QUrl rebuilt = url;
    QUrlQuery query(url);
    QList<QPair<QString, QString>> items;
    // Items stay in their encoded form: setQueryItems reads "%41" as an escape, so a decoded "%" would
    // change the value; the backend's id is encoded whole for the same reason.
    for (const auto& item : query.queryItems()) {
        // Drops every existing session_id, so the result carries exactly one: a=1&session_id=x
        // with the new id y becomes a=1&session_id=y.
        if (item.first != QStringLiteral("session_id"))
            items.append(item);
    }
    items.append({QStringLiteral("session_id"), QString::fromLatin1(QUrl::toPercentEncoding(sessionID))});
    QUrlQuery rebuiltQuery;
    rebuiltQuery.setQueryItems(items);
    rebuilt.setQuery(rebuiltQuery);
    // If the rebuilt address is not valid, the given one is used unchanged.
    return rebuilt.isValid() ? rebuilt : url;
}

} // namespace tessary
