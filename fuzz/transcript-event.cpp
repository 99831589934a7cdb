// The transcript event form on any JSON text (an object, or every element of an array). An event read
// is written back and reads as the same event; a record that is not an event gives nothing.
#include "FuzzCheck.h"

#include "Core/TranscriptEvent.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

using namespace tessary;

namespace {

void check(const QJsonValue& value)
{
    const auto event = TranscriptEvent::fromJson(value);
    if (!event)
        return;
    TESSARY_FUZZ_CHECK(std::isfinite(event->startTime) && std::isfinite(event->endTime), "a time not finite");
    const QJsonObject written = event->toJson();
    const auto again = TranscriptEvent::fromJson(written);
    TESSARY_FUZZ_CHECK(again.has_value(), "a written event does not read back");
    TESSARY_FUZZ_CHECK(*again == *event, "the event changed on its way back");
    // Through text as well, as the store keeps it.
    const QByteArray text = QJsonDocument(written).toJson(QJsonDocument::Compact);
    const auto fromText = TranscriptEvent::fromJson(QJsonDocument::fromJson(text).object());
    TESSARY_FUZZ_CHECK(fromText == event, "the event changed through its JSON text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isObject()) {
        check(doc.object());
    } else if (doc.isArray()) {
        for (const QJsonValue& element : doc.array())
            check(element);
    }
    return 0;
}
