/*
 * Answers from a primary generator and changes over to a second one if the primary fails early
 * enough. For each answer, one task copies the primary's events into a queue and another posts a
 * timeout to the same queue, so a single loop sees both in order and decides without locks. The
 * first token settles the choice: it cancels the timer, and from then on primary errors are passed
 * to the consumer. When the loop ends with a reason to switch, the fallback's events go to the
 * same output stream. Ending that stream from the consumer's side cancels the whole task.
 */
#include "LLM/FallbackAnswerGenerator.h"

#include "Async/Async.h"
#include "Localization/Localizer.h"

#include <QCoreApplication>

#include <cmath>
#include <optional>

namespace tessary {

namespace {

using Stream = async::AsyncStream<AnswerEvent>;
using Parts = FallbackAnswerGenerator::Parts;

// What the primary side reports to the answer's main loop.
struct Item {
    enum class Kind { event, ended, timeout };
    Kind kind;
    std::optional<AnswerEvent> event;
};
using Items = async::AsyncStream<Item>;

// The `ended` item marks a primary that closed its stream without being stopped, which the loop
// must tell apart from a stop.
QCoro::Task<void> forward(std::shared_ptr<Stream> primary, std::shared_ptr<Items> items, std::stop_token stop)
{
    for (;;) {
        std::optional<AnswerEvent> event = co_await primary->next(stop);
        if (!event)
            break;
        items->yield(Item { Item::Kind::event, std::move(event) });
    }
    if (stop.stop_requested())
        co_return; // abandoned: the primary's stream is terminated by the cancelled next()
    items->yield(Item { Item::Kind::ended, std::nullopt });
    items->finish();
}

QCoro::Task<void> firstTokenTimer(std::shared_ptr<Items> items, double seconds, std::stop_token stop)
{
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    // A cancelled sleep reports false and posts nothing, so cancelling the timer normally means no
    // timeout item.
    const bool slept = co_await async::sleepFor(limit, stop);
    if (slept)
        items->yield(Item { Item::Kind::timeout, std::nullopt });
}

// Relays the fallback until its first event that is not a token. It leaves `out` open for
// runAnswer to finish, and ends quietly if the fallback's stream closes without a done event.
QCoro::Task<void> runFallback(std::shared_ptr<const Parts> parts, AnswerRequest request, QString reason,
                              std::shared_ptr<Stream> out, std::stop_token stop)
{
    if (parts->onFallback)
        parts->onFallback();
    auto events = parts->fallback->generate(std::move(request));
    for (;;) {
        std::optional<AnswerEvent> event = co_await events->next(stop);
        if (!event || stop.stop_requested())
            co_return;
        if (event->asToken()) {
            out->yield(std::move(*event));
            continue;
        }
        if (const auto* error = event->asError()) {
            // Keeps the fallback error's kind and status but names both failures, since the
            // primary's would otherwise be lost.
            const QString message = Localizer::string(QStringLiteral("%1$@ (the primary model did not respond either: %2$@)"),
                                                      { error->error.message(), reason });
            out->yield(AnswerEvent::error(AnswerError(error->error.kind(), error->error.httpStatus(), message)));
            co_return;
        }
        out->yield(std::move(*event));
        co_return;
    }
}

// Owns the switching decision: `passedToken` and `reason` are touched by this coroutine alone. A
// set `reason` after the loop means that the fallback is to be asked.
QCoro::Task<void> runAnswer(std::shared_ptr<const Parts> parts, AnswerRequest request, std::shared_ptr<Stream> out,
                            std::stop_token stop)
{
    auto items = Items::make(async::Buffering::Unbounded);
    // The capture asks the primary right here, before the timer starts, and passes a copy of the
    // request so that the original is still there for the fallback.
    auto forwarderBody = [primary = parts->primary->generate(request), items](std::stop_token st) {
        return forward(primary, items, std::move(st));
    };
    const auto forwarder = async::spawn(qApp, std::move(forwarderBody));
    auto timerBody = [items, seconds = parts->firstTokenTimeout](std::stop_token st) {
        return firstTokenTimer(items, seconds, std::move(st));
    };
    const auto timer = async::spawn(qApp, std::move(timerBody));

    bool passedToken = false;
    std::optional<QString> reason;
    for (;;) {
        std::optional<Item> item = co_await items->next(stop);
        if (!item || stop.stop_requested())
            break;
        if (item->kind == Item::Kind::timeout) {
            // The timeout may already have been queued behind the first token when the timer was
            // cancelled; by then it has no meaning.
            if (passedToken)
                continue;
            // Rounded up for the message only: a limit of 2.5 s reads as 3 s, and 0.4 s as 1 s
            // rather than 0.
            const auto seconds = static_cast<qint64>(std::ceil(parts->firstTokenTimeout));
            reason = Localizer::string(QStringLiteral("The primary model did not respond within %1$@ s."), { seconds });
            break;
        }
        if (item->kind == Item::Kind::ended) {
            if (!passedToken)
                reason = Localizer::string(QStringLiteral("The primary model returned an empty response."));
            break;
        }
        AnswerEvent& event = *item->event;
        if (event.asToken()) {
            if (!passedToken) {
                timer.cancel();
                passedToken = true;
            }
            out->yield(std::move(event));
            continue;
        }
        // After the first token, or for an error switchesOn rejects, this falls through and the
        // consumer gets the primary's error.
        if (const auto* error = event.asError(); error && !passedToken && FallbackAnswerGenerator::switchesOn(error->error)) {
            reason = error->error.message();
            break;
        }
        out->yield(std::move(event)); // done, or an error passed on
        break;
    }
    // Whatever ends the answer abandons the primary: a switch, the end, or the consumer going away.
    forwarder.cancel();
    timer.cancel();
    if (reason && !stop.stop_requested())
        co_await runFallback(parts, request, *reason, out, stop);
    // Finished before the joins, so the consumer does not wait for the two helper tasks to wind
    // down.
    out->finish();
    co_await forwarder.join();
    co_await timer.join();
}

} // namespace

FallbackAnswerGenerator::FallbackAnswerGenerator(std::shared_ptr<AnswerGenerator> primary,
                                                 std::shared_ptr<AnswerGenerator> fallback,
                                                 double firstTokenTimeout, std::function<void()> onFallback)
    : parts_(std::make_shared<const Parts>(
        Parts { std::move(primary), std::move(fallback), firstTokenTimeout, std::move(onFallback) }))
{
}

std::shared_ptr<async::AsyncStream<AnswerEvent>> FallbackAnswerGenerator::generate(AnswerRequest request)
{
    auto out = Stream::make(async::Buffering::Unbounded);
    auto body = [parts = parts_, request = std::move(request), out](std::stop_token stop) {
        // The lambda's captures are const, so `request` is copied into the coroutine's frame,
        // which no longer depends on the lambda.
        return runAnswer(parts, request, out, std::move(stop));
    };
    const auto task = async::spawn(qApp, std::move(body));
    out->onTermination([task] { task.cancel(); });
    return out;
}

// Of the HTTP statuses, 408, 429 and 500 to 599 switch: 503 gives true, 401 gives false, and an
// http error without a status gives false.
bool FallbackAnswerGenerator::switchesOn(const AnswerError& error)
{
    switch (error.kind()) {
    case AnswerError::Kind::timeout:
    case AnswerError::Kind::network:
    case AnswerError::Kind::emptyResponse:
        return true;
    case AnswerError::Kind::invalidResponse:
    case AnswerError::Kind::provider:
        return false;
    case AnswerError::Kind::http: {
        const auto status = error.httpStatus();
        return status && (*status == 408 || *status == 429 || (*status >= 500 && *status <= 599));
    }
    }
    // Reached only for a value outside the listed kinds, as each case above returns.
    return false;
}

} // namespace tessary
