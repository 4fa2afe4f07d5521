/*
 * Answers questions about vaults and items by scanning the state's lists, its keyring data and its
 * trusts at the moment of the call. The one thing kept between calls is the search index, which is
 * marked stale by the state's change signal and rebuilt by the next search. Lookups from a vault
 * to its organization feed the gating and sharing checks, and the group vault checks compare the
 * server's lists with what the keyring recorded.
 */
#include "core/app_state/item_queries.h"

#include <utility>

namespace zelvon {

namespace {

// The result points into the given vector, so it holds only as long as that vector is not changed.
const Vault* queriesListedVault(const std::vector<Vault>& vaults, const QString& vaultId) {
    for (const Vault& vault : vaults) {
        if (vault.id == vaultId)
            return &vault;
    }
    return nullptr;
}

} // namespace

ItemQueries::ItemQueries(AppState& state)
    : _state(state)
    , _watch(std::make_unique<QObject>()) {
    // The watch object is the connection's context: when it is destroyed with this object, Qt
    // disconnects the lambda, which would otherwise use a dangling this.
    QObject::connect(&state, &AppState::changed, _watch.get(), [this] { _indexStale = true; });
}

// ---- Queries ----

std::vector<Vault> ItemQueries::usableVaults() const {
    const std::optional<QString> personal = _state.keyringData ? _state.keyringData->personalVaultId : std::nullopt;
    std::vector<Vault> out;
    for (const Vault& vault : _state.vaults) {
        // With listed vaults A, P, B, all keys open and P personal, this pass adds P and the next
        // adds A and B, giving P, A, B.
        if (personal && vault.id == *personal && _state._vaultKeys.contains(vault.id)) {
            out.push_back(vault);
            break;
        }
    }
    for (const Vault& vault : _state.vaults) {
        if ((!personal || vault.id != *personal) && _state._vaultKeys.contains(vault.id))
            out.push_back(vault);
    }
    return out;
}

QString ItemQueries::vaultLabel(const QString& vaultId) const {
    const bool listed = std::any_of(_state.vaults.begin(), _state.vaults.end(),
                                    [&](const Vault& vault) { return vault.id == vaultId; });
    // This test comes first, so even the personal vault's id gives "Unknown" while the vault is
    // not listed.
    if (!listed)
        return QStringLiteral("Unknown");
    if (_state.keyringData && _state.keyringData->personalVaultId == vaultId)
        return QStringLiteral("Personal");
    for (const Organization& organization : _state.organizations) {
        for (const Group& group : organization.groups) {
            if (group.vaultId != vaultId)
                continue;
            if (group.everyone)
                return organization.name;
            // A group "Ops" in the organization "Acme" gives "Ops · Acme".
            return group.name + QStringLiteral(" · ") + organization.name;
        }
    }
    return QStringLiteral("Shared vault");
}

bool ItemQueries::isShared(const VaultItem& item) const {
    return !(_state.keyringData && _state.keyringData->personalVaultId &&
             *_state.keyringData->personalVaultId == item.vaultId);
}

std::int64_t ItemQueries::vaultAudience(const QString& vaultId) const {
    for (const Organization& organization : _state.organizations) {
        for (const Group& group : organization.groups) {
            if (group.vaultId == vaultId)
                return static_cast<std::int64_t>(group.memberIds.size());
        }
    }
    return 1;
}

bool ItemQueries::canGate(const QString& vaultId) const {
    if (_state.keyringData && _state.keyringData->personalVaultId == vaultId)
        return false;
    // A vault that is not listed or has no organization ends here with no id, so it cannot be
    // gated.
    const std::optional<QString> orgId = _orgIdOfVault(vaultId);
    return orgId && _state.trusts.contains(*orgId);
}

std::vector<std::size_t> ItemQueries::searchItems(const QString& query, std::size_t limit) {
    // The size check also catches a list that grew or shrank without a change signal, which would
    // leave the index with wrong positions.
    if (_indexStale || _index.size() != _state.items.size()) {
        _index.rebuild(std::as_const(_state.items));
        _indexStale = false;
    }
    return _index.matching(query, limit);
}

// ---- Lookups ----

const VaultItem* ItemQueries::itemById(const QString& itemId) const {
    return std::as_const(_state.items).find(itemId);
}

std::optional<QString> ItemQueries::_orgIdOfVault(const std::optional<QString>& vaultId) const {
    if (!vaultId)
        return std::nullopt;
    for (const Vault& vault : _state.vaults) {
        // The result is empty both for an unlisted vault and for a listed one without an
        // organization.
        if (vault.id == *vaultId)
            return vault.organizationId;
    }
    return std::nullopt;
}

const Organization* ItemQueries::_orgOfVault(const std::optional<QString>& vaultId) const {
    const std::optional<QString> orgId = _orgIdOfVault(vaultId);
    if (!orgId)
        return nullptr;
    for (const Organization& organization : _state.organizations) {
        if (organization.id == *orgId)
            return &organization;
    }
    return nullptr;
}

bool ItemQueries::_mayShare(const QString& vaultId) const {
    // Without a known personal vault the answer is no, whereas isShared answers yes in that case:
    // sharing needs proof that the vault is not the personal one.
    if (!_state.keyringData || !_state.keyringData->personalVaultId || *_state.keyringData->personalVaultId == vaultId)
        return false;
    for (const Vault& vault : _state.vaults) {
        if (vault.id == vaultId)
            return vault.type == VaultType::group;
    }
    return false;
}

std::optional<QString> ItemQueries::_groupVault(const Organization& organization, const Group& group) const {
    const Vault* vault = queriesListedVault(_state.vaults, group.vaultId);
    if (!vault || vault->groupId != group.id || vault->organizationId != organization.id)
        return std::nullopt;
    if (_state.keyringData) {
        // A vault the keyring has no record of passes; a record that names another organization
        // overrules the server's list.
        const auto recorded = _state.keyringData->vaultOrgs.find(vault->id);
        if (recorded != _state.keyringData->vaultOrgs.end() && recorded->second != organization.id)
            return std::nullopt;
    }
    if (!_mayShare(vault->id))
        return std::nullopt;
    return vault->id;
}

std::vector<ItemQueries::ManagedGroupVault> ItemQueries::_managedGroupVaults() const {
    std::vector<ManagedGroupVault> out;
    for (const Organization& organization : _state.organizations) {
        const auto trust = _state.trusts.find(organization.id);
        // An organization without a trust entry is skipped like one this account does not manage.
        if (trust == _state.trusts.end() || !trust->second.isManager())
            continue;
        for (const Group& group : organization.groups) {
            std::optional<QString> vaultId = _groupVault(organization, group);
            if (vaultId)
                out.push_back(ManagedGroupVault{&organization, &group, &trust->second, std::move(*vaultId)});
        }
    }
    return out;
}

} // namespace zelvon
