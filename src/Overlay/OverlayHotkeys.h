#pragma once

#include "Overlay/HotkeyBindings.h"
#include "Overlay/HotkeyRegistry.h"
#include "Overlay/HotkeyService.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace tessary {

class X11Backend;

// The global hotkeys of the application, registered with the service the session offers
// (HotkeyServiceProbe): the desktop's GlobalShortcuts portal or KDE's KGlobalAccel, which see the keys
// whatever window has focus, or key grabs on the X server's root window through Qt's own connection,
// with a native event filter on the application that turns their key events into actions.
// An action fires once per press, when its key is released. Main thread only; destroying it elsewhere
// posts its teardown to the main thread.
//
// A desktop service may not bind every key: its answer is awaited, it refused some, gave no answer, or
// went away. Where the session is Wayland with an X connection (the program runs through XWayland), each
// action it has not bound is grabbed on the X server as well, in a second registry, so that it works at
// least while an X11 window has focus; once the service binds it, the grab is released. (On an X11
// session the services grab on the same server themselves, and would find the key taken.)
class OverlayHotkeys {
public:
    using Handler = std::function<void(OverlayHotkeyAction)>;
    using Failures = std::map<OverlayHotkeyAction, OverlayHotkeyError>;

    // What a hot-key event carries to its receiver: the owner, held weakly, so that an event never keeps
    // it alive and one that arrives after it is gone is passed on.
    struct EventContext {
        struct State;
        std::weak_ptr<State> owner;
    };

    // Installs nothing yet; the session's service is probed at the first installGlobal.
    explicit OverlayHotkeys(Handler handler);
    // Registers with `service` whatever the session offers.
    OverlayHotkeys(Handler handler, HotkeyService service);
    // Registers through `backend` and installs no event filter: events arrive through receiveEvent, or
    // through the backend's receivers where it sees the presses itself.
    OverlayHotkeys(Handler handler, std::shared_ptr<HotkeyBackend> backend);
    // Registers through `desktop` and grabs what it has not bound through `grabs`, with the event filter.
    OverlayHotkeys(Handler handler, std::shared_ptr<HotkeyBackend> desktop, std::shared_ptr<X11Backend> grabs);
    ~OverlayHotkeys();
    OverlayHotkeys(const OverlayHotkeys&) = delete;
    OverlayHotkeys& operator=(const OverlayHotkeys&) = delete;

    // Installs the event filter if needed and applies the bindings; the actions whose registration failed,
    // with those the desktop's service refused since (see setFailuresChanged). An action the X11 grabs hold
    // in the service's place is not among them; one whose grab failed too has the grab's failure. Throws
    // eventHandlerFailed(-1) when the session offers no service (no desktop service and no X connection:
    // another Qt platform, no DISPLAY); the registry is then not touched. Empty bindings, or bindings of
    // which nothing registers, leave nothing registered and no filter installed.
    Failures installGlobal(const HotkeyBindings& bindings);
    // Called when the desktop's service has answered after installGlobal returned, so that the same
    // bindings installed again give other failures: a shortcut it did not bind, or no answer in time.
    void setFailuresChanged(std::function<void()> changed);
    // Called with true while the desktop's service may be asking the user in a window of its own to accept
    // the keys (the portal's bind is out), with false once that has ended.
    void setAskingUserChanged(std::function<void(bool asking)> changed);
    // The service the registrations go to (the session's is probed here when none is installed yet).
    HotkeyService service() const;
    // Unregisters everything and removes the event filter: what destruction does. Once it returns the
    // keys are free for every other client.
    void removeAll();

    bool isHandlerInstalled() const;
    // Made on first use; null before.
    const HotkeyRegistry* registry() const;
    // The actions that only X11 grabs hold now, the desktop's service not having bound them: they work
    // only while an X11 window has focus. Empty without a desktop service or without the grabs beside it.
    std::set<OverlayHotkeyAction> grabOnlyActions() const;
    EventContext eventContext() const;

    // One hot-key event: true when it carried our signature and a live id and the handler was called,
    // synchronously; false to pass it on.
    static bool receiveEvent(const EventContext& context, std::uint32_t signature, std::uint32_t hotkeyID);

private:
    std::shared_ptr<EventContext::State> m_state;
};

} // namespace tessary
