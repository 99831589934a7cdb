/*
 * Checks when an answer moves from a primary model to a fallback model and when the primary's own
 * result stands. Most tests script HTTP replies on a loopback server and put two real clients
 * behind the generator; where the shape of the event stream is the point, a scripted generator
 * takes the primary's place. A test first sets up its primary, then run() plays one answer to its
 * end and returns the events. The verdict rests on those events, on the count kept by the switch
 * callback and on the requests that reached the fallback's path.
 */
#include "LLM/FallbackAnswerGenerator.h"
#include "LLM/OpenAICompatibleClient.h"

#include "LLMTestSupport.h"
#include "support/RunUntilDone.h"
#include "support/StandinHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;
using Response = StandinHttpServer::Response;
using std::chrono::milliseconds;

namespace {

// Primary and fallback are two real clients against one loopback stand-in, under /primary and /fallback.
class FallbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test goes on without a
        // listening server.
        ASSERT_TRUE(server.listen());
        // The fallback answers by default; a test that needs it to fail registers the same path
        // again after this.
        server.on("POST", "/fallback/chat/completions", Response::sse({ chat("Fall"), chat("back"), kDone }, milliseconds(5)));
    }

    // The timeout is the client's own limit on silence. Its default of 10 s lies above the 5 s
    // first-token limit in run(), so with both defaults a silent primary meets the first-token
    // limit first.
    std::shared_ptr<AnswerGenerator> client(const char* base, double timeoutSeconds = 10)
    {
        LLMConfig c = llmConfig(server.url(QString::fromUtf8(base)));
        c.timeoutSeconds = timeoutSeconds;
        return std::make_shared<OpenAICompatibleClient>(c);
    }

    // Plays one answer and returns its events, or an empty list when 10 s pass without an end, so
    // callers assert the size before they index. The switch counter is not reset, so a second call
    // in one test adds to it.
    Events run(std::shared_ptr<AnswerGenerator> primary, double firstTokenTimeout = 5,
               std::shared_ptr<AnswerGenerator> fallback = nullptr)
    {
        FallbackAnswerGenerator generator(std::move(primary), fallback ? fallback : client("/fallback"), firstTokenTimeout,
                                          [this] { ++switches; });
        auto events = runUntilDone(collect(generator.generate(answerRequest())), milliseconds(10000));
        spinFor(milliseconds(20)); // let the abandoned primary's task wind down
        return events.value_or(Events {});
    }

    int requestsTo(const QString& path) const
    {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.path == path ? 1 : 0;
        return n;
    }
    // Zero here shows that the fallback was not even contacted, which the callback's count alone
    // would not prove.
    int fallbackRequests() const { return requestsTo(QStringLiteral("/fallback/chat/completions")); }

    StandinHttpServer server;
    int switches = 0;
};

// The fallback's stream has a closing event but names no finish reason, hence no reason and not
// truncated.
const Events kFallbackAnswer { AnswerEvent::token("Fall"), AnswerEvent::token("back"), AnswerEvent::done(std::nullopt, false) };

} // namespace

// --- failures before the first token -----------------------------------------------------------------

namespace {
struct StatusCase {
    int status;
    bool switches;
};
// GoogleTest finds this by argument-dependent lookup and prints the status for a failing case
// instead of raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.status; }
class FallbackStatusTest : public FallbackTest, public ::testing::WithParamInterface<StatusCase> { };
} // namespace

// With 503 the whole fallback answer must appear and nothing of the primary's error; with 404 the
// error is the only event and the fallback stays untouched.
TEST_P(FallbackStatusTest, SwitchesOnlyForFailuresAnotherModelMayNotShare)
{
    const StatusCase c = GetParam();
    server.on("POST", "/primary/chat/completions", Response::json(c.status, "{}"));
    const Events events = run(client("/primary"));
    if (c.switches) {
        EXPECT_EQ(events, kFallbackAnswer);
        EXPECT_EQ(switches, 1);
        EXPECT_EQ(fallbackRequests(), 1);
    } else {
        ASSERT_EQ(events.size(), 1u);
        const AnswerError& e = events[0].asError()->error;
        EXPECT_EQ(e.kind(), AnswerError::Kind::http);
        EXPECT_EQ(e.httpStatus(), c.status);
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("HTTP %1: ").arg(c.status))); // the primary's own, unchanged
        EXPECT_EQ(switches, 0);
        EXPECT_EQ(fallbackRequests(), 0);
    }
}

// 599 is the upper end of the 5xx range, and 418 stands for a client error with no special role.
// The status doubles as the test's name suffix, so each status may be listed only once.
INSTANTIATE_TEST_SUITE_P(Statuses, FallbackStatusTest,
                         ::testing::Values(StatusCase { 408, true }, StatusCase { 429, true }, StatusCase { 500, true },
                                           StatusCase { 503, true }, StatusCase { 599, true }, StatusCase { 400, false },
                                           StatusCase { 401, false }, StatusCase { 404, false }, StatusCase { 418, false }),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(FallbackTest, SwitchesOnNetworkFailure)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    // Listening on port 0 gave a free port; closing the probe leaves nothing behind it, so the
    // connection is refused.
    probe.close();
    auto primary = std::make_shared<OpenAICompatibleClient>(llmConfig(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port))));
    EXPECT_EQ(run(primary), kFallbackAnswer);
    EXPECT_EQ(switches, 1);
}

TEST_F(FallbackTest, SwitchesOnTimeout)
{
    Response silent;
    silent.stallBeforeHeaders = true;
    server.on("POST", "/primary/chat/completions", silent);
    // The client gives up after 0.3 s, long before the 30 s first-token limit, so the switch can
    // only come from the client's timeout error.
    EXPECT_EQ(run(client("/primary", 0.3), 30), kFallbackAnswer);
    EXPECT_EQ(switches, 1);
}

TEST_F(FallbackTest, SwitchesOnEmptyResponse)
{
    // A stream holding nothing but the closing event makes the client report an empty response,
    // which is a reason to switch.
    server.on("POST", "/primary/chat/completions", Response::sse({ kDone }, milliseconds(0)));
    EXPECT_EQ(run(client("/primary")), kFallbackAnswer);
    EXPECT_EQ(switches, 1);
}

// Both errors come before any token and still do not switch: the kind of the error decides, not
// only its timing. The counters at the end cover both runs.
TEST_F(FallbackTest, PassesOnProviderErrorAndUnusableAddress)
{
    server.on("POST", "/primary/chat/completions",
              Response::sse({ Response::event(R"({"error":{"message":"content policy"}})") }, milliseconds(0)));
    EXPECT_EQ(run(client("/primary")), (Events { AnswerEvent::error(AnswerError(AnswerError::Kind::provider, std::nullopt,
                                                                                  "The provider returned an error: content policy")) }));
    EXPECT_EQ(run(std::make_shared<OpenAICompatibleClient>(llmConfig(QUrl())))
              , (Events { AnswerEvent::error(AnswerError(AnswerError::Kind::invalidResponse, std::nullopt, "Invalid llm.base_url.")) }));
    EXPECT_EQ(switches, 0);
    EXPECT_EQ(fallbackRequests(), 0);
}

// --- silence and the first-token limit ---------------------------------------------------------------

TEST_F(FallbackTest, SilentPrimarySwitchesAtTheFirstTokenLimit)
{
    Response silent;
    silent.stallBeforeHeaders = true;
    server.on("POST", "/primary/chat/completions", silent);
    // The client's own limit stays at 10 s here, so only the 0.3 s first-token limit can end the
    // wait.
    EXPECT_EQ(run(client("/primary"), 0.3), kFallbackAnswer);
    EXPECT_EQ(switches, 1);
}

TEST_F(FallbackTest, FallbackFailureCarriesTheReasonOfTheSwitch)
{
    Response silent;
    silent.stallBeforeHeaders = true;
    server.on("POST", "/primary/chat/completions", silent);
    // This replaces the answer registered in SetUp, so both models fail. The final error keeps the
    // fallback's kind and status, and the reason for the switch is appended in parentheses.
    server.on("POST", "/fallback/chat/completions", Response::json(503, ""));
    // 0.2 s is reported in whole seconds, rounded up.
    EXPECT_EQ(run(client("/primary"), 0.2),
              (Events { AnswerEvent::error(AnswerError(
                  AnswerError::Kind::http, 503,
                  "HTTP 503: server-side error. (the primary model did not respond either: "
                  "The primary model did not respond within 1 s.)")) }));
}

TEST_F(FallbackTest, NeverSwitchesAfterTheFirstToken)
{
    // One token, then silence past the first-token limit, then the transfer times out.
    Response r = Response::sse({ chat("Hi") }, milliseconds(0));
    r.stallAfterPieces = true;
    server.on("POST", "/primary/chat/completions", r);
    // The first-token limit of 0.2 s runs out while the client still waits up to 0.8 s. If the
    // limit stayed armed after the first token, a switch would show; instead the client's own
    // timeout ends the answer.
    const Events events = run(client("/primary", 0.8), 0.2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], AnswerEvent::token("Hi"));
    ASSERT_TRUE(events[1].asError());
    EXPECT_EQ(events[1].asError()->error.kind(), AnswerError::Kind::timeout);
    EXPECT_EQ(switches, 0);
    EXPECT_EQ(fallbackRequests(), 0);
}

TEST_F(FallbackTest, PrimaryAnswerPassesThrough)
{
    // The body ends with neither a finish reason nor a closing event, so the answer counts as
    // truncated. Even that is passed on, since tokens have already been delivered.
    server.on("POST", "/primary/chat/completions", Response::sse({ chat("Pri"), chat("mary") }, milliseconds(5)));
    EXPECT_EQ(run(client("/primary")),
              (Events { AnswerEvent::token("Pri"), AnswerEvent::token("mary"), AnswerEvent::done(std::nullopt, true) }));
    EXPECT_EQ(switches, 0);
}

// --- streams without events, and the consumer leaving ------------------------------------------------

TEST_F(FallbackTest, PrimaryStreamEndingWithoutAnyEventSwitches)
{
    // The stream finishes without a token, an end event or an error, a case the real client does
    // not show in these tests.
    auto primary = std::make_shared<ScriptedGenerator>(Events {});
    EXPECT_EQ(run(primary), kFallbackAnswer);
    EXPECT_EQ(switches, 1);

    server.on("POST", "/fallback/chat/completions", Response::json(500, ""));
    // The same primary can be used again because it plays a copy of its events on each call. Now
    // the fallback fails too, and its message has to name the empty primary stream.
    const Events events = run(primary);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].asError()->error.message(),
              QStringLiteral("HTTP 500: server-side error. (the primary model did not respond either: "
                             "The primary model returned an empty response.)"));
}

TEST_F(FallbackTest, DoneBeforeAnyTokenEndsWithoutSwitch)
{
    // An end event counts as the primary's answer even without text, unlike the empty stream
    // above.
    auto primary = std::make_shared<ScriptedGenerator>(Events { AnswerEvent::done("stop", false) });
    EXPECT_EQ(run(primary), (Events { AnswerEvent::done("stop", false) }));
    EXPECT_EQ(switches, 0);
}

// The same kind of error would switch if it came first; after two tokens it must reach the
// consumer as it is.
TEST_F(FallbackTest, ErrorAfterTokensIsPassedOn)
{
    const AnswerError timeout(AnswerError::Kind::timeout, std::nullopt, "late");
    auto primary = std::make_shared<ScriptedGenerator>(
        Events { AnswerEvent::token("a"), AnswerEvent::token("b"), AnswerEvent::error(timeout) });
    EXPECT_EQ(run(primary), (Events { AnswerEvent::token("a"), AnswerEvent::token("b"), AnswerEvent::error(timeout) }));
    EXPECT_EQ(switches, 0);
}

namespace {
// Leaves after 100 ms, half of the 0.2 s first-token limit used below, then waits another 400 ms.
// That runs well past the limit, so a timer still armed would have switched by then.
QCoro::Task<void> leaveBeforeTheFirstToken(std::shared_ptr<async::AsyncStream<AnswerEvent>> stream)
{
    co_await async::sleepFor(milliseconds(100), {});
    stream->cancelConsumer();
    co_await async::sleepFor(milliseconds(400), {});
}
} // namespace

TEST_F(FallbackTest, ConsumerLeavingBeforeTheFirstTokenEndsEverything)
{
    Response silent;
    silent.stallBeforeHeaders = true;
    server.on("POST", "/primary/chat/completions", silent);
    // Built by hand because run() reads the stream to its end, while this test has to leave it
    // early.
    FallbackAnswerGenerator generator(client("/primary"), client("/fallback"), 0.2, [this] { ++switches; });
    auto stream = generator.generate(answerRequest());
    ASSERT_TRUE(runUntilDone(leaveBeforeTheFirstToken(stream)));
    EXPECT_EQ(switches, 0);
    EXPECT_EQ(fallbackRequests(), 0);
}

// Tests the static rule by itself, without a server or an event loop.
TEST(FallbackSwitchRuleTest, ByKindAndStatus)
{
    using K = AnswerError::Kind;
    const auto sw = [](K kind, std::optional<qint64> status = std::nullopt) {
        return FallbackAnswerGenerator::switchesOn(AnswerError(kind, status, "x"));
    };
    EXPECT_TRUE(sw(K::timeout));
    EXPECT_TRUE(sw(K::network));
    EXPECT_TRUE(sw(K::emptyResponse));
    EXPECT_FALSE(sw(K::invalidResponse));
    EXPECT_FALSE(sw(K::provider));
    // An HTTP error without a status gives no ground to switch.
    EXPECT_FALSE(sw(K::http));
    EXPECT_TRUE(sw(K::http, 408));
    EXPECT_TRUE(sw(K::http, 429));
    EXPECT_TRUE(sw(K::http, 500));
    EXPECT_TRUE(sw(K::http, 599));
    // 600 and 499 lie just outside the 5xx range on either side, so they pin both of its edges.
    EXPECT_FALSE(sw(K::http, 600));
    EXPECT_FALSE(sw(K::http, 499));
}
