/*
 * Lays out the app's main content and keeps it matched to the model. TessaryModel::changed runs
 * sync(), which reduces the account to AccountFacts, picks the page of mainStack_ from them, and
 * refreshes the banner, the warnings and the workspace. Navigation is a separate path: perform()
 * passes an action through navigate() into place_, and syncPlace() then shows home or the
 * workspace inside gateContent_. The workspace is built on the first visit, so its widget pointers
 * must not be used before workspace_ is set. The version check follows the view's showing and
 * hiding.
 */
#include "TessaryUI/Screens/TessaryView.h"

#include "Account/AccountController.h"
#include "Async/Async.h"
#include "InterviewPipeline/AnswerRunner.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "Localization/LanguageSettings.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Screens/AccountView.h"
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Screens/HotkeysSettingsView.h"
#include "TessaryUI/Screens/LanguageChoiceView.h"
#include "TessaryUI/Screens/LanguageSettingsView.h"
#include "TessaryUI/Screens/ListeningView.h"
#include "TessaryUI/Screens/SignInView.h"
#include "TessaryUI/Screens/UpdateRequiredView.h"
#include "TessaryUI/Style/ActivitySpinner.h"
#include "TessaryUI/Style/LineLimitedLabel.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/PageParts.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tessary {

namespace {

using PageParts::divider;

// A widget whose layout keeps the given margins around one child.
QWidget* inset(QWidget* child, QMargins margins, QWidget* parent)
{
    // Adding the child to the layout makes the box its parent. Callers that hide a section hide
    // this box and not the child, so that the margins go away with it.
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    layout->addWidget(child);
    return box;
}

// One orange caption line with the warning triangle; the text can be selected and copied.
QWidget* warningLine(const QString& message, QLabel** textLabel, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    const QFont font = ViewStyle::font(ViewStyle::TextStyle::caption);
    // The icon takes the height of the caption font, so the triangle stays level with the first
    // line of text even when the message wraps.
    const int iconSize = QFontMetrics(font).height();
    auto* icon = new QLabel(row);
    icon->setObjectName(QStringLiteral("warning-icon"));
    icon->setPixmap(ViewStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle"), iconSize,
        ViewStyle::orange(), parent->devicePixelRatioF()));
    icon->setFixedSize(iconSize, iconSize);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(row);
    label->setObjectName(QStringLiteral("warning-text"));
    // Without this QLabel would guess the format, and a message holding something like markup
    // would be rendered instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setText(message);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ViewStyle::setTextColor(label, ViewStyle::orange());
    layout->addWidget(label, 1);
    *textLabel = label;
    return row;
}

// The hotkeys page scrolls by itself when it stands alone; inside the settings tab the tab scrolls, so the
// page's own area is kept as tall as its content.
class FitToContent : public QObject {
public:
    // The page is the parent, so the filter lives as long as the page does. Both the page and the
    // inner content are watched, because either can change the needed height.
    FitToContent(QWidget* page, QScrollArea* inner)
        : QObject(page)
        , page_(page)
        , inner_(inner)
    {
        inner_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        inner_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        page_->installEventFilter(this);
        if (inner_->widget())
            inner_->widget()->installEventFilter(this);
        fit();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The fit is queued because setting a minimum height in the middle of a layout or resize
        // event would start another one inside it. Passing this as the context drops the call if
        // the object is destroyed first.
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)
            QMetaObject::invokeMethod(
                this, [this] { fit(); }, Qt::QueuedConnection);
        return QObject::eventFilter(watched, event);
    }

private:
    void fit()
    {
        QWidget* content = inner_->widget();
        if (!content)
            return;
        // The width is kept at 1 or more, since the viewport may have no width before the first
        // layout.
        const int width = std::max(inner_->viewport()->width(), 1);
        // Wrapped text gets taller as it gets narrower, so the height for the current width is
        // preferred to the size hint where the content supports it.
        const int height
            = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        // The part of the page outside the viewport has to be added to the content. With a page of
        // 500, a viewport of 460 and content of 700, extra is 40 and the page needs 740.
        const int extra = page_->height() - inner_->viewport()->height();
        const int wanted = height + std::max(extra, 0);
        // Writing only a changed value ends the cycle in which a new minimum height causes a
        // layout request, which causes another fit.
        if (page_->minimumHeight() != wanted)
            page_->setMinimumHeight(wanted);
    }

    QWidget* page_;
    QScrollArea* inner_;
};

// The parameters are taken by value so that the coroutine frame holds its own copies. The lambda
// that calls this may be gone while the check is suspended, and its captures with it.
QCoro::Task<void> checkVersion(std::stop_token stop, QPointer<AccountController> account)
{
    if (!account)
        co_return;
    co_await account->checkAppVersion(stop);
}

// Hands a scroll area its content when the area is first shown. QScrollArea::setWidget asks the content
// for its size hint, which lays out every text of the tab (a third of the start-up before the first window
// was mapped), while the workspace is not shown on the sign-in screen or home.
class ContentOnFirstShow : public QObject {
public:
    ContentOnFirstShow(QScrollArea* scroll, QWidget* content)
        : QObject(scroll)
        , content_(content)
    {
        // The viewport owns the content from the start, so a tab that is never shown still has its
        // content deleted with the scroll area.
        content->setParent(scroll->viewport());
        content->hide();
        scroll->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The first Show does the hand-over, and the filter is removed so that it happens once.
        // The cast holds because the filter is installed on nothing but the scroll area. Deletion
        // is deferred, as the object is still inside its own event handler.
        if (event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            static_cast<QScrollArea*>(watched)->setWidget(content_);
            deleteLater();
        }
        return false;
    }

private:
    QWidget* content_;
};

} // namespace

// --- the rules ----------------------------------------------------------------------------------------

QString TessaryView::tabValue(Tab tab)
{
    // These are fixed keys stored as tab data, kept apart from the translated titles of
    // tabTitle().
    switch (tab) {
    case Tab::listening:
        return QStringLiteral("listening");
    case Tab::hotkeys:
        return QStringLiteral("hotkeys");
    }
    return {};
}

QString TessaryView::tabTitle(Tab tab)
{
    switch (tab) {
    case Tab::listening:
        return Localizer::string("Listening");
    case Tab::hotkeys:
        return Localizer::string("Settings");
    }
    return {};
}

std::optional<TessaryView::AccountFacts> TessaryView::AccountFacts::of(const AccountController* account)
{
    // No account controller is not the same as signed out: route() sends the empty result to the
    // language gate and a signed-out account to the sign-in page.
    if (!account)
        return std::nullopt;
    return AccountFacts { account->updateRequired(), account->isSignedIn(), account->isUpdateRecommended(),
        account->recommendedUpdateURL() };
}

TessaryView::Route TessaryView::route(const std::optional<AccountFacts>& account)
{
    // The requirement is tested first, so a signed-out user whose app must be updated sees the
    // update page and not the sign-in card.
    if (account && account->updateRequired)
        return Route::updateRequired;
    if (account && !account->isSignedIn)
        return Route::signIn;
    return Route::languageGate;
}

std::optional<TessaryView::Banner> TessaryView::banner(const std::optional<AccountFacts>& account)
{
    // A required update already takes the whole main page, so the recommendation is held back
    // while one is in force.
    if (!account || account->updateRequired || !account->isUpdateRecommended)
        return std::nullopt;
    return Banner { account->recommendedUpdateURL };
}

TessaryView::Warnings TessaryView::warnings(const QStringList& configWarnings,
    const std::optional<QString>& storeWarning, const std::optional<QString>& storageProblem,
    const std::optional<QString>& overlayError, const std::optional<QString>& screenRecordingWarning)
{
    // The order of the lines is fixed: configuration, store, storage, overlay. Two configuration
    // warnings and an overlay error give three lines with the error last. The screen recording
    // warning stays in its own field because syncWarnings() gives it a row of its own.
    Warnings result { configWarnings, screenRecordingWarning };
    if (storeWarning)
        result.lines.append(*storeWarning);
    if (storageProblem)
        result.lines.append(*storageProblem);
    if (overlayError)
        result.lines.append(*overlayError);
    return result;
}

TessaryView::Place TessaryView::navigate(Place place, Action action)
{
    // The place is a copy, so this changes no state. Screen and tab move independently: after
    // openHotkeys and back, openWorkspace returns to the hotkeys tab, because back leaves the tab
    // alone.
    switch (action) {
    case Action::openWorkspace:
        place.screen = Screen::workspace;
        break;
    case Action::openHotkeys:
        place.tab = Tab::hotkeys;
        place.screen = Screen::workspace;
        break;
    case Action::back:
        place.screen = Screen::home;
        break;
    case Action::pickListening:
        place.tab = Tab::listening;
        break;
    case Action::pickHotkeys:
        place.tab = Tab::hotkeys;
        break;
    }
    return place;
}

// --- the view -----------------------------------------------------------------------------------------

TessaryView::TessaryView(
    TessaryModel& model, OverlayWindowController* overlay, HotkeySettings* hotkeys, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    setObjectName(QStringLiteral("tessary-content"));
    setPalette(OverlayTheme::appPalette(palette()));
    setAutoFillBackground(true);
    // Building comes before connecting and the first sync(), since sync() uses the stacks, the
    // banner and the warnings block without null checks. The explicit sync() is needed because the
    // signal reports later changes only.
    build(overlay, hotkeys);
    connect(&model_, &TessaryModel::changed, this, &TessaryView::sync);
    sync();
}

TessaryView::~TessaryView()
{
    // The view can be destroyed while a check is still running, so it is cancelled here as well as
    // on hiding.
    versionCheck_.cancel();
}

void TessaryView::build(OverlayWindowController* overlay, HotkeySettings* hotkeys)
{
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    // The banner starts hidden and without an address; sync() supplies the address before it shows
    // the slot.
    banner_ = new UpdateRecommendedBanner(std::nullopt, this);
    bannerSlot_ = banner_;
    bannerSlot_->hide();
    layout_->addWidget(bannerSlot_);

    warningsBlock_ = new QWidget(this);
    warningsBlock_->setObjectName(QStringLiteral("warnings"));
    warningsLayout_ = new QVBoxLayout(warningsBlock_);
    warningsLayout_->setContentsMargins(16, 10, 16, 0);
    warningsLayout_->setSpacing(4);
    warningsBlock_->hide();
    layout_->addWidget(warningsBlock_);

    mainStack_ = new QStackedWidget(this);
    mainStack_->setObjectName(QStringLiteral("main-screen"));
    // These pages exist only if the model has an account at this point. route() picks them only
    // for a present account, which is what keeps sync() from using the null pointers.
    if (model_.account()) {
        // With no requirement yet, the page gets an empty one. sync() sets the real one before it
        // switches to the page.
        updateRequired_
            = new UpdateRequiredView(model_.account()->updateRequired().value_or(UpdateRequirement {}),
                AppVersion::current(), mainStack_);
        updateRequiredPage_ = updateRequired_;
        mainStack_->addWidget(updateRequiredPage_);
        signIn_ = new SignInView(*model_.account(), mainStack_);
        mainStack_->addWidget(signIn_);
    }

    gateContent_ = new QStackedWidget(mainStack_);
    gateContent_->setObjectName(QStringLiteral("gate-content"));
    // The callbacks are stored in the home view, so they hold a guarded pointer and do nothing
    // once this view is gone.
    const QPointer<TessaryView> self(this);
    home_ = new HomeView(
        model_, overlay,
        [self] {
            if (self)
                self->openHotkeys();
        },
        [self] {
            if (self)
                self->openWorkspace();
        },
        gateContent_);
    gateContent_->addWidget(home_);
    // Kept for ensureWorkspace(), which builds the workspace later and needs the settings then.
    workspaceHotkeys_ = hotkeys;
    // The gate wraps gateContent_ when there are language settings; otherwise gateContent_ stands
    // in for the gate. Either way syncPlace() switches pages in gateContent_ and sync() shows
    // gate_.
    if (LanguageSettings* settings = model_.languageSettings())
        gate_ = new LanguageChoiceGate(model_, *settings, gateContent_, mainStack_);
    else
        gate_ = gateContent_;
    mainStack_->addWidget(gate_);
    layout_->addWidget(mainStack_, 1);

    // Last, so that it lies over everything else.
    toastStack_ = new ToastStackView(model_.toasts(), this);
}

QWidget* TessaryView::buildWorkspace(HotkeySettings* hotkeys)
{
    auto* workspace = new QWidget(gateContent_);
    workspace->setObjectName(QStringLiteral("workspace"));
    auto* layout = new QVBoxLayout(workspace);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(workspace);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 16, 16, 0);
    auto* back = new QPushButton(header);
    back->setObjectName(QStringLiteral("workspace-back"));
    back->setFlat(true);
    back->setText(Localizer::string("Back"));
    back->setIcon(QIcon(ViewStyle::symbolPixmap(
        QStringLiteral("chevron.left"), 14, OverlayTheme::textPrimary, devicePixelRatioF())));
    back->setIconSize(QSize(14, 14));
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: %1; }")
                            .arg(OverlayTheme::textPrimary.name()));
    connect(back, &QPushButton::clicked, this, &TessaryView::goBack);
    back_ = back;
    headerLayout->addWidget(back);
    headerLayout->addStretch(1);
    layout->addWidget(header);

    tabBar_ = new QTabBar(workspace);
    tabBar_->setObjectName(QStringLiteral("workspace-section"));
    tabBar_->setAccessibleName(Localizer::string("Section"));
    tabBar_->setDrawBase(false);
    tabBar_->setExpanding(true);
    tabBar_->setFocusPolicy(Qt::TabFocus);
    // The tabs are added before currentChanged is connected, because the first addTab makes index
    // 0 current and emits it. Connected earlier, that signal would turn an openHotkeys back to the
    // listening tab. The order must also match the pages of tabStack_, as syncTab() uses 0 for
    // listening and 1 for hotkeys.
    for (Tab tab : allTabs) {
        const int index = tabBar_->addTab(tabTitle(tab));
        tabBar_->setTabData(index, tabValue(tab));
    }
    const QString border = OverlayTheme::cardBorder.name();
    tabBar_->setStyleSheet(
        QStringLiteral(
            "QTabBar::tab { background: transparent; color: %1; border: 1px solid %2; padding: 4px 12px; "
            "margin: 0; min-width: 60px; }"
            "QTabBar::tab:selected { background: %3; color: %4; }"
            "QTabBar::tab:first { border-top-left-radius: 6px; border-bottom-left-radius: 6px; border-right: "
            "none; }"
            "QTabBar::tab:last { border-top-right-radius: 6px; border-bottom-right-radius: 6px; }")
            .arg(OverlayTheme::appSecondaryText.name(), border, OverlayTheme::cardBorder.lighter(115).name(),
                OverlayTheme::textPrimary.name()));
    connect(tabBar_, &QTabBar::currentChanged, this, [this](int index) {
        // QTabBar reports -1 when no tab is current, so the index is checked before it is used in
        // allTabs.
        if (index >= 0 && index < int(allTabs.size()))
            selectTab(allTabs[std::size_t(index)]);
    });
    layout->addWidget(inset(tabBar_, QMargins(16, 16, 16, 16), workspace));

    tabStack_ = new QStackedWidget(workspace);
    tabStack_->setObjectName(QStringLiteral("workspace-tabs"));
    auto scroller = [this](QWidget* content, const QString& name) {
        auto* scroll = new QScrollArea(tabStack_);
        scroll->setObjectName(name);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Neither the viewport nor the content paints a background, so the one filled by this view
        // shows through.
        scroll->viewport()->setAutoFillBackground(false);
        content->setAutoFillBackground(false);
        // The helper needs no stored pointer: the scroll area is its parent, and it deletes itself
        // after the hand-over.
        new ContentOnFirstShow(scroll, content);
        return scroll;
    };
    listening_ = new ListeningView(model_);
    listeningScroll_ = scroller(listening_, QStringLiteral("listening-scroll"));
    tabStack_->addWidget(listeningScroll_);
    settingsTab_ = buildSettingsTab(hotkeys);
    tabStack_->addWidget(scroller(settingsTab_, QStringLiteral("settings-scroll")));
    layout->addWidget(tabStack_, 1);

    layout->addWidget(divider(workspace));
    statusLine_ = buildStatusLine();
    layout->addWidget(statusLine_);
    return workspace;
}

QWidget* TessaryView::buildSettingsTab(HotkeySettings* hotkeys)
{
    // The tab is created without a parent; the scroller in buildWorkspace() gives it one. Sections
    // that depend on the account or language settings may be left out, and their pointers then
    // stay null.
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("settings-tab"));
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    if (LanguageSettings* settings = model_.languageSettings()) {
        languageSettings_ = new LanguageSettingsView(model_, *settings, tab);
        layout->addWidget(inset(languageSettings_, QMargins(16, 16, 16, 0), tab));
    }

    auto* hints = new QWidget(tab);
    auto* hintsLayout = new QVBoxLayout(hints);
    hintsLayout->setContentsMargins(16, 16, 16, 0);
    hintsLayout->setSpacing(10);
    auto* heading = new QLabel(hints);
    heading->setTextFormat(Qt::PlainText);
    heading->setText(Localizer::string("Hints window"));
    heading->setFont(ViewStyle::font(ViewStyle::TextStyle::headline));
    hintsLayout->addWidget(heading);
    follow_ = new QCheckBox(hints);
    follow_->setObjectName(QStringLiteral("follow-transcript"));
    follow_->setText(Localizer::string("Auto-scroll feed"));
    follow_->setToolTip(
        Localizer::string("The feed scrolls to new messages by itself; turn off to scroll manually"));
    connect(follow_, &QCheckBox::toggled, this, [this](bool on) {
        // The box and the model update each other. Comparing first keeps a value that came from
        // the model from being written back to it.
        if (model_.followTranscript() != on)
            model_.setFollowTranscript(on);
    });
    hintsLayout->addWidget(follow_, 0, Qt::AlignLeft);
    hintsLayout->addWidget(divider(hints));
    layout->addWidget(hints);

    if (model_.account()) {
        accountCard_ = new AccountCard(*model_.account(), model_.pipeline()->isListening());
        accountSection_ = inset(accountCard_, QMargins(16, 16, 16, 0), tab);
        accountSection_->setObjectName(QStringLiteral("account-section"));
        // Hidden until syncWorkspace() finds the account signed in.
        accountSection_->hide();
        layout->addWidget(accountSection_);
    }
    ownServicesCard_ = new OwnServicesCard;
    ownServicesSection_ = inset(ownServicesCard_, QMargins(16, 16, 16, 0), tab);
    ownServicesSection_->setObjectName(QStringLiteral("own-services-section"));
    ownServicesSection_->hide();
    layout->addWidget(ownServicesSection_);

    // Without hotkey settings a plain notice takes the page's place, so the tab keeps the rest of
    // its sections.
    if (hotkeys) {
        hotkeysPage_ = new HotkeysSettingsView(hotkeys, HotkeysSettingsView::Desktop::current(), tab);
        // It stands on the content's own background here.
        hotkeysPage_->setAutoFillBackground(false);
        QPalette pagePalette = hotkeysPage_->palette();
        // All three colour groups are set, or the page would change its background when the window
        // loses focus or the page is disabled.
        for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
            pagePalette.setColor(group, QPalette::Window, OverlayTheme::appBackground);
        hotkeysPage_->setPalette(pagePalette);
        // Only a direct child counts as the page's own scroll area; one nested deeper in the page
        // is left to scroll as it does.
        if (auto* inner = hotkeysPage_->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly))
            new FitToContent(hotkeysPage_, inner);
        layout->addWidget(hotkeysPage_);
    } else {
        hotkeysUnavailable_ = new QLabel(tab);
        hotkeysUnavailable_->setObjectName(QStringLiteral("hotkeys-unavailable"));
        hotkeysUnavailable_->setTextFormat(Qt::PlainText);
        hotkeysUnavailable_->setText(Localizer::string("Hotkeys are unavailable."));
        auto* box = new QWidget(tab);
        auto* boxLayout = new QVBoxLayout(box); // the style's standard margins
        boxLayout->addWidget(hotkeysUnavailable_);
        layout->addWidget(box);
    }
    // The stretch takes up spare height, so a short list of sections stays at the top instead of
    // spreading out.
    layout->addStretch(1);
    return tab;
}

QWidget* TessaryView::buildStatusLine()
{
    // buildWorkspace() calls this before its result is assigned to workspace_, so on that path the
    // parent is first this view. Adding the line to the workspace's layout then moves it under the
    // workspace.
    auto* line = new QWidget(workspace_ ? workspace_ : this);
    line->setObjectName(QStringLiteral("status-line"));
    line->setMinimumHeight(36);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(8);
    statusIndicator_ = new ActivitySpinner(14, OverlayTheme::appSecondaryText, line);
    statusIndicator_->setObjectName(QStringLiteral("status-progress"));
    statusIndicator_->hide();
    layout->addWidget(statusIndicator_, 0, Qt::AlignVCenter);
    auto* label = new LineLimitedLabel(2, line);
    label->setObjectName(QStringLiteral("status-label"));
    label->setAccessibleName(QStringLiteral("status-label"));
    label->setFont(ViewStyle::font(ViewStyle::TextStyle::callout));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ViewStyle::setTextColor(label, OverlayTheme::appSecondaryText);
    // syncWorkspace() casts this pointer back to LineLimitedLabel to set the text, so the label
    // must keep that type.
    statusLabel_ = label;
    layout->addWidget(label, 1, Qt::AlignVCenter);
    return line;
}

// --- navigation ---------------------------------------------------------------------------------------

void TessaryView::openWorkspace()
{
    perform(Action::openWorkspace);
}

void TessaryView::openHotkeys()
{
    perform(Action::openHotkeys);
}

void TessaryView::goBack()
{
    perform(Action::back);
}

void TessaryView::selectTab(Tab tab)
{
    // A tab click takes the same path as the other navigation, so place_ stays the one record of
    // where the user is.
    perform(tab == Tab::listening ? Action::pickListening : Action::pickHotkeys);
}

void TessaryView::perform(Action action)
{
    const Place next = navigate(place_, action);
    // An action that leads to the current place stops here, for instance a click on back while
    // home is shown.
    if (next == place_)
        return;
    place_ = next;
    syncPlace();
}

void TessaryView::ensureWorkspace()
{
    if (workspace_)
        return;
    // Earlier sync() calls skipped the workspace because it did not exist, so it is filled from
    // the model and given the current tab right after it is built.
    workspace_ = buildWorkspace(workspaceHotkeys_);
    gateContent_->addWidget(workspace_);
    syncWorkspace();
    syncTab();
}

void TessaryView::syncPlace()
{
    // The workspace must exist before the next line, which would otherwise pass a null widget to
    // the stack.
    if (place_.screen == Screen::workspace)
        ensureWorkspace();
    gateContent_->setCurrentWidget(place_.screen == Screen::workspace ? workspace_ : home_);
    if (workspace_)
        syncTab();
}

void TessaryView::syncTab()
{
    const int index = place_.tab == Tab::listening ? 0 : 1;
    if (tabBar_->currentIndex() != index) {
        // Without the blocker the bar would emit currentChanged and call back into selectTab()
        // while the view is only catching up with place_.
        const QSignalBlocker blocker(tabBar_);
        tabBar_->setCurrentIndex(index);
    }
    tabStack_->setCurrentIndex(index);
}

// --- following the model ------------------------------------------------------------------------------

void TessaryView::sync()
{
    AccountController* account = model_.account();
    const std::optional<AccountFacts> facts = AccountFacts::of(account);

    route_ = route(facts);
    switch (route_) {
    case Route::updateRequired:
        // The route comes only with a requirement. Its address is copied on its own: copying the whole
        // optional makes GCC 14's optimiser warn, falsely, that the address may be uninitialised.
        if (const UpdateRequirement& required = *facts->updateRequired; shownRequirement_ != required) {
            // The last requirement given to the page is remembered, so setRequirement() runs again
            // only when it differs.
            shownRequirement_.emplace();
            shownRequirement_->updateURL = required.updateURL;
            updateRequired_->setRequirement(*shownRequirement_);
        }
        mainStack_->setCurrentWidget(updateRequiredPage_);
        break;
    case Route::signIn:
        mainStack_->setCurrentWidget(signIn_);
        break;
    case Route::languageGate:
        mainStack_->setCurrentWidget(gate_);
        break;
    }

    const std::optional<Banner> shown = banner(facts);
    // Model changes arrive for many reasons, so the banner is touched only when its own facts
    // differ. The address is set before the slot is shown.
    if (shown != shownBanner_) {
        shownBanner_ = shown;
        if (shown)
            banner_->setUrl(shown->url);
        bannerSlot_->setVisible(shown.has_value());
    }

    syncWarnings(warnings(model_.config().warnings, model_.storeWarning(), model_.storageProblem(),
        model_.overlayError(), model_.screenRecordingWarning()));

    if (workspace_)
        syncWorkspace();
    // Routing leaves place_ as it is, so a user who signs out and in again returns to the same
    // screen and tab.
    syncPlace();
}

// Callers make sure the workspace exists, since the follow box and the status widgets are used
// without checks. The account parts are checked because they are built only with an account.
void TessaryView::syncWorkspace()
{
    AccountController* account = model_.account();
    if (accountSection_)
        accountSection_->setVisible(account && account->isSignedIn());
    if (ownServicesSection_) {
        ownServicesSection_->setVisible(model_.isOnOwnServices());
        // The card gets the configuration only while its section is visible, so it is brought up
        // to date on the change that shows it.
        if (model_.isOnOwnServices())
            ownServicesCard_->setConfig(model_.config());
    }
    const bool listening = model_.pipeline()->isListening();
    // The last state passed on is remembered, so other model changes do not set the card again.
    if (accountCard_ && shownListening_ != listening) {
        shownListening_ = listening;
        accountCard_->setListening(listening);
    }

    if (follow_->isChecked() != model_.followTranscript()) {
        // The blocker keeps the toggled handler from running for a change that the model itself
        // made.
        const QSignalBlocker blocker(follow_);
        follow_->setChecked(model_.followTranscript());
    }

    statusIndicator_->setVisible(model_.pipeline()->answer()->isGenerating());
    static_cast<LineLimitedLabel*>(statusLabel_)->setFullText(model_.status());
}

void TessaryView::syncWarnings(const Warnings& shown)
{
    // Rebuilding deletes the labels, and with them any text the user has selected for copying, so
    // an unchanged set of warnings leaves the rows alone.
    if (shownWarnings_ == shown)
        return;
    shownWarnings_ = shown;
    // takeAt() gives back only the layout item, which does not own its widget, so both are
    // deleted.
    while (QLayoutItem* item = warningsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // These pointers refer to the labels just deleted, so they are dropped before new rows are
    // added.
    warningTexts_.clear();
    screenRecordingRow_ = nullptr;
    for (const QString& line : shown.lines) {
        QLabel* label = nullptr;
        warningsLayout_->addWidget(warningLine(line, &label, warningsBlock_));
        warningTexts_.append(label);
    }
    if (shown.screenRecording) {
        // Nothing to grant on this desktop, so the row has no settings button.
        QLabel* label = nullptr;
        screenRecordingRow_ = warningLine(*shown.screenRecording, &label, warningsBlock_);
        screenRecordingRow_->setObjectName(QStringLiteral("screen-recording-warning"));
        warningsLayout_->addWidget(screenRecordingRow_);
        warningTexts_.append(label);
    }
    // With nothing to show the whole block is hidden, so its top margin takes no space either.
    warningsBlock_->setVisible(shown.isShown());
}

// --- the version check --------------------------------------------------------------------------------

void TessaryView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. They are ignored, so a check starts when the app itself shows the view.
    if (!event->spontaneous())
        startVersionCheck();
}

void TessaryView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // In the same way, minimising the window lets a running check finish, while hiding the view in
    // the app cancels it.
    if (!event->spontaneous())
        versionCheck_.cancel();
}

void TessaryView::startVersionCheck()
{
    // The previous check is cancelled first, so showing the view again replaces it instead of
    // leaving two under way.
    versionCheck_.cancel();
    if (!model_.account())
        return;
    // The task holds the account through a QPointer, so if the account is destroyed before the
    // check begins, checkVersion() sees null and ends at once.
    versionCheck_
        = async::spawn(this, [account = QPointer<AccountController>(model_.account())](std::stop_token stop) {
              return checkVersion(std::move(stop), account);
          });
}

} // namespace tessary
