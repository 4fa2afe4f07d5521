// Access requests, security alerts, server-side authenticator codes and SSH certificates over HTTPS.
#include "core/https/http_zelvon_api.h"

#include <set>

#include "core/api/wire_decoders.h"
#include "core/records/json_read.h"
#include "core/records/time_format.h"

namespace zelvon {

namespace {

// The login item an authenticator belongs to travels as a JSON integer.
Json linkedItemNumber(const QString& id) {
    const std::optional<std::int64_t> number = parseDecimalInt(id.toStdString());
    // Raised while the request body is being built, so a bad id is never sent: "42" becomes the
    // number 42, "abc" ends the call with invalid_argument.
    if (!number)
        throw ApiException(QStringLiteral("The linked item id is not a number."),
                           ApiFailure{.code = std::string("invalid_argument")});
    return *number;
}

// rest is appended exactly as given, so it has to start with a slash and already be fit for a URL;
// only the item id goes through pathSegment.
std::string itemPath(const QString& itemId, const char* rest = "") {
    return "/vault/items/" + pathSegment(itemId) + rest;
}

std::string orgVaultPath(const QString& organizationId, const char* rest) {
    return "/vault/organizations/" + pathSegment(organizationId) + rest;
}

} // namespace

// ---- Access requests ----

QCoro::Task<std::vector<AccessRequest>> HttpZelvonApi::accessRequests() {
    const Json answer = co_await _send("GET", "/vault/access-requests");
    std::vector<AccessRequest> result;
    for (const Json& row : readMaps(memberValue(_map(answer), "requests")))
        result.push_back(wire::accessRequest(row));
    co_return result;
}

QCoro::Task<AccessRequest> HttpZelvonApi::requestAccess(QString itemId, QString reason) {
    Json body = Json::object();
    body["reason"] = textValue(reason);
    const Json answer = co_await _send("POST", itemPath(itemId, "/access-requests"), std::move(body));
    co_return wire::accessRequest(_map(memberValue(_map(answer), "request")));
}

// The sealed key is passed on as received, so sealing it is up to the caller. The expiry travels
// as UTC text made from the absolute time point.
QCoro::Task<AccessRequest> HttpZelvonApi::approveRequest(QString requestId, TimePoint expiresAt,
                                                         QString sealedItemKey) {
    Json body = Json::object();
    body["sealed_item_key"] = textValue(sealedItemKey);
    body["expires_at"] = formatIsoUtc(expiresAt);
    const Json answer =
        co_await _send("POST", "/vault/access-requests/" + pathSegment(requestId) + "/approve", std::move(body));
    co_return wire::accessRequest(_map(memberValue(_map(answer), "request")));
}

QCoro::Task<AccessRequest> HttpZelvonApi::denyRequest(QString requestId) {
    const Json answer = co_await _send("POST", "/vault/access-requests/" + pathSegment(requestId) + "/deny");
    co_return wire::accessRequest(_map(memberValue(_map(answer), "request")));
}

// ---- Alerts ----

QCoro::Task<std::vector<SecurityAlert>> HttpZelvonApi::securityAlerts(bool includeOrganizations) {
    // Personal alerts are required: an error here fails the whole call. Coming first, they also
    // decide which row survives when both lists carry the same alert.
    std::vector<Json> rows = co_await _pages("/vault/personal/alerts");
    if (includeOrganizations) {
        // Collected apart from rows, so a refusal with status 403 leaves the personal alerts as
        // they were. An error with any other status is rethrown, and no partial result is
        // returned.
        std::vector<Json> organizationRows;
        bool refused = false;
        try {
            organizationRows = co_await _pages("/vault/alerts");
        } catch (const ApiException& error) {
            // Without the right to read the organizations' alerts the personal ones are still answered.
            if (error.status() != 403)
                throw;
            refused = true;
        }
        if (!refused)
            rows.insert(rows.end(), organizationRows.begin(), organizationRows.end());
    }
    std::vector<SecurityAlert> result;
    std::set<QString> seen;
    for (const Json& row : rows) {
        // The first row with a given id wins. Personal alerts 1 and 2 followed by organization
        // alerts 2 and 3 give 1, 2, 3.
        if (!seen.insert(readId(memberValue(row, "id"))).second)
            continue;
        result.push_back(wire::securityAlert(row));
    }
    co_return result;
}

QCoro::Task<> HttpZelvonApi::resolveAlert(QString alertId, bool rotated) {
    Json body = Json::object();
    // There are just two outcomes to report: false means dismissed, so this call does not suit an
    // alert that is to stay open.
    body["status"] = rotated ? "rotated" : "dismissed";
    co_await _send("POST", "/vault/alerts/" + pathSegment(alertId) + "/resolve", std::move(body));
}

// ---- Authenticator codes ----

QCoro::Task<TotpInfo> HttpZelvonApi::enrolTotp(QString itemId, QString escrowEnvelope, QString escrowKeyId,
                                               QString linkedItemId) {
    // The escrow envelope goes out as received, together with its key id; no sealing happens here.
    // A linked id that is not a number ends the call before anything is sent.
    Json body = Json::object();
    body["escrow_key_id"] = textValue(escrowKeyId);
    body["escrow_envelope"] = textValue(escrowEnvelope);
    body["linked_item_id"] = linkedItemNumber(linkedItemId);
    const Json answer = co_await _send("POST", itemPath(itemId, "/totp/enrol"), std::move(body));
    co_return TotpInfo::fromJson(_map(memberValue(_map(answer), "totp")));
}

QCoro::Task<TotpInfo> HttpZelvonApi::verifyTotp(QString itemId, QString code) {
    Json body = Json::object();
    body["code"] = textValue(code);
    const Json answer = co_await _send("POST", itemPath(itemId, "/totp/verify"), std::move(body));
    co_return TotpInfo::fromJson(_map(memberValue(_map(answer), "totp")));
}

// Sends only the link, so no escrow data is needed; the same number check as in enrolTotp applies
// before the request.
QCoro::Task<TotpInfo> HttpZelvonApi::linkTotp(QString itemId, QString linkedItemId) {
    Json body = Json::object();
    body["linked_item_id"] = linkedItemNumber(linkedItemId);
    const Json answer = co_await _send("PUT", itemPath(itemId, "/totp"), std::move(body));
    co_return TotpInfo::fromJson(_map(memberValue(_map(answer), "totp")));
}

QCoro::Task<TotpCode> HttpZelvonApi::totpCode(QString itemId) {
    const Json answer = co_await _send("POST", itemPath(itemId, "/totp/code"));
    // The clock is read after the answer has arrived, so the time handed to the decoder already
    // includes the wait for the server.
    co_return wire::totpCode(_map(memberValue(_map(answer), "totp_code")), _clock.now());
}

QCoro::Task<> HttpZelvonApi::reportTotpViews(QString itemId, std::vector<TotpViewReport> views) {
    // Starts as an array so that an empty list of views is sent as [] and not as null. The reports
    // keep the order of views.
    Json reports = Json::array();
    for (const TotpViewReport& view : views) {
        Json entry = Json::object();
        entry["step"] = view.step;
        entry["via"] = textValue(view.via);
        reports.push_back(std::move(entry));
    }
    Json body = Json::object();
    body["reports"] = std::move(reports);
    co_await _send("POST", itemPath(itemId, "/totp/views"), std::move(body));
}

QCoro::Task<TotpEscrowKeyInfo> HttpZelvonApi::totpEscrowKey(QString organizationId) {
    const Json answer = co_await _send("GET", orgVaultPath(organizationId, "/totp-escrow-key"));
    co_return wire::totpEscrowKey(_map(memberValue(_map(answer), "totp_escrow_key")));
}

// The statement has its own path below the escrow key, but the answer is again read as a whole key
// record, so it decodes just as in totpEscrowKey.
QCoro::Task<TotpEscrowKeyInfo> HttpZelvonApi::putTotpEscrowStatement(QString organizationId, QString statement) {
    Json body = Json::object();
    body["statement"] = textValue(statement);
    const Json answer =
        co_await _send("PUT", orgVaultPath(organizationId, "/totp-escrow-key/statement"), std::move(body));
    co_return wire::totpEscrowKey(_map(memberValue(_map(answer), "totp_escrow_key")));
}

// ---- SSH certificates ----

QCoro::Task<SshAuthority> HttpZelvonApi::sshAuthority(QString organizationId) {
    const Json answer = co_await _send("GET", orgVaultPath(organizationId, "/ssh-ca"));
    co_return wire::sshAuthority(_map(memberValue(_map(answer), "ssh_ca")));
}

QCoro::Task<SshCertificate> HttpZelvonApi::sshCertificate(QString itemId, QString publicKeyLine) {
    Json body = Json::object();
    body["public_key"] = textValue(publicKeyLine);
    const Json answer = co_await _send("POST", itemPath(itemId, "/ssh-certificate"), std::move(body));
    co_return wire::sshCertificate(_map(memberValue(_map(answer), "ssh_certificate")));
}

QCoro::Task<> HttpZelvonApi::setSshCertificateConnection(QString itemId, std::optional<QString> host, std::int64_t port,
                                                         std::optional<QString> username) {
    // Without a host this stays null, and the request carries an explicit null ssh_connection
    // instead of leaving the field out; port and username are then ignored.
    Json connection;
    if (host) {
        connection = Json::object();
        connection["host"] = textValue(*host);
        connection["port"] = port;
        // An absent username is sent as null, so the key is present either way: a host with port
        // 22 and no username gives "port": 22 and "username": null.
        connection["username"] = username ? textValue(*username) : Json();
        connection["auth_mode"] = "certificate";
    }
    Json body = Json::object();
    body["ssh_connection"] = std::move(connection);
    co_await _send("PUT", itemPath(itemId), std::move(body));
}

} // namespace zelvon
