// Every operation of the HTTPS client against the loopback server: the method, the path with its query and the
// JSON body (key order included) that travel inside the sealed channel.
#include <functional>
#include <map>

#include "core/records/time_format.h"
#include "crypto/envelope.h"
#include "http_ops_fixture.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;
using test::SeenRequest;

// An answer that holds every object an operation reads, so that each operation completes.
Json universalAnswer() {
    // Each operation picks the key it needs and ignores the rest, so one object can serve nearly
    // the whole table. Some values also keep the request lists short: recovery is not configured,
    // so no coverage is asked for, and an admin with a pending clearance gets no parts read when
    // an organization is loaded again, which leaves a single GET /organizations/o1. The object
    // holds no list of vaults; a case that needs one brings its own answer.
    return Json::parse(R"({
        "user": {"id": "u1", "name": "Ann"}, "token": "T", "device": {"id": "d1", "status": "approved"},
        "item": {"id": 5, "vault_id": 7}, "release": {}, "request": {"id": "r1"}, "totp": {},
        "totp_code": {"code": "1"}, "totp_escrow_key": {"key_id": "K"}, "ssh_ca": {}, "ssh_certificate": {},
        "session": {"id": "s1"}, "task": {"id": "t1"}, "share": {"encrypted_share": "sh"},
        "recovery": {"configured": false}, "group": {"id": "g1"},
        "organization": {"id": "o1", "name": "Org", "membership": {"role": "admin", "status": "active"},
                         "device_clearance": {"status": "pending"}},
        "secret": "S", "otpauth_uri": "otpauth://totp/x", "two_factor": {"enabled": true}})");
}

// Seals real metadata, because the client takes the key version out of the envelope: updateItem is
// not told it, yet has to send it as key_version. A plain placeholder text would carry no version
// to read.
std::string tableMetadataEnvelope(std::int64_t keyVersion) {
    const Bytes key(32, 7);
    const Bytes plaintext = {1, 2, 3};
    return aeadSeal(EnvelopeContext{{"vault", std::string("v1")}}, key, "v1", plaintext, purposes::itemMetadata,
                    {.keyVersion = keyVersion});
}

// Runs one operation to its end; its result is not needed, a refusal is raised.
using Call = std::function<void(HttpZelvonApi&)>;

// The template lets operations with different result types all fit Call, which returns nothing. It
// blocks until the task is done, inside the expression that made the task, so temporary arguments
// such as the strings in the table are still alive while the operation runs. An ApiException
// passes through to the loop that runs the cases.
template <typename T> void finish(QCoro::Task<T>&& task) {
    test::runTask(std::move(task));
}

// One row of the table. It is filled by position, so the order of the fields is part of its use: a
// case that sets a late field has to write out the ones before it, as updateGroupApproval does to
// reach mayFail. The first four values are given in each case; the rest fall back to their
// defaults.
struct OpCase {
    const char* name;
    Call call;
    std::vector<std::string> lines;
    // The body of the request at bodyAt; null for a request without a body.
    Json body;
    // Counts from zero in order of arrival. It is 1 where the operation looks something up before
    // it writes, as putVaultKeys and setGroupMembers do, and it is not used together with
    // anyOrder.
    std::size_t bodyAt = 0;
    // The requests may arrive in any order (parts read concurrently).
    bool anyOrder = false;
    // Answers by request line, beside the universal one.
    std::map<std::string, Json> answers = {};
    // The operation may fail after its requests (only the requests are checked).
    bool mayFail = false;
};

// Line breaks inside the raw strings of the table don't matter, since parsing skips white space
// between tokens and the comparison is made on the dumped form. A malformed text throws while the
// table is being built, before the first case has run.
Json j(const char* text) {
    return Json::parse(text);
}

class OperationTable : public test::OpsServer {};

// Builds the whole table first and then runs its cases one after the other, each with a new
// client. A new operation needs just one more entry here; the loop at the end knows nothing about
// single operations, apart from what the fields of OpCase tell it.
TEST_F(OperationTable, EveryOperationSendsItsRequest) {
    // Sealed once and used both in the calls and in the expected bodies, so the two sides hold the
    // same text.
    const std::string env3 = tableMetadataEnvelope(3);
    // Longer than the limit of 480, so that failMaintenanceTask has something to cut.
    const std::string longError(600, 'e');
    // The bodies that contain a computed text are put together here, as a literal could not hold
    // it. The keys must be assigned in the order in which the client writes them, because the
    // dumps are compared as text.
    Json updateBody = Json::object();
    // The two versions differ so that they cannot be mixed up: 3 comes out of the envelope, 2 is
    // the item key version passed to updateItem.
    updateBody["key_version"] = 3;
    updateBody["item_key_version"] = 2;
    updateBody["encrypted_metadata"] = env3;
    updateBody["encrypted_payload"] = "P";
    updateBody["wrapped_item_key"] = "WK";
    // A change of the metadata alone goes to the same path as the full update, but sends neither
    // payload nor item key. Those keys have to be absent, not null.
    Json metadataBody = Json::object();
    metadataBody["key_version"] = 3;
    metadataBody["encrypted_metadata"] = env3;
    Json failBody = Json::object();
    // Of the 600 letters, the first 480 are sent.
    failBody["error"] = std::string(480, 'e');
    // The client's calls take Qt strings. The calls that use this one capture it by value, so they
    // hold it themselves.
    const QString env3Text = QString::fromStdString(env3);

    // In the body column, Json() means that the request has no body, while Json::object() means
    // that an empty object is sent; acceptInvitation is a case of the latter. Ids made of digits,
    // such as "42" or "12", become JSON numbers in several bodies, and other ids stay text. The
    // request lines are exact, including the page and limit values and the escaping in the query.
    const std::vector<OpCase> cases = {
        // ---- Sign-in and account ----
        {"signUp",
         [](HttpZelvonApi& a) { finish(a.signUp(u"a@b"_s, u"Ann"_s, u"pw"_s)); },
         {"POST /auth/sign-up"},
         j(R"({"name":"Ann","email":"a@b","password":"pw"})")},
        {"resendVerification",
         [](HttpZelvonApi& a) { finish(a.resendVerification(u"a@b"_s)); },
         {"POST /auth/email/verification"},
         j(R"({"email":"a@b"})")},
        {"login",
         [](HttpZelvonApi& a) {
             // The code is trimmed at its ends, but its inner space stays: " 12 34 " is sent as
             // "12 34". The four device values go into a nested object, last in the body.
             finish(a.login(DeviceRegistration{u"Linux PC"_s, u"linux"_s, u"E"_s, u"S"_s}, u"a@b"_s, u"pw"_s,
                            QStringLiteral(" 12 34 ")));
         },
         {"POST /auth/sign-in"},
         j(R"({"email":"a@b","password":"pw","two_factor_code":"12 34","device":{"name":"Linux PC",
              "platform":"linux","public_encryption_key":"E","public_signing_key":"S"}})")},
        {"logout", [](HttpZelvonApi& a) { finish(a.logout()); }, {"DELETE /auth/session"}, Json()},
        {"createAccountKeys",
         [](HttpZelvonApi& a) {
             // Of the two public keys, the encryption key alone is sent, as account_public_key.
             // The signing key and the device id d1 appear nowhere in the body, and the statement,
             // an early argument, is its last key.
             finish(a.createAccountKeys(Json{{"encryptionPublicKey", "EP"}, {"signingPublicKey", "SP"}}, u"ST"_s,
                                        u"d1"_s, u"DW"_s, u"MW"_s, u"RW"_s));
         },
         {"POST /account/setup"},
         j(R"({"account_public_key":"EP","device_wrapped_key":"DW","master_password_wrapped_key":"MW",
              "recovery_code_wrapped_key":"RW","account_key_statement":"ST"})")},
        {"accountKeyCopies", [](HttpZelvonApi& a) { finish(a.accountKeyCopies()); }, {"GET /account/keys"}, Json()},
        {"accountKeyCopy", [](HttpZelvonApi& a) { finish(a.accountKeyCopy(u"d1"_s)); }, {"GET /account/keys"}, Json()},
        {"storeDeviceCopy",
         [](HttpZelvonApi& a) { finish(a.storeDeviceCopy(u"W"_s)); },
         {"PUT /account/keys/device"},
         j(R"({"wrapped_key":"W"})")},
        {"replaceMasterPasswordCopy",
         [](HttpZelvonApi& a) { finish(a.replaceMasterPasswordCopy(u"W"_s)); },
         {"PUT /account/keys/master-password"},
         j(R"({"wrapped_key":"W"})")},
        {"replaceRecoveryCodeCopy",
         [](HttpZelvonApi& a) { finish(a.replaceRecoveryCodeCopy(u"W"_s)); },
         {"PUT /account/keys/recovery-code"},
         j(R"({"wrapped_key":"W"})")},
        {"sendAccountKeyProof",
         [](HttpZelvonApi& a) { finish(a.sendAccountKeyProof(u"P"_s)); },
         {"PUT /account/keys/proof"},
         j(R"({"proof":"P"})")},
        {"accountKeyProofState",
         [](HttpZelvonApi& a) { finish(a.accountKeyProofState()); },
         {"GET /auth/session"},
         Json()},
        {"publishAccountStatement",
         [](HttpZelvonApi& a) { finish(a.publishAccountStatement(u"ST"_s)); },
         {"PUT /account/key-statement"},
         j(R"({"account_key_statement":"ST"})")},
        {"ownAccountStatement",
         [](HttpZelvonApi& a) { finish(a.ownAccountStatement()); },
         {"GET /account/public-keys"},
         Json()},
        // ---- Devices ----
        {"devices", [](HttpZelvonApi& a) { finish(a.devices()); }, {"GET /devices"}, Json()},
        {"device", [](HttpZelvonApi& a) { finish(a.device(u"d1"_s)); }, {"GET /auth/session"}, Json()},
        {"approveDevice",
         [](HttpZelvonApi& a) { finish(a.approveDevice(u"d2"_s, u"W"_s)); },
         {"POST /devices/d2/approve"},
         j(R"({"wrapped_account_key":"W"})")},
        {"revokeDevice", [](HttpZelvonApi& a) { finish(a.revokeDevice(u"d2"_s)); }, {"DELETE /devices/d2"}, Json()},
        // ---- Two-factor sign-in and e-mail ----
        {"twoFactorStatus", [](HttpZelvonApi& a) { finish(a.twoFactorStatus()); }, {"GET /account/two-factor"}, Json()},
        {"startTwoFactor",
         [](HttpZelvonApi& a) { finish(a.startTwoFactor(u"pw"_s)); },
         {"POST /account/two-factor"},
         j(R"({"password":"pw"})")},
        {"confirmTwoFactor",
         [](HttpZelvonApi& a) { finish(a.confirmTwoFactor(u" 123456 "_s)); },
         {"POST /account/two-factor/confirm"},
         j(R"({"code":"123456"})")},
        {"disableTwoFactor",
         [](HttpZelvonApi& a) { finish(a.disableTwoFactor(u"pw"_s, QStringLiteral("   "))); },
         {"DELETE /account/two-factor"},
         j(R"({"password":"pw"})")},
        {"renewTwoFactorRecoveryCodes",
         [](HttpZelvonApi& a) { finish(a.renewTwoFactorRecoveryCodes(u"pw"_s, u" 1 2 "_s)); },
         {"POST /account/two-factor/recovery-codes"},
         j(R"({"password":"pw","code":"1 2"})")},
        {"accountEmail", [](HttpZelvonApi& a) { finish(a.accountEmail()); }, {"GET /account/email"}, Json()},
        {"changeEmail",
         [](HttpZelvonApi& a) { finish(a.changeEmail(u" n@x "_s, u"pw"_s)); },
         {"PUT /account/email"},
         j(R"({"email":"n@x","password":"pw"})")},
        {"resendEmail", [](HttpZelvonApi& a) { finish(a.resendEmail()); }, {"POST /account/email/resend"}, Json()},
        {"cancelEmailChange",
         [](HttpZelvonApi& a) { finish(a.cancelEmailChange()); },
         {"DELETE /account/email/pending"},
         Json()},
        // ---- Vaults and items ----
        {"vaults", [](HttpZelvonApi& a) { finish(a.vaults()); }, {"GET /vault/vaults"}, Json()},
        {"createItem",
         [](HttpZelvonApi& a) { finish(a.createItem(u"7"_s, VaultItemType::totp, QStringLiteral("issued"))); },
         {"POST /vault/vaults/7/items"},
         j(R"({"type":"totp","totp_mode":"issued"})")},
        {"updateItem",
         [env3Text](HttpZelvonApi& a) { finish(a.updateItem(u"5"_s, env3Text, u"P"_s, 2, u"WK"_s)); },
         {"PUT /vault/items/5"},
         updateBody},
        {"updateItemMetadata",
         [env3Text](HttpZelvonApi& a) { finish(a.updateItemMetadata(u"5"_s, env3Text)); },
         {"PUT /vault/items/5"},
         metadataBody},
        {"moveItem",
         [](HttpZelvonApi& a) { finish(a.moveItem(u"5"_s, u"M"_s, 2, {}, u"42"_s, u"WK"_s)); },
         {"POST /vault/items/5/move"},
         j(R"({"vault_id":42,"encrypted_metadata":"M","wrapped_item_key":"WK"})")},
        {"deleteItem", [](HttpZelvonApi& a) { finish(a.deleteItem(u"5"_s)); }, {"DELETE /vault/items/5"}, Json()},
        {"restoreItem",
         [](HttpZelvonApi& a) { finish(a.restoreItem(u"5"_s)); },
         {"POST /vault/items/5/restore"},
         Json()},
        {"putVaultKeys",
         [](HttpZelvonApi& a) {
             // The vault list is read first, since the type of the vault decides where the key
             // goes. The answer given below makes p1 a personal vault, so the wrap for u1 is sent
             // as owner_wrapped_key to the personal path. The body to check is thus that of the
             // second request, at index 1.
             finish(a.putVaultKeys(u"p1"_s, 2, {{u"u1"_s, u"W"_s}}));
         },
         {"GET /vault/vaults", "PUT /vault/personal/key"},
         j(R"({"owner_wrapped_key":"W","key_version":2})"),
         1,
         false,
         {{"GET /vault/vaults", j(R"({"vaults":[{"id":"p1","type":"personal"}]})")}}},
        {"items", [](HttpZelvonApi& a) { finish(a.items()); }, {"GET /vault/sync?limit=500"}, Json()},
        {"deletedItems",
         [](HttpZelvonApi& a) { finish(a.deletedItems()); },
         {"GET /vault/sync?limit=500&updated_since=2000-01-01T00%3A00%3A00%2B00%3A00"},
         Json()},
        {"releaseItem",
         [](HttpZelvonApi& a) { finish(a.releaseItem(u"5"_s)); },
         {"POST /vault/items/5/release"},
         Json()},
        {"passkeyAssertion",
         [](HttpZelvonApi& a) {
             // The three bytes are sent as Base64: 1, 2, 3 gives "AQID", with no padding as three
             // bytes fill four characters.
             finish(a.passkeyAssertion(u"5"_s, Bytes{1, 2, 3}));
         },
         {"POST /vault/items/5/passkey/assertion"},
         j(R"({"client_data_hash":"AQID"})")},
        {"releaseLog (organization)",
         [](HttpZelvonApi& a) { finish(a.releaseLog(QStringLiteral("o1"))); },
         {"GET /vault/releases?organization_id=o1&page=1&per_page=100"},
         Json()},
        {"releaseLog (personal)",
         [](HttpZelvonApi& a) { finish(a.releaseLog(std::nullopt)); },
         {"GET /vault/personal/releases?page=1&per_page=100"},
         Json()},
        {"vaultRotationMaterial",
         [](HttpZelvonApi& a) { finish(a.vaultRotationMaterial(u"7"_s)); },
         {"GET /vault/vaults/7/rewrap/items?limit=200"},
         Json()},
        {"rotateVault",
         [](HttpZelvonApi& a) {
             // The key_version sent is the 3 of the call; the 1 inside the rotation item does not
             // show up in the body. The item id "9" becomes a number, and the empty last argument
             // adds no key.
             finish(a.rotateVault(u"7"_s, {RotationItem{u"9"_s, 1, u"W"_s, u"M"_s, {}}}, 3, {}));
         },
         {"POST /vault/vaults/7/rewrap"},
         j(R"({"items":[{"item_id":9,"key_version":3,"wrapped_item_key":"W","encrypted_metadata":"M"}]})")},
        // ---- Access requests, alerts, authenticator codes, SSH ----
        {"accessRequests",
         [](HttpZelvonApi& a) { finish(a.accessRequests()); },
         {"GET /vault/access-requests"},
         Json()},
        {"requestAccess",
         [](HttpZelvonApi& a) { finish(a.requestAccess(u"5"_s, u"why"_s)); },
         {"POST /vault/items/5/access-requests"},
         j(R"({"reason":"why"})")},
        {"approveRequest",
         [](HttpZelvonApi& a) {
             // 1,800,000,000 seconds after the Unix epoch is 2027-01-15 08:00:00 UTC. The extra
             // half second shows that milliseconds are kept, written with three digits as ".500Z".
             // In the body the sealed key comes before the time, the reverse of the call.
             finish(a.approveRequest(u"r1"_s, TimePoint(std::chrono::seconds(1'800'000'000) + 500ms), u"SK"_s));
         },
         {"POST /vault/access-requests/r1/approve"},
         j(R"({"sealed_item_key":"SK","expires_at":"2027-01-15T08:00:00.500Z"})")},
        {"denyRequest",
         [](HttpZelvonApi& a) { finish(a.denyRequest(u"r1"_s)); },
         {"POST /vault/access-requests/r1/deny"},
         Json()},
        {"securityAlerts",
         [](HttpZelvonApi& a) { finish(a.securityAlerts(true)); },
         {"GET /vault/personal/alerts?page=1&per_page=100", "GET /vault/alerts?page=1&per_page=100"},
         Json()},
        {"resolveAlert",
         [](HttpZelvonApi& a) { finish(a.resolveAlert(u"a1"_s, false)); },
         {"POST /vault/alerts/a1/resolve"},
         j(R"({"status":"dismissed"})")},
        {"enrolTotp",
         [](HttpZelvonApi& a) { finish(a.enrolTotp(u"5"_s, u"EE"_s, u"K"_s, u"12"_s)); },
         {"POST /vault/items/5/totp/enrol"},
         j(R"({"escrow_key_id":"K","escrow_envelope":"EE","linked_item_id":12})")},
        {"verifyTotp",
         [](HttpZelvonApi& a) { finish(a.verifyTotp(u"5"_s, u"123"_s)); },
         {"POST /vault/items/5/totp/verify"},
         j(R"({"code":"123"})")},
        {"linkTotp",
         [](HttpZelvonApi& a) { finish(a.linkTotp(u"5"_s, u"12"_s)); },
         {"PUT /vault/items/5/totp"},
         j(R"({"linked_item_id":12})")},
        {"totpCode", [](HttpZelvonApi& a) { finish(a.totpCode(u"5"_s)); }, {"POST /vault/items/5/totp/code"}, Json()},
        {"reportTotpViews",
         [](HttpZelvonApi& a) {
             // Each report is a pair of step and way of viewing, sent as an object with named keys
             // inside a list, even when there is just one.
             finish(a.reportTotpViews(u"5"_s, {{7, u"display"_s}}));
         },
         {"POST /vault/items/5/totp/views"},
         j(R"({"reports":[{"step":7,"via":"display"}]})")},
        {"totpEscrowKey",
         [](HttpZelvonApi& a) { finish(a.totpEscrowKey(u"o1"_s)); },
         {"GET /vault/organizations/o1/totp-escrow-key"},
         Json()},
        {"putTotpEscrowStatement",
         [](HttpZelvonApi& a) { finish(a.putTotpEscrowStatement(u"o1"_s, u"ST"_s)); },
         {"PUT /vault/organizations/o1/totp-escrow-key/statement"},
         j(R"({"statement":"ST"})")},
        {"sshAuthority",
         [](HttpZelvonApi& a) { finish(a.sshAuthority(u"o1"_s)); },
         {"GET /vault/organizations/o1/ssh-ca"},
         Json()},
        {"sshCertificate",
         [](HttpZelvonApi& a) { finish(a.sshCertificate(u"5"_s, u"ssh-ed25519 AAAA"_s)); },
         {"POST /vault/items/5/ssh-certificate"},
         j(R"({"public_key":"ssh-ed25519 AAAA"})")},
        {"setSshCertificateConnection (host)",
         [](HttpZelvonApi& a) {
             // The auth_mode is not an argument: the client adds "certificate" itself. The next
             // case leaves out the host, port and user name, and then an explicit null is sent for
             // ssh_connection in place of an absent key.
             finish(a.setSshCertificateConnection(u"5"_s, QStringLiteral("h"), 22, QStringLiteral("root")));
         },
         {"PUT /vault/items/5"},
         j(R"({"ssh_connection":{"host":"h","port":22,"username":"root","auth_mode":"certificate"}})")},
        {"setSshCertificateConnection (clear)",
         [](HttpZelvonApi& a) { finish(a.setSshCertificateConnection(u"5"_s)); },
         {"PUT /vault/items/5"},
         j(R"({"ssh_connection":null})")},
        // ---- Organizations, members, invitations and groups ----
        {"organizations", [](HttpZelvonApi& a) { finish(a.organizations(false)); }, {"GET /organizations"}, Json()},
        {"createOrganization",
         [](HttpZelvonApi& a) { finish(a.createOrganization(u"Acme"_s)); },
         {"POST /organizations", "GET /auth/session", "GET /organizations/o1/members", "GET /organizations/o1/groups",
          "GET /organizations/o1/trust", "GET /organizations/o1/devices?awaiting_approval=1"},
         j(R"({"name":"Acme"})"),
         0,
         true},
        {"leaveOrganization",
         [](HttpZelvonApi& a) { finish(a.leaveOrganization(u"o1"_s)); },
         {"POST /organizations/o1/leave"},
         Json()},
        {"inviteMember",
         [](HttpZelvonApi& a) { finish(a.inviteMember(u"o1"_s, u"e@x"_s, OrgRole::admin)); },
         {"POST /organizations/o1/members", "GET /organizations/o1"},
         j(R"({"email":"e@x","role":"admin","status":"invited"})")},
        {"withdrawInvitation",
         [](HttpZelvonApi& a) { finish(a.withdrawInvitation(u"o1"_s, u"i1"_s)); },
         {"DELETE /organizations/o1/invitations/i1", "GET /organizations/o1"},
         Json()},
        {"acceptInvitation",
         [](HttpZelvonApi& a) { finish(a.acceptInvitation(u"o1"_s, std::nullopt)); },
         {"POST /organizations/o1/invitation/accept"},
         Json::object()},
        {"declineInvitation",
         [](HttpZelvonApi& a) { finish(a.declineInvitation(u"o1"_s)); },
         {"POST /organizations/o1/invitation/decline"},
         Json()},
        {"removeMember",
         [](HttpZelvonApi& a) { finish(a.removeMember(u"o1"_s, u"u2"_s)); },
         {"DELETE /organizations/o1/members/u2"},
         Json()},
        {"updateMemberRole",
         [](HttpZelvonApi& a) { finish(a.updateMemberRole(u"o1"_s, u"u2"_s, OrgRole::member)); },
         {"PATCH /organizations/o1/members/u2", "GET /organizations/o1"},
         j(R"({"role":"member"})")},
        {"updateMemberStatus",
         [](HttpZelvonApi& a) { finish(a.updateMemberStatus(u"o1"_s, u"u2"_s, u"suspended"_s)); },
         {"PATCH /organizations/o1/members/u2", "GET /organizations/o1"},
         j(R"({"status":"suspended"})")},
        {"approveOrganizationDevice",
         [](HttpZelvonApi& a) { finish(a.approveOrganizationDevice(u"o1"_s, u"d2"_s)); },
         {"POST /organizations/o1/devices/d2/approve"},
         Json()},
        {"organizationDeviceRequests",
         [](HttpZelvonApi& a) { finish(a.organizationDeviceRequests(u"o1"_s)); },
         {"GET /organizations/o1/devices?awaiting_approval=1"},
         Json()},
        {"createGroup",
         [](HttpZelvonApi& a) { finish(a.createGroup(u"o1"_s, u"Ops"_s)); },
         {"POST /organizations/o1/groups", "GET /auth/session", "POST /organizations/o1/groups/g1/members",
          "GET /vault/vaults", "GET /organizations/o1"},
         j(R"({"name":"Ops"})")},
        {"setGroupMembers",
         [](HttpZelvonApi& a) { finish(a.setGroupMembers(u"o1"_s, u"g1"_s, {u"u2"_s}, {})); },
         {"GET /organizations/o1/groups/g1/members", "POST /organizations/o1/groups/g1/members",
          "GET /organizations/o1"},
         j(R"({"user_id":"u2"})"),
         1},
        {"groupMemberIds",
         [](HttpZelvonApi& a) { finish(a.groupMemberIds(u"o1"_s, u"g1"_s)); },
         {"GET /organizations/o1/groups/g1/members"},
         Json()},
        {"updateGroupApproval",
         [](HttpZelvonApi& a) { finish(a.updateGroupApproval(u"o1"_s, u"g1"_s, 2, ApprovalRules{.login = true})); },
         {"PATCH /organizations/o1/groups/g1", "GET /organizations/o1"},
         j(R"({"approval_rules":{"login":true,"ssh":false,"note":false,"api_key":false},"approval_min_approvals":2})"),
         0,
         false,
         {},
         true},
        {"groupKeyGrants",
         [](HttpZelvonApi& a) { finish(a.groupKeyGrants(u"g1"_s)); },
         {"GET /vault/groups/g1/grants/pending"},
         Json()},
        // ---- Trust, recovery and maintenance ----
        {"putOrganizationTrust",
         [](HttpZelvonApi& a) { finish(a.putOrganizationTrust(u"o1"_s, u"R"_s)); },
         {"POST /organizations/o1/trust/rosters", "GET /organizations/o1"},
         j(R"({"roster":"R"})")},
        {"putOrganizationPin",
         [](HttpZelvonApi& a) { finish(a.putOrganizationPin(u"o1"_s, u"PIN"_s)); },
         {"PUT /organizations/o1/trust/pin"},
         j(R"({"pin":"PIN"})")},
        {"recoveryStatus",
         [](HttpZelvonApi& a) { finish(a.recoveryStatus(u"o1"_s)); },
         {"GET /organizations/o1/recovery"},
         Json()},
        {"putRecoverySplit",
         [](HttpZelvonApi& a) {
             // The shares are keyed by user id and come first in the body, ahead of the public key
             // that precedes them in the call.
             finish(a.putRecoverySplit(u"o1"_s, u"RPK"_s, {{u"u1"_s, u"S1"_s}}, 2));
         },
         {"PUT /organizations/o1/recovery/split"},
         j(R"({"shares":{"u1":"S1"},"recovery_public_key":"RPK","threshold":2})")},
        {"putRecoveryCopies",
         [](HttpZelvonApi& a) {
             // Both kinds of vault id in one request: "42" turns into a number and "v-x" stays
             // text. Two copies are far below the batch size of 500, so one request carries them,
             // in the order given.
             finish(a.putRecoveryCopies(u"o1"_s, {{u"42"_s, 2, u"W"_s}, {u"v-x"_s, 1, u"W2"_s}}));
         },
         {"POST /organizations/o1/recovery/vault-keys"},
         j(R"({"copies":[{"vault_id":42,"key_version":2,"wrapped_key":"W"},
                         {"vault_id":"v-x","key_version":1,"wrapped_key":"W2"}]})")},
        {"putGroupRecoveryCopy",
         [](HttpZelvonApi& a) { finish(a.putGroupRecoveryCopy(u"g1"_s, 3, u"W"_s)); },
         {"PUT /vault/groups/g1/recovery-key"},
         j(R"({"wrapped_key":"W","key_version":3})")},
        {"recoverySessions",
         [](HttpZelvonApi& a) { finish(a.recoverySessions(u"o1"_s)); },
         {"GET /organizations/o1/recovery/sessions"},
         Json()},
        {"openRecoverySession",
         [](HttpZelvonApi& a) {
             // The third argument is the group, and its id "17" is sent as a number. The user is
             // not given, so target_user_id is left out and not sent as null.
             finish(a.openRecoverySession(u"o1"_s, u"lost"_s, QStringLiteral("17"), std::nullopt));
         },
         {"POST /organizations/o1/recovery/sessions"},
         j(R"({"reason":"lost","target_group_id":17})")},
        {"actOnRecoverySession",
         [](HttpZelvonApi& a) { finish(a.actOnRecoverySession(u"o1"_s, u"s1"_s, u"approve"_s)); },
         {"POST /organizations/o1/recovery/sessions/s1/approve"},
         Json()},
        {"recoveryShare",
         [](HttpZelvonApi& a) { finish(a.recoveryShare(u"o1"_s, u"s1"_s)); },
         {"POST /organizations/o1/recovery/sessions/s1/share"},
         Json()},
        {"recoverySessionKeys",
         [](HttpZelvonApi& a) { finish(a.recoverySessionKeys(u"o1"_s, u"s1"_s)); },
         {"POST /organizations/o1/recovery/sessions/s1/vault-keys"},
         Json()},
        {"putRecoveredKeys",
         [](HttpZelvonApi& a) {
             // One flat entry is turned into two levels: vault and key version outside, and a list
             // of grants inside with the user and the wrapped key. The vault id becomes a number,
             // while the user id stays text.
             finish(a.putRecoveredKeys(u"o1"_s, u"s1"_s, {{u"42"_s, 2, u"u2"_s, u"WG"_s}}));
         },
         {"POST /organizations/o1/recovery/sessions/s1/unwrapped-keys"},
         j(R"({"keys":[{"vault_id":42,"key_version":2,"grants":[{"user_id":"u2","wrapped_group_key":"WG"}]}]})")},
        {"maintenanceTasks",
         [](HttpZelvonApi& a) { finish(a.maintenanceTasks(u"o1"_s)); },
         {"GET /organizations/o1/maintenance-tasks"},
         Json()},
        {"claimMaintenanceTask",
         [](HttpZelvonApi& a) { finish(a.claimMaintenanceTask(u"o1"_s, u"t1"_s)); },
         {"POST /organizations/o1/maintenance-tasks/t1/claim"},
         Json()},
        {"checkpointMaintenanceTask",
         [](HttpZelvonApi& a) { finish(a.checkpointMaintenanceTask(u"o1"_s, u"t1"_s, std::nullopt)); },
         {"PUT /organizations/o1/maintenance-tasks/t1/checkpoint"},
         j(R"({"checkpoint":null})")},
        {"completeMaintenanceTask",
         [](HttpZelvonApi& a) { finish(a.completeMaintenanceTask(u"o1"_s, u"t1"_s, {})); },
         {"POST /organizations/o1/maintenance-tasks/t1/complete"},
         Json()},
        {"failMaintenanceTask",
         [longError](HttpZelvonApi& a) {
             // The 600 letters are plain ASCII, one code unit each, so the cut falls exactly on
             // 480 with no pair to keep whole.
             finish(a.failMaintenanceTask(u"o1"_s, u"t1"_s, QString::fromStdString(longError)));
         },
         {"POST /organizations/o1/maintenance-tasks/t1/fail"},
         failBody},
    };

    // The checks in the loop are of the EXPECT kind, so a case that fails is reported and the next
    // ones still run.
    for (const OpCase& c : cases) {
        // Adds the name of the case to the failure messages, which would otherwise all point to
        // the same few checks.
        SCOPED_TRACE(c.name);
        // Has to come before the call, since bodyAt and the expected lines count from the first
        // request of this case.
        seen.clear();
        // A new client has no cache and does not know the signed-in user yet. That is why
        // createOrganization and createGroup are expected to ask for /auth/session, and why the
        // list of requests does not depend on the cases that ran before.
        api = std::make_unique<HttpZelvonApi>(server.baseUrl(), std::vector{server.channelPin()}, clock);
        // Holds a reference to the case and no copy; it is replaced at the start of each round,
        // before the next operation can send anything.
        respond = [&c](const SeenRequest& request) {
            // Looked up by method and target together, query included. An answer found here stands
            // in for the whole universal object and is not merged with it, so it must contain
            // everything that this request needs.
            const auto answer = c.answers.find(request.line());
            return ScriptedAnswer{200, answer != c.answers.end() ? answer->second : universalAnswer()};
        };
        try {
            // The call returns once the operation has ended, so seen is complete when the checks
            // below read it.
            c.call(*api);
        } catch (const ApiException& error) {
            // A refusal counts as a failure of the case unless the case allows it. In both
            // situations the requests are still compared, since they were recorded before the
            // operation gave up.
            if (!c.mayFail)
                ADD_FAILURE() << error.what();
        }
        // Copies, because sorting must not touch seen: the checks of the bodies still need the
        // order of arrival.
        std::vector<std::string> got = lines();
        std::vector<std::string> expected = c.lines;
        // Both sides are sorted, so a case can list its requests in a natural order, such as the
        // POST first, and need not keep them sorted by hand.
        if (c.anyOrder) {
            std::sort(got.begin(), got.end());
            std::sort(expected.begin(), expected.end());
        }
        // Compares the complete lists, so a request too many fails the case just as a missing one
        // does.
        EXPECT_EQ(got, expected);
        // The bound guards the index when fewer requests arrived than expected. The comparison
        // above has then already reported the case, and the body is skipped.
        if (c.bodyAt < seen.size() && !c.anyOrder) {
            // Tells no body from an empty object: {} is not null, so a request that expects it
            // must really carry one.
            EXPECT_EQ(seen[c.bodyAt].hasBody, !c.body.is_null());
            // Compared as text, so that a different order of the keys fails too. Without a body
            // both sides dump as null.
            EXPECT_EQ(seen[c.bodyAt].body.dump(), c.body.dump());
        } else if (c.anyOrder) {
            // Even with parts read concurrently, the first request is fixed: createOrganization
            // needs the id o1 from the answer to its POST before it can ask for any part by path.
            // The body can therefore be checked on the first request, whatever the order of the
            // rest.
            EXPECT_EQ(seen.front().body.dump(), c.body.dump());
        }
    }
}

} // namespace
} // namespace zelvon
