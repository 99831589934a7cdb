/*
 * Builds the interview-language settings block and keeps it in step with the stored setting and
 * the running pipeline. A user's pick goes to LanguageSettings, and the picker is set again from
 * there when the settings report a change, so the stored value is the one source of truth. The
 * orange line at the bottom follows the pipeline's pending flag, which is read again on each
 * settings or model change.
 */
#include "TessaryUI/Screens/LanguageSettingsView.h"

#include "InterviewPipeline/InterviewPipeline.h"
#include "Localization/LanguageSettings.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/PageParts.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tessary {

using PageParts::label;

LanguageSettingsView::LanguageSettingsView(TessaryModel& model, LanguageSettings& settings, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , settings_(settings)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    stack->addWidget(label(Localizer::string("Language"), ViewStyle::font(ViewStyle::TextStyle::headline),
        ViewStyle::primaryLabel(), this));

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* caption = label(Localizer::string("Interview language"),
        ViewStyle::font(ViewStyle::TextStyle::body), ViewStyle::primaryLabel(), this);
    caption->setWordWrap(false);
    row->addWidget(caption);
    picker_ = new QComboBox(this);
    picker_->setObjectName(QStringLiteral("interview-language-picker"));
    picker_->setFont(ViewStyle::font(ViewStyle::TextStyle::body));
    picker_->setMaxVisibleItems(15);
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Each entry carries its enum value as an int in the item data. Storing a pick and finding the
    // stored language both go through that data, so the order of the list can change without
    // affecting either.
    for (InterviewLanguage language : InterviewLanguages::ordered())
        picker_->addItem(displayName(language), static_cast<int>(language));
    caption->setBuddy(picker_);
    row->addWidget(picker_);
    row->addStretch(1);
    stack->addLayout(row);

    const QFont captionFont = ViewStyle::font(ViewStyle::TextStyle::caption);
    stack->addWidget(
        label(Localizer::string("The language the interview is held in: it sets speech recognition and the "
                                "language of the model answers."),
            captionFont, OverlayTheme::appSecondaryText, this));
    stack->addWidget(label(
        Localizer::string("Takes effect from the next recording. The current recording is not affected."),
        captionFont, OverlayTheme::appSecondaryText, this));

    pendingLine_ = new QWidget(this);
    auto* pending = new QHBoxLayout(pendingLine_);
    pending->setContentsMargins(0, 0, 0, 0);
    pending->setSpacing(4);
    auto* icon = new QLabel(pendingLine_);
    // The icon is two pixels larger than the caption text: a caption of 11 pixels would give a 13
    // by 13 icon.
    const int iconSize = ViewStyle::pixelSize(ViewStyle::TextStyle::caption) + 2;
    icon->setPixmap(ViewStyle::symbolPixmap(
        QStringLiteral("info.circle"), iconSize, ViewStyle::orange(), devicePixelRatioF()));
    icon->setFixedSize(iconSize, iconSize);
    pending->addWidget(icon, 0, Qt::AlignTop);
    // The label starts empty, and syncPending() writes its text once a change is waiting.
    pendingLabel_ = label({}, captionFont, ViewStyle::orange(), pendingLine_);
    pending->addWidget(pendingLabel_, 1);
    stack->addWidget(pendingLine_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::NoFrame);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette palette = divider->palette();
    palette.setColor(QPalette::Window, OverlayTheme::cardBorder);
    divider->setPalette(palette);
    stack->addWidget(divider);

    // `activated` only: the settings publish every call, so a programmatic index change must not store.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        if (index < 0)
            return;
        settings_.setInterviewLanguage(static_cast<InterviewLanguage>(picker_->itemData(index).toInt()));
    });
    connect(&settings_, &LanguageSettings::interviewLanguageChanged, this, [this] {
        syncPicker();
        syncPending();
    });
    // The pipeline's pending flag has no signal of its own; the model's changes cover it.
    connect(&model_, &TessaryModel::changed, this, &LanguageSettingsView::syncPending);
    // No signal has reported the current state yet, so both parts are filled by hand once.
    syncPicker();
    syncPending();
}

// Selects the entry whose data matches the stored language. If no entry matches, findData() gives
// -1, which leaves the picker with nothing selected. setCurrentIndex() does not emit activated, so
// this cannot write back to the settings.
void LanguageSettingsView::syncPicker()
{
    const int index = picker_->findData(static_cast<int>(settings_.interviewLanguage()));
    if (index != picker_->currentIndex())
        picker_->setCurrentIndex(index);
}

void LanguageSettingsView::syncPending()
{
    // The pipeline pointer is tested first, so without a pipeline the line is simply hidden.
    const bool pending = model_.pipeline() && model_.pipeline()->hasPendingInterviewLanguage();
    // The text is built only when it will be shown; a hidden line keeps its last text, which is
    // replaced before the line appears again.
    if (pending) {
        pendingLabel_->setText(Localizer::string(
            QStringLiteral(
                "Recording in progress: the new interview language (%1$@) will apply from the next "
                "recording."),
            { nativeName(settings_.interviewLanguage()) }));
    }
    pendingLine_->setVisible(pending);
}

} // namespace tessary
