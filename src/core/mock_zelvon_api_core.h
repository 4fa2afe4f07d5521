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

#include "core/account_records.h"
#include "core/api_exception.h"
#include "core/approval_rules.h"
#include "core/clock.h"
#include "core/maintenance_records.h"
#include "core/mock_zelvon_api_state.h"
#include "core/server_records.h"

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

    // (end of accounts)

    // ---- Access requests, alerts, authenticator codes, SSH and passkey assertions ----

    // (end of requests)

    // ---- Organizations, members, groups and invitations ----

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

    // ---- Requests (private) ----

    // ---- Organizations (private) ----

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
