// The mobile entry apps under test: a state on a manual clock and in-memory stores with a demo account's keyring on
// the device (stage locked after boot), the vault in memory, and the simulated native services joined to the
// program's messenger.
#pragma once

#include <memory>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/unlock_lock.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/passkeys/mobile_vault_fixture.h"
#include "features/passkeys/entry/entry_views.h"
#include "platform/channel_messenger.h"
#include "platform/mobile_services.h"
#include "support/run_task.h"
#include "widgets/accessibility.h"
#include "widgets/secret_field.h"

namespace zelvon::test {

inline const QString kEntryPin = QStringLiteral("402917");

class EntryAppTest : public ::testing::Test {
protected:
    ManualClock clock;
    RecordingAnnouncer announcer;
    QTemporaryDir profile;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<MemoryBiometricStore> biometrics = std::make_shared<MemoryBiometricStore>(true);
    std::shared_ptr<MockZelvonApi> demo = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    std::unique_ptr<AppState> state;
    std::unique_ptr<ChannelMessenger> native = std::make_unique<ChannelMessenger>();
    std::unique_ptr<ChannelMessenger> program = std::make_unique<ChannelMessenger>();
    SimulatedAndroidCredentialService credentials{*native};
    SimulatedAndroidAutofillService autofill{*native};
    SimulatedIosCredentialExtension extension{*native};
    mobile_test::MemoryMobileVault vault;
    std::unique_ptr<QWidget> app;

    void SetUp() override {
        Clock::setDefault(&clock);
        Announcer::setCurrent(&announcer);
        native->connectPeer(program->port());
        program->connectPeer(native->port());
    }
    void TearDown() override {
        app.reset();
        state.reset();
        Announcer::setCurrent(nullptr);
        Clock::setDefault(nullptr);
    }

    // A booted state, locked, with the demo account's keyring on the device.
    void boot(bool biometric = false) {
        {
            Keyring keyring(secrets, biometrics, KeyringOptions{.masterKeyMemory = 8192, .clock = &clock});
            KeyringData data{.user =
                                 User{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")},
                             .token = QStringLiteral("token-1"),
                             .deviceId = QStringLiteral("d1"),
                             .device = KeySet::generate(),
                             .baseUrl = QStringLiteral("demo")};
            data.account = KeySet::generate();
            runTask(keyring.create(std::move(data), LocalSecretKind::pin, kEntryPin));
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
            .seedDemoData = false,
        });
        runTask(state->boot());
        state->api = demo;
    }

    // Shows the app and lets it read its request.
    template <typename App> App* show(std::unique_ptr<App> made) {
        App* raw = made.get();
        app = std::move(made);
        app->resize(600, 800);
        app->show();
        settle();
        return raw;
    }

    // Nothing runs any more: no view is busy and the app has read its request and the vault.
    bool idle() const {
        if (!app)
            return true;
        for (const FillUnlock* unlock : app->findChildren<FillUnlock*>())
            if (unlock->busy())
                return false;
        for (const ConfirmFrame* confirm : app->findChildren<ConfirmFrame*>())
            if (confirm->busy())
                return false;
        const auto* frame = qobject_cast<const EntryAppFrame*>(app.get());
        return !frame ||
               (frame->screenKey() != QLatin1String("opening") && frame->screenKey() != QLatin1String("loadingVault"));
    }

    // Lets the work run until nothing runs: the clock moves on by the busy convention's short waits only, so that
    // no timer of the state (the idle lock, the request poll) comes due while work runs off the UI thread.
    void settle() {
        bool done = false;
        for (int round = 0; round < 40 && !done; ++round) {
            clock.advance(std::chrono::milliseconds(50));
            processEvents();
            done = processEventsUntil([&] { return idle(); }, std::chrono::milliseconds(500));
        }
        EXPECT_TRUE(done) << "still on "
                          << (qobject_cast<const EntryAppFrame*>(app.get())
                                  ? qobject_cast<const EntryAppFrame*>(app.get())->screenKey().toStdString()
                                  : std::string("-"));
        for (int i = 0; i < 3; ++i) {
            clock.advance(std::chrono::milliseconds(50));
            processEvents();
        }
    }

    template <typename T = QWidget> T* find(const char* name) const {
        T* found = app->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }
    QString textOf(const char* name) const {
        const QLabel* label = find<QLabel>(name);
        return label ? label->text() : QString();
    }
    void click(const char* name) {
        QPushButton* button = find<QPushButton>(name);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    void unlockWith(const QString& secret) {
        find<SecretField>("fillUnlockField")->setText(secret);
        click("fillUnlockButton");
    }
};

} // namespace zelvon::test
