/*
 * Lets the user pick an interview language and decides when that question covers the rest of the
 * window. In the chooser, typing narrows the rows and choosing a row changes a pending selection,
 * which reaches the settings only on confirmation. The rows are rebuilt and re-highlighted from
 * that selection, under a flag that keeps the list's own signals from being taken for clicks. The
 * gate compares the wanted state with the shown one whenever the settings or the model report a
 * change, and swaps chooser and content in a stacked layout. Confirming therefore closes nothing
 * itself: the chooser goes when the settings announce that no choice is needed.
 */
#include "TessaryUI/Screens/LanguageChoiceView.h"

#include "Account/AccountController.h"
#include "Localization/LanguageSettings.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Style/AppButtons.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tessary {

namespace {

// Plain text keeps Qt from reading markup in a translated string or a language name.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    result->setWordWrap(true);
    result->setAlignment(Qt::AlignHCenter);
    result->setFont(font);
    ViewStyle::setTextColor(result, color);
    return result;
}

// Centres a widget of limited width in the column; it shrinks with a narrow column.
QHBoxLayout* centred(QWidget* widget)
{
    // The row has no parent yet; the caller's addLayout takes ownership. With a maximum of 320 in
    // a column 600 wide, the widget stops at 320 and the two stretches share the other 280, 140 on
    // each side.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    // The large factor lets the widget take the room first, up to its maximum width.
    row->addWidget(widget, 1000);
    row->addStretch(1);
    return row;
}

constexpr int languageRole = Qt::UserRole;

// The item must not be null and must carry the integer that rebuildList stores under languageRole.
InterviewLanguage languageOf(const QListWidgetItem* item)
{
    return static_cast<InterviewLanguage>(item->data(languageRole).toInt());
}

} // namespace

// Names match anywhere but the code only as a whole, so a short query doesn't bring in languages
// merely because their code contains it. " Ger " becomes "ger" and finds a name such as "German".
QList<InterviewLanguage> LanguageChoiceFilter::matches(const QString& query)
{
    // QString::toLower is the locale-independent Unicode mapping.
    const QString q = query.trimmed().toLower();
    const QList<InterviewLanguage>& all = InterviewLanguages::ordered();
    if (q.isEmpty())
        return all;
    QList<InterviewLanguage> result;
    for (InterviewLanguage language : all) {
        if (englishName(language).toLower().contains(q) || nativeName(language).toLower().contains(q)
            || rawValue(language) == q)
            result.append(language);
    }
    return result;
}

// --- the chooser ---------------------------------------------------------------------------------------

LanguageChoiceView::LanguageChoiceView(LanguageSettings& settings, QWidget* parent)
    : QWidget(parent)
    , settings_(settings)
    , selection_(settings.interviewLanguage())
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);
    // Together with the stretch at the end, this centres the block vertically.
    stack->addStretch(1);

    stack->addWidget(label(Localizer::string("Which language will your interview be in?"),
        ViewStyle::font(ViewStyle::TextStyle::title2, QFont::Bold), ViewStyle::primaryLabel(), this));
    stack->addWidget(label(Localizer::string("It sets speech recognition and the language of the answers."),
        ViewStyle::font(ViewStyle::TextStyle::callout), OverlayTheme::appSecondaryText, this));

    search_ = new QLineEdit(this);
    search_->setPlaceholderText(Localizer::string("Search"));
    search_->setClearButtonEnabled(true);
    search_->setMaximumWidth(320);
    search_->setFont(ViewStyle::font(ViewStyle::TextStyle::body));
    search_->setMinimumHeight(28);
    search_->setStyleSheet(
        QStringLiteral("QLineEdit { background: rgba(255, 255, 255, 14); color: white; border: 1px solid "
                       "rgba(255, 255, 255, 45);"
                       " border-radius: 6px; padding: 3px 8px; selection-background-color: #0a84ff; }"
                       "QLineEdit:focus { border: 1px solid #0a84ff; }"));
    stack->addLayout(centred(search_));

    // Created empty here to fix its place in the column; the text follows at the end of the
    // constructor.
    selected_ = label(
        {}, ViewStyle::font(ViewStyle::TextStyle::callout, QFont::DemiBold), ViewStyle::primaryLabel(), this);
    selected_->setObjectName(QStringLiteral("language-choice-selected"));
    stack->addWidget(selected_);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("interview-language-picker"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setMaximumWidth(320);
    list_->setMinimumHeight(160);
    list_->setMaximumHeight(240);
    list_->setFont(ViewStyle::font(ViewStyle::TextStyle::body));
    list_->setUniformItemSizes(true);
    list_->setStyleSheet(QStringLiteral(
        "QListWidget { background: rgba(255, 255, 255, 14); color: white; "
        "border: 1px solid rgba(255, 255, 255, 45);"
        " border-radius: 6px; padding: 4px; outline: none; }"
        "QListWidget::item { padding: 4px 6px; border-radius: 4px; }"
        "QListWidget::item:selected { background: #0a84ff; color: white; }"
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 0; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 70); border-radius: 4px; min-height: "
        "24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    stack->addLayout(centred(list_));

    continue_ = new QPushButton(Localizer::string("Continue"), this);
    continue_->setObjectName(QStringLiteral("language-choice-continue"));
    continue_->setMinimumWidth(140);
    AppButtons::styleProminent(continue_, AppButtons::Size::large);
    stack->addWidget(continue_, 0, Qt::AlignHCenter);

    stack->addWidget(label(Localizer::string("You can change this later in Settings."),
        ViewStyle::font(ViewStyle::TextStyle::caption), OverlayTheme::appSecondaryText, this));
    stack->addStretch(1);

    connect(search_, &QLineEdit::textChanged, this, &LanguageChoiceView::setQuery);
    connect(list_, &QListWidget::itemSelectionChanged, this, &LanguageChoiceView::rowChosen);
    connect(continue_, &QPushButton::clicked, this, &LanguageChoiceView::confirm);

    // query_ is still empty, so this lists every language and highlights the initial one. It needs
    // list_ to exist.
    rebuildList();
    // Written directly, because setSelection returns early when the language is unchanged.
    selected_->setText(Localizer::string(QStringLiteral("Selected: %1$@"), { displayName(selection_) }));
    setFocusProxy(search_);
}

// Changes only the pending choice. The member is set before the list is synced, which reads it,
// and the signal comes last so that listeners find label and list up to date. The language may be
// one that the search currently hides.
void LanguageChoiceView::setSelection(InterviewLanguage language)
{
    if (language == selection_)
        return;
    selection_ = language;
    selected_->setText(Localizer::string(QStringLiteral("Selected: %1$@"), { displayName(selection_) }));
    syncListSelection();
    emit selectionChanged(selection_);
}

// Serves both typing and calls from code. The text is kept untrimmed, so an added trailing space
// still rebuilds the list and emits, though the rows come out the same.
void LanguageChoiceView::setQuery(const QString& query)
{
    if (query == query_)
        return;
    query_ = query;
    if (search_->text() != query)
        search_->setText(query); // comes back here with the same text, which returns above
    rebuildList();
    emit queryChanged(query_);
}

QList<InterviewLanguage> LanguageChoiceView::shownLanguages() const
{
    QList<InterviewLanguage> result;
    for (int row = 0; row < list_->count(); ++row)
        result.append(languageOf(list_->item(row)));
    return result;
}

void LanguageChoiceView::confirm()
{
    settings_.setInterviewLanguage(selection_);
}

// Gets the keys that the focused child leaves unhandled, since Qt passes an ignored key press on
// to the parent. Key_Enter is the one on the keypad.
void LanguageChoiceView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        confirm();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LanguageChoiceView::rebuildList()
{
    // Clearing drops a selected row and can signal a selection change; without the flag, rowChosen
    // would act on a half-built list.
    syncing_ = true;
    list_->clear();
    for (InterviewLanguage language : LanguageChoiceFilter::matches(query_)) {
        auto* item = new QListWidgetItem(displayName(language), list_);
        item->setData(languageRole, static_cast<int>(language));
    }
    // The flag is a plain bool and doesn't nest: syncListSelection raises and lowers it again by
    // itself.
    syncing_ = false;
    syncListSelection();
}

// Brings the highlight in line with selection_, never the reverse. If German is selected and the
// query hides its row, no row is highlighted but selection_ stays; emptying the query highlights
// it again.
void LanguageChoiceView::syncListSelection()
{
    syncing_ = true;
    QListWidgetItem* match = nullptr;
    for (int row = 0; row < list_->count() && !match; ++row) {
        if (languageOf(list_->item(row)) == selection_)
            match = list_->item(row);
    }
    if (match) {
        list_->setCurrentItem(match, QItemSelectionModel::ClearAndSelect);
        list_->scrollToItem(match);
    } else {
        list_->clearSelection();
    }
    syncing_ = false;
}

void LanguageChoiceView::rowChosen()
{
    if (syncing_)
        return;
    const QList<QListWidgetItem*> chosen = list_->selectedItems();
    if (chosen.isEmpty()) {
        // A deselecting click leaves the selection as it was.
        syncListSelection();
        return;
    }
    setSelection(languageOf(chosen.first()));
}

// --- the gate ------------------------------------------------------------------------------------------

bool LanguageChoiceGate::showsChooser(bool ownServices, bool isSignedIn, bool needsChoice)
{
    // The user's own services have no account to sign in to: their user can start as soon as the program is
    // set up, and must choose first like a signed-in one.
    return (ownServices || isSignedIn) && needsChoice;
}

LanguageChoiceGate::LanguageChoiceGate(
    TessaryModel& model, LanguageSettings& settings, QWidget* content, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , settings_(settings)
{
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    // Comes before the first sync, which may leave this content as the visible page.
    setContent(content);
    connect(
        &settings_, &LanguageSettings::needsInterviewLanguageChoiceChanged, this, &LanguageChoiceGate::sync);
    // The model forwards the account's changes.
    connect(&model_, &TessaryModel::changed, this, &LanguageChoiceGate::sync);
    // Any signal from this call precedes the caller's first chance to connect, so the initial
    // state has to be read from isShowingChooser().
    sync();
}

// Null is allowed and leaves the gate without content. While the chooser is up, new content is
// added behind it and sync raises it once the chooser goes.
void LanguageChoiceGate::setContent(QWidget* content)
{
    if (content == content_)
        return;
    if (content_) {
        stack_->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    if (content_) {
        stack_->addWidget(content_);
        if (!chooser_)
            stack_->setCurrentWidget(content_);
    }
}

void LanguageChoiceGate::sync()
{
    const AccountController* account = model_.account();
    const bool wanted = showsChooser(
        model_.isOnOwnServices(), account && account->isSignedIn(), settings_.needsInterviewLanguageChoice());
    // Unrelated model changes end here, so an open chooser keeps its query and pending selection.
    if (wanted == isShowingChooser())
        return;
    if (wanted) {
        chooser_ = new LanguageChoiceView(settings_, this);
        stack_->addWidget(chooser_);
        stack_->setCurrentWidget(chooser_);
        chooser_->setFocus(); // the search field, its focus proxy
    } else {
        // Cleared first, so isShowingChooser() is already false during the removal and a nested
        // sync would find nothing to do.
        LanguageChoiceView* gone = chooser_;
        chooser_ = nullptr;
        stack_->removeWidget(gone);
        // Removal from the layout leaves the chooser a child of the gate, so it must be hidden
        // until it is deleted.
        gone->hide();
        // Later: this may run inside the chooser's own "Continue" click.
        gone->deleteLater();
        if (content_)
            stack_->setCurrentWidget(content_);
    }
    // Emitted after the swap, so listeners see the new page and chooser() already in place.
    emit isShowingChooserChanged(wanted);
}

} // namespace tessary
