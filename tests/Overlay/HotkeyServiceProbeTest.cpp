// Which service the session's hotkeys go to: the choice from what the session offers, the desktop's kind
// for the settings page, and the questions asked of a session bus with fake services on it.
#include "DesktopHotkeysBus.h"
#include "FakeGlobalShortcutsPortal.h"
#include "FakeKGlobalAccel.h"

#include "Overlay/HotkeyServiceProbe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Environment = HotkeyServiceProbe::Environment;
using Answers = HotkeyServiceProbe::BusAnswers;
using Service = HotkeyService;

// One row of the table. The answers hold, in order, the version of the portal's shortcuts (empty
// when there are none), whether KGlobalAccel runs, and whether it could be started; hasX says that
// an X server is there for the grabs.
struct Choice {
    const char* name;
    QString desktop;
    Answers answers;
    bool hasX;
    Service service;
    // Last and with a default, so a row names it only when a missing entry is what it tests.
    bool hasEntry = true; // the program's desktop entry is installed
};

// GoogleTest finds this through the parameter's namespace and prints the row's name on failure;
// without it the struct would be dumped as raw bytes.
void PrintTo(const Choice& c, std::ostream* out)
{
    *out << c.name;
}

class HotkeyServiceChoiceTest : public ::testing::TestWithParam<Choice> { };

// The choice is made from values alone, with no bus involved. The environment's backend list stays
// empty here, which leaves the portal's own answer to count, so the rows differ only in desktop,
// answers, X and entry.
TEST_P(HotkeyServiceChoiceTest, thePreferredServiceTheSessionOffersIsChosen)
{
    const Choice& c = GetParam();
    Environment environment;
    environment.currentDesktop = c.desktop;
    EXPECT_EQ(HotkeyServiceProbe::choose(environment, c.answers, c.hasX, c.hasEntry), c.service);
}

// KGlobalAccel counts anywhere once it runs, but one that could merely be started counts on KDE
// only: the answers { {}, false, true } give kGlobalAccel for "KDE" and x11Grabs for
// "ubuntu:GNOME". Without an X server the last resort is gone too and the result is none. The
// lambda at the end turns the row's name into the test's name, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, HotkeyServiceChoiceTest,
    ::testing::Values(Choice { "portalFirst", "GNOME", { 1u, true, false }, true, Service::globalShortcutsPortal },
        // Plasma's portal binds none of the keys asked for: KGlobalAccel first on KDE, the portal without it.
        Choice { "kglobalaccelBeforeThePortalOnKde", "KDE", { 1u, true, false }, true, Service::kGlobalAccel },
        Choice { "kglobalaccelStartedBeforeThePortalOnKde", "KDE", { 1u, false, true }, true,
            Service::kGlobalAccel },
        Choice { "portalOnKdeWithoutKGlobalAccel", "KDE", { 1u, false, false }, true, Service::globalShortcutsPortal },
        Choice { "kglobalaccelRunning", "GNOME", { {}, true, false }, true, Service::kGlobalAccel },
        Choice { "kglobalaccelStartedOnKde", "KDE", { {}, false, true }, true, Service::kGlobalAccel },
        Choice { "kglobalaccelInstalledElsewhere", "ubuntu:GNOME", { {}, false, true }, true, Service::x11Grabs },
        Choice { "onlyX", "", {}, true, Service::x11Grabs },
        // GNOME's portal takes a program only by its installed entry: without one, the grabs.
        Choice { "gnomeWithoutTheInstalledEntry", "ubuntu:GNOME", { 1u, false, false }, true, Service::x11Grabs,
            false },
        Choice { "gnomeWithoutTheEntryNorX", "GNOME", { 1u, false, false }, false, Service::none, false },
        Choice { "gnomeWithoutTheEntryKGlobalAccelRunning", "GNOME", { 1u, true, false }, true,
            Service::kGlobalAccel, false },
        Choice { "otherPortalsWithoutTheEntry", "Hyprland", { 1u, false, false }, true,
            Service::globalShortcutsPortal, false },
        Choice { "nothing", "sway", {}, false, Service::none }),
    [](const auto& info) { return std::string(info.param.name); });

// What the settings page then says the hotkeys need: only where GNOME's portal was passed over for the entry.
TEST(PortalWantsInstalledEntry, onlyWhereGnomesPortalWouldServeAndTheEntryIsMissing)
{
    // Each later check changes one thing from this first one: the entry is installed, the portal
    // did not answer, or the desktop is another. Any one of them is enough to make the answer
    // false. "ubuntu:GNOME" also shows that GNOME may be one name in a colon-separated list.
    Environment gnome;
    gnome.currentDesktop = QStringLiteral("ubuntu:GNOME");
    EXPECT_TRUE(HotkeyServiceProbe::portalWantsInstalledEntry(gnome, { 1u, false, false }, false));
    EXPECT_FALSE(HotkeyServiceProbe::portalWantsInstalledEntry(gnome, { 1u, false, false }, true));
    EXPECT_FALSE(HotkeyServiceProbe::portalWantsInstalledEntry(gnome, { {}, false, false }, false));
    Environment sway;
    sway.currentDesktop = QStringLiteral("sway");
    EXPECT_FALSE(HotkeyServiceProbe::portalWantsInstalledEntry(sway, { 1u, false, false }, false));
}

// Debian 12's backends: GNOME's has no GlobalShortcuts, KDE's has it for KDE only.
const HotkeyServiceProbe::PortalBackend gnomeBackend { { "org.freedesktop.impl.portal.Screenshot" }, { "gnome" } };
// The interfaces come first, then the desktops it is for. The bus name is left out, as the choice
// needs only these two.
const HotkeyServiceProbe::PortalBackend kdeBackend {
    { "org.freedesktop.impl.portal.Screenshot", "org.freedesktop.impl.portal.GlobalShortcuts" }, { "KDE" }
};

// One row for a portal that answered: the backends installed beside it and the service that must
// follow for this desktop.
struct Backends {
    const char* name;
    QString desktop;
    QList<HotkeyServiceProbe::PortalBackend> backends;
    Service service;
};

void PrintTo(const Backends& c, std::ostream* out)
{
    *out << c.name;
}

class PortalBackendChoiceTest : public ::testing::TestWithParam<Backends> { };

// The portal answers with its GlobalShortcuts in each case; whether it is used depends on whose backend has it.
TEST_P(PortalBackendChoiceTest, thePortalCountsWhereABackendOfThisDesktopHasItsShortcuts)
{
    const Backends& c = GetParam();
    Environment environment;
    environment.currentDesktop = c.desktop;
    environment.portalBackends = c.backends;
    // KGlobalAccel is absent while X and the entry are there, so only two results are possible:
    // the portal when a backend counts, the grabs when none does.
    EXPECT_EQ(HotkeyServiceProbe::choose(environment, { 1u, false, false }, true, true), c.service);
}

// One backend must meet both conditions. In the first row GNOME's backend fits the desktop but
// lacks the interface, and KDE's has the interface but not the desktop, so the grabs are chosen.
// The second row matches "gnome" to the "GNOME" of "ubuntu:GNOME", so case does not matter. An
// empty desktop list means any desktop, and an empty backend list means nothing is known, which
// leaves the portal in use.
INSTANTIATE_TEST_SUITE_P(Table, PortalBackendChoiceTest,
    ::testing::Values(Backends { "onlyAnotherDesktops", "GNOME", { gnomeBackend, kdeBackend }, Service::x11Grabs },
        Backends { "thisDesktopsAmongOthers", "ubuntu:GNOME",
            { kdeBackend, { { "org.freedesktop.impl.portal.GlobalShortcuts" }, { "gnome" } } },
            Service::globalShortcutsPortal },
        Backends { "forAnyDesktop", "sway", { { { "org.freedesktop.impl.portal.GlobalShortcuts" }, {} } },
            Service::globalShortcutsPortal },
        Backends { "noneKnown", "Hyprland", {}, Service::globalShortcutsPortal }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstalledPortalBackends, theFirstFolderOfTheDataDirsHidesALaterFileOfTheSameName)
{
    QTemporaryDir first;
    QTemporaryDir second;
    // The ASSERT inside leaves only this lambda, not the test. The file is closed when the lambda
    // ends, so its text is on disk before the probe reads it.
    const auto write = [](const QTemporaryDir& dir, const char* name, const QByteArray& text) {
        QDir().mkpath(dir.filePath(QStringLiteral("xdg-desktop-portal/portals")));
        QFile file(dir.filePath(QStringLiteral("xdg-desktop-portal/portals/") + QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write(first, "kde.portal",
        "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.kde\n"
        "Interfaces=org.freedesktop.impl.portal.Access;org.freedesktop.impl.portal.GlobalShortcuts\nUseIn=KDE\n");
    // Same file name with another interface: if the second folder were read for it as well, Print
    // would turn up in the result.
    write(second, "kde.portal", "[portal]\nInterfaces=org.freedesktop.impl.portal.Print\n");
    // Three details of the format at once: the UseIn under [other] must not count, the semicolon
    // at the end must not add an empty item, and a file with no DBusName gives an empty name.
    write(second, "gnome.portal",
        "[other]\nUseIn=KDE\n[portal]\nInterfaces=org.freedesktop.impl.portal.Screenshot;\nUseIn=gnome;\n");
    const QList<HotkeyServiceProbe::PortalBackend> expected {
        { { "org.freedesktop.impl.portal.Access", "org.freedesktop.impl.portal.GlobalShortcuts" }, { "KDE" },
            "org.freedesktop.impl.portal.desktop.kde" },
        { { "org.freedesktop.impl.portal.Screenshot" }, { "gnome" } },
    };
    // The folders go in as one colon-separated string, and their order decides which kde.portal
    // wins.
    QList<HotkeyServiceProbe::PortalBackend> read
        = HotkeyServiceProbe::installedPortalBackends(first.path() + u':' + second.path());
    // The order of the files within the result is not part of the test, so it is fixed here by the
    // number of interfaces: two for KDE's, one for GNOME's. The two counts must stay different for
    // the comparison below to hold.
    std::sort(read.begin(), read.end(),
        [](const auto& a, const auto& b) { return a.interfaces.size() > b.interfaces.size(); });
    EXPECT_EQ(read, expected);
}

// The backends a portal's lost sessions are closed at: those with the shortcuts for this desktop or for any.
TEST(ShortcutsBackendNames, theNamesOfTheBackendsThatServeThisDesktopsShortcuts)
{
    const HotkeyServiceProbe::PortalBackend gnome48 { { "org.freedesktop.impl.portal.GlobalShortcuts" }, { "gnome" },
        "org.freedesktop.impl.portal.desktop.gnome" };
    // The shared KDE backend again, now with a bus name, since the names are what this test
    // compares.
    const HotkeyServiceProbe::PortalBackend kde { kdeBackend.interfaces, kdeBackend.useIn,
        "org.freedesktop.impl.portal.desktop.kde" };
    const HotkeyServiceProbe::PortalBackend anyDesktop { { "org.freedesktop.impl.portal.GlobalShortcuts" }, {},
        "org.freedesktop.impl.portal.desktop.any" };
    // It is for any desktop but has no GlobalShortcuts, so its name must be missing from both
    // results below.
    const HotkeyServiceProbe::PortalBackend screenshotsOnly { { "org.freedesktop.impl.portal.Screenshot" }, {},
        "org.freedesktop.impl.portal.desktop.shots" };
    Environment environment;
    environment.currentDesktop = QStringLiteral("ubuntu:GNOME");
    // The results keep this order: for GNOME the third and fourth names, with the first dropped
    // for its desktop and the second for its interface.
    environment.portalBackends = { kde, screenshotsOnly, gnome48, anyDesktop };
    EXPECT_EQ(HotkeyServiceProbe::shortcutsBackendNames(environment),
        (QStringList { "org.freedesktop.impl.portal.desktop.gnome", "org.freedesktop.impl.portal.desktop.any" }));
    // Only the desktop changes. KDE's name takes the place of GNOME's, while the backend for any
    // desktop stays in both lists.
    environment.currentDesktop = QStringLiteral("KDE");
    EXPECT_EQ(HotkeyServiceProbe::shortcutsBackendNames(environment),
        (QStringList { "org.freedesktop.impl.portal.desktop.kde", "org.freedesktop.impl.portal.desktop.any" }));
}

// One row for the log: the backends and the entry decide whether the portal is passed over and
// why, and the whole line is compared, so a change of wording must be made here too.
struct ChoiceLine {
    const char* name;
    QString desktop;
    QList<HotkeyServiceProbe::PortalBackend> backends;
    bool hasEntry;
    QString line;
};

void PrintTo(const ChoiceLine& c, std::ostream* out)
{
    *out << c.name;
}

class ChoiceLineTest : public ::testing::TestWithParam<ChoiceLine> { };

// The portal answered: where the grabs took its place on Wayland, the log says why it was passed over.
TEST_P(ChoiceLineTest, theLogNamesWhyThePortalWasPassedOver)
{
    const ChoiceLine& c = GetParam();
    Environment environment;
    environment.currentDesktop = c.desktop;
    environment.sessionType = QStringLiteral("wayland");
    environment.portalBackends = c.backends;
    const Answers answers { 1u, false, false };
    // The service and the reason are worked out by two separate calls from the same environment,
    // answers and entry, and both go into the line. Feeding them different values could give a
    // line whose reason does not fit its service.
    const Service service = HotkeyServiceProbe::choose(environment, answers, true, c.hasEntry);
    const auto passedOver = HotkeyServiceProbe::portalPassedOver(environment, answers, c.hasEntry);
    EXPECT_EQ(HotkeyServiceProbe::choiceLine(service, answers, environment, passedOver), c.line);
}

// With no backends known, the missing entry alone causes the first line. In the second the entry
// is there, so the backends are the reason. In the third the portal is used: the line carries the
// version from the answers, 1, and no remark about window focus.
INSTANTIATE_TEST_SUITE_P(Table, ChoiceLineTest,
    ::testing::Values(ChoiceLine { "noInstalledEntry", "GNOME", {}, false,
                          QStringLiteral("[hotkeys] global hotkeys through X11 key grabs: the GlobalShortcuts portal "
                                         "is passed over, no installed entry (org.tessary.InterviewTessary.desktop) "
                                         "names the program, so they work only while an X11 window has focus") },
        ChoiceLine { "onlyAnotherDesktopsBackend", "GNOME", { gnomeBackend, kdeBackend }, true,
            QStringLiteral("[hotkeys] global hotkeys through X11 key grabs: the GlobalShortcuts portal is passed "
                           "over, only another desktop's backend has its shortcuts, so they work only while an X11 "
                           "window has focus") },
        ChoiceLine { "chosen", "GNOME", {}, true,
            QStringLiteral("[hotkeys] global hotkeys through the GlobalShortcuts portal (version 1)") }),
    [](const auto& info) { return std::string(info.param.name); });

// A set of session variables and what must be read from them. The three flags of the expected kind
// are true, in order, for a Wayland session, for GNOME and for sway.
struct Kind {
    const char* name;
    Environment environment;
    HotkeyDesktopKind kind;
};

void PrintTo(const Kind& c, std::ostream* out)
{
    *out << c.name;
}

class HotkeyDesktopKindTest : public ::testing::TestWithParam<Kind> { };

TEST_P(HotkeyDesktopKindTest, theSessionsVariablesTellTheKindOfDesktop)
{
    const Kind& c = GetParam();
    // The service is passed in from the expected value and not chosen here, so what the comparison
    // really tests is the flags and the desktop's name.
    EXPECT_EQ(HotkeyServiceProbe::describe(c.environment, c.kind.service), c.kind);
}

// Variables may be missing: "swayBySocket" has neither a desktop nor a session type, yet
// "wayland-1" marks it as Wayland and the socket's path as sway, which also supplies the name.
// From "ubuntu:GNOME" only "GNOME" is kept as the name. With everything empty the session counts
// as X11 without a name.
INSTANTIATE_TEST_SUITE_P(Table, HotkeyDesktopKindTest,
    ::testing::Values(Kind { "gnomeWayland", { "ubuntu:GNOME", "wayland", "wayland-0", "", "", {} },
                          { Service::x11Grabs, true, true, false, "GNOME" } },
        Kind { "kdeX11", { "KDE", "x11", "", "", "", {} }, { Service::kGlobalAccel, false, false, false, "KDE" } },
        Kind { "swayBySocket", { "", "", "wayland-1", "/run/user/1000/sway-ipc.sock", "", {} },
            { Service::none, true, false, true, "sway" } },
        Kind { "hyprland", { "Hyprland", "wayland", "", "", "", {} }, { Service::none, true, false, false, "Hyprland" } },
        Kind { "bareX11", {}, { Service::x11Grabs, false, false, false, "" } }),
    [](const auto& info) { return std::string(info.param.name); });

// What is put on the bus and what the probe must bring back. A portal at version 0 stands for one
// without shortcuts; portalAnswers set to false gives one that is on the bus but leaves the
// question open.
struct Session {
    const char* name;
    QString desktop;
    bool portal;
    uint portalVersion;
    bool portalAnswers;
    bool kglobalaccel;
    Answers answers;
};

void PrintTo(const Session& c, std::ostream* out)
{
    *out << c.name;
}

// The bus fixture is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HotkeyServiceAskTest : public test::DesktopHotkeysBus, public ::testing::WithParamInterface<Session> { };

// The probe blocks while it asks: the fakes answer from a thread of their own.
class ServiceThread {
public:
    // The context object is moved before the thread starts, and what is invoked on it then runs in
    // that thread's event loop.
    ServiceThread()
    {
        context_->moveToThread(&thread_);
        thread_.start();
    }
    // The order matters: the services are destroyed in the thread they live in, while its event
    // loop still runs. After quit() a further run() would wait forever. The context is deleted
    // last, once the thread has ended and nothing can use it.
    ~ServiceThread()
    {
        run([this] { services_.clear(); });
        thread_.quit();
        thread_.wait();
        delete context_;
    }
    // Returns after the job has run, so a job may capture locals by reference. It must not be
    // called from within a job: the thread would wait for itself.
    void run(const std::function<void()>& job)
    {
        QMetaObject::invokeMethod(context_, job, Qt::BlockingQueuedConnection);
    }
    // The service is built inside the thread, so that its Qt objects belong there. The pointer
    // returned stays valid as long as this ServiceThread does, and its methods are to be called
    // through run().
    template <class T> T* make(const QString& address)
    {
        T* made = nullptr;
        run([&] {
            auto service = std::make_shared<T>(address);
            made = service.get();
            services_.push_back(std::move(service));
        });
        return made;
    }

private:
    QThread thread_;
    QObject* context_ = new QObject;
    // A shared_ptr<void> made from a shared_ptr<T> still destroys a T, which lets one list own
    // fakes of different types.
    std::vector<std::shared_ptr<void>> services_;
};

TEST_P(HotkeyServiceAskTest, theBusIsAskedWithinTheBound)
{
    const Session& c = GetParam();
    ServiceThread services;
    if (c.portal) {
        auto* portal = services.make<test::FakeGlobalShortcutsPortal>(address());
        test::FakeGlobalShortcutsPortal::Setup setup;
        setup.version = c.portalVersion;
        setup.answerProperties = c.portalAnswers;
        QString started;
        // start() gives back an error text, empty on success. It is checked outside the lambda,
        // since an ASSERT within would end only the lambda.
        services.run([&] { started = portal->start(setup); });
        ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    }
    if (c.kglobalaccel) {
        auto* accel = services.make<test::FakeKGlobalAccel>(address());
        QString started;
        services.run([&] { started = accel->start({}); });
        ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    }
    Environment environment;
    environment.currentDesktop = c.desktop;
    // This thread blocks until the answers are in or the bound of 500 ms has cut the wait short,
    // and an answer that did not come counts as absent.
    EXPECT_EQ(HotkeyServiceProbe::ask(client(), 500ms, environment), c.answers);
}

// In the first row KGlobalAccel is on the bus too, but its answer stays false: off KDE it is asked
// about only when the portal has no shortcuts, as the second row shows. A silent portal ends up
// like none at all.
INSTANTIATE_TEST_SUITE_P(Table, HotkeyServiceAskTest,
    ::testing::Values(Session { "portalWithShortcuts", "GNOME", true, 2, true, true, { 2u, false, false } },
        Session { "portalWithout", "GNOME", true, 0, true, true, { {}, true, false } },
        Session { "portalSilent", "GNOME", true, 1, false, false, { {}, false, false } },
        Session { "nothingOnTheBus", "GNOME", false, 0, true, false, { {}, false, false } },
        // On KDE KGlobalAccel is asked first, and the portal only without it.
        Session { "kdeKGlobalAccelFirst", "KDE", true, 2, true, true, { {}, true, false } },
        Session { "kdePortalWithoutKGlobalAccel", "KDE", true, 2, true, false, { 2u, false, false } }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary
