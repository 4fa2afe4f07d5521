// What an import run calls on the state: the items already in a vault, saving an imported item, overwriting a
// matching login, attaching an imported authenticator key, the checks before and after a run, and saving a list
// of items in one go.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/refresh_cycle.h"
#include "core/records/vault_item.h"

namespace zelvon {

inline constexpr const char* kImportMatchGoneSkip = "The matching item is no longer in the vault.";
inline constexpr const char* kImportMatchNotAllowedSkip = "You may not change the matching item.";
inline constexpr const char* kImportMatchGatedSkip = "The matching item needs approval to open; it was left as it is.";
inline constexpr const char* kImportMatchNotLoginSkip = "The matching item is not a login.";
inline constexpr const char* kImportOnlySavedLoginNotice = "Only a saved login can have an authenticator.";
inline constexpr const char* kImportKeptAuthenticatorNotice =
    "The login already has an authenticator; kept the existing one.";
inline constexpr const char* kImportKeyUnreadableNotice = "The authenticator key could not be read.";

// The outcome of overwriting a matching item: exactly one of the two is set.
struct ImportedItemUpdate {
    std::optional<VaultItem> saved{};
    std::optional<QString> skip{};
};

// The item with an id for every server connection that has none (16 characters of random base64url); an item
// whose connections all have ids comes back unchanged.
VaultItem withNewServerIds(const VaultItem& item);

class VaultImportAccess final : public AppStatePart {
public:
    static constexpr int kFloor = 11;

    VaultImportAccess(AppState& state, Authenticators& authenticators, RefreshCycle& refreshCycle, ItemSave& itemSave,
                      ItemQueries& itemQueries)
        : _state(state)
        , _authenticators(authenticators)
        , _refreshCycle(refreshCycle)
        , _itemSave(itemSave)
        , _itemQueries(itemQueries) {}

    // The listed items of the vault, in list order.
    std::vector<VaultItem> importExisting(const QString& vaultId) const;
    // Saves the imported item into the vault, its connections given ids.
    QCoro::Task<VaultItem> saveImportedItem(VaultItem item, QString vaultId);
    // Overwrites the matching login with the imported values; what the import does not carry (connections, a
    // URL it leaves empty, keys, unknown fields) stays as the matching item has it. Refusals are skip texts and
    // send nothing.
    QCoro::Task<ImportedItemUpdate> updateImportedItem(QString existingId, VaultItem imported);
    // Adds a client-kept authenticator to the saved login; answers a notice when it was not added.
    QCoro::Task<std::optional<QString>> addImportedAuthenticator(VaultItem login, QString keyText);
    // The vault is open: stage ready, keyring data present and the keyring's master key held.
    bool importCanContinue() const;
    // Refreshes after a run when the vault is still open; a failed refresh is ignored.
    QCoro::Task<> finishImport();
    // Saves the items one by one into the personal vault, reporting the count saved so far after each; the first
    // failure stops the run (what was saved stays). Answers the count saved.
    QCoro::Task<std::size_t> importItems(std::vector<VaultItem> items, std::function<void(std::size_t)> progress = {});

private:
    AppState& _state;
    Authenticators& _authenticators;
    RefreshCycle& _refreshCycle;
    ItemSave& _itemSave;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
