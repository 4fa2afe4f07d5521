// Saving items on the demo server with no latency: 1,000 new items in a row, and 1,000 edits of stored items
// (each takes the item's lease, then seals under a fresh item key), against the envelope sealing alone that each
// save does (metadata under the vault key, payload under a fresh item key, the item key wrapped by the vault key).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "support/demo_account.h"

using namespace zelvon;
using bench::DemoBenchAccount;
using bench::runBenchTask;

namespace {

constexpr int kItemsPerRound = 1000;

VaultItem itemSaveBenchLogin(int k) {
    VaultItem item;
    item.name = QStringLiteral("Account %1").arg(k);
    item.username = QStringLiteral("user.%1@example.com").arg(k);
    item.password = SecretText(QStringLiteral("correct-horse-%1").arg(k));
    item.url = QStringLiteral("https://site%1.example/login").arg(k % 97);
    item.notes = SecretText(QStringLiteral("Recovery questions are in the safe."));
    return item;
}

void SaveNewItemsInARow(benchmark::State& benchmarkState) {
    DemoBenchAccount bench;
    ItemSave& saving = bench.state->part<ItemSave>();
    for (auto _ : benchmarkState) {
        for (int k = 0; k < kItemsPerRound; ++k)
            benchmark::DoNotOptimize(runBenchTask(saving.saveItem(itemSaveBenchLogin(k))));
        benchmarkState.PauseTiming();
        bench.state->items.clear();
        bench.state->_encrypted.clear();
        benchmarkState.ResumeTiming();
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * kItemsPerRound);
}
BENCHMARK(SaveNewItemsInARow)->Unit(benchmark::kMillisecond);

void SaveEditedItemsInARow(benchmark::State& benchmarkState) {
    DemoBenchAccount bench;
    ItemSave& saving = bench.state->part<ItemSave>();
    const ItemQueries& queries = bench.state->part<ItemQueries>();
    std::vector<QString> ids;
    for (int k = 0; k < kItemsPerRound; ++k)
        ids.push_back(runBenchTask(saving.saveItem(itemSaveBenchLogin(k))).id);
    int round = 0;
    for (auto _ : benchmarkState) {
        ++round;
        for (const QString& id : ids) {
            VaultItem edited = *queries.itemById(id);
            edited.password = SecretText(QStringLiteral("rotated-%1").arg(round));
            benchmark::DoNotOptimize(runBenchTask(saving.saveItem(edited)));
        }
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * kItemsPerRound);
}
BENCHMARK(SaveEditedItemsInARow)->Unit(benchmark::kMillisecond);

// The sealing a new item's save does, without the state and the server.
void SealEnvelopesOnly(benchmark::State& benchmarkState) {
    SymmetricKey vaultKey = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
    std::vector<VaultItem> items;
    for (int k = 0; k < kItemsPerRound; ++k)
        items.push_back(itemSaveBenchLogin(k).copyWith({.id = QStringLiteral("item-%1").arg(k)}));
    for (auto _ : benchmarkState) {
        for (const VaultItem& item : items) {
            SymmetricKey itemKey = SymmetricKey::generate(item.id.toStdString(), 1);
            benchmark::DoNotOptimize(encryptItemMetadata(item.metadata(), vaultKey, item.id.toStdString()));
            benchmark::DoNotOptimize(encryptItemPayload(item.payload().value(), itemKey));
            benchmark::DoNotOptimize(wrapItemKey(itemKey, vaultKey));
            itemKey.wipeKey();
        }
    }
    vaultKey.wipeKey();
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * kItemsPerRound);
}
BENCHMARK(SealEnvelopesOnly)->Unit(benchmark::kMillisecond);

} // namespace
