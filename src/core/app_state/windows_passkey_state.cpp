/*
 * Connects the application state to a Windows passkey plug-in client. Attaching stores the client,
 * follows state changes to report the lock state, and starts a status read; a finished status read
 * rebuilds the identity sync, which exists only while the plug-in is registered. Registering and
 * unregistering share one busy flag and end with a status read, so the sync follows their result.
 */
#include "core/app_state/windows_passkey_state.h"

#include <QDebug>

#include "core/app_state/item_queries.h"
#include "core/app_state/passkey_glue.h"
#include "core/app_state/passkey_vaults.h"

namespace zelvon {

namespace {

// Marks the part busy, and tells the screens, for as long as it lives: also when the call it covers throws.
class BusyWhile {
public:
    BusyWhile(bool& busy, AppState& state)
        : _busy(busy)
        , _state(state) {
        _busy = true;
        _state.notify();
    }
    ~BusyWhile() {
        // The flag drops before the notice, so a listener that reads it sees the idle state.
        _busy = false;
        _state.notify();
    }
    BusyWhile(const BusyWhile&) = delete;
    BusyWhile& operator=(const BusyWhile&) = delete;

private:
    bool& _busy;
    AppState& _state;
};

} // namespace

WindowsPasskeyState::WindowsPasskeyState(AppState& state, PasskeyGlue& passkeyGlue, ItemQueries& itemQueries)
    : _state(state)
    , _passkeyGlue(passkeyGlue)
    , _itemQueries(itemQueries) {}

WindowsPasskeyState::~WindowsPasskeyState() {
    // The connection's context is the state, which may outlive this part; left connected, the
    // lambda would call syncLock on a destroyed object.
    if (_lockListener)
        QObject::disconnect(_lockListener);
}

bool WindowsPasskeyState::vaultReady() const {
    return _state.stage == AppStage::ready && _state.hasSynced;
}

bool WindowsPasskeyState::attachPlugin(WindowsPluginClient& plugin, WindowsLocalUserCheck checkUser) {
    if (_plugin)
        return false;
    // Set before listening starts, because syncLock uses the pointer without a check.
    _plugin = &plugin;
    _checkUser = std::move(checkUser);
    _lockListener = QObject::connect(&_state, &AppState::changed, &_state, [this] { syncLock(); });
    // Nothing has been reported yet, so this first call sends the lock state whatever it is.
    syncLock();
    refreshWindowsPasskeys();
    return true;
}

void WindowsPasskeyState::syncLock() {
    const bool unlocked = _state.stage == AppStage::ready;
    // The listener runs on every state change; stages ready, ready, then another one send true
    // once and false once.
    if (_reportedUnlocked == unlocked)
        return;
    _reportedUnlocked = unlocked;
    _plugin->setLockStatus(unlocked);
}

QCoro::Task<> WindowsPasskeyState::refreshWindowsPasskeys() {
    if (!_plugin)
        co_return;
    auto reading = _plugin->status();
    _status = co_await reading;
    restartSync();
    _state.notify();
}

void WindowsPasskeyState::restartSync() {
    // The old sync goes first, also when no new one follows, so it stops once the plug-in is no
    // longer registered.
    _sync.reset();
    if (!_status.registered)
        return;
    AppState& state = _state;
    WindowsPluginClient& plugin = *_plugin;
    PasskeyIdentitySync::Callbacks callbacks;
    // Wider than the ready test: a stage that is neither signed out, loading nor ready passes here
    // but fails there.
    callbacks.enabled = [&state] {
        return state.stage != AppStage::signedOut && state.stage != AppStage::loading && !state.isDemo();
    };
    callbacks.ready = [this] { return vaultReady(); };
    PasskeyGlue& glue = _passkeyGlue;
    const ItemQueries& queries = _itemQueries;
    callbacks.passkeys = [&glue] { return glue.passkeys(); };
    callbacks.replace = [&queries, &plugin](const std::vector<OsIdentity>& identities) {
        std::vector<WindowsPluginCredential> credentials;
        // An item that is gone is passed on as none. If building the list throws, nothing is sent
        // and the exception does not reach the sync.
        try {
            credentials = WindowsPluginCredential::of(identities, [&queries](const QString& id) {
                const VaultItem* item = queries.itemById(id);
                return item ? std::optional<VaultItem>(*item) : std::nullopt;
            });
        } catch (const std::exception& failure) {
            qDebug().noquote() << QStringLiteral("Passkey plug-in: the passkey list was not sent (%1).")
                                      .arg(QString::fromUtf8(failure.what()));
            return;
        }
        plugin.replaceCredentials(std::move(credentials));
    };
    callbacks.clear = [&plugin] { plugin.clearCredentials(); };
    _sync = std::make_unique<PasskeyIdentitySync>(_state, std::move(callbacks));
    _sync->start();
}

QCoro::Task<bool> WindowsPasskeyState::registerWindowsPasskeys() {
    if (!_plugin || _busy || _state.isDemo())
        co_return false;
    // Set before the first suspension, so a second call that comes while the user is being asked
    // gets false.
    const BusyWhile busy(_busy, _state);
    // Stays false when no user check was attached, so nothing is registered then.
    bool confirmed = false;
    if (_checkUser) {
        auto checking = _checkUser(QString::fromLatin1(registerReason));
        confirmed = co_await checking;
    }
    if (!confirmed)
        co_return false;
    auto registering = _plugin->registerAuthenticator(windowsAuthenticatorInfo());
    const bool registered = co_await registering;
    // Also runs when the registration answered false; an exception above skips it.
    auto refreshing = refreshWindowsPasskeys();
    co_await refreshing;
    co_return registered;
}

QCoro::Task<bool> WindowsPasskeyState::unregisterWindowsPasskeys() {
    if (!_plugin || _busy)
        co_return false;
    const BusyWhile busy(_busy, _state);
    // The list is cleared while the plug-in is still registered; if that throws, the removal is
    // not tried.
    auto clearing = _plugin->clearCredentials();
    co_await clearing;
    auto removing = _plugin->unregisterAuthenticator();
    const bool removed = co_await removing;
    auto refreshing = refreshWindowsPasskeys();
    co_await refreshing;
    co_return removed;
}

QCoro::Task<> WindowsPasskeyState::openWindowsPasskeySettings() {
    if (!_plugin)
        co_return;
    auto opening = _plugin->openSettings();
    co_await opening;
}

} // namespace zelvon
