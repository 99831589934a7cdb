#include "TessaryUI/Model/CaptureSupport.h"

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include <memory>

namespace tessary {
namespace {

qint64 windowNumber(QWidget& window)
{
    return static_cast<qint64>(window.winId());
}

TEST(WindowVisibilityX11, AShownWindowIsOnScreenUntilHidden)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QWidget window;
    window.resize(200, 120);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const qint64 id = windowNumber(window);

    EXPECT_TRUE(WindowVisibility::onScreenNumbers().contains(id));
    EXPECT_EQ(WindowVisibility::remaining({ id }, WindowVisibility::onScreenNumbers()), QList<qint64> { id });

    // The unmap goes out on the same connection before the query, so the window is gone at once.
    window.hide();
    EXPECT_FALSE(WindowVisibility::onScreenNumbers().contains(id));
    EXPECT_TRUE(WindowVisibility::remaining({ id }, WindowVisibility::onScreenNumbers()).isEmpty());

    // And back again when shown once more.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(WindowVisibility::onScreenNumbers().contains(id));
}

TEST(WindowVisibilityX11, WindowsNeverShownAreNotOnScreen)
{
    // One with a native window created but never mapped, one that has no native window at all.
    QWidget created;
    created.resize(100, 100);
    const qint64 createdId = windowNumber(created);
    QWindow bare;

    QWidget shown;
    shown.resize(100, 100);
    shown.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));

    const QSet<qint64> onScreen = WindowVisibility::onScreenNumbers();
    EXPECT_FALSE(onScreen.contains(createdId));
    EXPECT_EQ(onScreen, QSet<qint64> { windowNumber(shown) });
    // Asking must not give the bare window a native window of its own.
    EXPECT_EQ(bare.handle(), nullptr);
}

// Child widgets and closed windows: only top-level windows that are mapped count.
TEST(WindowVisibilityX11, OnlyMappedTopLevelWindowsCount)
{
    QWidget parent;
    parent.resize(300, 200);
    auto* child = new QWidget(&parent);
    child->setAttribute(Qt::WA_NativeWindow); // a native child window, mapped with its parent
    child->resize(50, 50);
    QWidget other;
    other.resize(100, 100);
    parent.show();
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    EXPECT_EQ(
        WindowVisibility::onScreenNumbers(), (QSet<qint64> { windowNumber(parent), windowNumber(other) }));
    other.close();
    EXPECT_EQ(WindowVisibility::onScreenNumbers(), QSet<qint64> { windowNumber(parent) });
}

} // namespace
} // namespace tessary
