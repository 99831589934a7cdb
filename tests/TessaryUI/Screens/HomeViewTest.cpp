/*
 * Tests the home screen in two layers. The static functions present, recoveryLine and menuEntries
 * turn plain inputs into texts, flags and menu entries, and tables cover them without any widget.
 * The fixtures then put a real model, an optional hints panel and a shown main window around the
 * view and check that its widgets follow the model. In those tests the model is built first, then
 * the panel, then the view, because the view receives both in its constructor. Phases that would
 * pass too quickly are held open by a fake audio source or a scripted backend.
 */
#include "TessaryUI/Screens/HomeView.h"

#include "Account/AccountTestSupport.h"
#include "Account/TokenStore.h"
#include "Localization/UserDefaults.h"
#include "Overlay/OverlayWindowController.h"
#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SecretScrubber.h"
#include "Persistence/StoredPayload.h"
#include "Persistence/UnsavedEventsFile.h"
#include "TessaryUI/Model/TessaryModelTestSupport.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Style/OverlayTheme.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Kind = HomeView::MenuEntry::Kind;

const QString kStarting = QStringLiteral("Starting capture… the system may be asking for permission.");
const QString kReason = QStringLiteral("All audio sources are off: enable audio.system in the config.");

// MARK: - The centre block by phase

struct PhaseCase {
    const char* name;
    HomeView::Inputs inputs;
    // True from starting until stopping has ended. It decides the title, symbol and object name of
    // the button, so a stopping run still shows Stop.
    bool active;
    const char* title;
    bool enabled;
    // 1.0 for a usable button, 0.5 for one that cannot start and 0.7 while a run is stopping.
    qreal opacity;
    std::optional<QString> starting;
    std::optional<QString> reason;
    std::optional<QString> status;
};

class HomeViewPhases : public testing::TestWithParam<PhaseCase> { };

// The optional lines are compared as optionals: no value means that the line is hidden, which an
// empty string would not say.
TEST_P(HomeViewPhases, ShowTheButtonAndTheLinesOfThePhase)
{
    const PhaseCase& c = GetParam();
    const HomeView::Presentation p = HomeView::present(c.inputs);
    EXPECT_EQ(p.active, c.active);
    EXPECT_EQ(p.buttonTitle, QString::fromUtf8(c.title));
    EXPECT_EQ(p.buttonSymbol, c.active ? QStringLiteral("stop.fill") : QStringLiteral("play.fill"));
    EXPECT_EQ(
        p.buttonObjectName, c.active ? QStringLiteral("stop-listening") : QStringLiteral("start-listening"));
    EXPECT_EQ(p.buttonEnabled, c.enabled);
    EXPECT_DOUBLE_EQ(p.buttonOpacity, c.opacity);
    EXPECT_EQ(p.startingLine, c.starting);
    EXPECT_EQ(p.reasonLine, c.reason);
    // No row of the table sets a notice, so the line has to be absent in each of them.
    EXPECT_EQ(p.noticeLine, std::nullopt);
    EXPECT_EQ(p.statusLine, c.status);
}

using Phase = ListeningPhase;
// An active run with an empty status shows a single space instead of no line, which keeps the room
// for the status reserved while texts come and go. When idle, an empty status gives no line.
const QString kSpace = QStringLiteral(" ");
const QString kDone = QStringLiteral("Done");

// Each input lists the phase, whether a run can be stopped, whether one can start, the reason, the
// notice, the status and the recovery. While stopping, both flags are false as in an idle screen
// that cannot start, yet the opacity is 0.7 and not 0.5: the phase is what tells them apart.
INSTANTIATE_TEST_SUITE_P(Table, HomeViewPhases,
    testing::Values(PhaseCase { "idleCanStart", { Phase::idle, false, true, {}, {}, {}, {} }, false, "Start",
                        true, 1.0, {}, {}, {} },
        PhaseCase { "idleCanStartWithStatus", { Phase::idle, false, true, {}, {}, kDone, {} }, false, "Start",
            true, 1.0, {}, {}, kDone },
        PhaseCase { "idleCannotStart", { Phase::idle, false, false, kReason, {}, {}, {} }, false, "Start",
            false, 0.5, {}, kReason, {} },
        PhaseCase { "idleCannotStartWithStatus", { Phase::idle, false, false, kReason, {}, kDone, {} }, false,
            "Start", false, 0.5, {}, kReason, kDone },
        PhaseCase { "starting", { Phase::starting, true, false, {}, {}, {}, {} }, true, "Stop", true, 1.0,
            kStarting, {}, kSpace },
        PhaseCase { "listening", { Phase::listening, true, false, {}, {}, {}, {} }, true, "Stop", true, 1.0,
            {}, {}, kSpace },
        PhaseCase { "listeningWithStatus", { Phase::listening, true, false, {}, {}, kDone, {} }, true, "Stop",
            true, 1.0, {}, {}, kDone },
        PhaseCase { "stopping", { Phase::stopping, false, false, {}, {}, {}, {} }, true, "Stop", false, 0.7,
            {}, {}, kSpace },
        // A reason given while a run stops (an update became required) does not lift the stopping look.
        PhaseCase { "stoppingWithReason", { Phase::stopping, false, false, kReason, {}, {}, {} }, true,
            "Stop", false, 0.7, {}, kReason, kSpace }),
    [](const testing::TestParamInfo<PhaseCase>& info) { return info.param.name; });

TEST(HomeViewPresentTest, TheNoticeLineIsIndependentOfThePhase)
{
    // The second flag is true for starting and listening, to match what the phase allows. The
    // notice must come through unchanged in all four phases.
    for (const Phase phase : { Phase::idle, Phase::starting, Phase::listening, Phase::stopping }) {
        HomeView::Inputs in { phase, phase == Phase::starting || phase == Phase::listening, true, {},
            QStringLiteral("No utterances"), {}, {} };
        EXPECT_EQ(HomeView::present(in).noticeLine, QStringLiteral("No utterances"));
        // An emptied notice has to become no line at all, not a line without text.
        in.notice.clear();
        EXPECT_EQ(HomeView::present(in).noticeLine, std::nullopt);
    }
}

// MARK: - What the start recovered of events kept at quit

struct RecoveryCase {
    const char* name;
    UnsavedEventsRecovery recovery;
    std::optional<QString> line;
    // True when something was left behind, either unreadable lines or a whole file that could not
    // be taken in.
    bool incomplete;
};

class HomeViewRecovery : public testing::TestWithParam<RecoveryCase> { };

TEST_P(HomeViewRecovery, SaysHowManyWereRecoveredAndWhereTheRestIs)
{
    const RecoveryCase& c = GetParam();
    // The line is checked alone and again through present, so a mistake in passing it on shows up
    // separately from one in the wording.
    EXPECT_EQ(HomeView::recoveryLine(c.recovery), c.line);
    HomeView::Inputs in;
    in.recovery = c.recovery;
    const HomeView::Presentation p = HomeView::present(in);
    EXPECT_EQ(p.recoveryLine, c.line);
    EXPECT_EQ(p.recoveryIncomplete, c.incomplete);
}

const QString kRejected
    = QStringLiteral("/home/alex/.local/share/Interview Tessary/sessions-unsaved.rejected.jsonl");
const QString kKept = QStringLiteral("/home/alex/.local/share/Interview Tessary/sessions-unsaved.jsonl");

// The values are the recovered count, the unreadable count, the file holding the unreadable lines,
// the error and the file still waiting. Each count picks its own singular or plural: 5 and 1 give
// "5 events" but "1 line that could not be read is kept". In the last row both counts are 0 as in
// the first, and the error alone brings up the line.
INSTANTIATE_TEST_SUITE_P(Table, HomeViewRecovery,
    testing::Values(RecoveryCase { "nothing", {}, std::nullopt, false },
        RecoveryCase { "five", { 5, 0, {}, std::nullopt, {} },
            QStringLiteral("Recovered 5 events of earlier sessions that could not be saved at quit."),
            false },
        RecoveryCase { "one", { 1, 0, {}, std::nullopt, {} },
            QStringLiteral("Recovered 1 event of an earlier session that could not be saved at quit."),
            false },
        RecoveryCase { "fiveAndTwoUnreadable", { 5, 2, kRejected, std::nullopt, {} },
            QStringLiteral(
                "Recovered 5 events of earlier sessions that could not be saved at quit. 2 lines that "
                "could not be read are kept in ")
                + kRejected + QLatin1Char('.'),
            true },
        RecoveryCase { "fiveAndOneUnreadable", { 5, 1, kRejected, std::nullopt, {} },
            QStringLiteral(
                "Recovered 5 events of earlier sessions that could not be saved at quit. 1 line that "
                "could not be read is kept in ")
                + kRejected + QLatin1Char('.'),
            true },
        RecoveryCase { "onlyUnreadable", { 0, 3, kRejected, std::nullopt, {} },
            QStringLiteral("3 lines kept at quit from earlier sessions could not be read; they are kept in ")
                + kRejected + QLatin1Char('.'),
            true },
        RecoveryCase { "notTakenIn",
            { 0, 0, {}, QStringLiteral("Database error (5): database is locked"), kKept },
            QStringLiteral("Events of earlier sessions that could not be saved at quit are kept in ") + kKept
                + QStringLiteral(
                    "; they could not be recovered now (Database error (5): database is locked) and "
                    "are tried again at the next start."),
            true }),
    [](const testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

// MARK: - The menu

const QString kAddress = QStringLiteral("a&b@example.com");
// Different from kAddress, so a test can tell whether an address came from the account record or
// from the signed-in state.
const QString kStateAddress = QStringLiteral("state@example.com");

struct MenuCase {
    const char* name;
    HomeView::MenuInputs inputs;
    QList<Kind> kinds;
    // No value for menus without an address entry.
    std::optional<QString> address;
    // This and the tip are compared only when the menu has a sign-out entry. In the other rows
    // their values have no effect.
    bool signOutEnabled;
    QString signOutTip;
};

class HomeViewMenus : public testing::TestWithParam<MenuCase> { };

TEST_P(HomeViewMenus, HaveTheirEntriesInOrder)
{
    const MenuCase& c = GetParam();
    const QList<HomeView::MenuEntry> entries = HomeView::menuEntries(c.inputs);
    QList<Kind> kinds;
    for (const auto& e : entries)
        kinds.append(e.kind);
    // Compares the whole sequence, so a missing, additional or misplaced entry fails here before
    // the details are looked at.
    EXPECT_EQ(kinds, c.kinds);
    for (const auto& e : entries) {
        if (e.kind == Kind::address) {
            EXPECT_EQ(e.title, c.address);
            // The address is there to be read, not chosen, so it is disabled in every state.
            EXPECT_FALSE(e.enabled);
        }
        if (e.kind == Kind::signOut) {
            EXPECT_EQ(e.title, QStringLiteral("Sign out"));
            EXPECT_EQ(e.enabled, c.signOutEnabled);
            EXPECT_EQ(e.toolTip, c.signOutTip);
        }
    }
}

const AccountState kSignedInBare = AccountState::signedIn(std::nullopt);
const AccountState kSignedInWithAddress = AccountState::signedIn(kStateAddress);
const AccountState kSignedOut = AccountState::signedOut(SignedOutReason::userRequested);
const QString kStopFirst = QStringLiteral("Stop recording first");
const QString kSignOutTip = QStringLiteral("Sign out of the account on this computer");
const QList<Kind> kPlain { Kind::workspace, Kind::showHints, Kind::settings };
const QList<Kind> kAccount { Kind::workspace, Kind::showHints, Kind::settings, Kind::separator, Kind::address,
    Kind::signOut };
const QList<Kind> kAccountNoAddress { Kind::workspace, Kind::showHints, Kind::settings, Kind::separator,
    Kind::signOut };

// The inputs are panel, account, state, record, listening, busy and, where given, own services.
// The address comes from the record if that has a nonempty one, otherwise from the state; with
// both empty the entry is dropped but sign-out stays. A signed-out state hides the account part
// even if a record still has an address. Listening and busy both disable sign-out, but only
// listening changes the tip, also when both are true.
INSTANTIATE_TEST_SUITE_P(Table, HomeViewMenus,
    testing::Values(MenuCase { "noPanelNoAccount", { false, false, {}, {}, false, false },
                        { Kind::workspace, Kind::settings }, {}, false, {} },
        MenuCase { "panelNoAccount", { true, false, {}, {}, false, false }, kPlain, {}, false, {} },
        MenuCase { "ownServices", { true, false, {}, {}, false, false, true },
            { Kind::workspace, Kind::showHints, Kind::settings, Kind::separator, Kind::ownServices }, {}, false,
            {} },
        MenuCase { "signedOut", { true, true, kSignedOut, AccountInfo { kAddress }, false, false }, kPlain,
            {}, false, {} },
        MenuCase { "recordAddressFirst",
            { true, true, kSignedInWithAddress, AccountInfo { kAddress }, false, false }, kAccount, kAddress,
            true, kSignOutTip },
        MenuCase { "stateAddressWhenTheRecordHasNone",
            { true, true, kSignedInWithAddress, AccountInfo { std::nullopt }, false, false }, kAccount,
            kStateAddress, true, kSignOutTip },
        MenuCase { "stateAddressWithoutARecord",
            { true, true, kSignedInWithAddress, std::nullopt, false, false }, kAccount, kStateAddress, true,
            kSignOutTip },
        MenuCase { "noAddressAnywhere",
            { true, true, kSignedInBare, AccountInfo { std::nullopt }, false, false }, kAccountNoAddress, {},
            true, kSignOutTip },
        MenuCase { "emptyRecordAddressFallsBack",
            { true, true, kSignedInWithAddress, AccountInfo { QString() }, false, false }, kAccount,
            kStateAddress, true, kSignOutTip },
        MenuCase { "emptyAddressesGiveNoEntry",
            { true, true, AccountState::signedIn(QString()), AccountInfo { QString() }, false, false },
            kAccountNoAddress, {}, true, kSignOutTip },
        MenuCase { "listening", { true, true, kSignedInWithAddress, std::nullopt, true, false }, kAccount,
            kStateAddress, false, kStopFirst },
        MenuCase { "busy", { true, true, kSignedInWithAddress, std::nullopt, false, true }, kAccount,
            kStateAddress, false, kSignOutTip },
        MenuCase { "listeningAndBusy", { true, true, kSignedInWithAddress, std::nullopt, true, true },
            kAccount, kStateAddress, false, kStopFirst }),
    [](const testing::TestParamInfo<MenuCase>& info) { return info.param.name; });

// MARK: - CardBackground

TEST(CardBackgroundTest, KeepsItsSizeWithAndWithoutTheBorderDrawnInsideTheEdge)
{
    CardBackground card;
    auto* layout = new QVBoxLayout(&card);
    layout->setContentsMargins(10, 10, 10, 10);
    auto* inner = new QWidget;
    inner->setFixedSize(100, 40);
    layout->addWidget(inner);
    // Margins of 10 on each side around 100 by 40 give 120 by 60. The hint is taken with the
    // border on and must not change when it goes, or the content would shift.
    const QSize bordered = card.sizeHint();
    card.setBordered(false);
    EXPECT_EQ(card.sizeHint(), bordered);
    EXPECT_EQ(bordered, QSize(120, 60));

    auto draw = [&](bool border) {
        card.setBordered(border);
        card.resize(bordered);
        QImage image(bordered, QImage::Format_ARGB32);
        // Starts fully transparent, so a pixel the card does not paint keeps alpha 0 and the
        // rounded corners can be detected.
        image.fill(Qt::transparent);
        // DrawChildren without DrawWindowBackground: the default flags would also fill the
        // widget's rectangle with the window colour and cover the empty corners.
        card.render(&image, {}, {}, QWidget::DrawChildren);
        return image;
    };
    // The middles of the edges are far from the rounded corners, so the probes there meet the
    // straight part of the border.
    const int midY = bordered.height() / 2;
    const int midX = bordered.width() / 2;
    const QImage withBorder = draw(true);
    // The outermost row and column are the border; inside them, the fill; outside the corners, nothing.
    EXPECT_EQ(withBorder.pixelColor(0, midY), OverlayTheme::cardBorder);
    EXPECT_EQ(withBorder.pixelColor(bordered.width() - 1, midY), OverlayTheme::cardBorder);
    EXPECT_EQ(withBorder.pixelColor(midX, 0), OverlayTheme::cardBorder);
    EXPECT_EQ(withBorder.pixelColor(midX, bordered.height() - 1), OverlayTheme::cardBorder);
    EXPECT_EQ(withBorder.pixelColor(2, midY), OverlayTheme::card);
    EXPECT_EQ(withBorder.pixelColor(0, 0).alpha(), 0) << "rounded corner";
    const QImage plain = draw(false);
    // Without a border the fill reaches the outermost column: the border is drawn over the card's
    // own area and not added around it.
    EXPECT_EQ(plain.pixelColor(0, midY), OverlayTheme::card);
    EXPECT_EQ(plain.pixelColor(0, 0).alpha(), 0);
}

// MARK: - The screen with a real model and panel

class HomeViewTest : public test::TessaryModelTest {
protected:
    // The order matters. Held audio calls are released first so that waiting work can finish. The
    // window goes next and takes the view with it, then the panel, and the model that the view
    // refers to goes last in the base class.
    void TearDown() override
    {
        if (source)
            source->releaseAll();
        window.reset();
        overlay.reset();
        TessaryModelTest::TearDown();
    }

    // A model whose one audio source is the fake, so that starting and stopping can be held.
    void buildWithFakeSource(Options options = {})
    {
        // The fixture keeps its own share of the source, so a test can still open and close the
        // stalls after the options have been moved into the model.
        source = std::make_shared<test::FakeAudioSource>(AudioSourceKind::system);
        options.audio = InterviewPipeline::AudioSources { { AudioSourceKind::system, source } };
        build(std::move(options));
    }

    void makePanel()
    {
        // The screen list is a fixed 1280 by 800, so the panel's placement does not depend on the
        // machine running the test.
        overlay = OverlayWindowController::make(WindowConfig { true, true }, *defaults, nullptr,
            [] { return QList<QRectF> { QRectF(0, 0, 1280, 800) }; });
    }

    // The screen in a shown main window.
    void makeView()
    {
        window = std::make_unique<QMainWindow>();
        // Needs a built model, and a panel only if makePanel ran before; otherwise the pointer is
        // null and the view works without one. The two callbacks just count, so tests can see that
        // a menu entry asked for its window.
        view = new HomeView(
            *model, overlay.get(), [this] { ++hotkeysOpened; }, [this] { ++workspaceOpened; });
        // The window takes ownership of the view here, so the fixture's pointer is valid only
        // until the window is reset.
        window->setCentralWidget(view);
        window->resize(640, 520);
        window->show();
    }

    QStringList menuTexts() const
    {
        QStringList texts;
        // A divider is written as a dash, so that its position can be compared along with the
        // texts.
        for (QAction* a : view->menu()->actions())
            texts.append(a->isSeparator() ? QStringLiteral("—") : a->text());
        return texts;
    }
    QAction* menuAction(const QString& text) const
    {
        // Returns the first match, or null if there is none. Tests look an action up again after a
        // change of state instead of relying on the earlier pointer.
        for (QAction* a : view->menu()->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }

    std::shared_ptr<test::FakeAudioSource> source;
    std::shared_ptr<OverlayWindowController> overlay;
    std::unique_ptr<QMainWindow> window;
    HomeView* view = nullptr;
    int hotkeysOpened = 0;
    int workspaceOpened = 0;
};

struct StartCase {
    const char* name;
    bool panel;
    bool panelVisible;
    bool hideHint;
    // State of the reminder flag before the start. Setting it to true shows whether a start clears
    // the flag or leaves it alone.
    bool presetFlag;
    bool canStart;
    bool expectedPanelVisible;
    bool expectedFlag;
    bool expectedListening;
    bool expectedWindowVisible;
};

// The fixture already is a gtest test, so the parameter comes in through WithParamInterface.
// TestWithParam would add a second Test base.
class HomeViewStart : public HomeViewTest, public testing::WithParamInterface<StartCase> { };

TEST_P(HomeViewStart, ShowsAHiddenPanelStartsAndHidesTheMainWindow)
{
    const StartCase& c = GetParam();
    Options options;
    // Without a speech-to-text part in the configuration the pipeline cannot listen, which makes
    // the start fail.
    if (!c.canStart)
        options.config.stt.reset();
    build(std::move(options));
    if (c.panel) {
        makePanel();
        if (c.panelVisible)
            overlay->show();
    }
    model->setHideHotkeysHint(c.hideHint);
    model->setHotkeysHintVisible(c.presetFlag);
    makeView();
    // Makes sure that a hidden window at the end is the work of the start.
    ASSERT_TRUE(window->isVisible());

    view->startOrStop();
    // The overlay pointer is null in the case without a panel.
    if (c.panel) {
        EXPECT_EQ(overlay->isVisible(), c.expectedPanelVisible);
    }
    EXPECT_EQ(model->hotkeysHintVisible(), c.expectedFlag);
    EXPECT_EQ(pipeline().isListening(), c.expectedListening);
    EXPECT_EQ(window->isVisible(), c.expectedWindowVisible);
}

// A hidden panel is shown and the flag is set to the opposite of hideHint, so a preset true turns
// false when the reminder is off. A panel already visible leaves the flag as it was. The main
// window hides only when a panel exists and the run really started: without a panel nothing else
// would be on screen, and after a failed start the user still needs it.
INSTANTIATE_TEST_SUITE_P(Table, HomeViewStart,
    testing::Values(
        StartCase { "hiddenPanelShowsTheReminder", true, false, false, false, true, true, true, true, false },
        StartCase { "hiddenPanelReminderTurnedOff", true, false, true, true, true, true, false, true, false },
        StartCase { "visiblePanelLeftAlone", true, true, false, false, true, true, false, true, false },
        StartCase { "visiblePanelFlagLeftAlone", true, true, true, true, true, true, true, true, false },
        StartCase { "noPanelKeepsTheMainWindow", false, false, false, false, true, false, false, true, true },
        StartCase {
            "cannotStartKeepsTheMainWindow", true, false, false, false, false, true, true, false, true }),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST_F(HomeViewTest, StartClearsTheMessageAndTheButtonStartsThroughAClick)
{
    build();
    makePanel();
    makeView();
    // A message left from before the run, shown in the idle status line.
    auto reset = [](QPointer<TessaryModel> m) -> QCoro::Task<> {
        // The pointer arrives as a parameter because parameters are copied into the coroutine's
        // frame, while a capture would live in the lambda object. The QPointer turns null if the
        // model is destroyed first.
        if (m)
            co_await m->resetContext();
    };
    ASSERT_TRUE(test::runUntilDone(reset(model.get())));
    ASSERT_EQ(model->message(), QStringLiteral("Context reset."));
    EXPECT_FALSE(view->statusLabel()->isHidden());
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Context reset."));
    CapsuleButton* button = view->startStopButton();
    EXPECT_EQ(button->objectName(), QStringLiteral("start-listening"));
    // A real click, to cover the connection from the button to startOrStop, which other tests call
    // directly.
    button->click();
    EXPECT_TRUE(pipeline().isListening());
    EXPECT_EQ(model->message(), QString());
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(button->objectName(), QStringLiteral("stop-listening"));
    EXPECT_EQ(button->text(), QStringLiteral("Stop"));
}

TEST_F(HomeViewTest, StopHidesAVisiblePanelAndLeavesAHiddenOneAndTheWindowAlone)
{
    build();
    makePanel();
    makeView();
    view->startOrStop();
    ASSERT_TRUE(overlay->isVisible());
    // The start hid the main window. It is shown again so that the check after the stop can tell
    // whether stopping touches it.
    window->show();
    view->startOrStop();
    EXPECT_FALSE(overlay->isVisible());
    // Stopping continues after startOrStop returns, so the test turns the event loop until the
    // pipeline is idle. The next start depends on that.
    ASSERT_TRUE(test::waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
    EXPECT_TRUE(window->isVisible());

    // Hidden panel: listening stops, nothing else changes.
    model->startListening();
    // This run was started on the model directly and not through the view, so the panel stays
    // hidden while listening is on.
    ASSERT_TRUE(pipeline().isListening());
    const bool flag = model->hotkeysHintVisible();
    view->startOrStop();
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(model->hotkeysHintVisible(), flag);
    ASSERT_TRUE(test::waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(HomeViewTest, TheWidgetsFollowARunThroughEveryPhase)
{
    buildWithFakeSource();
    makeView();
    CapsuleButton* button = view->startStopButton();
    QLabel* status = view->statusLabel();
    EXPECT_TRUE(status->isHidden()) << "idle with an empty status";
    EXPECT_TRUE(view->startingLabel()->isHidden());
    EXPECT_TRUE(view->reasonLabel()->isHidden());
    EXPECT_TRUE(view->noticeRow()->isHidden());

    // Closed before the start, so the source holds the run in its starting phase until the stall
    // is opened.
    source->startStall.closed = true;
    view->startOrStop();
    // No waiting: the phase has to change within the call, so the user sees a reaction to the
    // press at once.
    ASSERT_EQ(pipeline().phase(), ListeningPhase::starting);
    EXPECT_EQ(button->text(), QStringLiteral("Stop"));
    // A start that hangs, for example on a permission prompt, must still be possible to cancel.
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(view->startingLabel()->isHidden());
    EXPECT_EQ(view->startingLabel()->text(), kStarting);
    EXPECT_FALSE(status->isHidden());

    source->startStall.open();
    ASSERT_TRUE(test::waitFor([&] { return pipeline().phase() == ListeningPhase::listening; }));
    EXPECT_TRUE(view->startingLabel()->isHidden());
    EXPECT_FALSE(status->isHidden());
    // The text has to follow the model's status, with the single space standing in for an empty
    // one.
    EXPECT_EQ(status->text(), model->status().isEmpty() ? QStringLiteral(" ") : model->status());
    // Gives the event loop a moment to lay out the newly shown label. Its height would otherwise
    // still be the old one.
    test::spinFor(5ms);
    EXPECT_GE(status->height(), HomeView::statusMinimumHeight);
    EXPECT_EQ(button->objectName(), QStringLiteral("stop-listening"));

    // Holds the stop in the same way, so the disabled button with opacity 0.7 can be observed
    // before the phase becomes idle.
    source->stopStall.closed = true;
    view->startOrStop();
    ASSERT_TRUE(test::waitFor([&] { return pipeline().phase() == ListeningPhase::stopping; }));
    EXPECT_EQ(button->text(), QStringLiteral("Stop"));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_DOUBLE_EQ(button->targetOpacity(), 0.7);
    EXPECT_FALSE(status->isHidden());

    source->stopStall.open();
    ASSERT_TRUE(test::waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
    EXPECT_EQ(button->text(), QStringLiteral("Start"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_DOUBLE_EQ(button->targetOpacity(), 1.0);
    EXPECT_EQ(button->objectName(), QStringLiteral("start-listening"));
}

TEST_F(HomeViewTest, WithoutAWayToListenTheButtonIsOffAndTheReasonShows)
{
    Options options;
    options.config.stt.reset();
    build(std::move(options));
    makeView();
    CapsuleButton* button = view->startStopButton();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_DOUBLE_EQ(button->targetOpacity(), 0.5);
    // The current opacity equals the target right after construction, so the button does not first
    // appear at full strength.
    EXPECT_DOUBLE_EQ(button->opacity(), 0.5);
    ASSERT_FALSE(view->reasonLabel()->isHidden());
    EXPECT_EQ(view->reasonLabel()->text(), pipeline().listeningUnavailableReason().value_or(QString()));
    // A click on a disabled button does nothing, and the pipeline stays idle.
    button->click();
    EXPECT_EQ(pipeline().phase(), ListeningPhase::idle);
}

TEST_F(HomeViewTest, TheNoticeShowsWithItsText)
{
    build();
    makeView();
    auto answer = [](QPointer<TessaryModel> m) -> QCoro::Task<> {
        if (m)
            co_await m->pipeline()->answerLastUtterance();
    };
    ASSERT_TRUE(test::runUntilDone(answer(model.get())));
    // Asking for an answer with no utterance recorded must leave a notice. Without this assertion,
    // two empty texts would pass the comparison below.
    ASSERT_FALSE(pipeline().notice().isEmpty());
    EXPECT_FALSE(view->noticeRow()->isHidden());
    EXPECT_EQ(view->noticeLabel()->text(), pipeline().notice());
}

// The start's store took in five events kept at an earlier quit: the screen says so under the button,
// in the secondary colour; a store in memory recovers nothing and the line stays hidden.
TEST_F(HomeViewTest, TheLineSaysHowManyEventsTheStartRecovered)
{
    const QString storeDir = dir.filePath(QStringLiteral("store"));
    ASSERT_TRUE(QDir().mkpath(storeDir));
    // The five events share one session and differ in their id, their text and their position from
    // 0 to 4.
    const Session earlier = Session::makeNew();
    QByteArray lines;
    for (int i = 0; i < 5; ++i)
        lines += UnsavedEventsFile::line({ QUuid::createUuid(), earlier.id, earlier.startedAt,
            QDateTime::currentDateTimeUtc(), QStringLiteral("question"),
            StoredPayload::encoded(SessionEvent::Payload::question(QStringLiteral("q%1").arg(i)),
                SecretScrubber(QStringList {})),
            i });
    // Written under the name the store looks for in its directory, and before the store is opened,
    // because opening is what takes the events in.
    UnsavedEventsFile::append(
        storeDir + QLatin1Char('/') + PersistentSessionStore::unsavedEventsFileName, lines);
    auto opened = test::runUntilDone(PersistentSessionStore::open(storeDir, true, std::nullopt, {}), 10s);
    // Checks two things: that opening finished within the ten seconds, and that it returned a
    // store. Both are needed before the pointer is used.
    ASSERT_TRUE(opened && *opened);
    ASSERT_EQ((*opened)->recovery().recoveredCount, 5);

    Options options;
    // Gives the model the store that has already done its recovery, so the view reads the count of
    // 5 from it.
    options.givenStore = *opened;
    build(std::move(options));
    makeView();
    ASSERT_FALSE(view->recoveryLabel()->isHidden());
    EXPECT_EQ(view->recoveryLabel()->text(),
        QStringLiteral("Recovered 5 events of earlier sessions that could not be saved at quit."));
    // The secondary colour marks a complete recovery as plain information.
    EXPECT_EQ(view->recoveryLabel()->palette().color(QPalette::WindowText), OverlayTheme::appSecondaryText);
}

TEST_F(HomeViewTest, AStoreInMemoryShowsNoRecoveryLine)
{
    build();
    makeView();
    EXPECT_TRUE(view->recoveryLabel()->isHidden());
}

TEST_F(HomeViewTest, TheMenuRunsItsActions)
{
    build();
    makePanel();
    makeView();
    // Without an account the menu ends after the settings, with no divider.
    EXPECT_EQ(menuTexts(),
        (QStringList { QStringLiteral("Workspace (screenshots, question, answer)"),
            QStringLiteral("Show hints window"), QStringLiteral("Settings (account, hotkeys, language)…") }));
    EXPECT_EQ(
        view->menuButton()->toolTip(), QStringLiteral("Menu: workspace, hints window, settings, account"));
    EXPECT_EQ(view->menuButton()->popupMode(), QToolButton::InstantPopup);

    menuAction(QStringLiteral("Workspace (screenshots, question, answer)"))->trigger();
    menuAction(QStringLiteral("Settings (account, hotkeys, language)…"))->trigger();
    // Counts of exactly one show that neither entry ran the other's callback and that none ran
    // twice.
    EXPECT_EQ(workspaceOpened, 1);
    EXPECT_EQ(hotkeysOpened, 1);

    // Shown at the user's request: the reminder and a run start, the main window stays.
    menuAction(QStringLiteral("Show hints window"))->trigger();
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_TRUE(model->hotkeysHintVisible());
    EXPECT_TRUE(pipeline().isListening());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(HomeViewTest, WithoutAPanelTheMenuHasNoHintsEntry)
{
    build();
    makeView();
    EXPECT_EQ(menuAction(QStringLiteral("Show hints window")), nullptr);
    // The workspace and the settings remain.
    EXPECT_EQ(view->menu()->actions().size(), 2);
}

TEST_F(HomeViewTest, ThePanelGoingAwayTakesItsEntryAlong)
{
    build();
    makePanel();
    makeView();
    ASSERT_NE(menuAction(QStringLiteral("Show hints window")), nullptr);
    // The fixture drops its share of the panel while the view, which was given a plain pointer,
    // lives on. The view has to notice this: the entry goes, and the start below runs as it would
    // with no panel, leaving the main window visible.
    overlay.reset();
    EXPECT_EQ(menuAction(QStringLiteral("Show hints window")), nullptr);
    view->startOrStop();
    EXPECT_TRUE(pipeline().isListening());
    EXPECT_TRUE(window->isVisible());
}

// MARK: - The account entries, on a scripted backend

class HomeViewAccountTest : public HomeViewTest {
protected:
    void buildSignedIn(std::optional<QString> storedEmail, std::optional<QString> recordEmail)
    {
        language->setInterviewLanguage(InterviewLanguage::en);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The access token is valid for another hour and the refresh token for 30 days, so the
        // controller starts out signed in. The stored address becomes the one in its state.
        auto store = std::make_shared<InMemoryTokenStore>(StoredTokens(QStringLiteral("access"),
            now.addSecs(3600), QStringLiteral("refresh"), now.addDays(30), std::move(storedEmail)));
        // The record's address is what the backend answers when asked. The view does not have it
        // until loadRecord has run.
        api->mes.otherwise = [recordEmail] { return AccountInfo { recordEmail }; };
        auto account = std::make_unique<AccountController>(api, store);
        // Taken before the ownership moves into the options. The model owns the controller from
        // then on, so this pointer is for use while the model lives.
        accountController = account.get();
        Options options;
        options.account = std::move(account);
        build(std::move(options));
        makePanel();
        makeView();
    }

    void loadRecord()
    {
        auto refresh = [](QPointer<AccountController> a) -> QCoro::Task<> {
            if (a)
                co_await a->refreshInfo();
        };
        // Runs the refresh to its end, so the menu can be checked directly afterwards.
        ASSERT_TRUE(test::runUntilDone(refresh(accountController)));
    }

    std::shared_ptr<test::ScriptedAPI> api = std::make_shared<test::ScriptedAPI>();
    AccountController* accountController = nullptr;
};

TEST_F(HomeViewAccountTest, TheRecordsAddressIsShownWholeAndDisabled)
{
    buildSignedIn(kStateAddress, kAddress);
    ASSERT_NE(menuAction(kStateAddress), nullptr) << "before the record: the state's address";
    loadRecord();
    EXPECT_EQ(menuAction(kStateAddress), nullptr);
    // A single "&" in an action's text marks a shortcut letter and is not shown, so the view
    // doubles it: "a&b" becomes "a&&b".
    QAction* address = menuAction(QStringLiteral("a&&b@example.com"));
    ASSERT_NE(address, nullptr) << menuTexts().join(u'|').toStdString();
    EXPECT_FALSE(address->isEnabled());
    // The "&" is no shortcut mark: the entry reads the address as it is.
    EXPECT_EQ(address->iconText(), kAddress);
    // mid(3) skips the workspace, hints and settings entries and leaves the account part.
    EXPECT_EQ(menuTexts().mid(3),
        (QStringList { QStringLiteral("—"), address->text(), QStringLiteral("Sign out") }));
}

TEST_F(HomeViewAccountTest, NoAddressAnywhereLeavesTheDividerAndSignOut)
{
    // Neither the tokens nor the record have an address, so loading the record must not bring up
    // an empty entry.
    buildSignedIn(std::nullopt, std::nullopt);
    loadRecord();
    EXPECT_EQ(menuTexts().mid(3), (QStringList { QStringLiteral("—"), QStringLiteral("Sign out") }));
}

TEST_F(HomeViewAccountTest, SignOutIsOffWhileListeningAndWhileBusy)
{
    buildSignedIn(kStateAddress, std::nullopt);
    QAction* signOut = menuAction(QStringLiteral("Sign out"));
    ASSERT_NE(signOut, nullptr);
    EXPECT_TRUE(signOut->isEnabled());
    EXPECT_EQ(signOut->toolTip(), kSignOutTip);

    view->startOrStop();
    ASSERT_TRUE(pipeline().isListening());
    // Looked up again, because the change of state may have given the menu new actions.
    signOut = menuAction(QStringLiteral("Sign out"));
    EXPECT_FALSE(signOut->isEnabled());
    EXPECT_EQ(signOut->toolTip(), kStopFirst);
    view->startOrStop();
    ASSERT_TRUE(test::waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));

    // Busy with another account operation (a device revocation the server holds): the entry is off.
    api->revocations.hold = async::OneShot<bool>();
    AccountDevice other;
    other.deviceID = QStringLiteral("other");
    auto revoke = [](QPointer<AccountController> a, AccountDevice d) -> QCoro::Task<> {
        if (a)
            co_await a->revokeDevice(d);
    };
    // Started without waiting for its end: the backend holds its answer until the test fires it,
    // so running this task to completion here would only time out.
    auto revoking = revoke(accountController, other);
    ASSERT_TRUE(test::waitFor([&] { return accountController->isBusy(); }));
    signOut = menuAction(QStringLiteral("Sign out"));
    ASSERT_NE(signOut, nullptr);
    EXPECT_FALSE(signOut->isEnabled());
    // Being busy disables the entry but keeps the usual tip, since telling the user to stop
    // recording would be wrong here.
    EXPECT_EQ(signOut->toolTip(), kSignOutTip);
    // Lets the held revocation finish. Sign-out is usable again only once the controller is no
    // longer busy, so the test waits for that before triggering it.
    api->revocations.hold->fire(true);
    ASSERT_TRUE(test::waitFor([&] { return !accountController->isBusy(); }));

    menuAction(QStringLiteral("Sign out"))->trigger();
    // Waits for both conditions, so that the call count and the menu are read after the whole
    // operation has ended and not halfway through.
    ASSERT_TRUE(
        test::waitFor([&] { return !accountController->isSignedIn() && !accountController->isBusy(); }));
    // One call shows that a single trigger told the backend about the logout exactly once.
    EXPECT_EQ(api->logouts.calls, 1);
    EXPECT_EQ(menuTexts().size(), 3) << "signed out: no account entries";
}

} // namespace
} // namespace tessary
