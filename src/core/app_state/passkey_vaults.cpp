/*
 * Answers the passkey and autofill services from the application state's parts, and keeps the
 * operating system's identity list in step with the vault. The two vault classes hold no data of
 * their own: each call looks up the part concerned and forwards to it, turning pointers into the
 * state into copies. The sync runs on every change notification, builds the full identity list and
 * compares its signature with the last one, so that unchanged lists are not pushed again.
 */
#include "core/app_state/passkey_vaults.h"

#include <utility>

#include "core/app_state/approval_policy.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/passkey_glue.h"

namespace zelvon {

// ---- AppPasskeyVault ----

std::vector<VaultItem> AppPasskeyVault::passkeysFor(const QString& rpId) {
    return _state.part<PasskeyGlue>().passkeysFor(rpId);
}

QCoro::Task<Bytes> AppPasskeyVault::usePasskeyKey(QString itemId, Bytes clientDataHash, PasskeySignCallback sign) {
    return _state.part<PasskeyGlue>().usePasskeyKey(std::move(itemId), std::move(clientDataHash), std::move(sign));
}

QCoro::Task<VaultItem> AppPasskeyVault::savePasskey(PasskeyInfo info, Bytes pkcs8, std::optional<QString> vaultId) {
    return _state.part<PasskeyGlue>().savePasskey(std::move(info), std::move(pkcs8), std::move(vaultId));
}

bool AppPasskeyVault::isUnlocked() const {
    return _state.stage == AppStage::ready;
}

// The type of a stored exception can only be seen by throwing it again. The pointer must hold an
// exception, as rethrowing a null one is undefined.
bool AppPasskeyVault::isApprovalRefusal(const std::exception_ptr& failure) const {
    try {
        std::rethrow_exception(failure);
    } catch (const ApprovalRequired&) {
        return true;
    } catch (...) {
        return false;
    }
}

// ---- AppAutofillVault ----

bool AppAutofillVault::isUnlocked() const {
    return _state.stage == AppStage::ready;
}

std::vector<VaultItem> AppAutofillVault::loginsFor(const QUrl& page) {
    return _state.part<BridgeState>().loginsFor(page);
}

std::optional<VaultItem> AppAutofillVault::itemById(const QString& itemId) {
    // Points into the state's own data, so the caller gets a copy that stays valid when the items
    // change.
    const VaultItem* item = _state.part<ItemQueries>().itemById(itemId);
    return item ? std::optional<VaultItem>(*item) : std::nullopt;
}

QCoro::Task<VaultItem> AppAutofillVault::reveal(QString itemId) {
    return _state.part<ItemSave>().reveal(std::move(itemId));
}

void AppAutofillVault::forgetRelease(const QString& itemId) {
    _state.part<ItemSave>().forgetRelease(itemId);
}

std::optional<VaultItem> AppAutofillVault::totpFor(const VaultItem& login) {
    const VaultItem* item = _state.part<Authenticators>().totpFor(login);
    return item ? std::optional<VaultItem>(*item) : std::nullopt;
}

// Reads only the flags the item carries; the approval rules are not consulted here.
bool AppAutofillVault::needsApproval(const VaultItem& item) {
    return item.onRequest || item.approvalByRule;
}

QCoro::Task<TotpCode> AppAutofillVault::totpCode(QString itemId) {
    return _state.part<Authenticators>().totpCode(std::move(itemId), QStringLiteral("autofill"));
}

// ---- PasskeyIdentitySync ----

PasskeyIdentitySync::PasskeyIdentitySync(AppState& state, Callbacks callbacks)
    : _state(state)
    , _callbacks(std::move(callbacks)) {}

// The connection's context object is the state, not this sync, so Qt would not drop it when the
// sync dies. Without this call the lambda would run on a destroyed object.
PasskeyIdentitySync::~PasskeyIdentitySync() {
    dispose();
}

void PasskeyIdentitySync::start() {
    // Drops an earlier connection first, so that a second start does not make every notification
    // run update twice.
    dispose();
    _listener = QObject::connect(&_state, &AppState::changed, &_state, [this] { update(); });
    update();
}

void PasskeyIdentitySync::dispose() {
    if (_listener)
        QObject::disconnect(_listener);
    _listener = {};
}

void PasskeyIdentitySync::update() {
    if (!_callbacks.enabled()) {
        // Before the first push the signature is unset, which differs from an empty one. The first
        // disabled update therefore clears whatever list is present, and later ones do nothing.
        if (_lastSignature != QString()) {
            _lastSignature = QString();
            _callbacks.clear();
        }
        return;
    }
    // Leaves the remembered signature alone too, so unlocking with unchanged identities pushes
    // nothing.
    if (!_callbacks.ready())
        return;
    std::vector<OsIdentity> identities = passkeyIdentitiesOf(_callbacks.passkeys());
    // Only this callback may be left unset; the others are called without a test.
    if (_callbacks.extraIdentities) {
        std::vector<OsIdentity> extra = _callbacks.extraIdentities();
        identities.insert(identities.end(), extra.begin(), extra.end());
    }
    const QString signature = identitySignature(identities);
    if (signature == _lastSignature)
        return;
    // Stored before the callback runs, so an update triggered from inside it sees the same
    // signature and returns.
    _lastSignature = signature;
    if (identities.empty())
        _callbacks.clear();
    else
        _callbacks.replace(identities);
}

PasskeyIdentitySync::Callbacks
PasskeyIdentitySync::forState(AppState& state, std::function<void(const std::vector<OsIdentity>&)> replace,
                              std::function<void()> clear) {
    AppState* app = &state;
    Callbacks callbacks;
    // Loading counts as disabled, so an update in that stage clears the list. Any other stage that
    // is neither signed out nor ready is enabled but not ready, and keeps it.
    callbacks.enabled = [app] { return app->stage != AppStage::signedOut && app->stage != AppStage::loading; };
    callbacks.ready = [app] { return app->stage == AppStage::ready; };
    callbacks.passkeys = [app] { return app->part<PasskeyGlue>().passkeys(); };
    callbacks.extraIdentities = [app] {
        return autofillIdentitiesOf(
            std::as_const(app->items),
            [app](const VaultItem& item) { return app->part<Authenticators>().hasTotpFor(item); },
            [app](const VaultItem& item) { return app->part<BridgeState>()._autofillTargets(item); });
    };
    callbacks.replace = std::move(replace);
    callbacks.clear = std::move(clear);
    return callbacks;
}

} // namespace zelvon
