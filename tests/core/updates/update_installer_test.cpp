/*
 * Checks how a downloaded installer is verified and handed to the desktop, without starting
 * PowerShell or opening a window. Recording fakes replace the process runner, the desktop opener
 * and the signature check; each stores its arguments and gives a scripted answer. The tests go
 * from the signature check, through the real process runner tried on a Unix shell, to the
 * installer, which picks a mode per platform and must pass the signature check before it opens a
 * file on Windows. The fakes are reused within a test, so counts carry over from step to step.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/updates/installer_signature.h"
#include "core/updates/update_installer.h"
#include "core/updates/update_refused.h"
#include "support/run_task.h"

using namespace zelvon;
using namespace zelvon::test;

namespace {

// Stands in for PowerShell: records how it was started and answers what the test scripts.
class ScriptedProcessRunner final : public ChildProcessRunner {
public:
    // Left empty, it plays a process from which no result could be collected, which is different
    // from one that ran and failed.
    std::optional<ChildProcessResult> answer;
    QString program;
    QStringList arguments;
    Environment environment;
    // Lets a test prove that no process was started at all.
    int runs = 0;

    QCoro::Task<std::optional<ChildProcessResult>> run(QString p, QStringList a, Environment e) override {
        ++runs;
        program = p;
        arguments = a;
        environment = e;
        co_return answer;
    }
};

// Notes the address before answering, so a refused opening is recorded too. An answer of false
// plays a desktop that could not open it.
class RecordingOpener final : public DesktopOpener {
public:
    bool answer = true;
    std::vector<QUrl> opened;
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return answer;
    }
};

// Passes until a refusal is set, then raises it on each call until it is reset. The arguments are
// stored first, so refused checks are recorded as well.
class RecordingSignatureCheck final : public InstallerSignatureCheck {
public:
    std::optional<UpdateRefused> refusal;
    std::vector<std::pair<QString, QString>> checked;
    QCoro::Task<> check(QString path, QString publisher) override {
        checked.emplace_back(path, publisher);
        if (refusal)
            throw *refusal;
        // Makes this function a coroutine, so the throw above is kept in the task and reaches
        // whoever awaits it, not the caller that merely creates the task.
        co_return;
    }
};

constexpr const char* kPublisher = "CN=Zelvon Test Publisher, O=Zelvon Test, C=GB";

// Runs the task and returns the refusal it raised. If there was none, the failure is recorded and
// a filler of the kind unsupported comes back, so tests expecting that kind also compare the
// message.
UpdateRefused installerRefusalOf(QCoro::Task<>&& task) {
    try {
        runTask(std::move(task));
    } catch (const UpdateRefused& refusal) {
        return refusal;
    }
    ADD_FAILURE() << "the task was not refused";
    return UpdateRefused(UpdateRefusal::unsupported, QString());
}

// The output counts as a status line followed by a subject line, once blank lines and outer spaces
// are dropped: "\n  Valid  \n\n   CN=..." still gives "Valid" and the subject. Both are then
// compared exactly, including letter case, and the exit code must be 0.
TEST(AuthenticodeCheck, PassesOnlyAValidSignatureOfTheExpectedPublisher) {
    struct Case {
        const char* name;
        std::optional<ChildProcessResult> answer;
        // Empty means that the check must pass.
        std::optional<UpdateRefusal> refusal;
    };
    const QByteArray subject = kPublisher;
    const std::vector<Case> cases = {
        {"valid, right subject", ChildProcessResult{0, "Valid\r\n" + subject + "\r\n"}, std::nullopt},
        {"blank lines and spaces around", ChildProcessResult{0, "\n  Valid  \n\n   " + subject + "\t\r\n"},
         std::nullopt},
        {"subject in other letter case", ChildProcessResult{0, "Valid\n" + subject.toUpper() + "\n"},
         UpdateRefusal::badSignature},
        {"another subject", ChildProcessResult{0, "Valid\nCN=Someone Else\n"}, UpdateRefusal::badSignature},
        {"not valid", ChildProcessResult{0, "HashMismatch\n" + subject + "\n"}, UpdateRefusal::badSignature},
        {"valid in other case", ChildProcessResult{0, "valid\n" + subject + "\n"}, UpdateRefusal::badSignature},
        {"non-zero exit", ChildProcessResult{1, "Valid\n" + subject + "\n"}, UpdateRefusal::badSignature},
        {"no subject line", ChildProcessResult{0, "NotSigned\n"}, UpdateRefusal::badSignature},
        {"nothing collected", std::nullopt, UpdateRefusal::unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<ScriptedProcessRunner>();
        runner->answer = c.answer;
        // The lookup finds no variable, so the outcome does not depend on the environment of the
        // machine running the test.
        AuthenticodeSignatureCheck check(runner, [](const QString&) { return std::optional<QString>(); });
        const QString path = QStringLiteral("C:\\Users\\a b\\Downloads\\Zelvon-2.1.0-345.msi");
        if (!c.refusal) {
            // The publisher is compared after trimming.
            EXPECT_NO_THROW(runTask(check.check(path, QStringLiteral("  %1 ").arg(QString::fromUtf8(kPublisher)))));
        } else {
            const UpdateRefused refusal = installerRefusalOf(check.check(path, QString::fromUtf8(kPublisher)));
            EXPECT_EQ(refusal.kind(), *c.refusal);
            // A process that answered wrongly is a bad signature, while one that gave no answer
            // means the check could not be made. The two need different messages.
            EXPECT_EQ(refusal.message(), c.answer
                                             ? QStringLiteral("The installer is not signed by the expected publisher.")
                                             : QStringLiteral("The installer's signature could not be checked."));
        }
    }
}

TEST(AuthenticodeCheck, PathTravelsOnlyInTheEnvironment) {
    // Holds quotes, wildcards, a separator and a $(...) expression, each of which would change the
    // command if the path were pasted into its text.
    const QString hostile = QStringLiteral("C:\\Temp\\it's [a] *\"test\"; & $(calc).msi");
    for (const std::optional<QString>& systemRoot :
         {std::optional<QString>(), std::optional(QStringLiteral("D:\\W"))}) {
        auto runner = std::make_shared<ScriptedProcessRunner>();
        // There is no line break after the subject, so the last line has to count without one.
        runner->answer = ChildProcessResult{0, QByteArray("Valid\n") + kPublisher};
        AuthenticodeSignatureCheck check(runner, [systemRoot](const QString& name) {
            return name == QStringLiteral("SystemRoot") ? systemRoot : std::nullopt;
        });
        runTask(check.check(hostile, QString::fromUtf8(kPublisher)));

        // The program is given by its full path under SystemRoot, with C:\\Windows when that is
        // unset, so it does not depend on a search through PATH.
        EXPECT_EQ(runner->program,
                  systemRoot ? QStringLiteral("D:\\W\\System32\\WindowsPowerShell\\v1.0\\powershell.exe")
                             : QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
        // Fatal, because the checks below index up to argument 3.
        ASSERT_EQ(runner->arguments.size(), 4);
        EXPECT_EQ(
            runner->arguments.mid(0, 3),
            (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command")}));
        EXPECT_EQ(runner->arguments[3], AuthenticodeSignatureCheck::commandText());
        // This word comes from the path, so finding it would mean that path text had slipped into
        // the command line.
        EXPECT_FALSE(runner->arguments.join(QLatin1Char(' ')).contains(QStringLiteral("calc")));
        // PowerShell takes a -LiteralPath as it stands, so [a] and * in the name do not act as
        // wildcards. The variable's content is used as a value and not parsed as code.
        EXPECT_TRUE(runner->arguments[3].contains(QStringLiteral("-LiteralPath $env:ZELVON_UPDATE_FILE")));
        ASSERT_EQ(runner->environment.size(), 1);
        EXPECT_EQ(runner->environment[0].first, QStringLiteral("ZELVON_UPDATE_FILE"));
        EXPECT_EQ(runner->environment[0].second, hostile);
    }
}

TEST(AuthenticodeCheck, RefusesWithoutAPublisherBeforeRunningAnything) {
    auto runner = std::make_shared<ScriptedProcessRunner>();
    AuthenticodeSignatureCheck check(runner);
    // Three spaces count as no publisher. The runner has no answer set, so running it would also
    // end in the kind unsupported; the message and the run count show that it stopped earlier.
    const UpdateRefused refusal = installerRefusalOf(check.check(QStringLiteral("x.msi"), QStringLiteral("   ")));
    EXPECT_EQ(refusal.kind(), UpdateRefusal::unsupported);
    EXPECT_EQ(refusal.message(), QStringLiteral("This build cannot check installer signatures on Windows."));
    EXPECT_EQ(runner->runs, 0);
}

TEST(ChildProcess, RunsDirectlyWithTheExtraEnvironmentAndCollectsItsOutput) {
    QtChildProcessRunner runner;
    // The spaces, quotes and $(y) must come back unchanged, which shows that the value is not
    // expanded on its way to the child.
    const QString value = QStringLiteral("/tmp/a b/'x' $(y) *.deb");
    const std::optional<ChildProcessResult> result =
        runTask(runner.run(QStringLiteral("/bin/sh"),
                           {QStringLiteral("-c"), QStringLiteral("printf '%s\\n' \"$ZELVON_UPDATE_FILE\"; exit 3")},
                           {{QStringLiteral("ZELVON_UPDATE_FILE"), value}}));
    ASSERT_TRUE(result.has_value());
    // A non-zero exit is still a result, and judging it is left to the caller.
    EXPECT_EQ(result->exitCode, 3);
    EXPECT_EQ(QString::fromUtf8(result->standardOutput), value + QLatin1Char('\n'));

    // A program that cannot be started gives no result, the same empty answer that the signature
    // check turns into unsupported.
    EXPECT_FALSE(runTask(runner.run(QStringLiteral("/nonexistent/powershell.exe"), {}, {})).has_value());
}

// A store build gets no install step, even with a publisher set, and the spaces around " store "
// do not matter. Windows hands off only with a publisher to check against, and otherwise just
// reveals the file; macOS hands off without one.
TEST(SystemInstaller, ModeFollowsPlatformInstallKindAndPublisher) {
    auto config = [](const char* installMode, const char* publisher) {
        return UpdateConfig::parse(UpdateBuildSettings{"", "", "stable", installMode, publisher});
    };
    struct Case {
        UpdatePlatform platform;
        const char* installMode;
        const char* publisher;
        InstallMode mode;
    };
    const std::vector<Case> cases = {
        {{"linux", "x64"}, "direct", "", InstallMode::revealOnly},
        {{"linux", "x64"}, " store ", "", InstallMode::none},
        {{"windows", "x64"}, "direct", "", InstallMode::revealOnly},
        {{"windows", "x64"}, "direct", kPublisher, InstallMode::handOff},
        {{"windows", "x64"}, "store", kPublisher, InstallMode::none},
        {{"macos", "arm64"}, "direct", "", InstallMode::handOff},
        {{"android", "arm64"}, "direct", "", InstallMode::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform.toString() + " " + c.installMode + " " + c.publisher);
        // The installer and the config are given the same publisher and platform, so the two agree
        // in each case.
        SystemUpdateInstaller installer(QString::fromUtf8(c.publisher), c.platform);
        EXPECT_EQ(installer.modeFor(c.platform, config(c.installMode, c.publisher)), c.mode);
    }
}

TEST(SystemInstaller, WindowsHandOffOpensOnlyAnInstallerThatPassedItsSignatureCheck) {
    RecordingOpener opener;
    auto check = std::make_shared<RecordingSignatureCheck>();
    SystemUpdateInstaller installer(QString::fromUtf8(kPublisher), {"windows", "x64"}, &opener, check);
    QTemporaryDir dir;
    // No file is created here; the fakes only take note of the path.
    const QString path = dir.filePath(QStringLiteral("Zelvon-2.1.0-345.msi"));

    runTask(installer.install(path));
    ASSERT_EQ(check->checked.size(), 1u);
    EXPECT_EQ(check->checked[0], std::make_pair(path, QString::fromUtf8(kPublisher)));
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened[0], QUrl::fromLocalFile(path));

    check->refusal = UpdateRefused(UpdateRefusal::badSignature, QStringLiteral("not signed"));
    EXPECT_EQ(installerRefusalOf(installer.install(path)).kind(), UpdateRefusal::badSignature);
    // Still the one opening from the first install, so the refused check stopped the second before
    // it reached the desktop.
    EXPECT_EQ(opener.opened.size(), 1u);

    // Lets the signature pass again, so the refusal that follows can come from the opener alone.
    check->refusal.reset();
    opener.answer = false;
    const UpdateRefused refusal = installerRefusalOf(installer.install(path));
    EXPECT_EQ(refusal.kind(), UpdateRefusal::unsupported);
    EXPECT_EQ(refusal.message(), QStringLiteral("The installer could not be opened."));
}

TEST(SystemInstaller, RevealOpensTheFolderOrNamesItInTheRefusal) {
    RecordingOpener opener;
    SystemUpdateInstaller installer(QString(), {"linux", "x64"}, &opener);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Zelvon-2.1.0-345.deb"));

    runTask(installer.reveal(path));
    ASSERT_EQ(opener.opened.size(), 1u);
    // The containing folder is opened and not the installer itself, so revealing does not start
    // it.
    EXPECT_EQ(opener.opened[0], QUrl::fromLocalFile(dir.path()));

    opener.answer = false;
    const UpdateRefused refusal = installerRefusalOf(installer.reveal(path));
    EXPECT_EQ(refusal.kind(), UpdateRefusal::unsupported);
    // Names the folder in the platform's own notation, so the user can still find the update by
    // hand.
    EXPECT_EQ(refusal.message(), QStringLiteral("The folder could not be opened. The update is in %1.")
                                     .arg(QDir::toNativeSeparators(dir.path())));
}

} // namespace
