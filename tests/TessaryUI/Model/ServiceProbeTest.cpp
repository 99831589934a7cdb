// The Services page's checks against real servers on 127.0.0.1: the stand-in backend's direct paths (a
// user's own model server and Deepgram), and small servers of the test's own for what the stand-in does not
// play (a plain TCP port behind https, a speech service that closes at once, Soniox and OpenAI realtime).
#include "TessaryUI/Model/ServiceProbe.h"

#include "support/LoopbackHttp.h"
#include "support/RunUntilDone.h"
#include "support/StandinBackendFixture.h"
#include "support/StandinWebSocketServer.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using namespace tessary;
using tessary::test::closedPort;
using tessary::test::runUntilDone;
using tessary::test::StandinBackendProcess;
using tessary::test::StandinWebSocketServer;
using namespace std::chrono_literals;

namespace {

const QString kKey = QStringLiteral("sk-probe-0123456789abcdxy");
const QString kWrongKey = QStringLiteral("sk-wrong-9876543210zyxwvu");

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// One request to the stand-in, answered in full.
QByteArray call(const QByteArray& method, const QUrl& url, const QByteArray& body = {},
    const tessary::test::HttpHeaders& headers = {})
{
    return tessary::test::send(method, url, body, headers, 10s).body;
}

// A plain TCP server that answers whatever comes with a plain HTTP line: what a TLS client meets when it
// asks for https at a port that speaks http.
class PlainServer {
public:
    PlainServer()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->write(
                        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
};

class ServiceProbeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        standin = tessary::test::startDirectStandin(
            kKey.toUtf8(), { QStringLiteral("--answer-word-ms"), QStringLiteral("5") });
        base = standin->waitForAddress();
    }
    static void TearDownTestSuite() { standin.reset(); }
    void SetUp() override
    {
        ASSERT_TRUE(base.isValid()) << (standin ? standin->output().constData() : "");
        call("DELETE", base.resolved(QUrl(QStringLiteral("_admin/requests"))), {},
            { tessary::test::adminHeader(base) });
    }

    static QUrl direct(const QString& path = QStringLiteral("v1")) { return base.resolved(QUrl(path)); }

    // Makes the stand-in answer the next request to `path` with this reply instead.
    static void fault(const QString& path, int status, const QByteArray& body, const QByteArray& contentType)
    {
        call("POST", base.resolved(QUrl(QStringLiteral("_admin/fail"))),
            compact(QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("status"), status },
                { QStringLiteral("body"), QString::fromUtf8(body) },
                { QStringLiteral("headers"),
                    QJsonObject { { QStringLiteral("Content-Type"), QString::fromLatin1(contentType) } } } }),
            { { "Content-Type", "application/json" }, tessary::test::adminHeader(base) });
    }

    static QJsonArray loggedRequests()
    {
        return QJsonDocument::fromJson(call("GET", base.resolved(QUrl(QStringLiteral("_admin/requests"))), {},
                                           { tessary::test::adminHeader(base) }))
            .object()
            .value(QStringLiteral("requests"))
            .toArray();
    }

    static LLMConfig model(
        const QUrl& url, std::optional<QString> key = kKey, QString name = QStringLiteral("standin-mini"))
    {
        LLMConfig config;
        config.baseURL = url;
        if (key)
            config.apiKey = Secret(*key);
        config.model = std::move(name);
        config.timeoutSeconds = 10;
        return config;
    }

    static STTConfig speech(STTProvider provider, const QUrl& url, std::optional<QString> key = kKey)
    {
        STTConfig config;
        config.provider = provider;
        config.url = url;
        if (key)
            config.apiKey = Secret(*key);
        return config;
    }

    static inline std::unique_ptr<StandinBackendProcess> standin;
    static inline QUrl base;
};

QUrl wsURL(const QUrl& http, const QString& path)
{
    QUrl url = http.resolved(QUrl(path));
    url.setScheme(QStringLiteral("ws"));
    return url;
}

// ---- the model list ----

TEST_F(ServiceProbeTest, ListsTheServersModelsInItsOrder)
{
    for (const QString& path : { QStringLiteral("v1"), QStringLiteral("v1/") }) {
        SCOPED_TRACE(path.toStdString());
        const auto list = runUntilDone(ServiceProbe::listModels(direct(path), Secret(kKey)));
        ASSERT_TRUE(list);
        EXPECT_EQ(
            list->models, (QStringList { QStringLiteral("standin-mini"), QStringLiteral("standin-large") }));
        EXPECT_EQ(list->problem, std::nullopt);
    }
    const QJsonArray log = loggedRequests();
    ASSERT_EQ(log.size(), 2);
    for (const QJsonValue& entry : log) {
        EXPECT_EQ(entry[QStringLiteral("path")].toString(), QStringLiteral("v1/models"));
        EXPECT_EQ(entry[QStringLiteral("headers")][QStringLiteral("authorization")].toString(),
            QStringLiteral("Bearer ") + tessary::test::redacted(kKey));
    }
}

TEST_F(ServiceProbeTest, SaysWhyThereIsNoModelList)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<QString> key;
        QStringList expected; // parts of the sentence
    };
    const QList<Case> cases {
        { "wrong key", [] {}, kWrongKey,
            { QStringLiteral("The server refused the key (401): Incorrect API key provided: sk-...vu.") } },
        { "no key", [] {}, std::nullopt,
            { QStringLiteral("The server wants a key (401): You didn't provide an API key.") } },
        { "no list", [] { fault(QStringLiteral("v1/models"), 404, "404 page not found", "text/plain"); },
            kKey, { QStringLiteral("offers no model list: type the model's name") } },
        { "an HTML page",
            [] {
                fault(QStringLiteral("v1/models"), 200, "<!DOCTYPE html><html><body>Router</body></html>",
                    "text/html");
            },
            kKey,
            { QStringLiteral("did not answer as an OpenAI-compatible server (it sent an HTML page)") } },
        { "another JSON",
            [] {
                fault(QStringLiteral("v1/models"), 200, R"({"models":[{"name":"llama3"}]})",
                    "application/json");
            },
            kKey,
            { QStringLiteral(
                "did not answer as an OpenAI-compatible server (it sent JSON of another shape)") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto list = runUntilDone(
            ServiceProbe::listModels(direct(), c.key ? std::optional(Secret(*c.key)) : std::nullopt));
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->models.isEmpty());
        ASSERT_TRUE(list->problem);
        for (const QString& part : c.expected)
            EXPECT_TRUE(list->problem->contains(part)) << list->problem->toStdString();
        EXPECT_FALSE(list->problem->contains(kWrongKey));
    }
}

// ---- the model test ----

TEST_F(ServiceProbeTest, AModelThatAnswersReportsTheTimeToItsFirstToken)
{
    const auto outcome = runUntilDone(ServiceProbe::testModel(model(direct())));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok) << outcome->sentence.toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^Answered in \\d+ ms$")).match(outcome->sentence).hasMatch())
        << outcome->sentence.toStdString();

    // One short streamed request, as a run makes it, and nothing of the account.
    const QJsonArray log = loggedRequests();
    ASSERT_EQ(log.size(), 1);
    const QJsonObject request = log.at(0).toObject();
    EXPECT_EQ(request[QStringLiteral("path")].toString(), QStringLiteral("v1/chat/completions"));
    EXPECT_EQ(request[QStringLiteral("headers")][QStringLiteral("authorization")].toString(),
        QStringLiteral("Bearer ") + tessary::test::redacted(kKey));
    const QJsonObject body
        = QJsonDocument::fromJson(request[QStringLiteral("body")].toString().toUtf8()).object();
    EXPECT_EQ(body[QStringLiteral("model")].toString(), QStringLiteral("standin-mini"));
    EXPECT_TRUE(body[QStringLiteral("stream")].toBool());
    EXPECT_GT(body[QStringLiteral("max_tokens")].toInt(), 0);
    EXPECT_LE(body[QStringLiteral("max_tokens")].toInt(), 32);

    // A reasoning model streams its thinking before any text: it has answered all the same.
    fault(QStringLiteral("v1/chat/completions"), 200,
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"The user wants OK\"}}]}\n\n",
        "text/event-stream");
    const auto thinking = runUntilDone(ServiceProbe::testModel(model(direct())));
    ASSERT_TRUE(thinking);
    EXPECT_TRUE(thinking->ok) << thinking->sentence.toStdString();
}

TEST_F(ServiceProbeTest, AModelThatDoesNotAnswerSaysWhy)
{
    PlainServer plain;
    const quint16 nobody = closedPort();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        LLMConfig config;
        QString expected;
        std::chrono::milliseconds limit = ServiceProbe::defaultLimit;
    };
    const QList<Case> cases {
        { "wrong key", [] {}, model(direct(), kWrongKey),
            QStringLiteral("The server refused the key (401): Incorrect API key provided: sk-...vu.") },
        { "unknown model", [] {}, model(direct(), kKey, QStringLiteral("gpt-nowhere")),
            QStringLiteral("The server does not know the model \"gpt-nowhere\" (404): The model "
                           "`gpt-nowhere` does not exist") },
        { "an HTML page",
            [] {
                fault(QStringLiteral("v1/chat/completions"), 200,
                    "<html><head><title>Login</title></head></html>", "text/html");
            },
            model(direct()),
            QStringLiteral("did not answer as an OpenAI-compatible server (it sent an HTML page)") },
        { "another JSON",
            [] {
                fault(QStringLiteral("v1/chat/completions"), 200, R"({"status":"ok"})", "application/json");
            },
            model(direct()),
            QStringLiteral("did not answer as an OpenAI-compatible server (it sent JSON of another shape)") },
        { "the server's error in the stream",
            [] {
                fault(QStringLiteral("v1/chat/completions"), 200,
                    "data: {\"error\":{\"message\":\"quota exhausted for " + kKey.toUtf8() + "\"}}\n\n",
                    "text/event-stream");
            },
            model(direct()), QStringLiteral("The server reported an error: quota exhausted for ***xy") },
        { "an empty answer",
            [] {
                fault(QStringLiteral("v1/chat/completions"), 200,
                    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"length\"}]}\n\ndata: "
                    "[DONE]\n\n",
                    "text/event-stream");
            },
            model(direct()), QStringLiteral("The model \"standin-mini\" sent an empty answer") },
        { "a reply that is not a stream",
            [] { fault(QStringLiteral("v1/chat/completions"), 200, "OK", "text/plain"); }, model(direct()),
            QStringLiteral("did not answer as an OpenAI-compatible server (it sent no server-sent events)") },
        { "a path the server does not have", [] {}, model(direct(QStringLiteral("api"))),
            QStringLiteral(
                "has nothing at /api/chat/completions (404): check the address, which often ends in /v1") },
        { "a server that never answers",
            [] {
                call("POST", base.resolved(QUrl(QStringLiteral("_admin/stall"))),
                    R"({"path":"v1/chat/completions","ms":5000})",
                    { { "Content-Type", "application/json" }, tessary::test::adminHeader(base) });
            },
            model(direct()),
            QStringLiteral("No server answers at 127.0.0.1:%1: nothing came within 1 s").arg(base.port()),
            200ms },
        { "nobody listens", [] {}, model(QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(nobody))),
            QStringLiteral("No server answers at 127.0.0.1:%1: connection refused").arg(nobody) },
        { "https to a plain port", [] {},
            model(QUrl(QStringLiteral("https://127.0.0.1:%1/v1").arg(plain.port()))),
            QStringLiteral("The secure connection to 127.0.0.1:%1 failed: ").arg(plain.port()) },
        { "no scheme", [] {}, model(QUrl(QStringLiteral("127.0.0.1:11434/v1"))),
            QStringLiteral("Enter the address with http:// or https:// and a host") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto outcome = runUntilDone(ServiceProbe::testModel(c.config, c.limit));
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->ok);
        EXPECT_TRUE(outcome->sentence.contains(c.expected)) << outcome->sentence.toStdString();
        EXPECT_FALSE(outcome->sentence.contains(kKey));
        EXPECT_FALSE(outcome->sentence.contains(kWrongKey));
    }
}

// ---- the speech test ----

TEST_F(ServiceProbeTest, ASpeechServiceThatTakesTheStreamIsConnected)
{
    STTConfig config = speech(STTProvider::deepgram, wsURL(base, QStringLiteral("v1/listen")));
    config.model = QStringLiteral("nova-3");
    const auto outcome = runUntilDone(ServiceProbe::testSpeech(config));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (ServiceProbe::Outcome { true, QStringLiteral("Connected") }));

    const QJsonArray log = loggedRequests();
    ASSERT_EQ(log.size(), 1);
    const QJsonObject upgrade = log.at(0).toObject();
    EXPECT_EQ(upgrade[QStringLiteral("path")].toString(), QStringLiteral("v1/listen"));
    EXPECT_EQ(upgrade[QStringLiteral("status")].toInt(), 101);
    EXPECT_EQ(upgrade[QStringLiteral("headers")][QStringLiteral("authorization")].toString(),
        QStringLiteral("Token ") + tessary::test::redacted(kKey));
    const QUrlQuery query(upgrade[QStringLiteral("query")].toString());
    EXPECT_EQ(query.queryItemValue(QStringLiteral("model")), QStringLiteral("nova-3"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("encoding")), QStringLiteral("linear16"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("sample_rate")), QStringLiteral("16000"));
    // The stand-in saw a whole stream end: the audio, then the end of the stream.
    tessary::test::spinFor(100ms);
    standin->process().waitForReadyRead(100);
    const QByteArray output = standin->output() + standin->process().readAllStandardOutput();
    EXPECT_TRUE(output.contains("[standin] speech stream: CloseStream")) << output.constData();
}

TEST_F(ServiceProbeTest, OpenAIRealtimeIsConfiguredBeforeTheAudioAndCommitted)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    server.script([](StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m) {
        const QString type
            = QJsonDocument::fromJson(m.data).object().value(QStringLiteral("type")).toString();
        if (type == QLatin1String("session.update"))
            c.sendText(QStringLiteral(R"({"type":"session.updated"})"));
        if (type == QLatin1String("input_audio_buffer.commit")) {
            c.sendText(QStringLiteral(R"({"type":"input_audio_buffer.committed","item_id":"item1"})"));
            c.sendText(QStringLiteral(
                R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"item1","transcript":""})"));
        }
    });
    const auto outcome = runUntilDone(ServiceProbe::testSpeech(
        speech(STTProvider::openaiRealtime, server.url(QStringLiteral("/v1/realtime")))));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (ServiceProbe::Outcome { true, QStringLiteral("Connected") }));

    ASSERT_EQ(server.upgradeRequests().size(), 1);
    EXPECT_EQ(server.upgradeRequests().at(0).header("Authorization"), "Bearer " + kKey.toUtf8());
    QStringList types;
    for (const auto& m : server.messages(0))
        types.append(QJsonDocument::fromJson(m.data).object().value(QStringLiteral("type")).toString());
    ASSERT_GE(types.size(), 3);
    EXPECT_EQ(types.first(), QStringLiteral("session.update"));
    EXPECT_EQ(types.last(), QStringLiteral("input_audio_buffer.commit"));
    EXPECT_EQ(types.count(QStringLiteral("input_audio_buffer.append")), types.size() - 2);
}

TEST_F(ServiceProbeTest, ASpeechServiceThatRefusesSaysWhy)
{
    StandinWebSocketServer closing;
    ASSERT_TRUE(closing.listen());
    closing.queueOnConnect(StandinWebSocketServer::Action::close(
        QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown model")));
    StandinWebSocketServer refusing;
    ASSERT_TRUE(refusing.listen());
    refusing.refuseNextUpgrades(1, 404);
    StandinWebSocketServer soniox;
    ASSERT_TRUE(soniox.listen());
    soniox.queueAfterMessage(1,
        StandinWebSocketServer::Action::text(
            QStringLiteral(R"({"error_code":401,"error_message":"Invalid API key )") + kKey
            + QStringLiteral(R"(."})")));
    soniox.queueAfterMessage(1, StandinWebSocketServer::Action::close());
    PlainServer plain;
    const quint16 nobody = closedPort();

    struct Case {
        const char* name;
        STTConfig config;
        QString expected;
    };
    const QList<Case> cases {
        { "wrong key", speech(STTProvider::deepgram, wsURL(base, QStringLiteral("v1/listen")), kWrongKey),
            QStringLiteral("The speech service refused the key (401)") },
        { "closed at once", speech(STTProvider::deepgram, closing.url(QStringLiteral("/v1/listen"))),
            QStringLiteral("The speech service closed the connection: code 1008, unknown model") },
        { "refused upgrade", speech(STTProvider::deepgram, refusing.url(QStringLiteral("/v1/listen"))),
            QStringLiteral("The speech service at 127.0.0.1:%1 does not know this address or model (404)")
                .arg(refusing.port()) },
        { "the service's own refusal",
            speech(STTProvider::soniox, soniox.url(QStringLiteral("/transcribe-websocket"))),
            QStringLiteral("The speech service refused the key: Invalid API key ***xy.") },
        { "nobody listens",
            speech(STTProvider::deepgram, QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/listen").arg(nobody))),
            QStringLiteral("No server answers at 127.0.0.1:%1: connection refused").arg(nobody) },
        { "wss to a plain port",
            speech(STTProvider::deepgram,
                QUrl(QStringLiteral("wss://127.0.0.1:%1/v1/listen").arg(plain.port()))),
            QStringLiteral("The secure connection to 127.0.0.1:%1 failed: ").arg(plain.port()) },
        { "no host", speech(STTProvider::deepgram, QUrl(QStringLiteral("wss:///v1/listen"))),
            QStringLiteral("Add the host after wss://") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = runUntilDone(ServiceProbe::testSpeech(c.config));
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->ok);
        EXPECT_TRUE(outcome->sentence.contains(c.expected)) << outcome->sentence.toStdString();
        EXPECT_FALSE(outcome->sentence.contains(kKey));
        EXPECT_FALSE(outcome->sentence.contains(kWrongKey));
    }
    // Soniox was told its model and key in its start message, as a run tells it.
    ASSERT_GE(soniox.messages(0).size(), 1);
    const QJsonObject start = QJsonDocument::fromJson(soniox.messages(0).at(0).data).object();
    EXPECT_EQ(start[QStringLiteral("api_key")].toString(), kKey);
    EXPECT_EQ(start[QStringLiteral("audio_format")].toString(), QStringLiteral("pcm_s16le"));
}

// ---- addresses ----

TEST(ServiceProbeAddress, SaysWhatAnAddressLacks)
{
    const QStringList web { QStringLiteral("http"), QStringLiteral("https") };
    const QStringList sockets { QStringLiteral("ws"), QStringLiteral("wss") };
    struct Case {
        QString text;
        QStringList schemes;
        std::optional<QString> expected; // nothing: a usable address
    };
    const QString enter = QStringLiteral(
        "Enter the address with http:// or https:// and a host, e.g. http://127.0.0.1:11434/v1");
    const QList<Case> cases {
        { QStringLiteral("http://127.0.0.1:11434/v1"), web, std::nullopt },
        { QStringLiteral("  https://api.openai.com/v1 "), web, std::nullopt },
        { QStringLiteral("HTTP://LOCALHOST:8080/v1"), web, std::nullopt },
        { QStringLiteral("wss://api.deepgram.com/v1/listen"), sockets, std::nullopt },
        { QString(), web, enter },
        { QStringLiteral("   "), web, enter },
        { QStringLiteral("127.0.0.1:11434/v1"), web, enter },
        { QStringLiteral("localhost:11434/v1"), web, enter },
        { QStringLiteral("api.openai.com/v1"), web, enter },
        { QStringLiteral("ftp://files.example.com/v1"), web, enter },
        { QStringLiteral("http://127.0.0.1:11434/v1"), sockets,
            QStringLiteral(
                "Enter the address with ws:// or wss:// and a host, e.g. ws://127.0.0.1:8080/v1/listen") },
        { QStringLiteral("http://"), web,
            QStringLiteral("Add the host after http://, e.g. http://127.0.0.1:11434/v1") },
        { QStringLiteral("https:///v1"), web,
            QStringLiteral("Add the host after https://, e.g. http://127.0.0.1:11434/v1") },
        { QStringLiteral("http://me:sk-secret-123456@127.0.0.1/v1"), web,
            QStringLiteral("Leave the name and password out of the address: the key has its own field") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(ServiceProbe::addressProblem(c.text, c.schemes), c.expected);
    }
}

} // namespace
