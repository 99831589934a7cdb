// The quit ends the event loop with status 0 without asking any window to close (a window that refuses
// its close, as the hints panel does, cancelled Qt's own quit), after the run's stop, or at the limit when
// that stop never ends; a second quit while it runs starts nothing more.
#include "TessaryUI/App/AppQuit.h"
#include "Async/OneShot.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

class RefusingWindow : public QWidget {
public:
    int closesAsked = 0;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        ++closesAsked;
        event->ignore();
    }
};

TEST(AppQuitTest, AQuitEndsTheLoopAfterTheRunsStopThoughAWindowRefusesToClose)
{
    RefusingWindow window;
    window.show();
    int stops = 0;
    AppQuit quit(
        [&stops]() -> QCoro::Task<> {
            ++stops;
            co_return;
        },
        30s);
    // Qt's own quit would stay in the loop: this ends it as a failure.
    QTimer::singleShot(10s, &window, [] { QCoreApplication::exit(1); });
    // Twice: the menu and a signal at once.
    QTimer::singleShot(0, [] {
        QCoreApplication::quit();
        QCoreApplication::quit();
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(quit.isQuitting());
    EXPECT_EQ(window.closesAsked, 0);
    EXPECT_TRUE(window.isVisible());
}

TEST(AppQuitTest, AStopThatNeverEndsIsCutAtTheLimit)
{
    async::OneShot<> never;
    bool stopEnded = false;
    AppQuit quit(
        [never, &stopEnded]() -> QCoro::Task<> {
            co_await never.wait();
            stopEnded = true;
        },
        20ms);
    bool exiting = false;
    QObject::connect(&quit, &AppQuit::exiting, [&exiting] { exiting = true; });
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(exiting);
    EXPECT_FALSE(stopEnded);
    // The stop may still end later, once the loop has gone.
    never.fire();
    EXPECT_TRUE(QTest::qWaitFor([&stopEnded] { return stopEnded; }, 5000));
}

} // namespace
