// Envelope and request-channel costs, each next to raw libsodium XChaCha20-Poly1305 over the same bytes:
// opening 10,000 item-sized envelopes (about 300 bytes each, with the ratio to the raw work measured in the same
// run), and sealing and opening a 64 KiB request.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include "core/items/item_secret.h"
#include "core/records/vault_item.h"
#include "crypto/channel.h"
#include "crypto/envelope.h"
#include "crypto/key_wrap.h"
#include "support/raw_ratio.h"

using namespace zelvon;

namespace {

constexpr int kItems = 10'000;
constexpr std::size_t kItemBytes = 300;
constexpr std::size_t kRequestBytes = 64 * 1024;

struct ItemSet {
    Bytes key = randomBytes(32);
    std::vector<std::string> ids;
    std::vector<std::string> envelopes;
    // The same bytes for the raw comparison: nonce, associated data and ciphertext of every envelope.
    std::vector<Bytes> nonces;
    std::vector<std::string> associatedData;
    std::vector<Bytes> ciphertexts;

    ItemSet() {
        for (int i = 0; i < kItems; ++i) {
            ids.push_back("item-" + std::to_string(100000 + i));
            envelopes.push_back(aeadSeal({{"item", ids.back()}}, key, "vault-17", randomBytes(kItemBytes),
                                         purposes::itemMetadata, {.keyVersion = 3}));
            const ParsedEnvelope parsed = parseEnvelope(envelopes.back());
            nonces.push_back(fromBase64Url(*parsed.header().nonce()));
            associatedData.push_back("znv1\n" + std::string(parsed.headerText()) + "\n" +
                                     canonicalContext({{"item", ids.back()}}));
            ciphertexts.emplace_back(parsed.ciphertext().begin(), parsed.ciphertext().end());
        }
    }

    static const ItemSet& instance() {
        static const ItemSet set;
        return set;
    }
};

// Opening every item envelope from its text: parsed, then opened with the item's context.
void openItemEnvelopes(const ItemSet& set) {
    for (int i = 0; i < kItems; ++i) {
        Bytes plaintext = aeadOpen(parseEnvelope(set.envelopes[i]), {{"item", set.ids[i]}}, set.key, "vault-17",
                                   purposes::itemMetadata, {.keyVersion = 3});
        benchmark::DoNotOptimize(plaintext.data());
        wipe(plaintext);
    }
}

// The libsodium call that opening each envelope cannot avoid, over the same bytes, into a buffer of its own.
void decryptItemCiphertexts(const ItemSet& set) {
    for (int i = 0; i < kItems; ++i) {
        const Bytes& ct = set.ciphertexts[i];
        const std::string& ad = set.associatedData[i];
        Bytes plaintext(ct.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
        const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
            plaintext.data(), nullptr, nullptr, ct.data(), ct.size(), reinterpret_cast<const std::uint8_t*>(ad.data()),
            ad.size(), set.nonces[i].data(), set.key.data());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(plaintext.data());
    }
}

// The time is the envelopes'; the raw decryption of the same bytes runs in turn with it in every iteration, and
// x_raw / x_raw_mean give the ratio of the two under the same load (bench/support/raw_ratio.h).
void BM_OpenItemEnvelopes(benchmark::State& state) {
    const ItemSet& set = ItemSet::instance();
    bench::runAgainstRaw(
        state, [&] { openItemEnvelopes(set); }, [&] { decryptItemCiphertexts(set); });
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(state.iterations() * kItems * static_cast<int64_t>(kItemBytes));
}
BENCHMARK(BM_OpenItemEnvelopes)->UseManualTime()->Unit(benchmark::kMillisecond);

// Opening the same envelopes as a refresh opens item metadata in bulk: each straight from its text onto the end of
// one buffer that holds the batch's plaintexts, with no buffer of its own per envelope. The raw side writes the same
// plaintexts one after another into one buffer too.
void BM_OpenItemEnvelopesInBulk(benchmark::State& state) {
    const ItemSet& set = ItemSet::instance();
    Bytes opened;
    Bytes rawOpened(kItems * kItemBytes);
    EnvelopeContext context{{"item", std::string()}};
    bench::runAgainstRaw(
        state,
        [&] {
            for (int i = 0; i < kItems; ++i) {
                std::get<std::string>(context.begin()->second).assign(set.ids[i]);
                aeadOpenAppend(set.envelopes[i], context, set.key, "vault-17", purposes::itemMetadata, opened,
                               {.keyVersion = 3});
            }
            benchmark::DoNotOptimize(opened.data());
            wipe(opened);
            opened.clear();
        },
        [&] {
            std::size_t at = 0;
            for (int i = 0; i < kItems; ++i) {
                const Bytes& ct = set.ciphertexts[i];
                const std::string& ad = set.associatedData[i];
                const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
                    rawOpened.data() + at, nullptr, nullptr, ct.data(), ct.size(),
                    reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), set.nonces[i].data(), set.key.data());
                benchmark::DoNotOptimize(rc);
                at += ct.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES;
            }
            benchmark::DoNotOptimize(rawOpened.data());
        });
    wipe(opened);
    wipe(rawOpened);
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(state.iterations() * kItems * static_cast<int64_t>(kItemBytes));
}
BENCHMARK(BM_OpenItemEnvelopesInBulk)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OpenItemEnvelopes_RawXChaCha(benchmark::State& state) {
    const ItemSet& set = ItemSet::instance();
    for (auto _ : state)
        decryptItemCiphertexts(set);
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(state.iterations() * kItems * static_cast<int64_t>(kItemBytes));
}
BENCHMARK(BM_OpenItemEnvelopes_RawXChaCha)->Unit(benchmark::kMillisecond);

// Opening 10,000 item payloads as a user's vault holds them: the envelope, the JSON of the secret fields and the
// wiping of every copy.
void BM_OpenItemPayloads(benchmark::State& state) {
    struct Payloads {
        std::vector<SymmetricKey> keys;
        std::vector<std::string> envelopes;
    };
    static const Payloads payloads = [] {
        Payloads out;
        for (int i = 0; i < kItems; ++i) {
            out.keys.emplace_back("item-" + std::to_string(100000 + i), 2, randomBytes(32));
            const Json payload = {{"password", "correct-horse-battery-" + std::to_string(i)},
                                  {"notes", std::string(160, 'n')},
                                  {"totp", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"},
                                  {"fields", Json::array({{{"name", "PIN"}, {"value", "4711"}, {"secret", true}}})}};
            out.envelopes.push_back(encryptItemPayload(payload, out.keys.back()));
        }
        return out;
    }();
    for (auto _ : state) {
        for (int i = 0; i < kItems; ++i) {
            auto payload = decryptItemPayload(payloads.envelopes[i], payloads.keys[i]);
            benchmark::DoNotOptimize(&payload);
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_OpenItemPayloads)->Unit(benchmark::kMillisecond);

// The same 10,000 payloads opened as the state opens an item for the screens: merged into the listed item, then
// the item's secrets wiped when the lease ends.
void BM_OpenItemPayloadsIntoItems(benchmark::State& state) {
    struct Payloads {
        std::vector<SymmetricKey> keys;
        std::vector<std::string> envelopes;
    };
    static const Payloads payloads = [] {
        Payloads out;
        for (int i = 0; i < kItems; ++i) {
            out.keys.emplace_back("item-" + std::to_string(100000 + i), 2, randomBytes(32));
            const Json payload = {{"password", "correct-horse-battery-" + std::to_string(i)},
                                  {"private_key", ""},
                                  {"passphrase", ""},
                                  {"notes", std::string(160, 'n')},
                                  {"fields", Json::array({{{"label", "PIN"}, {"value", "4711"}}})}};
            out.envelopes.push_back(encryptItemPayload(payload, out.keys.back()));
        }
        return out;
    }();
    VaultItem listed;
    listed.id = QStringLiteral("item-1");
    listed.name = QStringLiteral("Mail");
    for (auto _ : state) {
        for (int i = 0; i < kItems; ++i) {
            const auto payload = decryptItemPayload(payloads.envelopes[i], payloads.keys[i]);
            VaultItem opened = listed.withPayload(payload.value());
            benchmark::DoNotOptimize(&opened);
            wipeItemSecrets(opened);
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_OpenItemPayloadsIntoItems)->Unit(benchmark::kMillisecond);

void BM_ParseItemEnvelopes(benchmark::State& state) {
    const ItemSet& set = ItemSet::instance();
    for (auto _ : state)
        for (int i = 0; i < kItems; ++i)
            benchmark::DoNotOptimize(parseEnvelope(set.envelopes[i]));
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ParseItemEnvelopes)->Unit(benchmark::kMillisecond);

void BM_SealItemEnvelopes(benchmark::State& state) {
    const ItemSet& set = ItemSet::instance();
    const Bytes plaintext = randomBytes(kItemBytes);
    for (auto _ : state)
        for (int i = 0; i < kItems; ++i)
            benchmark::DoNotOptimize(aeadSeal({{"item", set.ids[i]}}, set.key, "vault-17", plaintext,
                                              purposes::itemMetadata, {.keyVersion = 3}));
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_SealItemEnvelopes)->Unit(benchmark::kMillisecond);

struct Channel {
    BoxKeyPair server = BoxKeyPair::fromPrivate(randomBytes(32));
    ServerKey serverKey = ServerKey(server.bytes());
    SignKeyPair device = SignKeyPair::fromSeed(randomBytes(32));
    Bytes body = randomBytes(kRequestBytes);
    std::string answer = std::string(kRequestBytes, 'a');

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

// Raw XChaCha20-Poly1305 over the same bytes as a 64 KiB request (no key agreement, no signature).
void BM_Raw64KiB(benchmark::State& state, bool open) {
    const Bytes key = randomBytes(32);
    const Bytes nonce = randomBytes(24);
    const Bytes plaintext = randomBytes(kRequestBytes);
    const std::string ad(160, 't');
    Bytes ciphertext(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), nullptr, plaintext.data(), plaintext.size(),
                                               reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), nullptr,
                                               nonce.data(), key.data());
    for (auto _ : state) {
        Bytes out(open ? plaintext.size() : ciphertext.size());
        const int rc =
            open ? crypto_aead_xchacha20poly1305_ietf_decrypt(
                       out.data(), nullptr, nullptr, ciphertext.data(), ciphertext.size(),
                       reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), nonce.data(), key.data())
                 : crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(),
                                                              reinterpret_cast<const std::uint8_t*>(ad.data()),
                                                              ad.size(), nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequestBytes));
}
BENCHMARK_CAPTURE(BM_Raw64KiB, seal_RawXChaCha, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Raw64KiB, open_RawXChaCha, true)->Unit(benchmark::kMicrosecond);

// The device seals and signs a 64 KiB request.
void BM_SealRequest64KiB(benchmark::State& state) {
    const Channel channel;
    for (auto _ : state)
        benchmark::DoNotOptimize(channel.seal());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequestBytes));
}
BENCHMARK(BM_SealRequest64KiB)->Unit(benchmark::kMicrosecond);

// The server opens a 64 KiB request.
void BM_OpenRequest64KiB(benchmark::State& state) {
    const Channel channel;
    const SealedRequest sealed = channel.seal();
    const std::string& channelId = *findHeader(sealed.headers, kChannelHeader);
    for (auto _ : state)
        benchmark::DoNotOptimize(openRequest(channel.server, "POST", "/api/v1/vault/items", channelId, *sealed.body));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequestBytes));
}
BENCHMARK(BM_OpenRequest64KiB)->Unit(benchmark::kMicrosecond);

// The device opens a sealed 64 KiB answer.
void BM_DecryptResponse64KiB(benchmark::State& state) {
    const Channel channel;
    const SealedRequest sealed = channel.seal();
    const OpenedRequest opened = openRequest(channel.server, "POST", "/api/v1/vault/items",
                                             *findHeader(sealed.headers, kChannelHeader), *sealed.body);
    const Bytes answer = sealResponse(opened.context, 200, channel.answer);
    for (auto _ : state)
        benchmark::DoNotOptimize(decryptResponse(sealed.context, answer, kChannelContentType, 200));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequestBytes));
}
BENCHMARK(BM_DecryptResponse64KiB)->Unit(benchmark::kMicrosecond);

} // namespace
