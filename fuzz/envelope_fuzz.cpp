// Envelope parsing and opening must refuse every malformed or forged text with a CryptoError, never crash, and
// never hand back a partial result; whatever is sealed opens again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_parse.h"
#include "crypto/envelope.h"

using namespace zelvon;

namespace {

struct Keys {
    Bytes symmetric;
    BoxKeyPair box;
    PublicKey verifier;
    std::vector<EnvelopeContext> contexts;
};

Keys makeKeys() {
    Bytes symmetric(32);
    for (int i = 0; i < 32; ++i)
        symmetric[i] = static_cast<std::uint8_t>(i);
    return Keys{symmetric,
                BoxKeyPair::fromPrivate(Bytes(32, 0x22)),
                PublicKey(SignKeyPair::fromSeed(Bytes(32, 0x33)).bytes()),
                {{},
                 {{"item", "item-42"}},
                 {{"ikv", 2}, {"item", "item-42"}, {"user", "u7"}},
                 {{"export", "zelvon-export-1"}}}};
}

const Keys& keys() {
    static const Keys k = makeKeys();
    return k;
}

// Opens with the fixed keys under one of a few contexts (chosen by the caller, to keep each run short).
void tryOpen(const ParsedEnvelope& parsed, std::size_t choice) {
    const EnvelopeHeader& h = parsed.header();
    const EnvelopeContext& context = keys().contexts[choice % keys().contexts.size()];
    try {
        Bytes plaintext;
        if (h.alg() == kAlgX25519Seal) {
            BoxOpenOptions options{.keyVersion = h.keyVersion()};
            if (h.signer())
                options.verifier = keys().verifier;
            plaintext = boxOpen(parsed, context, keys().box, h.purpose(), options);
        } else if (h.alg() == kAlgArgon2idXc20p) {
            const KdfParams params = kdfOf(parsed);
            if (params.ops > 2 || params.mem > 65536)
                return; // derivations at real costs are proven elsewhere; keep each run short
            Bytes key = deriveKey(asBytes(std::string_view("correct horse")), params);
            WipeOnExit wipeKey{&key};
            plaintext =
                aeadOpen(parsed, context, key, h.keyId(), h.purpose(), {.alg = h.alg(), .keyVersion = h.keyVersion()});
        } else {
            plaintext = aeadOpen(parsed, context, keys().symmetric, h.keyId(), h.purpose(),
                                 {.alg = h.alg(), .keyVersion = h.keyVersion()});
        }
        wipe(plaintext);
    } catch (const CryptoError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!loadSodiumNow())
        std::abort();
    keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const ParsedEnvelope parsed = parseEnvelope(text);
        // What parses is what was received: the segments are kept as they came.
        if (text.substr(5, parsed.headerText().size()) != parsed.headerText())
            std::abort();
        if (text.find(parsed.ciphertextText(), 5 + parsed.headerText().size()) == std::string_view::npos)
            std::abort();
        tryOpen(parsed, size);
    } catch (const CryptoError&) {
    }

    // The same bytes as JSON: only a string is an envelope.
    const Json value = parseJson(text);
    if (!value.is_discarded()) {
        try {
            tryOpen(parseEnvelope(value), size + 1);
        } catch (const CryptoError&) {
        }
    }

    // Anything sealed opens unchanged (checked on a share of the inputs: sealing costs more than parsing).
    if (size <= 4096 && size % 8 == 0) {
        const ByteView plaintext(data, size);
        const EnvelopeContext context{{"item", "fuzz"}, {"ikv", static_cast<std::int64_t>(size)}};
        const std::string aead =
            aeadSeal(context, keys().symmetric, "k", plaintext, purposes::itemPayload, {.keyVersion = 1});
        if (aeadOpen(parseEnvelope(aead), context, keys().symmetric, "k", purposes::itemPayload, {.keyVersion = 1}) !=
            Bytes(data, data + size))
            std::abort();
        const std::string box = boxSeal(context, plaintext, purposes::itemKeyGrant, keys().box);
        if (boxOpen(parseEnvelope(box), context, keys().box, purposes::itemKeyGrant) != Bytes(data, data + size))
            std::abort();
    }
    return 0;
}
