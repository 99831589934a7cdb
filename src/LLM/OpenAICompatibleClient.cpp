/*
 * Streams one answer from an OpenAI-compatible server as token events followed by a done or error
 * event. Each answer is a task that opens the reply, waits for the status, and then either reads a
 * bounded error body or lets the reply's own signals drive the parser. Bytes pass through a line
 * splitter, an event framer and a payload parser, and the resulting tokens go straight to the
 * consumer's stream. Failures travel as exceptions up to one place that turns them into an error
 * event. Configuration, session and tokens sit in a shared constant object, so a running answer
 * does not need the client itself.
 */
#include "LLM/OpenAICompatibleClient.h"

#include "Async/Async.h"
#include "Core/AppVersion.h"
#include "Core/BackendAuth.h"
#include "Core/BackendFailure.h"
#include "Core/TextBudget.h"
#include "LLM/LLMEndpoint.h"
#include "LLM/PromptBuilder.h"
#include "LLM/SSEAssembler.h"
#include "LLM/SSELimitExceeded.h"
#include "LLM/StreamParser.h"
#include "Localization/Localizer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <chrono>

namespace tessary {

namespace {

using Stream = async::AsyncStream<AnswerEvent>;
using Shared = OpenAICompatibleClient::Shared;

// In bytes, for what is read from a failed reply; kServerMessageChars then limits how many
// characters of it are shown.
constexpr qsizetype kErrorBodyLimit = 4096;
constexpr qint64 kServerMessageChars = 300;
// The most text one answer may bring, in characters: some 250,000 tokens, past any model's longest output,
// for servers that ignore max_tokens or are not given one.
constexpr qsizetype kAnswerChars = 1024 * 1024;

// Stands for a reply that broke the protocol or a size bound: no HTTP status and no error, an
// exceeded event stream limit, or more than kAnswerChars of text.
AnswerError unsupportedResponse()
{
    return AnswerError(AnswerError::Kind::invalidResponse, std::nullopt,
        Localizer::string(QStringLiteral("The server returned an unsupported response.")));
}

// A reply that failed below HTTP: refused connection, reset, time limit.
struct TransferFailure : std::exception {
    // Copied out of the reply, so that the failure can still be described after the reply is gone.
    QNetworkReply::NetworkError code;
    QString description;
    TransferFailure(QNetworkReply::NetworkError c, QString d) : code(c), description(std::move(d)) { }
    const char* what() const noexcept override { return "transfer failure"; }
};


// Wakes the reading coroutine whenever the reply has news. At most one wake-up is kept: the reader looks
// at the reply's whole state each time.
std::shared_ptr<async::AsyncStream<char>> watch(QNetworkReply* reply)
{
    auto pokes = async::AsyncStream<char>::make(async::Buffering::Newest, 1);
    const auto poke = [pokes] { pokes->yield(0); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, poke);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, poke);
    QObject::connect(reply, &QNetworkReply::finished, reply, poke);
    // Wakes a waiter even when the reply disappears; the loops in openReply and readErrorBody then
    // find an empty handle and throw Cancelled.
    QObject::connect(reply, &QObject::destroyed, poke);
    return pokes;
}

// Bounds each wait for data from the server, not the whole transfer: the reply is aborted (and so ends
// with OperationCanceledError, read as a time-out) once it has been silent for the limit. Qt's own transfer
// time-out would do the same, but it restarts its timer through a posted call on every piece of data,
// which costs each streamed token one more turn of the event loop; here news only notes the time, and the
// timer, when it fires early, waits out the rest. Lives and dies with the reply.
class SilenceLimit : public QObject {
public:
    SilenceLimit(QNetworkReply* reply, std::chrono::milliseconds limit) : QObject(reply), reply_(reply), limit_(limit)
    {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { check(); });
        const auto news = [this] { last_ = Clock::now(); };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, this, news);
        QObject::connect(reply, &QNetworkReply::readyRead, this, news);
        // Progress in sending the body counts as news too, so a long upload, such as one with
        // images, does not run into the limit.
        QObject::connect(reply, &QNetworkReply::uploadProgress, this, news);
        QObject::connect(reply, &QNetworkReply::finished, &timer_, &QTimer::stop);
        last_ = Clock::now();
        timer_.start(limit_);
    }

private:
    using Clock = std::chrono::steady_clock;

    // Works out how much silence is left. With a 30 s limit and the last news at 20 s, the timer
    // fires at 30 s, finds 10 s of silence and starts again for 20 s, so the reply is aborted at
    // 50 s if nothing more comes.
    void check()
    {
        if (reply_->isFinished())
            return;
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_);
        if (silent < limit_) {
            timer_.start(limit_ - silent);
            return;
        }
        reply_->abort();
    }

    QNetworkReply* reply_;
    std::chrono::milliseconds limit_;
    Clock::time_point last_;
    QTimer timer_;
};

// Keeps the reply together with its wake-ups, so that whoever takes over the reply can go on
// waiting for its news.
struct Opened {
    ReplyHandle reply;
    std::shared_ptr<async::AsyncStream<char>> pokes;
};

// Waits for the next piece of news; on stop the reply is aborted and Cancelled thrown.
QCoro::Task<void> awaitNews(const Opened& opened, const std::stop_token& stop)
{
    const std::optional<char> poke = co_await opened.pokes->next(stop);
    if (!poke) {
        if (opened.reply)
            opened.reply->abort();
        throw async::Cancelled();
    }
}

// The texts double as keys for Localizer and carry no final full stop, because httpError
// translates them and appends one.
QString reasonFor(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("request rejected (check llm.model, image support and parameters)");
    case 401:
    case 403:
        return QStringLiteral("API key rejected or access denied (check llm.api_key)");
    case 404:
        return QStringLiteral("endpoint not found (check llm.base_url and llm.api)");
    case 408:
        return QStringLiteral("the server timed out waiting for the request");
    case 429:
        return QStringLiteral("rate limit exceeded");
    default:
        if (status >= 500 && status <= 599)
            return QStringLiteral("server-side error");
        return QStringLiteral("unexpected server response");
    }
}

// The server's own words from an error body, redacted before it is cut so that no part of a credential
// survives at the cut.
std::optional<QString> serverMessage(const LLMConfig& config, const QByteArray& body)
{
    std::optional<QString> text;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    // The provider's JSON error message is preferred. A body cut at kErrorBodyLimit may no longer
    // parse, and then the raw text is used, provided it decodes as UTF-8.
    if (doc.isObject())
        text = StreamParser::errorBodyMessage(doc.object());
    if (!text)
        text = StreamParser::strictUtf8(body);
    if (!text)
        return std::nullopt;
    const QString trimmed = LLMEndpoint::redact(config, *text).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return TextBudget::prefix(trimmed, kServerMessageChars);
}

// In backend mode a recognized failure supplies both status and message; otherwise the message is
// put together from the status, a hint and the server's own words.
AnswerError httpError(const LLMConfig& config, int status, const QByteArray& body,
                      const QList<QNetworkReply::RawHeaderPair>& headers)
{
    if (config.useBackend) {
        const auto failure = BackendFailure::http(status, BackendFailure::retryAfter(headers),
                                                  BackendFailure::errorCode(body), body);
        if (failure)
            return AnswerError(AnswerError::Kind::http, failure->httpStatus(), failure->message());
    }
    QString message = QStringLiteral("HTTP ") + QString::number(status) + QStringLiteral(": ")
        + Localizer::string(reasonFor(status)) + u'.';
    if (const auto server = serverMessage(config, body))
        message += Localizer::string(QStringLiteral(" Server response: %1$@"), { *server });
    return AnswerError(AnswerError::Kind::http, status, LLMEndpoint::redact(config, message));
}

// Rethrows the stored exception to sort it by type. The specific handlers must stand before
// std::exception: TransferFailure derives from it, and its what() says just "transfer failure", so
// the code and description would be lost.
AnswerError mapFailure(const LLMConfig& config, std::exception_ptr error)
{
    const QString host = LLMEndpoint::hostForMessages(config.baseURL);
    try {
        std::rethrow_exception(error);
    } catch (const AnswerError& e) {
        return e;
    } catch (const SSELimitExceeded&) {
        return unsupportedResponse();
    } catch (const BackendFailure& e) {
        return AnswerError(AnswerError::Kind::http, e.httpStatus(), e.message());
    } catch (const TransferFailure& e) {
        // OperationCanceledError counts as a timeout because SilenceLimit ends a silent reply with
        // abort(). A consumer's stop does not get this far, since run() reports no error once a
        // stop is requested.
        if (e.code == QNetworkReply::TimeoutError || e.code == QNetworkReply::OperationCanceledError) {
            const qint64 seconds = static_cast<qint64>(config.timeoutSeconds);
            return AnswerError(AnswerError::Kind::timeout, std::nullopt,
                               Localizer::string(QStringLiteral("Timeout: server %1$@ has not responded for more than %2$@ s."),
                                                 { host, seconds }));
        }
        return AnswerError(AnswerError::Kind::network, std::nullopt,
                           LLMEndpoint::redact(config, Localizer::string(QStringLiteral("Network error contacting %1$@: %2$@"),
                                                                         { host, e.description })));
    } catch (const std::exception& e) {
        return AnswerError(AnswerError::Kind::network, std::nullopt,
                           LLMEndpoint::redact(config, Localizer::string(QStringLiteral("Request error: %1$@"),
                                                                         { QString::fromUtf8(e.what()) })));
    } catch (...) {
        return AnswerError(AnswerError::Kind::network, std::nullopt,
                           Localizer::string(QStringLiteral("Request error: %1$@"), { QStringLiteral("unknown error") }));
    }
}

// Declared ahead for openReply; the definition follows bodyObject, which it needs.
OpenAICompatibleClient::URLRequest buildRequest(const Shared& s, const AnswerRequest& request,
                                                const std::optional<QString>& token,
                                                const std::optional<QString>& sessionID);

// Sends one attempt and waits for its status line; the status is 0 when no HTTP reply came.
QCoro::Task<std::pair<Opened, int>> openReply(std::shared_ptr<const Shared> s, AnswerRequest request,
                                              std::optional<QString> token, std::optional<QString> sessionID,
                                              std::stop_token stop)
{
    const OpenAICompatibleClient::URLRequest url = buildRequest(*s, request, token, sessionID);
    // Checked after the request is built and before it is started, so that an answer stopped by
    // now sends nothing.
    if (stop.stop_requested())
        throw async::Cancelled();
    Opened opened;
    opened.reply = s->session->start(url.request, "POST", url.body);
    // A limit of 0 means none, and no watcher is made. The reply becomes the parent of the new
    // object and deletes it.
    if (const int limit = LLMEndpoint::transferTimeoutMs(s->config.timeoutSeconds); limit > 0)
        new SilenceLimit(opened.reply.get(), std::chrono::milliseconds(limit));
    // Nothing suspends between start() and this line, so no event-loop turn can slip by unwatched;
    // the loop below also looks at the reply's state before it waits.
    opened.pokes = watch(opened.reply.get());
    for (;;) {
        if (!opened.reply)
            throw async::Cancelled();
        // A reply that finishes without a status, such as a refused connection, must end the loop
        // as well, or the wait would have no further news to wake it.
        if (opened.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() || opened.reply->isFinished())
            break;
        co_await awaitNews(opened, stop);
    }
    // Converting a missing attribute gives 0. The status is read before `opened` is moved into the
    // pair.
    const int status = opened.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    co_return std::pair<Opened, int> { std::move(opened), status };
}

// The first bytes of a failed reply, up to the limit.
QCoro::Task<QByteArray> readErrorBody(const Opened& opened, std::stop_token stop)
{
    QByteArray body;
    for (;;) {
        QNetworkReply* r = opened.reply.get();
        if (!r)
            throw async::Cancelled();
        if (r->isOpen() && r->bytesAvailable() > 0) {
            // Asks for no more than the remaining room: with 4000 bytes held, at most 96 are read.
            body += r->read(kErrorBodyLimit - body.size());
            if (body.size() >= kErrorBodyLimit)
                break;
            // Goes round again without waiting, so that buffered bytes are taken before the
            // finished state is looked at.
            continue;
        }
        if (r->isFinished()) {
            // Qt reports a plain 404 as an error too; that and a refused redirect keep their body,
            // and the caller reports the HTTP status. A broken transfer is thrown instead.
            if (LLMEndpoint::isTransferError(r->error()) && !SameOriginSession::wasRedirectRefused(r))
                throw TransferFailure(r->error(), r->errorString());
            break;
        }
        co_await awaitNews(opened, stop);
    }
    co_return body;
}

// Where one answer stands while its stream is read.
struct ReadingState {
    LLMAPIKind api;
    std::shared_ptr<Stream> out;
    std::optional<QString> finishReason;
    // Assumed until the server signals a finish, so a stream that merely stops after some text is
    // reported as truncated.
    bool truncated = true;
    // Set once a token has reached the consumer; endAnswer uses it to tell an answer from an empty
    // response.
    bool delivered = false;
    bool ended = false;
    std::shared_ptr<const Shared> shared; // the reader can outlive the answer's task in the reply's signals
    // Counted in UTF-16 units, as QString::size() does, so an emoji beyond the basic plane counts
    // as two.
    qsizetype answerChars = 0;

    void send(AnswerEvent event)
    {
        if (!out->yield(std::move(event)))
            throw async::Cancelled(); // the consumer went away
    }

    // Concludes the answer with a done event. If no token was delivered it throws emptyResponse
    // instead, one of the kinds on which FallbackAnswerGenerator switches models.
    void endAnswer()
    {
        ended = true;
        if (!delivered)
            throw AnswerError(AnswerError::Kind::emptyResponse, std::nullopt,
                              Localizer::string(QStringLiteral("The model returned an empty response. Check llm.model and llm.api.")));
        send(AnswerEvent::done(finishReason, truncated));
    }

    // Acts on one payload; false once the answer has ended.
    bool act(const SSEPayload& payload, bool atEnd)
    {
        std::optional<QString> chunkFinishReason;
        // Uses the JSON object the framer has already parsed, if there is one, and parses the text
        // otherwise. A finish reason that shares a chunk with text is picked up on the first path
        // only.
        const StreamUpdate update = payload.object ? StreamParser::parseObject(*payload.object, api, &chunkFinishReason)
                                                   : StreamParser::parse(payload.text, api);
        if (const auto* token = update.asToken()) {
            answerChars += token->text.size();
            // Tested before sending, so the token that crosses the bound is not delivered, though
            // those before it were.
            if (answerChars > kAnswerChars)
                throw unsupportedResponse();
            send(AnswerEvent::token(token->text));
            delivered = true;
            // A chat chunk can carry its last text and the finish reason together.
            if (chunkFinishReason) {
                finishReason = chunkFinishReason;
                truncated = false;
            }
            return true;
        }
        if (const auto* done = update.asDone()) {
            // A later done without a reason keeps the earlier one: a chat chunk that brings
            // "stop", followed by "[DONE]", ends with the reason "stop".
            if (done->finishReason)
                finishReason = done->finishReason;
            truncated = false;
            // In chat mode a finish reason alone does not end the answer, as more chunks may
            // follow before "[DONE]". The responses API has no such marker, so its done update is
            // final, as is any done in the last payload of a finished reply.
            if (atEnd || payload.text == QLatin1String("[DONE]") || api == LLMAPIKind::responses) {
                endAnswer();
                return false;
            }
            return true;
        }
        if (const auto* error = update.asError()) {
            // Thrown rather than sent, so that it takes the same way out as transfer failures and
            // becomes the stream's single error event.
            throw AnswerError(AnswerError::Kind::provider, std::nullopt,
                              Localizer::string(QStringLiteral("The provider returned an error: %1$@"),
                                                { LLMEndpoint::redact(shared->config, error->message) }));
        }
        // Updates that are neither token, done nor error are passed over.
        return true;
    }
};

// Reads the event stream inside the reply's own signals, so that a token goes to the consumer in the same
// event-loop turn that brought its bytes. `over` fires when the answer has ended, failed, or lost its reply.
struct StreamReader {
    explicit StreamReader(ReadingState s) : state(std::move(s)) { }

    ReadingState state;
    SSELineSplitter splitter;
    SSEFramer framer;
    async::OneShot<> over;
    // Empty after a normal end; otherwise what readStream throws on to the answer's task.
    std::exception_ptr failure;
    bool stopped = false;

    // The outcome is stored before `over` fires, because the waiting coroutine reads it as soon as
    // it resumes.
    void stop(std::exception_ptr error = {})
    {
        stopped = true;
        failure = std::move(error);
        over.fire();
    }

    // The framer returns a payload only when a line completes one; other lines just return true to
    // go on. False tells the splitter to stop feeding lines.
    bool onLine(QByteArrayView line)
    {
        if (auto payload = framer.line(QString::fromUtf8(line)))
            return state.act(*payload, false);
        return true;
    }

    void pump(QNetworkReply* r)
    {
        // The abort() below makes the reply finish, which can call pump again while it is still
        // running; stop() has set this flag by then, so the nested call returns.
        if (stopped)
            return;
        try {
            const auto feed = [this](QByteArrayView line) { return onLine(line); };
            // Drains the buffer before the finished state is examined, so tokens that came just
            // ahead of a connection failure still reach the consumer.
            while (r->isOpen() && r->bytesAvailable() > 0) {
                if (!splitter.feed(r->readAll(), feed))
                    return stop();
            }
            if (!r->isFinished())
                return;
            if (LLMEndpoint::isTransferError(r->error()))
                throw TransferFailure(r->error(), r->errorString());
            // A server may close without a last line break or without the blank line that
            // completes an event. The leftover line goes through first, since it may belong to the
            // event that framer.end() then releases.
            if (const auto last = splitter.finish()) {
                if (!onLine(*last))
                    return stop();
            }
            if (const auto payload = framer.end()) {
                if (!state.act(*payload, true))
                    return stop();
            }
            // Reached when the reply finished with no payload ending the answer. Delivered text is
            // closed with a done event; with none, endAnswer throws and the handler below records
            // the failure.
            state.endAnswer();
            stop();
        } catch (...) {
            // Exceptions must not escape into Qt's signal delivery, so they are kept here and
            // rethrown in the coroutine.
            stop(std::current_exception());
            // At once, not when the answer's task resumes: until then Qt would go on buffering what a
            // server past a bound keeps sending.
            if (!r->isFinished())
                r->abort();
        }
    }
};

QCoro::Task<void> readStream(const Opened& opened, ReadingState state, std::stop_token stop)
{
    QNetworkReply* r = opened.reply.get();
    if (!r)
        throw async::Cancelled();
    // Shared with the signal handlers, which can still run after this coroutine has ended.
    auto reader = std::make_shared<StreamReader>(std::move(state));
    const auto pump = [reader, r] { reader->pump(r); };
    QObject::connect(r, &QNetworkReply::readyRead, r, pump);
    QObject::connect(r, &QNetworkReply::finished, r, pump);
    // A destroyed reply sends no more signals, so without this handler the wait below would go on
    // until a stop.
    QObject::connect(r, &QObject::destroyed, [reader] {
        if (!reader->stopped)
            reader->stop(std::make_exception_ptr(async::Cancelled()));
    });
    reader->pump(r); // what arrived with the headers

    const auto over = co_await reader->over.wait(stop);
    // No value means that the stop came first; the reply is aborted so that the server's output is
    // not received for nobody.
    if (!over) {
        if (opened.reply)
            opened.reply->abort();
        throw async::Cancelled();
    }
    if (reader->failure)
        std::rethrow_exception(reader->failure);
}

// Carries one answer from request to end of stream and reports failure by throwing; run() turns
// what it throws into an event. The direct path sends a single attempt, while the backend path may
// send another through the retry helper.
QCoro::Task<void> answer(std::shared_ptr<const Shared> s, AnswerRequest request, std::shared_ptr<Stream> out,
                         std::stop_token stop)
{
    Opened opened;
    if (!s->config.useBackend) {
        auto first = co_await openReply(s, request, std::nullopt, std::nullopt, stop);
        opened = std::move(first.first);
    } else if (!s->tokens) {
        throw BackendFailure::signInRequired();
    } else {
        // Each attempt builds its request anew, with the session id of that moment.
        auto attempt = [s, request, stop](QString token) {
            return openReply(s, request, std::move(token), s->tokens->sessionID(), stop);
        };
        opened = co_await BackendAuth::retryingOnUnauthorized(s->tokens, attempt);
    }

    QNetworkReply* r = opened.reply.get();
    if (!r)
        throw async::Cancelled();
    const QVariant statusValue = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP reply. With a network error, that error explains it; without one,
    // the response is reported as unsupported.
    if (!statusValue.isValid()) {
        if (r->error() != QNetworkReply::NoError)
            throw TransferFailure(r->error(), r->errorString());
        throw unsupportedResponse();
    }
    const int status = statusValue.toInt();
    if (status < 200 || status > 299) {
        const QByteArray body = co_await readErrorBody(opened, stop);
        throw httpError(s->config, status, body, r->rawHeaderPairs());
    }

    // The three flags are `truncated`, `delivered` and `ended`, in the order ReadingState declares
    // them.
    ReadingState state { apiKind(s->config.api), out, std::nullopt, true, false, false, s, 0 };
    co_await readStream(opened, std::move(state), stop);
    if (opened.reply)
        opened.reply->abort(); // what follows the end is not read
}

// The one place where an answer's exceptions are caught. On each path the stream is finished
// exactly once, after the error event if there is one, so a consumer's loop comes to an end.
QCoro::Task<void> run(std::shared_ptr<const Shared> s, AnswerRequest request, std::shared_ptr<Stream> out,
                      std::stop_token stop)
{
    try {
        co_await answer(s, std::move(request), out, stop);
    } catch (...) {
        // After a stop the consumer no longer wants the answer, and the exception is just the sign
        // of that stop.
        if (!stop.stop_requested())
            out->yield(AnswerEvent::error(mapFailure(s->config, std::current_exception())));
    }
    out->finish();
}

// Temperature and token limit are left out when not configured, so the server's own defaults
// apply; a configured limit is sent as it is, without the classifier's cap.
QJsonObject bodyObject(const LLMConfig& config, const Prompt& prompt)
{
    QJsonObject body;
    body.insert(QStringLiteral("model"), config.model);
    body.insert(QStringLiteral("stream"), true);
    if (config.temperature)
        body.insert(QStringLiteral("temperature"), *config.temperature);
    // Images travel inside the JSON as base64 data URLs, which take about a third more room than
    // the raw bytes.
    const auto dataAddress = [](const ImageAttachment& image) {
        return QStringLiteral("data:") + image.mimeType + QStringLiteral(";base64,")
            + QString::fromLatin1(image.data.toBase64());
    };
    if (config.api == LLMAPI::chatCompletions) {
        if (config.maxTokens)
            body.insert(QStringLiteral("max_tokens"), *config.maxTokens);
        QJsonObject system { { QStringLiteral("role"), QStringLiteral("system") },
                             { QStringLiteral("content"), prompt.system } };
        QJsonObject user { { QStringLiteral("role"), QStringLiteral("user") } };
        // Without images the content is a plain string; the array of typed parts is used only when
        // there is an image to carry.
        if (prompt.images.isEmpty()) {
            user.insert(QStringLiteral("content"), prompt.userText);
        } else {
            QJsonArray parts;
            parts.append(QJsonObject { { QStringLiteral("type"), QStringLiteral("text") },
                                       { QStringLiteral("text"), prompt.userText } });
            for (const ImageAttachment& image : prompt.images) {
                parts.append(QJsonObject {
                    { QStringLiteral("type"), QStringLiteral("image_url") },
                    { QStringLiteral("image_url"), QJsonObject { { QStringLiteral("url"), dataAddress(image) } } } });
            }
            user.insert(QStringLiteral("content"), parts);
        }
        body.insert(QStringLiteral("messages"), QJsonArray { system, user });
    } else {
        if (config.maxTokens)
            body.insert(QStringLiteral("max_output_tokens"), *config.maxTokens);
        body.insert(QStringLiteral("instructions"), prompt.system);
        QJsonArray parts;
        parts.append(QJsonObject { { QStringLiteral("type"), QStringLiteral("input_text") },
                                   { QStringLiteral("text"), prompt.userText } });
        for (const ImageAttachment& image : prompt.images) {
            // Here "image_url" is the address itself, while the chat format above wraps it in an
            // object with a "url" field.
            parts.append(QJsonObject { { QStringLiteral("type"), QStringLiteral("input_image") },
                                       { QStringLiteral("image_url"), dataAddress(image) } });
        }
        body.insert(QStringLiteral("input"),
                    QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
                                               { QStringLiteral("content"), parts } } });
    }
    return body;
}

OpenAICompatibleClient::URLRequest buildRequest(const Shared& s, const AnswerRequest& request,
                                                const std::optional<QString>& token,
                                                const std::optional<QString>& sessionID)
{
    const LLMConfig& config = s.config;
    // Passes on whether the model takes images, so that the prompt is built to suit it.
    const Prompt prompt = PromptBuilder::build(request, config.supportsImages);
    const std::optional<QUrl> url = LLMEndpoint::url(config.baseURL, config.api);
    if (!url)
        throw AnswerError(AnswerError::Kind::invalidResponse, std::nullopt,
                          Localizer::string(QStringLiteral("Invalid llm.base_url.")));

    QNetworkRequest r(*url); // the time limit is the reply's SilenceLimit
    // Nothing of an answer is kept: no cookies in or out, nothing from or into a cache.
    r.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    r.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    r.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    r.setRawHeader("Content-Type", "application/json");
    r.setRawHeader("Accept", "text/event-stream");
    if (token)
        r.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    else if (config.apiKey)
        r.setRawHeader("Authorization", "Bearer " + config.apiKey->value().toUtf8());
    // Set after Content-Type, Accept and Authorization, so an extra header of the same name
    // replaces them; the backend's own headers come later and win.
    for (auto it = config.extraHeaders.cbegin(); it != config.extraHeaders.cend(); ++it)
        r.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    if (config.useBackend) {
        r.setRawHeader(AppVersion::headerName, AppVersion::current().toUtf8());
        if (sessionID)
            r.setRawHeader("X-Session-Id", sessionID->toUtf8());
    }
    return { r, QJsonDocument(bodyObject(config, prompt)).toJson(QJsonDocument::Compact) };
}

} // namespace

// Gathers everything an answer needs into one constant object. Answers hold it by shared pointer,
// so they can run on after the client is destroyed, and none can alter the settings of another.
OpenAICompatibleClient::OpenAICompatibleClient(LLMConfig config, std::shared_ptr<SameOriginSession> session,
                                               std::shared_ptr<AccessTokenSource> tokens)
{
    if (!session)
        session = SameOriginSession::make(); // without Qt's transfer time-out: each reply has a SilenceLimit
    shared_ = std::make_shared<const Shared>(Shared { std::move(config), std::move(session), std::move(tokens) });
}

// Returns at once with the stream, and the work goes on in a spawned task. The lambda captures
// `shared_` and not `this`, which also keeps alive the session the task is spawned on.
std::shared_ptr<async::AsyncStream<AnswerEvent>> OpenAICompatibleClient::generate(AnswerRequest request)
{
    auto out = Stream::make(async::Buffering::Unbounded);
    auto body = [s = shared_, request = std::move(request), out](std::stop_token stop) {
        return run(s, request, out, std::move(stop));
    };
    const async::TaskHandle<void> task = async::spawn(shared_->session.get(), std::move(body));
    // Ties the task to its consumer: when the stream terminates, the task is cancelled, and its
    // pending wait aborts the reply.
    out->onTermination([task] { task.cancel(); });
    return out;
}

// Uses the builder that sending uses, so the result shows the request generate() would send for
// the same arguments. Throws AnswerError when the base address is unusable.
OpenAICompatibleClient::URLRequest OpenAICompatibleClient::makeURLRequest(const AnswerRequest& request,
                                                                          const std::optional<QString>& token,
                                                                          const std::optional<QString>& sessionID) const
{
    return buildRequest(*shared_, request, token, sessionID);
}

// The JSON for a prompt that is already built, in the same compact form as in a request; headers
// and address play no part.
QByteArray OpenAICompatibleClient::body(const Prompt& prompt) const
{
    return QJsonDocument(bodyObject(shared_->config, prompt)).toJson(QJsonDocument::Compact);
}

} // namespace tessary
