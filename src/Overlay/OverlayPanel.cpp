#include "OverlayPanel.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace tessary {

namespace {

template <class T> struct Reply {
    T* p = nullptr;
    ~Reply() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Qt's own X connection; null on every other platform.
xcb_connection_t* xConnection()
{
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Returns once the server has handled every request sent on `c` before. It orders one connection's requests
// only: without this, another client (the window manager, the test's own connection) could read a state,
// shape or property we just set and still see the old one, or reach the manager before our request did.
void roundTrip(xcb_connection_t* c)
{
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

constexpr std::uint32_t allDesktops = 0xFFFFFFFF;

} // namespace

// The window-manager atoms the panel uses, interned once per panel: the states are applied at every show
// and read back at every change of the window's state properties.
struct NetWmAtoms {
    xcb_atom_t supported;
    xcb_atom_t desktop;
    xcb_atom_t currentDesktop;
    xcb_atom_t state;
    xcb_atom_t skipTaskbar;
    xcb_atom_t sticky;
    xcb_atom_t above;
    xcb_atom_t staysOnTop;
    xcb_atom_t restackWindow;
    xcb_atom_t supportingWmCheck;
    xcb_atom_t wmName;
    xcb_atom_t utf8String;
    xcb_atom_t windowType;
    xcb_atom_t criticalNotification;
    xcb_atom_t wmState;
    xcb_atom_t demandsAttention;

    // All requests first, then the replies: one round trip.
    explicit NetWmAtoms(xcb_connection_t* c)
    {
        static constexpr const char* names[] = { "_NET_SUPPORTED", "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP",
            "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE",
            "_NET_WM_STATE_STAYS_ON_TOP", "_NET_RESTACK_WINDOW", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
            "UTF8_STRING", "_NET_WM_WINDOW_TYPE", "_KDE_NET_WM_WINDOW_TYPE_CRITICAL_NOTIFICATION", "WM_STATE",
            "_NET_WM_STATE_DEMANDS_ATTENTION" };
        xcb_atom_t* const fields[] = { &supported, &desktop, &currentDesktop, &state, &skipTaskbar, &sticky,
            &above, &staysOnTop, &restackWindow, &supportingWmCheck, &wmName, &utf8String, &windowType,
            &criticalNotification, &wmState, &demandsAttention };
        static_assert(std::size(names) == std::size(fields), "a name for every atom");
        xcb_intern_atom_cookie_t cookies[std::size(names)];
        for (std::size_t i = 0; i < std::size(names); ++i)
            cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
        for (std::size_t i = 0; i < std::size(names); ++i) {
            const Reply<xcb_intern_atom_reply_t> reply { xcb_intern_atom_reply(c, cookies[i], nullptr) };
            *fields[i] = reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
        }
    }
};

namespace {

xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t window)
{
    const Reply<xcb_get_geometry_reply_t> geometry { xcb_get_geometry_reply(
        c, xcb_get_geometry(c, window), nullptr) };
    return geometry ? geometry->root : xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

bool isMapped(xcb_connection_t* c, xcb_window_t window)
{
    const Reply<xcb_get_window_attributes_reply_t> attributes { xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, window), nullptr) };
    return attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
}

std::optional<std::uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property)
{
    const Reply<xcb_get_property_reply_t> reply { xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr) };
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.p) != 4)
        return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.p));
}

std::vector<xcb_atom_t> atomList(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property)
{
    std::vector<xcb_atom_t> list;
    const Reply<xcb_get_property_reply_t> reply { xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, 1024), nullptr) };
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.p));
        list.assign(data, data + xcb_get_property_value_length(reply.p) / sizeof(xcb_atom_t));
    }
    return list;
}

// Window managers read _NET_WM_STATE when they take a window on and drop it when the window is withdrawn,
// so an unmapped window gets the property itself. What Qt keeps there of its own stays.
void writeStateProperty(xcb_connection_t* c, xcb_window_t window, const NetWmAtoms& atoms, bool alwaysOnTop)
{
    std::vector<xcb_atom_t> states = atomList(c, window, atoms.state);
    std::erase_if(states, [&](xcb_atom_t a) {
        return a == atoms.skipTaskbar || a == atoms.sticky
            || (!alwaysOnTop && (a == atoms.above || a == atoms.staysOnTop));
    });
    states.push_back(atoms.skipTaskbar);
    if (alwaysOnTop)
        states.push_back(atoms.sticky);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.state, XCB_ATOM_ATOM, 32,
        static_cast<std::uint32_t>(states.size()), states.data());
    // Every desktop is the all-desktops value; several window managers (openbox among them) ignore STICKY
    // on its own and report it for a window that is on every desktop.
    if (alwaysOnTop)
        xcb_change_property(
            c, XCB_PROP_MODE_REPLACE, window, atoms.desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    else if (cardinal(c, window, atoms.desktop) == allDesktops)
        xcb_delete_property(c, window, atoms.desktop);
}

void sendRequest(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type, std::uint32_t d0,
    std::uint32_t d1, std::uint32_t d2, std::uint32_t d3)
{
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    message.data.data32[0] = d0;
    message.data.data32[1] = d1;
    message.data.data32[2] = d2;
    message.data.data32[3] = d3;
    xcb_send_event(c, 0, rootOf(c, window),
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
}

// A mapped window's states and desktop belong to the window manager: ask it.
void requestStates(xcb_connection_t* c, xcb_window_t window, const NetWmAtoms& atoms, bool alwaysOnTop)
{
    constexpr std::uint32_t fromApplication = 1;
    sendRequest(c, window, atoms.state, 1, atoms.skipTaskbar, 0, fromApplication);
    sendRequest(c, window, atoms.state, alwaysOnTop ? 1 : 0, atoms.sticky, 0, fromApplication);
    // Qt writes ABOVE itself before a map; a map that followed a hide too closely may have lost it.
    sendRequest(c, window, atoms.state, alwaysOnTop ? 1 : 0, atoms.above, 0, fromApplication);
    // The panel never asks for attention. KWin marks a window that is mapped without being activated
    // (Qt's show without activating says so: a user time of 0) while another program's window is active
    // as demanding it, and a task bar would flash the panel at every show.
    sendRequest(c, window, atoms.state, 0, atoms.demandsAttention, 0, fromApplication);
    if (alwaysOnTop) {
        sendRequest(c, window, atoms.desktop, allDesktops, fromApplication, 0, 0);
    } else if (cardinal(c, window, atoms.desktop) == allDesktops) {
        const std::uint32_t current = cardinal(c, rootOf(c, window), atoms.currentDesktop).value_or(0);
        sendRequest(c, window, atoms.desktop, current, fromApplication, 0, 0);
    }
}

// Whether the window manager lists `atom` in _NET_SUPPORTED.
bool managerSupports(xcb_connection_t* c, xcb_window_t window, const NetWmAtoms& names, xcb_atom_t atom)
{
    const std::vector<xcb_atom_t> supported = atomList(c, rootOf(c, window), names.supported);
    return atom != XCB_ATOM_NONE && std::find(supported.begin(), supported.end(), atom) != supported.end();
}

// Whether the window manager is KWin, by the name on its supporting window.
bool managerIsKWin(xcb_connection_t* c, xcb_window_t window, const NetWmAtoms& names)
{
    const Reply<xcb_get_property_reply_t> check { xcb_get_property_reply(c,
        xcb_get_property(c, 0, rootOf(c, window), names.supportingWmCheck, XCB_ATOM_WINDOW, 0, 1), nullptr) };
    if (!check || check->format != 32 || xcb_get_property_value_length(check.p) != 4)
        return false;
    const xcb_window_t manager = *static_cast<const xcb_window_t*>(xcb_get_property_value(check.p));
    const Reply<xcb_get_property_reply_t> name { xcb_get_property_reply(
        c, xcb_get_property(c, 0, manager, names.wmName, names.utf8String, 0, 16), nullptr) };
    if (!name || name->format != 8)
        return false;
    const QByteArrayView text(
        static_cast<const char*>(xcb_get_property_value(name.p)), xcb_get_property_value_length(name.p));
    return text == QByteArrayView("KWin");
}

// Qt turns click-through off by giving the window an input shape of its size at that moment, so a later
// resize would leave the new area dead. Back to no input shape at all: the whole window, whatever its size.
void resetInputShape(xcb_connection_t* c, xcb_window_t window)
{
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
    if (!shape || !shape->present)
        return;
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, window, 0, 0, XCB_NONE);
}

// What the window manager did with a mapped window's always-on-top states: kept it above the others and
// on every desktop (STICKY, or the all-desktops value where the manager has desktops), has no such states
// at all, or has them and did not set them. Only states the manager lists as supported count: one that
// knows nothing of them may leave the property as it was written before the map (XWayland's manager under
// wlroots keeps neither, and never touches _NET_WM_DESKTOP).
enum class OnTop { kept, unsupported, notSet };

OnTop managerKeepsOnTop(xcb_connection_t* c, xcb_window_t window, const NetWmAtoms& names)
{
    const std::vector<xcb_atom_t> supported = atomList(c, rootOf(c, window), names.supported);
    const auto has = [](const std::vector<xcb_atom_t>& list, xcb_atom_t a) {
        return a != XCB_ATOM_NONE && std::find(list.begin(), list.end(), a) != list.end();
    };
    const bool stickySupported = has(supported, names.sticky);
    const bool desktopsSupported = has(supported, names.desktop);
    if (!has(supported, names.above) || !(stickySupported || desktopsSupported))
        return OnTop::unsupported;
    const std::vector<xcb_atom_t> states = atomList(c, window, names.state);
    const bool sticky = stickySupported && has(states, names.sticky);
    const bool everyDesktop = desktopsSupported && cardinal(c, window, names.desktop) == allDesktops;
    return has(states, names.above) && (sticky || everyDesktop) ? OnTop::kept : OnTop::notSet;
}

} // namespace

OverlayPanel::OverlayPanel(bool bordered, QWidget* parent)
    : QWidget(parent,
        Qt::Tool | Qt::WindowDoesNotAcceptFocus | (bordered ? Qt::WindowFlags() : Qt::FramelessWindowHint))
    , layout_(new QVBoxLayout(this))
    , bordered_(bordered)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The panel never becomes the active window, and Qt shows tooltips only in the active one: without
    // this the help texts of its buttons and grips would never come up.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    // Only the controller sets the panel's size limits; the content's would stop the collapsed strip.
    layout_->setSizeConstraint(QLayout::SetNoConstraint);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

OverlayPanel::~OverlayPanel() = default;

void OverlayPanel::setContent(std::unique_ptr<QWidget> content)
{
    delete content_.data();
    content_ = content.release();
    if (content_)
        layout_->addWidget(content_);
}

void OverlayPanel::setOpacity(double opacity)
{
    opacity_ = opacity;
    setWindowOpacity(opacity);
    applyOpacity();
    if (xcb_connection_t* c = xConnection(); c && testAttribute(Qt::WA_WState_Created))
        roundTrip(c);
}

void OverlayPanel::applyOpacity()
{
    if (QWindow* window = windowHandle())
        window->setOpacity(opacity_);
}

void OverlayPanel::useTransparentBackground()
{
    setAttribute(Qt::WA_TranslucentBackground);
}

bool OverlayPanel::isAlwaysOnTop() const
{
    return windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

void OverlayPanel::setAlwaysOnTop(bool on)
{
    setLiveFlag(Qt::WindowStaysOnTopHint, on);
    xcb_connection_t* c = xConnection();
    const auto window = static_cast<xcb_window_t>(xWindowId());
    if (c && window && applyWindowType(c, window) && isMapped(c, window))
        mapAgain(c, window);
    applyNetWmState();
    // Qt's own request and ours have reached the window manager: whatever asks it afterwards is answered
    // after them.
    if (xcb_connection_t* c = xConnection(); c && xWindowId())
        roundTrip(c);
}

void OverlayPanel::raiseAsUser()
{
    xcb_connection_t* c = xConnection();
    const auto window = static_cast<xcb_window_t>(xWindowId());
    if (!c || !window || !managerSupports(c, window, netWmAtoms(c), netWmAtoms(c).restackWindow)) {
        raise();
        return;
    }
    // A request for a window the manager has not taken on yet would be lost: it goes out at the map.
    if (!mapped_) {
        raiseAtMap_ = true;
        return;
    }
    sendRaise();
}

void OverlayPanel::sendRaise()
{
    xcb_connection_t* c = xConnection();
    const auto window = static_cast<xcb_window_t>(xWindowId());
    if (!c || !window)
        return;
    // Source 2: a direct user action, which a manager grants as a pager's request.
    constexpr std::uint32_t fromUser = 2;
    sendRequest(c, window, netWmAtoms(c).restackWindow, fromUser, XCB_WINDOW_NONE, XCB_STACK_MODE_ABOVE, 0);
    xcb_flush(c);
}

bool OverlayPanel::isClickThrough() const
{
    return windowFlags().testFlag(Qt::WindowTransparentForInput);
}

void OverlayPanel::setClickThrough(bool on)
{
    setLiveFlag(Qt::WindowTransparentForInput, on);
    xcb_connection_t* c = xConnection();
    if (!c || !testAttribute(Qt::WA_WState_Created))
        return;
    if (!on)
        resetInputShape(c, static_cast<xcb_window_t>(xWindowId()));
    // A click sent right after, by the user's tools or a test, goes where the new shape says.
    roundTrip(c);
}

void OverlayPanel::setLiveFlag(Qt::WindowType flag, bool on)
{
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(flag, on);
    // QWidget::setWindowFlags would hide and re-create a shown window; the live window keeps its mapping,
    // and the widget's copy makes a later re-creation start from the same flags.
    overrideWindowFlags(flags);
    if (QWindow* window = windowHandle())
        window->setFlags(flags);
}

void OverlayPanel::watchNativeWindow()
{
    QWindow* window = windowHandle();
    if (window == watched_)
        return;
    if (watched_)
        watched_->removeEventFilter(this);
    watched_ = window;
    if (watched_)
        watched_->installEventFilter(this);
}

bool OverlayPanel::applyWindowType(xcb_connection_t* c, std::uint32_t window)
{
    const NetWmAtoms& atoms = netWmAtoms(c);
    const bool wanted = isAlwaysOnTop() && managerIsKWin(c, window, atoms);
    std::vector<xcb_atom_t> types = atomList(c, window, atoms.windowType);
    const bool written = std::find(types.begin(), types.end(), atoms.criticalNotification) != types.end();
    // Qt writes its own types again at each change of the flags.
    if (written != wanted) {
        std::erase(types, atoms.criticalNotification);
        // The most wanted type first; the others (Qt's) stay for every other window manager.
        if (wanted)
            types.insert(types.begin(), atoms.criticalNotification);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.windowType, XCB_ATOM_ATOM, 32,
            static_cast<std::uint32_t>(types.size()), types.data());
    }
    return std::exchange(criticalType_, wanted) != wanted;
}

void OverlayPanel::mapAgain(xcb_connection_t* c, std::uint32_t window)
{
    // KWin takes a window's type only when it takes the window on: the same X window is withdrawn and
    // mapped again, out of Qt's sight (a hide and show through Qt would make a new X window and map it
    // before its type could be written). ICCCM's withdrawal: the unmap, and a synthetic UnmapNotify to the
    // root for a manager that reparents.
    const xcb_window_t root = rootOf(c, window);
    xcb_unmap_window(c, window);
    xcb_unmap_notify_event_t unmap {};
    unmap.response_type = XCB_UNMAP_NOTIFY;
    unmap.event = root;
    unmap.window = window;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&unmap));
    // Withdrawn once the manager has let it go: back under the root, its WM_STATE gone. A manager that
    // never answers gets the map after a second, as Qt's own show would come.
    const xcb_atom_t wmState = netWmAtoms(c).wmState;
    for (int waited = 0; waited < 100; ++waited) {
        roundTrip(c);
        const Reply<xcb_query_tree_reply_t> tree { xcb_query_tree_reply(
            c, xcb_query_tree(c, window), nullptr) };
        const Reply<xcb_get_property_reply_t> state { xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr) };
        const bool underRoot = tree && tree->parent == root;
        const bool noState = !state || state->type == XCB_ATOM_NONE
            || (state->format == 32 && xcb_get_property_value_length(state.p) >= 4
                && *static_cast<const std::uint32_t*>(xcb_get_property_value(state.p)) == 0);
        if (underRoot && noState)
            break;
        QThread::msleep(10);
    }
    // Withdrawn, its states are the panel's to write again.
    writeStateProperty(c, window, netWmAtoms(c), isAlwaysOnTop());
    xcb_map_window(c, window);
    xcb_flush(c);
}

void OverlayPanel::startMove()
{
    // KWin moves no critical notification: the panel follows the pointer itself until the button is up.
    if (criticalType_) {
        ownMove_ = true;
        moveGrip_ = QCursor::pos() - frameGeometry().topLeft();
        return;
    }
    if (QWindow* window = windowHandle())
        window->startSystemMove();
}

void OverlayPanel::moveBy(const QPointF& global)
{
    move((global - moveGrip_).toPoint());
}

bool OverlayPanel::reportsFramesLater()
{
    return xConnection() != nullptr;
}

qint64 OverlayPanel::xWindowId() const
{
    const QWindow* window = windowHandle();
    return window && window->handle() ? static_cast<qint64>(window->winId()) : 0;
}

void OverlayPanel::applyNetWmState(bool asRequests)
{
    xcb_connection_t* c = xConnection();
    const auto window = static_cast<xcb_window_t>(xWindowId());
    if (!c || !window)
        return;
    const NetWmAtoms& atoms = netWmAtoms(c);
    if (asRequests || isMapped(c, window)) {
        requestStates(c, window, atoms, isAlwaysOnTop());
    } else {
        writeStateProperty(c, window, atoms, isAlwaysOnTop());
        applyWindowType(c, window);
    }
    xcb_flush(c);
}

bool OverlayPanel::event(QEvent* event)
{
    if (event->type() == QEvent::WinIdChange) {
        mapped_ = false;
        raiseAtMap_ = false;
        maps_ = 0;
        watchNativeWindow();
        applyOpacity();
        applyNetWmState();
    }
    return QWidget::event(event);
}

bool OverlayPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == watched_ && ownMove_) {
        if (event->type() == QEvent::MouseMove) {
            moveBy(static_cast<QMouseEvent*>(event)->globalPosition());
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            ownMove_ = false;
            return true;
        }
    }
    if (watched == watched_ && event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        constexpr Qt::KeyboardModifiers counted
            = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
        if (press->button() == Qt::LeftButton && (press->modifiers() & counted) == Qt::AltModifier) {
            startMove();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayPanel::setVisible(bool visible)
{
    if (!visible)
        raiseAtMap_ = false;
    QWidget::setVisible(visible);
    // Qt replaces the X window on the show that follows a change of the always-on-top flag, after the
    // show event, so the states written there went with the old one. Requests reach the window manager
    // after the map request, once it has taken the window on.
    if (visible && xConnection())
        applyNetWmState(true);
}

bool OverlayPanel::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
    if (eventType == "xcb_generic_event_t") {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
            // Mapped, so the window manager has taken the window on. A show that quickly follows a hide
            // can reach the manager while it is still withdrawing the old mapping, which drops the states
            // written before the map and ignores requests for a window it is letting go: ask once more.
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
            if (map->window == static_cast<xcb_window_t>(xWindowId())) {
                mapped_ = true;
                ++maps_;
                applyNetWmState(true);
                if (std::exchange(raiseAtMap_, false))
                    sendRaise();
                readBackStates(maps_ == 1);
            }
        }
        if ((event->response_type & 0x7F) == XCB_UNMAP_NOTIFY) {
            const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
            if (unmap->window == static_cast<xcb_window_t>(xWindowId()))
                mapped_ = false;
        }
        // A change from before the map is the panel's own or the manager's on the way to it; the map reads.
        if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && mapped_) {
            const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (property->window == static_cast<xcb_window_t>(xWindowId()) && isStateAtom(property->atom))
                readBackStates(false);
        }
        if ((event->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY) {
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            if (configure->window == static_cast<xcb_window_t>(xWindowId())) {
                const qreal ratio = devicePixelRatioF();
                emit windowSystemResized(
                    QSize(qRound(configure->width / ratio), qRound(configure->height / ratio)));
            }
        }
    }
    return QWidget::nativeEvent(eventType, message, result);
}

const NetWmAtoms& OverlayPanel::netWmAtoms(xcb_connection_t* c)
{
    if (!atoms_)
        atoms_ = std::make_unique<NetWmAtoms>(c);
    return *atoms_;
}

bool OverlayPanel::isStateAtom(std::uint32_t property)
{
    xcb_connection_t* c = xConnection();
    if (!c || property == XCB_ATOM_NONE)
        return false;
    const NetWmAtoms& atoms = netWmAtoms(c);
    return property == atoms.state || property == atoms.desktop;
}

void OverlayPanel::readBackStates(bool firstMap)
{
    xcb_connection_t* c = xConnection();
    const auto window = static_cast<xcb_window_t>(xWindowId());
    // Without the wish there is nothing to keep.
    if (!c || !window || !isAlwaysOnTop())
        return;
    const OnTop answer = managerKeepsOnTop(c, window, netWmAtoms(c));
    // States the manager has but did not set tell only at a window's first map, which it took on with the
    // states written before: later, it may be half way through its answers to the panel's requests (ABOVE
    // set, STICKY not yet), or still withdrawing the old mapping of a show that quickly followed a hide.
    if (answer == OnTop::notSet && !firstMap)
        return;
    const bool kept = answer == OnTop::kept;
    if (keepsOnTop_ == kept)
        return;
    keepsOnTop_ = kept;
    emit keepsOnTopChanged();
}

void OverlayPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Sent before the window is mapped: the states go in as a property, which the map hands over.
    if (!event->spontaneous()) {
        watchNativeWindow();
        applyOpacity();
        applyNetWmState();
    }
}

void OverlayPanel::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    emit frameChanged();
}

void OverlayPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    emit frameChanged();
}

void OverlayPanel::closeEvent(QCloseEvent* event)
{
    // The user's close only: the owner decides what it means. A quit of the application closes no window.
    event->ignore();
    emit closeRequested();
}

void OverlayPanel::mousePressEvent(QMouseEvent* event)
{
    // Reached only by presses that no child took: the background moves the panel.
    if (event->button() == Qt::LeftButton) {
        event->accept();
        startMove();
        return;
    }
    QWidget::mousePressEvent(event);
}

} // namespace tessary
