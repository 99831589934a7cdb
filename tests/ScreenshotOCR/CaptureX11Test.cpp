// Captures against a real X server (the Xvfb that the X11 test main of tests/support starts; its root
// window is black).
#include "ScreenshotOCR/RegionSelectionOverlay.h"
#include "ScreenshotOCR/Screenshot.h"

#include "support/RunUntilDone.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

namespace tessary {
namespace {

using namespace std::chrono_literals;

// A top-level window painted by a function of the screen position, so a capture can be compared with it.
class PatternWindow : public QWidget {
public:
    PatternWindow(QRect geometry, std::function<QColor(QPoint)> colorAt)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), colorAt_(std::move(colorAt))
    {
        setGeometry(geometry);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    QImage expected() const
    {
        QImage image(size(), QImage::Format_RGB32);
        for (int y = 0; y < height(); ++y) {
            for (int x = 0; x < width(); ++x)
                image.setPixelColor(x, y, colorAt_(QPoint(x, y) + geometry().topLeft()));
        }
        return image;
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, expected()); }

private:
    std::function<QColor(QPoint)> colorAt_;
};

QImage decoded(const Screenshot& shot) { return QImage::fromData(shot.jpeg, "JPEG").convertToFormat(QImage::Format_RGB32); }

bool isRed(QColor c) { return c.red() > 180 && c.green() < 80 && c.blue() < 80; }

int redPixels(const QImage& image, QRect area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            count += isRed(image.pixelColor(x, y)) ? 1 : 0;
    }
    return count;
}

// Mean absolute channel difference of two images of one size.
double meanDifference(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
        }
    }
    return sum / (3.0 * a.width() * a.height());
}

void showAndWait(QWidget& window)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    tessary::test::spinFor(150ms); // the first paint reaches the server
}

// On X11 a full-screen capture has an image or throws: nothing comes only from a portal's dialog.
QCoro::Task<Screenshot> imageOf(QCoro::Task<std::optional<Screenshot>> capture)
{
    const std::optional<Screenshot> shot = co_await std::move(capture);
    if (!shot)
        throw std::runtime_error("the capture gave no image");
    co_return *shot;
}
QCoro::Task<Screenshot> fullScreen() { return imageOf(Screenshot::captureFullScreen()); }
QCoro::Task<Screenshot> fullScreenWithoutSelf() { return imageOf(Screenshot::captureFullScreenExcludingSelf()); }
QCoro::Task<std::optional<Screenshot>> region() { co_return co_await Screenshot::captureRegion(); }

TEST(CaptureX11, FullScreenWithoutOwnWindowsLeavesTheVisibleWindowOut)
{
    const QRect area(200, 150, 400, 300);
    PatternWindow red(area, [](QPoint) { return QColor(Qt::red); });
    showAndWait(red);

    const auto everything = tessary::test::runUntilDone(fullScreen());
    ASSERT_TRUE(everything);
    const QImage withWindow = decoded(*everything);
    ASSERT_EQ(withWindow.size(), QSize(1280, 800));
    EXPECT_EQ(everything->name, QStringLiteral("Full screen"));
    EXPECT_GT(redPixels(withWindow, area.adjusted(4, 4, -4, -4)), 390 * 290); // the window is on screen

    const auto withoutSelf = tessary::test::runUntilDone(fullScreenWithoutSelf());
    ASSERT_TRUE(withoutSelf);
    const QImage image = decoded(*withoutSelf);
    ASSERT_EQ(image.size(), QSize(1280, 800));
    EXPECT_EQ(withoutSelf->name, QStringLiteral("Full screen"));
    EXPECT_EQ(redPixels(image, QRect(QPoint(0, 0), image.size())), 0);

    // Shown again where it was.
    EXPECT_TRUE(red.isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&red));
    EXPECT_EQ(red.geometry(), area);
}

// Drives the overlay once it is on screen: `act` gets it; polling stops after the first call.
class OverlayDriver {
public:
    explicit OverlayDriver(std::function<void(RegionSelectionOverlay*)> act) : act_(std::move(act))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(10);
    }
    bool acted() const { return acted_; }

private:
    void poll()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* overlay = qobject_cast<RegionSelectionOverlay*>(widget);
            if (!overlay || !overlay->isVisible() || !overlay->windowHandle() || !overlay->windowHandle()->isExposed())
                continue;
            timer_.stop();
            acted_ = true;
            act_(overlay);
            return;
        }
    }

    std::function<void(RegionSelectionOverlay*)> act_;
    QTimer timer_;
    bool acted_ = false;
};

QColor checker(QPoint p)
{
    // 4-pixel cells of scattered greys (JPEG keeps brightness sharp, colour it blurs): a selection off by
    // one pixel differs visibly.
    const unsigned cx = unsigned(p.x()) / 4;
    const unsigned cy = unsigned(p.y()) / 4;
    const int grey = int(((cx * 73856093u) ^ (cy * 19349663u)) % 251u);
    return QColor(grey, grey, grey);
}

TEST(CaptureX11, RegionCaptureGivesExactlyTheDraggedRectangle)
{
    PatternWindow pattern(QRect(0, 0, 1280, 800), checker);
    showAndWait(pattern);

    const QPoint from(421, 117);
    const QPoint to(101, 357); // dragged up and to the left
    OverlayDriver driver([&](RegionSelectionOverlay* overlay) {
        QTest::mousePress(overlay, Qt::LeftButton, {}, from);
        QTest::mouseMove(overlay, (from + to) / 2);
        QTest::mouseMove(overlay, to);
        QTest::mouseRelease(overlay, Qt::LeftButton, {}, to);
    });
    const auto result = tessary::test::runUntilDone(region(), 20s);
    ASSERT_TRUE(driver.acted());
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->name, QStringLiteral("Selected area"));

    const QRect chosen(QPoint(101, 117), QSize(320, 240));
    const QImage image = decoded(**result);
    ASSERT_EQ(image.size(), chosen.size());
    const QImage screen = pattern.expected();
    const double exact = meanDifference(image, screen.copy(chosen));
    EXPECT_LT(exact, 8.0);
    // Any rectangle one pixel off matches clearly worse, so the check above does pin the position.
    for (const QPoint shift : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)})
        EXPECT_GT(meanDifference(image, screen.copy(chosen.translated(shift))), exact * 3) << shift.x() << "," << shift.y();

    // The overlay is gone, and it was never part of the image (no dimming: colours match the pattern).
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<RegionSelectionOverlay*>(widget) && widget->isVisible());
}

TEST(CaptureX11, EscapeCancelsTheRegionCapture)
{
    OverlayDriver driver([](RegionSelectionOverlay* overlay) {
        QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseMove(overlay, QPoint(50, 50));
        QTest::keyClick(overlay, Qt::Key_Escape);
    });
    const auto result = tessary::test::runUntilDone(region(), 20s);
    ASSERT_TRUE(driver.acted());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
}

TEST(CaptureX11, ClickWithoutDragKeepsTheOverlayOpen)
{
    int step = 0;
    OverlayDriver driver([&](RegionSelectionOverlay* overlay) {
        QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(30, 30));
        step = overlay->isVisible() ? 1 : -1;
        QTest::keyClick(overlay, Qt::Key_Escape);
    });
    const auto result = tessary::test::runUntilDone(region(), 20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(step, 1);
    EXPECT_FALSE(result->has_value());
}

} // namespace
} // namespace tessary
