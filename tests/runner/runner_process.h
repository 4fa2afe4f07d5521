// Starting the built program from a test: its own private runtime and configuration folders (so that instances of
// different tests never meet, and none touches the user's settings), its output collected, and ended by its
// process id.
#pragma once

#include <memory>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include "platform/single_instance.h"
#include "support/run_task.h"

namespace zelvon::test {

inline QString runnerBinary() {
    return QString::fromUtf8(ZELVON_RUNNER_BINARY);
}

struct RunnerSandbox {
    QTemporaryDir runtime;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    RunnerSandbox() {
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        // The program's settings and its autostart entry stay out of the user's own configuration.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), runtime.path() + QStringLiteral("/config"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("zelvon.*=true"));
        environment.remove(QStringLiteral("QT_SCALE_FACTOR"));
    }

    std::unique_ptr<QProcess> start(const QStringList& arguments, const QString& program = runnerBinary()) const {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(program, arguments);
        return process;
    }

    // The path that appears once a first instance has its window.
    QString windowSocket() const { return LocalSingleInstance(runtime.path()).windowSocketPath(); }
};

inline bool finishes(QProcess& process, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return processEventsUntil([&] { return process.state() == QProcess::NotRunning; }, limit);
}

// Ends a process that this test started, by its id, and waits for it.
inline void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace zelvon::test
