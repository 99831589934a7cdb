#include "TessaryUI/Style/DarkTitleBar.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tessary::DarkTitleBar {

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
    std::free(reply);
    return value;
}

void apply(const QWidget& window)
{
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    const auto id = static_cast<xcb_window_t>(window.internalWinId());
    if (!c || !id)
        return;
    const xcb_atom_t variant = atom(c, "_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE)
        return;
    static constexpr char dark[] = "dark";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, variant, utf8, 8, sizeof dark - 1, dark);
    xcb_flush(c);
}

// Qt makes a new native window on a show after a close (and the web view on its first show): each one is
// written before it is mapped, so the manager decorates it dark from the start.
class Follower : public QObject {
public:
    explicit Follower(QWidget* window)
        : QObject(window)
        , window_(window)
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == window_ && (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show))
            apply(*window_);
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* window_;
};

} // namespace

void follow(QWidget* window)
{
    if (!window)
        return;
    window->installEventFilter(new Follower(window));
    apply(*window);
}

} // namespace tessary::DarkTitleBar
