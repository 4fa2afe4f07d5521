/*
 * Asks for, approves, denies and polls requests for access to items, and answers queries about who
 * may decide them. The request list, items, trusts and keyring live in the shared application
 * state; operations send through its api and write the answers back there. A poll runs from
 * refreshRequests through _listRequests to _takeRequests, which also drops item leases that a
 * request of the user no longer supports. Since the state can be destroyed or locked during a
 * wait, each operation checks it again before touching it. Rights are judged by organization
 * trust, not by the role in the organization listing.
 */
#include "core/app_state/access_requests.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organizations.h"
#include "crypto/key_wrap.h"

namespace zelvon {

namespace {

Q_LOGGING_CATEGORY(accessRequestsLog, "zelvon.requests")

bool requestsListHas(const std::vector<QString>& ids, const QString& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool requestsIsManagerRole(const std::string& role) {
    return role == "owner" || role == "admin";
}

// The lock guard after a wait, also when the state went away meanwhile.
void requestsRequireState(const QPointer<AppState>& self) {
    // A destroyed state is reported like a locked vault, so the caller has one failure to handle.
    // The null check must come first, because the next call goes through the pointer.
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    self->_requireUnlocked();
}

} // namespace

// The unlocked keyring's user wins over the signed-in user; with neither there is nothing, and
// callers then treat no request as their own.
std::optional<QString> AccessRequests::_ownId() const {
    if (_state.keyringData)
        return _state.keyringData->user.id;
    if (_state.user)
        return _state.user->id;
    return std::nullopt;
}

// The result points into _state.trusts, so it must not be kept across a wait; approveRequest
// copies it first. Null means that the vault has no organization or that no trust is held for it.
const OrganizationTrust* AccessRequests::_trustOfItemVault(const QString& vaultId) const {
    const std::optional<QString> orgId = _itemQueries._orgIdOfVault(vaultId);
    if (!orgId)
        return nullptr;
    const auto found = _state.trusts.find(*orgId);
    return found == _state.trusts.end() ? nullptr : &found->second;
}

// ---- Operations ----

QCoro::Task<> AccessRequests::requestAccess(QString itemId, QString reason) {
    QPointer<AppState> self(&_state);
    auto asking = _state.api->requestAccess(itemId, reason.trimmed());
    const AccessRequest made = co_await asking;
    if (!self)
        co_return;
    // The newest request goes to the front, so myRequestFor, which returns the first match, finds
    // it before older requests for the same item.
    _state.requests.insert(_state.requests.begin(), made);
    _state.notify();
}

// Approving seals the item's key to the requester, so every refusal that can be decided locally
// comes before the lease is taken. The lease supplies the key, and the account's signing key goes
// into the sealing.
QCoro::Task<> AccessRequests::approveRequest(AccessRequest request, std::chrono::seconds validFor) {
    QPointer<AppState> self(&_state);
    ItemSave& items = _itemSave;
    const VaultItem* listed = _itemQueries.itemById(request.itemId);
    const OrganizationTrust* trusted = listed ? _trustOfItemVault(listed->vaultId) : nullptr;
    if (!listed || !trusted || !canApprove(*listed))
        throw ApiException(QString::fromLatin1(kCannotApproveSentence));
    // Copies: the lists may change while the lease is taken.
    const VaultItem item = *listed;
    const OrganizationTrust trust = *trusted;
    const std::string requesterId = request.requesterId.toStdString();
    if (!trust.isMember(requesterId))
        throw ApiException(request.requesterName + QString::fromLatin1(kRequesterNotMemberSuffix));
    _approvalPolicy._refuseSecondApproval(request);

    auto leasing = items._lease(item.id);
    const std::shared_ptr<ItemLease> lease = co_await leasing;
    // The vault may have been locked or the state destroyed during the wait, so both are checked
    // again before the keyring is read.
    requestsRequireState(self);
    if (!_state.keyringData->account)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));

    // The recipient key comes from the organization trust, not from the request, and the
    // membership check above has already passed for this id.
    const PublicKey recipient = trust.recipient(requesterId);
    const QString sealed = QString::fromStdString(
        sealItemKeyFor(lease->itemKey, recipient, _state.keyringData->account->sign, requesterId));
    // The end is counted from after the lease wait, so a slow lease does not shorten the approval:
    // with validFor at 3600 s and the lease ready at 12:00:05, it ends at 13:00:05.
    auto approving = _state.api->approveRequest(request.id, _state.clock().now() + validFor, sealed);
    const AccessRequest answer = co_await approving;
    // The server has already answered, so a vanished state ends the operation quietly instead of
    // raising an error.
    if (!self)
        co_return;
    _replaceRequest(answer);
}

QCoro::Task<> AccessRequests::denyRequest(AccessRequest request) {
    QPointer<AppState> self(&_state);
    auto denying = _state.api->denyRequest(request.id);
    const AccessRequest answer = co_await denying;
    if (!self)
        co_return;
    _replaceRequest(answer);
}

// Polling is worthwhile while requests are held, so that their changes and removal are noticed, or
// while some item needs approval.
bool AccessRequests::_wantsRequests() const {
    if (!_state.requests.empty())
        return true;
    return std::any_of(_state.items.begin(), _state.items.end(),
                       [](const VaultItem& item) { return item.onRequest || item.approvalByRule; });
}

// Nothing means the poll was refused and the held list stays; an empty list is a real answer and
// replaces it. Taking the api by value keeps it alive during the wait. Exceptions other than
// ApiException pass through.
QCoro::Task<std::optional<std::vector<AccessRequest>>> AccessRequests::_listRequests(std::shared_ptr<ZelvonApi> api) {
    std::optional<std::vector<AccessRequest>> fresh;
    try {
        auto listing = api->accessRequests();
        fresh = co_await listing;
    } catch (const ApiException& refusal) {
        qCDebug(accessRequestsLog, "The request poll was refused: %s", qUtf8Printable(refusal.message()));
    }
    co_return fresh;
}

QCoro::Task<> AccessRequests::refreshRequests(bool notify) {
    if (_state.stage != AppStage::ready || !_state.keyringData || !_state.keyringData->account || !_state.api)
        co_return;
    if (!_wantsRequests())
        co_return;
    auto take = _takeRequests(_listRequests(_state.api), notify);
    co_await take;
}

QCoro::Task<> AccessRequests::_takeRequests(QCoro::Task<std::optional<std::vector<AccessRequest>>> listing,
                                            bool notify) {
    QPointer<AppState> self(&_state);
    std::optional<std::vector<AccessRequest>> answered = co_await listing;
    // The conditions of refreshRequests are tested again, because locking or signing out during
    // the wait must not let an old answer refill the list.
    if (!self || !answered || _state.stage != AppStage::ready || !_state.keyringData || !_state.keyringData->account)
        co_return;
    if (!_wantsRequests())
        co_return;
    std::vector<AccessRequest> fresh = std::move(*answered);

    const TimePoint now = _state.clock().now();
    const std::optional<QString> own = _ownId();
    ItemSave& items = _itemSave;
    for (const AccessRequest& request : fresh) {
        if (!own || request.requesterId != *own)
            continue;
        // An approval without an end stays in force. The end itself is already outside: with
        // expiresAt 12:00:00 and now 12:00:00, the lease is dropped.
        const bool inForce =
            request.status == AccessRequestStatus::approved && (!request.expiresAt || *request.expiresAt > now);
        if (inForce)
            continue;
        const VaultItem* item = _itemQueries.itemById(request.itemId);
        if (!item)
            continue;
        // Owners, admins and named approvers open the item themselves; their own requests never end that.
        if (item->onRequest) {
            // This exemption covers on-request items only. For an item held back by approvalByRule
            // alone, even a manager's lapsed request drops the lease.
            const OrganizationTrust* trust = _trustOfItemVault(item->vaultId);
            if (trust && (requestsIsManagerRole(trust->role()) || requestsListHas(item->approverIds, *own)))
                continue;
        }
        items._dropLease(request.itemId);
    }

    const TimePoint previous = _state._requestsCheckedAt;
    _state._requestsCheckedAt = now;
    // An expiry changes no field of the request, so comparing lists would miss it. The window runs
    // from after the previous check up to now: with checks at 12:00:00 and 12:00:30, an end at
    // 12:00:10 counts once, and not again at the next check.
    const bool expiryPassed = std::any_of(fresh.begin(), fresh.end(), [&](const AccessRequest& request) {
        return request.expiresAt && *request.expiresAt > previous && *request.expiresAt <= now;
    });
    if (!expiryPassed && _sameRequests(_state.requests, fresh))
        co_return;
    _state.requests = std::move(fresh);
    // Without notify the list is still replaced, but observers are not told here.
    if (notify)
        _state.notify();
}

// ---- Queries ----

std::vector<AccessRequest> AccessRequests::myRequests() const {
    std::vector<AccessRequest> mine;
    const std::optional<QString> own = _ownId();
    if (!own)
        return mine;
    for (const AccessRequest& request : _state.requests) {
        if (request.requesterId == *own)
            mine.push_back(request);
    }
    return mine;
}

std::optional<AccessRequest> AccessRequests::myRequestFor(const QString& itemId) const {
    for (const AccessRequest& request : myRequests()) {
        if (request.itemId == itemId)
            return request;
    }
    return std::nullopt;
}

std::vector<AccessRequest> AccessRequests::requestsToDecide() const {
    std::vector<AccessRequest> open;
    const std::optional<QString> own = _ownId();
    const ItemQueries& queries = _itemQueries;
    for (const AccessRequest& request : _state.requests) {
        // A request needing two approvals can stay pending after the user's own; it then leaves
        // this list, though others may still decide it.
        if (request.status != AccessRequestStatus::pending || (own && request.requesterId == *own) ||
            request.approvedByUser(own))
            continue;
        const VaultItem* item = queries.itemById(request.itemId);
        if (item && canApprove(*item))
            open.push_back(request);
    }
    return open;
}

// Only on-request items can be approved here. Managers qualify by their trust role, others by
// being named on the item; without trust for the vault nobody does.
bool AccessRequests::canApprove(const VaultItem& item) const {
    if (!item.onRequest)
        return false;
    const OrganizationTrust* trust = _trustOfItemVault(item.vaultId);
    if (!trust)
        return false;
    if (requestsIsManagerRole(trust->role()))
        return true;
    const std::optional<QString> own = _ownId();
    return own && requestsListHas(item.approverIds, *own);
}

std::vector<QString> AccessRequests::_managersOf(const OrganizationTrust& trust) const {
    std::vector<QString> managers;
    for (const auto& [userId, entry] : trust.roster().members) {
        // The roster may hold entries that do not count as members, so this test comes before the
        // role is read.
        if (!trust.isMember(userId))
            continue;
        if (requestsIsManagerRole(trust.member(userId).role))
            managers.push_back(QString::fromStdString(userId));
    }
    return managers;
}

std::vector<Member> AccessRequests::approverCandidates(const QString& vaultId) const {
    std::vector<Member> candidates;
    const Organization* organization = _itemQueries._orgOfVault(vaultId);
    const auto trusted = organization ? _state.trusts.find(organization->id) : _state.trusts.end();
    if (trusted == _state.trusts.end())
        return candidates;
    const std::vector<QString> managers = _managersOf(trusted->second);
    // An approver opens the item for the requester with the vault's key, so in a group's vault only the group's
    // members can be named: the server refuses anyone else when the item is saved.
    const Group* vaultGroup = nullptr;
    for (const Group& group : organization->groups) {
        if (group.vaultId == vaultId)
            vaultGroup = &group;
    }
    for (const Member& member : organization->members) {
        // Managers are left out because canApprove accepts them without being named.
        if (!trusted->second.isMember(member.id.toStdString()) || requestsListHas(managers, member.id))
            continue;
        if (vaultGroup && !requestsListHas(vaultGroup->memberIds, member.id))
            continue;
        candidates.push_back(member);
    }
    return candidates;
}

std::vector<QString> AccessRequests::approverNames(const VaultItem& item) const {
    std::vector<QString> names;
    const Organization* organization = _itemQueries._orgOfVault(item.vaultId);
    const auto trusted = organization ? _state.trusts.find(organization->id) : _state.trusts.end();
    if (trusted == _state.trusts.end())
        return names;
    std::vector<QString> approvers = _managersOf(trusted->second);
    // A manager who is also a named approver appears twice here, which does no harm: the loop runs
    // over the members and adds each name once. An approver missing from the member list gets no
    // name.
    approvers.insert(approvers.end(), item.approverIds.begin(), item.approverIds.end());
    const std::optional<QString> own = _ownId();
    for (const Member& member : organization->members) {
        if (!requestsListHas(approvers, member.id))
            continue;
        names.push_back(own && member.id == *own ? QStringLiteral("You") : member.name);
    }
    return names;
}

// The name comes from memberIdentity, with its warning, when the item's vault belongs to an
// organization. For an unknown item or a personal vault, the name in the request is returned
// without a warning.
std::pair<QString, std::optional<QString>> AccessRequests::requesterIdentity(const AccessRequest& request) const {
    const auto listed = _state._encrypted.find(request.itemId);
    const std::optional<QString> orgId =
        listed == _state._encrypted.end() ? std::nullopt : _itemQueries._orgIdOfVault(listed->second.vaultId);
    if (!orgId)
        return {request.requesterName, std::nullopt};
    const MemberIdentity identity = _organizations.memberIdentity(*orgId, request.requesterId, request.requesterName);
    return {identity.name, identity.warning};
}

// An answer whose id is not in the list is not added, but observers are notified all the same.
void AccessRequests::_replaceRequest(const AccessRequest& request) {
    std::vector<AccessRequest> next = _state.requests;
    for (AccessRequest& held : next) {
        if (held.id == request.id)
            held = request;
    }
    _state.requests = std::move(next);
    _state.notify();
}

// Requests are compared position by position, so a mere change of order counts as a difference. A
// change confined to a field not compared here does not by itself make a poll replace the list.
bool AccessRequests::_sameRequests(const std::vector<AccessRequest>& a, const std::vector<AccessRequest>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const AccessRequest& x = a[i];
        const AccessRequest& y = b[i];
        if (x.id != y.id || x.itemId != y.itemId || x.status != y.status || x.reason != y.reason ||
            x.requesterName != y.requesterName || x.createdAt != y.createdAt || x.expiresAt != y.expiresAt ||
            x.decidedByName != y.decidedByName || x.approvals != y.approvals ||
            x.approvalsRequired != y.approvalsRequired || x.approvedByMe != y.approvedByMe ||
            x.approvedBy != y.approvedBy)
            return false;
    }
    return true;
}

} // namespace zelvon
