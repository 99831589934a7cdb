// The main window with its menu bar, each menu open over the content as the user sees it.
#include "OfflineAccountAPI.h"
#include "ViewShots.h"

#include "Account/TokenStore.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Overlay/OverlaySettingsState.h"
#include "Overlay/OverlayWindowController.h"
#include "TessaryUI/App/OverlayCommands.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QTemporaryDir>

#include <functional>

namespace {

using namespace tessary;
using namespace std::chrono_literals;

// Signed in, over `defaults`.
std::unique_ptr<AppState> signedInState(UserDefaults& defaults, LanguageSettings& language)
{
    // Both callers build their state here, so the choices below hold for every picture this file
    // takes.
    AppState::Loading loading;
    loading.info = QJsonObject { { BundledBackend::infoPlistKey, QStringLiteral("http://127.0.0.1:9") } };
    // Nothing is saved to a session store and speech comes from the mock provider, so a shot needs
    // neither a database nor a transcription service.
    loading.configuration = [](const QString& address) {
        AppConfig config = AppConfig::product(address);
        config.persistence.enabled = false;
        STTConfig speech;
        speech.provider = STTProvider::mock;
        config.stt = speech;
        return config;
    };
    // Both lifetimes count from the same `now`: the access token has an hour left and the refresh
    // token thirty days, so neither has expired when the state loads. The tokens live in memory
    // only, and the controller gets the offline API.
    loading.account = [](const QUrl&) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const StoredTokens tokens(QStringLiteral("access"), now.addSecs(3600), QStringLiteral("refresh"),
            now.addDays(30), QStringLiteral("candidate@example.com"));
        return std::make_unique<AccountController>(
            std::make_shared<viewshots::OfflineAccountAPI>(), std::make_shared<InMemoryTokenStore>(tokens));
    };
    // These are plain pointers to the caller's objects, which must outlive the returned state.
    // Both callers declare them before the state and reset the state first.
    loading.defaults = &defaults;
    loading.languageSettings = &language;
    std::unique_ptr<AppState> state;
    auto task = viewshots::runInto(AppState::create(std::move(loading)), &state);
    viewshots::spinUntil([&] { return state != nullptr; });
    return state;
}

// Grabs the window and the open menu separately, because a popup menu is a window of its own and
// is missing from the main window's grab, then paints the two into one image.
QImage windowWithMenuOpen(bool hintsMenu, const std::function<void(AppState&)>& prepare = {})
{
    ViewStyle::useDefaultIconTheme();
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("preferences.json")));
    LanguageSettings language(defaults);
    language.setInterviewLanguage(InterviewLanguage::en);
    std::unique_ptr<AppState> state = signedInState(defaults, language);
    // Runs before the window is built, so the window starts from the changed state.
    if (prepare)
        prepare(*state);

    QImage image;
    {
        // The window works on `*state`, so this inner scope destroys it before the state is reset
        // below.
        std::unique_ptr<QMainWindow> window = TessaryApp::makeMainWindow(*state);
        window->show();
        viewshots::settle(300ms);
        auto* bar = qobject_cast<OverlayCommands*>(window->menuBar());
        QMenu* menu = hintsMenu ? bar->hintsMenu() : bar->appMenu();
        const QRect title = bar->actionGeometry(menu->menuAction());
        bar->setActiveAction(menu->menuAction());
        viewshots::settle(200ms);
        const QImage content = window->grab().toImage();
        const QImage popup = menu->grab().toImage();
        // `bottomLeft()` is the last row inside the title, so one more pixel gives the first row
        // beneath it: a title 22 high at y 0 ends at 21 and the menu starts at 22.
        const QPoint at = bar->mapTo(window.get(), title.bottomLeft() + QPoint(0, 1));
        const qreal ratio = content.devicePixelRatio();
        // Grabs are measured in device pixels but `at` is logical. With a ratio of 2, a 400 pixel
        // popup at x 50 needs (50 + 200) * 2 = 500 pixels; `qMax` keeps the full window when the
        // menu fits inside it.
        image = QImage(qMax(content.width(), int((at.x() + popup.width() / ratio) * ratio)),
            qMax(content.height(), int((at.y() + popup.height() / ratio) * ratio)), QImage::Format_ARGB32);
        // Set before the painter begins, so that the draw positions below are logical, like `at`.
        image.setDevicePixelRatio(ratio);
        image.fill(QColor(70, 74, 82)); // the desktop beyond the window
        QPainter painter(&image);
        painter.drawImage(QPoint(0, 0), content);
        painter.drawImage(at, popup);
        painter.end();
        menu->hide();
    }
    // The state goes while the preferences, language and folder it uses still exist.
    state.reset();
    viewshots::settle(50ms);
    return image;
}

// GNOME asks in a window of its own to add the hotkeys: the main window's line above the home screen.
QImage windowWhileGnomeAsks()
{
    ViewStyle::useDefaultIconTheme();
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("preferences.json")));
    LanguageSettings language(defaults);
    language.setInterviewLanguage(InterviewLanguage::en);
    std::unique_ptr<AppState> state = signedInState(defaults, language);
    // The session kind is shared by the whole process, so the old one is kept and put back for
    // later shots.
    const HotkeyDesktopKind before = HotkeyDesktop::current().kind;
    HotkeyDesktopKind gnome;
    gnome.service = HotkeyService::globalShortcutsPortal;
    gnome.isWayland = true;
    gnome.isGnome = true;
    // The desktop kind and the open question are both in place before the window is made, so it
    // shows them from its first layout.
    HotkeyDesktop::setSessionKind(gnome);
    DesktopQuestionState::shared().setOpen(true);
    QImage image;
    {
        std::unique_ptr<QMainWindow> window = TessaryApp::makeMainWindow(*state);
        window->show();
        viewshots::settle(300ms);
        image = window->grab().toImage();
    }
    // The window is already gone here, so putting the shared values back cannot alter the picture.
    DesktopQuestionState::shared().setOpen(false);
    HotkeyDesktop::setSessionKind(before);
    state.reset();
    viewshots::settle(50ms);
    return image;
}

viewshots::Register gnomeAsksShot { "root-window-gnome-asking.png", [] { return windowWhileGnomeAsks(); } };
viewshots::Register hintsMenuShot { "root-window-hints-menu.png", [] { return windowWithMenuOpen(true); } };
// A window manager that dropped the panel's above and sticky states, as XWayland under sway does.
viewshots::Register notOnTopShot { "root-window-hints-menu-not-on-top.png", [] {
                                      // The only shot here that passes `prepare`: the setting is
                                      // switched off before the window and its menu exist.
                                      return windowWithMenuOpen(true, [](AppState& state) {
                                          state.overlay()->settings()->setDesktopKeepsOnTop(false);
                                      });
                                  } };
viewshots::Register appMenuShot { "root-window-app-menu.png", [] { return windowWithMenuOpen(false); } };

} // namespace
