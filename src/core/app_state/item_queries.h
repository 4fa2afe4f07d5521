// What the screens and the other parts ask about vaults and items: the item with an id, the organization of a
// vault, where an item may go, how a vault is called, how many people it reaches, which group vault a group owns,
// and the search of the item list. It only reads the state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/items/item_search.h"
#include "core/records/server_records.h"
#include "core/records/vault_item.h"

namespace zelvon {

class ItemQueries final : public AppStatePart {
public:
    static constexpr int kFloor = 1;

    explicit ItemQueries(AppState& state);

    // ---- Queries ----

    // The vaults the user can save into: the personal vault first when its key is open, then every other listed
    // vault whose key is open.
    std::vector<Vault> usableVaults() const;
    // "Unknown", "Personal", the organization's name (its everyone group), "<group> · <organization>" or
    // "Shared vault".
    QString vaultLabel(const QString& vaultId) const;
    // The item lies outside the personal vault (also while no personal vault is known).
    bool isShared(const VaultItem& item) const;
    // The number of members of the first group whose vault it is; 1 when no group has it.
    std::int64_t vaultAudience(const QString& vaultId) const;
    // Items of the vault can be put behind approval: a vault of an organization with open trust, never the
    // personal vault.
    bool canGate(const QString& vaultId) const;
    // The positions in items, in list order, of the first `limit` of those whose name, user name or URL contains the
    // query (all for an empty one). The searched texts are indexed once per change of the list.
    std::vector<std::size_t> searchItems(const QString& query, std::size_t limit = static_cast<std::size_t>(-1));

    // ---- Lookups ----

    const VaultItem* itemById(const QString& itemId) const;
    std::optional<QString> _orgIdOfVault(const std::optional<QString>& vaultId) const;
    const Organization* _orgOfVault(const std::optional<QString>& vaultId) const;
    // Only group vaults other than the personal vault may be shared.
    bool _mayShare(const QString& vaultId) const;
    // The group's vault id, when the listed vault names this group and organization, the keyring does not
    // record it under another organization and it may be shared; else nothing.
    std::optional<QString> _groupVault(const Organization& organization, const Group& group) const;
    // A group vault of an organization that this account manages. The pointers are into the state's lists: valid
    // until the state changes.
    struct ManagedGroupVault {
        const Organization* organization;
        const Group* group;
        const OrganizationTrust* trust;
        QString vaultId;
    };
    // The group vaults (as _groupVault finds them) of every organization whose trust says this account manages it,
    // in the order of the organizations and of their groups.
    std::vector<ManagedGroupVault> _managedGroupVaults() const;

private:
    AppState& _state;
    ItemSearchIndex _index;
    bool _indexStale = true;
    // Marks the index stale on every change of the state.
    std::unique_ptr<QObject> _watch;
};

} // namespace zelvon
