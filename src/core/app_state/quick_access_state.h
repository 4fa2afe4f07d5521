// What quick access (the tray, the global shortcut and the quick-search window) reads of the state: its
// searches, what Enter does on a result, a direct password reveal, and its two settings.
#pragma once

#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/secret_text.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/records/vault_item.h"

namespace zelvon {

inline constexpr const char* kQuickShortcutKey = "quick_shortcut";
inline constexpr const char* kCloseToTrayKey = "close_to_tray";
inline constexpr std::size_t kQuickSearchLimit = 8;

enum class QuickEnterAction { copyPassword, openItem };

struct QuickAccessPrefs {
    std::optional<bool> closeToTray;
    std::optional<QString> shortcut;
};

class QuickAccessState final : public AppStatePart {
public:
    static constexpr int kFloor = 4;

    QuickAccessState(AppState& state, ItemSave& itemSave, ApprovalPolicy& approvalPolicy, ItemQueries& itemQueries)
        : _state(state)
        , _itemSave(itemSave)
        , _approvalPolicy(approvalPolicy)
        , _itemQueries(itemQueries) {}

    // Read from and written to the settings store that boot opened (nothing is read or kept before).
    QuickAccessPrefs loadQuickAccessPrefs();
    void saveQuickShortcut(const QString& encoded);
    void saveCloseToTray(bool enabled);

    // The first matching items in list order, at most 8; none unless the vault is open and the query is not blank.
    std::vector<VaultItem> quickSearch(const QString& query) const;
    // The number of all matching items, under the same conditions.
    int quickSearchCount(const QString& query) const;
    // Copy the password for a login or API key that the user may view, that is not on request and that no
    // approval rule covers; open it otherwise.
    QuickEnterAction quickEnterAction(const VaultItem& item) const;
    // The password of the item, revealed through a lease; none when the vault is not open (before or after the
    // reveal), the item is gone or its password may not be copied. Failures of the reveal reach the caller.
    QCoro::Task<std::optional<SecretText>> quickRevealPassword(QString itemId);

private:
    AppState& _state;
    ItemSave& _itemSave;
    ApprovalPolicy& _approvalPolicy;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
