// The demo server's vaults, items, sync, trash and item release. Only sealed material is kept; nothing is opened.
#include "core/demo/mock_zelvon_api_core.h"

#include <algorithm>

#include "base/huge_pages.h"

namespace zelvon {

// A personal vault without an owner counts as the demo user's; for other vaults the group decides.
// The group is searched in the stored organizations, so a group vault stops being the user's once
// _leave has erased its organization, although the vault record stays.
bool MockServerCore::isVaultMember(const MockVault& vault) const {
    if (vault.type == VaultType::personal && (!vault.owner.has_value() || *vault.owner == demoUserId))
        return true;
    if (!vault.groupId.has_value())
        return false;
    for (const Organization& organization : _state.organizations) {
        for (const Group& group : organization.groups) {
            if (group.id == *vault.groupId &&
                std::find(group.memberIds.begin(), group.memberIds.end(), demoUserId) != group.memberIds.end())
                return true;
        }
    }
    return false;
}

// Lists by membership and not by key: a group vault fresh from _newGroup has no grants, yet it is
// listed, with wrappedKey left unset.
std::vector<Vault> MockServerCore::vaults() const {
    std::vector<Vault> out;
    for (const auto& [id, stored] : _state.vaults) {
        if (!isVaultMember(stored))
            continue;
        Vault vault;
        vault.id = stored.id;
        vault.type = stored.type;
        vault.groupId = stored.groupId;
        vault.organizationId = stored.orgId;
        // Two versions go out: the one the stored grants belong to, and the one vaultTarget names.
        // _endAccess counts up from vaultTarget when a rotation falls due, so the two can differ
        // until new keys are put.
        vault.wrappedKeyVersion = stored.keyVersion;
        vault.keyVersion = vaultTarget(stored);
        if (const QString* grant = stored.grants.find(demoUserId))
            vault.wrappedKey = *grant;
        if (stored.groupId.has_value()) {
            vault.approvalRules = rulesFor(stored.groupId);
            vault.minApprovals = minimumFor(stored.groupId);
            vault.unappliedCount = unapplied(stored);
        }
        out.push_back(std::move(vault));
    }
    return out;
}

// Grants are merged by user id: a user named here gets the new wrapped key, a user left out keeps
// the old one. A missing recovery copy likewise leaves the stored one in place.
void MockServerCore::putVaultKeys(const QString& vaultId, std::int64_t keyVersion, const std::vector<MemberKey>& grants,
                                  const std::optional<QString>& recoveryWrappedKey) {
    MockVault& stored = vault(vaultId);
    stored.keyVersion = keyVersion;
    if (recoveryWrappedKey.has_value())
        stored.recoveryCopy = recoveryWrappedKey;
    for (const MemberKey& grant : grants)
        stored.grants.set(grant.userId, grant.wrappedKey);
}

std::vector<EncryptedItem> MockServerCore::items() const {
    std::vector<EncryptedItem> out;
    // Room for all stored items, drafts and hidden ones included, is an upper bound on the answer.
    // The buffer therefore does not move while it fills, and the huge page advice stays on the
    // memory in use.
    out.reserve(_state.items.size());
    adviseHugePages(out.data(), out.capacity() * sizeof(EncryptedItem));
    // Items of one vault usually follow each other, so the last vault's answers (whether it is listed, and its
    // group's approval rule) are kept. Each record is made in its place in the answer.
    const QString* lastVaultId = nullptr;
    bool lastVisible = false;
    ApprovalRules lastRules;
    for (const auto& [id, stored] : _state.items) {
        if (stored.isDraft())
            continue;
        // The null test covers the first item. For items in vaults A, A, B, A this block runs
        // three times, since the return to A is looked up again. The kept pointer refers into
        // _state.items, which the loop must not change.
        if (lastVaultId == nullptr || *lastVaultId != stored.vaultId) {
            const MockVault* holder = _state.vaults.find(stored.vaultId);
            lastVaultId = &stored.vaultId;
            // Here the key decides, unlike in vaults(): without a grant for the demo user the
            // vault's items are left out.
            lastVisible = holder != nullptr && holder->grants.contains(demoUserId);
            lastRules = holder != nullptr ? rulesFor(holder->groupId) : ApprovalRules{};
        }
        if (lastVisible)
            wireInto(stored, !stored.approvalExempt && lastRules.covers(stored.type), out.emplace_back());
    }
    return out;
}

void MockServerCore::purgeTrash() {
    const TimePoint current = now();
    // Ids are gathered first because taking an entry out would change the container under the
    // loop. An entry whose purgeAt equals the current time is already due.
    std::vector<QString> due;
    for (const auto& [id, entry] : _state.trash) {
        if (entry.purgeAt <= current)
            due.push_back(id);
    }
    for (const QString& id : due)
        _state.trash.take(id);
}

std::vector<DeletedItem> MockServerCore::deletedItems() {
    purgeTrash();
    std::vector<DeletedItem> out;
    for (const auto& [id, entry] : _state.trash) {
        const MockVault* holder = _state.vaults.find(entry.item.vaultId);
        if (holder == nullptr || !holder->grants.contains(demoUserId))
            continue;
        out.push_back(DeletedItem{id, entry.item.vaultId, entry.deletedAt, entry.purgeAt});
    }
    return out;
}

// The new record has no metadata, payload or item key yet; updateItem stores those under the id
// returned here. totpMode is ignored for types other than totp.
EncryptedItem MockServerCore::createItem(const QString& vaultId, VaultItemType type,
                                         const std::optional<QString>& totpMode) {
    const MockVault& holder = vault(vaultId);
    if (type == VaultItemType::totp && totpMode == QStringLiteral("issued") && holder.type != VaultType::group)
        throw demoRefusal(QStringLiteral("Server-issued codes need a group vault."), 422,
                          "totp_issued_requires_group_vault");
    MockItem stored;
    stored.id = newId(QStringLiteral("i"));
    stored.vaultId = vaultId;
    stored.type = type;
    stored.updatedAt = now();
    if (type == VaultItemType::totp) {
        TotpInfo totp;
        totp.mode = totpMode.value_or(QStringLiteral("client"));
        totp.digits = 6;
        totp.period = 30;
        stored.totp = std::move(totp);
    }
    // The id is copied because the next line uses it as the key and moves the record it came from.
    const QString id = stored.id;
    return wire(_state.items.set(id, std::move(stored)));
}

EncryptedItem MockServerCore::updateItem(const QString& itemId, const QString& encryptedMetadata,
                                         const QString& encryptedPayload, std::int64_t itemKeyVersion,
                                         const QString& wrappedItemKey, bool onRequest,
                                         const std::vector<MemberKey>& approverKeys,
                                         const std::optional<std::vector<ItemTarget>>& targets, bool approvalExempt) {
    MockItem& stored = item(itemId);
    checkApprovalWrite(stored, approverKeys, approvalExempt, onRequest);

    // Has to come before itemKeyVersion is overwritten below, or a change of key could no longer
    // be seen: storing version 2 over 1 makes the call, storing 1 over 1 does not.
    if (stored.itemKeyVersion != itemKeyVersion)
        approvalsKeyChanged(itemId);
    // onRequest wins: with both flags set the exemption is dropped.
    stored.approvalExempt = approvalExempt && !onRequest;
    if (targets.has_value())
        stored.targets = *targets;
    stored.encryptedMetadata = encryptedMetadata;
    stored.encryptedPayload = encryptedPayload;
    stored.wrappedItemKey = wrappedItemKey;
    stored.itemKeyVersion = itemKeyVersion;
    stored.onRequest = onRequest;
    stored.updatedAt = now();
    // Approver keys are replaced as a set, so someone missing from the new list loses the sealed
    // key, whereas putVaultKeys merges.
    stored.approverKeys.clear();
    for (const MemberKey& key : approverKeys)
        stored.approverKeys.set(key.userId, key.wrappedKey);

    recheckPendingApprovals(itemId);
    // After a store an item opens through an approval only by a new one.
    for (MockRequest& request : _state.requests) {
        if (request.itemId == itemId && request.status == AccessRequestStatus::approved)
            request.status = AccessRequestStatus::expired;
    }
    return wire(stored);
}

EncryptedItem MockServerCore::updateItemMetadata(const QString& itemId, const QString& encryptedMetadata) {
    MockItem& stored = item(itemId);
    checkMetadataWrite(stored);
    stored.encryptedMetadata = encryptedMetadata;
    stored.updatedAt = now();
    return wire(stored);
}

EncryptedItem MockServerCore::moveItem(const QString& itemId, const QString& encryptedMetadata,
                                       std::int64_t itemKeyVersion, const std::vector<ItemTarget>& targets,
                                       const QString& vaultId, const QString& wrappedItemKey,
                                       const std::optional<QString>& encryptedPayload) {
    // The result is unused; the lookup stands here so that a refusal comes before the item
    // changes.
    vault(vaultId);
    MockItem& stored = item(itemId);
    checkApprovalMove(stored, vaultId);
    // A passkey keeps its stored payload, and one sent along is ignored. Other types must bring
    // one, which the dereference below relies on.
    if (stored.type != VaultItemType::passkey && !encryptedPayload.has_value())
        throw demoRefusal(QStringLiteral("Missing payload."));

    stored.approvalExempt = false;
    stored.targets = targets;
    stored.vaultId = vaultId;
    stored.wrappedItemKey = wrappedItemKey;
    stored.encryptedMetadata = encryptedMetadata;
    stored.itemKeyVersion = itemKeyVersion;
    if (stored.type != VaultItemType::passkey)
        stored.encryptedPayload = *encryptedPayload;
    stored.updatedAt = now();
    return wire(stored);
}

void MockServerCore::deleteItem(const QString& itemId) {
    // The optional from take is dereferenced without a test, so this lookup has to settle first
    // that the item exists.
    item(itemId);
    MockItem removed = *_state.items.take(itemId);
    if (removed.isDraft())
        return;
    const TimePoint current = now();
    _state.trash.set(itemId, MockTrashed{std::move(removed), current, current + demoTrashRetention});
}

// Purging first means that an entry past its time cannot be brought back. The item returns with
// the vault, keys and ciphertext it had when deleted; updatedAt alone is new.
EncryptedItem MockServerCore::restoreItem(const QString& itemId) {
    purgeTrash();
    std::optional<MockTrashed> entry = _state.trash.take(itemId);
    if (!entry.has_value()) {
        if (_state.items.contains(itemId))
            throw demoRefusal(QStringLiteral("This item is not pending deletion."), 409, "restore_blocked");
        refuseNotFound(QStringLiteral("Item"));
    }
    entry->item.updatedAt = now();
    return wire(_state.items.set(itemId, std::move(entry->item)));
}

// Finds the demo user's first approved request that still runs, and marks the ones it passes that
// have run out as expired. Without expiresAt a request has no end; one that ends exactly now is
// over. The pointer refers into _state.requests and holds until that list changes.
MockRequest* MockServerCore::_activeGrant(const QString& itemId) {
    const TimePoint current = now();
    for (MockRequest& request : _state.requests) {
        if (request.itemId != itemId || request.requesterId != demoUserId ||
            request.status != AccessRequestStatus::approved)
            continue;
        if (!request.expiresAt.has_value() || *request.expiresAt > current)
            return &request;
        request.status = AccessRequestStatus::expired;
    }
    return nullptr;
}

// An item that is not on request is released without a sealed key. For one that is, the user's own
// key as approver comes first, then the key from an active grant.
ItemRelease MockServerCore::releaseItem(const QString& itemId) {
    MockItem& stored = item(itemId);
    checkReleaseByRule(stored);

    ItemRelease release;
    release.leaseExpiresAt = now() + demoLeaseLength;
    if (stored.onRequest) {
        if (const QString* own = stored.approverKeys.find(demoUserId)) {
            release.sealedItemKey = *own;
        } else {
            MockRequest* grant = _activeGrant(itemId);
            if (grant == nullptr)
                refuseApproval(itemId);
            release.sealedItemKey = grant->grantedKey;
            // The lease may not outlast the approval: if a lease would run ten minutes and the
            // approval ends in four, the lease ends in four.
            if (grant->expiresAt.has_value() && *grant->expiresAt < release.leaseExpiresAt)
                release.leaseExpiresAt = *grant->expiresAt;
        }
    }
    // A passkey opens only through an assertion.
    if (stored.type != VaultItemType::passkey)
        release.encryptedPayload = stored.encryptedPayload;
    release.wrappedItemKey = stored.wrappedItemKey;
    release.itemKeyVersion = stored.itemKeyVersion;
    return release;
}

} // namespace zelvon
