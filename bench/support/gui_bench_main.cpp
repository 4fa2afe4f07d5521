// Entry of the benchmarks that draw widgets: the allocator set up as the program sets it, a widgets application on
// the offscreen platform in the light theme, and libsodium loaded.
#include <cstdio>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "base/allocator_tuning.h"
#include "crypto/sodium.h"
#include "widgets/theme.h"

int main(int argc, char** argv) {
    zelvon::tuneAllocator();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!zelvon::loadSodiumNow()) {
        std::fprintf(stderr, "libsodium could not be loaded\n");
        return 2;
    }
    zelvon::applyTheme(app, zelvon::buildTheme(zelvon::Brightness::light));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
