#pragma once

#include "Async/Async.h"
#include "Core/QuestionDetector.h"
#include "LLM/ClassifierTransport.h"
#include "LLM/QuestionDetectionError.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

// Failure messages show texts, not their bytes.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '[';
    for (qsizetype i = 0; i < l.size(); ++i)
        *os << (i ? ", " : "") << '"' << l[i].toStdString() << '"';
    *os << ']';
}

namespace tessary {

inline void PrintTo(const QuestionDecision& d, std::ostream* os)
{
    *os << "{isQuestion " << d.isQuestion << ", \"" << d.question.toStdString() << "\", " << d.confidence << '}';
}

namespace test {

// A detector that records every input and answers with `reply`, after `delay` when one is given.
class RecordingDetector : public QuestionDetector {
public:
    explicit RecordingDetector(std::function<QuestionDecision(const QuestionDetectionInput&)> reply,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : state_(std::make_shared<State>())
    {
        state_->reply = std::move(reply);
        state_->delay = delay;
    }

    QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input) override { return run(state_, std::move(input)); }

    const QList<QuestionDetectionInput>& inputs() const { return state_->inputs; }
    void setDelay(std::chrono::milliseconds delay) { state_->delay = delay; }

private:
    struct State {
        std::function<QuestionDecision(const QuestionDetectionInput&)> reply;
        std::chrono::milliseconds delay {};
        QList<QuestionDetectionInput> inputs;
    };

    static QCoro::Task<QuestionDecision> run(std::shared_ptr<State> state, QuestionDetectionInput input)
    {
        state->inputs.append(input);
        if (state->delay.count() > 0)
            co_await async::sleepFor(state->delay, {});
        co_return state->reply(input);
    }

    std::shared_ptr<State> state_;
};

// A fixed positive decision that names what it was asked.
inline QuestionDecision echoDecision(const QuestionDetectionInput& input)
{
    return { true, QStringLiteral("echo: ") + input.utterance, 0.9 };
}

// A classifier transport with a scripted reply: a text, a failure, or a wait that only a stop ends.
class ScriptedTransport : public QuestionClassifierTransport {
public:
    struct Log {
        QStringList systems;
        QStringList users;
        int stopped = 0; // calls that ended because their stop was requested
    };

    std::function<QString()> reply = [] { return QString(); };
    std::chrono::milliseconds delay {0};
    bool waitForStop = false; // never answer; end only when stopped
    bool failWhenStopped = false; // a stop ends the call with a transport error instead of Cancelled
    std::shared_ptr<Log> log = std::make_shared<Log>();

    QCoro::Task<QString> complete(QString system, QString user, std::stop_token stop) override
    {
        return run(log, reply, delay, waitForStop, failWhenStopped, std::move(system), std::move(user), std::move(stop));
    }

private:
    static QCoro::Task<QString> run(std::shared_ptr<Log> log, std::function<QString()> reply,
                                    std::chrono::milliseconds delay, bool waitForStop, bool failWhenStopped,
                                    QString system, QString user, std::stop_token stop)
    {
        log->systems.append(system);
        log->users.append(user);
        if (waitForStop || delay.count() > 0) {
            const auto length = waitForStop ? std::chrono::nanoseconds(std::chrono::hours(1)) : delay;
            // Named first: a co_await inside an if condition is miscompiled by GCC 12.
            const bool slept = co_await async::sleepFor(length, stop);
            if (!slept) {
                ++log->stopped;
                if (failWhenStopped)
                    throw QuestionDetectionError::transport(QStringLiteral("aborted"));
                throw async::Cancelled();
            }
        }
        co_return reply();
    }
};

} // namespace test
} // namespace tessary
