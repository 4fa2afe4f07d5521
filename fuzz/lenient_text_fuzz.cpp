// The forgiving text readers over any bytes: lenient UTF-8 gives at most one code unit per byte and leaves valid
// UTF-8 unchanged; padded or unpadded base64url decodes or fails with CryptoError, and what decodes round-trips.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/importers/import_record.h"
#include "core/importers/text_decoding.h"
#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"

using namespace zelvon;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const QString lenient = decodeUtf8Lenient(bytes);
    check(lenient.size() <= static_cast<qsizetype>(size));
    // A leading byte-order mark is text to the lenient reader; the strict one drops it.
    const bool markFirst = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
    if (isValidUtf8(bytes) && !markFirst)
        check(lenient == utf8QString(bytes));
    try {
        const QString text = decodeText(bytes);
        check(text.size() <= static_cast<qsizetype>(size));
    } catch (const ImportFormatException&) {
    }
    check(sniffText(bytes).size() <= 4096);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Bytes decoded = fromB64url(text);
        check(fromB64url(toBase64Url(decoded)) == decoded);
    } catch (const CryptoError&) {
    }
    return 0;
}
