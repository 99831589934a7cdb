#include "support/FakeWindowManager.h"

#include "support/X11Input.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace tessary::test {

namespace {

std::vector<xcb_atom_t> atomList(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property)
{
    Freed<xcb_get_property_reply_t> reply { xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, 1024), nullptr) };
    if (!reply || reply->format != 32)
        return {};
    const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.p));
    return { data, data + xcb_get_property_value_length(reply.p) / 4 };
}

void roundTrip(xcb_connection_t* c)
{
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace

struct FakeWindowManager::Atoms {
    explicit Atoms(xcb_connection_t* c)
        : supported(internAtom(c, "_NET_SUPPORTED"))
        , check(internAtom(c, "_NET_SUPPORTING_WM_CHECK"))
        , name(internAtom(c, "_NET_WM_NAME"))
        , utf8(internAtom(c, "UTF8_STRING"))
        , state(internAtom(c, "_NET_WM_STATE"))
        , skipTaskbar(internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR"))
        , above(internAtom(c, "_NET_WM_STATE_ABOVE"))
        , sticky(internAtom(c, "_NET_WM_STATE_STICKY"))
        , desktop(internAtom(c, "_NET_WM_DESKTOP"))
        , demandsAttention(internAtom(c, "_NET_WM_STATE_DEMANDS_ATTENTION"))
        , restackWindow(internAtom(c, "_NET_RESTACK_WINDOW"))
        , userTime(internAtom(c, "_NET_WM_USER_TIME"))
        , marker(internAtom(c, "TESSARY_FAKE_WM_SYNC"))
    {
    }

    xcb_atom_t supported, check, name, utf8, state, skipTaskbar, above, sticky, desktop, demandsAttention,
        restackWindow, userTime, marker;
};

std::unique_ptr<FakeWindowManager> FakeWindowManager::start(Keeps keeps, std::chrono::milliseconds limit)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    std::unique_ptr<FakeWindowManager> manager(new FakeWindowManager(c, keeps));
    if (!manager->takeScreen(limit))
        return nullptr;
    manager->thread_ = std::thread([m = manager.get()] { m->run(); });
    return manager;
}

FakeWindowManager::FakeWindowManager(xcb_connection_t* c, Keeps keeps)
    : c_(c)
    , signal_(xcb_connect(nullptr, nullptr))
    , keeps_(keeps)
    , atoms_(std::make_unique<Atoms>(c))
    , stop_(::eventfd(0, EFD_CLOEXEC))
{
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

FakeWindowManager::~FakeWindowManager()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
        thread_.join();
    }
    // Gone like a manager that quits: nothing on the root claims the screen any more. Without the screen
    // they are another manager's.
    if (check_) {
        xcb_delete_property(c_, root_, atoms_->supported);
        xcb_delete_property(c_, root_, atoms_->check);
        roundTrip(c_);
    }
    xcb_disconnect(c_);
    xcb_disconnect(signal_);
    ::close(stop_);
}

bool FakeWindowManager::takeScreen(std::chrono::milliseconds limit)
{
    // A manager that was just stopped may still hold the redirect for a moment.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::uint32_t mask[]
        = { XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY };
    for (;;) {
        Freed<xcb_generic_error_t> error { xcb_request_check(
            c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, mask)) };
        if (!error)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    check_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, check_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
        XCB_COPY_FROM_PARENT, 0, nullptr);
    for (const xcb_window_t window : { root_, check_ })
        xcb_change_property(
            c_, XCB_PROP_MODE_REPLACE, window, atoms_->check, XCB_ATOM_WINDOW, 32, 1, &check_);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, check_, atoms_->name, atoms_->utf8, 8,
        static_cast<std::uint32_t>(std::strlen(keeps_.name)), keeps_.name);
    std::vector<xcb_atom_t> supported { atoms_->supported, atoms_->check, atoms_->state,
        atoms_->skipTaskbar };
    if (keeps_.above)
        supported.push_back(atoms_->above);
    if (keeps_.sticky)
        supported.push_back(atoms_->sticky);
    if (keeps_.desktops)
        supported.push_back(atoms_->desktop);
    if (keeps_.refusesApplicationRaise)
        supported.insert(supported.end(), { atoms_->restackWindow, atoms_->demandsAttention });
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atoms_->supported, XCB_ATOM_ATOM, 32,
        static_cast<std::uint32_t>(supported.size()), supported.data());
    roundTrip(c_);
    return true;
}

bool FakeWindowManager::sync(std::chrono::milliseconds limit)
{
    std::uint32_t wanted = 0;
    {
        const std::lock_guard lock(mutex_);
        wanted = ++sent_;
    }
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = check_;
    message.type = atoms_->marker;
    message.data.data32[0] = wanted;
    // Sent on a connection of the caller's: a flush on the manager's own connection may read the
    // manager's events into its queue from this thread, and its thread, asleep on the socket, would not
    // see them. With no event mask the event goes to the window's creator, the manager.
    xcb_send_event(signal_, 0, check_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(signal_);
    std::unique_lock lock(mutex_);
    return handled_.wait_for(lock, limit, [&] { return seen_ >= wanted; });
}

bool FakeWindowManager::keeps(std::uint32_t state) const
{
    if (state == atoms_->skipTaskbar)
        return true;
    return !keeps_.refuses
        && ((keeps_.above && state == atoms_->above) || (keeps_.sticky && state == atoms_->sticky));
}

void FakeWindowManager::demandAttention(std::uint32_t window)
{
    const std::vector<xcb_atom_t> now = atomList(c_, window, atoms_->state);
    std::set<std::uint32_t> states(now.begin(), now.end());
    states.insert(atoms_->demandsAttention);
    writeStates(window, states);
}

void FakeWindowManager::writeStates(std::uint32_t window, std::set<std::uint32_t> states)
{
    std::erase_if(states, [this](std::uint32_t s) { return !keeps(s) && s != atoms_->demandsAttention; });
    const std::vector<xcb_atom_t> list(states.begin(), states.end());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atoms_->state, XCB_ATOM_ATOM, 32,
        static_cast<std::uint32_t>(list.size()), list.data());
}

void FakeWindowManager::run()
{
    pollfd fds[] = { { xcb_get_file_descriptor(c_), POLLIN, 0 }, { stop_, POLLIN, 0 } };
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            handle(event);
            std::free(event);
        }
        xcb_flush(c_);
        if (xcb_connection_has_error(c_))
            return;
        // The flush may have read events into the queue, which the socket no longer announces.
        if (xcb_generic_event_t* event = xcb_poll_for_queued_event(c_)) {
            handle(event);
            std::free(event);
            continue;
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
    }
}

void FakeWindowManager::handle(const xcb_generic_event_t* event)
{
    switch (event->response_type & 0x7f) {
    case XCB_MAP_REQUEST: {
        const auto* map = reinterpret_cast<const xcb_map_request_event_t*>(event);
        managed_.insert(map->window);
        const std::vector<xcb_atom_t> asked = atomList(c_, map->window, atoms_->state);
        writeStates(map->window, { asked.begin(), asked.end() });
        xcb_map_window(c_, map->window);
        if (keeps_.refusesApplicationRaise) {
            Freed<xcb_get_property_reply_t> time { xcb_get_property_reply(c_,
                xcb_get_property(c_, 0, map->window, atoms_->userTime, XCB_ATOM_CARDINAL, 0, 1), nullptr) };
            if (time && time->format == 32 && xcb_get_property_value_length(time.p) == 4
                && *static_cast<const std::uint32_t*>(xcb_get_property_value(time.p)) == 0)
                demandAttention(map->window);
        }
        break;
    }
    case XCB_CONFIGURE_REQUEST: {
        const auto* configure = reinterpret_cast<const xcb_configure_request_event_t*>(event);
        std::vector<std::uint32_t> values;
        std::uint16_t mask = configure->value_mask;
        if (keeps_.refusesApplicationRaise && managed_.contains(configure->window)
            && (mask & XCB_CONFIG_WINDOW_STACK_MODE)) {
            mask &= ~(XCB_CONFIG_WINDOW_STACK_MODE | XCB_CONFIG_WINDOW_SIBLING);
            demandAttention(configure->window);
        }
        if (mask & XCB_CONFIG_WINDOW_X)
            values.push_back(static_cast<std::uint32_t>(configure->x));
        if (mask & XCB_CONFIG_WINDOW_Y)
            values.push_back(static_cast<std::uint32_t>(configure->y));
        if (mask & XCB_CONFIG_WINDOW_WIDTH)
            values.push_back(configure->width);
        if (mask & XCB_CONFIG_WINDOW_HEIGHT)
            values.push_back(configure->height);
        if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH)
            values.push_back(configure->border_width);
        if (mask & XCB_CONFIG_WINDOW_SIBLING)
            values.push_back(configure->sibling);
        if (mask & XCB_CONFIG_WINDOW_STACK_MODE)
            values.push_back(configure->stack_mode);
        xcb_configure_window(c_, configure->window, mask, values.data());
        break;
    }
    case XCB_CLIENT_MESSAGE: {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (message->type == atoms_->marker) {
            // Our requests so far are the server's before the waiter goes on.
            roundTrip(c_);
            const std::lock_guard lock(mutex_);
            seen_ = std::max(seen_, message->data.data32[0]);
            handled_.notify_all();
        } else if (message->type == atoms_->state && managed_.contains(message->window)) {
            const std::vector<xcb_atom_t> now = atomList(c_, message->window, atoms_->state);
            std::set<std::uint32_t> states(now.begin(), now.end());
            const std::uint32_t action = message->data.data32[0]; // remove, add, toggle
            for (const std::uint32_t state : { message->data.data32[1], message->data.data32[2] }) {
                if (state == XCB_ATOM_NONE)
                    continue;
                const bool on = action == 1 || (action == 2 && !states.contains(state));
                if (on)
                    states.insert(state);
                else
                    states.erase(state);
            }
            // Written whatever changed, as XWayland's manager does: the client sees its answer.
            writeStates(message->window, states);
        } else if (message->type == atoms_->restackWindow && keeps_.refusesApplicationRaise
            && managed_.contains(message->window)) {
            constexpr std::uint32_t fromUser = 2;
            if (message->data.data32[0] == fromUser) {
                const std::uint32_t above[] = { XCB_STACK_MODE_ABOVE };
                xcb_configure_window(c_, message->window, XCB_CONFIG_WINDOW_STACK_MODE, above);
            } else {
                demandAttention(message->window);
            }
        } else if (message->type == atoms_->desktop && keeps_.desktops && !keeps_.refuses
            && managed_.contains(message->window)) {
            const std::uint32_t desktop = message->data.data32[0];
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, message->window, atoms_->desktop,
                XCB_ATOM_CARDINAL, 32, 1, &desktop);
        }
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        // Withdrawn: the states are the client's again until its next map.
        const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
        if (managed_.erase(unmap->window)) {
            xcb_delete_property(c_, unmap->window, atoms_->state);
            xcb_delete_property(c_, unmap->window, atoms_->desktop);
        }
        break;
    }
    case XCB_DESTROY_NOTIFY:
        managed_.erase(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
        break;
    default:
        break;
    }
}

} // namespace tessary::test
