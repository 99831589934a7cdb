#include "TessaryUI/Screens/TessaryView.h"

#include "TessaryUI/Style/LineLimitedLabel.h"

#include "Account/AccountTestSupport.h"
#include "TessaryUI/Model/HotkeySettingsTestSupport.h"
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "Localization/Localizer.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "TessaryUI/Model/HotkeySettings.h"
#include "TessaryUI/Screens/HotkeysSettingsView.h"
#include "TessaryUI/Screens/UpdateRequiredView.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCheckBox>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>

#include <vector>

namespace tessary::test {
namespace {

using Route = TessaryView::Route;
using Facts = TessaryView::AccountFacts;
using Banner = TessaryView::Banner;
using Place = TessaryView::Place;
using Action = TessaryView::Action;
using Screen = TessaryView::Screen;
using Tab = TessaryView::Tab;

const QUrl downloadURL(QStringLiteral("https://example.com/get"));

// --- routing and the banner ---------------------------------------------------------------------------

struct RouteCase {
    const char* name;
    std::optional<Facts> account;
    Route route;
    std::optional<Banner> banner;
};

class TessaryViewRouting : public ::testing::TestWithParam<RouteCase> { };

TEST_P(TessaryViewRouting, ScreenAndBanner)
{
    EXPECT_EQ(TessaryView::route(GetParam().account), GetParam().route);
    EXPECT_EQ(TessaryView::banner(GetParam().account), GetParam().banner);
}

const UpdateRequirement required { downloadURL };

INSTANTIATE_TEST_SUITE_P(Cases, TessaryViewRouting,
    ::testing::Values(RouteCase { "noAccount", std::nullopt, Route::languageGate, std::nullopt },
        RouteCase { "signedIn", Facts { std::nullopt, true, false, std::nullopt }, Route::languageGate,
            std::nullopt },
        RouteCase {
            "signedOut", Facts { std::nullopt, false, false, std::nullopt }, Route::signIn, std::nullopt },
        RouteCase { "signedOutUpdateRequired", Facts { required, false, false, std::nullopt },
            Route::updateRequired, std::nullopt },
        RouteCase { "requiredWithoutAddress", Facts { UpdateRequirement {}, true, false, std::nullopt },
            Route::updateRequired, std::nullopt },
        RouteCase { "requiredAndRecommended", Facts { required, true, true, downloadURL },
            Route::updateRequired, std::nullopt },
        RouteCase { "recommended", Facts { std::nullopt, true, true, downloadURL }, Route::languageGate,
            Banner { downloadURL } },
        RouteCase { "recommendedWithoutAddress", Facts { std::nullopt, true, true, std::nullopt },
            Route::languageGate, Banner { std::nullopt } },
        RouteCase { "recommendedSignedOut", Facts { std::nullopt, false, true, downloadURL }, Route::signIn,
            Banner { downloadURL } },
        RouteCase { "addressWithoutRecommendation", Facts { std::nullopt, true, false, downloadURL },
            Route::languageGate, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the warnings list --------------------------------------------------------------------------------

struct WarningsCase {
    const char* name;
    QStringList config;
    std::optional<QString> store;
    std::optional<QString> storage;
    std::optional<QString> overlay;
    std::optional<QString> screen;
    QStringList lines;
    bool shown;
};

class TessaryViewWarnings : public ::testing::TestWithParam<WarningsCase> { };

TEST_P(TessaryViewWarnings, LinesInOrderAndWhenShown)
{
    const WarningsCase& c = GetParam();
    const TessaryView::Warnings w = TessaryView::warnings(c.config, c.store, c.storage, c.overlay, c.screen);
    EXPECT_EQ(w.lines, c.lines);
    EXPECT_EQ(w.screenRecording, c.screen);
    EXPECT_EQ(w.isShown(), c.shown);
}

const QString kA = QStringLiteral("A"), kB = QStringLiteral("B"), kC = QStringLiteral("C"),
              kD = QStringLiteral("D"), kS = QStringLiteral("S"), kU = QStringLiteral("U");

INSTANTIATE_TEST_SUITE_P(Cases, TessaryViewWarnings,
    ::testing::Values(
        WarningsCase { "none", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, false },
        WarningsCase { "configThenStore", { kA, kB }, kC, std::nullopt, std::nullopt, std::nullopt,
            { kA, kB, kC }, true },
        WarningsCase { "everything", { kA, kB }, kC, kU, kD, kS, { kA, kB, kC, kU, kD }, true },
        WarningsCase { "screenOnly", {}, std::nullopt, std::nullopt, std::nullopt, kS, {}, true },
        WarningsCase { "overlayOnly", {}, std::nullopt, std::nullopt, kD, std::nullopt, { kD }, true },
        WarningsCase { "storeAndOverlay", {}, kC, std::nullopt, kD, std::nullopt, { kC, kD }, true },
        WarningsCase { "unsavedOnly", {}, std::nullopt, kU, std::nullopt, std::nullopt, { kU }, true }),
    [](const auto& info) { return std::string(info.param.name); });

// --- screen and tab -----------------------------------------------------------------------------------

struct NavigationCase {
    const char* name;
    std::vector<Action> actions;
    Place expected;
};

class TessaryViewNavigation : public ::testing::TestWithParam<NavigationCase> { };

TEST_P(TessaryViewNavigation, FromHomeOnListening)
{
    Place place;
    EXPECT_EQ(place, (Place { Screen::home, Tab::listening }));
    for (Action action : GetParam().actions)
        place = TessaryView::navigate(place, action);
    EXPECT_EQ(place, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TessaryViewNavigation,
    ::testing::Values(NavigationCase { "workspaceKeepsTheTab", { Action::openWorkspace },
                          { Screen::workspace, Tab::listening } },
        NavigationCase {
            "hotkeysPicksSettings", { Action::openHotkeys }, { Screen::workspace, Tab::hotkeys } },
        NavigationCase {
            "backKeepsTheTab", { Action::openHotkeys, Action::back }, { Screen::home, Tab::hotkeys } },
        NavigationCase { "workspaceReopensOnSettings",
            { Action::openHotkeys, Action::back, Action::openWorkspace },
            { Screen::workspace, Tab::hotkeys } },
        NavigationCase { "pickedTabSurvivesBack",
            { Action::openWorkspace, Action::pickHotkeys, Action::back, Action::openWorkspace },
            { Screen::workspace, Tab::hotkeys } },
        NavigationCase { "hotkeysAfterListeningPick",
            { Action::openHotkeys, Action::pickListening, Action::back, Action::openHotkeys },
            { Screen::workspace, Tab::hotkeys } },
        NavigationCase { "backAtHomeStaysHome", { Action::back }, { Screen::home, Tab::listening } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TessaryViewTabs, ValuesAndTitlesInPickerOrder)
{
    ASSERT_EQ(TessaryView::allTabs.size(), 2u);
    EXPECT_EQ(TessaryView::allTabs[0], Tab::listening);
    EXPECT_EQ(TessaryView::tabValue(Tab::listening), QStringLiteral("listening"));
    EXPECT_EQ(TessaryView::tabValue(Tab::hotkeys), QStringLiteral("hotkeys"));
    EXPECT_EQ(TessaryView::tabTitle(Tab::listening), QStringLiteral("Listening"));
    EXPECT_EQ(TessaryView::tabTitle(Tab::hotkeys), QStringLiteral("Settings"));
}

// --- the status text's two lines ----------------------------------------------------------------------

TEST(TessaryViewStatusLines, ShortTextsStayWhole)
{
    const QFont font = ViewStyle::font(ViewStyle::TextStyle::callout);
    EXPECT_EQ(LineLimitedLabel::lines(QString(), font, 300, 2), QStringList());
    EXPECT_EQ(
        LineLimitedLabel::lines(QStringLiteral("Listening…"), font, 300, 2), QStringList { "Listening…" });
    EXPECT_EQ(
        LineLimitedLabel::lines(QStringLiteral("one\ntwo"), font, 300, 2), (QStringList { "one", "two" }));
}

TEST(TessaryViewStatusLines, LongTextsAreCutToTwoLinesThatFit)
{
    const QFont font = ViewStyle::font(ViewStyle::TextStyle::callout);
    const QFontMetrics metrics(font);
    QString text;
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral("word%1 ").arg(i);
    for (int width : { 80, 200, 360 }) {
        SCOPED_TRACE(width);
        const QStringList lines = LineLimitedLabel::lines(text.trimmed(), font, width, 2);
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(text.startsWith(lines[0]));
        EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), width);
    }
    // Three short lines: the third runs on after the second.
    const QStringList lines = LineLimitedLabel::lines(QStringLiteral("a\nb\n") + text, font, 200, 2);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("a"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("b word0")));
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
}

// --- the view on a real model -------------------------------------------------------------------------

// A token pair in memory: the controller starts signed in; every backend call is scripted.
std::unique_ptr<AccountController> offlineAccount(bool signedIn, std::shared_ptr<ScriptedAPI> api = nullptr)
{
    if (!api)
        api = std::make_shared<ScriptedAPI>();
    std::optional<StoredTokens> tokens;
    if (signedIn) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        tokens = StoredTokens(
            QStringLiteral("access"), now.addSecs(3600), QStringLiteral("refresh"), now.addDays(30), kEmail);
    }
    return std::make_unique<AccountController>(api, std::make_shared<InMemoryTokenStore>(tokens));
}

class TessaryViewTest : public TessaryModelTest {
protected:
    void TearDown() override
    {
        view.reset();
        TessaryModelTest::TearDown();
    }

    TessaryView& makeView(HotkeySettings* hotkeys = nullptr)
    {
        view = std::make_unique<TessaryView>(*model, nullptr, hotkeys);
        view->resize(440, 720);
        return *view;
    }

    QStringList warningTexts() const
    {
        QStringList texts;
        for (QLabel* label : view->warningLabels())
            texts.append(label->text());
        return texts;
    }

    std::unique_ptr<TessaryView> view;
};

TEST_F(TessaryViewTest, WithoutAnAccountTheGateShowsHomeAndNothingElse)
{
    build();
    TessaryView& v = makeView();
    EXPECT_EQ(v.currentRoute(), Route::languageGate);
    EXPECT_EQ(v.mainStack()->currentWidget(), v.gatePage());
    EXPECT_EQ(v.gateContent()->currentWidget(), v.homePage());
    EXPECT_EQ(v.updateRequiredPage(), nullptr);
    EXPECT_EQ(v.signInPage(), nullptr);
    EXPECT_EQ(v.accountSection(), nullptr);
    EXPECT_TRUE(v.bannerView()->isHidden());
    // No warnings: the block takes no room at all.
    EXPECT_TRUE(v.warningsBlock()->isHidden());
    EXPECT_TRUE(v.warningLabels().isEmpty());
    // No settings model: the line in its place.
    EXPECT_EQ(v.hotkeysPage(), nullptr);
    ASSERT_NE(v.hotkeysUnavailableLabel(), nullptr);
    EXPECT_EQ(v.hotkeysUnavailableLabel()->text(), QStringLiteral("Hotkeys are unavailable."));
    // Dark whatever the desktop says, with the toasts laid over everything.
    EXPECT_TRUE(v.autoFillBackground());
    EXPECT_EQ(v.palette().color(QPalette::Window), OverlayTheme::appBackground);
    EXPECT_EQ(v.palette().color(QPalette::WindowText), OverlayTheme::textPrimary);
    ASSERT_NE(v.toastStack(), nullptr);
    EXPECT_EQ(v.toastStack()->parentWidget(), &v);
}

TEST_F(TessaryViewTest, WithASettingsModelTheTabShowsItsPage)
{
    build();
    FakeHotkeyController controller;
    HotkeySettings hotkeys(controller.apply(), HotkeyStore(*defaults));
    TessaryView& v = makeView(&hotkeys);
    EXPECT_NE(qobject_cast<HotkeysSettingsView*>(v.hotkeysPage()), nullptr);
    EXPECT_EQ(v.hotkeysUnavailableLabel(), nullptr);
    EXPECT_TRUE(v.settingsTab()->isAncestorOf(v.hotkeysPage()));

    // The tab scrolls, not the page inside it: the page is as tall as its content.
    v.openHotkeys();
    v.show();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    auto* inner = v.hotkeysPage()->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QWidget* content = inner->widget();
    const int needed = content->hasHeightForWidth() ? content->heightForWidth(inner->viewport()->width())
                                                    : content->sizeHint().height();
    EXPECT_GE(inner->viewport()->height(), needed);
    EXPECT_GT(v.settingsTab()->height(), v.tabStack()->height()); // the tab scrolls instead
    v.hide();
}

TEST_F(TessaryViewTest, WarningsListThenTheScreenRecordingRowLast)
{
    // The session folder's place is a plain file, so the store gives its warning.
    QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto allowed = std::make_shared<bool>(false);
    Options options;
    options.withStore = false;
    options.config.persistence.enabled = true;
    options.config.persistence.directory = blocker.fileName() + QStringLiteral("/sessions");
    options.config.warnings = QStringList { kA, kB };
    options.preflight = [allowed] { return *allowed; };
    build(std::move(options));
    ASSERT_TRUE(model->storeWarning());
    const QString screen = ScreenshotError::permissionDenied().message();
    ASSERT_EQ(model->screenRecordingWarning(), screen);

    TessaryView& v = makeView();
    EXPECT_FALSE(v.warningsBlock()->isHidden());
    EXPECT_EQ(warningTexts(), (QStringList { kA, kB, *model->storeWarning(), screen }));
    ASSERT_NE(v.screenRecordingRow(), nullptr);
    EXPECT_TRUE(v.screenRecordingRow()->isAncestorOf(v.warningLabels().last()));
    // Nothing to grant on this desktop: the row has no button.
    EXPECT_TRUE(v.screenRecordingRow()->findChildren<QAbstractButton*>().isEmpty());
    // Selectable, plain, orange.
    for (QLabel* label : v.warningLabels()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_EQ(label->palette().color(QPalette::WindowText), ViewStyle::orange());
    }

    // A hotkey problem comes after the store's warning, before the screen row.
    model->setOverlayError(kD);
    EXPECT_EQ(warningTexts(), (QStringList { kA, kB, *model->storeWarning(), kD, screen }));
    model->setOverlayError(std::nullopt);
    EXPECT_EQ(warningTexts(), (QStringList { kA, kB, *model->storeWarning(), screen }));
}

TEST_F(TessaryViewTest, OnlyTheScreenRecordingWarningShowsJustItsRow)
{
    auto allowed = std::make_shared<bool>(false);
    Options options;
    options.preflight = [allowed] { return *allowed; };
    build(std::move(options));
    TessaryView& v = makeView();
    EXPECT_FALSE(v.warningsBlock()->isHidden());
    EXPECT_EQ(warningTexts(), QStringList { ScreenshotError::permissionDenied().message() });
    ASSERT_NE(v.screenRecordingRow(), nullptr);

    // Granted later: the block goes.
    *allowed = true;
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    emit app->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(v.warningsBlock()->isHidden());
    EXPECT_EQ(v.screenRecordingRow(), nullptr);
    EXPECT_TRUE(v.warningLabels().isEmpty());
}

TEST_F(TessaryViewTest, HomeActionsBackAndThePickerMoveScreenAndTab)
{
    build();
    TessaryView& v = makeView();
    auto shows = [&v](Screen screen, Tab tab) {
        EXPECT_EQ(v.place(), (Place { screen, tab }));
        EXPECT_EQ(v.gateContent()->currentWidget(), screen == Screen::home ? v.homePage() : v.workspace());
        const int index = tab == Tab::listening ? 0 : 1;
        EXPECT_EQ(v.tabBar()->currentIndex(), index);
        EXPECT_EQ(v.tabStack()->currentIndex(), index);
    };
    shows(Screen::home, Tab::listening);
    EXPECT_EQ(v.tabBar()->count(), 2);
    EXPECT_EQ(v.tabBar()->tabText(1), QStringLiteral("Settings"));
    EXPECT_EQ(v.tabBar()->tabData(1).toString(), QStringLiteral("hotkeys"));

    v.openHotkeys();
    shows(Screen::workspace, Tab::hotkeys);
    v.backButton()->click();
    shows(Screen::home, Tab::hotkeys);
    v.openWorkspace();
    shows(Screen::workspace, Tab::hotkeys);
    v.tabBar()->setCurrentIndex(0); // the user picks a segment
    shows(Screen::workspace, Tab::listening);
    EXPECT_EQ(v.backButton()->text(), QStringLiteral("Back"));
}

TEST_F(TessaryViewTest, TheFeedSwitchFollowsAndStoresTheModelsFlag)
{
    build();
    TessaryView& v = makeView();
    EXPECT_TRUE(v.followSwitch()->isChecked());
    EXPECT_EQ(v.followSwitch()->text(), QStringLiteral("Auto-scroll feed"));
    EXPECT_EQ(v.followSwitch()->toolTip(),
        QStringLiteral("The feed scrolls to new messages by itself; turn off to scroll manually"));
    v.followSwitch()->click();
    EXPECT_FALSE(model->followTranscript());
    EXPECT_EQ(defaults->value(QStringLiteral("tessary.transcript.follow")), QVariant(false));
    model->setFollowTranscript(true);
    EXPECT_TRUE(v.followSwitch()->isChecked());
}

// The workspace is built by the first way into it; what changed before is on it.
TEST_F(TessaryViewTest, TheWorkspaceBuiltAtItsFirstOpeningShowsWhatChangedBefore)
{
    build();
    TessaryView& v = makeView();
    v.show();
    EXPECT_EQ(v.findChild<QWidget*>(QStringLiteral("workspace")), nullptr) << "home does not show it";
    model->setFollowTranscript(false);
    listenThroughDemo();
    ASSERT_TRUE(waitFor([&] { return runner().isGenerating(); }));

    v.openHotkeys();
    QWidget* workspace = v.findChild<QWidget*>(QStringLiteral("workspace"));
    ASSERT_NE(workspace, nullptr);
    EXPECT_EQ(v.gateContent()->currentWidget(), workspace);
    EXPECT_TRUE(workspace->isVisible());
    EXPECT_EQ(v.tabBar()->currentIndex(), 1);
    EXPECT_EQ(v.tabStack()->currentIndex(), 1);
    EXPECT_FALSE(v.followSwitch()->isChecked());
    EXPECT_FALSE(v.statusIndicator()->isHidden());
    EXPECT_FALSE(v.statusLabel()->text().isEmpty());

    v.goBack();
    EXPECT_EQ(v.gateContent()->currentWidget(), v.homePage());
    v.openWorkspace();
    EXPECT_EQ(v.findChildren<QWidget*>(QStringLiteral("workspace")).size(), 1);
    finishAnswer(awaitStream(1));
    EXPECT_TRUE(v.statusIndicator()->isHidden());
}

TEST_F(TessaryViewTest, TheStatusLineShowsTheStatusAndTheIndicatorWhileAnswering)
{
    build();
    TessaryView& v = makeView();
    EXPECT_GE(v.statusLine()->minimumHeight(), 36);
    EXPECT_EQ(v.statusLabel()->objectName(), QStringLiteral("status-label"));
    EXPECT_TRUE(v.statusIndicator()->isHidden());

    listenThroughDemo();
    ASSERT_TRUE(waitFor([&] { return runner().isGenerating(); }));
    EXPECT_FALSE(v.statusIndicator()->isHidden());
    EXPECT_FALSE(model->status().isEmpty());
    EXPECT_EQ(v.statusLabel()->text(),
        LineLimitedLabel::lines(
            model->status(), v.statusLabel()->font(), v.statusLabel()->contentsRect().width(), 2)
            .join(QLatin1Char('\n')));
    // The indicator comes before the text.
    EXPECT_LT(v.statusLine()->layout()->indexOf(v.statusIndicator()),
        v.statusLine()->layout()->indexOf(v.statusLabel()));

    finishAnswer(awaitStream(1));
    EXPECT_TRUE(v.statusIndicator()->isHidden());
}

TEST_F(TessaryViewTest, ALongStatusShowsTwoLinesAtMost)
{
    build();
    TessaryView& v = makeView();
    v.resize(300, 720);
    v.openWorkspace();
    v.show();
    QCoreApplication::processEvents();
    // A refused capture leaves its long explanation as the status.
    model->setScreenCaptureAllowed([] { return false; });
    ASSERT_TRUE(runUntilDone(model->captureScreenshot()));
    ASSERT_EQ(model->status(), ScreenshotError::permissionDenied().message());
    QCoreApplication::processEvents();
    const QLabel* label = v.statusLabel();
    ASSERT_GT(QFontMetrics(label->font()).horizontalAdvance(model->status()), 3 * label->width());
    const QStringList shown = label->text().split(QLatin1Char('\n'));
    EXPECT_EQ(shown.size(), 2);
    EXPECT_TRUE(shown.last().endsWith(QChar(0x2026)));
    EXPECT_TRUE(model->status().startsWith(shown.first()));
    for (const QString& line : shown)
        EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(line), label->contentsRect().width());
    v.hide();
}

// --- with an account ----------------------------------------------------------------------------------

TEST_F(TessaryViewTest, SignedOutShowsSignInAndARequiredUpdateWinsOverIt)
{
    Options options;
    options.account = offlineAccount(false);
    build(std::move(options));
    TessaryView& v = makeView();
    EXPECT_EQ(v.currentRoute(), Route::signIn);
    EXPECT_EQ(v.mainStack()->currentWidget(), v.signInPage());

    model->account()->requireUpdate(downloadURL);
    EXPECT_EQ(v.currentRoute(), Route::updateRequired);
    EXPECT_EQ(v.mainStack()->currentWidget(), v.updateRequiredPage());
    auto* update = qobject_cast<UpdateRequiredView*>(v.updateRequiredPage());
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->requirement(), UpdateRequirement { downloadURL });
    EXPECT_TRUE(v.bannerView()->isHidden());
}

TEST_F(TessaryViewTest, TheBannerFollowsTheRecommendationUntilAnUpdateIsRequired)
{
    language->setInterviewLanguage(InterviewLanguage::en);
    Options options;
    options.account = offlineAccount(true);
    build(std::move(options));
    TessaryView& v = makeView();
    EXPECT_TRUE(v.bannerView()->isHidden());

    model->account()->apply(AppVersionPolicy(QStringLiteral("0.0.0"), QStringLiteral("999.0"), downloadURL));
    ASSERT_TRUE(model->account()->isUpdateRecommended());
    EXPECT_FALSE(v.bannerView()->isHidden());
    auto* banner = qobject_cast<UpdateRecommendedBanner*>(v.bannerView());
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->url(), downloadURL);
    EXPECT_EQ(v.mainStack()->currentWidget(), v.gatePage());
    // Above the warnings and the screen.
    auto* layout = v.layout();
    EXPECT_LT(layout->indexOf(v.bannerView()), layout->indexOf(v.warningsBlock()));
    EXPECT_LT(layout->indexOf(v.warningsBlock()), layout->indexOf(v.mainStack()));

    model->account()->requireUpdate(std::nullopt);
    EXPECT_TRUE(v.bannerView()->isHidden());
    EXPECT_EQ(v.mainStack()->currentWidget(), v.updateRequiredPage());
    EXPECT_EQ(qobject_cast<UpdateRequiredView*>(v.updateRequiredPage())->requirement(),
        model->account()->updateRequired());
}

TEST_F(TessaryViewTest, SigningOutInTheWorkspaceShowsSignInAtOnceAndKeepsThePlace)
{
    language->setInterviewLanguage(InterviewLanguage::en);
    Options options;
    options.account = offlineAccount(true);
    build(std::move(options));
    TessaryView& v = makeView();
    v.openHotkeys();
    ASSERT_EQ(v.mainStack()->currentWidget(), v.gatePage());
    ASSERT_EQ(v.gateContent()->currentWidget(), v.workspace());
    ASSERT_NE(v.accountSection(), nullptr);
    EXPECT_FALSE(v.accountSection()->isHidden());
    EXPECT_TRUE(v.settingsTab()->isAncestorOf(v.accountSection()));

    // Read in the same emission that reports the sign-out.
    QWidget* shownOnSignOut = nullptr;
    QObject::connect(model->account(), &AccountController::stateChanged, view.get(),
        [&] { shownOnSignOut = v.mainStack()->currentWidget(); });
    auto signOut = [](QPointer<AccountController> c) -> QCoro::Task<> { co_await c->signOut(); };
    ASSERT_TRUE(runUntilDone(signOut(model->account())));
    EXPECT_FALSE(model->account()->isSignedIn());
    EXPECT_EQ(shownOnSignOut, v.signInPage());
    EXPECT_EQ(v.mainStack()->currentWidget(), v.signInPage());
    EXPECT_TRUE(v.accountSection()->isHidden());
    // The workspace on its settings tab waits behind the sign-in screen.
    EXPECT_EQ(v.place(), (Place { Screen::workspace, Tab::hotkeys }));
}

// --- the version check against the stand-in backend ---------------------------------------------------

class TessaryViewVersionTest : public TessaryViewTest {
protected:
    static void SetUpTestSuite()
    {
        standin = new StandinBackendProcess();
        base = standin->waitForAddress();
    }
    static void TearDownTestSuite()
    {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override
    {
        TessaryViewTest::SetUp();
        ASSERT_TRUE(base.isValid()) << standin->output().constData();
        adminCall(base, "POST", QStringLiteral("config"), { { "min_app_version", "0.0.0" } });
    }

    // Signed in at the stand-in with a language chosen, so that the home screen is shown.
    void buildSignedIn()
    {
        language->setInterviewLanguage(InterviewLanguage::en);
        auto client = std::make_shared<AccountClient>(base);
        auto account = std::make_unique<AccountController>(client, std::make_shared<InMemoryTokenStore>());
        spinFor(10ms);
        const QString email = QStringLiteral("view%1@example.com").arg(++accounts);
        QPointer<AccountController> c = account.get();
        auto request = [](QPointer<AccountController> c, QString email) -> QCoro::Task<bool> {
            co_return co_await c->requestCode(email);
        };
        auto verify
            = [](QPointer<AccountController> c, QString code) -> QCoro::Task<> { co_await c->verify(code); };
        ASSERT_EQ(runUntilDone(request(c, email)), true);
        runUntilDone(verify(c, otpFor(base, email)));
        ASSERT_TRUE(account->isSignedIn());
        Options options;
        options.account = std::move(account);
        build(std::move(options));
    }

    static inline StandinBackendProcess* standin = nullptr;
    static inline QUrl base;
    static inline int accounts = 0;
};

TEST_F(TessaryViewVersionTest, ACheckCancelledAtHideChangesNothingAndTheNextShowChecksAgain)
{
    buildSignedIn();
    TessaryView& v = makeView();
    // The policy now demands an update, but its answer is held back.
    adminCall(base, "POST", QStringLiteral("config"), { { "min_app_version", "99" } });
    adminCall(base, "POST", QStringLiteral("stall"), { { "path", "config" }, { "ms", 600 } });

    v.show();
    spinFor(200ms); // the check's request reaches the backend
    v.hide();
    spinFor(800ms); // past the held answer
    EXPECT_EQ(model->account()->updateRequired(), std::nullopt);
    EXPECT_EQ(v.currentRoute(), Route::languageGate);

    // Shown again and left on screen, the same held answer moves the content to the update screen.
    adminCall(base, "POST", QStringLiteral("stall"), { { "path", "config" }, { "ms", 300 } });
    v.show();
    ASSERT_TRUE(waitFor([&] { return model->account()->updateRequired().has_value(); }, 5s));
    EXPECT_EQ(v.currentRoute(), Route::updateRequired);
    EXPECT_EQ(v.mainStack()->currentWidget(), v.updateRequiredPage());
    v.hide();
}

} // namespace
} // namespace tessary::test
