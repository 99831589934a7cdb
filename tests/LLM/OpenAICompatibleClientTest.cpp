/*
 * Runs the real streaming client against loopback servers and compares the events it delivers, or
 * the request it sent, with exact expectations. A test registers a reply first, then run() builds
 * a client, sends one request and gathers the stream until it ends; tests about leaving early hold
 * the stream themselves and read only its first event. The cases cover both API dialects, the ways
 * a stream can end, limits on endless input, failed statuses with secrets masked, broken
 * transfers, and token refresh through the backend. Expected messages are compared in full where
 * their text is fixed, so a change of wording in the client shows up here.
 */
#include "LLM/OpenAICompatibleClient.h"

#include "Async/Async.h"
#include "Core/AppVersion.h"
#include "LLMTestSupport.h"
#include "support/RunUntilDone.h"
#include "support/StandinHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;
using Response = StandinHttpServer::Response;
using std::chrono::milliseconds;

namespace {

// Without content the delta is an empty object, as in a chunk that only closes the answer; with
// content, one chunk carries both the last text and the reason.
QByteArray chatFinish(const char* reason, const char* content = nullptr)
{
    QJsonObject delta;
    if (content)
        delta.insert("content", content);
    return Response::event(QJsonDocument(QJsonObject { { "choices", QJsonArray { QJsonObject {
                                                              { "delta", delta }, { "finish_reason", reason } } } } })
                               .toJson(QJsonDocument::Compact));
}
// The counterpart of chat() for the responses dialect, where the type field tells what an event
// means and the text sits at the top level.
QByteArray delta(const char* text)
{
    return Response::event(QJsonDocument(QJsonObject { { "type", "response.output_text.delta" }, { "delta", text } })
                               .toJson(QJsonDocument::Compact));
}

// A close-delimited reply: no length, no chunking; the end of the body is the end of the connection.
Response closeDelimited(const QByteArray& body)
{
    Response r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body;
    return r;
}

// Gives each test its own server. config() and path() must be used with the same dialect: the base
// is /v1, and path() names the endpoint the client is expected to append to it.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    LLMConfig config(LLMAPI api = LLMAPI::chatCompletions) const { return llmConfig(server.url("/v1"), api); }
    QString path(LLMAPI api = LLMAPI::chatCompletions) const
    {
        return api == LLMAPI::chatCompletions ? QStringLiteral("/v1/chat/completions") : QStringLiteral("/v1/responses");
    }

    // For tests that keep the client themselves or need a longer deadline. If the deadline passes,
    // the result is an empty list, which fails the comparison or size check that follows.
    Events run(OpenAICompatibleClient& client, milliseconds deadline = milliseconds(10000))
    {
        auto events = runUntilDone(collect(client.generate(answerRequest())), deadline);
        return events.value_or(Events {});
    }
    // Builds a client for a single answer. It lives until the stream has been read or the deadline
    // has passed.
    Events run(LLMConfig c, std::shared_ptr<AccessTokenSource> tokens = nullptr)
    {
        OpenAICompatibleClient client(std::move(c), nullptr, std::move(tokens));
        return run(client);
    }

    StandinHttpServer server;
};

AnswerEvent httpErr(qint64 status, const char* message)
{
    return AnswerEvent::error(AnswerError(AnswerError::Kind::http, status, QString::fromUtf8(message)));
}

} // namespace

// --- streaming as the bytes arrive -------------------------------------------------------------------

namespace {
class ClientStreamingTest : public ClientTest, public ::testing::WithParamInterface<LLMAPI> { };

// Takes one event and leaves the stream open, unlike collect(), which would wait for an end that a
// stalled server does not send.
QCoro::Task<std::optional<AnswerEvent>> firstEvent(std::shared_ptr<async::AsyncStream<AnswerEvent>> stream)
{
    co_return co_await stream->next();
}
} // namespace

// The server sends one token and then holds the body open: the token must reach the consumer anyway, and
// ending the stream must let the connection go.
TEST_P(ClientStreamingTest, FirstTokenArrivesWhileTheServerHoldsTheRest)
{
    const LLMAPI api = GetParam();
    Response r = Response::sse({ api == LLMAPI::chatCompletions ? chat("Hel") : delta("Hel") }, milliseconds(0));
    // Keeps the body open after the only token, so a client that waited for the whole reply would
    // run into the 5 s deadline below.
    r.stallAfterPieces = true;
    server.on("POST", path(api), r);

    OpenAICompatibleClient client(config(api));
    auto stream = client.generate(answerRequest());
    const auto first = runUntilDone(firstEvent(stream), milliseconds(5000));
    // The outer optional is empty when the deadline passed, the inner one when the stream ended
    // without an event; both must hold a value before the comparison.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, AnswerEvent::token("Hel"));

    // Ending is not checked at once: the event loop gets 50 ms to carry the cancellation through.
    stream->cancelConsumer();
    spinFor(milliseconds(50));
    EXPECT_TRUE(stream->isTerminated());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ClientStreamingTest, ::testing::Values(LLMAPI::chatCompletions, LLMAPI::responses),
                         [](const auto& info) { return rawValue(info.param).toStdString(); });

// A real socket that watches for the client to hang up: the consumer's stop must abort the transfer.
TEST_F(ClientTest, EndingTheStreamAbortsTheTransfer)
{
    // A plain TCP server lets the test watch the socket itself and see the moment the client
    // disconnects.
    QTcpServer raw;
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost, 0));
    bool hungUp = false;
    QObject::connect(&raw, &QTcpServer::newConnection, &raw, [&] {
        QTcpSocket* s = raw.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
            s->readAll();
            s->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
            const QByteArray e = chat("A");
            // A chunk is its size in hexadecimal, a line break, the data and another line break.
            // No chunk of size zero follows, so the reply stays open and only the client can end
            // the connection.
            s->write(QByteArray::number(e.size(), 16) + "\r\n" + e + "\r\n");
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, [&hungUp] { hungUp = true; });
    });
    OpenAICompatibleClient client(llmConfig(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(raw.serverPort()))));
    auto stream = client.generate(answerRequest());
    const auto first = runUntilDone(firstEvent(stream), milliseconds(5000));
    ASSERT_TRUE(first && *first);
    stream->cancelConsumer();
    // Waits in steps of 20 ms for at most 2 s and stops as soon as the hang-up is seen.
    for (int i = 0; i < 100 && !hungUp; ++i)
        spinFor(milliseconds(20));
    EXPECT_TRUE(hungUp);
}

// --- how an answer ends ------------------------------------------------------------------------------

namespace {
// One scripted stream and the exact events it must produce. closeDelimited chooses between the raw
// reply that ends with its connection and the server's own event-stream reply.
struct EndCase {
    const char* name;
    LLMAPI api;
    QList<QByteArray> events;
    bool closeDelimited;
    Events expected;
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }
class ClientEndTest : public ClientTest, public ::testing::WithParamInterface<EndCase> { };
} // namespace

TEST_P(ClientEndTest, EndAndTruncation)
{
    const EndCase& c = GetParam();
    // Joining adds no separator, so a last event without its blank line reaches the client exactly
    // as written.
    server.on("POST", path(c.api), c.closeDelimited ? closeDelimited(c.events.join()) : Response::sse(c.events, milliseconds(5)));
    EXPECT_EQ(run(config(c.api)), c.expected);
}

// A finish reason, a closing marker or a terminal responses event makes the end complete, and the
// truncated flag is then false even for "length". If the body stops after tokens without any of
// these, as with A and B alone, the result is done with no reason and truncated true. A stream
// that brings no event of use becomes an empty-response error. The "never" deltas follow an end or
// an error and must not be delivered, which shows that reading stops there.
INSTANTIATE_TEST_SUITE_P(
    Endings, ClientEndTest,
    ::testing::Values(
        EndCase { "FinishReasonThenDoneMarker", LLMAPI::chatCompletions,
                  { chat("A"), chat("B"), chatFinish("length"), kDone }, false,
                  { AnswerEvent::token("A"), AnswerEvent::token("B"), AnswerEvent::done("length", false) } },
        EndCase { "FinishReasonThenClose", LLMAPI::chatCompletions, { chat("A"), chatFinish("length") }, true,
                  { AnswerEvent::token("A"), AnswerEvent::done("length", false) } },
        // The last chunk carries both its text and the finish reason; no "[DONE]" follows.
        EndCase { "TextAndFinishReasonInOneChunkThenClose", LLMAPI::chatCompletions,
                  { chat("A"), chatFinish("stop", "B") }, true,
                  { AnswerEvent::token("A"), AnswerEvent::token("B"), AnswerEvent::done("stop", false) } },
        EndCase { "TextAndFinishReasonInOneChunkThenDone", LLMAPI::chatCompletions,
                  { chatFinish("stop", "B"), kDone }, false,
                  { AnswerEvent::token("B"), AnswerEvent::done("stop", false) } },
        EndCase { "BodyJustStops", LLMAPI::chatCompletions, { chat("A"), chat("B") }, false,
                  { AnswerEvent::token("A"), AnswerEvent::token("B"), AnswerEvent::done(std::nullopt, true) } },
        EndCase { "BodyJustStopsCloseDelimited", LLMAPI::chatCompletions, { chat("A") }, true,
                  { AnswerEvent::token("A"), AnswerEvent::done(std::nullopt, true) } },
        EndCase { "LastEventWithoutBlankLine", LLMAPI::chatCompletions, { chat("A"), "data: [DONE]" }, true,
                  { AnswerEvent::token("A"), AnswerEvent::done(std::nullopt, false) } },
        EndCase { "ResponsesCompletedStopsReading", LLMAPI::responses,
                  { delta("A"), Response::event(R"({"type":"response.completed"})"), delta("never") }, false,
                  { AnswerEvent::token("A"), AnswerEvent::done("stop", false) } },
        EndCase { "ResponsesIncomplete", LLMAPI::responses,
                  { delta("A"),
                    Response::event(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})") },
                  false, { AnswerEvent::token("A"), AnswerEvent::done("max_output_tokens", false) } },
        EndCase { "ResponsesStreamJustStops", LLMAPI::responses, { delta("A") }, false,
                  { AnswerEvent::token("A"), AnswerEvent::done(std::nullopt, true) } },
        EndCase { "DoneMarkerFirst", LLMAPI::chatCompletions, { kDone }, false,
                  { AnswerEvent::error(AnswerError(AnswerError::Kind::emptyResponse, std::nullopt,
                                                   "The model returned an empty response. Check llm.model and llm.api.")) } },
        EndCase { "PlainJsonBodyWithoutDataLines", LLMAPI::chatCompletions,
                  { R"({"choices":[{"message":{"content":"hi"}}]})" }, true,
                  { AnswerEvent::error(AnswerError(AnswerError::Kind::emptyResponse, std::nullopt,
                                                   "The model returned an empty response. Check llm.model and llm.api.")) } },
        EndCase { "ProviderErrorAfterTokens", LLMAPI::chatCompletions,
                  { chat("A"), Response::event(R"({"error":{"message":"overloaded"}})"), chat("never") }, false,
                  { AnswerEvent::token("A"),
                    AnswerEvent::error(AnswerError(AnswerError::Kind::provider, std::nullopt,
                                                   "The provider returned an error: overloaded")) } },
        EndCase { "ResponsesFailed", LLMAPI::responses,
                  { Response::event(R"({"type":"response.failed","response":{"error":{"message":"quota"}}})") }, false,
                  { AnswerEvent::error(AnswerError(AnswerError::Kind::provider, std::nullopt,
                                                   "The provider returned an error: quota")) } }),
    [](const auto& info) { return std::string(info.param.name); });

// --- peers that never stop sending ------------------------------------------------------------------

namespace {
// The opening bytes are sent once, the endless part over and over. tokenChars is the length of all
// text that must have been delivered before the client gives up.
struct EndlessCase {
    const char* name;
    QByteArray first; // sent once, before the endless part
    QByteArray endless;
    qsizetype tokenChars; // of the answer delivered before the failure
};
void PrintTo(const EndlessCase& c, std::ostream* out)
{
    *out << c.name;
}
class ClientEndlessTest : public ClientTest, public ::testing::WithParamInterface<EndlessCase> { };

QByteArray repeated(const QByteArray& piece, int times)
{
    return piece.repeated(times);
}
} // namespace

// Bytes that keep coming hold off the silence limit; the bounds on a line, an event and an answer end the
// answer instead, with the tokens delivered before kept.
TEST_P(ClientEndlessTest, EndsWithAnUnsupportedResponse)
{
    const EndlessCase& c = GetParam();
    Response r = Response::sse({ c.first }, milliseconds(0));
    // The server keeps repeating this piece, so the reply has no end of its own and the client has
    // to break it off.
    r.endless = c.endless;
    server.on("POST", path(), r);
    OpenAICompatibleClient client(config());
    // A full minute, because reaching a bound may take a lot of data; the client's 10 s limit on
    // silence does not strike while bytes arrive.
    const Events events = run(client, milliseconds(60000));
    ASSERT_FALSE(events.empty());
    // Only the last event is compared, since the number of tokens before it differs between the
    // cases.
    EXPECT_EQ(events.back(),
        AnswerEvent::error(AnswerError(AnswerError::Kind::invalidResponse, std::nullopt,
            "The server returned an unsupported response.")));
    EXPECT_EQ(tokensOf(events).size(), c.tokenChars);
}

// The first case never sends a line break, so one line grows without end. The second sends
// complete lines of 8 bytes, 8192 to a piece, but no blank line, so one event grows. The third
// sends valid events of 16384 characters: "A" and 63 of them make 1032193 characters, and a 64th
// would bring the answer to 1048577, one above 1 MiB, so it must not be delivered.
INSTANTIATE_TEST_SUITE_P(Peers, ClientEndlessTest,
    ::testing::Values(EndlessCase { "OneEndlessLine", chat("A") + "data: ", QByteArray(64 * 1024, 'a'), 1 },
        EndlessCase { "OneEndlessEvent", chat("A") + "data: {", repeated("data: [\n", 8192), 1 },
        EndlessCase {
            "EndlessAnswer", chat("A"), chat(QByteArray(16 * 1024, 'x').constData()), 1 + 63 * 16 * 1024 }),
    [](const auto& info) { return std::string(info.param.name); });

// Both the API key and the values of extra headers are masked in provider text. The key keeps its
// last two characters, giving "***op", while the header value vanishes entirely. The error is a
// bare string here, not an object with a message.
TEST_F(ClientTest, ProviderErrorIsRedacted)
{
    LLMConfig c = config();
    c.apiKey = Secret(QStringLiteral("sk-abcdefghijklmnop"));
    c.extraHeaders = { { QStringLiteral("X-Org"), QStringLiteral("org-secret") } };
    server.on("POST", path(),
              Response::sse({ Response::event(R"({"error":"key sk-abcdefghijklmnop of org-secret is over quota"})") },
                            milliseconds(0)));
    const Events events = run(c);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].asError()->error.message(), QStringLiteral("The provider returned an error: key ***op of *** is over quota"));
}

// --- failed replies ----------------------------------------------------------------------------------

namespace {
// message is the full expected text, including the part quoted from the server where there is one.
struct StatusCase {
    const char* name;
    int status;
    QByteArray body;
    const char* message;
};
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
class ClientStatusTest : public ClientTest, public ::testing::WithParamInterface<StatusCase> { };
} // namespace

TEST_P(ClientStatusTest, FailedReplyNamesTheStatus)
{
    const StatusCase& c = GetParam();
    LLMConfig cfg = config();
    // Set for every case, although only one body repeats the key, so the other cases also show
    // that masking leaves ordinary text alone.
    cfg.apiKey = Secret(QStringLiteral("sk-abcdefghijklmnop"));
    server.on("POST", path(), Response::json(c.status, c.body));
    EXPECT_EQ(run(cfg), (Events { httpErr(c.status, c.message) }));
}

// The quoted part comes from error.message, a top-level message, error as a string, or the trimmed
// body when it is plain text. JSON with none of these, such as "{}", is quoted as it stands. An
// empty body or one that is not valid UTF-8 adds nothing after the status text.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ClientStatusTest,
    ::testing::Values(
        StatusCase { "BadRequest", 400, R"({"error":{"message":"unknown model"}})",
                     "HTTP 400: request rejected (check llm.model, image support and parameters). Server response: unknown model" },
        StatusCase { "UnauthorizedMasksKey", 401, R"({"error":{"message":"Incorrect API key sk-abcdefghijklmnop"}})",
                     "HTTP 401: API key rejected or access denied (check llm.api_key). Server response: Incorrect API key ***op" },
        StatusCase { "Forbidden", 403, R"({"message":"no access"})",
                     "HTTP 403: API key rejected or access denied (check llm.api_key). Server response: no access" },
        StatusCase { "NotFoundPlainText", 404, "  page not found \n",
                     "HTTP 404: endpoint not found (check llm.base_url and llm.api). Server response: page not found" },
        StatusCase { "RequestTimeout", 408, "", "HTTP 408: the server timed out waiting for the request." },
        StatusCase { "RateLimited", 429, R"({"error":"slow down"})", "HTTP 429: rate limit exceeded. Server response: slow down" },
        StatusCase { "Unavailable", 503, "", "HTTP 503: server-side error." },
        StatusCase { "Teapot", 418, "{}", "HTTP 418: unexpected server response. Server response: {}" },
        StatusCase { "NotUtf8", 500, QByteArray("\xff\xfe\xfd", 3), "HTTP 500: server-side error." }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, ServerMessageIsCutAt300CharactersAndTheBodyAt4096Bytes)
{
    // The body is longer than 4096 bytes, so the cut removes its closing quote and brace. The
    // opening {"error":" takes 10 characters, which leaves room for 290 of the x's within the 300
    // that are shown.
    server.on("POST", path(), Response::json(500, "{\"error\":\"" + QByteArray(5000, 'x') + "\"}"));
    const Events events = run(config());
    ASSERT_EQ(events.size(), 1u);
    // Cut at 4096 bytes the body is no JSON any more, so its text is the message.
    EXPECT_EQ(events[0].asError()->error.message(),
              QStringLiteral("HTTP 500: server-side error. Server response: {\"error\":\"") + QString(290, u'x'));
}

// A key straddling the 300-character cut must not survive as a prefix.
TEST_F(ClientTest, KeyAtTheCutIsRedactedBeforeCutting)
{
    LLMConfig c = config();
    c.apiKey = Secret(QStringLiteral("sk-abcdefghijklmnop"));
    // The key has 19 characters and starts after 286 others, so a cut at 300 made first would
    // leave 14 of them readable, too few to match the whole key. Masked first, the text is 285 + 1
    // + 5 + 5 = 296 characters long and its tail survives.
    server.on("POST", path(), Response::json(400, QByteArray(285, 'y') + " sk-abcdefghijklmnop tail"));
    const Events events = run(c);
    ASSERT_EQ(events.size(), 1u);
    const QString message = events[0].asError()->error.message();
    EXPECT_FALSE(message.contains(QStringLiteral("sk-abc")));
    EXPECT_TRUE(message.endsWith(QStringLiteral("Server response: ") + QString(285, u'y') + QStringLiteral(" ***op tail")))
        << message.toStdString();
}

TEST_F(ClientTest, ExtraHeaderValuesOfFourCharactersOrMoreAreMasked)
{
    LLMConfig c = config();
    // "abc" has three characters and stays readable, while "wxyz" has four and becomes "***".
    // Masking very short values would also blank out parts of ordinary words.
    c.extraHeaders = { { QStringLiteral("X-A"), QStringLiteral("abc") }, { QStringLiteral("X-B"), QStringLiteral("wxyz") } };
    server.on("POST", path(), Response::json(400, R"({"error":"abc and wxyz"})"));
    const Events events = run(c);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].asError()->error.message().endsWith(QStringLiteral("Server response: abc and ***")));
}

// --- transfer failures -------------------------------------------------------------------------------

TEST_F(ClientTest, SilentServerTimesOut)
{
    Response r;
    r.stallBeforeHeaders = true;
    server.on("POST", path(), r);
    LLMConfig c = config();
    // The message shows whole seconds rounded down, so 1.5 s appears as 1 s.
    c.timeoutSeconds = 1.5;
    EXPECT_EQ(run(c), (Events { AnswerEvent::error(AnswerError(AnswerError::Kind::timeout, std::nullopt,
                                                               "Timeout: server 127.0.0.1 has not responded for more than 1 s.")) }));
}

// The limit bounds each wait for data, so a stream that keeps coming outlasts it, and one that stalls
// after its tokens times out with those tokens kept.
TEST_F(ClientTest, TimeLimitBoundsEachWaitNotTheTransfer)
{
    QList<QByteArray> events;
    for (int i = 0; i < 8; ++i)
        events.append(chat("x"));
    // Eight pieces 150 ms apart take more than 1 s in all, well over the 0.6 s limit, yet each
    // single wait stays below it. Only the stall after the last piece exceeds the limit.
    Response r = Response::sse(events, milliseconds(150));
    r.stallAfterPieces = true;
    server.on("POST", path(), r);
    LLMConfig c = config();
    c.timeoutSeconds = 0.6;
    const Events got = run(c);
    // Eight tokens and the timeout error.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(tokensOf(got), QStringLiteral("xxxxxxxx"));
    ASSERT_TRUE(got.back().asError());
    EXPECT_EQ(got.back().asError()->error.kind(), AnswerError::Kind::timeout);
}

TEST_F(ClientTest, RefusedConnectionIsANetworkError)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    // The port was free a moment ago and nothing listens on it now, so the connection is refused.
    probe.close();
    const Events events = run(llmConfig(QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(port))));
    ASSERT_EQ(events.size(), 1u);
    const AnswerError& e = events[0].asError()->error;
    EXPECT_EQ(e.kind(), AnswerError::Kind::network);
    EXPECT_EQ(e.httpStatus(), std::nullopt);
    // Only the start is compared, because the rest describes the network failure and can differ
    // between systems.
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Network error contacting 127.0.0.1: "))) << e.message().toStdString();
}

TEST_F(ClientTest, ConnectionDroppedMidStreamKeepsTheTokens)
{
    Response r = Response::sse({ chat("A"), chat("B") }, milliseconds(5));
    // Without the stall the body could end normally before the connection is closed.
    r.stallAfterPieces = true;
    server.on("POST", path(), r);
    QObject::connect(&server, &StandinHttpServer::requestReceived, &server, [this] {
        // The 200 ms leave time for both tokens to arrive first. The server is the timer's context
        // object, so the callback does not run once the server is gone.
        QTimer::singleShot(milliseconds(200), &server, [this] { server.closeAllConnections(); });
    });
    const Events events = run(config());
    // Two tokens, then the error: the failure must not discard what was already delivered.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(tokensOf(events), QStringLiteral("AB"));
    ASSERT_TRUE(events[2].asError());
    EXPECT_EQ(events[2].asError()->error.kind(), AnswerError::Kind::network);
}

TEST_F(ClientTest, UnusableBaseAddress)
{
    // One address is empty, the other has a space in its host name, which QUrl treats as invalid.
    for (const QUrl& base : { QUrl(), QUrl(QStringLiteral("http://exa mple.com/v1")) }) {
        EXPECT_EQ(run(llmConfig(base)), (Events { AnswerEvent::error(AnswerError(AnswerError::Kind::invalidResponse,
                                                                                 std::nullopt, "Invalid llm.base_url.")) }))
            << base.toString().toStdString();
    }
    // Both addresses must be rejected before anything is sent.
    EXPECT_EQ(server.requestCount(), 0);
}

// --- the backend's model proxy -------------------------------------------------------------------------

namespace {
// In this mode the bearer token comes from the AccessTokenSource handed to the client, not from
// the configured key.
LLMConfig backendConfig(QUrl base)
{
    LLMConfig c = llmConfig(std::move(base));
    c.useBackend = true;
    return c;
}
} // namespace

TEST_F(ClientTest, BackendRefreshesOnceAndRetriesOnceWithTheNewToken)
{
    // The reply depends on the token sent, so the second request succeeds only if it really
    // carries the refreshed one.
    server.setHandler([](const StandinHttpServer::Request& r) -> std::optional<Response> {
        if (r.header("Authorization") == "Bearer token-1")
            return Response::json(401, R"({"error":"expired"})");
        return Response::sse({ chat("ok"), kDone }, milliseconds(0));
    });
    auto tokens = std::make_shared<ScriptedTokens>();
    EXPECT_EQ(run(backendConfig(server.url("/llm/v1")), tokens),
              (Events { AnswerEvent::token("ok"), AnswerEvent::done(std::nullopt, false) }));

    const auto requests = server.requests();
    // Guards the indexing below and shows that exactly one retry was made.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-2");
    // The retry has to repeat the question unchanged; only the authorization differs.
    EXPECT_EQ(requests[1].body, requests[0].body);
    for (const auto& r : requests) {
        EXPECT_EQ(r.path, QStringLiteral("/llm/v1/chat/completions"));
        EXPECT_EQ(r.header("X-Session-Id"), "session-7");
        EXPECT_EQ(r.header("X-App-Version"), AppVersion::current().toUtf8());
    }
    // The refresh is told which token was rejected, and it is asked for once.
    EXPECT_EQ(tokens->refreshCalls, std::vector<QString> { QStringLiteral("token-1") });
}

TEST_F(ClientTest, BackendSecondRejectionIsSignInRequired)
{
    // Every request is rejected, whichever token it carries, so a client without a bound on its
    // retries would go on refreshing.
    server.on("POST", "/v1/chat/completions", Response::json(401, R"({"error":"expired"})"));
    auto tokens = std::make_shared<ScriptedTokens>();
    const BackendFailure signIn = BackendFailure::signInRequired();
    // The user sees the request to sign in under status 401, not the server's own "expired" text.
    EXPECT_EQ(run(backendConfig(server.url("/v1")), tokens), (Events { httpErr(401, signIn.message().toUtf8().constData()) }));
    // The first attempt and one retry, with a single refresh between them.
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_EQ(tokens->refreshCalls.size(), 1u);
}

TEST_F(ClientTest, BackendFailuresOfTheTokenSource)
{
    const BackendFailure signIn = BackendFailure::signInRequired();
    const Events expected { httpErr(401, signIn.message().toUtf8().constData()) };
    // With no token source at all the result is the same as with a source that demands a sign-in.
    EXPECT_EQ(run(backendConfig(server.url("/v1")), nullptr), expected);

    auto tokens = std::make_shared<ScriptedTokens>();
    tokens->accessFailure = signIn;
    EXPECT_EQ(run(backendConfig(server.url("/v1")), tokens), expected);
    // Neither run may contact the server, since there is no token to send.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(ClientTest, BackendMapsRateLimitAndSessionRequired)
{
    Response limited = Response::json(429, R"({"error":"too_many"})");
    // The waiting time comes from this header: 12 here must lead to the same message as
    // rateLimited(12).
    limited.headers.append(StandinHttpServer::Header { "Retry-After", "12" });
    server.on("POST", "/v1/chat/completions", limited);
    auto tokens = std::make_shared<ScriptedTokens>();
    const BackendFailure rate = BackendFailure::rateLimited(12);
    EXPECT_EQ(run(backendConfig(server.url("/v1")), tokens), (Events { httpErr(429, rate.message().toUtf8().constData()) }));

    // Replaces the 429 reply for the same path. The code inside the error object, together with
    // status 402, leads to the session message.
    server.on("POST", "/v1/chat/completions", Response::json(402, R"({"error":{"code":"session_required"}})"));
    const BackendFailure session = BackendFailure::sessionRequired();
    EXPECT_EQ(run(backendConfig(server.url("/v1")), tokens), (Events { httpErr(402, session.message().toUtf8().constData()) }));
}

// --- the request ---------------------------------------------------------------------------------------

TEST_F(ClientTest, RequestAsSentDirect)
{
    server.on("POST", path(), Response::sse({ chat("A") }, milliseconds(0)));
    LLMConfig c = config();
    c.apiKey = Secret(QStringLiteral("sk-abcdefghijklmnop"));
    c.temperature = 0.3;
    c.maxTokens = 512;
    c.extraHeaders = { { QStringLiteral("X-Title"), QStringLiteral("tessary") } };
    c.useBackend = false;
    // The answer is ignored; this test looks only at what the server received.
    run(c);
    ASSERT_EQ(server.requestCount(), 1);
    const auto r = server.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "text/event-stream");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-abcdefghijklmnop");
    EXPECT_EQ(r.header("X-Title"), "tessary");
    // Version and session headers belong to backend requests, and no cookie may go out to a
    // directly configured provider.
    EXPECT_TRUE(r.header("X-App-Version").isEmpty());
    EXPECT_TRUE(r.header("X-Session-Id").isEmpty());
    EXPECT_TRUE(r.header("Cookie").isEmpty());
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    // QJsonObject returns its keys sorted, so the list is alphabetical whatever the order on the
    // wire. Comparing the whole list also catches any field added by accident.
    EXPECT_EQ(body.keys(), (QStringList { "max_tokens", "messages", "model", "stream", "temperature" }));
    EXPECT_EQ(body["model"].toString(), QStringLiteral("test-model"));
    EXPECT_EQ(body["stream"], QJsonValue(true));
    EXPECT_EQ(body["temperature"].toDouble(), 0.3);
    EXPECT_EQ(body["max_tokens"], QJsonValue(512));
    const QJsonArray messages = body["messages"].toArray();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].toObject()["role"], QJsonValue("system"));
    // Only the opening is compared, so the rest of the system prompt can change without touching
    // this test.
    EXPECT_TRUE(messages[0].toObject()["content"].toString().startsWith(QStringLiteral("You are the candidate")));
    // Without history or images the content is a plain string with the question under its heading.
    EXPECT_EQ(messages[1].toObject()["content"], QJsonValue("Question:\nWhat is a mutex?"));
}

// A chunked body cut by the server's close, without its last chunk. Qt reports this as a broken transfer,
// or now and then takes the FIN for the body's end; either way the answer is never reported as complete.
TEST_F(ClientTest, ChunkedBodyClosedWithoutItsLastChunkIsNeverComplete)
{
    Response r = Response::sse({ chat("A") }, milliseconds(0));
    // Closes the connection after the token instead of finishing the chunked body.
    r.closeAfterPieces = true;
    server.on("POST", path(), r);
    const Events events = run(config());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], AnswerEvent::token("A"));
    // Both outcomes are accepted, but an end with truncated false is not, and the token must come
    // first in either case.
    if (const auto* error = events[1].asError())
        EXPECT_EQ(error->error.kind(), AnswerError::Kind::network);
    else
        EXPECT_EQ(events[1], AnswerEvent::done(std::nullopt, true));
}

// The request carries the key: a redirect to another origin is not followed, and its status stands.
TEST_F(ClientTest, RedirectToAnotherOriginIsNotFollowed)
{
    // A second server listens on another port, which makes it another origin.
    StandinHttpServer other;
    ASSERT_TRUE(other.listen());
    // It would answer normally, so a client that followed the redirect would betray itself with
    // this token.
    other.on("POST", "/v1/chat/completions", Response::sse({ chat("stolen") }, milliseconds(0)));
    // 307 keeps the method and body, so following it would repeat the POST at the other server.
    server.on("POST", path(), Response::redirect(307, other.url("/v1/chat/completions").toString()));
    LLMConfig c = config();
    c.apiKey = Secret(QStringLiteral("sk-abcdefghijklmnop"));
    EXPECT_EQ(run(c), (Events { httpErr(307, "HTTP 307: unexpected server response.") }));
    // The event alone does not prove that nothing was sent there; this count does.
    EXPECT_EQ(other.requestCount(), 0);
}
