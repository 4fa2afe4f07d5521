// Strict base64url and UTF-8 decoding must refuse or round-trip every input, never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const zelvon::Bytes decoded = zelvon::fromBase64Url(text);
        if (zelvon::toBase64Url(decoded) != text)
            std::abort(); // accepted text must be canonical
    } catch (const zelvon::CryptoError&) {
    }
    const zelvon::ByteView bytes(data, size);
    if (zelvon::isValidUtf8(bytes)) {
        const QString decoded = zelvon::utf8QString(bytes);
        if (zelvon::utf8Bytes(decoded) != zelvon::Bytes(data, data + size))
            std::abort(); // strict UTF-8 survives a round trip through QString
    }
    return 0;
}
