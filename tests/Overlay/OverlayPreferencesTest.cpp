/*
 * Checks how OverlayPreferences reads an opacity, three on/off flags and a frame from a
 * UserDefaults store, and how its setters write two of the flags and the frame back. The fixture
 * opens a store over a JSON file in a temporary folder. The parameterised cases put a raw value
 * under a key, build an OverlayPreferences over the store and compare what it returns; the other
 * tests go through the setters and then look at the file. Stored values of the wrong type or shape
 * must read as if nothing were stored, while an opacity outside its range is pulled to the nearest
 * bound.
 */
#include "Overlay/OverlayPreferences.h"

#include "Localization/UserDefaults.h"
#include "RectPrinting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>

#include <limits>
#include <memory>
#include <string>

namespace tessary {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A store over a file of the test's folder, and fresh copies of that file: a copy was never cached by
// this process, so what it reads is what the file holds.
class PreferencesStore : public test::TempDirTest {
protected:
    void SetUp() override
    {
        // The base set-up runs before path() is first used on the next line.
        TempDirTest::SetUp();
        defaults = std::make_unique<UserDefaults>(path("preferences.json"));
        defaults->setValue("unrelated", true); // the file exists even when a case stores nothing
    }

    // The result is a snapshot: later writes to `defaults` do not reach it, so a test that writes
    // again has to take another copy.
    std::unique_ptr<UserDefaults> copyOfFile()
    {
        // QFile::copy refuses to overwrite an existing file, so the counter gives each copy within
        // a test its own name.
        const QString copy = path(QStringLiteral("copy-%1.json").arg(++copies));
        EXPECT_TRUE(QFile::copy(defaults->filePath(), copy));
        return std::make_unique<UserDefaults>(copy);
    }

    // Text that does not parse yields an empty object, so a broken file shows up in the callers as
    // missing keys rather than as an error here.
    QJsonObject fileAsJson() const
    {
        QFile f(defaults->filePath());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    std::unique_ptr<UserDefaults> defaults;
    int copies = 0;
};

// --- opacity ---

struct OpacityCase {
    // Also becomes the suffix of the generated test name, so it must be unique within the suite
    // and hold no spaces or punctuation.
    const char* name;
    QVariant stored; // invalid: nothing stored
    double expected;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const OpacityCase& c, std::ostream* out)
{
    *out << c.name;
}

class OverlayPreferencesOpacity : public PreferencesStore,
                                  public ::testing::WithParamInterface<OpacityCase> { };

TEST_P(OverlayPreferencesOpacity, ReadsClampedWithAFallback)
{
    const OpacityCase& c = GetParam();
    // The "Absent" case carries an invalid QVariant, so the key is never written and the fallback
    // is what gets read.
    if (c.stored.isValid())
        defaults->setValue(OverlayPreferences::opacityKey, c.stored);

    EXPECT_DOUBLE_EQ(OverlayPreferences({}, *defaults).opacity(), c.expected) << "in memory";
    // A non-finite number is only in this process's cache; the file holds null, which reads the same.
    const auto copy = copyOfFile();
    EXPECT_DOUBLE_EQ(OverlayPreferences({}, *copy).opacity(), c.expected) << "from the file";
}

// The range is 0.3 to 1.0 and the fallback 0.9. A finite number outside the range is clamped, so
// 0.1 reads as 0.3 and 1.7 as 1.0, but an infinity falls back to 0.9 instead of going to a bound.
// The text "0.5" and the Boolean true would convert to numbers through QVariant, yet they must
// give 0.9 too.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayPreferencesOpacity,
    ::testing::Values(OpacityCase { "Absent", {}, 0.9 }, OpacityCase { "InRange", 0.5, 0.5 },
        OpacityCase { "BelowTheRange", 0.1, 0.3 }, OpacityCase { "AboveTheRange", 1.7, 1.0 },
        OpacityCase { "Negative", -2.0, 0.3 }, OpacityCase { "WholeNumber", 1, 1.0 },
        OpacityCase { "LowerBound", 0.3, 0.3 }, OpacityCase { "NaN", nan, 0.9 },
        OpacityCase { "Infinity", inf, 0.9 }, OpacityCase { "MinusInfinity", -inf, 0.9 },
        OpacityCase { "Null", QVariant::fromValue(nullptr), 0.9 },
        OpacityCase { "Text", QStringLiteral("0.5"), 0.9 }, OpacityCase { "Boolean", true, 0.9 }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the Boolean keys ---

struct FlagCase {
    const char* name;
    QVariant stored;
    // Empty means the stored value has no say and the fallback applies.
    std::optional<bool> counts; // what the stored value says, when it is a Boolean
};

void PrintTo(const FlagCase& c, std::ostream* out)
{
    *out << c.name;
}

class OverlayPreferencesFlags : public PreferencesStore, public ::testing::WithParamInterface<FlagCase> { };

TEST_P(OverlayPreferencesFlags, CountOnlyWhenBoolean)
{
    const FlagCase& c = GetParam();
    // One key at a time gets the stored value while the other two stay absent, which also catches
    // a getter that reads a neighbour's key.
    for (const QString& key : { OverlayPreferences::alwaysOnTopKey,
             OverlayPreferences::hideFromScreenShareKey, OverlayPreferences::borderedKey }) {
        // The store outlives the loop pass, so the value left by the previous key has to go first.
        defaults->remove(OverlayPreferences::alwaysOnTopKey);
        defaults->remove(OverlayPreferences::hideFromScreenShareKey);
        defaults->remove(OverlayPreferences::borderedKey);
        if (c.stored.isValid())
            defaults->setValue(key, c.stored);
        // Both configured values are needed: with a single one, a getter that converted the text
        // "false" or the number 0 to false could agree with the fallback by chance.
        for (const bool configured : { true, false }) {
            SCOPED_TRACE(key.toStdString() + (configured ? ", configured on" : ", configured off"));
            const OverlayPreferences preferences({ configured, configured }, *defaults);
            // Only the getter of the key under test may follow the stored value. With true stored
            // under borderedKey and the configuration off, isBordered() gives true and the other
            // two give false.
            const auto expect = [&](const QString& which, bool fallback) {
                return which == key ? c.counts.value_or(fallback) : fallback;
            };
            EXPECT_EQ(preferences.alwaysOnTop(), expect(OverlayPreferences::alwaysOnTopKey, configured));
            EXPECT_EQ(preferences.hideFromScreenShare(),
                expect(OverlayPreferences::hideFromScreenShareKey, configured));
            // The configuration has no border setting: off unless stored.
            EXPECT_EQ(preferences.isBordered(), expect(OverlayPreferences::borderedKey, false));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayPreferencesFlags,
    ::testing::Values(FlagCase { "Absent", {}, std::nullopt }, FlagCase { "True", true, true },
        FlagCase { "False", false, false }, FlagCase { "Text", QStringLiteral("false"), std::nullopt },
        FlagCase { "TextTrue", QStringLiteral("true"), std::nullopt }, FlagCase { "Zero", 0, std::nullopt },
        FlagCase { "One", 1, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesStore, TheTwoPanelSettingsAreStoredAsBooleans)
{
    // Both flags are configured on, so a false read below can only come from what the setters
    // stored.
    OverlayPreferences preferences({ true, true }, *defaults);
    preferences.setAlwaysOnTop(false);
    preferences.setHideFromScreenShare(false);
    EXPECT_FALSE(preferences.alwaysOnTop());
    EXPECT_FALSE(preferences.hideFromScreenShare());

    const QJsonObject file = fileAsJson();
    // The literal key pins the name used on disk, which the constants alone would not. A missing
    // key gives an undefined QJsonValue, which differs from false, so this also proves that the
    // key was written.
    EXPECT_EQ(file.value("overlay.always_on_top"), QJsonValue(false));
    EXPECT_EQ(file.value("overlay.hide_from_screen_share"), QJsonValue(false));
    const auto copy = copyOfFile();
    EXPECT_FALSE(OverlayPreferences({ true, true }, *copy).alwaysOnTop());
}

// --- the frame ---

struct FrameReadCase {
    const char* name;
    QVariant stored;
    std::optional<QRectF> expected;
};

void PrintTo(const FrameReadCase& c, std::ostream* out)
{
    *out << c.name;
}

class OverlayPreferencesFrameRead : public PreferencesStore,
                                    public ::testing::WithParamInterface<FrameReadCase> { };

TEST_P(OverlayPreferencesFrameRead, OnlyFourNumbersFormingAFrameCount)
{
    const FrameReadCase& c = GetParam();
    // "Absent" is passed on here as an invalid QVariant rather than skipped, and has to read as no
    // frame as well.
    defaults->setValue(OverlayPreferences::frameKey, c.stored);
    const auto copy = copyOfFile();
    // The type of a number can differ between the two stores, because JSON does not keep int and
    // double apart as QVariant does; both must lead to the same frame.
    for (UserDefaults* store : { defaults.get(), copy.get() }) {
        SCOPED_TRACE(store == copy.get() ? "from the file" : "in memory");
        EXPECT_EQ(OverlayPreferences({}, *store).frame(), c.expected);
    }
}

// The list order is x, y, width, height. Whole numbers and fractions both count, but one element
// of another type rejects the entire list: "12" and true would convert to 12 and 1, and are
// refused all the same. So are a list of three or five elements and a width or height that is not
// above zero.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayPreferencesFrameRead,
    ::testing::Values(
        FrameReadCase { "Doubles", QVariantList { 10.0, 20.0, 400.0, 300.0 }, QRectF(10, 20, 400, 300) },
        FrameReadCase { "Integers", QVariantList { 10, 20, 400, 300 }, QRectF(10, 20, 400, 300) },
        FrameReadCase {
            "Fractions", QVariantList { -10.5, 20.25, 400, 300.75 }, QRectF(-10.5, 20.25, 400, 300.75) },
        FrameReadCase { "ThreeNumbers", QVariantList { 10, 20, 400 }, std::nullopt },
        FrameReadCase { "FiveNumbers", QVariantList { 10, 20, 400, 300, 1 }, std::nullopt },
        FrameReadCase { "FourTexts", QVariantList { "12", "20", "400", "300" }, std::nullopt },
        FrameReadCase { "OneText", QVariantList { "12", 20, 400, 300 }, std::nullopt },
        FrameReadCase { "ABoolean", QVariantList { true, 20, 400, 300 }, std::nullopt },
        FrameReadCase { "ANull", QVariantList { QVariant::fromValue(nullptr), 20, 400, 300 }, std::nullopt },
        FrameReadCase { "ZeroWidth", QVariantList { 10, 20, 0, 300 }, std::nullopt },
        FrameReadCase { "NegativeHeight", QVariantList { 10, 20, 400, -300 }, std::nullopt },
        FrameReadCase { "Text", QStringLiteral("10 20 400 300"), std::nullopt },
        FrameReadCase { "Map", QVariantMap { { "x", 10 }, { "y", 20 }, { "width", 400 }, { "height", 300 } },
            std::nullopt },
        FrameReadCase { "Absent", QVariant(), std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesStore, AWrittenFrameReadsBackEqualFromTheFile)
{
    OverlayPreferences preferences({}, *defaults);
    // These fractions are exact in binary, so a round trip through the file can be compared for
    // equality. The second frame also covers a negative x.
    for (const QRectF frame : { QRectF(100, 500, 400, 300), QRectF(-1919.5, 0.25, 360.75, 600.125) }) {
        SCOPED_TRACE(::testing::PrintToString(frame));
        preferences.setFrame(frame);
        EXPECT_EQ(preferences.frame(), frame);
        const QJsonArray stored = fileAsJson().value("overlay.frame").toArray();
        ASSERT_EQ(stored.size(), 4);
        // Index 2 has to be the width, not the right edge: 400 for the first frame, where the edge
        // would be 500.
        EXPECT_EQ(stored.at(2).toDouble(), frame.width());
        const auto copy = copyOfFile();
        EXPECT_EQ(OverlayPreferences({}, *copy).frame(), frame);
    }
}

TEST_F(PreferencesStore, AnUnusableFrameKeepsTheStoredOne)
{
    OverlayPreferences preferences({}, *defaults);
    const QRectF kept(100, 500, 400, 300);
    preferences.setFrame(kept);
    // In turn a negative height, a zero width, a NaN position and an infinite width.
    for (const QRectF unusable : { QRectF(100, 500, 400, -300), QRectF(100, 500, 0, 300),
             QRectF(nan, 0, 1, 1), QRectF(0, 0, inf, 300) }) {
        SCOPED_TRACE(::testing::PrintToString(unusable));
        preferences.setFrame(unusable);
        // An unusable frame leaves the earlier one in place; it neither replaces it nor clears it,
        // unlike std::nullopt in the next test.
        EXPECT_EQ(preferences.frame(), kept);
        const auto copy = copyOfFile();
        EXPECT_EQ(OverlayPreferences({}, *copy).frame(), kept);
    }
}

TEST_F(PreferencesStore, WritingNoFrameRemovesTheKey)
{
    OverlayPreferences preferences({}, *defaults);
    preferences.setFrame(QRectF(100, 500, 400, 300));
    preferences.setFrame(std::nullopt);
    EXPECT_EQ(preferences.frame(), std::nullopt);
    // A leftover value that forms no frame would also read as std::nullopt, so the absence of the
    // key is checked separately, in the store and in the file.
    EXPECT_FALSE(defaults->contains(OverlayPreferences::frameKey));
    EXPECT_FALSE(fileAsJson().contains("overlay.frame"));
}

} // namespace
} // namespace tessary
