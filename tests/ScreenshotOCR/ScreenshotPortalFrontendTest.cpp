// The program against the real xdg-desktop-portal and its real permission store, on a bus of the test's
// own, with a stub backend in the desktop's place: the portal decides, stores and answers as it does on
// GNOME (a backend with Access) and on sway (one without).
#include "PortalTestSupport.h"
#include "StubPortalBackend.h"

#include "ScreenshotOCR/PortalPermissionStore.h"
#include "ScreenshotOCR/ScreenshotPortal.h"

#include "support/PrivateSessionBus.h"
#include "support/RunUntilDone.h"
#include "support/StderrCapture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Kind = ScreenshotPortal::Result::Kind;
using Permissions = PortalPermissionStore::Permissions;

const QString kPortal = QStringLiteral("/usr/libexec/xdg-desktop-portal");
const QString kStore = QStringLiteral("/usr/libexec/xdg-permission-store");

struct FrontendCase {
    const char* name;
    bool interactive;
    QString storedBefore; // the answer stored for "" before the call ("yes", "no" or none)
    bool access; // the backend offers the permission dialog (GNOME's does, wlr's does not)
    test::StubPortalBackend::Setup backend;
    Kind kind;
    int dialogs; // how often the portal showed its dialog
    QString storedAfter;
    bool backendClosed = false; // the portal passed the program's close on to the backend
};

void PrintTo(const FrontendCase& c, std::ostream* out)
{
    *out << c.name;
}

class RealPortal : public ::testing::TestWithParam<FrontendCase> {
protected:
    void SetUp() override
    {
        for (const QString& program : { kPortal, kStore })
            ASSERT_TRUE(QFileInfo(program).isExecutable())
                << program.toStdString()
                << " is missing (scripts/bootstrap test installs xdg-desktop-portal)";
        const QString started = bus_.start();
        ASSERT_TRUE(started.isEmpty()) << started.toStdString();
        client_ = QDBusConnection::connectToBus(bus_.address(), clientName_);
        ASSERT_TRUE(client_.isConnected());
        ASSERT_TRUE(test::writePortalImage(bus_.filePath(QStringLiteral("shot.png"))));
    }

    void TearDown() override
    {
        backend_.reset();
        bus_.stop();
        QDBusConnection::disconnectFromBus(clientName_);
    }

    bool waitForName(const QString& name)
    {
        for (int i = 0; i < 100; ++i) {
            if (client_.interface()->isServiceRegistered(name))
                return true;
            test::spinFor(50ms);
        }
        return false;
    }

    QString storedNow()
    {
        const auto permissions = test::runUntilDone(PortalPermissionStore::lookup(
            client_, QStringLiteral("screenshot"), QStringLiteral("screenshot"), 5s));
        if (!permissions || !*permissions || !(*permissions)->contains(QString()))
            return QStringLiteral("(none)");
        return (*permissions)->value(QString()).value(0);
    }

    // The store, the backend, then the portal, which reads the backend's version as it starts.
    void startDesktop(const FrontendCase& c)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("XDG_DATA_HOME"), bus_.filePath(QStringLiteral("data")));
        ASSERT_EQ(bus_.launch(kStore, { QStringLiteral("--replace") }, env), QString());
        ASSERT_TRUE(waitForName(QStringLiteral("org.freedesktop.impl.portal.PermissionStore")));
        if (!c.storedBefore.isEmpty()) {
            ASSERT_TRUE(test::storeScreenshotAnswer(client_, QString(), c.storedBefore));
        }

        backend_ = std::make_unique<test::StubPortalBackend>(
            bus_.address(), bus_.filePath(QStringLiteral("shot.png")));
        ASSERT_EQ(backend_->start(c.backend), QString());

        const QString portals = bus_.filePath(QStringLiteral("portals"));
        ASSERT_TRUE(QDir().mkpath(portals));
        QFile file(portals + QStringLiteral("/tessary.portal"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("[portal]\nDBusName=") + test::StubPortalBackend::busName
            + "\nInterfaces=org.freedesktop.impl.portal.Screenshot;"
            + (c.access ? "org.freedesktop.impl.portal.Access;" : "") + "\nUseIn=tessary\n");
        file.close();
        env.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), portals);
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("tessary"));
        ASSERT_EQ(bus_.launch(kPortal, {}, env), QString());
        ASSERT_TRUE(waitForName(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    test::PrivateSessionBus bus_;
    const QString clientName_ = QStringLiteral("tessary-real-portal-client");
    QDBusConnection client_ { QString() };
    std::unique_ptr<test::StubPortalBackend> backend_;
};

TEST_P(RealPortal, AnswersAsTheDesktopDecided)
{
    const FrontendCase& c = GetParam();
    startDesktop(c);
    if (HasFatalFailure())
        return;

    test::StderrCapture log(bus_.filePath(QStringLiteral("log.txt")));
    const auto result
        = test::runUntilDone(ScreenshotPortal::screenshot(client_, c.interactive, test::shortPortalTiming()));
    const QStringList lines = test::portalLines(log.lines());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, c.kind) << lines.join(QLatin1Char('\n')).toStdString();
    if (c.kind == Kind::taken) {
        EXPECT_TRUE(result->uri.endsWith(QLatin1String("/shot.png"))) << result->uri.toStdString();
    }
    if (c.kind == Kind::refusedNow || c.kind == Kind::refusedEarlier) {
        EXPECT_EQ(result->appID, QString()) << "an unsandboxed program's answers are filed under \"\"";
    }
    EXPECT_EQ(backend_->dialogs(), c.dialogs);
    EXPECT_EQ(storedNow(), c.storedAfter);
    for (int i = 0; i < 50 && c.backendClosed && backend_->closed().isEmpty(); ++i)
        test::spinFor(20ms);
    EXPECT_EQ(!backend_->closed().isEmpty(), c.backendClosed);
}

using Setup = test::StubPortalBackend::Setup;
const Setup kTakes { 0u, 0u };
const Setup kDenies { 0u, 2u };

INSTANTIATE_TEST_SUITE_P(Desktops, RealPortal,
    ::testing::Values(
        FrontendCase { "allowedInTheDialog", false, {}, true, kTakes, Kind::taken, 1, QStringLiteral("yes") },
        FrontendCase { "allowedBefore", false, QStringLiteral("yes"), true, kTakes, Kind::taken, 0,
            QStringLiteral("yes") },
        FrontendCase {
            "deniedInTheDialog", false, {}, true, kDenies, Kind::refusedNow, 1, QStringLiteral("no") },
        FrontendCase { "storedDenial", false, QStringLiteral("no"), true, kTakes, Kind::refusedEarlier, 0,
            QStringLiteral("no") },
        // Choosing an area is consent: no dialog, whatever is stored.
        FrontendCase { "areaDespiteAStoredDenial", true, QStringLiteral("no"), true, kTakes, Kind::taken, 0,
            QStringLiteral("no") },
        FrontendCase { "cancelledInTheBackend", true, {}, true, Setup { 1u, 0u }, Kind::cancelled, 0,
            QStringLiteral("(none)") },
        FrontendCase { "backendEndsOtherwise", false, QStringLiteral("yes"), true, Setup { 2u, 0u },
            Kind::notTaken, 0, QStringLiteral("yes") },
        // KDE's backend answers 1 where it cannot save the picture: no dialog was shown, so no cancel.
        FrontendCase { "backendFailsWithoutADialog", false, QStringLiteral("yes"), true, Setup { 1u, 0u },
            Kind::failedWithoutDialog, 0, QStringLiteral("yes") },
        // Dismissing the permission dialog reaches the program as the portal's 2, never as a 1.
        FrontendCase { "permissionDialogDismissed", false, {}, true, Setup { 0u, 1u }, Kind::refusedNow, 1,
            QStringLiteral("no") },
        // sway with xdg-desktop-portal-wlr: a Screenshot backend, no Access one.
        FrontendCase {
            "noAccessBackend", false, {}, false, kTakes, Kind::unavailable, 0, QStringLiteral("(none)") },
        FrontendCase { "dialogNeverAnswered", false, {}, true, Setup { 0u, std::nullopt }, Kind::noAnswer, 1,
            QStringLiteral("(none)") },
        FrontendCase { "backendNeverAnswers", true, {}, true, Setup { std::nullopt, 0u }, Kind::noAnswer, 0,
            QStringLiteral("(none)"), true }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary
