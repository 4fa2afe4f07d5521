/*
 * Makes, replaces and repairs the keys of group vaults as coroutines over the shared AppState: a
 * key is generated and sealed, sent to the server, and only then placed in the state's _vaultKeys.
 * A rotation also saves the outgoing key in the keyring's oldVaultKeys before its server call, and
 * _resumeRewraps later uses that entry to finish or discard the work. The vault can lock or the
 * state can go away while a coroutine is suspended, so shared state is looked at again after a
 * wait before it is used. Sealing to members is left to VaultRecipients, while re-wrapping items
 * and making the recovery copy happen here.
 */
#include "core/app_state/group_vault_keys.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/item_lease.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/vault_recipients.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"

namespace zelvon {

Q_LOGGING_CATEGORY(vaultKeysLog, "zelvon.state.groups")

namespace {

std::string vaultKeysText(const QString& text) {
    return text.toStdString();
}

QString vaultKeysQText(const std::string& text) {
    return QString::fromStdString(text);
}

// Also used when the AppState vanished during a wait, so callers see the same failure as for a
// locked vault.
[[noreturn]] void vaultKeysRefuse(const char* sentence) {
    throw ApiException(QString::fromUtf8(sentence));
}

// Wipes a key that was made for the server unless it was handed over to the state.
struct VaultKeysWipe {
    // Not owned: declare the key before this guard in the same scope, so that it still exists when
    // the destructor runs.
    SymmetricKey* key;
    // Set this only after the state holds the key; until then an exception or an early return
    // wipes it.
    bool kept = false;
    ~VaultKeysWipe() {
        if (!kept)
            key->wipeKey();
    }
};

// The result points into the given list and is valid only until that list is replaced; it is null
// for an unlisted vault.
const Vault* vaultKeysListedVault(const std::vector<Vault>& vaults, const QString& vaultId) {
    for (const Vault& vault : vaults) {
        if (vault.id == vaultId)
            return &vault;
    }
    return nullptr;
}

} // namespace

// The parameters are taken by value because the coroutine's frame must own them across the wait.
// If sealing or the server call throws, the guard wipes the key and _vaultKeys is left as it was.
QCoro::Task<> GroupVaultKeys::_createVaultKey(QString vaultId, std::int64_t version, std::vector<QString> recipients,
                                              std::optional<OrganizationTrust> trust) {
    // QPointer turns null when the AppState is destroyed, which can happen during a wait; test it
    // before touching _state again.
    QPointer<AppState> self(&_state);
    _state._requireUnlocked();
    SymmetricKey key = SymmetricKey::generate(vaultKeysText(vaultId), static_cast<int>(version));
    VaultKeysWipe wipe{&key};
    const OrganizationTrust* trustOf = trust ? &*trust : nullptr;
    std::vector<MemberKey> grants = _sealFor(key, recipients, trustOf);
    std::optional<QString> recovery = _recoveryWrap(key, trustOf);
    // This shared reference keeps the API object alive for the whole request, even if the state
    // lets go of its own.
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto put = api->putVaultKeys(vaultId, version, std::move(grants), std::move(recovery));
    co_await put;
    if (!self)
        vaultKeysRefuse(kVaultLockedSentence);
    _state._requireUnlocked();
    _state._vaultKeys.insert_or_assign(vaultId, key);
    wipe.kept = true;
}

// The key's id is its vault id, which is what the sharing check needs. Having no trust, no
// recovery key or no right to share gives nothing instead of an error; a missing account is
// refused only when a copy is really due.
std::optional<QString> GroupVaultKeys::_recoveryWrap(const SymmetricKey& key, const OrganizationTrust* trust) const {
    if (!trust || !trust->roster().recoveryKey || !_itemQueries._mayShare(vaultKeysQText(key.id())))
        return std::nullopt;
    if (!_state.keyringData || !_state.keyringData->account)
        vaultKeysRefuse(kVaultLockedSentence);
    return vaultKeysQText(wrapVaultKeyForRecovery(key, *trust->roster().recoveryKey, trust->organizationId(),
                                                  _state.keyringData->account->sign));
}

// Groups are keyed one after another, each at first for this user alone. The first failure ends
// the run: later groups stay without a key and the closing reload is skipped, but groups already
// finished keep theirs.
QCoro::Task<> GroupVaultKeys::_keyNewGroups(Organization organization, std::set<QString> groupIds,
                                            std::optional<std::vector<Vault>> listed) {
    QPointer<AppState> self(&_state);
    std::optional<OrganizationTrust> trust;
    if (const auto found = _state.trusts.find(organization.id); found != _state.trusts.end())
        trust = found->second;
    std::shared_ptr<ZelvonApi> api = _state.api;
    if (!listed) {
        auto list = api->vaults();
        listed = co_await list;
        if (!self)
            vaultKeysRefuse(kVaultLockedSentence);
    }
    _state.vaults = std::move(*listed);

    for (const Group& group : organization.groups) {
        if (!groupIds.contains(group.id))
            continue;
        const Vault* vault = vaultKeysListedVault(_state.vaults, group.vaultId);
        // A wrapped key in the listing means this user already has a grant, so making another key
        // would compete with the one in use. Without a trust no group is keyed, yet the vaults are
        // still reloaded at the end.
        if (!vault || vault->wrappedKey || !trust)
            continue;
        const std::optional<QString> vaultId = _itemQueries._groupVault(organization, group);
        if (!vaultId || _state._vaultKeys.contains(*vaultId) || _keyingVaults.contains(*vaultId))
            continue;
        // Copied before the wait because vault points into _state.vaults, which another call may
        // replace meanwhile.
        const std::int64_t version = vault->keyVersion;
        _state._requireUnlocked();
        const QString userId = _state.keyringData->user.id;
        // Another group made meanwhile lists this one as new too: only one of them makes its key.
        _keyingVaults.insert(*vaultId);
        // The failure is carried out of the try block so that the mark in _keyingVaults is removed
        // on success and on error alike, and only after the state is known to exist. A mark left
        // behind would keep the vault from being keyed later.
        std::exception_ptr failure;
        try {
            auto create = _createVaultKey(*vaultId, version, {userId}, trust);
            co_await create;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            vaultKeysRefuse(kVaultLockedSentence);
        _keyingVaults.erase(*vaultId);
        if (failure)
            std::rethrow_exception(failure);
        _state._requireUnlocked();
        _state.keyringData->vaultRecipients[*vaultId] = {userId};
        _state.keyringData->vaultOrgs[*vaultId] = organization.id;
        _state.keyringData->vaultVersions[*vaultId] = version;
        auto save = _saveKeyring();
        co_await save;
        if (!self)
            vaultKeysRefuse(kVaultLockedSentence);
    }

    // The first listing predates the new grants, so the state takes a fresh one before listeners
    // are told.
    auto again = api->vaults();
    std::vector<Vault> reloaded = co_await again;
    if (!self)
        vaultKeysRefuse(kVaultLockedSentence);
    _state.vaults = reloaded;
    _state.notify();
}

// ---- Rotation ----

std::vector<RotationItem> GroupVaultKeys::_rewrapAll(const std::vector<RotationItem>& items, const SymmetricKey& oldKey,
                                                     const SymmetricKey& newKey) {
    std::vector<RotationItem> out;
    out.reserve(items.size());
    for (const RotationItem& item : items) {
        // An item is added only after its metadata, its key and all its targets have been
        // converted, so a CryptoError leaves out the whole item and never yields a half-converted
        // one. Other exceptions end the whole call.
        try {
            RotationItem next;
            next.id = item.id;
            next.itemKeyVersion = item.itemKeyVersion;
            const std::string itemId = vaultKeysText(item.id);
            // With an item key, rewrapItem converts metadata and wrapped key together and the item
            // key version stays the same. Without one, the metadata is sealed directly under the
            // vault key and has to be decrypted and encrypted again.
            if (!item.wrappedItemKey.isEmpty()) {
                const RewrapResult rewrapped =
                    rewrapItem(oldKey, itemId, static_cast<int>(item.itemKeyVersion),
                               vaultKeysText(item.encryptedMetadata), newKey, vaultKeysText(item.wrappedItemKey));
                next.encryptedMetadata = vaultKeysQText(rewrapped.metadata);
                next.wrappedItemKey = vaultKeysQText(rewrapped.wrappedItemKey);
            } else {
                const Json metadata = decryptItemMetadata(vaultKeysText(item.encryptedMetadata), oldKey, itemId);
                next.encryptedMetadata = vaultKeysQText(encryptItemMetadata(metadata, newKey, itemId));
            }
            next.targets = _rewrapTargets(item.id, item.targets, oldKey, newKey);
            out.push_back(std::move(next));
        } catch (const CryptoError& failure) {
            qCDebug(vaultKeysLog, "An item that does not open with the old vault key stays as it is: %s",
                    failure.what());
        }
    }
    return out;
}

// Nothing is caught here: one target that does not open makes _rewrapAll skip its item. The item
// and target ids must be the same for decrypting and encrypting.
std::vector<ItemTarget> GroupVaultKeys::_rewrapTargets(const QString& itemId, const std::vector<ItemTarget>& targets,
                                                       const SymmetricKey& oldKey, const SymmetricKey& newKey) {
    std::vector<ItemTarget> out;
    out.reserve(targets.size());
    const std::string id = vaultKeysText(itemId);
    for (const ItemTarget& target : targets) {
        const std::string targetId = vaultKeysText(target.targetId);
        const Json value = decryptItemTarget(vaultKeysText(target.encryptedTarget), oldKey, id, targetId);
        out.push_back(ItemTarget{target.targetId, vaultKeysQText(encryptItemTarget(value, newKey, id, targetId))});
    }
    return out;
}

// The order matters: fetch and re-wrap, save the old key, send everything to the server, then
// switch the held key. Stopping at any step leaves either the old key still held or a keyring
// entry from which _resumeRewraps can go on.
QCoro::Task<> GroupVaultKeys::_rotateVault(QString vaultId, std::vector<QString> recipients, OrganizationTrust trust,
                                           std::optional<std::int64_t> serverKeyVersion) {
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto fetch = api->vaultRotationMaterial(vaultId);
    std::vector<RotationItem> material = co_await fetch;
    if (!self)
        vaultKeysRefuse(kVaultLockedSentence);
    _state._requireUnlocked();

    // Looked up after the fetch, since the held keys may have changed during the wait.
    const auto held = _state._vaultKeys.find(vaultId);
    if (held == _state._vaultKeys.end())
        vaultKeysRefuse(kNoGroupKeySentence);
    SymmetricKey oldKey = held->second;
    // The new version is always above the held one. With version 4 held, a server version of 7
    // gives 7, while a server version of 4 or none gives 5.
    const std::int64_t newVersion = serverKeyVersion && *serverKeyVersion > oldKey.version()
                                        ? *serverKeyVersion
                                        : static_cast<std::int64_t>(oldKey.version()) + 1;
    SymmetricKey newKey = SymmetricKey::generate(vaultKeysText(vaultId), static_cast<int>(newVersion));
    VaultKeysWipe wipeNew{&newKey};

    std::vector<RotationItem> rewrapped = _rewrapAll(material, oldKey, newKey);

    // Stored as version, colon, key bytes in base64url, the form _resumeRewraps splits. It must be
    // saved before the server call: if the app stops after the server accepted, this entry is what
    // still opens items left under the old key.
    _state.keyringData->oldVaultKeys[vaultId] =
        QString::number(oldKey.version()) + QLatin1Char(':') + vaultKeysQText(toBase64Url(oldKey.bytes()));
    auto keep = _saveKeyring();
    co_await keep;
    if (!self)
        vaultKeysRefuse(kVaultLockedSentence);
    _state._requireUnlocked();

    std::vector<MemberKey> grants = _sealFor(newKey, recipients, &trust);
    std::optional<QString> recovery = _recoveryWrap(newKey, &trust);
    auto rotate = api->rotateVault(vaultId, std::move(rewrapped), newVersion, std::move(grants), std::move(recovery));
    co_await rotate;
    if (!self)
        vaultKeysRefuse(kVaultLockedSentence);
    _state._requireUnlocked();

    // Wiped only now that the server has accepted; on every earlier exit this is still the vault's
    // current key, which is why no guard covers it.
    oldKey.wipeKey();
    _state._vaultKeys.insert_or_assign(vaultId, newKey);
    wipeNew.kept = true;
    _state.keyringData->oldVaultKeys.erase(vaultId);
    _state.keyringData->vaultVersions[vaultId] = newVersion;
    auto save = _saveKeyring();
    co_await save;
    if (!self)
        vaultKeysRefuse(kVaultLockedSentence);

    _dropVaultLeases(vaultId);

    FollowUps followUps;
    Q_EMIT changedOnServer(false, followUps);
    // Waiting here means the rotation counts as finished only after the follow-up work has ended.
    auto refreshed = followUps.finish();
    co_await refreshed;
}

void GroupVaultKeys::_dropVaultLeases(const QString& vaultId) {
    // The iterator advances by hand because erase returns the next position. A lease whose item is
    // not in _encrypted stays, as its vault cannot be told.
    for (auto lease = _state._leases.begin(); lease != _state._leases.end();) {
        const auto item = _state._encrypted.find(lease->first);
        if (item == _state._encrypted.end() || item->second.vaultId != vaultId) {
            ++lease;
            continue;
        }
        if (lease->second)
            lease->second->drop();
        lease = _state._leases.erase(lease);
    }
}

QCoro::Task<> GroupVaultKeys::_resumeRewraps() {
    QPointer<AppState> self(&_state);
    if (!_state.keyringData)
        co_return;
    // A copy, because entries are erased from the live map inside the loop and the keyring data
    // can go away during a wait.
    const std::map<QString, QString> entries = _state.keyringData->oldVaultKeys;
    for (const auto& [vaultId, entry] : entries) {
        if (!self || !_state.keyringData)
            co_return;
        // For an entry starting with "4:", the cut is at 1, the version is 4 and the key text
        // starts at 2. Entries without a colon or a numeric version are passed over and stay in
        // the keyring.
        const qsizetype cut = entry.indexOf(QLatin1Char(':'));
        if (cut < 0)
            continue;
        bool number = false;
        const std::int64_t savedVersion = entry.left(cut).toLongLong(&number);
        if (!number)
            continue;
        const auto current = _state._vaultKeys.find(vaultId);
        if (current == _state._vaultKeys.end())
            continue;
        const SymmetricKey currentKey = current->second;

        // The held key never moved past the saved one, so there is nothing to re-wrap: saved 4
        // with 4 held drops the entry, saved 4 with 5 held goes on below.
        if (savedVersion >= currentKey.version()) {
            _state.keyringData->oldVaultKeys.erase(vaultId);
            auto save = _saveKeyring();
            co_await save;
            continue;
        }

        Bytes bytes = fromBase64Url(vaultKeysText(entry.mid(cut + 1)));
        SymmetricKey oldKey(vaultKeysText(vaultId), static_cast<int>(savedVersion), std::move(bytes));
        VaultKeysWipe wipeOld{&oldKey};
        try {
            std::shared_ptr<ZelvonApi> api = _state.api;
            auto fetch = api->vaultRotationMaterial(vaultId);
            std::vector<RotationItem> material = co_await fetch;
            if (!self)
                co_return;
            _state._requireUnlocked();
            // Items already under the current key do not open with the old one and are left out,
            // so a repeated pass sends only what remains; an empty result means no request is
            // needed.
            std::vector<RotationItem> rewrapped = _rewrapAll(material, oldKey, currentKey);
            if (!rewrapped.empty()) {
                // The version is the one already held, and no grants or recovery copy are sent
                // because only the items still have to move.
                auto send = api->rotateVault(vaultId, std::move(rewrapped), currentKey.version(), {}, std::nullopt);
                co_await send;
                if (!self)
                    co_return;
                _state._requireUnlocked();
            }
            _state.keyringData->oldVaultKeys.erase(vaultId);
            auto save = _saveKeyring();
            co_await save;
        } catch (const std::exception& failure) {
            // A failed fetch or send comes before the erase, so the entry survives, and the loop
            // goes on to the next vault.
            qCDebug(vaultKeysLog, "An interrupted re-wrap is kept for the next pass: %s", failure.what());
        }
    }
}

// ---- Recipients ----

std::vector<MemberKey> GroupVaultKeys::_sealFor(const SymmetricKey& key, const std::vector<QString>& userIds,
                                                const OrganizationTrust* trust) const {
    if (!_state.keyringData || !_state.keyringData->account)
        vaultKeysRefuse(kVaultLockedSentence);
    return _vaultRecipients._sealFor(key, userIds, trust);
}

QCoro::Task<> GroupVaultKeys::_saveKeyring() {
    if (!_state.keyringData)
        vaultKeysRefuse(kVaultLockedSentence);
    // The shared reference keeps the keyring alive until the save has finished.
    std::shared_ptr<Keyring> keyring = _state.keyringRef();
    auto save = keyring->save(*_state.keyringData);
    co_await save;
}

} // namespace zelvon
