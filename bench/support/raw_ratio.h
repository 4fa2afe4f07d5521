// Measures an operation beside the raw libsodium work it cannot avoid, in the same run and under the same load.
//
// Each iteration times the raw work and the operation once each, in alternating order, so both meet the same
// caches and the same competition for the processor. The benchmark's own time is the operation's (register it
// with ->UseManualTime()); the counters give the raw figure and the ratio:
//   raw_us      fastest raw run, in microseconds
//   x_raw       fastest operation / fastest raw (other work on the machine only ever slows a run down)
//   x_raw_mean  total operation time / total raw time
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

#include <benchmark/benchmark.h>

namespace zelvon::bench {

template <typename Operation, typename Raw>
void runAgainstRaw(benchmark::State& state, Operation&& operation, Raw&& raw) {
    using Clock = std::chrono::steady_clock;
    double fastestOperation = std::numeric_limits<double>::infinity();
    double fastestRaw = std::numeric_limits<double>::infinity();
    double totalOperation = 0;
    double totalRaw = 0;
    bool rawFirst = true;
    for (auto _ : state) {
        double operationSeconds = 0;
        double rawSeconds = 0;
        auto timeOf = [](auto&& action) {
            const auto start = Clock::now();
            action();
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        if (rawFirst) {
            rawSeconds = timeOf(raw);
            operationSeconds = timeOf(operation);
        } else {
            operationSeconds = timeOf(operation);
            rawSeconds = timeOf(raw);
        }
        rawFirst = !rawFirst;
        state.SetIterationTime(operationSeconds);
        fastestOperation = std::min(fastestOperation, operationSeconds);
        fastestRaw = std::min(fastestRaw, rawSeconds);
        totalOperation += operationSeconds;
        totalRaw += rawSeconds;
    }
    if (totalRaw > 0) {
        state.counters["raw_us"] = fastestRaw * 1e6;
        state.counters["x_raw"] = fastestOperation / fastestRaw;
        state.counters["x_raw_mean"] = totalOperation / totalRaw;
    }
}

} // namespace zelvon::bench
