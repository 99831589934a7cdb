// The stand-in backend's direct paths: what a user's own OpenAI-compatible server (v1/models,
// v1/chat/completions) and Deepgram (v1/listen) serve, keyed by the stand-in's direct key and never by an
// account.
#include "support/LoopbackHttp.h"
#include "support/StandinBackendFixture.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

using tessary::test::HttpResult;
using tessary::test::send;
using tessary::test::StandinBackendProcess;
using namespace std::chrono_literals;

namespace {

const QByteArray kDirectKey = "sk-direct-0123456789abcdxy";
// Its first three and last two characters are what the refusal message shows, as `sk-...vu`.
// Changing the key means changing the messages expected below.
const QByteArray kWrongKey = "sk-wrong-9876543210zyxwvu";

// The status line of a raw WebSocket upgrade to `target`.
int upgradeStatus(const QUrl& base, const QByteArray& target, const QByteArray& authorization)
{
    QTcpSocket socket;
    // `target` comes without its leading slash, which is added here. The blank line that ends the
    // request is added when it is written.
    QByteArray request = "GET /" + target
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!authorization.isEmpty())
        request += "Authorization: " + authorization + "\r\n";
    QByteArray reply;
    QEventLoop loop;
    // The handlers are connected before connectToHost is called, so none of the socket's signals
    // can be missed.
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request + "\r\n"); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        reply += socket.readAll();
        // The first line is enough for the status, so the rest of the reply is not waited for.
        if (reply.contains("\r\n"))
            loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    // With no reply within 5 seconds, or a connection closed without one, `reply` stays empty and
    // the function returns 0, which equals none of the expected statuses.
    QTimer::singleShot(5s, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(base.port()));
    loop.exec();
    return reply.split(' ').value(1).toInt();
}

QByteArray chatBody(const QString& model)
{
    return QJsonDocument(
        QJsonObject {
            { QStringLiteral("model"), model },
            { QStringLiteral("stream"), true },
            { QStringLiteral("messages"),
                QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
                    { QStringLiteral("content"), QStringLiteral("Say OK.") } } } },
        })
        .toJson(QJsonDocument::Compact);
}

// An empty key leaves the Authorization header out altogether instead of sending a bare scheme.
tessary::test::HttpHeaders bearer(const QByteArray& key)
{
    tessary::test::HttpHeaders headers { { "Content-Type", "application/json" } };
    if (!key.isEmpty())
        headers.append({ "Authorization", "Bearer " + key });
    return headers;
}

QJsonObject errorOf(const HttpResult& r)
{
    return QJsonDocument::fromJson(r.body).object().value(QStringLiteral("error")).toObject();
}

// A stand-in started with (or without) a direct key in its environment.
struct DirectStandin {
    explicit DirectStandin(std::optional<QByteArray> key)
        : process(tessary::test::startDirectStandin(
            std::move(key), { QStringLiteral("--answer-word-ms"), QStringLiteral("1") }))
        , base(process->waitForAddress())
    {
    }
    QUrl url(const char* path) const { return base.resolved(QUrl(QString::fromLatin1(path))); }

    // `process` must stay declared before `base`: members are initialised in this order, and
    // `base` gets its value by asking the running process for its address.
    std::unique_ptr<StandinBackendProcess> process;
    QUrl base;
};

TEST(StandinDirect, ServesTheModelsAndAStreamedAnswerWithoutAnAccount)
{
    DirectStandin standin(kDirectKey);
    ASSERT_TRUE(standin.base.isValid());

    const HttpResult models = send("GET", standin.url("v1/models"), {}, bearer(kDirectKey));
    EXPECT_EQ(models.status, 200);
    const QJsonObject list = QJsonDocument::fromJson(models.body).object();
    EXPECT_EQ(list.value(QStringLiteral("object")).toString(), QStringLiteral("list"));
    QStringList ids;
    for (const QJsonValue& m : list.value(QStringLiteral("data")).toArray())
        ids.append(m[QStringLiteral("id")].toString());
    // The comparison is exact, so both the set of models and their order are fixed here.
    EXPECT_EQ(ids, (QStringList { QStringLiteral("standin-mini"), QStringLiteral("standin-large") }));

    const HttpResult answer = send("POST", standin.url("v1/chat/completions"),
        chatBody(QStringLiteral("standin-large")), bearer(kDirectKey));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.contentType.startsWith("text/event-stream")) << answer.contentType.constData();
    EXPECT_TRUE(answer.body.contains("\"content\":\"About")) << answer.body.constData();
    EXPECT_TRUE(answer.body.trimmed().endsWith("data: [DONE]")) << answer.body.constData();

    // Status 101 means that the upgrade was accepted. The speech path takes the scheme `Token`,
    // while the two model paths above take `Bearer`.
    EXPECT_EQ(
        upgradeStatus(standin.base, "v1/listen?encoding=linear16&sample_rate=16000", "Token " + kDirectKey),
        101);

    // The log shows the direct paths with the key redacted, and nothing of an account.
    const QJsonArray log = QJsonDocument::fromJson(
        send("GET", standin.url("_admin/requests"), {}, { tessary::test::adminHeader(standin.base) }).body)
                               .object()
                               .value(QStringLiteral("requests"))
                               .toArray();
    QStringList paths;
    for (const QJsonValue& entry : log) {
        paths.append(entry[QStringLiteral("path")].toString());
        const QString authorization
            = entry[QStringLiteral("headers")][QStringLiteral("authorization")].toString();
        // Comparing only the end lets one check serve both schemes. A request logged without the
        // header gives an empty string and fails.
        EXPECT_TRUE(authorization.endsWith(tessary::test::redacted(QString::fromLatin1(kDirectKey))))
            << authorization.toStdString();
    }
    // An exact list: a sign-in or session request would show up as an extra path. The log request
    // itself is not listed.
    EXPECT_EQ(paths,
        (QStringList { QStringLiteral("v1/models"), QStringLiteral("v1/chat/completions"),
            QStringLiteral("v1/listen") }));
}

// Each case must give OpenAI's error object with its message, type and code. The speech path is
// then tried with a wrong key, with the right key under the wrong scheme and with no key.
TEST(StandinDirect, RefusesAWrongKeyAndAnUnknownModelAsOpenAIWordsThem)
{
    DirectStandin standin(kDirectKey);
    ASSERT_TRUE(standin.base.isValid());
    struct Case {
        const char* name;
        QByteArray method;
        const char* path;
        QByteArray body;
        QByteArray key;
        int status;
        QString code;
        QString message;
    };
    const QList<Case> cases {
        { "wrong key, models", "GET", "v1/models", {}, kWrongKey, 401, QStringLiteral("invalid_api_key"),
            QStringLiteral("Incorrect API key provided: sk-...vu.") },
        { "wrong key, answer", "POST", "v1/chat/completions", chatBody(QStringLiteral("standin-mini")),
            kWrongKey, 401, QStringLiteral("invalid_api_key"),
            QStringLiteral("Incorrect API key provided: sk-...vu.") },
        { "no key", "POST", "v1/chat/completions", chatBody(QStringLiteral("standin-mini")), {}, 401,
            QString(), QStringLiteral("You didn't provide an API key.") },
        { "unknown model", "POST", "v1/chat/completions", chatBody(QStringLiteral("gpt-elsewhere")),
            kDirectKey, 404, QStringLiteral("model_not_found"),
            QStringLiteral("The model `gpt-elsewhere` does not exist") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r = send(c.method, standin.url(c.path), c.body, bearer(c.key));
        EXPECT_EQ(r.status, c.status);
        const QJsonObject error = errorOf(r);
        EXPECT_EQ(error.value(QStringLiteral("message")).toString(), c.message) << r.body.constData();
        EXPECT_EQ(error.value(QStringLiteral("type")).toString(), QStringLiteral("invalid_request_error"));
        // A missing or null code reads as an empty string, which is what the "no key" case
        // expects.
        EXPECT_EQ(error.value(QStringLiteral("code")).toString(), c.code);
        // The message may show the shortened key, but the whole of it must not come back in the
        // body.
        EXPECT_FALSE(r.body.contains(kWrongKey));
    }
    // Deepgram's scheme and the direct key, nothing else, open the speech path.
    EXPECT_EQ(upgradeStatus(standin.base, "v1/listen", "Token " + kWrongKey), 401);
    // The key is right here and only the scheme is wrong, so this fails if the speech path
    // compares keys without looking at the scheme.
    EXPECT_EQ(upgradeStatus(standin.base, "v1/listen", "Bearer " + kDirectKey), 401);
    EXPECT_EQ(upgradeStatus(standin.base, "v1/listen", {}), 401);
}

// With no direct key set, whatever key is sent opens all three paths, yet sending none is still
// refused with 401.
TEST(StandinDirect, WithoutADirectKeyAnyKeyIsTaken)
{
    DirectStandin standin(std::nullopt);
    ASSERT_TRUE(standin.base.isValid());
    EXPECT_EQ(send("GET", standin.url("v1/models"), {}, bearer("anything")).status, 200);
    EXPECT_EQ(send("POST", standin.url("v1/chat/completions"), chatBody(QStringLiteral("standin-mini")),
                  bearer("anything"))
                  .status,
        200);
    EXPECT_EQ(upgradeStatus(standin.base, "v1/listen", "Token anything"), 101);
    // An empty one is no key.
    EXPECT_EQ(send("GET", standin.url("v1/models"), {}, bearer({})).status, 401);
    // Here the header is sent with a scheme and nothing behind it, whereas bearer() above leaves
    // the header out. Both count as having no key.
    EXPECT_EQ(upgradeStatus(standin.base, "v1/listen", "Token "), 401);
}

} // namespace
