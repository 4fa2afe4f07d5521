// Groups and their vault keys. Every group of an organization owns one group vault; every vault has one symmetric
// key per key version, which the server only ever holds sealed: one signed grant per member and, when the
// organization has a recovery key, one recovery copy. This group creates groups and the first key of each new
// group vault, changes a group's members (granting the key to those added and rotating it when someone leaves),
// re-wraps a vault's items under a new key version, grants the key to members who joined later, finishes
// rotations that were left undone and resumes re-wraps that a crash or a lock interrupted.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/records/server_records.h"
#include "crypto/keys.h"
#include "crypto/org_trust.h"

namespace zelvon {

inline constexpr const char* kNoGroupKeySentence = "You do not have this group's key.";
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
    explicit Groups(AppState& state)
        : _state(state) {}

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

    // ---- Used by other groups ----

    // The group's vault id, when the listed vault names this group and organization, the keyring does not
    // record it under another organization and it may be shared; else nothing.
    std::optional<QString> _groupVault(const Organization& organization, const Group& group) const;
    // Makes a new key of that version, grants it to the recipients (with the recovery copy when the trust has
    // a recovery key) and holds it.
    QCoro::Task<> _createVaultKey(QString vaultId, std::int64_t version, std::vector<QString> recipients,
                                  std::optional<OrganizationTrust> trust = std::nullopt);
    // The key's copy for the organization recovery key, or nothing.
    std::optional<QString> _recoveryWrap(const SymmetricKey& key, const OrganizationTrust* trust) const;
    // Makes the vault keys of the organization's groups with these ids, where none exists yet.
    QCoro::Task<> _keyNewGroups(Organization organization, std::set<QString> groupIds);
    // The items re-sealed under the new key; items that do not open with the old key are left out.
    static std::vector<RotationItem> _rewrapAll(const std::vector<RotationItem>& items, const SymmetricKey& oldKey,
                                                const SymmetricKey& newKey);
    static std::vector<ItemTarget> _rewrapTargets(const QString& itemId, const std::vector<ItemTarget>& targets,
                                                  const SymmetricKey& oldKey, const SymmetricKey& newKey);
    // Moves the vault to a new key version: re-wraps every item, grants the new key to the recipients and holds
    // it. The old key stays in the keyring until the server has the new one.
    QCoro::Task<> _rotateVault(QString vaultId, std::vector<QString> recipients, OrganizationTrust trust,
                               std::optional<std::int64_t> serverKeyVersion);
    // Resumes interrupted re-wraps, then tries at most one outstanding rotation; never fails for that attempt.
    QCoro::Task<> _finishRotations();
    // Finishes or drops every rotation whose old key the keyring still holds.
    QCoro::Task<> _resumeRewraps();

    // The group-key rotations this device finished, by vault id and key version; kept as long as the state.
    std::set<QString> _finishedRotations;
    // The group vaults whose first key is being made now.
    std::set<QString> _keyingVaults;

private:
    // Seals the group's vault key for the member and hands it to the server; answers the vault's id.
    QCoro::Task<QString> _putGrant(Organization organization, Group group, Member member);
    // The recipients group's sealing, refused while the vault is locked.
    std::vector<MemberKey> _sealFor(const SymmetricKey& key, const std::vector<QString>& userIds,
                                    const OrganizationTrust* trust) const;
    QCoro::Task<> _saveKeyring();

    AppState& _state;
};

} // namespace zelvon
