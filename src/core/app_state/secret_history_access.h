// Earlier values of an item's secrets, kept in its sealed payload: who may see them, reading and clearing them,
// and making an earlier value current again.
#pragma once

#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/access_requests.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/records/item_kinds.h"
#include "core/records/vault_item.h"

namespace zelvon {

inline constexpr const char* kCannotSeeHistorySentence = "You cannot see the history of this item.";
inline constexpr const char* kCannotChangeItemSentence = "You cannot change this item.";
inline constexpr const char* kHistoryEntryGoneSentence = "That entry is no longer in the history.";

class SecretHistoryAccess final : public AppStatePart {
public:
    static constexpr int kFloor = 6;

    SecretHistoryAccess(AppState& state, AccessRequests& accessRequests, ItemSave& itemSave,
                        ApprovalPolicy& approvalPolicy, ItemQueries& itemQueries)
        : _state(state)
        , _accessRequests(accessRequests)
        , _itemSave(itemSave)
        , _approvalPolicy(approvalPolicy)
        , _itemQueries(itemQueries) {}

    // Never for authenticators and passkeys, nor without the view right; for items behind approval only while
    // the user may approve them or holds an active approval.
    bool canSeeSecretHistory(const VaultItem& item) const;
    // The item's earlier secrets, newest first (empty when none).
    QCoro::Task<std::vector<SecretHistoryEntry>> secretHistory(QString itemId);
    // Empties the history; an item without one is answered as it is and nothing is saved.
    QCoro::Task<VaultItem> clearSecretHistory(QString itemId);
    // Makes the entry's value current; the value it replaces enters the history.
    QCoro::Task<VaultItem> restoreSecretFromHistory(QString itemId, SecretHistoryEntry entry);
    // The next item with the history merged from the previous one (authenticators and passkeys keep none).
    VaultItem _withSecretHistory(const VaultItem& previous, const VaultItem& next) const;

private:
    // The revealed item after the change checks and the unlocked check.
    QCoro::Task<VaultItem> _revealForChange(QString itemId);

    AppState& _state;
    AccessRequests& _accessRequests;
    ItemSave& _itemSave;
    ApprovalPolicy& _approvalPolicy;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
