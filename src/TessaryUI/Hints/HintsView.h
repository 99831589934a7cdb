#pragma once

#include "TessaryUI/Hints/HintsLayout.h"
#include "TessaryUI/Hints/PopoverAnchor.h"

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QToolButton;
class QVariantAnimation;
class QVBoxLayout;

namespace tessary {

class CommandBlock;
class LineLimitedLabel;

class HintsListenToggle;
class HotkeysHintCard;
class InterviewPipeline;
class OverlayClickThroughState;
class OverlayCollapseState;
class OverlayResizeGrip;
class TessaryModel;
class ToastStackView;
class TranscriptList;

struct HintsViewTiming {
    std::chrono::milliseconds iconFade { 200 }; // the listening toggle's cross-fade; zero: at once
    PopoverAnchor::Now popoverClock; // the settings popover's clock; empty: the continuous clock
};

// The content of the floating hints panel: the control pill and, unless collapsed, the notices, the last
// question, the feed, the queued screenshots and the capture row, with the toasts and the hotkeys reminder
// over them. Everything it shows is read from the model; a change signal marks the view stale and one
// update runs on the next event-loop turn, so the signals of one streamed token give one update. Its only
// state of its own is whether the settings popover is open. Main thread only.
class HintsView : public QWidget {
    Q_OBJECT

public:
    using Callback = std::function<void()>;

    // `model`, `collapse` and `clickThrough` must outlive the view.
    HintsView(TessaryModel* model, Callback onToggleCollapse, Callback onClose,
        OverlayCollapseState* collapse, OverlayClickThroughState* clickThrough,
        HintsLayout::ShortcutFor shortcutFor, Callback onShowMainWindow, Callback onToggleClickThrough,
        HintsViewTiming timing = {}, QWidget* parent = nullptr);
    ~HintsView() override;

    // The listening toggle's help text for the pipeline as it is now.
    static QString listenButtonHelp(
        const InterviewPipeline& pipeline, const HintsLayout::ShortcutFor& shortcutFor);

    bool settingsShown() const { return settingsShown_; }
    void setSettingsShown(bool shown);

    // For changes that no signal reports (new hotkey bindings): one update on the next turn.
    void scheduleUpdate();
    bool isStale() const { return stale_; }

    // The parts, for the installer's wiring and for tests.
    QWidget* pill() const { return pill_; }
    QToolButton* collapseButton() const { return collapseButton_; }
    HintsListenToggle* listenToggle() const { return listenToggle_; }
    QWidget* pillSpinner() const { return pillSpinner_; }
    QLabel* clickThroughBadge() const { return badge_; }
    QToolButton* settingsButton() const { return settingsButton_; }
    QToolButton* closeButton() const { return closeButton_; }
    QWidget* mainBlock() const { return mainBlock_; }
    // The notice lines in their order; hidden ones are not shown.
    QLabel* unavailableLabel() const { return unavailableLabel_; }
    QLabel* noticeLabel() const { return noticeLabel_; }
    LineLimitedLabel* statusLabel() const { return statusLabel_; }
    QWidget* statusSpinner() const { return statusSpinner_; }
    // Under the status line: the command a failure asks the user to run; hidden when there is none.
    CommandBlock* statusCommand() const { return statusCommand_; }
    LineLimitedLabel* errorLabel() const { return errorLabel_; }
    LineLimitedLabel* questionLabel() const { return questionLabel_; }
    TranscriptList* feed() const { return feed_; }
    QWidget* screenshotStrip() const { return strip_; }
    // One per queued screenshot, in queue order; an undecodable one is hidden.
    QList<QLabel*> thumbnails() const { return thumbnails_; }
    QLabel* screenshotCaption() const { return caption_; }
    QWidget* actionRow() const { return actionRow_; }
    QList<OverlayResizeGrip*> grips() const { return grips_; }
    ToastStackView* toastStack() const { return toastStack_; }
    // Null while the reminder is not shown.
    HotkeysHintCard* hintCard() const { return hintCard_; }
    PopoverAnchor* settingsAnchor() const { return anchor_; }

signals:
    void settingsShownChanged(bool shown);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildPill();
    void buildMainBlock();
    QWidget* buildNotices();
    QWidget* buildStrip();
    QWidget* buildActionRow();
    QWidget* settingsContent();
    void updateAnchor();
    void placeGrips();
    void placeHintCard();

    void refresh();
    void refreshPill(bool collapsed, bool clickThrough);
    void refreshMainBlock();
    void refreshStrip();
    void refreshHintCard(bool shown);
    std::optional<QString> shortcut(OverlayHotkeyAction action) const;
    QPixmap thumbnailFor(const QUuid& id, const QByteArray& jpeg);

    void toggleListening();
    void captureArea();
    void captureFullScreen();
    void resetContext();

    QPointer<TessaryModel> model_;
    Callback onToggleCollapse_;
    Callback onClose_;
    QPointer<OverlayCollapseState> collapse_;
    QPointer<OverlayClickThroughState> clickThrough_;
    HintsLayout::ShortcutFor shortcutFor_;
    Callback onShowMainWindow_;
    Callback onToggleClickThrough_;
    const HintsViewTiming timing_;

    bool settingsShown_ = false;
    bool stale_ = false;
    bool shownOnce_ = false;
    std::optional<bool> anchoredClickThrough_; // the popover content's input at its last update
    std::optional<bool> shownCollapsed_;

    QVBoxLayout* root_ = nullptr;
    QWidget* pill_ = nullptr;
    QToolButton* collapseButton_ = nullptr;
    HintsListenToggle* listenToggle_ = nullptr;
    QWidget* pillSpinner_ = nullptr;
    QLabel* badge_ = nullptr;
    QToolButton* settingsButton_ = nullptr;
    QToolButton* closeButton_ = nullptr;
    PopoverAnchor* anchor_ = nullptr;

    QWidget* mainBlock_ = nullptr;
    QLabel* unavailableIcon_ = nullptr;
    QLabel* unavailableLabel_ = nullptr;
    QWidget* unavailableRow_ = nullptr;
    QLabel* noticeIcon_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    QWidget* statusSpinner_ = nullptr;
    LineLimitedLabel* statusLabel_ = nullptr;
    CommandBlock* statusCommand_ = nullptr;
    LineLimitedLabel* errorLabel_ = nullptr;
    LineLimitedLabel* questionLabel_ = nullptr;
    TranscriptList* feed_ = nullptr;
    QWidget* strip_ = nullptr;
    QScrollArea* stripScroll_ = nullptr;
    QHBoxLayout* thumbnailRow_ = nullptr;
    QList<QLabel*> thumbnails_;
    QList<QUuid> thumbnailIds_;
    QHash<QUuid, QPixmap> decoded_;
    QLabel* caption_ = nullptr;
    QWidget* actionRow_ = nullptr;
    QList<QToolButton*> actionButtons_;
    QList<OverlayResizeGrip*> grips_;

    ToastStackView* toastStack_ = nullptr;
    HotkeysHintCard* hintCard_ = nullptr;
};

// The pill's listening toggle: a 22 x 22 icon button whose icon cross-fades when it changes.
class HintsListenToggle : public QWidget {
    Q_OBJECT

public:
    HintsListenToggle(std::chrono::milliseconds fade, QWidget* parent = nullptr);

    const QString& symbol() const { return symbol_; }
    // A new symbol fades in over the old one.
    void setSymbol(const QString& symbol);
    // Between 0 and 1 while a fade runs; 1 when none does.
    double fadeProgress() const { return progress_; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPixmap pixmapOf(const QString& symbol) const;

    const std::chrono::milliseconds fade_;
    QString symbol_;
    QString previous_;
    mutable QHash<QString, QPixmap> pixmaps_;
    double progress_ = 1;
    bool pressed_ = false;
    QVariantAnimation* animation_ = nullptr;
};

} // namespace tessary
