/*
 * Checks which path CompositeQuestionDetector takes for an utterance: the rules, the model at
 * once, or the model after batching, depending on the mode, the language and whether a model is
 * present. One group of tests builds the composite on a scripted transport, whose log shows how
 * many requests went out. The other goes through the config constructor and reads the requests
 * that reach two local HTTP servers. Model and rules give different decisions for the default
 * utterance, so comparing the decision shows who made it.
 */
#include "QuestionDetection/CompositeQuestionDetector.h"
#include "QuestionTestSupport.h"

#include "support/RunUntilDone.h"
#include "support/StandinHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::runUntilDone;
using Response = test::StandinHttpServer::Response;

const QString kVerdict = QStringLiteral(R"({"is_question": true, "question": "from the model", "confidence": 0.9})");
// What kVerdict becomes once it is parsed: 0.9 is above the threshold of 0.5 that goes with
// sensitivity 0.5, so the model's question is kept. Change both constants together.
const QuestionDecision kModelDecision { true, QStringLiteral("from the model"), 0.9 };
// Short waits, so that a batched detection of a single utterance ends quickly; the config
// constructor sets 800 ms and 4000 ms instead.
const TurnBatchingTiming kQuickTurns { 50ms, 200ms };

// The rules score the default text 0.6 and cut it to "Tell me about yourself", which cannot be
// mistaken for kModelDecision.
QuestionDetectionInput inLanguage(const QString& language, const QString& text = QStringLiteral("Tell me about yourself."))
{
    QuestionDetectionInput in;
    in.utterance = text;
    in.context.language = language;
    return in;
}

// The shared pointer is taken by value so that the coroutine frame keeps the detector alive across
// the suspension.
QCoro::Task<QuestionDecision> detectOnce(std::shared_ptr<CompositeQuestionDetector> detector, QuestionDetectionInput input)
{
    co_return co_await detector->detect(std::move(input));
}

class CompositeQuestionDetectorTest : public ::testing::Test {
protected:
    std::shared_ptr<test::ScriptedTransport> transport = [] {
        auto t = std::make_shared<test::ScriptedTransport>();
        t->reply = [] { return kVerdict; };
        return t;
    }();

    // Without a model, llm stays empty and the composite has only its rules to decide with.
    std::shared_ptr<CompositeQuestionDetector> composite(QuestionDetectionMode mode, bool withModel = true)
    {
        std::optional<LLMQuestionDetector> llm;
        if (withModel)
            llm.emplace(transport, std::make_shared<HeuristicQuestionDetector>(0.5), 0.5, 5, 1500);
        return std::make_shared<CompositeQuestionDetector>(mode, 0.5, llm, kQuickTurns);
    }

    QuestionDecision detect(const std::shared_ptr<CompositeQuestionDetector>& c, QuestionDetectionInput in)
    {
        // A run that yields no result becomes confidence -1, which lies outside the range 0 to 1
        // and so fails the comparison in the test.
        return runUntilDone(detectOnce(c, std::move(in))).value_or(QuestionDecision { true, "no result", -1 });
    }
};

struct LanguageCase {
    const char* code;
    // True where heuristic mode is expected to hand the utterance to the model instead of the
    // rules.
    bool batched;
};

// GoogleTest finds this by argument-dependent lookup and names the failing language; otherwise it
// would print the bytes of the struct.
void PrintTo(const LanguageCase& c, std::ostream* os)
{
    *os << '"' << c.code << '"';
}

class CompositeHeuristicModeTest : public CompositeQuestionDetectorTest,
                                   public ::testing::WithParamInterface<LanguageCase> { };

TEST_P(CompositeHeuristicModeTest, LanguagesWithoutALexiconGoToTheBatchedModel)
{
    auto c = composite(QuestionDetectionMode::heuristic);
    const QuestionDetectionInput in = inLanguage(QString::fromUtf8(GetParam().code));
    const QuestionDecision d = detect(c, in);
    if (GetParam().batched) {
        EXPECT_EQ(d, kModelDecision);
        // Exactly one request: the single utterance forms one batch.
        EXPECT_EQ(transport->log->users.size(), 1);
    } else {
        // Comparing with the composite's own rules keeps this branch valid when their scores are
        // retuned.
        EXPECT_EQ(d, c->heuristic.analyze(in.utterance));
        EXPECT_TRUE(transport->log->users.isEmpty());
    }
}

// Case and region do not matter: "EN", "en_US" and "ru-RU" stay with the rules, while "pt-BR" is
// batched like a bare code. The unknown "xx" and the empty code also stay with the rules, so
// batching is not simply what happens outside English and Russian.
INSTANTIATE_TEST_SUITE_P(Table, CompositeHeuristicModeTest,
                         ::testing::Values(LanguageCase { "de", true }, LanguageCase { "ja", true },
                                           LanguageCase { "pt-BR", true }, LanguageCase { "en", false },
                                           LanguageCase { "EN", false }, LanguageCase { "en_US", false },
                                           LanguageCase { "ru-RU", false }, LanguageCase { "Ru", false },
                                           LanguageCase { "xx", false }, LanguageCase { "", false }));

TEST_F(CompositeQuestionDetectorTest, HeuristicModeWithoutAModelAlwaysUsesTheRules)
{
    auto c = composite(QuestionDetectionMode::heuristic, false);
    EXPECT_FALSE(c->batchedLLM);
    // German would be batched if there were a model, so this language reaches the branch that has
    // to do without one.
    const QuestionDetectionInput in = inLanguage(QStringLiteral("de"), QStringLiteral("Wie geht's?"));
    EXPECT_EQ(detect(c, in), c->heuristic.analyze(in.utterance));
}

TEST_F(CompositeQuestionDetectorTest, LLMModeAsksTheModelInEveryLanguage)
{
    auto c = composite(QuestionDetectionMode::llm);
    EXPECT_EQ(detect(c, inLanguage(QStringLiteral("en"))), kModelDecision);
    EXPECT_EQ(detect(c, inLanguage(QStringLiteral("de"))), kModelDecision);
    EXPECT_EQ(transport->log->users.size(), 2); // one request each, no batching
}

TEST_F(CompositeQuestionDetectorTest, LLMModeWithoutAModelEndsWithTheRules)
{
    auto c = composite(QuestionDetectionMode::llm, false);
    // A question, small talk, a Russian request under the language "en", and an acknowledgement:
    // positive and negative outcomes both have to match the rules.
    for (const char* text : { "What is a closure?", "How are you?", "Расскажите о себе.", "ok" }) {
        const QuestionDetectionInput in = inLanguage(QStringLiteral("en"), QString::fromUtf8(text));
        EXPECT_EQ(detect(c, in), c->heuristic.analyze(in.utterance)) << text;
    }
}

// The running system's constructor, against model stand-ins on loopback.
class CompositeFromConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The servers must listen before model() asks them for a URL. A fatal failure here keeps
        // the test body from running.
        ASSERT_TRUE(mainServer.listen());
        ASSERT_TRUE(classifierServer.listen());
        const QJsonObject message { { QStringLiteral("content"), kVerdict } };
        const QByteArray reply =
            QJsonDocument(QJsonObject { { QStringLiteral("choices"), QJsonArray { QJsonObject { { QStringLiteral("message"), message } } } } })
                .toJson();
        // Both servers send the same verdict, so the decision cannot tell which model answered;
        // the request counts do that.
        mainServer.on("POST", "/v1/chat/completions", Response::json(200, reply));
        classifierServer.on("POST", "/v1/chat/completions", Response::json(200, reply));
    }

    static LLMConfig model(const test::StandinHttpServer& server, const char* name)
    {
        LLMConfig c;
        // The base URL ends in /v1 and the client adds /chat/completions, which gives the path
        // registered in SetUp.
        c.baseURL = server.url(QStringLiteral("/v1"));
        c.model = QString::fromUtf8(name);
        c.temperature = 0.3;
        c.maxTokens = 300;
        // Differs from the 6 passed to the constructor, so that the test can tell which of the two
        // the detector uses.
        c.timeoutSeconds = 20;
        return c;
    }

    test::StandinHttpServer mainServer;
    test::StandinHttpServer classifierServer;
};

TEST_F(CompositeFromConfigTest, WithoutAModelOfItsOwnTheMainModelClassifies)
{
    QuestionDetectionConfig config;
    config.mode = QuestionDetectionMode::llm;
    config.sensitivity = 0.5;
    auto c = std::make_shared<CompositeQuestionDetector>(config, model(mainServer, "main-model"), nullptr, 6, nullptr);
    EXPECT_EQ(runUntilDone(detectOnce(c, inLanguage(QStringLiteral("en")))), kModelDecision);
    // Fatal, because the next line reads the first request.
    ASSERT_EQ(mainServer.requestCount(), 1);
    const QJsonObject body = QJsonDocument::fromJson(mainServer.requests()[0].body).object();
    EXPECT_EQ(body.value(QStringLiteral("model")).toString(), QStringLiteral("main-model"));
    EXPECT_EQ(body.value(QStringLiteral("temperature")).toDouble(), 0.3);
    EXPECT_EQ(body.value(QStringLiteral("max_tokens")).toInt(), 300);
    // The timeout is the constructor argument 6, not the 20 of the model's own config.
    EXPECT_EQ(c->llm->timeout, 6);
    EXPECT_EQ(c->llm->maxHistoryChars, 1500);
    // The batched detector exists in llm mode too, although the request above did not need it.
    EXPECT_EQ(c->batchedLLM->timing().pause, 800ms);
    EXPECT_EQ(c->batchedLLM->timing().maxWait, 4000ms);
}

TEST_F(CompositeFromConfigTest, AClassifierModelOfItsOwnIsUsedInstead)
{
    QuestionDetectionConfig config;
    config.mode = QuestionDetectionMode::llm;
    config.sensitivity = 0.5;
    // Setting config.llm is the one difference from the previous test, and it moves the request
    // from the main server to the classifier server.
    config.llm = model(classifierServer, "classifier-model");
    auto c = std::make_shared<CompositeQuestionDetector>(config, model(mainServer, "main-model"), nullptr, 6, nullptr);
    EXPECT_EQ(runUntilDone(detectOnce(c, inLanguage(QStringLiteral("ru")))), kModelDecision);
    EXPECT_EQ(mainServer.requestCount(), 0);
    ASSERT_EQ(classifierServer.requestCount(), 1);
}

TEST_F(CompositeFromConfigTest, HeuristicModeInEnglishSendsNothing)
{
    QuestionDetectionConfig config;
    config.mode = QuestionDetectionMode::heuristic;
    config.sensitivity = 0.5;
    auto c = std::make_shared<CompositeQuestionDetector>(config, model(mainServer, "main-model"), nullptr, 6, nullptr);
    // The rules' score of 0.6 reaches the threshold of 0.5, and the closing full stop is cut from
    // the question.
    EXPECT_EQ(runUntilDone(detectOnce(c, inLanguage(QStringLiteral("en")))),
              (QuestionDecision { true, QStringLiteral("Tell me about yourself"), 0.6 }));
    EXPECT_EQ(mainServer.requestCount(), 0);
}

} // namespace
} // namespace tessary
