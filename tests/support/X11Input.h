#pragma once

// Small pieces the X11 tests share for typing through XTest and talking to windows on a connection of
// their own. Header-only: the tests that include it link xcb and xcb-xtest themselves.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tessary::test {

// The X key code of a Linux input key (a KEY_... code of <linux/input-event-codes.h>).
constexpr xcb_keycode_t xKey(int evdev)
{
    return static_cast<xcb_keycode_t>(evdev + 8);
}

// An xcb reply (or error) freed with the object.
template <class T> struct Freed {
    T* p = nullptr;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The atom of `name`, made when the server has none yet; XCB_ATOM_NONE when the server does not answer.
inline xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    Freed<xcb_intern_atom_reply_t> reply { xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr) };
    return reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
}

// A key pressed or released through XTest, sent to the server at once.
inline void fakeKey(xcb_connection_t* c, xcb_keycode_t key, bool press)
{
    xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
}

// A 32-bit client message of `type` about `window`, sent to `destination` for the clients that select
// `eventMask` there (none: to its owner), and flushed.
inline void sendClientMessage(xcb_connection_t* c, xcb_window_t destination, std::uint32_t eventMask,
    xcb_window_t window, xcb_atom_t type, const std::array<std::uint32_t, 5>& data = {})
{
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    for (std::size_t i = 0; i < data.size(); ++i)
        message.data.data32[i] = data[i];
    xcb_send_event(c, 0, destination, eventMask, reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

} // namespace tessary::test
