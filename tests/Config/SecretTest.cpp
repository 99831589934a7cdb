#include "Config/Secret.h"
#include "Config/ConfigError.h"
#include "Config/SecretReference.h"
#include "Localization/Localizer.h"
#include "SentinelKey.h"
#include "support/TempDir.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <sstream>

namespace tessary {
namespace {

using test::expectNoSentinel;
using test::SentinelGuard;
using test::sentinelKey;

// --- masking -------------------------------------------------------------------------------------

struct MaskCase {
    const char* name;
    QString value;
    QString masked;
};

class SecretMaskTest : public ::testing::TestWithParam<MaskCase> { };

TEST_P(SecretMaskTest, MasksByCharactersAReaderSees)
{
    EXPECT_TRUE(Secret(GetParam().value).masked() == GetParam().masked);
}

const QString acute = QStringLiteral("e\u0301"); // two code units, one character
const QString thumbsUp = QStringLiteral("\U0001F44D"); // a surrogate pair

INSTANTIATE_TEST_SUITE_P(Lengths, SecretMaskTest,
    ::testing::Values(MaskCase { "empty", QString(), QStringLiteral("***") },
        MaskCase { "eleven", QStringLiteral("abcdefghijk"), QStringLiteral("***") },
        MaskCase { "twelve", QStringLiteral("abcdefghijkl"), QStringLiteral("***kl") },
        MaskCase { "elevenClustersOfTwoUnits", acute.repeated(11), QStringLiteral("***") },
        MaskCase { "twelveClustersEndingInCombined", QStringLiteral("abcdefghij") + acute + thumbsUp,
            QStringLiteral("***") + acute + thumbsUp },
        MaskCase { "sentinel", sentinelKey, QStringLiteral("***7d") }),
    [](const auto& info) { return std::string(info.param.name); });

// --- redacting -----------------------------------------------------------------------------------

struct RedactCase {
    const char* name;
    QString value;
    QString text;
    QString expected;
};

class SecretRedactTest : public ::testing::TestWithParam<RedactCase> { };

TEST_P(SecretRedactTest, ReplacesEveryExactOccurrence)
{
    EXPECT_TRUE(Secret(GetParam().value).redact(GetParam().text) == GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretRedactTest,
    ::testing::Values(RedactCase { "threeCharactersKeepText", QStringLiteral("abc"),
                          QStringLiteral("x abc y"), QStringLiteral("x abc y") },
        RedactCase {
            "emptyValueKeepsText", QString(), QStringLiteral("anything"), QStringLiteral("anything") },
        RedactCase { "fourCharactersEverywhere", QStringLiteral("abcd"), QStringLiteral("abcd-abcd:abcd"),
            QStringLiteral("***-***:***") },
        RedactCase { "twentyCharactersTwice", QStringLiteral("0123456789abcdefghij"),
            QStringLiteral("key=0123456789abcdefghij; again 0123456789abcdefghij."),
            QStringLiteral("key=***ij; again ***ij.") },
        RedactCase { "noOverlap", QStringLiteral("aaaa"), QStringLiteral("aaaaaa"), QStringLiteral("***aa") },
        RedactCase { "otherCaseStays", QStringLiteral("abcdEFGH1234"), QStringLiteral("ABCDefgh1234"),
            QStringLiteral("ABCDefgh1234") },
        RedactCase { "absentStays", QStringLiteral("abcdefgh"), QStringLiteral("nothing here"),
            QStringLiteral("nothing here") }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretTest, RedactsAServerErrorQuotingTheKey)
{
    SentinelGuard guard;
    const Secret secret(sentinelKey);
    const QString error = QStringLiteral("401: Incorrect API key provided: %1. Check %1.").arg(sentinelKey);
    const QString redacted = secret.redact(error);
    expectNoSentinel(redacted, "the redacted error");
    EXPECT_TRUE(redacted == QStringLiteral("401: Incorrect API key provided: ***7d. Check ***7d."));
}

// --- every printed form --------------------------------------------------------------------------

TEST(SecretTest, EveryPrintedFormIsMasked)
{
    SentinelGuard guard;
    const Secret secret(sentinelKey);
    const QString masked = QStringLiteral("***7d");

    EXPECT_TRUE(secret.description() == masked);
    EXPECT_TRUE(secret.debugDescription() == masked);

    QString debugText;
    QDebug(&debugText) << secret;
    expectNoSentinel(debugText, "QDebug");
    EXPECT_TRUE(debugText.contains(masked));

    // Through the real message handler, which the guard inspects.
    qDebug() << "configured key" << secret;
    qWarning().noquote() << "key:" << secret;
    ASSERT_FALSE(SentinelGuard::messages().isEmpty());
    EXPECT_TRUE(SentinelGuard::messages().constLast().contains(masked));

    std::ostringstream stream;
    stream << secret;
    expectNoSentinel(QString::fromStdString(stream.str()), "std::ostream");
    EXPECT_EQ(stream.str(), "***7d");

    const std::string printed = ::testing::PrintToString(secret);
    expectNoSentinel(QString::fromStdString(printed), "PrintTo");
    EXPECT_EQ(printed, "***7d");
    expectNoSentinel(QString::fromStdString(::testing::PrintToString(std::optional<Secret>(secret))),
        "PrintTo of an optional");

    const QString message
        = Localizer::string(QStringLiteral("Key %1$@ was refused"), { secret.description() });
    expectNoSentinel(message, "a formatted message");
    EXPECT_TRUE(message == QStringLiteral("Key ***7d was refused"));
}

TEST(SecretTest, ComparesByValue)
{
    EXPECT_EQ(Secret(QStringLiteral("abcdefghijkl")), Secret(QStringLiteral("abcdefghijkl")));
    // Same masked form, different credentials.
    EXPECT_NE(Secret(QStringLiteral("000000000000kl")), Secret(QStringLiteral("111111111111kl")));
}

// --- references: literal and env: ------------------------------------------------------------------

const QString field = QStringLiteral("llm.api_key");

ConfigEnvironment environment()
{
    return {
        { QStringLiteral("OPENAI_KEY"), sentinelKey },
        { QStringLiteral("EMPTY_KEY"), QString() },
        { QStringLiteral("SPACED_KEY"), QStringLiteral(" spaced value ") },
    };
}

TEST(SecretReferenceTest, AbsentOrEmptyTextGivesNoSecret)
{
    EXPECT_EQ(resolveSecretReference(std::nullopt, field, environment()), std::nullopt);
    EXPECT_EQ(resolveSecretReference(QString(), field, environment()), std::nullopt);
}

TEST(SecretReferenceTest, LiteralTextIsTheKeyUntrimmed)
{
    EXPECT_EQ(resolveSecretReference(QStringLiteral(" sk-literal "), field, {}),
        Secret(QStringLiteral(" sk-literal ")));
    // Prefixes are case-sensitive: anything else is a literal key.
    EXPECT_EQ(resolveSecretReference(QStringLiteral("ENV:OPENAI_KEY"), field, environment()),
        Secret(QStringLiteral("ENV:OPENAI_KEY")));
    EXPECT_EQ(
        resolveSecretReference(QStringLiteral("File:/x"), field, {}), Secret(QStringLiteral("File:/x")));
}

TEST(SecretReferenceTest, EnvironmentNameIsTrimmedAndTheValueKeptAsStored)
{
    SentinelGuard guard;
    EXPECT_EQ(resolveSecretReference(QStringLiteral("env: \tOPENAI_KEY\t "), field, environment()),
        Secret(sentinelKey));
    EXPECT_EQ(resolveSecretReference(QStringLiteral("env:SPACED_KEY"), field, environment()),
        Secret(QStringLiteral(" spaced value ")));
}

struct MissingVariableCase {
    const char* name;
    QString text;
    QString variable;
};

class MissingVariableTest : public ::testing::TestWithParam<MissingVariableCase> { };

TEST_P(MissingVariableTest, FailsNamingTheVariableAndTheField)
{
    SentinelGuard guard;
    try {
        resolveSecretReference(GetParam().text, field, environment());
        FAIL() << "resolved";
    } catch (const ConfigError& error) {
        EXPECT_EQ(error, ConfigError::missingEnvironmentVariable(GetParam().variable, field));
        EXPECT_TRUE(error.message()
            == QStringLiteral(
                "Config: field \"llm.api_key\" refers to environment variable %1, which is not set or "
                "empty.")
                   .arg(GetParam().variable));
        EXPECT_STREQ(error.what(), error.message().toUtf8().constData());
        expectNoSentinel(error.message(), "the error message");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingVariableTest,
    ::testing::Values(
        MissingVariableCase { "unset", QStringLiteral("env: NOT_THERE "), QStringLiteral("NOT_THERE") },
        MissingVariableCase { "empty", QStringLiteral("env:EMPTY_KEY"), QStringLiteral("EMPTY_KEY") },
        MissingVariableCase { "noName", QStringLiteral("env: \t"), QString() },
        // Lookups are exact: a name in other letter case is another variable.
        MissingVariableCase { "otherCase", QStringLiteral("env:openai_key"), QStringLiteral("openai_key") }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretReferenceTest, AnEmptyEnvironmentResolvesNoReference)
{
    EXPECT_THROW(resolveSecretReference(QStringLiteral("env:OPENAI_KEY"), field, {}), ConfigError);
}

// --- references: file: ---------------------------------------------------------------------------

class SecretFileTest : public test::TempDirTest {
protected:
    void writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    static QString reasonOf(const QString& text)
    {
        try {
            resolveSecretReference(text, field, {});
        } catch (const ConfigError& error) {
            EXPECT_EQ(error.kind(), ConfigError::Kind::invalid);
            EXPECT_TRUE(error.field() == field);
            expectNoSentinel(error.message(), "the error message");
            return error.reason();
        }
        ADD_FAILURE() << "resolved";
        return {};
    }

    SentinelGuard guard;
};

TEST_F(SecretFileTest, KeyFileIsTrimmedOfWhiteSpaceAndLineBreaks)
{
    writeFile(QStringLiteral("key.txt"), " \t" + sentinelKey.toUtf8() + "\r\n\n");
    EXPECT_EQ(
        resolveSecretReference(QStringLiteral("file: ") + path(QStringLiteral("key.txt")) + u'\t', field, {}),
        Secret(sentinelKey));
}

TEST_F(SecretFileTest, MalformedUtf8BecomesReplacementCharacters)
{
    writeFile(QStringLiteral("key.txt"), QByteArray("sk-\xff\xfe-key\n"));
    const auto secret
        = resolveSecretReference(QStringLiteral("file:") + path(QStringLiteral("key.txt")), field, {});
    ASSERT_TRUE(secret.has_value());
    EXPECT_TRUE(secret->value().startsWith(QStringLiteral("sk-\uFFFD")));
    EXPECT_TRUE(secret->value().endsWith(QStringLiteral("-key")));
}

TEST_F(SecretFileTest, TildeAndRelativePathsAreExpanded)
{
    writeFile(QStringLiteral("key.txt"), sentinelKey.toUtf8());

    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", path().toUtf8());
    const auto fromHome = resolveSecretReference(QStringLiteral("file:~/key.txt"), field, {});
    qputenv("HOME", savedHome);
    EXPECT_EQ(fromHome, Secret(sentinelKey));

    const QString savedDirectory = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(path()));
    const auto fromWorkingDirectory = resolveSecretReference(QStringLiteral("file:key.txt"), field, {});
    QDir::setCurrent(savedDirectory);
    EXPECT_EQ(fromWorkingDirectory, Secret(sentinelKey));
}

TEST_F(SecretFileTest, ReportsWhatIsWrongWithTheReference)
{
    EXPECT_TRUE(reasonOf(QStringLiteral("file:")) == QStringLiteral("no path after file:"));
    EXPECT_TRUE(reasonOf(QStringLiteral("file: \t ")) == QStringLiteral("no path after file:"));

    const QString missing = path(QStringLiteral("missing.key"));
    EXPECT_TRUE(reasonOf(QStringLiteral("file:") + missing)
        == QStringLiteral("key file not found or unavailable: ") + missing);
    // A folder cannot be read as a key file.
    EXPECT_TRUE(reasonOf(QStringLiteral("file:") + path())
        == QStringLiteral("key file not found or unavailable: ") + path());

    writeFile(QStringLiteral("blank.key"), " \n\t\r\n ");
    const QString blank = path(QStringLiteral("blank.key"));
    EXPECT_TRUE(reasonOf(QStringLiteral("file:") + blank) == QStringLiteral("key file is empty: ") + blank);
}

TEST_F(SecretFileTest, MessagesShowTheExpandedPath)
{
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", path().toUtf8());
    std::optional<ConfigError> failure;
    try {
        resolveSecretReference(QStringLiteral("file:~/nope.key"), field, {});
    } catch (const ConfigError& error) {
        failure = error;
    }
    qputenv("HOME", savedHome);
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->message()
        == QStringLiteral("Configuration: field \"llm.api_key\" - key file not found or unavailable: ")
            + path(QStringLiteral("nope.key")));
}

} // namespace
} // namespace tessary
