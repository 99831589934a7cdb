#include "support/X11WindowManager.h"

#include "support/ChildExit.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessary::test {

namespace {

template <class T> struct Freed {
    T* p = nullptr;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    Freed<xcb_intern_atom_reply_t> reply { xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr) };
    return reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
}

std::optional<xcb_window_t> windowProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property)
{
    Freed<xcb_get_property_reply_t> reply { xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_ATOM_WINDOW, 0, 1), nullptr) };
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.p) != 4)
        return std::nullopt;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.p));
}

// The window manager is in charge once the root's check window exists and names itself (EWMH).
bool managerIsUp(xcb_connection_t* c, xcb_window_t root, xcb_atom_t check)
{
    const auto child = windowProperty(c, root, check);
    return child && windowProperty(c, *child, check) == child;
}

// The check window comes early in a window manager's start, and a window mapped then may be missed. A
// window of ours taken on (given WM_STATE) shows that it manages windows; one missed is mapped again.
bool managesWindows(xcb_connection_t* c, xcb_window_t root, std::chrono::steady_clock::time_point deadline)
{
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t wmState = atom(c, "WM_STATE");
    bool managed = false;
    while (!managed && std::chrono::steady_clock::now() < deadline) {
        xcb_unmap_window(c, window);
        xcb_map_window(c, window);
        xcb_flush(c);
        const auto retry = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!managed && std::chrono::steady_clock::now() < std::min(retry, deadline)) {
            Freed<xcb_get_property_reply_t> reply { xcb_get_property_reply(
                c, xcb_get_property(c, 0, window, wmState, XCB_ATOM_ANY, 0, 2), nullptr) };
            managed = reply && reply->format == 32 && xcb_get_property_value_length(reply.p) > 0;
            if (!managed)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    xcb_destroy_window(c, window);
    xcb_flush(c);
    return managed;
}

// Openbox's signal handler only sets a flag for its main loop, and a signal that comes just before the loop
// goes to sleep does not wake it: after a SIGTERM it could run on, and the stop wait, for good. Its own exit
// request (what `openbox --exit` sends) comes as an X event, which does wake it. Whether the server took it.
bool askToExit()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool sent = false;
    if (xcb_connection_has_error(c) == 0) {
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        message.type = atom(c, "_OB_CONTROL");
        message.data.data32[0] = 3; // exit
        const auto cookie = xcb_send_event_checked(c, 0, message.window,
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&message));
        Freed<xcb_generic_error_t> error { xcb_request_check(c, cookie) };
        sent = !error && message.type != XCB_ATOM_NONE;
    }
    xcb_disconnect(c);
    return sent;
}

void stopProcess(pid_t pid)
{
    if (!askToExit())
        kill(pid, SIGTERM);
    // A manager that does not end in time (its display gone wrong) must not hold the test up.
    if (!reapedWithin(pid, std::chrono::seconds(10))) {
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }
}

} // namespace

QString X11WindowManager::defaultConfigFile()
{
    return QStringLiteral(TESSARY_TEST_SUPPORT_DIR "/openbox-rc.xml");
}

std::unique_ptr<X11WindowManager> X11WindowManager::start(
    const QString& configFile, std::chrono::milliseconds limit)
{
    const QByteArray config = configFile.toLocal8Bit();
    const pid_t pid = fork();
    if (pid < 0)
        return nullptr;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execlp("openbox", "openbox", "--sm-disable", "--config-file", config.constData(),
            static_cast<char*>(nullptr));
        _exit(127);
    }
    std::unique_ptr<X11WindowManager> manager(new X11WindowManager(pid));
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool up = false;
    if (xcb_connection_has_error(c) == 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!(up = managerIsUp(c, root, check)) && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                manager->pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        up = up && managesWindows(c, root, deadline);
    }
    xcb_disconnect(c);
    if (!up)
        return nullptr;
    return manager;
}

X11WindowManager::X11WindowManager(pid_t pid)
    : pid_(pid)
{
}

X11WindowManager::~X11WindowManager()
{
    if (pid_ > 0)
        stopProcess(pid_);
}

} // namespace tessary::test
