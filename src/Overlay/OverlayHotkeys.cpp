#include "Overlay/OverlayHotkeys.h"

#include "Async/Post.h"
#include "Overlay/DesktopHotkeyBackend.h"
#include "Overlay/HotkeyServiceProbe.h"
#include "Overlay/KGlobalAccelBackend.h"
#include "Overlay/PortalHotkeyBackend.h"
#include "Overlay/X11HotkeyBackend.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QThread>

#include <xcb/xcb.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <atomic>
#include <cstdlib>
#include <optional>

namespace tessary {

class HotkeyKeyFilter;

struct OverlayHotkeys::EventContext::State {
    Handler handler;
    // Given by the caller: registrations go there and no filter is installed.
    std::shared_ptr<HotkeyBackend> givenBackend;
    // Given, or the session's once probed.
    std::optional<HotkeyService> service;
    // The portal's or KGlobalAccel's; they see the presses themselves.
    std::shared_ptr<HotkeyBackend> desktop;
    bool receiversSet = false;
    std::function<void()> failuresChanged;
    std::function<void(bool)> askingUserChanged;
    std::shared_ptr<X11Backend> x11;
    std::shared_ptr<HotkeyRegistry> registry;
    // Beside a desktop service: grabs over `x11` for what it has not bound.
    std::shared_ptr<HotkeyRegistry> grabs;
    // The bindings last applied, and what the grabs made of the actions the service has not bound.
    HotkeyBindings bindings;
    Failures grabFailures;
    std::set<OverlayHotkeyAction> grabOnly;
    std::shared_ptr<HotkeyKeyFilter> filter;
    bool handlerInstalled = false;
    // Cleared when the owner goes, also when its teardown still waits for the main thread.
    std::atomic<bool> alive { true };
};

namespace {

using State = OverlayHotkeys::EventContext::State;

// Both registries give a shortcut the same id, and so the same action.
std::optional<OverlayHotkeyAction> actionOf(const State& state, std::uint32_t hotkeyID)
{
    std::optional<OverlayHotkeyAction> action;
    if (state.registry)
        action = state.registry->action(hotkeyID);
    if (!action && state.grabs)
        action = state.grabs->action(hotkeyID);
    return action;
}

bool isLive(const OverlayHotkeys::EventContext& context, std::uint32_t hotkeyID)
{
    const auto state = context.owner.lock();
    return state && state->alive && actionOf(*state, hotkeyID);
}

// Without XKB's detectable auto-repeat a held key arrives as release-and-press pairs, and every pair would
// fire again. The flag is per connection; Qt never sets it, so it is set here once for Qt's connection.
void enableDetectableAutoRepeat(xcb_connection_t* connection)
{
    static xcb_connection_t* enabledOn = nullptr;
    static bool refusalLogged = false;
    if (enabledOn == connection)
        return;
    bool enabled = false;
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (xkb && xkb->present) {
        const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        const auto cookie
            = xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0);
        xcb_generic_error_t* error = nullptr;
        xcb_xkb_per_client_flags_reply_t* reply = xcb_xkb_per_client_flags_reply(connection, cookie, &error);
        enabled = reply && (reply->value & flag) != 0;
        std::free(reply);
        std::free(error);
    }
    if (enabled) {
        enabledOn = connection;
    } else if (!refusalLogged) {
        refusalLogged = true;
        qWarning(
            "[hotkeys] the X server refused detectable auto-repeat: a held hotkey fires on every repeat");
    }
}

} // namespace

// Turns the key events of our grabs into hot-key events. A press that matches a live grab is remembered
// by its key code; the release of that key fires it once, whatever order the keys are released in.
class HotkeyKeyFilter final : public QAbstractNativeEventFilter,
                              public std::enable_shared_from_this<HotkeyKeyFilter> {
public:
    HotkeyKeyFilter(OverlayHotkeys::EventContext context, std::shared_ptr<X11Backend> backend)
        : m_context(std::move(context))
        , m_backend(std::move(backend))
    {
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & 0x7F;
        if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE)
            return false;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        if (kind == XCB_KEY_PRESS) {
            const auto id = m_backend->hotkeyID(key->detail, key->state);
            if (!id || !isLive(m_context, *id))
                return false;
            m_pending[key->detail] = *id;
            return true;
        }
        const auto pending = m_pending.find(key->detail);
        if (pending == m_pending.end())
            return false;
        const std::uint32_t id = pending->second;
        m_pending.erase(pending);
        // The handler may remove this filter or destroy the owner; this object lives until we return.
        const auto keepAlive = shared_from_this();
        return OverlayHotkeys::receiveEvent(m_context, HotkeyRegistry::signature, id);
    }

private:
    OverlayHotkeys::EventContext m_context;
    std::shared_ptr<X11Backend> m_backend;
    std::map<std::uint8_t, std::uint32_t> m_pending;
};

namespace {

void removeFilter(State& state)
{
    if (state.filter) {
        if (auto* app = QCoreApplication::instance())
            app->removeNativeEventFilter(state.filter.get());
        state.filter.reset();
    }
}

void removeHandler(State& state)
{
    removeFilter(state);
    state.handlerInstalled = false;
}

void installFilter(const std::shared_ptr<State>& state)
{
    auto* app = QCoreApplication::instance();
    if (state->filter || !app)
        return;
    state->filter = std::make_shared<HotkeyKeyFilter>(OverlayHotkeys::EventContext { state }, state->x11);
    app->installNativeEventFilter(state->filter.get());
    enableDetectableAutoRepeat(state->x11->connection());
}

void releaseGrabs(State& state)
{
    state.grabFailures.clear();
    state.grabOnly.clear();
    if (!state.grabs)
        return;
    state.grabs->removeAll();
    removeFilter(state);
}

// Grabs every bound action the desktop's service has not bound (all while its answer is awaited, then
// those it failed), and releases the grab of each one it has bound.
void followService(const std::shared_ptr<State>& state)
{
    if (!state->grabs || !state->registry)
        return;
    const HotkeyBackend& service = *state->registry->backend();
    const auto* desktop = dynamic_cast<const DesktopHotkeyBackend*>(&service);
    const bool awaiting = desktop && desktop->isAwaitingAnswers();
    const HotkeyBackend::Failures later = service.laterFailures();
    std::set<OverlayHotkeyAction> unbound;
    for (const auto& [action, shortcut] : state->bindings.shortcuts()) {
        const bool registered = state->registry->registered().contains(shortcut);
        if (!registered || awaiting || later.contains(action))
            unbound.insert(action);
    }
    state->grabFailures = state->grabs->apply(state->bindings.keeping(unbound));
    state->grabOnly.clear();
    for (const OverlayHotkeyAction action : unbound) {
        if (!state->grabFailures.contains(action))
            state->grabOnly.insert(action);
    }
    if (state->grabs->registered().empty())
        removeFilter(*state);
    else
        installFilter(state);
}

// A backend that sees the presses itself hands them to the registry's dispatch, as the filter does.
void connectReceivers(const std::shared_ptr<State>& state, HotkeyBackend& backend)
{
    const std::weak_ptr<State> weak = state;
    backend.setReceivers(HotkeyBackend::Receivers {
        [weak](std::uint32_t id) {
            OverlayHotkeys::receiveEvent(OverlayHotkeys::EventContext { weak }, HotkeyRegistry::signature, id);
        },
        [weak] {
            const auto s = weak.lock();
            if (!s || !s->alive)
                return;
            followService(s);
            // A copy: the callback may replace itself.
            if (const auto changed = s->failuresChanged)
                changed();
        },
        [weak](bool asking) {
            const auto s = weak.lock();
            if (!s || !s->alive)
                return;
            if (const auto changed = s->askingUserChanged)
                changed(asking);
        } });
    state->receiversSet = true;
}

std::shared_ptr<HotkeyBackend> makeDesktopBackend(HotkeyService service)
{
    if (service == HotkeyService::globalShortcutsPortal)
        return std::make_shared<PortalHotkeyBackend>(PortalHotkeyBackend::ownConnection());
    return std::make_shared<KGlobalAccelBackend>(QDBusConnection::sessionBus());
}

// Through XWayland the desktop's service sees the keys before the X server, so grabs beside it never
// take a key it has bound.
bool grabsBesideService()
{
    return HotkeyServiceProbe::describe(HotkeyServiceProbe::Environment::current(), HotkeyService::x11Grabs)
        .isWayland;
}

void installHandler(const std::shared_ptr<State>& state)
{
    if (state->givenBackend) {
        if (!state->receiversSet)
            connectReceivers(state, *state->givenBackend);
        state->handlerInstalled = true;
        return;
    }
    if (!state->service)
        state->service = HotkeyServiceProbe::sessionService();
    switch (*state->service) {
    case HotkeyService::globalShortcutsPortal:
    case HotkeyService::kGlobalAccel:
        if (!state->desktop) {
            state->desktop = makeDesktopBackend(*state->service);
            connectReceivers(state, *state->desktop);
            if (grabsBesideService()) {
                if (auto x11 = X11Backend::forApplication()) {
                    state->x11 = std::move(x11);
                    state->grabs = std::make_shared<HotkeyRegistry>(state->x11);
                }
            }
        }
        state->handlerInstalled = true;
        return;
    case HotkeyService::none:
        throw OverlayHotkeyError::eventHandlerFailed(-1);
    case HotkeyService::x11Grabs:
        break;
    }
    if (!state->x11)
        state->x11 = X11Backend::forApplication();
    auto* app = QCoreApplication::instance();
    if (!state->x11 || !app)
        throw OverlayHotkeyError::eventHandlerFailed(-1);
    installFilter(state);
    state->handlerInstalled = true;
}

void teardown(State& state)
{
    // Qt's connection closes with the application, and its grabs with it.
    if (state.x11 && !QCoreApplication::instance())
        return;
    if (state.registry)
        state.registry->removeAll();
    releaseGrabs(state);
    removeHandler(state);
}

} // namespace

OverlayHotkeys::OverlayHotkeys(Handler handler)
    : m_state(std::make_shared<EventContext::State>())
{
    m_state->handler = std::move(handler);
}

OverlayHotkeys::OverlayHotkeys(Handler handler, HotkeyService service)
    : OverlayHotkeys(std::move(handler))
{
    m_state->service = service;
}

OverlayHotkeys::OverlayHotkeys(Handler handler, std::shared_ptr<HotkeyBackend> backend)
    : OverlayHotkeys(std::move(handler))
{
    m_state->givenBackend = std::move(backend);
}

OverlayHotkeys::OverlayHotkeys(
    Handler handler, std::shared_ptr<HotkeyBackend> desktop, std::shared_ptr<X11Backend> grabs)
    : OverlayHotkeys(std::move(handler), std::move(desktop))
{
    m_state->x11 = std::move(grabs);
    if (m_state->x11)
        m_state->grabs = std::make_shared<HotkeyRegistry>(m_state->x11);
}

OverlayHotkeys::~OverlayHotkeys()
{
    const std::shared_ptr<State> state = std::move(m_state);
    state->alive = false;
    const auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        teardown(*state);
    else
        async::postToMain([state] { teardown(*state); });
}

OverlayHotkeys::Failures OverlayHotkeys::installGlobal(const HotkeyBindings& bindings)
{
    State& state = *m_state;
    if (bindings.isEmpty()) {
        removeAll();
        return {};
    }
    if (!state.handlerInstalled)
        installHandler(m_state);
    if (!state.registry) {
        std::shared_ptr<HotkeyBackend> backend = state.givenBackend;
        if (!backend)
            backend = state.desktop;
        if (!backend)
            backend = state.x11;
        state.registry = std::make_shared<HotkeyRegistry>(std::move(backend));
    }
    Failures failures = state.registry->apply(bindings);
    state.bindings = bindings;
    followService(m_state);
    // No filter stays installed without a hot key.
    if (state.registry->registered().empty() && (!state.grabs || state.grabs->registered().empty())) {
        removeAll();
        return failures;
    }
    for (const auto& [action, error] : state.registry->backend()->laterFailures()) {
        if (bindings.shortcut(action))
            failures.emplace(action, error);
    }
    // What the grabs hold works; where the grab failed as well, its failure is the one that says why.
    for (const OverlayHotkeyAction action : state.grabOnly)
        failures.erase(action);
    for (const auto& [action, error] : state.grabFailures) {
        if (const auto failure = failures.find(action); failure != failures.end())
            failure->second = error;
    }
    return failures;
}

void OverlayHotkeys::setAskingUserChanged(std::function<void(bool asking)> changed)
{
    m_state->askingUserChanged = std::move(changed);
}

void OverlayHotkeys::setFailuresChanged(std::function<void()> changed)
{
    m_state->failuresChanged = std::move(changed);
}

HotkeyService OverlayHotkeys::service() const
{
    if (m_state->givenBackend)
        return m_state->givenBackend->service();
    if (!m_state->service)
        m_state->service = HotkeyServiceProbe::sessionService();
    return *m_state->service;
}

void OverlayHotkeys::removeAll()
{
    if (m_state->registry)
        m_state->registry->removeAll();
    m_state->bindings = HotkeyBindings::empty();
    releaseGrabs(*m_state);
    removeHandler(*m_state);
}

bool OverlayHotkeys::isHandlerInstalled() const
{
    return m_state->handlerInstalled;
}

const HotkeyRegistry* OverlayHotkeys::registry() const
{
    return m_state->registry.get();
}

std::set<OverlayHotkeyAction> OverlayHotkeys::grabOnlyActions() const
{
    return m_state->grabOnly;
}

OverlayHotkeys::EventContext OverlayHotkeys::eventContext() const
{
    return EventContext { m_state };
}

bool OverlayHotkeys::receiveEvent(
    const EventContext& context, std::uint32_t signature, std::uint32_t hotkeyID)
{
    if (signature != HotkeyRegistry::signature)
        return false;
    const auto state = context.owner.lock();
    if (!state || !state->alive)
        return false;
    const auto action = actionOf(*state, hotkeyID);
    if (!action)
        return false;
    // A copy: the handler may destroy the owner, and its handler with it.
    const Handler handler = state->handler;
    if (handler)
        handler(*action);
    return true;
}

} // namespace tessary
