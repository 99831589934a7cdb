#pragma once

#include "Async/TaskHandle.h"
#include "Core/UpdateGate.h"

#include <QFont>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <array>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QScrollArea;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace tessary {

class AccountController;
class AccountCard;
class OwnServicesCard;
class HotkeySettings;
class OverlayWindowController;
class TessaryModel;
class ToastStackView;
class UpdateRecommendedBanner;
class UpdateRequiredView;

// The main window's content once the model is built: the update-recommended banner and the warnings above
// the screen the routing chooses (update required, sign-in, or the language gate around the home screen or
// the workspace), the toast stack over all of it, and the version check while it is on screen. Main thread.
class TessaryView : public QWidget {
    Q_OBJECT

public:
    enum class Screen { home, workspace };
    // In the order of the section picker.
    enum class Tab { listening, hotkeys };
    static constexpr std::array<Tab, 2> allTabs { Tab::listening, Tab::hotkeys };
    static QString tabValue(Tab tab); // also the segment's identifier
    static QString tabTitle(Tab tab);

    // What the routing and the banner read of the account controller.
    struct AccountFacts {
        std::optional<UpdateRequirement> updateRequired;
        bool isSignedIn = false;
        bool isUpdateRecommended = false;
        std::optional<QUrl> recommendedUpdateURL;

        // None without a controller.
        static std::optional<AccountFacts> of(const AccountController* account);
        bool operator==(const AccountFacts&) const = default;
    };

    // The main screen.
    enum class Route { updateRequired, signIn, languageGate };
    static Route route(const std::optional<AccountFacts>& account);

    // The update-recommended banner, when shown, with its download address (possibly none).
    struct Banner {
        std::optional<QUrl> url;
        bool operator==(const Banner&) const = default;
    };
    static std::optional<Banner> banner(const std::optional<AccountFacts>& account);

    // The warnings block: the list's lines in order (the configuration's, the store's at opening, the session
    // store's while events wait to be saved, the hotkeys'), then the screen-recording row.
    struct Warnings {
        QStringList lines;
        std::optional<QString> screenRecording;

        bool isShown() const { return !lines.isEmpty() || screenRecording.has_value(); }
        bool operator==(const Warnings&) const = default;
    };
    static Warnings warnings(const QStringList& configWarnings, const std::optional<QString>& storeWarning,
        const std::optional<QString>& storageProblem, const std::optional<QString>& overlayError,
        const std::optional<QString>& screenRecordingWarning);

    // The screen behind the language gate and the workspace's tab, and what moves them.
    struct Place {
        Screen screen = Screen::home;
        Tab tab = Tab::listening;
        bool operator==(const Place&) const = default;
    };
    enum class Action { openWorkspace, openHotkeys, back, pickListening, pickHotkeys };
    static Place navigate(Place place, Action action);

    TessaryView(TessaryModel& model, OverlayWindowController* overlay, HotkeySettings* hotkeys,
        QWidget* parent = nullptr);
    ~TessaryView() override;

    Place place() const { return place_; }
    Route currentRoute() const { return route_; }

    // The home screen's two actions, "Back" and the section picker.
    void openWorkspace();
    void openHotkeys();
    void goBack();
    void selectTab(Tab tab);

    // The workspace (its tabs, the settings and the status line) is built when it is first opened or one of
    // its parts asked for: the sign-in screen does not show it. This builds it ahead.
    void ensureWorkspace();

    // The parts of the content, for its tests.
    QStackedWidget* mainStack() const { return mainStack_; }
    QWidget* bannerView() const { return bannerSlot_; }
    QWidget* warningsBlock() const { return warningsBlock_; }
    // The text labels of the warnings block, top to bottom, the screen-recording line included.
    QList<QLabel*> warningLabels() const { return warningTexts_; }
    QWidget* screenRecordingRow() const { return screenRecordingRow_; }
    QWidget* updateRequiredPage() const { return updateRequiredPage_; }
    QWidget* signInPage() const { return signIn_; }
    QWidget* gatePage() const { return gate_; }
    QStackedWidget* gateContent() const { return gateContent_; }
    QWidget* homePage() const { return home_; }
    QWidget* workspace() { return built(workspace_); }
    QAbstractButton* backButton() { return built(back_); }
    QTabBar* tabBar() { return built(tabBar_); }
    QStackedWidget* tabStack() { return built(tabStack_); }
    QWidget* listeningPage() { return built(listening_); }
    QWidget* settingsTab() { return built(settingsTab_); }
    QCheckBox* followSwitch() { return built(follow_); }
    QWidget* accountSection() { return built(accountSection_); }
    QWidget* ownServicesSection() { return built(ownServicesSection_); }
    QWidget* hotkeysPage() { return built(hotkeysPage_); }
    QLabel* hotkeysUnavailableLabel() { return built(hotkeysUnavailable_); }
    QWidget* statusLine() { return built(statusLine_); }
    QLabel* statusLabel() { return built(statusLabel_); }
    QWidget* statusIndicator() { return built(statusIndicator_); }
    ToastStackView* toastStack() const { return toastStack_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // A part of the workspace, built first if it is not yet.
    template <class Part> Part* built(Part* const& part)
    {
        ensureWorkspace();
        return part;
    }
    void build(OverlayWindowController* overlay, HotkeySettings* hotkeys);
    QWidget* buildWorkspace(HotkeySettings* hotkeys);
    QWidget* buildSettingsTab(HotkeySettings* hotkeys);
    QWidget* buildStatusLine();
    void perform(Action action);
    void sync();
    void syncWarnings(const Warnings& warnings);
    void syncPlace();
    void syncTab();
    void syncWorkspace();
    void startVersionCheck();

    TessaryModel& model_;
    Place place_;
    Route route_ = Route::languageGate;

    QVBoxLayout* layout_ = nullptr;
    QWidget* bannerSlot_ = nullptr;
    UpdateRecommendedBanner* banner_ = nullptr;
    std::optional<Banner> shownBanner_;
    QWidget* warningsBlock_ = nullptr;
    QVBoxLayout* warningsLayout_ = nullptr;
    std::optional<Warnings> shownWarnings_;
    QList<QLabel*> warningTexts_;
    QWidget* screenRecordingRow_ = nullptr;
    QStackedWidget* mainStack_ = nullptr;
    QWidget* updateRequiredPage_ = nullptr;
    UpdateRequiredView* updateRequired_ = nullptr;
    std::optional<UpdateRequirement> shownRequirement_;
    QWidget* signIn_ = nullptr;
    QWidget* gate_ = nullptr;
    QStackedWidget* gateContent_ = nullptr;
    QWidget* home_ = nullptr;
    QWidget* workspace_ = nullptr;
    HotkeySettings* workspaceHotkeys_ = nullptr;
    QAbstractButton* back_ = nullptr;
    QTabBar* tabBar_ = nullptr;
    QStackedWidget* tabStack_ = nullptr;
    QScrollArea* listeningScroll_ = nullptr;
    QWidget* listening_ = nullptr;
    QWidget* settingsTab_ = nullptr;
    QWidget* languageSettings_ = nullptr;
    QCheckBox* follow_ = nullptr;
    QWidget* accountSection_ = nullptr;
    AccountCard* accountCard_ = nullptr;
    QWidget* ownServicesSection_ = nullptr;
    OwnServicesCard* ownServicesCard_ = nullptr;
    std::optional<bool> shownListening_;
    QWidget* hotkeysPage_ = nullptr;
    QLabel* hotkeysUnavailable_ = nullptr;
    QWidget* statusLine_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QWidget* statusIndicator_ = nullptr;
    ToastStackView* toastStack_ = nullptr;

    async::TaskHandle<> versionCheck_;
};

} // namespace tessary
