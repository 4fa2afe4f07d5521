// Entry of the benchmarks: the allocator set up as the program sets it, a Qt core application (for code that needs
// one) and libsodium loaded.
#include <cstdio>

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "base/allocator_tuning.h"
#include "crypto/sodium.h"

int main(int argc, char** argv) {
    zelvon::tuneAllocator();
    QCoreApplication app(argc, argv);
    if (!zelvon::loadSodiumNow()) {
        std::fprintf(stderr, "libsodium could not be loaded\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
