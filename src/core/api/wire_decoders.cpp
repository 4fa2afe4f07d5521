/*
 * Turns the JSON of server answers into the program's records, with one free function for each
 * kind of record. Fields are read by key through two sorts of helpers: loose ones put a default in
 * place of a value of the wrong kind, strict ones treat it as malformed. Larger records are put
 * together from smaller decoders, such as an item from its targets or the recovery codes from the
 * two-factor status. The functions share no state, so the current time and the organization's id
 * are passed in where a record needs them.
 */
#include "core/api/wire_decoders.h"

#include <algorithm>
#include <chrono>

#include "core/records/approval_rules.h"
#include "core/records/json_read.h"

namespace zelvon::wire {

namespace {

// Text when the value is one; otherwise the empty text (for the lenient account and device fields).
QString looseText(const Json& object, std::string_view key) {
    const Json& value = memberValue(object, key);
    return value.is_string() ? jsonString(value) : QString();
}

// Keeps a missing text apart from an empty one: "" gives a present but empty text, while a number
// or null gives nothing.
std::optional<QString> looseOptionalText(const Json& object, std::string_view key) {
    const Json& value = memberValue(object, key);
    if (value.is_string())
        return jsonString(value);
    return std::nullopt;
}

// A number truncated, or decimal text, else the fallback; "-1 when neither" and similar.
std::int64_t wholeNumber(const Json& object, std::string_view key, std::int64_t fallback) {
    return readInt(memberValue(object, key), fallback);
}

// A JSON number truncated; absent or null gives nothing; any other kind is malformed.
std::optional<std::int64_t> strictNumber(const Json& object, std::string_view key) {
    return strictOptionalInt(object, key);
}

std::optional<QString> idOrNone(const Json& object, std::string_view key) {
    // The qualifier picks the lookup by key; this namespace has a member function of its own,
    // which decodes a row of an organization's member list.
    const Json* value = zelvon::member(object, key);
    if (!value)
        return std::nullopt;
    return readId(*value);
}

} // namespace

// The strict counterpart of looseText. The decoders for requests, alerts, SSH, organizations and
// recovery read their texts through it, while those for accounts, devices, vaults and items use
// the loose form.
QString text(const Json& object, std::string_view key, const QString& fallback) {
    return strictText(object, key, fallback);
}

std::optional<QString> optionalText(const Json& object, std::string_view key) {
    return strictOptionalText(object, key);
}

OrgRole role(const Json& value) {
    return orgRoleFromWord(value);
}

// ---- Accounts and devices ----

User user(const Json& object) {
    User result;
    result.id = readId(memberValue(object, "id"));
    result.name = looseText(object, "name");
    result.email = looseText(object, "email");
    return result;
}

Device device(const Json& object) {
    Device result;
    result.id = readId(memberValue(object, "id"));
    result.name = looseText(object, "name");
    result.platform = looseText(object, "platform");
    // A key that is absent or not text becomes an empty text instead of failing the whole device,
    // so users of both key fields must expect an empty one.
    result.publicEncryptionKey = looseText(object, "public_encryption_key");
    result.publicSigningKey = looseText(object, "public_signing_key");
    result.status = deviceStatusFromWord(memberValue(object, "status"));
    result.availableAt = readTime(memberValue(object, "available_at"));
    result.lastSeenAt = readTime(memberValue(object, "last_seen_at"));
    return result;
}

// Anything but an object gives a default-constructed status, so callers can hand over the field
// without checking its kind first.
TwoFactorStatus twoFactor(const Json& value) {
    if (value.is_object())
        return TwoFactorStatus::fromJson(value);
    return TwoFactorStatus{};
}

TwoFactorRecoveryCodes recoveryCodes(const Json& answer) {
    TwoFactorRecoveryCodes result;
    const Json& codes = memberValue(answer, "recovery_codes");
    if (codes.is_array())
        for (const Json& code : codes) {
            // A text code is viewed in place inside the JSON value, so no temporary text holding
            // the secret is made here.
            if (code.is_string()) {
                result.codes.emplace_back(std::string_view(code.get_ref<const std::string&>()));
            } else {
                // A code of another kind, for example the number 12345678, has to be turned into a
                // temporary text. It is wiped after emplace_back, not before, because the view
                // passed there points into it.
                QString text = jsonTextForm(code);
                result.codes.emplace_back(QStringView(text));
                wipeText(text);
            }
        }
    result.status = twoFactor(memberValue(answer, "two_factor"));
    return result;
}

// The three fields are independent: an answer with a master password copy but no recovery code
// copy fills the first and leaves the second at nothing, which is distinct from an empty text.
AccountKeyCopies accountKeyCopies(const Json& answer) {
    AccountKeyCopies result;
    result.masterPasswordCopy = looseOptionalText(memberValue(answer, "master_password"), "wrapped_key");
    result.recoveryCodeCopy = looseOptionalText(memberValue(answer, "recovery_code"), "wrapped_key");
    result.encryptionKeyId = looseOptionalText(memberValue(answer, "account"), "encryption_key_id");
    return result;
}

// ---- Vaults and items ----

std::vector<ItemTarget> targets(const Json& value) {
    std::vector<ItemTarget> result;
    for (const Json& entry : readMaps(value)) {
        const Json& id = memberValue(entry, "target_id");
        const Json& sealed = memberValue(entry, "encrypted_target");
        // An entry counts when both its id and its sealed form are texts. One with a numeric id is
        // dropped without failing the others, so the result can be shorter than the list in the
        // answer.
        if (id.is_string() && sealed.is_string())
            result.push_back(ItemTarget{jsonString(id), jsonString(sealed)});
    }
    return result;
}

namespace {

// A JSON boolean, or the default for anything else.
bool booleanOr(const Json& value, bool fallback) {
    // Nothing is converted: 0, "false" and null are not booleans and all give the fallback.
    return value.is_boolean() ? value.get<bool>() : fallback;
}

} // namespace

EncryptedItem item(const Json& object) {
    EncryptedItem result;
    result.id = readId(memberValue(object, "id"));
    result.vaultId = readId(memberValue(object, "vault_id"));
    result.type = vaultItemTypeFromWire(memberValue(object, "type"));
    result.encryptedMetadata = looseText(object, "encrypted_metadata");
    result.itemKeyVersion = wholeNumber(object, "item_key_version", 1);
    result.updatedAt = readTime(memberValue(object, "updated_at"));
    result.targets = targets(memberValue(object, "targets"));
    // can_edit is consulted only when the lookup finds no can_update. A can_update that is found
    // but is not a boolean gives true; it does not lead on to can_edit.
    const Json* canUpdate = zelvon::member(object, "can_update");
    result.canUpdate = booleanOr(canUpdate ? *canUpdate : memberValue(object, "can_edit"), true);
    // The defaults differ by flag: without the fields an item counts as viewable and as not on
    // request.
    result.canView = booleanOr(memberValue(object, "can_view"), true);
    result.onRequest = booleanOr(memberValue(object, "on_request"), false);
    const Json& totp = memberValue(object, "totp");
    if (totp.is_object())
        result.totp = TotpInfo::fromJson(totp);
    result.approvalExempt = readFlag(memberValue(object, "approval_exempt"));
    result.approvalByRule = readFlag(memberValue(object, "approval_by_rule"));
    return result;
}

std::int64_t minApprovals(const Json& row) {
    // The clamp keeps the count within 1 to 10 whatever the server sends: 0 or -3 becomes 1, 25
    // becomes 10, and a missing value is 1.
    return std::clamp<std::int64_t>(wholeNumber(row, "approval_min_approvals", 1), 1, 10);
}

Vault vault(const Json& object) {
    Vault result;
    result.id = readId(memberValue(object, "id"));
    result.type = vaultTypeFromWord(memberValue(object, "type"));
    // A vault may come without a group or an organization. The id is read only from an object, so
    // otherwise the field keeps the default of its type.
    const Json& group = memberValue(object, "group");
    if (group.is_object())
        result.groupId = readId(memberValue(group, "id"));
    const Json& organization = memberValue(object, "organization");
    if (organization.is_object())
        result.organizationId = readId(memberValue(organization, "id"));
    result.keyVersion = wholeNumber(object, "key_version", 1);
    result.wrappedKey = looseOptionalText(object, "wrapped_key");
    // Uses the key version read above, so that must come first. With key_version 4, a wrapped key
    // marked 3 gives 3 and an unmarked one gives 4. Without a wrapped key the field simply equals
    // keyVersion, even if the answer names a wrapped_key_version.
    result.wrappedKeyVersion =
        result.wrappedKey ? wholeNumber(object, "wrapped_key_version", result.keyVersion) : result.keyVersion;
    result.approvalRules = ApprovalRules::fromJson(memberValue(object, "approval_rules"));
    result.minApprovals = minApprovals(object);
    result.unappliedCount = wholeNumber(object, "approval_unapplied", 0);
    return result;
}

ItemRelease release(const Json& object, TimePoint now, std::int64_t fallbackTtlSeconds) {
    ItemRelease result;
    result.encryptedPayload = looseText(object, "encrypted_payload");
    result.wrappedItemKey = looseText(object, "wrapped_item_key");
    result.sealedItemKey = looseOptionalText(object, "sealed_item_key");
    result.itemKeyVersion = wholeNumber(object, "item_key_version", 1);
    // An absolute expiry wins over a duration. Without a readable one the lease runs from now: a
    // lease_ttl of 60 at 12:00:00 ends at 12:01:00, and without lease_ttl the caller's fallback is
    // used. The caller's now therefore decides how long the lease seems to last.
    if (auto expiry = readTime(memberValue(object, "lease_expires_at")))
        result.leaseExpiresAt = *expiry;
    else
        result.leaseExpiresAt = now + std::chrono::seconds(wholeNumber(object, "lease_ttl", fallbackTtlSeconds));
    return result;
}

RotationItem rotationItem(const Json& object) {
    RotationItem result;
    result.id = readId(memberValue(object, "id"));
    result.itemKeyVersion = wholeNumber(object, "item_key_version", 1);
    result.wrappedItemKey = looseText(object, "wrapped_item_key");
    result.encryptedMetadata = looseText(object, "encrypted_metadata");
    result.targets = targets(memberValue(object, "targets"));
    return result;
}

DeletedItem deletedItem(const Json& object) {
    DeletedItem result;
    result.id = readId(memberValue(object, "id"));
    result.vaultId = readId(memberValue(object, "vault_id"));
    result.deletedAt = readTime(memberValue(object, "deleted_at"));
    result.purgeAt = readTime(memberValue(object, "purge_at"));
    return result;
}

ReleaseEntry releaseEntry(const Json& object) {
    ReleaseEntry result;
    result.itemId = readId(memberValue(object, "item_id"));
    // The action is assigned only when it is text, so otherwise the default from ReleaseEntry
    // survives; looseText would overwrite it with an empty text.
    if (const Json& action = memberValue(object, "action"); action.is_string())
        result.action = jsonString(action);
    result.firstRelease = readFlag(memberValue(object, "first_release"));
    result.createdAt = readTime(memberValue(object, "created_at"));
    result.userName = looseText(memberValue(object, "user"), "name");
    result.deviceName = looseText(memberValue(object, "device"), "name");
    result.ip = looseText(object, "ip");
    return result;
}

// ---- Requests, alerts, authenticator codes and SSH ----

AccessRequest accessRequest(const Json& object) {
    AccessRequest result;
    result.id = readId(memberValue(object, "id"));
    result.itemId = readId(memberValue(object, "item_id"));
    result.requesterId = readId(memberValue(object, "requester_id"));
    result.requesterName = text(object, "requester_name");
    result.reason = text(object, "reason");
    result.status = accessRequestStatusFromWord(memberValue(object, "status"));
    result.createdAt = readTime(memberValue(object, "created_at"));
    result.expiresAt = readTime(memberValue(object, "expires_at"));
    result.decidedByName = optionalText(object, "decided_by_name");
    // The approvers are collected before the approvals are counted, because the count below can
    // fall back on the size of this list.
    if (const Json* approvers = strictList(object, "approved_by"))
        for (const Json& approver : *approvers)
            result.approvedBy.push_back(jsonTextForm(approver));
    // The server's own number comes first, even if it differs from the list. Without it three
    // listed approvers give 3, and with no approvers either, the status read above decides: 1 for
    // an approved request, 0 for any other.
    if (auto approvals = strictNumber(object, "approvals"))
        result.approvals = *approvals;
    else if (!result.approvedBy.empty())
        result.approvals = static_cast<std::int64_t>(result.approvedBy.size());
    else
        result.approvals = result.status == AccessRequestStatus::approved ? 1 : 0;
    result.approvalsRequired = wholeNumber(object, "approvals_required", 1);
    // The first of the two keys that holds a boolean decides, so approved_by_me false stands even
    // beside i_approved true. If neither does, the field keeps its default.
    const Json& mine = memberValue(object, "approved_by_me");
    const Json& legacy = memberValue(object, "i_approved");
    if (mine.is_boolean())
        result.approvedByMe = mine.get<bool>();
    else if (legacy.is_boolean())
        result.approvedByMe = legacy.get<bool>();
    return result;
}

SecurityAlert securityAlert(const Json& object) {
    SecurityAlert result;
    result.id = readId(memberValue(object, "id"));
    result.reason = text(object, "reason");
    // Compares the whole JSON value, so a status that is missing, of another kind or spelled
    // "Open" counts as not open.
    result.open = memberValue(object, "status") == Json("open");
    // An alert need not concern an item; without the key the field stays at nothing instead of
    // holding an empty id.
    result.itemId = idOrNone(object, "item_id");
    const Json& departed = memberValue(object, "departed_user");
    if (departed.is_object())
        result.departedUserName = optionalText(departed, "name");
    result.createdAt = readTime(memberValue(object, "created_at"));
    // Derived from the reason, which must be read before this line.
    result.sshCertificatesOutstanding = result.reason == QStringLiteral("ssh_certificates_outstanding");
    return result;
}

TotpCode totpCode(const Json& object, TimePoint now) {
    TotpCode result;
    result.code = readId(memberValue(object, "code"));
    // The end of validity is accepted in two forms, a number of seconds since the epoch or a time
    // that readTime understands; anything else leads to the estimate below.
    const Json& validUntil = memberValue(object, "valid_until");
    if (validUntil.is_number()) {
        // A number that numberAsInt cannot turn into an integer gives 0, the epoch itself, and not
        // the estimate from the period.
        result.validUntil = TimePoint(std::chrono::seconds(numberAsInt(validUntil).value_or(0)));
    } else if (auto time = readTime(validUntil)) {
        result.validUntil = *time;
    } else {
        // The estimate counts a full period from now, not from the start of the code's own time
        // step: with no period given, an answer decoded at 12:00:10 is valid until 12:00:40.
        result.validUntil = now + std::chrono::seconds(wholeNumber(object, "period", 30));
    }
    return result;
}

TotpEscrowKeyInfo totpEscrowKey(const Json& object) {
    TotpEscrowKeyInfo result;
    result.keyId = readId(memberValue(object, "key_id"));
    result.publicKey = readId(memberValue(object, "public_key"));
    result.statement = optionalText(object, "statement");
    return result;
}

SshAuthority sshAuthority(const Json& object) {
    SshAuthority result;
    result.trustedUserCaKeys = text(object, "trusted_user_ca_keys");
    result.sshdConfig = text(object, "sshd_config");
    return result;
}

SshCertificate sshCertificate(const Json& object) {
    SshCertificate result;
    result.certificate = text(object, "certificate");
    // Without a connection object the certificate is still returned, with host, port and username
    // left unset.
    const Json& connection = memberValue(object, "connection");
    if (connection.is_object()) {
        result.host = optionalText(connection, "host");
        // The port is read strictly: the number 22 is taken, while the text "22" is malformed,
        // although wholeNumber would accept it.
        result.port = strictNumber(connection, "port");
        result.username = optionalText(connection, "username");
    }
    return result;
}

// ---- Organizations ----

bool isInvitedRow(const Json& row) {
    return memberValue(memberValue(row, "membership"), "status") == Json("invited");
}

// A row without a clearance object counts as cleared. Once there is an object, its status must be
// exactly "cleared"; "pending" or no status at all gives false.
bool isDeviceCleared(const Json& row) {
    const Json& clearance = memberValue(row, "device_clearance");
    if (!clearance.is_object())
        return true;
    return memberValue(clearance, "status") == Json("cleared");
}

// Condenses a row to one text made of four parts in a fixed order. Rows that differ only in other
// fields, such as a name, give the same text, so a part added or removed here changes which
// differences show.
std::string listingSummary(const Json& row) {
    Json summary = Json::array();
    summary.push_back(memberValue(row, "membership"));
    summary.push_back(memberValue(row, "trust"));
    const Json& clearance = memberValue(row, "device_clearance");
    // Only the status of the clearance goes in, so its other fields do not affect the summary. A
    // null holds the place when there is no clearance, which keeps the recovery key in fourth
    // position.
    summary.push_back(clearance.is_object() ? memberValue(clearance, "status") : Json());
    summary.push_back(memberValue(row, "recovery_public_key"));
    return summary.dump();
}

std::optional<Member> member(const Json& row) {
    // A row without a user object describes nobody and gives nothing, so callers have to leave it
    // out. The name, email and id come from this inner object, while role, status and invite proof
    // come from the row around it.
    const Json& user = memberValue(row, "user");
    if (!user.is_object())
        return std::nullopt;
    Member result;
    result.id = readId(memberValue(user, "id"));
    result.name = text(user, "name");
    result.email = text(user, "email");
    result.role = role(memberValue(row, "role"));
    const Json& keys = memberValue(row, "account_keys");
    if (keys.is_object())
        result.accountKeyStatement = optionalText(keys, "account_key_statement");
    // Both flags come from one status, so they are never true together; a status other than these
    // two leaves both false.
    const Json& status = memberValue(row, "status");
    result.active = status == Json("active");
    result.invited = status == Json("invited");
    result.inviteProof = optionalText(row, "invite_proof");
    return result;
}

PendingInvitation pendingInvitation(const Json& row) {
    PendingInvitation result;
    result.id = readId(memberValue(row, "id"));
    result.email = text(row, "email");
    result.role = role(memberValue(row, "role"));
    return result;
}

std::optional<OrgTrustData> trust(const Json& answer) {
    const Json& identity = memberValue(answer, "identity");
    const Json& roster = memberValue(answer, "roster");
    // Nothing is returned unless the answer is marked initialized and has both an identity and a
    // roster. The parts read further down are optional and merely stay empty when they are
    // missing.
    if (!readFlag(memberValue(answer, "initialized")) || !identity.is_object() || !roster.is_object())
        return std::nullopt;
    OrgTrustData result;
    result.version = wholeNumber(identity, "version", 1);
    result.publicKey = text(identity, "public_key");
    result.keyId = optionalText(identity, "key_id");
    // Rotations keep the order of the answer, and each is stored in its text form, whatever its
    // JSON kind.
    const Json& rotations = memberValue(answer, "rotations");
    if (rotations.is_array())
        for (const Json& rotation : rotations)
            result.rotations.push_back(jsonTextForm(rotation));
    result.rosterToken = text(roster, "token");
    const Json& certificates = memberValue(answer, "certificates");
    // The object's keys are the user ids, so each certificate is filed under the user it was
    // listed for.
    if (certificates.is_object())
        for (const auto& [userId, certificate] : certificates.items())
            result.certificates[QString::fromStdString(userId)] = jsonTextForm(certificate);
    const Json& pin = memberValue(answer, "my_pin");
    if (pin.is_object())
        result.myPin = optionalText(pin, "token");
    const Json& wrap = memberValue(answer, "my_identity_wrap");
    if (wrap.is_object())
        result.myIdentityWrap = optionalText(wrap, "envelope");
    return result;
}

// Gives nothing for a row that is not a request to show. The organization's id is the caller's, as
// it is not read from the row.
std::optional<OrgDeviceRequest> orgDeviceRequest(const Json& row, const QString& organizationId) {
    const Json& user = memberValue(row, "user");
    // Only an explicit false rules a row out: with awaiting_admin_approval missing or null, the
    // row still counts as waiting, provided it has a user object.
    if (memberValue(row, "awaiting_admin_approval") == Json(false) || !user.is_object())
        return std::nullopt;
    OrgDeviceRequest result;
    result.organizationId = organizationId;
    result.id = readId(memberValue(row, "id"));
    result.name = text(row, "name");
    result.platform = text(row, "platform");
    result.userName = text(user, "name");
    result.keyFingerprint = text(row, "key_fingerprint");
    return result;
}

GroupKeyGrants groupKeyGrants(const Json& answer) {
    GroupKeyGrants result;
    result.vaultId = readId(memberValue(answer, "vault_id"));
    result.keyVersion = wholeNumber(answer, "key_version", 1);
    // A row without a user_id is passed over, so no entry without an id reaches the pending list.
    for (const Json& row : readMaps(memberValue(answer, "members")))
        if (const Json* userId = zelvon::member(row, "user_id"))
            result.pendingUserIds.push_back(readId(*userId));
    const Json& recovery = memberValue(answer, "recovery");
    if (recovery.is_object()) {
        result.recoveryRequired = readFlag(memberValue(recovery, "required"));
        // Coverage is set only from a real boolean, so an answer that does not state it leaves the
        // default in place and can be told from an explicit value if that default is neither.
        const Json& covered = memberValue(recovery, "covered");
        if (covered.is_boolean())
            result.recoveryCovered = covered.get<bool>();
    }
    return result;
}

// ---- Recovery ----

RecoveryVaultCopy recoveryVaultCopy(const Json& row) {
    RecoveryVaultCopy result;
    result.vaultId = readId(memberValue(row, "vault_id"));
    result.keyVersion = wholeNumber(row, "key_version", 1);
    result.wrappedKey = text(row, "wrapped_key");
    return result;
}

RecoveryStatus recoveryStatus(const Json& recovery, const Json& coverage) {
    RecoveryStatus result;
    result.configured = readFlag(memberValue(recovery, "configured"));
    // Version and threshold fall back to 0 here, where most version fields use 1, so a status
    // without them does not look like a first key with a threshold of one.
    result.keyVersion = wholeNumber(recovery, "key_version", 0);
    result.threshold = wholeNumber(recovery, "threshold", 0);
    for (const Json& holder : readMaps(memberValue(recovery, "holders")))
        result.holders.push_back(readId(memberValue(holder, "id")));
    result.iHoldAShare = readFlag(memberValue(recovery, "i_hold_a_share"));
    result.rotationPending = readFlag(memberValue(recovery, "rotation_pending"));
    result.rosterRecoveryKeyStale = readFlag(memberValue(recovery, "roster_recovery_key_stale"));
    result.recoveryPublicKey = optionalText(recovery, "recovery_public_key");
    // The uncovered vaults come from a second answer. If that is not an object the list stays
    // empty, so an empty list alone does not prove that all vaults are covered. The entries carry
    // an empty wrapped key, since only the vault and its key version are read here.
    if (coverage.is_object())
        for (const Json& row : readMaps(memberValue(coverage, "uncovered")))
            result.uncovered.push_back(
                RecoveryVaultCopy{readId(memberValue(row, "vault_id")), wholeNumber(row, "key_version", 1), QString()});
    return result;
}

RecoverySession recoverySession(const Json& object, const QString& organizationId) {
    RecoverySession result;
    result.id = readId(memberValue(object, "id"));
    result.organizationId = organizationId;
    result.status = text(object, "status");
    result.reason = text(object, "reason");
    // The target names a user, a group or neither; the ids are read separately, and nothing here
    // enforces that just one is set.
    const Json& target = memberValue(object, "target");
    if (target.is_object()) {
        result.userId = idOrNone(target, "user_id");
        result.groupId = idOrNone(target, "group_id");
    }
    // A missing threshold counts as 1 here, unlike the 0 in recoveryStatus.
    result.threshold = wholeNumber(object, "threshold", 1);
    const Json& approvals = memberValue(object, "approvals");
    // Counts the entries of the list without looking into them: three entries give 3, while a
    // plain number in place of the list gives 0.
    result.approvals = approvals.is_array() ? static_cast<std::int64_t>(approvals.size()) : 0;
    const Json& me = memberValue(object, "me");
    result.canApprove = readFlag(memberValue(me, "can_approve"));
    result.canCancel = readFlag(memberValue(me, "can_cancel"));
    result.canFetchShare = readFlag(memberValue(me, "can_fetch_share"));
    result.opensAt = readTime(memberValue(object, "opens_at"));
    return result;
}

} // namespace zelvon::wire
