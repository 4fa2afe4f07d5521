// Exporting 10,000 items on the demo server with no latency and no pause between items: the plain JSON export and
// the encrypted one (the same run, then one Argon2id derivation and one seal of the whole text). Each item is
// opened once on the server through its own lease, as a real export does. Items per second.
#include <benchmark/benchmark.h>

#include "core/app_state/item_save.h"
#include "core/app_state/vault_export.h"
#include "support/demo_account.h"

using namespace zelvon;
using bench::DemoBenchAccount;
using bench::runBenchTask;

namespace {

constexpr int kExportBenchItems = 10'000;
const QString kExportBenchSecret = QStringLiteral("bench secret");

// The account, its personal vault holding 10,000 saved items.
struct ExportBenchAccount : DemoBenchAccount {
    ExportBenchAccount()
        : DemoBenchAccount(kExportBenchSecret) {
        ItemSave& saving = state->part<ItemSave>();
        for (int k = 0; k < kExportBenchItems; ++k)
            runBenchTask(saving.saveItem(exportBenchItem(k), demoPersonalVaultId));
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
        runBenchTask(glue.authoriseExport(kExportBenchSecret));
        benchmarkState.ResumeTiming();
        const ExportResult result = runBenchTask(glue.runExport(options, password, path));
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
