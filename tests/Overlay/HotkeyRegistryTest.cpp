/*
 * Checks how HotkeyRegistry turns bindings into registrations at a backend, and how OverlayHotkeys
 * owns a registry and passes events to a handler. FakeBackend takes the place of the X server: it
 * logs calls, hands out rising tokens and can be told to fail. apply() calls the backend only for
 * the difference between wanted and registered shortcuts and updates the map from id to action;
 * receiveEvent() finds the action for an id and calls the handler. The last test runs with no
 * backend at all and follows the failure path.
 */
#include "Overlay/HotkeyRegistry.h"
#include "HotkeyPrinting.h"
#include "Overlay/OverlayHotkeys.h"
#include "Overlay/X11HotkeyBackend.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace tessary {
namespace {

using Action = OverlayHotkeyAction;
using Override = HotkeyBindings::Override;

constexpr HotkeyShortcut kCmdB { 11, HotkeyModifiers::command };
constexpr HotkeyShortcut kCmdH { 4, HotkeyModifiers::command };
constexpr HotkeyShortcut kCmdL { 37, HotkeyModifiers::command };
// An id is keyCode * 256 + modifiers: 11 * 256 + 1 = 2817, 4 * 256 + 1 = 1025 and 37 * 256 + 1 =
// 9473. Writing the numbers out keeps the expectations independent of hotkeyID().
constexpr std::uint32_t kCmdBID = 2817;
constexpr std::uint32_t kCmdHID = 1025;
constexpr std::uint32_t kCmdLID = 9473;

std::string describe(const HotkeyShortcut& s)
{
    return std::to_string(s.keyCode) + ":" + std::to_string(s.modifiers.rawValue);
}

// Records every call; the shortcuts in `failing` fail with systemConflict, or registrationFailed with the
// given status.
class FakeBackend : public HotkeyBackend {
public:
    HotkeyService service() const override { return HotkeyService::x11Grabs; }

    Result registerShortcut(const HotkeyShortcut& shortcut, Action action, std::uint32_t hotkeyID) override
    {
        // Logged before the failure check, so refused attempts show up too. The tests for retries
        // depend on that.
        log.push_back("register " + describe(shortcut) + " " + std::to_string(hotkeyID));
        if (const auto failure = failing.find(shortcut); failure != failing.end()) {
            if (failure->second)
                return OverlayHotkeyError::registrationFailed(action, *failure->second);
            return OverlayHotkeyError::systemConflict(action);
        }
        // Tokens start at 1 and only successes use one up, so the token numbers expected by the
        // tests follow from the order of successful registrations.
        const std::int64_t token = ++nextToken;
        live.insert(token);
        return token;
    }

    void unregisterToken(std::int64_t token) override
    {
        log.push_back("unregister " + std::to_string(token));
        unregisterThreads.insert(std::this_thread::get_id());
        live.erase(token);
    }

    // An empty optional makes the shortcut fail with systemConflict, a number with
    // registrationFailed and that status.
    std::map<HotkeyShortcut, std::optional<std::int32_t>> failing;
    std::vector<std::string> log;
    // Tokens that were handed out and not yet released; empty means that no registration was left
    // behind.
    std::set<std::int64_t> live;
    std::set<std::thread::id> unregisterThreads;
    std::int64_t nextToken = 0;
};

// Both changes go into a single merge. Done one after the other, the first would throw, because
// both actions would hold the same shortcut for a moment.
HotkeyBindings swapped()
{
    return HotkeyBindings::defaults().merging({ { Action::toggleVisibility, Override::to(kCmdL) },
        { Action::toggleListening, Override::to(kCmdB) } });
}

TEST(HotkeyRegistryIdentity, idsComeFromTheShortcutAlone)
{
    EXPECT_EQ(HotkeyRegistry::hotkeyID(kCmdB), 2817u);
    const auto all = HotkeyModifiers::command | HotkeyModifiers::option | HotkeyModifiers::control;
    // The three bits add up to 7, and 11 * 256 + 7 = 2823. Modifiers stay within the low eight
    // bits, so two different shortcuts cannot get the same id.
    EXPECT_EQ(HotkeyRegistry::hotkeyID({ 11, all }), 2823u);
    EXPECT_EQ(HotkeyRegistry::hotkeyID(kCmdL), 9473u);
    EXPECT_EQ(HotkeyRegistry::signature, 0x515A4F56u);
}

class HotkeyRegistryTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    // Must come after backend, which its initializer uses. The pointer is shared, so a test can
    // steer and inspect the very backend that the registry calls.
    HotkeyRegistry registry { backend };
};

TEST_F(HotkeyRegistryTest, theSameBindingsTwiceMakeNoBackendCall)
{
    EXPECT_TRUE(registry.apply(HotkeyBindings::defaults()).empty());
    // Registration follows the declaration order of the actions, which gives them the tokens 1 to
    // 4 in that order.
    EXPECT_EQ(backend->log,
        (std::vector<std::string> {
            "register 11:1 2817", "register 4:1 1025", "register 2:1 513", "register 37:1 9473" }));
    backend->log.clear();
    EXPECT_TRUE(registry.apply(HotkeyBindings::defaults()).empty());
    EXPECT_TRUE(backend->log.empty());
    EXPECT_EQ(registry.actionsByID(),
        (std::map<std::uint32_t, Action> { { kCmdBID, Action::toggleVisibility },
            { kCmdHID, Action::captureFullScreen }, { 513, Action::removeLastScreenshot },
            { kCmdLID, Action::toggleListening } }));
}

TEST_F(HotkeyRegistryTest, aFailedShortcutCostsOnlyItsActionAndIsTriedOnEveryApplication)
{
    backend->failing[kCmdH] = std::nullopt;
    auto failures = registry.apply(HotkeyBindings::defaults());
    EXPECT_EQ(failures,
        (std::map<Action, OverlayHotkeyError> {
            { Action::captureFullScreen, OverlayHotkeyError::systemConflict(Action::captureFullScreen) } }));
    EXPECT_EQ(registry.registered().size(), 3u);
    EXPECT_EQ(registry.action(kCmdHID), std::nullopt);
    EXPECT_EQ(registry.action(kCmdBID), Action::toggleVisibility);

    backend->log.clear();
    // Shortcuts that are already registered are left alone, so the log holds a single line for the
    // one still missing.
    failures = registry.apply(HotkeyBindings::defaults());
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(backend->log, (std::vector<std::string> { "register 4:1 1025" }));

    backend->failing[kCmdH] = -50;
    failures = registry.apply(HotkeyBindings::defaults());
    EXPECT_EQ(failures.at(Action::captureFullScreen),
        OverlayHotkeyError::registrationFailed(Action::captureFullScreen, -50));

    backend->failing.clear();
    EXPECT_TRUE(registry.apply(HotkeyBindings::defaults()).empty());
    // The token is 4 and not 2: the three successes took 1 to 3, and the failed attempts used
    // none.
    EXPECT_EQ(registry.registered().at(kCmdH), 4);
    EXPECT_EQ(registry.action(kCmdHID), Action::captureFullScreen);
}

TEST_F(HotkeyRegistryTest, aSwapMakesNoCallAndSwapsTheDispatch)
{
    registry.apply(HotkeyBindings::defaults());
    // Registrations belong to shortcuts, not to actions. Both shortcuts are still wanted after the
    // swap, so the tokens stay and only the map from id to action changes.
    const auto tokens = registry.registered();
    backend->log.clear();
    EXPECT_TRUE(registry.apply(swapped()).empty());
    EXPECT_TRUE(backend->log.empty());
    EXPECT_EQ(registry.registered(), tokens);
    EXPECT_EQ(registry.action(kCmdBID), Action::toggleListening);
    EXPECT_EQ(registry.action(kCmdLID), Action::toggleVisibility);
}

TEST_F(HotkeyRegistryTest, disablingOneActionUnregistersOnlyIt)
{
    registry.apply(HotkeyBindings::defaults());
    // A copy, so it still has the token of 4:1 after the registry has dropped it.
    auto tokens = registry.registered();
    backend->log.clear();
    registry.apply(
        HotkeyBindings::defaults().merging({ { Action::captureFullScreen, Override::disabled() } }));
    EXPECT_EQ(backend->log, (std::vector<std::string> { "unregister " + std::to_string(tokens.at(kCmdH)) }));
    tokens.erase(kCmdH);
    EXPECT_EQ(registry.registered(), tokens);
    EXPECT_EQ(registry.action(kCmdHID), std::nullopt);
    EXPECT_EQ(registry.actionsByID().size(), 3u);
}

TEST_F(HotkeyRegistryTest, aNewShortcutForAnActionReplacesItsRegistration)
{
    registry.apply(HotkeyBindings::defaults());
    backend->log.clear();
    const HotkeyShortcut altH { 4, HotkeyModifiers::option };
    registry.apply(HotkeyBindings::defaults().merging({ { Action::captureFullScreen, Override::to(altH) } }));
    // The old shortcut is released before the new one is registered. captureFullScreen was second
    // to register, hence token 2, and the new id is 4 * 256 + 2 = 1026.
    EXPECT_EQ(backend->log, (std::vector<std::string> { "unregister 2", "register 4:2 1026" }));
    EXPECT_EQ(registry.action(1026), Action::captureFullScreen);
    EXPECT_EQ(registry.action(kCmdHID), std::nullopt);
}

TEST_F(HotkeyRegistryTest, removeAllUnregistersEveryTokenOnce)
{
    registry.apply(HotkeyBindings::defaults());
    registry.removeAll();
    EXPECT_TRUE(backend->live.empty());
    EXPECT_TRUE(registry.registered().empty());
    EXPECT_TRUE(registry.actionsByID().empty());
    backend->log.clear();
    // With nothing registered, neither a second removal nor empty bindings may reach the backend;
    // a token released twice would show up in the log.
    registry.removeAll();
    EXPECT_TRUE(registry.apply(HotkeyBindings::empty()).empty());
    EXPECT_TRUE(backend->log.empty());
}

// ---- the owner of the registry, with a fake backend in place of the X server

class OverlayHotkeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hotkeys = std::make_unique<OverlayHotkeys>([this](Action a) { fired.push_back(a); }, backend);
    }

    // Uses the static entry point with the owner's context instead of calling the handler
    // directly. True means that the id belonged to an action and the handler was called.
    bool receive(std::uint32_t id, std::uint32_t signature = HotkeyRegistry::signature)
    {
        return OverlayHotkeys::receiveEvent(hotkeys->eventContext(), signature, id);
    }

    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<OverlayHotkeys> hotkeys;
    std::vector<Action> fired;
};

TEST_F(OverlayHotkeysTest, anEventOfALiveIdCallsTheHandlerAtOnce)
{
    EXPECT_FALSE(hotkeys->isHandlerInstalled());
    EXPECT_FALSE(receive(kCmdBID));
    EXPECT_TRUE(hotkeys->installGlobal(HotkeyBindings::defaults()).empty());
    EXPECT_TRUE(hotkeys->isHandlerInstalled());
    EXPECT_TRUE(receive(kCmdBID));
    EXPECT_TRUE(receive(kCmdLID));
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleVisibility, Action::toggleListening }));

    hotkeys->installGlobal(swapped());
    EXPECT_TRUE(receive(kCmdBID));
    EXPECT_EQ(fired.back(), Action::toggleListening);
}

TEST_F(OverlayHotkeysTest, aStaleIdAForeignSignatureOrAGoneOwnerCallsNoHandler)
{
    hotkeys->installGlobal(
        HotkeyBindings::defaults().merging({ { Action::captureFullScreen, Override::disabled() } }));
    // Three different misses: the id of a disabled action, an id that was not registered, and a
    // live id that arrives with another signature.
    EXPECT_FALSE(receive(kCmdHID));
    EXPECT_FALSE(receive(2823));
    EXPECT_FALSE(receive(kCmdBID, 0x4B424F56));
    // The context is taken while the owner exists. It remains usable after the owner is gone, and
    // then leads to no handler.
    const auto context = hotkeys->eventContext();
    hotkeys.reset();
    EXPECT_FALSE(OverlayHotkeys::receiveEvent(context, HotkeyRegistry::signature, kCmdBID));
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(backend->live.empty());
}

TEST_F(OverlayHotkeysTest, whenEveryRegistrationFailsTheHandlerIsRemovedAndInstalledAgainLater)
{
    for (const auto& [action, shortcut] : HotkeyBindings::defaults().shortcuts())
        backend->failing[shortcut] = std::nullopt;
    // Refused registrations come back as a map and are not thrown. With none left standing the
    // handler goes too, while a single success, as in the retry below, is enough to install it.
    const auto failures = hotkeys->installGlobal(HotkeyBindings::defaults());
    EXPECT_EQ(failures.size(), 4u);
    EXPECT_FALSE(hotkeys->isHandlerInstalled());
    EXPECT_FALSE(receive(kCmdBID));

    backend->failing.erase(kCmdB);
    const auto retried = hotkeys->installGlobal(HotkeyBindings::defaults());
    EXPECT_EQ(retried.size(), 3u);
    EXPECT_FALSE(retried.contains(Action::toggleVisibility));
    EXPECT_TRUE(hotkeys->isHandlerInstalled());
    EXPECT_TRUE(receive(kCmdBID));
}

TEST_F(OverlayHotkeysTest, emptyBindingsUnregisterEverythingAndTwiceAreHarmless)
{
    hotkeys->installGlobal(HotkeyBindings::defaults());
    EXPECT_TRUE(hotkeys->installGlobal(HotkeyBindings::empty()).empty());
    EXPECT_FALSE(hotkeys->isHandlerInstalled());
    EXPECT_TRUE(backend->live.empty());
    backend->log.clear();
    EXPECT_TRUE(hotkeys->installGlobal(HotkeyBindings::empty()).empty());
    EXPECT_TRUE(backend->log.empty());
    EXPECT_FALSE(receive(kCmdBID));

    // Tokens keep counting for the life of the backend.
    hotkeys->installGlobal(HotkeyBindings::defaults());
    // The first installation used the tokens 1 to 4, and 11:1 is the first to be registered in the
    // second.
    EXPECT_EQ(hotkeys->registry()->registered().at(kCmdB), 5);
}

TEST_F(OverlayHotkeysTest, aHandlerMayChangeOrDropItsOwnHotkeys)
{
    // The handler needs the address of the fixture's pointer, not of the object: the object does
    // not exist yet when the lambda is made, and the handler later destroys it through that
    // pointer.
    auto* owner = &hotkeys;
    hotkeys = std::make_unique<OverlayHotkeys>(
        [owner, this](Action a) {
            fired.push_back(a);
            if (a == Action::toggleVisibility)
                (*owner)->installGlobal(HotkeyBindings::empty());
            else
                owner->reset();
        },
        backend);
    hotkeys->installGlobal(HotkeyBindings::defaults());
    EXPECT_TRUE(receive(kCmdBID));
    EXPECT_FALSE(hotkeys->isHandlerInstalled());
    hotkeys->installGlobal(HotkeyBindings::defaults());
    const auto context = hotkeys->eventContext();
    // Here the handler destroys the owner while receiveEvent is still running, so receiveEvent
    // must not touch the owner after the call. It still reports true, because the handler did run.
    EXPECT_TRUE(OverlayHotkeys::receiveEvent(context, HotkeyRegistry::signature, kCmdLID));
    EXPECT_EQ(hotkeys, nullptr);
    EXPECT_FALSE(OverlayHotkeys::receiveEvent(context, HotkeyRegistry::signature, kCmdLID));
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleVisibility, Action::toggleListening }));
    EXPECT_TRUE(backend->live.empty());
}

TEST_F(OverlayHotkeysTest, droppedOnAnotherThreadItTearsDownOnTheMainThread)
{
    hotkeys->installGlobal(HotkeyBindings::defaults());
    const auto context = hotkeys->eventContext();
    // The lambda is mutable because reset() changes the captured pointer. Joining makes sure that
    // the owner is gone before the checks start.
    std::thread([owned = std::move(hotkeys)]() mutable { owned.reset(); }).join();
    // Gone at once for events, although the ungrabbing waits for the main thread.
    EXPECT_FALSE(OverlayHotkeys::receiveEvent(context, HotkeyRegistry::signature, kCmdBID));
    EXPECT_EQ(backend->live.size(), 4u);
    QCoreApplication::processEvents();
    EXPECT_TRUE(backend->live.empty());
    // The set holds this thread alone, so none of the four releases ran on the worker thread.
    EXPECT_EQ(backend->unregisterThreads, (std::set<std::thread::id> { std::this_thread::get_id() }));
    EXPECT_TRUE(fired.empty());
}

// ---- without an X server

TEST(OverlayHotkeysOffscreen, registrationFailsWithEventHandlerFailedAndNothingCrashes)
{
    // Stops here on another platform, where a backend might be found and the expectations below
    // would not apply.
    ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
    EXPECT_EQ(X11Backend::forApplication(), nullptr);
    std::vector<Action> fired;
    {
        // No backend is passed, and there is none to find. The enclosing block ends before the
        // last check, so the destructor is exercised without a registry as well.
        OverlayHotkeys hotkeys([&fired](Action a) { fired.push_back(a); });
        // A missing backend is thrown as one error for the whole installation, unlike shortcuts
        // that are refused one by one and returned.
        try {
            hotkeys.installGlobal(HotkeyBindings::defaults());
            ADD_FAILURE() << "no error thrown";
        } catch (const OverlayHotkeyError& e) {
            EXPECT_EQ(e, OverlayHotkeyError::eventHandlerFailed(-1));
            EXPECT_EQ(e.errorDescription(), "Could not install the global hotkey handler (code -1).");
        }
        EXPECT_EQ(hotkeys.registry(), nullptr);
        EXPECT_FALSE(hotkeys.isHandlerInstalled());
        EXPECT_THROW(hotkeys.installGlobal(HotkeyBindings::defaults()), OverlayHotkeyError);
        // Empty bindings need no backend, so switching the hotkeys off succeeds even where
        // installing them throws.
        EXPECT_TRUE(hotkeys.installGlobal(HotkeyBindings::empty()).empty());
        hotkeys.removeAll();
        EXPECT_FALSE(
            OverlayHotkeys::receiveEvent(hotkeys.eventContext(), HotkeyRegistry::signature, kCmdBID));
    }
    EXPECT_TRUE(fired.empty());
}

} // namespace
} // namespace tessary
