// Saving items on the demo server with no latency: 1,000 new items in a row, and 1,000 edits of stored items
// (each takes the item's lease, then seals under a fresh item key), against the envelope sealing alone that each
// save does (metadata under the vault key, payload under a fresh item key, the item key wrapped by the vault key).
#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "core/app_state/app_state.h"
#include "core/app_state/item_save.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "crypto/key_wrap.h"

using namespace zelvon;

namespace {

constexpr int kItemsPerRound = 1000;

template <typename T> T itemSaveBenchRun(QCoro::Task<T> task) {
    bool done = false;
    std::optional<T> out;
    auto wrapper = [](QCoro::Task<T> inner, bool* flag, std::optional<T>* result) -> QCoro::Task<> {
        result->emplace(co_await inner);
        *flag = true;
    };
    auto running = wrapper(std::move(task), &done, &out);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    return std::move(*out);
}

void itemSaveBenchRunVoid(QCoro::Task<> task) {
    bool done = false;
    auto wrapper = [](QCoro::Task<> inner, bool* flag) -> QCoro::Task<> {
        co_await inner;
        *flag = true;
    };
    auto running = wrapper(std::move(task), &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A signed-in, unlocked account on the demo server holding its personal vault key.
struct ItemSaveBenchAccount {
    ManualClock clock;
    std::shared_ptr<MockZelvonApi> api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    KeySet account = KeySet::generate();
    KeySet deviceKeys = KeySet::generate();
    SymmetricKey personalKey = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
    QTemporaryDir profile;
    std::unique_ptr<AppState> state;

    ItemSaveBenchAccount() {
        MockServerCore& core = api->core();
        const DeviceRegistration registration{QStringLiteral("Bench PC"), QStringLiteral("linux"),
                                              QString::fromStdString(deviceKeys.box.encoded()),
                                              QString::fromStdString(deviceKeys.sign.encoded())};
        const AuthResult signedIn = core.login(registration, QStringLiteral("login password"), std::nullopt);
        const std::string userId = demoUserId.toStdString();
        core.createAccountKeys(account.exportPublic(),
                               QString::fromStdString(createAccountKeyStatement(account, userId)), signedIn.device.id,
                               QString::fromStdString(wrapAccountKeyForDevice(
                                   account, deviceKeys.box, signedIn.device.id.toStdString(), deviceKeys.sign, userId)),
                               QStringLiteral("master-password-copy"), QStringLiteral("recovery-code-copy"));
        const std::string grant = wrapVaultKeyForMember(personalKey, account.box, account.sign, userId);
        core.putVaultKeys(demoPersonalVaultId, 1, {MemberKey{demoUserId, QString::fromStdString(grant)}}, std::nullopt);

        const QString settings = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
        state = std::make_unique<AppState>(AppStateOptions{
            .clock = &clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
            .keyringMasterKeyMemory = 8192,
        });
        KeyringData data{.user = signedIn.user,
                         .token = signedIn.token,
                         .deviceId = signedIn.device.id,
                         .device = deviceKeys,
                         .account = account,
                         .baseUrl = QStringLiteral("demo")};
        data.personalVaultId = demoPersonalVaultId;
        itemSaveBenchRunVoid(state->keyring().create(data, LocalSecretKind::password, QStringLiteral("bench secret")));
        state->keyringData = data;
        state->api = api;
        state->baseUrl = QStringLiteral("demo");
        state->user = signedIn.user;
        state->stage = AppStage::ready;
        state->_vaultKeys.emplace(demoPersonalVaultId, personalKey);
    }
};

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
    ItemSaveBenchAccount bench;
    ItemSave& saving = bench.state->part<ItemSave>();
    for (auto _ : benchmarkState) {
        for (int k = 0; k < kItemsPerRound; ++k)
            benchmark::DoNotOptimize(itemSaveBenchRun(saving.saveItem(itemSaveBenchLogin(k))));
        benchmarkState.PauseTiming();
        bench.state->items.clear();
        bench.state->_encrypted.clear();
        benchmarkState.ResumeTiming();
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * kItemsPerRound);
}
BENCHMARK(SaveNewItemsInARow)->Unit(benchmark::kMillisecond);

void SaveEditedItemsInARow(benchmark::State& benchmarkState) {
    ItemSaveBenchAccount bench;
    ItemSave& saving = bench.state->part<ItemSave>();
    std::vector<QString> ids;
    for (int k = 0; k < kItemsPerRound; ++k)
        ids.push_back(itemSaveBenchRun(saving.saveItem(itemSaveBenchLogin(k))).id);
    int round = 0;
    for (auto _ : benchmarkState) {
        ++round;
        for (const QString& id : ids) {
            VaultItem edited = *saving.itemById(id);
            edited.password = SecretText(QStringLiteral("rotated-%1").arg(round));
            benchmark::DoNotOptimize(itemSaveBenchRun(saving.saveItem(edited)));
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
