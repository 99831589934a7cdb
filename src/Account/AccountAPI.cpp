#include "Account/AccountAPI.h"

namespace tessary {

QCoro::Task<void> AccountAPI::requestOTP(QString email, std::optional<QString>, std::stop_token stop)
{
    co_await requestOTP(std::move(email), std::move(stop));
}

QCoro::Task<AuthConfig> AccountAPI::fetchAuthConfig(std::stop_token)
{
    co_return AuthConfig();
}

QCoro::Task<PublicConfig> AccountAPI::fetchPublicConfig(std::stop_token stop)
{
    PublicConfig config;
    config.auth = co_await fetchAuthConfig(std::move(stop));
    co_return config;
}

QCoro::Task<QList<AccountDevice>> AccountAPI::devices(QString, std::stop_token)
{
    throw AccountError(AccountError::Kind::badResponse);
    co_return {};
}

QCoro::Task<void> AccountAPI::revokeDevice(QString, QString, std::stop_token)
{
    throw AccountError(AccountError::Kind::badResponse);
    co_return;
}

QCoro::Task<SessionStart> AccountAPI::startSession(QString, std::stop_token)
{
    throw AccountError(AccountError::Kind::badResponse);
    co_return {};
}

QCoro::Task<SessionHeartbeat> AccountAPI::heartbeat(QString, QString, std::stop_token)
{
    throw AccountError(AccountError::Kind::badResponse);
    co_return {};
}

QCoro::Task<void> AccountAPI::stopSession(QString, QString, std::stop_token)
{
    throw AccountError(AccountError::Kind::badResponse);
    co_return;
}

} // namespace tessary
