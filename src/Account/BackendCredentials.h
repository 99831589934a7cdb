#pragma once

#include "Account/AccessTokenProvider.h"
#include "Account/SessionIDBox.h"
#include "Core/AccessTokenSource.h"

#include <memory>

namespace tessary {

// What the backend-proxied services authorise their requests with: the provider's access token and the
// id of the interview session currently open. Copies share both objects.
class BackendCredentials : public AccessTokenSource {
public:
    BackendCredentials(std::shared_ptr<AccessTokenProvider> provider, std::shared_ptr<SessionIDBox> sessionIDBox)
        : provider_(std::move(provider)), sessionIDBox_(std::move(sessionIDBox))
    {
    }

    const std::shared_ptr<AccessTokenProvider>& provider() const { return provider_; }
    const std::shared_ptr<SessionIDBox>& sessionIDBox() const { return sessionIDBox_; }

    QCoro::Task<QString> accessToken() override { return provider_->accessToken(); }
    QCoro::Task<QString> refreshAfterUnauthorized(QString rejected) override
    {
        return provider_->refreshAfterUnauthorized(std::move(rejected));
    }
    // Any thread; never suspends.
    std::optional<QString> sessionID() const override { return sessionIDBox_->value(); }

private:
    std::shared_ptr<AccessTokenProvider> provider_;
    std::shared_ptr<SessionIDBox> sessionIDBox_;
};

} // namespace tessary
