/*
 * Checks the language picker of the settings page on the model, settings and pipeline of the
 * TessaryModelTest fixture. An entry activated in the combo box goes into the settings and on to
 * the pipeline, and a change made in the settings moves the picker. While the pipeline listens, a
 * new choice waits, and a line names it until the next recording starts. Tests call build() before
 * makeView(), because the view is built on the model.
 */
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "TessaryUI/Screens/LanguageSettingsView.h"

#include <QComboBox>
#include <QLabel>
#include <QTest>

namespace tessary::test {
namespace {

using L = InterviewLanguage;

class LanguageSettingsViewTest : public TessaryModelTest {
protected:
    std::unique_ptr<LanguageSettingsView> makeView()
    {
        return std::make_unique<LanguageSettingsView>(*model, *language);
    }
    // Picks an entry as the user does: the picker's own activation.
    void choose(LanguageSettingsView& view, InterviewLanguage target)
    {
        QComboBox* picker = view.picker();
        // The entries carry the language's enum value as an int. findData gives -1 for an absent
        // one, and the ASSERT then leaves this helper, not the calling test.
        const int index = picker->findData(static_cast<int>(target));
        ASSERT_GE(index, 0);
        picker->setCurrentIndex(index);
        // QComboBox emits activated for user actions and not for setCurrentIndex, so it is emitted
        // by hand. This also covers picking the entry that is already current.
        emit picker->activated(index);
    }
    InterviewLanguage shown(const LanguageSettingsView& view) const
    {
        return static_cast<InterviewLanguage>(view.picker()->currentData().toInt());
    }
    // Asks for the line's own hidden flag. The view is not shown in these tests, so isVisible
    // would be false whatever the line's state.
    bool pendingShown(const LanguageSettingsView& view) const { return !view.pendingLine()->isHidden(); }
    void startAndWait()
    {
        model->startListening();
        ASSERT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::listening; }));
    }
    void stopAndWait()
    {
        model->stopListening();
        ASSERT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
    }
};

TEST_F(LanguageSettingsViewTest, ListsEveryLanguageInPickerOrderAndShowsTheCurrentOne)
{
    language->setInterviewLanguage(L::fi);
    build();
    auto view = makeView();
    QComboBox* picker = view->picker();
    EXPECT_EQ(picker->objectName(), QStringLiteral("interview-language-picker"));
    ASSERT_EQ(picker->count(), InterviewLanguages::ordered().size());
    for (int i = 0; i < picker->count(); ++i) {
        const InterviewLanguage expected = InterviewLanguages::ordered().at(i);
        EXPECT_EQ(static_cast<InterviewLanguage>(picker->itemData(i).toInt()), expected);
        EXPECT_EQ(picker->itemText(i), displayName(expected));
    }
    EXPECT_EQ(shown(*view), L::fi);

    // A choice made elsewhere moves the picker without storing anything again.
    QSignalSpy published(language.get(), &LanguageSettings::interviewLanguageChanged);
    language->setInterviewLanguage(L::hu);
    EXPECT_EQ(shown(*view), L::hu);
    // The one signal comes from the call above. A picker that wrote the language back while
    // following it could add a second.
    EXPECT_EQ(published.count(), 1);
}

TEST_F(LanguageSettingsViewTest, TheSuggestionIsShownUntilAChoiceIsStored)
{
    build();
    language->showDefaultInterviewLanguage(L::tr);
    auto view = makeView();
    EXPECT_EQ(shown(*view), L::tr);
    EXPECT_FALSE(language->hasExplicitInterviewLanguage());
}

TEST_F(LanguageSettingsViewTest, ChoosingAnEntryStoresItAndReachesThePipeline)
{
    build();
    auto view = makeView();
    choose(*view, L::pl);
    EXPECT_EQ(defaults->value(LanguageSettings::interviewKey).toString(), QStringLiteral("pl"));
    EXPECT_FALSE(language->needsInterviewLanguageChoice());
    EXPECT_EQ(pipeline().interviewLanguageCode(), QStringLiteral("pl"));
    // Idle: applied at once, nothing pending.
    EXPECT_FALSE(pendingShown(*view));
}

TEST_F(LanguageSettingsViewTest, TheKeyboardChoosesThroughTheSameActivation)
{
    language->setInterviewLanguage(L::en);
    build();
    auto view = makeView();
    // Steps from English, the first entry, to Russian, the second. No signal is emitted by hand
    // here, so the combo box's own activation is what stores the choice.
    QTest::keyClick(view->picker(), Qt::Key_Down);
    EXPECT_EQ(language->interviewLanguage(), L::ru);
    EXPECT_EQ(defaults->value(LanguageSettings::interviewKey).toString(), QStringLiteral("ru"));
}

TEST_F(LanguageSettingsViewTest, AChangeWhileListeningShowsThePendingLineUntilTheNextStart)
{
    language->setInterviewLanguage(L::en);
    build();
    auto view = makeView();
    startAndWait();
    EXPECT_FALSE(pendingShown(*view));

    choose(*view, L::de);
    ASSERT_TRUE(pendingShown(*view));
    // The line uses just the native name, "Deutsch", not the picker's "Deutsch — German".
    EXPECT_EQ(view->pendingLabel()->text(),
        QStringLiteral("Recording in progress: the new interview language (Deutsch) will apply from the next "
                       "recording."));
    // A second change names the newest choice.
    choose(*view, L::uk);
    EXPECT_EQ(view->pendingLabel()->text(),
        QStringLiteral(
            "Recording in progress: the new interview language (Українська) will apply from the next "
            "recording."));

    stopAndWait();
    // Stopping alone does not apply the choice. The line goes with the next start, when the
    // pipeline takes over "uk", the later of the two choices.
    EXPECT_TRUE(pendingShown(*view));
    startAndWait();
    EXPECT_FALSE(pendingShown(*view));
    EXPECT_EQ(pipeline().interviewLanguageCode(), QStringLiteral("uk"));
}

TEST_F(LanguageSettingsViewTest, ChoosingTheRunningLanguageAgainWhileListeningShowsNothing)
{
    language->setInterviewLanguage(L::es);
    build();
    auto view = makeView();
    startAndWait();
    // The activation fires although the index stays the same, so the page has to compare the
    // choice with the running language before it shows the line.
    choose(*view, L::es);
    EXPECT_FALSE(pendingShown(*view));
}

} // namespace
} // namespace tessary::test
