#pragma once

#include "SessionSupport.h"

#include <QDBusConnection>
#include <QList>
#include <QPoint>
#include <QString>

#include <cstdint>

namespace tessary::wayland {

// Keyboard and pointer as the compositor takes real hardware, through mutter's RemoteDesktop API: the
// compositor routes the events (focus, its own dialogs, XWayland's windows), where XTEST into XWayland would
// reach X11 clients only, past the compositor's focus. Absolute pointer positions need a screen cast stream
// of the monitor, tied to the remote desktop session. The session lives as long as the object and its bus
// connection.
class RemoteInput : public SessionInput {
public:
    explicit RemoteInput(QDBusConnection bus);
    ~RemoteInput() override;
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    // Empty when the session runs; otherwise why not.
    QString start();

    bool key(std::uint32_t keysym, const QList<std::uint32_t>& modifiers = {}) override;
    // Characters by their keysyms; mutter adds the Shift a character needs.
    bool type(const QString& text) override;
    bool moveTo(const QPoint& global) override;
    bool click(const QPoint& global) override;
    bool scroll(const QPoint& global, int notches) override;
    bool drag(const QPoint& from, const QPoint& to) override;

    QString lastError() const override { return lastError_; }

private:
    bool call(const QString& method, const QVariantList& arguments);
    bool keysymEvent(std::uint32_t keysym, bool pressed);

    QDBusConnection bus_;
    QString session_;
    QString stream_;
    QString lastError_;
};

} // namespace tessary::wayland
