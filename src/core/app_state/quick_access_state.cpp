/*
 * Serves quick access: its stored preferences, the item search, and the choice between copying a
 * password and opening the item. Searches and reveals give nothing unless the stage is ready. The
 * reveal applies the same choice as the Enter key, so it hands out a password only for items whose
 * action is to copy it.
 */
#include "core/app_state/quick_access_state.h"

#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/settings_store.h"

namespace zelvon {

QuickAccessPrefs QuickAccessState::loadQuickAccessPrefs() {
    // Boot opens the store before its first wait, so it is open by the time quick access starts.
    SettingsStore* prefs = _state.prefs();
    // Without an open store the defaults are answered, and the two save methods below drop the
    // value silently.
    if (!prefs)
        return {};
    return {prefs->boolValue(QString::fromLatin1(kCloseToTrayKey)),
            prefs->stringValue(QString::fromLatin1(kQuickShortcutKey))};
}

void QuickAccessState::saveQuickShortcut(const QString& encoded) {
    if (SettingsStore* prefs = _state.prefs())
        prefs->setValue(QString::fromLatin1(kQuickShortcutKey), encoded);
}

void QuickAccessState::saveCloseToTray(bool enabled) {
    if (SettingsStore* prefs = _state.prefs())
        prefs->setValue(QString::fromLatin1(kCloseToTrayKey), enabled);
}

std::vector<VaultItem> QuickAccessState::quickSearch(const QString& query) const {
    std::vector<VaultItem> found;
    // Trimming serves only this test for a blank query; the search receives the text as typed.
    if (_state.stage != AppStage::ready || query.trimmed().isEmpty())
        return found;
    const std::vector<std::size_t> positions = _itemQueries.searchItems(query, kQuickSearchLimit);
    found.reserve(positions.size());
    // The positions index the state's item list and hold only while it is unchanged; nothing waits
    // between the search and these copies.
    for (const std::size_t at : positions)
        found.push_back(_state.items[at]);
    return found;
}

int QuickAccessState::quickSearchCount(const QString& query) const {
    if (_state.stage != AppStage::ready || query.trimmed().isEmpty())
        return 0;
    // Searches without the limit, so the count can exceed the number of items quickSearch returns.
    return static_cast<int>(_itemQueries.searchItems(query).size());
}

QuickEnterAction QuickAccessState::quickEnterAction(const VaultItem& item) const {
    const bool copyable = item.type == VaultItemType::login || item.type == VaultItemType::apiKey;
    if (!copyable || !item.canView || item.onRequest)
        return QuickEnterAction::openItem;
    // The exemption lifts only the rule: an exempt login marked onRequest has already been sent to
    // openItem above.
    if (!item.approvalExempt && _approvalPolicy.ruleCovers(item.vaultId, item.type))
        return QuickEnterAction::openItem;
    return QuickEnterAction::copyPassword;
}

QCoro::Task<std::optional<SecretText>> QuickAccessState::quickRevealPassword(QString itemId) {
    if (_state.stage != AppStage::ready)
        co_return std::nullopt;
    // Points into the item list, so it is used only before the wait; afterwards the revealed copy
    // is read.
    const VaultItem* held = nullptr;
    for (const VaultItem& item : _state.items)
        if (item.id == itemId)
            held = &item;
    if (!held || quickEnterAction(*held) != QuickEnterAction::copyPassword)
        co_return std::nullopt;
    auto revealing = _itemSave.reveal(itemId);
    VaultItem revealed = co_await revealing;
    // A lock during the wait discards the revealed password. A failed reveal is not caught here
    // and reaches the caller as an exception.
    if (_state.stage != AppStage::ready)
        co_return std::nullopt;
    co_return std::optional<SecretText>(revealed.password);
}

} // namespace zelvon
