// The server API over HTTPS: every operation is a JSON request under /api/v1, sealed on the request channel to
// the server's channel key and, once a device is set, signed by the device key; answers come sealed, except a
// fixed set of plain refusals. This file holds the frame that all operations share: construction and the
// server address, the channel keys, the one send path, error mapping, paging and the JSON decoders.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret_text.h"
#include "core/api/api_exception.h"
#include "core/api/zelvon_api.h"
#include "core/https/http_api_state.h"
#include "core/https/http_transport.h"
#include "crypto/channel.h"

namespace zelvon {

// What a refused answer becomes, and what it asks of the client that got it.
struct MappedRefusal {
    ApiException exception;
    // "channel_unknown_key" while the keys are not pinned: forget them, so the next request fetches them again.
    bool dropKeys = false;
    // "client_too_old" in a sealed answer with a "minimum_build" above 0.
    std::optional<std::int64_t> minimumBuild = std::nullopt;
};

// Maps a refusal (an answer outside 2xx) to its ApiException: sealed or not, its status (the inner one of a sealed
// answer), its decoded JSON (null when it had none) and whether the channel keys are pinned.
MappedRefusal mapRefusal(bool sealed, int status, const Json& value, bool pinned);

// The channel keys of a /server-key answer (status 200, UTF-8 JSON {"protocol": "zn1", "keys": [{"kid",
// "public_key", "current"}]}); nothing when the answer is not such, or a key is malformed or not its key id's.
std::optional<std::vector<ServerKey>> readServerKeys(int status, ByteView body);

// The key pins a new client starts from: the given pins; when there are none, the comma-separated pin list fixed
// at build time (entries trimmed, empty ones dropped), whatever the server address; when that is empty too, the
// keys built in for this address.
std::vector<std::string> startingKeyPins(const std::vector<std::string>& given, std::string_view buildTimePins,
                                         const std::function<std::vector<std::string>()>& builtInKeys);

class HttpZelvonApi : public ZelvonApi {
public:
    // The server address is normalised (normalizeBaseUrl); pins are "<key id>:<key>" or "<key>" texts. Without
    // pins the pins fixed when the program was built are used, then the keys built in for this address; without
    // any key, the first request fetches the server's keys. Fails with the ApiException of normalizeBaseUrl and
    // with the CryptoError of ServerKey::parse for a bad pin. Time stamps and time limits come from the clock.
    HttpZelvonApi(const QString& serverAddress, const std::vector<std::string>& keyPins,
                  Clock& clock = Clock::defaultClock());
    ~HttpZelvonApi() override;

    // Trims the address, puts "https://" in front when it names no scheme and drops trailing slashes. Plain http
    // is allowed only to this computer (localhost, 127.0.0.1, ::1 and names under .localhost). Fails with
    // "That is not a valid server address." or "The server address must use https://. Unencrypted connections
    // are only allowed to this computer (localhost)."
    static QString normalizeBaseUrl(const QString& address);

    const QString& baseUrl() const { return _baseUrl; }

    // Supplies the application's build label, "<platform>/<build>"; asked once, on the first request. A label
    // that does not match the channel's pattern, or a failure, leaves the requests without one.
    std::function<QCoro::Task<std::optional<QString>>()> buildLabelSource;
    // Told the minimum build the server demands when it refuses this build as too old.
    std::function<void(std::int64_t)> onClientTooOld;

    // ---- Account creation (not part of ZelvonApi: the demo server has no counterpart) ----

    // Creates an account; the answer is not read. Name, e-mail and password are sent unchanged.
    QCoro::Task<> signUp(QString email, QString name, QString password);
    // Asks again for the verification mail of a new account; the answer is not read.
    QCoro::Task<> resendVerification(QString email);

    // ---- ZelvonApi: state ----
    void setToken(std::optional<QString> token) override;
    void setDevice(std::optional<DeviceSigner> device) override;
    bool isDemo() const override { return false; }
    std::vector<std::string> serverKeyPins() const override;
    SyncNotices syncNotices() const override { return _syncNotices; }
    void setRevocationsAfter(std::int64_t counter) override { _revocationsAfter = counter; }

    // ---- ZelvonApi: operations ----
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

    // The member devices of an organization that wait for an admin's clearance.
    QCoro::Task<std::vector<OrgDeviceRequest>> organizationDeviceRequests(QString organizationId);

protected:
    // ---- The send path ----

    // Sends one request through the channel: method, path relative to /api/v1 (ids in it through pathSegment),
    // an optional JSON body (keys in the order written) and query pairs. Answers the decoded JSON of a 2xx answer
    // (null when the body is empty or not JSON) and throws the mapped ApiException for every refusal.
    QCoro::Task<Json> _send(std::string method, std::string path, std::optional<Json> body = std::nullopt,
                            QueryParams query = {});
    // One HTTP exchange with baseUrl + fullPath (the path from /api/v1 on, never a query).
    QCoro::Task<WireResponse> _wire(std::string method, std::string fullPath, WireHeaders headers = {},
                                    std::optional<QByteArray> body = std::nullopt);
    // The channel key to seal to: the current one of the known keys, else the first; fetched from
    // /api/v1/server-key when none is known.
    QCoro::Task<ServerKey> _serverKey();
    // The rows ("data") of page 1 and, when "meta"."last_page" asks for it, page 2 of a listing, 100 per page.
    QCoro::Task<std::vector<Json>> _pages(std::string path, QueryParams query = {});
    // The build label, computed on the first call and kept.
    QCoro::Task<std::optional<std::string>> _appLabel();
    // The answer object of GET /auth/session.
    QCoro::Task<Json> _session();
    // The signed-in user's id, from sign-in or, the first time, from the session.
    QCoro::Task<QString> _me();

    // ---- Decoders of JSON values ----

    // The value when it is an object; otherwise ApiException "Unexpected response from the server."
    static const Json& _map(const Json& value);
    // The objects of a list, in order; not a list gives none.
    static std::vector<Json> _maps(const Json& value);
    // A number truncated; else the text form as a decimal integer; else the fallback.
    static std::int64_t _int(const Json& value, std::int64_t fallback = 1);
    // A text read as an ISO 8601 date-time, or nothing.
    static std::optional<TimePoint> _time(const Json& value);
    // A number truncated, a decimal text, or an ISO 8601 text as Unix seconds; else nothing.
    static std::optional<std::int64_t> _unixSeconds(const Json& value);
    // An id for a request body: a JSON number when it is a decimal integer, the text otherwise.
    static Json _id(const QString& id);
    // "Unexpected response from the server."
    static ApiException _unexpected();

    // ---- State shared by the operations ----

    std::int64_t clockOffset() const { return _clockOffset; }
    bool pinned() const { return _pinned; }

    QString _baseUrl;
    Clock& _clock;
    HttpWire _http;
    std::vector<ServerKey> _keys;
    bool _pinned = false;
    // The session token, in one buffer that is overwritten when it is replaced or dropped.
    std::optional<SecretText> _token;
    std::optional<DeviceSigner> _device;
    std::int64_t _clockOffset = 0;
    std::optional<std::optional<std::string>> _label;
    std::optional<QString> _ownUserId;
    std::int64_t _revocationsAfter = 0;
    SyncNotices _syncNotices;

private:
    ApiException _refusal(const ChannelResponse& answer, const Json& value);

    // ---- Vaults and items ----

    // The vault key version named in an envelope's header, 1 when it names none; an envelope that does not parse
    // fails with "This item could not be prepared for upload."
    static std::int64_t _vaultKeyVersion(const QString& envelope);
    // The answer's "item", put into the item cache and given.
    EncryptedItem _remember(const Json& answer);
    // One pass of the item sync, full or from the stored cursor; answers whether the cached items match the
    // server's counts per vault.
    QCoro::Task<bool> _syncPass(bool full);
    // Uploads a group vault key version for its members and marks the group's caches for reload.
    QCoro::Task<> _putGroupKeys(QString groupId, std::int64_t keyVersion, std::vector<MemberKey> grants,
                                std::optional<QString> recoveryWrappedKey);

    // ---- Organization assembly and its caches ----

    // The organization's device requests, or none when they cannot be read.
    QCoro::Task<std::vector<OrgDeviceRequest>> _deviceRequestsOrNone(QString organizationId);
    // One group of an organization; a manager sees its member lists.
    QCoro::Task<Group> _group(QString organizationId, Json row, bool manager, QString me, bool groupsFromCache);
    // Assembles one organization from its row, fetching again the parts named (the others from the cache).
    QCoro::Task<Organization> _organization(Json row, OrgParts reload);
    // Reloads one organization (its row from the server when all parts are asked for or none is cached).
    QCoro::Task<Organization> _loadOrganization(QString organizationId, OrgParts reload);
    // One row of the organization listing: from the 60-second cache when its row is unchanged, else assembled.
    QCoro::Task<Organization> _listedOrganization(Json row, bool fresh);
    // Drops what is cached of an organization, so the next listing assembles it afresh.
    void _forgetOrganization(const QString& organizationId);

    // ---- Maintenance tasks ----

    // The answer's "task".
    static MaintenanceTask _taskOf(const Json& answer);

    HttpApiCaches _caches;
};

} // namespace zelvon
