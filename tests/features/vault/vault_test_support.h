// What the vault screens' tests share: the program's root view on the demo server, entered the way a user enters
// it (the demo button, device set-up with a PIN, the recovery code), and items saved through the state.
#pragma once

#include <QCheckBox>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/zelvon_app.h"
#include "core/app_state/app_state.h"
#include "core/app_state/item_save.h"
#include "support/run_task.h"
#include "vault_key_grant.h"
#include "widgets/secret_field.h"
#include "widgets/widget_test_support.h"

namespace zelvon::test {

inline const QString kVaultTestPin = QStringLiteral("402917");

class VaultViewTest : public ViewTest {
protected:
    QTemporaryDir profile;
    std::unique_ptr<AppState> state;
    ZelvonApp* root = nullptr;

    void TearDown() override {
        delete root;
        root = nullptr;
        state.reset();
        ViewTest::TearDown();
    }

    template <typename T = QWidget> T* child(QWidget* parent, const char* name) {
        auto* found = parent->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    QString page() const { return root->currentPage() ? root->currentPage()->objectName() : QString(); }

    // Lets the busy pause, the timers and the off-thread work run until the condition holds.
    template <typename Pred> bool settleUntil(Pred&& condition) {
        return processEventsUntil(
            [&] {
                clock.advance(std::chrono::milliseconds(50));
                return condition();
            },
            std::chrono::seconds(60));
    }

    // Boots the program and shows its root view at the size; the demo's sample vault is filled only when asked for
    // (most vault tests work on the items they save themselves).
    void bootRoot(QSize size, bool sampleData = false) {
        const QString settings = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
        state = std::make_unique<AppState>(AppStateOptions{
            .clock = &clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
            .keyringMasterKeyMemory = 8192,
            .seedDemoData = sampleData,
        });
        runTask(state->boot());
        root = new ZelvonApp(*state, window.get());
        window->resize(size);
        root->resize(size);
        root->show();
        ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("authScreen"); }));
    }

    // From the sign-in page through the demo button and device set-up to the open vault.
    void enterDemo() {
        QTest::mouseClick(child<QPushButton>(root, "demoButton"), Qt::LeftButton);
        ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("deviceSetupScreen"); }));
        for (const char* name : {"localSecret", "localSecretAgain"})
            child<SecretField>(root->currentPage(), name)->setText(kVaultTestPin);
        QTest::mouseClick(child<QPushButton>(root->currentPage(), "setupDeviceButton"), Qt::LeftButton);
        ASSERT_TRUE(settleUntil(
            [&] { return page() == QLatin1String("recoveryCodeScreen") || page() == QLatin1String("homeShell"); }));
        if (page() == QLatin1String("recoveryCodeScreen")) {
            child<QCheckBox>(root->currentPage(), "recoveryCodeSaved")->click();
            QTest::mouseClick(child<QPushButton>(root->currentPage(), "recoveryCodeDone"), Qt::LeftButton);
        }
        ASSERT_TRUE(
            settleUntil([&] { return page() == QLatin1String("homeShell") && state->hasSynced && !state->syncing; }));
        vaultGrantPersonalKey(*state, clock);
        ASSERT_TRUE(state->keyringData->personalVaultId && state->holdsVaultKey(*state->keyringData->personalVaultId));
    }

    // Saves a new item into the personal vault through the state, as the editor does.
    VaultItem saveNew(VaultItemType type, const QString& name, const QString& username = {},
                      const QString& password = {}, const QString& url = {}) {
        VaultItem item;
        item.type = type;
        item.name = name;
        item.username = username;
        item.password = SecretText(password);
        item.url = url;
        return vaultRunTicking(clock, state->part<ItemSave>().saveItem(item, state->keyringData->personalVaultId));
    }
};

} // namespace zelvon::test
