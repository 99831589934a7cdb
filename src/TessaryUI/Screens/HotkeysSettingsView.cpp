/*
 * Builds the hotkeys page once and afterwards only rewrites its texts, check marks and visibility
 * from the settings object. Clicks travel one way, into the settings; what the page shows comes
 * back the other way, when the settings' change signal or the shared desktop question's signal
 * runs the sync. The sync reads the state afresh, so the click handlers never touch the page's
 * widgets themselves. Beside the rows, it works out from the kind of desktop, and from which keys
 * only the grabs hold, which note, GNOME button or configuration lines to show. The widgets must
 * exist before the first sync. The settings pointer may be null: the page then stays as built and
 * the settings controls do nothing.
 */
#include "TessaryUI/Screens/HotkeysSettingsView.h"

#include "Localization/Localizer.h"
#include "Overlay/DesktopAppId.h"
#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Model/HotkeySettings.h"
#include "TessaryUI/Style/PageParts.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace tessary {

namespace {

using ViewStyle::TextStyle;

using PageParts::label;
using ViewStyle::setTextColor;

// The page draws on the main window's dark surface whatever the desktop theme, so its switches and
// buttons get dark colours of their own.
QPalette darkPalette(QPalette palette)
{
    // Base fills the switches' boxes: light enough to stand out from the surface.
    return PageParts::darkPalette(palette, QColor(72, 72, 76), QColor(48, 48, 50));
}

// A switch's text wraps on a narrow page, which a check box's own text cannot; a click on it toggles the
// switch as a click on the box does.
class SwitchText : public QLabel {
public:
    // The box is pointed to, not owned: addSwitch gives both the same parent row, which deletes
    // them together.
    SwitchText(const QString& text, QCheckBox* box, QWidget* parent)
        : QLabel(text, parent)
        , box_(box)
    {
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Only a left release inside the text counts, so a press can be called off by dragging
        // away, as on a real button. click() is used rather than setChecked() because the page's
        // handlers listen to the box's clicked signal, which setChecked() does not emit.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())
            && box_->isEnabled())
            box_->click();
        QLabel::mouseReleaseEvent(event);
    }

private:
    QCheckBox* box_;
};

// The box and its text in a row of their own; disabling the row greys both.
QCheckBox* addSwitch(QVBoxLayout* stack, const QString& text, QWidget* parent)
{
    // The box is returned, but its parent is this row, so callers reach the row through
    // parentWidget() to give box and text one tooltip or to disable both. Putting another widget
    // between them would break that.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* box = new QCheckBox(row);
    // The box has no text of its own, so without this name a screen reader would have nothing to
    // read for it.
    box->setAccessibleName(text);
    auto* shown = new SwitchText(text, box, row);
    // A label otherwise guesses from its content whether the text is rich text; the title has to
    // appear as written.
    shown->setTextFormat(Qt::PlainText);
    shown->setWordWrap(true);
    shown->setFont(ViewStyle::font(ViewStyle::TextStyle::body));
    // Top alignment keeps the box beside the first line when the text wraps onto several.
    layout->addWidget(box, 0, Qt::AlignTop);
    layout->addWidget(shown, 1);
    stack->addWidget(row);
    return box;
}

// The desktop's fixed-width font, resized in pixels to match the page's callout text in place of
// the system's own size.
QFont shortcutFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(ViewStyle::pixelSize(TextStyle::callout));
    return font;
}

} // namespace

HotkeysSettingsView::HotkeysSettingsView(HotkeySettings* settings, Desktop desktop, QWidget* parent)
    : QWidget(parent)
    , settings_(settings)
    , desktop_(desktop)
{
    // Has to come before the connections and the sync, which use the widgets created here without
    // checking them.
    build();
    if (settings_)
        connect(settings_, &HotkeySettings::changed, this, &HotkeysSettingsView::sync);
    // The open question is state outside the settings, and both statusLine and syncDesktop read
    // it, so a change of it has to run the sync as well.
    connect(&DesktopQuestionState::shared(), &DesktopQuestionState::openChanged, this, &HotkeysSettingsView::sync);
    // Fills in the texts that build() left empty and hides the lines that do not apply; with null
    // settings it returns at once.
    sync();
}

HotkeysSettingsView::~HotkeysSettingsView() = default;

// The first matching case wins, so the order of the tests is the order of importance. An action
// that has both a failure and a grab-only mark, for example, shows the failure. None means the key
// is registered without a limit to tell, and the row then hides its status line.
std::optional<HotkeysSettingsView::StatusLine> HotkeysSettingsView::statusLine(
    const HotkeySettings& settings, OverlayHotkeyAction action)
{
    const auto failure = settings.failures().find(action);
    // Tested before the general failure, whose text blames the combination and asks for another
    // one; that advice would mislead when the service itself has stopped.
    if (failure != settings.failures().end() && HotkeySettings::isServiceGone(failure->second))
        return StatusLine { Localizer::string("Not registered: the desktop's shortcut service has stopped."), true };
    if (failure != settings.failures().end()) {
        return StatusLine { Localizer::string(
                                QStringLiteral("Error: %1$@ The combination may be taken by the system "
                                               "or another app; choose another."),
                                { failure->second.errorDescription() }),
            true };
    }
    // Comes before the global switch, so a command without a shortcut reads "Disabled." even while
    // all hotkeys are off: turning them on would not give it a key.
    if (!settings.shortcut(action))
        return StatusLine { Localizer::string("Disabled."), false };
    if (!settings.isEnabled())
        return StatusLine { Localizer::string("Global hotkeys are off."), false };
    // The same keys as in the next case, but with the question still open the limit may be
    // temporary, so the text says what it waits for.
    if (settings.grabOnly().contains(action) && DesktopQuestionState::shared().isOpen()) {
        return StatusLine { Localizer::string("Works only while an X11 window has focus until the desktop's "
                                              "question about it is answered."),
            false };
    }
    if (settings.grabOnly().contains(action)) {
        return StatusLine { Localizer::string("Works only while an X11 window has focus: the desktop's shortcut "
                                              "service has not taken it."),
            false };
    }
    // Tested after the grab-only cases, so a key found in both sets still has its limit told
    // instead of passing as fully working.
    if (settings.registered().contains(action))
        return std::nullopt;
    // What is left is a bound key, with hotkeys on and no failure, that is not registered at the
    // moment.
    return StatusLine { Localizer::string("Not registered right now (window hidden, nothing recording)."),
        false };
}

QString HotkeysSettingsView::buttonLabel(const HotkeySettings& settings, OverlayHotkeyAction action)
{
    // Recording comes first: while a new shortcut is awaited, the old one is not shown even if it
    // is still bound. With neither a recording nor a shortcut the button shows a dash.
    if (settings.recording() == action)
        return Localizer::string("Press a shortcut…");
    const auto bound = settings.shortcut(action);
    return bound ? bound->displayString() : Localizer::string("—");
}

// Creates every widget once, in the order of the page from top to bottom. Texts that depend on the
// settings start empty and are filled by sync().
void HotkeysSettingsView::build()
{
    // The palette passes down to the child widgets, which is how the switches and buttons get
    // their dark colours. A plain child widget does not paint its background, so the fill below
    // has to be asked for.
    setPalette(darkPalette(palette()));
    setAutoFillBackground(true);

    const PageParts::Scrolling page = PageParts::scrolling(this, 16);
    QWidget* content = page.content;
    QVBoxLayout* stack = page.stack;

    const QFont caption = ViewStyle::font(TextStyle::caption);
    stack->addWidget(label(Localizer::string("Hotkeys"), ViewStyle::font(TextStyle::headline),
        ViewStyle::primaryLabel(), content));

    enabledSwitch_ = addSwitch(stack, Localizer::string("Global hotkeys enabled"), content);
    // clicked comes only from the user, or from click() in SwitchText. sync() sets the mark with
    // setChecked(), which does not emit it, so a refresh cannot feed back into the settings.
    connect(enabledSwitch_, &QCheckBox::clicked, this, [this](bool on) {
        if (settings_)
            settings_->setEnabled(on);
    });
    restrictSwitch_ = addSwitch(
        stack, Localizer::string("Active only while the hints window is visible or recording"), content);
    // Set on the row and not on the box, so that it also appears over the text.
    restrictSwitch_->parentWidget()->setToolTip(Localizer::string(
        "While the window is hidden and nothing is recording, only the show-window hotkey is registered."));
    connect(restrictSwitch_, &QCheckBox::clicked, this, [this](bool on) {
        if (settings_)
            settings_->setRestrictToActive(on);
    });

    // The warning: a triangle beside text that wraps onto as many lines as it needs.
    auto* warningRow = new QHBoxLayout;
    warningRow->setSpacing(6);
    auto* triangle = new QLabel(content);
    triangle->setPixmap(ViewStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle"),
        ViewStyle::pixelSize(TextStyle::caption) + 3, ViewStyle::orange(), devicePixelRatioF()));
    triangle->setAlignment(Qt::AlignTop);
    warningRow->addWidget(triangle, 0, Qt::AlignTop);
    warning_ = label(QString(), caption, ViewStyle::orange(), content);
    warningRow->addWidget(warning_, 1);
    stack->addLayout(warningRow);

    buildDesktop(stack, content);

    // The two failure lines of the registration as a whole sit together.
    auto* failures = new QVBoxLayout;
    failures->setSpacing(2);
    systemError_ = label(QString(), caption, ViewStyle::red(), content);
    failures->addWidget(systemError_);
    noXServer_ = label(Localizer::string("Global hotkeys are not available on this desktop (no X server)."),
        caption, ViewStyle::red(), content);
    failures->addWidget(noXServer_);
    stack->addLayout(failures);

    // A widget rather than a bare layout, so that message and buttons can be hidden together;
    // sync() hides the two buttons separately when the message offers no swap.
    messageRow_ = new QWidget(content);
    auto* messageLayout = new QHBoxLayout(messageRow_);
    messageLayout->setContentsMargins(0, 0, 0, 0);
    messageLayout->setSpacing(8);
    message_ = label(QString(), caption, ViewStyle::red(), messageRow_);
    messageLayout->addWidget(message_, 1, Qt::AlignVCenter);
    const QFont small = ViewStyle::font(TextStyle::caption);
    swap_ = new QPushButton(Localizer::string("Swap"), messageRow_);
    cancel_ = new QPushButton(Localizer::string("Cancel"), messageRow_);
    for (QPushButton* button : { swap_, cancel_ }) {
        button->setFont(small);
        // In a dialog a push button is auto-default, and Enter could press it; the page's other
        // buttons turn this off too.
        button->setAutoDefault(false);
        // Small: as wide as the word, not the style's minimum for dialog buttons.
        button->setFixedWidth(button->fontMetrics().horizontalAdvance(button->text()) + 20);
        messageLayout->addWidget(button, 0, Qt::AlignVCenter);
    }
    connect(swap_, &QPushButton::clicked, this, [this] {
        if (settings_)
            settings_->confirmSwap();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (settings_)
            settings_->dismissSwap();
    });
    stack->addWidget(messageRow_);

    // Each action gets its own block of title, shortcut button, description and status line, in
    // the order of allCases.
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        auto* block = new QVBoxLayout;
        block->setSpacing(2);
        block->setContentsMargins(0, 2, 0, 2);

        auto* head = new QHBoxLayout;
        head->setSpacing(8);
        auto* title = label(OverlayHotkeyActions::title(action),
            ViewStyle::font(TextStyle::callout, QFont::Medium), ViewStyle::primaryLabel(), content);
        head->addWidget(title, 1, Qt::AlignVCenter);
        Row row;
        row.button = new QPushButton(content);
        // The font has to be set before the width is measured below, since fontMetrics() reads the
        // button's current font. A recording label 110 pixels wide gives a minimum of 134; one of
        // 60 would give 84 and is raised to 96.
        row.button->setFont(shortcutFont());
        // One width for every row, wide enough for the recording label.
        row.button->setMinimumWidth(std::max(
            96, row.button->fontMetrics().horizontalAdvance(Localizer::string("Press a shortcut…")) + 24));
        row.button->setAutoDefault(false);
        row.button->setToolTip(Localizer::string("Click, then press the shortcut you want"));
        // The action is captured by value, as the loop variable is gone by the time of a click. A
        // second click on the row being recorded cancels; a click on another row asks the settings
        // to start recording that action instead.
        connect(row.button, &QPushButton::clicked, this, [this, action] {
            if (!settings_)
                return;
            if (settings_->recording() == action)
                settings_->cancelRecording();
            else
                settings_->startRecording(action);
        });
        head->addWidget(row.button, 0, Qt::AlignVCenter);
        block->addLayout(head);

        block->addWidget(
            label(OverlayHotkeyActions::detail(action), caption, ViewStyle::secondaryLabel(), content));
        // This text does not depend on the settings, so it is set once here and sync() leaves it
        // alone.
        if (HotkeyActivationPolicy::alwaysActive().contains(action)) {
            row.alwaysActive
                = label(Localizer::string(
                            "This command is always intercepted while hotkeys are on: otherwise a hidden "
                            "window could not be shown. If it gets in the way in other apps, assign a "
                            "less common shortcut (for example, Ctrl+Alt+Super+B)."),
                    caption, ViewStyle::orange(), content);
            block->addWidget(row.alwaysActive);
        }
        row.status = label(QString(), caption, ViewStyle::secondaryLabel(), content);
        block->addWidget(row.status);
        stack->addLayout(block);
        // The map gets a copy of the row, so this has to follow the creation of its widgets; a
        // pointer set on the local row afterwards would not reach sync().
        rows_.emplace(action, row);
    }

    auto* footer = new QHBoxLayout;
    footer->setSpacing(10);
    reset_ = new QPushButton(Localizer::string("Reset to defaults"), content);
    reset_->setFont(ViewStyle::font(TextStyle::body));
    reset_->setAutoDefault(false);
    connect(reset_, &QPushButton::clicked, this, [this] {
        if (settings_)
            settings_->resetToDefaults();
    });
    footer->addWidget(reset_, 0, Qt::AlignVCenter);
    footer->addWidget(label(Localizer::string("Esc while recording cancels, Delete disables the command."),
                          caption, ViewStyle::secondaryLabel(), content),
        1, Qt::AlignVCenter);
    stack->addLayout(footer);
    // Takes up the spare height of a tall page, so the blocks stay packed at the top instead of
    // spreading out.
    stack->addStretch(1);
}

// Creates the parts for all kinds of desktop side by side, whichever one is running; syncDesktop()
// then decides which of them are visible and what they say.
void HotkeysSettingsView::buildDesktop(QVBoxLayout* stack, QWidget* content)
{
    const QFont caption = ViewStyle::font(TextStyle::caption);
    auto* block = new QVBoxLayout;
    block->setSpacing(6);
    wayland_ = label(HotkeyDesktop::x11FocusNote(), caption, ViewStyle::secondaryLabel(), content);
    wayland_->setObjectName(QStringLiteral("hotkeys-x11-note"));
    block->addWidget(wayland_);
    desktopNote_ = label(QString(), caption, ViewStyle::secondaryLabel(), content);
    desktopNote_->setObjectName(QStringLiteral("hotkeys-desktop-note"));
    block->addWidget(desktopNote_);

    gnomeButton_ = new QPushButton(content);
    gnomeButton_->setObjectName(QStringLiteral("gnome-shortcuts"));
    gnomeButton_->setFont(ViewStyle::font(TextStyle::body));
    gnomeButton_->setAutoDefault(false);
    // One button both adds and removes, and the settings' state at the moment of the click decides
    // which. Any state other than added leads to adding; syncDesktop() hides the button where
    // GNOME's shortcuts are unavailable.
    connect(gnomeButton_, &QPushButton::clicked, this, [this] {
        if (!settings_)
            return;
        if (settings_->gnomeShortcuts() == HotkeySettings::GnomeShortcuts::added)
            settings_->removeGnomeShortcuts();
        else
            settings_->addGnomeShortcuts();
    });
    // Left alignment keeps the button at its own width; without it the layout would stretch it
    // across the page.
    block->addWidget(gnomeButton_, 0, Qt::AlignLeft);
    gnomeError_ = label(QString(), caption, ViewStyle::red(), content);
    block->addWidget(gnomeError_);

    // The lines to paste: whole, selectable, in a box of their own, and the button that copies them all.
    configurationRow_ = new QWidget(content);
    auto* row = new QHBoxLayout(configurationRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    configuration_ = label(QString(), shortcutFont(), ViewStyle::primaryLabel(), configurationRow_);
    QFont code = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    code.setPixelSize(ViewStyle::pixelSize(TextStyle::caption));
    configuration_->setFont(code);
    // Lets single lines be selected and copied by mouse or keyboard, beside the button that takes
    // them all.
    configuration_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    configuration_->setFrameShape(QFrame::StyledPanel);
    configuration_->setMargin(6);
    // The darker box colour set below is the Window role, which a label paints only when it fills
    // its background.
    configuration_->setAutoFillBackground(true);
    // Starts from the label's present palette, so changing one role keeps the text colour it
    // already has.
    QPalette box = configuration_->palette();
    box.setColor(QPalette::Window, QColor(18, 18, 20));
    configuration_->setPalette(box);
    row->addWidget(configuration_, 1);
    copy_ = new QPushButton(Localizer::string("Copy"), configurationRow_);
    copy_->setFont(ViewStyle::font(TextStyle::body));
    copy_->setAutoDefault(false);
    // Takes the text from the label, so what is pasted is what is shown. The added line break ends
    // the last line: two lines "a" and "b" are copied as "a", break, "b", break, and whatever
    // follows in the configuration file starts on a line of its own.
    connect(copy_, &QPushButton::clicked, this, [this] {
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(configuration_->text() + QLatin1Char('\n'));
    });
    row->addWidget(copy_, 0, Qt::AlignTop);
    block->addWidget(configurationRow_);
    configurationProblem_ = label(QString(), caption, ViewStyle::red(), content);
    configurationProblem_->setObjectName(QStringLiteral("hotkeys-configuration-problem"));
    block->addWidget(configurationProblem_);
    stack->addLayout(block);
}

namespace {

// What GNOME's keyboard shortcuts can do for keys that the grabs hold through XWayland.
QString gnomeNote(const HotkeySettings& settings, const HotkeyDesktop& desktop)
{
    using Gnome = HotkeySettings::GnomeShortcuts;
    QString note;
    // The added case returns at once, since its entries already work for every window and the hint
    // about installing the program would be beside the point. The other two go on and may get that
    // hint appended.
    switch (settings.gnomeShortcuts()) {
    case Gnome::unavailable:
        note = Localizer::string("GNOME's keyboard shortcuts cannot be used here: their settings are not installed.");
        break;
    case Gnome::notAdded:
        note = Localizer::string("GNOME can run them from its own keyboard shortcuts, which work whatever "
                                 "window has focus.");
        break;
    case Gnome::added:
        return Localizer::string("They are in GNOME's keyboard shortcuts (Settings, Keyboard, Custom "
                                 "Shortcuts) and work whatever window has focus.");
    }
    if (desktop.kind.needsInstalledProgram) {
        note += QLatin1Char(' ')
            + Localizer::string("To register them with GNOME itself for every window, this program must be "
                                "installed (with \"cmake --install\") and started from there.");
    }
    return note;
}

// Why the portal took none of the hotkeys where it refused the program's id; empty otherwise.
QString refusalNote(const HotkeySettings& settings, const HotkeyDesktop& desktop)
{
    // The refusal alone is not enough to blame it. The service must be the portal, and it must
    // hold none of the keys: either the grabs have them all, or no key is grab-only and there are
    // failures. If only some keys are grab-only, the portal took the others, and the refusal does
    // not explain it.
    const QString refusal = DesktopAppId::refusal();
    const GrabOnlyHotkeys grabOnly = settings.grabOnlyHotkeys();
    if (refusal.isEmpty() || desktop.kind.service != HotkeyService::globalShortcutsPortal
        || !(grabOnly == GrabOnlyHotkeys::all || (grabOnly == GrabOnlyHotkeys::none && !settings.failures().empty())))
        return {};
    return desktop.kind.isGnome
        ? Localizer::string(QStringLiteral("GNOME's portal refused this program's id (\"%1$@\"), so it registered "
                                           "none of these hotkeys."),
              { refusal })
        : Localizer::string(QStringLiteral("The desktop's portal refused this program's id (\"%1$@\"), so it "
                                           "registered none of these hotkeys."),
              { refusal });
}

// What the desktop's service holds, and what the grabs hold beside it.
QString serviceNote(const HotkeySettings& settings, const HotkeyDesktop& desktop)
{
    // Goes from the most specific explanation to the most general: a refused id, a stopped
    // service, everything registered, GNOME entries covering the gap, and last the keys limited to
    // X11 windows.
    const GrabOnlyHotkeys grabOnly = settings.grabOnlyHotkeys();
    // Comes first because a refusal can also occur with no grab-only keys, as when registering
    // failed; the cases below would then say that the hotkeys are registered.
    if (QString refused = refusalNote(settings, desktop); !refused.isEmpty()) {
        if (desktop.offersGnomeShortcuts(grabOnly))
            refused += QLatin1Char(' ') + gnomeNote(settings, desktop);
        return refused;
    }
    // Has to precede the next test, which has the same grab-only condition and would claim that
    // the keys work.
    if (grabOnly == GrabOnlyHotkeys::none && settings.isDesktopServiceGone()) {
        return Localizer::string("The desktop's shortcut service has stopped, so these hotkeys are not registered "
                                 "now. They are registered again when it is back.");
    }
    if (grabOnly == GrabOnlyHotkeys::none) {
        QString note
            = Localizer::string("These hotkeys are registered with the desktop and work whatever window has focus.");
        if (desktop.kind.service == HotkeyService::kGlobalAccel)
            note += QLatin1Char(' ') + Localizer::string("They are also listed in KDE's System Settings, under Shortcuts.");
        return note;
    }
    // Once the entries are in GNOME's shortcuts the keys work in every window, so this note
    // replaces the text below about X11 focus instead of being added to it.
    if (desktop.offersGnomeShortcuts(grabOnly)
        && settings.gnomeShortcuts() == HotkeySettings::GnomeShortcuts::added)
        return gnomeNote(settings, desktop);
    // Reached when the service lacks at least some keys. If it lacks all of them the note speaks
    // of every hotkey; otherwise it points to the rows that statusLine marks as working only with
    // X11 focus.
    QString note = grabOnly == GrabOnlyHotkeys::all
        ? Localizer::string("The desktop's shortcut service has not taken these hotkeys, so they work only while "
                            "an X11 window has focus.")
        : Localizer::string("The desktop's shortcut service has not taken the hotkeys marked below, so they work "
                            "only while an X11 window has focus; the others work whatever window has focus.");
    if (desktop.offersGnomeShortcuts(grabOnly))
        note += QLatin1Char(' ') + gnomeNote(settings, desktop);
    return note;
}

} // namespace

// Needs non-null settings, which it dereferences without a check; sync() makes sure of that before
// calling. The note is first chosen by how keys can reach the program here, and may then be
// replaced by the one about an open question.
void HotkeysSettingsView::syncDesktop()
{
    using Reach = HotkeyDesktop::Reach;
    using Gnome = HotkeySettings::GnomeShortcuts;
    const HotkeySettings& settings = *settings_;
    const Reach reach = desktop_.reach();
    const bool offersGnome = desktop_.offersGnomeShortcuts(settings.grabOnlyHotkeys());
    const bool gnomeAdded = offersGnome && settings.gnomeShortcuts() == Gnome::added;
    // The X11 focus note would be untrue once GNOME's own entries run the commands, so it is
    // hidden then even where grabs need that focus.
    wayland_->setVisible(desktop_.keysNeedX11Focus() && !gnomeAdded);

    QString note;
    QStringList lines;
    std::optional<QString> problem;
    switch (reach) {
    // Neither case has a note here: sync() shows a line of its own where hotkeys are unavailable.
    case Reach::x11Session:
    case Reach::unavailable:
        break;
    case Reach::desktopService:
        note = serviceNote(settings, desktop_);
        break;
    case Reach::gnomeWayland:
        note = gnomeNote(settings, desktop_);
        break;
    case Reach::otherWayland: {
        // No line at all where the command cannot be written safely: only the reason, in their place.
        problem = desktop_.configurationProblem();
        lines = desktop_.configurationLines(settings.bindings());
        // The introduction is skipped too, since it would announce lines that are not there. The
        // problem read above is kept and may be shown instead.
        if (lines.isEmpty())
            break;
        // Chooses the introduction: sway by its flag or its exact name, Hyprland by a name that
        // contains it, both in any letter case, so "HYPRLAND" still gets its configuration path.
        // Any other name is put into a general sentence, and an empty one gets wording without a
        // name.
        const QString name = desktop_.kind.compositorName;
        if (desktop_.kind.isSway || name.compare(QLatin1String("sway"), Qt::CaseInsensitive) == 0)
            note = Localizer::string("To have them work whatever window has focus, add these lines to sway's "
                                     "configuration (~/.config/sway/config) and reload it:");
        else if (name.contains(QLatin1String("hyprland"), Qt::CaseInsensitive))
            note = Localizer::string("To have them work whatever window has focus, add these lines to "
                                     "Hyprland's configuration (~/.config/hypr/hyprland.conf):");
        else if (!name.isEmpty())
            note = Localizer::string(QStringLiteral("To have them work whatever window has focus, bind these "
                                                    "keys to these commands in %1$@'s settings:"),
                { name });
        else
            note = Localizer::string("To have them work whatever window has focus, bind these keys to these "
                                     "commands in your compositor's settings:");
        break;
    }
    }
    // While the desktop asks to take the keys, that is what holds: the offers for keys it has not taken wait.
    const bool desktopAsks = reach == Reach::desktopService && DesktopQuestionState::shared().isOpen();
    // Only the note and the X11 line need replacing: configuration lines and problem are set for
    // other Wayland desktops alone, while this case requires the desktop's service.
    if (desktopAsks) {
        note = DesktopQuestion::pageNote(desktop_);
        wayland_->hide();
    }
    desktopNote_->setText(note);
    // An empty label would still take up a line and its spacing in the layout, so it is hidden.
    desktopNote_->setVisible(!note.isEmpty());

    // Entries added while the grabs held the keys can still be removed once the service has them.
    const bool mayRemove = desktop_.mayOfferGnomeShortcuts() && settings.gnomeShortcuts() == Gnome::added;
    gnomeButton_->setVisible(
        (offersGnome || mayRemove) && settings.gnomeShortcuts() != Gnome::unavailable && !desktopAsks);
    gnomeButton_->setText(gnomeAdded ? Localizer::string("Remove from GNOME's keyboard shortcuts")
                                     : Localizer::string("Add to GNOME's keyboard shortcuts"));
    // Room around the text, which the style gives a dark button none of.
    gnomeButton_->setMinimumWidth(gnomeButton_->fontMetrics().horizontalAdvance(gnomeButton_->text()) + 28);
    // An error is shown only while the offer stands; when it no longer applies, an earlier error
    // disappears with it.
    const std::optional<QString> gnomeError = offersGnome ? settings.gnomeShortcutsError() : std::nullopt;
    gnomeError_->setText(gnomeError.value_or(QString()));
    gnomeError_->setVisible(gnomeError.has_value());

    // An empty list gives an empty text and hides the row, and with it the copy button, so there
    // is no way to copy nothing.
    configuration_->setText(lines.join(QLatin1Char('\n')));
    configurationRow_->setVisible(!lines.isEmpty());
    // Said only where there would be lines.
    const bool sayProblem = problem && !settings.bindings().shortcuts().empty();
    configurationProblem_->setText(sayProblem ? *problem : QString());
    configurationProblem_->setVisible(sayProblem);
}

// Rewrites the page from the settings as a whole, whichever value changed, so it can run at any
// time and any number of times with the same result for the same state.
void HotkeysSettingsView::sync()
{
    if (!settings_)
        return;
    const HotkeySettings& settings = *settings_;

    // The mark follows the settings and not the click: if they keep their old value, the next sync
    // puts the box back.
    enabledSwitch_->setChecked(settings.isEnabled());
    restrictSwitch_->setChecked(settings.restrictToActive());
    // Disables the row that holds the box, so the text is greyed as well; a disabled parent
    // disables its children.
    restrictSwitch_->parentWidget()->setEnabled(settings.isEnabled());

    warning_->setText(Localizer::string(
        QStringLiteral(
            "Intercepted from ALL apps while Parlanta is running: %1$@. In other apps these shortcuts "
            "lose their usual action. The show-window hotkey stays on at all times while the switch is on. "
            "If the system refuses to register a combination (for example, Ctrl+H), an error appears "
            "below; this was not verified on a live system."),
        { settings.interceptedSummary() }));
    syncDesktop();

    systemError_->setText(settings.systemError().value_or(QString()));
    systemError_->setVisible(settings.systemError().has_value());
    noXServer_->setVisible(desktop_.reach() == HotkeyDesktop::Reach::unavailable);

    message_->setText(settings.message().value_or(QString()));
    messageRow_->setVisible(settings.message().has_value());
    // Not every message is about a swap. One that leaves nothing to confirm stands alone in the
    // row, without the buttons.
    swap_->setVisible(settings.pendingSwap().has_value());
    cancel_->setVisible(settings.pendingSwap().has_value());

    // The map keeps pointers to the widgets made in build(), so the rows are updated in place and
    // never rebuilt.
    for (const auto& [action, row] : rows_) {
        row.button->setText(buttonLabel(settings, action));
        const auto status = statusLine(settings, action);
        row.status->setVisible(status.has_value());
        if (status) {
            row.status->setText(status->text);
            // The same label alternates between error and plain status, so its colour is set with
            // each text; otherwise red would stay after an error has cleared.
            setTextColor(row.status, status->isError ? ViewStyle::red() : ViewStyle::secondaryLabel());
        }
    }
}

// Qt sends this also when a parent is hidden or the window is minimised, so the cancel below is
// called with no recording under way too.
void HotkeysSettingsView::hideEvent(QHideEvent* event)
{
    // A recording never outlives the page: leaving it gives the registrations back.
    if (settings_)
        settings_->cancelRecording();
    QWidget::hideEvent(event);
}

} // namespace tessary
