// The refresh cycle with 10,000 and 100,000 items (the count is the benchmark's argument) on the demo server at zero
// latency: listing, opening the items' metadata on the workers, checking the seen markers, sorting and publishing.
// RefreshOfItems refreshes the same account again and again, as most refreshes go: every item is listed as the
// refresh before built it, so it is taken again rather than opened. RefreshOfItemsAfresh forgets the built items
// before each refresh, as after unlocking, so every item is opened.
// Beside it, the raw AEAD cost of the same items (the same XChaCha20-Poly1305 calls over the same envelopes' parts,
// nothing else) and the same opening done inline on one thread, to see what the envelope, the JSON and the item record
// add and what the batches win back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <sodium.h>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/refresh_cycle.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "crypto/encoding.h"
#include "crypto/envelope.h"
#include "crypto/key_wrap.h"

using namespace zelvon;

namespace {

QCoro::Task<> refreshBenchFinish(QCoro::Task<> inner, bool* flag) {
    co_await inner;
    *flag = true;
}

// Runs the task on this thread's event loop until it ends, sleeping while nothing is due (a spinning loop
// would take a processor from the workers).
void runToEnd(QCoro::Task<> task) {
    bool done = false;
    auto running = refreshBenchFinish(std::move(task), &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

Json benchMetadata(int i) {
    return Json{{"name", "Account " + std::to_string(i)},
                {"username", "user." + std::to_string(i) + "@example.com"},
                {"url", "https://site" + std::to_string(i % 97) + ".example/login"}};
}

// An unlocked account on the demo server with the given number of logins in its personal vault, refreshed once so
// that the seen markers are stored.
struct RefreshBenchAccount {
    ManualClock clock;
    std::shared_ptr<MockZelvonApi> api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    KeySet account = KeySet::generate();
    KeySet device = KeySet::generate();
    SymmetricKey vaultKey = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
    std::unique_ptr<AppState> state;

    explicit RefreshBenchAccount(int itemCount) {
        MockServerCore& core = api->core();
        const DeviceRegistration registration{QStringLiteral("Bench PC"), QStringLiteral("linux"),
                                              QString::fromStdString(device.box.encoded()),
                                              QString::fromStdString(device.sign.encoded())};
        const AuthResult signedIn = core.login(registration, QStringLiteral("login password"), std::nullopt);
        core.createAccountKeys(account.exportPublic(), QString::fromStdString(createAccountKeyStatement(account, "u1")),
                               signedIn.device.id,
                               QString::fromStdString(wrapAccountKeyForDevice(
                                   account, device.box, signedIn.device.id.toStdString(), device.sign, "u1")),
                               QStringLiteral("master-password-copy"), QStringLiteral("recovery-code-copy"));
        core.putVaultKeys(demoPersonalVaultId, 1,
                          {MemberKey{demoUserId, QString::fromStdString(wrapVaultKeyForMember(vaultKey, account.box,
                                                                                              account.sign, "u1"))}},
                          std::nullopt);
        for (int i = 0; i < itemCount; ++i) {
            MockItem item;
            item.id = core.newId(QStringLiteral("i"));
            item.vaultId = demoPersonalVaultId;
            item.encryptedMetadata =
                QString::fromStdString(encryptItemMetadata(benchMetadata(i), vaultKey, item.id.toStdString()));
            item.encryptedPayload = QStringLiteral("payload");
            item.wrappedItemKey = QStringLiteral("wrapped");
            item.updatedAt = clock.now() - std::chrono::seconds((i * 7919) % 86'400);
            const QString id = item.id;
            core.state().items.set(id, std::move(item));
        }

        state = std::make_unique<AppState>(AppStateOptions{.clock = &clock,
                                                           .secretStore = std::make_shared<MemorySecretStore>(),
                                                           .biometricStore = std::make_shared<MemoryBiometricStore>(),
                                                           .keyringMasterKeyMemory = 8192});
        KeyringData data{.user = signedIn.user,
                         .token = signedIn.token,
                         .deviceId = signedIn.device.id,
                         .device = device,
                         .account = account,
                         .baseUrl = QStringLiteral("demo")};
        runToEnd(state->keyring().create(data, LocalSecretKind::password, QStringLiteral("correct horse battery")));
        state->keyringData = data;
        state->api = api;
        state->deviceId = signedIn.device.id;
        state->stage = AppStage::ready;
        runToEnd(state->part<RefreshCycle>().refresh());
    }

    ~RefreshBenchAccount() {
        state.reset();
        vaultKey.wipeKey();
        account.wipeKeys();
        device.wipeKeys();
    }
};

// Refreshes the account again and again; `afresh` forgets the built items before each refresh, outside the timing.
void refreshRepeatedly(benchmark::State& benchmarkState, bool afresh) {
    const int itemCount = static_cast<int>(benchmarkState.range(0));
    RefreshBenchAccount bench(itemCount);
    if (bench.state->items.size() != static_cast<std::size_t>(itemCount)) {
        benchmarkState.SkipWithError("the first refresh did not open every item");
        return;
    }
    // The set-up's refresh was the first after signing in, which has no list to replace. One more, untimed, so that
    // every timed refresh finds what each refresh after the first finds: the array of the list before the last,
    // emptied for it. Otherwise only the first timed one makes its array afresh, and the mean would depend on how
    // many refreshes the run takes.
    runToEnd(bench.state->part<RefreshCycle>().refresh());
    for (auto _ : benchmarkState) {
        if (afresh) {
            benchmarkState.PauseTiming();
            bench.state->part<RefreshCycle>()._forgetBuiltItems();
            benchmarkState.ResumeTiming();
        }
        runToEnd(bench.state->part<RefreshCycle>().refresh());
        if (bench.state->items.size() != static_cast<std::size_t>(itemCount) || bench.state->rolledBackItems != 0)
            benchmarkState.SkipWithError("a refresh lost items");
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * itemCount);
}

void RefreshOfItems(benchmark::State& benchmarkState) {
    refreshRepeatedly(benchmarkState, false);
}

void RefreshOfItemsAfresh(benchmark::State& benchmarkState) {
    refreshRepeatedly(benchmarkState, true);
}

// Real time is the figure that counts; the CPU column is that of every thread of the process together.
void refreshSizes(benchmark::internal::Benchmark* sizes) {
    sizes->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}
BENCHMARK(RefreshOfItems)->Apply(refreshSizes);
BENCHMARK(RefreshOfItemsAfresh)->Apply(refreshSizes);

// The same opening of all the metadata envelopes, one after another on this thread.
void OpenMetadataOfItemsInline(benchmark::State& benchmarkState) {
    const int itemCount = static_cast<int>(benchmarkState.range(0));
    RefreshBenchAccount bench(itemCount);
    const std::vector<EncryptedItem> listed = bench.api->core().items();
    for (auto _ : benchmarkState) {
        std::size_t opened = 0;
        for (const EncryptedItem& item : listed) {
            const Json metadata =
                decryptItemMetadata(item.encryptedMetadata.toStdString(), bench.vaultKey, item.id.toStdString());
            const VaultItem record = VaultItem::fromMetadata(item, metadata);
            opened += record.name.isEmpty() ? 0 : 1;
        }
        benchmark::DoNotOptimize(opened);
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * itemCount);
}
BENCHMARK(OpenMetadataOfItemsInline)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The cipher alone: the one crypto_aead_xchacha20poly1305_ietf_decrypt call that opening each of the same
// metadata envelopes makes, with the same key, nonce, associated data ("znv1", the header text and the item's
// canonical context) and ciphertext, taken apart from the envelopes before the timing. Nothing else is timed: no
// splitting, base64url, header reading, allocation or JSON.
void RawAeadOfItems(benchmark::State& benchmarkState) {
    const int itemCount = static_cast<int>(benchmarkState.range(0));
    RefreshBenchAccount bench(itemCount);
    struct Sealed {
        std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce;
        std::string associated;
        Bytes ciphertext;
    };
    std::vector<Sealed> sealed;
    sealed.reserve(static_cast<std::size_t>(itemCount));
    std::size_t longest = 0;
    for (const EncryptedItem& item : bench.api->core().items()) {
        const ParsedEnvelope parsed = parseEnvelope(item.encryptedMetadata.toStdString());
        Sealed one;
        fromBase64UrlInto(*parsed.header().nonce(), one.nonce);
        one.associated = std::string(kEnvelopeTag) + "\n" + std::string(parsed.headerText()) + "\n" +
                         canonicalContext(EnvelopeContext{{"item", item.id.toStdString()}});
        one.ciphertext.assign(parsed.ciphertext().begin(), parsed.ciphertext().end());
        longest = std::max(longest, one.ciphertext.size());
        sealed.push_back(std::move(one));
    }
    const auto key = bench.vaultKey.bytes();
    std::vector<unsigned char> plain(longest);
    for (auto _ : benchmarkState) {
        for (const Sealed& one : sealed) {
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                    plain.data(), nullptr, nullptr, one.ciphertext.data(), one.ciphertext.size(),
                    reinterpret_cast<const unsigned char*>(one.associated.data()), one.associated.size(),
                    one.nonce.data(), key.data()) != 0)
                benchmarkState.SkipWithError("a ciphertext did not open");
        }
        benchmark::DoNotOptimize(plain.data());
    }
    sodium_memzero(plain.data(), plain.size());
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * itemCount);
}
BENCHMARK(RawAeadOfItems)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace
