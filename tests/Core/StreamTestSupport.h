#pragma once

// Helpers for tests that drive the mocks' streams from plain test code.

#include "Async/AsyncStream.h"
#include "support/RunUntilDone.h"

#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <vector>

namespace tessary::test {

// The task's result; throws (failing the test) when it does not finish within 10 s.
template<class T>
T await(QCoro::Task<T> task, std::source_location where = std::source_location::current())
{
    auto value = runUntilDone(std::move(task), std::chrono::seconds(10), where);
    if (!value)
        throw std::runtime_error("timed out");
    return std::move(*value);
}

inline void await(QCoro::Task<void> task, std::source_location where = std::source_location::current())
{
    if (!runUntilDone(std::move(task), std::chrono::seconds(10), where))
        throw std::runtime_error("timed out");
}

template<class T>
QCoro::Task<std::vector<T>> readAll(std::shared_ptr<async::AsyncStream<T>> stream)
{
    std::vector<T> values;
    while (auto value = co_await stream->next())
        values.push_back(std::move(*value));
    co_return values;
}

template<class T>
QCoro::Task<std::optional<T>> readOne(std::shared_ptr<async::AsyncStream<T>> stream)
{
    auto value = co_await stream->next();
    co_return value;
}

// What the stream has delivered so far, without waiting for more.
template<class T>
std::vector<T> delivered(const std::shared_ptr<async::AsyncStream<T>>& stream)
{
    std::vector<T> values;
    for (std::size_t n = stream->buffered(); n > 0; --n)
        values.push_back(await(readOne(stream)).value());
    return values;
}

} // namespace tessary::test
