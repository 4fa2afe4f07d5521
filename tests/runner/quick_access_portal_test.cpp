// Quick access without an X server (the offscreen platform has none): the runner's host binds the shortcut
// through the desktop portal when a portal on the session bus offers GlobalShortcuts, and where neither X nor
// the portal takes it, the settings section keeps the shortcut row and says that it could not be registered.
#include <optional>

#include <QDBusConnection>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/settings_store.h"
#include "core/device/secret_store.h"
#include "features/quick_access/quick_access_controller.h"
#include "features/quick_access/quick_access_settings.h"
#include "platform/channel_messenger.h"
#include "runner/quick_access_host.h"
#include "support/run_task.h"
#include "support/test_desktop_portal.h"
#include "widgets/settings_parts.h"

namespace zelvon {
namespace {

// The host in this process on one end of a channel, the application's controller on the other.
class PortalQuickAccess {
public:
    PortalQuickAccess() {
        _runnerEnd.connectPeer(_moduleEnd.port());
        _moduleEnd.connectPeer(_runnerEnd.port());
        const QString settings = _dir.filePath(QStringLiteral("settings.json"));
        state = std::make_unique<AppState>(AppStateOptions{
            .clock = &_clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
            .keyringMasterKeyMemory = 8192,
        });
        QuickAccessHost::create(_runnerEnd, &window);
        controller = std::make_unique<QuickAccessController>(*state, _moduleEnd);
        test::runTask(controller->start());
    }
    ~PortalQuickAccess() {
        QuickAccessHost::destroy();
        controller.reset();
        state.reset();
    }

    // What the settings section's shortcut row says, and its buttons.
    std::pair<QString, QStringList> shortcutRow() {
        QuickAccessSettingsSection section;
        auto* row = section.findChild<SettingsRow*>(QStringLiteral("quickShortcutRow"));
        if (!row || row->isHidden())
            return {};
        QStringList buttons;
        for (auto* button : row->findChildren<QPushButton*>())
            if (!button->isHidden())
                buttons << button->text();
        return {row->textLabel()->text(), buttons};
    }

    QWidget window;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QuickAccessController> controller;

private:
    QTemporaryDir _dir;
    ManualClock _clock;
    ChannelMessenger _runnerEnd;
    ChannelMessenger _moduleEnd;
};

TEST(QuickAccessWithoutX, WithNeitherXNorAPortalTheRowSaysTheShortcutCouldNotBeRegistered) {
    ASSERT_FALSE(
        QDBusConnection::sessionBus().interface() &&
        QDBusConnection::sessionBus().interface()->isServiceRegistered(QLatin1String(test::TestDesktopPortal::service)))
        << "a desktop portal runs on this session bus";
    PortalQuickAccess quick;
    ASSERT_TRUE(quick.controller->capabilities().hotKey);
    EXPECT_EQ(quick.controller->hotKey(), HotKeyResult::failed);
    const auto [status, buttons] = quick.shortcutRow();
    EXPECT_EQ(status.toStdString(), "Ctrl+Alt+Space could not be registered. Choose another shortcut.");
    EXPECT_EQ(buttons.join(u',').toStdString(), "Turn off,Change");
}

TEST(QuickAccessWithoutX, APortalWithGlobalShortcutsBindsTheShortcutAndItsActivationReachesTheProgram) {
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus: run inside scripts/with-secret-service.sh";
    test::TestDesktopPortal portal(1);
    portal.answerOnly(QDBusConnection::sessionBus().baseService());
    ASSERT_TRUE(portal.start());
    PortalQuickAccess quick;
    EXPECT_EQ(quick.controller->hotKey(), HotKeyResult::ok);
    ASSERT_EQ(portal.openSessions().size(), 1);
    EXPECT_TRUE(portal.calls().last().endsWith(QStringLiteral(" quick-search=CTRL+ALT+space")));
    EXPECT_EQ(quick.shortcutRow().first.toStdString(), "Ctrl+Alt+Space opens quick search from any app.");

    // Signed out, the shortcut brings the main window up.
    ASSERT_FALSE(quick.window.isVisible());
    portal.activate(portal.openSessions().front(), QStringLiteral("quick-search"));
    EXPECT_TRUE(test::processEventsUntil([&] { return quick.window.isVisible(); }));

    // Turning the shortcut off closes the portal's session.
    test::runTask(quick.controller->setShortcut(std::nullopt));
    EXPECT_TRUE(test::processEventsUntil([&] { return portal.openSessions().isEmpty(); }));
    EXPECT_EQ(quick.shortcutRow().first.toStdString(), "Off");
}

} // namespace
} // namespace zelvon
