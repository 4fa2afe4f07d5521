// Reading what a server answers outside the sealed payloads: the refusal of any status, sealed or plain, pinned or
// not, must map to an ApiException with a sentence; a /server-key answer must give keys or nothing. Never a crash.
#include <cstdint>
#include <cstdlib>

#include "core/https/http_zelvon_api.h"
#include "crypto/sodium.h"

using namespace zelvon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = loadSodiumNow();
    if (!loaded)
        std::abort();
    if (size < 2)
        return 0;
    const bool sealed = (data[0] & 1) != 0;
    const bool pinned = (data[0] & 2) != 0;
    const int status = 100 + data[1] % 500;
    const ByteView body(data + 2, size - 2);

    const Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    const MappedRefusal mapped = mapRefusal(sealed, status, value.is_discarded() ? Json() : value, pinned);
    if (mapped.exception.message().isEmpty() || !mapped.exception.details().is_object())
        std::abort();
    if (mapped.minimumBuild && *mapped.minimumBuild <= 0)
        std::abort();

    if (const auto keys = readServerKeys(200, body))
        for (const ServerKey& key : *keys)
            if (key.key().size() != 32)
                std::abort();
    return 0;
}
