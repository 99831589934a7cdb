#include "Overlay/X11HotkeyBackend.h"

#include "Overlay/HotkeyKeyCodes.h"

#include <QGuiApplication>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

namespace tessary {
namespace {

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// Which modifier bits the server gives Alt, Super and Num Lock, from its modifier mapping.
struct ModifierBits {
    std::uint16_t alt = XCB_MOD_MASK_1;
    std::uint16_t super = XCB_MOD_MASK_4;
    std::uint16_t numLock = 0;
};

ModifierBits readModifierBits(xcb_connection_t* connection)
{
    ModifierBits bits;
    const auto cookie = xcb_get_modifier_mapping(connection);
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
    Owned<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(connection, cookie, nullptr));
    if (!symbols || !mapping) {
        if (symbols)
            xcb_key_symbols_free(symbols);
        return bits;
    }
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int perModifier = mapping->keycodes_per_modifier;
    const auto bitOf = [&](std::initializer_list<xcb_keysym_t> keysyms) -> std::optional<std::uint16_t> {
        for (const xcb_keysym_t keysym : keysyms) {
            Owned<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(symbols, keysym));
            for (const xcb_keycode_t* code = codes.get(); code && *code != XCB_NO_SYMBOL; ++code) {
                for (int modifier = 0; modifier < 8; ++modifier) {
                    const xcb_keycode_t* row = keycodes + modifier * perModifier;
                    if (std::find(row, row + perModifier, *code) != row + perModifier)
                        return static_cast<std::uint16_t>(1u << modifier);
                }
            }
        }
        return std::nullopt;
    };
    // Without a mapping for Alt or Super the usual bits are as good as any; without Num Lock there is no
    // bit to ignore.
    bits.alt = bitOf({ XK_Alt_L, XK_Alt_R }).value_or(bits.alt);
    bits.super = bitOf({ XK_Super_L, XK_Super_R }).value_or(bits.super);
    bits.numLock = bitOf({ XK_Num_Lock }).value_or(0);
    xcb_key_symbols_free(symbols);
    return bits;
}

std::uint32_t defaultRootWindow(xcb_connection_t* connection)
{
    // Qt connects to the default screen of DISPLAY.
    char* host = nullptr;
    int displayNumber = 0;
    int screenNumber = 0;
    if (!xcb_parse_display(nullptr, &host, &displayNumber, &screenNumber))
        screenNumber = 0;
    std::free(host);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    const xcb_screen_t* first = it.data;
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == screenNumber)
            return it.data->root;
    }
    return first ? first->root : std::uint32_t { XCB_WINDOW_NONE };
}

} // namespace

std::shared_ptr<X11Backend> X11Backend::forApplication()
{
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return nullptr;
    const std::uint32_t root = defaultRootWindow(connection);
    if (root == XCB_WINDOW_NONE)
        return nullptr;
    return std::make_shared<X11Backend>(connection, root);
}

X11Backend::X11Backend(xcb_connection_t* connection, std::uint32_t rootWindow)
    : m_connection(connection)
    , m_root(rootWindow)
{
}

HotkeyBackend::Result X11Backend::registerShortcut(
    const HotkeyShortcut& shortcut, OverlayHotkeyAction action, std::uint32_t hotkeyID)
{
    const auto keyCode = HotkeyKeyCodes::xKeyCode(shortcut.keyCode);
    // A stored key with no X key to grab: no request was made, so there is no X error to report.
    if (!keyCode)
        return OverlayHotkeyError::registrationFailed(action, 0);

    const ModifierBits bits = readModifierBits(m_connection);
    Grab grab;
    grab.keyCode = *keyCode;
    grab.hotkeyID = hotkeyID;
    const HotkeyModifiers m = shortcut.modifiers;
    if (m.contains(HotkeyModifiers::command))
        grab.modifiers |= XCB_MOD_MASK_CONTROL;
    if (m.contains(HotkeyModifiers::shift))
        grab.modifiers |= XCB_MOD_MASK_SHIFT;
    if (m.contains(HotkeyModifiers::option))
        grab.modifiers |= bits.alt;
    if (m.contains(HotkeyModifiers::control))
        grab.modifiers |= bits.super;
    grab.lockBits = static_cast<std::uint16_t>((XCB_MOD_MASK_LOCK | bits.numLock) & ~grab.modifiers);
    for (const std::uint16_t lock : { std::uint16_t { 0 }, std::uint16_t { XCB_MOD_MASK_LOCK }, bits.numLock,
             static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | bits.numLock) }) {
        const auto variant = static_cast<std::uint16_t>(grab.modifiers | (lock & grab.lockBits));
        if (std::find(grab.variants.begin(), grab.variants.end(), variant) == grab.variants.end())
            grab.variants.push_back(variant);
    }

    // All variants go out at once and their answers are read afterwards: one round trip.
    std::vector<xcb_void_cookie_t> cookies;
    for (const std::uint16_t variant : grab.variants) {
        cookies.push_back(xcb_grab_key_checked(
            m_connection, 0, m_root, variant, grab.keyCode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    std::vector<std::uint16_t> grabbed;
    std::optional<std::int32_t> firstError;
    bool conflict = false;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        Owned<xcb_generic_error_t> error(xcb_request_check(m_connection, cookies[i]));
        if (!error) {
            grabbed.push_back(grab.variants[i]);
            continue;
        }
        conflict = conflict || error->error_code == badAccess;
        if (!firstError)
            firstError = error->error_code;
    }
    if (firstError) {
        Grab partial = grab;
        partial.variants = grabbed;
        ungrab({ partial });
        if (conflict)
            return OverlayHotkeyError::systemConflict(action);
        return OverlayHotkeyError::registrationFailed(action, *firstError);
    }
    const std::int64_t token = ++m_nextToken;
    m_grabs.emplace(token, std::move(grab));
    return token;
}

void X11Backend::ungrab(const std::vector<Grab>& grabs) const
{
    // The server keeps the order of one connection's requests only: another client's grab may be handled
    // before an ungrab that was merely sent. So the last one is checked, a round trip after which all of
    // them are done. Checked, so that an error never reaches Qt's error log; the others' are discarded.
    std::optional<xcb_void_cookie_t> last;
    for (const Grab& grab : grabs) {
        for (const std::uint16_t variant : grab.variants) {
            if (last)
                xcb_discard_reply(m_connection, last->sequence);
            last = xcb_ungrab_key_checked(m_connection, grab.keyCode, m_root, variant);
        }
    }
    if (last)
        std::free(xcb_request_check(m_connection, *last));
}

void X11Backend::unregisterToken(std::int64_t token)
{
    unregisterTokens({ token });
}

void X11Backend::unregisterTokens(const std::vector<std::int64_t>& tokens)
{
    std::vector<Grab> grabs;
    for (const std::int64_t token : tokens) {
        const auto it = m_grabs.find(token);
        if (it == m_grabs.end())
            continue;
        grabs.push_back(std::move(it->second));
        m_grabs.erase(it);
    }
    ungrab(grabs);
}

std::optional<std::uint32_t> X11Backend::hotkeyID(std::uint8_t xKeyCode, std::uint16_t state) const
{
    for (const auto& [token, grab] : m_grabs) {
        const auto relevant = static_cast<std::uint16_t>(state & 0xFF & ~grab.lockBits);
        if (grab.keyCode == xKeyCode && relevant == grab.modifiers)
            return grab.hotkeyID;
    }
    return std::nullopt;
}

} // namespace tessary
