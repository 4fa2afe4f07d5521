// Organizations, members, invitations and groups over HTTPS, with the short-lived caches that let an unchanged
// organization be answered from memory.
#include "core/https/http_zelvon_api.h"

#include <algorithm>
#include <exception>

#include "base/await_all.h"
#include "core/api/wire_decoders.h"
#include "core/records/approval_rules.h"
#include "core/records/json_read.h"

namespace zelvon {

namespace {

// Parts of an organization to fetch again.
const OrgParts& membersPart() {
    static const OrgParts parts = {"members"};
    return parts;
}

const OrgParts& groupsPart() {
    static const OrgParts parts = {"groups"};
    return parts;
}

const OrgParts& membersAndGroups() {
    static const OrgParts parts = {"members", "groups"};
    return parts;
}

// An entry exactly 60 seconds old already counts as stale, for listed organizations and for group
// members alike.
constexpr Microseconds cacheLifetime = std::chrono::seconds(60);

std::string groupMembersPath(const QString& organizationId, const QString& groupId) {
    return orgPath(organizationId, "/groups/" + pathSegment(groupId) + "/members");
}

bool pendingDeletion(const Json& row) {
    return member(row, "pending_deletion") != nullptr;
}

// Awaits one optional request and keeps its first failure for later.
QCoro::Task<Json> settle(std::optional<QCoro::Task<Json>>& task, std::exception_ptr& failure) {
    if (!task)
        co_return Json();
    try {
        co_return co_await *task;
    } catch (...) {
        // Holding the error back lets the caller await its other running requests before it
        // rethrows. When members and trust both fail, the members error is the one kept.
        if (!failure)
            failure = std::current_exception();
    }
    co_return Json();
}

// The user ids of a group's member rows; a row without a user object makes the answer malformed.
std::vector<QString> memberUserIds(const std::vector<std::reference_wrapper<const Json>>& rows,
                                   ApiException (*unexpected)()) {
    std::vector<QString> ids;
    for (const Json& row : rows) {
        const Json& user = memberValue(row, "user");
        if (!user.is_object())
            throw unexpected();
        ids.push_back(readId(memberValue(user, "id")));
    }
    return ids;
}

} // namespace

// ---- Assembly ----

void HttpZelvonApi::_forgetOrganization(const QString& organizationId) {
    _caches.orgDetails.erase(organizationId);
    _caches.orgReloads.erase(organizationId);
    for (const auto& [groupId, orgId] : _caches.groupOrgs)
        if (orgId == organizationId)
            _caches.groupMembers.erase(groupId);
    if (auto entry = _caches.orgListing.find(organizationId); entry != _caches.orgListing.end()) {
        // The listing entry stays, but a zero time makes it older than cacheLifetime, so the next
        // organizations() call loads this organization in full. Clearing the summary alone would
        // not do that, since a missing summary matches any row.
        entry->second.at = TimePoint{};
        entry->second.summary.reset();
    }
}

QCoro::Task<std::vector<OrgDeviceRequest>> HttpZelvonApi::organizationDeviceRequests(QString organizationId) {
    QueryParams query;
    query.emplace_back("awaiting_approval", 1);
    const Json answer = co_await _send("GET", orgPath(organizationId, "/devices"), std::nullopt, std::move(query));
    std::vector<OrgDeviceRequest> result;
    for (const Json& row : readMaps(memberValue(answer, "devices")))
        if (auto request = wire::orgDeviceRequest(row, organizationId))
            result.push_back(std::move(*request));
    co_return result;
}

QCoro::Task<std::vector<OrgDeviceRequest>> HttpZelvonApi::_deviceRequestsOrNone(QString organizationId) {
    try {
        co_return co_await organizationDeviceRequests(organizationId);
    } catch (...) {
        // The clearance list is a convenience of the assembly; without it the organization still loads.
    }
    co_return std::vector<OrgDeviceRequest>{};
}

// Builds one group from its listing row. Managers get the full member list, from groupMembers or
// by a request of its own; others get only what the row says, with at most their own id in
// memberIds. groupsFromCache means the row itself came from memory, in which case its member count
// cannot reveal a change.
QCoro::Task<Group> HttpZelvonApi::_group(QString organizationId, Json row, bool manager, QString me,
                                         bool groupsFromCache) {
    Group group;
    group.id = readId(memberValue(row, "id"));
    _caches.groupOrgs[group.id] = organizationId;
    group.name = wire::text(row, "name");
    if (const Json* vaultId = member(row, "vault_id"))
        group.vaultId = readId(*vaultId);
    else if (auto known = _caches.groupVaults.find(group.id); known != _caches.groupVaults.end())
        group.vaultId = known->second;
    const std::int64_t count = readInt(memberValue(row, "member_count"), -1);
    group.everyone = readFlag(memberValue(row, "is_everyone"));
    group.approvalRules = ApprovalRules::fromJson(memberValue(row, "approval_rules"));
    group.minApprovals = wire::minApprovals(row);

    if (!manager) {
        if (member(row, "membership"))
            group.memberIds.push_back(me);
        group.memberCount = std::max<std::int64_t>(count, 0);
        co_return group;
    }

    const auto cached = _caches.groupMembers.find(group.id);
    bool fetch = cached == _caches.groupMembers.end();
    // A newly read row is checked against the stored entry: a different count or an age of 60
    // seconds forces a request. Stored with 3 members and now 4 means fetch; still 3 after 20
    // seconds means reuse. For a cached row, an existing entry is used whatever its age.
    if (!fetch && !groupsFromCache)
        fetch = cached->second.count != count || _clock.now() - cached->second.at >= cacheLifetime;
    GroupMembersEntry entry;
    if (fetch) {
        const Json answer = co_await _send("GET", groupMembersPath(organizationId, group.id));
        const auto rows = readMaps(memberValue(answer, "members"));
        entry.at = _clock.now();
        // The row's count is stored, not the number of ids received, because the next check
        // compares it with a row's count again.
        entry.count = count;
        entry.ids = memberUserIds(rows, &HttpZelvonApi::_unexpected);
        // memberUserIds has already rejected rows without a user object, so the nested lookup
        // finds one. A missing key_status counts as ungranted, like any value other than
        // "granted".
        for (const Json& memberRow : rows)
            if (memberValue(memberRow, "key_status") != Json("granted"))
                entry.pending.push_back(readId(memberValue(memberValue(memberRow, "user"), "id")));
        _caches.groupMembers[group.id] = entry;
    } else {
        entry = cached->second;
    }
    group.memberIds = entry.ids;
    group.ungrantedMemberIds = entry.pending;
    group.unappliedCount = readInt(memberValue(row, "approval_unapplied"), 0);
    group.memberCount = static_cast<std::int64_t>(entry.ids.size());
    co_return group;
}

// Turns one organization row into a full Organization, fetching the parts named in reload and
// taking the others from orgDetails. The new details are stored only at the end, so a failed
// request leaves the previous ones in place. Updating orgListing is left to the callers.
QCoro::Task<Organization> HttpZelvonApi::_organization(Json row, OrgParts reload) {
    Organization org;
    org.id = readId(memberValue(row, "id"));
    org.name = wire::text(row, "name");
    org.role = wire::role(memberValue(memberValue(row, "membership"), "role"));
    bool cleared = wire::isDeviceCleared(row);
    if (!cleared && org.role == OrgRole::owner && _device) {
        // An owner clears the own device.
        try {
            // If this fails with an ApiException, the device stays uncleared and the organization
            // is returned as waiting; other exceptions still end the load.
            co_await _send("POST", orgPath(org.id, "/devices/" + pathSegment(_device->deviceId) + "/approve"));
            cleared = true;
        } catch (const ApiException&) {
        }
    }
    if (!cleared) {
        // Dropping the details makes the first load after clearance fetch its parts anew, whatever
        // reload names. Only id, name, role and the waiting flag are set in this result.
        _caches.orgDetails.erase(org.id);
        org.awaitingDeviceClearance = true;
        co_return org;
    }

    const bool manager = org.role == OrgRole::owner || org.role == OrgRole::admin;
    const QString me = co_await _me();
    // A copy, not an iterator: the awaits below let other calls erase or replace the map entry in
    // the meantime.
    std::optional<OrgDetails> cached;
    if (auto found = _caches.orgDetails.find(org.id); found != _caches.orgDetails.end())
        cached = found->second;
    // With no cached details every part is wanted, even if reload names only one. This is also why
    // cached can be dereferenced further down: a members or groups part that was not read implies
    // that cached has a value.
    const auto wanted = [&](const char* part) { return !cached || reload.count(part) > 0; };

    std::optional<QCoro::Task<Json>> membersRead, groupsRead, trustRead;
    std::optional<QCoro::Task<std::vector<OrgDeviceRequest>>> devicesRead;
    // A QCoro task starts running when it is created, so these requests overlap; the awaits
    // further down only collect the answers.
    if (wanted("members"))
        membersRead.emplace(_send("GET", orgPath(org.id, "/members")));
    if (wanted("groups"))
        groupsRead.emplace(_send("GET", orgPath(org.id, "/groups")));
    if (wanted("trust"))
        trustRead.emplace(_send("GET", orgPath(org.id, "/trust")));
    if (manager && wanted("devices"))
        devicesRead.emplace(_deviceRequestsOrNone(org.id));

    std::exception_ptr failure;
    const Json membersAnswer = co_await settle(membersRead, failure);
    const Json groupsAnswer = co_await settle(groupsRead, failure);
    const Json trustAnswer = co_await settle(trustRead, failure);
    std::vector<OrgDeviceRequest> devices;
    // Needs no settle, because _deviceRequestsOrNone catches every exception and yields an empty
    // list.
    if (devicesRead)
        devices = co_await *devicesRead;
    if (failure)
        std::rethrow_exception(failure);

    OrgDetails details;
    if (membersRead) {
        const Json& object = _map(membersAnswer);
        for (const Json& memberRow : readMaps(memberValue(object, "members")))
            if (auto one = wire::member(memberRow))
                details.members.push_back(std::move(*one));
        for (const Json& invitation : readMaps(memberValue(object, "pending_invitations")))
            details.pending.push_back(wire::pendingInvitation(invitation));
    } else {
        details.members = cached->members;
        details.pending = cached->pending;
    }
    if (groupsRead) {
        for (const Json& groupRow : readMaps(memberValue(_map(groupsAnswer), "groups")))
            if (!pendingDeletion(groupRow))
                details.groupRows.push_back(groupRow);
    } else {
        details.groupRows = cached->groupRows;
    }
    // Has to run before the group tasks, since _group looks in groupVaults for rows without a
    // vault_id. One unknown group is enough to trigger a single vaults() call.
    const bool vaultUnknown = std::any_of(details.groupRows.begin(), details.groupRows.end(), [&](const Json& g) {
        return !member(g, "vault_id") && !_caches.groupVaults.count(readId(memberValue(g, "id")));
    });
    if (vaultUnknown)
        co_await vaults();

    std::vector<QCoro::Task<Group>> groupTasks;
    for (const Json& groupRow : details.groupRows)
        groupTasks.push_back(_group(org.id, groupRow, manager, me, !groupsRead.has_value()));
    org.groups = co_await awaitAll(std::move(groupTasks));

    if (trustRead)
        details.trust = wire::trust(_map(trustAnswer));
    else if (cached)
        details.trust = cached->trust;
    if (manager)
        details.devices =
            devicesRead ? std::move(devices) : (cached ? cached->devices : std::vector<OrgDeviceRequest>{});
    // _loadOrganization reuses this row for partial reloads, so name and role then date from the
    // last time the row was read.
    details.row = row;
    _caches.orgDetails[org.id] = details;

    org.members = details.members;
    org.pendingInvitations = details.pending;
    org.trust = details.trust;
    org.deviceRequests = details.devices;
    org.hasRecoveryKey = memberValue(row, "recovery_public_key").is_string();
    co_return org;
}

// Refreshes one organization after a change. Its own row is requested only when nothing is cached
// or all parts are asked for; otherwise the stored row serves, so a reload of members alone skips
// that request.
QCoro::Task<Organization> HttpZelvonApi::_loadOrganization(QString organizationId, OrgParts reload) {
    Json row;
    const auto cached = _caches.orgDetails.find(organizationId);
    if (cached == _caches.orgDetails.end() || reload == allOrgParts()) {
        const Json answer = co_await _send("GET", orgPath(organizationId));
        row = _map(memberValue(_map(answer), "organization"));
    } else {
        row = cached->second.row;
    }
    Organization org = co_await _organization(std::move(row), std::move(reload));
    auto entry = _caches.orgListing.find(organizationId);
    // The old time is kept because a partial reload does not renew the other parts: after a change
    // 40 seconds into the lifetime, the entry still expires 20 seconds later.
    const TimePoint at = entry != _caches.orgListing.end() ? entry->second.at : _clock.now();
    // No summary is stored, since the change may have altered the one the server lists; the next
    // listing within the lifetime accepts whatever summary it gets and records it.
    _caches.orgListing[organizationId] = OrgListingEntry{at, org, std::nullopt};
    co_return org;
}

// Answers one listed row from memory when its entry is younger than cacheLifetime and its summary
// is unchanged or unknown; otherwise loads all parts. Invited rows return early without a cache
// entry and are built from the row each time.
QCoro::Task<Organization> HttpZelvonApi::_listedOrganization(Json row, bool fresh) {
    const QString id = readId(memberValue(row, "id"));
    if (wire::isInvitedRow(row)) {
        Organization invited;
        invited.id = id;
        invited.name = wire::text(row, "name");
        invited.role = wire::role(memberValue(memberValue(row, "membership"), "role"));
        invited.invited = true;
        co_return invited;
    }
    const std::string summary = wire::listingSummary(row);
    const auto entry = _caches.orgListing.find(id);
    if (!fresh && entry != _caches.orgListing.end() && (!entry->second.summary || *entry->second.summary == summary) &&
        _clock.now() - entry->second.at < cacheLifetime) {
        // Time and organization are copied out because the entry may be gone after the await
        // below. Writing the same time back means that repeated listings do not stretch the
        // lifetime.
        const TimePoint at = entry->second.at;
        Organization org = entry->second.org;
        if (auto parts = _caches.orgReloads.find(id); parts != _caches.orgReloads.end()) {
            // Parts noted by approveOrganizationDevice are taken out of the map before the await,
            // so a note added while this reload runs remains for the next listing.
            OrgParts reload = std::move(parts->second);
            _caches.orgReloads.erase(parts);
            org = co_await _organization(std::move(row), std::move(reload));
        }
        _caches.orgListing[id] = OrgListingEntry{at, org, summary};
        co_return org;
    }
    _caches.orgReloads.erase(id);
    Organization org = co_await _organization(std::move(row), allOrgParts());
    _caches.orgListing[id] = OrgListingEntry{_clock.now(), org, summary};
    co_return org;
}

// ---- Organizations, members and invitations ----

QCoro::Task<std::vector<Organization>> HttpZelvonApi::organizations(bool fresh) {
    // The list itself is requested on every call; the caches only save the requests per
    // organization. fresh skips the listing entries, yet _group may still reuse a member list
    // younger than 60 seconds whose count is unchanged.
    const Json answer = co_await _send("GET", "/organizations");
    std::vector<Json> rows;
    std::set<QString> kept;
    for (const Json& row : readMaps(memberValue(_map(answer), "organizations"))) {
        if (!memberValue(row, "membership").is_object() || pendingDeletion(row))
            continue;
        rows.push_back(row);
        kept.insert(readId(memberValue(row, "id")));
    }
    std::erase_if(_caches.orgListing, [&](const auto& entry) { return !kept.count(entry.first); });
    std::vector<QCoro::Task<Organization>> tasks;
    for (Json& row : rows)
        tasks.push_back(_listedOrganization(std::move(row), fresh));
    co_return co_await awaitAll(std::move(tasks));
}

QCoro::Task<Organization> HttpZelvonApi::createOrganization(QString name) {
    Json body = Json::object();
    body["name"] = textValue(name);
    const Json answer = co_await _send("POST", "/organizations", std::move(body));
    Json row = _map(memberValue(_map(answer), "organization"));
    row["device_clearance"] = nullptr;
    co_return co_await _organization(std::move(row), allOrgParts());
}

QCoro::Task<> HttpZelvonApi::leaveOrganization(QString organizationId) {
    co_await _send("POST", orgPath(organizationId, "/leave"));
    _forgetOrganization(organizationId);
    _caches.orgListing.erase(organizationId);
}

QCoro::Task<Organization> HttpZelvonApi::inviteMember(QString organizationId, QString email, OrgRole role) {
    Json body = Json::object();
    body["email"] = textValue(email);
    body["role"] = enumName(role);
    body["status"] = "invited";
    co_await _send("POST", orgPath(organizationId, "/members"), std::move(body));
    co_return co_await _loadOrganization(organizationId, membersAndGroups());
}

// Pending invitations arrive in the same answer as the members, so reloading that part is enough
// to show the change.
QCoro::Task<Organization> HttpZelvonApi::withdrawInvitation(QString organizationId, QString invitationId) {
    co_await _send("DELETE", orgPath(organizationId, "/invitations/" + pathSegment(invitationId)));
    co_return co_await _loadOrganization(organizationId, membersPart());
}

QCoro::Task<> HttpZelvonApi::acceptInvitation(QString organizationId, std::optional<QString> inviteProof) {
    Json body = Json::object();
    if (inviteProof)
        body["invite_proof"] = textValue(*inviteProof);
    co_await _send("POST", orgPath(organizationId, "/invitation/accept"), std::move(body));
    _caches.orgListing.erase(organizationId);
}

QCoro::Task<> HttpZelvonApi::declineInvitation(QString organizationId) {
    co_await _send("POST", orgPath(organizationId, "/invitation/decline"));
}

QCoro::Task<MemberRemoval> HttpZelvonApi::removeMember(QString organizationId, QString userId) {
    const Json answer = co_await _send("DELETE", orgPath(organizationId, "/members/" + pathSegment(userId)));
    _map(answer);
    _forgetOrganization(organizationId);
    co_return MemberRemoval{};
}

QCoro::Task<Organization> HttpZelvonApi::updateMemberRole(QString organizationId, QString userId, OrgRole role) {
    Json body = Json::object();
    body["role"] = enumName(role);
    co_await _send("PATCH", orgPath(organizationId, "/members/" + pathSegment(userId)), std::move(body));
    co_return co_await _loadOrganization(organizationId, membersPart());
}

// Unlike a role change, a new status also discards the group member lists and then reads
// everything again. An existing listing entry keeps the zero time set by _forgetOrganization, so
// the next organizations() call loads once more.
QCoro::Task<Organization> HttpZelvonApi::updateMemberStatus(QString organizationId, QString userId, QString status) {
    Json body = Json::object();
    body["status"] = textValue(status);
    co_await _send("PATCH", orgPath(organizationId, "/members/" + pathSegment(userId)), std::move(body));
    _forgetOrganization(organizationId);
    co_return co_await _loadOrganization(organizationId, allOrgParts());
}

QCoro::Task<> HttpZelvonApi::approveOrganizationDevice(QString organizationId, QString deviceId) {
    co_await _send("POST", orgPath(organizationId, "/devices/" + pathSegment(deviceId) + "/approve"));
    // Nothing is fetched now; the next listing served from memory reloads just this part.
    // Approving several devices before that still leads to a single reload, because the parts form
    // a set.
    _caches.orgReloads[organizationId].insert("devices");
}

// ---- Groups ----

QCoro::Task<Organization> HttpZelvonApi::createGroup(QString organizationId, QString name) {
    Json body = Json::object();
    body["name"] = textValue(name);
    const Json answer = co_await _send("POST", orgPath(organizationId, "/groups"), std::move(body));
    const QString groupId = readId(memberValue(_map(memberValue(_map(answer), "group")), "id"));
    Json join = Json::object();
    const QString me = co_await _me();
    join["user_id"] = textValue(me);
    // The creator is added explicitly. An already_member answer means the goal is met and counts
    // as success; any other ApiException, including one without a code, goes to the caller.
    try {
        co_await _send("POST", groupMembersPath(organizationId, groupId), std::move(join));
    } catch (const ApiException& error) {
        if (error.code() != std::optional<std::string>("already_member"))
            throw;
    }
    co_await vaults();
    co_return co_await _loadOrganization(organizationId, groupsPart());
}

// Brings the group to memberIds by additions, then key grants, then removals. Going from A, B to
// B, C posts C, stores the grants and deletes A. A failure in the first two steps ends the call
// before anyone is removed.
QCoro::Task<Organization> HttpZelvonApi::setGroupMembers(QString organizationId, QString groupId,
                                                         std::vector<QString> memberIds,
                                                         std::vector<MemberKey> grants) {
    const std::string path = groupMembersPath(organizationId, groupId);
    const Json answer = co_await _send("GET", path);
    const std::vector<QString> current =
        memberUserIds(readMaps(memberValue(answer, "members")), &HttpZelvonApi::_unexpected);
    for (const QString& id : memberIds) {
        if (std::find(current.begin(), current.end(), id) != current.end())
            continue;
        Json body = Json::object();
        body["user_id"] = textValue(id);
        co_await _send("POST", path, std::move(body));
    }
    if (!grants.empty()) {
        // Taken from the first grant and used for the whole batch, so all grants have to share one
        // key version. It is read in a statement of its own because the next call moves grants
        // away.
        const std::int64_t keyVersion = _vaultKeyVersion(grants.front().wrappedKey);
        co_await _putGroupKeys(groupId, keyVersion, std::move(grants), std::nullopt);
    }
    for (const QString& id : current)
        if (std::find(memberIds.begin(), memberIds.end(), id) == memberIds.end())
            co_await _send("DELETE", path + "/" + pathSegment(id));
    // Swapping one member for another leaves the count as it was, so the count check in _group
    // could keep the old list; erasing the entry forces a request.
    _caches.groupMembers.erase(groupId);
    co_return co_await _loadOrganization(organizationId, groupsPart());
}

// Reads straight from the server and leaves groupMembers alone. Unlike memberUserIds it skips rows
// without a user object, and it keeps only members whose organization status is "active" or
// absent.
QCoro::Task<std::vector<QString>> HttpZelvonApi::groupMemberIds(QString organizationId, QString groupId) {
    const Json answer = co_await _send("GET", groupMembersPath(organizationId, groupId));
    std::vector<QString> ids;
    for (const Json& row : readMaps(memberValue(answer, "members"))) {
        const Json& user = memberValue(row, "user");
        const Json& status = memberValue(row, "organization_status");
        if (user.is_object() && (status.is_null() || status == Json("active")))
            ids.push_back(readId(memberValue(user, "id")));
    }
    co_return ids;
}

QCoro::Task<Group> HttpZelvonApi::updateGroupApproval(QString organizationId, QString groupId,
                                                      std::int64_t minimumApprovals, ApprovalRules rules) {
    Json body = Json::object();
    body["approval_rules"] = rules.toJson();
    body["approval_min_approvals"] = minimumApprovals;
    co_await _send("PATCH", orgPath(organizationId, "/groups/" + pathSegment(groupId)), std::move(body));
    const Organization org = co_await _loadOrganization(organizationId, groupsPart());
    for (const Group& group : org.groups)
        if (group.id == groupId)
            co_return group;
    throw ApiException(QStringLiteral("That group is no longer available."));
}

QCoro::Task<GroupKeyGrants> HttpZelvonApi::groupKeyGrants(QString groupId) {
    const Json answer = co_await _send("GET", "/vault/groups/" + pathSegment(groupId) + "/grants/pending");
    co_return wire::groupKeyGrants(_map(answer));
}

} // namespace zelvon
