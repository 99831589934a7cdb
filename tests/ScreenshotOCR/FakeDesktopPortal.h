#pragma once

#include <QDBusConnection>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace tessary::test {

// A desktop portal on a test's own session bus: org.freedesktop.portal.Desktop with the Screenshot call,
// and the permission store (org.freedesktop.impl.portal.PermissionStore) with its "screenshot" entry.
// It answers as told, on a connection of its own, so that the program under test reaches it through the
// bus as it would reach the desktop's. Main thread only.
class FakeDesktopPortal {
public:
    using Permissions = QMap<QString, QStringList>;

    enum class Behaviour {
        answer, // the Request's Response `response` after the call's reply
        answerBeforeReply, // the same, sent before the call's reply
        ignoreToken, // the same on a request path of its own, as portals before 0.9
        permissionDialog, // as xdg-desktop-portal: a full-screen call consults the store for app id "";
                          // a stored answer decides at once, else its dialog (`dialogAllows`) does and is
                          // stored; 0 when allowed, 2 when refused
        neverRespond, // replies with the request's path, sends no Response
        neverReply, // no reply to the call at all
        noScreenshotInterface, // the error xdg-desktop-portal gives when no backend offers Screenshot
        errorReply, // the error `errorName`
    };

    struct Setup {
        Behaviour behaviour = Behaviour::answer;
        uint response = 0;
        bool withImage = true; // a response 0 names the image file
        bool dialogAllows = false;
        QString errorName;
        bool portalOnBus = true; // false: no portal at all
        std::optional<Permissions> store = Permissions {}; // nothing: no permission store on the bus
    };

    // `imagePath`: the file a response 0 names.
    FakeDesktopPortal(QString busAddress, QString imagePath);
    ~FakeDesktopPortal();
    FakeDesktopPortal(const FakeDesktopPortal&) = delete;
    FakeDesktopPortal& operator=(const FakeDesktopPortal&) = delete;

    // Takes the names the setup asks for on the bus; empty when done, otherwise why not.
    QString start(Setup setup);

    // The options of each Screenshot call, the request paths closed, the store's entry now.
    const QList<QVariantMap>& calls() const;
    const QStringList& closed() const;
    std::optional<Permissions> store() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tessary::test
