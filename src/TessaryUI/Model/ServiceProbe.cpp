/*
 * Tests the services a user has configured by talking to them for real: it lists a server's
 * models, asks a model for a few words, or streams a second of silence to a speech service. Each
 * test checks the address, sends its request, then sleeps until network news or a deadline and
 * looks at the whole state again. What went wrong comes back as a localized sentence in the
 * result, not as an exception. Server words and transport texts can quote the key, so they are
 * redacted before they leave the public functions.
 */
#include "TessaryUI/Model/ServiceProbe.h"

#include "Async/Async.h"
#include "Async/QtCompat.h"
#include "Core/SameOriginSession.h"
#include "LLM/LLMEndpoint.h"
#include "LLM/OpenAICompatibleClient.h"
#include "LLM/SSEAssembler.h"
#include "LLM/StreamParser.h"
#include "Localization/Localizer.h"
#include "Transcription/ProviderWire.h"
#include "Transcription/STTFailure.h"
#include "Transcription/WebSocketConnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>

namespace tessary {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a test asks the model: short, so that the first token comes soon whatever the model.
constexpr qint64 kTestMaxTokens = 16;
// Bytes. It bounds both the body read after an HTTP error and the start of a reply that
// AnswerProbe keeps for diagnosis.
constexpr qsizetype kErrorBodyLimit = 4096;
// Counted in QString characters, after runs of white space have been collapsed.
constexpr qsizetype kServerWordsChars = 300;
// How long a speech service may take, after our end of audio, to show that it took the stream: its closing
// summary, or a close with its reason. Past it, a service that still listens counts as connected.
constexpr milliseconds kSpeechSettle { 3000 };
// How long a normal close may take before the socket is dropped.
constexpr milliseconds kCloseGrace { 1000 };

// Wakes a probe's coroutine whenever what it watches has news, or at its deadline. At most one wake-up
// is kept: the coroutine looks at the whole state each time.
class Wakeups {
public:
    // A poke that comes while nobody waits stays in the one-place buffer and ends the next wait at
    // once, so no news is lost between a look at the state and the wait. The price is a wake-up
    // with nothing new, which is why callers wait inside a loop that tests its conditions again.
    Wakeups()
        : pokes_(async::AsyncStream<char>::make(async::Buffering::Newest, 1))
    {
    }

    std::function<void()> poke() const
    {
        // The callback holds the stream itself, not this object, so a signal that fires after the
        // probe's coroutine has returned still has something valid to poke.
        return [pokes = pokes_] { pokes->yield(0); };
    }

    // Returns at the next news or at `deadline`, whichever comes first.
    QCoro::Task<void> wait(Clock::time_point deadline) const
    {
        // The cast drops the fraction of a millisecond, and the extra millisecond added below
        // makes up for it: 2.7 ms left becomes 2, then 3, so the deadline has passed when the
        // timer fires. A deadline already behind gives a negative number, raised to 0, and so a
        // wait of 1 ms.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, poke());
        timer.start(std::max<milliseconds>(left, milliseconds(0)) + milliseconds(1));
        // The timer is a local of this coroutine, so it goes when the wait ends and cannot poke a
        // later one. The caller can't tell news from the deadline by the return and compares the
        // clock itself.
        const std::optional<char> news = co_await pokes_->next();
        (void)news;
    }

private:
    std::shared_ptr<async::AsyncStream<char>> pokes_;
};

// "host" or "host:port" as the address names it: where a sentence says nothing answers.
QString place(const QUrl& url)
{
    // An address without a host is shown whole, but without its name and password, since the
    // result lands in a sentence on screen. QUrl gives port -1 when the address names none, and
    // then no port is added.
    const QString host = url.host();
    if (host.isEmpty())
        return url.toString(QUrl::RemoveUserInfo);
    return url.port() < 0 ? host : host + u':' + QString::number(url.port());
}

QString seconds(milliseconds limit)
{
    // Rounds up, so that a limit is not understated: 1500 ms gives (1500 + 999) / 1000 = 2, and
    // 2000 ms stays 2. A limit of 0 would give 0 and is raised to 1.
    const qint64 whole = (limit.count() + 999) / 1000;
    return QString::number(std::max<qint64>(whole, 1));
}

bool looksLikeHTML(const QByteArray& contentType, const QByteArray& body)
{
    // The declared type decides first, and XHTML types contain the same letters. The body is
    // looked at for servers that send a page under another type: leading white space is skipped
    // and 64 bytes are enough for the opening tag.
    if (contentType.toLower().contains("html"))
        return true;
    const QByteArray start = body.trimmed().left(64).toLower();
    return start.startsWith("<!doctype html") || start.startsWith("<html") || start.startsWith("<head")
        || start.startsWith("<body");
}

// The server's own sentence from an error body: OpenAI's {"error":{"message":...}}, a bare "message" or
// "detail", or a short plain text; never an HTML page. Cut to a readable length.
std::optional<QString> serverWords(const QByteArray& contentType, const QByteArray& body)
{
    std::optional<QString> text;
    // Three outcomes: an object is searched for a message, text that does not parse is taken as a
    // plain sentence unless it looks like a page, and any other JSON, such as an array, gives
    // nothing.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject()) {
        const QJsonObject object = doc.object();
        text = StreamParser::errorBodyMessage(object);
        const QJsonValue detail = object.value(QLatin1String("detail"));
        // The error message wins: "detail" is used when errorBodyMessage() found none.
        if (!text && detail.isString())
            text = detail.toString();
    } else if (doc.isNull() && !looksLikeHTML(contentType, body)) {
        text = StreamParser::strictUtf8(body);
    }
    if (!text)
        return std::nullopt;
    // Line breaks and runs of spaces become single spaces first, so the words fit inside a
    // one-line sentence and the length limit is not spent on indentation. A body of white space
    // counts as no words.
    const QString simplified = text->simplified();
    if (simplified.isEmpty())
        return std::nullopt;
    return simplified.left(kServerWordsChars);
}

// `sentence`, then the server's own words after a colon when it gave some.
QString withWords(const QString& sentence, const std::optional<QString>& words)
{
    if (!words)
        return sentence;
    return Localizer::string(QStringLiteral("%1$@: %2$@"), { sentence, *words });
}

QString notCompatible(const QUrl& url, const QString& what)
{
    // The second argument is itself a localized clause, such as the ones from sentHTML() and
    // sentOtherJSON(), and is set in parentheses.
    return Localizer::string(
        QStringLiteral("The server at %1$@ did not answer as an OpenAI-compatible server (%2$@)"),
        { place(url), what });
}

QString sentHTML()
{
    return Localizer::string(QStringLiteral("it sent an HTML page"));
}

QString sentOtherJSON()
{
    return Localizer::string(QStringLiteral("it sent JSON of another shape"));
}

// A request that got no HTTP answer.
QString transferProblem(
    QNetworkReply::NetworkError code, const QString& errorText, const QUrl& url, milliseconds limit)
{
    // The speech test comes through here too, after translating its socket errors into these
    // codes, so both kinds of test word a dead address alike.
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
        return Localizer::string(
            QStringLiteral("No server answers at %1$@: connection refused"), { place(url) });
    case QNetworkReply::HostNotFoundError:
        return Localizer::string(
            QStringLiteral("No server answers at %1$@: the host was not found"), { place(url) });
    case QNetworkReply::TimeoutError:
    // Qt reports a request that ran into its transfer timeout as cancelled, so both codes read as
    // silence within the limit.
    case QNetworkReply::OperationCanceledError:
        return Localizer::string(QStringLiteral("No server answers at %1$@: nothing came within %2$@ s"),
            { place(url), seconds(limit) });
    case QNetworkReply::SslHandshakeFailedError:
        return Localizer::string(
            QStringLiteral("The secure connection to %1$@ failed: %2$@"), { place(url), errorText });
    case QNetworkReply::RemoteHostClosedError:
        return Localizer::string(
            QStringLiteral("The server at %1$@ closed the connection without answering"), { place(url) });
    default:
        // Codes without a sentence of their own show Qt's text, which can be in another language
        // than the rest.
        return Localizer::string(
            QStringLiteral("No server answers at %1$@: %2$@"), { place(url), errorText });
    }
}

// A refused HTTP request, other than the 404s each caller words itself.
QString statusProblem(int status, const std::optional<QString>& words, bool keyGiven, const QUrl& url)
{
    // The same refusal means two things to the user: with a key sent, the key is wrong or lacks
    // rights; with none, one has to be entered.
    if (status == 401 || status == 403) {
        const QString sentence = keyGiven
            ? Localizer::string(QStringLiteral("The server refused the key (%1$@)"), { status })
            : Localizer::string(QStringLiteral("The server wants a key (%1$@)"), { status });
        return withWords(sentence, words);
    }
    return withWords(
        Localizer::string(QStringLiteral("The server at %1$@ answered HTTP %2$@"), { place(url), status }),
        words);
}

// {base}/models, the base's own path kept.
QUrl modelsURL(const QUrl& base)
{
    // The path is read encoded and set back in a mode that understands escapes, so an escaped
    // character such as %2F stays escaped. All trailing slashes go first: "/v1//" becomes "/v1"
    // and then "/v1/models", and an empty path becomes "/models". A query in the base is kept.
    QString path = base.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/'))
        path.chop(1);
    QUrl url = base;
    url.setPath(path + QStringLiteral("/models"), QUrl::TolerantMode);
    return url;
}

QStringList modelSchemes()
{
    return { QStringLiteral("http"), QStringLiteral("https") };
}

// One streamed reply as the model test reads it.
struct AnswerProbe {
    LLMAPIKind api = LLMAPIKind::chatCompletions;
    SSELineSplitter splitter;
    SSEFramer framer;
    QByteArray head; // the first bytes of the body, to tell what a server sent that is not a stream
    // Separates an event stream that held no text from a body that was no event stream at all;
    // unansweredProblem() words the two differently.
    bool sawPayload = false;
    std::optional<QString> error; // the stream's own error
    bool token = false;
    bool ended = false; // the stream said it was done before any text

    // Reasoning models stream their thinking first: that is the model answering, too.
    static bool isThinking(const QJsonObject& object, LLMAPIKind api)
    {
        // This API names its events, so the type alone tells: "response.reasoning_text.delta"
        // passes both the prefix and the suffix test.
        if (api == LLMAPIKind::responses) {
            const QString type = object.value(QLatin1String("type")).toString();
            return type.startsWith(QLatin1String("response.reasoning"))
                && type.endsWith(QLatin1String(".delta"));
        }
        // Missing pieces need no checks: at(0) of an empty array is undefined and turns into an
        // empty object, so a chunk without choices ends as "not thinking". The two field names
        // below are the ones servers use for streamed thinking; an empty string in them doesn't
        // count.
        const QJsonObject delta = object.value(QLatin1String("choices"))
                                      .toArray()
                                      .at(0)
                                      .toObject()
                                      .value(QLatin1String("delta"))
                                      .toObject();
        for (const char* name : { "reasoning_content", "reasoning" }) {
            const QJsonValue v = delta.value(QLatin1String(name));
            if (v.isString() && !v.toString().isEmpty())
                return true;
        }
        return false;
    }

    // False once the stream has said what the test needs.
    bool act(const SSEPayload& payload)
    {
        sawPayload = true;
        // A payload that came with its JSON already parsed is not parsed a second time; the others
        // go to the parser as text.
        const StreamUpdate update = payload.object ? StreamParser::parseObject(*payload.object, api)
                                                   : StreamParser::parse(payload.text, api);
        // Thinking is looked for when the parser ignored the payload, so it cannot hide an error
        // or the end of the stream. It counts as a token because the test asks whether the model
        // answers, not what it says.
        if (update.asToken() || (update.isIgnore() && payload.object && isThinking(*payload.object, api))) {
            token = true;
            return false;
        }
        if (const auto* e = update.asError()) {
            error = e->message;
            return false;
        }
        if (update.asDone()) {
            // Text stops the reading at its first token, so an end that gets this far means a
            // stream that closed empty.
            ended = true;
            return false;
        }
        return true;
    }

    bool onLine(QByteArrayView line)
    {
        // A line usually just adds to the event being built. A payload comes out once the framer
        // has a whole event, and until then the answer is to go on.
        if (auto payload = framer.line(QString::fromUtf8(line)))
            return act(*payload);
        return true;
    }

    // False once decided.
    bool feed(const QByteArray& bytes)
    {
        // The start is kept before the bytes are split, so it is there for the diagnosis even when
        // the splitter throws over an endless line. It fills up exactly to the limit: with 4000
        // bytes held, a chunk of 500 adds 96. The splitter still gets the whole chunk.
        if (head.size() < kErrorBodyLimit)
            head += bytes.left(kErrorBodyLimit - head.size());
        const auto line = [this](QByteArrayView l) { return onLine(l); };
        return splitter.feed(bytes, line);
    }

    void finish()
    {
        // For a stream that ends without its last line break or blank line: the unfinished line is
        // flushed first, then the unfinished event. If that line already decides the test, the
        // event is left alone, so the first decision stands.
        if (const auto last = splitter.finish(); last && !onLine(*last))
            return;
        if (const auto payload = framer.end())
            act(*payload);
    }
};

// What a 2xx reply that brought no answer text was.
QString unansweredProblem(const AnswerProbe& probe, const QByteArray& contentType, const LLMConfig& config)
{
    const QUrl& url = config.baseURL;
    // The checks run from the most to the least telling. The stream's own error comes first, then
    // a stream without text, and after those the kept start of the body is examined for what the
    // server sent instead.
    if (probe.error)
        return Localizer::string(QStringLiteral("The server reported an error: %1$@"),
            { LLMEndpoint::redact(config, probe.error->simplified().left(kServerWordsChars)) });
    if (probe.ended || probe.sawPayload)
        return Localizer::string(QStringLiteral("The model \"%1$@\" sent an empty answer"), { config.model });
    if (looksLikeHTML(contentType, probe.head))
        return notCompatible(url, sentHTML());
    const QJsonDocument doc = QJsonDocument::fromJson(probe.head);
    if (doc.isObject()) {
        // Words alone are not enough: serverWords() also accepts a bare "message" or "detail",
        // which an unrelated JSON service may send. With an "error" member present it is taken as
        // a report.
        if (const auto words = serverWords(contentType, probe.head);
            words && doc.object().contains(QLatin1String("error")))
            return Localizer::string(QStringLiteral("The server reported an error: %1$@"),
                { LLMEndpoint::redact(config, *words) });
        // A top-level "choices" is a complete answer sent in one piece, from a server that ignored
        // the request to stream.
        if (doc.object().contains(QLatin1String("choices")))
            return notCompatible(url, Localizer::string(QStringLiteral("it did not stream its answer")));
        return notCompatible(url, sentOtherJSON());
    }
    if (!doc.isNull())
        return notCompatible(url, sentOtherJSON());
    return notCompatible(url, Localizer::string(QStringLiteral("it sent no server-sent events")));
}

// A speech service's socket and what it reported, for one test.
struct SpeechSocket {
    Wakeups wakeups;
    bool connected = false;
    bool disconnected = false;
    std::optional<QAbstractSocket::SocketError> error;
    QString errorText;
    std::deque<WebSocketMessage> inbox;
    // Last, so that it goes first: what it signals while it closes still finds the rest.
    QWebSocket socket;

    // The handlers record what happened and poke; all decisions are made in speechRun(), which
    // reads the flags after each wait. They capture this, so the object has to stay at its
    // address, and the socket is their context, so they are disconnected with it.
    SpeechSocket()
    {
        const auto poke = wakeups.poke();
        QObject::connect(&socket, &QWebSocket::connected, &socket, [this, poke] {
            connected = true;
            poke();
        });
        QObject::connect(&socket, &QWebSocket::disconnected, &socket, [this, poke] {
            disconnected = true;
            poke();
        });
        QObject::connect(
            &socket, async::errorSignal<QWebSocket>(), &socket, [this, poke](QAbstractSocket::SocketError e) {
                // The first error is kept together with its text, read at that moment, since one
                // failure can set off others that say less about the cause.
                if (!error) {
                    error = e;
                    errorText = socket.errorString();
                }
                poke();
            });
        QObject::connect(
            &socket, &QWebSocket::textMessageReceived, &socket, [this, poke](const QString& text) {
                // Past 256 waiting messages new ones are dropped, which bounds the memory a
                // talkative service can take. The probe is poked all the same and empties the
                // queue whenever it looks.
                if (inbox.size() < 256)
                    inbox.push_back(WebSocketMessage::makeText(text));
                poke();
            });
        QObject::connect(
            &socket, &QWebSocket::binaryMessageReceived, &socket, [this, poke](const QByteArray& data) {
                if (inbox.size() < 256)
                    inbox.push_back(WebSocketMessage::makeData(data));
                poke();
            });
    }
};

QString speechHandshakeProblem(const SpeechSocket& s, const QUrl& url, bool keyGiven, milliseconds limit)
{
    // A refused upgrade is an HTTP answer, and its status is read out of the socket's error text.
    // It is tried first because it says more than the socket's error code, which comes into play
    // when no status is found.
    if (const auto status = WebSocketConnection::upgradeStatus(s.errorText)) {
        if (*status == 401 || *status == 403)
            return keyGiven
                ? Localizer::string(QStringLiteral("The speech service refused the key (%1$@)"), { *status })
                : Localizer::string(QStringLiteral("The speech service wants a key (%1$@)"), { *status });
        if (*status == 404)
            return Localizer::string(
                QStringLiteral("The speech service at %1$@ does not know this address or model (404)"),
                { place(url) });
        // Statuses that the transcription code classes as invalid settings get their own advice,
        // so the two places share one mapping.
        if (WebSocketConnection::httpFailure(*status, false) == STTFailure::invalid())
            return Localizer::string(QStringLiteral("The speech service at %1$@ refused the settings (HTTP "
                                                    "%2$@): check the model and the language"),
                { place(url), *status });
        return Localizer::string(
            QStringLiteral("The speech service at %1$@ refused the connection (HTTP %2$@)"),
            { place(url), *status });
    }
    // The socket can close without reporting an error, and then there is no code to translate.
    if (!s.error)
        return Localizer::string(
            QStringLiteral("The speech service at %1$@ closed the connection before it opened"),
            { place(url) });
    switch (*s.error) {
    case QAbstractSocket::ConnectionRefusedError:
        return transferProblem(QNetworkReply::ConnectionRefusedError, s.errorText, url, limit);
    case QAbstractSocket::HostNotFoundError:
        return transferProblem(QNetworkReply::HostNotFoundError, s.errorText, url, limit);
    case QAbstractSocket::SocketTimeoutError:
        return transferProblem(QNetworkReply::TimeoutError, s.errorText, url, limit);
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return transferProblem(QNetworkReply::SslHandshakeFailedError, s.errorText, url, limit);
    case QAbstractSocket::RemoteHostClosedError:
        return Localizer::string(
            QStringLiteral("The speech service at %1$@ closed the connection before it opened"),
            { place(url) });
    default:
        // The unknown code has no case in transferProblem(), so the sentence carries the socket's
        // own error text.
        return transferProblem(QNetworkReply::UnknownNetworkError, s.errorText, url, limit);
    }
}

// An error a speech service reports in a message of its own (Soniox's error_code, OpenAI's "error" event,
// Deepgram's "Error"), worded for the user; nothing for any other message.
std::optional<QString> speechServiceError(const WebSocketMessage& message, bool keyGiven)
{
    // Binary messages are tried as JSON as well, as a service may send its reports in either kind.
    // Whatever does not parse to an object is no error report.
    const QJsonDocument doc = QJsonDocument::fromJson(
        message.kind == WebSocketMessage::Kind::text ? message.text.toUtf8() : message.data);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    const auto refusedKey = [keyGiven](const QString& words) {
        const QString sentence = keyGiven
            ? Localizer::string(QStringLiteral("The speech service refused the key"))
            : Localizer::string(QStringLiteral("The speech service wants a key"));
        return words.isEmpty() ? sentence : withWords(sentence, words);
    };
    const auto reported = [](const QString& words) {
        return words.isEmpty()
            ? Localizer::string(QStringLiteral("The speech service reported an error"))
            : Localizer::string(QStringLiteral("The speech service reported an error: %1$@"), { words });
    };
    // The number has to be there for this form to apply. A code of 401 or 403 is about the key;
    // 400, for instance, is reported with the service's message, or with the bare sentence when it
    // gave none.
    const QJsonValue code = object.value(QLatin1String("error_code"));
    if (code.isDouble()) {
        const QString words = object.value(QLatin1String("error_message")).toString().simplified();
        if (code.toInt() == 401 || code.toInt() == 403)
            return refusedKey(words);
        return reported(words);
    }
    const QString type = object.value(QLatin1String("type")).toString();
    // The comparison respects case, which is what separates this form from the "Error" one further
    // down; their texts sit in different members.
    if (type == QLatin1String("error")) {
        const QJsonObject error = object.value(QLatin1String("error")).toObject();
        const QString words = error.value(QLatin1String("message")).toString().simplified();
        static const QStringList keyCodes { QStringLiteral("invalid_api_key"),
            QStringLiteral("authentication_error"), QStringLiteral("permission_denied") };
        static const QStringList keyTypes { QStringLiteral("authentication_error"),
            QStringLiteral("permission_error") };
        // Either member is enough, since the key may be named as the cause in the code, in the
        // type or in both.
        if (keyCodes.contains(error.value(QLatin1String("code")).toString())
            || keyTypes.contains(error.value(QLatin1String("type")).toString()))
            return refusedKey(words);
        return reported(words);
    }
    if (type == QLatin1String("Error")) {
        QString words = object.value(QLatin1String("description")).toString().simplified();
        // The description is preferred, and the message stands in when it is missing or blank.
        if (words.isEmpty())
            words = object.value(QLatin1String("message")).toString().simplified();
        return reported(words);
    }
    return std::nullopt;
}

QString closedProblem(const QWebSocket& socket)
{
    // The number is shown with the reason when there is one: code 1011 without a reason reads
    // "code 1011", and with the reason "timeout" it reads "code 1011, timeout".
    const int code = static_cast<int>(socket.closeCode());
    const QString reason = socket.closeReason().simplified();
    const QString what = reason.isEmpty()
        ? Localizer::string(QStringLiteral("code %1$@"), { code })
        : Localizer::string(QStringLiteral("code %1$@, %2$@"), { code, reason });
    return Localizer::string(QStringLiteral("The speech service closed the connection: %1$@"), { what });
}

QString wireProblem(const STTFailure& failure, bool keyGiven)
{
    // Worded like a refusal in the handshake or in a message, so the user reads the same thing
    // whichever step finds the key wanting. Other failures bring their own sentence.
    if (failure.kind() == STTFailure::Kind::authorization)
        return keyGiven ? Localizer::string(QStringLiteral("The speech service refused the key"))
                        : Localizer::string(QStringLiteral("The speech service wants a key"));
    return failure.message();
}

QString redactedWith(const std::optional<Secret>& key, const QString& text)
{
    return key ? key->redact(text) : text;
}

// The speech test proper; every sentence it gives may still hold the key and is redacted by the caller.
QCoro::Task<ServiceProbe::Outcome> speechRun(STTConfig config, milliseconds limit)
{
    using Outcome = ServiceProbe::Outcome;
    // An empty key counts as none, which turns "refused the key" into "wants a key" in all the
    // sentences below.
    const bool keyGiven = config.apiKey && !config.apiKey->value().isEmpty();
    ProviderWire wire(config, ProviderWireTiming { limit });
    QNetworkRequest request;
    try {
        request = wire.request();
    } catch (const STTFailure& failure) {
        // Nothing has been sent yet, so an authorization failure here is about the key's own text
        // and not a server's verdict.
        if (failure.kind() == STTFailure::Kind::authorization)
            co_return Outcome { false,
                Localizer::string(QStringLiteral("The key holds a line break: enter it again")) };
        co_return Outcome { false,
            Localizer::string(QStringLiteral("This speech service cannot be tested")) };
    }
    // Taken from the finished request because the configuration's own address is optional.
    const QUrl url = request.url();
    // One deadline covers connecting, confirming the session and settling. Closing comes on top of
    // it: a limit of 10 s can take about 11 s in all.
    const Clock::time_point deadline = Clock::now() + limit;

    auto s = std::make_shared<SpeechSocket>();
    s->socket.open(request);
    while (!s->connected && !s->error && !s->disconnected) {
        // The flags are tested before the clock, so a connection that opens right at the deadline
        // still counts.
        if (Clock::now() >= deadline) {
            s->socket.abort();
            co_return Outcome { false, transferProblem(QNetworkReply::TimeoutError, {}, url, limit) };
        }
        co_await s->wakeups.wait(deadline);
    }
    // The loop also ends on an error or a close. If the socket opened before that happened, the
    // test goes on and the steps below find out why it ended.
    if (!s->connected) {
        s->socket.abort();
        co_return Outcome { false, speechHandshakeProblem(*s, url, keyGiven, limit) };
    }

    // Takes what arrived; a failure sentence when the service said it will not take the stream.
    const auto take = [s, &wire, keyGiven]() -> std::optional<QString> {
        while (!s->inbox.empty()) {
            const WebSocketMessage message = std::move(s->inbox.front());
            s->inbox.pop_front();
            // The service's own report is looked for before the wire sees the message, so its
            // words win over the more general failure the wire might throw for the same message.
            if (auto said = speechServiceError(message, keyGiven))
                return said;
            try {
                wire.receive(message);
            } catch (const STTFailure& failure) {
                return wireProblem(failure, keyGiven);
            }
        }
        return std::nullopt;
    };
    const auto send = [s](const QList<WebSocketMessage>& messages) {
        for (const WebSocketMessage& m : messages) {
            if (m.kind == WebSocketMessage::Kind::data)
                s->socket.sendBinaryMessage(m.data);
            else
                s->socket.sendTextMessage(m.text);
        }
    };

    std::optional<QString> problem;
    try {
        send(wire.start());
        // OpenAI realtime takes audio only once it has confirmed the session.
        while (
            config.provider == STTProvider::openaiRealtime && !wire.openAI().isReady() && !s->disconnected) {
            // take() is also what makes progress here: it passes the messages to the wire, and one
            // of them makes the session ready.
            if ((problem = take()))
                break;
            // Tested again before sleeping, because the confirmation may have just been taken from
            // the queue. Nothing more need come after it, and the wait would then last until the
            // deadline.
            if (wire.openAI().isReady())
                break;
            if (Clock::now() >= deadline) {
                problem = Localizer::string(
                    QStringLiteral("The speech service at %1$@ did not confirm the session within %2$@ s"),
                    { place(url), seconds(limit) });
                break;
            }
            co_await s->wakeups.wait(deadline);
        }
        // If the service closed during the wait, nothing is sent and the loop below finds the
        // reason in its last messages or in the close code.
        if (!problem && !s->disconnected) {
            // One second of silence: sampleRate samples of two zero bytes each, so a rate of 16000
            // would make 32000 bytes. It shows that the service takes audio without needing a
            // recording or a transcript.
            const AudioFrame silence { AudioSourceKind::system, PCMSampleFormat::int16,
                QByteArray(AudioFrame::sampleRate * 2, '\0'), 0 };
            send(wire.audio(silence));
            send(wire.end());
        }
    } catch (const STTFailure& failure) {
        problem = wireProblem(failure, keyGiven);
    }

    // The settling time never reaches past the deadline. With a limit of 10 s, audio sent at 2 s
    // is watched until 5 s, and audio sent at 8 s until 10 s.
    const Clock::time_point settled = std::min(deadline, Clock::now() + kSpeechSettle);
    while (!problem) {
        // Messages are read before the close is looked at. A service often explains itself and
        // then hangs up, and its words are worth more than the close code; in the same way a
        // closing summary that was received makes the close after it normal.
        problem = take();
        if (problem || wire.isFinished())
            break;
        if (s->disconnected) {
            // A close before the service's closing summary is the service giving up on the stream.
            problem = closedProblem(s->socket);
            break;
        }
        // Silence up to this point is a pass: the problem stays empty and the result is
        // "Connected".
        if (Clock::now() >= settled)
            break;
        co_await s->wakeups.wait(settled);
    }

    if (!s->disconnected) {
        // Done after a failure as well, so the service sees an orderly end. The wait is bounded
        // because a service that does not answer the close would hold the test; the abort then
        // drops the connection.
        s->socket.close(QWebSocketProtocol::CloseCodeNormal);
        const Clock::time_point closeBy = Clock::now() + kCloseGrace;
        while (!s->disconnected && Clock::now() < closeBy)
            co_await s->wakeups.wait(closeBy);
        if (!s->disconnected)
            s->socket.abort();
    }
    if (problem)
        co_return Outcome { false, *problem };
    co_return Outcome { true, Localizer::string(QStringLiteral("Connected")) };
}

} // namespace

std::optional<QString> ServiceProbe::addressProblem(const QString& text, const QStringList& schemes)
{
    QStringList prefixes;
    for (const QString& scheme : schemes)
        prefixes.append(scheme + QStringLiteral("://"));
    const QString joined = prefixes.size() <= 1
        ? prefixes.value(0)
        : Localizer::string(QStringLiteral("%1$@ or %2$@"),
            { prefixes.mid(0, prefixes.size() - 1).join(QStringLiteral(", ")), prefixes.last() });
    const bool web = schemes.isEmpty() || schemes.contains(QStringLiteral("http"))
        || schemes.contains(QStringLiteral("https"));
    const QString example = web ? QStringLiteral("http://127.0.0.1:11434/v1")
                                : schemes.first() + QStringLiteral("://127.0.0.1:8080/v1/listen");

    const QString trimmed = text.trimmed();
    // Strict parsing rejects what QUrl would otherwise repair, such as a space inside the address.
    // White space around it is forgiven by the trim, and the scheme is compared without regard to
    // case.
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The address is never repeated back: it may hold a name and password.
    if (trimmed.isEmpty() || !url.isValid() || scheme.isEmpty()
        || !std::any_of(
            schemes.begin(), schemes.end(), [&](const QString& s) { return s.toLower() == scheme; }))
        return Localizer::string(
            QStringLiteral("Enter the address with %1$@ and a host, e.g. %2$@"), { joined, example });
    // The checks go from left to right through the address, so the user is told about the first
    // part that needs mending. Here the scheme is known to be accepted and is repeated in the
    // advice.
    if (url.host().isEmpty())
        return Localizer::string(QStringLiteral("Add the host after %1$@, e.g. %2$@"),
            { scheme + QStringLiteral("://"), example });
    if (!url.userInfo().isEmpty())
        return Localizer::string(
            QStringLiteral("Leave the name and password out of the address: the key has its own field"));
    return std::nullopt;
}

QCoro::Task<ServiceProbe::ModelList> ServiceProbe::listModels(
    QUrl base, std::optional<Secret> key, milliseconds limit)
{
    if (auto problem = addressProblem(base.toString(), modelSchemes()))
        co_return ModelList { {}, problem };
    // Without a key the Authorization header is left out altogether; an empty bearer token could
    // be refused by a server that needs none.
    const bool keyGiven = key && !key->value().isEmpty();
    const QUrl url = modelsURL(base);
    QNetworkRequest request(url);
    // With cookies and the cache off, the answer depends on the address and the key as they are
    // now, not on an earlier visit.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Accept", "application/json");
    if (keyGiven)
        request.setRawHeader("Authorization", "Bearer " + key->value().toUtf8());

    std::shared_ptr<SameOriginSession> session = SameOriginSession::make(HttpSessionConfiguration { limit });
    const HttpResponse response = co_await session->send(request, "GET", {}, std::stop_token {});
    const auto redacted = [&key](const QString& text) { return redactedWith(key, text); };
    // A status of 0 means that no HTTP answer came. The transport's text may repeat parts of the
    // request, hence the redaction.
    if (response.status == 0)
        co_return ModelList { {},
            redacted(transferProblem(response.error, response.errorString, url, limit)) };
    const QByteArray contentType = response.header("Content-Type");
    // Kept apart from the other refusals because a server can work without offering a list; the
    // user can still type a name.
    if (response.status == 404)
        co_return ModelList { {},
            Localizer::string(
                QStringLiteral("The server at %1$@ offers no model list: type the model's name"),
                { place(url) }) };
    if (response.status < 200 || response.status > 299)
        co_return ModelList { {},
            redacted(
                statusProblem(response.status, serverWords(contentType, response.body), keyGiven, url)) };
    if (looksLikeHTML(contentType, response.body))
        co_return ModelList { {}, notCompatible(url, sentHTML()) };
    const QJsonDocument doc = QJsonDocument::fromJson(response.body);
    // Text that is no JSON and JSON of the wrong shape get different sentences, so the two are
    // tested apart.
    if (doc.isNull())
        co_return ModelList { {},
            notCompatible(url, Localizer::string(QStringLiteral("it sent something other than JSON"))) };
    // For a document that is an array, object() gives an empty object, so this lookup is harmless
    // before the shape is tested.
    const QJsonValue data = doc.object().value(QLatin1String("data"));
    if (!doc.isObject() || !data.isArray())
        co_return ModelList { {}, notCompatible(url, sentOtherJSON()) };
    QStringList models;
    for (const QJsonValue& entry : data.toArray()) {
        const QJsonValue id = entry.toObject().value(QLatin1String("id"));
        // The server's order is kept, while entries without a text id, empty ids and repeats are
        // passed over: "a", "", "a", "b" gives "a", "b". An empty list is a valid result and
        // brings no problem with it.
        if (id.isString() && !id.toString().isEmpty() && !models.contains(id.toString()))
            models.append(id.toString());
    }
    co_return ModelList { models, std::nullopt };
}

QCoro::Task<ServiceProbe::Outcome> ServiceProbe::testModel(LLMConfig config, milliseconds limit)
{
    if (auto problem = addressProblem(config.baseURL.toString(), modelSchemes()))
        co_return Outcome { false, *problem };
    // The user's own limit is kept when it is smaller: 8 stays 8, while 4096 or no limit becomes
    // 16.
    config.maxTokens = config.maxTokens ? std::min(*config.maxTokens, kTestMaxTokens) : kTestMaxTokens;
    const bool keyGiven = config.apiKey && !config.apiKey->value().isEmpty();
    const auto redacted = [&config](const QString& text) { return LLMEndpoint::redact(config, text); };

    std::shared_ptr<SameOriginSession> session = SameOriginSession::make();
    const OpenAICompatibleClient client(config, session);
    OpenAICompatibleClient::URLRequest request;
    try {
        request = client.makeURLRequest(AnswerRequest {}, std::nullopt, std::nullopt);
    } catch (const AnswerError&) {
        // An empty address always has a problem, so the optional can be read unchecked. It yields
        // the general advice on how to write an address.
        co_return Outcome { false, *addressProblem(QString(), modelSchemes()) };
    }
    const Prompt prompt { QStringLiteral("You check that a model server answers. Reply with one word."),
        QStringLiteral("Say OK."), {} };
    const QUrl url = request.request.url();

    Wakeups wakeups;
    // Taken before the request starts, so the time reported at the end includes connecting and
    // waiting in the server's queue.
    const Clock::time_point sent = Clock::now();
    const Clock::time_point deadline = sent + limit;
    ReplyHandle reply = session->start(request.request, "POST", client.body(prompt));
    if (!reply)
        co_return Outcome { false, transferProblem(QNetworkReply::UnknownNetworkError, {}, url, limit) };
    const auto poke = wakeups.poke();
    // Headers, body bytes and the end of the reply each wake the coroutine. The reply is the
    // context, so these connections go with it.
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), poke);
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), poke);
    QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), poke);

    const auto timedOut = [&] {
        if (reply)
            reply->abort();
        return Outcome { false, transferProblem(QNetworkReply::TimeoutError, {}, url, limit) };
    };
    // Waits for the status alone, as a streamed body may go on for long. The handle is tested
    // again after each wait because it can be empty by then.
    while (reply && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
        && !reply->isFinished()) {
        if (Clock::now() >= deadline)
            co_return timedOut();
        co_await wakeups.wait(deadline);
    }
    if (!reply)
        co_return Outcome { false, transferProblem(QNetworkReply::OperationCanceledError, {}, url, limit) };
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The reply finished without a status: the failure lies in the connection, and its error code
    // tells which one.
    if (!statusValue.isValid())
        co_return Outcome { false,
            redacted(transferProblem(reply->error(), reply->errorString(), url, limit)) };
    const int status = statusValue.toInt();
    const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();

    if (status < 200 || status > 299) {
        QByteArray body;
        // The error body is worth waiting for, but running out of time here isn't fatal: the
        // status is known, and the sentence is made with the words that arrived, or with none.
        while (reply && body.size() < kErrorBodyLimit) {
            if (reply->bytesAvailable() > 0) {
                body += reply->read(kErrorBodyLimit - body.size());
                continue;
            }
            if (reply->isFinished() || Clock::now() >= deadline)
                break;
            co_await wakeups.wait(deadline);
        }
        const std::optional<QString> words = serverWords(contentType, body);
        if (status == 404) {
            // Servers word an unknown model with the model in it (OpenAI, Ollama, vLLM); any other 404 is
            // about the address.
            if (words
                && ((!config.model.isEmpty() && words->contains(config.model, Qt::CaseInsensitive))
                    || words->contains(QLatin1String("model"), Qt::CaseInsensitive)))
                co_return Outcome { false,
                    redacted(withWords(
                        Localizer::string(QStringLiteral("The server does not know the model \"%1$@\" (404)"),
                            { config.model }),
                        words)) };
            co_return Outcome { false,
                Localizer::string(QStringLiteral("The server at %1$@ has nothing at %2$@ (404): check the "
                                                 "address, which often ends in /v1"),
                    { place(url), url.path() }) };
        }
        co_return Outcome { false, redacted(statusProblem(status, words, keyGiven, url)) };
    }
    // The body has not been read yet, so the header alone is judged. A page sent under another
    // type is recognized later, from the start that the probe keeps.
    if (looksLikeHTML(contentType, {})) {
        reply->abort();
        co_return Outcome { false, notCompatible(url, sentHTML()) };
    }

    AnswerProbe probe;
    probe.api = apiKind(config.api);
    std::optional<Clock::time_point> answered;
    try {
        for (;;) {
            if (!reply)
                co_return Outcome { false,
                    transferProblem(QNetworkReply::OperationCanceledError, {}, url, limit) };
            bool going = true;
            // What has arrived is read before the end is considered, since a short reply can be
            // complete at the first look. Reading stops once the probe has decided.
            while (going && reply->bytesAvailable() > 0)
                going = probe.feed(reply->readAll());
            if (!going || probe.token)
                break;
            if (reply->isFinished()) {
                // A connection that broke off is reported as such. After an orderly end, the probe
                // gets to use a last line or event that was never terminated.
                if (LLMEndpoint::isTransferError(reply->error()))
                    co_return Outcome { false,
                        redacted(transferProblem(reply->error(), reply->errorString(), url, limit)) };
                probe.finish();
                break;
            }
            // The deadline runs from the sending to the first text, so a model that is slow to
            // load can exceed it although the server has already answered with a good status.
            if (Clock::now() >= deadline)
                co_return timedOut();
            co_await wakeups.wait(deadline);
        }
    } catch (const SSELimitExceeded&) {
        // A line or an event past any real stream's: whatever this is, it is not an answer.
    }
    if (probe.token)
        answered = Clock::now();
    if (reply)
        reply->abort(); // the rest of the answer is not needed
    // Everything that stopped the loop without text meets here: an error in the stream, an empty
    // answer, a body of another kind or one past the splitter's limits.
    if (!answered)
        co_return Outcome { false, unansweredProblem(probe, contentType, config) };
    const qint64 ms = std::chrono::duration_cast<milliseconds>(*answered - sent).count();
    co_return Outcome { true, Localizer::string(QStringLiteral("Answered in %1$@ ms"), { ms }) };
}

QCoro::Task<ServiceProbe::Outcome> ServiceProbe::testSpeech(STTConfig config, milliseconds limit)
{
    if (config.url) {
        // An address is checked when one is set; without it, the wire's request supplies the
        // address. The web schemes are accepted next to the socket ones.
        const QStringList schemes { QStringLiteral("wss"), QStringLiteral("ws"), QStringLiteral("https"),
            QStringLiteral("http") };
        if (auto problem = addressProblem(config.url->toString(), schemes))
            co_return Outcome { false, *problem };
    }
    // Copied first, because the configuration is moved into the run and the key is needed
    // afterwards for the redaction.
    const std::optional<Secret> key = config.apiKey;
    Outcome outcome = co_await speechRun(std::move(config), limit);
    // One place redacts whatever speechRun() returns, so a sentence added there is covered without
    // further care.
    outcome.sentence = redactedWith(key, outcome.sentence);
    co_return outcome;
}

} // namespace tessary
