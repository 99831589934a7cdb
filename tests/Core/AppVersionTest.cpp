/*
 * Covers reading version strings, ordering them, and choosing the version the program reports.
 * Parsing yields three numbers or nothing, and the ordering cases show how missing pieces,
 * suffixes and unreadable text affect a comparison. The choice of the reported version is tested
 * through a helper that takes its inputs as arguments, so the tests need not change the
 * application's global version.
 */
#include "Core/AppVersion.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tessary;

namespace {

using Triple = AppVersion::Triple;

// name is separate from text because gtest allows just letters, digits and underscores in
// generated test names, which rules out strings like 1.2.3.
struct ParseCase {
    const char* name;
    QString text;
    std::optional<Triple> triple;
};

class AppVersionParse : public testing::TestWithParam<ParseCase> { };

TEST_P(AppVersionParse, GivesThreeNumbersOrNone) { EXPECT_EQ(AppVersion::parse(GetParam().text), GetParam().triple); }

// Missing pieces become 0, so 1.10 gives 1, 10, 0. A suffix from - or + is dropped as a whole: in
// 1.2.3-beta.1 the point after beta does not make a fourth piece. In 1.+2 the same cut leaves 1.
// with an empty piece, which is refused. A piece may have six digits but not seven. Unicode
// classes U+0663 as a digit, so that case demands an ASCII check.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppVersionParse,
    testing::Values(ParseCase { "Full", "1.2.3", Triple { 1, 2, 3 } },
                    ParseCase { "TwoPieces", "1.10", Triple { 1, 10, 0 } },
                    ParseCase { "OnePiece", "7", Triple { 7, 0, 0 } },
                    ParseCase { "LeadingV", "v2.0.1", Triple { 2, 0, 1 } },
                    ParseCase { "Trimmed", " \t1.2\t ", Triple { 1, 2, 0 } },
                    ParseCase { "PreRelease", "1.2.3-beta.1", Triple { 1, 2, 3 } },
                    ParseCase { "Build", "1.2+45", Triple { 1, 2, 0 } },
                    ParseCase { "SixDigits", "999999.0.0", Triple { 999999, 0, 0 } },
                    ParseCase { "LeadingZeros", "01.002", Triple { 1, 2, 0 } },
                    ParseCase { "SevenDigits", "1234567", std::nullopt },
                    ParseCase { "CapitalV", "V1.2", std::nullopt },
                    ParseCase { "TwoVs", "vv1.2", std::nullopt },
                    ParseCase { "Letters", "1.x.3", std::nullopt },
                    ParseCase { "EmptyPiece", "1..2", std::nullopt },
                    ParseCase { "TrailingPoint", "1.2.", std::nullopt },
                    ParseCase { "FourPieces", "1.2.3.4", std::nullopt },
                    ParseCase { "Empty", "", std::nullopt },
                    ParseCase { "OnlyV", "v", std::nullopt },
                    ParseCase { "OnlySuffix", "-beta", std::nullopt },
                    ParseCase { "InnerSpace", "1. 2", std::nullopt },
                    ParseCase { "SignedPiece", "1.+2", std::nullopt },
                    ParseCase { "NonAsciiDigit", QStringLiteral("1.\u0663"), std::nullopt }),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct LessCase {
    const char* name;
    QString lhs;
    QString rhs;
    bool less;
};

class AppVersionIsLess : public testing::TestWithParam<LessCase> { };

TEST_P(AppVersionIsLess, ComparesFromTheLeft)
{
    EXPECT_EQ(AppVersion::isLess(GetParam().lhs, GetParam().rhs), GetParam().less);
}

// In 1.9.9 against 1.10 the second pieces decide, 9 below 10, although as text the order would be
// reversed. If either side cannot be parsed the answer is false, so false in both directions does
// not prove equality. The refused strings are paired with values that would give true under a
// lenient parser, for example 1..2 against 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppVersionIsLess,
    testing::Values(LessCase { "NumericNotTextual", "1.9.9", "1.10", true },
                    LessCase { "NotTheOtherWay", "1.10", "1.9.9", false },
                    LessCase { "PaddedEqual", "1.2", "1.2.0", false },
                    LessCase { "PaddedEqualReversed", "1.2.0", "1.2", false },
                    LessCase { "LeadingVOnTheRight", "2.0", "v2.0.1", true },
                    LessCase { "SuffixDropped", "1.2.3-beta", "1.2.3", false },
                    LessCase { "MajorDecides", "1.99.99", "2", true },
                    LessCase { "PatchDecides", "3.4.5", "3.4.6", true },
                    LessCase { "LeftUnparseable", "abc", "1.0", false },
                    LessCase { "RightUnparseable", "1.0", "abc", false },
                    LessCase { "EmptyPiece", "1..2", "9", false },
                    LessCase { "FourPieces", "1.2.3.4", "9", false },
                    LessCase { "CapitalV", "V1.0", "2.0", false },
                    LessCase { "SevenDigits", "1.0", "1000000", false },
                    LessCase { "BothUnparseable", "", "", false }),
    [](const testing::TestParamInfo<LessCase>& info) { return std::string(info.param.name); });

// STREQ compares the characters; a plain EQ on C strings would compare addresses.
TEST(AppVersionHeader, IsTheFixedName) { EXPECT_STREQ(AppVersion::headerName, "X-App-Version"); }

struct ResolveCase {
    const char* name;
    QString applicationVersion;
    const char* compiled;
    QString expected;
};

class AppVersionResolve : public testing::TestWithParam<ResolveCase> { };

TEST_P(AppVersionResolve, PrefersTheApplicationThenTheBuild)
{
    EXPECT_EQ(AppVersion::detail::resolveCurrent(GetParam().applicationVersion, GetParam().compiled), GetParam().expected);
}

// A non-empty application version wins over the compiled one. A null compiled version is accepted
// and treated like an empty one, ending in 0.0.0.
INSTANTIATE_TEST_SUITE_P(Cases, AppVersionResolve,
                         testing::Values(ResolveCase { "Application", "2.3.4", "1.0.0", "2.3.4" },
                                         ResolveCase { "Compiled", "", "1.0.0", "1.0.0" },
                                         ResolveCase { "EmptyCompiled", "", "", "0.0.0" },
                                         ResolveCase { "NoCompiled", "", nullptr, "0.0.0" }),
                         [](const testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

TEST(AppVersionCurrent, IsTheBuildVersionAndTheSameEverywhere)
{
    const QString version = AppVersion::current();
    // The test runner sets no application version, so this is the project version compiled in.
    EXPECT_NE(version, "0.0.0");
    EXPECT_TRUE(AppVersion::parse(version));
    QString fromWorker;
    // The lambda writes to a local by reference, so join() must come before the comparison: it
    // makes the write visible and keeps the thread from outliving the variable.
    std::thread worker([&] { fromWorker = AppVersion::current(); });
    worker.join();
    EXPECT_EQ(fromWorker, version);
}

} // namespace
