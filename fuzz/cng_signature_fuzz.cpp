// The operating system's key blobs and signatures reach the runner's signature check as they come: every blob is
// read or refused with a CngBlobError, and every check answers, never crashes. The input is a key blob, then a
// signature: its first two bytes give the blob's length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <variant>

#include "base/cng_key_blob.h"
#include "platform/cng_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const zelvon::ByteView input(data + 2, size - 2);
    const std::size_t blobLength = std::min<std::size_t>(input.size(), std::size_t(data[0]) << 8 | data[1]);
    const zelvon::ByteView blob = input.first(blobLength);
    const zelvon::ByteView signature = input.subspan(blobLength);
    try {
        const zelvon::CngPublicKey key = zelvon::readCngPublicKeyBlob(blob);
        if (const auto* ec = std::get_if<zelvon::CngEcPublicKey>(&key)) {
            const std::size_t length = zelvon::cngCurveKeyLength(ec->curve);
            if (ec->x.size() != length || ec->y.size() != length || blob.size() != 8 + 2 * length)
                std::abort(); // an elliptic-curve key is read from a blob of exactly its size
        }
    } catch (const zelvon::CngBlobError&) {
    }
    const zelvon::CngSha256Digest digest{};
    (void)zelvon::cngVerifySignature(blob, digest, signature, std::nullopt);
    (void)zelvon::cngVerifySignature(blob, digest, signature, zelvon::CngPssSha256{32});
    return 0;
}
