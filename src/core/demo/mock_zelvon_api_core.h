// The demo server's engine: its state and the synchronous bodies of its operations. MockZelvonApi answers
// through it after the demo latency; the demo seed and tests reach the state directly.
//
// Every refusal is an ApiException, raised before the operation changes anything (except where a comment says a
// change stays), so a refused operation leaves the state as it was.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "core/api/api_exception.h"
#include "core/demo/mock_zelvon_api_state.h"
#include "core/records/account_records.h"
#include "core/records/approval_rules.h"
#include "core/records/maintenance_records.h"
#include "core/records/server_records.h"

namespace zelvon {

// A refusal of the demo server, with what a real server would send beside its sentence. Details that are not an
// object become an empty object.
ApiException demoRefusal(QString message, std::optional<int> status = std::nullopt,
                         std::optional<std::string> code = std::nullopt, Json details = Json::object(),
                         std::map<QString, QString> fieldErrors = {});

// The optional parts of a queued maintenance task.
struct MockTaskQueueing {
    Json baseline = Json::object();
    std::optional<QString> groupId = std::nullopt;
    std::optional<QString> itemId = std::nullopt;
    std::optional<std::int64_t> target = std::nullopt;
    std::optional<QString> vaultId = std::nullopt;
};

class MockServerCore {
public:
    explicit MockServerCore(Clock& clock);

    MockServerState& state() { return _state; }
    const MockServerState& state() const { return _state; }
    Clock& clock() const { return _clock; }
    TimePoint now() const { return _clock.now(); }

    // ---- Shared routines ----

    // The prefix followed by the shared counter, which then advances: the first id is prefix + "100".
    QString newId(const QString& prefix);
    // The live item, else the refusal for an id in the trash or an unknown id.
    MockItem& item(const QString& itemId);
    [[noreturn]] void refusePendingOrNotFound(const QString& itemId) const;
    // what + " not found.", status 404, no code.
    [[noreturn]] static void refuseNotFound(const QString& what);
    // "This is not available in the demo.", code "unsupported".
    [[noreturn]] static void refuseNotInDemo();
    MockVault& vault(const QString& vaultId);

    EncryptedItem wire(const MockItem& item) const;
    // The same into a fresh record, with whether an approval rule covers the item already known.
    void wireInto(const MockItem& item, bool byRule, EncryptedItem& out) const;
    AccessRequest requestWire(const MockRequest& request) const;
    // The member view of a stored organization.
    Organization view(const Organization& organization) const;
    // The stored group with its members who do not hold the group vault key yet.
    Group withPending(const Group& group) const;
    // The demo user's member entry.
    Member me() const;
    // Replaces the stored organization with new groups (and members) and answers its member view.
    Organization replaceOrganization(const QString& organizationId, std::vector<Group> groups,
                                     std::optional<std::vector<Member>> members = std::nullopt);
    std::size_t organizationIndex(const QString& organizationId) const;
    std::int64_t vaultTarget(const MockVault& vault) const;
    // The claimant shows only while the claim is held; the checkpoint text only on request and when it is the
    // user's own.
    MaintenanceTask taskView(const MockTask& task, bool withCheckpoint = false) const;
    SyncNotices syncNotices() const;
    // The open task (status not "done") of the organization with the same kind, vault and item, unchanged; else a
    // new pending task appended to the queue. The reference stays valid until the next task is queued.
    MockTask& queueTask(const QString& organizationId, const QString& kind, const std::optional<QString>& reason,
                        const std::optional<QString>& subjectUserId, const MockTaskQueueing& queueing = {});
    // The key version in an envelope's header; nothing for an empty text, a header without one or a malformed
    // envelope.
    static std::optional<std::int64_t> keyVersionOf(const QString& envelope);

    // ---- Vaults, items, sync, trash and release ----

    std::vector<Vault> vaults() const;
    void putVaultKeys(const QString& vaultId, std::int64_t keyVersion, const std::vector<MemberKey>& grants,
                      const std::optional<QString>& recoveryWrappedKey);
    std::vector<EncryptedItem> items() const;
    std::vector<DeletedItem> deletedItems();
    EncryptedItem createItem(const QString& vaultId, VaultItemType type, const std::optional<QString>& totpMode);
    EncryptedItem updateItem(const QString& itemId, const QString& encryptedMetadata, const QString& encryptedPayload,
                             std::int64_t itemKeyVersion, const QString& wrappedItemKey, bool onRequest,
                             const std::vector<MemberKey>& approverKeys,
                             const std::optional<std::vector<ItemTarget>>& targets, bool approvalExempt);
    EncryptedItem updateItemMetadata(const QString& itemId, const QString& encryptedMetadata);
    EncryptedItem moveItem(const QString& itemId, const QString& encryptedMetadata, std::int64_t itemKeyVersion,
                           const std::vector<ItemTarget>& targets, const QString& vaultId,
                           const QString& wrappedItemKey, const std::optional<QString>& encryptedPayload);
    void deleteItem(const QString& itemId);
    EncryptedItem restoreItem(const QString& itemId);
    // A release changes nothing but the expiry of the user's lapsed grants for the item.
    ItemRelease releaseItem(const QString& itemId);
    void purgeTrash();
    // The user is a member of the vault: their own personal vault, or a group they belong to.
    bool isVaultMember(const MockVault& vault) const;

    // ---- Approval rules ----

    const Organization* organizationById(const QString& organizationId) const;
    const Group* groupById(const QString& groupId) const;
    ApprovalRules rulesFor(const std::optional<QString>& groupId) const;
    std::int64_t minimumFor(const std::optional<QString>& groupId) const;
    // An active owner or admin of the organization.
    bool isManagerIn(const QString& organizationId, const QString& userId) const;
    std::int64_t activeManagers(const QString& organizationId) const;
    // Not exempt, and its vault's group rule covers its type.
    bool byRule(const MockItem& item) const;
    // Stored items of the vault that are not on request and fall under the rule.
    std::int64_t unapplied(const MockVault& vault) const;
    Group withApproval(Group group, const QString& organizationId) const;
    Group setApprovalRules(const QString& organizationId, const QString& groupId, const ApprovalRules& rules,
                           std::int64_t minimum);
    std::int64_t approvalsRequiredFor(const MockItem& item, const QString& requesterId) const;
    std::int64_t approvalsNeeded(const MockRequest& request) const;
    // Approver ids whose approval still counts, in approval order.
    std::vector<QString> countingApprovals(const MockRequest& request) const;
    void completeIfEnough(MockRequest& request);
    void recheckPendingApprovals(const QString& itemId);
    void approvalsKeyChanged(const QString& itemId);
    AccessRequest approve(MockRequest& request, const QString& sealedItemKey, TimePoint expiresAt);
    AccessRequest deny(MockRequest& request);
    void checkApprovalWrite(const MockItem& item, const std::vector<MemberKey>& approverKeys, bool exempt,
                            bool onRequest) const;
    void checkMetadataWrite(const MockItem& item) const;
    void checkApprovalMove(const MockItem& item, const QString& targetVaultId) const;
    void checkReleaseByRule(const MockItem& item) const;
    [[noreturn]] void refuseApproval(const QString& itemId) const;
    // The refusal with the user's sentence for the code.
    [[noreturn]] static void refuse(int status, const std::string& code, Json details = Json::object());
    // Sets the group's rule to SSH keys only with a minimum of 2, without any check.
    void debugSetApprovalRules(const QString& groupId);
    // (approvals, required) as a request's answer shows them.
    std::pair<std::int64_t, std::int64_t> approvalCounts(const MockRequest& request) const;

    // ---- Accounts, devices, two-factor and e-mail ----

    // Signs the demo user in; the first sign-in of the server's life fixes the login password. With two-factor
    // sign-in on, the password and a code (or a recovery code) are checked. A known signing key answers its device.
    AuthResult login(const DeviceRegistration& registration, const QString& password,
                     const std::optional<QString>& twoFactorCode);
    // Stores the account keys and their copies, creates the personal vault and approves the creating device.
    Device createAccountKeys(const Json& publicKeys, const QString& accountKeyStatement, const QString& deviceId,
                             const QString& deviceCopy, const QString& masterPasswordCopy,
                             const QString& recoveryCodeCopy);
    AccountKeyCopies accountKeyCopies() const;
    // The device's own copy, else (a day after its registration) the master-password copy, which approves the
    // device; else nothing.
    std::optional<AccountKeyCopy> accountKeyCopy(const QString& deviceId);
    // Stores the copy for every device whose encryption key it is sealed to; a copy for no device stores nothing.
    void storeDeviceCopy(const QString& wrappedKey);
    void replaceMasterPasswordCopy(const QString& wrappedKey);
    void replaceRecoveryCodeCopy(const QString& wrappedKey);
    void publishAccountStatement(const QString& accountKeyStatement);
    std::optional<QString> ownAccountStatement() const;

    std::vector<Device> devices() const;
    Device device(const QString& deviceId) const;
    Device approveDevice(const QString& deviceId, const QString& wrappedKey);
    // An unknown id is no failure.
    void revokeDevice(const QString& deviceId);
    // A device record: pending unless a status is given, available for the master-password copy a day from now,
    // last seen now unless a time is given. Answers the stored device.
    const Device& addDevice(const QString& name, const QString& platform, const QString& publicEncryptionKey,
                            const QString& publicSigningKey, DeviceStatus status = DeviceStatus::pending,
                            std::optional<TimePoint> lastSeenAt = std::nullopt);
    // A further device with fresh keys, last seen that long ago; answers its id.
    QString addDemoDevice(const QString& name, const QString& platform, Microseconds lastSeenAgo, DeviceStatus status);

    TwoFactorStatus twoFactorStatus() const;
    TwoFactorEnrolment startTwoFactor(const QString& password);
    TwoFactorRecoveryCodes confirmTwoFactor(const QString& code);
    TwoFactorStatus disableTwoFactor(const QString& password, const std::optional<QString>& code);
    TwoFactorRecoveryCodes renewTwoFactorRecoveryCodes(const QString& password, const QString& code);

    AccountEmail accountEmail() const;
    AccountEmail changeEmail(const QString& email, const QString& password);
    AccountEmail resendEmail();
    AccountEmail cancelEmailChange();

    // (end of accounts)

    // ---- Access requests, alerts, authenticator codes, SSH and passkey assertions ----

    // The first request with the id, else 404 "Request not found.".
    MockRequest& request(const QString& requestId);
    // The user asks for an item that opens on request; starts the colleague's automatic approval when one is set
    // up for the item.
    AccessRequest requestAccess(const QString& itemId, const QString& reason);
    AccessRequest approveRequest(const QString& requestId, TimePoint expiresAt, const QString& sealedItemKey);
    AccessRequest denyRequest(const QString& requestId);
    // Newest first: the user's own requests, and others' requests for live items the user approves. Lapsed
    // approvals become expired on the way.
    std::vector<AccessRequest> accessRequests();
    // A colleague's pending request, without automatic approval; answers its id.
    QString addDemoRequest(const QString& itemId, const QString& requesterId, const QString& reason);

    // The organization's escrow key, made on first use, with the statement published for it.
    TotpEscrowKeyInfo totpEscrowKey(const QString& organizationId);
    TotpEscrowKeyInfo putTotpEscrowStatement(const QString& organizationId, const QString& statement);
    // Takes over the seed escrowed for an issued-code item; the seed needs a new confirmation.
    TotpInfo enrolTotp(const QString& itemId, const QString& escrowEnvelope, const QString& escrowKeyId,
                       const QString& linkedItemId);
    TotpInfo verifyTotp(const QString& itemId, const QString& code);
    TotpInfo linkTotp(const QString& itemId, const QString& linkedItemId);
    TotpCode totpCode(const QString& itemId);
    void reportTotpViews(const QString& itemId);

    // The item's key for one assertion, with a one-minute lease.
    ItemRelease passkeyAssertion(const QString& itemId, const Bytes& clientDataHash);

    // (end of requests)

    // ---- Organizations, members, groups and invitations ----

    // The member view of every stored organization, in store order.
    std::vector<Organization> organizations() const;
    // A new organization owned by the user, with an empty trust record and an "Everyone" group of the user.
    Organization createOrganization(const QString& name);
    // The user leaves the organization; refused when the user is its last active owner.
    void leaveOrganization(const QString& organizationId);
    // The person joins at once (the demo keeps no invitations); refused when a member has exactly this e-mail.
    Organization inviteMember(const QString& organizationId, const QString& email, OrgRole role);
    // The stored organization record as it is.
    Organization withdrawInvitation(const QString& organizationId) const;
    // Removing the user is leaving; anyone else loses access, their entry and their group memberships.
    MemberRemoval removeMember(const QString& organizationId, const QString& userId);
    // No member with the id: nothing changes.
    Organization updateMemberRole(const QString& organizationId, const QString& userId, OrgRole role);
    // "suspended" ends the member's access first; the entry is active exactly for "active".
    Organization updateMemberStatus(const QString& organizationId, const QString& userId, const QString& status);
    Organization createGroup(const QString& organizationId, const QString& name);
    // Drops the vault grants of users who leave the group, stores the given grants and sets the members.
    Organization setGroupMembers(const QString& organizationId, const QString& groupId,
                                 const std::vector<QString>& memberIds, const std::vector<MemberKey>& grants);
    // The members of the group with this id in any organization; empty for an unknown group.
    std::vector<QString> groupMemberIds(const QString& groupId) const;
    // A colleague with a published account-keys statement and no private keys anywhere; answers the user id.
    QString addDemoMember(const QString& organizationId, const QString& name, const QString& email, OrgRole role);
    // The organization "Family" of another person, with the user as a plain member, two items in its group
    // vault and an automatic approver for the one on request; answers the organization id. Needs the user's
    // published account-keys statement.
    QString addForeignOrganization();

    // (end of organizations)

    // ---- Trust, recovery, vault rotation and maintenance tasks ----

    // Stores the published trust material as it comes (no signature is checked) and answers the member view.
    // Certificates and identity wraps (user id to text) are merged in; a given identity replaces the stored one;
    // a given rotation is appended; the roster is replaced.
    Organization putOrganizationTrust(const QString& organizationId, const QString& roster,
                                      const std::vector<std::pair<QString, QString>>& certificates,
                                      const std::optional<Json>& identity,
                                      const std::vector<std::pair<QString, QString>>& identityWraps,
                                      const std::optional<QString>& rotation);
    // The user's pin; the trust record is created when missing, also for an unknown organization.
    void putOrganizationPin(const QString& organizationId, const QString& pin);
    // The stored (non-draft) items of the vault, in storage order; nothing for an unknown vault.
    std::vector<RotationItem> vaultRotationMaterial(const QString& vaultId) const;
    // A new vault key (version + 1) with its grants and items, or, with no grants at the current version, a batch
    // of item rewrites. Items of other vaults are skipped.
    void rotateVault(const QString& vaultId, const std::vector<RotationItem>& items, std::int64_t keyVersion,
                     const std::vector<MemberKey>& grants, const std::optional<QString>& recoveryWrappedKey);
    // The group's members who may hold the group key and do not hold it at the vault's target version.
    GroupKeyGrants groupKeyGrants(const QString& groupId) const;
    // Every vault of the group takes the wrapped key as its recovery copy.
    void putGroupRecoveryCopy(const QString& groupId, const QString& wrappedKey);
    // All tasks of the organization, by rank of kind; open tasks that are not held and have no work left are
    // settled first.
    MaintenanceListing maintenanceTasks(const QString& organizationId);
    MaintenanceTask claimMaintenanceTask(const QString& organizationId, const QString& taskId);
    MaintenanceTask checkpointMaintenanceTask(const QString& organizationId, const QString& taskId,
                                              const std::optional<QString>& checkpoint);
    MaintenanceTask completeMaintenanceTask(const QString& organizationId, const QString& taskId,
                                            const std::vector<QString>& awaitingGrant);
    MaintenanceTask failMaintenanceTask(const QString& organizationId, const QString& taskId, const QString& error);
    // The reason code of the work the server still sees on the task, or nothing when its work is done.
    std::optional<QString> unfinishedWork(const MockTask& task, const std::vector<QString>& awaitingGrant = {}) const;
    // The user ids on the organization's current roster, read without verifying it; none without a roster.
    std::vector<QString> rosterMembers(const QString& organizationId) const;
    // The current roster's version (at least 1), 0 without a roster.
    std::int64_t rosterVersion(const QString& organizationId) const;
    // The published identity's version, 0 when none is published.
    std::int64_t identityVersion(const QString& organizationId) const;

    // (end of trust)

private:
    // ---- Accounts (private) ----
    // Refuses with 429 while five or more failures lie within 900 seconds of the first; starts the count again
    // once that window has passed.
    void _guardTwoFactorAttempts();
    void _twoFactorFailure();
    // A non-empty password that matches the login password (any, while none is set); counted when refused.
    void _checkLoginPassword(const QString& password);
    // Consumes a current authenticator code or a recovery code; answers whether one matched.
    bool _useSecondFactor(const std::optional<QString>& code);
    // The step within one of now whose code equals the six digits, above the floor when one is given.
    std::optional<std::int64_t> _matchingStep(const QString& code, std::optional<std::int64_t> floor) const;
    // A code that passes clears the failures; one that does not is counted and refused with the status.
    void _passSecondFactor(const std::optional<QString>& code, int status);
    void _checkTwoFactorCode(const std::optional<QString>& code);
    // Counts a verification mail, refusing with 429 when three were sent within the last hour.
    void _hitEmailMailLimit();
    std::vector<QString> _newTwoFactorRecoveryCodes();
    Device& _device(const QString& deviceId);
    // Replaces the device by its approved copy, last seen now; answers the copy.
    Device _approve(Device& device);
    std::optional<QString> _encryptionKeyId() const;

    // ---- Requests (private) ----
    // Runs when the automatic-approval timer of the request fires.
    void _castApprove(const QString& requestId);
    const BoxKeyPair& _escrowOf(const QString& organizationId);
    TotpEscrowKeyInfo _escrowInfo(const QString& organizationId);
    // The enrolled seed's code for the step the current time falls in, and that step.
    std::pair<QString, std::int64_t> _currentCode(const OtpauthLink& seed) const;
    // Pending automatic approvals by request id; dropping a handle cancels its approval, so none outlives the
    // server.
    std::map<QString, TimerHandle> _approvalTimers;

    // ---- Organizations (private) ----
    Organization _addMember(const QString& organizationId, Member member);
    // The member with the id, else the not-found refusal for "Member".
    static const Member& _memberIn(const Organization& organization, const QString& userId);
    // An owner may only go while another active owner stays.
    static void _requireAnotherOwner(const Organization& organization, const Member& member);
    // Drops the user's group grants, certificate and identity wrap and queues the key maintenance that follows.
    void _endAccess(const Organization& organization, const QString& userId, const QString& reason);
    void _leave(const QString& organizationId);
    // A group and its new, keyless group vault.
    Group _newGroup(const QString& organizationId, const QString& name, std::vector<QString> memberIds,
                    bool everyone = false);

    // ---- Trust (private) ----
    // The roster statement's body, when the organization has a roster that parses.
    std::optional<Json> _rosterBody(const QString& organizationId) const;
    // The vault-key version an item is stored under: that of its wrapped key, else of its metadata, else the
    // vault's.
    std::int64_t _itemVaultVersion(const MockItem& item, const MockVault& vault) const;
    MockTask& _findTask(const QString& organizationId, const QString& taskId);
    // The task, claimed by the user and still held.
    MockTask& _ownTask(const QString& organizationId, const QString& taskId);
    void _settle(MockTask& task);

    // ---- Shared (private) ----
    const MockItem* _findItem(const QString& itemId) const;
    // An unexpired approved request of the user for the item; marks lapsed ones expired on the way.
    MockRequest* _activeGrant(const QString& itemId);

    Clock& _clock;
    MockServerState _state;
};

} // namespace zelvon
