/*
 * Asks a model one classification question and returns its reply text, or fails with an error the
 * detector understands. The HTTP transport builds a request from its configuration, sends it
 * through the session it shares with its copies, and then sorts the outcome into timeout, transfer
 * failure, bad status or text pulled from the JSON body. Backend mode needs a token source and
 * goes through a helper that may repeat the attempt with another token; direct mode sends once
 * with the configured key. Two further transports cover a missing model, which fails on use, and
 * an existing answer generator, whose streamed tokens are gathered into one string.
 */
#include "LLM/ClassifierTransport.h"

#include "Async/Async.h"
#include "Core/AppVersion.h"
#include "Core/BackendAuth.h"
#include "Core/BackendFailure.h"
#include "Core/HttpResponse.h"
#include "LLM/LLMEndpoint.h"
#include "LLM/QuestionDetectionError.h"
#include "Localization/Localizer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>

namespace tessary {

namespace {

// Sent when the configuration sets no limit of its own; a configured limit is held to
// kMaxTokensCap instead.
constexpr qint64 kDefaultMaxTokens = 200;
constexpr qint64 kMaxTokensCap = 400;

class UnavailableTransport : public QuestionClassifierTransport {
public:
    QCoro::Task<QString> complete(QString, QString, std::stop_token) override
    {
        throw QuestionDetectionError::transport(Localizer::string(QStringLiteral("model is not configured")));
        // Not reached, but its presence makes this function a coroutine: the exception is stored
        // in the task and surfaces when the caller awaits it, as with the other transports.
        co_return QString();
    }
};


// Takes its arguments by value because they live in the coroutine frame across the wait. The
// status travels beside the response, the same pair shape that openReply gives the answer client's
// retry helper.
QCoro::Task<std::pair<HttpResponse, int>> sendOnce(std::shared_ptr<SameOriginSession> session,
                                                   OpenAICompatibleClassifierTransport::URLRequest request,
                                                   std::stop_token stop)
{
    HttpResponse response = co_await session->send(request.request, "POST", request.body, stop);
    // Read before the response is moved into the pair.
    const int status = response.status;
    co_return std::pair<HttpResponse, int> { std::move(response), status };
}

// All or nothing: one element that is not an object rejects the whole array. An empty array is
// accepted, so callers that need a first element must check for one themselves.
std::optional<QJsonArray> arrayOfObjects(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array)
        if (!element.isObject())
            return std::nullopt;
    return array;
}

// Joins the "text" strings with no separator and skips parts without one:
// [{"text":"ye"},{"type":"x"},{"text":"s"}] gives "yes" and adds 2 to `found`. An empty string
// counts as found, which lets the caller tell an empty reply from a body with no text at all.
QString joinedTexts(const QJsonArray& parts, qsizetype* found = nullptr)
{
    QString out;
    for (const QJsonValue& part : parts) {
        const QJsonValue text = part.toObject().value(QLatin1String("text"));
        if (text.isString()) {
            out += text.toString();
            if (found)
                ++*found;
        }
    }
    return out;
}

} // namespace

std::shared_ptr<QuestionClassifierTransport> makeUnavailableClassifierTransport()
{
    return std::make_shared<UnavailableTransport>();
}

OpenAICompatibleClassifierTransport::OpenAICompatibleClassifierTransport(LLMConfig config,
                                                                         std::shared_ptr<SameOriginSession> session,
                                                                         std::shared_ptr<AccessTokenSource> tokens)
    : config_(std::move(config)), session_(std::move(session)), tokens_(std::move(tokens))
{
    // Reads config_ from here on, since the `config` parameter has already been moved from.
    if (!session_) {
        SameOriginSession::Configuration configuration;
        configuration.transferTimeout = std::chrono::milliseconds(LLMEndpoint::transferTimeoutMs(config_.timeoutSeconds));
        session_ = SameOriginSession::make(configuration);
    }
}

// Works from config_ and its arguments alone and sends nothing, so complete() can call it anew for
// each attempt.
OpenAICompatibleClassifierTransport::URLRequest OpenAICompatibleClassifierTransport::makeURLRequest(
    const QString& system, const QString& user, const std::optional<QString>& token,
    const std::optional<QString>& sessionID) const
{
    const std::optional<QUrl> url = LLMEndpoint::url(config_.baseURL, config_.api);
    if (!url)
        throw QuestionDetectionError::transport(Localizer::string(QStringLiteral("invalid base_url")));

    QNetworkRequest r(*url);
    r.setTransferTimeout(LLMEndpoint::transferTimeoutMs(config_.timeoutSeconds));
    // Manual on both sides: Qt neither attaches stored cookies to the request nor stores those
    // that come back.
    r.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    r.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    r.setRawHeader("Content-Type", "application/json");
    // A token given by the caller takes precedence over the configured key; with neither, no
    // Authorization header is set here.
    if (token)
        r.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    else if (config_.apiKey)
        r.setRawHeader("Authorization", "Bearer " + config_.apiKey->value().toUtf8());
    // setRawHeader replaces an earlier value of the same name, so an extra header can override
    // Content-Type or Authorization, while the backend headers set below win over the extra ones.
    for (auto it = config_.extraHeaders.cbegin(); it != config_.extraHeaders.cend(); ++it)
        r.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    if (config_.useBackend) {
        r.setRawHeader(AppVersion::headerName, AppVersion::current().toUtf8());
        if (sessionID)
            r.setRawHeader("X-Session-Id", sessionID->toUtf8());
    }

    // A configured 1000 becomes 400, a configured 150 stays 150, and no setting gives 200.
    const qint64 maxTokens = config_.maxTokens ? std::min(*config_.maxTokens, kMaxTokensCap) : kDefaultMaxTokens;
    QJsonObject body;
    body.insert(QStringLiteral("model"), config_.model);
    body.insert(QStringLiteral("stream"), false);
    // An unset temperature is sent as 0.0, whereas the answer client leaves the field out.
    body.insert(QStringLiteral("temperature"), config_.temperature.value_or(0.0));
    if (config_.api == LLMAPI::chatCompletions) {
        body.insert(QStringLiteral("max_tokens"), maxTokens);
        body.insert(QStringLiteral("messages"),
                    QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("system") },
                                               { QStringLiteral("content"), system } },
                                 QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
                                               { QStringLiteral("content"), user } } });
    } else {
        // The responses API has its own field names: the system text goes into "instructions" and
        // the user text into a typed "input_text" part.
        body.insert(QStringLiteral("max_output_tokens"), maxTokens);
        body.insert(QStringLiteral("instructions"), system);
        const QJsonArray content { QJsonObject { { QStringLiteral("type"), QStringLiteral("input_text") },
                                                 { QStringLiteral("text"), user } } };
        body.insert(QStringLiteral("input"),
                    QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
                                               { QStringLiteral("content"), content } } });
    }
    return { r, QJsonDocument(body).toJson(QJsonDocument::Compact) };
}

// Turns each way the exchange can fail into a QuestionDetectionError, except a stop, which stays
// async::Cancelled. Exceptions thrown while sending are mapped first; a response that did arrive
// is then checked from the coarsest fault to the finest before its body is parsed.
QCoro::Task<QString> OpenAICompatibleClassifierTransport::complete(QString system, QString user, std::stop_token stop)
{
    // Copies: this object may go while the request is out.
    const LLMConfig config = config_;
    const auto session = session_;
    const auto tokens = tokens_;
    const OpenAICompatibleClassifierTransport self = *this;

    HttpResponse response;
    try {
        if (config.useBackend) {
            if (!tokens)
                throw BackendFailure::signInRequired();
            // Builds the request inside the attempt, so that a repeated one carries the new token
            // and the session id of that moment.
            auto attempt = [self, session, tokens, system, user, stop](QString token) {
                return sendOnce(session, self.makeURLRequest(system, user, token, tokens->sessionID()), stop);
            };
            response = co_await BackendAuth::retryingOnUnauthorized(tokens, attempt);
        } else {
            auto first = co_await sendOnce(session, self.makeURLRequest(system, user, std::nullopt, std::nullopt), stop);
            response = std::move(first.first);
        }
    } catch (const QuestionDetectionError&) {
        // Already in the form callers expect, for instance the invalid base_url error that
        // makeURLRequest raises inside this try.
        throw;
    } catch (const BackendFailure& e) {
        throw QuestionDetectionError::transport(e.message());
    } catch (const async::Cancelled&) {
        // Kept apart from the transport errors so that a caller can tell a stop from a failed
        // request.
        throw async::Cancelled();
    } catch (const std::exception& e) {
        // The text of an arbitrary exception may quote parts of the request, hence the redaction.
        throw QuestionDetectionError::transport(LLMEndpoint::redact(config, QString::fromUtf8(e.what())));
    }

    if (response.bodyTooLarge)
        throw QuestionDetectionError::unparsableResponse();
    // Must come before the transfer check: TimeoutError lies in the range isTransferError accepts
    // and would otherwise be reported as a general transport failure.
    if (response.error == QNetworkReply::TimeoutError)
        throw QuestionDetectionError::timeout();
    // A refused redirect is let through to the status check, so on a direct connection a status of
    // 302 is reported as "HTTP 302".
    if (LLMEndpoint::isTransferError(response.error) && !response.redirectRefused)
        throw QuestionDetectionError::transport(LLMEndpoint::redact(config, response.errorString));
    if (response.status == 0)
        throw QuestionDetectionError::transport(Localizer::string(QStringLiteral("unsupported response")));
    if (response.status < 200 || response.status > 299) {
        if (config.useBackend) {
            // The backend's status, retry delay and error code may map to a more telling message;
            // when they map to nothing, the plain status below is used.
            const auto failure = BackendFailure::http(response.status, BackendFailure::retryAfter(response.headers),
                                                      BackendFailure::errorCode(response.body), std::nullopt);
            if (failure)
                throw QuestionDetectionError::transport(failure->message());
        }
        throw QuestionDetectionError::transport(QStringLiteral("HTTP ") + QString::number(response.status));
    }
    // Tests for presence, not content: an empty string found in the body is returned as a
    // successful reply.
    if (auto text = extractText(response.body))
        co_return *text;
    throw QuestionDetectionError::unparsableResponse();
}

// Recognizes the reply by its shape, not by the configured API, trying "choices", then
// "output_text", then "output". A shape that does not fit falls through to the next, and malformed
// JSON yields a null document, which fails the object test.
std::optional<QString> OpenAICompatibleClassifierTransport::extractText(const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();

    if (const auto choices = arrayOfObjects(object.value(QLatin1String("choices"))); choices && !choices->isEmpty()) {
        const QJsonValue message = choices->first().toObject().value(QLatin1String("message"));
        if (message.isObject()) {
            const QJsonValue content = message.toObject().value(QLatin1String("content"));
            if (content.isString())
                return content.toString();
            // A parts array without any text gives an empty string here, not nullopt, unlike the
            // "output" branch below.
            if (const auto parts = arrayOfObjects(content))
                return joinedTexts(*parts);
        }
    }
    const QJsonValue outputText = object.value(QLatin1String("output_text"));
    if (outputText.isString())
        return outputText.toString();
    if (const auto output = arrayOfObjects(object.value(QLatin1String("output")))) {
        QString text;
        qsizetype found = 0;
        for (const QJsonValue& item : *output) {
            // Items without a content array of objects are passed over:
            // [{"type":"reasoning"},{"content":[{"text":"yes"}]}] gives "yes" with `found` at 1.
            if (const auto content = arrayOfObjects(item.toObject().value(QLatin1String("content"))))
                text += joinedTexts(*content, &found);
        }
        if (found > 0)
            return text;
    }
    return std::nullopt;
}

// Gathers tokens until the done event and returns them; an error event becomes a transport error
// and discards the text so far.
QCoro::Task<QString> AnswerGeneratorClassifierTransport::complete(QString system, QString user, std::stop_token stop)
{
    AnswerRequest request;
    request.id = QUuid::createUuid();
    // The generator takes a single question, so both texts are joined with a blank line between
    // them.
    request.question = system + QStringLiteral("\n\n") + user;
    request.context.language = QStringLiteral("en");
    request.context.answerStyle = QStringLiteral("concise");
    request.context.maxHistoryChars = 0;
    request.context.maxImages = 0;

    auto events = generator_->generate(std::move(request));
    QString text;
    for (;;) {
        std::optional<AnswerEvent> event = co_await events->next(stop);
        if (!event)
            break;
        if (const auto* token = event->asToken()) {
            text += token->text;
        } else if (event->asDone()) {
            co_return text;
        } else if (const auto* error = event->asError()) {
            throw QuestionDetectionError::transport(error->error.message());
        }
    }
    // A missing event can mean that the stream ended or that the stop broke off the wait. Without
    // this check, a stopped exchange would return its partial text as a complete reply.
    if (stop.stop_requested())
        throw async::Cancelled();
    co_return text;
}

} // namespace tessary
