// Start-up of the runner: one instance per user, a later start hands over to the running one, the first
// start opens the main window and runs the event loop until it is closed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QCoroTask>
#include <QPoint>
#include <QSize>
#include <QString>

#include "platform/single_instance.h"
#include "runner/engine.h"

namespace zelvon {

class Clock;
class WindowSystem;

namespace runner {
inline const QString windowTitle = QStringLiteral("Zelvon");
inline constexpr QPoint windowOrigin{10, 10};
inline constexpr QSize windowSize{1280, 720};
// Marker of a start by the system for passkey plug-in activation.
inline constexpr std::string_view pluginActivatedMarker = "-PluginActivated";
// Search for the running instance's window.
inline constexpr int findWindowAttempts = 20;
inline constexpr std::chrono::milliseconds findWindowPause{100};
// Entry arguments are cut at this many UTF-16 units.
inline constexpr int maxArgumentUnits = 32767;
} // namespace runner

// The first act of the program: no core file is written and no other process of the same user may attach
// to or read the memory of this one (it holds decrypted secrets). Answers false when either step failed.
bool protectProcessMemory();

// Loads the system's font configuration on a thread of its own while the toolkit starts: the first text the
// window measures would otherwise read and parse every configuration file of fontconfig at that moment, before
// the first paint. The toolkit's font database then finds the process-wide configuration loaded (fontconfig
// may be called from any thread; a load still running when the toolkit asks is simply done twice, with one
// result kept). Nothing happens where the toolkit's fonts do not come from fontconfig.
class FontConfigPreload {
public:
    FontConfigPreload();
    // Waits for the thread.
    ~FontConfigPreload();
    FontConfigPreload(const FontConfigPreload&) = delete;
    FontConfigPreload& operator=(const FontConfigPreload&) = delete;

private:
    std::thread _thread;
};

// What a start does after its instance claim.
enum class StartRole {
    firstInstance, // open the main window and run
    handOff,       // find the running instance, ask it to show itself, end
    endAtOnce,     // a plug-in activation start while an instance runs: end without signalling
};

// The whole command line, program name included: the marker counts wherever it occurs, also inside a
// longer argument (case-sensitive).
bool hasPluginActivationMarker(const std::vector<std::string>& commandLine);

StartRole decideStartRole(bool anotherInstanceRuns, const std::vector<std::string>& commandLine);

// One command-line argument as the application module gets it: strict UTF-8 (else empty), cut at 32,767
// UTF-16 units (a cut that splits a character leaves an invalid text, which becomes empty as well).
std::string toEntryArgument(std::string_view raw);
// The command line after the program name, each argument through toEntryArgument.
std::vector<std::string> commandLineArguments(const std::vector<std::string>& commandLine);

// What a later start asks of the running instance: quick search when its command line holds the switch,
// else to show the main window.
InstanceRequest requestOfLaterStart(const std::vector<std::string>& commandLine);

// The hand-off of a later start: up to 20 attempts 100 ms apart to find the running instance's window, then
// the request (or, when it cannot be sent, showing the window directly). Always ends with 0.
QCoro::Task<int> handOffToRunningInstance(SingleInstance& instance, Clock& clock,
                                          InstanceRequest request = InstanceRequest::reopen);

struct RunnerServices {
    SingleInstance& instance;
    WindowSystem& windowSystem;
    Clock& clock;
    EngineFactory engineFactory;
    QString dataFolder;
};

// The program: claims the instance, hands off or runs the main window until it closes. Needs the toolkit's
// application object; answers the exit code (0, or 1 when the main window could not be created).
int runRunner(const std::vector<std::string>& commandLine, RunnerServices services);

} // namespace zelvon
