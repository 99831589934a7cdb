#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>
#include <string>

namespace tessary {

// A reply object that does not have the shape of its record (missing or mistyped key, rejected date).
class RecordDecodingError : public std::exception {
public:
    explicit RecordDecodingError(std::string description) : description_(std::move(description)) { }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

// The tokens issued at sign-in and at refresh. Printed forms never show them.
struct TokenPair {
    QString accessToken;
    QDateTime accessExpiresAt;
    QString refreshToken;
    QDateTime refreshExpiresAt;

    bool operator==(const TokenPair&) const = default;
    QString description() const { return QStringLiteral("TokenPair(***)"); }

    static TokenPair fromJson(const QJsonObject& object); // throws RecordDecodingError
};

// The token pair as kept on disk, with the e-mail it was issued for. Dates are written by whoever
// encodes it: the token file uses seconds since 1970.
struct StoredTokens {
    QString accessToken;
    QDateTime accessExpiresAt;
    QString refreshToken;
    QDateTime refreshExpiresAt;
    std::optional<QString> email;

    StoredTokens() = default;
    StoredTokens(QString accessToken, QDateTime accessExpiresAt, QString refreshToken, QDateTime refreshExpiresAt,
                 std::optional<QString> email = std::nullopt)
        : accessToken(std::move(accessToken))
        , accessExpiresAt(std::move(accessExpiresAt))
        , refreshToken(std::move(refreshToken))
        , refreshExpiresAt(std::move(refreshExpiresAt))
        , email(std::move(email))
    {
    }
    StoredTokens(const TokenPair& pair, std::optional<QString> email)
        : StoredTokens(pair.accessToken, pair.accessExpiresAt, pair.refreshToken, pair.refreshExpiresAt, std::move(email))
    {
    }

    bool operator==(const StoredTokens&) const = default;
    QString description() const { return QStringLiteral("StoredTokens(***)"); }

    // Dates as JSON numbers of seconds since 1970 (fraction kept); "email" only when present.
    QJsonObject toJson() const;
    static StoredTokens fromJson(const QJsonObject& object); // throws RecordDecodingError
};

// One device of the account ("me/devices").
struct AccountDevice {
    QString deviceID;
    QString name;
    QDateTime createdAt;
    std::optional<QDateTime> lastSeenAt;
    bool current = false;

    bool operator==(const AccountDevice&) const = default;
    const QString& id() const { return deviceID; }

    static AccountDevice fromJson(const QJsonObject& object); // throws RecordDecodingError
    // The device list reply: its required "devices" array.
    static QList<AccountDevice> listFromJson(const QJsonObject& object); // throws RecordDecodingError
};

// What the sign-in screen needs: the captcha site key, none when no check is asked for.
struct AuthConfig {
    std::optional<QString> turnstileSiteKey;

    AuthConfig() = default;
    // Trimmed; blank gives none.
    explicit AuthConfig(const std::optional<QString>& turnstileSiteKey);

    bool operator==(const AuthConfig&) const = default;

    static AuthConfig fromJson(const QJsonObject& object); // throws RecordDecodingError
};

// The backend's update policy.
struct AppVersionPolicy {
    std::optional<QString> minVersion;
    std::optional<QString> recommendedVersion;
    std::optional<QUrl> updateURL;

    AppVersionPolicy() = default;
    // Version texts trimmed, blank gives none; the address is kept as given.
    AppVersionPolicy(const std::optional<QString>& minVersion, const std::optional<QString>& recommendedVersion,
                     std::optional<QUrl> updateURL);

    bool operator==(const AppVersionPolicy&) const = default;
};

struct PublicConfig {
    AuthConfig auth;
    AppVersionPolicy policy;

    bool operator==(const PublicConfig&) const = default;
};

// The reply of "config", only read.
struct RemoteConfig {
    std::optional<AuthConfig> auth;
    std::optional<QString> minAppVersion;
    std::optional<QString> recommendedAppVersion;
    std::optional<QString> updateURL;

    PublicConfig publicConfig() const;

    static RemoteConfig fromJson(const QJsonObject& object); // throws RecordDecodingError
};

// The account record ("me").
struct AccountInfo {
    std::optional<QString> email;

    bool operator==(const AccountInfo&) const = default;

    static AccountInfo fromJson(const QJsonObject& object); // throws RecordDecodingError
};

struct SessionStart {
    QString sessionID;
    double heartbeatIntervalSeconds = 0;

    bool operator==(const SessionStart&) const = default;

    static SessionStart fromJson(const QJsonObject& object); // throws RecordDecodingError
};

struct SessionHeartbeat {
    bool active = false;
    std::optional<QString> reason;

    bool operator==(const SessionHeartbeat&) const = default;

    static SessionHeartbeat fromJson(const QJsonObject& object); // throws RecordDecodingError
};

} // namespace tessary
