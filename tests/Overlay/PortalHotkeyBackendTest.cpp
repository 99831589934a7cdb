// The hotkeys through the GlobalShortcuts portal, against a fake portal on a session bus of the suite's
// own: what is bound, what the program is told afterwards, and which signals fire an action.
#include "DesktopHotkeysBus.h"
#include "FakeGlobalShortcutsPortal.h"
#include "HotkeyPrinting.h"
#include "support/StderrCapture.h"

#include "Overlay/DesktopAppId.h"
#include "Overlay/HotkeyRegistry.h"
#include "Overlay/OverlayHotkeys.h"
#include "Overlay/PortalHotkeyBackend.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Action = OverlayHotkeyAction;
using Failures = OverlayHotkeys::Failures;
using Override = HotkeyBindings::Override;
using Portal = test::FakeGlobalShortcutsPortal;
using From = Portal::From;
using test::Replies;

DesktopHotkeyTiming shortTiming()
{
    DesktopHotkeyTiming timing;
    timing.call = 1500ms;
    timing.userAnswer = 1000ms;
    timing.releaseWait = 300ms;
    return timing;
}

// The fake portal's backend, when the setup has one.
const QString fakeBackend = QStringLiteral("org.freedesktop.impl.portal.desktop.tessarytest");

struct Program : test::DesktopHotkeysProgram<PortalHotkeyBackend> {
    explicit Program(QDBusConnection bus)
        : DesktopHotkeysProgram(std::move(bus), shortTiming())
    {
        backend->setBackendNames({ fakeBackend });
    }
};

Failures everyAction(std::int32_t status)
{
    return test::everyActionFailing(status);
}

struct BindSituation {
    const char* name;
    Portal::Setup setup;
    Failures failures; // what installing tells once the portal has answered
    int binds = 1;
    int closedRequests = 0;
    int closedSessions = 0;
};

void PrintTo(const BindSituation& situation, std::ostream* out)
{
    *out << situation.name;
}

Portal::Setup with(void (*change)(Portal::Setup&))
{
    Portal::Setup setup;
    change(setup);
    return setup;
}

class PortalBindTest : public test::DesktopHotkeysBus,
                       public ::testing::WithParamInterface<std::tuple<BindSituation, Replies>> { };

// The table's name with the replies' kind.
template <class Info> std::string caseName(const Info& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + test::repliesName(std::get<1>(info.param));
}

const auto bothReplies = ::testing::Values(Replies::withSender, Replies::withoutSender);

TEST_P(PortalBindTest, theInstalledBindingsReportWhatThePortalBound)
{
    const auto& [c, replies] = GetParam();
    Portal portal(address());
    const QString started = portal.start(c.setup);
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    Program program(client(replies));

    EXPECT_EQ(program.hotkeys->installGlobal(HotkeyBindings::defaults()), Failures {});
    EXPECT_TRUE(test::spinUntil([&] { return !program.backend->isAwaitingAnswers(); }));
    EXPECT_EQ(program.failuresChanged, 1);
    EXPECT_EQ(program.hotkeys->installGlobal(HotkeyBindings::defaults()), c.failures);
    EXPECT_EQ(portal.sessionsCreated(), 1);
    ASSERT_EQ(portal.binds().size(), c.binds);
    if (c.binds == 1) {
        const auto title = [](Action a) { return OverlayHotkeyActions::title(a); };
        EXPECT_EQ(portal.binds().first().shortcuts,
            (QList<Portal::Shortcut> {
                { "toggle-visibility", title(Action::toggleVisibility), "CTRL+b" },
                { "capture-full-screen", title(Action::captureFullScreen), "CTRL+h" },
                { "remove-last-screenshot", title(Action::removeLastScreenshot), "CTRL+d" },
                { "toggle-listening", title(Action::toggleListening), "CTRL+l" },
            }));
    }
    // The closes go out as the answer is handled; the fake sees them a moment later.
    test::spinUntil([&] {
        return portal.closedRequests().size() >= c.closedRequests && portal.closedSessions().size() >= c.closedSessions;
    });
    portal.flush();
    EXPECT_EQ(portal.closedRequests().size(), c.closedRequests);
    EXPECT_EQ(portal.closedSessions().size(), c.closedSessions);
    EXPECT_EQ(program.backend->boundSession().isEmpty(), c.failures.size() == 4);
}

INSTANTIATE_TEST_SUITE_P(Table, PortalBindTest,
    ::testing::Combine(::testing::Values(BindSituation { "everyShortcutBound", {}, {} },
        BindSituation { "answeredBeforeTheReply", with([](Portal::Setup& s) { s.responseBeforeReply = true; }), {} },
        BindSituation { "oneLeftOut", with([](Portal::Setup& s) { s.refused = { "capture-full-screen" }; }),
            { { Action::captureFullScreen, OverlayHotkeyError::systemConflict(Action::captureFullScreen) } } },
        BindSituation {
            "bindRefused", with([](Portal::Setup& s) { s.bindResponse = 1; }), everyAction(1), 1, 0, 1 },
        // GNOME 48 answers 2 after the user pressed Add in its window, with the shortcuts bound: they hold.
        BindSituation { "boundThoughAnswered2", with([](Portal::Setup& s) {
                           s.bindResponse = 2;
                           s.listBoundWhateverTheResponse = true;
                       }),
            {} },
        BindSituation { "oneLeftOutThoughAnswered2", with([](Portal::Setup& s) {
                           s.bindResponse = 2;
                           s.listBoundWhateverTheResponse = true;
                           s.refused = { "toggle-listening" };
                       }),
            { { Action::toggleListening, OverlayHotkeyError::systemConflict(Action::toggleListening) } } },
        BindSituation {
            "answered2WithNothingBound", with([](Portal::Setup& s) { s.bindResponse = 2; }), everyAction(2), 1, 0, 1 },
        BindSituation { "bindNeverAnswered", with([](Portal::Setup& s) { s.answerBind = false; }),
            everyAction(PortalHotkeyBackend::noAnswerStatus), 1, 1, 1 },
        BindSituation { "sessionNeverAnswered", with([](Portal::Setup& s) { s.answerCreateSession = false; }),
            everyAction(PortalHotkeyBackend::noAnswerStatus), 0, 1, 0 }),
        bothReplies),
    [](const auto& info) { return caseName(info); });

// Without the interface (xdg-desktop-portal before 1.17) the call is an error, not a wait.
TEST_F(PortalBindTest, aPortalWithoutTheInterfaceFailsEveryActionAtOnce)
{
    Portal portal(address());
    Portal::Setup setup;
    setup.version = 0;
    ASSERT_TRUE(portal.start(setup).isEmpty());
    Program program(client());
    EXPECT_EQ(program.install(HotkeyBindings::defaults()), everyAction(PortalHotkeyBackend::errorStatus));
    EXPECT_EQ(portal.sessionsCreated(), 0);
}

const QString registryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");

QDBusMessage registerCall()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"), registryInterface, QStringLiteral("Register"));
    call << DesktopAppId::id() << QVariantMap();
    return call;
}

// Methods called, in order, as a failure prints them.
std::string calls(const QStringList& methods)
{
    return methods.join(u' ').toStdString();
}

std::string calls(const Portal& portal)
{
    return calls(portal.calls());
}

// The reply to `call`, with the loop running meanwhile: the fake portal answers on this thread.
QDBusMessage answerOf(const QDBusConnection& bus, const QDBusMessage& call)
{
    QDBusPendingCall pending = bus.asyncCall(call, 5000);
    test::spinUntil([&] { return pending.isFinished(); });
    pending.waitForFinished();
    return pending.reply();
}

// The lines of the backend's log that say the portal refused the program's id.
QStringList refusals(test::StderrCapture& log)
{
    return log.lines().filter(QRegularExpression(QStringLiteral("GlobalShortcuts: Register .*refused")));
}

struct RegisterSituation {
    const char* name;
    Portal::Setup setup;
    bool registeredBefore = false; // the connection registered the program's id itself before the backend came
    Failures failures; // what installing tells once the portal has answered
    QStringList calls; // the portal's methods called, in order
    int registrations = 1;
    const char* refused = nullptr; // what the refusal logged says, if one is
};

void PrintTo(const RegisterSituation& situation, std::ostream* out)
{
    *out << situation.name;
}

class PortalRegisterTest : public test::DesktopHotkeysBus,
                           public ::testing::WithParamInterface<std::tuple<RegisterSituation, Replies>> { };

const QStringList registerAndBind { "Register", "CreateSession", "BindShortcuts" };

// A program that is not sandboxed tells the portal its id before its first session: GNOME 48 binds
// nothing for a program it knows no id of. Where that fails, the program still tries.
TEST_P(PortalRegisterTest, theProgramsIdIsRegisteredBeforeTheFirstSession)
{
    const auto& [c, replies] = GetParam();
    Portal portal(address());
    ASSERT_TRUE(portal.start(c.setup).isEmpty());
    if (c.registeredBefore) {
        const QDBusMessage reply = answerOf(client(replies), registerCall());
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }
    const QTemporaryDir dir;
    test::StderrCapture log(dir.filePath(QStringLiteral("log.txt")));
    DesktopAppId::setRefusal({});
    Program program(client(replies));

    EXPECT_EQ(program.install(HotkeyBindings::defaults()), c.failures);
    // What the hotkey settings say why.
    if (c.refused)
        EXPECT_TRUE(DesktopAppId::refusal().contains(QString::fromUtf8(c.refused)))
            << DesktopAppId::refusal().toStdString();
    else
        EXPECT_EQ(DesktopAppId::refusal().toStdString(), "");
    EXPECT_EQ(calls(portal), calls((c.registeredBefore ? QStringList { "Register" } : QStringList {}) + c.calls));
    ASSERT_EQ(portal.registrations().size(), c.registrations);
    const Portal::Registration ours { DesktopAppId::id(), client(replies).baseService(), portal.uniqueName() };
    for (const Portal::Registration& registration : portal.registrations())
        EXPECT_EQ(registration, ours);
    const QStringList refused = refusals(log);
    if (c.refused) {
        ASSERT_EQ(refused.size(), 1) << refused.join(u'\n').toStdString();
        EXPECT_TRUE(refused.first().contains(QString::fromUtf8(c.refused))) << refused.first().toStdString();
    } else {
        EXPECT_TRUE(refused.isEmpty()) << refused.join(u'\n').toStdString();
    }
}

Portal::Setup appInfoNotFound(bool requireRegistration)
{
    Portal::Setup setup;
    setup.registerError = QStringLiteral("org.freedesktop.portal.Error.Failed");
    setup.registerErrorMessage = QStringLiteral("Could not register app ID: App info not found");
    setup.requireRegistration = requireRegistration;
    return setup;
}

INSTANTIATE_TEST_SUITE_P(Table, PortalRegisterTest,
    ::testing::Combine(
        ::testing::Values(
            RegisterSituation { "registeredFirst", with([](Portal::Setup& s) { s.requireRegistration = true; }),
                false, {}, registerAndBind },
            // Portals before 1.19 (Debian 12's 1.16) have no registry.
            RegisterSituation { "noRegistry", with([](Portal::Setup& s) { s.registry = false; }), false, {},
                registerAndBind, 0 },
            // The call's bound ends the wait.
            RegisterSituation { "registryNeverAnswers", with([](Portal::Setup& s) { s.answerRegister = false; }), false,
                {}, registerAndBind, 0 },
            // The portal knows the program another way (a systemd scope named after its id).
            RegisterSituation { "appInfoNotFound", appInfoNotFound(false), false, {}, registerAndBind, 0,
                "App info not found" },
            RegisterSituation { "appInfoNotFoundOnGnome48", appInfoNotFound(true), false, everyAction(2),
                { "Register", "CreateSession" }, 0, "App info not found" },
            // Another part of the program registered the same connection: the portal's refusal is no fault.
            RegisterSituation { "registeredBeforeOnTheConnection",
                with([](Portal::Setup& s) { s.requireRegistration = true; }), true, {}, registerAndBind }),
        bothReplies),
    [](const auto& info) { return caseName(info); });

struct Signal {
    bool activated;
    From from = From::portal;
    bool ourSession = true;
};

struct PressSituation {
    const char* name;
    std::vector<Signal> sent;
    std::vector<Action> fired;
};

void PrintTo(const PressSituation& situation, std::ostream* out)
{
    *out << situation.name;
}

class PortalPressTest : public test::DesktopHotkeysBus,
                        public ::testing::WithParamInterface<std::tuple<PressSituation, Replies>> { };

// The signals are for the toggle's shortcut; a press of capture's, from the portal, closes each case, so
// that everything sent before it has arrived when it fires.
TEST_P(PortalPressTest, onlyThePortalsSignalsForTheBoundSessionFireAndEachPressOnce)
{
    const auto& [c, replies] = GetParam();
    Portal portal(address());
    ASSERT_TRUE(portal.start({}).isEmpty());
    Program program(client(replies));
    ASSERT_EQ(program.install(HotkeyBindings::defaults()), Failures {});
    const QString session = program.backend->boundSession();
    ASSERT_FALSE(session.isEmpty());
    const QString other = session + QStringLiteral("x");

    for (const Signal& signal : c.sent) {
        const QString in = signal.ourSession ? session : other;
        if (signal.activated)
            portal.activate(in, QStringLiteral("toggle-visibility"), signal.from);
        else
            portal.deactivate(in, QStringLiteral("toggle-visibility"), signal.from);
    }
    portal.flush();
    portal.activate(session, QStringLiteral("capture-full-screen"));
    portal.deactivate(session, QStringLiteral("capture-full-screen"));
    std::vector<Action> expected = c.fired;
    expected.push_back(Action::captureFullScreen);
    ASSERT_TRUE(test::spinUntil([&] { return program.fired.size() >= expected.size(); }, 5s)) << program.fired.size();
    // A press without its release fires after the wait, after the closing one.
    std::erase(program.fired, Action::captureFullScreen);
    std::erase(expected, Action::captureFullScreen);
    EXPECT_EQ(program.fired, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PortalPressTest,
    ::testing::Combine(::testing::Values(
        PressSituation { "pressAndRelease", { { true }, { false } }, { Action::toggleVisibility } },
        PressSituation { "heldWithRepeats", { { true }, { true }, { true }, { false } }, { Action::toggleVisibility } },
        PressSituation { "twoPresses", { { true }, { false }, { true }, { false } },
            { Action::toggleVisibility, Action::toggleVisibility } },
        PressSituation { "releaseAlone", { { false } }, {} },
        PressSituation { "fromAStranger", { { true, From::stranger }, { false, From::stranger } }, {} },
        PressSituation { "anotherSession", { { true, From::portal, false }, { false, From::portal, false } }, {} },
        PressSituation { "noRelease", { { true } }, { Action::toggleVisibility } }),
        bothReplies),
    [](const auto& info) { return caseName(info); });

// How a BindShortcuts call that the portal holds (its window waiting for the user) ends.
struct AskingEnd {
    const char* name;
    Portal::Setup setup;
    void (*end)(Portal& portal, HotkeyRegistry& registry);
    Failures failures; // what the backend tells once it has ended
};

void PrintTo(const AskingEnd& end, std::ostream* out)
{
    *out << end.name;
}

Portal::Setup holdingTheBind(uint response = 0)
{
    Portal::Setup setup;
    setup.holdBind = true;
    setup.bindResponse = response;
    return setup;
}

class PortalAskingTest : public test::DesktopHotkeysBus,
                         public ::testing::WithParamInterface<std::tuple<AskingEnd, Replies>> { };

// The portal may show its window while BindShortcuts is out: the backend says so from the call until its
// end, however it ends, once each way.
TEST_P(PortalAskingTest, theUserIsAskedWhileTheBindIsOut)
{
    const auto& [c, replies] = GetParam();
    Portal portal(address());
    ASSERT_TRUE(portal.start(c.setup).isEmpty());
    const auto backend = std::make_shared<PortalHotkeyBackend>(client(replies), shortTiming());
    std::vector<bool> told;
    HotkeyBackend::Receivers receivers;
    receivers.askingUserChanged = [&told](bool asking) { told.push_back(asking); };
    backend->setReceivers(std::move(receivers));
    HotkeyRegistry registry(backend);
    EXPECT_EQ(registry.apply(HotkeyBindings::defaults()), Failures {});
    EXPECT_FALSE(backend->isAskingUser());

    ASSERT_TRUE(test::spinUntil([&] { return portal.binds().size() == 1; }));
    // The fake holds the answer; a moment for anything that might end the wait early.
    test::spinUntil([] { return false; }, 100ms);
    EXPECT_TRUE(backend->isAskingUser());
    EXPECT_EQ(told, std::vector<bool> { true });

    c.end(portal, registry);
    EXPECT_TRUE(test::spinUntil([&] { return told.size() >= 2 && !backend->isAwaitingAnswers(); }, 5s));
    EXPECT_EQ(told, (std::vector<bool> { true, false }));
    EXPECT_FALSE(backend->isAskingUser());
    EXPECT_EQ(backend->laterFailures(), c.failures);
}

INSTANTIATE_TEST_SUITE_P(Table, PortalAskingTest,
    ::testing::Combine(::testing::Values(
        AskingEnd { "answeredBound", holdingTheBind(), [](Portal& p, HotkeyRegistry&) { p.answerHeldBind(); }, {} },
        AskingEnd { "answeredBoundWith2", with([](Portal::Setup& s) {
                       s = holdingTheBind(2);
                       s.listBoundWhateverTheResponse = true;
                   }),
            [](Portal& p, HotkeyRegistry&) { p.answerHeldBind(); }, {} },
        AskingEnd { "refused", holdingTheBind(1), [](Portal& p, HotkeyRegistry&) { p.answerHeldBind(); },
            everyAction(1) },
        AskingEnd { "errorReply", holdingTheBind(),
            [](Portal& p, HotkeyRegistry&) { p.failHeldBind(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied")); },
            everyAction(PortalHotkeyBackend::errorStatus) },
        // userAnswer bounds the wait.
        AskingEnd { "neverAnswered", holdingTheBind(), [](Portal&, HotkeyRegistry&) { },
            everyAction(PortalHotkeyBackend::noAnswerStatus) },
        AskingEnd { "nothingLeftToBind", holdingTheBind(), [](Portal&, HotkeyRegistry& r) { r.removeAll(); }, {} },
        AskingEnd { "portalGone", holdingTheBind(), [](Portal& p, HotkeyRegistry&) { p.stop(); },
            everyAction(hotkeyServiceGoneStatus) }),
        bothReplies),
    [](const auto& info) { return caseName(info); });

class PortalFollowTest : public test::DesktopHotkeysBus, public ::testing::WithParamInterface<Replies> { };

// Installs the defaults and waits until they are bound; the session.
QString bindDefaults(Program& program)
{
    EXPECT_EQ(program.install(HotkeyBindings::defaults()), Failures {});
    return program.backend->boundSession();
}

// A press of the toggle in `session`, and whether it fired.
bool toggleFires(Portal& portal, Program& program, const QString& session)
{
    program.fired.clear();
    portal.activate(session, QStringLiteral("toggle-visibility"));
    portal.deactivate(session, QStringLiteral("toggle-visibility"));
    return test::spinUntil([&] { return !program.fired.empty(); }, 2s)
        && program.fired == std::vector<Action> { Action::toggleVisibility };
}

// xdg-desktop-portal ends and comes back: the keys are reported gone meanwhile, then bound in a session
// with the new instance, whose presses fire.
TEST_P(PortalFollowTest, aRestartedPortalIsGivenTheKeysAgain)
{
    Portal portal(address());
    ASSERT_TRUE(portal.start({}).isEmpty());
    Program program(client(GetParam()));
    ASSERT_FALSE(bindDefaults(program).isEmpty());

    const int told = program.failuresChanged;
    portal.stop();
    ASSERT_TRUE(test::spinUntil([&] { return program.failuresChanged > told; }));
    EXPECT_EQ(program.hotkeys->installGlobal(HotkeyBindings::defaults()), everyAction(hotkeyServiceGoneStatus));
    EXPECT_TRUE(program.backend->boundSession().isEmpty());

    ASSERT_TRUE(portal.restart().isEmpty());
    ASSERT_TRUE(test::spinUntil([&] {
        return !program.backend->isAwaitingAnswers() && !program.backend->boundSession().isEmpty();
    }));
    EXPECT_EQ(program.hotkeys->installGlobal(HotkeyBindings::defaults()), Failures {});
    EXPECT_EQ(portal.sessionsCreated(), 2);
    ASSERT_EQ(portal.binds().size(), 2);
    EXPECT_EQ(portal.binds().last().shortcuts.size(), 4);
    EXPECT_TRUE(toggleFires(portal, program, program.backend->boundSession()));
}

// The program's hotkeys pass on while the portal may be asking the user, for the panel to step aside.
TEST_P(PortalFollowTest, theProgramsHotkeysTellWhileThePortalAsksTheUser)
{
    Portal portal(address());
    ASSERT_TRUE(portal.start(holdingTheBind()).isEmpty());
    Program program(client(GetParam()));
    std::vector<bool> told;
    program.hotkeys->setAskingUserChanged([&told](bool asking) { told.push_back(asking); });
    program.hotkeys->installGlobal(HotkeyBindings::defaults());
    ASSERT_TRUE(test::spinUntil([&] { return portal.binds().size() == 1; }));
    EXPECT_EQ(told, std::vector<bool> { true });
    portal.answerHeldBind();
    ASSERT_TRUE(test::spinUntil([&] { return !program.backend->isAwaitingAnswers(); }));
    EXPECT_EQ(told, (std::vector<bool> { true, false }));
}

Portal::Setup withBackend()
{
    Portal::Setup setup;
    setup.backendName = fakeBackend;
    return setup;
}

// The trigger the program asked for `id` in the portal's last bind.
QString triggerOf(const Portal& portal, const QString& id)
{
    for (const Portal::Shortcut& shortcut : portal.binds().last().shortcuts) {
        if (shortcut.id == id)
            return shortcut.preferredTrigger;
    }
    return {};
}

// A press of the toggle's trigger as the backend routes it, and whether it fired.
bool toggleKeyFires(Portal& portal, Program& program)
{
    program.fired.clear();
    portal.press(triggerOf(portal, QStringLiteral("toggle-visibility")));
    return test::spinUntil([&] { return !program.fired.empty(); }, 2s)
        && program.fired == std::vector<Action> { Action::toggleVisibility };
}

// Waits until the keys are bound in a session other than `before`; that session.
QString reboundAfter(Program& program, const QString& before)
{
    test::spinUntil([&] {
        return !program.backend->isAwaitingAnswers() && !program.backend->boundSession().isEmpty()
            && program.backend->boundSession() != before;
    });
    return program.backend->boundSession();
}

// The portal closes the session itself but keeps running: the keys are reported gone, then bound in a new
// session of their own (a new handle), with no restart and no new table; a Closed from another connection is
// not the portal's and changes nothing.
TEST_P(PortalFollowTest, aSessionThePortalClosesIsBoundAgainInANewSession)
{
    Portal portal(address());
    ASSERT_TRUE(portal.start(withBackend()).isEmpty());
    Program program(client(GetParam()));
    const QString session = bindDefaults(program);
    ASSERT_FALSE(session.isEmpty());

    portal.closeSession(session, From::stranger);
    portal.flush();
    EXPECT_TRUE(toggleFires(portal, program, session));
    EXPECT_EQ(program.hotkeys->installGlobal(HotkeyBindings::defaults()), Failures {});

    const int told = program.failuresChanged;
    portal.closeSession(session);
    ASSERT_TRUE(test::spinUntil([&] { return program.failuresChanged > told; }));
    EXPECT_NE(program.backend->boundSession(), session);

    const QString next = reboundAfter(program, session);
    ASSERT_FALSE(next.isEmpty()) << "no new session after the portal closed " << session.toStdString();
    EXPECT_EQ(program.hotkeys->installGlobal(HotkeyBindings::defaults()), Failures {});
    EXPECT_EQ(portal.sessionsCreated(), 2);
    EXPECT_FALSE(toggleFires(portal, program, session));
    EXPECT_TRUE(toggleKeyFires(portal, program));

    // Closed again before any press: bound again all the same, a little later.
    portal.closeSession(next);
    const QString third = reboundAfter(program, next);
    ASSERT_FALSE(third.isEmpty());
    EXPECT_EQ(portal.sessionsCreated(), 3);
    EXPECT_TRUE(toggleKeyFires(portal, program));
    // The portal ended its backend's sessions itself.
    EXPECT_EQ(portal.closedAtBackend(), QStringList {});
}

// xdg-desktop-portal restarts alone: its backend still holds the old session, with the triggers, and sends
// that session's presses, which the new portal does not know. The program closes the old session at the
// backend before it makes the next one, so the new session's bind holds the triggers and presses arrive.
TEST_P(PortalFollowTest, aPortalRestartedWithoutItsBackendsMemoryGetsThePressesInTheNewSession)
{
    Portal portal(address());
    ASSERT_TRUE(portal.start(withBackend()).isEmpty());
    Program program(client(GetParam()));
    const QString first = bindDefaults(program);
    ASSERT_FALSE(first.isEmpty());
    EXPECT_TRUE(toggleKeyFires(portal, program));

    ASSERT_TRUE(portal.restart().isEmpty());
    const QString second = reboundAfter(program, first);
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(program.hotkeys->installGlobal(HotkeyBindings::defaults()), Failures {});
    EXPECT_EQ(portal.closedAtBackend(), QStringList { first });
    EXPECT_TRUE(toggleKeyFires(portal, program)) << "the backend still sends the presses to " << first.toStdString();
}

// The portal takes one Register per connection, and a restarted portal knows none: the program registers
// once with each portal instance on its connection, before that instance's first session, however many
// sessions and backends follow.
TEST_P(PortalFollowTest, eachPortalInstanceIsRegisteredWithOnceBeforeItsFirstSession)
{
    Portal portal(address());
    Portal::Setup setup;
    setup.requireRegistration = true;
    ASSERT_TRUE(portal.start(setup).isEmpty());
    const QString first = portal.uniqueName();
    auto program = std::make_unique<Program>(client(GetParam()));
    ASSERT_FALSE(bindDefaults(*program).isEmpty());
    // Another session with the same instance.
    EXPECT_EQ(program->install(HotkeyBindings::empty()), Failures {});
    ASSERT_FALSE(bindDefaults(*program).isEmpty());
    // Another backend on the same connection.
    program = std::make_unique<Program>(client(GetParam()));
    ASSERT_FALSE(bindDefaults(*program).isEmpty());
    const QStringList bind { "CreateSession", "BindShortcuts" };
    EXPECT_EQ(calls(portal), calls(QStringList { "Register" } + bind + bind + bind));

    const int told = program->failuresChanged;
    ASSERT_TRUE(portal.restart().isEmpty());
    ASSERT_TRUE(test::spinUntil([&] { return program->failuresChanged > told; }));
    ASSERT_TRUE(test::spinUntil([&] {
        return !program->backend->isAwaitingAnswers() && !program->backend->boundSession().isEmpty();
    }));
    EXPECT_EQ(program->hotkeys->installGlobal(HotkeyBindings::defaults()), Failures {});
    EXPECT_EQ(calls(portal),
        calls(QStringList { "Register" } + bind + bind + bind + QStringList { "Register" } + bind));
    const QString sender = client(GetParam()).baseService();
    EXPECT_EQ(portal.registrations(),
        (QList<Portal::Registration> {
            { DesktopAppId::id(), sender, first }, { DesktopAppId::id(), sender, portal.uniqueName() } }));
    EXPECT_TRUE(toggleFires(portal, *program, program->backend->boundSession()));
}

INSTANTIATE_TEST_SUITE_P(Replies, PortalFollowTest, bothReplies,
    [](const auto& info) { return std::string(test::repliesName(info.param)); });

HotkeyBindings withToggleOn(std::uint16_t keyCode)
{
    return HotkeyBindings::defaults().merging(
        { { Action::toggleVisibility, Override::to({ keyCode, HotkeyModifiers::command }) } });
}

TEST_F(PortalBindTest, aChangedTableIsBoundOnceInANewSessionAndTheOldOneIsClosed)
{
    Portal portal(address());
    ASSERT_TRUE(portal.start({}).isEmpty());
    Program program(client());
    ASSERT_EQ(program.install(HotkeyBindings::defaults()), Failures {});
    const QString first = program.backend->boundSession();

    // The same table again binds nothing.
    EXPECT_EQ(program.install(HotkeyBindings::defaults()), Failures {});
    EXPECT_EQ(portal.sessionsCreated(), 1);

    // Two changes in one turn are one bind, of the last.
    program.hotkeys->installGlobal(withToggleOn(40));
    EXPECT_EQ(program.install(withToggleOn(38)), Failures {});
    EXPECT_EQ(portal.sessionsCreated(), 2);
    ASSERT_EQ(portal.binds().size(), 2);
    EXPECT_EQ(portal.binds().last().shortcuts.first().preferredTrigger, QStringLiteral("CTRL+j"));
    const QString second = program.backend->boundSession();
    EXPECT_NE(second, first);
    EXPECT_TRUE(test::spinUntil([&] { return portal.closedSessions() == QStringList { first }; }));

    // The old session's presses are not ours any more; the new one's are.
    portal.activate(first, QStringLiteral("toggle-listening"));
    portal.deactivate(first, QStringLiteral("toggle-listening"));
    portal.flush();
    portal.activate(second, QStringLiteral("toggle-visibility"));
    portal.deactivate(second, QStringLiteral("toggle-visibility"));
    ASSERT_TRUE(test::spinUntil([&] { return !program.fired.empty(); }));
    EXPECT_EQ(program.fired, std::vector<Action> { Action::toggleVisibility });

    // Nothing left to register closes the session.
    EXPECT_EQ(program.hotkeys->installGlobal(HotkeyBindings::empty()), Failures {});
    EXPECT_TRUE(program.backend->boundSession().isEmpty());
    EXPECT_TRUE(test::spinUntil([&] { return portal.closedSessions() == QStringList({ first, second }); }));
}

// A table changed while Register is out waits for its answer too: the portal may take the session's call
// before the Register it got first, and then knows no id for the connection.
TEST_F(PortalBindTest, aTableChangedWhileRegisteringWaitsForTheRegistration)
{
    Portal portal(address());
    Portal::Setup setup;
    setup.requireRegistration = true;
    setup.holdRegister = true;
    ASSERT_TRUE(portal.start(setup).isEmpty());
    Program program(client());
    program.hotkeys->installGlobal(HotkeyBindings::defaults());
    ASSERT_TRUE(test::spinUntil([&] { return !portal.calls().isEmpty(); }));

    program.hotkeys->installGlobal(withToggleOn(38));
    test::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(calls(portal), "Register");
    EXPECT_TRUE(program.backend->isAwaitingAnswers());

    portal.answerHeldRegister();
    EXPECT_EQ(program.install(withToggleOn(38)), Failures {});
    EXPECT_EQ(calls(portal), "Register CreateSession BindShortcuts");
    ASSERT_EQ(portal.binds().size(), 1);
    EXPECT_EQ(portal.binds().first().shortcuts.first().preferredTrigger, QStringLiteral("CTRL+j"));
}

// The bus's own id: whether two connections reach the same bus.
QString busId(const QDBusConnection& bus)
{
    const QDBusMessage question = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    const QDBusMessage reply = bus.call(question, QDBus::Block, 5000);
    return reply.arguments().value(0).toString();
}

// The suite's bus is the process's session bus: set before the process first reaches one, which it keeps.
class PortalOwnConnectionTest : public test::DesktopHotkeysBus {
protected:
    static void SetUpTestSuite()
    {
        DesktopHotkeysBus::SetUpTestSuite();
        savedBus_ = new QByteArray(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
        qputenv("DBUS_SESSION_BUS_ADDRESS", address().toUtf8());
    }
    static void TearDownTestSuite()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", *savedBus_);
        delete savedBus_;
        savedBus_ = nullptr;
        DesktopHotkeysBus::TearDownTestSuite();
    }

private:
    static inline QByteArray* savedBus_ = nullptr;
};

// Register has to be a connection's first portal call, and the shared session connection has made others
// by then (Qt's, the screenshot portal's): the backend's connection is one of its own, the same each time.
TEST_F(PortalOwnConnectionTest, theBackendsOwnConnectionRegistersWhateverTheSharedOneCalledBefore)
{
    const QDBusConnection shared = QDBusConnection::sessionBus();
    const QDBusConnection own = PortalHotkeyBackend::ownConnection();
    EXPECT_NE(own.name(), shared.name());
    EXPECT_EQ(PortalHotkeyBackend::ownConnection().name(), own.name());
    if (!own.isConnected() || busId(own) != busId(client()) || busId(shared) != busId(client()))
        GTEST_SKIP() << "the process reached a session bus before this suite made its own the session bus";
    EXPECT_NE(own.baseService(), shared.baseService());
    EXPECT_EQ(PortalHotkeyBackend::ownConnection().baseService(), own.baseService());

    Portal portal(address());
    Portal::Setup setup;
    setup.requireRegistration = true;
    ASSERT_TRUE(portal.start(setup).isEmpty());
    // A portal call on the shared connection first: the portal looks its id up then, and takes no Register
    // from it afterwards.
    QDBusMessage early = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
        QStringLiteral("CreateSession"));
    early << QVariantMap { { QStringLiteral("handle_token"), QStringLiteral("early") },
        { QStringLiteral("session_handle_token"), QStringLiteral("early") } };
    ASSERT_NE(answerOf(shared, early).type(), QDBusMessage::ErrorMessage);
    ASSERT_EQ(answerOf(shared, registerCall()).type(), QDBusMessage::ErrorMessage);

    Program program(own);
    EXPECT_EQ(program.install(HotkeyBindings::defaults()), Failures {});
    EXPECT_EQ(portal.registrations(),
        (QList<Portal::Registration> { { DesktopAppId::id(), own.baseService(), portal.uniqueName() } }));
}

} // namespace
} // namespace tessary
