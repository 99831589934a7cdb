#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>

// One speech connection without a real recogniser: a scripted interviewer whose words follow the audio
// received, so results come at the pace of live speech. Speaks the Deepgram streaming protocol.
class ScriptedListen : public QObject {
    Q_OBJECT

public:
    // `pauseSeconds`: the silence between the interviewer's lines, `delaySeconds` before the first one, in
    // seconds of audio.
    ScriptedListen(
        QWebSocket* socket, double pauseSeconds, double delaySeconds = 1.0, QObject* parent = nullptr);

private:
    void onBinary(const QByteArray& data);
    void onText(const QString& text);
    void advance();
    void sendResult(const QStringList& words, bool final);
    void finishStream();

    QPointer<QWebSocket> socket_;
    double pauseSeconds_;
    qint64 bytes_ = 0;
    int line_ = 0;
    int wordsSent_ = 0; // of the current line
    double lineStart_ = 1.0; // audio seconds
    bool ending_ = false;
};

// Forwards one speech connection to Deepgram with the stand-in's own key. Deepgram is asked first; the app's
// upgrade is completed only once Deepgram has accepted, so an unreachable or refusing Deepgram becomes a
// refused upgrade instead of a socket that opens and closes at once.
class DeepgramRelay : public QObject {
    Q_OBJECT

public:
    DeepgramRelay(const QUrl& upstream, const QByteArray& key, QObject* parent = nullptr);
    // The app's socket, once its upgrade is complete; the relay then owns it.
    void attach(QWebSocket* client);

signals:
    void opened();
    void failed();

private:
    void closeClient();

    QPointer<QWebSocket> client_;
    QWebSocket upstream_;
    QTimer handshakeLimit_;
    QList<std::pair<bool, QByteArray>>
        early_; // (binary, payload) from Deepgram before the app's socket is attached
    bool open_ = false;
    bool upstreamClosed_ = false;
};
