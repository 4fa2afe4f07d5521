/*
 * Checks an installer's Authenticode signature by running Windows PowerShell as a child process
 * and reading what it prints. AuthenticodeSignatureCheck builds the command and judges the answer,
 * while QtChildProcessRunner starts the process and suspends its coroutine until the process ends.
 * Each outcome other than a valid signature by the expected publisher is thrown as UpdateRefused,
 * so a normal return from check means acceptance.
 */
#include "core/updates/installer_signature.h"

#include <coroutine>

#include <QProcess>
#include <QProcessEnvironment>

#include "core/updates/update_refused.h"

namespace zelvon {

namespace {

// Resumes the waiting coroutine when the process has ended or could not start. Holds plain pointers: an awaiter
// with a destructor can be destroyed twice by this compiler's coroutine code.
struct ChildProcessEnd {
    QProcess* process;
    bool* ended;
    bool await_ready() const noexcept { return *ended; }
    void await_suspend(std::coroutine_handle<> handle) {
        // The flag is set before resuming, because handle.resume() runs the rest of the waiting
        // coroutine inside this call.
        auto resumeOnce = [handle, ended = ended]() {
            if (*ended)
                return;
            *ended = true;
            handle.resume();
        };
        QObject::connect(process, &QProcess::finished, process, resumeOnce, Qt::QueuedConnection);
        QObject::connect(
            process, &QProcess::errorOccurred, process,
            [resumeOnce](QProcess::ProcessError error) {
                // Only a failed start resumes here, as QProcess sends no finished signal for it;
                // after a crash, finished follows and does the work.
                if (error == QProcess::FailedToStart)
                    resumeOnce();
            },
            Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

[[noreturn]] void refuseSignature() {
    throw UpdateRefused(UpdateRefusal::badSignature,
                        QStringLiteral("The installer is not signed by the expected publisher."));
}

} // namespace

QCoro::Task<std::optional<ChildProcessResult>> QtChildProcessRunner::run(QString program, QStringList arguments,
                                                                         Environment extraEnvironment) {
    // Deleted later: the last step runs inside one of the process's own signals.
    std::unique_ptr<QProcess, void (*)(QProcess*)> process(new QProcess, [](QProcess* p) { p->deleteLater(); });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Inserted after the system variables, so an extra value replaces an inherited one of the same
    // name.
    for (const auto& [name, value] : extraEnvironment)
        environment.insert(name, value);
    process->setProcessEnvironment(environment);
    process->setProgram(program);
    process->setArguments(arguments);
    // A child that reads its input gets end of file at once instead of waiting.
    process->setStandardInputFile(QProcess::nullDevice());
    // Keeps error text out of the standard output, which check parses line by line.
    process->setProcessChannelMode(QProcess::SeparateChannels);

    bool ended = false;
    ChildProcessEnd end{process.get(), &ended};
    process->start(QIODevice::ReadOnly);
    if (process->state() == QProcess::NotRunning && process->error() == QProcess::FailedToStart)
        co_return std::nullopt;
    co_await end;

    std::optional<ChildProcessResult> result;
    // A crash gives no result, but a non-zero exit code still gives one, and judging it is left to
    // the caller.
    if (process->error() != QProcess::FailedToStart && process->exitStatus() == QProcess::NormalExit &&
        process->state() == QProcess::NotRunning)
        result = ChildProcessResult{process->exitCode(), process->readAllStandardOutput()};
    co_return result;
}

AuthenticodeSignatureCheck::AuthenticodeSignatureCheck(std::shared_ptr<ChildProcessRunner> runner,
                                                       EnvironmentReader environment)
    : _runner(runner ? std::move(runner) : std::make_shared<QtChildProcessRunner>())
    , _environment(std::move(environment)) {
    // An unset variable is answered as none, which makes powerShellPath fall back to C:\Windows.
    if (!_environment)
        _environment = [](const QString& name) -> std::optional<QString> {
            if (!qEnvironmentVariableIsSet(name.toLocal8Bit().constData()))
                return std::nullopt;
            return qEnvironmentVariable(name.toLocal8Bit().constData());
        };
}

QString AuthenticodeSignatureCheck::powerShellPath(const std::optional<QString>& systemRoot) {
    const QString root = systemRoot ? *systemRoot : QStringLiteral("C:\\Windows");
    return root + QStringLiteral("\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

// The path travels in an environment variable rather than in the script text, so quotes or spaces
// in it are not parsed as PowerShell, and -LiteralPath keeps brackets from acting as wildcards.
// The output is the status, then the signer's subject if there is a certificate, in the UTF-8 that
// check decodes.
QString AuthenticodeSignatureCheck::commandText() {
    return QStringLiteral("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
                          "$s = Get-AuthenticodeSignature -LiteralPath $env:ZELVON_UPDATE_FILE; "
                          "Write-Output ([string]$s.Status); "
                          "if ($s.SignerCertificate) { Write-Output $s.SignerCertificate.Subject }");
}

QCoro::Task<> AuthenticodeSignatureCheck::check(QString installerPath, QString publisher) {
    const QString expected = publisher.trimmed();
    // Without an expected publisher there is nothing to compare with, so the check refuses before
    // any process starts.
    if (expected.isEmpty())
        throw UpdateRefused(UpdateRefusal::unsupported,
                            QStringLiteral("This build cannot check installer signatures on Windows."));

    const QString program = powerShellPath(_environment(QStringLiteral("SystemRoot")));
    const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                QStringLiteral("-Command"), commandText()};
    ChildProcessRunner::Environment extra{{QStringLiteral("ZELVON_UPDATE_FILE"), installerPath}};
    auto running = _runner->run(program, arguments, extra);
    const std::optional<ChildProcessResult> result = co_await running;
    if (!result)
        throw UpdateRefused(UpdateRefusal::unsupported,
                            QStringLiteral("The installer's signature could not be checked."));

    QStringList lines;
    for (const QString& line : QString::fromUtf8(result->standardOutput).split(QLatin1Char('\n'))) {
        // Trimming removes the carriage return of Windows line ends: "Valid\r\nCN=Example\r\n"
        // becomes the two lines "Valid" and "CN=Example".
        const QString text = line.trimmed();
        if (!text.isEmpty())
            lines.append(text);
    }
    // The size test must precede the indexing: a file without a signer certificate prints only its
    // status, so lines[1] would not exist. The subject must equal the whole expected text,
    // including case.
    if (result->exitCode != 0 || lines.size() < 2 || lines[0] != QStringLiteral("Valid") || lines[1] != expected)
        refuseSignature();
}

} // namespace zelvon
