#include "TessaryUI/Model/CaptureSupport.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace tessary {

namespace WindowVisibility {

QSet<qint64> onScreenNumbers()
{
    QSet<qint64> result;
    auto* app = qGuiApp;
    if (!app)
        return result;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return result;

    // All requests go out before the first reply is read, so the query costs one round trip. Requests on
    // Qt's connection are ordered: a window hidden just before this call already reads as unmapped.
    struct Pending {
        xcb_window_t id;
        xcb_get_window_attributes_cookie_t cookie;
    };
    std::vector<Pending> pending;
    const QWindowList windows = QGuiApplication::topLevelWindows();
    pending.reserve(static_cast<std::size_t>(windows.size()));
    for (QWindow* window : windows) {
        // Asking winId() of a window without a native one would create it; foreign windows are not ours.
        if (!window->handle() || window->type() == Qt::ForeignWindow)
            continue;
        const auto id = static_cast<xcb_window_t>(window->winId());
        pending.push_back({ id, xcb_get_window_attributes(connection, id) });
    }
    for (const Pending& p : pending) {
        xcb_generic_error_t* error = nullptr;
        xcb_get_window_attributes_reply_t* reply
            = xcb_get_window_attributes_reply(connection, p.cookie, &error);
        if (reply && reply->map_state == XCB_MAP_STATE_VIEWABLE)
            result.insert(static_cast<qint64>(p.id));
        std::free(reply);
        std::free(error);
    }
    return result;
}

QList<qint64> remaining(const QList<qint64>& numbers, const QSet<qint64>& onScreen)
{
    QList<qint64> result;
    for (const qint64 number : numbers) {
        if (onScreen.contains(number))
            result.append(number);
    }
    return result;
}

} // namespace WindowVisibility

} // namespace tessary
