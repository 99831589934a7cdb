/*
 * Fixes how backend replies become BackendFailure values and what the user then reads. Tables
 * cover the steps separately: reading Retry-After, the error code and the update address, mapping
 * a status to a failure, and turning the failure into text. RateLimitMessage then joins header,
 * mapping and text in one run. A 426 also posts a notification, so the mapping tests run in a
 * fixture that listens to NotificationCenter while each test lives.
 */
#include "Core/BackendFailure.h"
#include "Core/NotificationCenter.h"
#include "Core/UpdateGate.h"

#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QUrl>
#include <QVariantMap>

#include <limits>

using namespace tessary;

namespace {

// The part of the text that does not depend on the wait; RateLimitMessage appends each expected
// ending to it.
const QString rateHead = QStringLiteral("Too many requests or concurrent sessions.");
const QString updateText = QStringLiteral("This version of the app is out of date. Update the app to continue.");
const QString signInText = QStringLiteral("Sign-in required: sign in with your email (on the app home screen).");
const QString sessionText
    = QStringLiteral("The interview has not started or has already ended. Press Start to open a new session.");

struct MessageCase {
    const char* name;
    BackendFailure failure;
    QString message;
    int status;
};

class BackendFailureText : public testing::TestWithParam<MessageCase> { };

TEST_P(BackendFailureText, MessageAndStatus)
{
    const MessageCase& c = GetParam();
    EXPECT_EQ(c.failure.message(), c.message);
    EXPECT_EQ(c.failure.errorDescription(), c.message);
    // what() returns bytes, decoded here as UTF-8; all three accessors have to give the same
    // sentence.
    EXPECT_EQ(QString::fromStdString(c.failure.what()), c.message);
    EXPECT_EQ(c.failure.httpStatus(), c.status);
}

// A wait of 0 is a known wait and reads "Try again in 0 s.", while nullopt gives the sentence
// without a number. An update address is part of the failure but leaves the message unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackendFailureText,
    testing::Values(
        MessageCase { "RateLimitedNoWait", BackendFailure::rateLimited(std::nullopt),
                      "Too many requests or concurrent sessions. Wait a moment and try again.", 429 },
        MessageCase { "RateLimitedSeconds", BackendFailure::rateLimited(7),
                      "Too many requests or concurrent sessions. Try again in 7 s.", 429 },
        MessageCase { "RateLimitedZero", BackendFailure::rateLimited(0),
                      "Too many requests or concurrent sessions. Try again in 0 s.", 429 },
        MessageCase { "UpdateRequired", BackendFailure::updateRequired(std::nullopt), updateText, 426 },
        MessageCase { "UpdateRequiredAddressNotShown",
                      BackendFailure::updateRequired(QUrl("https://example.com/download")), updateText, 426 },
        MessageCase { "SignInRequired", BackendFailure::signInRequired(), signInText, 401 },
        MessageCase { "SessionRequired", BackendFailure::sessionRequired(), sessionText, 402 }),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(BackendFailureValue, EqualityComparesCaseAndPayload)
{
    EXPECT_EQ(BackendFailure::rateLimited(3), BackendFailure::rateLimited(3));
    EXPECT_NE(BackendFailure::rateLimited(3), BackendFailure::rateLimited(4));
    // Having no wait is a different payload from having a wait of zero.
    EXPECT_NE(BackendFailure::rateLimited(std::nullopt), BackendFailure::rateLimited(0));
    EXPECT_EQ(BackendFailure::updateRequired(QUrl("https://a.example/x")),
              BackendFailure::updateRequired(QUrl("https://a.example/x")));
    EXPECT_NE(BackendFailure::updateRequired(std::nullopt), BackendFailure::updateRequired(QUrl("https://a.example/x")));
    EXPECT_NE(BackendFailure::signInRequired(), BackendFailure::sessionRequired());
    EXPECT_EQ(BackendFailure::signInRequired(), BackendFailure::signInRequired());
}

TEST(BackendFailureValue, ThrownAndCaughtAsItself)
{
    try {
        throw BackendFailure::signInRequired();
    } catch (const std::exception& e) {
        // Catching by reference keeps the thrown object whole, so the cast from std::exception can
        // find the real type. Catching by value would slice it and the cast would give null.
        const auto* failure = dynamic_cast<const BackendFailure*>(&e);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(*failure, BackendFailure::signInRequired());
        EXPECT_EQ(QString::fromUtf8(e.what()), signInText);
    }
}

// Records every update notification posted while it lives.
class UpdateNotifications : public testing::Test {
protected:
    void SetUp() override
    {
        // The lambda uses this, so the connection must not outlast the fixture. With receiver_ as
        // context, a signal emitted on the test's own thread calls the lambda at once, and posted
        // is filled before the tested call returns.
        connection_ = QObject::connect(&NotificationCenter::instance(), &NotificationCenter::appUpdateRequired, &receiver_,
                                       [this](const QVariantMap& info) { posted.append(info); });
    }
    void TearDown() override { QObject::disconnect(connection_); }

    QList<QVariantMap> posted;

private:
    // Declared after posted, so it is destroyed first, and its connections go with it before the
    // list does.
    QObject receiver_;
    QMetaObject::Connection connection_;
};

struct HttpCase {
    const char* name;
    int status;
    std::optional<qint64> retryAfter;
    std::optional<QString> code;
    std::optional<QByteArray> body;
    // Holds nullopt when the reply is not one of the mapped failures, such as a plain 500 or 404.
    std::optional<BackendFailure> expected;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in testing::Test a second
// time, next to the one from UpdateNotifications.
class BackendFailureHttp : public UpdateNotifications, public testing::WithParamInterface<HttpCase> { };

TEST_P(BackendFailureHttp, MapsTheReply)
{
    const HttpCase& c = GetParam();
    EXPECT_EQ(BackendFailure::http(c.status, c.retryAfter, c.code, c.body), c.expected);
    // 426 always reports the requirement, with the address it found; nothing else reports anything.
    if (c.status == 426) {
        // Has to stop the test on a mismatch, because posted[0] is read below.
        ASSERT_EQ(posted.size(), 1);
        // Dereferences expected without a check, so a row with status 426 must name a failure.
        const auto url = c.expected->updateURL();
        if (url) {
            EXPECT_EQ(posted[0], (QVariantMap { { "updateURL", *url } }));
            // Listeners are to find a QUrl in the variant, not the address as a string.
            EXPECT_EQ(posted[0].value("updateURL").metaType(), QMetaType::fromType<QUrl>());
        } else {
            EXPECT_TRUE(posted[0].isEmpty());
        }
    } else {
        EXPECT_TRUE(posted.isEmpty());
    }
}

// In the table below this code decides the result just for 402 and 403. With 401, 426 and 429 the
// status wins, and with 500 the code is ignored.
const QString sr = QStringLiteral("session_required");

INSTANTIATE_TEST_SUITE_P(
    Cases, BackendFailureHttp,
    testing::Values(
        HttpCase { "UpdateNoBody", 426, std::nullopt, std::nullopt, std::nullopt,
                   BackendFailure::updateRequired(std::nullopt) },
        HttpCase { "UpdateTrimmedAddress", 426, std::nullopt, std::nullopt,
                   QByteArray(R"({"update_url":"  https://example.com/get?v=2 "})"),
                   BackendFailure::updateRequired(QUrl("https://example.com/get?v=2")) },
        HttpCase { "UpdateOtherScheme", 426, std::nullopt, std::nullopt, QByteArray(R"({"update_url":"ftp://example.com/x"})"),
                   BackendFailure::updateRequired(std::nullopt) },
        HttpCase { "UpdateNoHost", 426, std::nullopt, std::nullopt, QByteArray(R"({"update_url":"https://"})"),
                   BackendFailure::updateRequired(std::nullopt) },
        HttpCase { "UpdateBodyNotJson", 426, std::nullopt, std::nullopt, QByteArray("upgrade!"),
                   BackendFailure::updateRequired(std::nullopt) },
        HttpCase { "UpdateWinsOverSessionCode", 426, std::nullopt, sr, std::nullopt,
                   BackendFailure::updateRequired(std::nullopt) },
        HttpCase { "Session403", 403, std::nullopt, sr, std::nullopt, BackendFailure::sessionRequired() },
        HttpCase { "Session402", 402, std::nullopt, sr, std::nullopt, BackendFailure::sessionRequired() },
        HttpCase { "Forbidden403NoCode", 403, std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        HttpCase { "Payment402NoCode", 402, std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        HttpCase { "SessionCodeIsCaseSensitive", 403, std::nullopt, QString("Session_Required"), std::nullopt, std::nullopt },
        HttpCase { "SessionCode401IsSignIn", 401, std::nullopt, sr, std::nullopt, BackendFailure::signInRequired() },
        HttpCase { "SessionCode500IsNone", 500, std::nullopt, sr, std::nullopt, std::nullopt },
        HttpCase { "SessionCode429IsRateLimited", 429, 3, sr, std::nullopt, BackendFailure::rateLimited(3) },
        HttpCase { "RateLimitedNoRetry", 429, std::nullopt, std::nullopt, std::nullopt,
                   BackendFailure::rateLimited(std::nullopt) },
        HttpCase { "RateLimitedOtherCode", 429, 12, QString("quota"), std::nullopt, BackendFailure::rateLimited(12) },
        HttpCase { "SignIn", 401, std::nullopt, std::nullopt, std::nullopt, BackendFailure::signInRequired() },
        HttpCase { "SignInOtherCode", 401, std::nullopt, QString("token_expired"), std::nullopt,
                   BackendFailure::signInRequired() },
        HttpCase { "ServerError", 500, std::nullopt, std::nullopt, QByteArray("{}"), std::nullopt },
        HttpCase { "NotFound", 404, std::nullopt, QString("x"), std::nullopt, std::nullopt }),
    [](const testing::TestParamInfo<HttpCase>& info) { return std::string(info.param.name); });

struct BodyCase {
    const char* name;
    QByteArray body;
    // Holds nullopt when the body gives no code; a broken body is not an error of its own.
    std::optional<QString> code;
};

class ErrorCode : public testing::TestWithParam<BodyCase> { };

TEST_P(ErrorCode, ReadsTheBody) { EXPECT_EQ(BackendFailure::errorCode(GetParam().body), GetParam().code); }

// The code is accepted in two shapes: "error" is itself a string, or "error" is an object with a
// string "code". Numbers are not converted, so {"code":5} gives nothing, and a "code" beside
// "error" at the top level does not count. A root that is not an object gives nothing either.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorCode,
    testing::Values(BodyCase { "StringError", R"({"error":"session_required"})", QString("session_required") },
                    BodyCase { "ObjectCode", R"({"error":{"code":"quota","message":"m"}})", QString("quota") },
                    BodyCase { "NumericCode", R"({"error":{"code":5}})", std::nullopt },
                    BodyCase { "ObjectWithoutCode", R"({"error":{"message":"m"}})", std::nullopt },
                    BodyCase { "NumericError", R"({"error":5})", std::nullopt },
                    BodyCase { "TopLevelCodeIgnored", R"({"code":"quota"})", std::nullopt },
                    BodyCase { "NotJson", "Bad Gateway", std::nullopt },
                    BodyCase { "Empty", "", std::nullopt },
                    BodyCase { "TopLevelArray", R"(["error"])", std::nullopt },
                    BodyCase { "TopLevelString", R"("session_required")", std::nullopt }),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

struct UrlBodyCase {
    const char* name;
    QByteArray body;
    std::optional<QUrl> url;
};

class UpdateUrlFromBody : public testing::TestWithParam<UrlBodyCase> { };

TEST_P(UpdateUrlFromBody, ReadsAndValidates) { EXPECT_EQ(BackendFailure::updateURL(GetParam().body), GetParam().url); }

// The address must be a string under "update_url" in the root object, with an http or https
// scheme. BadScheme needs the x delimiter in its raw string, because the body contains a closing
// parenthesis followed by a quote, which would end a plain raw string early.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateUrlFromBody,
    testing::Values(UrlBodyCase { "Valid", R"({"update_url":"https://example.com/app"})", QUrl("https://example.com/app") },
                    UrlBodyCase { "Trimmed", R"({"update_url":"\t http://example.com/app "})", QUrl("http://example.com/app") },
                    UrlBodyCase { "BadScheme", R"x({"update_url":"javascript:alert(1)"})x", std::nullopt },
                    UrlBodyCase { "NotAString", R"({"update_url":{"href":"https://example.com"}})", std::nullopt },
                    UrlBodyCase { "Missing", R"({"error":"x"})", std::nullopt },
                    UrlBodyCase { "NotJson", "<html>", std::nullopt },
                    UrlBodyCase { "TopLevelArray", R"([{"update_url":"https://example.com"}])", std::nullopt }),
    [](const testing::TestParamInfo<UrlBodyCase>& info) { return std::string(info.param.name); });

struct RetryCase {
    const char* name;
    BackendFailure::Headers headers;
    // Zero and nullopt differ: zero is a wait that was read, nullopt means that no usable header
    // was found.
    std::optional<qint64> seconds;
};

class RetryAfter : public testing::TestWithParam<RetryCase> { };

TEST_P(RetryAfter, ReadsTheHeader) { EXPECT_EQ(BackendFailure::retryAfter(GetParam().headers), GetParam().seconds); }

// Builds a header list with one entry; the rows about an absent header or the case of its name
// write their lists out instead.
BackendFailure::Headers retry(const QByteArray& value) { return { { "Retry-After", value } }; }

// The value is trimmed of spaces, tabs and no-break spaces, then must be one optional sign and
// ASCII digits to the end. Negative numbers become 0, down to the lowest qint64, but one step
// beyond either limit is nullopt and is not clamped: 9223372036854775807 is read,
// 9223372036854775808 is not. The no-break space is a literal of its own because a hex escape
// would otherwise take the following 8 as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryAfter,
    testing::Values(
        RetryCase { "Plain", retry("120"), 120 },
        RetryCase { "BetweenSpaces", retry("  7  "), 7 },
        RetryCase { "Tabs", retry("\t9\t"), 9 },
        RetryCase { "NoBreakSpace", retry("\xc2\xa0" "8"), 8 },
        RetryCase { "Negative", retry("-5"), 0 },
        RetryCase { "NegativeZero", retry("-0"), 0 },
        RetryCase { "Plus", retry("+5"), 5 },
        RetryCase { "Zero", retry("0"), 0 },
        RetryCase { "Int64Max", retry("9223372036854775807"), std::numeric_limits<qint64>::max() },
        RetryCase { "Int64Min", retry("-9223372036854775808"), 0 },
        RetryCase { "Overflow", retry("9223372036854775808"), std::nullopt },
        RetryCase { "NegativeOverflow", retry("-9223372036854775809"), std::nullopt },
        RetryCase { "HttpDate", retry("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt },
        RetryCase { "Fraction", retry("1.5"), std::nullopt },
        RetryCase { "Unit", retry("5 s"), std::nullopt },
        RetryCase { "Hex", retry("0x10"), std::nullopt },
        RetryCase { "SignOnly", retry("+"), std::nullopt },
        RetryCase { "TwoSigns", retry("+-5"), std::nullopt },
        RetryCase { "NonAsciiDigit", retry("\xd9\xa3"), std::nullopt }, // ARABIC-INDIC DIGIT THREE
        RetryCase { "LineBreakNotTrimmed", retry("7\n"), std::nullopt },
        RetryCase { "Empty", retry(""), std::nullopt },
        RetryCase { "OnlySpaces", retry("   "), std::nullopt },
        RetryCase { "Absent", { { "Content-Type", "application/json" } }, std::nullopt },
        RetryCase { "NameWithoutCase", { { "Content-Type", "text/plain" }, { "retry-after", "3" } }, 3 },
        RetryCase { "NameUpperCase", { { "RETRY-AFTER", "4" } }, 4 }),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// A reply that only carries headers, so the reply form needs no network.
class HeaderOnlyReply : public QNetworkReply {
public:
    explicit HeaderOnlyReply(const QByteArray& retryAfter)
    {
        // setRawHeader is protected in QNetworkReply, which is why a subclass is needed to plant a
        // header. The lower-case name also sends the lookup through a spelling other than
        // "Retry-After".
        setRawHeader("retry-after", retryAfter);
        setOpenMode(QIODevice::ReadOnly);
    }
    // Pure virtual in the base class, so it needs a body even though there is no transfer to stop.
    void abort() override { }

protected:
    // Returning -1 tells QIODevice that there is nothing to read; the tests look at headers alone.
    qint64 readData(char*, qint64) override { return -1; }
};

TEST(RetryAfterReply, ReadsTheReplyHeaders)
{
    EXPECT_EQ(BackendFailure::retryAfter(HeaderOnlyReply(" 30 ")), 30);
    // Text that is not a number gives nullopt here too, as in the form that takes a header list.
    EXPECT_EQ(BackendFailure::retryAfter(HeaderOnlyReply("soon")), std::nullopt);
}

// The client's path: header, then mapping, then the message the user reads.
struct RateMessageCase {
    const char* name;
    QByteArray header;
    // Starts with a space, because it is joined directly to rateHead.
    QString ending;
};

class RateLimitMessage : public testing::TestWithParam<RateMessageCase> { };

TEST_P(RateLimitMessage, EndsWithTheRetrySentence)
{
    // Follows the value through all the steps: "-5" is read as 0, stored in the failure as 0 and
    // shown as "Try again in 0 s.". A date is read as nullopt, which leads to the sentence without
    // seconds.
    const auto failure = BackendFailure::http(429, BackendFailure::retryAfter(retry(GetParam().header)), std::nullopt,
                                              std::nullopt);
    // The optional is dereferenced next, so an unmapped 429 has to end the test here.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), rateHead + GetParam().ending);
}

INSTANTIATE_TEST_SUITE_P(Cases, RateLimitMessage,
                         testing::Values(RateMessageCase { "Seconds", " 7 ", " Try again in 7 s." },
                                         RateMessageCase { "Negative", "-5", " Try again in 0 s." },
                                         RateMessageCase { "Plus", "+5", " Try again in 5 s." },
                                         RateMessageCase { "Date", "Wed, 21 Oct 2015 07:28:00 GMT",
                                                           " Wait a moment and try again." }),
                         [](const testing::TestParamInfo<RateMessageCase>& info) { return std::string(info.param.name); });

} // namespace
