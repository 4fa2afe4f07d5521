#include "core/app_state/passkey_glue.h"

#include <utility>

#include <QPointer>

#include "base/secret_json.h"
#include "core/api/api_exception.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/item_save.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"

namespace zelvon {

namespace {

[[noreturn]] void failWith(const char* sentence) {
    throw ApiException(QString::fromUtf8(sentence));
}

// Wipes the key bytes and the item key when the frame that holds it ends, whichever way it ends. The key is
// shared with the sign callback's handle, so whatever that handle outlives sees zeros.
struct PasskeyKeyWipe {
    std::shared_ptr<Bytes> key = std::make_shared<Bytes>();
    std::optional<SymmetricKey> itemKey;

    PasskeyKeyWipe() = default;
    PasskeyKeyWipe(const PasskeyKeyWipe&) = delete;
    PasskeyKeyWipe& operator=(const PasskeyKeyWipe&) = delete;
    ~PasskeyKeyWipe() {
        wipe(*key);
        if (itemKey)
            itemKey->wipeKey();
    }
};

} // namespace

// ---- PasskeyGlue ----

std::vector<VaultItem> PasskeyGlue::passkeys() const {
    std::vector<VaultItem> out;
    for (const VaultItem& item : _state.items) {
        if (item.type == VaultItemType::passkey && item.passkey)
            out.push_back(item);
    }
    return out;
}

std::vector<VaultItem> PasskeyGlue::passkeysFor(const QString& rpId) const {
    const QString wanted = rpId.toLower();
    std::vector<VaultItem> out;
    for (const VaultItem& item : _state.items) {
        if (item.type == VaultItemType::passkey && item.passkey && item.passkey->rpId == wanted)
            out.push_back(item);
    }
    return out;
}

QCoro::Task<Bytes> PasskeyGlue::usePasskeyKey(QString itemId, Bytes clientDataHash, PasskeySignCallback use) {
    QPointer<AppState> self(&_state);
    AppState& state = _state;
    const VaultItem* listed = state.part<ItemSave>().itemById(itemId);
    const auto keyed = listed ? state._vaultKeys.find(listed->vaultId) : state._vaultKeys.end();
    if (!listed || keyed == state._vaultKeys.end() || listed->type != VaultItemType::passkey || !state.api)
        failWith(kPasskeyNotAvailableSentence);
    const VaultItem item = *listed;
    const SymmetricKey vaultKey = keyed->second;

    std::exception_ptr refusal;
    ItemRelease release;
    try {
        auto releasing = state.api->passkeyAssertion(itemId, clientDataHash);
        release = co_await releasing;
    } catch (const ApiException& failure) {
        if (failure.code() != std::optional<std::string>(kApprovalRequiredCode) || !self)
            throw;
        refusal = state.part<ApprovalPolicy>()._approvalRefusal(failure);
    }
    if (refusal)
        std::rethrow_exception(refusal);
    if (!self)
        failWith(kVaultLockedSentence);
    state._requireUnlocked();

    PasskeyKeyWipe secrets;
    try {
        secrets.itemKey.emplace(state.part<ItemSave>()._openItemKey(item, release, vaultKey));
        const SecretJson payload = decryptItemPayload(release.encryptedPayload.toStdString(), *secrets.itemKey);
        const Json& text = payload["private_key"];
        std::optional<Bytes> decoded =
            fromBase64(text.is_string() ? std::string_view(text.get_ref<const std::string&>()) : std::string_view());
        if (!decoded)
            failWith(kPasskeyDamagedSentence);
        *secrets.key = std::move(*decoded);
    } catch (const CryptoError&) {
        failWith(kPasskeyUndecryptableSentence);
    }
    if (secrets.key->empty())
        failWith(kPasskeyDamagedSentence);

    // use borrows this frame's key, which is wiped with the item key when the frame ends.
    auto using_ = use(LentKey(secrets.key));
    Bytes result = co_await using_;
    co_return result;
}

QCoro::Task<VaultItem> PasskeyGlue::savePasskey(PasskeyInfo info, Bytes privateKey, std::optional<QString> vaultId) {
    VaultItem item;
    item.type = VaultItemType::passkey;
    item.name = info.rpName.isEmpty() ? info.rpId : info.rpName;
    item.username = info.userName;
    item.url = QStringLiteral("https://") + info.rpId;
    std::string encoded = toBase64(privateKey);
    wipe(privateKey);
    item.privateKey = SecretText(std::string_view(encoded));
    wipe(encoded);
    item.secretsLoaded = false;
    item.itemKeyVersion = 1;
    item.canUpdate = true;
    item.canView = true;
    item.passkey = std::move(info);
    auto saving = _state.part<ItemSave>().saveItem(std::move(item), std::move(vaultId));
    VaultItem saved = co_await saving;
    co_return saved;
}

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
    const VaultItem* item = _state.part<ItemSave>().itemById(itemId);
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

PasskeyIdentitySync::~PasskeyIdentitySync() {
    dispose();
}

void PasskeyIdentitySync::start() {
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
        if (_lastSignature != QString()) {
            _lastSignature = QString();
            _callbacks.clear();
        }
        return;
    }
    if (!_callbacks.ready())
        return;
    std::vector<OsIdentity> identities = passkeyIdentitiesOf(_callbacks.passkeys());
    if (_callbacks.extraIdentities) {
        std::vector<OsIdentity> extra = _callbacks.extraIdentities();
        identities.insert(identities.end(), extra.begin(), extra.end());
    }
    const QString signature = identitySignature(identities);
    if (signature == _lastSignature)
        return;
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
