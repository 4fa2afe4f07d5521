// The vault search filters every item on each keystroke: the time of one keystroke over 10,000 items.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "core/items/item_search.h"

using namespace zelvon;

namespace {

std::vector<VaultItem> makeItems(int count) {
    const char* sites[] = {"GitHub", "Example Bank", "Mail", "Cloud Console", "Wiki", "Büro Portal", "Shop"};
    const char* domains[] = {"github.com",    "bank.example",    "mail.example.org", "console.cloud.example",
                             "wiki.internal", "büro.example.de", "shop.example.net"};
    std::vector<VaultItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        VaultItem item;
        item.id = QString::number(i);
        const int k = i % 7;
        item.name = QStringLiteral("%1 account %2").arg(QString::fromUtf8(sites[k])).arg(i);
        item.username = QStringLiteral("user.%1@Example.COM").arg(i);
        item.url = QStringLiteral("https://%1/login?ref=%2").arg(QString::fromUtf8(domains[k])).arg(i);
        items.push_back(std::move(item));
    }
    return items;
}

// One keystroke: the query as typed so far, matched against every item.
void keystroke(benchmark::State& state, const QString& query) {
    const std::vector<VaultItem> items = makeItems(10'000);
    for (auto _ : state) {
        int matches = 0;
        for (const VaultItem& item : items)
            matches += itemMatchesQuery(item, query) ? 1 : 0;
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

// Other work on the machine only ever slows a run down, so the fastest of the repetitions is reported beside
// the mean and median.
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

} // namespace

#define ITEM_SEARCH_BENCHMARK(name)                                                                                    \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(10)->ComputeStatistics("min", fastest)

static void BM_ItemSearch_10k_OneLetter(benchmark::State& state) {
    keystroke(state, QStringLiteral("g"));
}
ITEM_SEARCH_BENCHMARK(BM_ItemSearch_10k_OneLetter);

static void BM_ItemSearch_10k_Word(benchmark::State& state) {
    keystroke(state, QStringLiteral(" GitHub "));
}
ITEM_SEARCH_BENCHMARK(BM_ItemSearch_10k_Word);

static void BM_ItemSearch_10k_NoMatch(benchmark::State& state) {
    keystroke(state, QStringLiteral("zzqx"));
}
ITEM_SEARCH_BENCHMARK(BM_ItemSearch_10k_NoMatch);

static void BM_ItemSearch_10k_NonAscii(benchmark::State& state) {
    keystroke(state, QStringLiteral("büro"));
}
ITEM_SEARCH_BENCHMARK(BM_ItemSearch_10k_NonAscii);
