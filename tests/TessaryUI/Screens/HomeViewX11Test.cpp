// The home screen's Start and Stop on a real X server: the hints panel and the main window really come and
// go on screen.
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayWindowController.h"
#include "TessaryUI/Model/TessaryModelTestSupport.h"
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Style/MainWindow.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>

namespace tessary {
namespace {

// Null when Qt runs on a platform plugin other than xcb; SetUp checks this before a test uses it.
xcb_connection_t* connection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Asks the X server itself, since QWidget::isVisible() only tells what Qt has requested. A failed
// request gives no reply and counts as not viewable.
bool isViewable(QWidget* window)
{
    const auto id = static_cast<xcb_window_t>(window->winId());
    xcb_get_window_attributes_reply_t* reply
        = xcb_get_window_attributes_reply(connection(), xcb_get_window_attributes(connection(), id), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    // xcb hands the reply over malloc'ed, and free accepts the null of a failed request.
    std::free(reply);
    return viewable;
}

class HomeViewX11Test : public test::TessaryModelTest {
protected:
    void SetUp() override
    {
        // A failure here skips the test body but not TearDown, which then finds both pointers
        // null.
        ASSERT_NE(connection(), nullptr) << "these tests need the xcb platform";
        TessaryModelTest::SetUp();
    }
    void TearDown() override
    {
        // The window goes first because its HomeView was given a raw pointer to the overlay
        // controller.
        window.reset();
        overlay.reset();
        TessaryModelTest::TearDown();
    }

    std::shared_ptr<OverlayWindowController> overlay;
    std::unique_ptr<QMainWindow> window;
};

TEST_F(HomeViewX11Test, StartPutsThePanelOnScreenInPlaceOfTheMainWindowAndStopTakesItAway)
{
    build();
    overlay = OverlayWindowController::make(WindowConfig { true, true }, *defaults);
    window = std::make_unique<QMainWindow>();
    auto* view = new HomeView(
        *model, overlay.get(), [] {}, [] {});
    // The window takes ownership of the view, so it is never deleted here.
    window->setCentralWidget(view);
    window->resize(440, 720);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));

    QWidget* panel = overlay->panel();
    QTest::mouseClick(view->startStopButton(), Qt::LeftButton);
    EXPECT_TRUE(pipeline().isListening());
    EXPECT_TRUE(model->hotkeysHintVisible());
    // Mapping and unmapping reach the server asynchronously, so both are polled while events are
    // processed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return isViewable(panel); }, 5000)) << "the panel is mapped";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isViewable(window.get()); }, 5000)) << "the main window is not";

    // Start took the window off screen, so it must be exposed again before its button can be
    // clicked.
    ASSERT_TRUE(MainWindow::show());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    QTest::mouseClick(view->startStopButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isViewable(panel); }, 5000)) << "Stop takes the panel away";
    EXPECT_TRUE(isViewable(window.get()));
    // Idle is awaited so that TearDown does not begin while the pipeline is still stopping.
    ASSERT_TRUE(test::waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
}

} // namespace
} // namespace tessary
