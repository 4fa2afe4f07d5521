// Opening channel answers (and, on the server side, requests) must refuse anything forged, unsealed outside the
// accepted refusals, or malformed inside the seal with a CryptoError, and never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <sodium.h>

#include "crypto/channel.h"

using namespace zelvon;

namespace {

// One request sealed with fixed randomness, whose context opens the answers below.
struct Fixture {
    BoxKeyPair server = BoxKeyPair::fromPrivate(Bytes(32, 0x55));
    SignKeyPair device = SignKeyPair::fromSeed(Bytes(32, 0x44));
    SealedRequest request;
    Bytes requestKey; // derived here as a server would, to seal arbitrary request plaintexts
    std::string requestTranscript;

    Fixture()
        : request(detail::encryptRequest(fixedDraws(), ServerKey(server.bytes()),
                                         {.method = "POST", .target = "/api/v1/vault/items", .timestamp = 1})) {
        const ChannelId id = parseChannelId(*findHeader(request.headers, kChannelHeader));
        requestTranscript =
            channelTranscript(id.ephemeralPublicKey, id.kid, "POST", "/api/v1/vault/items", server.bytes());
        Bytes shared(32);
        if (crypto_scalarmult(shared.data(), server.privateKey().data(), id.ephemeralPublicKey.data()) != 0)
            std::abort();
        const std::string message = "request\n" + requestTranscript;
        requestKey.resize(32);
        crypto_generichash(requestKey.data(), 32, asBytes(message).data(), message.size(), shared.data(), 32);
    }

    static detail::RandomSource fixedDraws() {
        return [](std::size_t n) { return Bytes(n, n == 32 ? 0x66 : n == 16 ? 0x77 : 0x88); };
    }

    static const Fixture& instance() {
        static const Fixture f;
        return f;
    }
};

Bytes sealWith(ByteView key, ByteView plaintext, const std::string& ad) {
    Bytes out(24 + plaintext.size() + 16, 0x99);
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, nullptr, plaintext.data(), plaintext.size(),
                                               asBytes(ad).data(), ad.size(), nullptr, out.data(), key.data());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!loadSodiumNow())
        std::abort();
    Fixture::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const Fixture& f = Fixture::instance();
    const ChannelContext& context = f.request.context;
    const std::uint8_t mode = data[0];
    const ByteView rest(data + 1, size - 1);
    static const int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 429, 500, 503, 302, 100, 599};
    try {
        switch (mode % 6) {
        case 0: { // a sealed answer as it arrives
            const ChannelResponse r = decryptResponse(context, rest, kChannelContentType, 200);
            if (!r.sealed)
                std::abort();
            break;
        }
        case 1: { // a plain answer: only the channel's refusals pass
            const int status = kStatuses[rest[0] % std::size(kStatuses)];
            const std::string_view type = rest[0] & 0x80 ? kChannelContentType : std::string_view("application/json");
            const ChannelResponse r = decryptResponse(context, rest.subspan(1), type, status);
            if (r.sealed || r.status < 400)
                std::abort();
            break;
        }
        case 2: { // any plaintext inside a valid seal: the head is checked
            const Bytes sealed = sealWith(context.responseKey.bytes(), rest, "response\n" + context.transcript);
            const ChannelResponse r = decryptResponse(context, sealed, kChannelContentType, 200);
            if (!r.sealed)
                std::abort();
            break;
        }
        case 3: { // the server side: any plaintext inside a valid request seal
            const Bytes sealed = sealWith(f.requestKey, rest, "request\n" + f.requestTranscript);
            const OpenedRequest opened = openRequest(f.server, "POST", "/api/v1/vault/items",
                                                     *findHeader(f.request.headers, kChannelHeader), sealed);
            (void)verifyRequestSignature(opened, f.device);
            break;
        }
        case 4: { // the server side: a channel id and sealed bytes as they arrive
            const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
            const std::size_t split = text.find('\n');
            const std::string_view channelId = text.substr(0, split);
            const ByteView sealed = split == std::string_view::npos ? ByteView() : rest.subspan(split + 1);
            (void)openRequest(f.server, "GET", "/api/v1/x", channelId, sealed);
            break;
        }
        default: { // server keys as pinned texts
            const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
            const ServerKey key = ServerKey::parse(text);
            if (ServerKey::parse(key.toString()).kid() != key.kid())
                std::abort();
            break;
        }
        }
    } catch (const CryptoError&) {
    }
    return 0;
}
