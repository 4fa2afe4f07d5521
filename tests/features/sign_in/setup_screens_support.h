// What the tests of the device set-up and approval screens share: a state on the demo server and a manual
// clock, signed in as the sign-in leaves it, with the vault-opening and sign-out steps stood in for by their
// effect on the stage.
#pragma once

#include <memory>
#include <string>

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/app_state/app_state.h"
#include "core/app_state/device_setup.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "support/run_task.h"
#include "widgets/widget_test_support.h"

namespace zelvon::test {

inline const QString kScreenMasterPassword = QStringLiteral("tulip anchor lantern");

class SetupScreenTest : public ViewTest {
protected:
    QTemporaryDir profile;
    std::shared_ptr<MockZelvonApi> server;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<MemoryBiometricStore> biometrics = std::make_shared<MemoryBiometricStore>(true);
    std::vector<std::unique_ptr<AppState>> states;

    void SetUp() override {
        ViewTest::SetUp();
        server = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    }
    void TearDown() override {
        window.reset();
        states.clear();
        ViewTest::TearDown();
    }

    AppState& makeScreenState(std::shared_ptr<SecretStore> store = nullptr) {
        const QString path = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
        states.push_back(std::make_unique<AppState>(AppStateOptions{
            .clock = &clock,
            .secretStore = store ? store : std::make_shared<MemorySecretStore>(),
            .biometricStore = biometrics,
            .openSettings = [path] { return std::make_unique<FileSettingsStore>(path); },
            .keyringMasterKeyMemory = 8192,
            .seedDemoData = false,
        }));
        return *states.back();
    }

    // Signed in on the demo server with a fresh device key set; stage setupDevice.
    void signIn(AppState& state, const QString& name = QStringLiteral("Travel laptop")) {
        KeySet keys = KeySet::generate();
        DeviceRegistration registration{name, QStringLiteral("linux"), QString::fromStdString(keys.box.encoded()),
                                        QString::fromStdString(keys.sign.encoded())};
        AuthResult result = runTask(server->login(registration, demoUserEmail, QStringLiteral("login-pass"), {}));
        state.api = server;
        state.baseUrl = QStringLiteral("demo");
        state.deviceKeys = keys;
        state.user = result.user;
        state.device = result.device;
        state.pendingSignIn = result;
        state.setStage(AppStage::setupDevice);
    }

    // The account's first device, set up with its vault open.
    AppState& firstDevice() {
        AppState& state = makeScreenState();
        signIn(state, QStringLiteral("Desk"));
        runTask(state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                      kScreenMasterPassword));
        runTask(state.part<DeviceSetup>().acknowledgeRecoveryCode());
        return state;
    }

    // A further device set up under a local password and waiting for approval.
    AppState& waitingDevice() {
        AppState& state = makeScreenState(secrets);
        signIn(state);
        runTask(state.part<DeviceSetup>().setupDevice(false, QStringLiteral("a local password"),
                                                      LocalSecretKind::password));
        processEvents();
        return state;
    }

    void approveFrom(AppState& approver, AppState& waiting) {
        const KeyringData& mine = *approver.keyringData;
        const KeyringData& theirs = *waiting.keyringData;
        const std::string copy =
            wrapAccountKeyForDevice(*mine.account, theirs.device.box, theirs.deviceId.toStdString(), mine.device.sign,
                                    mine.user.id.toStdString());
        runTask(server->approveDevice(theirs.deviceId, QString::fromStdString(copy)));
    }

    // Shows the screen in the window, at a size where everything fits.
    template <typename Screen> Screen* show(AppState& state) {
        auto* screen = new Screen(state, window.get());
        screen->resize(800, 1200);
        window->resize(800, 1200);
        screen->show();
        processEvents();
        return screen;
    }

    // Lets the 50 ms drawing pause of a busy screen pass, then waits for the condition.
    template <typename Pred> bool afterBusyPause(Pred&& condition) {
        processEvents();
        clock.advance(std::chrono::milliseconds(50));
        return processEventsUntil(condition, std::chrono::seconds(20));
    }

    template <typename T = QWidget> static T* child(QWidget* root, const char* name) {
        auto* found = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

} // namespace zelvon::test
