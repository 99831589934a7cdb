// Toast cards over a dark window.
#include "ViewShots.h"

#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace {

using namespace tessary;

// Draws toasts over a dark host filled with text and registers two pictures of them. renderStack
// builds the centre, the host and the stack view on it, then calls `fill` to post the toasts and
// grabs the host at once. No event loop runs in between, so nothing may depend on a timer: the
// centre's scheduler ignores its callbacks and the stack's timing is zero.
QImage renderStack(const QSize& size, const std::function<void(ToastCenter&)>& fill)
{
    ViewStyle::useDefaultIconTheme();
    // Declared before the host, so the centre outlives the stack view that points to it.
    ToastCenter center(10, [](std::function<void()>, double) { return ToastCenter::Cancel([] {}); });
    QWidget host;
    host.resize(size);
    host.setAutoFillBackground(true);
    QPalette palette = host.palette();
    palette.setColor(QPalette::Window, QColor(23, 27, 38));
    host.setPalette(palette);
    // Some content beneath, so the translucent cards show what they cover.
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(24, 24, 24, 24);
    // Rows alternate in colour by index while the text counts from one: (1) is primary, (2)
    // secondary, and so on to (14).
    for (int i = 0; i < 14; ++i) {
        auto* text = new QLabel(QStringLiteral("Interviewer: tell me about a project where you had to trade "
                                               "speed for correctness (%1)")
                                    .arg(i + 1),
            &host);
        text->setFont(ViewStyle::font(ViewStyle::TextStyle::body));
        QPalette p = text->palette();
        p.setColor(QPalette::WindowText, i % 2 ? ViewStyle::secondaryLabel() : ViewStyle::primaryLabel());
        text->setPalette(p);
        layout->addWidget(text);
    }
    layout->addStretch();
    // The host owns the view. It is created before `fill` runs, so the toasts arrive at a view
    // already in place.
    new ToastStackView(&center, &host, ToastStackTiming { std::chrono::milliseconds(0) });
    fill(center);
    // The host is not shown, and showing is what would normally polish its style.
    host.ensurePolished();
    return host.grab().toImage();
}

viewshots::Register threeCards { "toasts-three-cards.png",
    [] {
        return renderStack(QSize(720, 460), [](ToastCenter& center) {
            center.show(QStringLiteral("System audio"),
                QStringLiteral("Capture failed: the sound server went away."));
            center.show(QStringLiteral("Microphone"), QStringLiteral("Access to the microphone was refused."),
                QStringLiteral("Allow microphone access for this application in the sound settings, then "
                               "start listening again."),
                true);
            center.show(QStringLiteral("Sign in"), QStringLiteral("Session expired: recording stopped"));
        });
    } };

viewshots::Register narrow { "toasts-narrow-host.png",
    [] {
        // At 300 wide the message and its hint have to wrap.
        return renderStack(QSize(300, 360), [](ToastCenter& center) {
            center.show(QStringLiteral("Transcription"),
                QStringLiteral("The speech-to-text service closed the connection (1011): internal error."),
                QStringLiteral("It reconnects by itself; check the network if this repeats."));
        });
    } };

} // namespace
