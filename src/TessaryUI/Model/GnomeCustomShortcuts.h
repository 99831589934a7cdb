#pragma once

#include "Overlay/HotkeyBindings.h"
#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace tessary {

// GNOME's custom keyboard shortcuts carrying the hotkeys: GNOME's settings daemon runs them whatever window
// has focus, where our key grabs through XWayland see keys only while an X11 window has it. One entry per
// action, named for the program and the action, running `<this program> --action NAME`, with the action's
// shortcut while it is live and an empty binding otherwise, so that the key then reaches other programs.
// Only entries under our own path prefix are ever written or removed: every other entry, and its place in
// GNOME's list, stays as it is. Written through GSettings, so it goes wherever GNOME keeps its settings.
// Main thread only.
class GnomeCustomShortcuts {
public:
    static inline const QString schemaId = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
    static inline const QString entrySchemaId
        = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding");
    static inline const QString listKey = QStringLiteral("custom-keybindings");
    static inline const QString entryFolder
        = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/");
    // Our entries' paths: this, the action's name and "/".
    static inline const QString ownPrefix = entryFolder + QStringLiteral("interview-tessary-");

    // Per action: GNOME already gives its key to something else, or has no name for it.
    using Failures = std::map<OverlayHotkeyAction, OverlayHotkeyError>;
    struct Outcome {
        Failures failures;
        std::optional<QString> error; // nothing was written
    };

    // One custom shortcut as GNOME keeps it.
    struct Entry {
        QString path;
        QString name;
        QString command;
        QString binding;

        bool operator==(const Entry&) const = default;
    };

    // `executable`: this program's absolute path, which the entries run.
    explicit GnomeCustomShortcuts(QString executable);
    // A program with a problem writes nothing: write() gives the problem as its error.
    explicit GnomeCustomShortcuts(CommandProgram program);

    // Both schemas are installed with the keys used here. Nothing else is ever done without them: GIO
    // aborts the process on a schema or key it does not know.
    static bool isAvailable();

    // Writes our entry of every action: its shortcut where `live` holds one that GNOME gives to nothing
    // else, an empty binding otherwise. Unchanged keys are not written again. Synced before it returns.
    Outcome write(const HotkeyBindings& live);
    // Deletes our entries and takes their paths out of GNOME's list; the error when that was refused.
    std::optional<QString> remove();
    // Empties the binding of each of our entries and leaves the rest of them, their places in the list and
    // every other entry as they are: GNOME gives the keys to the other programs again until a running
    // program binds them. For every end of the program, and for `--action` with nothing running. Synced.
    static void giveBackKeys();

    // GNOME's list of custom shortcuts, in its order, and the entries at those paths.
    static QStringList paths();
    static std::optional<Entry> entry(const QString& path);

    static QString entryPath(OverlayHotkeyAction action);
    static QString entryName(OverlayHotkeyAction action);
    QString command(OverlayHotkeyAction action) const;
    // Why no entry can run this program; nothing when it can.
    const std::optional<QString>& problem() const { return problem_; }
    // The shortcut in GNOME's accelerator syntax ("<Control>b"); nothing for a key it has no name for.
    static std::optional<QString> accelerator(const HotkeyShortcut& shortcut);
    // Whether GNOME reads two accelerators as the same key with the same modifiers ("<Primary>B" is
    // "<Control>b"); an empty or unreadable one matches nothing.
    static bool sameAccelerator(const QString& first, const QString& second);

private:
    QString executable_;
    std::optional<QString> problem_;
};

} // namespace tessary
