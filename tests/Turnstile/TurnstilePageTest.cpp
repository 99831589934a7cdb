/*
 * Checks the page that hosts the Turnstile widget: the HTML it builds, the navigations it allows,
 * the senders it believes and the messages it accepts. One shared page object with example hosts
 * serves most tests, while the base URL tests build their own. Nothing is loaded in a browser;
 * each rule is called as a plain function. Most rules are tables of named cases, so a new case
 * needs only a new row with a unique name, which becomes part of the test name.
 */
#include "Turnstile/TurnstilePage.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace tessary {
namespace {

// The first value is the base URL the page is served under, the second the bare host its script
// comes from. The expectations below repeat both hosts, so they have to change together.
const TurnstilePage page { QStringLiteral("https://auth.example.com"),
    QStringLiteral("challenges.example.net") };

TEST(TurnstilePageHtml, MatchesTheGoldenPage)
{
    // The comparison is byte for byte, and the file is opened without text mode so line endings
    // count too. Any change to the template needs the same change in the golden file.
    QFile golden(QStringLiteral(TESSARY_TURNSTILE_DATA "/page.html"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    EXPECT_EQ(page.html(QStringLiteral("0x4AAA-key"), true, QStringLiteral("en")).toUtf8(), golden.readAll());
}

TEST(TurnstilePageHtml, CarriesTheParametersAndTheScriptHost)
{
    const QString html = page.html(QStringLiteral("a</script><b>"), false);
    EXPECT_TRUE(html.contains(QStringLiteral(
        R"(var qzParams={"language":"en","sitekey":"a\u003c/script>\u003cb>","theme":"light"};)")));
    EXPECT_FALSE(html.contains(QStringLiteral("a</script>")));
    EXPECT_TRUE(html.contains(QStringLiteral(
        "src=\"https://challenges.example.net/turnstile/v0/api.js?render=explicit&amp;onload=qzReady\"")));
}

TEST(TurnstilePageHtml, TakesPlaceholdersInTheKeyLiterally)
{
    // QString::arg() replaces markers such as %1 in its text. If the key were inserted first and
    // the result filled in again, its own "%1%2" would be replaced too.
    EXPECT_TRUE(page.html(QStringLiteral("%1%2"), true).contains(QStringLiteral(R"("sitekey":"%1%2")")));
}

TEST(TurnstilePageHtml, EscapesAScriptHostThatBreaksTheAttribute)
{
    // The quote in this host would end the src attribute, and the rest would become an attribute
    // of its own with a script in it.
    const TurnstilePage odd { QStringLiteral("https://auth.example.com"),
        QStringLiteral("x\" onload=\"evil()") };
    const QString html = odd.html(QStringLiteral("k"), true);
    EXPECT_FALSE(html.contains(QStringLiteral("onload=\"evil()")));
}

struct ParametersCase {
    const char* name;
    QString siteKey;
    bool dark;
    QString language;
    QString expected;
};

class TurnstilePageParameters : public ::testing::TestWithParam<ParametersCase> { };

TEST_P(TurnstilePageParameters, AreCompactSortedAndSafe)
{
    const auto& c = GetParam();
    EXPECT_EQ(TurnstilePage::parameters(c.siteKey, c.dark, c.language), c.expected);
}

// The members come out in alphabetical order without spaces, so the text can be compared exactly.
// A quote and a backslash get the usual JSON escapes. A lone surrogate is half a character and has
// no valid UTF-8 form; then the whole result is an empty object, not one with a damaged key.
INSTANTIATE_TEST_SUITE_P(Cases, TurnstilePageParameters,
    ::testing::Values(ParametersCase { "dark", QStringLiteral("key"), true, QStringLiteral("en"),
                          QStringLiteral(R"({"language":"en","sitekey":"key","theme":"dark"})") },
        ParametersCase { "light", QStringLiteral("key"), false, QStringLiteral("de"),
            QStringLiteral(R"({"language":"de","sitekey":"key","theme":"light"})") },
        ParametersCase { "lessThan", QStringLiteral("<<"), true, QStringLiteral("en"),
            QStringLiteral(R"({"language":"en","sitekey":"\u003c\u003c","theme":"dark"})") },
        ParametersCase { "quoteAndBackslash", QStringLiteral("a\"b\\"), true, QStringLiteral("en"),
            QStringLiteral(R"({"language":"en","sitekey":"a\"b\\","theme":"dark"})") },
        ParametersCase {
            "loneSurrogate", QString(QChar(0xD800)), true, QStringLiteral("en"), QStringLiteral("{}") }),
    [](const auto& info) { return info.param.name; });

// The target is optional because a request may carry no URL at all, which is a different input
// from an empty QUrl. Both are refused.
struct NavigationCase {
    const char* name;
    std::optional<QUrl> to;
    bool mainFrame;
    bool pageLoaded;
    bool allowed;
};

class TurnstilePageNavigation : public ::testing::TestWithParam<NavigationCase> { };

TEST_P(TurnstilePageNavigation, FollowsTheRule)
{
    const auto& c = GetParam();
    EXPECT_EQ(page.allowsNavigation(c.to, c.mainFrame, c.pageLoaded), c.allowed);
}

QUrl url(const char* text)
{
    return QUrl(QString::fromUtf8(text));
}

// The about: pages pass in the main frame and in subframes. Otherwise https and an exact host are
// needed: the script host passes only in a subframe, the base host only in the main frame and only
// until the page has loaded. A subdomain of the base host is a different host. Upper-case hosts
// match because QUrl lower-cases the host when it parses.
INSTANTIATE_TEST_SUITE_P(Cases, TurnstilePageNavigation,
    ::testing::Values(NavigationCase { "none", std::nullopt, true, false, false },
        NavigationCase { "empty", QUrl(), true, false, false },
        NavigationCase { "aboutBlankMain", url("about:blank"), true, true, true },
        NavigationCase { "aboutSrcdocFrame", url("about:srcdoc"), false, false, true },
        NavigationCase { "http", url("http://auth.example.com/"), true, false, false },
        NavigationCase { "data", url("data:text/html,hi"), true, false, false },
        NavigationCase { "file", url("file:///etc/passwd"), false, false, false },
        NavigationCase { "httpsWithoutHost", url("https:/path"), true, false, false },
        NavigationCase { "scriptHostMain", url("https://challenges.example.net/x"), true, false, false },
        NavigationCase { "scriptHostFrame", url("https://challenges.example.net/x"), false, true, true },
        NavigationCase {
            "scriptHostUpperCaseFrame", url("https://CHALLENGES.example.net/x"), false, true, true },
        NavigationCase { "baseFirstLoad", url("https://auth.example.com/"), true, false, true },
        NavigationCase { "baseUpperCaseFirstLoad", url("https://Auth.Example.com/"), true, false, true },
        NavigationCase { "baseAfterLoad", url("https://auth.example.com/again"), true, true, false },
        NavigationCase { "baseInFrame", url("https://auth.example.com/"), false, false, false },
        NavigationCase { "otherHostMain", url("https://example.org/"), true, false, false },
        NavigationCase { "otherHostFrame", url("https://example.org/"), false, false, false },
        NavigationCase { "baseSubdomain", url("https://evil.auth.example.com/"), true, false, false }),
    [](const auto& info) { return info.param.name; });

struct SenderCase {
    const char* name;
    std::optional<QUrl> url;
    bool trusted;
};

class TurnstilePageSender : public ::testing::TestWithParam<SenderCase> { };

TEST_P(TurnstilePageSender, TrustsOnlyTheBaseHostOverHttps)
{
    EXPECT_EQ(page.isTrustedSender(GetParam().url), GetParam().trusted);
}

// Path and query play no part; scheme and host decide. The script host is refused here although it
// may load in a subframe, so being allowed to load does not mean being allowed to send messages.
// The about: pages, which may also load, are refused as well.
INSTANTIATE_TEST_SUITE_P(Cases, TurnstilePageSender,
    ::testing::Values(SenderCase { "none", std::nullopt, false },
        SenderCase { "base", url("https://auth.example.com/"), true },
        SenderCase { "basePath", url("https://auth.example.com/page?x=1"), true },
        SenderCase { "baseUpperCase", url("https://AUTH.example.com/"), true },
        SenderCase { "http", url("http://auth.example.com/"), false },
        SenderCase { "otherHost", url("https://example.org/"), false },
        SenderCase { "scriptHost", url("https://challenges.example.net/"), false },
        SenderCase { "aboutBlank", url("about:blank"), false },
        SenderCase { "data", url("data:text/html,x"), false }),
    [](const auto& info) { return info.param.name; });

struct BaseCase {
    const char* name;
    QString text;
    bool usable;
};

class TurnstilePageBase : public ::testing::TestWithParam<BaseCase> { };

TEST_P(TurnstilePageBase, NeedsHttpsAndALowerCaseHost)
{
    // The static check and the object built from the same text must agree. The script host is a
    // good one in every case, so only the base text can make the page unusable.
    EXPECT_EQ(TurnstilePage::isUsableBaseURL(GetParam().text), GetParam().usable);
    const TurnstilePage other { GetParam().text, QStringLiteral("challenges.example.net") };
    EXPECT_EQ(other.isUsable(), GetParam().usable);
    // An unusable base trusts no sender and lets no page load.
    if (!GetParam().usable) {
        // The page is asked about its own base URL, the one most likely to match. QUrl lower-cases
        // scheme and host, so comparing parsed URLs alone could accept the upper-case cases;
        // usability has to be checked as well.
        EXPECT_FALSE(other.isTrustedSender(other.baseURL()));
        EXPECT_FALSE(other.allowsNavigation(other.baseURL(), true, false));
    }
}

// A path and a port are fine. Upper case in the scheme or host is refused, so the rule looks at
// the text as written and not at the parsed URL, where the difference is gone. The last case is a
// build variable that was never filled in.
INSTANTIATE_TEST_SUITE_P(Cases, TurnstilePageBase,
    ::testing::Values(BaseCase { "origin", QStringLiteral("https://auth.example.com"), true },
        BaseCase { "withPath", QStringLiteral("https://auth.example.com/captcha/"), true },
        BaseCase { "withPort", QStringLiteral("https://auth.example.com:8443"), true },
        BaseCase { "upperCaseHost", QStringLiteral("https://Auth.example.com"), false },
        BaseCase { "upperCaseScheme", QStringLiteral("HTTPS://auth.example.com"), false },
        BaseCase { "http", QStringLiteral("http://auth.example.com"), false },
        BaseCase { "noHost", QStringLiteral("https:///x"), false }, BaseCase { "empty", QString(), false },
        BaseCase { "unexpanded", QStringLiteral("$(TESSARY_CAPTCHA_BASE_URL)"), false }),
    [](const auto& info) { return info.param.name; });

// The body is any JSON value, not just an object, because a page script can post whatever it
// likes. An empty expectation means the message is dropped.
struct ParseCase {
    const char* name;
    QJsonValue body;
    std::optional<TurnstilePage::Message> expected;
};

class TurnstilePageParse : public ::testing::TestWithParam<ParseCase> { };

TEST_P(TurnstilePageParse, TakesOnlyTheFourMessages)
{
    EXPECT_EQ(TurnstilePage::parse(GetParam().body), GetParam().expected);
}

// A key given twice keeps its last value, as QJsonObject::insert() replaces an existing member.
QJsonObject body(std::initializer_list<QPair<QString, QJsonValue>> members)
{
    QJsonObject object;
    for (const auto& [key, value] : members)
        object.insert(key, value);
    return object;
}

using Type = TurnstilePage::Message::Type;
const QString type = QStringLiteral("type");
// Serves both as the name of the member and as the value of "type", which is why it appears twice
// in a token message.
const QString token = QStringLiteral("token");

// A token must be a string of 1 to 4096 characters: 4096 passes, 4097 and an empty one are
// dropped, and so are a number, null or a missing member. The other three types need no token and
// discard one that is sent along. Type names are case-sensitive, and a bare string or an array is
// not a message even if it says "token".
INSTANTIATE_TEST_SUITE_P(Cases, TurnstilePageParse,
    ::testing::Values(ParseCase { "token", body({ { type, token }, { token, QStringLiteral("t") } }),
                          TurnstilePage::Message { Type::token, QStringLiteral("t") } },
        ParseCase { "token4096", body({ { type, token }, { token, QString(4096, QLatin1Char('a')) } }),
            TurnstilePage::Message { Type::token, QString(4096, QLatin1Char('a')) } },
        ParseCase { "token4097", body({ { type, token }, { token, QString(4097, QLatin1Char('a')) } }),
            std::nullopt },
        ParseCase { "tokenEmpty", body({ { type, token }, { token, QString() } }), std::nullopt },
        ParseCase { "tokenMissing", body({ { type, token } }), std::nullopt },
        ParseCase { "tokenNumber", body({ { type, token }, { token, 42 } }), std::nullopt },
        ParseCase { "tokenNull", body({ { type, token }, { token, QJsonValue::Null } }), std::nullopt },
        ParseCase { "expired", body({ { type, QStringLiteral("expired") } }),
            TurnstilePage::Message { Type::expired, {} } },
        ParseCase { "expiredIgnoresToken",
            body({ { type, QStringLiteral("expired") }, { token, QStringLiteral("t") } }),
            TurnstilePage::Message { Type::expired, {} } },
        ParseCase { "error", body({ { type, QStringLiteral("error") } }),
            TurnstilePage::Message { Type::error, {} } },
        ParseCase { "loadError", body({ { type, QStringLiteral("loadError") } }),
            TurnstilePage::Message { Type::loadError, {} } },
        ParseCase { "noType", body({ { token, QStringLiteral("t") } }), std::nullopt },
        ParseCase { "typeNotText", body({ { type, 1 } }), std::nullopt },
        ParseCase { "unknownType", body({ { type, QStringLiteral("window") } }), std::nullopt },
        ParseCase { "typeCase", body({ { type, QStringLiteral("Token") } }), std::nullopt },
        ParseCase { "string", QJsonValue(QStringLiteral("token")), std::nullopt },
        ParseCase { "array", QJsonArray { QStringLiteral("token") }, std::nullopt },
        ParseCase { "null", QJsonValue(QJsonValue::Null), std::nullopt }),
    [](const auto& info) { return info.param.name; });

TEST(TurnstilePageMessage, RoundTripsThroughItsJson)
{
    // All four types are covered. Those without a token must come back with an empty one, so
    // toJson() may not write anything that parse() refuses.
    for (const auto& message : { TurnstilePage::Message { Type::token, QStringLiteral("abc") },
             TurnstilePage::Message { Type::expired, {} }, TurnstilePage::Message { Type::error, {} },
             TurnstilePage::Message { Type::loadError, {} } })
        EXPECT_EQ(TurnstilePage::parse(message.toJson()), message);
}

} // namespace
} // namespace tessary
