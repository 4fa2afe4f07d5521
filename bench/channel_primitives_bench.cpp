// The device channel with a 64 KiB body, each step beside the primitives it is built from, in the same run
// (bench/support/raw_ratio.h): X25519, the keyed BLAKE2b of the key derivation, SHA-256 of the body, Ed25519 and
// XChaCha20-Poly1305. Each raw side writes its results into buffers of its own. x_raw is the figure to read.
#include <benchmark/benchmark.h>

#include <cstring>

#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/channel.h"
#include "support/raw_ratio.h"

using namespace zelvon;

namespace {

constexpr std::size_t kChannelBodyBytes = 64 * 1024;

struct ChannelSetup {
    BoxKeyPair server = BoxKeyPair::fromPrivate(randomBytes(32));
    ServerKey serverKey = ServerKey(server.bytes());
    SignKeyPair device = SignKeyPair::fromSeed(randomBytes(32));
    Bytes body = randomBytes(kChannelBodyBytes);
    // A JSON answer of plain ASCII, as the server sends lists of items.
    std::string answer = [] {
        std::string text = "[";
        while (text.size() < kChannelBodyBytes - 64)
            text += R"({"id":"item-100042","encrypted_metadata":"znv1.eyJ2IjoxLCJhbGciOiJ4YzIwcCJ9.AAAA"},)";
        text += "{}]";
        return text;
    }();

    SealedRequest seal() const {
        return encryptRequest(serverKey, {.method = "POST",
                                          .target = "/api/v1/vault/items?page=1",
                                          .body = body,
                                          .timestamp = 1700000000,
                                          .token = "session-token",
                                          .appLabel = "linux/100",
                                          .deviceId = "device-1",
                                          .signingKey = device});
    }
};

// The raw AEAD over so many bytes: a key, a nonce, associated data of the channel's size and a ciphertext.
struct RawAead {
    Bytes key = randomBytes(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    Bytes nonce = randomBytes(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    std::string ad = std::string(160, 't');
    Bytes plaintext;
    Bytes ciphertext;

    explicit RawAead(std::size_t size)
        : plaintext(randomBytes(size))
        , ciphertext(size + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
        crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), nullptr, plaintext.data(), plaintext.size(),
                                                   adBytes(), ad.size(), nullptr, nonce.data(), key.data());
    }
    const std::uint8_t* adBytes() const { return reinterpret_cast<const std::uint8_t*>(ad.data()); }

    void encrypt() const {
        Bytes out(ciphertext.size());
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), adBytes(),
                                                   ad.size(), nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(out.data());
    }
    void decrypt() const {
        Bytes out(plaintext.size());
        const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                                  ciphertext.size(), adBytes(), ad.size(), nonce.data(),
                                                                  key.data());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.data());
    }
};

// X25519 with a fresh key (as the device does) or with a fixed one (as the server does), then the two keyed
// BLAKE2b derivations of the channel keys.
void rawKeyAgreement(const BoxKeyPair& server, bool freshKey) {
    std::uint8_t secret[32], publicKey[32], shared[32], keys[2][32];
    randombytes_buf(secret, sizeof secret);
    if (freshKey)
        crypto_scalarmult_base(publicKey, secret);
    else
        std::memcpy(publicKey, server.bytes().data(), sizeof publicKey);
    benchmark::DoNotOptimize(crypto_scalarmult(shared, secret, server.bytes().data()));
    const std::string transcript(200, 'x');
    for (auto& key : keys)
        crypto_generichash(key, sizeof key, reinterpret_cast<const std::uint8_t*>(transcript.data()), transcript.size(),
                           shared, sizeof shared);
    benchmark::DoNotOptimize(keys);
    sodium_memzero(secret, sizeof secret);
    sodium_memzero(shared, sizeof shared);
}

void rawSha256(ByteView data) {
    std::uint8_t hash[32];
    unsigned int length = 0;
    benchmark::DoNotOptimize(EVP_Digest(data.data(), data.size(), hash, &length, EVP_sha256(), nullptr));
    benchmark::DoNotOptimize(hash);
}

void rawSign(const SignKeyPair& key, std::size_t length) {
    const std::string message(length, 'm');
    std::uint8_t signature[crypto_sign_BYTES];
    withKey(key.secret(), [&](ByteView secretKey) {
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                             secretKey.data());
    });
    benchmark::DoNotOptimize(signature);
}

// The device seals and signs a request: X25519 with a fresh key, BLAKE2b, SHA-256 of the body, Ed25519, AEAD.
void BM_ChannelSealRequest64KiB(benchmark::State& state) {
    const ChannelSetup channel;
    const RawAead aead(kChannelBodyBytes + 300);
    bench::runAgainstRaw(
        state, [&] { benchmark::DoNotOptimize(channel.seal()); },
        [&] {
            rawKeyAgreement(channel.server, true);
            rawSha256(channel.body);
            rawSign(channel.device, 300);
            aead.encrypt();
        });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChannelBodyBytes));
}
BENCHMARK(BM_ChannelSealRequest64KiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The server opens the request: X25519 with its own key, BLAKE2b, AEAD.
void BM_ChannelOpenRequest64KiB(benchmark::State& state) {
    const ChannelSetup channel;
    const SealedRequest sealed = channel.seal();
    const std::string& channelId = *findHeader(sealed.headers, kChannelHeader);
    const RawAead aead(kChannelBodyBytes + 300);
    bench::runAgainstRaw(
        state,
        [&] {
            benchmark::DoNotOptimize(
                openRequest(channel.server, "POST", "/api/v1/vault/items", channelId, *sealed.body));
        },
        [&] {
            rawKeyAgreement(channel.server, false);
            aead.decrypt();
        });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChannelBodyBytes));
}
BENCHMARK(BM_ChannelOpenRequest64KiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The server checks the device's signature: SHA-256 of the body and Ed25519.
void BM_ChannelVerifyRequestSignature64KiB(benchmark::State& state) {
    const ChannelSetup channel;
    const SealedRequest sealed = channel.seal();
    const OpenedRequest opened = openRequest(channel.server, "POST", "/api/v1/vault/items",
                                             *findHeader(sealed.headers, kChannelHeader), *sealed.body);
    const std::string message(300, 'm');
    std::uint8_t signature[crypto_sign_BYTES];
    withKey(channel.device.secret(), [&](ByteView secretKey) {
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                             secretKey.data());
    });
    const PublicKey& deviceKey = channel.device;
    bench::runAgainstRaw(
        state, [&] { benchmark::DoNotOptimize(verifyRequestSignature(opened, deviceKey)); },
        [&] {
            rawSha256(channel.body);
            benchmark::DoNotOptimize(crypto_sign_verify_detached(signature,
                                                                 reinterpret_cast<const std::uint8_t*>(message.data()),
                                                                 message.size(), deviceKey.bytes().data()));
        });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChannelBodyBytes));
}
BENCHMARK(BM_ChannelVerifyRequestSignature64KiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The device opens a sealed 64 KiB answer (decryption, the head, the UTF-8 check of the body) beside the AEAD.
void BM_ChannelOpenAnswer64KiB(benchmark::State& state) {
    const ChannelSetup channel;
    const SealedRequest sealed = channel.seal();
    const OpenedRequest opened = openRequest(channel.server, "POST", "/api/v1/vault/items",
                                             *findHeader(sealed.headers, kChannelHeader), *sealed.body);
    const Bytes answer = sealResponse(opened.context, 200, channel.answer);
    const RawAead aead(answer.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES -
                       crypto_aead_xchacha20poly1305_ietf_ABYTES);
    bench::runAgainstRaw(
        state, [&] { benchmark::DoNotOptimize(decryptResponse(sealed.context, answer, kChannelContentType, 200)); },
        [&] { aead.decrypt(); });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(channel.answer.size()));
}
BENCHMARK(BM_ChannelOpenAnswer64KiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The server seals the answer beside the AEAD.
void BM_ChannelSealAnswer64KiB(benchmark::State& state) {
    const ChannelSetup channel;
    const SealedRequest sealed = channel.seal();
    const OpenedRequest opened = openRequest(channel.server, "POST", "/api/v1/vault/items",
                                             *findHeader(sealed.headers, kChannelHeader), *sealed.body);
    const RawAead aead(channel.answer.size() + 40);
    bench::runAgainstRaw(
        state, [&] { benchmark::DoNotOptimize(sealResponse(opened.context, 200, channel.answer)); },
        [&] { aead.encrypt(); });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(channel.answer.size()));
}
BENCHMARK(BM_ChannelSealAnswer64KiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
