// The demo server with many records: seeding it with items (each made as a draft, then stored with its sealed
// metadata, payload and wrapped key) and then looking every item up once (the release of its payload). The series
// of 1,000, 10,000 and 100,000 items shows whether the cost per item stays flat as the server fills.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/demo/mock_zelvon_api.h"
#include "core/demo/mock_zelvon_api_core.h"
#include "core/demo/mock_zelvon_api_state.h"

using namespace zelvon;

namespace {

// Sealed-looking texts of the sizes a stored login has; the server never opens them.
struct DemoSeedTexts {
    std::vector<QString> metadata;
    std::vector<QString> payloads;
    QString wrappedKey = QString(120, QLatin1Char('k'));

    explicit DemoSeedTexts(int count) {
        metadata.reserve(count);
        payloads.reserve(count);
        for (int k = 0; k < count; ++k) {
            metadata.push_back(QStringLiteral("m%1.").arg(k) + QString(180, QLatin1Char('m')));
            payloads.push_back(QStringLiteral("p%1.").arg(k) + QString(400, QLatin1Char('p')));
        }
    }
};

// A demo server with no latency holding the user's personal vault and nothing else.
std::unique_ptr<MockZelvonApi> emptyDemoServer(Clock& clock) {
    auto api = std::make_unique<MockZelvonApi>(clock, Microseconds::zero());
    MockVault personal;
    personal.id = demoPersonalVaultId;
    personal.owner = demoUserId;
    personal.grants.set(demoUserId, QString(120, QLatin1Char('g')));
    api->core().state().vaults.set(personal.id, std::move(personal));
    return api;
}

// Stores `count` items in the personal vault; answers their ids in order.
std::vector<QString> seedDemoServer(MockServerCore& core, const DemoSeedTexts& texts) {
    std::vector<QString> ids;
    ids.reserve(texts.metadata.size());
    for (std::size_t k = 0; k < texts.metadata.size(); ++k) {
        const EncryptedItem draft = core.createItem(demoPersonalVaultId, VaultItemType::login, std::nullopt);
        core.updateItem(draft.id, texts.metadata[k], texts.payloads[k], 1, texts.wrappedKey, false, {}, std::nullopt,
                        false);
        ids.push_back(draft.id);
    }
    return ids;
}

void DemoServerSeedItems(benchmark::State& benchmarkState) {
    const int count = static_cast<int>(benchmarkState.range(0));
    const DemoSeedTexts texts(count);
    ManualClock clock;
    for (auto _ : benchmarkState) {
        benchmarkState.PauseTiming();
        std::unique_ptr<MockZelvonApi> api = emptyDemoServer(clock);
        benchmarkState.ResumeTiming();
        const std::vector<QString> ids = seedDemoServer(api->core(), texts);
        benchmark::DoNotOptimize(ids.data());
        benchmarkState.PauseTiming();
        if (api->core().state().items.size() < ids.size())
            benchmarkState.SkipWithError("the demo server lost items");
        api.reset();
        benchmarkState.ResumeTiming();
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * count);
}
BENCHMARK(DemoServerSeedItems)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void DemoServerReleaseEachItem(benchmark::State& benchmarkState) {
    const int count = static_cast<int>(benchmarkState.range(0));
    const DemoSeedTexts texts(count);
    ManualClock clock;
    const std::unique_ptr<MockZelvonApi> api = emptyDemoServer(clock);
    const std::vector<QString> ids = seedDemoServer(api->core(), texts);
    for (auto _ : benchmarkState) {
        for (const QString& id : ids) {
            ItemRelease release = api->core().releaseItem(id);
            benchmark::DoNotOptimize(release);
        }
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * count);
}
BENCHMARK(DemoServerReleaseEachItem)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
