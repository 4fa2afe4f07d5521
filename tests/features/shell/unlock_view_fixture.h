// The root view over a state on a manual clock, in-memory stores and the demo server, with a keyring for the
// demo account on the device: what the lock screen and the shell are tested against.
#pragma once

#include <memory>

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/zelvon_app.h"
#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/unlock_lock.h"
#include "core/demo/mock_zelvon_api.h"
#include "support/run_task.h"
#include "widgets/accessibility.h"

namespace zelvon::test {

inline const QString kViewLocalPassword = QStringLiteral("correct horse battery");
inline const QString kViewPin = QStringLiteral("402917");

class UnlockViewTest : public ::testing::Test {
protected:
    ManualClock clock;
    RecordingAnnouncer announcer;
    QTemporaryDir profile;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<MemoryBiometricStore> biometrics = std::make_shared<MemoryBiometricStore>(true);
    std::shared_ptr<MockZelvonApi> demo = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    std::unique_ptr<AppState> state;
    std::unique_ptr<ZelvonApp> root;

    void SetUp() override {
        Clock::setDefault(&clock);
        Announcer::setCurrent(&announcer);
    }
    void TearDown() override {
        root.reset();
        state.reset();
        Announcer::setCurrent(nullptr);
        Clock::setDefault(nullptr);
    }

    static QString secretFor(LocalSecretKind kind) {
        return kind == LocalSecretKind::pin ? kViewPin : kViewLocalPassword;
    }

    // A demo account's keyring on the device, a booted state (stage locked) and the root view shown.
    void start(LocalSecretKind kind = LocalSecretKind::password, bool biometric = false, QSize size = {1280, 720}) {
        {
            Keyring keyring(secrets, biometrics, KeyringOptions{.masterKeyMemory = 8192, .clock = &clock});
            KeyringData data{.user =
                                 User{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")},
                             .token = QStringLiteral("token-1"),
                             .deviceId = QStringLiteral("d1"),
                             .device = KeySet::generate(),
                             .baseUrl = QStringLiteral("demo")};
            data.account = KeySet::generate();
            runTask(keyring.create(std::move(data), kind, secretFor(kind)));
            if (biometric)
                runTask(keyring.enableBiometrics());
        }
        const QString path = profile.filePath(QStringLiteral("settings.ini"));
        state = std::make_unique<AppState>(AppStateOptions{
            .clock = &clock,
            .secretStore = secrets,
            .biometricStore = biometrics,
            .openSettings = [path] { return std::make_unique<FileSettingsStore>(path); },
            .keyringMasterKeyMemory = 8192,
            // The keyring's account is made here, unknown to the demo's sample team.
            .seedDemoData = false,
        });
        runTask(state->boot());
        state->api = demo;
        root = std::make_unique<ZelvonApp>(*state);
        root->resize(size);
        root->show();
        processEvents();
    }

    // Opens the vault directly, as the lock screen would.
    void unlockDirectly() {
        runTask(state->part<UnlockLock>().unlockWithPassword(secretFor(state->localSecretKind)));
        processEvents();
    }

    QString shownPage() const { return root->currentPage() ? root->currentPage()->objectName() : QString(); }

    template <typename T = QWidget> T* find(const char* name) const {
        T* found = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }

    // Lets the busy convention's short wait pass and the work run.
    void settle() {
        processEvents();
        clock.advance(std::chrono::milliseconds(50));
        processEvents();
    }
};

} // namespace zelvon::test
