// The refresh cycle with 10,000 and 100,000 items (the count is the benchmark's argument) on the demo server at zero
// latency: listing, opening the items' metadata on the workers, checking the seen markers, sorting and publishing.
// RefreshOfItems refreshes the same account again and again, as most refreshes go: every item is listed as the
// refresh before built it, so it is taken again rather than opened. RefreshOfItemsAfresh forgets the built items
// before each refresh, as after unlocking, so every item is opened. Both time the raw AEAD pass over the same envelopes
// in the same iterations and report the ratio (x_raw, x_raw_cpu).
// Beside them, the raw AEAD cost of the same items (the same XChaCha20-Poly1305 calls over the same envelopes' parts,
// nothing else) and the same opening done inline on one thread, to see what the envelope, the JSON and the item record
// add and what the batches win back.
// RefreshFirstOpen is the first refresh of a state made afresh, as when the vault is first opened after the program
// starts: the memory its lists need is new to the process (run it alone in its process, see there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QThreadPool>
#include <sodium.h>
#include <sys/resource.h>
#include <time.h>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/seen_markers.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "crypto/encoding.h"
#include "crypto/envelope.h"
#include "crypto/key_wrap.h"
#include "support/raw_ratio.h"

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

// The minor page faults of this process so far: pages it touched for the first time.
long refreshBenchMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// An unlocked account on the demo server with the given number of logins in its personal vault, refreshed once so
// that the seen markers are stored (unless `refreshed` is false: then the state has not refreshed yet).
struct RefreshBenchAccount {
    ManualClock clock;
    std::shared_ptr<MockZelvonApi> api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    KeySet account = KeySet::generate();
    KeySet device = KeySet::generate();
    SymmetricKey vaultKey = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
    std::unique_ptr<AppState> state;

    explicit RefreshBenchAccount(int itemCount, bool refreshed = true) {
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
        if (refreshed)
            runToEnd(state->part<RefreshCycle>().refresh());
    }

    ~RefreshBenchAccount() {
        state.reset();
        vaultKey.wipeKey();
        account.wipeKeys();
        device.wipeKeys();
    }
};

// The cipher alone: the one crypto_aead_xchacha20poly1305_ietf_decrypt call that opening each of the same
// metadata envelopes makes, with the same key, nonce, associated data ("znv1", the header text and the item's
// canonical context) and ciphertext, taken apart from the envelopes before the timing. Nothing else is timed: no
// splitting, base64url, header reading, allocation or JSON.
class RefreshBenchRawAead {
public:
    explicit RefreshBenchRawAead(const RefreshBenchAccount& bench)
        : _key(bench.vaultKey.bytes()) {
        const std::vector<EncryptedItem> listed = bench.api->core().items();
        _sealed.reserve(listed.size());
        std::size_t longest = 0;
        for (const EncryptedItem& item : listed) {
            const ParsedEnvelope parsed = parseEnvelope(item.encryptedMetadata.toStdString());
            Sealed one;
            fromBase64UrlInto(*parsed.header().nonce(), one.nonce);
            one.associated = std::string(kEnvelopeTag) + "\n" + std::string(parsed.headerText()) + "\n" +
                             canonicalContext(EnvelopeContext{{"item", item.id.toStdString()}});
            one.ciphertext.assign(parsed.ciphertext().begin(), parsed.ciphertext().end());
            longest = std::max(longest, one.ciphertext.size());
            _sealed.push_back(std::move(one));
        }
        _plain.resize(longest);
    }
    ~RefreshBenchRawAead() { sodium_memzero(_plain.data(), _plain.size()); }

    // Opens every ciphertext once; false when one did not open.
    bool openAll() {
        bool allOpened = true;
        for (const Sealed& one : _sealed) {
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                    _plain.data(), nullptr, nullptr, one.ciphertext.data(), one.ciphertext.size(),
                    reinterpret_cast<const unsigned char*>(one.associated.data()), one.associated.size(),
                    one.nonce.data(), _key.data()) != 0)
                allOpened = false;
        }
        benchmark::DoNotOptimize(_plain.data());
        return allOpened;
    }

private:
    struct Sealed {
        std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce;
        std::string associated;
        Bytes ciphertext;
    };
    std::span<const std::uint8_t> _key;
    std::vector<Sealed> _sealed;
    std::vector<unsigned char> _plain;
};

// Refreshes the account again and again; `afresh` forgets the built items before each refresh, outside the timing.
// Each iteration also opens the same envelopes raw, before the refresh and after it in turn, so that both meet the
// same load on a shared machine. A refresh is timed until the workers are done with it too (the list it replaced is
// emptied on one), so that no work of it runs into the raw pass. The counters: x_raw is the fastest refresh over the
// fastest raw pass, x_raw_mean the total times' ratio, and x_raw_cpu the same as x_raw in processor time (every
// thread's), which leaves out the time the process waited for a processor.
void refreshRepeatedly(benchmark::State& benchmarkState, bool afresh) {
    const int itemCount = static_cast<int>(benchmarkState.range(0));
    RefreshBenchAccount bench(itemCount);
    if (bench.state->items.size() != static_cast<std::size_t>(itemCount)) {
        benchmarkState.SkipWithError("the first refresh did not open every item");
        return;
    }
    RefreshBenchRawAead raw(bench);
    // The set-up's refresh was the first after signing in, which has no list to replace. One more, untimed, so that
    // every timed refresh finds what each refresh after the first finds: the array of the list before the last,
    // emptied for it. Otherwise only the first timed one makes its array afresh, and the mean would depend on how
    // many refreshes the run takes.
    runToEnd(bench.state->part<RefreshCycle>().refresh());
    QThreadPool::globalInstance()->waitForDone();
    const auto refreshOnce = [&bench] {
        runToEnd(bench.state->part<RefreshCycle>().refresh());
        QThreadPool::globalInstance()->waitForDone();
    };
    bool rawOpened = true;
    const auto rawOnce = [&raw, &rawOpened] { rawOpened = raw.openAll() && rawOpened; };
    const auto forgetIfAfresh = [&bench, afresh] {
        if (afresh)
            bench.state->part<RefreshCycle>()._forgetBuiltItems();
    };
    const auto checkItems = [&bench, &benchmarkState, itemCount] {
        if (bench.state->items.size() != static_cast<std::size_t>(itemCount) || bench.state->rolledBackItems != 0)
            benchmarkState.SkipWithError("a refresh lost items");
    };
    zelvon::bench::runAgainstRaw(benchmarkState, refreshOnce, rawOnce, forgetIfAfresh, checkItems,
                                 {.cpuClock = CLOCK_PROCESS_CPUTIME_ID, .rawInMilliseconds = true});
    if (!rawOpened)
        benchmarkState.SkipWithError("a ciphertext did not open");
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * itemCount);
}

void RefreshOfItems(benchmark::State& benchmarkState) {
    refreshRepeatedly(benchmarkState, false);
}

void RefreshOfItemsAfresh(benchmark::State& benchmarkState) {
    refreshRepeatedly(benchmarkState, true);
}

// The time is the refresh's real time (the raw passes left out).
void refreshSizes(benchmark::internal::Benchmark* sizes) {
    sizes->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseManualTime();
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

void RawAeadOfItems(benchmark::State& benchmarkState) {
    const int itemCount = static_cast<int>(benchmarkState.range(0));
    RefreshBenchAccount bench(itemCount);
    RefreshBenchRawAead raw(bench);
    for (auto _ : benchmarkState) {
        if (!raw.openAll())
            benchmarkState.SkipWithError("a ciphertext did not open");
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * itemCount);
}
BENCHMARK(RawAeadOfItems)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The first refresh of a state made afresh, on a demo server that already holds the items: every item is listed,
// opened, built and indexed for the first time, and the memory for all of that is new to the process, as when the
// vault is first opened after the program starts (the seen markers of every item read beforehand, as unlocking reads
// them). Only the demo server's items and the markers were made before it, so this holds
// only when the row runs alone in its process (--benchmark_filter='RefreshFirstOpen/100000'); after other rows the
// process has memory to give again, and it measures a warm heap. One refresh per process, so one iteration; run the
// program several times for a spread. Beside it, in the same process and after it, the raw AEAD over the same
// envelopes (the fastest of five passes, as the warm anchor): x_raw is the refresh's real time over the raw pass's,
// x_raw_cpu the refresh's processor time (every thread's) over the raw pass's (this thread's). page_faults counts the
// pages the refresh touched for the first time (4 KiB each, or 2 MiB where the kernel gave a huge page).
void RefreshFirstOpen(benchmark::State& benchmarkState) {
    const int itemCount = static_cast<int>(benchmarkState.range(0));
    RefreshBenchAccount bench(itemCount, false);
    // The markers of every item, stored as a refresh before would have stored them and read as unlocking reads them.
    std::string markers = "{";
    for (const EncryptedItem& item : bench.api->core().items()) {
        if (markers.size() > 1)
            markers += ',';
        markers += Json(item.id.toStdString()).dump() + ":" + Json(seenMarkerOf(item)).dump();
    }
    markers += '}';
    runToEnd(
        bench.state->keyring().writeSideData(kSeenSideData, bench.state->keyringData->user.id, std::move(markers)));
    runToEnd(bench.state->part<SeenMarkers>()._loadSeen());
    if (bench.state->part<SeenMarkers>()._seen.size() != static_cast<std::size_t>(itemCount)) {
        benchmarkState.SkipWithError("the seen markers were not read");
        return;
    }
    RefreshBenchRawAead raw(bench);
    double seconds = 0;
    double cpu = 0;
    long faults = 0;
    for (auto _ : benchmarkState) {
        const long faultsBefore = refreshBenchMinorFaults();
        const double cpuBefore = zelvon::bench::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto start = std::chrono::steady_clock::now();
        runToEnd(bench.state->part<RefreshCycle>().refresh());
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = zelvon::bench::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
        faults = refreshBenchMinorFaults() - faultsBefore;
        benchmarkState.SetIterationTime(seconds);
        if (bench.state->items.size() != static_cast<std::size_t>(itemCount))
            benchmarkState.SkipWithError("the first refresh did not open every item");
    }
    double rawSeconds = std::numeric_limits<double>::infinity();
    double rawCpu = std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < 5; ++pass) {
        const double cpuBefore = zelvon::bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto start = std::chrono::steady_clock::now();
        if (!raw.openAll())
            benchmarkState.SkipWithError("a ciphertext did not open");
        rawSeconds =
            std::min(rawSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        rawCpu = std::min(rawCpu, zelvon::bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore);
    }
    benchmarkState.counters["raw_ms"] = rawSeconds * 1e3;
    benchmarkState.counters["x_raw"] = seconds / rawSeconds;
    if (rawCpu > 0)
        benchmarkState.counters["x_raw_cpu"] = cpu / rawCpu;
    benchmarkState.counters["page_faults"] = static_cast<double>(faults);
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * itemCount);
}
BENCHMARK(RefreshFirstOpen)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
