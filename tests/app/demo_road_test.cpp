// The road a new user takes, from the root view with every operation group joined as the program joins them:
// enter the demo, set the device up with a PIN, pass the recovery code, reach the vault with its items opened,
// lock, and unlock again from the lock page.
#include <QCheckBox>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/zelvon_app.h"
#include "core/app_state/app_state.h"
#include "core/app_state/unlock_lock.h"
#include "support/run_task.h"
#include "widgets/secret_field.h"
#include "widgets/widget_test_support.h"

namespace zelvon::test {
namespace {

// One test drives the real widget tree by object name: it clicks a button, then pumps events until
// the root's current page carries the expected name, so a step starts only once the page before it
// has given way. The fixture adds a throwaway settings folder and two helpers to the clock and
// window of its base. The PIN typed at device setup must later open the lock page, and the state
// is read beside the pages to check that vaults and items follow them.
class DemoRoadTest : public ViewTest {
protected:
    QTemporaryDir profile;

    // Returns null after recording the failure, because a gtest ASSERT cannot be used in a
    // function that returns a value.
    template <typename T = QWidget> T* child(QWidget* root, const char* name) {
        auto* found = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Lets the busy pause and the off-thread work run until the condition holds.
    template <typename Pred> bool settleUntil(Pred&& condition) {
        return processEventsUntil(
            [&] {
                // The test clock moves only when told to, so a pause measured on it ends because
                // each check adds 50 ms; a 200 ms pause takes four checks.
                clock.advance(std::chrono::milliseconds(50));
                return condition();
            },
            std::chrono::seconds(60));
    }
};

TEST_F(DemoRoadTest, FromTheDemoButtonToAnOpenVaultAndBackThroughTheLockPage) {
    const QString settings = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
    AppState state(AppStateOptions{
        .clock = &clock,
        .secretStore = std::make_shared<MemorySecretStore>(),
        .biometricStore = std::make_shared<MemoryBiometricStore>(),
        .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
        .keyringMasterKeyMemory = 8192,
    });
    runTask(state.boot());
    auto* root = new ZelvonApp(state, window.get());
    root->resize(1000, 900);
    root->show();
    auto page = [&] { return root->currentPage() ? root->currentPage()->objectName() : QString(); };
    ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("authScreen"); }));

    QTest::mouseClick(child<QPushButton>(root, "demoButton"), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("deviceSetupScreen"); }));

    const QString pin = QStringLiteral("402917");
    for (const char* name : {"localSecret", "localSecretAgain"})
        child<SecretField>(root->currentPage(), name)->setText(pin);
    QTest::mouseClick(child<QPushButton>(root->currentPage(), "setupDeviceButton"), Qt::LeftButton);
    // Either page is accepted here, and the recovery step below runs only if its page came up.
    ASSERT_TRUE(settleUntil([&] {
        return page() == QLatin1String("recoveryCodeScreen") || page() == QLatin1String("homeShell");
    })) << qPrintable(page())
        << " " << qPrintable(state.error.value_or(QString()));
    if (page() == QLatin1String("recoveryCodeScreen")) {
        child<QCheckBox>(root->currentPage(), "recoveryCodeSaved")->click();
        QTest::mouseClick(child<QPushButton>(root->currentPage(), "recoveryCodeDone"), Qt::LeftButton);
    }
    // The shell's page alone is not enough: the vault checks below need a refresh that has
    // finished.
    ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("homeShell") && state.hasSynced && !state.syncing; }))
        << qPrintable(page());
    EXPECT_EQ(state.stage, AppStage::ready);
    EXPECT_FALSE(state.syncError) << qPrintable(state.syncError.value_or(QString()));
    EXPECT_FALSE(state.vaults.empty()) << "the refresh opened the personal vault";

    state.part<UnlockLock>().lockNow();
    ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("lockScreen"); }));
    EXPECT_TRUE(state.items.empty()) << "locking empties the opened items";

    auto* field = child<SecretField>(root->currentPage(), "secretField");
    field->setText(pin);
    QTest::mouseClick(child<QPushButton>(root->currentPage(), "unlockButton"), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("homeShell") && state.hasSynced && !state.syncing; }));
    EXPECT_FALSE(state.vaults.empty());
    // The root holds a reference to the local state, so it has to go before the state leaves
    // scope; the window it was given belongs to the fixture and lives longer.
    delete root;
}

} // namespace
} // namespace zelvon::test
