// The real program, started as separate processes under the offscreen platform.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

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

} // namespace
} // namespace zelvon
