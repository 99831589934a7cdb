// The hotkeys page in the states a user meets, over a preference file of its own.
#include "ViewShots.h"

#include "Localization/UserDefaults.h"
#include "Overlay/DesktopAppId.h"
#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/HotkeySettings.h"
#include "TessaryUI/Screens/HotkeysSettingsView.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace {

using namespace tessary;
using Action = OverlayHotkeyAction;

// One state of the page, as data. A shot sets just the fields in which it differs from these
// defaults, and render() builds a new store, settings object and page from them, so no shot
// depends on the bindings another one left behind.
struct Scene {
    std::set<HotkeyShortcut> refused; // taken by another program
    std::set<HotkeyShortcut> grabOnly; // only X11 grabs hold them beside the desktop's service
    // Takes precedence over refused: the apply function in render() throws before it looks at a
    // single binding.
    bool handlerFails = false;
    HotkeysSettingsView::Desktop desktop {};
    bool gnomeShortcuts = false; // GNOME's custom shortcuts attached, for desktop.executable
    QSize size { 560, 780 };
    std::function<void(HotkeySettings&)> act = [](HotkeySettings&) {};
};

// The locals are destroyed in reverse order, which the order of their declaration relies on: the
// page goes before the settings it points to, and the settings before the defaults and the folder
// that holds their file. The image is taken while all of them are alive.
QImage render(const Scene& scene)
{
    ViewStyle::useDefaultIconTheme();
    // A new empty folder for each call, removed with its contents on return, so what act saves
    // cannot reach the next shot.
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("preferences.json")));
    // Plays the part of the system that registers keys. The result maps an action to its error,
    // and an empty map means that every key was accepted. With refused = { ctrlH }, the action
    // bound to ctrlH gets a systemConflict and the others get no entry. The scene is copied into
    // the function, which HotkeySettings keeps.
    auto apply = [scene](const HotkeyBindings& bindings) -> std::optional<HotkeySettings::Failures> {
        if (scene.handlerFails)
            throw OverlayHotkeyError::eventHandlerFailed(-1);
        HotkeySettings::Failures failures;
        for (const auto& [action, shortcut] : bindings.shortcuts()) {
            if (scene.refused.contains(shortcut))
                failures.emplace(action, OverlayHotkeyError::systemConflict(action));
        }
        return failures;
    };
    HotkeySettings settings(apply, HotkeyStore(defaults));
    // Reads the bindings at the moment of the call, not when it is set, so a key that act has
    // assigned or cleared counts as it then stands. It holds settings by reference and must not be
    // called after render() returns.
    settings.setGrabOnlySource([scene, &settings] {
        std::set<Action> actions;
        for (const auto& [action, shortcut] : settings.bindings().shortcuts()) {
            if (scene.grabOnly.contains(shortcut))
                actions.insert(action);
        }
        return actions;
    });
    // Comes after the source is set, so that it is already there for anything the refresh asks of
    // it.
    settings.refresh();
    if (scene.gnomeShortcuts) {
        // Has to come before act, because the GNOME folder shot calls addGnomeShortcuts() there.
        // The path and its problem are handed over together, as a program whose path cannot be
        // written as text is described by both.
        settings.attachGnomeShortcuts(std::make_shared<GnomeCustomShortcuts>(CommandProgram {
                                          scene.desktop.executable, scene.desktop.executableProblem }),
            defaults);
    }
    // The page is built after this, so it starts from the state that act leaves and the shot needs
    // no change signal to reach it.
    scene.act(settings);

    HotkeysSettingsView page(&settings, scene.desktop);
    page.resize(scene.size);
    // The page is never shown, and Qt otherwise polishes a widget when it is first shown; this
    // applies the style before the page is painted.
    page.ensurePolished();
    return page.grab().toImage();
}

// The hints window shown: every hotkey is live.
void showWindow(HotkeySettings& settings)
{
    // render() has refreshed once already, with the window not yet marked visible. The flag is set
    // first here so that the second refresh sees it.
    settings.setWindowVisible(true);
    settings.refresh();
}

// Objects of one file are initialized in the order of their definition, so the two keys stand
// above the registrations whose functions use them.
const HotkeyShortcut ctrlB { 11, HotkeyModifiers::command };
const HotkeyShortcut ctrlH { 4, HotkeyModifiers::command };

// Each shot is an object like this one: the image's name and a function without captures that
// builds its scene from nothing when it is called. The empty braces stand for a Scene with all its
// defaults.
viewshots::Register defaultsHidden { "hotkeys-settings-defaults.png", [] { return render({}); } };

viewshots::Register masterOff { "hotkeys-settings-master-off.png", [] {
                                   Scene scene;
                                   scene.act = [](HotkeySettings& s) {
                                       // The key is cleared while the hotkeys are still on, so
                                       // that one picture has both an action without a shortcut
                                       // and the master switch off.
                                       s.assign(std::nullopt, Action::removeLastScreenshot);
                                       s.setEnabled(false);
                                   };
                                   return render(scene);
                               } };

viewshots::Register recording { "hotkeys-settings-recording.png", [] {
                                   Scene scene;
                                   scene.act = [](HotkeySettings& s) {
                                       // No key follows, so the recording is still open when the
                                       // page is built and grabbed.
                                       s.startRecording(Action::captureFullScreen);
                                   };
                                   return render(scene);
                               } };

viewshots::Register duplicate { "hotkeys-settings-duplicate.png", [] {
                                   Scene scene;
                                   scene.act = [](HotkeySettings& s) {
                                       // Gives a duplicate only as long as the default bindings
                                       // hold ctrlB for an action other than this one.
                                       s.assign(ctrlB, Action::captureFullScreen);
                                   };
                                   return render(scene);
                               } };

viewshots::Register failedAction { "hotkeys-settings-failed-action.png", [] {
                                      Scene scene;
                                      // Needs a default binding on ctrlH: apply compares the
                                      // refused keys with the bindings, and a key that no action
                                      // uses gives no failure.
                                      scene.refused = { ctrlH };
                                      scene.act = &showWindow;
                                      return render(scene);
                                  } };

viewshots::Register noXServer { "hotkeys-settings-no-x-server.png", [] {
                                   Scene scene;
                                   // The failure and the desktop are separate inputs that have to
                                   // agree: this flag makes apply throw inside the settings, while
                                   // the page gets the missing X server from its own desktop
                                   // argument.
                                   scene.handlerFails = true;
                                   scene.desktop.hasXServer = false;
                                   scene.desktop.kind.service = HotkeyService::none;
                                   scene.desktop.kind.isWayland = true;
                                   return render(scene);
                               } };

viewshots::Register xwayland { "hotkeys-settings-xwayland.png", [] {
                                  Scene scene;
                                  scene.desktop.kind.isWayland = true;
                                  scene.desktop.kind.isGnome = true;
                                  return render(scene);
                              } };

// The desktop's service has not taken some keys (KDE under Wayland): the grabs hold them through XWayland.
viewshots::Register serviceSomeGrabOnly { "hotkeys-settings-service-some-grab-only.png", [] {
                                             Scene scene;
                                             scene.desktop.kind.service = HotkeyService::kGlobalAccel;
                                             scene.desktop.kind.isWayland = true;
                                             // With just this key in the set, the grab-only source
                                             // names the action on ctrlH and leaves out the rest,
                                             // which gives the mixed state.
                                             scene.grabOnly = { ctrlH };
                                             scene.act = &showWindow;
                                             return render(scene);
                                         } };

// GNOME's portal under Wayland with the hints window shown, none of the keys taken by it: the grabs hold
// every one.
Scene gnomePortalTookNone()
{
    Scene scene;
    scene.desktop.kind.service = HotkeyService::globalShortcutsPortal;
    scene.desktop.kind.isWayland = true;
    scene.desktop.kind.isGnome = true;
    // Must contain the key of every default binding. An action whose key is absent here is left
    // out of the grab-only set, and the page would then show a mixed state instead of none taken.
    scene.grabOnly = { ctrlB, ctrlH, { 2, HotkeyModifiers::command }, { 37, HotkeyModifiers::command } };
    scene.act = &showWindow;
    return scene;
}

// GNOME's portal has taken none of them.
viewshots::Register gnomePortalGrabOnly { "hotkeys-settings-gnome-portal-grab-only.png",
    [] { return render(gnomePortalTookNone()); } };

// GNOME's portal refused the program's id and so took none of them.
viewshots::Register gnomePortalRefusedId { "hotkeys-settings-gnome-portal-refused-id.png", [] {
                                              // The refusal is state of the whole process, not of
                                              // the scene, so it is set before render() builds the
                                              // page.
                                              DesktopAppId::setRefusal(QStringLiteral(
                                                  "App info not found for 'org.tessary.InterviewTessary'"));
                                              QImage shot = render(gnomePortalTookNone());
                                              // Cleared once the image is taken, or the shots
                                              // rendered later in the same process would carry the
                                              // refusal too.
                                              DesktopAppId::setRefusal({});
                                              return shot;
                                          } };

// GNOME asks in a window of its own to add them, the grabs holding them meanwhile.
viewshots::Register gnomeAsking { "hotkeys-settings-gnome-asking.png", [] {
                                     // Shared by the whole process as well: opened before the page
                                     // is built and closed after the grab, so that later shots do
                                     // not show the question.
                                     DesktopQuestionState::shared().setOpen(true);
                                     QImage image = render(gnomePortalTookNone());
                                     DesktopQuestionState::shared().setOpen(false);
                                     return image;
                                 } };

// GNOME's portal passed over: the program is not installed.
viewshots::Register gnomeNotInstalled { "hotkeys-settings-gnome-not-installed.png", [] {
                                           Scene scene;
                                           scene.desktop.kind.isWayland = true;
                                           scene.desktop.kind.isGnome = true;
                                           // The one difference from the XWayland shot, which sets
                                           // the same two flags and also leaves the service at its
                                           // default.
                                           scene.desktop.kind.needsInstalledProgram = true;
                                           return render(scene);
                                       } };

// The program started from a folder whose name is not UTF-8 text.
void startedFromAFolderNotText(Scene& scene)
{
    // The byte fc cannot occur in UTF-8, which makes the path unreadable as text. The escape ends
    // before the r, since r is not a hexadecimal digit. The path goes through commandProgram(), so
    // the problem shown is the one that function reports.
    const CommandProgram program
        = HotkeyDesktop::commandProgram("/home/ann/Programme f\xfcr Bewerbungen/interview-tessary");
    scene.desktop.executable = program.path;
    scene.desktop.executableProblem = program.problem;
}

viewshots::Register swayFolderNotText { "hotkeys-settings-sway-folder-not-utf8.png", [] {
                                           Scene scene;
                                           scene.desktop.kind.isWayland = true;
                                           scene.desktop.kind.isSway = true;
                                           startedFromAFolderNotText(scene);
                                           return render(scene);
                                       } };

// "Add to GNOME's keyboard shortcuts" pressed.
viewshots::Register gnomeFolderNotText { "hotkeys-settings-gnome-folder-not-utf8.png", [] {
                                            Scene scene;
                                            scene.desktop.kind.isWayland = true;
                                            scene.desktop.kind.isGnome = true;
                                            scene.gnomeShortcuts = true;
                                            startedFromAFolderNotText(scene);
                                            // Works on the shortcuts that render() attaches when
                                            // gnomeShortcuts is set, which is why both are set
                                            // here.
                                            scene.act = [](HotkeySettings& s) { s.addGnomeShortcuts(); };
                                            return render(scene);
                                        } };

viewshots::Register narrow { "hotkeys-settings-narrow.png", [] {
                                Scene scene;
                                // 160 narrower and 220 taller than the default size: text that
                                // wraps at this width takes more lines, and the duplicate adds its
                                // message to them.
                                scene.size = { 400, 1000 };
                                scene.act
                                    = [](HotkeySettings& s) { s.assign(ctrlB, Action::captureFullScreen); };
                                return render(scene);
                            } };

} // namespace
