// One search keystroke over 1,000, 10,000, 100,000 and 1,000,000 items: the index of the searched texts (built once
// when the items change) beside filtering the item records one by one, with texts the index keeps one byte per unit
// and, in BM_SearchKeystrokeTwoByte, two. Counters: ns_per_item, and x_filter, the index's time over the one-by-one
// filter's in the same run. The index should grow linearly: ns_per_item stays flat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/items/item_search.h"

using namespace zelvon;

namespace {

// With `twoByte`, the last item's name holds a Greek letter, so the index keeps every text two bytes per unit.
std::vector<VaultItem> makeSearchItems(std::size_t count, bool twoByte) {
    const char* sites[] = {"GitHub", "Example Bank", "Mail", "Cloud Console", "Wiki", "Büro Portal", "Shop"};
    const char* domains[] = {"github.com",    "bank.example",    "mail.example.org", "console.cloud.example",
                             "wiki.internal", "büro.example.de", "shop.example.net"};
    std::vector<VaultItem> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        VaultItem item;
        item.id = QString::number(i);
        const std::size_t k = i % 7;
        item.name = QStringLiteral("%1 account %2").arg(QString::fromUtf8(sites[k])).arg(i);
        item.username = QStringLiteral("user.%1@Example.COM").arg(i);
        item.url = QStringLiteral("https://%1/login?ref=%2").arg(QString::fromUtf8(domains[k])).arg(i);
        item.notes = SecretText(QStringLiteral("notes are not searched"));
        items.push_back(std::move(item));
    }
    if (twoByte && !items.empty())
        items.back().name += QChar(0x03A9);
    return items;
}

const std::vector<VaultItem>& searchItems(std::size_t count, bool twoByte = false) {
    static std::map<std::pair<std::size_t, bool>, std::vector<VaultItem>> lists;
    auto found = lists.find({count, twoByte});
    if (found == lists.end())
        found = lists.emplace(std::pair(count, twoByte), makeSearchItems(count, twoByte)).first;
    return found->second;
}

const QString kKeystrokes[] = {QStringLiteral("g"), QStringLiteral(" GitHub "), QStringLiteral("zzqx"),
                               QStringLiteral("büro")};

void searchKeystroke(benchmark::State& state, bool twoByte) {
    const std::vector<VaultItem>& items = searchItems(static_cast<std::size_t>(state.range(0)), twoByte);
    const QString& query = kKeystrokes[state.range(1)];
    const ItemSearchIndex index(items);
    using Clock = std::chrono::steady_clock;
    double fastestIndex = std::numeric_limits<double>::infinity();
    double fastestFilter = std::numeric_limits<double>::infinity();
    bool indexFirst = true;
    for (auto _ : state) {
        auto timeIndex = [&] {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(index.matching(query));
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        auto timeFilter = [&] {
            const auto start = Clock::now();
            const std::vector<std::size_t> found = matchingItems(items, query);
            benchmark::DoNotOptimize(found.data());
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        double indexSeconds = 0, filterSeconds = 0;
        if (indexFirst) {
            indexSeconds = timeIndex();
            filterSeconds = timeFilter();
        } else {
            filterSeconds = timeFilter();
            indexSeconds = timeIndex();
        }
        indexFirst = !indexFirst;
        state.SetIterationTime(indexSeconds);
        fastestIndex = std::min(fastestIndex, indexSeconds);
        fastestFilter = std::min(fastestFilter, filterSeconds);
    }
    state.counters["ns_per_item"] = fastestIndex * 1e9 / static_cast<double>(items.size());
    state.counters["filter_ms"] = fastestFilter * 1e3;
    state.counters["filter_ns_per_item"] = fastestFilter * 1e9 / static_cast<double>(items.size());
    state.counters["x_filter"] = fastestIndex / fastestFilter;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

// The texts lower-case to Latin-1, so the index keeps them one byte per unit.
void BM_SearchKeystroke(benchmark::State& state) {
    searchKeystroke(state, false);
}
BENCHMARK(BM_SearchKeystroke)
    ->ArgsProduct({{1'000, 10'000, 100'000, 1'000'000}, {0, 1, 2, 3}})
    ->ArgNames({"items", "query"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One text beyond Latin-1 among them: the index keeps every text two bytes per unit.
void BM_SearchKeystrokeTwoByte(benchmark::State& state) {
    searchKeystroke(state, true);
}
BENCHMARK(BM_SearchKeystrokeTwoByte)
    ->ArgsProduct({{10'000, 1'000'000}, {0, 1, 2, 3}})
    ->ArgNames({"items", "query"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Building the index when the items change.
void BM_SearchIndexRebuild(benchmark::State& state) {
    const std::vector<VaultItem>& items = searchItems(static_cast<std::size_t>(state.range(0)));
    ItemSearchIndex index;
    for (auto _ : state) {
        index.rebuild(items);
        benchmark::DoNotOptimize(index.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_SearchIndexRebuild)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace
