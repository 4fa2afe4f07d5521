/*
 * Guards and changes the earlier secrets kept with an item. Each operation looks the item up by
 * id, tests the listed copy with canSeeSecretHistory and then has ItemSave reveal it, because the
 * entries are read from the revealed copy. Clearing and restoring both go through
 * _revealForChange, which also asks for the right to update and checks the state again after its
 * wait, and then save a whole changed item.
 */
#include "core/app_state/secret_history_access.h"

#include <algorithm>

#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/access_requests.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/items/secret_history.h"

namespace zelvon {

bool SecretHistoryAccess::canSeeSecretHistory(const VaultItem& item) const {
    if (item.type == VaultItemType::totp || item.type == VaultItemType::passkey || !item.canView)
        return false;
    // An item that needs no request can still be under an approval rule, and then the policy's
    // answer for this moment decides.
    if (!item.onRequest)
        return item.approvalByRule ? _approvalPolicy.canOpenNow(item) : true;
    AccessRequests& requests = _accessRequests;
    if (requests.canApprove(item))
        return true;
    // Without the right to approve, the user's own request counts only while it is active by the
    // state's clock, so the view ends with the approval.
    const std::optional<AccessRequest> mine = requests.myRequestFor(item.id);
    return mine && mine->isActive(_state.clock().now());
}

QCoro::Task<std::vector<SecretHistoryEntry>> SecretHistoryAccess::secretHistory(QString itemId) {
    const VaultItem* listed = _itemQueries.itemById(itemId);
    if (!listed || !canSeeSecretHistory(*listed))
        throw ApiException(QString::fromLatin1(kCannotSeeHistorySentence));
    auto revealing = _itemSave.reveal(itemId);
    const VaultItem revealed = co_await revealing;
    co_return revealed.history.value_or(std::vector<SecretHistoryEntry>{});
}

QCoro::Task<VaultItem> SecretHistoryAccess::_revealForChange(QString itemId) {
    // Taken before the wait, because the state can be destroyed while the reveal runs and _state
    // must not be touched after that.
    QPointer<AppState> self(&_state);
    const VaultItem* listed = _itemQueries.itemById(itemId);
    if (!listed || !canSeeSecretHistory(*listed) || !listed->canUpdate)
        throw ApiException(QString::fromLatin1(kCannotChangeItemSentence));
    auto revealing = _itemSave.reveal(itemId);
    VaultItem revealed = co_await revealing;
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    _state._requireUnlocked();
    co_return revealed;
}

QCoro::Task<VaultItem> SecretHistoryAccess::clearSecretHistory(QString itemId) {
    auto opening = _revealForChange(itemId);
    const VaultItem revealed = co_await opening;
    if (!revealed.history || revealed.history->empty())
        co_return revealed;
    auto saving = _itemSave.saveItem(revealed.copyWith({.history = std::vector<SecretHistoryEntry>{}}));
    const VaultItem saved = co_await saving;
    co_return saved;
}

QCoro::Task<VaultItem> SecretHistoryAccess::restoreSecretFromHistory(QString itemId, SecretHistoryEntry entry) {
    auto opening = _revealForChange(itemId);
    const VaultItem revealed = co_await opening;
    const std::vector<SecretHistoryEntry> history = revealed.history.value_or(std::vector<SecretHistoryEntry>{});
    // Looked for in the history just revealed, since the list the caller chose from may be out of
    // date by now.
    if (std::find(history.begin(), history.end(), entry) == history.end())
        throw ApiException(QString::fromLatin1(kHistoryEntryGoneSentence));
    auto saving = _itemSave.saveItem(withRestoredSecret(revealed, entry));
    const VaultItem saved = co_await saving;
    co_return saved;
}

VaultItem SecretHistoryAccess::_withSecretHistory(const VaultItem& previous, const VaultItem& next) const {
    if (next.type == VaultItemType::totp || next.type == VaultItemType::passkey)
        return next;
    return next.copyWith({.history = nextSecretHistory(previous, next, _state.clock())});
}

} // namespace zelvon
