// Importing 10,000 items on the demo server with no latency and no pace between items: a CSV export read on the
// background worker, planned, and saved item by item through the state's import operations (each save seals the
// item under a fresh item key). Items per second is the figure; the same import of 1,000 items shows how the rate
// holds up as the vault grows, and a further round gives every tenth login an authenticator key, which adds a sealed
// authenticator item and the refresh after the run. The logins alone run at 1,000, 10,000 and 100,000 items: the
// cost per item should stay flat.
#include <benchmark/benchmark.h>

#include "core/app_state/import_controller.h"
#include "support/demo_account.h"

using namespace zelvon;
using bench::DemoBenchAccount;
using bench::runBenchTask;

namespace {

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
    DemoBenchAccount bench;
    const Bytes file = importBenchCsv(count, keyEvery);
    for (auto _ : benchmarkState) {
        ImportController controller(*bench.state, ImportControllerOptions{.pace = Microseconds::zero()});
        runBenchTask(controller.load(file, QStringLiteral("export.csv")));
        runBenchTask(controller.start());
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
BENCHMARK(ImportLogins)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void ImportLoginsEveryTenthWithAnAuthenticator(benchmark::State& benchmarkState) {
    importBenchItems(benchmarkState, 10);
}
BENCHMARK(ImportLoginsEveryTenthWithAnAuthenticator)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
