/*
 * Checks which page RootView puts on screen. A table first drives the static routing function with
 * plain flags, then the wiring tests build a real application state with make(), put a RootView on
 * it and read back the route and the page. The options given to make() choose sign-in, screen
 * access and configuration, so the state has to be made before the view that reads it. A later
 * change of access reaches the view through the gate's captured tick.
 */
#include "TessaryUI/App/RootView.h"
#include "TessaryUI/App/AppStateTestSupport.h"
#include "TessaryUI/Screens/ConfigProblemView.h"
#include "TessaryUI/Screens/TessaryView.h"
#include "TessaryUI/Style/MainWindow.h"

#include <QMainWindow>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;
using Route = RootView::Route;

namespace {

struct RouteCase {
    const char* name;
    bool authorized, granted, ready;
    Route expected;
};

void PrintTo(const RouteCase& c, std::ostream* os)
{
    *os << c.name;
}

class RootViewRouteTest : public ::testing::TestWithParam<RouteCase> { };

TEST_P(RootViewRouteTest, TheGateComesFirstThenTheProblemThenTheContent)
{
    const RouteCase& c = GetParam();
    EXPECT_EQ(RootView::route(c.authorized, c.granted, c.ready), c.expected);
    // The table calls leave out the fourth argument. Each problem row is asked again with it set,
    // so false, false, false gives configProblem, and the same three with true give services.
    if (c.expected == Route::configProblem) {
        EXPECT_EQ(RootView::route(c.authorized, c.granted, c.ready, true), Route::services)
            << "a build without services of its own asks for the user's";
    }
}

// Missing access matters only together with authorisation: true, false, true gives the gate, while
// false, false, true gives the main content. The two problem rows differ only in granted, so
// access does not change that route.
INSTANTIATE_TEST_SUITE_P(Cases, RootViewRouteTest,
    ::testing::Values(RouteCase { "authorisedWithoutAccess", true, false, true, Route::screenAccessGate },
        RouteCase { "authorisedWithAccess", true, true, true, Route::main },
        RouteCase { "signedOutWithoutAccess", false, false, true, Route::main },
        RouteCase { "configProblem", false, false, false, Route::configProblem },
        RouteCase { "configProblemGranted", false, true, false, Route::configProblem }),
    [](const auto& info) { return std::string(info.param.name); });

using RootViewTest = AppStateWiringTest;

TEST_F(RootViewTest, AConfigurationProblemShowsItsScreen)
{
    make({ .ready = false, .invalidAddress = true });
    RootView root(*state);
    EXPECT_EQ(root.currentRoute(), Route::configProblem);
    auto* problem = qobject_cast<ConfigProblemView*>(root.currentWidget());
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->error(), ConfigError::noBackendURL());
    EXPECT_EQ(root.mainPage(), nullptr);
}

TEST_F(RootViewTest, TheGateScreenShowsUntilAccessIsGrantedThenTheMainContent)
{
    make({ .granted = false });
    RootView root(*state);
    EXPECT_EQ(root.currentRoute(), Route::screenAccessGate);
    EXPECT_NE(qobject_cast<ScreenAccessGateView*>(root.currentWidget()), nullptr);

    // Changing the flag alone moves nothing. The gate learns of it when tick() runs, and the view
    // has switched by the time that call returns, without a turn of the event loop.
    granted = true;
    ASSERT_TRUE(tick);
    tick();
    EXPECT_EQ(root.currentRoute(), Route::main) << "routed again on the gate's change, at once";
    ASSERT_NE(root.mainPage(), nullptr);
    EXPECT_EQ(root.currentWidget(), root.mainPage());
    EXPECT_EQ(root.mainPage()->place(),
        (TessaryView::Place { TessaryView::Screen::home, TessaryView::Tab::listening }));
}

TEST_F(RootViewTest, SignedOutWithoutAccessShowsTheSignInContentNotTheGate)
{
    make({ .signedIn = false, .granted = false });
    RootView root(*state);
    EXPECT_EQ(root.currentRoute(), Route::main);
    ASSERT_NE(root.mainPage(), nullptr);
    EXPECT_EQ(root.mainPage()->currentRoute(), TessaryView::Route::signIn);
}

TEST_F(RootViewTest, ComingOnScreenLetsTheDesktopReopenTheWindow)
{
    make({});
    // The hook is static and outlives a test. It is emptied first so that finding it set after
    // show() proves that this window set it.
    MainWindow::openNewWindow = nullptr;
    std::unique_ptr<QMainWindow> window = TessaryApp::makeMainWindow(*state);
    ASSERT_NE(window->findChild<RootView*>(), nullptr);
    window->show();
    ASSERT_TRUE(MainWindow::openNewWindow);
    window->hide();
    MainWindow::openNewWindow();
    EXPECT_TRUE(window->isVisible());
    window.reset();
    MainWindow::openNewWindow(); // the window is gone: nothing happens
    MainWindow::openNewWindow = nullptr;
}

} // namespace
