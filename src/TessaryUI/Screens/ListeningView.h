#pragma once

#include "AudioCapture/SystemAudioSource.h"
#include "Core/AudioFrame.h"
#include "InterviewPipeline/PipelineIssue.h"
#include "InterviewPipeline/SourceStatus.h"
#include "TessaryUI/Model/PermissionMonitor.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;
class QTimer;
class QVBoxLayout;

namespace tessary {

struct AppConfig;
class LineLimitedLabel;
class TessaryModel;

// One audio source: its state circle, title, level meter, speaking mark, state and recognition texts.
class SourceRow : public QWidget {
    Q_OBJECT

public:
    static QString stateText(const SourceState& state);
    static QColor circleColor(SourceState::Kind kind);

    SourceRow(AudioSourceKind kind, SourceStatus status, QWidget* parent = nullptr);

    AudioSourceKind kind() const { return kind_; }
    const SourceStatus& status() const { return status_; }
    void setStatus(SourceStatus status);

    QWidget* circle() const { return circle_; }
    QLabel* titleLabel() const { return title_; }
    QProgressBar* meter() const { return meter_; }
    QLabel* speakingIcon() const { return speaking_; }
    LineLimitedLabel* stateLabel() const { return state_; }
    QLabel* recognitionLabel() const { return recognition_; }

private:
    void sync();

    const AudioSourceKind kind_;
    SourceStatus status_;
    QWidget* circle_ = nullptr;
    QLabel* title_ = nullptr;
    QProgressBar* meter_ = nullptr;
    QLabel* speaking_ = nullptr;
    LineLimitedLabel* state_ = nullptr;
    QLabel* recognition_ = nullptr;
};

// The listening button, "Answer the last utterance", the stop-answer button and the one-line notices.
class ListenControls : public QWidget {
    Q_OBJECT

public:
    explicit ListenControls(TessaryModel& model, QWidget* parent = nullptr);

    // "Start listening" and "Stop" (listening): one of the two is shown.
    QPushButton* startButton() const { return start_; }
    QPushButton* stopListeningButton() const { return stopListening_; }
    QPushButton* answerButton() const { return answer_; }
    QPushButton* stopAnswerButton() const { return stopAnswer_; }
    // The unavailable reason, the idle line and the notice; each a row with its icon.
    QWidget* reasonLine() const { return reasonLine_; }
    QLabel* reasonLabel() const { return reasonLabel_; }
    QLabel* idleLabel() const { return idle_; }
    QWidget* noticeLine() const { return noticeLine_; }
    QLabel* noticeLabel() const { return noticeLabel_; }

    void sync();

private:
    TessaryModel& model_;
    QPushButton* start_ = nullptr;
    QPushButton* stopListening_ = nullptr;
    QPushButton* answer_ = nullptr;
    QPushButton* stopAnswer_ = nullptr;
    QWidget* reasonLine_ = nullptr;
    QLabel* reasonLabel_ = nullptr;
    QLabel* idle_ = nullptr;
    QWidget* noticeLine_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
};

// The source rows, the permission block or the mock line, and the pipeline's issues. Refreshes the
// permission monitor when shown, on every tick while shown, and once more when hidden.
class SourcesPanel : public QWidget {
    Q_OBJECT

public:
    // One line of the permission block.
    struct PermissionLine {
        QString symbol; // the icon's symbol name
        QColor iconColor;
        QString text;
        bool operator==(const PermissionLine&) const = default;
    };
    // What stands below the source rows.
    enum class Body { nothing, mockLine, permissions };

    static Body body(const AppConfig& config);
    static QList<PermissionLine> permissionRows(
        bool systemAudio, SystemAudioBackend backend, PermissionMonitor::State screen);
    static PermissionLine permissionRow(const QString& title, PermissionMonitor::State state);

    explicit SourcesPanel(TessaryModel& model, QWidget* parent = nullptr);

    // The permission refresh's period; two seconds unless a test shortens it.
    void setRefreshInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds refreshInterval() const;

    const QList<SourceRow*>& rows() const { return rows_; }
    QWidget* mockLine() const { return mockLine_; }
    QWidget* permissionBlock() const { return permissionBlock_; }
    // The text labels of the permission block, top to bottom.
    const QList<QLabel*>& permissionLabels() const { return permissionLabels_; }
    // One block per issue, in list order.
    const QList<QWidget*>& issueBlocks() const { return issueBlocks_; }

    void sync();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void syncPermissions();
    void syncIssues(const QList<PipelineIssue>& issues);

    TessaryModel& model_;
    QList<SourceRow*> rows_;
    QWidget* mockLine_ = nullptr;
    QWidget* permissionBlock_ = nullptr;
    QVBoxLayout* permissionLayout_ = nullptr;
    QList<QLabel*> permissionLabels_;
    std::optional<QList<PermissionLine>> shownPermissions_;
    QWidget* issuesBlock_ = nullptr;
    QVBoxLayout* issuesLayout_ = nullptr;
    QList<QWidget*> issueBlocks_;
    std::optional<QList<PipelineIssue>> shownIssues_;
    QTimer* refreshTimer_ = nullptr;
};

// The workspace's listening tab: the controls above the sources. Ctrl+Shift+R answers the last utterance
// while the focus is in the tab.
class ListeningView : public QWidget {
    Q_OBJECT

public:
    explicit ListeningView(TessaryModel& model, QWidget* parent = nullptr);

    ListenControls* controls() const { return controls_; }
    SourcesPanel* sources() const { return sources_; }
    QShortcut* answerShortcut() const { return answerShortcut_; }

private:
    TessaryModel& model_;
    ListenControls* controls_ = nullptr;
    SourcesPanel* sources_ = nullptr;
    QShortcut* answerShortcut_ = nullptr;
};

} // namespace tessary
