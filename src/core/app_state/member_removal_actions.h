// Membership changes that take access away, and this device's answer when the server reports that access was
// taken away from it. Owners and admins remove, suspend and reinstate members and demote admins; any member
// leaves an organization. Each action checks the local password or PIN first, runs one server call whose
// refusals become plain sentences, and then lets key maintenance replace the keys the departed person may still
// know. Each refresh applies the server's revocation notices: keys of vaults and organizations the user lost are
// forgotten here, and when the account was deactivated or this device revoked, the device signs out and erases
// its keys.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/api/api_exception.h"
#include "core/app_state/app_state.h"
#include "core/app_state/follow_ups.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/key_maintenance_tasks.h"
#include "core/app_state/organizations.h"
#include "core/app_state/vault_recipients.h"
#include "core/records/maintenance_records.h"
#include "core/records/server_records.h"

namespace zelvon {

// The server codes that end this device's access.
inline constexpr const char* kDeviceRevokedCode = "device_revoked";
inline constexpr const char* kDeviceDeniedCode = "device_denied";
inline constexpr const char* kAccountDeactivatedCode = "account_deactivated";
bool isEndOfAccessCode(const std::optional<std::string>& code);

inline constexpr const char* kUseLeaveSentence = "To leave the organization, use Leave organization.";
inline constexpr const char* kSuspendSelfSentence = "You cannot suspend yourself.";
inline constexpr const char* kDemoteSelfSentence = "Ask another owner or admin to change your role.";
inline constexpr const char* kDemoteNonAdminSentence = "Only an admin can be made a member here.";

inline constexpr const char* kLastOwnerSentence =
    "An organization must keep at least one active owner. Make someone else an owner first.";
inline constexpr const char* kOwnerOnlySentence = "Only an owner can change or remove another owner.";
inline constexpr const char* kRoleNotAssignableSentence = "Only an owner can make someone an owner.";
inline constexpr const char* kMemberNotFoundSentence = "That person is no longer a member.";
inline constexpr const char* kMembershipNotActiveSentence = "Your membership is not active.";

class MemberRemovalActions final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 8;

    MemberRemovalActions(AppState& state, KeyMaintenance& keyMaintenance, KeyMaintenanceTasks& keyMaintenanceTasks,
                         Organizations& organizations, VaultRecipients& vaultRecipients, ItemQueries& itemQueries)
        : _state(state)
        , _keyMaintenance(keyMaintenance)
        , _keyMaintenanceTasks(keyMaintenanceTasks)
        , _organizations(organizations)
        , _vaultRecipients(vaultRecipients)
        , _itemQueries(itemQueries) {}

    // ---- Operations: each checks the local password or PIN first ----

    QCoro::Task<MemberRemoval> removeOrganizationMember(Organization organization, Member member, QString secret);
    QCoro::Task<> suspendMember(Organization organization, Member member, QString secret);
    // Gives the membership back; no key maintenance follows.
    QCoro::Task<> reinstateMember(Organization organization, Member member, QString secret);
    // Makes an admin a member: the member's certificate is issued again with the member role in the next member
    // list, and the group keys are granted afresh.
    QCoro::Task<> demoteAdmin(Organization organization, Member member, QString secret);
    // Leaves the organization and forgets its keys on this device before the refresh.
    QCoro::Task<> leaveOrganization(QString organizationId, QString secret);

    // ---- Used by the refresh ----

    // Applies the revocation notices of the last sync; true when this device's access ended (it is then signed
    // out).
    QCoro::Task<bool> _applyRevocations();

    // ---- Steps ----

    // The refusal with the sentence for its code; the code and status stay, details go.
    static ApiException _refused(const ApiException& refusal);
    // Awaits the call; a refusal is raised again as _refused gives it.
    template <typename T> static QCoro::Task<T> _membershipCall(QCoro::Task<T> call) {
        try {
            T result = co_await call;
            co_return result;
        } catch (const ApiException& refusal) {
            throw _refused(refusal);
        }
    }
    static QCoro::Task<> _membershipCall(QCoro::Task<> call);
    // A full refresh, then key maintenance of the organization started without waiting (not while the vault is
    // closed).
    QCoro::Task<> _afterMembershipChange(QString organizationId);
    // Grants the held current key of each managed group vault again to its known recipients.
    QCoro::Task<> _regrantGroupKeys(QString organizationId);
    // Drops the leases on items of the vaults and wipes and forgets their keys; the caller saves the keyring.
    void _forgetVaults(const std::set<QString>& vaultIds, KeyringData& data);
    // Forgets the organization's vaults (the given ones, the listed ones and those the keyring records under it),
    // its trust, pin, invite codes and maintenance task list; the caller saves the keyring.
    void _forgetOrganization(const QString& organizationId, const std::set<QString>& vaultIds, KeyringData& data);

Q_SIGNALS:
    // What this part changed on the server changes what the vault shows (full: the organizations' details too).
    // The refresh answers it.
    void changedOnServer(bool full, FollowUps& followUps);
    // The server's revocation notices ended this device's access (code: one of isEndOfAccessCode's); the unlock
    // and lock part signs out.
    void accessEnded(QString code, FollowUps& followUps);

private:
    // Checks the local secret, then that the vault is still open.
    QCoro::Task<> _checkSecret(QString secret);
    QCoro::Task<> _saveKeyring();
    // The steps a change of one membership shares: the local secret, the managed trust, the refusal of the user's
    // own membership (`selfRefusal`, none when allowed), the server's call made by `makeCall` only after those
    // checks, and the organization it answers kept. Answers the trust read before the call.
    QCoro::Task<OrganizationTrust> _changeMembership(QString organizationId, QString memberId, QString secret,
                                                     const char* selfRefusal,
                                                     std::function<QCoro::Task<Organization>(ZelvonApi&)> makeCall);

    AppState& _state;
    KeyMaintenance& _keyMaintenance;
    KeyMaintenanceTasks& _keyMaintenanceTasks;
    Organizations& _organizations;
    VaultRecipients& _vaultRecipients;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
