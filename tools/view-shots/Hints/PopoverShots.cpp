// The settings popover open over a dark host, and the hotkeys reminder card, on the offscreen platform.
// The popup is a window of its own, so each shot lays its grab over the host's at the popup's place.
#include "ViewShots.h"

#include "Async/Async.h"
#include "Core/AnswerGenerator.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Session/InMemorySessionStore.h"
#include "TessaryUI/Hints/HotkeysHintCard.h"
#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Hints/PopoverAnchor.h"
#include "TessaryUI/Hints/PopoverRow.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <memory>

namespace {

using namespace tessary;
using namespace tessary::viewshots;
using namespace std::chrono_literals;

// Renders two kinds of picture and registers each under a file name: the settings popover laid
// over its host, and the hotkeys card inside its host. renderPopover opens the popup through a
// PopoverAnchor and joins two grabs in host coordinates. renderCard first needs a ModelScene,
// whose model is built asynchronously, then puts the card on a DarkHost and grabs that host alone.
// Both return a null image when the popup or the model does not come up. Part of what the card
// shows comes from process-wide state, so the code that sets it for a picture puts it back
// afterwards.
class SilentGenerator : public AnswerGenerator {
public:
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        // Finished before it is returned, so a reader meets the end of the stream at once instead
        // of waiting for an answer.
        auto stream = async::AsyncStream<AnswerEvent>::make();
        stream->finish();
        return stream;
    }
};

// A main model without speech or sources: all the card needs is its two flags.
struct ModelScene {
    // The order of these members matters. They are destroyed from the last to the first, so the
    // model goes before the settings it points to, and the folder with the preferences file goes
    // last.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> language;
    std::unique_ptr<TessaryModel> model;

    // The model may still be null when the constructor returns, if it was not ready within ten
    // seconds; a user of the scene has to check it.
    ModelScene()
    {
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("preferences.json")));
        language = std::make_unique<LanguageSettings>(*defaults);
        AppConfig config;
        config.context.language = QStringLiteral("en");
        // The scheduler drops the callback it is given and hands back a cancel that does nothing,
        // so no toast is dismissed by a timer while the picture is taken.
        auto toasts = std::make_unique<ToastCenter>(
            1e9, [](std::function<void()>, double) { return ToastCenter::Cancel([] {}); });
        auto task = runInto(TessaryModel::make(
                                config, std::make_shared<SilentGenerator>(),
                                std::make_shared<InMemorySessionStore>(), std::nullopt, nullptr,
                                [] { return true; }, std::move(toasts), defaults.get(), language.get()),
            &model);
        QElapsedTimer timer;
        timer.start();
        // The constructor cannot co_await, so it turns the event loop by hand until runInto has
        // filled `model`. If the model was ready at once, the loop body does not run.
        while (!model && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
};

// A stand-in for the hints window behind: the panel fill over a dark desktop, with a few lines of feed.
class DarkHost : public QWidget {
public:
    explicit DarkHost(const QSize& size)
    {
        resize(size);
        auto* column = new QVBoxLayout(this);
        // The top margin clears what paintEvent draws: the pill ends at 38 and the panel block
        // starts at 44, so the first line of text begins 12 inside the block.
        column->setContentsMargins(20, 56, 20, 20);
        column->setSpacing(6);
        const QStringList lines {
            QStringLiteral("Interviewer: How would you design a rate limiter for a public API?"),
            QStringLiteral("Me: I would start from the traffic we expect per key."),
            QStringLiteral("Interviewer: And where would you keep the counters?"),
            QStringLiteral("A token bucket per key, refilled at a fixed rate; the counters live in a shared "
                           "store with expiry."),
        };
        for (qsizetype i = 0; i < lines.size(); ++i) {
            auto* label = new QLabel(lines[i]);
            label->setWordWrap(true);
            label->setFont(OverlayTheme::answerFont());
            QPalette palette = label->palette();
            // The third line of each three takes the primary colour. With these four lines that is
            // index 2; indexes 0, 1 and 3 are secondary.
            palette.setColor(
                QPalette::WindowText, i % 3 == 2 ? OverlayTheme::textPrimary : OverlayTheme::textSecondary);
            label->setPalette(palette);
            column->addWidget(label);
        }
        // Takes the height that is left over, so the lines stay together at the top instead of
        // spreading over the host.
        column->addStretch();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), QColor(28, 30, 36));
        QPainterPath block;
        // On a 360 by 420 host the block runs from (8, 44) to (352, 412), which is 344 by 368.
        block.addRoundedRect(QRectF(rect()).adjusted(8, 44, -8, -8), 16, 16);
        painter.fillPath(block, OverlayTheme::panel);
        QPainterPath pill;
        // As wide as the block and 6 above it. The radius is half the height of 30, so both ends
        // are half circles.
        pill.addRoundedRect(QRectF(8, 8, width() - 16, 30), 15, 15);
        painter.fillPath(pill, OverlayTheme::pill);
    }
};

// The rows of the hints window's settings popover.
QWidget* settingsContent(bool clickThrough)
{
    // Made without a parent: the caller receives the widget and has to give it an owner.
    auto* content = new QWidget;
    content->setFixedWidth(250);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(2);
    // The order in which rows are added is the index that renderPopover's `hovered` uses: 0 is
    // this row, 1 the click-through row, 2 the main window row.
    column->addWidget(new PopoverRow(
        QStringLiteral("New task (reset context)"), QStringLiteral("arrow.counterclockwise"), [] {}));
    // The label names what a click would do, not the present state, so it offers to stop clicking
    // through when that is on.
    column->addWidget(new PopoverRow(
        clickThrough ? QStringLiteral("Do not click through") : QStringLiteral("Click-through"),
        QStringLiteral("cursorarrow.click"), [] {}));
    column->addSpacing(2);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addWidget(divider);
    column->addSpacing(2);
    column->addWidget(new PopoverRow(QStringLiteral("Open main window"), QStringLiteral("macwindow"), [] {}));
    return content;
}

// The host with its settings button, the popover open on it; `hovered` rows show their highlight.
QImage renderPopover(bool clickThrough, int hovered, int buttonY)
{
    ViewStyle::useDefaultIconTheme();
    DarkHost host(QSize(360, 420));
    // The button's height picks the host's place on the screen. At 380 the host sits at 150, which
    // puts the button at 530 with plenty of room above it; at 12 the host sits at 0 and leaves 12
    // pixels above, too few for the popover.
    host.move(200, buttonY < 100 ? 0 : 150);
    auto* button = new QToolButton(&host);
    button->setAutoRaise(true);
    button->setIcon(
        QIcon(ViewStyle::symbolPixmap(QStringLiteral("slider.horizontal.3"), 14, OverlayTheme::textPrimary)));
    button->setGeometry(270, buttonY, 26, 22);
    host.show();
    // Lets the show and layout events run, so the button has its final place before the popover is
    // opened on it.
    settle(50ms);

    // Declared before the anchor, because the binding given to the anchor refers to it and it has
    // to outlive that.
    bool shown = true;
    PopoverAnchor anchor(button, [clickThrough] { return settingsContent(clickThrough); });
    anchor.update({ [&] { return shown; }, [&](bool value) { shown = value; } });
    PopoverFrame* popup = anchor.popover();
    if (!popup)
        return {};
    // A negative or too large `hovered` highlights nothing, which is how a picture asks for plain
    // rows.
    const QList<PopoverRow*> rows = popup->findChildren<PopoverRow*>();
    if (hovered >= 0 && hovered < rows.size()) {
        // There is no pointer to move here, so the row gets the enter event directly. sendEvent
        // delivers it before it returns, so an event on the stack is enough.
        QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
        QCoreApplication::sendEvent(rows[hovered], &enter);
    }
    settle(50ms);

    // Everything below is in host coordinates. If the popup were at (60, -40) and 260 by 150, the
    // bounds would start at (0, -40) and measure 360 by 460; the host would then be drawn at (0,
    // 40) and the popup at (60, 0).
    const QPoint origin = host.mapToGlobal(QPoint(0, 0));
    const QRect popupRect = popup->frameGeometry().translated(-origin);
    const QRect bounds = host.rect().united(popupRect);
    QImage image(bounds.size(), QImage::Format_ARGB32_Premultiplied);
    // The colour DarkHost paints as its desktop, so the parts of the image outside the host blend
    // with it.
    image.fill(QColor(28, 30, 36));
    QPainter painter(&image);
    painter.drawImage(-bounds.topLeft(), host.grab().toImage());
    painter.drawImage(popupRect.topLeft() - bounds.topLeft(), popup->grab().toImage());
    // The return value is made before the locals are destroyed, so without this the painter would
    // still be active on the image being handed over.
    painter.end();
    return image;
}

// Leaves one action without a key, so the card has to show bound and unbound rows side by side.
// The four-key combination tests the width of the key column.
std::optional<QString> someBound(OverlayHotkeyAction action)
{
    switch (action) {
    case OverlayHotkeyAction::toggleVisibility:
        return QStringLiteral("Ctrl+B");
    case OverlayHotkeyAction::captureFullScreen:
        return QStringLiteral("Ctrl+H");
    case OverlayHotkeyAction::removeLastScreenshot:
        return std::nullopt;
    case OverlayHotkeyAction::toggleListening:
        return QStringLiteral("Ctrl+Alt+Super+L");
    }
    // Reached by a value that none of the cases names; without it, control would run off the end
    // of the function.
    return std::nullopt;
}

// GNOME under Wayland, where the keys reach the program only while an X11 window has focus.
HotkeyDesktop gnomeWayland()
{
    // The service keeps its default here. The portal pictures set it on the copy they receive.
    HotkeyDesktop desktop;
    desktop.kind.isWayland = true;
    desktop.kind.isGnome = true;
    return desktop;
}

// An empty `shortcutFor` is allowed and is passed on as it is. The image is null if the model was
// not built in time.
QImage renderCard(HintsLayout::ShortcutFor shortcutFor, bool ticked, const QSize& hostSize,
    HotkeyDesktop desktop = {}, GrabOnlyHotkeys grabOnly = GrabOnlyHotkeys::none)
{
    ViewStyle::useDefaultIconTheme();
    // Declared before the host, so the model is still there when the host destroys the card that
    // points to it.
    ModelScene scene;
    if (!scene.model)
        return {};
    DarkHost host(hostSize);
    // As the hotkey settings publish it; the card follows it.
    HotkeyGrabsState::shared().setGrabOnly(grabOnly);
    auto* card = new HotkeysHintCard(scene.model.get(), std::move(shortcutFor), &host, desktop);
    if (ticked)
        card->doNotShowAgain()->setChecked(true);
    // Centred, as the hints window places it, 12 from the edges at most.
    const int width = std::min(card->sizeHint().width(), host.width() - 24);
    // Wrapped text makes the height depend on the width just chosen: on a 280 host the card is at
    // most 256 wide and grows taller. heightForWidth gives -1 when the height does not depend on
    // the width, and the size hint is used then.
    const int height
        = card->heightForWidth(width) > 0 ? card->heightForWidth(width) : card->sizeHint().height();
    card->setGeometry((host.width() - width) / 2, (host.height() - height) / 2, width, height);
    host.show();
    settle(50ms);
    QImage image = host.grab().toImage();
    host.hide();
    // The state is shared by the whole process. It is put back after the grab, so the picture
    // keeps it and later ones do not inherit it.
    HotkeyGrabsState::shared().setGrabOnly(GrabOnlyHotkeys::none);
    return image;
}

// A function is registered, not an image, because these objects are built before main, when there
// is no application and no widget can be made yet. Row 1 is highlighted.
viewshots::Register popoverOpen { "popover-open.png", [] { return renderPopover(false, 1, 380); } };
viewshots::Register popoverClickThrough { "popover-open-click-through.png",
    [] { return renderPopover(true, -1, 380); } };
// A button at 12 is under the limit of 100, so the host moves to the top of the screen and the
// popover has to open downwards.
viewshots::Register popoverBelow { "popover-open-below.png", [] { return renderPopover(false, 0, 12); } };

viewshots::Register cardOneUnbound { "popover-hotkeys-card.png",
    [] { return renderCard(&someBound, false, QSize(360, 420)); } };
viewshots::Register cardTicked { "popover-hotkeys-card-ticked-narrow.png",
    [] { return renderCard(&someBound, true, QSize(280, 360)); } };
// An empty ShortcutFor, not a function that answers nullopt for each action.
viewshots::Register cardUnbound { "popover-hotkeys-card-none-bound.png",
    [] { return renderCard(HintsLayout::ShortcutFor(), false, QSize(360, 420)); } };
// Through XWayland: the line the hotkeys page has too.
viewshots::Register cardWayland { "popover-hotkeys-card-wayland.png", [] {
                                     return renderCard(&someBound, false, QSize(360, 420),
                                         gnomeWayland());
                                 } };
// The desktop's service has not taken some keys, or GNOME's portal none of them: the grabs hold them.
viewshots::Register cardServiceSomeGrabOnly { "popover-hotkeys-card-service-some-grab-only.png", [] {
                                                 HotkeyDesktop desktop;
                                                 desktop.kind.service = HotkeyService::kGlobalAccel;
                                                 desktop.kind.isWayland = true;
                                                 return renderCard(&someBound, false, QSize(360, 420), desktop,
                                                     GrabOnlyHotkeys::some);
                                             } };
viewshots::Register cardGnomePortalGrabOnly { "popover-hotkeys-card-gnome-portal-grab-only.png", [] {
                                                 HotkeyDesktop desktop = gnomeWayland();
                                                 desktop.kind.service = HotkeyService::globalShortcutsPortal;
                                                 return renderCard(&someBound, false, QSize(360, 420), desktop,
                                                     GrabOnlyHotkeys::all);
                                             } };
// GNOME's window asks to add them while the grabs hold them all: the card says that GNOME asks.
viewshots::Register cardGnomeAsking { "popover-hotkeys-card-gnome-asking.png", [] {
                                         HotkeyDesktop desktop = gnomeWayland();
                                         desktop.kind.service = HotkeyService::globalShortcutsPortal;
                                         // Set before renderCard builds the card and cleared once
                                         // the image is held in a local, since this state too is
                                         // shared by the process.
                                         DesktopQuestionState::shared().setOpen(true);
                                         QImage image = renderCard(&someBound, false, QSize(360, 420), desktop,
                                             GrabOnlyHotkeys::all);
                                         DesktopQuestionState::shared().setOpen(false);
                                         return image;
                                     } };
viewshots::Register cardWaylandNarrow { "popover-hotkeys-card-wayland-narrow.png",
    [] { return renderCard(&someBound, true, QSize(280, 360), gnomeWayland()); } };

} // namespace
