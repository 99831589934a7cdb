/*
 * Supplies both ends of an answer-generation test: the configuration and request that go in, the
 * wire events a server replies with, and the reading of what comes out. A test scripts its replies
 * with chat() and kDone, passes answerRequest() to a generator and lets collect() turn the stream
 * into a vector that compares directly with the expected events. The two scripted classes replace
 * a token source or a whole generator, and record their calls so that tests can check how often
 * they were used. The free functions and the constant are inline, so several test sources can
 * include the header.
 */
#pragma once

// Shared helpers of the answer-generation tests: configurations, a scripted token source, and readers
// that drain an answer stream on the event loop.

#include "Async/Async.h"
#include "Config/AppConfig.h"
#include "Core/AccessTokenSource.h"
#include "Core/AnswerGenerator.h"
#include "Core/BackendFailure.h"
#include "support/StandinHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace tessary {

inline void PrintTo(const AnswerEvent& event, std::ostream* out)
{
    if (const auto* t = event.asToken())
        *out << "token(" << t->text.toStdString() << ")";
    else if (const auto* d = event.asDone())
        *out << "done(" << (d->finishReason ? d->finishReason->toStdString() : "<none>") << ", truncated="
             << d->truncated << ")";
    else if (const auto* e = event.asError())
        *out << "error(" << rawValue(e->error.kind()).toStdString() << ", "
             << (e->error.httpStatus() ? std::to_string(*e->error.httpStatus()) : "<none>") << ", "
             << e->error.message().toStdString() << ")";
}

} // namespace tessary

namespace tessary::test {

using Events = std::vector<AnswerEvent>;

// Sets no key, extra headers or backend use; a test that needs them changes the returned copy.
inline LLMConfig llmConfig(QUrl base, LLMAPI api = LLMAPI::chatCompletions)
{
    LLMConfig c;
    c.baseURL = std::move(base);
    c.model = QStringLiteral("test-model");
    c.api = api;
    c.timeoutSeconds = 10;
    return c;
}

// Each call gets a fresh id. The default question matters, since a test of the request body
// compares its text.
inline AnswerRequest answerRequest(QString question = QStringLiteral("What is a mutex?"))
{
    AnswerRequest r;
    r.id = QUuid::createUuid();
    r.question = std::move(question);
    r.context.language = QStringLiteral("en");
    r.context.answerStyle = QStringLiteral("concise");
    r.context.maxHistoryChars = 1000;
    r.context.maxImages = 4;
    return r;
}

// One chat-completions event carrying `content`, and the stream's closing event.
inline QByteArray chat(const char* content)
{
    // For "Hi" the payload is {"choices":[{"delta":{"content":"Hi"}}]}. There is no finish_reason,
    // so a stream made only of these has no proper end.
    return StandinHttpServer::Response::event(
        QJsonDocument(QJsonObject { { "choices", QJsonArray { QJsonObject { { "delta", QJsonObject { { "content", content } } } } } } })
            .toJson(QJsonDocument::Compact));
}
inline const QByteArray kDone = StandinHttpServer::Response::event("[DONE]");

// Reads a stream to its end.
inline QCoro::Task<Events> collect(std::shared_ptr<async::AsyncStream<AnswerEvent>> stream)
{
    Events events;
    // An empty optional marks the end of the stream. Errors are ordinary events here and are
    // collected like the others.
    while (auto event = co_await stream->next())
        events.push_back(std::move(*event));
    co_return events;
}

// Skips end and error events, so the text delivered before a failure can be checked by itself.
inline QString tokensOf(const Events& events)
{
    QString text;
    for (const auto& e : events)
        if (const auto* t = e.asToken())
            text += t->text;
    return text;
}

// Access tokens on a script: "token-1" first, "token-2" after a refresh; either step can fail instead.
class ScriptedTokens : public AccessTokenSource {
public:
    // This is a coroutine, so the failure surfaces where the caller awaits the result. The call is
    // counted even when it fails.
    QCoro::Task<QString> accessToken() override
    {
        ++accessCalls;
        if (accessFailure)
            throw *accessFailure;
        co_return current;
    }
    QCoro::Task<QString> refreshAfterUnauthorized(QString rejected) override
    {
        // The rejected token is noted before a possible failure, so a test can see which token the
        // client gave up.
        refreshCalls.push_back(rejected);
        if (refreshFailure)
            throw *refreshFailure;
        // The new token stays current, so later accessToken() calls return it as well.
        current = QStringLiteral("token-2");
        co_return current;
    }
    std::optional<QString> sessionID() const override { return session; }

    QString current = QStringLiteral("token-1");
    std::optional<QString> session = QStringLiteral("session-7");
    std::optional<BackendFailure> accessFailure;
    std::optional<BackendFailure> refreshFailure;
    int accessCalls = 0;
    std::vector<QString> refreshCalls;
};

// An answer generator that plays fixed events, `gap` apart, and notes whether it was asked.
class ScriptedGenerator : public AnswerGenerator {
public:
    explicit ScriptedGenerator(Events events, std::chrono::milliseconds gap = std::chrono::milliseconds(0))
        : events_(std::move(events)), gap_(gap)
    {
    }

    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        ++calls;
        auto out = async::AsyncStream<AnswerEvent>::make();
        // play() receives its own copies of everything, so the task does not depend on the
        // generator staying alive, and the same events can be played again.
        auto body = [out, events = events_, gap = gap_](std::stop_token st) { return play(out, events, gap, st); };
        const auto task = async::spawn(qApp, std::move(body));
        // When the consumer leaves, this cancels the task that feeds the stream.
        out->onTermination([task] { task.cancel(); });
        return out;
    }

    int calls = 0;

private:
    static QCoro::Task<void> play(std::shared_ptr<async::AsyncStream<AnswerEvent>> out, Events events,
                                  std::chrono::milliseconds gap, std::stop_token st)
    {
        for (auto& e : events) {
            // A gap of zero skips the wait and with it the check for a stop, so the events then go
            // out in one run.
            if (gap.count() > 0 && !co_await async::sleepFor(gap, st))
                break;
            out->yield(e);
        }
        // Reached after a stop as well, so a reader is not left waiting. With no events this is
        // the only step, which gives a stream that ends empty.
        out->finish();
    }

    Events events_;
    std::chrono::milliseconds gap_;
};

} // namespace tessary::test
