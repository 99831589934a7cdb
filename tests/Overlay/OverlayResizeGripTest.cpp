/*
 * Drives OverlayResizeGrip with synthetic mouse events and checks the geometry of the window
 * around it, then its cursor and its painted mark, and finally the signals of two panel state
 * objects. In the drag tests a grip sits in the bottom-right corner of a small panel; helpers send
 * press, move and release at global positions, and the panel's frame is compared after the moves.
 * The mark is tested by rendering a grip into a transparent image and counting painted pixels. The
 * state tests share one template that records the order of signals around a write.
 */
#include "Overlay/OverlayResizeGrip.h"
#include "Overlay/OverlayCollapse.h"

#include "RectPrinting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <memory>
#include <string>

namespace tessary {
namespace {

using Axis = OverlayResizeGrip::Axis;
using Axes = OverlayResizeGrip::Axes;

// The panel stand-in: counts the presses that reach its background.
class Panel : public QWidget {
public:
    // Qt hands a mouse press that a child widget ignores on to its parent, so this goes above zero
    // as soon as the grip lets one through.
    int backgroundPresses = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        ++backgroundPresses;
        event->accept();
    }
};

// Sends a mouse event to `target` at a global position, as the pointer would be there.
bool send(
    QWidget* target, QEvent::Type type, QPointF global, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    // The local position is worked out anew for each event from the global one, so it stays right
    // wherever the target is at that moment.
    const QPointF local = target->mapFromGlobal(global);
    QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    return event.isAccepted();
}

bool press(QWidget* grip, QPointF global)
{
    return send(grip, QEvent::MouseButtonPress, global, Qt::LeftButton, Qt::LeftButton);
}

void dragTo(QWidget* grip, QPointF global)
{
    // A move has no button of its own; the held one appears only in the set of pressed buttons.
    send(grip, QEvent::MouseMove, global, Qt::NoButton, Qt::LeftButton);
}

void release(QWidget* grip, QPointF global)
{
    // On a release the set no longer contains the button that was let go.
    send(grip, QEvent::MouseButtonRelease, global, Qt::LeftButton, Qt::NoButton);
}

const QRect startFrame(100, 120, 360, 400);
// Lies inside the grip: its corner is at (100 + 344, 120 + 384) = (444, 504), so this is the point
// (11, 11) of its 16 by 16 pixels.
const QPointF pressAt(455, 515);

class GripInPanel : public ::testing::Test {
protected:
    // Call this before showPanel(): showing a parent also shows the children it has by then, while
    // a child added to a visible parent stays hidden until shown itself.
    void makeGrip(Axes axes, bool showsMark = true)
    {
        // The panel is the parent and deletes the grip, so the raw pointer must not be deleted by
        // a test.
        grip = new OverlayResizeGrip(axes, showsMark, &panel);
        // Fills the bottom-right corner of the 360 by 400 panel: 344 + 16 = 360 and 384 + 16 =
        // 400. No layout moves it when the panel is resized.
        grip->setGeometry(344, 384, 16, 16);
    }

    void showPanel()
    {
        panel.setGeometry(startFrame);
        panel.show();
        // The expected sizes are worked out from this frame, so a window system that placed the
        // panel elsewhere is reported here. A failed ASSERT leaves this helper only; the calling
        // test goes on.
        ASSERT_EQ(panel.geometry(), startFrame);
    }

    Panel panel;
    OverlayResizeGrip* grip = nullptr;
};

struct DragCase {
    const char* name;
    Axes axes;
    QPointF delta;
    QRect expected;
};

void PrintTo(const DragCase& c, std::ostream* out)
{
    *out << c.name;
}

class OverlayResizeGripDrag : public GripInPanel, public ::testing::WithParamInterface<DragCase> { };

TEST_P(OverlayResizeGripDrag, ResizesTheWindowKeepingItsTopLeftCorner)
{
    const DragCase& c = GetParam();
    makeGrip(c.axes);
    showPanel();
    EXPECT_TRUE(press(grip, pressAt));
    dragTo(grip, pressAt + c.delta);
    EXPECT_EQ(panel.geometry(), c.expected);
    // The release is sent at the last position and must not change the size again.
    release(grip, pressAt + c.delta);
    EXPECT_EQ(panel.geometry(), c.expected);
}

// The smallest size is 320 by 300. A delta of -100 would make the width 260, so it stops at 320;
// -200 would make the height 200, so it stops at 300. An axis the grip does not have keeps its
// size, whatever the pointer does along it.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayResizeGripDrag,
    ::testing::Values(
        DragCase { "HorizontalIgnoresTheVerticalPart", Axis::horizontal, { 50, 40 }, { 100, 120, 410, 400 } },
        DragCase { "BothStopsAtTheSmallestWidth", Axis::both, { -100, 0 }, { 100, 120, 320, 400 } },
        DragCase {
            "VerticalUpStopsAtTheSmallestHeight", Axis::vertical, { 0, -200 }, { 100, 120, 360, 300 } },
        DragCase { "VerticalDownMakesItTaller", Axis::vertical, { 80, 60 }, { 100, 120, 360, 460 } },
        DragCase { "BothGrowsBoth", Axis::both, { 30, 20 }, { 100, 120, 390, 420 } },
        DragCase { "BothShrinksBoth", Axis::both, { -25, -70 }, { 100, 120, 335, 330 } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GripInPanel, EveryMoveMeasuresFromThePress)
{
    makeGrip(Axis::both);
    showPanel();
    press(grip, pressAt);
    dragTo(grip, pressAt + QPointF(120, 90));
    dragTo(grip, pressAt + QPointF(20, -30));
    // 360 + 20 by 400 - 30, counted from the frame at the press. Adding the second delta to the
    // size left by the first move would give 500 by 460.
    EXPECT_EQ(panel.geometry(), QRect(100, 120, 380, 370));
    // Back past the start point, down to the smallest size.
    dragTo(grip, pressAt + QPointF(-500, -500));
    EXPECT_EQ(panel.geometry(), QRect(100, 120, 320, 300));
}

TEST_F(GripInPanel, ThePressNeverReachesThePanelBackground)
{
    makeGrip(Axis::both);
    showPanel();
    EXPECT_TRUE(press(grip, pressAt));
    // Buttons that do not start a drag must be accepted as well, or the press would travel on to
    // the panel.
    EXPECT_TRUE(send(grip, QEvent::MouseButtonPress, pressAt, Qt::RightButton, Qt::RightButton));
    EXPECT_EQ(panel.backgroundPresses, 0);
}

TEST_F(GripInPanel, MovesWithoutAPressOrAfterTheReleaseChangeNothing)
{
    makeGrip(Axis::both);
    showPanel();
    // No press has come before, so there is no start point to measure from, even though the event
    // says the left button is held.
    dragTo(grip, pressAt + QPointF(100, 100));
    EXPECT_EQ(panel.geometry(), startFrame);

    press(grip, pressAt);
    // Released where it was pressed, so the frame is unchanged and the next move shows whether the
    // drag has really ended.
    release(grip, pressAt);
    dragTo(grip, pressAt + QPointF(100, 100));
    EXPECT_EQ(panel.geometry(), startFrame);

    // Only the left button drags.
    send(grip, QEvent::MouseButtonPress, pressAt, Qt::RightButton, Qt::RightButton);
    send(grip, QEvent::MouseMove, pressAt + QPointF(100, 100), Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(panel.geometry(), startFrame);
}

TEST_F(GripInPanel, AGripOfAHiddenPanelIgnoresTheDrag)
{
    makeGrip(Axis::both);
    // Sets the frame without showing the panel, which is the one difference from an ordinary drag.
    panel.setGeometry(startFrame);
    press(grip, pressAt);
    dragTo(grip, pressAt + QPointF(100, 100));
    EXPECT_EQ(panel.geometry(), startFrame);
    EXPECT_FALSE(panel.isVisible());
}

TEST(OverlayResizeGripAlone, AGripOutsideAWindowIgnoresTheDrag)
{
    // Without a parent the grip is its own top-level window; a drag must not take the grip itself
    // for the panel and resize it.
    OverlayResizeGrip grip(Axis::both);
    const QRect own(40, 50, 16, 16);
    grip.setGeometry(own);
    for (const bool shown : { false, true }) {
        SCOPED_TRACE(shown ? "shown on its own" : "never shown");
        if (shown)
            grip.show();
        // The press is still accepted although there is nothing to resize.
        EXPECT_TRUE(press(&grip, pressAt));
        dragTo(&grip, pressAt + QPointF(100, 100));
        // Ends this pass's press, so that the second pass starts without one.
        release(&grip, pressAt + QPointF(100, 100));
        EXPECT_EQ(grip.geometry(), own);
    }
}

struct CursorCase {
    const char* name;
    Axes axes;
    Qt::CursorShape shape;
};

void PrintTo(const CursorCase& c, std::ostream* out)
{
    *out << c.name;
}

class OverlayResizeGripCursor : public ::testing::TestWithParam<CursorCase> { };

TEST_P(OverlayResizeGripCursor, EachAxisShowsItsCursor)
{
    // The cursor depends on the axes alone; drawing the mark or not must make no difference.
    for (const bool showsMark : { true, false }) {
        const OverlayResizeGrip grip(GetParam().axes, showsMark);
        EXPECT_EQ(grip.cursor().shape(), GetParam().shape);
        EXPECT_EQ(grip.axes(), GetParam().axes);
        EXPECT_EQ(grip.showsMark(), showsMark);
    }
}

// The last case combines the two single axes and has to behave exactly like Axis::both.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayResizeGripCursor,
    ::testing::Values(CursorCase { "Horizontal", Axis::horizontal, Qt::SizeHorCursor },
        CursorCase { "Vertical", Axis::vertical, Qt::SizeVerCursor },
        CursorCase { "Both", Axis::both, Qt::CrossCursor },
        CursorCase { "BuiltFromItsMembers", Axes { Axis::horizontal, Axis::vertical }, Qt::CrossCursor }),
    [](const auto& info) { return std::string(info.param.name); });

QImage rendered(const OverlayResizeGrip& grip)
{
    QImage image(grip.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; clearing it makes a non-zero alpha mean that the grip
    // painted there.
    image.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground keeps the widget's background out of the image,
    // which would otherwise count as painted. The cast is needed because QWidget::render() is not
    // const.
    const_cast<OverlayResizeGrip&>(grip).render(&image, {}, {}, QWidget::DrawChildren);
    return image;
}

int paintedPixels(const QImage& image, const QRect& area)
{
    int painted = 0;
    // QRect::bottom() and right() are the last row and column inside the rectangle, hence <=. The
    // area must lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            painted += qAlpha(image.pixel(x, y)) != 0;
    return painted;
}

TEST(OverlayResizeGripMark, ThreeStrokesInTheBottomRightCornerOnly)
{
    OverlayResizeGrip grip(Axis::both, true);
    grip.resize(40, 40);
    const QImage image = rendered(grip);
    // The strokes lie within 13 pixels of the bottom-right corner, white and translucent.
    EXPECT_GT(paintedPixels(image, QRect(27, 27, 13, 13)), 0);
    // Equal counts mean that nothing is painted outside the corner. The area starts at 26 instead
    // of 27, which leaves one pixel for soft stroke edges.
    EXPECT_EQ(paintedPixels(image, image.rect()), paintedPixels(image, QRect(26, 26, 14, 14)));
    const QColor onStroke = QColor::fromRgba(image.pixel(35, 35)); // on the middle of the a = 8 stroke
    EXPECT_GT(onStroke.alpha(), 0);
    // 0.45 * 255 is 114.75, and the added 1 leaves room for rounding, so an alpha of up to 115
    // passes.
    EXPECT_LE(onStroke.alpha(), 0.45 * 255 + 1);
    EXPECT_EQ(onStroke.red(), onStroke.alpha()); // premultiplied white
}

TEST(OverlayResizeGripMark, WithoutTheMarkNothingIsDrawn)
{
    OverlayResizeGrip grip(Axis::vertical, false);
    grip.resize(40, 40);
    const QImage image = rendered(grip);
    EXPECT_EQ(paintedPixels(image, image.rect()), 0);
    // Leaving out the mark does not take away the resize cursor.
    EXPECT_EQ(grip.cursor().shape(), Qt::SizeVerCursor);
}

// The hints view redraws from the change signal, so the value must already be stored when it fires; the
// menus redraw from the will-change signal, which comes first. Every write is announced, also an unchanged
// value.
template <class State, class Changed>
void expectAnnouncedWrites(
    State& state, Changed changed, bool (State::*get)() const, void (State::*set)(bool))
{
    // Both lambdas refer to this local list and stay connected for as long as `state` lives, so a
    // caller must not write to `state` after this function returns.
    QStringList seen;
    QObject::connect(
        &state, &State::objectWillChange, [&] { seen << QStringLiteral("will %1").arg((state.*get)()); });
    QObject::connect(&state, changed,
        [&](bool value) { seen << QStringLiteral("changed %1 stored %2").arg(value).arg((state.*get)()); });
    // The expected list begins with "will 0", so the state has to start out false.
    EXPECT_FALSE((state.*get)());
    (state.*set)(true);
    (state.*set)(true);
    (state.*set)(false);
    // Each write adds a pair. "will" shows the old value and "stored" the new one, so the second
    // write of true gives "will 1" and then "changed 1 stored 1".
    EXPECT_EQ(seen,
        QStringList({ "will 0", "changed 1 stored 1", "will 1", "changed 1 stored 1", "will 1",
            "changed 0 stored 0" }));
}

TEST(OverlayPanelStates, CollapsedIsStoredBeforeItIsAnnounced)
{
    OverlayCollapseState state;
    expectAnnouncedWrites(state, &OverlayCollapseState::isCollapsedChanged,
        &OverlayCollapseState::isCollapsed, &OverlayCollapseState::setCollapsed);
}

TEST(OverlayPanelStates, ClickThroughIsStoredBeforeItIsAnnounced)
{
    OverlayClickThroughState state;
    expectAnnouncedWrites(state, &OverlayClickThroughState::isEnabledChanged,
        &OverlayClickThroughState::isEnabled, &OverlayClickThroughState::setEnabled);
}

} // namespace
} // namespace tessary
