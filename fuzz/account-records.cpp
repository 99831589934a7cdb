// One backend reply body through every record the account client reads, and through the error reply's
// readers. A record either comes out whole and keeps its own rules, or the reader throws
// RecordDecodingError; the token record written back reads the same.
#include "FuzzCheck.h"

#include "Account/AccountClient.h"
#include "Account/AccountError.h"
#include "Account/AccountRecords.h"
#include "Account/InterviewSessionService.h"
#include "Core/BackendFailure.h"
#include "Core/HttpResponse.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

using namespace tessary;

namespace {

template <class T, class F> std::optional<T> read(const QJsonObject& object, F fromJson)
{
    try {
        return fromJson(object);
    } catch (const RecordDecodingError&) {
        return std::nullopt;
    }
}

bool isUTC(const QDateTime& date)
{
    return date.isValid() && date.timeSpec() == Qt::UTC;
}

bool isTrimmedText(const std::optional<QString>& text)
{
    return !text || (!text->isEmpty() && *text == text->trimmed());
}

bool isWebAddress(const QUrl& url)
{
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        && !url.host().isEmpty();
}

void checkRecords(const QJsonObject& o)
{
    if (const auto pair = read<TokenPair>(o, TokenPair::fromJson))
        TESSARY_FUZZ_CHECK(
            isUTC(pair->accessExpiresAt) && isUTC(pair->refreshExpiresAt), "token pair date not UTC");
    if (const auto stored = read<StoredTokens>(o, StoredTokens::fromJson)) {
        TESSARY_FUZZ_CHECK(
            isUTC(stored->accessExpiresAt) && isUTC(stored->refreshExpiresAt), "stored date not UTC");
        const auto again = read<StoredTokens>(stored->toJson(), StoredTokens::fromJson);
        TESSARY_FUZZ_CHECK(again.has_value(), "stored tokens written do not read back");
        TESSARY_FUZZ_CHECK(*again == *stored, "stored tokens changed on the way back");
    }
    if (const auto device = read<AccountDevice>(o, AccountDevice::fromJson)) {
        TESSARY_FUZZ_CHECK(isUTC(device->createdAt), "device date not UTC");
        TESSARY_FUZZ_CHECK(!device->lastSeenAt || isUTC(*device->lastSeenAt), "device last seen not UTC");
    }
    if (const auto devices = read<QList<AccountDevice>>(o, AccountDevice::listFromJson))
        TESSARY_FUZZ_CHECK(
            devices->size() == o.value(QLatin1String("devices")).toArray().size(), "devices lost");
    if (const auto auth = read<AuthConfig>(o, AuthConfig::fromJson))
        TESSARY_FUZZ_CHECK(isTrimmedText(auth->turnstileSiteKey), "site key blank or untrimmed");
    if (const auto remote = read<RemoteConfig>(o, RemoteConfig::fromJson)) {
        const PublicConfig config = remote->publicConfig();
        TESSARY_FUZZ_CHECK(isTrimmedText(config.auth.turnstileSiteKey), "public site key blank or untrimmed");
        TESSARY_FUZZ_CHECK(isTrimmedText(config.policy.minVersion), "minimum version blank or untrimmed");
        TESSARY_FUZZ_CHECK(isTrimmedText(config.policy.recommendedVersion), "recommended version blank");
        TESSARY_FUZZ_CHECK(
            !config.policy.updateURL || isWebAddress(*config.policy.updateURL), "update address");
    }
    read<AccountInfo>(o, AccountInfo::fromJson);
    if (const auto start = read<SessionStart>(o, SessionStart::fromJson)) {
        TESSARY_FUZZ_CHECK(std::isfinite(start->heartbeatIntervalSeconds), "heartbeat interval not finite");
        // Whatever the server asks for, the heartbeat keeps to its bounds.
        const InterviewSessionTiming timing;
        const auto period = InterviewSessionService::interval(start->heartbeatIntervalSeconds, timing);
        TESSARY_FUZZ_CHECK(period >= timing.minimumInterval
                && period <= std::max(timing.maximumInterval, timing.minimumInterval),
            "heartbeat period outside its bounds");
    }
    read<SessionHeartbeat>(o, SessionHeartbeat::fromJson);
}

void checkErrorReply(const QByteArray& body)
{
    if (const auto url = BackendFailure::updateURL(body))
        TESSARY_FUZZ_CHECK(isWebAddress(*url), "error reply's update address");
    const auto code = BackendFailure::errorCode(body);
    HttpResponse response;
    // The same bytes as a Retry-After value: a header is outside input too.
    response.headers = { { QByteArrayLiteral("retry-after"), body.left(64) } };
    const auto wait = BackendFailure::retryAfter(response.headers);
    TESSARY_FUZZ_CHECK(!wait || *wait >= 0, "negative Retry-After");
    // One status a body, picked by its length, so that every status meets every body shape.
    static constexpr int statuses[] = { 400, 401, 403, 429, 500, 503 };
    const int status = statuses[size_t(body.size()) % std::size(statuses)];
    const AccountError error = AccountClient::error(status, response, body, QStringLiteral("auth/refresh"));
    if (status == 429)
        TESSARY_FUZZ_CHECK(error.kind() == AccountError::Kind::rateLimited && error.retryAfter() == wait,
            "a rate limit without its wait");
    if (error.kind() == AccountError::Kind::server)
        TESSARY_FUZZ_CHECK(error.code() == code, "the server error lost its code");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Kept for the whole run: the localizer and the notification centre expect an application object.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    checkErrorReply(body);
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return 0;
    checkRecords(doc.object());
    // A record nested one level down is read alike, so that the fuzzer reaches the inner readers too.
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isObject())
            checkRecords(it.value().toObject());
    }
    return 0;
}
