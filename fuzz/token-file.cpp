// The token file's bytes (and the legacy item's, which is read the same way). A file either gives a
// token pair or nothing; a pair written back gives the same bytes and the same pair again.
#include "FuzzCheck.h"

#include "Account/FileTokenStore.h"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto tokens = FileTokenStore::decode(bytes);
    if (!tokens)
        return 0;
    TESSARY_FUZZ_CHECK(
        tokens->accessExpiresAt.isValid() && tokens->refreshExpiresAt.isValid(), "invalid date read");

    const QByteArray written = FileTokenStore::encode(*tokens);
    const auto again = FileTokenStore::decode(written);
    TESSARY_FUZZ_CHECK(again.has_value(), "a written token file does not read back");
    TESSARY_FUZZ_CHECK(*again == *tokens, "the token pair changed on its way through the file");
    TESSARY_FUZZ_CHECK(
        FileTokenStore::encode(*again) == written, "writing the same pair twice gave other bytes");
    return 0;
}
