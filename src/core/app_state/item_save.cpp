/*
 * Creates, edits, opens, moves and deletes vault items in coroutines that keep the server, the
 * sealed records and the in-memory list in step. Opening goes through a lease, which holds the
 * item key and payload for a limited time; an edit starts from such a lease and ends by dropping
 * it, because the item then has a new key. The server is asked first and the sealed records and
 * list change after it has answered, so a failed call leaves both as they were. Values needed
 * after a wait are copied beforehand, since the state may change, lock or disappear meanwhile.
 */
#include "core/app_state/item_save.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <QPointer>
#include <QUrl>

#include "base/secret_json.h"
#include "core/api/api_exception.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/seen_markers.h"
#include "core/app_state/trash.h"
#include "core/items/item_secret.h"
#include "core/items/secret_history.h"
#include "crypto/encoding.h"
#include "crypto/envelope.h"
#include "crypto/key_wrap.h"

namespace zelvon {

namespace {

// Wipes an item key on every way out of the scope that made it.
class ItemSaveKeyWipe {
public:
    // The guard keeps a reference, so the key must be declared before it and outlive it.
    explicit ItemSaveKeyWipe(SymmetricKey& key)
        : _key(key) {}
    ~ItemSaveKeyWipe() { _key.wipeKey(); }
    ItemSaveKeyWipe(const ItemSaveKeyWipe&) = delete;
    ItemSaveKeyWipe& operator=(const ItemSaveKeyWipe&) = delete;

private:
    SymmetricKey& _key;
};

// Without keyring data the id is empty.
QString itemSaveOwnUserId(const AppState& state) {
    return state.keyringData ? state.keyringData->user.id : QString();
}

// Wipes the item keys a move opened or made, on every way out.
class ItemMoveKeyWipes {
public:
    ItemMoveKeyWipes() = default;
    ~ItemMoveKeyWipes() {
        for (SymmetricKey& key : _keys)
            key.wipeKey();
    }
    ItemMoveKeyWipes(const ItemMoveKeyWipes&) = delete;
    ItemMoveKeyWipes& operator=(const ItemMoveKeyWipes&) = delete;
    // Copies share the key bytes, so wiping the copy kept here wipes the key.
    const SymmetricKey& keep(const SymmetricKey& key) {
        // A deque leaves references to its elements valid when another is pushed at the end, so
        // moveItem can go on using the old key's reference after it has kept the fresh one.
        _keys.push_back(key);
        return _keys.back();
    }

private:
    std::deque<SymmetricKey> _keys;
};

// Seals the item's payload again under the fresh item key. An authenticator's payload is the binary seed record
// of purpose "item-totp", not a JSON document, so it is carried over byte for byte.
QString itemMoveResealPayload(VaultItemType type, const QString& envelope, const SymmetricKey& itemKey,
                              const SymmetricKey& freshKey) {
    // Payloads of the other types are opened and sealed again as documents; only the
    // authenticator's seed record takes the binary path below.
    if (type != VaultItemType::totp)
        return QString::fromStdString(
            encryptItemPayload(decryptItemPayload(envelope.toStdString(), itemKey).value(), freshKey));
    const std::string_view purpose = purposes::itemTotp;
    // The context, key id, version and purpose are authenticated with the data, so they have to
    // match what the record was sealed with or opening fails.
    Bytes plain = aeadOpen(parseEnvelope(envelope.toStdString()), EnvelopeContext{{"item", itemKey.id()}},
                           itemKey.bytes(), itemKey.id(), purpose, {.keyVersion = itemKey.version()});
    try {
        // aeadSeal is handed the raw key bytes, so a wiped key has to be refused here, before
        // those bytes are used to seal.
        if (freshKey.isWiped())
            throw CryptoError(CryptoErrorCode::keyWiped, QStringLiteral("This key was wiped when the vault locked"));
        std::string sealed = aeadSeal(EnvelopeContext{{"item", freshKey.id()}}, freshKey.bytes(), freshKey.id(), plain,
                                      purpose, {.keyVersion = freshKey.version()});
        wipe(plain);
        return QString::fromStdString(sealed);
    } catch (...) {
        // The opened seed is wiped on the failure path as well, before the error goes on to the
        // caller.
        wipe(plain);
        throw;
    }
}

// Run after each wait of a move. The pointer is tested first because the state may be gone, and
// only a living state can be asked whether it is unlocked.
void itemMoveRequireOpen(const QPointer<AppState>& self) {
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    self->_requireUnlocked();
}

// Forgets the host key pinned for a server connection, as removing the connection does.
QCoro::Task<> itemDeleteForgetHost(AppState* state, QString serverId) {
    // Erasing reports how many entries went. With 0, no host key was pinned for this connection,
    // and the keyring is not saved for nothing.
    if (!state->keyringData || state->keyringData->knownHosts.erase(serverId) == 0)
        co_return;
    auto save = state->keyring().save(*state->keyringData);
    co_await save;
    state->notify();
}

} // namespace

// ---- Saving ----

QCoro::Task<VaultItem> ItemSave::saveItem(VaultItem item, std::optional<QString> vaultId) {
    // The pointer becomes null when the state is destroyed, which can happen during any co_await
    // below.
    QPointer<AppState> self(&_state);
    const bool isNew = item.id.isEmpty();
    QString targetVault = item.vaultId;
    // The vaultId argument counts only for a new item, with the personal vault as the fallback. An
    // existing item is saved into the vault it names.
    if (isNew) {
        targetVault =
            vaultId ? *vaultId
                    : (_state.keyringData && _state.keyringData->personalVaultId ? *_state.keyringData->personalVaultId
                                                                                 : QString());
    }
    const auto held = _state._vaultKeys.find(targetVault);
    if (targetVault.isEmpty() || held == _state._vaultKeys.end())
        throw ApiException(QString::fromLatin1(kNoVaultKeySentence));
    // A copy shares the key bytes, so a lock meanwhile wipes it here too.
    const SymmetricKey vaultKey = held->second;
    // Refused before a lease is taken, so no release is requested for an edit that cannot happen.
    if (!isNew && item.type == VaultItemType::passkey)
        throw ApiException(QString::fromLatin1(kPasskeyNotEditableSentence));

    QString itemId = item.id;
    int keyVersion = 1;
    std::optional<VaultItem> previous;
    SecretText previousSecret;
    if (isNew) {
        std::optional<QString> totpMode;
        if (item.type == VaultItemType::totp && item.totp)
            totpMode = item.totp->mode;
        // The server has to assign the id first, because the item key and the sealed metadata are
        // both bound to it. The contents follow in the updateItem call below.
        auto create = _state.api->createItem(targetVault, item.type, totpMode);
        const EncryptedItem created = co_await create;
        itemId = created.id;
    } else {
        // An edit needs the old contents for the history and the secret comparison, and the old
        // key's version. An on-request item therefore has to be released before it can be edited.
        auto leasing = _lease(itemId);
        const std::shared_ptr<ItemLease> lease = co_await leasing;
        previous = lease->item;
        previousSecret = dumpSecretJson(lease->item.secretPayload().value());
        // Each edit seals under a new key one version up: an item opened with key version 3 is
        // stored with version 4. A new item starts at 1.
        keyVersion = lease->itemKey.version() + 1;
    }
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    _state._requireUnlocked();

    SymmetricKey itemKey = SymmetricKey::generate(itemId.toStdString(), keyVersion);
    // Declared after the key, so it is destroyed first and wipes the key while it still exists,
    // also when a later step throws.
    const ItemSaveKeyWipe wipeItemKey(itemKey);

    VaultItem working = item.copyWith({.id = itemId, .vaultId = targetVault});
    // The history is built from the previous item and the new one, so this needs the opened lease
    // and is skipped for a new item.
    if (previous)
        working.history = nextSecretHistory(*previous, working, _state.clock());
    ApprovalPolicy& approvals = _approvalPolicy;
    // The policy may change the item, so everything from here on uses its result: whether it is on
    // request, its approvers and its exemption.
    working = approvals._approvalPolicy(working, targetVault, isNew, previous);

    std::vector<MemberKey> approverKeys;
    if (working.onRequest) {
        const std::optional<QString> orgId = _itemQueries._orgIdOfVault(targetVault);
        const auto trusted = orgId ? _state.trusts.find(*orgId) : _state.trusts.end();
        const bool personal = _state.keyringData && _state.keyringData->personalVaultId == targetVault;
        // On-request items need a trusted organization to vouch for the approvers' keys. Without
        // one, or in the personal vault, the save stops before anything is sealed.
        if (trusted == _state.trusts.end() || personal)
            throw ApiException(QString::fromLatin1(kApprovalOutsideOrgSentence));
        // A copy, because the trusts may change while the approvers are being chosen.
        const OrganizationTrust trust = trusted->second;
        auto choose = approvals._approversFor(trust, targetVault, working);
        const ApproverSet approvers = co_await choose;
        if (!self)
            throw ApiException(QString::fromLatin1(kVaultLockedSentence));
        _state._requireUnlocked();
        // The item records only the named approvers, while the loop below seals the key for the
        // whole set in approvers.all.
        working.approverIds = approvers.named;
        const QString own = itemSaveOwnUserId(_state);
        const KeySet& account = *_state.keyringData->account;
        for (const QString& userId : approvers.all) {
            // This account's own public key comes from the open keyring; the other approvers' keys
            // come from the organization's trust.
            const PublicKey recipient =
                userId == own ? static_cast<const PublicKey&>(account.box) : trust.recipient(userId.toStdString());
            approverKeys.push_back(MemberKey{userId, QString::fromStdString(sealItemKeyFor(
                                                         itemKey, recipient, account.sign, userId.toStdString()))});
        }
    } else {
        working.approverIds.clear();
    }

    const std::string id = itemId.toStdString();
    // Metadata is sealed under the vault key and the payload under the item key, so a list can be
    // shown without releasing any item's secret.
    const QString metadata = QString::fromStdString(encryptItemMetadata(working.metadata(), vaultKey, id));
    const QString payload = QString::fromStdString(encryptItemPayload(working.payload().value(), itemKey));
    // An on-request item is stored without a wrapped key. Holding the vault key is then not enough
    // to open it; the key has to arrive sealed by an approver, as _openItemKey requires.
    const QString wrapped = working.onRequest ? QString() : QString::fromStdString(wrapItemKey(itemKey, vaultKey));
    // Compares the secret parts alone, so renaming an item does not count as a secret change. A
    // new item reports false.
    const bool secretChanged = !isNew && !(previousSecret == dumpSecretJson(working.secretPayload().value()));
    ItemUpdateOptions options{.onRequest = working.onRequest,
                              .approverKeys = std::move(approverKeys),
                              .secretChanged = secretChanged,
                              .targets = _firstTarget(working, vaultKey, isNew),
                              .approvalExempt = working.approvalExempt};
    auto update = _state.api->updateItem(itemId, metadata, payload, keyVersion, wrapped, std::move(options));
    const EncryptedItem stored = co_await update;
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    _state._requireUnlocked();

    // The next read takes a fresh lease under the new key.
    _dropLease(itemId);
    // Comes after the lease is dropped; otherwise _putItem would put the new payload into a lease
    // that still holds the old key.
    _putItem(stored, working);
    _seenMarkers._noteSeen(stored);
    // Looked up again because _putItem notifies listeners, which may alter the list. The fallback
    // builds the same kind of metadata-only item from the stored record.
    const VaultItem* now = _itemQueries.itemById(itemId);
    co_return now ? *now : VaultItem::fromMetadata(stored, working.metadata());
}

// Puts a saved item into the sealed records and the list together. The listed entry carries
// metadata only; the payload goes into a lease, if one is held for the item. Erasing before
// pushing prevents a duplicate and brings the item to the front.
void ItemSave::_putItem(const EncryptedItem& stored, const VaultItem& sealed) {
    _state._encrypted[stored.id] = stored;
    VaultItem inMemory = VaultItem::fromMetadata(stored, sealed.metadata());
    const auto lease = _state._leases.find(stored.id);
    if (lease != _state._leases.end() && lease->second)
        lease->second->item = inMemory.withPayload(sealed.payload().value());
    _state.items.eraseId(stored.id);
    _state.items.pushFront(std::move(inMemory));
    ++_state._localWrites;
    _state.notify();
}

std::optional<std::vector<ItemTarget>> ItemSave::_firstTarget(const VaultItem& item, const SymmetricKey& vaultKey,
                                                              bool isNew) const {
    if (!isNew || (item.type != VaultItemType::login && item.type != VaultItemType::passkey))
        return std::nullopt;
    QString address = item.url.trimmed();
    if (!address.contains(QStringLiteral("://")))
        address.prepend(QStringLiteral("https://"));
    const QString host = QUrl(address, QUrl::TolerantMode).host();
    if (host.isEmpty())
        return std::nullopt;
    const std::string targetId = toBase64Url(randomBytes(16));
    const Json value{{"match_type", "host"}, {"value", host.toLower().toStdString()}};
    // The target is sealed with the item id and its own id, and moveItem must pass the same two
    // ids to open it again.
    return std::vector<ItemTarget>{
        ItemTarget{QString::fromStdString(targetId),
                   QString::fromStdString(encryptItemTarget(value, vaultKey, item.id.toStdString(), targetId))}};
}

// ---- Leases ----

QCoro::Task<std::shared_ptr<ItemLease>> ItemSave::_lease(QString itemId) {
    // Returns the held lease while it is valid, otherwise releases the item from the server, opens
    // it and stores a new lease. Failures arrive as exceptions, so a caller never receives a null
    // lease.
    QPointer<AppState> self(&_state);
    if (const auto held = _state._leases.find(itemId);
        held != _state._leases.end() && held->second && held->second->valid()) {
        // A copy: returning the map's entry itself could move it out of the map.
        std::shared_ptr<ItemLease> reused = held->second;
        co_return reused;
    }

    const VaultItem* listed = _itemQueries.itemById(itemId);
    const auto keyed = listed ? _state._vaultKeys.find(listed->vaultId) : _state._vaultKeys.end();
    if (!listed || keyed == _state._vaultKeys.end() || !_state.api)
        throw ApiException(QString::fromLatin1(kItemNotAvailableSentence));
    // Copied because the list entry and the key entry may be gone once the server has answered.
    const VaultItem item = *listed;
    const SymmetricKey vaultKey = keyed->second;

    std::exception_ptr refusal;
    ItemRelease release;
    try {
        auto releasing = _state.api->releaseItem(itemId);
        release = co_await releasing;
    } catch (const ApiException& failure) {
        // Only the approval-required answer is turned into a refusal by the approval policy, which
        // needs the state to be alive; other failures go on unchanged.
        if (failure.code() != std::optional<std::string>(kApprovalRequiredCode) || !self)
            throw;
        refusal = _approvalPolicy._approvalRefusal(failure);
    }
    if (refusal)
        std::rethrow_exception(refusal);
    if (!self || _state.stage != AppStage::ready)
        throw ApiException(QString::fromLatin1(kVaultIsLockedSentence));

    std::optional<SymmetricKey> itemKey;
    SecretJson payload(Json::object());
    std::optional<TotpSeed> seed;
    try {
        itemKey.emplace(_openItemKey(item, release, vaultKey));
        const std::string envelope = release.encryptedPayload.toStdString();
        if (item.type == VaultItemType::passkey) {
            // A passkey's secret is used only through an assertion.
        } else if (item.type == VaultItemType::totp) {
            // An issued authenticator gets a lease without a seed, so its seed record is not
            // opened here.
            if (!(item.totp && item.totp->issued()))
                seed.emplace(TotpSeed::open(envelope, *itemKey));
        } else {
            payload = decryptItemPayload(envelope, *itemKey);
        }
    } catch (const CryptoError&) {
        // The key may have been opened before the payload failed, and no lease exists yet that
        // would wipe it.
        if (itemKey)
            itemKey->wipeKey();
        throw ApiException(QString::fromLatin1(kItemUndecryptableSentence));
    }

    const TimePoint now = _state.clock().now();
    // The earlier end wins: if the server allows 60 seconds and kLeaseMaxLength is longer, the
    // lease ends after 60 seconds; if it is shorter, the local limit applies.
    const TimePoint expiresAt = std::min(release.leaseExpiresAt, now + kLeaseMaxLength);
    auto lease = std::make_shared<ItemLease>(_state.clock(), item.withPayload(payload.value()), *itemKey, expiresAt,
                                             std::move(seed));
    const QPointer<AppState> state(&_state);
    // The timer callback holds the lease weakly, so it does not keep the opened secrets alive
    // after the lease has been dropped elsewhere.
    const std::weak_ptr<ItemLease> weak = lease;
    // The delay is clamped at zero, because the server's end time may already have passed on the
    // local clock.
    lease->timer = _state.clock().schedule(std::max(expiresAt - now, Microseconds::zero()), [state, itemId, weak] {
        if (!state)
            return;
        const auto held = state->_leases.find(itemId);
        // A newer lease stored under the same id is a different object, so an old timer leaves it
        // alone.
        if (held != state->_leases.end() && held->second == weak.lock()) {
            // This copy keeps the lease alive past the erase, which destroys the map's own pointer
            // and makes the iterator invalid.
            const std::shared_ptr<ItemLease> ended = held->second;
            state->_leases.erase(held);
            ended->drop();
        }
        state->notify();
    });
    // Whatever is stored for the item now (the expired lease, or one taken meanwhile) gives way.
    if (const auto replaced = _state._leases.find(itemId); replaced != _state._leases.end() && replaced->second)
        replaced->second->drop();
    _state._leases[itemId] = lease;
    co_return lease;
}

SymmetricKey ItemSave::_openItemKey(const VaultItem& item, const ItemRelease& release,
                                    const SymmetricKey& vaultKey) const {
    const std::string id = item.id.toStdString();
    const int version = static_cast<int>(release.itemKeyVersion);
    // The vault key opens the item key only when neither the item nor the release speaks of
    // approval. An on-request item that comes with just a wrapped key falls through and is refused
    // below.
    if (!item.onRequest && !release.sealedItemKey)
        return unwrapItemKey(release.wrappedItemKey.toStdString(), vaultKey, id, version);

    const CryptoError untrusted(CryptoErrorCode::untrusted, QStringLiteral("Not granted by an approver"));
    if (!release.sealedItemKey || !_state.keyringData || !_state.keyringData->account)
        throw untrusted;
    const std::string envelope = release.sealedItemKey->toStdString();
    const std::optional<QString> orgId = _itemQueries._orgIdOfVault(item.vaultId);
    const auto trusted = orgId ? _state.trusts.find(*orgId) : _state.trusts.end();
    if (trusted == _state.trusts.end())
        throw untrusted;
    // The signer is looked up in the organization's trust, so a key sealed by somebody the trust
    // does not know is refused.
    const std::optional<MemberCertificate> signer = trusted->second.signerOf(envelope);
    if (!signer)
        throw untrusted;
    const bool approver = std::find(item.approverIds.begin(), item.approverIds.end(),
                                    QString::fromStdString(signer->userId)) != item.approverIds.end();
    // Owners and admins may always grant. Someone with another role passes only if the item names
    // them: with approverIds u1 and u2, a grant signed by u3 is refused unless u3 is an owner or
    // admin.
    if (signer->role != "owner" && signer->role != "admin" && !approver)
        throw untrusted;
    return openSealedItemKey(envelope, _state.keyringData->account->box, id, version,
                             itemSaveOwnUserId(_state).toStdString(), signer->signing);
}

QCoro::Task<VaultItem> ItemSave::reveal(QString itemId) {
    auto leasing = _lease(itemId);
    const std::shared_ptr<ItemLease> lease = co_await leasing;
    VaultItem item = lease->item;
    // Listeners are told even when a held lease was reused, so a screen that asks released() can
    // update.
    _state.notify();
    co_return item;
}

// Never asks the server. A lease past its end gives nothing, even if its timer has not yet removed
// it.
std::optional<VaultItem> ItemSave::released(const QString& itemId) const {
    const auto held = _state._leases.find(itemId);
    if (held == _state._leases.end() || !held->second || !held->second->valid())
        return std::nullopt;
    return held->second->item;
}

// Returns whether an entry existed and does not notify; the callers do that once their own changes
// are complete.
bool ItemSave::_dropLease(const QString& itemId) {
    const auto held = _state._leases.find(itemId);
    if (held == _state._leases.end())
        return false;
    const std::shared_ptr<ItemLease> lease = held->second;
    _state._leases.erase(held);
    if (lease)
        lease->drop();
    return true;
}

void ItemSave::forgetRelease(const QString& itemId) {
    if (_dropLease(itemId))
        _state.notify();
}

// ---- Moving ----

QCoro::Task<> ItemSave::moveItem(QString itemId, QString targetVaultId) {
    QPointer<AppState> self(&_state);
    const auto record = _state._encrypted.find(itemId);
    const VaultItem* listed = _itemQueries.itemById(itemId);
    const auto currentKey = listed ? _state._vaultKeys.find(listed->vaultId) : _state._vaultKeys.end();
    const auto targetKey = _state._vaultKeys.find(targetVaultId);
    if (record == _state._encrypted.end() || !listed || currentKey == _state._vaultKeys.end() ||
        targetKey == _state._vaultKeys.end())
        throw ApiException(QString::fromLatin1(kNoVaultKeySentence));
    // The item, record and both vault keys are copied here, before the first wait, because the
    // pointer and iterators above may not survive it.
    const VaultItem item = *listed;
    const EncryptedItem sealed = record->second;
    const SymmetricKey fromKey = currentKey->second;
    const SymmetricKey toKey = targetKey->second;
    // A gated item has no key wrapped for its vault, which the steps below depend on.
    if (item.onRequest)
        throw ApiException(QString::fromLatin1(kMoveGatedItemSentence));
    _approvalPolicy._checkApprovalMove(item, targetVaultId);

    // Releases directly instead of using _lease, because the move needs the wrapped key and the
    // sealed payload, which a lease does not keep.
    auto releasing = _state.api->releaseItem(itemId);
    const ItemRelease release = co_await releasing;
    itemMoveRequireOpen(self);

    ItemMoveKeyWipes wipes;
    const std::string id = itemId.toStdString();
    const int version = static_cast<int>(release.itemKeyVersion);
    const SymmetricKey& itemKey = wipes.keep(unwrapItemKey(release.wrappedItemKey.toStdString(), fromKey, id, version));

    // The metadata document is sealed again as the server had it, so nothing in it is lost on the way.
    const Json metadataDocument = decryptItemMetadata(sealed.encryptedMetadata.toStdString(), fromKey, id);
    const QString metadata = QString::fromStdString(encryptItemMetadata(metadataDocument, toKey, id));
    std::vector<ItemTarget> targets;
    // Targets are sealed under the vault key like the metadata, so each is opened with the old
    // vault's key and sealed for the new one, keeping its id.
    for (const ItemTarget& target : sealed.targets) {
        const std::string targetId = target.targetId.toStdString();
        const Json value = decryptItemTarget(target.encryptedTarget.toStdString(), fromKey, id, targetId);
        targets.push_back(
            ItemTarget{target.targetId, QString::fromStdString(encryptItemTarget(value, toKey, id, targetId))});
    }
    const QString wrapped = QString::fromStdString(wrapItemKey(itemKey, toKey));

    EncryptedItem stored;
    if (item.type == VaultItemType::passkey) {
        // A passkey keeps its key and payload: it moves with its key wrapped for the target vault.
        auto move = _state.api->moveItem(itemId, metadata, release.itemKeyVersion, targets, targetVaultId, wrapped);
        stored = co_await move;
        itemMoveRequireOpen(self);
    } else {
        // The item gets a second, new key that is wrapped only for the target vault, never for the
        // old one. A release with version 2 leads to a fresh key of version 3, the version
        // updateItem is given.
        const SymmetricKey& freshKey = wipes.keep(SymmetricKey::generate(id, version + 1));
        // Opened before the server hears of the move, so a payload that does not open changes nothing.
        const QString resealed = itemMoveResealPayload(item.type, release.encryptedPayload, itemKey, freshKey);
        // The move is sent with the old key and payload first; the update after it replaces both
        // with the fresh key and the resealed payload.
        auto move = _state.api->moveItem(itemId, metadata, release.itemKeyVersion, targets, targetVaultId, wrapped,
                                         release.encryptedPayload);
        const EncryptedItem moved = co_await move;
        itemMoveRequireOpen(self);
        const QString freshWrapped = QString::fromStdString(wrapItemKey(freshKey, toKey));
        auto rekey = _state.api->updateItem(itemId, metadata, resealed, version + 1, freshWrapped);
        stored = co_await rekey;
        itemMoveRequireOpen(self);
    }

    // The lease still describes the item in its old vault and may hold the old key.
    _dropLease(itemId);
    _state._encrypted[itemId] = stored;
    const VaultItem moved = VaultItem::fromMetadata(stored, metadataDocument);
    // Replaced where it stands, so a moved item keeps its place in the list, while a saved one
    // goes to the front.
    for (VaultItem& entry : _state.items) {
        if (entry.id == itemId) {
            entry = moved;
            break;
        }
    }
    _seenMarkers._noteSeen(stored);
    _state.notify();
}

// ---- Deleting ----

QCoro::Task<> ItemSave::deleteItem(QString itemId) {
    QPointer<AppState> self(&_state);
    const VaultItem* listed = _itemQueries.itemById(itemId);
    // Connections and record are copied before the first wait, as both are needed after the server
    // has deleted the item and the list may have changed by then.
    const std::vector<Server> connections = listed ? listed->connections : std::vector<Server>{};
    std::optional<EncryptedItem> record;
    if (const auto found = _state._encrypted.find(itemId); found != _state._encrypted.end())
        record = found->second;

    auto removing = _state.api->deleteItem(itemId);
    co_await removing;
    // The deletion has already succeeded on the server, so a vanished state ends the coroutine
    // quietly instead of reporting an error.
    if (!self)
        co_return;

    if (record) {
        auto remember = _trash._rememberTrashed(*record);
        co_await remember;
        if (!self)
            co_return;
    }
    for (const Server& connection : connections) {
        auto forget = itemDeleteForgetHost(&_state, connection.id);
        co_await forget;
        if (!self)
            co_return;
    }

    // The local traces go last, and listeners are told once, when the record, seen marker, lease
    // and list entry are all gone.
    _state._encrypted.erase(itemId);
    _seenMarkers._seen.erase(itemId);
    _dropLease(itemId);
    _state.items.eraseId(itemId);
    ++_state._localWrites;
    _state.notify();
}

} // namespace zelvon
