#pragma once

#include "Overlay/HotkeyBindings.h"
#include "TessaryUI/App/ActionResult.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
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
    // How long `--action` then waits for the result of the action the running one took: a full-screen
    // capture may first wait for the desktop's permission dialog (30 s at most).
    std::chrono::milliseconds result { 45000 };

    bool operator==(const SingleInstanceTiming&) const = default;
};

// One running instance per user: a local socket that a second start of the program tells to bring its main
// window forward, and that `--action` asks for a hotkey action. Only this user can reach the socket (its
// folder is 0700 and owned by the user, and the socket itself is the user's only), and nothing but one of
// the exact messages counts. A message is one line; the running instance answers each one it takes, so a
// start knows whether it was heard, and does nothing for a peer that is gone before the answer. An action
// is answered twice: at once that it was taken, then with its result once the running instance has acted
// (or knows that it will not), each answer one of a fixed set of lines.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    static inline const QByteArray reopenMessage = QByteArrayLiteral("reopen\n");
    // "action ", the action's command-line name and a newline ("action toggle-visibility\n").
    static QByteArray actionMessage(OverlayHotkeyAction action);
    // The running instance's answer to the reopen message.
    static inline const QByteArray takenAnswer = QByteArrayLiteral("ok\n");
    // Its first answer to an action message it takes; the result's answer follows.
    static inline const QByteArray actionTakenAnswer = QByteArrayLiteral("taken\n");
    // The result's answer ("performed\n", "signed-out\n", ...), and back; nothing for any other line.
    static QByteArray resultAnswer(ActionResult result);
    static std::optional<ActionResult> resultOf(const QByteArray& answer);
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
        unknownAnswer, // an answer this version does not know (a running instance of another version)
        noResult, // an action taken, but no result in time, or the connection closed before it
    };

    // What became of an action: its result when it was taken and the result came.
    struct ActionReply {
        Delivery delivery = Delivery::nobody;
        std::optional<ActionResult> result;

        bool operator==(const ActionReply&) const = default;
    };

    // Performs an action `--action` asked for and gives its result. Until one is set, every action is
    // answered as still starting.
    using ActionPerformer = std::function<QCoro::Task<ActionResult>(OverlayHotkeyAction)>;
    void setActionPerformer(ActionPerformer performer) { performer_ = std::move(performer); }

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

    // Asks the instance listening in this folder for `action` and waits for its result. Neither listens
    // nor removes anything.
    ActionReply requestAction(OverlayHotkeyAction action) const;

signals:
    // Another start of the program asked for the main window.
    void reopenRequested();

private:
    bool listen(const QString& path);
    void accept();
    void read(QLocalSocket* socket);
    void drop(QLocalSocket* socket);
    // Performs the action on a task of its own and writes its result to `socket`, if it is still there.
    void answerAction(QLocalSocket* socket, OverlayHotkeyAction action);

    QString directory_;
    SingleInstanceTiming timing_;
    std::unique_ptr<QLocalServer> server_;
    QHash<QLocalSocket*, QByteArray> pending_;
    // Connections waiting for their action's result; they count against the same limit.
    qsizetype answering_ = 0;
    ActionPerformer performer_;
};

} // namespace tessary
