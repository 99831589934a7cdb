/*
 * Decodes JSON objects into account records and encodes the stored tokens. Small helpers fetch one
 * key, check its type and throw RecordDecodingError when it does not fit; each fromJson strings
 * such calls together, so the first bad key ends the decoding. A key holding null counts as
 * missing. The two token forms are not interchangeable: TokenPair reads snake_case keys with text
 * dates, StoredTokens uses camelCase keys with numeric seconds. RemoteConfig keeps the texts as
 * received, and publicConfig() cleans them up.
 */
#include "Account/AccountRecords.h"

#include "Account/BackendDate.h"
#include "Async/QtCompat.h"
#include "Core/UpdateGate.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>

namespace tessary {

namespace {

// Gives texts such as "name: missing". They hold the key and a fixed reason but not the value,
// which may be a token. Because it cannot return, callers may use the value right after their
// check.
[[noreturn]] void fail(const QString& key, const char* what)
{
    throw RecordDecodingError((key + QLatin1String(": ") + QLatin1String(what)).toStdString());
}

// Present and not null.
std::optional<QJsonValue> member(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    return v;
}

// Missing and mistyped differ: no key gives nothing, while a number under the key throws. An empty
// string is returned as it is.
std::optional<QString> optionalString(const QJsonObject& o, const QString& key)
{
    const auto v = member(o, key);
    if (!v)
        return std::nullopt;
    if (!v->isString())
        fail(key, "not a string");
    return v->toString();
}

// Demands presence, not content: an empty string passes.
QString requiredString(const QJsonObject& o, const QString& key)
{
    auto v = optionalString(o, key);
    if (!v)
        fail(key, "missing");
    return *v;
}

// Accepts only JSON true and false; 1 or "true" throws.
bool requiredBool(const QJsonObject& o, const QString& key)
{
    const auto v = member(o, key);
    if (!v)
        fail(key, "missing");
    if (!v->isBool())
        fail(key, "not a flag");
    return v->toBool();
}

std::optional<QDateTime> optionalDate(const QJsonObject& o, const QString& key)
{
    const auto text = optionalString(o, key);
    if (!text)
        return std::nullopt;
    auto date = BackendDate::parse(*text);
    // A date that is present but cannot be parsed fails the whole record, even where the date is
    // optional.
    if (!date)
        throw RecordDecodingError("date");
    return date;
}

QDateTime requiredDate(const QJsonObject& o, const QString& key)
{
    auto d = optionalDate(o, key);
    if (!d)
        fail(key, "missing");
    return *d;
}

// " 1.2 " becomes "1.2", and a text of blanks becomes none, so later code has one form of "not
// set" to test.
std::optional<QString> trimmedOrNone(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString t = text->trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

// Seconds since 1970 as the token file writes them.
QDateTime fromSeconds(const QJsonObject& o, const QString& key)
{
    const auto v = member(o, key);
    if (!v)
        fail(key, "missing");
    if (!v->isDouble() || !std::isfinite(v->toDouble()))
        fail(key, "not a number");
    // Rounding undoes toSeconds(): 1700000000123 ms is stored as 1700000000.123, and multiplying
    // by 1000 may land a hair beside the whole number, which a bare cast would cut to the
    // millisecond below.
    const double millis = std::round(v->toDouble() * 1000.0);
    // Must precede the cast, since converting a double that does not fit into qint64 is undefined.
    if (std::fabs(millis) > 8.0e15)
        fail(key, "out of range");
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(millis), async::utc());
}

double toSeconds(const QDateTime& d)
{
    // Dividing by 1000.0 keeps the milliseconds as a fraction: 1500 ms gives 1.5.
    return static_cast<double>(d.toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

TokenPair TokenPair::fromJson(const QJsonObject& o)
{
    TokenPair p;
    p.accessToken = requiredString(o, QStringLiteral("access_token"));
    p.accessExpiresAt = requiredDate(o, QStringLiteral("access_expires_at"));
    p.refreshToken = requiredString(o, QStringLiteral("refresh_token"));
    p.refreshExpiresAt = requiredDate(o, QStringLiteral("refresh_expires_at"));
    return p;
}

// Unlike description(), the result holds the real tokens, so keep it out of logs. Its keys must
// match those in fromJson() below, or saved sign-ins can no longer be read.
QJsonObject StoredTokens::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("accessToken"), accessToken);
    o.insert(QStringLiteral("accessExpiresAt"), toSeconds(accessExpiresAt));
    o.insert(QStringLiteral("refreshToken"), refreshToken);
    o.insert(QStringLiteral("refreshExpiresAt"), toSeconds(refreshExpiresAt));
    // Without an address the key is left out rather than written as null; fromJson() reads either
    // as none.
    if (email)
        o.insert(QStringLiteral("email"), *email);
    return o;
}

StoredTokens StoredTokens::fromJson(const QJsonObject& o)
{
    StoredTokens t;
    t.accessToken = requiredString(o, QStringLiteral("accessToken"));
    t.accessExpiresAt = fromSeconds(o, QStringLiteral("accessExpiresAt"));
    t.refreshToken = requiredString(o, QStringLiteral("refreshToken"));
    t.refreshExpiresAt = fromSeconds(o, QStringLiteral("refreshExpiresAt"));
    t.email = optionalString(o, QStringLiteral("email"));
    return t;
}

// last_seen_at is the only key that may be absent; without any of the others the device is
// rejected.
AccountDevice AccountDevice::fromJson(const QJsonObject& o)
{
    AccountDevice d;
    d.deviceID = requiredString(o, QStringLiteral("device_id"));
    d.name = requiredString(o, QStringLiteral("name"));
    d.createdAt = requiredDate(o, QStringLiteral("created_at"));
    d.lastSeenAt = optionalDate(o, QStringLiteral("last_seen_at"));
    d.current = requiredBool(o, QStringLiteral("current"));
    return d;
}

// An empty array is valid and gives an empty list, but a missing key throws. One bad element fails
// the whole list, so callers do not get a partial one.
QList<AccountDevice> AccountDevice::listFromJson(const QJsonObject& o)
{
    const auto v = member(o, QStringLiteral("devices"));
    if (!v)
        fail(QStringLiteral("devices"), "missing");
    if (!v->isArray())
        fail(QStringLiteral("devices"), "not an array");
    QList<AccountDevice> devices;
    for (const QJsonValue& element : v->toArray()) {
        if (!element.isObject())
            fail(QStringLiteral("devices"), "element not an object");
        devices.append(fromJson(element.toObject()));
    }
    return devices;
}

// Trimming here means a site key of blanks equals no key, however the object is built.
AuthConfig::AuthConfig(const std::optional<QString>& key) : turnstileSiteKey(trimmedOrNone(key)) { }

AuthConfig AuthConfig::fromJson(const QJsonObject& o)
{
    return AuthConfig(optionalString(o, QStringLiteral("turnstile_site_key")));
}

// Parameters and fields share names: inside the brackets the name means the parameter, outside it
// the field.
AppVersionPolicy::AppVersionPolicy(const std::optional<QString>& minVersion,
                                   const std::optional<QString>& recommendedVersion, std::optional<QUrl> updateURL)
    : minVersion(trimmedOrNone(minVersion))
    , recommendedVersion(trimmedOrNone(recommendedVersion))
    , updateURL(std::move(updateURL))
{
}

PublicConfig RemoteConfig::publicConfig() const
{
    PublicConfig c;
    // A reply without "auth" gives the same result as one with an empty "auth" object: no site
    // key.
    c.auth = auth.value_or(AuthConfig());
    std::optional<QUrl> url;
    if (updateURL)
        url = UpdateGate::validURL(updateURL->trimmed());
    c.policy = AppVersionPolicy(minAppVersion, recommendedAppVersion, url);
    return c;
}

// Each key is optional, so an empty object decodes to an empty config. A key of the wrong type
// still throws, and then none of the reply is used.
RemoteConfig RemoteConfig::fromJson(const QJsonObject& o)
{
    RemoteConfig c;
    if (const auto a = member(o, QStringLiteral("auth"))) {
        if (!a->isObject())
            fail(QStringLiteral("auth"), "not an object");
        c.auth = AuthConfig::fromJson(a->toObject());
    }
    c.minAppVersion = optionalString(o, QStringLiteral("min_app_version"));
    c.recommendedAppVersion = optionalString(o, QStringLiteral("recommended_app_version"));
    c.updateURL = optionalString(o, QStringLiteral("update_url"));
    return c;
}

// An account without an e-mail is valid; callers must handle the empty case.
AccountInfo AccountInfo::fromJson(const QJsonObject& o)
{
    return AccountInfo { optionalString(o, QStringLiteral("email")) };
}

SessionStart SessionStart::fromJson(const QJsonObject& o)
{
    SessionStart s;
    s.sessionID = requiredString(o, QStringLiteral("session_id"));
    const auto v = member(o, QStringLiteral("heartbeat_interval_seconds"));
    if (!v)
        fail(QStringLiteral("heartbeat_interval_seconds"), "missing");
    if (!v->isDouble())
        fail(QStringLiteral("heartbeat_interval_seconds"), "not a number");
    // Any JSON number is taken, whole or fractional; no range is applied here.
    s.heartbeatIntervalSeconds = v->toDouble();
    return s;
}

// The reason is read whatever `active` says, so it may be present or absent with either value.
SessionHeartbeat SessionHeartbeat::fromJson(const QJsonObject& o)
{
    SessionHeartbeat h;
    h.active = requiredBool(o, QStringLiteral("active"));
    h.reason = optionalString(o, QStringLiteral("reason"));
    return h;
}

} // namespace tessary
