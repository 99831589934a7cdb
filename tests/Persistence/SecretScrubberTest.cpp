#include "Persistence/SecretScrubber.h"

#include <gtest/gtest.h>

using namespace tessary;

TEST(SecretScrubber, KeepsLongEnoughSecretsLongestFirst)
{
    const SecretScrubber s({ QStringLiteral("abc"), QStringLiteral("abcd"), QString(), QStringLiteral("12345678") });
    EXPECT_EQ(s.knownSecrets(), (QStringList { QStringLiteral("12345678"), QStringLiteral("abcd") }));
    EXPECT_EQ(SecretScrubber({ QStringLiteral("the") }).scrub(QStringLiteral("the cat")), QStringLiteral("the cat"));
}

TEST(SecretScrubber, LongerSecretContainingShorterIsMaskedWhole)
{
    const SecretScrubber s({ QStringLiteral("key1"), QStringLiteral("key1-extended") });
    EXPECT_EQ(s.scrub(QStringLiteral("a key1-extended b key1 c")), QStringLiteral("a *** b *** c"));
}

struct ScrubCase {
    const char* name;
    QString input;
    QString expected;
};

class SecretScrubberRules : public ::testing::TestWithParam<ScrubCase> { };

TEST_P(SecretScrubberRules, Masks)
{
    const SecretScrubber scrubber({ QStringLiteral("my-configured-key") });
    EXPECT_EQ(scrubber.scrub(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretScrubberRules,
    ::testing::Values(
        ScrubCase { "NoCredentials", QStringLiteral("Tell me about your last project."),
                    QStringLiteral("Tell me about your last project.") },
        ScrubCase { "KnownSecret", QStringLiteral("key my-configured-key!"), QStringLiteral("key ***!") },
        ScrubCase { "BearerUpperCaseAtBrace", QStringLiteral("{BEARER abc.def-ghi}"), QStringLiteral("{BEARER ***}") },
        ScrubCase { "BearerExtraSpaces", QStringLiteral("bearer    tok123, next"), QStringLiteral("bearer ***, next") },
        ScrubCase { "BasicPlainWordStays", QStringLiteral("Basic knowledge matters"), QStringLiteral("Basic knowledge matters") },
        ScrubCase { "BasicBase64", QStringLiteral("Basic dXNlcjpwYXNz= ok"), QStringLiteral("Basic *** ok") },
        ScrubCase { "JSONApiKey", QStringLiteral(R"({"api_key": "abc123"})"), QStringLiteral(R"({"api_key": "***"})") },
        ScrubCase { "AuthorizationHeader", QStringLiteral("Authorization: Bearer abc123"), QStringLiteral("Authorization: ***") },
        ScrubCase { "PasswordAssignment", QStringLiteral("password=hunter2&x=1"), QStringLiteral("password=***&x=1") },
        ScrubCase { "MentionOfSecretStays", QStringLiteral("It is no secret that I like C++"),
                    QStringLiteral("It is no secret that I like C++") },
        ScrubCase { "ProviderKey", QStringLiteral("use sk-proj_ABCdef123456 now"), QStringLiteral("use *** now") },
        ScrubCase { "ProviderKeyAfterPunctuation", QStringLiteral("(sk-ABCDEFGH1)"), QStringLiteral("(***)") },
        ScrubCase { "PrefixInsideAWordStays", QStringLiteral("a risk-management approach"),
                    QStringLiteral("a risk-management approach") },
        ScrubCase { "PrefixAfterDigitStays", QStringLiteral("x9sk-abcdefghij"), QStringLiteral("x9sk-abcdefghij") },
        ScrubCase { "URLCredentials", QStringLiteral("wss://user:pa55@stt.example.com/v1/listen?model=nova#x"),
                    QStringLiteral("wss://***@stt.example.com/v1/listen?model=nova#x") }),
    [](const auto& info) { return std::string(info.param.name); });
