/*
 * Checks the language chooser at three levels: the search rule alone, the chooser view over
 * settings kept in a temporary directory, and the gate that puts either the chooser or the content
 * on screen. A click or key press in the view goes into LanguageSettings, from there into the
 * preference store, and in the gate tests on through the model to the pipeline. The view tests
 * build their settings in SetUp. The gate tests take model, settings and store from
 * TessaryModelTest and must call buildWith before they use the model. A suggested language counts
 * as no choice until Continue stores it.
 */
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "Account/AccountTestSupport.h"
#include "TessaryUI/Screens/LanguageChoiceView.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedLayout>
#include <QTest>

namespace tessary::test {
namespace {

using L = InterviewLanguage;

// MARK: - The search rule

struct FilterCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters and digits, or googletest rejects it.
    const char* name;
    QString query;
    QList<InterviewLanguage> expected;
};

class LanguageChoiceFilterTest : public ::testing::TestWithParam<FilterCase> { };

TEST_P(LanguageChoiceFilterTest, MatchesNamesAndTheExactCodeInPickerOrder)
{
    // Compares whole lists, so a wrong order or a language listed twice fails as well. For "en"
    // French is expected between English and Swedish: its code is "fr", but "French" contains the
    // query.
    EXPECT_EQ(LanguageChoiceFilter::matches(GetParam().query), GetParam().expected);
}

// A query that is empty after trimming gives the full list, while one that matches nothing gives
// an empty list. The view tests below rely on "en" giving three rows and "x" giving none.
INSTANTIATE_TEST_SUITE_P(Queries, LanguageChoiceFilterTest,
    ::testing::Values(
        // German by its code, Dutch by "Nederlands"; trimmed and lower-cased first.
        FilterCase { "SpacedUpperCode", QStringLiteral(" DE "), { L::nl, L::de } },
        FilterCase { "CyrillicLower", QStringLiteral("рус"), { L::ru } },
        FilterCase { "CyrillicUpper", QStringLiteral("РУС"), { L::ru } },
        FilterCase { "GreekUpper", QStringLiteral("ΕΛΛ"), { L::el } },
        FilterCase { "NoMatch", QStringLiteral("x"), {} },
        // English matches by code and by name and is listed once; Swedish through "Svenska".
        FilterCase { "CodeAndNames", QStringLiteral("en"), { L::en, L::fr, L::sv } },
        FilterCase { "LineBreaksTrimmed", QStringLiteral("\n\tru \r\n"), { L::ru } },
        FilterCase { "Empty", QString(), InterviewLanguages::ordered() },
        FilterCase { "WhiteSpaceOnly", QStringLiteral(" \n "), InterviewLanguages::ordered() },
        // Portuguese through its code alone; accented capitals lower-case too.
        FilterCase { "CodeOnly", QStringLiteral("pt"), { L::pt } },
        FilterCase { "AccentedNative", QStringLiteral("ESPAÑ"), { L::es } }),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - The chooser

class LanguageChoiceViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs on
        // settings that have no place for their file.
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("preferences.json")));
        settings = std::make_unique<LanguageSettings>(*defaults);
    }

    // Finds the row by the language's position in shownLanguages(), which works as long as the
    // list widget holds the same entries in the same order. Set the query first: the position
    // belongs to the list as filtered at that moment. Null means the filter hides the language.
    QListWidgetItem* rowOf(LanguageChoiceView& view, InterviewLanguage language)
    {
        const QList<InterviewLanguage> shown = view.shownLanguages();
        const qsizetype index = shown.indexOf(language);
        return index < 0 ? nullptr : view.list()->item(static_cast<int>(index));
    }
    // The languages of the selected rows.
    QList<InterviewLanguage> selectedRows(LanguageChoiceView& view)
    {
        // Reads the list widget's own highlight, not view.selection(), so the tests can tell the
        // two apart. The result comes in row order.
        QList<InterviewLanguage> result;
        for (int row = 0; row < view.list()->count(); ++row) {
            if (view.list()->item(row)->isSelected())
                result.append(view.shownLanguages().at(row));
        }
        return result;
    }
    QString selectedText(InterviewLanguage language)
    {
        return QStringLiteral("Selected: ") + displayName(language);
    }
    // Reads the preference store directly instead of asking the settings, so it shows what was
    // really written. An absent key gives nullopt, which differs from a stored empty string.
    std::optional<QString> stored() const
    {
        const QVariant value = defaults->value(LanguageSettings::interviewKey);
        return value.isValid() ? std::optional(value.toString()) : std::nullopt;
    }

    // Declared in order of dependence. Members are destroyed in reverse, so the settings go before
    // the store they were built on, and the store before the directory that holds its file.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> settings;
};

TEST_F(LanguageChoiceViewTest, StartsOnTheSuggestedLanguageWithEveryLanguageListed)
{
    // Must come before the view is built, because the checks below look at the selection the view
    // starts with.
    settings->showDefaultInterviewLanguage(L::de);
    LanguageChoiceView view(*settings);
    EXPECT_EQ(view.selection(), L::de);
    EXPECT_EQ(view.query(), QString());
    EXPECT_EQ(view.shownLanguages(), InterviewLanguages::ordered());
    // English has the same native and English name, so the row shows it once. Russian shows both,
    // joined by a dash.
    EXPECT_EQ(view.list()->item(0)->text(), QStringLiteral("English"));
    EXPECT_EQ(view.list()->item(1)->text(), QStringLiteral("Русский — Russian"));
    EXPECT_EQ(selectedRows(view), QList<InterviewLanguage> { L::de });
    EXPECT_EQ(view.selectedLabel()->text(), QStringLiteral("Selected: Deutsch — German"));
    EXPECT_EQ(view.searchField()->placeholderText(), QStringLiteral("Search"));
    EXPECT_TRUE(view.continueButton()->isEnabled());
    // The combo box on the settings page carries the same object name, so a lookup by this name
    // alone does not tell the two apart.
    EXPECT_EQ(view.list()->objectName(), QStringLiteral("interview-language-picker"));
    EXPECT_EQ(view.selectedLabel()->objectName(), QStringLiteral("language-choice-selected"));
    EXPECT_EQ(view.continueButton()->objectName(), QStringLiteral("language-choice-continue"));
}

TEST_F(LanguageChoiceViewTest, TheSelectionOutlivesAFilterThatHidesItsRow)
{
    settings->showDefaultInterviewLanguage(L::ru);
    LanguageChoiceView view(*settings);
    // Real key events rather than setQuery, so the path from the search field to the filter is
    // covered too.
    QTest::keyClicks(view.searchField(), QStringLiteral("en"));
    EXPECT_EQ(view.query(), QStringLiteral("en"));
    EXPECT_EQ(view.shownLanguages(), (QList<InterviewLanguage> { L::en, L::fr, L::sv }));
    // Russian is not among the three rows left, so nothing is highlighted, yet the selection and
    // its label must still name it. The highlight and the selection are separate state.
    EXPECT_TRUE(selectedRows(view).isEmpty());
    EXPECT_EQ(view.selection(), L::ru);
    EXPECT_EQ(view.selectedLabel()->text(), selectedText(L::ru));

    // Back in the list, its row is highlighted again.
    view.searchField()->clear();
    EXPECT_EQ(view.shownLanguages(), InterviewLanguages::ordered());
    EXPECT_EQ(selectedRows(view), QList<InterviewLanguage> { L::ru });
}

TEST_F(LanguageChoiceViewTest, ChoosingARowSelectsItsLanguage)
{
    LanguageChoiceView view(*settings);
    // The filter makes the row number differ from the place in the full list. French is row 1 of
    // en, fr, sv, while row 1 of the full list is Russian, so a view that looked up the clicked
    // row in the unfiltered order would select the wrong language.
    view.setQuery(QStringLiteral("en"));
    QListWidgetItem* french = rowOf(view, L::fr);
    ASSERT_TRUE(french);
    const QRect rect = view.list()->visualItemRect(french);
    // The click goes to the viewport because an item view gets its mouse events there, and
    // visualItemRect gives coordinates relative to it.
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_EQ(view.selection(), L::fr);
    EXPECT_EQ(view.selectedLabel()->text(), selectedText(L::fr));
    EXPECT_EQ(selectedRows(view), QList<InterviewLanguage> { L::fr });
}

TEST_F(LanguageChoiceViewTest, ADeselectingActionLeavesTheSelectionAsItWas)
{
    settings->showDefaultInterviewLanguage(L::it);
    LanguageChoiceView view(*settings);
    QListWidgetItem* italian = rowOf(view, L::it);
    ASSERT_TRUE(italian);

    // A control-click on the selected row would clear it.
    const QRect rect = view.list()->visualItemRect(italian);
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, Qt::ControlModifier, rect.center());
    EXPECT_EQ(selectedRows(view), QList<InterviewLanguage> { L::it });

    // Drops the highlight from code, with no mouse event involved. No event loop runs before the
    // next check, so the view has to select the row again before this call returns.
    view.list()->clearSelection();
    EXPECT_EQ(selectedRows(view), QList<InterviewLanguage> { L::it });
    EXPECT_EQ(view.selection(), L::it);
    EXPECT_EQ(view.selectedLabel()->text(), selectedText(L::it));
}

TEST_F(LanguageChoiceViewTest, ContinueStoresTheSelectionEvenWhenTheListIsEmpty)
{
    settings->showDefaultInterviewLanguage(L::pt);
    ASSERT_TRUE(settings->needsInterviewLanguageChoice());
    LanguageChoiceView view(*settings);
    // With no rows at all, Continue cannot take its language from the list and has to use the
    // selection the view keeps.
    view.setQuery(QStringLiteral("x"));
    EXPECT_TRUE(view.shownLanguages().isEmpty());
    EXPECT_EQ(view.selectedLabel()->text(), selectedText(L::pt));

    // Created after the suggestion was shown, so it counts just what Continue causes. The signal's
    // first argument is the new value, here false.
    QSignalSpy needs(settings.get(), &LanguageSettings::needsInterviewLanguageChoiceChanged);
    QTest::mouseClick(view.continueButton(), Qt::LeftButton);
    EXPECT_EQ(stored(), QStringLiteral("pt"));
    EXPECT_FALSE(settings->needsInterviewLanguageChoice());
    EXPECT_EQ(settings->interviewLanguage(), L::pt);
    ASSERT_EQ(needs.count(), 1);
    EXPECT_EQ(needs.at(0).at(0).toBool(), false);
}

// Return continues from any part of the chooser, once.
class LanguageChoiceReturnTest : public LanguageChoiceViewTest,
                                 public ::testing::WithParamInterface<std::pair<const char*, Qt::Key>> { };

TEST_P(LanguageChoiceReturnTest, ReturnContinuesOnce)
{
    LanguageChoiceView view(*settings);
    view.setSelection(L::ja);
    QSignalSpy language(settings.get(), &LanguageSettings::interviewLanguageChanged);
    const std::string part = GetParam().first;
    // The casts give the branches of the conditional one common type. A part name other than
    // "search" or "list" falls through to the button.
    QWidget* target = part == "search" ? static_cast<QWidget*>(view.searchField())
        : part == "list"               ? static_cast<QWidget*>(view.list())
                                       : static_cast<QWidget*>(view.continueButton());
    QTest::keyClick(target, GetParam().second);
    EXPECT_EQ(stored(), QStringLiteral("ja"));
    // If the focused part and the chooser around it both handled the key, the stored value would
    // look the same. The signal count is what can reveal a second pass.
    EXPECT_EQ(language.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Parts, LanguageChoiceReturnTest,
    ::testing::Values(std::pair { "search", Qt::Key_Return }, std::pair { "search", Qt::Key_Enter },
        std::pair { "list", Qt::Key_Return }, std::pair { "button", Qt::Key_Return }),
    [](const auto& info) {
        // The key belongs in the name because "search" appears twice: searchReturn and searchEnter
        // stay distinct, where two tests called "search" would be rejected as duplicates.
        return std::string(info.param.first) + (info.param.second == Qt::Key_Enter ? "Enter" : "Return");
    });

// MARK: - The gate

struct GateCase {
    bool ownServices;
    bool isSignedIn;
    bool needsChoice;
    bool showsChooser;
};

class LanguageChoiceGateRuleTest : public ::testing::TestWithParam<GateCase> { };

// In the table below the chooser shows when a choice is needed and the user is either signed in or
// on their own services. For example, { false, false, true } gives false because nobody is signed
// in, while { true, false, true } gives true.
TEST_P(LanguageChoiceGateRuleTest, ShowsTheChooserOnlyToAUserWhoCanStartWithoutAChoice)
{
    const GateCase& c = GetParam();
    EXPECT_EQ(LanguageChoiceGate::showsChooser(c.ownServices, c.isSignedIn, c.needsChoice), c.showsChooser);
}

// The four values are ownServices, isSignedIn, needsChoice and the expected result. They are all
// bool, so the compiler would not notice a swapped pair.
INSTANTIATE_TEST_SUITE_P(Rule, LanguageChoiceGateRuleTest,
    ::testing::Values(GateCase { false, true, true, true }, GateCase { false, true, false, false },
        GateCase { false, false, true, false }, GateCase { false, false, false, false },
        // The user's own services: no account, nobody signed in, and the choice still comes first.
        GateCase { true, false, true, true }, GateCase { true, false, false, false }));

class LanguageChoiceGateTest : public TessaryModelTest {
protected:
    // Signed in from stored tokens at a scripted backend, or signed out.
    std::unique_ptr<AccountController> account(bool signedIn)
    {
        std::optional<StoredTokens> tokens;
        if (signedIn) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            // The access token has an hour left and the refresh token a day, so neither has run
            // out when the controller reads them from the store. Without tokens the store starts
            // empty and the controller signed out.
            tokens = StoredTokens(QStringLiteral("access"), now.addSecs(3600), QStringLiteral("refresh"),
                now.addSecs(86400), QStringLiteral("candidate@example.com"));
        }
        auto made = std::make_unique<AccountController>(api, std::make_shared<InMemoryTokenStore>(tokens));
        spinFor(10ms); // the state observer starts
        // An EXPECT, since googletest's ASSERT macros return without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(made->isSignedIn(), signedIn);
        return made;
    }
    // With withAccount false the model gets no controller and signedIn is ignored.
    void buildWith(bool withAccount, bool signedIn)
    {
        Options options;
        if (withAccount)
            options.account = account(signedIn);
        build(std::move(options));
    }
    QWidget* current(LanguageChoiceGate& gate) const
    {
        // The cast is unchecked: it holds as long as the gate's layout is a QStackedLayout.
        return static_cast<QStackedLayout*>(gate.layout())->currentWidget();
    }

    // Shared with the controller, so a test can script further replies after the controller has
    // been built, as the second sign-in below does.
    std::shared_ptr<ScriptedAPI> api = std::make_shared<ScriptedAPI>();
};

TEST_F(LanguageChoiceGateTest, SignedInWithoutAChoiceContinueShowsTheContent)
{
    buildWith(true, true);
    language->showDefaultInterviewLanguage(L::ko);
    // Created without a parent; the gate's stacked layout gives it one, so it is deleted with the
    // gate.
    auto* content = new QWidget;
    LanguageChoiceGate gate(*model, *language, content);
    gate.show();
    ASSERT_TRUE(gate.isShowingChooser());
    EXPECT_EQ(current(gate), gate.chooser());
    EXPECT_EQ(gate.chooser()->selection(), L::ko);

    QSignalSpy showing(&gate, &LanguageChoiceGate::isShowingChooserChanged);
    // Continue leads to the chooser's deletion, so a guarded pointer is kept: it turns null then,
    // where a plain pointer would dangle.
    QPointer<LanguageChoiceView> chooser = gate.chooser();
    QTest::mouseClick(chooser->continueButton(), Qt::LeftButton);
    EXPECT_FALSE(gate.isShowingChooser());
    EXPECT_EQ(current(gate), content);
    EXPECT_EQ(showing.count(), 1);
    EXPECT_EQ(defaults->value(LanguageSettings::interviewKey).toString(), QStringLiteral("ko"));
    // The pipeline got the choice through the model.
    EXPECT_EQ(pipeline().interviewLanguageCode(), QStringLiteral("ko"));
    // The chooser goes once the click has returned.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(chooser.isNull());
}

TEST_F(LanguageChoiceGateTest, WithoutAControllerTheContentIsAlwaysShown)
{
    buildWith(false, false);
    // Makes sure a choice is still missing. Otherwise the gate would show the content for that
    // reason and the test would prove nothing about the absent account.
    ASSERT_TRUE(language->needsInterviewLanguageChoice());
    auto* content = new QWidget;
    LanguageChoiceGate gate(*model, *language, content);
    EXPECT_FALSE(gate.isShowingChooser());
    EXPECT_EQ(current(gate), content);
}

TEST_F(LanguageChoiceGateTest, OnTheUsersOwnServicesTheChooserComesWithoutAnAccountAndContinueShowsTheContent)
{
    buildWith(false, false);
    ASSERT_TRUE(language->needsInterviewLanguageChoice());
    auto* content = new QWidget;
    LanguageChoiceGate gate(*model, *language, content);
    ASSERT_FALSE(gate.isShowingChooser());
    // As a configuration saved on the Services page turns the program to the user's services.
    model->useOwnServices();
    // No event loop runs after the switch, so a gate that already exists has to react to the
    // model's change at once.
    ASSERT_TRUE(gate.isShowingChooser());
    EXPECT_EQ(current(gate), gate.chooser());
    gate.show();
    QTest::mouseClick(gate.chooser()->continueButton(), Qt::LeftButton);
    EXPECT_FALSE(gate.isShowingChooser());
    EXPECT_EQ(current(gate), content);
    EXPECT_FALSE(language->needsInterviewLanguageChoice());
}

TEST_F(LanguageChoiceGateTest, SignedOutTheChooserNeverShows)
{
    buildWith(true, false);
    ASSERT_TRUE(language->needsInterviewLanguageChoice());
    auto* content = new QWidget;
    LanguageChoiceGate gate(*model, *language, content);
    EXPECT_FALSE(gate.isShowingChooser());
    EXPECT_EQ(current(gate), content);
}

TEST_F(LanguageChoiceGateTest, ASignOutTakesTheChooserAway)
{
    buildWith(true, true);
    auto* content = new QWidget;
    LanguageChoiceGate gate(*model, *language, content);
    ASSERT_TRUE(gate.isShowingChooser());
    // The controller is passed as a parameter, not captured. A coroutine copies its parameters
    // into its own frame, while captures stay in the lambda object and are lost if that goes
    // before the coroutine resumes.
    auto signOut = [](QPointer<AccountController> c) -> QCoro::Task<> { co_await c->signOut(); };
    runUntilDone(signOut(model->account()));
    ASSERT_FALSE(model->account()->isSignedIn());
    EXPECT_FALSE(gate.isShowingChooser());
    EXPECT_EQ(current(gate), content);
    // Nothing was stored on the way out.
    EXPECT_TRUE(language->needsInterviewLanguageChoice());
}

TEST_F(LanguageChoiceGateTest, TheChooserComesBackAfreshAfterTheNextSignIn)
{
    buildWith(true, true);
    LanguageChoiceGate gate(*model, *language, new QWidget);
    QPointer<LanguageChoiceView> first = gate.chooser();
    ASSERT_TRUE(first);
    // Leaves a query and an unstored selection behind, so a chooser that was merely hidden and
    // shown again would give itself away in the last checks.
    first->setQuery(QStringLiteral("fr"));
    first->setSelection(L::fr);

    QPointer<AccountController> c = model->account();
    auto signOut = [](QPointer<AccountController> c) -> QCoro::Task<> { co_await c->signOut(); };
    runUntilDone(signOut(c));
    ASSERT_FALSE(gate.isShowingChooser());

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The reply for the code verification of the second sign-in: a new token pair with the same
    // lifetimes as the first, an hour and a day.
    api->verifications.otherwise = [now] {
        return TokenPair { QStringLiteral("a2"), now.addSecs(3600), QStringLiteral("r2"),
            now.addSecs(86400) };
    };
    auto request = [](QPointer<AccountController> c) -> QCoro::Task<bool> {
        co_return co_await c->requestCode(QStringLiteral("candidate@example.com"));
    };
    auto verify = [](QPointer<AccountController> c) -> QCoro::Task<> {
        co_await c->verify(QStringLiteral("123456"));
    };
    ASSERT_EQ(runUntilDone(request(c)), true);
    runUntilDone(verify(c));
    ASSERT_TRUE(c->isSignedIn());

    ASSERT_TRUE(gate.isShowingChooser());
    // The guarded pointer is null if the first chooser is already deleted, so the comparison stays
    // right even when the new one got the same address.
    EXPECT_NE(gate.chooser(), first.data());
    EXPECT_EQ(gate.chooser()->query(), QString());
    EXPECT_EQ(gate.chooser()->selection(), language->interviewLanguage());
}

TEST_F(LanguageChoiceGateTest, ANewContentReplacesTheOldOne)
{
    buildWith(true, false);
    QPointer<QWidget> first = new QWidget;
    LanguageChoiceGate gate(*model, *language, first);
    auto* second = new QWidget;
    gate.setContent(second);
    EXPECT_EQ(gate.content(), second);
    EXPECT_EQ(current(gate), second);
    // Deferred deletions wait for an event loop, and none runs here, so they are delivered by hand
    // before the old content is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
}

} // namespace
} // namespace tessary::test
