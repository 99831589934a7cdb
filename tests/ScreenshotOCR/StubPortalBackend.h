#pragma once

#include <QDBusMessage>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tessary::test {

// A desktop's portal backend (what xdg-desktop-portal-gnome is to GNOME) for the real xdg-desktop-portal
// on a test's bus: the Screenshot backend (version 2, so that the portal consults its permission store)
// and the Access backend whose dialog the portal shows before a first full-screen capture. It answers as
// told, on a connection of its own. Main thread only.
class StubPortalBackend {
public:
    static constexpr const char* busName = "org.freedesktop.impl.portal.desktop.tessary";

    struct Setup {
        std::optional<uint> screenshot = 0u; // the backend's response; nothing: it never answers
        std::optional<uint> dialog = 0u; // the permission dialog's answer: 0 allow, else deny; nothing: none
    };

    StubPortalBackend(QString busAddress, QString imagePath);
    ~StubPortalBackend();
    StubPortalBackend(const StubPortalBackend&) = delete;
    StubPortalBackend& operator=(const StubPortalBackend&) = delete;

    // Takes its name on the bus; empty when done, otherwise why not.
    QString start(Setup setup);

    int dialogs() const; // how often the portal asked for the permission dialog
    int screenshots() const; // how often it asked for a screenshot
    const QStringList& closed() const; // the backend requests the portal closed

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tessary::test
