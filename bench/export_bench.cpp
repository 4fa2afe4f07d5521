// Exporting 10,000 items on the demo server with no latency and no pause between items: the plain JSON export and
// the encrypted one (the same run, then one Argon2id derivation and one seal of the whole text). Each item is
// opened once on the server through its own lease, as a real export does. Items per second.
#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "core/app_state/app_state.h"
#include "core/app_state/item_save.h"
#include "core/app_state/vault_export.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "crypto/key_wrap.h"

using namespace zelvon;

namespace {

constexpr int kExportBenchItems = 10'000;
const QString kExportBenchSecret = QStringLiteral("bench secret");

template <typename T> T exportBenchRun(QCoro::Task<T> task) {
    bool done = false;
    std::optional<T> out;
    std::exception_ptr failure;
    auto wrapper = [](QCoro::Task<T> inner, bool* flag, std::optional<T>* result,
                      std::exception_ptr* error) -> QCoro::Task<> {
        try {
            result->emplace(co_await inner);
        } catch (...) {
            *error = std::current_exception();
        }
        *flag = true;
    };
    auto running = wrapper(std::move(task), &done, &out, &failure);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

void exportBenchRunVoid(QCoro::Task<> task) {
    bool done = false;
    auto wrapper = [](QCoro::Task<> inner, bool* flag) -> QCoro::Task<> {
        co_await inner;
        *flag = true;
    };
    auto running = wrapper(std::move(task), &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A signed-in, unlocked account on the demo server whose personal vault holds 10,000 saved items.
struct ExportBenchAccount {
    ManualClock clock;
    std::shared_ptr<MockZelvonApi> api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    KeySet account = KeySet::generate();
    KeySet deviceKeys = KeySet::generate();
    SymmetricKey personalKey = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
    QTemporaryDir profile;
    std::unique_ptr<AppState> state;

    ExportBenchAccount() {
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
        exportBenchRunVoid(state->keyring().create(data, LocalSecretKind::password, kExportBenchSecret));
        state->keyringData = data;
        state->api = api;
        state->baseUrl = QStringLiteral("demo");
        state->user = signedIn.user;
        state->stage = AppStage::ready;
        state->_vaultKeys.emplace(demoPersonalVaultId, personalKey);

        ItemSave& saving = state->part<ItemSave>();
        for (int k = 0; k < kExportBenchItems; ++k)
            exportBenchRun(saving.saveItem(exportBenchItem(k), demoPersonalVaultId));
        state->part<VaultExport>().exportState().pace = Microseconds::zero();
    }

    static VaultItem exportBenchItem(int k) {
        VaultItem item;
        item.name = QStringLiteral("Account %1").arg(k);
        item.username = QStringLiteral("user.%1@example.com").arg(k);
        item.password = SecretText(QStringLiteral("correct-horse-%1").arg(k));
        item.url = QStringLiteral("https://site%1.example/login").arg(k % 97);
        item.notes = SecretText(QStringLiteral("Recovery questions are in the safe."));
        if (k % 10 == 0) {
            Server server;
            server.name = QStringLiteral("host %1").arg(k);
            server.host = QStringLiteral("10.0.%1.%2").arg(k / 250 % 250).arg(k % 250);
            server.username = QStringLiteral("deploy");
            item.connections.push_back(server);
            item.fields.push_back(CustomField{QStringLiteral("PIN"), SecretText(std::to_string(k)), true});
        }
        return item;
    }
};

// Made once for both benchmarks (saving 10,000 items takes a while) and kept until the process ends: it must not
// outlive the application object in a static destructor.
ExportBenchAccount& exportBenchAccount() {
    static ExportBenchAccount* account = new ExportBenchAccount();
    return *account;
}

void exportBenchRound(benchmark::State& benchmarkState, ExportFormat format) {
    ExportBenchAccount& bench = exportBenchAccount();
    VaultExport& glue = bench.state->part<VaultExport>();
    QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("export"));
    const ExportOptions options{.format = format, .vaultIds = {demoPersonalVaultId}, .includeKeys = true};
    const std::optional<QString> password = format == ExportFormat::encrypted
                                                ? std::optional<QString>(QStringLiteral("a long file password"))
                                                : std::nullopt;
    for (auto _ : benchmarkState) {
        benchmarkState.PauseTiming();
        exportBenchRunVoid(glue.authoriseExport(kExportBenchSecret));
        benchmarkState.ResumeTiming();
        const ExportResult result = exportBenchRun(glue.runExport(options, password, path));
        if (!result.completed || result.written != kExportBenchItems)
            benchmarkState.SkipWithError("the export did not write every item");
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * kExportBenchItems);
}

void ExportJsonTenThousandItems(benchmark::State& benchmarkState) {
    exportBenchRound(benchmarkState, ExportFormat::json);
}
BENCHMARK(ExportJsonTenThousandItems)->Unit(benchmark::kMillisecond)->Iterations(3);

void ExportEncryptedTenThousandItems(benchmark::State& benchmarkState) {
    exportBenchRound(benchmarkState, ExportFormat::encrypted);
}
BENCHMARK(ExportEncryptedTenThousandItems)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
