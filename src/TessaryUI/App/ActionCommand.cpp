/*
 * Turns an action name typed on the command line into a request to the running instance, and the
 * reply into an exit status and one localized line. run() first resolves the text through named()
 * and sends nothing when that fails. After that the delivery decides: the action's own result
 * counts only when the request was taken, and line() then words it. Names in both directions come
 * from DesktopShortcutKeys, and no state is kept between calls.
 */
#include "TessaryUI/App/ActionCommand.h"

#include "Localization/Localizer.h"
#include "Overlay/DesktopShortcutKeys.h"
#include "TessaryUI/App/SingleInstance.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"

#include <QStringList>


namespace tessary {

// The command-line word is the desktop shortcut's ID itself, so changing an ID in
// DesktopShortcutKeys also changes what users have to type after the option.
QString ActionCommand::name(OverlayHotkeyAction action)
{
    return DesktopShortcutKeys::shortcutID(action);
}

std::optional<OverlayHotkeyAction> ActionCommand::named(QStringView text)
{
    return DesktopShortcutKeys::action(text.toString());
}

QString ActionCommand::line(const QString& name, ActionResult result)
{
    // Puts the name in place of %1$@ in the localized text. The name is held by reference, which
    // is enough because the lambda is used only inside this call.
    const auto say = [&name](const char* text) { return Localizer::string(QString::fromUtf8(text), { name }); };
    // There is no default case, so a compiler that checks enum switches can point out a result
    // added without a line. `failed` leaves the switch and shares the last return with any value
    // outside the enum.
    switch (result) {
    case ActionResult::performed:
        return {};
    case ActionResult::starting:
        return say("interview-tessary is still starting: ask for \"%1$@\" again in a moment.");
    case ActionResult::configurationProblem:
        return say("interview-tessary cannot do \"%1$@\": its configuration has a problem (its window says "
                   "which).");
    case ActionResult::signedOut:
        return say("interview-tessary is signed out: sign in first, then ask for \"%1$@\" again.");
    case ActionResult::updateRequired:
        return say("interview-tessary needs an update: install the new version, then ask for \"%1$@\" again.");
    case ActionResult::noScreenAccess:
        return say("interview-tessary has no screen access: grant it first, then ask for \"%1$@\" again.");
    case ActionResult::hotkeysOff:
        return say("interview-tessary: \"%1$@\" is not in use now (global hotkeys are turned off in Settings).");
    case ActionResult::keptToShownPanel:
        return say("interview-tessary: \"%1$@\" is not in use now (hotkeys are active only while the hints "
                   "window is visible or listening is on).");
    case ActionResult::noHotkey:
        return say("interview-tessary: \"%1$@\" is not in use now (it has no hotkey in Settings).");
    case ActionResult::recording:
        return say("interview-tessary: \"%1$@\" is not in use now (a hotkey is being recorded in Settings).");
    case ActionResult::nothingToRemove:
        return say("interview-tessary: \"%1$@\" found no screenshot to remove.");
    case ActionResult::cancelled:
        return say("interview-tessary: \"%1$@\" was cancelled in the desktop's dialog.");
    case ActionResult::failed:
        break;
    }
    return say("interview-tessary: \"%1$@\" did not go through (the hints window says why).");
}

ActionCommand::Outcome ActionCommand::run(const QString& text, const SingleInstance& instance)
{
    const std::optional<OverlayHotkeyAction> action = named(text);
    if (!action) {
        // The list is built from allCases, so a new action appears in this message without a
        // change here. The text the user typed fills %1$@ and the joined names fill %2$@.
        QStringList names;
        for (const OverlayHotkeyAction known : OverlayHotkeyActions::allCases)
            names << name(known);
        return { 1,
            Localizer::string(
                QStringLiteral("interview-tessary: unknown action \"%1$@\"; the actions are %2$@."),
                { text, names.join(QStringLiteral(", ")) }) };
    }
    const SingleInstance::ActionReply reply = instance.requestAction(*action);
    switch (reply.delivery) {
    case SingleInstance::Delivery::taken:
        // A default Outcome has status 0 and an empty line, and this is the one path that returns
        // it. A reply that was taken but carries no result is worded as `failed`, so a missing
        // result is not reported as success.
        if (reply.result && *reply.result == ActionResult::performed)
            return {};
        return { 1, line(text, reply.result.value_or(ActionResult::failed)) };
    case SingleInstance::Delivery::nobody:
        // Only this branch gives the keys back: in the others a program is running that the keys
        // can still reach.
        GnomeCustomShortcuts::giveBackKeys();
        return { 1,
            Localizer::string(
                QStringLiteral(
                    "interview-tessary is not running: start it first, then ask for \"%1$@\" again."),
                { text }) };
    case SingleInstance::Delivery::refused:
        return { 1,
            Localizer::string(QStringLiteral("interview-tessary: the running program did not take \"%1$@\" "
                                             "(too many requests at once); ask again in a moment."),
                { text }) };
    case SingleInstance::Delivery::unknownAnswer:
        return { 1,
            Localizer::string(QStringLiteral("interview-tessary: the running program gave an answer to \"%1$@\" "
                                             "that this version does not know; quit it and start it again."),
                { text }) };
    case SingleInstance::Delivery::noResult:
        return { 1,
            Localizer::string(QStringLiteral("interview-tessary: the running program took \"%1$@\" but did not "
                                             "say in time whether it was done."),
                { text }) };
    // Shares the return below the switch, so a delivery value that no case names would also end
    // with status 1 and a line.
    case SingleInstance::Delivery::unanswered:
        break;
    }
    return { 1,
        Localizer::string(QStringLiteral("interview-tessary: the running program did not answer \"%1$@\" in "
                                         "time (it is busy); ask again in a moment."),
            { text }) };
}

} // namespace tessary
