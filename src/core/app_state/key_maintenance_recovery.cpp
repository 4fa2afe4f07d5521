/*
 * Replaces an organization's recovery key in a fixed order: split a new key among the holders,
 * store the sealed shares, sign the public half onto the next member list, then seal vault keys to
 * it. setUpRecovery drives the other two coroutines and refreshes between them, so that copies are
 * sealed to a key read back from the trusted list. AppState supplies the trust, the account keys
 * and the vault keys. It can lock or go away during a wait, so it is checked again before further
 * use.
 */
#include "core/app_state/key_maintenance_recovery.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"
#include "crypto/org_recovery.h"

namespace zelvon {

namespace {

[[noreturn]] void recoveryLocked() {
    throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

// The reference points into the keyring data, so it is fetched anew after a wait and not carried
// across one.
const KeySet& recoveryAccount(const AppState& state) {
    if (!state.keyringData || !state.keyringData->account)
        recoveryLocked();
    return *state.keyringData->account;
}

} // namespace

QCoro::Task<> OrganizationRecovery::setUpRecovery(QString organizationId, std::vector<QString> holderIds,
                                                  std::int64_t threshold, std::vector<SymmetricKey> extraCopies) {
    // Turns null when the AppState is destroyed during a wait; it has to be tested before _state
    // is touched again.
    QPointer<AppState> self(&_state);
    Organizations& orgs = _state.part<Organizations>();
    const OrganizationTrust trust = orgs._managedTrust(organizationId);
    const KeySet& account = recoveryAccount(_state);
    const QString userId = _state.keyringData->user.id;

    std::vector<RecoveryHolder> holders;
    for (const QString& holderId : holderIds) {
        // The user's own share is sealed to the box key in the open keyring, so no certificate is
        // looked up for them.
        if (holderId == userId) {
            holders.push_back(RecoveryHolder{holderId.toStdString(), PublicKey(account.box)});
            continue;
        }
        const std::string id = holderId.toStdString();
        if (!trust.isMember(id))
            throw ApiException(QString::fromUtf8(kRecoveryHoldersSentence));
        // The role comes from the signed certificate, not from the server's member entry. One
        // holder without a fitting certificate stops the whole call before anything is sent.
        const MemberCertificate certificate = trust.member(id);
        if (certificate.role != "owner" && certificate.role != "admin")
            throw ApiException(QString::fromUtf8(kRecoveryHoldersSentence));
        holders.push_back(RecoveryHolder{id, trust.recipient(id)});
    }

    std::optional<RecoverySplit> split;
    try {
        split = createOrganizationRecovery(holders, organizationId.toStdString(), account.sign,
                                           static_cast<int>(threshold));
    } catch (const CryptoError& failure) {
        throw ApiException(failure.message());
    }
    // Pairs of holder id and sealed share; only these and the public key leave this method.
    TextPairs shares;
    for (const RecoveryShare& share : split->shares)
        shares.emplace_back(QString::fromStdString(share.userId), QString::fromStdString(share.sealedShare));
    const PublicKey recoveryKey = split->recoveryKey;

    std::shared_ptr<ZelvonApi> api = _state.api;
    // The shares are stored before the key is published. In the other order, a failure in between
    // would leave a key on the member list that no group of holders could rebuild.
    auto store = api->putRecoverySplit(organizationId, QString::fromStdString(recoveryKey.encoded()), std::move(shares),
                                       threshold);
    co_await store;
    if (!self)
        recoveryLocked();
    _state._requireUnlocked();

    auto publish = _publishRecoveryKey(orgs._org(organizationId), trust, recoveryKey);
    co_await publish;
    if (!self)
        recoveryLocked();
    auto refresh = _state.part<RefreshCycle>().refresh();
    co_await refresh;
    if (!self)
        recoveryLocked();
    _state._requireUnlocked();

    // The trust from the start does not carry the new key. The refreshed one must show exactly the
    // id just made, or no vault key is sealed to it.
    const OrganizationTrust renewed = orgs._managedTrust(organizationId);
    if (!renewed.roster().recoveryKey || renewed.roster().recoveryKey->id() != recoveryKey.id())
        throw ApiException(QString::fromUtf8(kRecoveryKeyMissingSentence));
    auto upload = _uploadRecoveryCopies(organizationId, renewed, std::move(extraCopies));
    co_await upload;
    if (!self)
        recoveryLocked();
    _state.notify();
}

QCoro::Task<> OrganizationRecovery::_publishRecoveryKey(Organization organization, OrganizationTrust trust,
                                                        PublicKey recoveryKey) {
    QPointer<AppState> self(&_state);
    std::optional<QString> roster;
    {
        // The opened identity key lives only in this block and is wiped on success and on failure,
        // before the request is awaited.
        OrgIdentity identity = _state.part<Organizations>()._identityKey(organization, trust);
        try {
            std::vector<std::string> certificates;
            for (const auto& [userId, entry] : trust.roster().members) {
                const QString id = QString::fromStdString(userId);
                // Members who are inactive or uncertified are left off the new list without an
                // error, unlike in the maintenance tasks, which refuse to sign.
                const bool active = std::any_of(organization.members.begin(), organization.members.end(),
                                                [&](const Member& member) { return member.id == id && member.active; });
                if (active && trust.isMember(userId))
                    certificates.push_back(trust.member(userId).token);
            }
            // The new list follows the trusted one: version 7 leads to 8, and the previous token
            // goes into the new roster.
            roster = QString::fromStdString(
                createRoster(identity, certificates, trust.roster().version + 1, trust.roster().token, recoveryKey));
        } catch (...) {
            identity.wipeKey();
            throw;
        }
        identity.wipeKey();
    }
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto put = api->putOrganizationTrust(organization.id, *roster);
    Organization answered = co_await put;
    if (!self)
        recoveryLocked();
    _state._requireUnlocked();
    _state.part<Organizations>()._putOrg(std::move(answered));
}

QCoro::Task<> OrganizationRecovery::_uploadRecoveryCopies(QString organizationId, OrganizationTrust trust,
                                                          std::vector<SymmetricKey> extraKeys) {
    QPointer<AppState> self(&_state);
    if (!trust.roster().recoveryKey)
        co_return;
    const PublicKey recoveryKey = *trust.roster().recoveryKey;
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto ask = api->recoveryStatus(organizationId);
    const RecoveryStatus status = co_await ask;
    if (!self)
        recoveryLocked();
    _state._requireUnlocked();
    const KeySet& account = recoveryAccount(_state);

    std::vector<RecoveryVaultCopy> copies;
    for (const RecoveryVaultCopy& uncovered : status.uncovered) {
        const SymmetricKey* key = nullptr;
        // The version must match exactly. If the server lacks a copy of version 3 and the device
        // holds version 4, the held key is passed over and an extra key with that vault's id and
        // version 3 is used. The pointer stays valid because nothing is awaited before the key is
        // wrapped.
        if (const auto held = _state._vaultKeys.find(uncovered.vaultId);
            held != _state._vaultKeys.end() && held->second.version() == uncovered.keyVersion)
            key = &held->second;
        for (const SymmetricKey& extra : extraKeys) {
            if (key == nullptr && QString::fromStdString(extra.id()) == uncovered.vaultId &&
                extra.version() == uncovered.keyVersion)
                key = &extra;
        }
        // A key this device does not have is skipped, so the upload may cover only part of the
        // server's list.
        if (key == nullptr)
            continue;
        copies.push_back(RecoveryVaultCopy{uncovered.vaultId, uncovered.keyVersion,
                                           QString::fromStdString(wrapVaultKeyForRecovery(
                                               *key, recoveryKey, organizationId.toStdString(), account.sign))});
    }
    if (copies.empty())
        co_return;
    auto put = api->putRecoveryCopies(organizationId, std::move(copies));
    co_await put;
}

} // namespace zelvon
