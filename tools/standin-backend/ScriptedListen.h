#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWebSocket>

// One speech connection without a real recogniser: a scripted interviewer whose words follow the audio
// received, so results come at the pace of live speech. Speaks the Deepgram streaming protocol.
class ScriptedListen : public QObject {
    Q_OBJECT

public:
    ScriptedListen(QWebSocket* socket, QObject* parent = nullptr);

private:
    void onBinary(const QByteArray& data);
    void onText(const QString& text);
    void advance();
    void sendResult(const QStringList& words, bool final);
    void finishStream();

    QPointer<QWebSocket> socket_;
    qint64 bytes_ = 0;
    int line_ = 0;
    int wordsSent_ = 0; // of the current line
    double lineStart_ = 1.0; // audio seconds
    bool ending_ = false;
};

// Forwards one speech connection to Deepgram with the stand-in's own key.
class DeepgramRelay : public QObject {
    Q_OBJECT

public:
    DeepgramRelay(QWebSocket* client, const QUrl& upstream, const QByteArray& key, QObject* parent = nullptr);

private:
    QPointer<QWebSocket> client_;
    QWebSocket upstream_;
    QList<std::pair<bool, QByteArray>> pending_; // (binary, payload) until the upstream opens
    bool open_ = false;
};
