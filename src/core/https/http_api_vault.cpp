// Vaults, items, the item sync, the trash, item release and vault key rotation over HTTPS.
#include "core/https/http_zelvon_api.h"

#include <algorithm>

#include <QDebug>

#include "core/api/wire_decoders.h"
#include "core/records/json_read.h"
#include "crypto/envelope.h"

namespace zelvon {

namespace {

// The stop for both sync walks: with 500 rows asked for per page, 400 pages make at most 200,000
// requested rows.
constexpr int maxSyncPages = 400;
constexpr std::size_t syncPageSize = 500;
// Without vault lists from the server, the longest a lost vault's items stay cached.
constexpr std::chrono::hours fullResyncInterval{24};
constexpr std::size_t rotationPageSize = 200;
// rotateVault sends at most this many items per request: 450 items go out as 200, 200 and 50.
constexpr std::size_t rewrapBatchSize = 200;

Json targetsJson(const std::vector<ItemTarget>& targets) {
    Json list = Json::array();
    for (const ItemTarget& target : targets)
        list.push_back(target.toJson());
    return list;
}

// The key version named in an envelope's header, 1 when it names none.
std::int64_t vaultKeyVersion(const QString& envelope) {
    // A CryptoError becomes an ApiException with a text for the user. updateItem and
    // updateItemMetadata call this while they build the body, so a malformed envelope stops them
    // before a request is sent.
    try {
        return parseEnvelope(envelope.toStdString()).header().keyVersion().value_or(1);
    } catch (const CryptoError&) {
        throw ApiException(QStringLiteral("This item could not be prepared for upload."));
    }
}

} // namespace

std::int64_t HttpZelvonApi::_vaultKeyVersion(const QString& envelope) {
    return vaultKeyVersion(envelope);
}

// Puts the item from the answer into the cache as well as returning it, so the cache holds the new
// state without waiting for the next sync. An item already cached keeps its place; a new one goes
// to the end.
EncryptedItem HttpZelvonApi::_remember(const Json& answer) {
    EncryptedItem item = wire::item(_map(memberValue(_map(answer), "item")));
    _caches.items.put(item);
    return item;
}

// ---- Vaults and items ----

QCoro::Task<std::vector<Vault>> HttpZelvonApi::vaults() {
    const Json answer = co_await _send("GET", "/vault/vaults");
    std::vector<Vault> result;
    for (const Json& row : readMaps(memberValue(answer, "vaults"))) {
        Vault vault = wire::vault(row);
        if (vault.type == VaultType::personal)
            _caches.personalVaultId = vault.id;
        else if (vault.groupId) {
            _caches.vaultGroups[vault.id] = *vault.groupId;
            _caches.groupVaults[*vault.groupId] = vault.id;
        }
        result.push_back(std::move(vault));
    }
    co_return result;
}

// The new item is returned but not cached: the request carries no sealed content, and the sync
// likewise keeps drafts and rows without encrypted metadata out of the cache.
QCoro::Task<EncryptedItem> HttpZelvonApi::createItem(QString vaultId, VaultItemType type,
                                                     std::optional<QString> totpMode) {
    Json body = Json::object();
    body["type"] = vaultItemTypeWireName(type);
    if (totpMode)
        body["totp_mode"] = textValue(*totpMode);
    const Json answer = co_await _send("POST", "/vault/vaults/" + pathSegment(vaultId) + "/items", std::move(body));
    co_return wire::item(_map(memberValue(_map(answer), "item")));
}

QCoro::Task<EncryptedItem> HttpZelvonApi::updateItem(QString itemId, QString encryptedMetadata,
                                                     QString encryptedPayload, std::int64_t itemKeyVersion,
                                                     QString wrappedItemKey, ItemUpdateOptions options) {
    // This pointer leads into the cache, which a sync may change during a wait, so it is used only
    // before the first co_await. An item that is not cached, or whose vault has no known group
    // yet, counts as not being in a group vault.
    const EncryptedItem* cached = _caches.items.find(itemId);
    const bool groupVault = cached && _caches.vaultGroups.count(cached->vaultId);

    Json body = Json::object();
    body["key_version"] = vaultKeyVersion(encryptedMetadata);
    body["item_key_version"] = itemKeyVersion;
    body["encrypted_metadata"] = textValue(encryptedMetadata);
    body["encrypted_payload"] = textValue(encryptedPayload);
    // An item that opens on request keeps no vault-wrapped key: the approvers' grants carry it.
    body["wrapped_item_key"] = options.onRequest ? Json("") : textValue(wrappedItemKey);
    // In a known group vault the flag is always sent, so false is stated and not left out.
    // Elsewhere it is sent only when true.
    if (options.onRequest || groupVault)
        body["on_request"] = options.onRequest;
    if (options.onRequest) {
        Json approvers = Json::array();
        for (const MemberKey& key : options.approverKeys)
            approvers.push_back(key.toJson());
        body["approver_keys"] = std::move(approvers);
    }
    // Sent on similar terms, with one more rule: opening on request wins. An item with both
    // options set sends approval_exempt as false.
    if (groupVault || options.approvalExempt)
        body["approval_exempt"] = options.approvalExempt && !options.onRequest;
    // An absent list leaves the field out, while an empty one is sent as an empty array. moveItem
    // differs: it leaves out an empty list.
    if (options.targets)
        body["targets"] = targetsJson(*options.targets);

    const std::string path = "/vault/items/" + pathSegment(itemId);
    Json answer;
    if (options.secretChanged)
        answer = co_await _send("POST", path + "/rotate", std::move(body));
    else
        answer = co_await _send("PUT", path, std::move(body));
    co_return _remember(answer);
}

QCoro::Task<EncryptedItem> HttpZelvonApi::updateItemMetadata(QString itemId, QString encryptedMetadata) {
    Json body = Json::object();
    body["key_version"] = vaultKeyVersion(encryptedMetadata);
    body["encrypted_metadata"] = textValue(encryptedMetadata);
    const Json answer = co_await _send("PUT", "/vault/items/" + pathSegment(itemId), std::move(body));
    co_return _remember(answer);
}

QCoro::Task<EncryptedItem> HttpZelvonApi::moveItem(QString itemId, QString encryptedMetadata, std::int64_t,
                                                   std::vector<ItemTarget> targets, QString vaultId,
                                                   QString wrappedItemKey, std::optional<QString> encryptedPayload) {
    Json body = Json::object();
    body["vault_id"] = _id(vaultId);
    body["encrypted_metadata"] = textValue(encryptedMetadata);
    if (encryptedPayload)
        body["encrypted_payload"] = textValue(*encryptedPayload);
    body["wrapped_item_key"] = textValue(wrappedItemKey);
    if (!targets.empty())
        body["targets"] = targetsJson(targets);
    const Json answer = co_await _send("POST", "/vault/items/" + pathSegment(itemId) + "/move", std::move(body));
    co_return _remember(answer);
}

QCoro::Task<> HttpZelvonApi::deleteItem(QString itemId) {
    co_await _send("DELETE", "/vault/items/" + pathSegment(itemId));
    // Removed only after the request has returned, so a delete that throws leaves the item in the
    // cache.
    _caches.items.remove(itemId);
}

QCoro::Task<EncryptedItem> HttpZelvonApi::restoreItem(QString itemId) {
    const Json answer = co_await _send("POST", "/vault/items/" + pathSegment(itemId) + "/restore");
    co_return _remember(answer);
}

QCoro::Task<> HttpZelvonApi::putVaultKeys(QString vaultId, std::int64_t keyVersion, std::vector<MemberKey> grants,
                                          std::optional<QString> recoveryWrappedKey) {
    // No grants means nothing to store. The check also keeps front() below off an empty list.
    if (grants.empty())
        co_return;
    // When neither the personal vault nor this vault's group is known, the vault list is read for
    // its side effect on the cache; the returned vaults are dropped.
    if (!_caches.personalVaultId && !_caches.vaultGroups.count(vaultId))
        co_await vaults();
    // The personal vault takes a single owner key: only the first grant's key is sent, and further
    // grants and the recovery copy are not used.
    if (_caches.personalVaultId == vaultId) {
        Json body = Json::object();
        body["owner_wrapped_key"] = textValue(grants.front().wrappedKey);
        body["key_version"] = keyVersion;
        co_await _send("PUT", "/vault/personal/key", std::move(body));
        co_return;
    }
    const auto group = _caches.vaultGroups.find(vaultId);
    if (group == _caches.vaultGroups.end())
        throw ApiException(QStringLiteral("That vault is not available on this device."));
    co_await _putGroupKeys(group->second, keyVersion, std::move(grants), std::move(recoveryWrappedKey));
}

QCoro::Task<> HttpZelvonApi::_putGroupKeys(QString groupId, std::int64_t keyVersion, std::vector<MemberKey> grants,
                                           std::optional<QString> recoveryWrappedKey) {
    Json list = Json::array();
    for (const MemberKey& grant : grants) {
        Json entry = Json::object();
        entry["user_id"] = textValue(grant.userId);
        entry["wrapped_group_key"] = textValue(grant.wrappedKey);
        entry["key_version"] = keyVersion;
        list.push_back(std::move(entry));
    }
    Json body = Json::object();
    body["grants"] = std::move(list);
    if (recoveryWrappedKey)
        body["recovery_wrapped_key"] = textValue(*recoveryWrappedKey);
    co_await _send("POST", "/vault/groups/" + pathSegment(groupId) + "/keys", std::move(body));
    // The stored member list also says whose key is not yet granted, which these grants can
    // change, so it is dropped. The group's organization, when known, is marked to reload its
    // groups.
    _caches.groupMembers.erase(groupId);
    if (auto org = _caches.groupOrgs.find(groupId); org != _caches.groupOrgs.end())
        _caches.orgReloads[org->second].insert("groups");
}

// ---- Sync and trash ----

QCoro::Task<bool> HttpZelvonApi::_syncPass(bool full) {
    // A full pass starts from nothing. The cursor is cleared before the first request, so if the
    // pass throws half way, the next one finds no cursor and starts from nothing again instead of
    // building on a partial cache.
    if (full || !_caches.syncCursor) {
        _caches.items.clear();
        _caches.syncCursor.reset();
        _caches.lastFullSync = _clock.now();
    }
    // Paging moves this local copy; the shared cursor is set only when the walk is over. A pass
    // that throws is therefore repeated from the same place, and applying the same row twice
    // leaves the cache the same.
    std::optional<QString> cursor = _caches.syncCursor;
    // The item count per vault of the last page that listed the vaults; none while no page did, and then no
    // cached item is dropped.
    std::optional<std::map<QString, std::int64_t>> counts;
    for (int page = 0; page < maxSyncPages; ++page) {
        QueryParams query;
        query.emplace_back("limit", syncPageSize);
        query.emplace_back("cursor", cursor ? textValue(*cursor) : Json());
        query.emplace_back("revocations_after", _revocationsAfter >= 1 ? Json(_revocationsAfter) : Json());
        const Json answer = co_await _send("GET", "/vault/sync", std::nullopt, std::move(query));
        const Json& object = _map(answer);

        // Notices are taken from the first page only and replace the previous set as a whole, so
        // one that the server no longer sends disappears.
        if (page == 0) {
            SyncNotices notices;
            const Json& revocations = memberValue(object, "revocations");
            if (revocations.is_object())
                notices.revocations = RevocationNotices::fromJson(revocations);
            for (const Json& summary : readMaps(memberValue(object, "maintenance")))
                notices.maintenance[readId(memberValue(summary, "organization_id"))] =
                    MaintenanceSummary::fromJson(summary);
            _syncNotices = std::move(notices);
        }
        for (const Json& row : readMaps(memberValue(object, "items"))) {
            // A draft, or a row without sealed metadata, is removed rather than skipped, because
            // the cache may hold an earlier state of the same item.
            if (readFlag(memberValue(row, "draft")) || !memberValue(row, "encrypted_metadata").is_string())
                _caches.items.remove(readId(memberValue(row, "id")));
            else
                _caches.items.put(wire::item(row));
        }
        // Handled after the items, so an id in both lists of a page ends up removed.
        for (const Json& row : readMaps(memberValue(object, "deleted")))
            _caches.items.remove(readId(memberValue(row, "id")));
        const Json& vaultList = memberValue(object, "vaults");
        if (vaultList.is_array()) {
            std::map<QString, std::int64_t> pageCounts;
            // A vault without an item_count gets -1, which keeps the vault but skips its count
            // check below.
            for (const Json& row : readMaps(vaultList))
                pageCounts[readId(memberValue(row, "id"))] = readInt(memberValue(row, "item_count"), -1);
            counts = std::move(pageCounts);
        }
        const Json& next = memberValue(object, "next_cursor");
        // Without a next cursor the stored one ends up empty, so the next pass is a full one. It
        // also ends the loop when has_more is set, since there is no place to go on from.
        cursor = next.is_string() ? std::optional<QString>(jsonString(next)) : std::nullopt;
        if (!readFlag(memberValue(object, "has_more")) || !cursor)
            break;
    }
    _caches.syncCursor = cursor;
    // Without counts, age decides: with a full resync begun at 09:00, a pass that ends at 08:59
    // the next day returns true and one that ends at 09:00 returns false.
    if (!counts) {
        qWarning("The item sync got no vault list from the server; items of a vault no longer available stay "
                 "cached until the next full resync");
        // A day after the last full resync the next one is due: the caller runs it.
        co_return _caches.lastFullSync&& _clock.now() - *_caches.lastFullSync < fullResyncInterval;
    }
    _caches.items.keepVaults(*counts);
    const std::map<QString, std::int64_t> cached = _caches.items.countsByVault();
    for (const auto& [vaultId, count] : *counts) {
        if (count < 0)
            continue;
        const auto it = cached.find(vaultId);
        // A vault with no cached items counts as 0, so a listed count of 0 matches it. With 3
        // listed and 2 cached the pass returns false, and items() then runs a full one.
        if ((it == cached.end() ? 0 : it->second) != count)
            co_return false;
    }
    co_return true;
}

// At most two passes run. The result of the second is not looked at, so a count that still differs
// does not lead to a loop.
QCoro::Task<std::vector<EncryptedItem>> HttpZelvonApi::items() {
    const bool consistent = co_await _syncPass(false);
    if (!consistent)
        co_await _syncPass(true);
    co_return _caches.items.items();
}

// Walks the sync route from a fixed early date with a cursor of its own. The shared cursor and the
// item cache are not touched, so calling it does not disturb items().
QCoro::Task<std::vector<DeletedItem>> HttpZelvonApi::deletedItems() {
    std::vector<DeletedItem> deleted;
    std::optional<QString> cursor;
    for (int page = 0; page < maxSyncPages; ++page) {
        QueryParams query;
        query.emplace_back("limit", syncPageSize);
        if (page == 0)
            query.emplace_back("updated_since", "2000-01-01T00:00:00+00:00");
        else
            query.emplace_back("cursor", textValue(*cursor));
        const Json answer = co_await _send("GET", "/vault/sync", std::nullopt, std::move(query));
        const Json& object = _map(answer);
        // An id listed as a live item cancels a deletion from an earlier page. Within one page the
        // deletions come second and win.
        for (const Json& row : readMaps(memberValue(object, "items"))) {
            const QString id = readId(memberValue(row, "id"));
            std::erase_if(deleted, [&](const DeletedItem& item) { return item.id == id; });
        }
        for (const Json& row : readMaps(memberValue(object, "deleted"))) {
            DeletedItem item = wire::deletedItem(row);
            auto it =
                std::find_if(deleted.begin(), deleted.end(), [&](const DeletedItem& d) { return d.id == item.id; });
            if (it != deleted.end())
                *it = std::move(item);
            else
                deleted.push_back(std::move(item));
        }
        const Json& next = memberValue(object, "next_cursor");
        if (!readFlag(memberValue(object, "has_more")) || !next.is_string())
            break;
        cursor = jsonString(next);
    }
    co_return deleted;
}

// ---- Item release and logs ----

QCoro::Task<ItemRelease> HttpZelvonApi::releaseItem(QString itemId) {
    const Json answer = co_await _send("POST", "/vault/items/" + pathSegment(itemId) + "/release");
    co_return wire::release(_map(memberValue(_map(answer), "release")), _clock.now(), 3600);
}

QCoro::Task<ItemRelease> HttpZelvonApi::passkeyAssertion(QString itemId, Bytes clientDataHash) {
    Json body = Json::object();
    body["client_data_hash"] = toBase64Url(clientDataHash);
    const Json answer =
        co_await _send("POST", "/vault/items/" + pathSegment(itemId) + "/passkey/assertion", std::move(body));
    co_return wire::release(_map(memberValue(_map(answer), "release")), _clock.now(), 60);
}

QCoro::Task<std::vector<ReleaseEntry>> HttpZelvonApi::releaseLog(std::optional<QString> organizationId) {
    QueryParams query;
    if (organizationId)
        query.emplace_back("organization_id", textValue(*organizationId));
    const std::string path = organizationId ? "/vault/releases" : "/vault/personal/releases";
    const std::vector<Json> rows = co_await _pages(path, std::move(query));
    std::vector<ReleaseEntry> result;
    for (const Json& row : rows)
        result.push_back(wire::releaseEntry(row));
    co_return result;
}

// ---- Vault key rotation ----

QCoro::Task<std::vector<RotationItem>> HttpZelvonApi::vaultRotationMaterial(QString vaultId) {
    std::vector<RotationItem> result;
    // Null for the first page. Afterwards it holds the server's next_after_id exactly as received,
    // whatever its JSON type.
    Json afterId;
    const std::string path = "/vault/vaults/" + pathSegment(vaultId) + "/rewrap/items";
    while (true) {
        QueryParams query;
        query.emplace_back("limit", rotationPageSize);
        query.emplace_back("after_id", afterId);
        const Json answer = co_await _send("GET", path, std::nullopt, std::move(query));
        const Json& object = _map(answer);
        for (const Json& row : readMaps(memberValue(object, "items")))
            result.push_back(wire::rotationItem(row));
        const Json& next = memberValue(object, "next_after_id");
        if (!readFlag(memberValue(object, "has_more")) || next.is_null())
            break;
        afterId = next;
    }
    co_return result;
}

QCoro::Task<> HttpZelvonApi::rotateVault(QString vaultId, std::vector<RotationItem> items, std::int64_t keyVersion,
                                         std::vector<MemberKey> grants, std::optional<QString> recoveryWrappedKey) {
    // Grants go first, so the members' copies of the key are sent before the items that name its
    // version. If this call throws, no item is sent; with no grants the step is skipped.
    if (!grants.empty())
        co_await putVaultKeys(vaultId, keyVersion, std::move(grants), std::move(recoveryWrappedKey));
    const std::string path = "/vault/vaults/" + pathSegment(vaultId) + "/rewrap";
    // Each batch is a request of its own, so when one throws, the earlier batches have been sent
    // and the later ones have not.
    for (std::size_t start = 0; start < items.size(); start += rewrapBatchSize) {
        const std::size_t end = std::min(items.size(), start + rewrapBatchSize);
        Json batch = Json::array();
        for (std::size_t i = start; i < end; ++i) {
            const RotationItem& item = items[i];
            Json entry = Json::object();
            entry["item_id"] = _id(item.id);
            entry["key_version"] = keyVersion;
            entry["wrapped_item_key"] = textValue(item.wrappedItemKey);
            entry["encrypted_metadata"] = textValue(item.encryptedMetadata);
            if (!item.targets.empty())
                entry["targets"] = targetsJson(item.targets);
            batch.push_back(std::move(entry));
        }
        Json body = Json::object();
        body["items"] = std::move(batch);
        co_await _send("POST", path, std::move(body));
    }
}

} // namespace zelvon
