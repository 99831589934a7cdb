#pragma once

#include "Account/AccessTokenProvider.h"
#include "Account/AccountAPI.h"
#include "Account/SessionIDBox.h"
#include "Async/TaskHandle.h"
#include "Core/InterviewSessionControl.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessary {

struct InterviewSessionTiming {
    // Lower bound of the heartbeat period, whatever the server asks for.
    std::chrono::nanoseconds minimumInterval { std::chrono::seconds(1) };
    // Upper bound of the wait before the next attempt after a failed heartbeat.
    std::chrono::nanoseconds retryInterval { std::chrono::seconds(5) };
    // How long heartbeats may keep failing, from the last success, before the session counts as lost.
    std::chrono::nanoseconds connectionLossLimit { std::chrono::seconds(45) };
    // Bound on the stop request to the server.
    std::chrono::nanoseconds stopTimeout { std::chrono::seconds(5) };
    // A server period longer than this is cut to it (the server's number is not trusted to fit a duration).
    std::chrono::nanoseconds maximumInterval { std::chrono::hours(24) };

    bool operator==(const InterviewSessionTiming&) const = default;
};

// Opens the server-side interview session of a listening run, keeps it alive with heartbeats, reports
// when the server or the connection ends it, and closes it when the run stops. Shows no text and logs
// nothing. While a session is open its id is in the box it shares with the backend credentials.
//
// Main thread only; its state is touched only by its own coroutines. Make it with std::make_shared.
class InterviewSessionService : public InterviewSessionControl,
                                public std::enable_shared_from_this<InterviewSessionService> {
public:
    InterviewSessionService(std::shared_ptr<AccountAPI> api, std::shared_ptr<AccessTokenProvider> tokens,
                            std::shared_ptr<SessionIDBox> idBox, InterviewSessionTiming timing = {});
    // Ends the heartbeat; sends no stop request.
    ~InterviewSessionService() override;
    InterviewSessionService(const InterviewSessionService&) = delete;
    InterviewSessionService& operator=(const InterviewSessionService&) = delete;

    bool isActive() const { return sessionID_.has_value(); }
    const InterviewSessionTiming& timing() const { return timing_; }

    // Opens a session and starts its heartbeat. `onEvent` gets at most one event per session (ended),
    // on the main thread, and none once stop() has begun. When `stop` is requested by the time the
    // server's reply arrives, the new session is closed again and async::Cancelled is thrown.
    QCoro::Task<InterviewSessionInfo> start(std::function<void(InterviewSessionEvent)> onEvent, std::stop_token stop);
    QCoro::Task<InterviewSessionInfo> start(std::function<void(InterviewSessionEvent)> onEvent) override
    {
        return start(std::move(onEvent), std::stop_token {});
    }
    // Closes the open session, if any, within the stop timeout (plus the end of a heartbeat in flight).
    QCoro::Task<> stop() override;

    // The heartbeat period for the server's number of seconds.
    static std::chrono::nanoseconds interval(double serverSeconds, const InterviewSessionTiming& timing);

private:
    static QCoro::Task<> runHeartbeats(std::stop_token stop, std::weak_ptr<InterviewSessionService> weak, QString id,
                                       std::chrono::nanoseconds interval);
    void finish(const QString& id, InterviewSessionEnd end);
    QCoro::Task<> remoteStop(QString id);
    static QCoro::Task<bool> stopRequest(std::shared_ptr<AccountAPI> api, std::shared_ptr<AccessTokenProvider> tokens,
                                         QString id);
    QCoro::Task<> endHeartbeat();
    void clear();
    // Rethrows a failure of the start as the caller should see it.
    [[noreturn]] static void throwStartFailure(std::exception_ptr failure);
    // The end a heartbeat failure forces, or none for a transient one.
    static std::optional<InterviewSessionEnd> fatalHeartbeatEnd(std::exception_ptr failure);

    std::shared_ptr<AccountAPI> api_;
    std::shared_ptr<AccessTokenProvider> tokens_;
    std::shared_ptr<SessionIDBox> idBox_;
    InterviewSessionTiming timing_;
    std::optional<QString> sessionID_;
    std::optional<async::TaskHandle<>> heartbeat_;
    std::function<void(InterviewSessionEvent)> handler_;
};

} // namespace tessary
