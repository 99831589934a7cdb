#pragma once

#include "Account/AccountError.h"
#include "Account/AccountRecords.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>
#include <stop_token>

namespace tessary {

// The backend's account and session operations. Errors are AccountError, or async::Cancelled when
// `stop` is requested. The defaults serve stand-ins that leave operations out.
class AccountAPI {
public:
    virtual ~AccountAPI() = default;

    virtual QCoro::Task<void> requestOTP(QString email, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<void> requestOTP(QString email, std::optional<QString> turnstileToken, std::stop_token stop = {});
    virtual QCoro::Task<AuthConfig> fetchAuthConfig(std::stop_token stop = {});
    virtual QCoro::Task<PublicConfig> fetchPublicConfig(std::stop_token stop = {});
    virtual QCoro::Task<TokenPair> verifyOTP(QString email, QString code, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<TokenPair> refresh(QString refreshToken, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<void> logout(std::optional<QString> refreshToken, std::optional<QString> accessToken,
                                     std::stop_token stop = {}) = 0;
    virtual QCoro::Task<AccountInfo> me(QString accessToken, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<QList<AccountDevice>> devices(QString accessToken, std::stop_token stop = {});
    virtual QCoro::Task<void> revokeDevice(QString deviceID, QString accessToken, std::stop_token stop = {});
    virtual QCoro::Task<SessionStart> startSession(QString accessToken, std::stop_token stop = {});
    virtual QCoro::Task<SessionHeartbeat> heartbeat(QString sessionID, QString accessToken, std::stop_token stop = {});
    virtual QCoro::Task<void> stopSession(QString sessionID, QString accessToken, std::stop_token stop = {});
};

} // namespace tessary
