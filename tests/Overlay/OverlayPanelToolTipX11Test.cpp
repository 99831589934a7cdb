// The hints panel's tooltips on a real X server with a window manager: the panel never takes the focus,
// so another window of the program stays active while the pointer rests on the panel.
#include "Overlay/OverlayPanel.h"
#include "support/X11WindowManager.h"

#include <QApplication>
#include <QCursor>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

namespace tessary {
namespace {

class OverlayPanelToolTipX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { manager = test::X11WindowManager::start(); }
    static void TearDownTestSuite() { manager.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(manager) << "openbox did not start";
        // Parked away from both windows, so that the first move onto a target is a real one.
        QCursor::setPos(1, 1);
    }

    void TearDown() override
    {
        QToolTip::hideText();
        QCoreApplication::processEvents();
    }

    // Rests the pointer on `target` and waits for its tooltip.
    static bool toolTipComesUpOn(QWidget& target)
    {
        QCursor::setPos(target.mapToGlobal(target.rect().center()));
        return QTest::qWaitFor(
            [&] { return QToolTip::isVisible() && QToolTip::text() == target.toolTip(); }, 3000);
    }

    static inline std::unique_ptr<test::X11WindowManager> manager;
};

TEST_F(OverlayPanelToolTipX11Test, aButtonOnThePanelShowsItsHelpWhileAnotherWindowIsActive)
{
    QWidget main;
    main.setGeometry(40, 40, 300, 200);
    main.show();
    main.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));

    OverlayPanel panel(false);
    auto content = std::make_unique<QWidget>();
    auto* button = new QPushButton(QStringLiteral("Close"), content.get());
    button->setToolTip(QStringLiteral("Hide the hints window"));
    (new QVBoxLayout(content.get()))->addWidget(button);
    panel.setContent(std::move(content));
    panel.setGeometry(500, 300, 240, 120);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));

    EXPECT_TRUE(toolTipComesUpOn(*button));
    // What the case is about: the tip came up while the panel was not the active window.
    EXPECT_TRUE(main.isActiveWindow()) << "the panel took the focus";
    EXPECT_FALSE(panel.isActiveWindow());
}

} // namespace
} // namespace tessary
