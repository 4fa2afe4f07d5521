/*
 * Filters user ids against a per-vault list kept in the keyring data, and seals a vault key to
 * users who pass a separate test against the organization's trust. Recording and seeding write
 * that list and save the keyring; filtering reads it. Sealing does not consult the list, so a
 * caller that wants recorded users only must filter the ids first. Without keyring data the
 * results are empty and nothing is saved.
 */
#include "core/app_state/vault_recipients.h"

#include <algorithm>
#include <set>

#include "core/app_state/item_queries.h"
#include "crypto/key_wrap.h"

namespace zelvon {

std::vector<QString> VaultRecipients::_knownRecipients(const QString& vaultId,
                                                       const std::vector<QString>& candidates) const {
    // Stays empty without keyring data; the emptiness test below then keeps an empty candidate
    // from matching it.
    const QString own = _state.keyringData ? _state.keyringData->user.id : QString();
    const std::vector<QString>* recorded = nullptr;
    if (_state.keyringData) {
        const auto found = _state.keyringData->vaultRecipients.find(vaultId);
        if (found != _state.keyringData->vaultRecipients.end())
            recorded = &found->second;
    }
    std::vector<QString> out;
    for (const QString& candidate : candidates) {
        const bool known = (!own.isEmpty() && candidate == own) ||
                           (recorded && std::find(recorded->begin(), recorded->end(), candidate) != recorded->end());
        if (known)
            out.push_back(candidate);
    }
    return out;
}

QCoro::Task<> VaultRecipients::_recordRecipients(QString vaultId, std::vector<QString> userIds, bool replace) {
    if (!_state.keyringData)
        co_return;
    // The set sorts and drops duplicates: with a record of {a, b}, passing {b, c} stores {a, b,
    // c}, or {b, c} when replacing.
    std::set<QString> merged(userIds.begin(), userIds.end());
    const auto found = _state.keyringData->vaultRecipients.find(vaultId);
    if (!replace && found != _state.keyringData->vaultRecipients.end())
        merged.insert(found->second.begin(), found->second.end());
    // The record changes in memory before the save, and a save that fails does not undo it here.
    _state.keyringData->vaultRecipients[vaultId] = std::vector<QString>(merged.begin(), merged.end());
    auto save = _state.keyring().save(*_state.keyringData);
    co_await save;
}

std::vector<MemberKey> VaultRecipients::_sealFor(const SymmetricKey& vaultKey, const std::vector<QString>& userIds,
                                                 const OrganizationTrust* trust) const {
    std::vector<MemberKey> out;
    if (!_state.keyringData || !_state.keyringData->account)
        return out;
    const KeySet& account = *_state.keyringData->account;
    const QString own = _state.keyringData->user.id;
    const QString vaultId = QString::fromStdString(vaultKey.id());
    const bool shareable = _itemQueries._mayShare(vaultId);
    // Users who may not get the key are left out silently, so the result can be shorter than the
    // ids; match entries by user id, not by position.
    for (const QString& userId : userIds) {
        const std::string recipientId = userId.toStdString();
        // The user's own copy is sealed to the account's box key, so it needs neither a trust nor
        // a shareable vault.
        if (userId == own) {
            out.push_back(MemberKey{userId, QString::fromStdString(wrapVaultKeyForMember(vaultKey, account.box,
                                                                                         account.sign, recipientId))});
            continue;
        }
        if (!trust || !shareable || !trust->isMember(recipientId))
            continue;
        out.push_back(MemberKey{userId, QString::fromStdString(wrapVaultKeyForMember(
                                            vaultKey, trust->recipient(recipientId), account.sign, recipientId))});
    }
    return out;
}

QCoro::Task<> VaultRecipients::_seedRecipients() {
    if (!_state.keyringData)
        co_return;
    bool added = false;
    const std::vector<ItemQueries::ManagedGroupVault> managed = _itemQueries._managedGroupVaults();
    for (const ItemQueries::ManagedGroupVault& groupVault : managed) {
        const QString& vaultId = groupVault.vaultId;
        // An existing record wins, even an empty one, so seeding again cannot bring back a user
        // whom a replacing call removed.
        if (!_state._vaultKeys.contains(vaultId) || _state.keyringData->vaultRecipients.contains(vaultId))
            continue;
        const Group& group = *groupVault.group;
        // Members {a, b, c} with b still ungranted and c not certified give {a}.
        std::set<QString> granted;
        for (const QString& memberId : group.memberIds) {
            const bool waiting = std::find(group.ungrantedMemberIds.begin(), group.ungrantedMemberIds.end(),
                                           memberId) != group.ungrantedMemberIds.end();
            if (!waiting && groupVault.trust->isMember(memberId.toStdString()))
                granted.insert(memberId);
        }
        _state.keyringData->vaultRecipients[vaultId] = std::vector<QString>(granted.begin(), granted.end());
        added = true;
    }
    if (added) {
        auto save = _state.keyring().save(*_state.keyringData);
        co_await save;
    }
}

} // namespace zelvon
