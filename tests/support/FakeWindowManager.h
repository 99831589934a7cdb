#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tessary::test {

// A window manager of a few dozen lines for the X11 tests that need one that keeps only some of a window's
// states: on a connection and a thread of its own, it takes windows on (their _NET_WM_STATE cut to the
// states it keeps, as XWayland's manager under wlroots writes it on a map), maps them, grants their
// configure requests and answers _NET_WM_STATE and _NET_WM_DESKTOP requests for what it keeps, writing the
// state property on every request. It lists those in _NET_SUPPORTED and drops both properties of a
// withdrawn window. No frames, no focus.
class FakeWindowManager {
public:
    struct Keeps {
        bool above = false; // _NET_WM_STATE_ABOVE
        bool sticky = false; // _NET_WM_STATE_STICKY
        bool desktops = false; // _NET_WM_DESKTOP, the all-desktops value among them
        bool refuses = false; // lists those as supported, and still sets none of them
        // KWin's focus stealing prevention for a window that never takes the focus: one mapped with a
        // _NET_WM_USER_TIME of 0 ("do not activate", Qt's show without activating) is marked
        // _NET_WM_STATE_DEMANDS_ATTENTION, and so is one whose application's raise (a configure request
        // with a stack mode) is refused; _NET_RESTACK_WINDOW (listed as supported) raises it when it comes
        // as a direct user action (source 2), and is refused the same way as an application's.
        bool refusesApplicationRaise = false;
        // The name on its supporting window (_NET_WM_NAME), which a client may go by ("KWin").
        const char* name = "fake";
    };

    // On this process's DISPLAY; null when it could not take the screen (another manager holds it) within
    // `limit`.
    static std::unique_ptr<FakeWindowManager> start(
        Keeps keeps, std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~FakeWindowManager();
    FakeWindowManager(const FakeWindowManager&) = delete;
    FakeWindowManager& operator=(const FakeWindowManager&) = delete;

    // Returns once the manager has handled every event the server queued for it before the call, and the
    // server has handled the manager's requests that followed: false at `limit`.
    bool sync(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    FakeWindowManager(xcb_connection_t* c, Keeps keeps);
    bool takeScreen(std::chrono::milliseconds limit);
    void run();
    void handle(const xcb_generic_event_t* event);
    void writeStates(std::uint32_t window, std::set<std::uint32_t> states);
    void demandAttention(std::uint32_t window);
    bool keeps(std::uint32_t state) const;

    xcb_connection_t* c_; // read and written by the manager's thread only, after start
    xcb_connection_t* signal_; // the callers' sync markers
    Keeps keeps_;
    std::uint32_t root_ = 0;
    std::uint32_t check_ = 0;
    struct Atoms;
    std::unique_ptr<Atoms> atoms_;
    std::set<std::uint32_t> managed_;
    int stop_ = -1; // an eventfd that ends the thread
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable handled_;
    std::uint32_t sent_ = 0; // sync markers, under the mutex
    std::uint32_t seen_ = 0;
};

} // namespace tessary::test
