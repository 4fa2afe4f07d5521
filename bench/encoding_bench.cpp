// Base64url over 1 MiB both ways, and key-id computation.
#include <benchmark/benchmark.h>

#include "crypto/keys.h"

using namespace zelvon;

// Times base64url encoding and decoding, the fingerprint of a 32-byte key and the decoding of a
// public key from text, each on random input made before the loop so that generating it is not
// measured.
static void BM_ToBase64Url_1MiB(benchmark::State& state) {
    const Bytes data = randomBytes(1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(toBase64Url(data));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ToBase64Url_1MiB);

static void BM_FromBase64Url_1MiB(benchmark::State& state) {
    const std::string text = toBase64Url(randomBytes(1 << 20));
    for (auto _ : state)
        benchmark::DoNotOptimize(fromBase64Url(text));
    // Counts decoded bytes, not the roughly 1.4 million characters read, so the rate compares
    // directly with the encoder's.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(1 << 20));
}
BENCHMARK(BM_FromBase64Url_1MiB);

static void BM_KeyId(benchmark::State& state) {
    const Bytes key = randomBytes(32);
    for (auto _ : state)
        benchmark::DoNotOptimize(fingerprint(key));
}
BENCHMARK(BM_KeyId);

static void BM_PublicKeyDecode(benchmark::State& state) {
    const std::string text = toBase64Url(randomBytes(32));
    // The decoded key is a temporary, so its destruction is timed in each iteration too.
    for (auto _ : state)
        benchmark::DoNotOptimize(PublicKey::decode(text));
}
BENCHMARK(BM_PublicKeyDecode);
