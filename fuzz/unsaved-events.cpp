// One line of the file of events kept at quit, as the next start reads it. It parses to an entry or to
// nothing; an entry's payload loads as its kind, and the line the store would write for it parses back to
// the same entry, again and again.
#include "FuzzCheck.h"

#include "Persistence/StoredPayload.h"
#include "Persistence/UnsavedEventsFile.h"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto entry = UnsavedEventsFile::parse(text);
    if (!entry)
        return 0;
    TESSARY_FUZZ_CHECK(!entry->id.isNull() && !entry->sessionID.isNull(), "an entry without its ids");
    TESSARY_FUZZ_CHECK(
        entry->timestamp.isValid() && entry->sessionStartedAt.isValid(), "an entry without dates");
    TESSARY_FUZZ_CHECK(!entry->position || *entry->position >= 0, "an entry at a negative place");
    TESSARY_FUZZ_CHECK(storedKind(StoredPayload::decode(entry->payload)) == entry->kind,
        "an entry whose payload does not load as its kind");

    const QByteArray line = UnsavedEventsFile::line(*entry);
    TESSARY_FUZZ_CHECK(line.endsWith('\n') && line.count('\n') == 1, "a written entry is not one line");
    const auto again = UnsavedEventsFile::parse(line.chopped(1));
    TESSARY_FUZZ_CHECK(again.has_value(), "a written entry does not parse");
    TESSARY_FUZZ_CHECK(*again == *entry, "a written entry parses to another");
    TESSARY_FUZZ_CHECK(UnsavedEventsFile::line(*again) == line, "writing a parsed entry again changed it");
    return 0;
}
