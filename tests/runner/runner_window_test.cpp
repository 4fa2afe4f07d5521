// The real program on a virtual X display: its window appears at its place and size, and can be
// photographed. Skipped where Xvfb or the X utilities are missing.
#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "runner_process.h"
#include "xwd_image.h"

namespace zelvon {
namespace {

// Runs a short X utility against the display and answers its standard output.
QByteArray runTool(const QString& tool, const QStringList& arguments) {
    // Blocks for at most 20 seconds. A tool that hangs, fails to start or exits with an error code
    // gives empty output, so callers just miss the words they look for. After the kill, the second
    // wait lets the process end before its QProcess is destroyed.
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray();
}

// Takes the first integer after the label, as in 1280 from "Width: 1280". The label is escaped so
// that its characters match literally. No match gives -1, which a real negative position could
// equal too.
int numberAfter(const QByteArray& text, const char* label) {
    const QRegularExpression re(QRegularExpression::escape(QString::fromUtf8(label)) + QStringLiteral(R"(\s*(-?\d+))"));
    const auto match = re.match(QString::fromUtf8(text));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Gives each test its own virtual display and holds the program as a member, so that TearDown
// stops it even when a failed assertion leaves the test early.
class RunnerWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The tools are looked up before anything starts, so a skip leaves no process behind.
        for (const char* tool : {"Xvfb", "xwininfo", "xprop", "xwd"}) {
            const QString path = QStandardPaths::findExecutable(QString::fromUtf8(tool));
            if (path.isEmpty())
                GTEST_SKIP() << tool << " is not installed (x11 packages of scripts/setup.sh); window test skipped";
            _tools.insert(QString::fromUtf8(tool), path);
        }
        // Xvfb picks a free display number itself and writes it when it is ready. Without -noreset it resets when
        // one case's program disconnects, and the next case's program can arrive during the reset and be refused.
        _xvfb.start(_tools.value(QStringLiteral("Xvfb")),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                     QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("2400x1400x24"),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        // The number can arrive in pieces, so output is collected until its closing newline. The
        // wait also stops when Xvfb exits, and the assertion after it then reports the error text.
        QByteArray out;
        ASSERT_TRUE(test::processEventsUntil([&] {
            out += _xvfb.readAllStandardOutput();
            return out.contains('\n') || _xvfb.state() == QProcess::NotRunning;
        })) << "Xvfb did not start";
        ASSERT_TRUE(out.contains('\n')) << "Xvfb ended: " << _xvfb.readAllStandardError().constData();
        _display = QStringLiteral(":") + QString::fromUtf8(out.trimmed());
    }

    void TearDown() override {
        // The program goes before the display it is connected to. The pointer is null after a skip
        // or once a test has stopped the program itself.
        if (_runner)
            test::stop(*_runner);
        test::stop(_xvfb);
    }

    QByteArray tool(const char* name, QStringList arguments) {
        arguments.prepend(_display);
        arguments.prepend(QStringLiteral("-display"));
        return runTool(_tools.value(QString::fromUtf8(name)), arguments);
    }

    QHash<QString, QString> _tools;
    QProcess _xvfb;
    QString _display;
    std::unique_ptr<QProcess> _runner;
};

TEST_F(RunnerWindow, ShowsAtItsScaledPlaceAndSizeAndCanBePhotographed) {
    struct Case {
        const char* scale;
        QRect geometry;
        QSize minimum;
    };
    // Expected values are in device pixels: at 1.5 the place 10 becomes 15, 1280 x 720 becomes
    // 1920 x 1080, and the minimum 360 x 400 becomes 540 x 600. Both windows fit on the 2400 x
    // 1400 screen, so the crop below stays inside the dump.
    for (const Case& c : {Case{"1", QRect(10, 10, 1280, 720), QSize(360, 400)},
                          Case{"1.5", QRect(15, 15, 1920, 1080), QSize(540, 600)}}) {
        SCOPED_TRACE(c.scale);
        test::RunnerSandbox sandbox;
        sandbox.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        sandbox.environment.insert(QStringLiteral("DISPLAY"), _display);
        sandbox.environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromUtf8(c.scale));
        _runner = sandbox.start({});
        QByteArray info;
        ASSERT_TRUE(test::processEventsUntil(
            [&] {
                // xwininfo fails while no window has this name, so the query is repeated. An early
                // exit of the program ends the polling too.
                info = tool("xwininfo", {QStringLiteral("-name"), QStringLiteral("Zelvon")});
                return info.contains("IsViewable") || _runner->state() == QProcess::NotRunning;
            },
            std::chrono::seconds(60)))
            << "the window did not appear";
        ASSERT_TRUE(info.contains("IsViewable")) << _runner->readAllStandardError().constData();
        const QRect geometry(numberAfter(info, "Absolute upper-left X:"), numberAfter(info, "Absolute upper-left Y:"),
                             numberAfter(info, "Width:"), numberAfter(info, "Height:"));
        EXPECT_EQ(geometry, c.geometry) << info.constData();

        const QByteArray hints =
            tool("xprop", {QStringLiteral("-name"), QStringLiteral("Zelvon"), QStringLiteral("WM_NORMAL_HINTS")});
        EXPECT_TRUE(hints.contains(QStringLiteral("program specified minimum size: %1 by %2")
                                       .arg(c.minimum.width())
                                       .arg(c.minimum.height())
                                       .toUtf8()))
            << hints.constData();

        const QByteArray dump = tool("xwd", {QStringLiteral("-root"), QStringLiteral("-silent")});
        const std::optional<QImage> screen = test::readXwd(dump);
        ASSERT_TRUE(screen.has_value()) << "xwd gave no readable screen dump";
        // The dump covers the root window, so the window's absolute place is also its place in the
        // image.
        const QImage shot = screen->copy(geometry);
        const QString folder = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("screenshots"));
        QDir().mkpath(folder);
        const QString file =
            QDir(folder).filePath(QStringLiteral("main_window_scale_%1.png").arg(QString::fromUtf8(c.scale)));
        ASSERT_TRUE(shot.save(file));
        std::printf("screenshot: %s\n", qUtf8Printable(file));
        // The splash is drawn: a page with an indicator on it, not one flat colour.
        QSet<QRgb> colours;
        // Sampling every fourth pixel each way takes 320 x 180 samples at scale 1.
        for (int y = 0; y < shot.height(); y += 4)
            for (int x = 0; x < shot.width(); x += 4)
                colours.insert(shot.pixel(x, y));
        EXPECT_GE(colours.size(), 2);

        // The next scale looks for a window of the same name, so this program must be gone first.
        test::stop(*_runner);
        _runner.reset();
    }
}

} // namespace
} // namespace zelvon
