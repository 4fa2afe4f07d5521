// The application's side of quick access: starts the tray icon, the global shortcut, closing to the tray and
// starting at login; reacts to the host's events; switches the window into and out of the quick-search window;
// and carries out the quick-search window's actions. One instance lives as long as the program.
#pragma once

#include <cstdint>
#include <optional>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "core/quick_access/quick_shortcut.h"
#include "core/records/vault_item.h"
#include "widgets/quick_access_platform.h"

namespace zelvon {

class AppState;
class ChannelMessenger;

enum class QuickOutcome { copied, opened, empty, unavailable };

class QuickAccessController final : public QObject {
    Q_OBJECT
public:
    QuickAccessController(AppState& state, ChannelMessenger& messenger, QObject* parent = nullptr);
    ~QuickAccessController() override;

    // The controller of this program once it has started, else null.
    static QuickAccessController* current();

    QCoro::Task<> start();

    QCoro::Task<> openQuick();
    QCoro::Task<> closeQuick(bool showMain = false);
    QCoro::Task<> showMainWindow();

    QCoro::Task<QuickOutcome> enter(VaultItem item);
    QCoro::Task<QuickOutcome> copyUsername(VaultItem item);
    QCoro::Task<QuickOutcome> openItem(QString itemId);

    QCoro::Task<HotKeyResult> setShortcut(std::optional<QuickShortcut> shortcut);
    QCoro::Task<> pauseHotKey();
    QCoro::Task<> resumeHotKey();
    QCoro::Task<> setCloseToTray(bool enabled);
    QCoro::Task<> setLaunchAtLogin(bool enabled);

    // The view whose pages an opened item goes onto (the root page of the main window).
    void setMainView(QWidget* view) { _mainView = view; }

    AppState& state() const { return _state; }
    const QuickAccessCapabilities& capabilities() const { return _capabilities; }
    bool trayShown() const { return _trayShown; }
    bool closeToTray() const { return _closeToTray; }
    const std::optional<QuickShortcut>& shortcut() const { return _shortcut; }
    std::optional<HotKeyResult> hotKey() const { return _hotKey; }
    LoginItemStatus loginItem() const { return _loginItem; }
    bool quickActive() const { return _quickActive; }
    std::uint64_t quickGeneration() const { return _quickGeneration; }
    bool started() const { return _started; }

Q_SIGNALS:
    void changed();

private:
    void _onEvent(QuickPlatformEvent event);
    void _onApp();
    void _hideAfterLock();
    std::vector<TrayMenuEntry> _menu() const;
    QCoro::Task<> _refreshTray();
    QCoro::Task<> _frame();
    void _endQuick();

    AppState& _state;
    MethodChannelQuickAccess _platform;
    QPointer<QWidget> _mainView;
    QuickAccessCapabilities _capabilities;
    bool _trayShown = false;
    bool _closeToTray = false;
    std::optional<QuickShortcut> _shortcut;
    std::optional<HotKeyResult> _hotKey;
    LoginItemStatus _loginItem = LoginItemStatus::unsupported;
    bool _quickActive = false;
    std::uint64_t _quickGeneration = 0;
    std::optional<AppStage> _lastStage;
    bool _started = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zelvon
