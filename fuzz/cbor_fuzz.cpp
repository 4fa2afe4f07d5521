// The CBOR decoder must refuse or accept every input without crashing, and what it accepts must survive a round
// trip through the encoder.
#include <cstdint>
#include <cstdlib>

#include "core/passkeys/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zelvon::ByteView bytes(data, size);
    std::size_t offset = 0;
    // Read items one after another, as a caller that decodes at an offset does.
    while (offset < size) {
        zelvon::CborDecoded decoded;
        try {
            decoded = zelvon::cborDecode(bytes, offset);
        } catch (const zelvon::CborFormatError&) {
            return 0;
        }
        if (decoded.next <= offset || decoded.next > size)
            std::abort(); // every item takes at least one byte and ends inside the buffer
        const zelvon::Bytes encoded = zelvon::cborEncode(decoded.value);
        if (encoded.size() > decoded.next - offset)
            std::abort(); // heads are written in their shortest form, repeated keys merged
        const zelvon::CborDecoded again = zelvon::cborDecode(encoded);
        if (again.next != encoded.size() || !(again.value == decoded.value))
            std::abort();
        offset = decoded.next;
    }
    return 0;
}
