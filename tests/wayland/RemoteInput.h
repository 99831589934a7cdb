#pragma once

#include <QDBusConnection>
#include <QList>
#include <QPoint>
#include <QString>

#include <cstdint>

namespace tessary::wayland {

// X keysyms of the keys the run presses.
namespace keysym {
constexpr std::uint32_t tab = 0xff09;
constexpr std::uint32_t enter = 0xff0d;
constexpr std::uint32_t escape = 0xff1b;
constexpr std::uint32_t pageUp = 0xff55;
constexpr std::uint32_t pageDown = 0xff56;
constexpr std::uint32_t shift = 0xffe1;
constexpr std::uint32_t control = 0xffe3;
constexpr std::uint32_t alt = 0xffe9;
constexpr std::uint32_t super = 0xffeb;
} // namespace keysym

// Keyboard and pointer as the compositor takes real hardware, through mutter's RemoteDesktop API: the
// compositor routes the events (focus, its own dialogs, XWayland's windows), where XTEST into XWayland would
// reach X11 clients only, past the compositor's focus. Absolute pointer positions need a screen cast stream
// of the monitor, tied to the remote desktop session. The session lives as long as the object and its bus
// connection.
class RemoteInput {
public:
    explicit RemoteInput(QDBusConnection bus);
    ~RemoteInput();
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    // Empty when the session runs; otherwise why not.
    QString start();

    bool key(std::uint32_t keysym, const QList<std::uint32_t>& modifiers = {});
    // Characters by their keysyms; mutter adds the Shift a character needs.
    bool type(const QString& text);
    bool moveTo(const QPoint& global);
    bool click(const QPoint& global);

    QString lastError() const { return lastError_; }

private:
    bool call(const QString& method, const QVariantList& arguments);
    bool keysymEvent(std::uint32_t keysym, bool pressed);

    QDBusConnection bus_;
    QString session_;
    QString stream_;
    QString lastError_;
};

} // namespace tessary::wayland
