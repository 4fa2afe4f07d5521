// Entering the demo: the machine's part of the road from "Try the demo" to the vault screen's data being ready
// (the demo sign-in, setting the device up with a PIN, passing the recovery code, the first refresh, filling the
// new demo server with its sample data and the refresh after it). The user's typing is not part of it. Run with
// no server latency (the work alone) and with the demo server's usual latency.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "core/app_state/app_state.h"
#include "core/app_state/device_setup.h"
#include "core/app_state/sign_in.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/demo/mock_zelvon_api_state.h"

using namespace zelvon;

namespace {

// Runs a task on this thread's event loop until it ends; a failure is raised again.
template <typename T> void runDemoEntryStep(QCoro::Task<T> task) {
    bool done = false;
    std::exception_ptr failure;
    auto wrapper = [](QCoro::Task<T> inner, bool* flag, std::exception_ptr* error) -> QCoro::Task<> {
        try {
            co_await inner;
        } catch (...) {
            *error = std::current_exception();
        }
        *flag = true;
    };
    auto running = wrapper(std::move(task), &done, &failure);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (failure)
        std::rethrow_exception(failure);
}

void DemoEntryToVaultData(benchmark::State& benchmarkState) {
    const auto latency = std::chrono::milliseconds(benchmarkState.range(0));
    std::chrono::duration<double, std::milli> fromContinue{};
    for (auto _ : benchmarkState) {
        benchmarkState.PauseTiming();
        QTemporaryDir profile;
        const QString settings = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
        AppState state(AppStateOptions{
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
        });
        runDemoEntryStep(state.boot());
        benchmarkState.ResumeTiming();

        try {
            if (latency == demoLatency) {
                runDemoEntryStep(state.part<SignIn>().startDemo());
            } else {
                // The demo entry on a server without latency.
                auto demo = std::make_shared<MockZelvonApi>(Clock::defaultClock(), latency);
                demo->setAutomaticApprovalDelay(std::chrono::seconds(6));
                state.resetKeyring(std::make_shared<MemorySecretStore>(),
                                   std::make_shared<MemoryBiometricStore>(false));
                runDemoEntryStep(state.part<SignIn>()._signIn(demo, QStringLiteral("demo"), demoUserEmail, QString(),
                                                              std::nullopt, std::nullopt));
                state.presetMasterPassword = kDemoMasterPassword;
            }
            runDemoEntryStep(
                state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin));
            // "Continue to vault": from here on the user sees the vault list fill.
            const auto continued = std::chrono::steady_clock::now();
            runDemoEntryStep(state.part<DeviceSetup>().acknowledgeRecoveryCode());
            fromContinue += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - continued);
        } catch (const std::exception& failure) {
            benchmarkState.SkipWithError(failure.what());
            break;
        }
        if (state.stage != AppStage::ready || state.syncing || state.organizations.empty()) {
            benchmarkState.SkipWithError("the demo vault was not ready with its sample data");
            break;
        }
        benchmarkState.counters["items"] = static_cast<double>(state.items.size());
    }
    // The time from "Continue to vault" until the sample vault is complete, per entry.
    benchmarkState.counters["continue_ms"] =
        benchmark::Counter(fromContinue.count(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(DemoEntryToVaultData)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DemoEntryToVaultData)->Arg(demoLatency.count())->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
