#pragma once

#include "Overlay/HotkeyBindings.h"

#include <QByteArray>
#include <QHash>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QLocalSocket;

namespace tessary {

struct SingleInstanceTiming {
    // How long a start waits to reach the running one and hand it its message (a full queue makes it wait).
    std::chrono::milliseconds connect { 1000 };
    // How long the running one keeps a connection that has not said its message.
    std::chrono::milliseconds message { 2000 };
    // How long a start then waits for the running one's answer.
    std::chrono::milliseconds answer { 2000 };

    bool operator==(const SingleInstanceTiming&) const = default;
};

// One running instance per user: a local socket that a second start of the program tells to bring its main
// window forward, and that `--action` asks for a hotkey action. Only this user can reach the socket (its
// folder is 0700 and owned by the user, and the socket itself is the user's only), and nothing but one of
// the exact messages counts. A message is one line; the running instance answers each one it takes, so a
// start knows whether it was heard, and does nothing for a peer that is gone before the answer.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    static inline const QByteArray reopenMessage = QByteArrayLiteral("reopen\n");
    // "action ", the action's command-line name and a newline ("action toggle-visibility\n").
    static QByteArray actionMessage(OverlayHotkeyAction action);
    // The running instance's answer to a message it takes.
    static inline const QByteArray takenAnswer = QByteArrayLiteral("ok\n");
    static inline const QString socketName = QStringLiteral("interview-tessary.socket");

    // `directory` empty: `defaultDirectory()`.
    explicit SingleInstance(
        QString directory = {}, SingleInstanceTiming timing = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR when set to an absolute folder that is ours and closed to others; else a folder of
    // this user's own in the temporary folder, made 0700 when missing; nothing when that folder is a
    // symbolic link, not a folder, not ours or open to others.
    static std::optional<QString> defaultDirectory();
    // The same choice over given values (`uid` is the owner expected of either folder).
    static std::optional<QString> directoryFor(const QString& runtimeDir, const QString& tempDir, uint uid);

    // Nothing when no usable folder exists.
    std::optional<QString> socketPath() const;

    // What became of a message.
    enum class Delivery {
        taken, // the running instance answered: it does what was asked
        nobody, // nothing listens: no socket there, or one that refuses connections
        refused, // the running instance let the connection go unanswered (too many at once)
        unanswered, // no answer in time: the running instance is busy, or its queue is full
    };

    enum class Role {
        primary, // this process listens now
        secondary, // a running instance took the message; this process should end
        busy, // a running instance holds the socket but did not take the message; this process should end
        alone, // no socket could be used: run without single-instance behaviour
    };
    // Tells a running instance to come forward, or else, when nothing listens (a stale socket removed),
    // starts listening. A running instance that does not answer keeps its socket.
    Role claim();
    // The line for a start that found the running instance busy.
    static QString busyLine();

    bool isListening() const;

    // Asks the instance listening in this folder for `action`. Neither listens nor removes anything.
    Delivery requestAction(OverlayHotkeyAction action) const;

signals:
    // Another start of the program asked for the main window.
    void reopenRequested();
    // `--action` asked for what the action's hotkey does.
    void actionRequested(OverlayHotkeyAction action);

private:
    Delivery send(const QString& path, const QByteArray& message) const;
    bool listen(const QString& path);
    void accept();
    void read(QLocalSocket* socket);
    void drop(QLocalSocket* socket);

    QString directory_;
    SingleInstanceTiming timing_;
    std::unique_ptr<QLocalServer> server_;
    QHash<QLocalSocket*, QByteArray> pending_;
};

} // namespace tessary
