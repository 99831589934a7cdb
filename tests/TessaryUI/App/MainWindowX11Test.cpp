#include "TessaryUI/App/AppLifecycle.h"
#include "TessaryUI/App/DesktopQuestionLine.h"
#include "TessaryUI/App/RootView.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"
#include "TessaryUI/Style/MainWindow.h"
#include "support/RunUntilDone.h"
#include "support/X11WindowManager.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstring>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

xcb_connection_t* connection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection(),
        xcb_intern_atom(connection(), 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

bool isViewable(QWidget* window)
{
    const auto id = static_cast<xcb_window_t>(window->winId());
    xcb_get_window_attributes_reply_t* reply
        = xcb_get_window_attributes_reply(connection(), xcb_get_window_attributes(connection(), id), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
}

// What a window manager sends when the user clicks the window's close button.
void sendCloseRequest(QWidget* window)
{
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window->winId());
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(
        connection(), 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection());
}

// The main window of a state whose loading found no backend address: quick, and the window is the same.
class MainWindowX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(connection(), nullptr) << "these tests need the xcb platform";
        AppState::Loading loading;
        loading.info = QJsonObject();
        // The window, not its content: no user's file is looked for, and the content is the problem screen.
        loading.userConfigPath.clear();
        auto made = test::runUntilDone(AppState::create(std::move(loading)), 20s);
        ASSERT_TRUE(made && *made);
        state = std::move(*made);
        AppDelegate::install();
    }
    void TearDown() override
    {
        MainWindow::openNewWindow = {};
        window.reset();
        state.reset();
    }

    std::unique_ptr<AppState> state;
    std::unique_ptr<QMainWindow> window;
};

TEST_F(MainWindowX11Test, TheOneMainWindowWithItsNameTitleAndSizes)
{
    window = TessaryApp::makeMainWindow(*state);
    EXPECT_FALSE(window->isVisible()) << "made hidden; the launch shows it";
    EXPECT_EQ(window->objectName(), QStringLiteral("main"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Parlanta"));
    EXPECT_EQ(window->minimumSize(), QSize(400, 560));

    AppDelegate::didFinishLaunching();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    EXPECT_TRUE(isViewable(window.get()));
    EXPECT_EQ(window->size(), QSize(440, 720));
    EXPECT_EQ(window->windowHandle()->title(), QStringLiteral("Parlanta"));
    EXPECT_EQ(MainWindow::windows(), QList<QMainWindow*> { window.get() });
}

TEST_F(MainWindowX11Test, ClosingHidesAndKeepsItAndShowBringsItBack)
{
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed()) << "closing the last window never quits";
    window = TessaryApp::makeMainWindow(*state);
    QPointer<QMainWindow> kept = window.get();
    ASSERT_TRUE(MainWindow::show());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));

    sendCloseRequest(window.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000)) << "the close button hides it";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isViewable(window.get()); }, 5000));
    EXPECT_TRUE(kept) << "and keeps the widget";
    EXPECT_EQ(MainWindow::windows(), QList<QMainWindow*> { window.get() });

    // A second start of the program: the hidden window comes back, and the desktop has nothing to do.
    EXPECT_FALSE(AppDelegate::shouldHandleReopen());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    EXPECT_TRUE(isViewable(window.get()));
    EXPECT_EQ(window->size(), QSize(440, 720));

    // Minimised first: restored as well.
    window->showMinimized();
    QTest::qWait(50);
    EXPECT_TRUE(MainWindow::show());
    EXPECT_FALSE(window->isMinimized());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
}

TEST_F(MainWindowX11Test, HideForStartHidesTheVisibleMainWindows)
{
    window = TessaryApp::makeMainWindow(*state);
    ASSERT_TRUE(MainWindow::show());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    MainWindow::hideForStart();
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isViewable(window.get()); }, 5000));
    EXPECT_TRUE(MainWindow::show());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
}

TEST_F(MainWindowX11Test, WithoutAMainWindowShowOpensOneOnlyWhenItCan)
{
    // A panel and a frameless window are never main windows.
    QMainWindow panel(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    QMainWindow frameless(nullptr, Qt::FramelessWindowHint);
    panel.show();
    frameless.show();
    EXPECT_TRUE(MainWindow::windows().isEmpty());

    EXPECT_FALSE(MainWindow::show());
    EXPECT_TRUE(AppDelegate::shouldHandleReopen()) << "nothing could be shown: the desktop may act";

    int opened = 0;
    MainWindow::openNewWindow = [&] {
        ++opened;
        window = TessaryApp::makeMainWindow(*state);
        window->show();
    };
    EXPECT_TRUE(MainWindow::show());
    EXPECT_EQ(opened, 1);
    ASSERT_TRUE(window);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));

    // From now on the window exists and is shown, not opened again.
    window->hide();
    EXPECT_TRUE(MainWindow::show());
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(window->isVisible());
}

// While the desktop asks in a window of its own, the main window says so above whichever screen it shows.
TEST_F(MainWindowX11Test, ItsLineSaysThatTheDesktopAsksWhileItDoes)
{
    window = TessaryApp::makeMainWindow(*state);
    ASSERT_TRUE(MainWindow::show());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    auto* line = window->findChild<DesktopQuestionLine*>();
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->isVisible());

    DesktopQuestionState::shared().setOpen(true);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->textLabel()->text(), DesktopQuestion::mainWindowLine(HotkeyDesktop::current()));
    const auto* root = window->findChild<RootView*>();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return line->geometry().bottom() < root->geometry().top(); }, 2000))
        << "above the screen, not over it";
    EXPECT_GE(line->textLabel()->height(), line->textLabel()->heightForWidth(line->textLabel()->width()))
        << "the whole line";

    DesktopQuestionState::shared().setOpen(false);
    EXPECT_FALSE(line->isVisible());

    // GNOME by its name and its button.
    DesktopQuestionState::shared().setOpen(true);
    DesktopQuestionLine gnome(nullptr, test::desktop().service(HotkeyService::globalShortcutsPortal).wayland().gnome());
    EXPECT_EQ(gnome.textLabel()->text(),
        QStringLiteral("GNOME is asking in a window of its own to add Parlanta's hotkeys: choose Add there, and they "
                       "work whatever window has focus."));
    DesktopQuestionState::shared().setOpen(false);
}

// GNOME opens its window asking to add the hotkeys beneath the focused window: the main window that has the
// focus gets out of its way (hidden, so that the desktop gives the question the focus) and comes back once it
// has been answered. A window manager of its own, which gives the focus as a desktop does.
class MainWindowDesktopQuestionX11Test : public MainWindowX11Test {
protected:
    void SetUp() override
    {
        MainWindowX11Test::SetUp();
        if (HasFatalFailure())
            return;
        manager = test::X11WindowManager::start();
        ASSERT_TRUE(manager) << "openbox did not take the display";
        window = TessaryApp::makeMainWindow(*state);
        ASSERT_TRUE(MainWindow::show());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    }
    void TearDown() override
    {
        MainWindow::stepBackFromDesktop();
        MainWindowX11Test::TearDown();
        manager.reset();
    }
    bool focused() { return QTest::qWaitForWindowActive(window.get(), 5000); }

    std::unique_ptr<test::X11WindowManager> manager;
};

TEST_F(MainWindowDesktopQuestionX11Test, TheFocusedMainWindowStepsAsideAndComesBack)
{
    ASSERT_TRUE(focused());
    const QRect placed = window->geometry();
    MainWindow::stepAsideForDesktop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isViewable(window.get()); }, 5000)) << "still on screen";

    MainWindow::stepBackFromDesktop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return isViewable(window.get()); }, 5000)) << "not back";
    EXPECT_TRUE(focused());
    EXPECT_EQ(window->geometry(), placed) << "back where it was";
    // Once: a second end of a question brings nothing back.
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isViewable(window.get()); }, 5000));
    MainWindow::stepBackFromDesktop();
    QTest::qWait(200);
    EXPECT_FALSE(isViewable(window.get())) << "the user's own close is not undone";
}

TEST_F(MainWindowDesktopQuestionX11Test, AMainWindowWithoutTheFocusStaysWhereItIs)
{
    ASSERT_TRUE(focused());
    QWidget other;
    other.setWindowTitle(QStringLiteral("another window"));
    other.resize(200, 200);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 5000));
    ASSERT_FALSE(window->isActiveWindow());

    MainWindow::stepAsideForDesktop();
    QTest::qWait(200);
    EXPECT_TRUE(isViewable(window.get())) << "GNOME puts its question beneath the focused window, not this one";
}

TEST_F(MainWindowDesktopQuestionX11Test, AWindowTheUserBroughtBackMeanwhileIsLeftAlone)
{
    ASSERT_TRUE(focused());
    MainWindow::stepAsideForDesktop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isViewable(window.get()); }, 5000));
    // The user brings it back while the question is open (starts the program again), then moves to another
    // window.
    ASSERT_TRUE(MainWindow::show());
    ASSERT_TRUE(QTest::qWaitFor([&] { return isViewable(window.get()); }, 5000));
    QWidget other;
    other.resize(200, 200);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 5000));

    MainWindow::stepBackFromDesktop();
    QTest::qWait(200);
    EXPECT_TRUE(other.isActiveWindow()) << "the window the user went to keeps the focus";

    // Brought back, then hidden by Start while the question is open: the question's end leaves it hidden.
    other.hide();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 5000));
    MainWindow::stepAsideForDesktop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isViewable(window.get()); }, 5000));
    ASSERT_TRUE(MainWindow::show());
    ASSERT_TRUE(QTest::qWaitFor([&] { return isViewable(window.get()); }, 5000));
    MainWindow::hideForStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isViewable(window.get()); }, 5000));
    MainWindow::stepBackFromDesktop();
    QTest::qWait(200);
    EXPECT_FALSE(window->isVisible()) << "listening hid it; the question's end does not undo that";
}

} // namespace
