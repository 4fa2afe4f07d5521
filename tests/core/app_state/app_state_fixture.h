// A state on a manual clock over in-memory secret stores and a settings file in a temporary folder, with a
// cheap keyring, and helpers that put a keyring on the device and open the vault.
#pragma once

#include <memory>
#include <vector>

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/device/keyring.h"
#include "core/device/secret_store.h"
#include "support/run_task.h"

namespace zelvon::test {

inline const QString kLocalPassword = QStringLiteral("correct horse battery");

inline KeyringData sampleKeyringData(const QString& baseUrl = QStringLiteral("https://vault.example")) {
    return KeyringData{.user = User{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")},
                       .token = QStringLiteral("token-1"),
                       .deviceId = QStringLiteral("d1"),
                       .device = KeySet::generate(),
                       .baseUrl = baseUrl};
}

class AppStateFixture : public ::testing::Test {
protected:
    ManualClock clock;
    QTemporaryDir profile;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<MemoryBiometricStore> biometrics = std::make_shared<MemoryBiometricStore>();
    std::vector<std::unique_ptr<AppState>> states;

    QString settingsPath() const { return QDir(profile.path()).filePath(QStringLiteral("settings.ini")); }

    // A state over this fixture's stores; options given by the test win.
    AppState& makeState(AppStateOptions options = {}) {
        if (!options.clock)
            options.clock = &clock;
        if (!options.secretStore)
            options.secretStore = secrets;
        if (!options.biometricStore)
            options.biometricStore = biometrics;
        if (!options.openSettings) {
            const QString path = settingsPath();
            options.openSettings = [path] { return std::make_unique<FileSettingsStore>(path); };
        }
        if (!options.keyringMasterKeyMemory)
            options.keyringMasterKeyMemory = 8192;
        states.push_back(std::make_unique<AppState>(std::move(options)));
        return *states.back();
    }

    // A keyring record on the device, as a signed-in device leaves it.
    void storeKeyring(LocalSecretKind kind = LocalSecretKind::password,
                      const QString& baseUrl = QStringLiteral("https://vault.example")) {
        Keyring keyring(secrets, biometrics, KeyringOptions{.masterKeyMemory = 8192, .clock = &clock});
        const QString secret = kind == LocalSecretKind::pin ? QStringLiteral("402917") : kLocalPassword;
        runTask(keyring.create(sampleKeyringData(baseUrl), kind, secret));
    }

    // The vault open: a keyring unlocked with its data held and the stage ready.
    void openVault(AppState& state) {
        if (!runTask(state.keyring().exists())) {
            runTask(state.keyring().create(sampleKeyringData(), LocalSecretKind::password, kLocalPassword));
            state.keyringData = sampleKeyringData();
        } else if (!state.keyring().isUnlocked() || !state.keyringData) {
            state.keyringData = runTask(state.keyring().unlockWithPassword(kLocalPassword));
        }
        state.stage = AppStage::ready;
    }
};

} // namespace zelvon::test
