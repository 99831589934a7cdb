#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocketServer>

#include <deque>
#include <optional>
#include <utility>

class DeepgramRelay;

struct StandinOptions {
    quint16 port = 0;
    bool admin = false; // the test switches under "/_admin/"
    QByteArray adminToken; // what a test switch's request must carry in its X-Admin-Token header
    qint64 accessTTL = 900; // seconds
    qint64 refreshTTL = 30 * 24 * 3600;
    double heartbeatInterval = 15;
    qint64 codeTTL = 600;
    int codeRequestsPerMinute = 5;
    std::optional<QString> turnstileSiteKey;
    std::optional<QString> minAppVersion;
    std::optional<QString> recommendedAppVersion;
    std::optional<QString> updateURL;
    QStringList knownEmails; // empty: every address has an account
    int answerWordMs = 30; // the scripted answer's pace: one word per this many milliseconds
    int scriptPauseMs = 3000; // the scripted interviewer's silence between two lines
    int scriptDelayMs = 1000; // and before the first one
    // From the environment; never printed.
    QUrl llmBaseURL;
    QByteArray llmKey;
    QString llmModel;
    QUrl deepgramURL;
    QByteArray deepgramKey;
    // The key of the direct paths (v1/...), which play a user's own model server and Deepgram; empty: any
    // key is taken.
    QByteArray directKey;
};

struct StandinRequest {
    QByteArray method;
    QString path; // without the leading "/", still percent-encoded
    QString query;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

// What the request log shows in place of a token: "redacted:" and the first 12 hex digits of its SHA-256,
// enough to tell two apart.
QString redactedToken(const QString& secret);

class StandinBackend : public QObject {
    Q_OBJECT

public:
    explicit StandinBackend(StandinOptions options, QObject* parent = nullptr);
    bool listen();
    quint16 port() const { return server_.serverPort(); }

private:
    struct Fault {
        int status = 500;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        int stallMs = 0;
        int times = 1;
    };
    struct Token {
        QString email;
        QString deviceID;
        QDateTime expiresAt;
        bool used = false; // refresh tokens are single use
    };
    struct Device {
        QString name;
        QDateTime createdAt;
        QDateTime lastSeenAt;
    };
    struct InterviewSession {
        QString email;
        QDateTime lastBeat;
        bool active = true;
        QString reason;
    };
    struct Code {
        QString code;
        QDateTime expiresAt;
    };
    struct Reply {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
    };

    void onConnection();
    void onReadable(QTcpSocket* socket);
    void handle(QTcpSocket* socket, const StandinRequest& request);
    void serve(QTcpSocket* socket, const StandinRequest& request);
    void handleUpgrade(QTcpSocket* socket, const StandinRequest& request);
    void refuseUpgrade(QTcpSocket* socket, const StandinRequest& request, int status, const QByteArray& body);
    void acceptUpgrade(QTcpSocket* socket, const StandinRequest& request);
    void onWebSocket();
    Reply route(const StandinRequest& request, QTcpSocket* socket, bool* streamed);
    Reply admin(const StandinRequest& request);
    void write(QTcpSocket* socket, const Reply& reply);
    void log(const StandinRequest& request, int status);

    std::optional<Token> bearer(const StandinRequest& request);
    QJsonObject issue(const QString& email, const QString& deviceID);
    bool sessionActive(const QString& id, const QString& email);
    Reply chat(const StandinRequest& request, QTcpSocket* socket, bool* streamed);
    Reply directChat(const StandinRequest& request, QTcpSocket* socket, bool* streamed);
    Reply answer(const StandinRequest& request, QTcpSocket* socket, bool* streamed);
    std::optional<Reply> directRefusal(const StandinRequest& request, const QByteArray& scheme) const;
    void openListen(QTcpSocket* socket, const StandinRequest& request);
    void forwardChat(const StandinRequest& request, QTcpSocket* socket);
    std::optional<Reply> versionGate(const StandinRequest& request) const;

    StandinOptions options_;
    QTcpServer server_;
    QWebSocketServer webSockets_;
    QNetworkAccessManager network_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QHash<QString, Code> codes_;
    QHash<QString, QList<QDateTime>> codeRequests_;
    QHash<QString, Token> access_;
    QHash<QString, Token> refresh_;
    QHash<QString, QMap<QString, Device>> devices_; // email -> device id -> device
    QHash<QString, InterviewSession> sessions_;
    QSet<QString> usedCaptchaTokens_;
    QHash<QString, Fault> faults_;
    std::deque<std::pair<QJsonObject, qsizetype>> requestLog_; // oldest first, each with its size
    qsizetype requestLogBytes_ = 0;
    QHash<QString, int> counts_;
    QHash<quint16, QPointer<DeepgramRelay>> relays_; // by the app's port, until its upgrade completes
};
