// A stored event payload's text, as the database gives it back. It decodes to a payload or fails with
// JSONCodingError or PersistenceError; a payload decoded is stored again with its secrets masked, and
// from then on storing and reading it changes nothing.
#include "FuzzCheck.h"

#include "Persistence/JSONCodingError.h"
#include "Persistence/PersistenceError.h"
#include "Persistence/SecretScrubber.h"
#include "Persistence/StoredPayload.h"

#include <QJsonDocument>

#include <optional>

using namespace tessary;

namespace {

const SecretScrubber& scrubber()
{
    static const SecretScrubber s(
        { QStringLiteral("sk-proj-a1b2c3d4e5f6"), QStringLiteral("hunter2-hunter2") });
    return s;
}

std::optional<SessionEvent::Payload> decoded(const QString& text)
{
    try {
        return StoredPayload::decode(text);
    } catch (const JSONCodingError&) {
    } catch (const PersistenceError& e) {
        TESSARY_FUZZ_CHECK(
            e.kind == PersistenceError::Kind::corruptRecord, "a decoding error other than a corrupt record");
    }
    return std::nullopt;
}

// The text the store masks: the spoken, asked, answered or shown words (ids and speaker labels are not).
QString freeText(const SessionEvent::Payload& p)
{
    if (const auto* t = p.asTranscript())
        return t->event.text;
    if (const auto* q = p.asQuestion())
        return q->text;
    if (const auto* a = p.asAnswer())
        return a->text;
    return p.asError()->message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto payload = decoded(text);
    if (!payload)
        return 0;

    const QString stored = StoredPayload::encoded(*payload, scrubber());
    const auto again = decoded(stored);
    TESSARY_FUZZ_CHECK(again.has_value(), "a stored payload does not decode");
    for (const QString& secret : scrubber().knownSecrets())
        TESSARY_FUZZ_CHECK(!freeText(*again).contains(secret), "a known secret stored in the clear");
    TESSARY_FUZZ_CHECK(*again == StoredPayload(*payload, scrubber()).payload(), "the stored payload changed");

    const QString storedAgain = StoredPayload::encoded(*again, scrubber());
    TESSARY_FUZZ_CHECK(storedAgain == stored, "storing a stored payload again changed its text");
    TESSARY_FUZZ_CHECK(decoded(storedAgain) == again, "a stored payload read twice differs");
    return 0;
}
