/*
 * Pins down how Localizer fills placeholders in a key and how it picks a plural form. Compile-time
 * checks fix which types may become an argument; tables of cases then compare the formatted text
 * with the expected one. Two paths matter: with arguments the key is parsed and "%%" becomes "%",
 * without arguments it comes back unparsed. Plural forms take the parsing path, with the count as
 * their argument.
 */
#include "Localization/Localizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

namespace tessary {
namespace {

// A true/false must never print as 1/0, nor a character as its code.
static_assert(!std::is_constructible_v<LocalizerArgument, bool>);
static_assert(!std::is_convertible_v<bool, LocalizerArgument>);
static_assert(!std::is_constructible_v<LocalizerArgument, char>);
// The conversions must be implicit, since the braced lists in the cases below, such as {12000} or
// {"a", "b"}, rely on them.
static_assert(std::is_convertible_v<int, LocalizerArgument>);
static_assert(std::is_convertible_v<quint64, LocalizerArgument>);
static_assert(std::is_convertible_v<const char*, LocalizerArgument>);
static_assert(std::is_convertible_v<QString, LocalizerArgument>);

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores.
struct FormatCase {
    const char* name;
    QString key;
    QList<LocalizerArgument> args;
    QString expected;
};

// Found by GoogleTest through the type's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class LocalizerFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LocalizerFormat, Formats)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(Localizer::string(c.key, c.args), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalizerFormat, ::testing::Values(
    FormatCase{"OneText", "Request error: %1$@", {"connection refused"}, "Request error: connection refused"},
    FormatCase{"ThreeInOrder",
        "Core Audio: the output device or tap is unavailable (%1$@, step %2$@). %3$@",
        {"busy", "create tap", "Try again."},
        "Core Audio: the output device or tap is unavailable (busy, step create tap). Try again."},
    FormatCase{"NegativeInteger", "%1$@", {-5}, "-5"},
    FormatCase{"NoGrouping", "%1$@ ms", {12000}, "12000 ms"},
    FormatCase{"Int64Extremes", "%1$@ %2$@",
        {std::numeric_limits<qint64>::min(), std::numeric_limits<quint64>::max()},
        "-9223372036854775808 18446744073709551615"},
    FormatCase{"AnyOrderAndReuse", "%2$@, %1$@, %2$@", {"a", "b"}, "b, a, b"},
    FormatCase{"UnnumberedTakesNext", "%@ and %@", {"a", "b"}, "a and b"},
    FormatCase{"DoublePercentWithArgs", "100%% of %1$@", {"x"}, "100% of x"},
    FormatCase{"LonePercentStays", "50% off %1$@ 100%", {"x"}, "50% off x 100%"},
    FormatCase{"OtherConversionsStay", "%d %s %1$d %1$@", {"x"}, "%d %s %1$d x"},
    // Arguments are inserted once and never read as format text.
    FormatCase{"ArgumentPlaceholderStaysLiteral", "%1$@ / %2$@", {"say %2$@", "x"}, "say %2$@ / x"},
    FormatCase{"ArgumentPercentsStayLiteral", "[%1$@]", {"%% %@ %1$@"}, "[%% %@ %1$@]"},
    // Past the arguments a placeholder is kept as written.
    FormatCase{"MissingNumberedStays", "%1$@ %2$@", {"a"}, "a %2$@"},
    FormatCase{"MissingUnnumberedStays", "%@ %@", {"a"}, "a %@"},
    FormatCase{"ZeroStays", "%0$@ %1$@", {"a"}, "%0$@ a"},
    FormatCase{"HugeNumberStays", "%99999999999999999999999$@ %1$@", {"a"}, "%99999999999999999999999$@ a"},
    FormatCase{"IncompletePlaceholderStays", "%1$ %1 %1$@", {"a"}, "%1$ %1 a"},
    FormatCase{"NonAsciiTextKept", "Привет, %1$@ — %2$@", {"мир", QString::fromUtf8("日本語")},
        QString::fromUtf8("Привет, мир — 日本語")}
), [](const auto& info) { return std::string(info.param.name); });

// With no arguments the key is returned exactly as written, "%%" included.
TEST(LocalizerNoArguments, KeyComesBackUntouched)
{
    // The null string takes part as well: it has to compare equal to what comes back.
    for (const QString& key : {QString("Stopped"), QString("Request error: %1$@"), QString("100%% of %@"),
                              QString()}) {
        EXPECT_EQ(Localizer::string(key), key);
        EXPECT_EQ(Localizer::string(key, {}), key);
        EXPECT_EQ(Localizer::tr(key), key);
    }
}

TEST(LocalizerTr, PassesMixedArgumentsInOrder)
{
    const QString name = "deck.pdf";
    // A variable of a type narrower than int, to show that it is taken as a number and printed as
    // 3.
    unsigned short pages = 3;
    EXPECT_EQ(Localizer::tr("%1$@ has %2$@ pages (%3$@)", name, pages, "ok"), "deck.pdf has 3 pages (ok)");
}

struct PluralCase {
    qint64 count;
    QString expected;
};

class LocalizerPlural : public ::testing::TestWithParam<PluralCase> {};

TEST_P(LocalizerPlural, PicksFormAndShowsSignedCount)
{
    // The count itself is the first argument, so "%1$@" shows it with its sign.
    EXPECT_EQ(Localizer::plural(GetParam().count, "%1$@ file", "%1$@ files"), GetParam().expected);
}

// Only 1 and -1 take the first form; 21 does not, as some languages would have it. The smallest
// qint64 has no positive counterpart, so a form chosen by negating the count would overflow on it.
INSTANTIATE_TEST_SUITE_P(Counts, LocalizerPlural, ::testing::Values(
    PluralCase{1, "1 file"},
    PluralCase{-1, "-1 file"},
    PluralCase{0, "0 files"},
    PluralCase{2, "2 files"},
    PluralCase{-2, "-2 files"},
    PluralCase{21, "21 files"},
    PluralCase{std::numeric_limits<qint64>::min(), "-9223372036854775808 files"}));

TEST(LocalizerPluralText, FormWithoutPlaceholderIsReturnedAsIs)
{
    EXPECT_EQ(Localizer::plural(1, "one file", "many files"), "one file");
    // The count is passed even when the form does not show it, so the text is still parsed and
    // "100%%" becomes "100%". The same text given to string() without arguments would keep both
    // signs.
    EXPECT_EQ(Localizer::plural(5, "one file", "100%% of files"), "100% of files");
}

} // namespace
} // namespace tessary
