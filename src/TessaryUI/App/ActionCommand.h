#pragma once

#include "Overlay/HotkeyBindings.h"
#include "TessaryUI/App/ActionResult.h"

#include <QString>
#include <QStringView>

#include <optional>

namespace tessary {

class SingleInstance;

// `interview-tessary --action NAME`: asks the running program for one of the hotkey actions, as a press of
// its hotkey would, for desktops where the keys cannot be grabbed and for the user's own shortcuts. The
// process only sends a message over the single-instance socket and waits a bounded time for the result
// (with nothing running, it gives GNOME's keys of our entries back): it opens no display and builds no
// window. It ends with status 0 only when the action was performed; otherwise one line says why.
namespace ActionCommand {

inline const QString option = QStringLiteral("--action");

// The action's name on the command line ("toggle-visibility", ...), and back; nothing for any other text.
QString name(OverlayHotkeyAction action);
std::optional<OverlayHotkeyAction> named(QStringView name);

struct Outcome {
    int status = 0;
    QString line; // for standard error; empty when all went well

    bool operator==(const Outcome&) const = default;
};

// The line for an action `name` that the running program answered with `result`; empty when performed.
QString line(const QString& name, ActionResult result);

// Sends the named action to the instance listening in `instance`'s folder and waits for its result; an
// unknown name sends nothing.
// With nothing running, the GNOME keys of our entries are given back first: a key that runs this command
// then does nothing but take the key from every other program.
Outcome run(const QString& name, const SingleInstance& instance);

} // namespace ActionCommand

} // namespace tessary
