// Device set-up against the demo server: the first device of a new account (keyring, account keys, recovery
// code), a further device that waits for approval and takes the account key from another device or from the
// master password, the fingerprint answer, and what survives a keyring that cannot be stored.
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "core/api/api_exception.h"
#include "core/app_state/device_setup.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "crypto/encoding.h"
#include "crypto/recovery_code.h"

namespace zelvon::test {
namespace {

const QString kSetupMasterPassword = QStringLiteral("tulip anchor lantern");
const QString kSetupPin = QStringLiteral("402917");

// A secret store whose writes fail while `failWrites` is set (a keychain that refuses to store).
class SetupFlakySecretStore final : public SecretStore {
public:
    bool failWrites = false;
    MemorySecretStore inner;

    QCoro::Task<std::optional<std::string>> read(std::string key) override { return inner.read(std::move(key)); }
    QCoro::Task<> write(std::string key, std::string value) override {
        if (failWrites)
            throw SecretStoreError("failed", QStringLiteral("The keychain refused to store the keys."));
        return inner.write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(std::string key) override { return inner.remove(std::move(key)); }
};

// A biometric store that is offered but refuses every write.
class SetupRefusingBiometricStore final : public BiometricStore {
public:
    QCoro::Task<bool> isAvailable() override { co_return true; }
    QCoro::Task<std::optional<std::string>> read() override { co_return std::nullopt; }
    QCoro::Task<> write(std::string) override {
        throw SecretStoreError("access_denied", QStringLiteral("Biometric storage was refused."));
    }
    QCoro::Task<> remove() override { co_return; }
};

class DeviceSetupTest : public AppStateFixture {
protected:
    std::shared_ptr<MockZelvonApi> server = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    // A state on this fixture's stores that opens the vault and signs out as the program does; the demo server
    // keeps no sample data.
    AppState& makeSetupState(AppStateOptions options = {}) {
        options.seedDemoData = false;
        return makeState(std::move(options));
    }

    // The state as a sign-in on the demo server leaves it: a fresh device key set, the sign-in answer kept,
    // stage setupDevice.
    void setupSignIn(AppState& state, const QString& name = QStringLiteral("Laptop")) {
        KeySet keys = KeySet::generate();
        DeviceRegistration registration{name, QStringLiteral("linux"), QString::fromStdString(keys.box.encoded()),
                                        QString::fromStdString(keys.sign.encoded())};
        AuthResult result = runTask(server->login(registration, demoUserEmail, QStringLiteral("login-pass"), {}));
        server->setToken(result.token);
        state.api = server;
        state.baseUrl = QStringLiteral("demo");
        state.deviceKeys = keys;
        state.user = result.user;
        state.device = result.device;
        state.pendingSignIn = result;
        state.setStage(AppStage::setupDevice);
    }

    // A first device that has set up a new account and opened its vault.
    AppState& firstDevice() {
        AppState& state = makeSetupState(AppStateOptions{.secretStore = std::make_shared<MemorySecretStore>()});
        setupSignIn(state, QStringLiteral("Desk"));
        runTask(state.part<DeviceSetup>().setupDevice(false, kSetupPin, LocalSecretKind::pin, kSetupMasterPassword));
        runTask(state.part<DeviceSetup>().acknowledgeRecoveryCode());
        return state;
    }

    // A further device of the same account, set up and waiting for approval.
    AppState& waitingDevice(AppStateOptions options = {}) {
        AppState& state = makeSetupState(std::move(options));
        setupSignIn(state, QStringLiteral("Travel laptop"));
        // A password of any length is accepted here (the screen applies the rules to passwords).
        runTask(state.part<DeviceSetup>().setupDevice(false, QStringLiteral("short"), LocalSecretKind::password));
        processEvents();
        return state;
    }

    // The first device approves the waiting one, as its device list does.
    void approveFrom(AppState& approver, AppState& waiting) {
        const KeyringData& mine = *approver.keyringData;
        const KeyringData& theirs = *waiting.keyringData;
        const std::string copy =
            wrapAccountKeyForDevice(*mine.account, theirs.device.box, theirs.deviceId.toStdString(), mine.device.sign,
                                    mine.user.id.toStdString());
        runTask(server->approveDevice(theirs.deviceId, QString::fromStdString(copy)));
    }

    // The keyring as stored, opened again with the local secret.
    KeyringData storedKeyring(const std::shared_ptr<SecretStore>& store, const QString& secret) {
        Keyring reopened(store, biometrics, KeyringOptions{.masterKeyMemory = 8192, .clock = &clock});
        return runTask(reopened.unlockWithPassword(secret));
    }
};

TEST_F(DeviceSetupTest, FirstDeviceCreatesTheAccountShowsTheRecoveryCodeThenOpensTheVault) {
    AppState& state = makeSetupState();
    setupSignIn(state);
    DeviceSetup& setup = state.part<DeviceSetup>();
    EXPECT_TRUE(setup.needsMasterPassword());

    runTask(setup.setupDevice(false, kSetupPin, LocalSecretKind::pin, kSetupMasterPassword));

    EXPECT_EQ(state.stage, AppStage::recoveryCode);
    ASSERT_TRUE(state.recoveryCode.has_value());
    EXPECT_EQ(state.recoveryCode->size(), 39);
    EXPECT_FALSE(state.pendingSignIn.has_value());
    EXPECT_FALSE(state.deviceKeys.has_value());
    EXPECT_EQ(state.localSecretKind, LocalSecretKind::pin);
    ASSERT_TRUE(state.keyringData && state.keyringData->account);
    const std::string accountKeyId = state.keyringData->account->box.id();
    EXPECT_EQ(state.keyringData->accountEncryptionKeyId, QString::fromStdString(accountKeyId));
    EXPECT_EQ(state.deviceId, state.keyringData->deviceId);
    EXPECT_EQ(state.device->status, DeviceStatus::approved);

    // The server's copies open with the master password and with the code as shown.
    const AccountKeyCopies copies = runTask(server->accountKeyCopies());
    ASSERT_TRUE(copies.masterPasswordCopy && copies.recoveryCodeCopy);
    KeySet byPassword = unwrapAccountKeyWithPassword(copies.masterPasswordCopy->toStdString(), kSetupMasterPassword,
                                                     accountKeyId, "u1");
    KeySet byCode = unwrapAccountKeyWithRecoveryCode(copies.recoveryCodeCopy->toStdString(), *state.recoveryCode,
                                                     accountKeyId, "u1");
    EXPECT_EQ(byPassword.sign.id(), state.keyringData->account->sign.id());
    EXPECT_EQ(byCode.sign.id(), state.keyringData->account->sign.id());

    // The keyring on the device holds the account key under the PIN.
    const KeyringData stored = storedKeyring(secrets, kSetupPin);
    ASSERT_TRUE(stored.account.has_value());
    EXPECT_EQ(stored.account->box.id(), accountKeyId);

    runTask(setup.acknowledgeRecoveryCode());
    EXPECT_EQ(state.stage, AppStage::ready);
    EXPECT_FALSE(state.recoveryCode.has_value());
}

TEST_F(DeviceSetupTest, AcknowledgingOutsideTheRecoveryCodeStageChangesNothing) {
    AppState& state = makeSetupState();
    for (const AppStage stage : {AppStage::setupDevice, AppStage::pendingApproval, AppStage::locked}) {
        state.stage = stage;
        state.recoveryCode = QStringLiteral("ABCD-EFGH");
        runTask(state.part<DeviceSetup>().acknowledgeRecoveryCode());
        EXPECT_EQ(state.stage, stage);
        EXPECT_EQ(state.recoveryCode, QStringLiteral("ABCD-EFGH"));
    }
}

TEST_F(DeviceSetupTest, RefusalsBeforeAnythingIsCreated) {
    struct Case {
        const char* name;
        QString secret;
        LocalSecretKind kind;
        std::optional<QString> masterPassword;
        const char* sentence;
    };
    const Case cases[] = {
        {"ascending PIN", QStringLiteral("123456"), LocalSecretKind::pin, kSetupMasterPassword,
         "Avoid a run of consecutive digits."},
        {"repeated digit", QStringLiteral("777777"), LocalSecretKind::pin, kSetupMasterPassword,
         "Avoid repeating one digit."},
        {"no master password", kSetupPin, LocalSecretKind::pin, std::nullopt, kChooseMasterPasswordSentence},
        {"empty master password", QStringLiteral("a long local password"), LocalSecretKind::password, QString(),
         kChooseMasterPasswordSentence},
    };
    AppState& state = makeSetupState();
    setupSignIn(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runTask(state.part<DeviceSetup>().setupDevice(false, c.secret, c.kind, c.masterPassword));
            ADD_FAILURE() << "the set-up was not refused";
        } catch (const ApiException& refusal) {
            EXPECT_EQ(refusal.message(), QString::fromUtf8(c.sentence));
        }
        EXPECT_EQ(state.stage, AppStage::setupDevice);
        EXPECT_TRUE(secrets->entries().empty());
        EXPECT_FALSE(runTask(server->accountKeyCopies()).masterPasswordCopy.has_value());
        EXPECT_FALSE(state.recoveryCode.has_value());
    }
    // The same sign-in still sets up once the input is right.
    runTask(state.part<DeviceSetup>().setupDevice(false, kSetupPin, LocalSecretKind::pin, kSetupMasterPassword));
    EXPECT_EQ(state.stage, AppStage::recoveryCode);
}

TEST_F(DeviceSetupTest, AKeyringThatCannotBeStoredKeepsTheRecoveryCodeAndARetryFinishes) {
    auto flaky = std::make_shared<SetupFlakySecretStore>();
    flaky->failWrites = true;
    AppState& state = makeSetupState(AppStateOptions{.secretStore = flaky});
    setupSignIn(state);
    DeviceSetup& setup = state.part<DeviceSetup>();

    EXPECT_THROW(runTask(setup.setupDevice(false, kSetupPin, LocalSecretKind::pin, kSetupMasterPassword)),
                 SecretStoreError);
    EXPECT_EQ(state.stage, AppStage::setupDevice);
    ASSERT_TRUE(state.recoveryCode.has_value());
    const QString code = *state.recoveryCode;
    EXPECT_FALSE(state.keyringData.has_value());
    EXPECT_TRUE(setup.accountKeysAwaitingKeyring());
    // The master password is set on the server already: the screen does not ask for it again.
    EXPECT_FALSE(setup.needsMasterPassword());

    // The retry stores the keyring without making account keys again (the server refuses a second set), with
    // another local secret and no master password.
    flaky->failWrites = false;
    runTask(setup.setupDevice(false, QStringLiteral("a longer local password"), LocalSecretKind::password));
    EXPECT_EQ(state.stage, AppStage::recoveryCode);
    EXPECT_EQ(state.recoveryCode, code);
    EXPECT_FALSE(setup.accountKeysAwaitingKeyring());

    // The code shown opens the server's recovery copy, and the keyring holds that same account key.
    const AccountKeyCopies copies = runTask(server->accountKeyCopies());
    KeySet byCode = unwrapAccountKeyWithRecoveryCode(copies.recoveryCodeCopy->toStdString(), code, std::nullopt, "u1");
    const KeyringData stored = storedKeyring(flaky, QStringLiteral("a longer local password"));
    ASSERT_TRUE(stored.account.has_value());
    EXPECT_EQ(stored.account->box.id(), byCode.box.id());
}

TEST_F(DeviceSetupTest, BiometricEnrolmentFollowsTheStoreAndNeverFailsTheSetUp) {
    struct Case {
        const char* name;
        bool ask;
        std::shared_ptr<BiometricStore> store;
        bool enabled;
    };
    const Case cases[] = {
        {"asked, store works", true, std::make_shared<MemoryBiometricStore>(true), true},
        {"asked, store refuses", true, std::make_shared<SetupRefusingBiometricStore>(), false},
        {"not asked", false, std::make_shared<MemoryBiometricStore>(true), false},
    };
    firstDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState& state = makeSetupState(
            AppStateOptions{.secretStore = std::make_shared<MemorySecretStore>(), .biometricStore = c.store});
        setupSignIn(state);
        runTask(state.part<DeviceSetup>().setupDevice(c.ask, QStringLiteral("pw"), LocalSecretKind::password));
        EXPECT_EQ(state.stage, AppStage::pendingApproval);
        EXPECT_EQ(state.biometricEnabled, c.enabled);
    }
}

TEST_F(DeviceSetupTest, AFurtherDeviceWaitsThenConfirmsTheKeyAnotherDeviceSent) {
    AppState& first = firstDevice();
    AppState& second = waitingDevice();

    EXPECT_EQ(second.stage, AppStage::pendingApproval);
    ASSERT_TRUE(second.keyringData.has_value());
    EXPECT_FALSE(second.keyringData->account.has_value());
    EXPECT_FALSE(second.recoveryCode.has_value());
    // The first check (made by the set-up itself) refreshed the device record: still pending.
    ASSERT_TRUE(second.device.has_value());
    EXPECT_EQ(second.device->status, DeviceStatus::pending);
    EXPECT_TRUE(second.device->availableAt.has_value());
    EXPECT_EQ(runTask(second.part<DeviceSetup>().checkApproval()), ApprovalResult::waiting);
    EXPECT_EQ(second.stage, AppStage::pendingApproval);

    approveFrom(first, second);
    EXPECT_EQ(runTask(second.part<DeviceSetup>().checkApproval()), ApprovalResult::confirmKey);
    EXPECT_EQ(second.stage, AppStage::confirmAccountKey);
    ASSERT_TRUE(second.pendingAccountKeys.has_value());
    // The fingerprint the user compares is the one the first device shows.
    EXPECT_EQ(second.pendingAccountKeys->box.id(), first.keyringData->account->box.id());
    EXPECT_FALSE(second.keyringData->account.has_value());

    runTask(second.part<DeviceSetup>().confirmAccountKey(true));
    EXPECT_EQ(second.stage, AppStage::ready);
    EXPECT_FALSE(second.pendingAccountKeys.has_value());
    ASSERT_TRUE(second.keyringData->account.has_value());
    EXPECT_EQ(second.keyringData->accountEncryptionKeyId, QString::fromStdString(first.keyringData->account->box.id()));
    const KeyringData stored = storedKeyring(secrets, QStringLiteral("short"));
    ASSERT_TRUE(stored.account.has_value());
    EXPECT_EQ(stored.account->box.id(), first.keyringData->account->box.id());
}

TEST_F(DeviceSetupTest, RefusingTheReceivedKeySignsOutWithTheMismatchSentence) {
    AppState& first = firstDevice();
    AppState& second = waitingDevice();
    approveFrom(first, second);
    ASSERT_EQ(runTask(second.part<DeviceSetup>().checkApproval()), ApprovalResult::confirmKey);
    KeySet received = *second.pendingAccountKeys;

    runTask(second.part<DeviceSetup>().confirmAccountKey(false));
    EXPECT_EQ(second.stage, AppStage::signedOut);
    EXPECT_FALSE(runTask(second.keyring().exists()));
    EXPECT_EQ(second.error, QString::fromUtf8(kAccountKeyMismatchSentence));
    EXPECT_FALSE(second.pendingAccountKeys.has_value());
    EXPECT_TRUE(received.box.isWiped());

    // A second answer has nothing left to act on.
    runTask(second.part<DeviceSetup>().confirmAccountKey(true));
    EXPECT_EQ(second.stage, AppStage::signedOut);
}

TEST_F(DeviceSetupTest, AfterTheWaitingPeriodTheMasterPasswordOpensTheKey) {
    firstDevice();
    AppState& second = waitingDevice();
    DeviceSetup& setup = second.part<DeviceSetup>();

    clock.advance(std::chrono::duration_cast<Microseconds>(std::chrono::hours(24) + std::chrono::seconds(1)));
    EXPECT_EQ(runTask(setup.checkApproval()), ApprovalResult::needsMasterPassword);
    EXPECT_EQ(second.stage, AppStage::pendingApproval);
    EXPECT_THROW(runTask(setup.checkApproval(QStringLiteral("not the master password"))), WrongPassword);
    EXPECT_EQ(second.stage, AppStage::pendingApproval);
    EXPECT_FALSE(second.keyringData->account.has_value());

    EXPECT_EQ(runTask(setup.checkApproval(kSetupMasterPassword)), ApprovalResult::approved);
    EXPECT_EQ(second.stage, AppStage::ready);
    ASSERT_TRUE(second.keyringData->account.has_value());
    EXPECT_EQ(storedKeyring(secrets, QStringLiteral("short")).account->box.id(), second.keyringData->account->box.id());

    // The copy this device sealed to itself opens the key next time without a password or a confirmation.
    second.keyringData->account.reset();
    second.stage = AppStage::pendingApproval;
    EXPECT_EQ(runTask(setup.checkApproval()), ApprovalResult::approved);
    EXPECT_EQ(second.stage, AppStage::ready);
}

TEST_F(DeviceSetupTest, ADeviceCopyThatIsUnsignedOrDoesNotVerifyIsRefused) {
    AppState& first = firstDevice();
    AppState& second = waitingDevice();
    approveFrom(first, second);
    const QString secondId = second.keyringData->deviceId;

    // The server answers the copy without its signer.
    server->core().state().copySigners.take(secondId);
    try {
        runTask(second.part<DeviceSetup>().checkApproval());
        ADD_FAILURE() << "an unsigned copy was accepted";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromUtf8(kUnsignedApprovalSentence));
    }
    EXPECT_EQ(second.stage, AppStage::pendingApproval);

    // The server names this device's own key as the signer of a copy the first device signed.
    server->core().state().copySigners.set(secondId, QString::fromStdString(second.keyringData->device.sign.encoded()));
    EXPECT_THROW(runTask(second.part<DeviceSetup>().checkApproval()), CryptoError);
    EXPECT_EQ(second.stage, AppStage::pendingApproval);
    EXPECT_FALSE(second.keyringData->account.has_value());
    EXPECT_FALSE(second.pendingAccountKeys.has_value());
}

} // namespace
} // namespace zelvon::test
