#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <thread>

namespace tessary::test {

// A way onto a test's bus on which every reply a client gets carries no sender, as Qt 6.8 hands replies
// to the program (QDBusMessage::service() of a reply is empty there; Qt 6.4 gives the sender's unique
// name). A relay on a socket of its own: what the client writes goes to the bus unchanged; of what the
// bus writes back, the SENDER header field of each method return and error is taken out. Signals and
// calls keep theirs. It runs on a thread of its own, so that a client may block on a call.
class SenderlessReplies {
public:
    // Relays to the bus at `busAddress` ("unix:path=…").
    explicit SenderlessReplies(const QString& busAddress);
    ~SenderlessReplies();
    SenderlessReplies(const SenderlessReplies&) = delete;
    SenderlessReplies& operator=(const SenderlessReplies&) = delete;

    // Empty when it listens; otherwise why not.
    QString start();
    // "unix:path=…" of the relay, for QDBusConnection::connectToBus.
    QString address() const;

    // The message `message` (whole, as on the wire) as the relay passes it on: without its sender when it
    // is a reply. Messages it cannot read pass unchanged.
    static QByteArray withoutReplySender(const QByteArray& message);
    // The length of the whole message at the start of `data`, or 0 while its header is incomplete.
    static qsizetype messageLength(const QByteArray& data);

private:
    void run();

    QByteArray busPath_;
    QTemporaryDir dir_;
    int listener_ = -1;
    int wake_[2] = { -1, -1 };
    std::thread thread_;
};

} // namespace tessary::test
