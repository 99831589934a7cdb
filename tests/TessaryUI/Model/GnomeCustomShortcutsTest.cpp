/*
 * Checks that hotkey bindings written as GNOME custom shortcuts come out as the right GSettings
 * entries, by writing through the class under test and reading back the list of paths and each
 * entry. The fixtures must first point GIO at throwaway schemas, since everything after that goes
 * through GSettings; the accelerator tests at the end only convert and compare strings and need no
 * setup. In between, the tests cover rewriting, unbinding, removal, other people's entries, keys
 * GNOME already uses, and absent or mistyped schemas.
 */
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/GnomeSettingsTestSupport.h"

#include <gtest/gtest.h>

namespace tessary::test {
namespace {

using Action = OverlayHotkeyAction;
using Entry = GnomeCustomShortcuts::Entry;

// A path with a space and a quote in it: the command must still run this file.
const QString executable = QStringLiteral("/opt/Interview Apps/it's here/interview-tessary");
const QString folder = GnomeCustomShortcuts::entryFolder;
const QString mediaKeys = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");

// The modifier called command is the one GNOME writes as <Control>, while control becomes <Super>.
// So ctrlKey(4) stands for <Control>h, and extra modifiers are added to it.
HotkeyShortcut ctrlKey(std::uint16_t key, HotkeyModifiers more = {})
{
    return HotkeyShortcut { key, HotkeyModifiers::command | more };
}

// The list expected when it held nothing before the write. It follows the order of allCases, so
// comparing it with paths() checks order and duplicates as well as content.
QStringList ourPaths()
{
    QStringList paths;
    for (const Action action : OverlayHotkeyActions::allCases)
        paths << GnomeCustomShortcuts::entryPath(action);
    return paths;
}

// The shortcuts member is constructed before SetUp redirects GIO, so its constructor must not open
// GSettings: GIO would then read the environment too early, and keep it for the whole process.
class GnomeCustomShortcutsTest : public ::testing::Test, public GnomeSettingsFixture {
protected:
    // A fatal failure here makes googletest skip the test body, so no test goes on to write when
    // the temporary settings could not be set up.
    void SetUp() override { ASSERT_TRUE(useGnomeSettings()); }

    Entry ours(Action action) const
    {
        // A missing entry becomes a blank one with an empty path, so a comparison fails with a
        // readable message instead of dereferencing an empty optional.
        return GnomeCustomShortcuts::entry(GnomeCustomShortcuts::entryPath(action)).value_or(Entry {});
    }

    GnomeCustomShortcuts shortcuts { executable };
};

TEST_F(GnomeCustomShortcutsTest, AddsOneEntryPerActionThatRunsThisProgram)
{
    ASSERT_TRUE(GnomeCustomShortcuts::isAvailable());
    const auto outcome = shortcuts.write(HotkeyBindings::defaults());
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(GnomeCustomShortcuts::paths(), ourPaths());

    struct Expected {
        Action action;
        const char* path;
        const char* name;
        const char* binding;
        const char* argument;
    };
    for (const Expected& e : {
             Expected { Action::toggleVisibility, "interview-tessary-toggle-visibility/",
                 "Interview Tessary: Collapse or expand the window", "<Control>b", "toggle-visibility" },
             Expected { Action::captureFullScreen, "interview-tessary-capture-full-screen/",
                 "Interview Tessary: Capture full screen", "<Control>h", "capture-full-screen" },
             Expected { Action::removeLastScreenshot, "interview-tessary-remove-last-screenshot/", nullptr,
                 "<Control>d", "remove-last-screenshot" },
             Expected { Action::toggleListening, "interview-tessary-toggle-listening/",
                 "Interview Tessary: Pause / start listening", "<Control>l", "toggle-listening" },
         }) {
        SCOPED_TRACE(e.argument);
        const Entry entry = ours(e.action);
        EXPECT_EQ(entry.path, folder + QLatin1String(e.path));
        // One row has no literal name. The comparison with the action's title below still covers
        // it, and the literals in the other rows pin down the titles themselves.
        if (e.name) {
            EXPECT_EQ(entry.name, QString::fromUtf8(e.name));
        }
        EXPECT_EQ(entry.name,
            QStringLiteral("Interview Tessary: ") + OverlayHotkeyActions::title(e.action));
        EXPECT_EQ(entry.binding, QLatin1String(e.binding));
        // GNOME's settings daemon splits the command as g_shell_parse_argv does.
        EXPECT_EQ(parsedCommand(entry.command),
            (QStringList { executable, QStringLiteral("--action"), QLatin1String(e.argument) }));
    }
}

TEST_F(GnomeCustomShortcutsTest, AChangedShortcutIsRewrittenInPlace)
{
    // The first write gives the second something to replace; without it the test would only show
    // entries being created.
    shortcuts.write(HotkeyBindings::defaults());
    const Entry before = ours(Action::toggleVisibility);

    // Only two actions are overridden, the others keep their defaults. Key 4 with command, option
    // and shift must give <Control><Alt><Shift>h, and key 0x60 with control must give <Super>F5.
    const HotkeyBindings changed = HotkeyBindings::defaults().merging({
        { Action::captureFullScreen,
            HotkeyBindings::Override::to(ctrlKey(4, HotkeyModifiers::option | HotkeyModifiers::shift)) },
        { Action::toggleListening, HotkeyBindings::Override::to({ 0x60, HotkeyModifiers::control }) },
    });
    EXPECT_TRUE(shortcuts.write(changed).failures.empty());
    EXPECT_EQ(ours(Action::captureFullScreen).binding, QStringLiteral("<Control><Alt><Shift>h"));
    EXPECT_EQ(ours(Action::toggleListening).binding, QStringLiteral("<Super>F5"));
    // Compares the whole entry, so path, name and command must survive the second write along with
    // the binding.
    EXPECT_EQ(ours(Action::toggleVisibility), before);
    EXPECT_EQ(GnomeCustomShortcuts::paths(), ourPaths()) << "still listed once each";
}

TEST_F(GnomeCustomShortcutsTest, AnActionThatIsNotLiveKeepsItsEntryWithAnEmptyBinding)
{
    shortcuts.write(HotkeyBindings::defaults());
    // Leaves one action in the bindings. The other three were bound by the write before, so their
    // empty bindings show that write clears old keys instead of skipping actions it was not given.
    shortcuts.write(HotkeyBindings::defaults().keeping({ Action::toggleVisibility }));
    EXPECT_EQ(ours(Action::toggleVisibility).binding, QStringLiteral("<Control>b"));
    for (const Action action : { Action::captureFullScreen, Action::removeLastScreenshot, Action::toggleListening }) {
        SCOPED_TRACE(OverlayHotkeyActions::caseName(action).toStdString());
        EXPECT_EQ(ours(action).binding, QString()) << "the key reaches other programs";
        // An empty binding alone would also be read from a missing entry, which ours() turns into
        // a blank one; a command that is still there proves the entry was kept.
        EXPECT_FALSE(ours(action).command.isEmpty());
    }
    EXPECT_EQ(GnomeCustomShortcuts::paths(), ourPaths());

    // Nothing live at all (recording, hotkeys off, the program ending): every binding empty.
    shortcuts.write(HotkeyBindings::empty());
    for (const Action action : OverlayHotkeyActions::allCases)
        EXPECT_EQ(ours(action).binding, QString());
}

TEST_F(GnomeCustomShortcutsTest, ForeignEntriesStayUntouchedAndInTheirOrder)
{
    // This entry shares the folder with ours and the next one lies outside it. Both must survive,
    // so sharing the folder is not enough to make an entry ours.
    const Entry terminal { folder + QStringLiteral("custom0/"), QStringLiteral("Terminal"),
        QStringLiteral("gnome-terminal"), QStringLiteral("<Control><Alt>t") };
    const Entry notes { QStringLiteral("/somewhere/else/notes/"), QStringLiteral("Notes"),
        QStringLiteral("gedit"), QStringLiteral("<Super>n") };
    writeForeignEntry(terminal);
    writeForeignEntry(notes);
    // A malformed path GSettings would abort on, and a stale entry of ours from an action that is gone.
    const QString malformed = QStringLiteral("not//a-path");
    // Starts with the prefix of our own entries but matches no current action, which is what makes
    // it one to clean up.
    const QString stale = GnomeCustomShortcuts::ownPrefix + QStringLiteral("old-action/");
    writeForeignEntry({ stale, QStringLiteral("Interview Tessary: old"), QStringLiteral("x"), QStringLiteral("<Control>o") });
    // Five paths with one of ours in the middle. Dropping the stale one leaves four, and the three
    // actions not yet listed are appended, which makes the seven expected below.
    setList({ terminal.path, malformed, GnomeCustomShortcuts::entryPath(Action::captureFullScreen), stale,
        notes.path });

    EXPECT_TRUE(shortcuts.write(HotkeyBindings::defaults()).failures.empty());
    // Ours where one already was, the rest at the end; the stale one gone.
    EXPECT_EQ(GnomeCustomShortcuts::paths(),
        (QStringList { terminal.path, malformed, GnomeCustomShortcuts::entryPath(Action::captureFullScreen),
            notes.path, GnomeCustomShortcuts::entryPath(Action::toggleVisibility),
            GnomeCustomShortcuts::entryPath(Action::removeLastScreenshot),
            GnomeCustomShortcuts::entryPath(Action::toggleListening) }));
    EXPECT_EQ(GnomeCustomShortcuts::entry(terminal.path), terminal);
    EXPECT_EQ(GnomeCustomShortcuts::entry(notes.path), notes);
    // Being dropped from the list is not enough: the stored keys are cleared too. The entry can
    // still be read when unlisted, because its schema is relocatable and opens at a given path.
    EXPECT_EQ(GnomeCustomShortcuts::entry(stale)->command, QString());

    // Written again with nothing changed, nothing moves.
    const QStringList listed = GnomeCustomShortcuts::paths();
    shortcuts.write(HotkeyBindings::defaults());
    EXPECT_EQ(GnomeCustomShortcuts::paths(), listed);

    // Takes our four out of the seven paths. The other three keep their order, including the
    // malformed one, which stays listed as plain text.
    EXPECT_EQ(shortcuts.remove(), std::nullopt);
    EXPECT_EQ(GnomeCustomShortcuts::paths(), (QStringList { terminal.path, malformed, notes.path }));
    EXPECT_EQ(GnomeCustomShortcuts::entry(terminal.path), terminal);
    EXPECT_EQ(GnomeCustomShortcuts::entry(notes.path), notes);
}

TEST_F(GnomeCustomShortcutsTest, RemovingLeavesNothingOfOursBehind)
{
    shortcuts.write(HotkeyBindings::defaults());
    EXPECT_EQ(shortcuts.remove(), std::nullopt);
    EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
    // The path is filled in while the rest is empty, so each entry was really read and gave the
    // schema's empty defaults; a failed read would have left the path empty too.
    for (const Action action : OverlayHotkeyActions::allCases)
        EXPECT_EQ(ours(action), (Entry { GnomeCustomShortcuts::entryPath(action), {}, {}, {} }));
    // Removing twice is harmless.
    EXPECT_EQ(shortcuts.remove(), std::nullopt);
    EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
}

// --- keys GNOME already gives to something else ----------------------------------------------------------

struct ConflictCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    const char* schema; // null: another custom shortcut
    const char* key;
    // All of them go into the schema's key, which holds a list. For a custom shortcut only the
    // first is used, as its binding.
    QStringList values;
    // Whether these values take <Control>h, the default key of captureFullScreen.
    bool conflict;
};

class GnomeCustomShortcutsConflict : public GnomeCustomShortcutsTest,
                                     public ::testing::WithParamInterface<ConflictCase> { };

TEST_P(GnomeCustomShortcutsConflict, IsTheActionsSystemConflictAndStaysUnbound)
{
    const ConflictCase& c = GetParam();
    if (c.schema) {
        setStrings(c.schema, c.key, c.values);
    } else {
        const QString path = folder + QStringLiteral("custom3/");
        writeForeignEntry({ path, QStringLiteral("Mine"), QStringLiteral("true"), c.values.value(0) });
        // Writing the entry does not list it, so the list has to name it separately.
        setList({ path });
    }
    const auto outcome = shortcuts.write(HotkeyBindings::defaults());
    if (c.conflict) {
        // Fatal on purpose: the lookup with at() on the next line must not run on an empty result.
        ASSERT_EQ(outcome.failures.size(), 1u);
        EXPECT_EQ(outcome.failures.at(Action::captureFullScreen),
            OverlayHotkeyError::systemConflict(Action::captureFullScreen));
        EXPECT_EQ(ours(Action::captureFullScreen).binding, QString()) << "GNOME's own keeps its key";
    } else {
        EXPECT_TRUE(outcome.failures.empty());
        EXPECT_EQ(ours(Action::captureFullScreen).binding, QStringLiteral("<Control>h"));
    }
    // Checked in both outcomes: a conflict on one action must not keep the others from being
    // bound.
    EXPECT_EQ(ours(Action::toggleVisibility).binding, QStringLiteral("<Control>b"));
}

// The first case puts the clash in second place, so each value of a key has to be examined.
// <Primary>H and <Ctrl>h count as <Control>h, so aliases and letter case do not matter. The last
// two cases must not clash: the same letter with other modifiers, and values that are empty, the
// word disabled, or have a misspelled modifier.
INSTANTIATE_TEST_SUITE_P(Cases, GnomeCustomShortcutsConflict,
    ::testing::Values(
        ConflictCase { "wmKeybinding", "org.gnome.desktop.wm.keybindings", "some-action",
            { QStringLiteral("<Super>Up"), QStringLiteral("<Control>h") }, true },
        ConflictCase { "wmPrimarySpelling", "org.gnome.desktop.wm.keybindings", "some-action",
            { QStringLiteral("<Primary>H") }, true },
        ConflictCase { "shell", "org.gnome.shell.keybindings", "some-action", { QStringLiteral("<Ctrl>h") },
            true },
        ConflictCase { "mutter", "org.gnome.mutter.keybindings", "some-action",
            { QStringLiteral("<Control>h") }, true },
        ConflictCase { "mutterWayland", "org.gnome.mutter.wayland.keybindings", "some-action",
            { QStringLiteral("<Control>h") }, true },
        ConflictCase { "mediaKeys", "org.gnome.settings-daemon.plugins.media-keys", "screensaver",
            { QStringLiteral("<Control>h") }, true },
        ConflictCase { "otherCustomShortcut", nullptr, nullptr, { QStringLiteral("<Control>h") }, true },
        ConflictCase { "otherModifiers", "org.gnome.desktop.wm.keybindings", "some-action",
            { QStringLiteral("<Control><Shift>h"), QStringLiteral("<Super>h"), QStringLiteral("h") }, false },
        ConflictCase { "disabledOrUnreadable", "org.gnome.desktop.wm.keybindings", "some-action",
            { QString(), QStringLiteral("disabled"), QStringLiteral("<Contro>h") }, false }),
    [](const auto& info) { return std::string(info.param.name); });

// --- without GNOME's schemas ----------------------------------------------------------------------------

class GnomeCustomShortcutsWithoutSchemas : public ::testing::Test,
                                           public GnomeSettingsFixture,
                                           public ::testing::WithParamInterface<GnomeSchemas> { };

// GIO aborts the process when a schema it is told to open does not exist, so the class has to look
// before it opens. Each parameter needs a process of its own, because useGnomeSettings refuses a
// second set of schemas.
TEST_P(GnomeCustomShortcutsWithoutSchemas, IsUnavailableAndTouchesNothing)
{
    ASSERT_TRUE(useGnomeSettings(GetParam()));
    EXPECT_FALSE(GnomeCustomShortcuts::isAvailable());
    GnomeCustomShortcuts shortcuts(executable);
    const auto outcome = shortcuts.write(HotkeyBindings::defaults());
    // The absence of GNOME's shortcuts is reported once through error, not as a conflict for each
    // action.
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.error, QStringLiteral("GNOME's keyboard shortcuts are not installed here."));
    EXPECT_EQ(shortcuts.remove(), std::nullopt);
    EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
    // Holds even for listKeyMistyped, where the entry schema itself is present: without a usable
    // list, entries count as unavailable too.
    EXPECT_EQ(GnomeCustomShortcuts::entry(GnomeCustomShortcuts::entryPath(Action::toggleVisibility)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, GnomeCustomShortcutsWithoutSchemas,
    ::testing::Values(GnomeSchemas::noMediaKeys, GnomeSchemas::noEntrySchema, GnomeSchemas::listKeyMistyped),
    [](const auto& info) {
        switch (info.param) {
        case GnomeSchemas::noMediaKeys:
            return std::string("noMediaKeys");
        case GnomeSchemas::noEntrySchema:
            return std::string("noEntrySchema");
        case GnomeSchemas::listKeyMistyped:
            return std::string("listKeyMistyped");
        // Not among the instantiated values; it is listed so that the switch names every
        // enumerator.
        case GnomeSchemas::all:
            break;
        }
        return std::string("all");
    });

// --- GNOME's accelerator syntax -------------------------------------------------------------------------

TEST(GnomeAccelerator, NamesTheKeyAndModifiersAsGnomeDoes)
{
    struct Case {
        HotkeyShortcut shortcut;
        std::optional<QString> expected;
    };
    // The modifiers come out in a fixed order, <Control><Alt><Shift><Super>, as the case with all
    // four shows. Keys without an accelerator give no value instead of a string with modifiers
    // only.
    const Case cases[] = {
        { { 11, HotkeyModifiers::command }, QStringLiteral("<Control>b") },
        { { 36, HotkeyModifiers::option }, QStringLiteral("<Alt>Return") },
        { { 0x7A, HotkeyModifiers::control | HotkeyModifiers::shift }, QStringLiteral("<Shift><Super>F1") },
        { { 0x74, HotkeyModifiers::command | HotkeyModifiers::option | HotkeyModifiers::shift | HotkeyModifiers::control },
            QStringLiteral("<Control><Alt><Shift><Super>Page_Up") },
        { { 0x2F, HotkeyModifiers::command }, QStringLiteral("<Control>period") },
        { { 0x3B, HotkeyModifiers::command }, std::nullopt }, // a modifier key itself
        { { 0x34, HotkeyModifiers::command }, std::nullopt }, // no key at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shortcut.displayString().toStdString());
        EXPECT_EQ(GnomeCustomShortcuts::accelerator(c.shortcut), c.expected);
    }
}

TEST(GnomeAccelerator, ComparesAsGnomeReadsThem)
{
    // Equality is decided on the parsed key and modifiers, not on the text: <Primary> equals
    // <Control>, and B equals b.
    EXPECT_TRUE(GnomeCustomShortcuts::sameAccelerator(QStringLiteral("<Control>b"), QStringLiteral("<Primary>B")));
    // The order of modifiers does not count, and <Mod4> is read as <Super>, just as <Mod1> is read
    // as <Alt> below.
    EXPECT_TRUE(GnomeCustomShortcuts::sameAccelerator(
        QStringLiteral("<Super><Control>b"), QStringLiteral("<Ctrl><Mod4>b")));
    EXPECT_TRUE(GnomeCustomShortcuts::sameAccelerator(QStringLiteral("<Alt>F4"), QStringLiteral("<Mod1>f4")));
    EXPECT_FALSE(GnomeCustomShortcuts::sameAccelerator(QStringLiteral("<Control>b"), QStringLiteral("<Control><Shift>b")));
    EXPECT_FALSE(GnomeCustomShortcuts::sameAccelerator(QStringLiteral("<Control>b"), QStringLiteral("<Meta>b")));
    // Two empty bindings are not the same key, otherwise unbound shortcuts would clash with each
    // other.
    EXPECT_FALSE(GnomeCustomShortcuts::sameAccelerator(QString(), QString()));
    // Identical text is not enough either: a string that cannot be parsed equals nothing, not even
    // itself.
    EXPECT_FALSE(GnomeCustomShortcuts::sameAccelerator(QStringLiteral("<Control"), QStringLiteral("<Control")));
}

} // namespace
} // namespace tessary::test
