#pragma once

#include "Core/InterviewSession.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace tessary {

// The server-side interview session as the listening run sees it.
class InterviewSessionControl {
public:
    virtual ~InterviewSessionControl() = default;

    // Opens a session and keeps it alive; throws when it cannot be opened. `onEvent` may be called from
    // any thread while the session runs.
    virtual QCoro::Task<InterviewSessionInfo> start(std::function<void(InterviewSessionEvent)> onEvent) = 0;
    // Stops the heartbeats and closes the session; returns at once when none is open. Never throws.
    virtual QCoro::Task<> stop() = 0;
};

} // namespace tessary
