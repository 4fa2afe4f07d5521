// The vault screen with 10,000 and 100,000 items held: its first frame (built, laid out and drawn at 1280x720) and one
// keystroke in its search field (the list narrowed and drawn again). Runs on the offscreen platform.
#include <memory>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <benchmark/benchmark.h>

#include "core/app_state/app_state.h"
#include "crypto/keys.h"
#include "features/vault/vault_screen.h"
#include "widgets/app_scope.h"
#include "widgets/theme.h"

namespace zelvon {
namespace {

// A state holding the items as an opened vault holds them.
std::unique_ptr<AppState> vaultBenchState(int count) {
    auto state = std::make_unique<AppState>();
    KeyringData data{User{}, QString(), QString(), KeySet::generate()};
    data.personalVaultId = QStringLiteral("personal");
    state->keyringData = std::move(data);
    Vault personal;
    personal.id = QStringLiteral("personal");
    state->vaults.push_back(personal);
    const QString hosts[] = {QStringLiteral("mail"), QStringLiteral("bank"), QStringLiteral("git"),
                             QStringLiteral("cloud"), QStringLiteral("shop")};
    state->items.reserve(count);
    for (int i = 0; i < count; ++i) {
        VaultItem item;
        item.id = QStringLiteral("item-%1").arg(i);
        item.type = allVaultItemTypes[i % 4];
        item.vaultId = personal.id;
        item.name = QStringLiteral("%1 account %2").arg(hosts[i % 5]).arg(i);
        item.username = QStringLiteral("user%1@example.com").arg(i);
        item.url = QStringLiteral("https://%1.example.com/%2").arg(hosts[i % 5]).arg(i);
        state->items.push_back(std::move(item));
    }
    state->hasSynced = true;
    return state;
}

void BM_VaultScreenFirstFrame(benchmark::State& bench) {
    auto state = vaultBenchState(int(bench.range(0)));
    for (auto _ : bench) {
        AppScope scope(*state);
        scope.resize(1280, 720);
        auto* screen = new VaultScreen(*state, &scope);
        screen->resize(1280, 720);
        const QImage frame = scope.grab().toImage();
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(BM_VaultScreenFirstFrame)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_VaultScreenSearchKeystroke(benchmark::State& bench) {
    auto state = vaultBenchState(int(bench.range(0)));
    AppScope scope(*state);
    scope.resize(1280, 720);
    auto* screen = new VaultScreen(*state, &scope);
    screen->resize(1280, 720);
    scope.show();
    QApplication::processEvents();
    auto* search = screen->findChild<QLineEdit*>(QStringLiteral("vaultSearch"));
    const QString queries[] = {QStringLiteral("git"), QStringLiteral("git account 1")};
    int at = 0;
    for (auto _ : bench) {
        // One keystroke: the field's text changes, the list narrows and is drawn.
        search->setText(queries[at++ % 2]);
        screen->repaint();
    }
    bench.counters["rows"] = screen->model()->rowCount();
}
BENCHMARK(BM_VaultScreenSearchKeystroke)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The search step of a keystroke alone: the items that pass the query and filters, handed to the list's model,
// with no layout or drawing.
void BM_VaultScreenSearchStep(benchmark::State& bench) {
    auto state = vaultBenchState(int(bench.range(0)));
    VaultItemModel model(*state);
    VaultListFilters filters;
    const QString queries[] = {QStringLiteral("git"), QStringLiteral("git account 1")};
    int at = 0;
    for (auto _ : bench) {
        filters.query = queries[at++ % 2];
        model.setPositions(visibleItemPositions(*state, filters));
    }
    bench.counters["rows"] = model.rowCount();
}
BENCHMARK(BM_VaultScreenSearchStep)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace zelvon
