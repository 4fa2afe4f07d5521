// Readers of the server's answer objects into records. They read leniently, field by field: ids in their text
// form, flags true only for JSON true, whole numbers from a number or decimal text with a fallback. A text field
// that holds another kind of value makes the answer malformed: the reader throws RecordTypeError. Objects that
// an answer must hold are checked by the caller before these readers see them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret_text.h"
#include "core/records/account_records.h"
#include "core/records/item_kinds.h"
#include "core/records/maintenance_records.h"
#include "core/records/server_records.h"

namespace zelvon::wire {

// ---- Field readers ----

// Text, or the fallback when absent or null; another kind of value throws RecordTypeError.
QString text(const Json& object, std::string_view key, const QString& fallback = {});
// Text, or nothing when absent or null; another kind of value throws RecordTypeError.
std::optional<QString> optionalText(const Json& object, std::string_view key);
// "owner", "admin"; anything else is member.
OrgRole role(const Json& value);

// ---- Accounts and devices ----

User user(const Json& object);
Device device(const Json& object);
// An object gives its status; any other value the status with nothing set.
TwoFactorStatus twoFactor(const Json& value);
// "recovery_codes" (each entry as text) and "two_factor".
TwoFactorRecoveryCodes recoveryCodes(const Json& answer);
// "master_password"."wrapped_key", "recovery_code"."wrapped_key", "account"."encryption_key_id".
AccountKeyCopies accountKeyCopies(const Json& answer);

// ---- Vaults and items ----

std::vector<ItemTarget> targets(const Json& value);
EncryptedItem item(const Json& object);
Vault vault(const Json& object);
// The "release" object; without "lease_expires_at", the lease ends "lease_ttl" seconds (fallback given) after now.
ItemRelease release(const Json& object, TimePoint now, std::int64_t fallbackTtlSeconds);
RotationItem rotationItem(const Json& object);
DeletedItem deletedItem(const Json& object);
ReleaseEntry releaseEntry(const Json& object);

// ---- Requests, alerts, authenticator codes and SSH ----

AccessRequest accessRequest(const Json& object);
SecurityAlert securityAlert(const Json& object);
// Without a readable "valid_until", the code is valid for one "period" (fallback 30 s) from now.
TotpCode totpCode(const Json& object, TimePoint now);
TotpEscrowKeyInfo totpEscrowKey(const Json& object);
SshAuthority sshAuthority(const Json& object);
SshCertificate sshCertificate(const Json& object);

// ---- Organizations ----

// A listing row's own membership is an invitation not yet accepted.
bool isInvitedRow(const Json& row);
// The device is cleared unless "device_clearance" is an object whose "status" is not "cleared".
bool isDeviceCleared(const Json& row);
// The JSON text of [membership, trust, device clearance status or null, recovery public key]: a change means
// the listing row changed.
std::string listingSummary(const Json& row);
// A member row; nothing when its "user" is not an object.
std::optional<Member> member(const Json& row);
PendingInvitation pendingInvitation(const Json& row);
// Nothing unless "initialized" is true and "identity" and "roster" are objects.
std::optional<OrgTrustData> trust(const Json& answer);
// Nothing when "awaiting_admin_approval" is false or "user" is not an object.
std::optional<OrgDeviceRequest> orgDeviceRequest(const Json& row, const QString& organizationId);
GroupKeyGrants groupKeyGrants(const Json& answer);
// "approval_min_approvals" (fallback 1) clamped to 1..10.
std::int64_t minApprovals(const Json& row);

// ---- Recovery ----

// The "recovery" object and, when recovery is configured, the "coverage" object (or nothing).
RecoveryStatus recoveryStatus(const Json& recovery, const Json& coverage);
RecoverySession recoverySession(const Json& object, const QString& organizationId);
RecoveryVaultCopy recoveryVaultCopy(const Json& row);

} // namespace zelvon::wire

namespace zelvon {

// A text as a JSON string value, converted without a temporary copy (texts sent may be secrets).
inline Json textValue(const QString& text) {
    return Json(utf8Exact(text));
}

} // namespace zelvon
