// Speech-to-text messages of every provider through the connection's protocol state as one conversation,
// with audio and the end of input between them, which drives the realtime provider's matching of its items
// to the committed turns. For the backend's proxy, the session id and the token the backend handed out go
// into the connection request first.
//
// Input: a first byte picks the provider (bits 0-1) and, for the realtime one, the whisper model (bit 3);
// the rest is lines (the proxy's take the session id and the token from the first two):
//   "#a" + letters  audio: 'v' 100 ms of speech, 's' 100 ms of silence, 'S' 550 ms of silence (which
//                   commits a realtime turn), any other letter 10 ms of speech; 1.5 s in all, as the audio
//                   is only the scaffolding of the messages
//   "#e"            the end of input
//   "#o"            a message of a kind the wires do not know
//   "!" + bytes     a data message
//   anything else   a text message
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "TranscriptChecks.h"

#include "Transcription/ProviderWire.h"
#include "Transcription/STTFailure.h"
#include "Transcription/StreamingTranscriber.h"

#include <QList>
#include <QUrlQuery>
#include <QtEndian>

using namespace tessary;
using tessary::fuzz::configFor;
using tessary::fuzz::EventChecks;
using tessary::fuzz::Route;

namespace {

// The audio of `letters`, as much as `budget` (samples) allows; the budget shrinks by what was made.
QByteArray samples(QByteArrayView letters, qsizetype& budget)
{
    QByteArray out;
    for (const char letter : letters) {
        const int count = letter == 'v' || letter == 's' ? 1600 : letter == 'S' ? 8800 : 160;
        if (count > budget)
            break;
        budget -= count;
        const qint16 level = letter == 's' || letter == 'S' ? 0 : 8000;
        for (int i = 0; i < count; ++i) {
            uchar bytes[2];
            qToLittleEndian<qint16>(i % 2 ? level : qint16(-level), bytes);
            out.append(reinterpret_cast<const char*>(bytes), 2);
        }
    }
    return out;
}

// The backend proxy's request: the session id and the token come from the backend.
void backendRequest(const STTConfig& base, const QString& sessionID, const QString& token)
{
    STTConfig config = base;
    config.apiKey = Secret(token);
    config.url = StreamingTranscriber::url(*base.url, sessionID);
    TESSARY_FUZZ_CHECK(config.url->host() == base.url->host() && config.url->path() == base.url->path(),
        "the session id moved the proxy's address");
    QNetworkRequest request;
    try {
        request = ProviderWire(config).request();
    } catch (const STTFailure&) {
        return;
    }
    const QUrl url = request.url();
    TESSARY_FUZZ_CHECK(url.scheme() == QLatin1String("wss") && url.host() == base.url->host()
            && url.path() == base.url->path(),
        "the request left the proxy's address");
    const QStringList ids
        = QUrlQuery(url).allQueryItemValues(QStringLiteral("session_id"), QUrl::FullyDecoded);
    TESSARY_FUZZ_CHECK(ids == QStringList { sessionID }, "the request does not carry the one session id");
    const QByteArray authorization = request.rawHeader("Authorization");
    TESSARY_FUZZ_CHECK(!authorization.contains('\r') && !authorization.contains('\n'),
        "a line break in the Authorization header");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::FuzzInput input(data, size);
    const uint8_t head = input.byte();
    const Route route = static_cast<Route>(head & 3);
    const bool whisper = head & 8;
    const STTConfig config = configFor(route, whisper);
    QList<QByteArray> lines = input.rest().split('\n');

    if (route == Route::backend) {
        const QString sessionID = lines.isEmpty() ? QString() : QString::fromUtf8(lines.takeFirst());
        const QString token = lines.isEmpty() ? QString() : QString::fromUtf8(lines.takeFirst());
        backendRequest(config, sessionID, token);
    }

    const bool realtime = config.provider == STTProvider::openaiRealtime;
    ProviderWire wire(config);
    EventChecks checks(realtime);
    qsizetype budget = 24000;
    try {
        // Events need a source: the audio that starts every connection.
        AudioFrame opening;
        opening.samples = samples("x", budget);
        checks.audio(opening.samples.size());
        wire.audio(opening);
    } catch (const STTFailure&) {
        TESSARY_FUZZ_CHECK(false, "plain audio refused");
    }
    bool finished = false;
    try {
        for (const QByteArray& line : lines) {
            if (line.startsWith("#a")) {
                if (wire.isEnding())
                    continue; // no audio after the end of input
                AudioFrame frame;
                frame.samples = samples(QByteArrayView(line).sliced(2), budget);
                checks.audio(frame.samples.size());
                wire.audio(frame);
                continue;
            }
            if (line == "#e") {
                wire.end();
                finished = finished || wire.isFinished();
                continue;
            }
            WebSocketMessage message;
            if (line == "#o")
                message.kind = WebSocketMessage::Kind::other;
            else if (line.startsWith('!'))
                message = WebSocketMessage::makeData(line.sliced(1));
            else
                message = WebSocketMessage::makeText(QString::fromUtf8(line));
            const ProviderWire::Received received = wire.receive(message);
            checks.events(received.events);
            TESSARY_FUZZ_CHECK(received.finished == wire.isFinished(), "finished told two ways");
            TESSARY_FUZZ_CHECK(!finished || received.finished, "a finished stream became unfinished");
            finished = received.finished;
        }
    } catch (const STTFailure&) {
        // The connection fails; what was delivered before stands.
    }
    return 0;
}
