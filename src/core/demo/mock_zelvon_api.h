// The in-process demo server: every operation of ZelvonApi answered from memory, without network. One demo user
// is signed in; the session token and device key handed over are accepted and ignored.
//
// Most operations answer after the demo latency, read through the clock, so that a test on a manual clock
// decides when they complete; a latency of zero answers without suspending. The operations are defined beside
// the engine routines they run: mock_zelvon_api.cpp (state, vaults, items, approval rules),
// mock_zelvon_api_accounts.cpp, mock_zelvon_api_requests.cpp, mock_zelvon_api_orgs.cpp and
// mock_zelvon_api_trust.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/api/zelvon_api.h"
#include "core/demo/mock_zelvon_api_core.h"

namespace zelvon {

class MockZelvonApi : public ZelvonApi {
public:
    explicit MockZelvonApi(Clock& clock = Clock::defaultClock(), Microseconds latency = demoLatency);

    // The engine behind the operations, for the demo seed and for tests.
    MockServerCore& core() { return _core; }
    const MockServerCore& core() const { return _core; }
    Microseconds latency() const { return _latency; }

    // When set, a colleague approves the user's later access requests after this delay; nothing means never.
    void setAutomaticApprovalDelay(std::optional<Microseconds> delay);

    // ---- Seeding operations: they answer at once ----

    // A further device of the account, last seen that long ago; answers its id.
    QString addDemoDevice(const QString& name, const QString& platform, Microseconds lastSeenAgo, DeviceStatus status);
    // A colleague in the organization; answers the new user id.
    QString addDemoMember(const QString& organizationId, const QString& name, const QString& email, OrgRole role);
    // A second organization owned by another person, with the user as a plain member; answers its id.
    QString addForeignOrganization();
    // A pending request of a colleague for the item; answers the request id.
    QString addDemoRequest(const QString& itemId, const QString& requesterId, const QString& reason);
    // A share holder of the organization's recovery key approves the recovery session; the session counts as
    // approved once the threshold of holders did.
    void approveRecoveryAs(const QString& sessionId, const QString& holderId);
    // Gives the group the rule that SSH keys need two approvals, without any check.
    void debugSetApprovalRules(const QString& groupId);
    // Runs once, with its id, when the next organization is made, before the creation answers: what it adds to
    // the organization comes back with every later answer about it. An empty function drops the one waiting.
    void onNextOrganization(std::function<void(const QString& organizationId)> made);

    // ---- ZelvonApi ----

    void setToken(std::optional<QString> token) override;
    void setDevice(std::optional<DeviceSigner> device) override;
    bool isDemo() const override { return true; }
    std::vector<std::string> serverKeyPins() const override { return {}; }
    SyncNotices syncNotices() const override;
    void setRevocationsAfter(std::int64_t counter) override;

    QCoro::Task<AuthResult> login(DeviceRegistration registration, QString email, QString password,
                                  std::optional<QString> twoFactorCode) override;
    QCoro::Task<> logout() override;
    QCoro::Task<Device> createAccountKeys(Json publicKeys, QString accountKeyStatement, QString deviceId,
                                          QString deviceWrappedKey, QString masterPasswordWrappedKey,
                                          QString recoveryCodeWrappedKey) override;
    QCoro::Task<AccountKeyCopies> accountKeyCopies() override;
    QCoro::Task<std::optional<AccountKeyCopy>> accountKeyCopy(QString deviceId) override;
    QCoro::Task<> storeDeviceCopy(QString wrappedKey) override;
    QCoro::Task<> replaceMasterPasswordCopy(QString wrappedKey) override;
    QCoro::Task<> replaceRecoveryCodeCopy(QString wrappedKey) override;
    QCoro::Task<> sendAccountKeyProof(QString proof) override;
    QCoro::Task<std::optional<AccountKeyProofState>> accountKeyProofState() override;
    QCoro::Task<> publishAccountStatement(QString accountKeyStatement) override;
    QCoro::Task<std::optional<QString>> ownAccountStatement() override;

    QCoro::Task<std::vector<Device>> devices() override;
    QCoro::Task<Device> device(QString deviceId) override;
    QCoro::Task<Device> approveDevice(QString deviceId, QString wrappedAccountKey) override;
    QCoro::Task<> revokeDevice(QString deviceId) override;

    QCoro::Task<TwoFactorStatus> twoFactorStatus() override;
    QCoro::Task<TwoFactorEnrolment> startTwoFactor(QString password) override;
    QCoro::Task<TwoFactorRecoveryCodes> confirmTwoFactor(QString code) override;
    QCoro::Task<TwoFactorStatus> disableTwoFactor(QString password, std::optional<QString> code) override;
    QCoro::Task<TwoFactorRecoveryCodes> renewTwoFactorRecoveryCodes(QString password, QString code) override;
    QCoro::Task<AccountEmail> accountEmail() override;
    QCoro::Task<AccountEmail> changeEmail(QString email, QString password) override;
    QCoro::Task<AccountEmail> resendEmail() override;
    QCoro::Task<AccountEmail> cancelEmailChange() override;

    QCoro::Task<std::vector<Vault>> vaults() override;
    QCoro::Task<EncryptedItem> createItem(QString vaultId, VaultItemType type,
                                          std::optional<QString> totpMode = std::nullopt) override;
    QCoro::Task<EncryptedItem> updateItem(QString itemId, QString encryptedMetadata, QString encryptedPayload,
                                          std::int64_t itemKeyVersion, QString wrappedItemKey,
                                          ItemUpdateOptions options = {}) override;
    QCoro::Task<EncryptedItem> updateItemMetadata(QString itemId, QString encryptedMetadata) override;
    QCoro::Task<EncryptedItem> moveItem(QString itemId, QString encryptedMetadata, std::int64_t itemKeyVersion,
                                        std::vector<ItemTarget> targets, QString vaultId, QString wrappedItemKey,
                                        std::optional<QString> encryptedPayload = std::nullopt) override;
    QCoro::Task<> deleteItem(QString itemId) override;
    QCoro::Task<EncryptedItem> restoreItem(QString itemId) override;
    QCoro::Task<> putVaultKeys(QString vaultId, std::int64_t keyVersion, std::vector<MemberKey> grants,
                               std::optional<QString> recoveryWrappedKey = std::nullopt) override;

    QCoro::Task<std::vector<EncryptedItem>> items() override;
    QCoro::Task<std::vector<DeletedItem>> deletedItems() override;

    QCoro::Task<ItemRelease> releaseItem(QString itemId) override;
    QCoro::Task<ItemRelease> passkeyAssertion(QString itemId, Bytes clientDataHash) override;
    QCoro::Task<std::vector<ReleaseEntry>> releaseLog(std::optional<QString> organizationId) override;

    QCoro::Task<std::vector<RotationItem>> vaultRotationMaterial(QString vaultId) override;
    QCoro::Task<> rotateVault(QString vaultId, std::vector<RotationItem> items, std::int64_t keyVersion,
                              std::vector<MemberKey> grants,
                              std::optional<QString> recoveryWrappedKey = std::nullopt) override;

    QCoro::Task<std::vector<AccessRequest>> accessRequests() override;
    QCoro::Task<AccessRequest> requestAccess(QString itemId, QString reason) override;
    QCoro::Task<AccessRequest> approveRequest(QString requestId, TimePoint expiresAt, QString sealedItemKey) override;
    QCoro::Task<AccessRequest> denyRequest(QString requestId) override;

    QCoro::Task<std::vector<SecurityAlert>> securityAlerts(bool includeOrganizations) override;
    QCoro::Task<> resolveAlert(QString alertId, bool rotated) override;

    QCoro::Task<TotpInfo> enrolTotp(QString itemId, QString escrowEnvelope, QString escrowKeyId,
                                    QString linkedItemId) override;
    QCoro::Task<TotpInfo> verifyTotp(QString itemId, QString code) override;
    QCoro::Task<TotpInfo> linkTotp(QString itemId, QString linkedItemId) override;
    QCoro::Task<TotpCode> totpCode(QString itemId) override;
    QCoro::Task<> reportTotpViews(QString itemId, std::vector<TotpViewReport> views) override;
    QCoro::Task<TotpEscrowKeyInfo> totpEscrowKey(QString organizationId) override;
    QCoro::Task<TotpEscrowKeyInfo> putTotpEscrowStatement(QString organizationId, QString statement) override;

    QCoro::Task<SshAuthority> sshAuthority(QString organizationId) override;
    QCoro::Task<SshCertificate> sshCertificate(QString itemId, QString publicKeyLine) override;
    QCoro::Task<> setSshCertificateConnection(QString itemId, std::optional<QString> host = std::nullopt,
                                              std::int64_t port = 22,
                                              std::optional<QString> username = std::nullopt) override;

    QCoro::Task<std::vector<Organization>> organizations(bool fresh) override;
    QCoro::Task<Organization> createOrganization(QString name) override;
    QCoro::Task<> leaveOrganization(QString organizationId) override;
    QCoro::Task<Organization> inviteMember(QString organizationId, QString email, OrgRole role) override;
    QCoro::Task<Organization> withdrawInvitation(QString organizationId, QString invitationId) override;
    QCoro::Task<> acceptInvitation(QString organizationId, std::optional<QString> inviteProof) override;
    QCoro::Task<> declineInvitation(QString organizationId) override;
    QCoro::Task<MemberRemoval> removeMember(QString organizationId, QString userId) override;
    QCoro::Task<Organization> updateMemberRole(QString organizationId, QString userId, OrgRole role) override;
    QCoro::Task<Organization> updateMemberStatus(QString organizationId, QString userId, QString status) override;
    QCoro::Task<> approveOrganizationDevice(QString organizationId, QString deviceId) override;

    QCoro::Task<Organization> createGroup(QString organizationId, QString name) override;
    QCoro::Task<Organization> setGroupMembers(QString organizationId, QString groupId, std::vector<QString> memberIds,
                                              std::vector<MemberKey> grants) override;
    QCoro::Task<std::vector<QString>> groupMemberIds(QString organizationId, QString groupId) override;
    QCoro::Task<Group> updateGroupApproval(QString organizationId, QString groupId, std::int64_t minimumApprovals,
                                           ApprovalRules rules) override;
    QCoro::Task<GroupKeyGrants> groupKeyGrants(QString groupId) override;

    QCoro::Task<Organization> putOrganizationTrust(QString organizationId, QString roster,
                                                   TrustUpload upload = {}) override;
    QCoro::Task<> putOrganizationPin(QString organizationId, QString pin) override;

    QCoro::Task<RecoveryStatus> recoveryStatus(QString organizationId) override;
    QCoro::Task<> putRecoverySplit(QString organizationId, QString recoveryPublicKey, TextPairs shares,
                                   std::int64_t threshold) override;
    QCoro::Task<> putRecoveryCopies(QString organizationId, std::vector<RecoveryVaultCopy> copies) override;
    QCoro::Task<> putGroupRecoveryCopy(QString groupId, std::int64_t keyVersion, QString wrappedKey) override;
    QCoro::Task<std::vector<RecoverySession>> recoverySessions(QString organizationId) override;
    QCoro::Task<RecoverySession> openRecoverySession(QString organizationId, QString reason,
                                                     std::optional<QString> groupId,
                                                     std::optional<QString> userId) override;
    QCoro::Task<RecoverySession> actOnRecoverySession(QString organizationId, QString sessionId,
                                                      QString action) override;
    QCoro::Task<QString> recoveryShare(QString organizationId, QString sessionId) override;
    QCoro::Task<std::vector<RecoveryVaultCopy>> recoverySessionKeys(QString organizationId, QString sessionId) override;
    QCoro::Task<> putRecoveredKeys(QString organizationId, QString sessionId, std::vector<RecoveredKey> keys) override;

    QCoro::Task<MaintenanceListing> maintenanceTasks(QString organizationId) override;
    QCoro::Task<MaintenanceTask> claimMaintenanceTask(QString organizationId, QString taskId) override;
    QCoro::Task<MaintenanceTask> checkpointMaintenanceTask(QString organizationId, QString taskId,
                                                           std::optional<QString> checkpoint) override;
    QCoro::Task<MaintenanceTask> completeMaintenanceTask(QString organizationId, QString taskId,
                                                         std::vector<QString> awaitingGrant) override;
    QCoro::Task<MaintenanceTask> failMaintenanceTask(QString organizationId, QString taskId, QString error) override;

private:
    // The demo latency: `co_await _pause();` at the start of every operation that does not answer at once.
    SleepAwaiter _pause() { return _core.clock().sleep(_latency); }

    MockServerCore _core;
    Microseconds _latency;
    std::function<void(const QString&)> _nextOrganization;
};

} // namespace zelvon
