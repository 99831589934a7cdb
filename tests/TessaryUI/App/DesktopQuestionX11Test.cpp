// The desktop asks in a window of its own to take the hotkeys (GNOME's "Add Keyboard Shortcuts", which GNOME
// opens beneath the focused window): what the application does with the word of the hotkeys' service that it
// asks, on a real X server with a window manager that gives the focus on as a desktop does.
#include "TessaryUI/App/AppStateTestSupport.h"
#include "TessaryUI/App/DesktopQuestionLine.h"
#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Style/MainWindow.h"
#include "support/X11WindowManager.h"

#include <QLabel>
#include <QTest>

namespace tessary::test {
namespace {

class DesktopQuestionX11Test : public AppStateWiringTest {
protected:
    void SetUp() override
    {
        AppStateWiringTest::SetUp();
        manager = X11WindowManager::start();
        ASSERT_TRUE(manager) << "openbox did not take the display";
        make({});
        ASSERT_NE(overlay(), nullptr);
        window = TessaryApp::makeMainWindow(*state);
        ASSERT_TRUE(MainWindow::show());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 5000));
    }
    void TearDown() override
    {
        if (overlay())
            overlay()->setDesktopAsksUser(false);
        window.reset();
        MainWindow::openNewWindow = {};
        AppStateWiringTest::TearDown();
        manager.reset();
    }

    std::unique_ptr<X11WindowManager> manager;
    std::unique_ptr<QMainWindow> window;
};

// The service says it asks (the portal's bind is out): once that lasts, the focused main window is out of the
// question's way and every place that says what holds knows; the answer brings the window back where it was.
TEST_F(DesktopQuestionX11Test, TheFocusedMainWindowHidesWhileTheDesktopAsksAndComesBack)
{
    const QRect placed = window->geometry();
    overlay()->setDesktopAsksUser(true);
    EXPECT_TRUE(window->isVisible()) << "not before the question has lasted a moment";
    ASSERT_TRUE(QTest::qWaitFor([&] { return DesktopQuestionState::shared().isOpen(); }, 5000));
    EXPECT_FALSE(window->isVisible());

    overlay()->setDesktopAsksUser(false);
    EXPECT_FALSE(DesktopQuestionState::shared().isOpen());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 5000)) << "not back with the focus";
    EXPECT_EQ(window->geometry(), placed);
    EXPECT_FALSE(window->findChild<DesktopQuestionLine*>()->isVisible());
}

// Brought back while the question is open (the program started again), the main window says where to answer.
TEST_F(DesktopQuestionX11Test, BroughtBackMeanwhileItSaysWhereTheQuestionIs)
{
    overlay()->setDesktopAsksUser(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000));
    ASSERT_TRUE(MainWindow::show());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    const auto* line = window->findChild<DesktopQuestionLine*>();
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->textLabel()->text(), DesktopQuestion::mainWindowLine(HotkeyDesktop::current()));
    overlay()->setDesktopAsksUser(false);
    EXPECT_FALSE(line->isVisible());
    EXPECT_TRUE(window->isVisible());
}

} // namespace
} // namespace tessary::test
