#include "core/app_state/item_queries.h"

#include <deque>
#include <utility>

#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_save.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/trash.h"
#include "crypto/encoding.h"
#include "crypto/envelope.h"
#include "crypto/key_wrap.h"

namespace zelvon {

namespace {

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
    if (type != VaultItemType::totp)
        return QString::fromStdString(
            encryptItemPayload(decryptItemPayload(envelope.toStdString(), itemKey).value(), freshKey));
    const std::string_view purpose = purposes::itemTotp;
    Bytes plain = aeadOpen(parseEnvelope(envelope.toStdString()), EnvelopeContext{{"item", itemKey.id()}},
                           itemKey.bytes(), itemKey.id(), purpose, {.keyVersion = itemKey.version()});
    try {
        if (freshKey.isWiped())
            throw CryptoError(CryptoErrorCode::keyWiped, QStringLiteral("This key was wiped when the vault locked"));
        std::string sealed = aeadSeal(EnvelopeContext{{"item", freshKey.id()}}, freshKey.bytes(), freshKey.id(), plain,
                                      purpose, {.keyVersion = freshKey.version()});
        wipe(plain);
        return QString::fromStdString(sealed);
    } catch (...) {
        wipe(plain);
        throw;
    }
}

void itemMoveRequireOpen(const QPointer<AppState>& self) {
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    self->_requireUnlocked();
}

// Forgets the host key pinned for a server connection, as removing the connection does.
QCoro::Task<> itemDeleteForgetHost(AppState* state, QString serverId) {
    if (!state->keyringData || state->keyringData->knownHosts.erase(serverId) == 0)
        co_return;
    auto save = state->keyring().save(*state->keyringData);
    co_await save;
    state->notify();
}

} // namespace

ItemQueries::ItemQueries(AppState& state)
    : _state(state)
    , _watch(std::make_unique<QObject>()) {
    QObject::connect(&state, &AppState::changed, _watch.get(), [this] { _indexStale = true; });
}

// ---- Queries ----

std::vector<Vault> ItemQueries::usableVaults() const {
    const std::optional<QString> personal = _state.keyringData ? _state.keyringData->personalVaultId : std::nullopt;
    std::vector<Vault> out;
    for (const Vault& vault : _state.vaults) {
        if (personal && vault.id == *personal && _state._vaultKeys.contains(vault.id)) {
            out.push_back(vault);
            break;
        }
    }
    for (const Vault& vault : _state.vaults) {
        if ((!personal || vault.id != *personal) && _state._vaultKeys.contains(vault.id))
            out.push_back(vault);
    }
    return out;
}

QString ItemQueries::vaultLabel(const QString& vaultId) const {
    const bool listed = std::any_of(_state.vaults.begin(), _state.vaults.end(),
                                    [&](const Vault& vault) { return vault.id == vaultId; });
    if (!listed)
        return QStringLiteral("Unknown");
    if (_state.keyringData && _state.keyringData->personalVaultId == vaultId)
        return QStringLiteral("Personal");
    for (const Organization& organization : _state.organizations) {
        for (const Group& group : organization.groups) {
            if (group.vaultId != vaultId)
                continue;
            if (group.everyone)
                return organization.name;
            return group.name + QStringLiteral(" · ") + organization.name;
        }
    }
    return QStringLiteral("Shared vault");
}

bool ItemQueries::isShared(const VaultItem& item) const {
    return !(_state.keyringData && _state.keyringData->personalVaultId &&
             *_state.keyringData->personalVaultId == item.vaultId);
}

std::int64_t ItemQueries::vaultAudience(const QString& vaultId) const {
    for (const Organization& organization : _state.organizations) {
        for (const Group& group : organization.groups) {
            if (group.vaultId == vaultId)
                return static_cast<std::int64_t>(group.memberIds.size());
        }
    }
    return 1;
}

bool ItemQueries::canGate(const QString& vaultId) const {
    if (_state.keyringData && _state.keyringData->personalVaultId == vaultId)
        return false;
    const std::optional<QString> orgId = _state.part<ItemSave>()._orgIdOfVault(vaultId);
    return orgId && _state.trusts.contains(*orgId);
}

std::vector<std::size_t> ItemQueries::searchItems(const QString& query, std::size_t limit) {
    if (_indexStale || _index.size() != _state.items.size()) {
        _index.rebuild(std::as_const(_state.items));
        _indexStale = false;
    }
    return _index.matching(query, limit);
}

// ---- Moving ----

QCoro::Task<> ItemQueries::moveItem(QString itemId, QString targetVaultId) {
    QPointer<AppState> self(&_state);
    ItemSave& saving = _state.part<ItemSave>();
    const auto record = _state._encrypted.find(itemId);
    const VaultItem* listed = saving.itemById(itemId);
    const auto currentKey = listed ? _state._vaultKeys.find(listed->vaultId) : _state._vaultKeys.end();
    const auto targetKey = _state._vaultKeys.find(targetVaultId);
    if (record == _state._encrypted.end() || !listed || currentKey == _state._vaultKeys.end() ||
        targetKey == _state._vaultKeys.end())
        throw ApiException(QString::fromLatin1(kNoVaultKeySentence));
    const VaultItem item = *listed;
    const EncryptedItem sealed = record->second;
    const SymmetricKey fromKey = currentKey->second;
    const SymmetricKey toKey = targetKey->second;
    if (item.onRequest)
        throw ApiException(QString::fromLatin1(kMoveGatedItemSentence));
    _state.part<ApprovalPolicy>()._checkApprovalMove(item, targetVaultId);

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
        const SymmetricKey& freshKey = wipes.keep(SymmetricKey::generate(id, version + 1));
        // Opened before the server hears of the move, so a payload that does not open changes nothing.
        const QString resealed = itemMoveResealPayload(item.type, release.encryptedPayload, itemKey, freshKey);
        auto move = _state.api->moveItem(itemId, metadata, release.itemKeyVersion, targets, targetVaultId, wrapped,
                                         release.encryptedPayload);
        const EncryptedItem moved = co_await move;
        itemMoveRequireOpen(self);
        const QString freshWrapped = QString::fromStdString(wrapItemKey(freshKey, toKey));
        auto rekey = _state.api->updateItem(itemId, metadata, resealed, version + 1, freshWrapped);
        stored = co_await rekey;
        itemMoveRequireOpen(self);
    }

    saving._dropLease(itemId);
    _state._encrypted[itemId] = stored;
    const VaultItem moved = VaultItem::fromMetadata(stored, metadataDocument);
    for (VaultItem& entry : _state.items) {
        if (entry.id == itemId) {
            entry = moved;
            break;
        }
    }
    _state.part<RefreshCycle>()._noteSeen(stored);
    _state.notify();
}

// ---- Deleting ----

QCoro::Task<> ItemQueries::deleteItem(QString itemId) {
    QPointer<AppState> self(&_state);
    const VaultItem* listed = _state.part<ItemSave>().itemById(itemId);
    const std::vector<Server> connections = listed ? listed->connections : std::vector<Server>{};
    std::optional<EncryptedItem> record;
    if (const auto found = _state._encrypted.find(itemId); found != _state._encrypted.end())
        record = found->second;

    auto removing = _state.api->deleteItem(itemId);
    co_await removing;
    if (!self)
        co_return;

    if (record) {
        auto remember = _state.part<Trash>()._rememberTrashed(*record);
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

    _state._encrypted.erase(itemId);
    if (RefreshCycle* refresh = _state.existingPart<RefreshCycle>())
        refresh->_seen.erase(itemId);
    _state.part<ItemSave>()._dropLease(itemId);
    _state.items.eraseId(itemId);
    _state.notify();
}

} // namespace zelvon
