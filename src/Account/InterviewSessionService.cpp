/*
 * Opens an interview session at the backend, keeps it alive with heartbeats and closes it. start()
 * drops any earlier session, publishes the new id in the shared box and spawns the heartbeat loop;
 * the loop reports an end through finish(), while stop() closes the session without an event.
 * sessionID_ says which session is current, and the loop checks its own id against it before it
 * reports. A request refused as unauthorized is repeated once with a refreshed token. start() and
 * stop() call shared_from_this(), so the service must be owned by a shared_ptr.
 */
#include "Account/InterviewSessionService.h"

#include "Async/AwaitWithTimeout.h"
#include "Async/Cancelled.h"
#include "Async/ContinuousClock.h"
#include "Async/Sleep.h"
#include "Core/BackendFailure.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace tessary {

InterviewSessionService::InterviewSessionService(std::shared_ptr<AccountAPI> api,
                                                 std::shared_ptr<AccessTokenProvider> tokens,
                                                 std::shared_ptr<SessionIDBox> idBox, InterviewSessionTiming timing)
    : api_(std::move(api))
    , tokens_(std::move(tokens))
    , idBox_(std::move(idBox))
    , timing_(timing)
{
}

InterviewSessionService::~InterviewSessionService()
{
    // A destructor cannot await, so the loop is only told to end, and the server gets no stop
    // request.
    if (heartbeat_)
        heartbeat_->cancel();
}

// Clamps the server's wish to the range from minimum to maximum; a maximum below the minimum is
// raised to it. With 5 s and 60 s as limits, 2 gives 5 s, 20 gives 20 s, 600 gives 60 s and NaN
// gives 5 s.
std::chrono::nanoseconds InterviewSessionService::interval(double serverSeconds, const InterviewSessionTiming& timing)
{
    const std::chrono::nanoseconds floor = timing.minimumInterval;
    const std::chrono::nanoseconds ceiling = std::max(timing.maximumInterval, floor);
    if (!(serverSeconds > 0)) // also NaN
        return floor;
    // Compared as a double before the cast below: a huge or infinite value would not fit into
    // integer nanoseconds.
    if (serverSeconds >= std::chrono::duration<double>(ceiling).count())
        return ceiling;
    const auto asked = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(serverSeconds));
    return std::max(asked, floor);
}

void InterviewSessionService::clear()
{
    sessionID_.reset();
    idBox_->setValue(std::nullopt);
    handler_ = nullptr;
}

QCoro::Task<> InterviewSessionService::endHeartbeat()
{
    if (!heartbeat_)
        co_return;
    const async::TaskHandle<> task = *heartbeat_;
    // Emptied before the await, so a second call during the join finds nothing to end. The loop
    // itself must not call this function, since it would wait for its own end.
    heartbeat_.reset();
    task.cancel();
    try {
        co_await task.join();
    } catch (...) {
    }
}

// Always throws. Account errors with a counterpart become a BackendFailure; other account errors
// are rethrown as they are, and exceptions of other types, cancellation included, pass through
// uncaught.
void InterviewSessionService::throwStartFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AccountError& e) {
        switch (e.kind()) {
        case AccountError::Kind::rateLimited:
            throw BackendFailure::rateLimited(e.retryAfter());
        case AccountError::Kind::refreshRejected:
        case AccountError::Kind::unauthorized:
            throw BackendFailure::signInRequired();
        case AccountError::Kind::updateRequired:
            throw BackendFailure::updateRequired(e.updateURL());
        default:
            throw;
        }
    }
}

// Gives an end only for failures that another attempt would not mend; nothing means the loop may
// retry.
std::optional<InterviewSessionEnd> InterviewSessionService::fatalHeartbeatEnd(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BackendFailure& b) {
        if (b.kind() == BackendFailure::Kind::signInRequired)
            return InterviewSessionEnd::signInRequired;
    } catch (const AccountError& e) {
        switch (e.kind()) {
        case AccountError::Kind::refreshRejected:
        case AccountError::Kind::unauthorized:
            return InterviewSessionEnd::signInRequired;
        case AccountError::Kind::server:
            // 404 and 410 say that the session is gone. Another status, such as 503, may pass, so
            // it counts as a retry.
            if (e.status() == 404 || e.status() == 410)
                return InterviewSessionEnd::sessionLost;
            break;
        case AccountError::Kind::updateRequired:
            return InterviewSessionEnd::updateRequired;
        default:
            break;
        }
    } catch (...) {
    }
    return std::nullopt;
}

QCoro::Task<InterviewSessionInfo> InterviewSessionService::start(std::function<void(InterviewSessionEvent)> onEvent,
                                                                 std::stop_token stop)
{
    auto self = shared_from_this();
    // The old loop has fully ended before a new session is asked for.
    co_await endHeartbeat();
    clear(); // a session forgotten this way gets no stop request and no event

    std::optional<SessionStart> reply;
    std::exception_ptr failure;
    try {
        const QString token = co_await tokens_->accessToken(stop);
        bool refused = false;
        // Not aborted on `stop`: a session the server has opened must be known, so that it can be closed.
        try {
            reply = co_await api_->startSession(token);
        } catch (const AccountError& e) {
            if (e.kind() != AccountError::Kind::unauthorized)
                throw;
            // C++ allows no co_await inside a catch block, so the handler only notes the refusal
            // and the second attempt follows outside it.
            refused = true;
        }
        if (refused) {
            const QString fresh = co_await tokens_->refreshAfterUnauthorized(token, stop);
            // A second refusal is not caught here; it leaves start() as signInRequired.
            reply = co_await api_->startSession(fresh);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throwStartFailure(failure);

    // The cancellation came while the session was being opened. The id has not been published yet,
    // so closing it at the server is all there is to undo.
    if (stop.stop_requested()) {
        co_await remoteStop(reply->sessionID);
        throw async::Cancelled();
    }
    sessionID_ = reply->sessionID;
    idBox_->setValue(reply->sessionID);
    handler_ = std::move(onEvent);
    // The loop gets a weak pointer, so it does not keep the service alive.
    heartbeat_ = async::spawn(QCoreApplication::instance(), &InterviewSessionService::runHeartbeats, weak_from_this(),
                              reply->sessionID, interval(reply->heartbeatIntervalSeconds, timing_));
    co_return InterviewSessionInfo { reply->sessionID };
}

QCoro::Task<> InterviewSessionService::stop()
{
    auto self = shared_from_this();
    // Without a session, or on a second call, there is nothing to do. The id is copied next
    // because clear() empties the field.
    if (!sessionID_)
        co_return;
    const QString id = *sessionID_;
    clear(); // before the first await: nothing later can report this session
    co_await endHeartbeat();
    co_await remoteStop(id);
}

void InterviewSessionService::finish(const QString& id, InterviewSessionEnd end)
{
    // A loop left from an earlier session must not end the one that has replaced it.
    if (sessionID_ != id)
        return;
    // Moved out because clear() empties the field, and called last, so a handler that starts a new
    // session finds the old state already gone.
    auto handler = std::move(handler_);
    clear();
    heartbeat_.reset(); // this runs inside that very task, which ends right after
    if (handler)
        handler(InterviewSessionEvent::ended(end));
}

QCoro::Task<> InterviewSessionService::remoteStop(QString id)
{
    // Its own task, which neither a cancelled start nor the caller can cut short; the caller waits at most
    // the stop timeout and the request may finish in the background.
    auto request = [api = api_, tokens = tokens_, id] { return stopRequest(api, tokens, id); };
    std::function<QCoro::Task<bool>()> op = request;
    // The result is ignored: answered, failed or timed out, the caller goes on.
    co_await async::awaitWithTimeout<bool>(timing_.stopTimeout, false, std::stop_token {}, {}, op);
}

// Holds its own shared pointers and no service, so it can finish after the service is destroyed.
// It returns true even when the request failed.
QCoro::Task<bool> InterviewSessionService::stopRequest(std::shared_ptr<AccountAPI> api,
                                                       std::shared_ptr<AccessTokenProvider> tokens, QString id)
{
    try {
        const QString token = co_await tokens->accessToken();
        bool refused = false;
        try {
            co_await api->stopSession(id, token);
        } catch (const AccountError& e) {
            if (e.kind() != AccountError::Kind::unauthorized)
                throw;
            refused = true;
        }
        if (refused) {
            const QString fresh = co_await tokens->refreshAfterUnauthorized(token);
            co_await api->stopSession(id, fresh);
        }
    } catch (...) {
        // The server ends a silent session on its own.
    }
    co_return true;
}

QCoro::Task<> InterviewSessionService::runHeartbeats(std::stop_token stop, std::weak_ptr<InterviewSessionService> weak,
                                                     QString id, std::chrono::nanoseconds interval)
{
    using Clock = async::ContinuousClock;
    // The opening of the session counts as the first success, so the loss limit also covers a
    // session whose first beat fails.
    auto lastSuccess = Clock::now();
    if (stop.stop_requested())
        co_return;
    std::chrono::nanoseconds wait = interval;
    for (;;) {
        // Sleeps before the first beat as well, so that beat comes one full interval after the
        // start.
        const bool slept = co_await async::sleepFor(wait, stop);
        if (!slept)
            co_return;
        // Held only for one attempt: a service that is let go between beats ends the loop.
        auto self = weak.lock();
        if (!self)
            co_return;
        const auto api = self->api_;
        const auto tokens = self->tokens_;

        std::optional<SessionHeartbeat> reply;
        std::exception_ptr failure;
        try {
            const QString token = co_await tokens->accessToken(stop);
            bool refused = false;
            try {
                reply = co_await api->heartbeat(id, token, stop);
            } catch (const AccountError& e) {
                if (e.kind() != AccountError::Kind::unauthorized)
                    throw;
                refused = true;
            }
            if (refused) {
                const QString fresh = co_await tokens->refreshAfterUnauthorized(token, stop);
                reply = co_await api->heartbeat(id, fresh, stop);
            }
        } catch (...) {
            failure = std::current_exception();
        }

        if (reply) {
            // stop() or a new start() may have run while the request was out; the answer then
            // concerns nobody.
            if (stop.stop_requested() || self->sessionID_ != id)
                co_return;
            lastSuccess = Clock::now();
            if (!reply->active) {
                self->finish(id, InterviewSessionEnd::sessionLost);
                co_return;
            }
            if (stop.stop_requested())
                co_return;
            // Back to the normal pace after any quicker retries.
            wait = interval;
            continue;
        }

        bool cancelled = false;
        try {
            std::rethrow_exception(failure);
        } catch (const async::Cancelled&) {
            cancelled = true;
        } catch (...) {
        }
        // A cancelled beat or a replaced session ends the loop without an event.
        if (cancelled || stop.stop_requested() || self->sessionID_ != id)
            co_return;
        const std::optional<InterviewSessionEnd> end = fatalHeartbeatEnd(failure);
        if (!end) {
            // Measured from the last answered beat, not by counting failures. With an interval of
            // 30 s, retries every 5 s and a limit of 60 s, beats that fail at once at 30, 35 and
            // so on up to 55 s are retried, and the one at 60 s ends the session.
            if (Clock::now() - lastSuccess < self->timing_.connectionLossLimit) {
                // The smaller of the two, so a retry never waits longer than a normal beat.
                wait = std::min(interval, self->timing_.retryInterval);
                continue;
            }
            self->finish(id, InterviewSessionEnd::connectionLost);
            co_return;
        }
        if (*end == InterviewSessionEnd::updateRequired) {
            // The session may still be open at the server, so it is closed before the event goes
            // out. sessionID_ stays set during this wait, and the check below notices a stop() or
            // start() that came in between.
            co_await self->remoteStop(id);
            if (!stop.stop_requested() && self->sessionID_ == id)
                self->finish(id, InterviewSessionEnd::updateRequired);
            co_return;
        }
        // Only signInRequired and sessionLost get here; neither sends a stop request.
        self->finish(id, *end);
        co_return;
    }
}

} // namespace tessary
