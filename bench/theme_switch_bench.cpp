// Switching between the light and the dark theme while the demo vault is open on the settings page, as a user
// does from the page's Appearance card: the new theme applied to every screen the program holds and the window
// drawn again. Runs on the offscreen platform.
#include <memory>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include "app/zelvon_app.h"
#include "core/app_state/app_state.h"
#include "core/app_state/device_setup.h"
#include "core/app_state/sign_in.h"
#include "support/demo_account.h"
#include "widgets/theme.h"

namespace zelvon {
namespace {

void BM_ThemeSwitchOnTheSettingsPage(benchmark::State& timing) {
    QTemporaryDir profile;
    const QString settings = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
    AppState state(AppStateOptions{
        .secretStore = std::make_shared<MemorySecretStore>(),
        .biometricStore = std::make_shared<MemoryBiometricStore>(),
        .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
    });
    try {
        bench::runBenchTask(state.boot());
        // The demo as a user enters it, its sample data included (the setup waits for the demo server's latency).
        bench::runBenchTask(state.part<SignIn>().startDemo());
        bench::runBenchTask(state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                                  state.presetMasterPassword));
        if (state.stage == AppStage::recoveryCode)
            bench::runBenchTask(state.part<DeviceSetup>().acknowledgeRecoveryCode());
        while (state.stage != AppStage::ready || state.syncing || state.seedingDemo())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    } catch (const std::exception& failure) {
        timing.SkipWithError(failure.what());
        return;
    }
    state.setThemeMode(ThemeMode::light);
    ZelvonApp root(state);
    root.resize(1280, 720);
    root.show();
    // Every destination once, so that their screens are made, then the settings page.
    for (int index : {0, 1, 2, 3}) {
        state.setNavIndex(index);
        for (int turn = 0; turn < 20; ++turn)
            QCoreApplication::processEvents();
    }
    bool dark = false;
    for (auto _ : timing) {
        dark = !dark;
        state.setThemeMode(dark ? ThemeMode::dark : ThemeMode::light);
        QCoreApplication::processEvents();
        const QImage frame = root.grab().toImage();
        benchmark::DoNotOptimize(frame.constBits());
    }
    timing.counters["widgets"] = static_cast<double>(QApplication::allWidgets().size());
}
BENCHMARK(BM_ThemeSwitchOnTheSettingsPage)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace zelvon
