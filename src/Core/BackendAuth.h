#pragma once

#include "Core/AccessTokenSource.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <type_traits>
#include <utility>

namespace tessary {

namespace detail {
template<class>
struct AttemptValue;
template<class T>
struct AttemptValue<QCoro::Task<std::pair<T, int>>> {
    using type = T;
};
} // namespace detail

namespace BackendAuth {

// Runs `attempt` (token -> (value, HTTP status)) with the current token. On 401 it refreshes the token
// once and runs the attempt once more, giving that value whatever its status: the caller reads it.
// Every failure of the source or of the attempt propagates unchanged.
template<class F, class T = typename detail::AttemptValue<std::invoke_result_t<F&, QString>>::type>
QCoro::Task<T> retryingOnUnauthorized(std::shared_ptr<AccessTokenSource> source, F attempt)
{
    const QString token = co_await source->accessToken();
    auto first = co_await attempt(token);
    if (first.second != 401)
        co_return std::move(first.first);
    const QString fresh = co_await source->refreshAfterUnauthorized(token);
    auto second = co_await attempt(fresh);
    co_return std::move(second.first);
}

} // namespace BackendAuth

} // namespace tessary
