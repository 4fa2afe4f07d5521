// The Windows passkey plug-in as the application state sees it: the plug-in's status, whether a registration or
// removal runs, the lock state told to the plug-in, and the passkey list kept in step with the vault while the
// plug-in is registered. The plug-in's client is a service above the core that attaches itself at boot.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QMetaObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/passkey_glue.h"
#include "core/passkeys/windows_plugin.h"

namespace zelvon {

class PasskeyIdentitySync;

// Asks the operating system to confirm the user, giving the reason; true when confirmed.
using WindowsLocalUserCheck = std::function<QCoro::Task<bool>(QString reason)>;

class WindowsPasskeyState final : public AppStatePart {
public:
    static constexpr int kFloor = 5;

    static constexpr const char* registerReason = "Let Windows use Zelvon for passkeys";

    WindowsPasskeyState(AppState& state, PasskeyGlue& passkeyGlue, ItemQueries& itemQueries);
    ~WindowsPasskeyState() override;

    // Every flag false until the plug-in answered, and without a plug-in.
    WindowsPasskeyStatus windowsPasskeyStatus() const { return _status; }
    // A registration or removal runs.
    bool windowsPasskeyBusy() const { return _busy; }
    // Whether the plug-in's client attached itself.
    bool windowsPasskeysStarted() const { return _plugin != nullptr; }

    // Re-reads the plug-in's status and restarts the passkey list sync.
    QCoro::Task<> refreshWindowsPasskeys();
    // Confirms the user, registers the plug-in, re-reads the status. False without a plug-in, while busy, in the
    // demo, and when the user does not confirm. Failures reach the caller; busy is reset on every path.
    QCoro::Task<bool> registerWindowsPasskeys();
    // Clears the listed passkeys, unregisters, re-reads the status. False without a plug-in or while busy.
    QCoro::Task<bool> unregisterWindowsPasskeys();
    QCoro::Task<> openWindowsPasskeySettings();

    // The plug-in service attaches its client once at boot (both outlive the state); false when one is attached
    // already. Sends the lock state and starts reading the status.
    bool attachPlugin(WindowsPluginClient& plugin, WindowsLocalUserCheck checkUser);

private:
    void syncLock();
    void restartSync();
    bool vaultReady() const;

    AppState& _state;
    PasskeyGlue& _passkeyGlue;
    ItemQueries& _itemQueries;
    WindowsPluginClient* _plugin = nullptr;
    WindowsLocalUserCheck _checkUser;
    WindowsPasskeyStatus _status;
    bool _busy = false;
    std::optional<bool> _reportedUnlocked;
    std::unique_ptr<PasskeyIdentitySync> _sync;
    QMetaObject::Connection _lockListener;
};

} // namespace zelvon
