#pragma once

#include "Account/AccountAPI.h"
#include "Account/DeviceIdentity.h"
#include "Core/HttpResponse.h"
#include "Core/SameOriginSession.h"

#include <QDateTime>
#include <QMap>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

struct AccountClientTiming {
    // A reply that sends nothing for this long fails as a network error.
    std::chrono::milliseconds requestTimeout { std::chrono::seconds(20) };

    bool operator==(const AccountClientTiming&) const = default;
};

// The application's speaker of the backend's account and session API. Immutable; copies share one HTTP
// session, which must be used from the thread it lives on. Keeps no state, retries nothing, logs nothing.
class AccountClient : public AccountAPI {
public:
    AccountClient(QUrl baseURL, std::shared_ptr<SameOriginSession> session = nullptr,
                  std::optional<DeviceIdentity> device = std::nullopt, AccountClientTiming timing = {});

    // Finds this computer's identity; may block (the identifier file, the system bus, the secret service).
    using DeviceLookup = std::function<std::optional<DeviceIdentity>()>;
    // The identity is looked up when the first sign-in needs it, once, on a worker thread of the client's
    // own, so that building the client blocks nothing.
    AccountClient(QUrl baseURL, std::shared_ptr<SameOriginSession> session, DeviceLookup lookup,
                  AccountClientTiming timing = {});

    const QUrl& baseURL() const { return baseURL_; }
    // The identity given, or the one looked up so far.
    std::optional<DeviceIdentity> device() const;

    // The session settings the client uses when given none.
    static SameOriginSession::Configuration sessionConfiguration(AccountClientTiming timing = {});

    using AccountAPI::requestOTP;
    QCoro::Task<void> requestOTP(QString email, std::stop_token stop = {}) override;
    QCoro::Task<void> requestOTP(QString email, std::optional<QString> turnstileToken, std::stop_token stop = {}) override;
    QCoro::Task<AuthConfig> fetchAuthConfig(std::stop_token stop = {}) override;
    QCoro::Task<PublicConfig> fetchPublicConfig(std::stop_token stop = {}) override;
    QCoro::Task<TokenPair> verifyOTP(QString email, QString code, std::stop_token stop = {}) override;
    QCoro::Task<TokenPair> refresh(QString refreshToken, std::stop_token stop = {}) override;
    QCoro::Task<void> logout(std::optional<QString> refreshToken, std::optional<QString> accessToken,
                             std::stop_token stop = {}) override;
    QCoro::Task<AccountInfo> me(QString accessToken, std::stop_token stop = {}) override;
    QCoro::Task<QList<AccountDevice>> devices(QString accessToken, std::stop_token stop = {}) override;
    QCoro::Task<void> revokeDevice(QString deviceID, QString accessToken, std::stop_token stop = {}) override;
    QCoro::Task<SessionStart> startSession(QString accessToken, std::stop_token stop = {}) override;
    QCoro::Task<SessionHeartbeat> heartbeat(QString sessionID, QString accessToken, std::stop_token stop = {}) override;
    QCoro::Task<void> stopSession(QString sessionID, QString accessToken, std::stop_token stop = {}) override;

    // The backend date rule.
    static std::optional<QDateTime> parseDate(const QString& text);
    // The AccountError of an unsuccessful reply; for 426 it reports the update requirement first.
    static AccountError error(int status, const HttpResponse& response, const QByteArray& body, const QString& path);
    // `id` as one percent-encoded path segment; empty, "." and ".." are refused as badResponse.
    static QString pathSegment(const QString& id);

private:
    using Body = std::optional<QMap<QString, QString>>;
    // `path` is already encoded: fixed segments and pathSegment() ids joined by "/".
    QCoro::Task<QByteArray> send(QString path, Body body, std::optional<QByteArray> method,
                                 std::optional<QString> bearer, std::stop_token stop) const;
    QUrl address(const QString& path) const;

    struct Device;
    static QCoro::Task<std::optional<DeviceIdentity>> identity(std::shared_ptr<Device> device);

    QUrl baseURL_;
    std::shared_ptr<SameOriginSession> session_;
    std::shared_ptr<Device> device_;
};

} // namespace tessary
