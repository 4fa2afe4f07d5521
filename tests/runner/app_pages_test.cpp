// The real program on a profile of its own (its settings folder and its own entries in the system's secret
// store): it shows the sign-in page on a fresh profile and the lock page when a keyring is stored.
#include <QDir>
#include <QUuid>
#include <gtest/gtest.h>

#include "core/device/keyring.h"
#include "core/device/secret_store.h"
#include "runner_process.h"

namespace zelvon {
namespace {

using test::RunnerSandbox;

struct Profile {
    QTemporaryDir config;
    QString secretService = QStringLiteral("ZelvonTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);

    void applyTo(RunnerSandbox& sandbox) const {
        sandbox.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        sandbox.environment.insert(QStringLiteral("ZELVON_SECRET_SERVICE"), secretService);
    }
};

// Starts the program and answers whether it showed the page; its output goes to `output`.
bool showsPage(RunnerSandbox& sandbox, const char* page, QByteArray& output) {
    auto process = sandbox.start({});
    QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                     [&] { output += process->readAllStandardError(); });
    const QByteArray line = QByteArray("Showing page ") + page;
    const bool shown = test::processEventsUntil(
        [&] { return output.contains(line) || process->state() == QProcess::NotRunning; }, std::chrono::seconds(60));
    test::stop(*process);
    output += process->readAllStandardError();
    return shown && output.contains(line);
}

TEST(AppPages, AFreshProfileShowsTheSignInPage) {
    RunnerSandbox sandbox;
    Profile profile;
    profile.applyTo(sandbox);
    QByteArray output;
    EXPECT_TRUE(showsPage(sandbox, "authScreen", output)) << output.constData();
    // The splash came first, while boot ran.
    EXPECT_LT(output.indexOf("Showing page splash"), output.indexOf("Showing page authScreen")) << output.constData();
    EXPECT_FALSE(output.contains("Showing page lockScreen"));
}

// The start-up benchmark's marks (bench/startup_bench.py): the first paint of the window, then the sign-in page's,
// and with "quit" the program ends by itself.
TEST(AppPages, StartupMarksReportTheFirstPaintAndTheSignInPageThenEnd) {
    RunnerSandbox sandbox;
    Profile profile;
    profile.applyTo(sandbox);
    sandbox.environment.insert(QStringLiteral("ZELVON_STARTUP_MARKS"), QStringLiteral("quit"));
    auto process = sandbox.start({});
    QByteArray output;
    QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                     [&] { output += process->readAllStandardError(); });
    const bool ended = test::finishes(*process, std::chrono::seconds(60));
    test::stop(*process);
    output += process->readAllStandardError();
    ASSERT_TRUE(ended) << output.constData();
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 0) << output.constData();
    const qsizetype firstPaint = output.indexOf("zelvon-startup: first-paint ");
    const qsizetype signIn = output.indexOf("zelvon-startup: sign-in-page ");
    ASSERT_GE(firstPaint, 0) << output.constData();
    EXPECT_GT(signIn, firstPaint) << output.constData();
    EXPECT_LT(output.indexOf("Showing page authScreen"), signIn) << output.constData();
    EXPECT_EQ(output.count("zelvon-startup: "), 2) << output.constData();
}

TEST(AppPages, AStoredKeyringShowsTheLockPage) {
    Profile profile;
    auto store = std::make_shared<PlatformSecretStore>(profile.secretService);
    try {
        test::runTask(store->read(kKeyringRecordKey));
    } catch (const SecretStoreError& failure) {
        GTEST_SKIP() << "no usable secret service (run under scripts/with-secret-service.sh): " << failure.what();
    }
    Keyring keyring(store, std::make_shared<MemoryBiometricStore>(), KeyringOptions{.masterKeyMemory = 8192});
    KeyringData data =
        KeyringData{.user = User{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")},
                    .token = QStringLiteral("token-1"),
                    .deviceId = QStringLiteral("d1"),
                    .device = KeySet::generate(),
                    .baseUrl = QStringLiteral("https://vault.example")};
    test::runTask(keyring.create(data, LocalSecretKind::pin, QStringLiteral("402917")));

    RunnerSandbox sandbox;
    profile.applyTo(sandbox);
    QByteArray output;
    const bool shown = showsPage(sandbox, "lockScreen", output);
    test::runTask(keyring.destroy());
    EXPECT_TRUE(shown) << output.constData();
}

} // namespace
} // namespace zelvon
