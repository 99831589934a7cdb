#pragma once

#include <array>

namespace tessary {

// What became of a hotkey action asked for without its key (`--action`), as the running program tells it
// once it has acted or knows that it will not.
enum class ActionResult {
    performed, // done, or already done by the same key press seen another way
    starting, // the program is still starting: nothing to act on yet
    configurationProblem, // no panel to act on: the configuration-problem screen is up
    signedOut,
    updateRequired,
    noScreenAccess,
    // The hotkey is not live now, for one of these reasons:
    hotkeysOff, // global hotkeys are turned off
    keptToShownPanel, // active only while the hints window is shown or listening is on
    noHotkey, // the action has no key
    recording, // a key is being recorded in the settings
    // Live, but the action could not be done:
    nothingToRemove, // no screenshot to remove
    cancelled, // the capture was cancelled in the desktop's dialog
    failed, // the program's own window says why
};

namespace ActionResults {

inline constexpr std::array allCases { ActionResult::performed, ActionResult::starting,
    ActionResult::configurationProblem, ActionResult::signedOut, ActionResult::updateRequired,
    ActionResult::noScreenAccess, ActionResult::hotkeysOff, ActionResult::keptToShownPanel,
    ActionResult::noHotkey, ActionResult::recording, ActionResult::nothingToRemove, ActionResult::cancelled,
    ActionResult::failed };

} // namespace ActionResults

} // namespace tessary
