// The one interface through which the application reaches a Zelvon server: the set of operations, their
// arguments and results. Two classes implement it: HttpZelvonApi (a real server over the sealed HTTPS channel)
// and the in-process demo server. Every operation is asynchronous and fails with an ApiException that carries a
// sentence for the user.
//
// Ids, wrapped keys, sealed objects and signed statements are texts; key versions and counters are integers;
// times are TimePoints. Arguments that the caller usually leaves at their defaults come last, with those defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/api/api_exception.h"
#include "core/records/account_records.h"
#include "core/records/approval_rules.h"
#include "core/records/item_kinds.h"
#include "core/records/maintenance_records.h"
#include "core/records/server_records.h"
#include "crypto/encoding.h"
#include "crypto/keys.h"

namespace zelvon {

// Text pairs in the order the caller gives them (user id to certificate, wrap or share).
using TextPairs = std::vector<std::pair<QString, QString>>;

// This device's id and signing key pair, with which every request is signed once set.
struct DeviceSigner {
    QString deviceId{};
    SignKeyPair keyPair;
};

// Whether this device has proved to the server that it holds the account key.
struct AccountKeyProofState {
    QString deviceId{};
    QString keyFingerprint{};
    bool proved = false;
};

// One authenticator code shown to the user: the time step and how it was shown ("display", "autofill").
struct TotpViewReport {
    std::int64_t step = 0;
    QString via{};
};

// The optional parts of storing an item.
struct ItemUpdateOptions {
    // The item opens only with the approval of others; its key then travels in approverKeys.
    bool onRequest = false;
    std::vector<MemberKey> approverKeys = {};
    // The secret changed: the server rotates the item.
    bool secretChanged = false;
    // The item's sealed match targets; nothing leaves them as they are.
    std::optional<std::vector<ItemTarget>> targets = std::nullopt;
    // The item is kept out of the vault's approval rule.
    bool approvalExempt = false;
};

// The optional parts of an organization trust upload.
struct TrustUpload {
    // User id to member certificate.
    TextPairs certificates = {};
    // The organization identity's public part: {"version", "key_id", "public_key"}.
    std::optional<Json> identity = std::nullopt;
    // User id to the identity key wrapped for that user.
    TextPairs identityWraps = {};
    // A signed identity rotation; always comes with an identity.
    std::optional<QString> rotation = std::nullopt;
};

class ZelvonApi {
public:
    virtual ~ZelvonApi() = default;

    // ---- State that is not a server operation ----

    // Every later request carries this session token; nothing removes it.
    virtual void setToken(std::optional<QString> token) = 0;
    // With a device set, every later request is signed by it; nothing removes it.
    virtual void setDevice(std::optional<DeviceSigner> device) = 0;
    // True for the demo server.
    virtual bool isDemo() const = 0;
    // The server channel keys this client trusts, each "<key id>:<key>", for the application to remember.
    virtual std::vector<std::string> serverKeyPins() const = 0;
    // The revocation and maintenance notices that came with the last `items` call.
    virtual SyncNotices syncNotices() const = 0;
    // The revocation counter the application has already applied; `items` asks only for later ones.
    virtual void setRevocationsAfter(std::int64_t counter) = 0;

    // ---- Sign-in and account ----

    virtual QCoro::Task<AuthResult> login(DeviceRegistration registration, QString email, QString password,
                                          std::optional<QString> twoFactorCode) = 0;
    virtual QCoro::Task<> logout() = 0;
    // publicKeys: {"encryptionPublicKey", "signingPublicKey", "encryptionKeyId", "signingKeyId"}.
    virtual QCoro::Task<Device> createAccountKeys(Json publicKeys, QString accountKeyStatement, QString deviceId,
                                                  QString deviceWrappedKey, QString masterPasswordWrappedKey,
                                                  QString recoveryCodeWrappedKey) = 0;
    virtual QCoro::Task<AccountKeyCopies> accountKeyCopies() = 0;
    // Nothing when no copy is ready for this device.
    virtual QCoro::Task<std::optional<AccountKeyCopy>> accountKeyCopy(QString deviceId) = 0;
    virtual QCoro::Task<> storeDeviceCopy(QString wrappedKey) = 0;
    virtual QCoro::Task<> replaceMasterPasswordCopy(QString wrappedKey) = 0;
    virtual QCoro::Task<> replaceRecoveryCodeCopy(QString wrappedKey) = 0;
    virtual QCoro::Task<> sendAccountKeyProof(QString proof) = 0;
    virtual QCoro::Task<std::optional<AccountKeyProofState>> accountKeyProofState() = 0;
    virtual QCoro::Task<> publishAccountStatement(QString accountKeyStatement) = 0;
    // The account's published account-keys statement, or nothing.
    virtual QCoro::Task<std::optional<QString>> ownAccountStatement() = 0;

    // ---- Devices ----

    // The pending and approved devices of the account.
    virtual QCoro::Task<std::vector<Device>> devices() = 0;
    virtual QCoro::Task<Device> device(QString deviceId) = 0;
    virtual QCoro::Task<Device> approveDevice(QString deviceId, QString wrappedAccountKey) = 0;
    virtual QCoro::Task<> revokeDevice(QString deviceId) = 0;

    // ---- Two-factor sign-in and e-mail ----

    virtual QCoro::Task<TwoFactorStatus> twoFactorStatus() = 0;
    virtual QCoro::Task<TwoFactorEnrolment> startTwoFactor(QString password) = 0;
    virtual QCoro::Task<TwoFactorRecoveryCodes> confirmTwoFactor(QString code) = 0;
    virtual QCoro::Task<TwoFactorStatus> disableTwoFactor(QString password, std::optional<QString> code) = 0;
    virtual QCoro::Task<TwoFactorRecoveryCodes> renewTwoFactorRecoveryCodes(QString password, QString code) = 0;
    virtual QCoro::Task<AccountEmail> accountEmail() = 0;
    virtual QCoro::Task<AccountEmail> changeEmail(QString email, QString password) = 0;
    virtual QCoro::Task<AccountEmail> resendEmail() = 0;
    virtual QCoro::Task<AccountEmail> cancelEmailChange() = 0;

    // ---- Vaults and items ----

    virtual QCoro::Task<std::vector<Vault>> vaults() = 0;
    // An empty item record in the vault.
    virtual QCoro::Task<EncryptedItem> createItem(QString vaultId, VaultItemType type,
                                                  std::optional<QString> totpMode = std::nullopt) = 0;
    virtual QCoro::Task<EncryptedItem> updateItem(QString itemId, QString encryptedMetadata, QString encryptedPayload,
                                                  std::int64_t itemKeyVersion, QString wrappedItemKey,
                                                  ItemUpdateOptions options = {}) = 0;
    virtual QCoro::Task<EncryptedItem> updateItemMetadata(QString itemId, QString encryptedMetadata) = 0;
    virtual QCoro::Task<EncryptedItem> moveItem(QString itemId, QString encryptedMetadata, std::int64_t itemKeyVersion,
                                                std::vector<ItemTarget> targets, QString vaultId,
                                                QString wrappedItemKey,
                                                std::optional<QString> encryptedPayload = std::nullopt) = 0;
    virtual QCoro::Task<> deleteItem(QString itemId) = 0;
    virtual QCoro::Task<EncryptedItem> restoreItem(QString itemId) = 0;
    virtual QCoro::Task<> putVaultKeys(QString vaultId, std::int64_t keyVersion, std::vector<MemberKey> grants,
                                       std::optional<QString> recoveryWrappedKey = std::nullopt) = 0;

    // ---- Sync and trash ----

    // Every item the user can see, without drafts.
    virtual QCoro::Task<std::vector<EncryptedItem>> items() = 0;
    virtual QCoro::Task<std::vector<DeletedItem>> deletedItems() = 0;

    // ---- Item release and logs ----

    virtual QCoro::Task<ItemRelease> releaseItem(QString itemId) = 0;
    virtual QCoro::Task<ItemRelease> passkeyAssertion(QString itemId, Bytes clientDataHash) = 0;
    // The personal log when no organization is given.
    virtual QCoro::Task<std::vector<ReleaseEntry>> releaseLog(std::optional<QString> organizationId) = 0;

    // ---- Vault key rotation ----

    virtual QCoro::Task<std::vector<RotationItem>> vaultRotationMaterial(QString vaultId) = 0;
    virtual QCoro::Task<> rotateVault(QString vaultId, std::vector<RotationItem> items, std::int64_t keyVersion,
                                      std::vector<MemberKey> grants,
                                      std::optional<QString> recoveryWrappedKey = std::nullopt) = 0;

    // ---- Access requests ----

    virtual QCoro::Task<std::vector<AccessRequest>> accessRequests() = 0;
    virtual QCoro::Task<AccessRequest> requestAccess(QString itemId, QString reason) = 0;
    virtual QCoro::Task<AccessRequest> approveRequest(QString requestId, TimePoint expiresAt,
                                                      QString sealedItemKey) = 0;
    virtual QCoro::Task<AccessRequest> denyRequest(QString requestId) = 0;

    // ---- Alerts ----

    virtual QCoro::Task<std::vector<SecurityAlert>> securityAlerts(bool includeOrganizations) = 0;
    // rotated: the secret was rotated; false dismisses the alert.
    virtual QCoro::Task<> resolveAlert(QString alertId, bool rotated) = 0;

    // ---- Authenticator codes ----

    virtual QCoro::Task<TotpInfo> enrolTotp(QString itemId, QString escrowEnvelope, QString escrowKeyId,
                                            QString linkedItemId) = 0;
    virtual QCoro::Task<TotpInfo> verifyTotp(QString itemId, QString code) = 0;
    virtual QCoro::Task<TotpInfo> linkTotp(QString itemId, QString linkedItemId) = 0;
    virtual QCoro::Task<TotpCode> totpCode(QString itemId) = 0;
    virtual QCoro::Task<> reportTotpViews(QString itemId, std::vector<TotpViewReport> views) = 0;
    virtual QCoro::Task<TotpEscrowKeyInfo> totpEscrowKey(QString organizationId) = 0;
    virtual QCoro::Task<TotpEscrowKeyInfo> putTotpEscrowStatement(QString organizationId, QString statement) = 0;

    // ---- SSH certificates ----

    virtual QCoro::Task<SshAuthority> sshAuthority(QString organizationId) = 0;
    // publicKeyLine: the OpenSSH public-key line of a fresh key.
    virtual QCoro::Task<SshCertificate> sshCertificate(QString itemId, QString publicKeyLine) = 0;
    // Without a host the stored connection is cleared.
    virtual QCoro::Task<> setSshCertificateConnection(QString itemId, std::optional<QString> host = std::nullopt,
                                                      std::int64_t port = 22,
                                                      std::optional<QString> username = std::nullopt) = 0;

    // ---- Organizations, members and invitations ----

    // fresh: fetch again rather than reuse cached details.
    virtual QCoro::Task<std::vector<Organization>> organizations(bool fresh) = 0;
    virtual QCoro::Task<Organization> createOrganization(QString name) = 0;
    virtual QCoro::Task<> leaveOrganization(QString organizationId) = 0;
    virtual QCoro::Task<Organization> inviteMember(QString organizationId, QString email, OrgRole role) = 0;
    virtual QCoro::Task<Organization> withdrawInvitation(QString organizationId, QString invitationId) = 0;
    virtual QCoro::Task<> acceptInvitation(QString organizationId, std::optional<QString> inviteProof) = 0;
    virtual QCoro::Task<> declineInvitation(QString organizationId) = 0;
    virtual QCoro::Task<MemberRemoval> removeMember(QString organizationId, QString userId) = 0;
    virtual QCoro::Task<Organization> updateMemberRole(QString organizationId, QString userId, OrgRole role) = 0;
    // status: "active" or "suspended".
    virtual QCoro::Task<Organization> updateMemberStatus(QString organizationId, QString userId, QString status) = 0;
    virtual QCoro::Task<> approveOrganizationDevice(QString organizationId, QString deviceId) = 0;

    // ---- Groups ----

    virtual QCoro::Task<Organization> createGroup(QString organizationId, QString name) = 0;
    // grants: the group key for the members.
    virtual QCoro::Task<Organization> setGroupMembers(QString organizationId, QString groupId,
                                                      std::vector<QString> memberIds,
                                                      std::vector<MemberKey> grants) = 0;
    virtual QCoro::Task<std::vector<QString>> groupMemberIds(QString organizationId, QString groupId) = 0;
    virtual QCoro::Task<Group> updateGroupApproval(QString organizationId, QString groupId,
                                                   std::int64_t minimumApprovals, ApprovalRules rules) = 0;
    virtual QCoro::Task<GroupKeyGrants> groupKeyGrants(QString groupId) = 0;

    // ---- Organization trust and pins ----

    virtual QCoro::Task<Organization> putOrganizationTrust(QString organizationId, QString roster,
                                                           TrustUpload upload = {}) = 0;
    virtual QCoro::Task<> putOrganizationPin(QString organizationId, QString pin) = 0;

    // ---- Recovery ----

    virtual QCoro::Task<RecoveryStatus> recoveryStatus(QString organizationId) = 0;
    // shares: share holder's user id to the sealed share.
    virtual QCoro::Task<> putRecoverySplit(QString organizationId, QString recoveryPublicKey, TextPairs shares,
                                           std::int64_t threshold) = 0;
    virtual QCoro::Task<> putRecoveryCopies(QString organizationId, std::vector<RecoveryVaultCopy> copies) = 0;
    virtual QCoro::Task<> putGroupRecoveryCopy(QString groupId, std::int64_t keyVersion, QString wrappedKey) = 0;
    virtual QCoro::Task<std::vector<RecoverySession>> recoverySessions(QString organizationId) = 0;
    virtual QCoro::Task<RecoverySession> openRecoverySession(QString organizationId, QString reason,
                                                             std::optional<QString> groupId,
                                                             std::optional<QString> userId) = 0;
    // action: "approve", "cancel" or "close".
    virtual QCoro::Task<RecoverySession> actOnRecoverySession(QString organizationId, QString sessionId,
                                                              QString action) = 0;
    // The caller's sealed share.
    virtual QCoro::Task<QString> recoveryShare(QString organizationId, QString sessionId) = 0;
    virtual QCoro::Task<std::vector<RecoveryVaultCopy>> recoverySessionKeys(QString organizationId,
                                                                            QString sessionId) = 0;
    virtual QCoro::Task<> putRecoveredKeys(QString organizationId, QString sessionId,
                                           std::vector<RecoveredKey> keys) = 0;

    // ---- Maintenance tasks ----

    virtual QCoro::Task<MaintenanceListing> maintenanceTasks(QString organizationId) = 0;
    virtual QCoro::Task<MaintenanceTask> claimMaintenanceTask(QString organizationId, QString taskId) = 0;
    virtual QCoro::Task<MaintenanceTask> checkpointMaintenanceTask(QString organizationId, QString taskId,
                                                                   std::optional<QString> checkpoint) = 0;
    // awaitingGrant: user ids still waiting for a key.
    virtual QCoro::Task<MaintenanceTask> completeMaintenanceTask(QString organizationId, QString taskId,
                                                                 std::vector<QString> awaitingGrant) = 0;
    virtual QCoro::Task<MaintenanceTask> failMaintenanceTask(QString organizationId, QString taskId, QString error) = 0;
};

} // namespace zelvon
