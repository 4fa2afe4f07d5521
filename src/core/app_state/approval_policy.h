// Approval of secrets in the group vaults of verified organizations: the policy that settles an item's approval
// flags when it is saved, who receives the item key as an approver, the refusals shown when the server will not
// release an item without approval, the guards on moving and approving, and the small queries screens use to show
// approval state. The vault rules' queries and the items' rule flags are defined in approval_rules.cpp; changing a
// rule, converting the items it covers and taking approval off are the approval conversion's.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/api/api_exception.h"
#include "core/app_state/app_state.h"
#include "core/app_state/item_queries.h"
#include "core/records/approval_rules.h"
#include "core/records/server_records.h"
#include "core/records/vault_item.h"
#include "crypto/org_trust.h"

namespace zelvon {

inline constexpr const char* kApprovalRequiredCode = "approval_required";
inline constexpr const char* kApprovalRequiredByRuleCode = "approval_required_by_rule";
inline constexpr const char* kAlreadyApprovedCode = "already_approved";
inline constexpr const char* kApprovalRequiredSentence =
    "This item needs approval. Ask for access and an approver will be notified.";
inline constexpr const char* kApprovalPendingConversionSentence =
    "An admin's app is still applying this vault's approval rule to this item. Try again in a few minutes.";

// The server will not release the item without an approved access request. Its message is the whole sentence;
// status, code and details are the server's refusal it replaces.
class ApprovalRequired : public ApiException {
public:
    explicit ApprovalRequired(ApiFailure failure = {});

protected:
    ApprovalRequired(QString message, ApiFailure failure);
};

// Some approvers agreed, not yet enough.
class ApprovalIncomplete : public ApprovalRequired {
public:
    ApprovalIncomplete(std::int64_t approvals, std::int64_t approvalsRequired, ApiFailure failure = {});
    std::int64_t approvals() const { return _approvals; }
    std::int64_t approvalsRequired() const { return _approvalsRequired; }

private:
    std::int64_t _approvals;
    std::int64_t _approvalsRequired;
};

// The vault's rule is being applied to the item by an admin's device.
class ApprovalPendingConversion : public ApprovalRequired {
public:
    explicit ApprovalPendingConversion(ApiFailure failure = {});
};

// How an item type stands in a vault: exempt items, items on request, and all items of the type.
struct ApprovalCoverage {
    int exempt = 0;
    int onRequest = 0;
    int all = 0;
};

// Who receives a gated item's key: every user in all; named becomes the item's approver list.
struct ApproverSet {
    // In the order the keys are sealed: managers within the group restriction, then the named approvers.
    std::vector<QString> all;
    std::vector<QString> named;
};

// The plural word for a kind of item in messages: "passwords", "SSH connections", ...
QString approvalTypePlural(VaultItemType type);

class ApprovalPolicy final : public AppStatePart {
public:
    static constexpr int kFloor = 2;

    ApprovalPolicy(AppState& state, ItemQueries& itemQueries)
        : _state(state)
        , _itemQueries(itemQueries) {}

    // ---- Lookups ----

    // The first group, over the organizations in list order and their groups in order, whose vault it is.
    std::optional<Group> groupOfVault(const QString& vaultId) const;
    std::optional<Vault> _approvalVault(const QString& vaultId) const;
    std::optional<Organization> _orgOfGroup(const Group& group) const;
    // No rule for no vault and for the personal vault; else the vault's rule, else its group's.
    ApprovalRules approvalRulesOf(const std::optional<QString>& vaultId) const;
    bool ruleCovers(const std::optional<QString>& vaultId, VaultItemType type) const;
    // Owners and admins of the vault's verified organization; never for the personal vault.
    bool mayChangeApproval(const std::optional<QString>& vaultId) const;
    std::int64_t approvalMinimumOf(const QString& vaultId) const;

    // ---- Policy and approvers (the item save) ----

    // The item with onRequest, approvalExempt and approverIds settled for storing in the vault.
    VaultItem _approvalPolicy(const VaultItem& item, const QString& vaultId, bool isNew,
                              const std::optional<VaultItem>& existing) const;
    QCoro::Task<ApproverSet> _approversFor(OrganizationTrust trust, QString vaultId, VaultItem item);
    // The members of the vault's group, or nothing for no restriction.
    QCoro::Task<std::optional<std::set<QString>>> _approvalGroupMembers(QString vaultId, OrganizationTrust trust);

    // ---- Opening and labels ----

    bool canOpenNow(const VaultItem& item) const;
    // "Exempt", "By vault rule", "Needs approval" or nothing.
    std::optional<QString> approvalMarker(const VaultItem& item) const;
    std::vector<QString> approvalPeople(const std::vector<QString>& userIds,
                                        const std::optional<QString>& vaultId) const;
    QString approvalProgress(const AccessRequest& request) const;
    // Pending requests of others that the user approved.
    std::vector<AccessRequest> requestsIApproved() const;

    // ---- Refusals and guards ----

    // The typed refusal (ApprovalRequired or one of its kinds) for the server's "approval_required" refusal;
    // the caller throws it instead (std::rethrow_exception).
    std::exception_ptr _approvalRefusal(const ApiException& refusal) const;
    // Fails with "already_approved" when the user approved the request already.
    void _refuseSecondApproval(const AccessRequest& request) const;
    // Fails with "approval_required_by_rule" when the target vault's rule covers the item's kind.
    void _checkApprovalMove(const VaultItem& item, const QString& targetVaultId) const;

    // ---- Rules (approval_rules.cpp) ----

    // Active owners and admins that are not merely invited.
    int approvalManagerCount(const Organization& organization) const;
    // The most approvals a vault of the organization may require: managers - 1, within 1 .. 10.
    int approvalMaximum(const Organization& organization) const;
    bool approvalMinimumAllowed(const Organization& organization, std::int64_t n) const;
    ApprovalRules groupApprovalRules(const Group& group) const;
    std::int64_t groupApprovalMinimum(const Group& group) const;
    ApprovalCoverage approvalCoverage(const QString& vaultId, VaultItemType type) const;
    // The vault's items of the type that are on request, in list order.
    std::vector<VaultItem> gatedItemsOf(const QString& vaultId, VaultItemType type) const;
    // The vault's items gated by rule and not yet on request.
    int approvalUnconverted(const QString& vaultId) const;

    // Brings every item's approvalByRule up to date with its vault's rule; does not notify.
    void _settleApprovalFlags();
    bool _byRuleNow(const VaultItem& item) const;

private:
    bool _isPersonal(const std::optional<QString>& vaultId) const;
    const OrganizationTrust* _trustOfVault(const QString& vaultId) const;
    // Owners and admins on the trusted roster, in roster order.
    std::vector<QString> _managersOf(const OrganizationTrust& trust) const;

    AppState& _state;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
