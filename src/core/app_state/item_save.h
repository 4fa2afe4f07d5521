// Storing new and edited items, moving items between vaults and deleting them, and the release leases through
// which an item's secrets are read.
//
// Every save seals the payload under a fresh item key: version 1 for a new item, the leased version plus one for
// an existing one, so an item key is never used for two versions of an item. A lease holds the opened item key and
// the opened payload (or TOTP seed) for at most an hour; it is wiped when it ends, when the item is saved, moved
// or deleted, and when the vault locks or the user signs out.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_lease.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/seen_markers.h"
#include "core/app_state/trash.h"
#include "core/records/server_records.h"
#include "core/records/vault_item.h"
#include "crypto/keys.h"
#include "crypto/totp.h"

namespace zelvon {

inline constexpr const char* kNoVaultKeySentence = "You do not have the key for that vault.";
inline constexpr const char* kPasskeyNotEditableSentence = "A passkey cannot be edited, only moved or deleted.";
inline constexpr const char* kApprovalOutsideOrgSentence =
    "Only items shared with a verified organization can require approval.";
inline constexpr const char* kMoveGatedItemSentence = "Turn off \"Require approval\" on this item before moving it.";
inline constexpr const char* kItemNotAvailableSentence = "This item is not available.";
inline constexpr const char* kVaultIsLockedSentence = "The vault is locked.";
inline constexpr const char* kItemUndecryptableSentence =
    "This item could not be decrypted. It may have been changed on the server.";
// The longest a lease keeps an item's secrets open.
inline constexpr Microseconds kLeaseMaxLength = std::chrono::hours(1);

class ItemSave final : public AppStatePart {
public:
    static constexpr int kFloor = 3;

    ItemSave(AppState& state, ApprovalPolicy& approvalPolicy, Trash& trash, ItemQueries& itemQueries,
             SeenMarkers& seenMarkers)
        : _state(state)
        , _approvalPolicy(approvalPolicy)
        , _trash(trash)
        , _itemQueries(itemQueries)
        , _seenMarkers(seenMarkers) {}

    // ---- Saving ----

    // Seals the item and stores it; an item with an empty id is new and goes to vaultId, else to the personal
    // vault. An existing item stays in its vault. Answers the stored item as it now stands in items (metadata
    // only).
    QCoro::Task<VaultItem> saveItem(VaultItem item, std::optional<QString> vaultId = std::nullopt);
    // Puts the stored record and the item that was sealed into the lists, and notifies.
    void _putItem(const EncryptedItem& stored, const VaultItem& sealed);
    // The match target of a new login or passkey with a usable host; nothing otherwise.
    std::optional<std::vector<ItemTarget>> _firstTarget(const VaultItem& item, const SymmetricKey& vaultKey,
                                                        bool isNew) const;

    // ---- Moving and deleting ----

    // Re-seals the item for the target vault; any item but a passkey ends under a fresh item key.
    QCoro::Task<> moveItem(QString itemId, QString targetVaultId);
    // Sends the item to the server's trash and keeps its sealed snapshot for the trash view.
    QCoro::Task<> deleteItem(QString itemId);

    // ---- Leases ----

    // The valid lease of the item, or a new one from the server's release.
    QCoro::Task<std::shared_ptr<ItemLease>> _lease(QString itemId);
    // The item key of a release: unwrapped with the vault key, or opened from an approver's signed grant.
    SymmetricKey _openItemKey(const VaultItem& item, const ItemRelease& release, const SymmetricKey& vaultKey) const;
    // Takes (or reuses) the lease, notifies and answers the item with its secrets.
    QCoro::Task<VaultItem> reveal(QString itemId);
    // The leased item while its lease is valid; never asks the server.
    std::optional<VaultItem> released(const QString& itemId) const;
    // Drops the item's lease; notifies when there was one.
    void forgetRelease(const QString& itemId);
    // Removes and wipes the item's lease without notifying; true when there was one.
    bool _dropLease(const QString& itemId);

private:
    AppState& _state;
    ApprovalPolicy& _approvalPolicy;
    Trash& _trash;
    ItemQueries& _itemQueries;
    SeenMarkers& _seenMarkers;
};

} // namespace zelvon
