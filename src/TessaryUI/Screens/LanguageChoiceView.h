#pragma once

#include "Localization/InterviewLanguage.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedLayout;

namespace tessary {

class LanguageSettings;
class TessaryModel;

// The search rule of the first-run chooser.
namespace LanguageChoiceFilter {

// The languages whose English or native name contains the trimmed, lower-cased query, or whose code is
// exactly that query, in picker order; all of them for an empty query.
QList<InterviewLanguage> matches(const QString& query);

} // namespace LanguageChoiceFilter

// The first-run chooser: a searchable list of the interview languages and "Continue". Some language is
// always selected, also while the search hides its row. Main thread.
class LanguageChoiceView : public QWidget {
    Q_OBJECT

public:
    explicit LanguageChoiceView(LanguageSettings& settings, QWidget* parent = nullptr);

    InterviewLanguage selection() const { return selection_; }
    void setSelection(InterviewLanguage language);
    QString query() const { return query_; }
    void setQuery(const QString& query);
    // The languages of the list's rows, top to bottom.
    QList<InterviewLanguage> shownLanguages() const;
    // Stores the selection.
    void confirm();

    QLineEdit* searchField() const { return search_; }
    QLabel* selectedLabel() const { return selected_; }
    QListWidget* list() const { return list_; }
    QPushButton* continueButton() const { return continue_; }

signals:
    void selectionChanged(tessary::InterviewLanguage selection);
    void queryChanged(const QString& query);

protected:
    // Return and Enter anywhere in the chooser continue, as a dialog's default button would.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuildList();
    void syncListSelection();
    void rowChosen();

    LanguageSettings& settings_;
    InterviewLanguage selection_;
    QString query_;
    QLineEdit* search_ = nullptr;
    QLabel* selected_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* continue_ = nullptr;
    bool syncing_ = false;
};

// Shows the first-run chooser in place of its content while a user who can start (signed in, or on their
// own services) has no stored language; otherwise the content. The chooser is made afresh each time it comes
// back. Main thread.
class LanguageChoiceGate : public QWidget {
    Q_OBJECT

public:
    // The gate rule.
    static bool showsChooser(bool ownServices, bool isSignedIn, bool needsChoice);

    LanguageChoiceGate(
        TessaryModel& model, LanguageSettings& settings, QWidget* content, QWidget* parent = nullptr);

    // Replaces the content; the gate takes ownership of the new one and deletes the old one.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // The chooser while it is shown, else null.
    LanguageChoiceView* chooser() const { return chooser_; }
    bool isShowingChooser() const { return chooser_ != nullptr; }

signals:
    void isShowingChooserChanged(bool showing);

private:
    void sync();

    TessaryModel& model_;
    LanguageSettings& settings_;
    QStackedLayout* stack_ = nullptr;
    QPointer<QWidget> content_;
    QPointer<LanguageChoiceView> chooser_;
};

} // namespace tessary
