// Organization trust material, organization recovery and key-maintenance tasks over HTTPS.
#include "core/https/http_zelvon_api.h"

#include <algorithm>

#include "core/api/wire_decoders.h"
#include "core/records/json_read.h"

namespace zelvon {

namespace {

// Held in a static, so the reference stays valid while _loadOrganization waits for the network.
const OrgParts& trustPart() {
    static const OrgParts parts = {"trust"};
    return parts;
}

// putRecoveryCopies sends at most this many copies in one request: 1,200 copies go out as 500, 500
// and 200.
constexpr std::size_t recoveryCopyBatchSize = 500;
constexpr qsizetype maxTaskErrorLength = 480;

// Builds an object keyed by the first text of each pair. A key that appears twice keeps its last
// value, and no pairs give an empty object, not null.
Json textMap(const TextPairs& pairs) {
    Json object = Json::object();
    for (const auto& [key, value] : pairs)
        object[key.toStdString()] = textValue(value);
    return object;
}

// The session id is escaped, so "a/b" becomes "a%2Fb", and an empty id, "." or ".." throws
// ApiException before anything is sent. `rest` is appended as it stands, so a caller must escape
// variable text in it, as actOnRecoverySession does with its action.
std::string sessionPath(const QString& organizationId, const QString& sessionId, const std::string& rest = {}) {
    return orgPath(organizationId, "/recovery/sessions/" + pathSegment(sessionId) + rest);
}

std::string taskPath(const QString& organizationId, const QString& taskId, const char* rest) {
    return orgPath(organizationId, "/maintenance-tasks/" + pathSegment(taskId) + rest);
}

} // namespace

// Claim, checkpoint, complete and fail all read the task row under "task", so they share this
// decoding; maintenanceTasks reads its rows straight from a list.
MaintenanceTask HttpZelvonApi::_taskOf(const Json& answer) {
    return MaintenanceTask::fromJson(_map(memberValue(_map(answer), "task")));
}

// ---- Trust and pins ----

QCoro::Task<Organization> HttpZelvonApi::putOrganizationTrust(QString organizationId, QString roster,
                                                              TrustUpload upload) {
    // The upload takes one of three routes. A rotation is tested first, so an upload with both a
    // rotation and an identity goes to /rotations; an identity alone goes to /initialize; with
    // neither, the roster goes to /rosters, followed by the identity wraps if there are some.
    const std::string base = orgPath(organizationId, "/trust");
    const Json identityKey = upload.identity ? memberValue(*upload.identity, "public_key") : Json();
    if (upload.rotation) {
        Json body = Json::object();
        body["identity_public_key"] = identityKey;
        body["rotation"] = textValue(*upload.rotation);
        body["wraps"] = textMap(upload.identityWraps);
        body["roster"] = textValue(roster);
        body["certificates"] = textMap(upload.certificates);
        co_await _send("POST", base + "/rotations", std::move(body));
    } else if (upload.identity) {
        Json body = Json::object();
        body["identity_public_key"] = identityKey;
        // This route takes one wrap, not a map: the value of the first pair is sent and its key is
        // dropped. With no pairs the field is null, and the check keeps front() off an empty list.
        body["identity_wrap"] = upload.identityWraps.empty() ? Json() : textValue(upload.identityWraps.front().second);
        body["roster"] = textValue(roster);
        body["certificates"] = textMap(upload.certificates);
        co_await _send("POST", base + "/initialize", std::move(body));
    } else {
        Json body = Json::object();
        body["roster"] = textValue(roster);
        // Left out when there are none, whereas the two routes above send an empty object.
        if (!upload.certificates.empty())
            body["certificates"] = textMap(upload.certificates);
        co_await _send("POST", base + "/rosters", std::move(body));
        // A second request, made only after the roster call has returned. If it throws, the roster
        // has already been sent and the reload below is not reached.
        if (!upload.identityWraps.empty()) {
            Json wraps = Json::object();
            wraps["wraps"] = textMap(upload.identityWraps);
            co_await _send("POST", base + "/identity-wraps", std::move(wraps));
        }
    }
    co_return co_await _loadOrganization(organizationId, trustPart());
}

QCoro::Task<> HttpZelvonApi::putOrganizationPin(QString organizationId, QString pin) {
    Json body = Json::object();
    body["pin"] = textValue(pin);
    co_await _send("PUT", orgPath(organizationId, "/trust/pin"), std::move(body));
}

// ---- Recovery ----

QCoro::Task<RecoveryStatus> HttpZelvonApi::recoveryStatus(QString organizationId) {
    const Json answer = co_await _send("GET", orgPath(organizationId, "/recovery"));
    const Json recovery = _map(memberValue(_map(answer), "recovery"));
    // Stays null while recovery is not configured, which saves the second request; the decoder
    // then gets the null in place of coverage.
    Json coverage;
    if (readFlag(memberValue(recovery, "configured"))) {
        const Json coverageAnswer = co_await _send("GET", orgPath(organizationId, "/recovery/coverage"));
        coverage = memberValue(coverageAnswer, "coverage");
    }
    co_return wire::recoveryStatus(recovery, coverage);
}

QCoro::Task<> HttpZelvonApi::putRecoverySplit(QString organizationId, QString recoveryPublicKey, TextPairs shares,
                                              std::int64_t threshold) {
    Json body = Json::object();
    body["shares"] = textMap(shares);
    body["recovery_public_key"] = textValue(recoveryPublicKey);
    body["threshold"] = threshold;
    co_await _send("PUT", orgPath(organizationId, "/recovery/split"), std::move(body));
    // Dropped only after the send has returned, so a send that throws leaves the listing entry as
    // it was.
    _caches.orgListing.erase(organizationId);
}

QCoro::Task<> HttpZelvonApi::putRecoveryCopies(QString organizationId, std::vector<RecoveryVaultCopy> copies) {
    // Each batch is a request of its own. If one throws, the batches before it have been sent and
    // the rest are not; an empty list sends nothing.
    for (std::size_t start = 0; start < copies.size(); start += recoveryCopyBatchSize) {
        const std::size_t end = std::min(copies.size(), start + recoveryCopyBatchSize);
        Json batch = Json::array();
        for (std::size_t i = start; i < end; ++i) {
            Json entry = Json::object();
            entry["vault_id"] = _id(copies[i].vaultId);
            entry["key_version"] = copies[i].keyVersion;
            entry["wrapped_key"] = textValue(copies[i].wrappedKey);
            batch.push_back(std::move(entry));
        }
        Json body = Json::object();
        body["copies"] = std::move(batch);
        co_await _send("POST", orgPath(organizationId, "/recovery/vault-keys"), std::move(body));
    }
}

QCoro::Task<> HttpZelvonApi::putGroupRecoveryCopy(QString groupId, std::int64_t keyVersion, QString wrappedKey) {
    Json body = Json::object();
    body["wrapped_key"] = textValue(wrappedKey);
    body["key_version"] = keyVersion;
    co_await _send("PUT", "/vault/groups/" + pathSegment(groupId) + "/recovery-key", std::move(body));
    // The mark needs the group's organization, so a group whose organization has not been learnt
    // is passed over. The parts are a set, so repeated calls leave a single "groups" entry.
    if (auto org = _caches.groupOrgs.find(groupId); org != _caches.groupOrgs.end())
        _caches.orgReloads[org->second].insert("groups");
}

QCoro::Task<std::vector<RecoverySession>> HttpZelvonApi::recoverySessions(QString organizationId) {
    const Json answer = co_await _send("GET", orgPath(organizationId, "/recovery/sessions"));
    std::vector<RecoverySession> result;
    for (const Json& row : readMaps(memberValue(_map(answer), "sessions")))
        result.push_back(wire::recoverySession(row, organizationId));
    co_return result;
}

QCoro::Task<RecoverySession> HttpZelvonApi::openRecoverySession(QString organizationId, QString reason,
                                                                std::optional<QString> groupId,
                                                                std::optional<QString> userId) {
    Json body = Json::object();
    body["reason"] = textValue(reason);
    // Each target goes in only when it was given, so an absent one is a missing field and not a
    // null.
    if (userId)
        body["target_user_id"] = textValue(*userId);
    if (groupId)
        body["target_group_id"] = _id(*groupId);
    const Json answer = co_await _send("POST", orgPath(organizationId, "/recovery/sessions"), std::move(body));
    co_return wire::recoverySession(_map(memberValue(_map(answer), "session")), organizationId);
}

QCoro::Task<RecoverySession> HttpZelvonApi::actOnRecoverySession(QString organizationId, QString sessionId,
                                                                 QString action) {
    // Closing drops the listing entry before the request goes out, so it is gone even if the
    // request throws after the server has acted.
    if (action == QStringLiteral("close"))
        _caches.orgListing.erase(organizationId);
    const Json answer = co_await _send("POST", sessionPath(organizationId, sessionId, "/" + pathSegment(action)));
    co_return wire::recoverySession(_map(memberValue(_map(answer), "session")), organizationId);
}

QCoro::Task<QString> HttpZelvonApi::recoveryShare(QString organizationId, QString sessionId) {
    const Json answer = co_await _send("POST", sessionPath(organizationId, sessionId, "/share"));
    co_return wire::text(_map(memberValue(_map(answer), "share")), "encrypted_share");
}

QCoro::Task<std::vector<RecoveryVaultCopy>> HttpZelvonApi::recoverySessionKeys(QString organizationId,
                                                                               QString sessionId) {
    const Json answer = co_await _send("POST", sessionPath(organizationId, sessionId, "/vault-keys"));
    std::vector<RecoveryVaultCopy> result;
    for (const Json& row : readMaps(memberValue(_map(answer), "keys")))
        result.push_back(wire::recoveryVaultCopy(row));
    co_return result;
}

QCoro::Task<> HttpZelvonApi::putRecoveredKeys(QString organizationId, QString sessionId,
                                              std::vector<RecoveredKey> keys) {
    Json list = Json::array();
    // Each key becomes an entry with a grants list of exactly one member. Keys for the same vault
    // are not merged: two members of one vault give two entries with the same vault_id.
    for (const RecoveredKey& key : keys) {
        Json grant = Json::object();
        grant["user_id"] = textValue(key.userId);
        grant["wrapped_group_key"] = textValue(key.wrappedGroupKey);
        Json entry = Json::object();
        entry["vault_id"] = _id(key.vaultId);
        entry["key_version"] = key.keyVersion;
        entry["grants"] = Json::array({std::move(grant)});
        list.push_back(std::move(entry));
    }
    Json body = Json::object();
    body["keys"] = std::move(list);
    // The whole list goes in one request, unlike putRecoveryCopies, and is sent even when it is
    // empty.
    co_await _send("POST", sessionPath(organizationId, sessionId, "/unwrapped-keys"), std::move(body));
}

// ---- Maintenance tasks ----

QCoro::Task<MaintenanceListing> HttpZelvonApi::maintenanceTasks(QString organizationId) {
    const Json answer = co_await _send("GET", orgPath(organizationId, "/maintenance-tasks"));
    MaintenanceListing listing;
    for (const Json& row : readMaps(memberValue(_map(answer), "tasks")))
        listing.tasks.push_back(MaintenanceTask::fromJson(row));
    co_return listing;
}

QCoro::Task<MaintenanceTask> HttpZelvonApi::claimMaintenanceTask(QString organizationId, QString taskId) {
    const Json answer = co_await _send("POST", taskPath(organizationId, taskId, "/claim"));
    co_return _taskOf(answer);
}

QCoro::Task<MaintenanceTask> HttpZelvonApi::checkpointMaintenanceTask(QString organizationId, QString taskId,
                                                                      std::optional<QString> checkpoint) {
    Json body = Json::object();
    // The field is always present: an absent checkpoint is sent as an explicit null rather than
    // left out.
    body["checkpoint"] = checkpoint ? textValue(*checkpoint) : Json();
    const Json answer = co_await _send("PUT", taskPath(organizationId, taskId, "/checkpoint"), std::move(body));
    co_return _taskOf(answer);
}

QCoro::Task<MaintenanceTask> HttpZelvonApi::completeMaintenanceTask(QString organizationId, QString taskId,
                                                                    std::vector<QString> awaitingGrant) {
    // Without waiting ids the request has no body at all, which differs from a body with an empty
    // list.
    std::optional<Json> body;
    if (!awaitingGrant.empty()) {
        Json ids = Json::array();
        for (const QString& id : awaitingGrant)
            ids.push_back(textValue(id));
        body = Json::object();
        (*body)["awaiting_grant"] = std::move(ids);
    }
    const Json answer = co_await _send("POST", taskPath(organizationId, taskId, "/complete"), std::move(body));
    // The organization is forgotten only after the request has returned and its answer is decoded,
    // so a request that throws leaves the cached state alone.
    MaintenanceTask task = _taskOf(answer);
    _forgetOrganization(organizationId);
    co_return task;
}

QCoro::Task<MaintenanceTask> HttpZelvonApi::failMaintenanceTask(QString organizationId, QString taskId, QString error) {
    Json body = Json::object();
    // Cut to its first 480 code units, without leaving half of a surrogate pair at the end.
    QString text = error.left(maxTaskErrorLength);
    // The length test comes first, so back() is never called on an empty text. If units 480 and
    // 481 of a longer error form a pair, the cut leaves the first half and chop takes it away: 479
    // units are sent. A lone half has no valid UTF-8 form.
    if (text.size() == maxTaskErrorLength && text.back().isHighSurrogate())
        text.chop(1);
    body["error"] = textValue(text);
    const Json answer = co_await _send("POST", taskPath(organizationId, taskId, "/fail"), std::move(body));
    co_return _taskOf(answer);
}

} // namespace zelvon
