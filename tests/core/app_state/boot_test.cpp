// Boot and the device settings: the stage boot ends in, the settings it reads, what its setters store, and the
// services it starts.
#include <gtest/gtest.h>

#include <algorithm>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "app_state_fixture.h"
#include "core/app_state/app_state_updates.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/idle_lock.h"
#include "core/device/device_seal.h"
#include "crypto/sodium.h"

namespace zelvon {
namespace {

using test::AppStateFixture;
using test::runTask;

// A secret store that cannot be read: the failure of a locked or missing system keyring, or of a device seal.
class FailingSecretStore final : public SecretStore {
public:
    explicit FailingSecretStore(std::function<void()> fail)
        : _fail(std::move(fail)) {}
    QCoro::Task<std::optional<std::string>> read(std::string) override {
        _fail();
        co_return std::nullopt;
    }
    QCoro::Task<> write(std::string, std::string) override {
        _fail();
        co_return;
    }
    QCoro::Task<> remove(std::string) override {
        _fail();
        co_return;
    }

private:
    std::function<void()> _fail;
};

QCoro::Task<> failingSodiumLoad() {
    throw SodiumLoadError();
    co_return;
}

// Records which services boot started, in order. The update checks are the state's own: the log notes them once
// the state's update controller has started.
struct ServiceLog {
    std::vector<std::string> started;
    AppState* state = nullptr;

    void install(AppState& booting) {
        state = &booting;
        booting.bootServices.startPasskeyProvider = [this] { note("passkeys"); };
        booting.bootServices.startWindowsPasskeys = [this] { note("windowsPasskeys"); };
    }
    bool updatesStarted() const { return state->part<AppStateUpdates>().updates().started(); }
    void note(const char* service) {
        // The bridge is the state's own: it is noted once it runs, before the services above it start.
        if (state->part<BridgeState>().isRunning() &&
            std::find(started.begin(), started.end(), "bridge") == started.end())
            started.emplace_back("bridge");
        if (updatesStarted() && std::find(started.begin(), started.end(), "updates") == started.end())
            started.emplace_back("updates");
        started.emplace_back(service);
    }
};

class Boot : public AppStateFixture {};

TEST_F(Boot, WithoutAKeyringEndsSignedOutWithTheDefaultSettings) {
    AppState& state = makeState();
    ServiceLog services;
    services.install(state);
    std::vector<AppStage> seen;
    QObject::connect(&state, &AppState::changed, [&] { seen.push_back(state.stage); });
    runTask(state.boot());

    EXPECT_EQ(state.stage, AppStage::signedOut);
    EXPECT_EQ(seen, std::vector<AppStage>{AppStage::signedOut});
    EXPECT_FALSE(state.error.has_value());
    EXPECT_FALSE(state.storageUnreadable);
    EXPECT_EQ(state.themeMode, ThemeMode::system);
    EXPECT_EQ(state.terminalFontSize, 14);
    EXPECT_FALSE(state.keyBarOnDesktop);
    EXPECT_FALSE(state.part<BridgeState>().enabled());
    EXPECT_NE(state.prefs(), nullptr);
    // The bridge is off, so it stays down; the other services start.
    EXPECT_EQ(services.started, (std::vector<std::string>{"passkeys", "updates", "windowsPasskeys"}));
}

TEST_F(Boot, WithAKeyringEndsLockedShowingTheRecordWithoutAskingForASecret) {
    struct Case {
        LocalSecretKind kind;
        QString baseUrl;
    };
    for (const Case& c : {Case{LocalSecretKind::password, QStringLiteral("https://vault.example")},
                          Case{LocalSecretKind::pin, QStringLiteral("https://other.example")}}) {
        secrets = std::make_shared<MemorySecretStore>();
        storeKeyring(c.kind, c.baseUrl);
        AppState& state = makeState();
        runTask(state.boot());
        EXPECT_EQ(state.stage, AppStage::locked);
        EXPECT_EQ(state.baseUrl, c.baseUrl);
        EXPECT_EQ(state.localSecretKind, c.kind);
        EXPECT_FALSE(state.biometricEnabled);
        EXPECT_FALSE(state.keyringData.has_value());
        EXPECT_FALSE(state.keyringUnlocked());
        EXPECT_FALSE(state.error.has_value());
    }
}

TEST_F(Boot, AsksTheBiometricStoreWhetherItCanBeOffered) {
    biometrics->setAvailable(true);
    AppState& state = makeState();
    runTask(state.boot());
    EXPECT_TRUE(state.biometricsAvailable);
}

TEST_F(Boot, AnUnreadableSecretStoreIsReportedAndNeverReadsAsNoAccount) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        QString sentence;
        std::optional<SealProblem> seal;
    };
    const QString unreadable = QStringLiteral(
        "This device's secure storage could not be read, so Zelvon cannot tell whether you are already signed in "
        "here. Signing in to an account needs the system's secret store: unlock it, or start a Secret Service such "
        "as GNOME Keyring or KWallet, then reopen the app. The demo works without it.");
    const QString otherDevice = QStringLiteral(
        "The keys stored here were saved for a different device, or this computer's security chip no longer has "
        "the key that protects them (for example after reinstalling the system or moving to a new computer). They "
        "cannot be opened here. You can sign in again as a new device, which replaces them and has to be approved "
        "like any new device.");
    const QString replaced = QStringLiteral(
        "The keys stored on this computer were protected by its security chip, but an unprotected copy has been put "
        "in their place. Zelvon will not use it. If you did not restore an old copy yourself, something else may "
        "have changed this computer's keychain. You can sign in again as a new device, which replaces it.");
    const std::vector<Case> cases = {
        {"locked keychain", [] { throw SecretStoreError("access_denied", QStringLiteral("The keychain is locked.")); },
         unreadable, std::nullopt},
        {"no secret service", [] { throw SecretStoreError("unavailable", QStringLiteral("No secret service.")); },
         unreadable, std::nullopt},
        {"sealed for another device", [] { throw DeviceSealException("key_missing"); }, otherDevice,
         SealProblem::otherDevice},
        {"unprotected copy", [] { throw DeviceSealException("unprotected_copy"); }, replaced,
         SealProblem::unprotectedCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState& state = makeState(AppStateOptions{.secretStore = std::make_shared<FailingSecretStore>(c.fail)});
        ServiceLog services;
        services.install(state);
        runTask(state.boot());
        EXPECT_EQ(state.stage, AppStage::signedOut);
        EXPECT_TRUE(state.storageUnreadable);
        EXPECT_EQ(state.error, c.sentence);
        EXPECT_EQ(state.sealProblem, c.seal);
        // The services still start.
        EXPECT_EQ(services.started.size(), 3u);
    }
}

TEST_F(Boot, WhenTheEncryptionLibraryFailsNoServiceStarts) {
    QSettings(settingsPath(), QSettings::IniFormat).setValue(QStringLiteral("browser_bridge"), true);
    storeKeyring();
    AppState& state = makeState(AppStateOptions{.loadCrypto = &failingSodiumLoad});
    ServiceLog services;
    services.install(state);
    runTask(state.boot());
    EXPECT_EQ(state.stage, AppStage::signedOut);
    EXPECT_EQ(state.error, QStringLiteral("The encryption library could not be loaded on this device."));
    EXPECT_TRUE(state.part<BridgeState>().enabled());
    EXPECT_FALSE(state.part<BridgeState>().isRunning());
    EXPECT_TRUE(services.started.empty());
    EXPECT_FALSE(services.updatesStarted());
}

TEST_F(Boot, StartsTheBridgeWhenItIsOnAndShowsOneSentenceWhenItCannot) {
    QSettings(settingsPath(), QSettings::IniFormat).setValue(QStringLiteral("browser_bridge"), true);
    QTemporaryDir appData;
    ASSERT_TRUE(appData.isValid());
    qputenv("LOCALAPPDATA", QFile::encodeName(appData.path()));
    const QString folder = appData.path() + QStringLiteral("/com.zelvon/zelvon");
    {
        AppState& on = makeState();
        ServiceLog services;
        services.install(on);
        runTask(on.boot());
        EXPECT_EQ(services.started, (std::vector<std::string>{"bridge", "passkeys", "updates", "windowsPasskeys"}));
        EXPECT_EQ(on.part<BridgeState>().bridgeFilePath(), folder + QStringLiteral("/browser-bridge.json"));
        EXPECT_TRUE(QFile::exists(on.part<BridgeState>().bridgeFilePath()));
        EXPECT_FALSE(on.part<BridgeState>().error());
        states.clear();
    }
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/browser-bridge.json")));

    // A folder that others may write to is refused: the cause goes to the log, the user sees the one sentence.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    AppState& failing = makeState();
    runTask(failing.boot());
    EXPECT_EQ(failing.stage, AppStage::signedOut);
    EXPECT_FALSE(failing.part<BridgeState>().isRunning());
    EXPECT_EQ(failing.part<BridgeState>().error(), QString::fromUtf8(kBridgeStartFailedSentence));
    EXPECT_TRUE(failing.part<BridgeState>().enabled());
    qunsetenv("LOCALAPPDATA");
}

TEST_F(Boot, SettingsWrittenByOneStateAreReadByTheNext) {
    {
        AppState& state = makeState();
        runTask(state.boot());
        state.setThemeMode(ThemeMode::dark);
        state.setTerminalFontSize(17.5);
        state.setKeyBarOnDesktop(true);
        states.clear();
    }
    AppState& next = makeState();
    runTask(next.boot());
    EXPECT_EQ(next.themeMode, ThemeMode::dark);
    EXPECT_EQ(next.terminalFontSize, 17.5);
    EXPECT_TRUE(next.keyBarOnDesktop);

    QSettings file(settingsPath(), QSettings::IniFormat);
    EXPECT_EQ(file.value(QStringLiteral("theme_mode")).toInt(), 2);
}

TEST_F(Boot, TheTerminalSizeIsReadAsStoredAndClampedWhenSet) {
    QSettings(settingsPath(), QSettings::IniFormat).setValue(QStringLiteral("terminal_font_size"), 40);
    AppState& state = makeState();
    runTask(state.boot());
    EXPECT_EQ(state.terminalFontSize, 40);

    struct Case {
        double given;
        double stored;
    };
    for (const Case& c : {Case{40, 28}, Case{3, 9}, Case{12.5, 12.5}}) {
        state.setTerminalFontSize(c.given);
        EXPECT_EQ(state.terminalFontSize, c.stored);
        EXPECT_EQ(state.prefs()->doubleValue(QStringLiteral("terminal_font_size")), c.stored);
    }
}

TEST_F(Boot, FinishesWithStoredValuesThatDoNotRead) {
    {
        QSettings file(settingsPath(), QSettings::IniFormat);
        file.setValue(QStringLiteral("theme_mode"), 7);
        file.setValue(QStringLiteral("terminal_font_size"), QStringLiteral("large"));
        file.setValue(QStringLiteral("key_bar_on_desktop"), QStringLiteral("maybe"));
    }
    AppState& state = makeState();
    runTask(state.boot());
    EXPECT_EQ(state.stage, AppStage::signedOut);
    EXPECT_EQ(state.themeMode, ThemeMode::system);
    EXPECT_EQ(state.terminalFontSize, 14);
    EXPECT_FALSE(state.keyBarOnDesktop);
}

TEST_F(Boot, SettersBeforeBootChangeOnlyTheMemory) {
    AppState& state = makeState();
    state.setThemeMode(ThemeMode::light);
    EXPECT_EQ(state.themeMode, ThemeMode::light);
    EXPECT_FALSE(QFile::exists(settingsPath()));
}

TEST_F(Boot, IdleLockSettingsGoIntoTheKeyringWhileTheVaultIsOpen) {
    AppState& state = makeState();
    runTask(state.boot());
    IdleLock& idle = state.part<IdleLock>();
    // While locked or signed out only the field changes, and no timer runs.
    state.setAutoLockMinutes(5);
    EXPECT_EQ(state.autoLockMinutes, 5);
    EXPECT_FALSE(idle.autoLockPending());

    // While the vault is open, the idle-lock timer starts again with the new minutes (none for 0).
    openVault(state);
    state.setAutoLockMinutes(0);
    EXPECT_FALSE(idle.autoLockPending());
    state.setAutoLockMinutes(15);
    state.setKeepSessionsOnLock(true);
    EXPECT_EQ(state.keyringData->autoLockMinutes, 15);
    EXPECT_TRUE(state.keyringData->keepSessionsOnLock);
    EXPECT_TRUE(idle.autoLockPending());
    // The save was started without waiting; once it ran, the stored data holds the new values.
    test::processEvents();
    state.keyring().lock();
    const KeyringData stored = runTask(state.keyring().unlockWithPassword(test::kLocalPassword));
    EXPECT_EQ(stored.autoLockMinutes, 15);
    EXPECT_TRUE(stored.keepSessionsOnLock);
    EXPECT_FALSE(state.prefs()->value(QStringLiteral("autoLockMinutes")).has_value());
}

TEST_F(Boot, BiometricUnlockChecksTheLocalSecretFirst) {
    biometrics->setAvailable(true);
    AppState& state = makeState();
    runTask(state.boot());
    openVault(state);

    EXPECT_THROW(runTask(state.setBiometricUnlock(true, QStringLiteral("wrong password"))), WrongPassword);
    EXPECT_FALSE(state.biometricEnabled);

    runTask(state.setBiometricUnlock(true, test::kLocalPassword));
    EXPECT_TRUE(state.biometricEnabled);
    EXPECT_TRUE(runTask(state.keyring().biometricEnabled()));

    runTask(state.setBiometricUnlock(false));
    EXPECT_FALSE(state.biometricEnabled);
    EXPECT_FALSE(runTask(state.keyring().biometricEnabled()));
}

} // namespace
} // namespace zelvon
