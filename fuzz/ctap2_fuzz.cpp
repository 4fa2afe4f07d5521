// CTAP2 request reading must refuse or accept every input without crashing: each refusal is a status byte, and
// what is accepted keeps the limits the authenticator relies on.
#include <cstdint>
#include <cstdlib>

#include "core/passkeys/ctap2_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const zelvon::ByteView request(data, size);
    try {
        const zelvon::CborMap params = zelvon::ctap2Parameters(request);
        if (request[0] == zelvon::ctap2Command::makeCredential) {
            const zelvon::Ctap2MakeCredential read = zelvon::readMakeCredential(params);
            if (read.clientDataHash.size() != 32)
                std::abort();
            if (!read.selectionOnly && (read.userId.empty() || read.userId.size() > 64 || read.rpId.isEmpty()))
                std::abort();
        } else if (request[0] == zelvon::ctap2Command::getAssertion) {
            const zelvon::Ctap2GetAssertion read = zelvon::readGetAssertion(params);
            if (read.clientDataHash.size() != 32)
                std::abort();
            if (!read.selectionOnly && read.rpId.isEmpty())
                std::abort();
        }
    } catch (const zelvon::Ctap2Failure& refusal) {
        if (refusal.status() == zelvon::ctap2Status::ok)
            std::abort();
    }
    return 0;
}
