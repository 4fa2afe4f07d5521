// Measures an operation beside the raw libsodium work it cannot avoid, in the same run and under the same load.
//
// Each iteration times the raw work and the operation once each, in alternating order, so both meet the same
// caches and the same competition for the processor. The benchmark's own time is the operation's (register it
// with ->UseManualTime()); the counters give the raw figure and the ratio:
//   raw_us      fastest raw run, in microseconds (raw_ms, in milliseconds, where the options ask for it)
//   x_raw       fastest operation / fastest raw (other work on the machine only ever slows a run down)
//   x_raw_mean  total operation time / total raw time
//   x_raw_cpu   the same as x_raw in this thread's processor time (or the whole process's, where the options ask
//               for it), which leaves out the time the thread waited for a processor: on a machine shared with
//               other work it is the steadier of the two
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <time.h>

#include <benchmark/benchmark.h>

namespace zelvon::bench {

// The processor time of the given clock, in seconds: this thread's by default, or every thread's of the process.
inline double cpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// This thread's processor time, in seconds.
inline double threadCpuSeconds() {
    return cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// How runAgainstRaw measures and reports, where a benchmark needs other than the usual.
struct RawRatioOptions {
    // The processor clock of x_raw_cpu. An operation that hands work to other threads (and waits for them) is
    // measured with CLOCK_PROCESS_CPUTIME_ID, every thread's time; the raw work then counts every thread's too.
    clockid_t cpuClock = CLOCK_THREAD_CPUTIME_ID;
    // Reports the fastest raw run as raw_ms, in milliseconds, instead of raw_us.
    bool rawInMilliseconds = false;
};

// A step that does nothing.
struct NoRawRatioStep {
    void operator()() const {}
};

// Times the operation against the raw work (see above). `prepare` runs at the start of each iteration and `check`
// at its end, both outside the timing: prepare sets up what the next operation starts from (e.g. emptying a cache),
// check looks at what the operation left (and may call state.SkipWithError).
template <typename Operation, typename Raw, typename Prepare, typename Check>
void runAgainstRaw(benchmark::State& state, Operation&& operation, Raw&& raw, Prepare&& prepare, Check&& check,
                   const RawRatioOptions& options = {}) {
    using Clock = std::chrono::steady_clock;
    double fastestOperation = std::numeric_limits<double>::infinity();
    double fastestRaw = std::numeric_limits<double>::infinity();
    double fastestOperationCpu = std::numeric_limits<double>::infinity();
    double fastestRawCpu = std::numeric_limits<double>::infinity();
    double totalOperation = 0;
    double totalRaw = 0;
    bool rawFirst = true;
    for (auto _ : state) {
        prepare();
        double operationSeconds = 0;
        double rawSeconds = 0;
        double operationCpu = 0;
        double rawCpu = 0;
        auto timeOf = [&options](auto&& action, double& cpu) {
            const double cpuStart = cpuSeconds(options.cpuClock);
            const auto start = Clock::now();
            action();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            cpu = cpuSeconds(options.cpuClock) - cpuStart;
            return seconds;
        };
        if (rawFirst) {
            rawSeconds = timeOf(raw, rawCpu);
            operationSeconds = timeOf(operation, operationCpu);
        } else {
            operationSeconds = timeOf(operation, operationCpu);
            rawSeconds = timeOf(raw, rawCpu);
        }
        rawFirst = !rawFirst;
        state.SetIterationTime(operationSeconds);
        fastestOperation = std::min(fastestOperation, operationSeconds);
        fastestRaw = std::min(fastestRaw, rawSeconds);
        fastestOperationCpu = std::min(fastestOperationCpu, operationCpu);
        fastestRawCpu = std::min(fastestRawCpu, rawCpu);
        totalOperation += operationSeconds;
        totalRaw += rawSeconds;
        check();
    }
    if (totalRaw > 0) {
        if (options.rawInMilliseconds)
            state.counters["raw_ms"] = fastestRaw * 1e3;
        else
            state.counters["raw_us"] = fastestRaw * 1e6;
        state.counters["x_raw"] = fastestOperation / fastestRaw;
        state.counters["x_raw_mean"] = totalOperation / totalRaw;
        if (fastestRawCpu > 0)
            state.counters["x_raw_cpu"] = fastestOperationCpu / fastestRawCpu;
    }
}

template <typename Operation, typename Raw>
void runAgainstRaw(benchmark::State& state, Operation&& operation, Raw&& raw) {
    runAgainstRaw(state, std::forward<Operation>(operation), std::forward<Raw>(raw), NoRawRatioStep{},
                  NoRawRatioStep{});
}

} // namespace zelvon::bench
