// Sealing and opening envelopes from 64 bytes to 1 MiB, each beside raw libsodium XChaCha20-Poly1305 over the same
// bytes in the same run (bench/support/raw_ratio.h): the raw work writes its result into a buffer of its own, as
// the envelope does, and opening starts from the envelope's text (in one call, and as parse then open). x_raw is the
// figure to read.
//
// The allocator matters for the large sizes: glibc raises its mmap threshold after the first large free, so a
// loop of large allocations runs warm. Run with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 to pin the
// threshold, so every large buffer, the raw one included, is fresh memory from the kernel.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include "crypto/envelope.h"
#include "support/raw_ratio.h"

using namespace zelvon;

namespace {

const std::size_t kEnvelopeSizes[] = {64, 300, 1024, 16 * 1024, 64 * 1024, 1024 * 1024};

struct SizedEnvelope {
    EnvelopeContext context{{"item", "item-100042"}, {"ikv", 2}};
    Bytes key = randomBytes(32);
    Bytes plaintext;
    std::string text;
    // The raw side: the same nonce, associated data and ciphertext.
    Bytes nonce;
    std::string associatedData;
    Bytes ciphertext;

    explicit SizedEnvelope(std::size_t size)
        : plaintext(randomBytes(size)) {
        text = aeadSeal(context, key, "vault-17", plaintext, purposes::itemPayload, {.keyVersion = 3});
        const ParsedEnvelope parsed = parseEnvelope(text);
        nonce = fromBase64Url(*parsed.header().nonce());
        associatedData = "znv1\n" + std::string(parsed.headerText()) + "\n" + canonicalContext(context);
        ciphertext.assign(parsed.ciphertext().begin(), parsed.ciphertext().end());
    }
};

void BM_SealEnvelope(benchmark::State& state) {
    const SizedEnvelope e(static_cast<std::size_t>(state.range(0)));
    bench::runAgainstRaw(
        state,
        [&] {
            std::string text =
                aeadSeal(e.context, e.key, "vault-17", e.plaintext, purposes::itemPayload, {.keyVersion = 3});
            benchmark::DoNotOptimize(text.data());
        },
        [&] {
            Bytes out(e.plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
            crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, e.plaintext.data(), e.plaintext.size(),
                                                       reinterpret_cast<const std::uint8_t*>(e.associatedData.data()),
                                                       e.associatedData.size(), nullptr, e.nonce.data(), e.key.data());
            benchmark::DoNotOptimize(out.data());
        });
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenEnvelopeFromText(benchmark::State& state) {
    const SizedEnvelope e(static_cast<std::size_t>(state.range(0)));
    bench::runAgainstRaw(
        state,
        [&] {
            Bytes plaintext = aeadOpen(e.text, e.context, e.key, "vault-17", purposes::itemPayload, {.keyVersion = 3});
            benchmark::DoNotOptimize(plaintext.data());
        },
        [&] {
            Bytes out(e.plaintext.size());
            const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
                out.data(), nullptr, nullptr, e.ciphertext.data(), e.ciphertext.size(),
                reinterpret_cast<const std::uint8_t*>(e.associatedData.data()), e.associatedData.size(), e.nonce.data(),
                e.key.data());
            benchmark::DoNotOptimize(rc);
            benchmark::DoNotOptimize(out.data());
        });
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The two steps apart: the envelope parsed into its parts, then opened.
void BM_ParseThenOpenEnvelope(benchmark::State& state) {
    const SizedEnvelope e(static_cast<std::size_t>(state.range(0)));
    bench::runAgainstRaw(
        state,
        [&] {
            Bytes plaintext =
                aeadOpen(parseEnvelope(e.text), e.context, e.key, "vault-17", purposes::itemPayload, {.keyVersion = 3});
            benchmark::DoNotOptimize(plaintext.data());
        },
        [&] {
            Bytes out(e.plaintext.size());
            const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
                out.data(), nullptr, nullptr, e.ciphertext.data(), e.ciphertext.size(),
                reinterpret_cast<const std::uint8_t*>(e.associatedData.data()), e.associatedData.size(), e.nonce.data(),
                e.key.data());
            benchmark::DoNotOptimize(rc);
            benchmark::DoNotOptimize(out.data());
        });
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void envelopeSizes(benchmark::internal::Benchmark* b) {
    for (std::size_t size : kEnvelopeSizes)
        b->Arg(static_cast<std::int64_t>(size));
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(BM_SealEnvelope)->Apply(envelopeSizes);
BENCHMARK(BM_OpenEnvelopeFromText)->Apply(envelopeSizes);
BENCHMARK(BM_ParseThenOpenEnvelope)->Apply(envelopeSizes);
