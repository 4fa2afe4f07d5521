/*
 * Checks that core dumps are off in two ways: a forked child calls the start-up step and reads its
 * own settings back, and the started program is inspected from outside through its limits in
 * /proc.
 */
#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "runner/runner_startup.h"
#include "runner_process.h"

namespace zelvon {
namespace {

// The start-up step runs in a child so that this test program keeps its own settings.
TEST(ProcessProtection, StartUpMakesTheProcessNonDumpableWithoutCoreFiles) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Each failed check sets its own bit, so one exit status reports them together: 6 means
        // still dumpable and a nonzero core limit.
        int code = 0;
        if (!protectProcessMemory())
            code |= 1;
        if (::prctl(PR_GET_DUMPABLE) != 0)
            code |= 2;
        rlimit limit{};
        if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0)
            code |= 4;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the call failed, 2: still dumpable, 4: core limit not 0";
}

TEST(ProcessProtection, TheStartedProgramWritesNoCoreFile) {
    test::RunnerSandbox sandbox;
    auto runner = sandbox.start({});
    // Waits for the socket so that the limits are not read while the program is still starting.
    ASSERT_TRUE(test::processEventsUntil([&] { return QFileInfo::exists(sandbox.windowSocket()); }));
    QFile status(QStringLiteral("/proc/%1/limits").arg(runner->processId()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    // Read before the stop, since the /proc entry goes away with the process.
    const QByteArray text = status.readAll();
    test::stop(*runner);
    const qsizetype row = text.indexOf("Max core file size");
    ASSERT_GE(row, 0) << text.constData();
    // The row splits into Max, core, file, size, soft limit, hard limit and unit, which puts the
    // two limits at 4 and 5.
    const QList<QByteArray> fields = text.mid(row, text.indexOf('\n', row) - row).simplified().split(' ');
    ASSERT_GE(fields.size(), 6);
    EXPECT_EQ(fields[4], "0");
    EXPECT_EQ(fields[5], "0");
}

} // namespace
} // namespace zelvon
