// The panel controller without an X server (offscreen): what does not need a window manager.
#include "Overlay/OverlayWindowController.h"

#include "Localization/UserDefaults.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlaySettingsState.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tessary {
namespace {

// Runs the panel controller offscreen with preferences in a temporary file and one fixed 1280 by
// 800 screen, so expected positions are plain numbers. Tests drive the controller as its callers
// would, set the panel's geometry directly to play the user's part, then read back the panel, the
// callbacks' reports and the stored frame. The content tests add a table of first ways on screen.
// The step-aside tests share a fixture that owns the controller and records its reports; they run
// the event loop, because stepping aside waits for a delay.
class OverlayWindowControllerTest : public test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        defaults = std::make_unique<UserDefaults>(path("preferences.json"));
    }

    std::unique_ptr<OverlayWindowController> make()
    {
        return std::make_unique<OverlayWindowController>(WindowConfig { true, true }, *defaults, nullptr,
            [] { return QList<QRectF> { QRectF(0, 0, 1280, 800) }; });
    }

    std::unique_ptr<UserDefaults> defaults;
};

// Without an X connection the registrar fails as a whole.
TEST_F(OverlayWindowControllerTest, aRegistrarMadeByAFailingApplyIsDiscardedAndAKeptOneStays)
{
    auto controller = make();
    // A registrar created for this call must not outlive its failure, so hotkeys() is still null
    // afterwards.
    EXPECT_THROW(controller->applyHotkeys(HotkeyBindings::defaults()), OverlayHotkeyError);
    EXPECT_EQ(controller->hotkeys(), nullptr);

    // An empty table has nothing to register, so it succeeds even here and leaves a registrar in
    // place for the second half of the test.
    EXPECT_TRUE(controller->applyHotkeys(HotkeyBindings::empty()).empty());
    const OverlayHotkeys* kept = controller->hotkeys();
    ASSERT_NE(kept, nullptr);
    try {
        controller->applyHotkeys(HotkeyBindings::defaults());
        ADD_FAILURE() << "no error";
    } catch (const OverlayHotkeyError& error) {
        EXPECT_EQ(error.kind(), OverlayHotkeyError::Kind::eventHandlerFailed);
    }
    // Pointer identity is the check: a failing apply keeps the registrar that was already there
    // instead of replacing or dropping it.
    EXPECT_EQ(controller->hotkeys(), kept);
}

TEST_F(OverlayWindowControllerTest, theLastOwnerLettingGoElsewhereTearsDownOnTheMainThread)
{
    auto controller = OverlayWindowController::make(WindowConfig { true, true }, *defaults);
    const QPointer<OverlayWindowController> watched(controller.get());
    const QPointer<OverlayPanel> panel(controller->panel());
    controller->show();
    // Moving the pointer into the closure makes the thread's reset() the release of the last
    // owner, and the join guarantees it has happened before the checks.
    std::thread elsewhere([c = std::move(controller)]() mutable { c.reset(); });
    elsewhere.join();
    EXPECT_TRUE(watched) << "not torn down off the main thread";
    // Deferred deletes are normally left to a running event loop, and this test has none, so they
    // are delivered by hand. Controller and panel must both be gone after it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(watched);
    EXPECT_FALSE(panel);
}

TEST_F(OverlayWindowControllerTest, settingsStartFromThePreferencesAndClickThroughStartsOff)
{
    // Written before make(), because the controller takes its starting settings from the
    // preferences.
    defaults->setValue(OverlayPreferences::alwaysOnTopKey, false);
    auto controller = make();
    EXPECT_FALSE(controller->alwaysOnTop());
    EXPECT_FALSE(controller->panel()->isAlwaysOnTop());
    EXPECT_TRUE(controller->isHiddenFromScreenSharing());
    EXPECT_FALSE(controller->isClickThrough());
    EXPECT_FALSE(controller->settings()->isClickThrough());
    EXPECT_FALSE(controller->panel()->isVisible());
    EXPECT_EQ(controller->panel()->windowTitle(), "Hints");
}

// Hiding the strip keeps it collapsed; any way back on screen but a capture restore expands it.
TEST_F(OverlayWindowControllerTest, aPanelHiddenFromItsStripComesBackExpanded)
{
    auto controller = make();
    std::vector<bool> visibility;
    controller->onVisibilityChange = [&](bool v) { visibility.push_back(v); };
    controller->show();
    // The full frame is taken before collapsing, to compare with the one the panel comes back to.
    const QRect full = controller->panel()->geometry();
    controller->collapseToPill();
    auto capture = controller->hideForCapture();
    ASSERT_TRUE(capture);
    capture->restore();
    EXPECT_TRUE(controller->collapseState()->isCollapsed()) << "a restore puts back what was there";
    controller->hide();
    EXPECT_TRUE(controller->collapseState()->isCollapsed());
    controller->show();
    EXPECT_FALSE(controller->collapseState()->isCollapsed());
    EXPECT_EQ(controller->panel()->geometry(), full);
    // The three entries are the first show, the hide and the second show. Hiding for the capture
    // and restoring add none, so listeners are not told of a capture's brief disappearance.
    EXPECT_EQ(visibility, (std::vector<bool> { true, false, true }));
}

// Reports come at once here: the first one after a frame the controller set is the user's.
TEST_F(OverlayWindowControllerTest, aResizeRightAfterAnAppliedFrameIsStored)
{
    auto controller = make();
    controller->show();
    // Collapsing and expanding makes the controller set frames itself just before the user's
    // resize. The test guards against the controller taking that resize for an echo of its own
    // change and not storing it.
    controller->collapseToPill();
    controller->toggleCollapsed();
    const QRect expanded = controller->panel()->geometry();
    const QRect taller(expanded.topLeft(), expanded.size() + QSize(0, 40));
    controller->panel()->setGeometry(taller);
    // A fresh OverlayPreferences over the same defaults shows what was really stored, not what the
    // controller remembers.
    EXPECT_EQ(OverlayPreferences(WindowConfig {}, *defaults).frame(), QRectF(taller));
}

// A content given as a maker is built by the first way on screen, before the panel shows, and once.
struct FirstShowCase {
    const char* name;
    std::function<void(OverlayWindowController&)> bringOnScreen;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const FirstShowCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverlayContentMakerTest : public OverlayWindowControllerTest,
                                public ::testing::WithParamInterface<FirstShowCase> { };

TEST_P(OverlayContentMakerTest, theFirstShowBuildsTheContentOnceAndShowsIt)
{
    auto controller = make();
    int made = 0;
    // Starts true so that the later false can only come from the maker having run while the panel
    // was hidden.
    bool panelVisibleWhenMade = true;
    QPointer<QWidget> built;
    controller->setContent([&] {
        ++made;
        panelVisibleWhenMade = controller->panel()->isVisible();
        auto content = std::make_unique<QWidget>();
        // The watcher is set before ownership leaves with the return, so the test can later tell
        // whether this same widget is still alive and in the panel.
        built = content.get();
        return content;
    });
    EXPECT_EQ(made, 0) << "nothing is built before the panel is needed";

    GetParam().bringOnScreen(*controller);
    ASSERT_EQ(made, 1);
    EXPECT_FALSE(panelVisibleWhenMade) << "the content is in place before the panel maps";
    ASSERT_TRUE(built);
    EXPECT_EQ(controller->panel()->content(), built.data());
    EXPECT_TRUE(built->isVisible());

    controller->hide();
    // On a hidden panel this is another way on screen, so the sequence passes through hide,
    // toggle, show and an explicit build, none of which may run the maker again.
    controller->toggleCollapsed();
    controller->show();
    controller->buildContent();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(controller->panel()->content(), built.data());
}

// The names become test name suffixes, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Paths, OverlayContentMakerTest,
    ::testing::Values(FirstShowCase { "show", [](OverlayWindowController& c) { c.show(); } },
        FirstShowCase { "toggleHotkey", [](OverlayWindowController& c) { c.toggleCollapsed(); } },
        FirstShowCase { "builtAhead",
            [](OverlayWindowController& c) {
                c.buildContent();
                EXPECT_FALSE(c.isVisible()) << "building ahead shows nothing";
                c.show();
            } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OverlayWindowControllerTest, aContentGivenAfterAMakerReplacesItForGood)
{
    auto controller = make();
    int made = 0;
    controller->setContent([&] {
        ++made;
        return std::make_unique<QWidget>();
    });
    auto given = std::make_unique<QWidget>();
    QWidget* kept = given.get();
    // The widget drops the maker that was still waiting. If the maker stayed pending, the show
    // below would run it and put its content over this one.
    controller->setContent(std::move(given));
    controller->show();
    EXPECT_EQ(made, 0);
    EXPECT_EQ(controller->panel()->content(), kept);
}

} // namespace
} // namespace tessary

namespace tessary {
namespace {

// Where the ways in meet: the copy of a press that came by the grab does nothing when the desktop's
// shortcut runs the command too; the next press does.
TEST_F(OverlayWindowControllerTest, aPressThatArrivesTwoWaysIsPerformedOnce)
{
    auto controller = make();
    int captures = 0;
    controller->onCaptureFullScreen = [&] { ++captures; };
    HotkeyPressFilter::Clock::time_point now {};
    // The filter reads the test's own variable, so time moves by assignment and no sleeping is
    // needed.
    controller->hotkeyPressFilter().setClock([&now] { return now; });

    controller->handleHotkey(OverlayHotkeyAction::captureFullScreen, HotkeySource::x11Grab);
    // At 50 ms the command counts as a copy of the grab's press and is dropped. The grab at 250
    // ms, 200 ms after that copy, is a new press, so the count goes from 1 to 2.
    now += std::chrono::milliseconds(50);
    controller->handleHotkey(OverlayHotkeyAction::captureFullScreen, HotkeySource::command);
    EXPECT_EQ(captures, 1);
    now += std::chrono::milliseconds(200);
    controller->handleHotkey(OverlayHotkeyAction::captureFullScreen, HotkeySource::x11Grab);
    EXPECT_EQ(captures, 2);
}

// The desktop's own window about our hotkeys opens in the middle of the screen: the panel makes room.
class OverlayStepAsideTest : public OverlayWindowControllerTest {
protected:
    void SetUp() override
    {
        // The base goes first because make() dereferences the defaults it creates.
        OverlayWindowControllerTest::SetUp();
        controller = make();
        controller->onSteppedAside = [this](bool aside) { reports.push_back(aside); };
    }
    // The question open until the panel has stepped aside.
    void askUntilAside()
    {
        controller->setDesktopAsksUser(true);
        // The wait runs the event loop, which the delay needs to elapse; 5000 ms is just an upper
        // bound. A failed ASSERT here leaves this helper but not the calling test.
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->isSteppedAside(); }, 5000));
    }
    std::optional<QRectF> stored() const { return OverlayPreferences(WindowConfig {}, *defaults).frame(); }

    std::unique_ptr<OverlayWindowController> controller;
    std::vector<bool> reports;
};

TEST_F(OverlayStepAsideTest, aVisiblePanelGoesToTheNearerSideAndComesBackUnstored)
{
    struct Case {
        int x;
        int expectedX;
    };
    // The screen is 1280 wide; the panel 360.
    for (const Case& c : { Case { 460, 0 }, Case { 700, 1280 - 360 }, Case { 0, 0 } }) {
        SCOPED_TRACE(c.x);
        controller->show();
        // Not the first place (centred at y 100): the user's own.
        const QRect placed(QPoint(c.x, 120), QSize(360, 600));
        controller->panel()->setGeometry(placed);
        QCoreApplication::processEvents();
        ASSERT_EQ(stored(), QRectF(placed)) << "the user's own place";
        reports.clear();

        askUntilAside();
        EXPECT_EQ(controller->panel()->geometry(), QRect(QPoint(c.expectedX, 120), placed.size()));
        EXPECT_EQ(stored(), QRectF(placed)) << "the place it stepped to is not the user's";
        controller->setDesktopAsksUser(false);
        EXPECT_EQ(controller->panel()->geometry(), placed);
        EXPECT_EQ(reports, (std::vector<bool> { true, false }));
    }
}

TEST_F(OverlayStepAsideTest, AnAnswerThatComesAtOnceMovesNothing)
{
    controller->show();
    const QRect placed = controller->panel()->geometry();
    controller->setDesktopAsksUser(true);
    controller->setDesktopAsksUser(false);
    // Twice the delay, so a step that the quick answer had failed to cancel would have shown by
    // now.
    QTest::qWait(static_cast<int>(OverlayWindowController::stepAsideDelay.count()) * 2);
    EXPECT_EQ(controller->panel()->geometry(), placed);
    EXPECT_TRUE(reports.empty());
}

TEST_F(OverlayStepAsideTest, WhereTheUserTakesTheStepAsidePanelItStays)
{
    controller->show();
    controller->panel()->setGeometry(QRect(460, 100, 360, 600));
    askUntilAside();
    const QRect moved(200, 150, 360, 600);
    // A move made while stepped aside becomes the user's own place: it is stored, and the end of
    // the question no longer brings back x 460.
    controller->panel()->setGeometry(moved);
    controller->setDesktopAsksUser(false);
    EXPECT_EQ(controller->panel()->geometry(), moved);
    EXPECT_EQ(stored(), QRectF(moved));
}

TEST_F(OverlayStepAsideTest, APanelShownOrCollapsedWhileTheQuestionIsOpenStaysClearOfIt)
{
    controller->panel()->setGeometry(QRect(460, 100, 360, 600));
    controller->setDesktopAsksUser(true);
    // The delay passes while the panel is hidden, so the question already counts as open and the
    // show below steps aside at once, with no further wait.
    QTest::qWait(static_cast<int>(OverlayWindowController::stepAsideDelay.count()) * 2);
    EXPECT_FALSE(controller->isSteppedAside()) << "a hidden panel is in nobody's way";
    controller->show();
    ASSERT_TRUE(controller->isSteppedAside());
    EXPECT_EQ(controller->panel()->geometry().x(), 0);

    // The strip keeps the side; the panel the user keeps is the one before.
    controller->collapseToPill();
    EXPECT_EQ(controller->panel()->geometry(), QRect(0, 100, 360, OverlayWindowController::collapsedHeight));
    EXPECT_EQ(stored(), QRectF(460, 100, 360, 600));
    controller->setDesktopAsksUser(false);
    // The end of the question restores the position but not the size: the strip returns to x 460
    // still collapsed, and expanding it then gives the full 600 height.
    EXPECT_EQ(controller->panel()->geometry(), QRect(460, 100, 360, OverlayWindowController::collapsedHeight));
    controller->toggleCollapsed();
    EXPECT_EQ(controller->panel()->geometry(), QRect(460, 100, 360, 600));
}

// The rest of the application hears of the question whether the panel is shown or not (at sign-in it is
// not): once it has been open a moment, and when it ends; an answer that comes at once is never news.
TEST_F(OverlayStepAsideTest, TheQuestionIsToldOnceItLastsWithThePanelHiddenToo)
{
    std::vector<bool> told;
    controller->onDesktopQuestion = [&](bool open) { told.push_back(open); };
    const int delay = static_cast<int>(OverlayWindowController::stepAsideDelay.count());

    controller->setDesktopAsksUser(true);
    controller->setDesktopAsksUser(false);
    QTest::qWait(delay * 2);
    EXPECT_TRUE(told.empty()) << "an answer that came at once";

    controller->setDesktopAsksUser(true);
    // A third of the delay is early enough that nothing may have been told yet; the wait after it
    // then lets the rest pass.
    QTest::qWait(delay / 3);
    EXPECT_TRUE(told.empty()) << "told before the delay";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !told.empty(); }, 5000));
    EXPECT_TRUE(controller->isDesktopQuestionOpen());
    EXPECT_FALSE(controller->isSteppedAside()) << "a hidden panel is in nobody's way";
    controller->setDesktopAsksUser(false);
    // The end is told directly from the call, without another delay. The pair cancelled at the
    // start left no entries, so these two belong to the second question.
    EXPECT_EQ(told, (std::vector<bool> { true, false }));
    EXPECT_FALSE(controller->isDesktopQuestionOpen());
    EXPECT_TRUE(reports.empty());
}

} // namespace
} // namespace tessary
