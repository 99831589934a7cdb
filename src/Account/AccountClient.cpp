/*
 * Turns calls of the account API into JSON requests over HTTP, and the replies into typed records
 * or an AccountError. A public method builds a path and a body, send() adds the headers and awaits
 * the HTTP session, and a 2xx body goes on to readReply() where a record is expected. A missing or
 * unusable answer becomes network or badResponse, and other statuses are mapped by error().
 * Sign-in also sends this computer's identity, which Device guards with a mutex and, when given a
 * lookup, finds on its own worker. The coroutines hold the session and the Device by shared
 * pointer while they wait.
 */
#include "Account/AccountClient.h"

#include "Account/BackendDate.h"
#include "Async/SerialExecutor.h"
#include "Core/AppVersion.h"
#include "Core/BackendFailure.h"
#include "Core/UpdateGate.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>

#include <mutex>

namespace tessary {

namespace {

QJsonObject readObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // An empty body is a parse error and a top-level array is not an object, so both end as
    // badResponse, just like broken JSON.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw AccountError(AccountError::Kind::badResponse);
    return doc.object();
}

// Reads one record; every failure to read is a badResponse, its reason dropped.
template<class T, class F>
T readReply(const QByteArray& body, F fromJson)
{
    const QJsonObject object = readObject(body);
    try {
        return fromJson(object);
    } catch (const RecordDecodingError&) {
        throw AccountError(AccountError::Kind::badResponse);
    }
}

// Connection-level failures (refused, closed, timed out, TLS, proxy): no answer, or one cut off. Qt's
// codes from 200 up describe HTTP statuses, which the status itself maps.
bool isTransportError(const HttpResponse& response)
{
    const int code = static_cast<int>(response.error);
    // A 404 comes with a Qt code above 200 and a status, so it is no transport error and error()
    // maps it. A timeout with code 4 is one, even if a status had already arrived. The second half
    // catches the higher codes when no status came at all.
    return (code >= 1 && code < 200) || (response.status == 0 && response.error != QNetworkReply::NoError);
}

} // namespace

// This computer's identity: given, or looked up once on the worker.
struct AccountClient::Device {
    mutable std::mutex mutex;
    // Three states: outer empty means not looked up yet, outer set with inner empty means looked
    // up and none found, both set means an identity. The middle one is an answer too and stops a
    // second lookup.
    std::optional<std::optional<DeviceIdentity>> known; // outer: whether it is known yet
    DeviceLookup lookup;
    // Last, so that it goes first: a lookup still running finishes while the rest is intact.
    std::unique_ptr<async::SerialExecutor> worker;

    std::optional<std::optional<DeviceIdentity>> current() const
    {
        std::lock_guard lock(mutex);
        return known;
    }
    // On the worker; jobs run one at a time, so a second request finds the first one's answer.
    std::optional<DeviceIdentity> lookUpOnce()
    {
        if (auto already = current())
            return *already;
        // Runs without the mutex, since the lookup may block and current() is called from other
        // threads. If it throws, `known` stays unset and the next request tries again.
        std::optional<DeviceIdentity> found = lookup ? lookup() : std::nullopt;
        std::lock_guard lock(mutex);
        known = found;
        return found;
    }
};

// The timing matters only when no session is given, because it goes into the session made here; a
// session passed in keeps its own settings.
AccountClient::AccountClient(QUrl baseURL, std::shared_ptr<SameOriginSession> session,
                             std::optional<DeviceIdentity> device, AccountClientTiming timing)
    : baseURL_(std::move(baseURL))
    , session_(session ? std::move(session) : std::shared_ptr<SameOriginSession>(SameOriginSession::make(sessionConfiguration(timing))))
    , device_(std::make_shared<Device>())
{
    // Sets the outer optional even when `device` is empty. The identity then counts as known, so
    // identity() returns at once and never reaches for the worker, which is null after this
    // constructor.
    device_->known = std::move(device);
}

AccountClient::AccountClient(QUrl baseURL, std::shared_ptr<SameOriginSession> session, DeviceLookup lookup,
                             AccountClientTiming timing)
    : AccountClient(std::move(baseURL), std::move(session), std::optional<DeviceIdentity>(), timing)
{
    // The constructor delegated to has just marked the identity as known to be absent. Without
    // this reset the lookup would never run.
    device_->known.reset();
    device_->lookup = std::move(lookup);
    device_->worker = std::make_unique<async::SerialExecutor>();
}

std::optional<DeviceIdentity> AccountClient::device() const
{
    // Flattens "not known yet" and "none found" into the same empty result, and starts no lookup.
    return device_->current().value_or(std::nullopt);
}

// Static, with the Device taken by value: the coroutine frame owns a share of it, so the raw
// pointer given to the job stays valid while the job runs, even if the client is destroyed
// meanwhile.
QCoro::Task<std::optional<DeviceIdentity>> AccountClient::identity(std::shared_ptr<Device> device)
{
    if (auto known = device->current())
        co_return *known;
    // The job holds no reference of its own: the state must never be released on its own worker.
    Device* state = device.get();
    auto job = [state] { return state->lookUpOnce(); };
    std::optional<DeviceIdentity> found = co_await device->worker->run(job);
    co_return found;
}

SameOriginSession::Configuration AccountClient::sessionConfiguration(AccountClientTiming timing)
{
    SameOriginSession::Configuration c;
    c.transferTimeout = timing.requestTimeout;
    return c;
}

std::optional<QDateTime> AccountClient::parseDate(const QString& text)
{
    return BackendDate::parse(text);
}

QString AccountClient::pathSegment(const QString& id)
{
    // Percent-encoding leaves dots as they are, so "." and ".." would act as path steps, and an
    // empty id would address the collection instead of one entry. Other ids stay a single segment:
    // "a/b" becomes "a%2Fb".
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        throw AccountError(AccountError::Kind::badResponse);
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// Appends to the base path instead of replacing it: base path "/v1" with "me/devices" gives
// "/v1/me/devices", and an empty base path gives "/me/devices".
QUrl AccountClient::address(const QString& path) const
{
    QUrl url = baseURL_;
    QString p = baseURL_.path(QUrl::FullyEncoded);
    if (!p.endsWith(u'/'))
        p += u'/';
    // The path is already encoded. The default mode of setPath() would take it as decoded text and
    // turn "%2F" into "%252F".
    url.setPath(p + path, QUrl::StrictMode);
    return url;
}

// Most backend codes count only together with their status: "invalid_email" with 400 is
// invalidEmail, but with 422 it ends as a server error carrying both. 426 and 429 are decided by
// the status alone.
AccountError AccountClient::error(int status, const HttpResponse& response, const QByteArray& body, const QString& path)
{
    using K = AccountError::Kind;
    const std::optional<QString> code = BackendFailure::errorCode(body);
    auto is = [&code](const char* c) { return code && *code == QLatin1String(c); };
    if (status == 426) {
        const std::optional<QUrl> url = BackendFailure::updateURL(body);
        UpdateGate::report(url);
        return AccountError::updateRequired(url);
    }
    if (status == 400 && is("invalid_email"))
        return AccountError(K::invalidEmail);
    if (status == 400 && is("captcha_required"))
        return AccountError(K::captchaRequired);
    if (status == 400 && is("captcha_failed"))
        return AccountError(K::captchaFailed);
    if (status == 403 && is("signup_site_only"))
        return AccountError(K::signupSiteOnly);
    if (status == 401) {
        if (is("invalid_code"))
            return AccountError(K::invalidCode);
        if (is("token_reused"))
            return AccountError::refreshRejected(true);
        // On the refresh path an unrecognised 401 means the refresh token was refused, while the
        // same reply from "me" is plain unauthorized. The two codes tested above win on either
        // path.
        if (is("invalid_token") || path == QLatin1String("auth/refresh"))
            return AccountError::refreshRejected(false);
        return AccountError(K::unauthorized);
    }
    if (status == 429)
        return AccountError::rateLimited(BackendFailure::retryAfter(response.headers));
    if (status == 503 && is("captcha_unavailable"))
        return AccountError(K::captchaUnavailable);
    return AccountError::server(status, code);
}

QCoro::Task<QByteArray> AccountClient::send(QString path, Body body, std::optional<QByteArray> method,
                                            std::optional<QString> bearer, std::stop_token stop) const
{
    QNetworkRequest request(address(path));
    // Replies can carry tokens and must be current, so nothing is read from or written to a cache.
    // Cookies are neither sent nor stored, which leaves the bearer header as the credential among
    // the headers set here.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader(AppVersion::headerName, AppVersion::current().toUtf8());
    QByteArray payload;
    // No body and an empty one differ: nullopt sends no payload, while an empty map sends "{}"
    // with its content type.
    if (body) {
        request.setRawHeader("Content-Type", "application/json");
        QJsonObject object;
        for (auto it = body->cbegin(); it != body->cend(); ++it)
            object.insert(it.key(), it.value());
        payload = QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
    if (bearer)
        request.setRawHeader("Authorization", "Bearer " + bearer->toUtf8());
    // An explicit method wins; otherwise the presence of a body decides, so an empty map still
    // makes a POST.
    const QByteArray verb = method ? *method : (body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET"));

    // The session may be shared and outlive nothing here: hold it for the whole request.
    const std::shared_ptr<SameOriginSession> session = session_;
    const HttpResponse response = co_await session->send(std::move(request), verb, payload, std::move(stop));
    // Tested before the transport error, so that an oversized reply is a badResponse even if the
    // response carries an error code as well.
    if (response.bodyTooLarge)
        throw AccountError(AccountError::Kind::badResponse);
    if (isTransportError(response))
        throw AccountError(AccountError::Kind::network);
    // Past the transport check, status 0 means that Qt reported no error and yet there is no HTTP
    // status to map.
    if (response.status == 0)
        throw AccountError(AccountError::Kind::badResponse);
    if (response.status >= 200 && response.status <= 299)
        co_return response.body;
    throw error(response.status, response, response.body, path);
}

QCoro::Task<void> AccountClient::requestOTP(QString email, std::stop_token stop)
{
    co_await requestOTP(std::move(email), std::nullopt, std::move(stop));
}

QCoro::Task<void> AccountClient::requestOTP(QString email, std::optional<QString> turnstileToken, std::stop_token stop)
{
    QMap<QString, QString> body { { QStringLiteral("email"), email } };
    // An empty token counts as none, and the field is left out instead of being sent blank.
    if (turnstileToken && !turnstileToken->isEmpty())
        body.insert(QStringLiteral("turnstile_token"), *turnstileToken);
    co_await send(QStringLiteral("auth/otp/request"), body, std::nullopt, std::nullopt, std::move(stop));
}

QCoro::Task<PublicConfig> AccountClient::fetchPublicConfig(std::stop_token stop)
{
    const QByteArray reply = co_await send(QStringLiteral("config"), std::nullopt, std::nullopt, std::nullopt, std::move(stop));
    co_return readReply<RemoteConfig>(reply, &RemoteConfig::fromJson).publicConfig();
}

QCoro::Task<AuthConfig> AccountClient::fetchAuthConfig(std::stop_token stop)
{
    // Costs the same request as fetchPublicConfig(); the version policy in the reply is dropped.
    const PublicConfig config = co_await fetchPublicConfig(std::move(stop));
    co_return config.auth;
}

QCoro::Task<TokenPair> AccountClient::verifyOTP(QString email, QString code, std::stop_token stop)
{
    QMap<QString, QString> body { { QStringLiteral("email"), email }, { QStringLiteral("code"), code } };
    // Waits for the lookup if it has not finished. The stop token is not passed here, so a
    // cancellation is handed on with the request below. Without an identity the two device fields
    // are left out.
    const std::optional<DeviceIdentity> device = co_await identity(device_);
    if (device) {
        body.insert(QStringLiteral("device_id"), device->id);
        body.insert(QStringLiteral("device_name"), device->name);
    }
    const QByteArray reply = co_await send(QStringLiteral("auth/otp/verify"), body, std::nullopt, std::nullopt, std::move(stop));
    co_return readReply<TokenPair>(reply, &TokenPair::fromJson);
}

QCoro::Task<TokenPair> AccountClient::refresh(QString refreshToken, std::stop_token stop)
{
    QMap<QString, QString> body { { QStringLiteral("refresh_token"), refreshToken } };
    // error() compares against this exact path, so the two literals must change together.
    const QByteArray reply = co_await send(QStringLiteral("auth/refresh"), body, std::nullopt, std::nullopt, std::move(stop));
    co_return readReply<TokenPair>(reply, &TokenPair::fromJson);
}

QCoro::Task<void> AccountClient::logout(std::optional<QString> refreshToken, std::optional<QString> accessToken,
                                        std::stop_token stop)
{
    // Both tokens are optional: without a refresh token the body is "{}", without an access token
    // there is no Authorization header, and the request goes out in either case.
    QMap<QString, QString> body;
    if (refreshToken)
        body.insert(QStringLiteral("refresh_token"), *refreshToken);
    co_await send(QStringLiteral("auth/logout"), body, std::nullopt, accessToken, std::move(stop));
}

QCoro::Task<AccountInfo> AccountClient::me(QString accessToken, std::stop_token stop)
{
    const QByteArray reply = co_await send(QStringLiteral("me"), std::nullopt, std::nullopt, accessToken, std::move(stop));
    co_return readReply<AccountInfo>(reply, &AccountInfo::fromJson);
}

QCoro::Task<QList<AccountDevice>> AccountClient::devices(QString accessToken, std::stop_token stop)
{
    const QByteArray reply = co_await send(QStringLiteral("me/devices"), std::nullopt, std::nullopt, accessToken, std::move(stop));
    co_return readReply<QList<AccountDevice>>(reply, &AccountDevice::listFromJson);
}

QCoro::Task<void> AccountClient::revokeDevice(QString deviceID, QString accessToken, std::stop_token stop)
{
    const QString path = QStringLiteral("me/devices/") + pathSegment(deviceID);
    // The method has to be named, since a request without a body would otherwise be a GET.
    co_await send(path, std::nullopt, QByteArrayLiteral("DELETE"), accessToken, std::move(stop));
}

QCoro::Task<SessionStart> AccountClient::startSession(QString accessToken, std::stop_token stop)
{
    // The empty map makes this a POST of "{}"; nullopt would turn it into a GET.
    const QByteArray reply = co_await send(QStringLiteral("sessions"), QMap<QString, QString>(), std::nullopt, accessToken, std::move(stop));
    co_return readReply<SessionStart>(reply, &SessionStart::fromJson);
}

QCoro::Task<SessionHeartbeat> AccountClient::heartbeat(QString sessionID, QString accessToken, std::stop_token stop)
{
    const QString path = QStringLiteral("sessions/") + pathSegment(sessionID) + QStringLiteral("/heartbeat");
    const QByteArray reply = co_await send(path, QMap<QString, QString>(), std::nullopt, accessToken, std::move(stop));
    co_return readReply<SessionHeartbeat>(reply, &SessionHeartbeat::fromJson);
}

QCoro::Task<void> AccountClient::stopSession(QString sessionID, QString accessToken, std::stop_token stop)
{
    const QString path = QStringLiteral("sessions/") + pathSegment(sessionID) + QStringLiteral("/stop");
    // No field of the reply is used, but it must still be a JSON object: a 200 with any other body
    // fails as badResponse.
    const QByteArray reply = co_await send(path, QMap<QString, QString>(), std::nullopt, accessToken, std::move(stop));
    (void)readObject(reply);
}

} // namespace tessary
