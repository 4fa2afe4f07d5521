// The real program, started as separate processes under the offscreen platform.
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

#include "base/json.h"

#include "runner_process.h"

namespace zelvon {
namespace {

using test::finishes;
using test::RunnerSandbox;

int reopenCount(const QByteArray& output) {
    return static_cast<int>(output.count("Reopen message received"));
}

TEST(RunnerProcess, LaterStartsHandOverTheirRequestAndAMarkedOneEndsWithoutSignalling) {
    RunnerSandbox sandbox;
    auto first = sandbox.start({QStringLiteral("--from-test")});
    QByteArray firstOutput;
    QObject::connect(first.get(), &QProcess::readyReadStandardError, first.get(),
                     [&] { firstOutput += first->readAllStandardError(); });
    ASSERT_TRUE(test::processEventsUntil([&] { return QFileInfo::exists(sandbox.windowSocket()); }))
        << firstOutput.constData();
    ASSERT_TRUE(test::processEventsUntil([&] { return firstOutput.contains("Main window shown"); }))
        << firstOutput.constData();

    auto second = sandbox.start({});
    ASSERT_TRUE(finishes(*second));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    ASSERT_TRUE(test::processEventsUntil([&] { return reopenCount(firstOutput) == 1; })) << firstOutput.constData();

    // Marked starts end at once; the next plain start is the only other one the first instance hears of.
    auto marked = sandbox.start({QStringLiteral("--x-PluginActivated")});
    ASSERT_TRUE(finishes(*marked));
    EXPECT_EQ(marked->exitCode(), 0);
    auto third = sandbox.start({});
    ASSERT_TRUE(finishes(*third));
    EXPECT_EQ(third->exitCode(), 0);
    ASSERT_TRUE(test::processEventsUntil([&] { return reopenCount(firstOutput) >= 2; }));
    EXPECT_EQ(reopenCount(firstOutput), 2) << firstOutput.constData();

    // A later start with the quick-search switch asks for quick search instead of the window.
    auto quick = sandbox.start({QStringLiteral("--quick-search")});
    ASSERT_TRUE(finishes(*quick));
    EXPECT_EQ(quick->exitCode(), 0);
    ASSERT_TRUE(test::processEventsUntil([&] { return firstOutput.contains("Quick search asked by a later start"); }))
        << firstOutput.constData();
    EXPECT_EQ(reopenCount(firstOutput), 2) << firstOutput.constData();

    EXPECT_EQ(first->state(), QProcess::Running);
    test::stop(*first);
}

TEST(RunnerProcess, EndsWithOneWhenTheApplicationModuleIsMissing) {
    RunnerSandbox sandbox;
    // The program alone, without the module beside it.
    const QString lonely = QDir(sandbox.runtime.path()).filePath(QStringLiteral("zelvon"));
    ASSERT_TRUE(QFile::copy(test::runnerBinary(), lonely));
    auto process = sandbox.start({}, lonely);
    ASSERT_TRUE(finishes(*process));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 1) << process->readAllStandardError().constData();
}

// The bridge file's "pid", or 0 while there is no readable file.
qint64 runnerBridgeFilePid(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const Json parsed = Json::parse(file.readAll().toStdString(), nullptr, false);
    return parsed.is_object() && parsed.contains("pid") && parsed["pid"].is_number_integer()
               ? parsed["pid"].get<qint64>()
               : 0;
}

TEST(RunnerProcess, TheSystemsRequestToEndTakesTheBridgeFileAlong) {
    // A process id that is free: a child that has ended and been reaped.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);

    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        RunnerSandbox sandbox;
        QTemporaryDir config;
        QTemporaryDir appData;
        sandbox.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        sandbox.environment.insert(QStringLiteral("LOCALAPPDATA"), appData.path());
        QSettings(config.filePath(QStringLiteral("com.zelvon/Zelvon/settings.ini")), QSettings::IniFormat)
            .setValue(QStringLiteral("browser_bridge"), true);
        // What a killed program left: its port and token, and its process, which is gone.
        const QString bridgeFile = appData.filePath(QStringLiteral("com.zelvon/zelvon/browser-bridge.json"));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(bridgeFile).absolutePath()));
        QFile stale(bridgeFile);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write(QByteArray::fromStdString(
            Json{{"port", 4242}, {"token", std::string(43, 's') + "="}, {"pid", static_cast<qint64>(gone)}}.dump()));
        stale.close();

        auto process = sandbox.start({});
        QByteArray output;
        QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                         [&] { output += process->readAllStandardError(); });
        // The program's own file replaces it.
        ASSERT_TRUE(test::processEventsUntil([&] { return runnerBridgeFilePid(bridgeFile) == process->processId(); },
                                             std::chrono::seconds(60)))
            << output.constData();

        ASSERT_EQ(::kill(static_cast<pid_t>(process->processId()), signal), 0);
        const bool ended = finishes(*process);
        test::stop(*process);
        output += process->readAllStandardError();
        ASSERT_TRUE(ended) << output.constData();
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0) << output.constData();
        EXPECT_FALSE(QFile::exists(bridgeFile));
    }
}

} // namespace
} // namespace zelvon
