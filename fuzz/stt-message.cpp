// One speech-to-text message of any provider, on a fresh connection that has sent 10 ms of speech, and
// ended its input first when the input asks for it (which commits the realtime provider's turn).
//
// Input: a first byte picks the provider (bits 0-1), a data message instead of a text one (bit 2), the end
// of input before the message (bit 3) and the whisper model of the realtime provider (bit 5); the rest is
// the message.
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "TranscriptChecks.h"

#include "Transcription/ProviderWire.h"
#include "Transcription/STTFailure.h"

#include <QtEndian>

using namespace tessary;

namespace {

QByteArray tone(int samples, qint16 level)
{
    QByteArray out;
    for (int i = 0; i < samples; ++i) {
        uchar bytes[2];
        qToLittleEndian<qint16>(i % 2 ? level : qint16(-level), bytes);
        out.append(reinterpret_cast<const char*>(bytes), 2);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::FuzzInput input(data, size);
    const uint8_t head = input.byte();
    const STTConfig config = fuzz::configFor(static_cast<fuzz::Route>(head & 3), head & 32);
    const QByteArray bytes = input.rest();
    const WebSocketMessage message = (head & 4) ? WebSocketMessage::makeData(bytes)
                                                : WebSocketMessage::makeText(QString::fromUtf8(bytes));

    static const QByteArray speech = tone(160, 8000);
    ProviderWire wire(config);
    fuzz::EventChecks checks(config.provider == STTProvider::openaiRealtime);
    try {
        AudioFrame frame;
        frame.samples = speech;
        wire.audio(frame);
        checks.audio(frame.samples.size());
        if (head & 8)
            wire.end();
    } catch (const STTFailure&) {
        TESSARY_FUZZ_CHECK(false, "plain audio refused");
    }

    try {
        const ProviderWire::Received received = wire.receive(message);
        checks.events(received.events);
        TESSARY_FUZZ_CHECK(received.finished == wire.isFinished(), "finished told two ways");
        for (const TranscriptEvent& event : received.events)
            TESSARY_FUZZ_CHECK(
                event.source == AudioSourceKind::system, "an event of a source that sent nothing");
    } catch (const STTFailure&) {
    }
    return 0;
}
