/*
 * Builds a small card that lists the hotkey actions beside their current bindings, with a note on
 * where the hotkeys work, a checkbox and a dismiss button. Bindings are pulled: refresh() asks the
 * shortcutFor_ callback, and no signal here reports a new binding, so it has to be called again
 * after a change. The note is pushed: three shared state objects signal the setters, which store
 * the value and rebuild the text through desktopNote(). The checkbox and button only write to the
 * model, and the model's signals then update or hide the card. The size follows from the texts, up
 * to a fixed width.
 */
#include "TessaryUI/Hints/HotkeysHintCard.h"

#include "Localization/Localizer.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace tessary {

namespace {

// Applied on both sides, so a card at its full width of 300 leaves 300 - 2 * 12 = 276 for the
// content.
constexpr int inset = 12;
constexpr int columnSpacing = 8;
constexpr int rowSpacing = 3;
// Used both as the spacing in a row and in naturalContentWidth(); the two must agree or the
// longest row would wrap at the card's natural width.
constexpr int minimumGap = 8;
constexpr int listMaximumHeight = 150;
constexpr int cardMaximumWidth = 300;
constexpr qreal cornerRadius = 14;

// Active and inactive get the same colours, so the card looks alike whether or not its window is
// active. The disabled group keeps what the given palette had.
QPalette cardPalette(QPalette palette)
{
    for (const QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive }) {
        palette.setColor(group, QPalette::Window, OverlayTheme::pill);
        palette.setColor(group, QPalette::Base, OverlayTheme::pill);
        palette.setColor(group, QPalette::Button, OverlayTheme::pillButton);
        palette.setColor(group, QPalette::WindowText, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::Text, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::ButtonText, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::Highlight, OverlayTheme::pillButton);
        palette.setColor(group, QPalette::HighlightedText, OverlayTheme::textPrimary);
    }
    return palette;
}

// A scroll area as high as its content at the given width, up to a limit.
class HotkeyList : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const QWidget* content = widget();
        // With no content set the list takes no height.
        if (!content)
            return 0;
        const int height
            = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        // Content 90 high gives 90 and no bar is needed; content 210 high gives 150 and the rest
        // is scrolled to.
        return std::min(height, listMaximumHeight);
    }
    QSize sizeHint() const override
    {
        const int width = widget() ? widget()->sizeHint().width() : 0;
        return { width, heightForWidth(width) };
    }
    // A zero width lets the card become narrower than a scroll area's default minimum would allow.
    QSize minimumSizeHint() const override { return { 0, 0 }; }
};

// Plain text format shows characters such as "<" in a binding or title as they are, instead of
// reading them as markup. The label is returned without a parent; the layout it is added to gives
// it one.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

} // namespace

// `model` may be null: the card still shows its rows and note, but the checkbox and button are
// then connected to nothing. An empty `shortcutFor` is allowed too and leaves a dash in each row.
HotkeysHintCard::HotkeysHintCard(
    TessaryModel* model, HintsLayout::ShortcutFor shortcutFor, QWidget* parent, HotkeyDesktop desktop)
    : QFrame(parent)
    , model_(model)
    , shortcutFor_(std::move(shortcutFor))
    , desktop_(std::move(desktop))
{
    setObjectName(QStringLiteral("hotkeys-hint-popup"));
    setPalette(cardPalette(palette()));
    setMaximumWidth(cardMaximumWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(columnSpacing);

    QFont titleFont = OverlayTheme::captionFont();
    titleFont.setWeight(QFont::DemiBold);
    title_ = plainLabel(Localizer::string(QStringLiteral("Review the hotkeys before you start")), titleFont,
        OverlayTheme::textPrimary);
    title_->setWordWrap(true);
    column->addWidget(title_);
    setAccessibleName(title_->text());

    rows_ = new QWidget;
    // A wrapping label's minimum is a column of single words; the scroll area would take that height
    // as the content's and show its bar. The height for the actual width decides instead.
    rows_->setMinimumSize(1, 1);
    auto* rowsLayout = new QVBoxLayout(rows_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(rowSpacing);
    const QFont actionFont = OverlayTheme::sansFont(11, QFont::Normal);
    // Labels are appended in the order of allCases, and refresh() finds a row's action by the same
    // index. Skipping or reordering a row here would put bindings beside the wrong actions.
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        auto* name = plainLabel(OverlayHotkeyActions::title(action), actionFont, OverlayTheme::textSecondary);
        // A narrow window wraps the action's name; the binding always stays whole.
        name->setWordWrap(true);
        // Left empty here; refresh() at the end of the constructor fills it in.
        auto* shortcut = plainLabel(QString(), OverlayTheme::codeFont(), OverlayTheme::textPrimary);
        shortcut->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        // The name takes the room left, so the binding ends at the right edge.
        row->addWidget(name, 1);
        row->addSpacing(minimumGap);
        row->addWidget(shortcut, 0, Qt::AlignRight | Qt::AlignVCenter);
        rowsLayout->addLayout(row);
        actionLabels_.append(name);
        shortcutLabels_.append(shortcut);
    }

    list_ = new HotkeyList;
    list_->setObjectName(QStringLiteral("hotkeys-hint-list"));
    list_->setFrameShape(QFrame::NoFrame);
    // The rows follow the viewport's width, which is what makes long names wrap; with the
    // horizontal bar off, text that did not wrap would be cut off.
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setMaximumHeight(listMaximumHeight);
    // Maximum lets the list be lower than its hint but not higher, so spare height in the card
    // does not stretch it.
    QSizePolicy listPolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    listPolicy.setHeightForWidth(true);
    list_->setSizePolicy(listPolicy);
    // Takes ownership of the rows and may turn their background fill on, so the fill has to be
    // cleared after this call.
    list_->setWidget(rows_);
    // The scroll area gives its widget a filled background; the card's own shows through instead.
    rows_->setAutoFillBackground(false);
    list_->viewport()->setAutoFillBackground(false);
    column->addWidget(list_);

    // It wraps to the card's width and never widens it.
    focusNote_ = plainLabel(QString(), OverlayTheme::sansFont(11, QFont::Normal), OverlayTheme::textSecondary);
    focusNote_->setObjectName(QStringLiteral("hotkeys-hint-focus-note"));
    focusNote_->setWordWrap(true);
    column->addWidget(focusNote_);
    // Has to come after addWidget(): this may make the note visible, and a label without a parent
    // would open as a window of its own.
    showDesktopNote();
    connect(&GnomeShortcutsState::shared(), &GnomeShortcutsState::addedChanged, this,
        &HotkeysHintCard::setGnomeShortcutsAdded);
    connect(&HotkeyGrabsState::shared(), &HotkeyGrabsState::grabOnlyChanged, this, &HotkeysHintCard::setGrabOnly);
    connect(&DesktopQuestionState::shared(), &DesktopQuestionState::openChanged, this,
        &HotkeysHintCard::setDesktopAsks);

    doNotShow_ = new QCheckBox(Localizer::string(QStringLiteral("Do not show again")));
    doNotShow_->setFont(OverlayTheme::captionFont());
    doNotShow_->setFocusPolicy(Qt::NoFocus);
    column->addWidget(doNotShow_, 0, Qt::AlignLeft);

    gotIt_ = new QPushButton(Localizer::string(QStringLiteral("Got it")));
    gotIt_->setObjectName(QStringLiteral("hotkeys-hint-dismiss"));
    gotIt_->setFocusPolicy(Qt::NoFocus);
    column->addWidget(gotIt_, 0, Qt::AlignLeft);

    if (model_) {
        // Set before the connection below, so that showing the stored value does not write it back
        // to the model.
        doNotShow_->setChecked(model_->hideHotkeysHint());
        connect(doNotShow_, &QCheckBox::toggled, this, [this](bool checked) {
            if (model_)
                model_->setHideHotkeysHint(checked);
        });
        connect(model_, &TessaryModel::hideHotkeysHintChanged, this, [this](bool hide) {
            // Without the blocker, setChecked() would emit toggled and send the model's own change
            // back to it.
            const QSignalBlocker blocker(doNotShow_);
            doNotShow_->setChecked(hide);
        });
        // Dismissing clears only the visible flag and leaves the "do not show again" choice alone.
        // The card hides when the model reports the change.
        connect(gotIt_, &QPushButton::clicked, this, [this] {
            if (model_)
                model_->setHotkeysHintVisible(false);
        });
        // The owner drops the card on its next update; until then it is out of sight already.
        connect(model_, &TessaryModel::hotkeysHintVisibleChanged, this, [this](bool visible) {
            if (!visible)
                hide();
        });
    }
    refresh();
}

void HotkeysHintCard::refresh()
{
    bool changed = false;
    for (qsizetype i = 0; i < shortcutLabels_.size(); ++i) {
        const OverlayHotkeyAction action = OverlayHotkeyActions::allCases[static_cast<std::size_t>(i)];
        // Calling an empty std::function would throw, so a missing callback counts as "no
        // binding".
        const QString text = shortcutText(shortcutFor_ ? shortcutFor_(action) : std::nullopt);
        if (text == shortcutLabels_[i]->text())
            continue;
        shortcutLabels_[i]->setText(text);
        changed = true;
    }
    // Equal texts leave the layouts alone, so repeated calls with unchanged bindings cost no new
    // layout pass.
    if (!changed)
        return;
    // Labels of a card not shown yet do not invalidate their layouts, whose cached sizes would then
    // describe the old texts.
    QLayout* rows = rows_->layout();
    // Invalidated from the inside out: the row layouts, the layout holding them, then the card's
    // own. updateGeometry() finally tells the parent's layout that the size hint may have changed.
    for (int i = 0; i < rows->count(); ++i) {
        if (QLayout* row = rows->itemAt(i)->layout())
            row->invalidate();
    }
    rows->invalidate();
    layout()->invalidate();
    updateGeometry();
}

// Like the two setters after it, ignores a repeated value, so only a real change rebuilds the note
// and the layout.
void HotkeysHintCard::setGnomeShortcutsAdded(bool added)
{
    if (added == gnomeShortcutsAdded_)
        return;
    gnomeShortcutsAdded_ = added;
    changeDesktopNote();
}

void HotkeysHintCard::setGrabOnly(GrabOnlyHotkeys grabOnly)
{
    if (grabOnly == grabOnly_)
        return;
    grabOnly_ = grabOnly;
    changeDesktopNote();
}

void HotkeysHintCard::setDesktopAsks(bool asking)
{
    if (asking == desktopAsks_)
        return;
    desktopAsks_ = asking;
    changeDesktopNote();
}

// A new note can wrap to another number of lines, appear or vanish, so the card's height has to be
// worked out again.
void HotkeysHintCard::changeDesktopNote()
{
    showDesktopNote();
    layout()->invalidate();
    updateGeometry();
}

void HotkeysHintCard::showDesktopNote()
{
    const QString note = desktopNote(desktop_, gnomeShortcutsAdded_, grabOnly_, desktopAsks_);
    focusNote_->setText(note);
    // A hidden label takes neither a line nor the column's spacing, so an empty note leaves no gap
    // above the checkbox.
    focusNote_->setVisible(!note.isEmpty());
}

namespace {

// Where the grabs hold the keys on GNOME under Wayland (`all` of them, or some beside the desktop's service):
// what GNOME's own keyboard shortcuts do for them.
QString gnomeLine(bool added, bool all)
{
    // Once the shortcuts are added, `all` makes no difference to the text.
    if (added)
        return Localizer::string("In GNOME's keyboard shortcuts: they work in every window.");
    return all ? Localizer::string("Only while an X11 window has focus; Hotkeys settings can add them to GNOME for "
                                   "every window.")
               : Localizer::string("Some work only while an X11 window has focus; Hotkeys settings can add them to "
                                   "GNOME for every window.");
}

} // namespace

// Depends on its arguments alone. An open question wins, but only where the desktop's service is
// in reach; elsewhere `desktopAsks` is ignored. For example, desktopService with no open question
// and GrabOnlyHotkeys::none gives "They work whatever window has focus.", while
// GrabOnlyHotkeys::all goes on to the GNOME offer or, without one, to the line saying the desktop
// did not take them.
QString HotkeysHintCard::desktopNote(
    const HotkeyDesktop& desktop, bool gnomeShortcutsAdded, GrabOnlyHotkeys grabOnly, bool desktopAsks)
{
    using Reach = HotkeyDesktop::Reach;
    // Until the user answers, the grabs hold the keys; what they lack is what the question is about.
    if (desktopAsks && desktop.reach() == Reach::desktopService)
        return DesktopQuestion::cardLine(desktop);
    switch (desktop.reach()) {
    // No restriction to report, so the note is empty and its label is hidden.
    case Reach::x11Session:
        return {};
    case Reach::desktopService:
        if (grabOnly == GrabOnlyHotkeys::none)
            return Localizer::string("They work whatever window has focus.");
        if (desktop.offersGnomeShortcuts(grabOnly))
            return gnomeLine(gnomeShortcutsAdded, grabOnly == GrabOnlyHotkeys::all);
        return grabOnly == GrabOnlyHotkeys::all
            ? Localizer::string("Only while an X11 window has focus: the desktop did not take them (see Hotkeys).")
            : Localizer::string("Some work only while an X11 window has focus: the desktop did not take them (see "
                                "Hotkeys).");
    case Reach::gnomeWayland:
        // `grabOnly` plays no part here: the line is the one for all hotkeys being held by grabs.
        return gnomeLine(gnomeShortcutsAdded, true);
    case Reach::otherWayland:
        return Localizer::string("Only while an X11 window has focus, unless bound in your compositor (see Hotkeys).");
    case Reach::unavailable:
        return Localizer::string("Global hotkeys are not available on this desktop.");
    }
    // The switch has no default; a value it does not name ends here, with no note.
    return {};
}

// Only a missing binding becomes a dash; a present but empty string is shown empty.
QString HotkeysHintCard::shortcutText(const std::optional<QString>& shortcut)
{
    return shortcut ? *shortcut : QStringLiteral("—");
}

// The widest of the title, the rows, the checkbox and the button, each on one line, without the
// card's margins. A name of 120 and a binding of 50 make a row of 120 + 8 + 50 = 178; if nothing
// is wider, the result is 179. The desktop note is left out on purpose, as it wraps to whatever
// width the others give.
int HotkeysHintCard::naturalContentWidth() const
{
    // Polishing may change fonts through the style, so it has to happen before anything is
    // measured.
    ensurePolished();
    int width = QFontMetrics(title_->font()).horizontalAdvance(title_->text());
    for (qsizetype i = 0; i < actionLabels_.size(); ++i) {
        const int row = QFontMetrics(actionLabels_[i]->font()).horizontalAdvance(actionLabels_[i]->text())
            + minimumGap
            + QFontMetrics(shortcutLabels_[i]->font()).horizontalAdvance(shortcutLabels_[i]->text());
        width = std::max(width, row);
    }
    width = std::max(width, doNotShow_->sizeHint().width());
    return std::max(width, gotIt_->sizeHint().width()) + 1;
}

QSize HotkeysHintCard::sizeHint() const
{
    // A content width of 179 gives 179 + 24 = 203. One of 291 would give 315 and is cut to 300,
    // where the longest line wraps and the height grows to fit.
    const int width = std::min(naturalContentWidth() + 2 * inset, cardMaximumWidth);
    return { width, heightForWidth(width) };
}

int HotkeysHintCard::heightForWidth(int width) const
{
    ensurePolished();
    // `width` is the card's outer width; the layout takes its margins off itself.
    return layout()->totalHeightForWidth(width);
}

QSize HotkeysHintCard::minimumSizeHint() const
{
    // Narrower than the preferred width, so texts may wrap more and this height can exceed the one
    // in sizeHint(). A preferred width of 203 gives 160; one of 140 stays 140.
    const int width = std::min(sizeHint().width(), 160);
    return { width, heightForWidth(width) };
}

// QFrame's own painting is not called, so no frame is drawn, and the corners outside the rounded
// shape are left unpainted.
void HotkeysHintCard::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(shape, OverlayTheme::panel);
    // The regular material: a translucent fill in the same shape, so that the feed beneath does not
    // show through the card's text.
    painter.fillPath(shape, ViewStyle::materialFill(ViewStyle::Material::regular));
}

} // namespace tessary
