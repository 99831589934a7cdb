// The hints panel as its controller builds it, with a stand-in content (a dark backdrop, two lines and a
// corner grip, of which the strip keeps the title): expanded at its first-launch size, and collapsed.
#include "ViewShots.h"

#include "Localization/UserDefaults.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayResizeGrip.h"
#include "Overlay/OverlayWindowController.h"

#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>

namespace {

using namespace tessary;

// Builds the hints panel through its real controller around simple content and grabs it expanded
// or collapsed. standInContent returns the content together with the widgets that a collapse has
// to hide; renderPanel hands the content to the controller and ties those widgets to its collapse
// state. The tie has to exist before the panel collapses, or the change would pass unseen.
class Backdrop : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(28, 28, 30, 225));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

// Plain text is set so that QLabel does not guess whether the string is markup.
QLabel* line(const char* text, QWidget* parent)
{
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setTextFormat(Qt::PlainText);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 255, 255, 220));
    label->setPalette(palette);
    return label;
}

// What the strip hides.
struct StandIn {
    // The list borrows children of `content`, so its pointers hold as long as that widget lives.
    std::unique_ptr<QWidget> content;
    QList<QWidget*> expandedOnly;
};

StandIn standInContent()
{
    StandIn standIn { std::make_unique<Backdrop>(), {} };
    QWidget* content = standIn.content.get();
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(14, 16, 14, 14);
    layout->addWidget(line("Hints", content));
    QLabel* detail = line("Answers stream here while you listen.", content);
    layout->addWidget(detail);
    layout->addStretch();
    auto* grip = new OverlayResizeGrip(OverlayResizeGrip::Axis::both, true, content);
    grip->setFixedSize(16, 16);
    layout->addWidget(grip, 0, Qt::AlignRight | Qt::AlignBottom);
    standIn.expandedOnly = { detail, grip };
    return standIn;
}

QImage renderPanel(bool collapsed)
{
    // Declared first, so the folder is removed after the settings and the controller that use it
    // are gone.
    QTemporaryDir folder;
    UserDefaults defaults(folder.filePath("preferences.json"));
    StandIn standIn = standInContent();
    // These pointers survive the move below: moving the owner leaves the widgets where they are.
    const QList<QWidget*> expandedOnly = standIn.expandedOnly;
    // One fixed screen of 1280 by 800 is reported, so the panel's first size does not depend on
    // the machine.
    OverlayWindowController controller(WindowConfig { true, true }, defaults, std::move(standIn.content),
        [] { return QList<QRectF> { QRectF(0, 0, 1280, 800) }; });
    controller.useTransparentBackground();
    // The title is not in the list, so it stays visible in the strip.
    QObject::connect(controller.collapseState(), &OverlayCollapseState::isCollapsedChanged, [&](bool strip) {
        for (QWidget* widget : expandedOnly)
            widget->setVisible(!strip);
    });
    controller.show();
    if (collapsed)
        controller.collapseToPill();
    QImage image = controller.panel()->grab().toImage();
    controller.hide();
    return image;
}

tessary::viewshots::Register expanded { "overlay-panel-expanded.png", [] { return renderPanel(false); } };
tessary::viewshots::Register collapsed { "overlay-panel-collapsed.png", [] { return renderPanel(true); } };

} // namespace
