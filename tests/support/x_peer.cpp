/*
 * Runs a virtual X server and a second copy of the running test program on it. VirtualDisplay
 * starts Xvfb and learns its display name; PeerProgram launches the copy with that name and trades
 * single lines with it over pipes. In the copy, servePeerCommands() reads the commands and
 * peerAnswer() writes the replies behind the prefix that nextReply() looks for. Waiting for the
 * display name, a reply or a quitting peer turns the event loop, so this program can go on
 * answering X requests meanwhile.
 */
#include "support/x_peer.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStandardPaths>

#include "support/run_task.h"

namespace zelvon::test {

QString lineEncoded(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString lineDecoded(const QString& text) {
    return QString::fromUtf8(QByteArray::fromBase64(text.toLatin1()));
}

VirtualDisplay::~VirtualDisplay() {
    if (_xvfb.state() == QProcess::NotRunning)
        return;
    // A polite end first, with five seconds to act on it; only then is the process killed.
    _xvfb.terminate();
    if (!_xvfb.waitForFinished(5000)) {
        _xvfb.kill();
        _xvfb.waitForFinished(5000);
    }
}

bool VirtualDisplay::available() {
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
}

bool VirtualDisplay::start(QSize size, QString* whyNot) {
    // A size of 1280 by 800 gives "1280x800x24", where 24 is the colour depth.
    const QString screen = QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height());
    // Xvfb picks a free display number and writes it on the descriptor given.
    _xvfb.start(QStandardPaths::findExecutable(QStringLiteral("Xvfb")),
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                 QStringLiteral("-screen"), QStringLiteral("0"), screen, QStringLiteral("-nolisten"),
                 QStringLiteral("tcp")});
    QByteArray out;
    // The number may arrive in pieces, and only the newline shows it is complete. An Xvfb that
    // dies early ends the wait as well.
    processEventsUntil([&] {
        out += _xvfb.readAllStandardOutput();
        return out.contains('\n') || _xvfb.state() == QProcess::NotRunning;
    });
    if (!out.contains('\n')) {
        if (whyNot)
            *whyNot = QStringLiteral("Xvfb did not start: ") + QString::fromUtf8(_xvfb.readAllStandardError());
        return false;
    }
    // Output "99\n" becomes ":99".
    _name = QStringLiteral(":") + QString::fromUtf8(out.trimmed());
    return true;
}

void peerAnswer(const char* prefix, const QString& line) {
    std::printf("%s%s\n", prefix, qUtf8Printable(line));
    // Standard output to a pipe is buffered in blocks; without the flush the reply would stay here
    // while the other side waits.
    std::fflush(stdout);
}

void servePeerCommands(const std::function<bool(const QString&)>& handle, std::chrono::milliseconds limit) {
    bool running = true;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero is the end of the input, below zero a failed read; either ends the serving.
        if (n <= 0) {
            running = false;
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        // One read may hold several commands or part of one: "a\nb\nc" hands over a and b and
        // keeps c for the next read. Once handle answers false, later lines are left alone.
        while (running && (end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            // Removed before handle runs, so that a handler that turns the event loop does not
            // meet the same line again.
            pending.remove(0, end + 1);
            running = handle(line);
        }
    });
    processEventsUntil([&] { return !running; }, limit);
}

// The two texts are kept as pointers, not copied, so they must outlive the object; string literals
// do.
PeerProgram::PeerProgram(const char* enablingVariable, const char* replyPrefix, std::chrono::milliseconds replyLimit)
    : _variable(enablingVariable)
    , _prefix(replyPrefix)
    , _limit(replyLimit) {}

PeerProgram::~PeerProgram() {
    stop();
}

QString PeerProgram::start(const QString& display, const QString& peerTest, const QProcessEnvironment& extra) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QString::fromLatin1(_variable), QStringLiteral("1"));
    // Inserted last, so extra can override the values set above.
    environment.insert(extra);
    _process.setProcessEnvironment(environment);
    // Keeps the peer's error output out of the replies; errors() reads it.
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=") + peerTest, QStringLiteral("--gtest_also_run_disabled_tests")});
    return nextReply();
}

QString PeerProgram::nextReply() {
    QString found;
    const std::size_t prefixLength = std::strlen(_prefix);
    processEventsUntil(
        [&] {
            // Lines without the prefix, such as the test framework's own output, are dropped.
            // Waiting lines are read before the state is checked, so a reply sent just before the
            // peer ended still counts.
            while (_process.canReadLine()) {
                const QByteArray line = _process.readLine().trimmed();
                if (line.startsWith(_prefix)) {
                    found = QString::fromUtf8(line.mid(qsizetype(prefixLength)));
                    return true;
                }
            }
            return _process.state() == QProcess::NotRunning;
        },
        _limit);
    return found;
}

// Takes the next prefixed line as the answer, so earlier replies must have been read first or the
// pairs slip out of step.
QString PeerProgram::ask(const QString& command) {
    _process.write((command + u'\n').toUtf8());
    return nextReply();
}

void PeerProgram::stop() {
    if (_process.state() == QProcess::Running)
        _process.write("quit\n");
    // The event loop turns while the peer ends: it may still be waiting on something this program answers.
    if (_process.state() != QProcess::NotRunning &&
        !processEventsUntil([&] { return _process.state() == QProcess::NotRunning; }, std::chrono::seconds(10))) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

} // namespace zelvon::test
