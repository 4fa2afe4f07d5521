// Access requests for items that open only with someone's approval: asking, approving for a limited time,
// denying, the 45-second poll of the request list, and what the request and approval views ask about them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organizations.h"
#include "core/records/server_records.h"
#include "core/records/vault_item.h"
#include "crypto/org_trust.h"

namespace zelvon {

inline constexpr const char* kCannotApproveSentence = "You cannot approve requests for this item.";
inline constexpr const char* kRequesterNotMemberSuffix = " is no longer a verified member of the organization.";
// How long an approval lasts when the approver picks nothing else.
inline constexpr std::chrono::seconds kDefaultApprovalValidity{3'600};

class AccessRequests final : public AppStatePart {
public:
    static constexpr int kFloor = 5;

    AccessRequests(AppState& state, Organizations& organizations, ItemSave& itemSave, ApprovalPolicy& approvalPolicy,
                   ItemQueries& itemQueries)
        : _state(state)
        , _organizations(organizations)
        , _itemSave(itemSave)
        , _approvalPolicy(approvalPolicy)
        , _itemQueries(itemQueries) {}

    // ---- Operations ----

    // Asks for access with the reason trimmed; the new request goes first in the list.
    QCoro::Task<> requestAccess(QString itemId, QString reason);
    // Seals the item key to the requester and approves the request until now + validFor.
    QCoro::Task<> approveRequest(AccessRequest request, std::chrono::seconds validFor = kDefaultApprovalValidity);
    QCoro::Task<> denyRequest(AccessRequest request);
    // Polls the server's request list while the vault is open; drops the leases of the user's own requests that
    // are no longer in force. Server refusals are swallowed.
    QCoro::Task<> refreshRequests(bool notify = true);

    // ---- Queries ----

    // The user's own requests, in list order.
    std::vector<AccessRequest> myRequests() const;
    std::optional<AccessRequest> myRequestFor(const QString& itemId) const;
    // Pending requests of others for listed items that the user may approve and has not approved yet.
    std::vector<AccessRequest> requestsToDecide() const;
    // The item needs approval, its organization's trust is open, and the user is an owner or admin there or is
    // on the item's approver list.
    bool canApprove(const VaultItem& item) const;
    // The certified members of the vault's organization who are neither owners nor admins.
    std::vector<Member> approverCandidates(const QString& vaultId) const;
    // The people who may approve the item, "You" for the user.
    std::vector<QString> approverNames(const VaultItem& item) const;
    // The name to show for the requester, and a warning when the server's name does not match the pinned one.
    std::pair<QString, std::optional<QString>> requesterIdentity(const AccessRequest& request) const;

    // ---- Used by the operations ----

    // Whether a poll asks for the requests: some are listed, or a listed item needs an approval.
    bool _wantsRequests() const;
    // Asks the server for the requests. A refusal answers nothing and is logged; the call holds the server
    // connection until it answers, so that a caller may start it early and let it go unawaited.
    static QCoro::Task<std::optional<std::vector<AccessRequest>>> _listRequests(std::shared_ptr<ZelvonApi> api);
    // The poll's second half, on a listing asked for earlier (by the poll, or by a refresh together with its
    // lists); it changes nothing when the listing was refused or the state no longer wants the requests.
    QCoro::Task<> _takeRequests(QCoro::Task<std::optional<std::vector<AccessRequest>>> listing, bool notify);

    // The certified owners and admins of the trust's roster, in roster order.
    std::vector<QString> _managersOf(const OrganizationTrust& trust) const;
    // Replaces the listed request with the same id (an unknown one is not added) and notifies.
    void _replaceRequest(const AccessRequest& request);
    // Equal for display: same ids, items, states, texts, times and approvals, position by position.
    static bool _sameRequests(const std::vector<AccessRequest>& a, const std::vector<AccessRequest>& b);

private:
    std::optional<QString> _ownId() const;
    const OrganizationTrust* _trustOfItemVault(const QString& vaultId) const;

    AppState& _state;
    Organizations& _organizations;
    ItemSave& _itemSave;
    ApprovalPolicy& _approvalPolicy;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
