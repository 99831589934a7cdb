/*
 * Checks how JSON from the backend becomes account records, how tokens are written and read back,
 * and which text each account error shows. All of it runs on fixed input, with no server or event
 * loop. Two tables, one of dates and one of error texts, feed parameterized tests; the other tests
 * pass short JSON texts through obj() and expect either a record or a RecordDecodingError. kNoon
 * is the reference time for the date table and the token tests.
 */
#include "Account/AccountClient.h"
#include "Account/AccountError.h"
#include "Account/AccountRecords.h"
#include "Async/QtCompat.h"

#include <QDateTime>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace tessary;

namespace {

// Text that is not valid JSON gives an empty object instead of an error, so a typing mistake in a
// test looks like missing keys.
QJsonObject obj(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// An empty msecs means that the text must be refused.
struct DateCase {
    const char* text;
    std::optional<qint64> msecs; // since 1970, UTC
};

class BackendDateTest : public ::testing::TestWithParam<DateCase> { };

TEST_P(BackendDateTest, ReadsOnlyZonedInternetDates)
{
    const auto parsed = AccountClient::parseDate(QString::fromLatin1(GetParam().text));
    // This has to be an ASSERT: once both sides agree on whether there is a value, the expected
    // one can be dereferenced below.
    ASSERT_EQ(parsed.has_value(), GetParam().msecs.has_value()) << GetParam().text;
    if (parsed) {
        EXPECT_EQ(parsed->toMSecsSinceEpoch(), *GetParam().msecs) << GetParam().text;
    }
}

constexpr qint64 kNoon = 1714564800000; // 2024-05-01T12:00:00Z

INSTANTIATE_TEST_SUITE_P(Forms, BackendDateTest, ::testing::Values(
    DateCase { "2024-05-01T12:00:00Z", kNoon },
    DateCase { "2024-05-01T12:00:00+02:00", kNoon - 2 * 3600 * 1000 },
    DateCase { "2024-05-01T12:00:00-01:30", kNoon + 90 * 60 * 1000 },
    DateCase { "2024-05-01T12:00:00.123Z", kNoon + 123 },
    DateCase { "2024-05-01T12:00:00.5Z", kNoon + 500 },
    DateCase { "2024-05-01T12:00:00.12Z", kNoon + 120 },
    DateCase { "2024-05-01T12:00:00.123456+00:00", kNoon + 123 },
    DateCase { "2024-05-01T12:00:00", std::nullopt },
    DateCase { "2024-05-01T12:00:00.123", std::nullopt },
    DateCase { "2024-05-01", std::nullopt },
    DateCase { "2024-05-01 12:00:00Z", std::nullopt },
    DateCase { "2024-02-30T12:00:00Z", std::nullopt },
    DateCase { "2024-05-01T24:00:00Z", std::nullopt },
    DateCase { "2024-05-01T12:00:00.Z", std::nullopt },
    DateCase { "2024-05-01T12:00:00+0200", std::nullopt },
    DateCase { "2024-05-01T12:00:00Z\n", std::nullopt },
    DateCase { "2024-05-01T12:00:00+02:00\n", std::nullopt },
    DateCase { "2024-05-01T12:00:00.123Z\n", std::nullopt },
    DateCase { "2024-05-01T12:00:00.5Z\n", std::nullopt },
    DateCase { "", std::nullopt }));

// The unknown key "extra" is ignored, whereas each of the four known keys must be present and of
// the right form.
TEST(TokenPairJson, ReadsTheFourKeysAndRefusesAnyGap)
{
    const char* full = R"({"access_token":"a","access_expires_at":"2024-05-01T12:00:00Z",
        "refresh_token":"r","refresh_expires_at":"2024-06-01T12:00:00.5Z","extra":1})";
    const TokenPair pair = TokenPair::fromJson(obj(full));
    EXPECT_EQ(pair.accessToken, "a");
    EXPECT_EQ(pair.refreshToken, "r");
    EXPECT_EQ(pair.accessExpiresAt.toMSecsSinceEpoch(), kNoon);
    // The description hides both tokens, so printing a pair does not reveal them.
    EXPECT_EQ(pair.description(), "TokenPair(***)");

    // Each key is tried once as missing and once as null, and both must throw.
    for (const char* key : { "access_token", "access_expires_at", "refresh_token", "refresh_expires_at" }) {
        QJsonObject o = obj(full);
        o.remove(QLatin1String(key));
        EXPECT_THROW(TokenPair::fromJson(o), RecordDecodingError) << key;
        o.insert(QLatin1String(key), QJsonValue::Null);
        EXPECT_THROW(TokenPair::fromJson(o), RecordDecodingError) << key;
    }
    QJsonObject numeric = obj(full);
    // The right moment given as a number of seconds is still refused, because the backend form is
    // a text with a zone.
    numeric.insert(QStringLiteral("access_expires_at"), 1714564800);
    EXPECT_THROW(TokenPair::fromJson(numeric), RecordDecodingError);
    QJsonObject zoneless = obj(full);
    zoneless.insert(QStringLiteral("refresh_expires_at"), QStringLiteral("2024-05-01T12:00:00"));
    EXPECT_THROW(TokenPair::fromJson(zoneless), RecordDecodingError);
}

TEST(AccountDeviceJson, LastSeenIsOptionalAndCurrentRequired)
{
    // An absent last_seen_at and an explicit null both read as "not seen".
    const auto d = AccountDevice::fromJson(obj(R"({"device_id":"d","name":"n","created_at":"2024-05-01T12:00:00Z","current":true})"));
    EXPECT_FALSE(d.lastSeenAt);
    EXPECT_TRUE(d.current);
    const auto n = AccountDevice::fromJson(obj(R"({"device_id":"d","name":"n","created_at":"2024-05-01T12:00:00Z","last_seen_at":null,"current":false})"));
    EXPECT_FALSE(n.lastSeenAt);
    EXPECT_THROW(AccountDevice::fromJson(obj(R"({"device_id":"d","name":"n","created_at":"2024-05-01T12:00:00Z"})")), RecordDecodingError);
    // The number 1 does not pass for true: current has to be a real boolean.
    EXPECT_THROW(AccountDevice::fromJson(obj(R"({"device_id":"d","name":"n","created_at":"2024-05-01T12:00:00Z","current":1})")), RecordDecodingError);
    // An empty list is a valid answer, but a missing "devices" key is an error and does not count
    // as an empty list.
    EXPECT_TRUE(AccountDevice::listFromJson(obj(R"({"devices":[]})")).isEmpty());
    EXPECT_THROW(AccountDevice::listFromJson(obj(R"({})")), RecordDecodingError);
}

TEST(RemoteConfigJson, GivesThePublicConfiguration)
{
    // Every part of the configuration is optional, so an empty object equals the default one.
    EXPECT_EQ(RemoteConfig::fromJson(obj("{}")).publicConfig(), PublicConfig());
    // Values of the right type but without use are dropped quietly: a blank key, an empty version
    // and an ftp address all become "none", and the minimum is trimmed to 1.4.0. Values of the
    // wrong type throw, as the last two checks show.
    const PublicConfig c = RemoteConfig::fromJson(obj(R"({"auth":{"turnstile_site_key":"   "},
        "min_app_version":"  1.4.0 \n","recommended_app_version":"","update_url":"ftp://x.example/app"})")).publicConfig();
    EXPECT_FALSE(c.auth.turnstileSiteKey);
    EXPECT_EQ(c.policy.minVersion, QStringLiteral("1.4.0"));
    EXPECT_FALSE(c.policy.recommendedVersion);
    EXPECT_FALSE(c.policy.updateURL);
    const PublicConfig d = RemoteConfig::fromJson(obj(R"({"auth":{"turnstile_site_key":" key "},"update_url":" https://x.example/get "})")).publicConfig();
    EXPECT_EQ(d.auth.turnstileSiteKey, QStringLiteral("key"));
    EXPECT_EQ(d.policy.updateURL, QUrl(QStringLiteral("https://x.example/get")));
    EXPECT_THROW(RemoteConfig::fromJson(obj(R"({"auth":"key"})")), RecordDecodingError);
    EXPECT_THROW(RemoteConfig::fromJson(obj(R"({"min_app_version":2})")), RecordDecodingError);
}

TEST(SessionRecordsJson, ReadRequiredKeys)
{
    EXPECT_EQ(SessionStart::fromJson(obj(R"({"session_id":"s","heartbeat_interval_seconds":2.5})")),
              (SessionStart { QStringLiteral("s"), 2.5 }));
    // The interval must be a number; the text "2" is not converted.
    EXPECT_THROW(SessionStart::fromJson(obj(R"({"session_id":"s","heartbeat_interval_seconds":"2"})")), RecordDecodingError);
    EXPECT_EQ(SessionHeartbeat::fromJson(obj(R"({"active":false,"reason":"ended"})")),
              (SessionHeartbeat { false, QStringLiteral("ended") }));
    EXPECT_THROW(SessionHeartbeat::fromJson(obj(R"({"reason":"x"})")), RecordDecodingError);
    // The email may be null, unlike the keys of the session records above.
    EXPECT_EQ(AccountInfo::fromJson(obj(R"({"email":null})")), AccountInfo());
}

TEST(StoredTokensJson, RoundTripsWithSecondsAndOptionalEmail)
{
    // A quarter of a second has an exact binary form, so it survives the way through a double:
    // kNoon + 250 ms is written as 1714564800.25 s.
    const StoredTokens t(QStringLiteral("a"), QDateTime::fromMSecsSinceEpoch(kNoon + 250, async::utc()),
        QStringLiteral("r"), QDateTime::fromMSecsSinceEpoch(kNoon + 1000, async::utc()));
    const QJsonObject written = t.toJson();
    // A missing email is left out and not written as null, though reading accepts both.
    EXPECT_FALSE(written.contains(QStringLiteral("email")));
    EXPECT_DOUBLE_EQ(written.value(QStringLiteral("accessExpiresAt")).toDouble(), 1714564800.25);
    EXPECT_EQ(StoredTokens::fromJson(written), t);
    QJsonObject withNull = written;
    withNull.insert(QStringLiteral("email"), QJsonValue::Null);
    EXPECT_FALSE(StoredTokens::fromJson(withNull).email);
    StoredTokens e = t;
    e.email = QStringLiteral("a@b.co");
    EXPECT_EQ(StoredTokens::fromJson(e.toJson()), e);
    EXPECT_EQ(e.description(), "StoredTokens(***)");
}

struct TextCase {
    AccountError error;
    const char* text;
};

class AccountErrorTextTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(AccountErrorTextTest, ShowsTheFixedText)
{
    EXPECT_EQ(GetParam().error.errorDescription(), QString::fromUtf8(GetParam().text));
}

using K = AccountError::Kind;
// 179 s shows as 2 min, because whole minutes are counted and the remaining 59 s dropped. Both
// values of refreshRejected share one text here; the controller has a separate message for each.
// The address in updateRequired does not appear in its text.
INSTANTIATE_TEST_SUITE_P(Cases, AccountErrorTextTest, ::testing::Values(
    TextCase { AccountError::rateLimited(std::nullopt), "Too many attempts. Wait a moment and try again." },
    TextCase { AccountError::rateLimited(30), "Too many attempts. Try again in 30 s." },
    TextCase { AccountError::rateLimited(179), "Too many attempts. Try again in 2 min." },
    TextCase { AccountError::refreshRejected(true), "The session expired or was revoked. Sign in again." },
    TextCase { AccountError::refreshRejected(false), "The session expired or was revoked. Sign in again." },
    TextCase { AccountError::server(502, std::nullopt), "Server error (HTTP 502)." },
    TextCase { AccountError::server(500, QStringLiteral("boom")), "Server error (HTTP 500, boom)." },
    TextCase { AccountError::updateRequired(QUrl(QStringLiteral("https://x.example"))),
               "This version of the app is out of date. Update the app to continue." },
    TextCase { AccountError(K::invalidEmail), "Invalid email address." },
    TextCase { AccountError(K::invalidCode), "Wrong or expired code. Request a new one." },
    TextCase { AccountError(K::unauthorized), "The session is no longer valid. Sign in again." },
    TextCase { AccountError(K::network), "Cannot reach the server. Check your internet connection, or choose \"Use your own services instead\"." },
    TextCase { AccountError(K::badResponse), "The server returned an unexpected response." },
    TextCase { AccountError(K::signupSiteOnly), "There is no account with this email. Sign-up is available only on the "
                                                "website: create an account there, then sign in here with the same email." },
    TextCase { AccountError(K::captchaRequired), "The human check failed. Wait for the check to refresh and press Get code again." },
    TextCase { AccountError(K::captchaFailed), "The human check failed. Wait for the check to refresh and press Get code again." },
    TextCase { AccountError(K::captchaUnavailable), "The human check is temporarily unavailable on the server. Try again in a minute." }));

// Below 120 the seconds are shown as they are, so 119 never turns into "1 min". There is no step
// up to hours: 3600 gives 60 min.
TEST(AccountErrorTest, HumanSecondsSwitchesToMinutesAtTwo)
{
    EXPECT_EQ(AccountError::humanSeconds(0), "0 s");
    EXPECT_EQ(AccountError::humanSeconds(119), "119 s");
    EXPECT_EQ(AccountError::humanSeconds(120), "2 min");
    EXPECT_EQ(AccountError::humanSeconds(3600), "60 min");
}

TEST(AccountErrorTest, EqualityComparesCaseAndPayload)
{
    EXPECT_EQ(AccountError::refreshRejected(true), AccountError::refreshRejected(true));
    EXPECT_NE(AccountError::refreshRejected(true), AccountError::refreshRejected(false));
    EXPECT_NE(AccountError::server(500, std::nullopt), AccountError::server(500, QStringLiteral("x")));
    // These two kinds show the same text and must still compare as different.
    EXPECT_NE(AccountError(K::captchaRequired), AccountError(K::captchaFailed));
}

} // namespace
