#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

class QVBoxLayout;
class QWindow;
struct xcb_connection_t;

namespace tessary {

struct NetWmAtoms;

// The floating hints panel: a top-level tool window that never takes the focus, frameless unless
// bordered. It holds one content widget that never drives its size or size limits, moves by its
// background or by an Alt-drag anywhere, and refuses to close: a close request is reported instead.
// On X11 it keeps the panel off the taskbar and, while always on top, on every desktop. Main thread only.
class OverlayPanel : public QWidget {
    Q_OBJECT

public:
    explicit OverlayPanel(bool bordered, QWidget* parent = nullptr);
    ~OverlayPanel() override;

    bool isBordered() const { return bordered_; }

    // The one child; the previous one is deleted. Null leaves the panel empty.
    QWidget* content() const { return content_; }
    void setContent(std::unique_ptr<QWidget> content);

    // The window's alpha, kept exactly: the widget's own copy has only 256 steps. This and the two states
    // below are on the X server for every other client once the setter returns.
    void setOpacity(double opacity);

    // Lets the content draw its own backdrop. Takes effect only before the panel is first shown (the
    // native window needs a visual with alpha).
    void useTransparentBackground();

    // Stays above other windows and on every desktop; changed on the live window, which stays mapped (KWin:
    // mapped again, see below). The window manager gets the change before anything another client sends it
    // afterwards. KWin keeps a focused full-screen window above every keep-above one; under KWin the panel
    // is then also a critical notification, whose layer is above that and which still takes clicks. KWin
    // reads a window's type only when it maps it, and moves no such window itself: the panel moves itself.
    bool isAlwaysOnTop() const;
    void setAlwaysOnTop(bool on);

    // Brings the panel above the other windows of its layer as the user's own request. A window manager may
    // refuse an application's raise: KWin's focus stealing prevention does for a window that never takes
    // the focus, and then marks it as demanding attention (a task bar flashes it). Where the manager takes
    // _NET_RESTACK_WINDOW the panel asks through it as a direct user action (the user showed the panel),
    // once the window is mapped; elsewhere it is Qt's raise.
    void raiseAsUser();

    // Lets every mouse event through to whatever lies beneath.
    bool isClickThrough() const;
    void setClickThrough(bool on);

    // Whether the panel carries KWin's critical-notification type (always on top, under KWin).
    bool isKWinCriticalNotification() const { return criticalType_; }

    // The X window now, 0 before there is one. Qt replaces it on the show that follows a change of the
    // always-on-top flag, which QWidget::winId does not follow.
    qint64 xWindowId() const;

    void setVisible(bool visible) override;

    // Whether the window system reports frames after they are set (X11), not at once.
    static bool reportsFramesLater();

    // Whether the window manager keeps the panel above other windows and on every desktop, read back from
    // the window while it is mapped and always on top: at each map and each change of its states. States
    // the manager does not have make it false at once; states it has and did not set, only at the window's
    // first map. Nothing before the first such read (and never off X11).
    std::optional<bool> keepsOnTop() const { return keepsOnTop_; }

signals:
    // The client geometry moved or changed size, whoever did it.
    void frameChanged();
    // The X server gave the window this size (in device-independent pixels), before Qt reports it.
    void windowSystemResized(QSize size);
    // The window manager's close button (or any other close request), which the panel refused.
    void closeRequested();
    // keepsOnTop() has a new value.
    void keepsOnTopChanged();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void setLiveFlag(Qt::WindowType flag, bool on);
    // Presses reach the native window before any widget: the Alt-drag is taken there.
    void watchNativeWindow();
    void startMove();
    void applyOpacity();
    // The taskbar and desktop states on the X window: properties while it is unmapped, requests to the
    // window manager while it is mapped or when asked for.
    void applyNetWmState(bool asRequests = false);
    const NetWmAtoms& netWmAtoms(xcb_connection_t* c);
    bool isStateAtom(std::uint32_t property);
    void readBackStates(bool firstMap);

    QVBoxLayout* layout_;
    QPointer<QWidget> content_;
    QPointer<QWindow> watched_;
    double opacity_ = 1.0;
    bool bordered_;
    std::optional<bool> keepsOnTop_;
    void sendRaise();
    // Writes the window type KWin's layer needs, or takes it out; whether the wish changed since the
    // window was last typed (KWin then needs a new map).
    bool applyWindowType(xcb_connection_t* c, std::uint32_t window);
    void mapAgain(xcb_connection_t* c, std::uint32_t window);
    void moveBy(const QPointF& global);

    // The X window's map notifications, and whether the last one came after its last unmap.
    int maps_ = 0;
    bool mapped_ = false;
    // A raise asked for before the window was mapped, sent at the map.
    bool raiseAtMap_ = false;
    bool criticalType_ = false;
    // A move the panel makes itself, and where the pointer took the panel.
    bool ownMove_ = false;
    QPointF moveGrip_;
    std::unique_ptr<NetWmAtoms> atoms_;
};

} // namespace tessary
