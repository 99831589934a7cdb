// The screenshot portal's situations against a fake portal (and a real permission store) on a session bus
// of the test's own: what the capture gives, the text the panel shows, and what the log says.
#include "FakeDesktopPortal.h"
#include "PortalTestSupport.h"

#include "ScreenshotOCR/PortalPermissionStore.h"
#include "ScreenshotOCR/Screenshot.h"
#include "ScreenshotOCR/ScreenshotPortal.h"

#include "support/PrivateSessionBus.h"
#include "support/RunUntilDone.h"
#include "support/StderrCapture.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::FakeDesktopPortal;
using Behaviour = FakeDesktopPortal::Behaviour;
using Permissions = FakeDesktopPortal::Permissions;

using test::portalLines;
using test::shortPortalTiming;

struct Situation {
    const char* name;
    bool interactive;
    FakeDesktopPortal::Setup setup;
    enum class Outcome { image, nothing, error } outcome;
    QString text; // what the panel shows: the error's message; "%folder" is the pictures folder
    QStringList log;
    bool closesTheRequest = false;
    bool picturesFolder = true; // whether the pictures folder exists
};

void PrintTo(const Situation& situation, std::ostream* out)
{
    *out << situation.name;
}

const QString kLookup = QStringLiteral("PermissionStore.Lookup screenshot/screenshot");
const Permissions kAllowed { { QString(), { QStringLiteral("yes") } } };
const Permissions kRefused { { QString(), { QStringLiteral("no") } } };
const QString kForget = QStringLiteral(
    "gdbus call -e -d org.freedesktop.impl.portal.PermissionStore -o "
    "/org/freedesktop/impl/portal/PermissionStore "
    "-m org.freedesktop.impl.portal.PermissionStore.DeletePermission screenshot screenshot ''");
const QString kNotTaken = QStringLiteral("The desktop did not take the screenshot. Try again.");
const QString kFailedWithoutDialog = QStringLiteral("Screenshot response 1 to the non-interactive request "
                                                   "/org/freedesktop/portal/desktop/request/… (failed: it "
                                                   "showed no dialog to cancel)");
const QString kNoService
    = QStringLiteral("This desktop offers no screenshot service, so screenshots cannot be taken here.");
const QString kNoStore = QStringLiteral(" failed: org.freedesktop.DBus.Error.ServiceUnknown: The name "
                                        "org.freedesktop.impl.portal.PermissionStore was "
                                        "not provided by any .service files");

FakeDesktopPortal::Setup answering(uint response, std::optional<Permissions> store = Permissions {})
{
    FakeDesktopPortal::Setup setup;
    setup.response = response;
    setup.store = std::move(store);
    return setup;
}

FakeDesktopPortal::Setup dialog(std::optional<Permissions> store, bool allows)
{
    FakeDesktopPortal::Setup setup;
    setup.behaviour = Behaviour::permissionDialog;
    setup.store = std::move(store);
    setup.dialogAllows = allows;
    return setup;
}

FakeDesktopPortal::Setup behaving(Behaviour behaviour, std::optional<Permissions> store = Permissions {})
{
    FakeDesktopPortal::Setup setup;
    setup.behaviour = behaviour;
    setup.store = std::move(store);
    return setup;
}

FakeDesktopPortal::Setup failingWith(const char* errorName)
{
    FakeDesktopPortal::Setup setup;
    setup.behaviour = Behaviour::errorReply;
    setup.errorName = QString::fromLatin1(errorName);
    setup.store = kAllowed;
    return setup;
}

FakeDesktopPortal::Setup withoutImage()
{
    FakeDesktopPortal::Setup setup = answering(0, kAllowed);
    setup.withImage = false;
    return setup;
}

FakeDesktopPortal::Setup noPortal()
{
    FakeDesktopPortal::Setup setup;
    setup.portalOnBus = false;
    setup.store = std::nullopt;
    return setup;
}

QString call(bool interactive, const char* bound)
{
    return QStringLiteral("Screenshot call (interactive=%1), waiting up to %2")
        .arg(interactive ? QStringLiteral("true") : QStringLiteral("false"), QString::fromLatin1(bound));
}

// Every situation runs the program's own capture (full screen or area) through the session bus.
class PortalSituations : public ::testing::TestWithParam<Situation> {
protected:
    static void SetUpTestSuite()
    {
        bus_ = new test::PrivateSessionBus;
        busFailure_ = new QString(bus_->start());
        // Before the process's first use of its session bus: it keeps the one it connects to first.
        savedBus_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        savedSession_ = qgetenv("XDG_SESSION_TYPE");
        savedConfig_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().toUtf8());
        qputenv("XDG_SESSION_TYPE", "wayland");
    }
    static void TearDownTestSuite()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus_);
        qputenv("XDG_SESSION_TYPE", savedSession_);
        qputenv("XDG_CONFIG_HOME", savedConfig_);
        delete bus_;
        delete busFailure_;
    }

    void SetUp() override
    {
        ASSERT_TRUE(busFailure_->isEmpty()) << busFailure_->toStdString();
        ASSERT_TRUE(ScreenshotPortal::isNeeded());
        ASSERT_TRUE(test::writePortalImage(dir_.filePath(QStringLiteral("shot.png"))));
        // The pictures folder is the test's own, there or not as the situation says, whatever the machine's.
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("config"))));
        QFile dirs(path(QStringLiteral("config/user-dirs.dirs")));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_PICTURES_DIR=\"" + pictures().toUtf8() + "\"\n");
        dirs.close();
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toUtf8());
        if (GetParam().picturesFolder) {
            ASSERT_TRUE(QDir().mkpath(pictures()));
        }
        ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), pictures());
    }

    QString pictures() const { return path(QStringLiteral("Pictures")); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    static QCoro::Task<std::optional<Screenshot>> capture(bool interactive, ScreenshotTiming timing)
    {
        if (interactive)
            return Screenshot::captureRegion(timing);
        return Screenshot::captureFullScreen(timing);
    }

    QTemporaryDir dir_;
    static inline test::PrivateSessionBus* bus_ = nullptr;
    static inline QString* busFailure_ = nullptr;
    static inline QByteArray savedBus_;
    static inline QByteArray savedSession_;
    static inline QByteArray savedConfig_;
};

TEST_P(PortalSituations, TheCaptureTheTextAndTheLogTellWhatTheDesktopAnswered)
{
    const Situation& c = GetParam();
    FakeDesktopPortal portal(bus_->address(), path(QStringLiteral("shot.png")));
    const QString started = portal.start(c.setup);
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();

    test::StderrCapture log(path(QStringLiteral("log.txt")));
    std::optional<Screenshot> shot;
    std::optional<ScreenshotError> error;
    try {
        const auto done = test::runUntilDone(capture(c.interactive, shortPortalTiming()), 10s);
        ASSERT_TRUE(done);
        shot = *done;
    } catch (const ScreenshotError& e) {
        error = e;
    }
    const QStringList lines = portalLines(log.lines());
    auto withFolder = [this](QString text) { return text.replace(QLatin1String("%folder"), pictures()); };
    QStringList expectedLog;
    for (const QString& line : c.log)
        expectedLog << withFolder(line);

    switch (c.outcome) {
    case Situation::Outcome::image:
        ASSERT_TRUE(shot);
        EXPECT_EQ(QImage::fromData(shot->jpeg).size(), QSize(64, 48));
        EXPECT_EQ(
            shot->name, c.interactive ? QStringLiteral("Selected area") : QStringLiteral("Full screen"));
        EXPECT_FALSE(error);
        break;
    case Situation::Outcome::nothing:
        EXPECT_FALSE(shot);
        EXPECT_FALSE(error) << error->what();
        break;
    case Situation::Outcome::error:
        EXPECT_FALSE(shot);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), withFolder(c.text));
        EXPECT_EQ(QString::fromUtf8(error->what()), withFolder(c.text));
        break;
    }
    EXPECT_EQ(lines, expectedLog);
    if (c.setup.portalOnBus && c.setup.behaviour != Behaviour::noScreenshotInterface) {
        ASSERT_EQ(portal.calls().size(), 1);
        EXPECT_EQ(portal.calls().first().value(QStringLiteral("interactive")).toBool(), c.interactive);
        EXPECT_TRUE(portal.calls().first().value(QStringLiteral("modal")).toBool());
    }
    // The close goes out as the capture ends; the fake sees it a moment later.
    const qsizetype closes = c.closesTheRequest ? 1 : 0;
    for (int i = 0; i < 100 && portal.closed().size() < closes; ++i)
        test::spinFor(20ms);
    test::spinFor(20ms);
    EXPECT_EQ(portal.closed().size(), closes);
}

INSTANTIATE_TEST_SUITE_P(Table, PortalSituations,
    ::testing::Values(Situation { "allowed", false, dialog(kAllowed, true), Situation::Outcome::image, {},
                          { kLookup, kLookup + QStringLiteral(": \"\" yes"), call(false, "1 s"),
                              QStringLiteral("Screenshot response 0 (taken)") } },
        Situation { "allowedInTheDialog", false, dialog(Permissions {}, true), Situation::Outcome::image, {},
            { kLookup, kLookup + QStringLiteral(": no entry"), call(false, "1200 ms"),
                QStringLiteral("Screenshot response 0 (taken)") } },
        Situation { "deniedInTheDialog", false, dialog(Permissions {}, false), Situation::Outcome::error,
            QStringLiteral(
                "Screenshots were refused in the desktop's dialog, and it keeps that answer. To be "
                "asked again, run:\n")
                + kForget,
            { kLookup, kLookup + QStringLiteral(": no entry"), call(false, "1200 ms"), kLookup,
                kLookup + QStringLiteral(": \"\" no"),
                QStringLiteral(
                    "Screenshot response 2 (refused in the permission dialog, now stored for \"\")") } },
        Situation { "storedDenial", false, dialog(kRefused, true), Situation::Outcome::error,
            QStringLiteral(
                "The desktop refused screenshots for this program earlier. To be asked again, run:\n")
                + kForget,
            { kLookup, kLookup + QStringLiteral(": \"\" no"), call(false, "1 s"),
                QStringLiteral("Screenshot response 2 (refused: the answer stored for \"\" is no)") } },
        Situation { "cancelledArea", true, answering(1), Situation::Outcome::nothing, {},
            { call(true, "1500 ms"), QStringLiteral("Screenshot response 1 (cancelled by the user)") } },
        // KDE's portal shows a full-screen request no dialog, and answers 1 where it cannot save the picture.
        Situation { "fullScreenFailedWithoutADialog", false, answering(1, kAllowed), Situation::Outcome::error,
            QStringLiteral(
                "The desktop did not take the screenshot: its screenshot service reported a failure."),
            { kLookup, kLookup + QStringLiteral(": \"\" yes"), call(false, "1 s"), kFailedWithoutDialog } },
        Situation { "fullScreenFailedWithoutThePicturesFolder", false, answering(1, kAllowed),
            Situation::Outcome::error,
            QStringLiteral("The desktop did not take the screenshot, perhaps because the folder %folder does "
                           "not exist."),
            { kLookup, kLookup + QStringLiteral(": \"\" yes"), call(false, "1 s"), kFailedWithoutDialog,
                QStringLiteral("the pictures folder %folder does not exist") },
            false, false },
        // The same answer where the request could show a dialog: the user's cancel, whatever the folder.
        Situation { "cancelledAreaWithoutThePicturesFolder", true, answering(1), Situation::Outcome::nothing, {},
            { call(true, "1500 ms"), QStringLiteral("Screenshot response 1 (cancelled by the user)") }, false,
            false },
        // sway's backend without its area helper: 2 at once, and nobody refused anything.
        Situation { "areaEndedOtherwise", true, answering(2), Situation::Outcome::error, kNotTaken,
            { call(true, "1500 ms"),
                QStringLiteral("Screenshot response 2 (not taken, no refusal stored)") } },
        Situation { "fullScreenEndedOtherwise", false, answering(2, kAllowed), Situation::Outcome::error,
            kNotTaken,
            { kLookup, kLookup + QStringLiteral(": \"\" yes"), call(false, "1 s"), kLookup,
                kLookup + QStringLiteral(": \"\" yes"),
                QStringLiteral("Screenshot response 2 (not taken, no refusal stored)") } },
        Situation { "takenWithoutAnImage", false, withoutImage(), Situation::Outcome::error, kNotTaken,
            { kLookup, kLookup + QStringLiteral(": \"\" yes"), call(false, "1 s"),
                QStringLiteral("Screenshot response 0 without an image") } },
        Situation { "noScreenshotInterface", true, behaving(Behaviour::noScreenshotInterface),
            Situation::Outcome::error, kNoService,
            { call(true, "1500 ms"),
                QStringLiteral(
                    "Screenshot call failed: org.freedesktop.DBus.Error.UnknownMethod: No such interface "
                    "\u201corg.freedesktop.portal.Screenshot\u201d on object at path "
                    "/org/freedesktop/portal/desktop (no screenshot service)") } },
        Situation { "noPortal", false, noPortal(), Situation::Outcome::error, kNoService,
            { kLookup, kLookup + kNoStore, call(false, "1200 ms"),
                QStringLiteral("Screenshot call failed: org.freedesktop.DBus.Error.ServiceUnknown: The name "
                               "org.freedesktop.portal.Desktop was not provided by any .service files (no "
                               "screenshot service)") } },
        // GNOME's permission dialog, left alone, closes itself and the portal never answers.
        Situation { "noAnswer", false, behaving(Behaviour::neverRespond, Permissions {}),
            Situation::Outcome::error,
            QStringLiteral("The desktop did not answer the screenshot request in time. Try again."),
            { kLookup, kLookup + QStringLiteral(": no entry"), call(false, "1200 ms"),
                QStringLiteral(
                    "Screenshot: no Response within 1200 ms; closing /org/freedesktop/portal/desktop/"
                    "request/…") },
            true },
        Situation { "noReplyToTheCall", true, behaving(Behaviour::neverReply), Situation::Outcome::error,
            QStringLiteral("The desktop did not answer the screenshot request in time. Try again."),
            { call(true, "1500 ms"),
                QStringLiteral("Screenshot: no reply to the call within 1500 ms; closing "
                               "/org/freedesktop/portal/desktop/request/…") },
            true },
        Situation { "limitsExceeded", false, failingWith("org.freedesktop.DBus.Error.LimitsExceeded"),
            Situation::Outcome::error, kNotTaken,
            { kLookup, kLookup + QStringLiteral(": \"\" yes"), call(false, "1 s"),
                QStringLiteral(
                    "Screenshot call failed: org.freedesktop.DBus.Error.LimitsExceeded: fake error") } },
        Situation { "notAllowed", false, failingWith("org.freedesktop.portal.Error.NotAllowed"),
            Situation::Outcome::error,
            QStringLiteral("The desktop does not allow this program to take screenshots."),
            { kLookup, kLookup + QStringLiteral(": \"\" yes"), call(false, "1 s"),
                QStringLiteral("Screenshot call failed: org.freedesktop.portal.Error.NotAllowed: fake error "
                               "(not allowed)") } },
        Situation { "answerBeforeTheReply", true, behaving(Behaviour::answerBeforeReply),
            Situation::Outcome::image, {},
            { call(true, "1500 ms"), QStringLiteral("Screenshot response 0 (taken)") } },
        Situation { "portalThatIgnoresTheToken", true, behaving(Behaviour::ignoreToken),
            Situation::Outcome::image, {},
            { call(true, "1500 ms"), QStringLiteral("Screenshot response 0 (taken)") } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenshotPortalBus, WithoutASessionBusThereIsNoScreenshotService)
{
    const QTemporaryDir dir;
    const QDBusConnection none
        = QDBusConnection::connectToBus(QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")),
            QStringLiteral("tessary-no-bus"));
    ASSERT_FALSE(none.isConnected());
    test::StderrCapture log(dir.filePath(QStringLiteral("log.txt")));
    const auto result = test::runUntilDone(ScreenshotPortal::screenshot(none, false, shortPortalTiming()));
    const QStringList lines = portalLines(log.lines());
    QDBusConnection::disconnectFromBus(QStringLiteral("tessary-no-bus"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, ScreenshotPortal::Result::Kind::unavailable);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QLatin1String("no session bus: "))) << lines.first().toStdString();
}

TEST(ScreenshotPortalBus, AnAppUnitAddsTheDesktopEntrysIDToTheCandidates)
{
    using PortalPermissionStore::screenshotAppIDs;
    const QString id = QStringLiteral("interview-tessary");
    EXPECT_EQ(screenshotAppIDs(QStringLiteral("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                              "app-gnome-interview\\x2dtessary-4242.scope\n"),
                  id),
        (QStringList { QString(), id }));
    EXPECT_EQ(screenshotAppIDs(
                  QStringLiteral("1:name=systemd:/user.slice/app-interview\\x2dtessary@1.service\n"), id),
        (QStringList { QString(), id }));
    // A terminal's scope, a session's, none at all.
    EXPECT_EQ(screenshotAppIDs(
                  QStringLiteral("0::/user.slice/user@1000.service/app.slice/vte-spawn-1.scope\n"), id),
        QStringList { QString() });
    EXPECT_EQ(screenshotAppIDs(QStringLiteral("0::/user.slice/user-1000.slice/session-2.scope\n"), id),
        QStringList { QString() });
    EXPECT_EQ(screenshotAppIDs(QStringLiteral("0::/\n"), id), QStringList { QString() });
    EXPECT_EQ(screenshotAppIDs(QStringLiteral("0::/app.slice/app-x-1.scope\n"), QString()),
        QStringList { QString() });
}

TEST(ScreenshotPortalBus, OnlyAnAnswerForEveryCandidateSparesTheDialog)
{
    using namespace PortalPermissionStore;
    const QStringList both { QString(), QStringLiteral("interview-tessary") };
    const Permissions onlyEmpty { { QString(), { QStringLiteral("yes") } } };
    EXPECT_TRUE(answeredForAll(onlyEmpty, { QString() }));
    EXPECT_FALSE(answeredForAll(onlyEmpty, both));
    EXPECT_FALSE(answeredForAll({}, { QString() }));
    EXPECT_EQ(refusingApp(onlyEmpty, both), std::nullopt);
    const Permissions refusedByID { { QString(), { QStringLiteral("yes") } },
        { both[1], { QStringLiteral("no") } } };
    EXPECT_TRUE(answeredForAll(refusedByID, both));
    EXPECT_EQ(refusingApp(refusedByID, both), both[1]);
}

// The real store: what the lookup reads from it, and the text's command, run as the user would, clears
// the stored refusal so that the desktop asks again.
TEST(ScreenshotPortalBus, TheRealStoresRefusalIsReadAndTheTextsCommandClearsIt)
{
    const QString store = QStringLiteral("/usr/libexec/xdg-permission-store");
    ASSERT_TRUE(QFileInfo(store).isExecutable())
        << "xdg-permission-store is missing (scripts/bootstrap test installs "
           "xdg-desktop-portal)";
    test::PrivateSessionBus bus;
    const QString started = bus.start();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    QProcessEnvironment env;
    env.insert(QStringLiteral("XDG_DATA_HOME"), bus.filePath(QStringLiteral("data")));
    ASSERT_EQ(bus.launch(store, { QStringLiteral("--replace") }, env), QString());
    const QDBusConnection connection
        = QDBusConnection::connectToBus(bus.address(), QStringLiteral("tessary-real-store"));
    ASSERT_TRUE(connection.isConnected());

    auto lookup = [&] {
        return test::runUntilDone(PortalPermissionStore::lookup(
            connection, QStringLiteral("screenshot"), QStringLiteral("screenshot"), 5s));
    };
    // The store may take a moment to claim its name.
    std::optional<std::optional<Permissions>> before;
    for (int i = 0; i < 50 && !(before && *before); ++i) {
        before = lookup();
        if (!(before && *before))
            test::spinFor(100ms);
    }
    ASSERT_TRUE(before && *before);
    EXPECT_TRUE((*before)->isEmpty());

    for (const auto& [app, answer] : { std::pair { QString(), QStringLiteral("no") },
             std::pair { QStringLiteral("interview-tessary"), QStringLiteral("yes") } }) {
        ASSERT_TRUE(test::storeScreenshotAnswer(connection, app, answer));
    }
    const auto refused = lookup();
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ(**refused,
        (Permissions { { QString(), { QStringLiteral("no") } },
            { QStringLiteral("interview-tessary"), { QStringLiteral("yes") } } }));
    EXPECT_EQ(PortalPermissionStore::refusingApp(**refused, { QString() }), QString());

    QProcess shell;
    QProcessEnvironment shellEnv = QProcessEnvironment::systemEnvironment();
    shellEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    shell.setProcessEnvironment(shellEnv);
    shell.start(
        QStringLiteral("/bin/sh"), { QStringLiteral("-c"), PortalPermissionStore::forgetCommand(QString()) });
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();

    const auto cleared = lookup();
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_EQ(
        **cleared, (Permissions { { QStringLiteral("interview-tessary"), { QStringLiteral("yes") } } }));
    QDBusConnection::disconnectFromBus(QStringLiteral("tessary-real-store"));
}

TEST(ScreenshotPortalBus, TheForgetCommandQuotesAnIDThatIsNotPlain)
{
    EXPECT_TRUE(PortalPermissionStore::forgetCommand(QStringLiteral("org.example.App"))
                    .endsWith(QLatin1String(" screenshot screenshot org.example.App")));
    EXPECT_TRUE(PortalPermissionStore::forgetCommand(QStringLiteral("a'b; rm"))
                    .endsWith(QLatin1String(" screenshot screenshot 'a'\\''b; rm'")));
}

} // namespace
} // namespace tessary
