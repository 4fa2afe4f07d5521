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
    MaintenanceTask taskView(const MockTask& task) const;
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

    // (end of trust)

private:
    // ---- Accounts (private) ----

    // ---- Requests (private) ----

    // ---- Organizations (private) ----

    // ---- Trust (private) ----

    // ---- Shared (private) ----
    const MockItem* _findItem(const QString& itemId) const;
    // An unexpired approved request of the user for the item; marks lapsed ones expired on the way.
    MockRequest* _activeGrant(const QString& itemId);

    Clock& _clock;
    MockServerState _state;
};

} // namespace zelvon
