#pragma once

#include "Account/AccountAPI.h"
#include "Account/AccountError.h"

namespace tessary::viewshots {

// An account backend that is never reached: a code request succeeds, verification and refresh fail as
// offline, sign-out succeeds and the record is empty. A shot overrides what it shows.
class OfflineAccountAPI : public AccountAPI {
public:
    using AccountAPI::requestOTP;

    QCoro::Task<void> requestOTP(QString, std::stop_token) override { co_return; }
    QCoro::Task<TokenPair> verifyOTP(QString, QString, std::stop_token) override
    {
        throw AccountError(AccountError::Kind::network);
        co_return TokenPair {};
    }
    QCoro::Task<TokenPair> refresh(QString, std::stop_token) override
    {
        throw AccountError(AccountError::Kind::network);
        co_return TokenPair {};
    }
    QCoro::Task<void> logout(std::optional<QString>, std::optional<QString>, std::stop_token) override
    {
        co_return;
    }
    QCoro::Task<AccountInfo> me(QString, std::stop_token) override { co_return AccountInfo {}; }
};

} // namespace tessary::viewshots
