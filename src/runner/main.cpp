// The zelvon executable: starts the toolkit, then the runner.
#include <chrono>
#include <string>
#include <vector>

#include <QApplication>

#include "base/allocator_tuning.h"
#include "base/clock.h"
#include "platform/desktop_identity.h"
#include "platform/single_instance.h"
#include "platform/window_system.h"
#include "runner/engine.h"
#include "runner/runner_startup.h"
#include "runner/startup_marks.h"
#include "zelvon_build_settings.h"

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    // Before anything holds a secret: no core file, no attaching by other processes of the user.
    zelvon::protectProcessMemory();
    zelvon::tuneAllocator();

    // The application module loads beside the toolkit's start; the runner's engine opens it from the same folder.
    const std::string moduleFolder = zelvon::appModuleFolder();
    const zelvon::ModulePreload modulePreload(
        moduleFolder.empty() ? std::string() : moduleFolder + '/' + zelvon::appModuleFileName().toStdString());

    const zelvon::FontConfigPreload fontConfigPreload;

    // Taken before the toolkit removes its own options from the arguments.
    const std::vector<std::string> commandLine(argv, argv + argc);

    QApplication app(argc, argv);
    zelvon::installStartupMarks(app, started);
    QCoreApplication::setOrganizationName(QStringLiteral("com.zelvon"));
    QCoreApplication::setApplicationName(QStringLiteral("Zelvon"));
    // The desktop entry that describes the program: Wayland and the desktop portals match the window to it.
    QGuiApplication::setDesktopFileName(QString::fromUtf8(zelvon::desktop_identity::applicationId.data(),
                                                          zelvon::desktop_identity::applicationId.size()));
    // The version of the build (the project's version in CMake) and its build number.
    QCoreApplication::setApplicationVersion(QString::fromUtf8(zelvon::build_settings::kAppVersion) + QLatin1Char('+') +
                                            QString::fromUtf8(zelvon::build_settings::kAppBuildNumber));
    // The main window decides when the program ends.
    QApplication::setQuitOnLastWindowClosed(false);

    zelvon::LocalSingleInstance instance;
    zelvon::LinuxWindowSystem windowSystem;
    const QString dataFolder =
        moduleFolder.empty() ? QCoreApplication::applicationDirPath() : QString::fromStdString(moduleFolder);
    return zelvon::runRunner(
        commandLine, {instance, windowSystem, zelvon::Clock::defaultClock(), zelvon::createModuleEngine, dataFolder});
}
