// The cost of unlocking: Argon2id (ops 3) at the account-copy cost (64 MiB) and the keyring cost (256 MiB), on the
// calling thread and through the worker-thread form, and a whole password-copy unwrap. Reports wall time and the
// peak resident memory of each run (VmHWM, reset before each benchmark through /proc/self/clear_refs).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QEventLoop>

#include "crypto/account_keys.h"

using namespace zelvon;

namespace {

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"), or -1.
long statusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Makes VmHWM restart from the current resident size.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void reportMemory(benchmark::State& state, long baselineKb) {
    const long peakKb = statusKb("VmHWM");
    state.counters["peak_rss_MiB"] = static_cast<double>(peakKb) / 1024.0;
    state.counters["peak_over_start_MiB"] = static_cast<double>(peakKb - baselineKb) / 1024.0;
}

const Bytes& password() {
    static const Bytes bytes = passwordBytes(QStringLiteral("correct horse battery staple"));
    return bytes;
}

void BM_DeriveKey(benchmark::State& state) {
    const KdfParams params = newKdf(state.range(0) * 1024 * 1024);
    resetPeak();
    const long baseline = statusKb("VmRSS");
    for (auto _ : state) {
        Bytes key = deriveKey(password(), params);
        benchmark::DoNotOptimize(key.data());
        wipe(key);
    }
    reportMemory(state, baseline);
}

// The worker-thread form, awaited from the event loop as the application does.
void BM_DeriveKeyAsync(benchmark::State& state) {
    const KdfParams params = newKdf(state.range(0) * 1024 * 1024);
    resetPeak();
    const long baseline = statusKb("VmRSS");
    for (auto _ : state) {
        QEventLoop loop;
        auto key = std::make_shared<Bytes>();
        [](QCoro::Task<Bytes> task, std::shared_ptr<Bytes> out, QEventLoop* loop) -> QCoro::Task<> {
            *out = co_await std::move(task);
            loop->quit();
        }(deriveKeyAsync(password(), params), key, &loop);
        if (key->empty())
            loop.exec();
        benchmark::DoNotOptimize(key->data());
        wipe(*key);
    }
    reportMemory(state, baseline);
}

// What a new device pays to open the password copy at sign-in: one derivation plus the opening.
void BM_UnwrapAccountKeyWithPassword(benchmark::State& state) {
    KeySet keys = KeySet::generate();
    const QString pw = QStringLiteral("correct horse battery staple");
    const std::string envelope = wrapAccountKeyWithPassword(keys, pw, "u1");
    resetPeak();
    const long baseline = statusKb("VmRSS");
    for (auto _ : state) {
        KeySet opened = unwrapAccountKeyWithPassword(envelope, pw, keys.box.id(), "u1");
        opened.wipeKeys();
    }
    reportMemory(state, baseline);
    keys.wipeKeys();
}

} // namespace

BENCHMARK(BM_DeriveKey)->Arg(64)->Arg(256)->ArgName("MiB")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DeriveKeyAsync)
    ->Arg(64)
    ->Arg(256)
    ->ArgName("MiB")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_UnwrapAccountKeyWithPassword)->Unit(benchmark::kMillisecond)->Iterations(5);
