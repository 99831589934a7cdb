/*
 * Tests a popover that hangs on a button and is driven by a Boolean somebody else owns, and the
 * clickable row used inside it. The fixture plays the owner: press and request change the Boolean
 * and update the anchor at once, while what the anchor writes back is recorded and leads to
 * another update on the next turn. Time comes from a variable the tests move by hand, so the delay
 * before reopening can be checked to the millisecond. Stepping through the posted work with
 * nextTurn separates what happens inside an update from what must wait until after it.
 */
#include "TessaryUI/Hints/PopoverAnchor.h"

#include "Async/Post.h"
#include "TessaryUI/Hints/PopoverRow.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Clock = PopoverAnchor::Clock;

// Lets the posted work of this turn run (queued resets, the owner's updates).
void nextTurn()
{
    QCoreApplication::sendPostedEvents();
}

// A host window with a settings button, the anchor on it, and an owner of the Boolean that behaves like
// the hints window: every write schedules one update of the anchor on the next turn, and a press of the
// button inverts the Boolean and updates at once.
class PopoverAnchorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = std::make_unique<QWidget>();
        // Placed low enough to leave room above the button, where the popover goes by preference.
        host->setGeometry(100, 300, 300, 200);
        button = new QToolButton(host.get());
        button->setGeometry(130, 150, 40, 24);
        connect();
        anchor = new PopoverAnchor(
            button,
            [this] {
                // Counts how often content is built, which tells a refresh or a second opening
                // from a refusal. Each build makes a new tree without a parent and points `row` at
                // the newest row.
                ++builds;
                auto* content = new QWidget;
                auto* column = new QVBoxLayout(content);
                column->addWidget(new QLabel(QStringLiteral("input %1").arg(input)));
                column->addWidget(row = new PopoverRow(QStringLiteral("Row"), QStringLiteral("macwindow"),
                                      [this] { rowAction(); }));
                return content;
            },
            [this] { return now; });
    }

    void connect()
    {
        QObject::connect(button, &QToolButton::clicked, [this] { press(); });
    }

    void showHost()
    {
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }

    // Reads the Boolean at the time of the call, so an update that was posted earlier sees its
    // present value.
    PopoverBinding binding()
    {
        return { [this] { return shown; }, [this](bool value) { write(value); } };
    }

    // Only the anchor gets here, through the binding, so `writes` lists its writes and none of the
    // owner's.
    void write(bool value)
    {
        shown = value;
        writes.append(value);
        // Posted because the anchor may be in the middle of its own work when it writes. The guard
        // covers an anchor deleted before the turn comes.
        async::postToMain([guard = QPointer<PopoverAnchor>(anchor), this] {
            if (guard)
                guard->update(binding());
        });
    }

    // What a click on the button does: it inverts whatever the Boolean is, without knowing whether
    // a popover is up.
    void press()
    {
        shown = !shown;
        anchor->update(binding());
    }

    void request(bool value)
    {
        shown = value;
        anchor->update(binding());
    }

    std::function<void()> rowAction = [] {};
    std::unique_ptr<QWidget> host;
    QToolButton* button = nullptr;
    PopoverAnchor* anchor = nullptr;
    // Becomes null when the row is deleted, so tests can tell whether it is still there.
    QPointer<PopoverRow> row;
    // Stands still until a test moves it, so two events without a step between them have the same
    // time.
    Clock::time_point now = Clock::time_point(1h);
    bool shown = false;
    QList<bool> writes;
    int builds = 0;
    int input = 1;
};

TEST_F(PopoverAnchorTest, OpensAboveTheAnchorAsAPopupWithItsContent)
{
    showHost();
    QSignalSpy opened(anchor, &PopoverAnchor::opened);
    request(true);

    PopoverFrame* popover = anchor->popover();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->windowType(), Qt::Popup);
    EXPECT_EQ(opened.count(), 1);
    EXPECT_EQ(builds, 1);
    ASSERT_NE(popover->content(), nullptr);
    EXPECT_NE(popover->content()->findChild<PopoverRow*>(), nullptr);

    const QRect buttonRect(button->mapToGlobal(QPoint(0, 0)), button->size());
    const QRect popupRect = popover->frameGeometry();
    EXPECT_LT(popupRect.bottom(), buttonRect.top());
    // One pixel of slack for rounding when the two widths are not both even or both odd.
    EXPECT_LE(std::abs(popupRect.center().x() - buttonRect.center().x()), 1);
    // Opening as asked leaves nothing to correct, so the anchor must not write.
    EXPECT_TRUE(writes.isEmpty());
}

TEST_F(PopoverAnchorTest, OpensBelowWhenTheScreenHasNoRoomAbove)
{
    // With the host at the top of the usable screen and the button 4 pixels below its edge, no
    // popover fits above.
    host->move(host->screen()->availableGeometry().topLeft());
    button->move(130, 4);
    showHost();
    request(true);

    ASSERT_NE(anchor->popover(), nullptr);
    const QRect buttonRect(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_GT(anchor->popover()->frameGeometry().top(), buttonRect.bottom());
}

TEST_F(PopoverAnchorTest, PressingTheAnchorWhileOpenClosesItForGood)
{
    showHost();
    request(true);
    ASSERT_NE(anchor->popover(), nullptr);

    // A real press on the button: the popup closes on a press outside it. Where the platform hands the
    // press on to the widget under it (X11 does), the button then inverts the binding back to true; the
    // next test plays that order out step by step.
    QTest::mouseClick(host->windowHandle(), Qt::LeftButton, {}, button->geometry().center());
    EXPECT_EQ(anchor->popover(), nullptr);
    EXPECT_EQ(anchor->lastClosed(), now);
    // Enough turns for a reset, the update it posts and a late reopening to show themselves.
    for (int i = 0; i < 3; ++i)
        nextTurn();
    EXPECT_EQ(anchor->popover(), nullptr);
    EXPECT_FALSE(shown);
    EXPECT_EQ(builds, 1);
}

TEST_F(PopoverAnchorTest, TheTogglePressAfterAnOutsideCloseDoesNotReopen)
{
    showHost();
    request(true);
    ASSERT_NE(anchor->popover(), nullptr);

    // The two halves of a press on the anchoring button, in the order they arrive.
    anchor->popover()->close();
    EXPECT_FALSE(shown);
    // Well inside the 300 ms in which a new request is refused.
    now += 50ms;
    press();
    // The press turned the false left by the close into true. The anchor refuses to open but does
    // not correct the Boolean yet.
    EXPECT_TRUE(shown);
    EXPECT_EQ(anchor->popover(), nullptr);

    // The update posted by the close now finds the Boolean true again and must not open the
    // popover either; the anchor's reset then makes it false.
    nextTurn();
    EXPECT_FALSE(shown);
    EXPECT_EQ(anchor->popover(), nullptr);
    nextTurn();
    EXPECT_EQ(anchor->popover(), nullptr);
}

// The time between a close and the next request, and whether that request opens the popover.
struct ReopenCase {
    std::chrono::milliseconds after;
    bool opens;
};

class PopoverAnchorReopen : public PopoverAnchorTest, public ::testing::WithParamInterface<ReopenCase> { };

TEST_P(PopoverAnchorReopen, ARequestSoonAfterACloseIsRefusedOnTheNextTurn)
{
    const ReopenCase c = GetParam();
    showHost();
    request(true);
    // A close asked for by the owner counts as well: it stamps the time like a press outside.
    request(false);
    ASSERT_EQ(anchor->popover(), nullptr);
    ASSERT_EQ(anchor->lastClosed(), now);
    // Runs what the close may have posted, so that the writes seen below belong to the refusal
    // alone.
    nextTurn();

    now += c.after;
    writes.clear();
    request(true);
    EXPECT_EQ(anchor->popover() != nullptr, c.opens);
    // Never inside the update: the refusal lands on the next turn.
    EXPECT_TRUE(writes.isEmpty());
    EXPECT_TRUE(shown);
    nextTurn();
    EXPECT_EQ(shown, c.opens);
    EXPECT_EQ(anchor->popover() != nullptr, c.opens);
    // A refusal must not build content it will not show, so the count stays at the one build of
    // the first opening.
    EXPECT_EQ(builds, c.opens ? 2 : 1);
}

// The limit itself already opens: 299 ms is refused and 300 ms is not.
INSTANTIATE_TEST_SUITE_P(ThreeTenthsOfASecond, PopoverAnchorReopen,
    ::testing::Values(ReopenCase { 0ms, false }, ReopenCase { 200ms, false }, ReopenCase { 299ms, false },
        ReopenCase { 300ms, true }, ReopenCase { 2s, true }));

TEST_F(PopoverAnchorTest, TheFirstOpeningIsNeverRefusedByTheClock)
{
    // One millisecond after the clock's zero. If having never closed were taken as a close at
    // zero, 1 ms would fall below the limit and the opening would be refused.
    now = Clock::time_point(1ms);
    showHost();
    request(true);
    EXPECT_NE(anchor->popover(), nullptr);
}

// The ways an anchor can have no visible place on the screen; in the last one the host stays up
// and only the button is hidden.
enum class Absence { neverShown, hostHidden, anchorHidden };

class PopoverAnchorInNoWindow : public PopoverAnchorTest, public ::testing::WithParamInterface<Absence> { };

TEST_P(PopoverAnchorInNoWindow, RefusesAndResetsTheBindingOnTheNextTurn)
{
    switch (GetParam()) {
    case Absence::neverShown:
        break;
    case Absence::hostHidden:
        showHost();
        host->hide();
        break;
    case Absence::anchorHidden:
        showHost();
        button->hide();
        break;
    }
    request(true);
    EXPECT_EQ(anchor->popover(), nullptr);
    // The Boolean stays as the owner set it until the update has returned; the reset comes a turn
    // later.
    EXPECT_TRUE(shown);
    EXPECT_TRUE(writes.isEmpty());
    nextTurn();
    EXPECT_FALSE(shown);
    // Exactly one write: the update that follows the reset finds false and has nothing more to
    // correct.
    EXPECT_EQ(writes, QList<bool> { false });
    EXPECT_EQ(anchor->popover(), nullptr);
    EXPECT_EQ(builds, 0);
}

INSTANTIATE_TEST_SUITE_P(Anchors, PopoverAnchorInNoWindow,
    ::testing::Values(Absence::neverShown, Absence::hostHidden, Absence::anchorHidden));

TEST_F(PopoverAnchorTest, ARefreshKeepsTheSamePopupAndShowsTheNewContent)
{
    showHost();
    request(true);
    QPointer<PopoverFrame> popup = anchor->popover();
    ASSERT_TRUE(popup);
    QPointer<QWidget> firstContent = popup->content();
    QSignalSpy closed(anchor, &PopoverAnchor::closed);
    QSignalSpy opened(anchor, &PopoverAnchor::opened);

    input = 2;
    // An update with the Boolean still true and the popover open is a refresh: new content in the
    // same window, with no closing or opening signalled.
    request(true);
    EXPECT_EQ(anchor->popover(), popup.data());
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(opened.count(), 0);
    EXPECT_EQ(builds, 2);
    ASSERT_NE(popup->content(), firstContent.data());
    EXPECT_EQ(popup->content()->findChild<QLabel*>()->text(), QStringLiteral("input 2"));
    // The old content has to leave the popup at once, even though it is deleted only later.
    EXPECT_EQ(popup->findChildren<PopoverRow*>().size(), 1) << "the old content is still inside";
    // Deferred deletes are asked for by type, so the old content goes now and not whenever an
    // event loop gets to it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(firstContent);
    EXPECT_TRUE(popup);
}

TEST_F(PopoverAnchorTest, ARowWhoseActionFirstClosesThePopoverStillDoesTheRest)
{
    showHost();
    int rest = 0;
    QString titleAfterClose;
    // Runs inside the row's own handling of the click, so the close must not delete the row under
    // it.
    rowAction = [&] {
        // The hints window's rows: close first, then the row's own work.
        request(false);
        ++rest;
        // If the row were already gone the title would be empty and the check below would fail.
        titleAfterClose = row ? row->title() : QString();
    };
    request(true);
    ASSERT_TRUE(row);
    QSignalSpy closed(anchor, &PopoverAnchor::closed);

    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(rest, 1);
    EXPECT_EQ(titleAfterClose, QStringLiteral("Row"));
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(anchor->popover(), nullptr);
    EXPECT_EQ(anchor->lastClosed(), now);
    EXPECT_FALSE(shown);

    // Lets the closed popover be deleted before a new one is asked for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    nextTurn();
    // Exactly the delay and no more, which is enough since the limit itself opens.
    now += PopoverAnchor::reopenDelay;
    request(true);
    EXPECT_NE(anchor->popover(), nullptr);
}

TEST_F(PopoverAnchorTest, EveryOtherCloseStampsTheTimeAndResetsTheBinding)
{
    showHost();
    request(true);
    ASSERT_NE(anchor->popover(), nullptr);
    // Moves the clock after the opening, so the stamp checked below can only come from the close.
    now += 5s;

    QTest::keyClick(anchor->popover(), Qt::Key_Escape);
    EXPECT_EQ(anchor->popover(), nullptr);
    EXPECT_FALSE(shown);
    // A single write, so the close is not reported twice.
    EXPECT_EQ(writes, QList<bool> { false });
    EXPECT_EQ(anchor->lastClosed(), now);
}

TEST_F(PopoverAnchorTest, GoingAwayWithThePopupOpenWritesNothing)
{
    showHost();
    request(true);
    QPointer<PopoverFrame> popup = anchor->popover();
    ASSERT_TRUE(popup);
    delete anchor;
    // The fixture's helpers use this pointer, so it must not be left at the deleted object.
    anchor = nullptr;
    // The popup goes together with the anchor, without waiting for a deferred delete.
    EXPECT_FALSE(popup);
    EXPECT_TRUE(writes.isEmpty());
    // Whatever is still posted has to cope with an anchor that is gone.
    nextTurn();
}

class PopoverRowTest : public ::testing::Test {
protected:
    int runs = 0;
    PopoverRow row { QStringLiteral("Open main window"), QStringLiteral("macwindow"), [this] { ++runs; } };
};

TEST_F(PopoverRowTest, HoveringFollowsThePointerAndEndsWhenHidden)
{
    row.resize(row.sizeHint());
    row.show();
    QSignalSpy changes(&row, &PopoverRow::hoveringChanged);
    EXPECT_FALSE(row.hovering());

    // Enter and leave are sent by hand, so the place of the real pointer does not matter.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&row, &enter);
    EXPECT_TRUE(row.hovering());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&row, &leave);
    EXPECT_FALSE(row.hovering());

    QCoreApplication::sendEvent(&row, &enter);
    // No leave event is sent here; hiding the row has to end the hover by itself.
    row.hide();
    EXPECT_FALSE(row.hovering());
    // One change each for the enter, the leave, the second enter and the hide.
    EXPECT_EQ(changes.count(), 4);
}

TEST_F(PopoverRowTest, AClickAnywhereOnTheRowRunsTheAction)
{
    // Set to 250 wide so that the first click, at x = 240, lands near the right end and the second
    // in the top left corner.
    row.resize(250, row.sizeHint().height());
    row.show();
    QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(240, row.height() / 2));
    QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(row.title(), QStringLiteral("Open main window"));
    EXPECT_EQ(row.accessibleName(), QStringLiteral("Open main window"));
}

} // namespace
} // namespace tessary
