// The code-signature check of a downloaded Windows installer: the system's own Authenticode check, run through
// PowerShell, must call the signature valid and name the publisher fixed at build time. The installer's path
// reaches PowerShell only through an environment variable, never inside the command text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

namespace zelvon {

struct ChildProcessResult {
    int exitCode = 0;
    QByteArray standardOutput;
};

// Starts a program directly (no command shell) with arguments and the program's own environment plus some
// variables, and collects its exit code and standard output.
class ChildProcessRunner {
public:
    using Environment = QList<std::pair<QString, QString>>;

    virtual ~ChildProcessRunner() = default;
    // None when the program could not be started, crashed, or its result could not be collected.
    virtual QCoro::Task<std::optional<ChildProcessResult>> run(QString program, QStringList arguments,
                                                               Environment extraEnvironment) = 0;
};

// The runner over QProcess.
class QtChildProcessRunner final : public ChildProcessRunner {
public:
    QCoro::Task<std::optional<ChildProcessResult>> run(QString program, QStringList arguments,
                                                       Environment extraEnvironment) override;
};

// Checks that an installer is signed by the expected publisher; refuses with UpdateRefused.
class InstallerSignatureCheck {
public:
    virtual ~InstallerSignatureCheck() = default;
    virtual QCoro::Task<> check(QString installerPath, QString publisher) = 0;
};

// The Windows check: PowerShell's Get-AuthenticodeSignature on the file named by ZELVON_UPDATE_FILE.
class AuthenticodeSignatureCheck final : public InstallerSignatureCheck {
public:
    // Reads an environment variable of this program; none when it is not set.
    using EnvironmentReader = std::function<std::optional<QString>(const QString& name)>;

    // Defaults: a QProcess runner and this program's environment.
    explicit AuthenticodeSignatureCheck(std::shared_ptr<ChildProcessRunner> runner = nullptr,
                                        EnvironmentReader environment = {});

    // The Windows PowerShell under SystemRoot ("C:\Windows" when it is not set).
    static QString powerShellPath(const std::optional<QString>& systemRoot);
    // The fixed command: prints the signature's status, then the subject of the signer's certificate.
    static QString commandText();

    // Passes only when PowerShell exits with 0 and prints "Valid" and exactly the trimmed publisher (letter case
    // included) as its first two non-empty trimmed lines.
    QCoro::Task<> check(QString installerPath, QString publisher) override;

private:
    std::shared_ptr<ChildProcessRunner> _runner;
    EnvironmentReader _environment;
};

} // namespace zelvon
