#pragma once

#include <QTest>

#include <chrono>
#include <future>
#include <utility>

namespace tessary::test {

// Runs a call that waits for the single instance's answer on a thread of its own, while this thread's loop
// serves the instance listening here; the call's result.
template<typename Call>
auto whileServing(Call call)
{
    auto done = std::async(std::launch::async, std::move(call));
    [[maybe_unused]] const bool finished = QTest::qWaitFor(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
    return done.get();
}

} // namespace tessary::test
