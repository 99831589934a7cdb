#pragma once

#include "Overlay/HotkeyBindings.h"

#include <QString>
#include <QStringView>

#include <optional>

namespace tessary {

class SingleInstance;

// `interview-tessary --action NAME`: asks the running program for one of the hotkey actions, as a press of
// its hotkey would, for desktops where the keys cannot be grabbed and for the user's own shortcuts. The
// process only sends a message over the single-instance socket and waits a bounded time for the answer
// (with nothing running, it gives GNOME's keys of our entries back): it opens no display and builds no window.
namespace ActionCommand {

inline const QString option = QStringLiteral("--action");

// The action's name on the command line ("toggle-visibility", ...), and back; nothing for any other text.
QString name(OverlayHotkeyAction action);
std::optional<OverlayHotkeyAction> named(QStringView name);

// The NAME of "--action NAME" among the arguments (the program's own name first); an empty name when the
// option is last; nothing without the option.
std::optional<QString> requested(int argc, const char* const* argv);

struct Outcome {
    int status = 0;
    QString line; // for standard error; empty when all went well

    bool operator==(const Outcome&) const = default;
};

// Sends the named action to the instance listening in `instance`'s folder; an unknown name sends nothing.
// With nothing running, the GNOME keys of our entries are given back first: a key that runs this command
// then does nothing but take the key from every other program.
Outcome run(const QString& name, const SingleInstance& instance);

} // namespace ActionCommand

} // namespace tessary
