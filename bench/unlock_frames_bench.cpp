// The UI thread during an unlock at the production Argon2id cost (256 MiB, 3 passes): a 16 ms frame timer runs on
// the thread's event loop while the keyring opens and the vault is entered, and the longest gap between two of its
// ticks is reported (goal: no gap above 50 ms), beside the time the unlock takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include "core/app_state/app_state.h"
#include "core/app_state/unlock_lock.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/device/keyring.h"

using namespace zelvon;

namespace {

const QString kBenchLocalPassword = QStringLiteral("correct horse battery");

// Runs a task on this thread's event loop until it ends, waiting for events as a window's loop does.
template <typename T> void runUntilDone(QCoro::Task<T> task) {
    bool done = false;
    QEventLoop loop;
    auto wrapper = [](QCoro::Task<T> inner, bool* flag, QEventLoop* waiting) -> QCoro::Task<> {
        try {
            co_await inner;
        } catch (...) {
        }
        *flag = true;
        waiting->quit();
    };
    auto running = wrapper(std::move(task), &done, &loop);
    if (!done)
        loop.exec();
}

// A keyring for the demo account, sealed at the production cost.
std::shared_ptr<MemorySecretStore> productionKeyring() {
    auto store = std::make_shared<MemorySecretStore>();
    Keyring keyring(store, std::make_shared<MemoryBiometricStore>());
    KeyringData data{.user = User{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")},
                     .token = QStringLiteral("token-1"),
                     .deviceId = QStringLiteral("d1"),
                     .device = KeySet::generate(),
                     .baseUrl = QStringLiteral("demo")};
    data.account = KeySet::generate();
    runUntilDone(keyring.create(data, LocalSecretKind::password, kBenchLocalPassword));
    return store;
}

void UnlockFrameGaps(benchmark::State& benchmarkState) {
    const auto store = productionKeyring();
    QTemporaryDir profile;
    const QString settings = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
    double worstGapMs = 0;
    double gapsOver50 = 0;
    for (auto _ : benchmarkState) {
        benchmarkState.PauseTiming();
        AppState state(AppStateOptions{
            .secretStore = store,
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
        });
        runUntilDone(state.boot());
        auto demo = std::make_shared<MockZelvonApi>(Clock::defaultClock(), Microseconds::zero());
        // The demo server builds its sample world on first use; that is not part of the unlock.
        runUntilDone(demo->accountKeyCopies());
        state.api = demo;
        QElapsedTimer sinceTick;
        double longest = 0;
        int over = 0;
        QTimer frames;
        frames.setTimerType(Qt::PreciseTimer);
        frames.setInterval(16);
        QObject::connect(&frames, &QTimer::timeout, [&] {
            const double gap = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6;
            longest = std::max(longest, gap);
            if (gap > 50)
                ++over;
            sinceTick.restart();
        });
        benchmarkState.ResumeTiming();

        sinceTick.start();
        frames.start();
        runUntilDone(state.part<UnlockLock>().unlockWithPassword(kBenchLocalPassword));
        frames.stop();

        benchmarkState.PauseTiming();
        if (state.stage != AppStage::ready)
            benchmarkState.SkipWithError("the unlock did not open the vault");
        worstGapMs = std::max(worstGapMs, longest);
        gapsOver50 += over;
        state.part<UnlockLock>().lock();
        benchmarkState.ResumeTiming();
    }
    benchmarkState.counters["worst_frame_gap_ms"] = worstGapMs;
    benchmarkState.counters["frame_gaps_over_50ms"] = gapsOver50;
}
BENCHMARK(UnlockFrameGaps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same frame timer on an idle event loop for as long as an unlock takes: the machine's own gaps, to read the
// figure above against.
void IdleFrameGaps(benchmark::State& benchmarkState) {
    double worstGapMs = 0;
    double gapsOver50 = 0;
    for (auto _ : benchmarkState) {
        QElapsedTimer sinceTick;
        QTimer frames;
        frames.setTimerType(Qt::PreciseTimer);
        frames.setInterval(16);
        QObject::connect(&frames, &QTimer::timeout, [&] {
            const double gap = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6;
            worstGapMs = std::max(worstGapMs, gap);
            if (gap > 50)
                ++gapsOver50;
            sinceTick.restart();
        });
        sinceTick.start();
        frames.start();
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        frames.stop();
    }
    benchmarkState.counters["worst_frame_gap_ms"] = worstGapMs;
    benchmarkState.counters["frame_gaps_over_50ms"] = gapsOver50;
}
BENCHMARK(IdleFrameGaps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
