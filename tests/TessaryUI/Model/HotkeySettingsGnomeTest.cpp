/*
 * Runs HotkeySettings against GNOME's custom shortcuts and reads each result back both from the
 * model and from the settings it wrote. Three things have to stay in step: the entries
 * GnomeCustomShortcuts reads, the choice stored under gnomeShortcutsKey, and the flag in
 * GnomeShortcutsState::shared(). The usual path is makeOnGnome(), then addGnomeShortcuts(), then a
 * change of state whose effect is compared through binding(). An entry may exist with an empty
 * binding, which means that its action is not live at the moment; that is a different result from
 * having no entry.
 */
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/GnomeSettingsTestSupport.h"
#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Model/HotkeySettingsTestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

namespace tessary::test {
namespace {

using Action = OverlayHotkeyAction;
using Gnome = HotkeySettings::GnomeShortcuts;

// Joins the fake grab controller of one fixture with the GNOME settings of the other, so a test
// can compare grabs and entries for the same model.
class HotkeySettingsGnome : public HotkeySettingsFixture, public GnomeSettingsFixture {
protected:
    void SetUp() override
    {
        HotkeySettingsFixture::SetUp();
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on to
        // write entries without these settings in place.
        ASSERT_TRUE(useGnomeSettings());
    }

    // The model as the application builds it on GNOME, refreshed once.
    HotkeySettings& makeOnGnome()
    {
        settings = std::make_unique<HotkeySettings>(controller.apply(), HotkeyStore(*defaults));
        // Set before the first refresh, so that the summary of that refresh is recorded too.
        settings->onSummary
            = [this](std::optional<QString> summary) { summaries.push_back(std::move(summary)); };
        // Attached before the refresh, so a choice stored by an earlier run is already honoured
        // when this function returns.
        attachInstalled(*settings, *defaults);
        settings->refresh();
        return *settings;
    }

    // Tells a missing entry from one with an empty binding: the first gives "<no entry>", the
    // second an empty string. Comparing with QString() therefore also proves that the entry is
    // there.
    static QString binding(Action action)
    {
        const auto entry = GnomeCustomShortcuts::entry(GnomeCustomShortcuts::entryPath(action));
        return entry ? entry->binding : QStringLiteral("<no entry>");
    }

    // Covers each action, so that one comparison catches a key left live by mistake as well as one
    // that is missing.
    static std::map<Action, QString> bindings()
    {
        std::map<Action, QString> result;
        for (const Action action : OverlayHotkeyActions::allCases)
            result.emplace(action, binding(action));
        return result;
    }
};

TEST_F(HotkeySettingsGnome, WritesNothingUntilTheUserAsks)
{
    HotkeySettings& s = makeOnGnome();
    EXPECT_EQ(s.gnomeShortcuts(), Gnome::notAdded);
    // Checks that the key is absent, since a stored false would mean that the user had already
    // removed the shortcuts.
    EXPECT_FALSE(defaults->contains(HotkeySettings::gnomeShortcutsKey));
    s.setWindowVisible(true);
    s.refresh();
    EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
}

TEST_F(HotkeySettingsGnome, OnceAddedTheEntriesFollowTheLiveBindings)
{
    HotkeySettings& s = makeOnGnome();
    // Created after the model was built, so the count of one belongs to addGnomeShortcuts() alone.
    QSignalSpy changed(&s, &HotkeySettings::gnomeShortcutsChanged);
    s.addGnomeShortcuts();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(s.gnomeShortcuts(), Gnome::added);
    EXPECT_EQ(defaults->boolValue(HotkeySettings::gnomeShortcutsKey), true);
    // One entry per action, including the three that are not live while the window is hidden.
    EXPECT_EQ(GnomeCustomShortcuts::paths().size(), 4);

    // Hidden and restricted: only the toggle is live, as the grabs are.
    const std::map<Action, QString> toggleOnly { { Action::toggleVisibility, QStringLiteral("<Control>b") },
        { Action::captureFullScreen, QString() }, { Action::removeLastScreenshot, QString() },
        { Action::toggleListening, QString() } };
    EXPECT_EQ(bindings(), toggleOnly);

    s.setWindowVisible(true);
    s.refresh();
    const std::map<Action, QString> all { { Action::toggleVisibility, QStringLiteral("<Control>b") },
        { Action::captureFullScreen, QStringLiteral("<Control>h") },
        { Action::removeLastScreenshot, QStringLiteral("<Control>d") },
        { Action::toggleListening, QStringLiteral("<Control>l") } };
    EXPECT_EQ(bindings(), all);

    // Recording: nothing live, so the combination reaches the recorder.
    s.startRecording(Action::captureFullScreen);
    for (const Action action : OverlayHotkeyActions::allCases)
        EXPECT_EQ(binding(action), QString());
    // The command flag is written as <Control>, so this records Ctrl+K. Accepting it also ends the
    // recording, which is why the toggle has its <Control>b back below.
    s.capture(keyK, HotkeyModifiers::command);
    EXPECT_EQ(binding(Action::captureFullScreen), QStringLiteral("<Control>k"));
    EXPECT_EQ(binding(Action::toggleVisibility), QStringLiteral("<Control>b"));

    // Master switch off: every key goes back to the other programs.
    s.setEnabled(false);
    for (const Action action : OverlayHotkeyActions::allCases)
        EXPECT_EQ(binding(action), QString());
    EXPECT_EQ(GnomeCustomShortcuts::paths().size(), 4) << "the entries stay until the user removes them";
}

TEST_F(HotkeySettingsGnome, AKeyGnomeGivesAwayFailsLikeARefusedGrab)
{
    // Another GNOME binding claims Ctrl+H before the model exists, so the clash has to be found in
    // the settings; the fake controller refuses nothing yet.
    setStrings("org.gnome.desktop.wm.keybindings", "some-action", { QStringLiteral("<Control>h") });
    HotkeySettings& s = makeOnGnome();
    s.addGnomeShortcuts();
    s.setWindowVisible(true);
    s.refresh();
    EXPECT_EQ(s.failures(),
        (HotkeySettings::Failures { { Action::captureFullScreen,
            OverlayHotkeyError::systemConflict(Action::captureFullScreen) } }));
    EXPECT_EQ(s.registered(),
        (std::set<Action> { Action::toggleVisibility, Action::removeLastScreenshot, Action::toggleListening }));
    EXPECT_EQ(summaries.back(),
        QStringLiteral("Hotkeys not registered (taken by the system or another app): «Capture full screen» "
                       "(Ctrl+H). The rest work; reassign them in \"Hotkeys\"."));
    // The entry is still written, but with no key, so it does not compete with the binding that
    // owns Ctrl+H.
    EXPECT_EQ(binding(Action::captureFullScreen), QString());

    // A grab refused too is one failure, not two.
    controller.state->refused = { ctrl(keyH) };
    s.refresh();
    // Failures are kept by action, so the GNOME clash and the refused grab for the same action
    // share one place.
    EXPECT_EQ(s.failures().size(), 1u);
}

TEST_F(HotkeySettingsGnome, RemovingTakesOurEntriesOutAndStaysRemoved)
{
    HotkeySettings& s = makeOnGnome();
    s.addGnomeShortcuts();
    s.removeGnomeShortcuts();
    EXPECT_EQ(s.gnomeShortcuts(), Gnome::notAdded);
    EXPECT_EQ(s.gnomeShortcutsError(), std::nullopt);
    // Removal stores an explicit false and does not erase the key.
    EXPECT_EQ(defaults->boolValue(HotkeySettings::gnomeShortcutsKey), false);
    EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
    // Showing the window would make all four actions live, so this refresh would bring the entries
    // back if the removal were not remembered.
    s.setWindowVisible(true);
    s.refresh();
    EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
}

TEST_F(HotkeySettingsGnome, TheStoredChoiceHoldsAtTheNextStartAndAnEndedProgramLeavesTheKeysFree)
{
    // Stored before the model is built and with no call to addGnomeShortcuts(), so the entries
    // below can come only from the stored choice.
    defaults->setValue(HotkeySettings::gnomeShortcutsKey, true);
    makeOnGnome();
    EXPECT_EQ(settings->gnomeShortcuts(), Gnome::added);
    EXPECT_EQ(binding(Action::toggleVisibility), QStringLiteral("<Control>b"));
    // Ending the model empties the bindings but keeps the four entries. Otherwise GNOME would go
    // on holding the keys for a program that is no longer running.
    settings.reset();
    EXPECT_EQ(GnomeCustomShortcuts::paths().size(), 4);
    for (const Action action : OverlayHotkeyActions::allCases)
        EXPECT_EQ(binding(action), QString());
}

// A program no entry can run (here one in the temporary folder): the Add writes and stores nothing, and its
// reason is the error the page shows; a choice stored before waits for a start that can keep it.
TEST_F(HotkeySettingsGnome, AProgramNoEntryCanRunAddsNothingAndSaysWhy)
{
    const CommandProgram temporary = HotkeyDesktop::commandProgram(
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/b/interview-tessary")));
    // Without a problem here, the later comparison with temporary.problem would expect no error
    // and the test would lose its point.
    ASSERT_TRUE(temporary.problem.has_value());
    // The order matters: both passes share the same defaults, and the first needs the key to be
    // absent before the second stores it.
    for (const bool storedBefore : { false, true }) {
        SCOPED_TRACE(storedBefore ? "stored before" : "not stored");
        if (storedBefore)
            defaults->setValue(HotkeySettings::gnomeShortcutsKey, true);
        settings = std::make_unique<HotkeySettings>(controller.apply(), HotkeyStore(*defaults));
        settings->attachGnomeShortcuts(std::make_shared<GnomeCustomShortcuts>(temporary), *defaults);
        // A visible window makes all the actions live, so there would be bindings to write if the
        // program were accepted.
        settings->setWindowVisible(true);
        settings->refresh();
        settings->addGnomeShortcuts();
        EXPECT_EQ(settings->gnomeShortcuts(), Gnome::notAdded);
        EXPECT_EQ(settings->gnomeShortcutsError(), temporary.problem);
        // The failed Add leaves the stored value as it was: absent in the first pass, true in the
        // second.
        EXPECT_EQ(defaults->boolValue(HotkeySettings::gnomeShortcutsKey),
            storedBefore ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
        EXPECT_FALSE(GnomeShortcutsState::shared().isAdded());
        settings.reset();
        // Ending the model must not create entries while giving back keys it never had.
        EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
    }
}

// The line every other place shows follows what went through: added once written, not after a removal,
// nor once the model ends (the keys are given back then).
TEST_F(HotkeySettingsGnome, TheSharedStateFollowsWhatWasWritten)
{
    HotkeySettings& s = makeOnGnome();
    // The state is shared by the whole process, so the spy starts after the model is built and
    // counts only the changes made below.
    QSignalSpy changes(&GnomeShortcutsState::shared(), &GnomeShortcutsState::addedChanged);
    s.addGnomeShortcuts();
    EXPECT_TRUE(GnomeShortcutsState::shared().isAdded());
    s.removeGnomeShortcuts();
    EXPECT_FALSE(GnomeShortcutsState::shared().isAdded());
    s.addGnomeShortcuts();
    // The reference s is dangling from here on; what follows asks the shared state instead.
    settings.reset();
    EXPECT_FALSE(GnomeShortcutsState::shared().isAdded());
    // Add, remove, add and the end of the model make four changes. The check is fatal because the
    // next lines index into the list.
    ASSERT_EQ(changes.size(), 4);
    EXPECT_EQ(changes[0].front().toBool(), true);
    EXPECT_EQ(changes[1].front().toBool(), false);
}

// Has no SetUp() of its own for the GNOME settings, because the test chooses which schemas are
// present.
class HotkeySettingsWithoutGnome : public HotkeySettingsFixture, public GnomeSettingsFixture { };

TEST_F(HotkeySettingsWithoutGnome, WithoutTheSchemasTheChoiceIsNotOffered)
{
    ASSERT_TRUE(useGnomeSettings(GnomeSchemas::noMediaKeys));
    // A stored yes must not make the choice look added when the schemas it depends on are absent.
    defaults->setValue(HotkeySettings::gnomeShortcutsKey, true);
    HotkeySettings& s = make();
    s.attachGnomeShortcuts(std::make_shared<GnomeCustomShortcuts>(QStringLiteral("/usr/bin/x")), *defaults);
    EXPECT_EQ(s.gnomeShortcuts(), Gnome::unavailable);
    s.removeGnomeShortcuts();
    // Removing does nothing while the choice is unavailable, so the user's earlier yes survives
    // for a start where the schemas are there.
    EXPECT_EQ(defaults->boolValue(HotkeySettings::gnomeShortcutsKey), true) << "nothing stored";
    s.refresh();
    EXPECT_EQ(s.failures(), HotkeySettings::Failures {});
}

} // namespace
} // namespace tessary::test
