#include "TessaryUI/App/FirstExposure.h"

#include "support/RunUntilDone.h"

#include <QPointer>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

class CountedPaints : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

// The work comes after the window's first paint, once, whatever shows and hides follow.
TEST(FirstExposure, TheWorkRunsOnceAfterTheFirstPaint)
{
    CountedPaints window;
    window.resize(200, 100);
    int runs = 0;
    int paintsSeen = -1;
    FirstExposure::then(&window, [&] {
        ++runs;
        paintsSeen = window.paints;
    });
    test::spinFor(20ms);
    EXPECT_EQ(runs, 0) << "nothing before the window is shown";

    window.show();
    EXPECT_EQ(runs, 0) << "never inside the show";
    test::spinFor(50ms);
    ASSERT_EQ(runs, 1);
    EXPECT_GE(paintsSeen, 1) << "the window had painted";

    window.hide();
    window.show();
    test::spinFor(50ms);
    EXPECT_EQ(runs, 1);
}

TEST(FirstExposure, AWindowOnScreenAlreadyRunsItOnTheNextTurn)
{
    QWidget window;
    window.resize(200, 100);
    window.show();
    test::spinFor(50ms);
    int runs = 0;
    FirstExposure::then(&window, [&] { ++runs; });
    test::spinFor(20ms);
    EXPECT_EQ(runs, 1);
}

TEST(FirstExposure, AWindowDeletedFirstRunsNothing)
{
    int runs = 0;
    {
        auto window = std::make_unique<QWidget>();
        FirstExposure::then(window.get(), [&] { ++runs; });
        window->show();
    }
    test::spinFor(50ms);
    EXPECT_EQ(runs, 0);
}

} // namespace
