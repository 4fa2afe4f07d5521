// The application state: boot up to the first page's stage on a device that holds a keyring (the keyring's
// Argon2id is not part of boot), and one notification round while the state holds 10,000 items.
#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "core/app_state/app_state.h"
#include "core/device/keyring.h"
#include "support/demo_account.h"

using namespace zelvon;
using bench::runBenchTask;

namespace {

std::shared_ptr<MemorySecretStore> storeWithKeyring() {
    auto store = std::make_shared<MemorySecretStore>();
    Keyring keyring(store, std::make_shared<MemoryBiometricStore>(), KeyringOptions{.masterKeyMemory = 8192});
    KeyringData data =
        KeyringData{.user = User{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")},
                    .token = QStringLiteral("token-1"),
                    .deviceId = QStringLiteral("d1"),
                    .device = KeySet::generate(),
                    .baseUrl = QStringLiteral("https://vault.example")};
    runBenchTask(keyring.create(data, LocalSecretKind::password, QStringLiteral("correct horse battery")));
    return store;
}

void BootToLockPage(benchmark::State& benchmarkState) {
    const auto store = storeWithKeyring();
    QTemporaryDir profile;
    const QString settings = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
    for (auto _ : benchmarkState) {
        AppState state(AppStateOptions{
            .secretStore = store,
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
        });
        runBenchTask(state.boot());
        if (state.stage != AppStage::locked)
            benchmarkState.SkipWithError("boot did not reach the lock page");
    }
}
BENCHMARK(BootToLockPage)->Unit(benchmark::kMicrosecond);

std::vector<VaultItem> makeItems(int count) {
    std::vector<VaultItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        VaultItem item;
        item.id = QString::number(i);
        item.name = QStringLiteral("Account %1").arg(i);
        item.username = QStringLiteral("user.%1@example.com").arg(i);
        item.url = QStringLiteral("https://site%1.example/login").arg(i % 97);
        items.push_back(std::move(item));
    }
    return items;
}

// One notification to the listeners a running application has; each reads what it shows from the state.
void NotifyRoundWith10000Items(benchmark::State& benchmarkState) {
    AppState state(AppStateOptions{.secretStore = std::make_shared<MemorySecretStore>(),
                                   .biometricStore = std::make_shared<MemoryBiometricStore>()});
    state.items = makeItems(10'000);
    state.stage = AppStage::ready;
    const int walkers = static_cast<int>(benchmarkState.range(0));
    std::int64_t seen = 0;
    // Listeners that compare a small field (the stage) with what they last saw, as most do.
    for (int i = 0; i < 8; ++i)
        QObject::connect(&state, &AppState::changed, [&state, &seen] { seen += static_cast<int>(state.stage); });
    // Listeners that walk every item, as a list would when it refreshes.
    for (int i = 0; i < walkers; ++i) {
        QObject::connect(&state, &AppState::changed, [&state, &seen] {
            for (const VaultItem& item : state.items)
                seen += item.name.size();
        });
    }
    for (auto _ : benchmarkState) {
        state.notify();
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(NotifyRoundWith10000Items)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
