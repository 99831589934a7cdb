#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tessary {

// Where backend-proxied services get their bearer token and the current interview-session id.
class AccessTokenSource {
public:
    virtual ~AccessTokenSource() = default;

    // The current access token; throws (BackendFailure or another error) when there is none to give.
    virtual QCoro::Task<QString> accessToken() = 0;
    // A fresh token after the server refused `rejected` with HTTP 401.
    virtual QCoro::Task<QString> refreshAfterUnauthorized(QString rejected) = 0;
    // The open server-side interview session, if any.
    virtual std::optional<QString> sessionID() const { return std::nullopt; }
};

} // namespace tessary
