/*
 * Checks the toast model, its default timer scheduler and the widgets that draw the cards. The
 * model tests give ToastCenter a fake scheduler, so a timeout happens when the test calls the
 * stored action, and a cancellation shows up as a counter. The scheduler tests use real Qt timers
 * and spin the event loop. The view tests lay a ToastStackView over a button that fills the host
 * and send mouse clicks to the window, so the button's click count tells whether a click hit a
 * card or went past it. A zero animation time lets a test look at the cards right after a
 * dismissal, while the animation test uses 20 ms and waits.
 */
#include "TessaryUI/Model/ToastCenter.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace tessary {
namespace {

// Records every timer the center asks for; a test fires or inspects them by hand.
struct FakeScheduler {
    // Held by both the list and the cancel closure, so the counter stays readable after the center
    // has dropped its side. Cancelling only counts and leaves the action callable, which lets a
    // test fire a timer that was already cancelled.
    struct Timer {
        std::function<void()> action;
        double delay = 0;
        int cancels = 0;
    };
    // Shared rather than held by value, so the closure from scheduler() keeps the list alive even
    // when the FakeScheduler it came from is gone.
    std::shared_ptr<std::vector<std::shared_ptr<Timer>>> timers
        = std::make_shared<std::vector<std::shared_ptr<Timer>>>();

    ToastCenter::Scheduler scheduler() const
    {
        // Copies the shared pointer instead of capturing this, because the center may keep the
        // scheduler longer than the fake lives.
        return [timers = timers](std::function<void()> action, double delay) {
            auto timer = std::make_shared<Timer>(Timer { std::move(action), delay, 0 });
            timers->push_back(timer);
            return [timer] { ++timer->cancels; };
        };
    }
    // An index past the end throws from at(), so tests that depend on a timer having been started
    // assert size() first.
    Timer& operator[](std::size_t i) const { return *timers->at(i); }
    std::size_t size() const { return timers->size(); }
};

QStringList titles(const ToastCenter& center)
{
    QStringList out;
    for (const auto& t : center.toasts())
        out << t.title;
    return out;
}

// The fake is declared before the center because the center's initializer calls it, and members
// are built in declaration order.
class ToastCenterTest : public ::testing::Test {
protected:
    FakeScheduler fake;
    ToastCenter center { 10, fake.scheduler() };
};

// Two cards are duplicates when title and message match; detail and stickiness do not count. The
// refused call must leave the first card as it was, including its id and its running timer.
TEST_F(ToastCenterTest, DuplicateIsRefusedAndKeepsTheFirstTimer)
{
    ASSERT_TRUE(center.show("Mic", "failed", QStringLiteral("first detail")));
    const QUuid firstId = center.toasts().at(0).id;
    QSignalSpy changes(&center, &ToastCenter::toastsChanged);

    EXPECT_FALSE(center.show("Mic", "failed", QStringLiteral("other detail"), false));
    EXPECT_FALSE(center.show("Mic", "failed", std::nullopt, true));

    EXPECT_EQ(changes.count(), 0);
    ASSERT_EQ(center.toasts().size(), 1);
    EXPECT_EQ(center.toasts().at(0).id, firstId);
    EXPECT_EQ(center.toasts().at(0).detail, QStringLiteral("first detail"));
    EXPECT_FALSE(center.toasts().at(0).isSticky);
    ASSERT_EQ(fake.size(), 1u) << "a refused card started a timer";
    EXPECT_EQ(fake[0].cancels, 0) << "the first card's timer was touched";

    // The original timer must still be tied to the card on show, so firing it empties the list.
    fake[0].action();
    EXPECT_TRUE(center.toasts().isEmpty());
}

TEST_F(ToastCenterTest, SeparatorKeepsKeysApart)
{
    // Without the separator both pairs would join to "ABC", and the second card would be refused
    // as a duplicate of the first.
    EXPECT_EQ(Toast::key("A", "BC"), QString("A") + QChar(0x1F) + "BC");
    EXPECT_NE(Toast::key("A", "BC"), Toast::key("AB", "C"));
    EXPECT_TRUE(center.show("A", "BC"));
    EXPECT_TRUE(center.show("AB", "C"));
    EXPECT_EQ(titles(center), (QStringList { "A", "AB" }));
    EXPECT_EQ(center.toasts().at(0).key(), Toast::key("A", "BC"));
}

struct PushCase {
    const char* name;
    bool oldestSticky;
};

class ToastCenterPush : public ToastCenterTest, public ::testing::WithParamInterface<PushCase> { };

// The center holds three cards at most, and stickiness does not protect the oldest one from being
// pushed out.
TEST_P(ToastCenterPush, FourthCardPushesTheOldestOutAtOnce)
{
    center.show("1", "m", std::nullopt, GetParam().oldestSticky);
    center.show("2", "m");
    // The third card is sticky and starts no timer. With a pending oldest card, timers 0 and 1
    // belong to cards 1 and 2; with a sticky oldest card, timer 0 belongs to card 2. The cancel
    // checks below depend on this numbering.
    center.show("3", "m", std::nullopt, true);
    const std::size_t timersBefore = fake.size();
    QSignalSpy changes(&center, &ToastCenter::toastsChanged);

    EXPECT_TRUE(center.show("4", "m"));

    EXPECT_EQ(titles(center), (QStringList { "2", "3", "4" }));
    ASSERT_EQ(changes.count(), 1) << "one change for the add and the push";
    // The single signal must already carry the final three cards, not a passing state with four or
    // two.
    EXPECT_EQ(changes.at(0).at(0).value<QList<Toast>>().size(), 3);
    EXPECT_EQ(fake.size(), timersBefore + 1);
    if (!GetParam().oldestSticky) {
        EXPECT_EQ(fake[0].cancels, 1) << "the pushed card's timer still runs";
        EXPECT_EQ(fake[1].cancels, 0);
    } else {
        EXPECT_EQ(fake[0].cancels, 0) << "the second card's timer was cancelled";
    }
}

INSTANTIATE_TEST_SUITE_P(Toast, ToastCenterPush,
    ::testing::Values(PushCase { "PendingOldest", false }, PushCase { "StickyOldest", true }),
    [](const ::testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

TEST_F(ToastCenterTest, PendingCardGoesWhenItsTimerFiresStickyStays)
{
    center.show("Sign in", "Session expired: recording stopped");
    center.show("Permission", "Microphone denied", QStringLiteral("Open settings"), true);
    ASSERT_EQ(fake.size(), 1u) << "a sticky card must not start a timer";
    EXPECT_EQ(fake[0].delay, 10);

    fake[0].action();
    EXPECT_EQ(titles(center), QStringList { "Permission" });

    // A timer that fires again, or late after its card was dismissed, finds nothing.
    QSignalSpy changes(&center, &ToastCenter::toastsChanged);
    // The fake keeps the action after it has run, so this second call acts for a card that is no
    // longer in the list.
    fake[0].action();
    EXPECT_EQ(changes.count(), 0);
    center.dismiss(center.toasts().at(0).id);
    EXPECT_TRUE(center.toasts().isEmpty());
}

TEST_F(ToastCenterTest, DismissByKeyRemovesThatKeyOnlyAndCancelsItsTimer)
{
    center.show("Deepgram", "socket closed");
    center.show("Mic", "failed");
    center.dismiss(Toast::key("Deepgram", "socket closed"));
    EXPECT_EQ(titles(center), QStringList { "Mic" });
    EXPECT_EQ(fake[0].cancels, 1);
    EXPECT_EQ(fake[1].cancels, 0);

    QSignalSpy changes(&center, &ToastCenter::toastsChanged);
    center.dismiss(Toast::key("Deepgram", "socket closed"));
    // Has the same letters as "Mic" and "failed" but splits them elsewhere, so it matches only if
    // the separator is ignored.
    center.dismiss(Toast::key("Mi", "cfailed"));
    center.dismiss(QUuid::createUuid());
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(titles(center), QStringList { "Mic" });

    // The same card can be shown again once it has gone, with a timer of its own.
    EXPECT_TRUE(center.show("Deepgram", "socket closed"));
    // Timers 0 and 1 came from the first two cards. The third proves that the repeated card did
    // not reuse the cancelled one.
    EXPECT_EQ(fake.size(), 3u);
}

TEST_F(ToastCenterTest, ChangeSignalCarriesTheStoredList)
{
    QList<QList<Toast>> seen;
    // Comparing inside the handler pins the order: the center must store the new list before it
    // emits, or a listener that reads toasts() would see the old one.
    QObject::connect(&center, &ToastCenter::toastsChanged, [&](const QList<Toast>& toasts) {
        EXPECT_EQ(toasts, center.toasts());
        seen << toasts;
    });
    center.show("A", "1");
    center.show("B", "2");
    center.dismiss(Toast::key("A", "1"));
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen.back().size(), 1);
    EXPECT_EQ(seen.back().at(0).title, QStringLiteral("B"));
}

TEST(ToastCenterLifetime, TimerOfAGoneCenterDismissesNothing)
{
    FakeScheduler fake;
    auto center = std::make_unique<ToastCenter>(10, fake.scheduler());
    center->show("A", "1");
    center.reset();
    EXPECT_EQ(fake[0].cancels, 1) << "a center that goes frees its timers";
    fake[0].action(); // must not touch the dead center
}

// This scheduler runs the action before it returns its cancel, so the card is dismissed while
// show() is still running. The center must then not keep the cancel for a card that is gone; the
// second show() and the zero count check that.
TEST(ToastCenterLifetime, SchedulerThatRunsAtOnceLeavesNoStaleCancel)
{
    int cancels = 0;
    ToastCenter center(10, [&](std::function<void()> action, double) {
        action();
        return ToastCenter::Cancel([&] { ++cancels; });
    });
    EXPECT_TRUE(center.show("A", "1"));
    EXPECT_TRUE(center.toasts().isEmpty());
    EXPECT_TRUE(center.show("A", "1"));
    EXPECT_EQ(cancels, 0);
}

TEST(ToastCenterLifetime, DefaultCenterDismissesAfterTenSeconds)
{
    ToastCenter center;
    // Reads the configured delay only. No card is shown, so the test does not wait ten seconds.
    EXPECT_EQ(center.autoDismissDelay(), 10);
}

// MARK: the default scheduler

// Spins the event loop until `done` holds; false if the watchdog fires first.
bool spinUntil(const std::function<bool()>& done)
{
    QEventLoop loop;
    QTimer poll;
    // The loop is the context object, so the connection ends with it and the lambda cannot run on
    // a destroyed loop.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    // With the loop as receiver, a watchdog still pending when this function returns is dropped
    // together with the loop.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    // A condition that already holds skips the loop, which would otherwise turn until the first
    // poll.
    if (!done())
        loop.exec();
    // Asks once more instead of remembering who quit the loop, so a condition met just as the
    // watchdog fires still counts.
    return done();
}

// Timers the scheduler made and has not yet freed; fired ones go through deleteLater.
int liveTimers()
{
    // deleteLater only posts an event. Delivering those events here keeps fired timers that merely
    // await deletion out of the count.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Relies on the scheduler parenting its timers to the application object. Other timers may
    // live there too, so callers compare with a count taken earlier.
    return int(QCoreApplication::instance()->findChildren<QTimer*>(Qt::FindDirectChildrenOnly).size());
}

class ToastTaskScheduler : public ::testing::TestWithParam<double> { };

// The parameter is a delay in seconds. Zero, negative values, negative infinity and NaN must all
// still run the action, but never inside the call itself.
TEST_P(ToastTaskScheduler, RunsOnALaterTurn)
{
    bool ran = false;
    ToastCenter::taskScheduler([&] { ran = true; }, GetParam());
    EXPECT_FALSE(ran) << "ran inside the call";
    EXPECT_TRUE(spinUntil([&] { return ran; }));
}

INSTANTIATE_TEST_SUITE_P(Toast, ToastTaskScheduler,
    ::testing::Values(0.0, 0.002, -1.0, -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()));

// Positive infinity means the action never comes due, so no timer is made. The returned cancel
// must still be callable.
TEST(ToastTaskSchedulerLimits, InfiniteDelaySchedulesNothing)
{
    const int before = liveTimers();
    bool ran = false;
    const auto cancel
        = ToastCenter::taskScheduler([&] { ran = true; }, std::numeric_limits<double>::infinity());
    EXPECT_EQ(liveTimers(), before);
    cancel();
    EXPECT_FALSE(ran);
}

TEST(ToastTaskSchedulerLimits, CancelledActionNeverRunsAndTheTimerIsFreed)
{
    const int start = liveTimers();
    bool cancelledRan = false;
    bool laterRan = false;
    const auto cancel = ToastCenter::taskScheduler([&] { cancelledRan = true; }, 0);
    // A huge delay is held at the timer's range instead of overflowing into an immediate run.
    const auto cancelHuge = ToastCenter::taskScheduler([&] { cancelledRan = true; }, 1e12);
    // Scheduled after the cancelled action with the same zero delay, this one serves as a marker:
    // once it has run, the cancelled one has had its turn too.
    ToastCenter::taskScheduler([&] { laterRan = true; }, 0);
    cancel();
    cancel(); // twice is harmless
    EXPECT_TRUE(spinUntil([&] { return laterRan; }));
    EXPECT_FALSE(cancelledRan);
    // The huge timer would otherwise still be pending and counted as left behind.
    cancelHuge();
    EXPECT_EQ(liveTimers(), start) << "timers left behind";
}

TEST(ToastTaskSchedulerLimits, CancelAfterTheActionRanIsHarmless)
{
    bool ran = false;
    const auto cancel = ToastCenter::taskScheduler([&] { ran = true; }, 0);
    EXPECT_TRUE(spinUntil([&] { return ran; }));
    // Frees the fired timer first, so the cancel below meets a timer that no longer exists rather
    // than one waiting for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    cancel();
}

// MARK: the views

class ToastStackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.resize(600, 420);
        content = new QPushButton(&host);
        content->setGeometry(0, 0, 600, 420);
        QObject::connect(content, &QPushButton::clicked, [this] { ++contentClicks; });
        // Created after the button, so it lies above it, and owned by the host. The host is
        // declared after the center and goes first, which means the stack is destroyed while its
        // center still exists.
        stack = new ToastStackView(&center, &host, ToastStackTiming { std::chrono::milliseconds(0) });
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }

    // Sends the click to the native window rather than to a chosen widget, so Qt itself finds the
    // widget under the point. The point is in host coordinates.
    void click(QPoint at) { QTest::mouseClick(host.windowHandle(), Qt::LeftButton, {}, at); }

    FakeScheduler fake;
    ToastCenter center { 10, fake.scheduler() };
    QWidget host;
    QPushButton* content = nullptr;
    ToastStackView* stack = nullptr;
    int contentClicks = 0;
};

TEST_F(ToastStackTest, EmptyStackTakesNoClicks)
{
    EXPECT_FALSE(stack->isVisible());
    // Lies near the top right corner, where cards appear, so a stack that covered its area while
    // empty would swallow the click.
    click(QPoint(600 - 60, 60));
    EXPECT_EQ(contentClicks, 1);
}

TEST_F(ToastStackTest, CardsSitTopRightOldestFirst)
{
    center.show("First", "one");
    center.show("Second", "two", QStringLiteral("a detail"));
    const auto cards = stack->cards();
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[0]->toast().title, QStringLiteral("First"));
    EXPECT_EQ(cards[1]->toast().title, QStringLiteral("Second"));

    const QRect first(cards[0]->mapTo(&host, QPoint(0, 0)), cards[0]->size());
    const QRect second(cards[1]->mapTo(&host, QPoint(0, 0)), cards[1]->size());
    EXPECT_EQ(first.top(), ToastStackView::topMargin);
    // QRect::right() is left + width - 1, hence the + 1 to get the true edge. The same holds for
    // bottom() further down.
    EXPECT_EQ(host.width() - (first.right() + 1), ToastStackView::sideMargin);
    EXPECT_EQ(first.width(), ToastView::maxWidth);
    EXPECT_EQ(second.top(), first.bottom() + 1 + ToastStackView::spacing);
    EXPECT_EQ(second.right(), first.right());
}

TEST_F(ToastStackTest, ClickBesideTheCardsReachesTheContentBelow)
{
    center.show("Deepgram", "The connection was closed");
    center.show("Mic", "failed");
    ASSERT_TRUE(stack->isVisible());
    const auto cards = stack->cards();
    const QRect first(cards[0]->mapTo(&host, QPoint(0, 0)), cards[0]->size());
    const QRect second(cards[1]->mapTo(&host, QPoint(0, 0)), cards[1]->size());

    click(QPoint(first.left() - 20, first.center().y())); // beside a card
    EXPECT_EQ(contentClicks, 1);
    click(QPoint(first.center().x(), second.bottom() + 40)); // below
    EXPECT_EQ(contentClicks, 2);
    click(QPoint(first.center().x(), ToastStackView::topMargin / 2)); // above
    EXPECT_EQ(contentClicks, 3);
    click(first.center()); // on a card
    // Four pixels inside the left edge, to show that the card's border region takes clicks as well
    // as its centre.
    click(QPoint(second.left() + 4, second.center().y()));
    EXPECT_EQ(contentClicks, 3) << "a click on a card went through it";
}

TEST_F(ToastStackTest, CloseButtonRemovesThatCardOnly)
{
    center.show("A", "1");
    center.show("B", "2");
    center.show("C", "3");
    auto* close = stack->cards().at(1)->closeButton();
    // Worked out before the click because the button goes with its card. The same point is clicked
    // again at the end, when it must reach the content.
    const QPoint at = close->mapTo(&host, close->rect().center());
    click(at);
    EXPECT_EQ(titles(center), (QStringList { "A", "C" }));
    EXPECT_EQ(contentClicks, 0);
    EXPECT_EQ(fake[1].cancels, 1);
    ASSERT_EQ(stack->cards().size(), 2);
    EXPECT_EQ(stack->cards().at(1)->toast().title, QStringLiteral("C"));

    center.dismiss(Toast::key("A", "1"));
    center.dismiss(Toast::key("C", "3"));
    EXPECT_FALSE(stack->isVisible());
    click(at);
    EXPECT_EQ(contentClicks, 1);
}

TEST_F(ToastStackTest, ContentAddedLaterStaysBeneathTheCards)
{
    center.show("A", "1");
    int laterClicks = 0;
    // A new child normally goes on top of its siblings, so the stack has to bring itself back to
    // the front when one is added.
    auto* later = new QPushButton(&host);
    later->setGeometry(0, 0, host.width(), host.height());
    QObject::connect(later, &QPushButton::clicked, [&] { ++laterClicks; });
    later->show();
    const auto* card = stack->cards().at(0);
    click(card->mapTo(&host, card->rect().center()));
    EXPECT_EQ(laterClicks, 0) << "the later content covers the cards";
    click(QPoint(20, 20));
    EXPECT_EQ(laterClicks, 1);
}

TEST_F(ToastStackTest, CenterGoingTakesItsCardsAlong)
{
    auto other = std::make_unique<ToastCenter>(10, fake.scheduler());
    // A second stack on the same host with its own center, so this center can go while the
    // fixture's one lives on.
    auto* second = new ToastStackView(other.get(), &host, ToastStackTiming { std::chrono::milliseconds(0) });
    other->show("A", "1");
    ASSERT_TRUE(second->isVisible());
    other.reset();
    EXPECT_TRUE(second->cards().isEmpty());
    EXPECT_FALSE(second->isVisible());
}

TEST_F(ToastStackTest, CardTextsArePlainSelectableAndNamed)
{
    center.show("<b>Mic</b>", "<i>failed</i>", QStringLiteral("Check the device"));
    center.show("Plain", "no detail");
    const auto cards = stack->cards();
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[0]->accessibleName(), QStringLiteral("Error. <b>Mic</b>: <i>failed</i>"));
    EXPECT_EQ(cards[0]->closeButton()->toolTip(), QStringLiteral("Dismiss notification"));
    EXPECT_EQ(cards[0]->closeButton()->accessibleName(), QStringLiteral("Dismiss notification"));

    QStringList texts;
    for (auto* label : cards[0]->findChildren<QLabel*>()) {
        if (label->text().isEmpty())
            continue; // the symbol
        // Plain text format keeps markup in a title or message literal; automatic detection would
        // render the tags as bold and italic.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        texts << label->text();
    }
    EXPECT_EQ(texts, (QStringList { "<b>Mic</b>", "<i>failed</i>", "Check the device" }));
    int shown = 0;
    // Counts labels that have text, visible or not, so a detail label that is merely hidden but
    // filled would also fail.
    for (auto* label : cards[1]->findChildren<QLabel*>())
        shown += label->text().isEmpty() ? 0 : 1;
    EXPECT_EQ(shown, 2) << "a card without detail shows a detail line";
}

TEST_F(ToastStackTest, LongMessageWrapsWithinTheCardWidth)
{
    // Six repeats make about 250 characters, too long for one line at the card's width.
    center.show("Transcription", QString("The speech service closed the connection. ").repeated(6));
    const auto* card = stack->cards().at(0);
    EXPECT_EQ(card->width(), ToastView::maxWidth);
    EXPECT_GT(card->height(), 80);
    // The height needed at this width must fit into the actual height, or the last lines would be
    // cut off.
    EXPECT_LE(card->heightForWidth(ToastView::maxWidth), card->height());
}

TEST_F(ToastStackTest, NarrowHostShrinksTheCards)
{
    center.show("A", "1");
    host.resize(200, 300);
    // The button is in no layout and must be resized by hand. The stack has to follow the host
    // without help.
    content->resize(200, 300);
    const auto* card = stack->cards().at(0);
    const QRect r(card->mapTo(&host, QPoint(0, 0)), card->size());
    EXPECT_EQ(r.width(), 200 - 2 * ToastStackView::sideMargin);
    EXPECT_EQ(r.left(), ToastStackView::sideMargin);
}

TEST(ToastStackAnimation, LeavingCardFadesOutThenGoes)
{
    FakeScheduler fake;
    ToastCenter center(10, fake.scheduler());
    QWidget host;
    host.resize(500, 400);
    auto* stack = new ToastStackView(&center, &host, ToastStackTiming { std::chrono::milliseconds(20) });
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    center.show("A", "1");
    center.show("B", "2");
    ASSERT_EQ(stack->cards().size(), 2);
    // QPointer turns null when the widget is deleted, which lets the test watch the card go
    // without touching freed memory.
    QPointer<ToastView> leaving = stack->cards().at(0);
    center.dismiss(Toast::key("A", "1"));
    // cards() drops the card as soon as it is dismissed, although the widget lives on until its
    // fade ends.
    ASSERT_EQ(stack->cards().size(), 1) << "a leaving card still counts as shown";
    EXPECT_TRUE(leaving) << "the leaving card went without its animation";
    EXPECT_TRUE(spinUntil([&] { return leaving.isNull(); }));
    center.dismiss(Toast::key("B", "2"));
    // The stack stays visible while its last card fades, so this has to be waited for.
    EXPECT_TRUE(spinUntil([&] { return !stack->isVisible(); }));
}

TEST(ToastStackLifetime, CenterGoingFirstLeavesTheStackUsable)
{
    QWidget host;
    host.resize(500, 400);
    // The temporary fake is gone after this statement; the scheduler keeps the timer list alive on
    // its own.
    auto center = std::make_unique<ToastCenter>(10, FakeScheduler {}.scheduler());
    auto* stack = new ToastStackView(center.get(), &host, ToastStackTiming { std::chrono::milliseconds(0) });
    center->show("A", "1");
    // Fetched before the center goes, because cards() is empty afterwards.
    auto* close = stack->cards().at(0)->closeButton();
    center.reset();
    close->click(); // a dead center: nothing happens
    // Resizing makes the stack lay itself out once more, now without a center to ask.
    host.resize(300, 300);
}

} // namespace
} // namespace tessary
