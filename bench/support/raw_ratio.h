// Measures an operation beside the raw libsodium work it cannot avoid, in the same run and under the same load.
//
// Each iteration times the raw work and the operation once each, in alternating order, so both meet the same
// caches and the same competition for the processor. The benchmark's own time is the operation's (register it
// with ->UseManualTime()); the counters give the raw figure and the ratio:
//   raw_us      fastest raw run, in microseconds
//   x_raw       fastest operation / fastest raw (other work on the machine only ever slows a run down)
//   x_raw_mean  total operation time / total raw time
//   x_raw_cpu   the same as x_raw in this thread's processor time, which leaves out the time the thread waited for
//               a processor: on a machine shared with other work it is the steadier of the two
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

#include <time.h>

#include <benchmark/benchmark.h>

namespace zelvon::bench {

// This thread's processor time, in seconds.
inline double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Operation, typename Raw>
void runAgainstRaw(benchmark::State& state, Operation&& operation, Raw&& raw) {
    using Clock = std::chrono::steady_clock;
    double fastestOperation = std::numeric_limits<double>::infinity();
    double fastestRaw = std::numeric_limits<double>::infinity();
    double fastestOperationCpu = std::numeric_limits<double>::infinity();
    double fastestRawCpu = std::numeric_limits<double>::infinity();
    double totalOperation = 0;
    double totalRaw = 0;
    bool rawFirst = true;
    for (auto _ : state) {
        double operationSeconds = 0;
        double rawSeconds = 0;
        double operationCpu = 0;
        double rawCpu = 0;
        auto timeOf = [](auto&& action, double& cpu) {
            const double cpuStart = threadCpuSeconds();
            const auto start = Clock::now();
            action();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            cpu = threadCpuSeconds() - cpuStart;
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
    }
    if (totalRaw > 0) {
        state.counters["raw_us"] = fastestRaw * 1e6;
        state.counters["x_raw"] = fastestOperation / fastestRaw;
        state.counters["x_raw_mean"] = totalOperation / totalRaw;
        if (fastestRawCpu > 0)
            state.counters["x_raw_cpu"] = fastestOperationCpu / fastestRawCpu;
    }
}

} // namespace zelvon::bench
