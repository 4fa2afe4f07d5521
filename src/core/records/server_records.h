// The plain records that the server lists and takes: users and devices, vaults, organizations with their
// members, groups, invitations and trust material, sealed items and releases, access requests, alerts, the
// release log, recovery state and SSH certificate set-ups, with the four model enumerations.
//
// Records are values: copying one makes an independent instance, and a change is made on a copy. Texts
// (ids included: numeric ids are kept as their decimal text) are QString; times are TimePoint; whole numbers
// are 64-bit. A member marked optional may be absent; every other member always holds a value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/records/approval_rules.h"
#include "core/records/item_kinds.h"

namespace zelvon {

// ---- Enumerations ----

enum class DeviceStatus { approved, pending, revoked };
// Screens use the position: owner 0, admin 1, member 2.
enum class OrgRole { owner, admin, member };
enum class VaultType { personal, group };
enum class AccessRequestStatus { pending, approved, denied, expired };

// "approved", "pending"; any other word is revoked.
DeviceStatus deviceStatusFromWord(const Json& word);
// "owner", "admin"; any other word, or none, is member.
OrgRole orgRoleFromWord(const Json& word);
// "personal"; any other word is group.
VaultType vaultTypeFromWord(const Json& word);
// "approved", "denied", "expired"; any other word is pending.
AccessRequestStatus accessRequestStatusFromWord(const Json& word);

// The value's name, which is also the server's word: "approved", "owner", "personal", "expired", ...
const char* enumName(DeviceStatus value);
const char* enumName(OrgRole value);
const char* enumName(VaultType value);
const char* enumName(AccessRequestStatus value);

// The text form: the type name, a dot and the value's name ("DeviceStatus.approved").
QString toString(DeviceStatus value);
QString toString(OrgRole value);
QString toString(VaultType value);
QString toString(AccessRequestStatus value);

// ---- Accounts and devices ----

// An account as others see it.
struct User {
    QString id{};
    QString name{};
    QString email{};

    // {"id","name","email"}: "id" any value as text; "name" and "email" text or absent (empty). A present
    // non-text name or e-mail throws RecordTypeError.
    static User fromJson(const Json& json);
};

// A device of the signed-in account.
struct Device {
    QString id{};
    QString name{};
    // Platform word, for example "linux".
    QString platform{};
    // X25519 public key, unpadded base64url.
    QString publicEncryptionKey{};
    // Ed25519 public key, unpadded base64url.
    QString publicSigningKey{};
    DeviceStatus status = DeviceStatus::pending;
    // When a pending device may be approved without another device.
    std::optional<TimePoint> availableAt{};
    std::optional<TimePoint> lastSeenAt{};
};

// What a new device sends when signing in.
struct DeviceRegistration {
    QString name{};
    QString platform{};
    QString publicEncryptionKey{};
    QString publicSigningKey{};

    // {"name","platform","public_encryption_key","public_signing_key"}
    Json toJson() const;
};

// The answer to signing in.
struct AuthResult {
    QString token{};
    User user{};
    // This device as registered.
    Device device{};
    // The account has no account keys yet.
    bool accountSetupRequired = false;
};

// One server-held copy of the account key that this device may open.
struct AccountKeyCopy {
    // "device" (sealed to this device by another device) or "master_password".
    QString source{};
    // The envelope.
    QString wrappedKey{};
    // The signing key of the device that made a "device" copy.
    std::optional<QString> publicSigningKey{};
    std::optional<QString> encryptionKeyId{};
};

// ---- Vaults ----

struct Vault {
    QString id{};
    VaultType type = VaultType::personal;
    std::optional<QString> groupId{};
    std::optional<QString> organizationId{};
    // The vault key version that wrappedKey seals.
    std::int64_t wrappedKeyVersion = 1;
    // This user's copy of the vault key (an envelope of purpose vault-key).
    std::optional<QString> wrappedKey{};
    ApprovalRules approvalRules{};
    // Approvals an item under the rule needs, 1 to 10.
    std::int64_t minApprovals = 1;
    // Items the rule does not reach yet.
    std::int64_t unappliedCount = 0;
    std::int64_t keyVersion = 1;
};

// ---- Organizations ----

struct Member {
    // The member's user id.
    QString id{};
    QString name{};
    QString email{};
    OrgRole role = OrgRole::member;
    // The member's signed account-keys statement.
    std::optional<QString> accountKeyStatement{};
    bool active = false;
    bool invited = false;
    // Proof that the member knew the invite code.
    std::optional<QString> inviteProof{};
};

struct Group {
    QString id{};
    QString name{};
    // User ids of the members as far as the user may see them.
    std::vector<QString> memberIds{};
    // The group's vault (empty when the server names none).
    QString vaultId{};
    // The organization's all-members group.
    bool everyone = false;
    // Members who do not hold the group vault key yet.
    std::vector<QString> ungrantedMemberIds{};
    ApprovalRules approvalRules{};
    std::int64_t minApprovals = 1;
    std::int64_t unappliedCount = 0;
    // Never below 0.
    std::int64_t memberCount = 0;
};

struct PendingInvitation {
    QString id{};
    QString email{};
    OrgRole role = OrgRole::member;
};

// A member's device waiting for an admin's approval in an organization.
struct OrgDeviceRequest {
    QString organizationId{};
    // The device id.
    QString id{};
    QString name{};
    QString platform{};
    QString userName{};
    QString keyFingerprint{};
};

// The trust material the server keeps for an organization.
struct OrgTrustData {
    // Identity version.
    std::int64_t version = 1;
    // The organization identity public key.
    QString publicKey{};
    // The current signed roster statement.
    QString rosterToken{};
    std::optional<QString> keyId{};
    // Signed identity-rotation statements, in order.
    std::vector<QString> rotations{};
    // User id to that member's signed member certificate.
    std::map<QString, QString> certificates{};
    // The user's own signed organization pin.
    std::optional<QString> myPin{};
    // The organization identity key sealed for this user.
    std::optional<QString> myIdentityWrap{};
};

struct Organization {
    QString id{};
    QString name{};
    // The signed-in user's role.
    OrgRole role = OrgRole::member;
    std::vector<Member> members{};
    std::vector<Group> groups{};
    // Absent until the organization's trust is set up.
    std::optional<OrgTrustData> trust{};
    // This device is not cleared for the organization yet; members and groups are then empty.
    bool awaitingDeviceClearance = false;
    // The user is only invited; members and groups are then empty.
    bool invited = false;
    bool hasRecoveryKey = false;
    std::vector<OrgDeviceRequest> deviceRequests{};
    std::vector<PendingInvitation> pendingInvitations{};
};

// ---- Items ----

// An item as the server lists it, still sealed.
struct EncryptedItem {
    QString id{};
    QString vaultId{};
    VaultItemType type = VaultItemType::login;
    // The item-metadata envelope.
    QString encryptedMetadata{};
    std::int64_t itemKeyVersion = 1;
    bool canUpdate = true;
    bool canView = true;
    bool onRequest = false;
    std::optional<TimePoint> updatedAt{};
    std::vector<ItemTarget> targets{};
    std::optional<TotpInfo> totp{};
    bool approvalExempt = false;
    bool approvalByRule = false;

    friend bool operator==(const EncryptedItem&, const EncryptedItem&) = default;
};

// One released secret and its lease.
struct ItemRelease {
    // The item-payload envelope.
    QString encryptedPayload{};
    // The item key wrapped with the vault key.
    QString wrappedItemKey{};
    std::int64_t itemKeyVersion = 1;
    TimePoint leaseExpiresAt{};
    // The item key sealed to this user, used when the wrapped copy is empty because the item requires approval.
    std::optional<QString> sealedItemKey{};
};

// One recipient's copy of an item key in a save request.
struct MemberKey {
    QString userId{};
    // The item-key-grant envelope.
    QString wrappedKey{};

    // {"user_id","wrapped_key"}
    Json toJson() const;
};

// One item of a vault-key rotation batch.
struct RotationItem {
    QString id{};
    std::int64_t itemKeyVersion = 1;
    QString wrappedItemKey{};
    QString encryptedMetadata{};
    std::vector<ItemTarget> targets{};

    // {"id","wrapped_item_key","encrypted_metadata"}; the targets and the key version are not part of it.
    Json toJson() const;
};

// ---- Access requests, alerts and logs ----

// A request to open an item that requires approval.
struct AccessRequest {
    QString id{};
    QString itemId{};
    QString requesterId{};
    QString requesterName{};
    QString reason{};
    AccessRequestStatus status = AccessRequestStatus::pending;
    std::optional<TimePoint> createdAt{};
    // End of an approved request's validity.
    std::optional<TimePoint> expiresAt{};
    std::optional<QString> decidedByName{};
    std::int64_t approvals = 0;
    std::int64_t approvalsRequired = 1;
    // User ids of the approvers so far.
    std::vector<QString> approvedBy{};
    // The server's word on whether the signed-in user approved.
    std::optional<bool> approvedByMe{};

    // Approved, and without an end or ending later than now.
    bool isActive(TimePoint now) const;
    // The server's word when it gave one; otherwise false for no user, else whether approvedBy lists the user.
    bool approvedByUser(const std::optional<QString>& userId) const;
};

struct SecurityAlert {
    QString id{};
    QString reason{};
    // The status is "open".
    bool open = false;
    std::optional<QString> itemId{};
    // The member whose leaving raised the alert.
    std::optional<QString> departedUserName{};
    std::optional<TimePoint> createdAt{};
    // The reason is "ssh_certificates_outstanding".
    bool sshCertificatesOutstanding = false;
};

// One line of the release log.
struct ReleaseEntry {
    QString itemId{};
    QString action = QStringLiteral("release");
    bool firstRelease = false;
    std::optional<TimePoint> createdAt{};
    QString userName{};
    QString deviceName{};
    QString ip{};
};

// ---- Recovery ----

// A vault key sealed to the organization recovery key (purpose vault-key-recovery).
struct RecoveryVaultCopy {
    QString vaultId{};
    std::int64_t keyVersion = 1;
    // Empty for a copy still missing.
    QString wrappedKey{};
};

// An organization's recovery set-up.
struct RecoveryStatus {
    bool configured = false;
    std::int64_t keyVersion = 0;
    std::int64_t threshold = 0;
    // User ids holding a share.
    std::vector<QString> holders{};
    bool iHoldAShare = false;
    bool rotationPending = false;
    bool rosterRecoveryKeyStale = false;
    std::optional<QString> recoveryPublicKey{};
    // Vaults whose key has no recovery copy yet (wrappedKey empty); empty unless configured.
    std::vector<RecoveryVaultCopy> uncovered{};
};

// One organization recovery in progress.
struct RecoverySession {
    QString id{};
    QString organizationId{};
    QString status{};
    QString reason{};
    // The user whose access the recovery restores.
    std::optional<QString> userId{};
    // The group whose access the recovery restores.
    std::optional<QString> groupId{};
    std::int64_t threshold = 0;
    // Approvals given.
    std::int64_t approvals = 0;
    bool canApprove = false;
    bool canCancel = false;
    bool canFetchShare = false;
    std::optional<TimePoint> opensAt{};
};

// A vault key handed over at the end of a recovery.
struct RecoveredKey {
    QString vaultId{};
    std::int64_t keyVersion = 1;
    QString userId{};
    // The vault key sealed to that user (purpose vault-key).
    QString wrappedGroupKey{};
};

// ---- SSH and authenticator escrow ----

// An organization's SSH certificate authority set-up.
struct SshAuthority {
    // The CA public key lines for the servers' trusted user CA file.
    QString trustedUserCaKeys{};
    // The server configuration line to add.
    QString sshdConfig{};
};

// A short-lived SSH certificate issued for an item, and the connection it was approved for.
struct SshCertificate {
    QString certificate{};
    std::optional<QString> host{};
    std::optional<std::int64_t> port{};
    std::optional<QString> username{};
};

// An organization's authenticator escrow key.
struct TotpEscrowKeyInfo {
    QString keyId{};
    QString publicKey{};
    // The signed totp-escrow-key statement.
    std::optional<QString> statement{};
};

} // namespace zelvon
