#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <stop_token>

namespace tessary::async {

// Sleeps for d on the continuous clock, with no tolerance. Gives true when the full time passed, false
// when st stopped first (or had already stopped). A zero or negative d still yields one event-loop turn.
QCoro::Task<bool> sleepFor(std::chrono::nanoseconds d, std::stop_token st);

} // namespace tessary::async
