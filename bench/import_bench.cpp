// Importing 10,000 items on the demo server with no latency and no pace between items: a CSV export read on the
// background worker, planned, and saved item by item through the state's import operations (each save seals the
// item under a fresh item key). Items per second is the figure; the same import of 1,000 items shows how the rate
// holds up as the vault grows, and a further round gives every tenth login an authenticator key, which adds a sealed
// authenticator item and the refresh after the run.
#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "core/app_state/app_state.h"
#include "core/app_state/import_controller.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "crypto/key_wrap.h"

using namespace zelvon;

namespace {

void importBenchRun(QCoro::Task<> task) {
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
struct ImportBenchAccount {
    ManualClock clock;
    std::shared_ptr<MockZelvonApi> api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    KeySet account = KeySet::generate();
    KeySet deviceKeys = KeySet::generate();
    SymmetricKey personalKey = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
    QTemporaryDir profile;
    std::unique_ptr<AppState> state;

    ImportBenchAccount() {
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
        importBenchRun(state->keyring().create(data, LocalSecretKind::password, QStringLiteral("bench secret")));
        state->keyringData = data;
        state->api = api;
        state->baseUrl = QStringLiteral("demo");
        state->user = signedIn.user;
        state->deviceId = signedIn.device.id;
        state->stage = AppStage::ready;
        state->_vaultKeys.emplace(demoPersonalVaultId, personalKey);
    }
};

// A Bitwarden CSV export of logins with passwords and a custom field; every `keyEvery`-th row (none for 0) carries
// an authenticator key.
Bytes importBenchCsv(int count, int keyEvery) {
    QString text = QStringLiteral(
        "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n");
    for (int k = 0; k < count; ++k) {
        const QString key = keyEvery > 0 && k % keyEvery == 0 ? QStringLiteral("JBSWY3DPEHPK3PXP") : QString();
        text += QStringLiteral("Work,,login,Account %1,Recovery questions are in the safe.,PIN: %2,0,"
                               "https://site%1.example/login,user.%1@example.com,correct-horse-%1,%3\n")
                    .arg(k)
                    .arg(1000 + k % 9000)
                    .arg(key);
    }
    const QByteArray utf8 = text.toUtf8();
    return Bytes(utf8.begin(), utf8.end());
}

void importBenchItems(benchmark::State& benchmarkState, int keyEvery) {
    const int count = static_cast<int>(benchmarkState.range(0));
    ImportBenchAccount bench;
    const Bytes file = importBenchCsv(count, keyEvery);
    for (auto _ : benchmarkState) {
        ImportController controller(*bench.state, ImportControllerOptions{.pace = Microseconds::zero()});
        importBenchRun(controller.load(file, QStringLiteral("export.csv")));
        importBenchRun(controller.start());
        if (!controller.outcome() || controller.outcome()->added != count) {
            benchmarkState.SkipWithError("the import did not add every item");
            break;
        }
        benchmarkState.PauseTiming();
        bench.state->items.clear();
        bench.state->_encrypted.clear();
        bench.api->core().state().items.clear();
        benchmarkState.ResumeTiming();
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations() * count);
}

void ImportLogins(benchmark::State& benchmarkState) {
    importBenchItems(benchmarkState, 0);
}
BENCHMARK(ImportLogins)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void ImportLoginsEveryTenthWithAnAuthenticator(benchmark::State& benchmarkState) {
    importBenchItems(benchmarkState, 10);
}
BENCHMARK(ImportLoginsEveryTenthWithAnAuthenticator)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
