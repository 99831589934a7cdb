#pragma once

#include "Account/AccountRecords.h"
#include "Account/AccountState.h"
#include "InterviewPipeline/ListeningPhase.h"
#include "Persistence/UnsavedEventsRecovery.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QPainterPath;
class QPropertyAnimation;
class QToolButton;
class QVBoxLayout;

namespace tessary {

class LogoView;
class OverlayWindowController;
class TessaryModel;

// The rounded card surface of the main-window screens: the card colour with a 1-pixel border drawn inside
// the edge, so the border never enlarges the card. Give it a layout like any widget.
class CardBackground : public QWidget {
    Q_OBJECT

public:
    static constexpr qreal cornerRadius = 14;
    static constexpr qreal borderWidth = 1;

    explicit CardBackground(QWidget* parent = nullptr);

    bool isBordered() const { return bordered_; }
    void setBordered(bool bordered);

    // The card's shape inside `rect`.
    static QPainterPath shape(const QRectF& rect);
    // Paints the card over `rect`: the fill, then the border inside its edge.
    static void paint(QPainter& painter, const QRectF& rect, bool bordered = true);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool bordered_ = true;
};

// A full-width, 46-high button on a white capsule with a symbol and a title, without platform chrome.
// Its opacity eases to the value it is given over 0.2 s.
class CapsuleButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)

public:
    static constexpr int buttonHeight = 46;
    static constexpr int animationMilliseconds = 200;

    explicit CapsuleButton(QWidget* parent = nullptr);

    const QString& symbol() const { return symbol_; }
    void setSymbol(const QString& symbol);

    // The opacity drawn now, and the one it is easing to.
    qreal opacity() const { return opacity_; }
    void setOpacity(qreal opacity);
    qreal targetOpacity() const { return targetOpacity_; }
    void animateOpacity(qreal opacity);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    qreal opacity_ = 1;
    qreal targetOpacity_ = 1;
    QPropertyAnimation* animation_;
};

// The first screen of a signed-in user: the brand mark with the menu, "Ready when you are", the Start/Stop
// button, the status lines of a run and what the start recovered of events kept at an earlier quit. It keeps
// no state of its own: it redraws on every change of the model.
class HomeView : public QWidget {
    Q_OBJECT

public:
    // What the centre block reads of the pipeline and the model.
    struct Inputs {
        ListeningPhase phase = ListeningPhase::idle;
        bool isListening = false;
        bool canStartListening = false;
        std::optional<QString> unavailableReason;
        QString notice;
        QString status;
        UnsavedEventsRecovery recovery; // the session store's, at its opening

        bool operator==(const Inputs&) const = default;
    };

    // What the centre block shows.
    struct Presentation {
        bool active = false;
        QString buttonTitle;
        QString buttonSymbol;
        QString buttonObjectName;
        bool buttonEnabled = false;
        qreal buttonOpacity = 1;
        std::optional<QString> startingLine;
        std::optional<QString> reasonLine;
        std::optional<QString> noticeLine;
        std::optional<QString> statusLine; // a single space keeps the line's height while empty
        std::optional<QString> recoveryLine;
        bool recoveryIncomplete = false; // some of it could not be taken in: shown as a warning

        bool operator==(const Presentation&) const = default;
    };

    static Presentation present(const Inputs& inputs);
    // How many events kept at an earlier quit are in their sessions again, and where what could not be read
    // or recorded is kept; none when there was nothing to recover.
    static std::optional<QString> recoveryLine(const UnsavedEventsRecovery& recovery);

    // What the menu reads.
    struct MenuInputs {
        bool hasOverlay = false;
        bool hasAccount = false;
        AccountState state;
        std::optional<AccountInfo> info;
        bool isListening = false;
        bool isBusy = false;
        // On the user's own services: the way to them in place of the account.
        bool ownServices = false;

        bool operator==(const MenuInputs&) const = default;
    };

    struct MenuEntry {
        enum class Kind { workspace, showHints, settings, separator, address, signOut, ownServices };

        Kind kind = Kind::workspace;
        QString title; // as shown; an outside text is written whole
        bool enabled = true;
        QString toolTip;

        bool operator==(const MenuEntry&) const = default;
    };

    static QList<MenuEntry> menuEntries(const MenuInputs& inputs);
    // The record's address, else the signed-in state's; none when neither has one.
    static std::optional<QString> signedInAddress(
        const AccountState& state, const std::optional<AccountInfo>& info);

    static constexpr int statusMinimumHeight = 16;

    HomeView(TessaryModel& model, OverlayWindowController* overlay, std::function<void()> openHotkeys,
        std::function<void()> openWorkspace, QWidget* parent = nullptr);
    ~HomeView() override;

    Inputs inputs() const;
    MenuInputs menuInputs() const;

    // The parts of the screen, for its tests.
    LogoView* logo() const { return logo_; }
    QToolButton* menuButton() const { return menuButton_; }
    QMenu* menu() const { return menu_; }
    QLabel* titleLabel() const { return title_; }
    CapsuleButton* startStopButton() const { return button_; }
    QLabel* startingLabel() const { return starting_; }
    QLabel* reasonLabel() const { return reason_; }
    QWidget* noticeRow() const { return noticeRow_; }
    QLabel* noticeLabel() const { return notice_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* recoveryLabel() const { return recovery_; }

    // The button's action: stops a run, or shows the panel, starts one and hides the main window.
    void startOrStop();

private:
    void refresh();
    void rebuildMenu(const QList<MenuEntry>& entries);
    void runMenuEntry(MenuEntry::Kind kind);

    TessaryModel& model_;
    QPointer<OverlayWindowController> overlay_;
    std::function<void()> openHotkeys_;
    std::function<void()> openWorkspace_;

    LogoView* logo_ = nullptr;
    QToolButton* menuButton_ = nullptr;
    QMenu* menu_ = nullptr;
    QLabel* title_ = nullptr;
    CapsuleButton* button_ = nullptr;
    QLabel* starting_ = nullptr;
    QLabel* reason_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    QLabel* noticeIcon_ = nullptr;
    QLabel* notice_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* recovery_ = nullptr;
    QList<MenuEntry> shownEntries_;
    bool hasPresentation_ = false;
    Presentation shown_;
};

} // namespace tessary
