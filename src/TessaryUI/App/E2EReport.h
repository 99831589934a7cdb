#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class QWindow;
class QWidget;

namespace tessary {

// A machine-readable account of what the windows show, for a test driving the real program from outside:
// when TESSARY_E2E_REPORT names a file, one JSON line is appended after a window's first expose following
// a show, after a window hides, after a named widget or a stacked page is shown or hidden, and after a shown
// named widget is enabled or disabled. Lines are coalesced to one per event-loop turn and taken once layouts
// have settled; the stamp is CLOCK_MONOTONIC at the triggering event. Only our own identifiers, rectangles
// and states are written: no text a user typed or a server sent. The file is only ever appended to, never
// read. Main thread only.
class E2EReport : public QObject {
    Q_OBJECT

public:
    static constexpr const char* environmentVariable = "TESSARY_E2E_REPORT";

    // Null when the variable is unset or empty, or the file cannot be opened (a warning is logged then).
    static std::unique_ptr<E2EReport> fromEnvironment();
    // Opens `path` for appending: created 0600, a symbolic link refused. -1 on failure.
    static int openReportFile(const QString& path);

    // Takes the descriptor; installs itself as the application's event filter.
    explicit E2EReport(int fd, QObject* parent = nullptr);
    ~E2EReport() override;

    // The windows as they are now, `event` naming why (the line without its stamp).
    static QJsonObject snapshot(const QString& event);
    // CLOCK_MONOTONIC in nanoseconds.
    static qint64 monotonicNanoseconds();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether a change of `widget` is news: its window is on screen and not about to report its showing.
    bool isInShownWindow(const QWidget& widget) const;
    void schedule(const QString& event);
    void writePending();

    int fd_ = -1;
    // Windows shown and not yet exposed since.
    QSet<QWindow*> awaitingExpose_;
    bool scheduled_ = false;
    QString pendingEvent_;
    qint64 pendingStamp_ = 0;
};

} // namespace tessary
