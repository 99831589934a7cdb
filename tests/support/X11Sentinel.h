#pragma once

// Header-only, for the X11 tests that link Qt Gui, Qt Test and xcb themselves.
#include "support/X11Input.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdint>

namespace tessary::test {

// A window of Qt's connection that the probe's messages go to: when one arrives, every event the server
// sent to Qt before it has been handled.
class Sentinel : public QAbstractNativeEventFilter {
public:
    Sentinel()
    {
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        qt = x11->connection();
        window = xcb_generate_id(qt);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(qt)).data->root;
        xcb_create_window(qt, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
            XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(qt);
        qApp->installNativeEventFilter(this);
    }
    ~Sentinel() override
    {
        qApp->removeNativeEventFilter(this);
        xcb_destroy_window(qt, window);
        xcb_flush(qt);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (client->window != window)
            return false;
        seen = client->data.data32[0];
        return true;
    }

    void sync(xcb_connection_t* sender)
    {
        const std::uint32_t wanted = ++sent;
        sendClientMessage(sender, window, XCB_EVENT_MASK_NO_EVENT, window, XCB_ATOM_STRING, { wanted });
        EXPECT_TRUE(QTest::qWaitFor([&] { return seen >= wanted; }, 10000)) << "the X server did not answer";
    }

    xcb_connection_t* qt = nullptr;
    xcb_window_t window = 0;
    std::uint32_t sent = 0;
    std::uint32_t seen = 0;
};

} // namespace tessary::test
