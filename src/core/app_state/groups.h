// Groups and who holds their vault's key. This part creates groups (with the first key of each new group vault),
// changes a group's members (granting the key to those added and rotating it when someone leaves, unless key
// maintenance has that rotation queued) and grants the key to members who joined later. The keys themselves are
// the group vault keys' part.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/group_vault_keys.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/vault_recipients.h"
#include "core/records/server_records.h"
#include "crypto/keys.h"
#include "crypto/org_trust.h"

namespace zelvon {

inline constexpr const char* kNotAdmittedSuffix = " has to be admitted to the organization first.";
inline constexpr const char* kNotCertifiedSuffix = " is not a certified member yet.";

// A member of a group who still waits for the group's vault key, which this device can grant.
struct PendingGrant {
    Group group;
    Member member;
    Organization org;
};

class Groups final : public AppStatePart {
public:
    static constexpr int kFloor = 10;

    Groups(AppState& state, RefreshCycle& refreshCycle, KeyMaintenance& keyMaintenance, Organizations& organizations,
           GroupVaultKeys& groupVaultKeys, VaultRecipients& vaultRecipients, ItemQueries& itemQueries)
        : _state(state)
        , _refreshCycle(refreshCycle)
        , _keyMaintenance(keyMaintenance)
        , _organizations(organizations)
        , _groupVaultKeys(groupVaultKeys)
        , _vaultRecipients(vaultRecipients)
        , _itemQueries(itemQueries) {}

    // ---- Operations ----

    // Creates the group on the server and the first key of its vault; answers the new group (the organization's
    // last group when the server answered none that is new).
    QCoro::Task<Group> createGroup(QString organizationId, QString name);
    // Sets the group's members: those added receive the vault key with the change; when anyone left, the key is
    // rotated unless key maintenance has that rotation queued.
    QCoro::Task<> setGroupMembers(QString organizationId, QString groupId, std::vector<QString> memberIds);
    // Grants the group's vault key to a member who joined after it was made.
    QCoro::Task<> grantAccess(Organization organization, Group group, Member member);
    // Grants several at once: the keys go to the server together, then one refresh shows them all.
    QCoro::Task<> grantAccess(std::vector<PendingGrant> grants);

    // ---- Queries ----

    // The certified members still waiting for a group key this device holds, in organization, group and member
    // order; only for organizations this user manages.
    std::vector<PendingGrant> pendingGrants() const;

private:
    // Seals the group's vault key for the member and hands it to the server; answers the vault's id.
    QCoro::Task<QString> _putGrant(Organization organization, Group group, Member member);

    AppState& _state;
    RefreshCycle& _refreshCycle;
    KeyMaintenance& _keyMaintenance;
    Organizations& _organizations;
    GroupVaultKeys& _groupVaultKeys;
    VaultRecipients& _vaultRecipients;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
