/*
 * Checks how the interview language is loaded, shown, stored and published, with LanguageSettings
 * running over a UserDefaults store on a JSON file in a temporary folder. A typical test puts a
 * raw value in the store, builds settings on it, then compares the getters, the stored text and an
 * ordered log of signals. The order matters: settings take their published values from the store
 * at construction, so a value stored later does not change them. The last test leaves the
 * fixture's store aside and uses the process-wide instance under a redirected config folder.
 */
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "LanguagePrinting.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <memory>
#include <string>
#include <vector>

namespace tessary {
namespace {

using L = InterviewLanguage;

class LanguageSettingsTest : public test::TempDirTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before storeFile() asks it for a path.
        TempDirTest::SetUp();
        defaults = std::make_unique<UserDefaults>(storeFile());
    }

    QString storeFile() const { return path("preferences.json"); }

    // Every publication in order; "will" marks objectWillChange with the values it still saw.
    void record(LanguageSettings& settings)
    {
        // Each lambda holds its own share of the log, so the log stays valid when `logs` grows and
        // moves its elements. Capturing `settings` by reference works because it is also the
        // sender: the connections end with it.
        auto log = std::make_shared<std::vector<std::string>>();
        logs.push_back(log);
        QObject::connect(&settings, &LanguageSettings::objectWillChange, [log, &settings] {
            log->push_back("will:" + rawValue(settings.interviewLanguage()).toStdString() + "/"
                + (settings.needsInterviewLanguageChoice() ? "true" : "false"));
        });
        QObject::connect(&settings, &LanguageSettings::interviewLanguageChanged, [log](InterviewLanguage l) {
            log->push_back("language:" + rawValue(l).toStdString());
        });
        QObject::connect(&settings, &LanguageSettings::needsInterviewLanguageChoiceChanged, [log](bool needs) {
            log->push_back(std::string("needs:") + (needs ? "true" : "false"));
        });
    }
    // The index follows the order of record() calls. With no record() call before it, at() throws
    // instead of returning an empty log.
    const std::vector<std::string>& events(std::size_t i = 0) const { return *logs.at(i); }

    // Settings made inside a test body are destroyed before this member, so the store outlives
    // them.
    std::unique_ptr<UserDefaults> defaults;
    std::vector<std::shared_ptr<std::vector<std::string>>> logs;
};

TEST_F(LanguageSettingsTest, StoredChoiceWins)
{
    defaults->setValue(LanguageSettings::interviewKey, "ru");
    LanguageSettings settings(*defaults);
    EXPECT_EQ(settings.interviewLanguage(), L::ru);
    EXPECT_FALSE(settings.needsInterviewLanguageChoice());
    EXPECT_TRUE(settings.hasExplicitInterviewLanguage());
}

TEST_F(LanguageSettingsTest, NothingStoredStartsAtEnglishAndNeedsAChoice)
{
    LanguageSettings settings(*defaults);
    EXPECT_EQ(settings.interviewLanguage(), L::en);
    EXPECT_TRUE(settings.needsInterviewLanguageChoice());
    EXPECT_FALSE(settings.hasExplicitInterviewLanguage());
    EXPECT_EQ(LanguageSettings::interviewKey, "interviewLanguage");
}

class LanguageSettingsInvalidStored
    : public LanguageSettingsTest
    , public ::testing::WithParamInterface<QVariant> {};

// Only one of the exact codes counts; nothing is lower-cased, cut or converted.
TEST_P(LanguageSettingsInvalidStored, CountsAsNoChoice)
{
    defaults->setValue(LanguageSettings::interviewKey, GetParam());
    LanguageSettings settings(*defaults);
    EXPECT_EQ(settings.interviewLanguage(), L::en);
    EXPECT_TRUE(settings.needsInterviewLanguageChoice());
    EXPECT_FALSE(settings.hasExplicitInterviewLanguage());

    // The rejected value is still in the store here, yet it does not block a shown default: en
    // gives way to de.
    settings.showDefaultInterviewLanguage(L::de);
    EXPECT_EQ(settings.interviewLanguage(), L::de);
}

// Near misses in case, region suffix, spacing and spelling, then values of other types. The list
// and the map both contain a valid "ru", which must not be dug out of them.
INSTANTIATE_TEST_SUITE_P(Values, LanguageSettingsInvalidStored, ::testing::Values(
    QVariant("RU"), QVariant("ru-RU"), QVariant("ru_RU"), QVariant(" ru"), QVariant("Russian"), QVariant(""),
    QVariant("xx"), QVariant(7), QVariant(true), QVariant(QVariantList{"ru"}), QVariant(QVariantMap{{"ru", "ru"}})));

TEST_F(LanguageSettingsTest, ShownDefaultIsPublishedButNeverStored)
{
    {
        LanguageSettings settings(*defaults);
        record(settings);
        settings.showDefaultInterviewLanguage(L::de);
        EXPECT_EQ(settings.interviewLanguage(), L::de);
        EXPECT_TRUE(settings.needsInterviewLanguageChoice());
        EXPECT_FALSE(settings.hasExplicitInterviewLanguage());
        // The flag was true before and stays true, so no "needs:" event follows, unlike in a real
        // choice.
        EXPECT_EQ(events(), (std::vector<std::string>{"will:en/true", "language:de"}));
    }
    // Checked after the settings are gone, so a write made on destruction would be caught too.
    EXPECT_FALSE(defaults->contains(LanguageSettings::interviewKey));

    LanguageSettings fresh(*defaults);
    EXPECT_EQ(fresh.interviewLanguage(), L::en);
    EXPECT_TRUE(fresh.needsInterviewLanguageChoice());
}

TEST_F(LanguageSettingsTest, ShownDefaultDoesNothingWhileAChoiceIsStored)
{
    defaults->setValue(LanguageSettings::interviewKey, "fr");
    LanguageSettings settings(*defaults);
    record(settings);
    settings.showDefaultInterviewLanguage(L::de);
    EXPECT_EQ(settings.interviewLanguage(), L::fr);
    EXPECT_FALSE(settings.needsInterviewLanguageChoice());
    EXPECT_EQ(defaults->stringValue(LanguageSettings::interviewKey), "fr");
    EXPECT_TRUE(events().empty());
}

TEST_F(LanguageSettingsTest, SetStoresThenPublishesBothEvenWhenUnchanged)
{
    LanguageSettings settings(*defaults);
    settings.showDefaultInterviewLanguage(L::de);
    // Recording starts after the default is shown, so the log opens with de as the old value and
    // without the events of that step.
    record(settings);

    settings.setInterviewLanguage(L::ja);
    EXPECT_EQ(defaults->stringValue(LanguageSettings::interviewKey), "ja");
    EXPECT_EQ(settings.interviewLanguage(), L::ja);
    EXPECT_FALSE(settings.needsInterviewLanguageChoice());
    EXPECT_TRUE(settings.hasExplicitInterviewLanguage());

    settings.setInterviewLanguage(L::ja);
    // Each call publishes two pairs, one value at a time. In the first call the second "will"
    // already sees ja but still true, because the flag changes only after it. The repeated call
    // sends the same four events with ja/false throughout.
    EXPECT_EQ(events(), (std::vector<std::string>{
        "will:de/true", "language:ja", "will:ja/true", "needs:false",
        "will:ja/false", "language:ja", "will:ja/false", "needs:false"}));

    // A shown default no longer applies once a choice is stored.
    settings.showDefaultInterviewLanguage(L::de);
    EXPECT_EQ(settings.interviewLanguage(), L::ja);
}

TEST_F(LanguageSettingsTest, StoreIsWrittenBeforeObserversHearOfTheChange)
{
    LanguageSettings settings(*defaults);
    // Starts empty, so a signal that never comes fails the comparison just as a signal sent before
    // the write does.
    std::optional<QString> storedWhenPublished;
    QObject::connect(&settings, &LanguageSettings::interviewLanguageChanged,
        [&] { storedWhenPublished = defaults->stringValue(LanguageSettings::interviewKey); });
    settings.confirmInterviewLanguage(L::uk);
    EXPECT_EQ(storedWhenPublished, "uk");
    EXPECT_FALSE(settings.needsInterviewLanguageChoice());
}

TEST_F(LanguageSettingsTest, ChoiceSurvivesANewStoreOnTheSameFile)
{
    {
        LanguageSettings settings(*defaults);
        settings.setInterviewLanguage(L::ru);
        settings.setInterviewLanguage(L::pt);
    }
    // The first store is destroyed before another opens the file, so the choice cannot be read
    // through the old object.
    defaults.reset();

    UserDefaults reopened(storeFile());
    EXPECT_EQ(reopened.value(LanguageSettings::interviewKey).typeId(), QMetaType::QString);
    EXPECT_EQ(reopened.stringValue(LanguageSettings::interviewKey), "pt");
    LanguageSettings settings(reopened);
    EXPECT_EQ(settings.interviewLanguage(), L::pt);
    EXPECT_FALSE(settings.needsInterviewLanguageChoice());
}

// The published values are read once at creation; hasExplicitInterviewLanguage asks the store each time.
TEST_F(LanguageSettingsTest, HasExplicitChoiceReadsTheStoreOnEveryCall)
{
    LanguageSettings settings(*defaults);
    EXPECT_FALSE(settings.hasExplicitInterviewLanguage());
    // Written behind the settings' back: the explicit check turns true while the published
    // language stays en.
    defaults->setValue(LanguageSettings::interviewKey, "de");
    EXPECT_TRUE(settings.hasExplicitInterviewLanguage());
    EXPECT_EQ(settings.interviewLanguage(), L::en);

    // Ignored although the published language is still the starting en, because a choice is now in
    // the store.
    settings.showDefaultInterviewLanguage(L::fr);
    EXPECT_EQ(settings.interviewLanguage(), L::en);
}

TEST_F(LanguageSettingsTest, SharedIsOneInstanceOnTheMainThreadOverTheStandardStore)
{
    const QByteArray savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    // Set before the first use of the shared objects in this test, because the file path expected
    // at the end lies under this folder.
    qputenv("XDG_CONFIG_HOME", path("config").toUtf8());

    LanguageSettings* fromThreads[2] = {nullptr, nullptr};
    QThread* first = QThread::create([&] { fromThreads[0] = &LanguageSettings::shared(); });
    QThread* second = QThread::create([&] { fromThreads[1] = &LanguageSettings::shared(); });
    first->start();
    second->start();
    // The main thread blocks here without running an event loop, so shared() must finish on a
    // worker without its help. Waiting also makes the array reads below free of races and lets the
    // threads be deleted, which is fatal while one still runs.
    ASSERT_TRUE(first->wait(10000));
    ASSERT_TRUE(second->wait(10000));
    delete first;
    delete second;

    LanguageSettings& shared = LanguageSettings::shared();
    EXPECT_EQ(fromThreads[0], &shared);
    EXPECT_EQ(fromThreads[1], &shared);
    // The workers ask first, yet the object has to belong to the application's thread.
    EXPECT_EQ(shared.thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(&shared.defaults(), &UserDefaults::standard());
    EXPECT_EQ(UserDefaults::standard().filePath(), path("config/Interview Tessary/preferences.json"));
    qputenv("XDG_CONFIG_HOME", savedConfigHome);
}

} // namespace
} // namespace tessary
