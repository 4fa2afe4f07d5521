/*
 * Splits an organization's recovery key among holders, and later rebuilds it from their shares to
 * give a member vault keys back. Setup stores the sealed shares on the server, publishes the key
 * in a new roster, refreshes, and then wraps vault keys to it. Completion joins the user's own
 * share with pasted ones, opens the wrapped copies, wraps the keys for the target, closes the
 * session and, for an owner or admin, runs setup again. The methods share the app state, which may
 * lock or vanish during a wait, and _work, which holds rebuilt secrets until they are wiped.
 */
#include "core/app_state/organization_recovery.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <QPointer>

#include "base/bytes.h"
#include "core/api/api_exception.h"
#include "core/app_state/organizations.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"
#include "crypto/org_recovery.h"

namespace zelvon {

namespace {

// Serves both a missing keyring and an app state destroyed during a wait, so it must not touch any
// member.
[[noreturn]] void recoveryLocked() {
    throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

// The result refers into the keyring data, which may be gone after a wait. Fetch it again after a
// co_await instead of keeping the reference.
const KeySet& recoveryAccount(const AppState& state) {
    if (!state.keyringData || !state.keyringData->account)
        recoveryLocked();
    return *state.keyringData->account;
}

[[noreturn]] void recoveryRefuse(const char* sentence) {
    throw ApiException(QString::fromUtf8(sentence));
}

// Wipes the share bytes of every opened share when the scope ends, however it ends.
struct RecoverySharesWipe {
    // Points at the vector, so shares added after the guard is made are wiped too. Declare the
    // guard after its vector: locals are destroyed in reverse order, and the shares must still
    // exist when it runs.
    std::vector<OpenedShare>* shares;
    ~RecoverySharesWipe() {
        for (OpenedShare& share : *shares)
            wipe(share.share);
    }
};

// Takes its arguments by value so that the coroutine owns them across the wait. It touches no app
// state afterwards and therefore needs no check that the state still exists.
QCoro::Task<RecoverySession> recoveryAct(std::shared_ptr<ZelvonApi> api, RecoverySession session, QString action) {
    auto act = api->actOnRecoverySession(session.organizationId, session.id, action);
    RecoverySession answered = co_await act;
    co_return answered;
}

} // namespace

QCoro::Task<> OrganizationRecovery::setUpRecovery(QString organizationId, std::vector<QString> holderIds,
                                                  std::int64_t threshold, std::vector<SymmetricKey> extraCopies) {
    // Becomes null if the app state is destroyed during a wait. It is tested after each co_await
    // here before any member is used again.
    QPointer<AppState> self(&_state);
    Organizations& orgs = _organizations;
    // A copy, so the holder checks and the roster published below rest on the same trust even if
    // the state's own changes during the waits.
    const OrganizationTrust trust = orgs._managedTrust(organizationId);
    const KeySet& account = recoveryAccount(_state);
    const QString userId = _state.keyringData->user.id;

    std::vector<RecoveryHolder> holders;
    for (const QString& holderId : holderIds) {
        // The user's own public key comes from the keyring, without a look at the trust. Everyone
        // else must be a member certified as owner or admin, and a single unfit holder ends the
        // setup before anything is sent.
        if (holderId == userId) {
            holders.push_back(RecoveryHolder{holderId.toStdString(), PublicKey(account.box)});
            continue;
        }
        const std::string id = holderId.toStdString();
        if (!trust.isMember(id))
            throw ApiException(QString::fromUtf8(kRecoveryHoldersSentence));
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
        // The crypto layer's message reaches the user as it stands. Nothing has been sent to the
        // server at this point.
        throw ApiException(failure.message());
    }
    TextPairs shares;
    for (const RecoveryShare& share : split->shares)
        shares.emplace_back(QString::fromStdString(share.userId), QString::fromStdString(share.sealedShare));
    const PublicKey recoveryKey = split->recoveryKey;

    std::shared_ptr<ZelvonApi> api = _state.api;
    // The shares go up before the key is published. If this call fails, the roster is not touched
    // and keeps the recovery key it had.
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
    FollowUps followUps;
    // Listeners add their work to followUps while the signal is being emitted, and waiting for
    // finish() lets the refresh run before the trust is read again below.
    Q_EMIT changedOnServer(false, followUps);
    auto refreshed = followUps.finish();
    co_await refreshed;
    if (!self)
        recoveryLocked();
    _state._requireUnlocked();

    const OrganizationTrust renewed = orgs._managedTrust(organizationId);
    // Vault keys are wrapped only to a key that the trust names after the refresh. If the refresh
    // did not bring in the new roster, or another one took its place, the ids differ and the setup
    // stops before any copy is made.
    if (!renewed.roster().recoveryKey || renewed.roster().recoveryKey->id() != recoveryKey.id())
        throw ApiException(QString::fromUtf8(kRecoveryKeyMissingSentence));
    auto upload = _uploadRecoveryCopies(organizationId, renewed, std::move(extraCopies));
    co_await upload;
    if (!self)
        recoveryLocked();
    _state.notify();
}

// Issues the member list again with the recovery key in it. The new roster takes the next version
// number and is built with the current roster's token: version 4 is followed by version 5.
QCoro::Task<> OrganizationRecovery::_publishRecoveryKey(Organization organization, OrganizationTrust trust,
                                                        PublicKey recoveryKey) {
    QPointer<AppState> self(&_state);
    std::optional<QString> roster;
    {
        // The block ends before the server call, and the identity key is wiped on both ways out of
        // it, so the key does not stay in the suspended coroutine during the wait.
        OrgIdentity identity = _organizations._identityKey(organization, trust);
        try {
            std::vector<std::string> certificates;
            for (const auto& [userId, entry] : trust.roster().members) {
                const QString id = QString::fromStdString(userId);
                const bool active = std::any_of(organization.members.begin(), organization.members.end(),
                                                [&](const Member& member) { return member.id == id && member.active; });
                // A certificate is carried over only when the server lists the member as active
                // and the trust admits them too. Anyone failing either test is left out of the new
                // roster.
                if (active && trust.isMember(userId))
                    certificates.push_back(trust.member(userId).token);
            }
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
    _organizations._putOrg(std::move(answered));
}

// Asks the server which vault key versions still lack a recovery copy and sends those this device
// can supply. Vaults whose key is not at hand are passed over without an error, and a roster
// without a recovery key ends the method quietly.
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
        // Points into _vaultKeys or extraKeys. That holds because nothing in the loop waits, so
        // neither container changes meanwhile. The version must match exactly: if version 3 is
        // uncovered and version 4 is held, the held key is not used.
        const SymmetricKey* key = nullptr;
        if (const auto held = _state._vaultKeys.find(uncovered.vaultId);
            held != _state._vaultKeys.end() && held->second.version() == uncovered.keyVersion)
            key = &held->second;
        // Extra keys fill in where the held keys have no match, as for vaults opened in
        // completeRecovery that this user does not hold. The first match wins, since key is no
        // longer null after it.
        for (const SymmetricKey& extra : extraKeys) {
            if (key == nullptr && QString::fromStdString(extra.id()) == uncovered.vaultId &&
                extra.version() == uncovered.keyVersion)
                key = &extra;
        }
        if (key == nullptr)
            continue;
        // Signed with this account's key. When the copy is opened in completeRecovery, the trust
        // supplies the verifier for its signer.
        copies.push_back(RecoveryVaultCopy{uncovered.vaultId, uncovered.keyVersion,
                                           QString::fromStdString(wrapVaultKeyForRecovery(
                                               *key, recoveryKey, organizationId.toStdString(), account.sign))});
    }
    if (copies.empty())
        co_return;
    auto put = api->putRecoveryCopies(organizationId, std::move(copies));
    co_await put;
}

// ---- Sessions ----

QCoro::Task<RecoveryStatus> OrganizationRecovery::recoveryStatus(QString organizationId) {
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto ask = api->recoveryStatus(organizationId);
    RecoveryStatus status = co_await ask;
    co_return status;
}

QCoro::Task<std::vector<RecoverySession>> OrganizationRecovery::recoverySessions(QString organizationId) {
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto ask = api->recoverySessions(organizationId);
    std::vector<RecoverySession> sessions = co_await ask;
    co_return sessions;
}

// Adds missing copies for the existing recovery key and leaves shares and roster alone. Only keys
// held on this device can be used, as no extra ones are passed.
QCoro::Task<> OrganizationRecovery::completeRecoveryCoverage(QString organizationId) {
    const OrganizationTrust trust = _organizations._managedTrust(organizationId);
    auto upload = _uploadRecoveryCopies(organizationId, trust);
    co_await upload;
}

// The user is optional: completeRecovery treats a session without one as a recovery for whoever
// completes it.
QCoro::Task<RecoverySession> OrganizationRecovery::openRecovery(QString organizationId, std::optional<QString> groupId,
                                                                QString reason, std::optional<QString> userId) {
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto open = api->openRecoverySession(organizationId, reason.trimmed(), std::move(groupId), std::move(userId));
    RecoverySession session = co_await open;
    co_return session;
}

// Approving and cancelling differ only in the action word sent. Both answer the session as the
// server returns it, and the caller should go on with that one.
QCoro::Task<RecoverySession> OrganizationRecovery::approveRecovery(RecoverySession session) {
    auto act = recoveryAct(_state.api, std::move(session), QStringLiteral("approve"));
    RecoverySession answered = co_await act;
    co_return answered;
}

QCoro::Task<RecoverySession> OrganizationRecovery::cancelRecovery(RecoverySession session) {
    auto act = recoveryAct(_state.api, std::move(session), QStringLiteral("cancel"));
    RecoverySession answered = co_await act;
    co_return answered;
}

// Opens the share sealed to this user with their own box key. The organization, the id of the
// roster's current recovery key and the user id go in as the expected context. Every crypto
// failure ends in the same sentence, so the user does not learn which check failed.
OpenedShare OrganizationRecovery::_ownShare(const OrganizationTrust& trust, const QString& sealedShare) const {
    if (!trust.roster().recoveryKey)
        recoveryRefuse(kNoRosterRecoveryKeySentence);
    const KeySet& account = recoveryAccount(_state);
    const std::string sealed = sealedShare.toStdString();
    try {
        return openRecoveryShare(sealed, account.box, trust.organizationId(), trust.roster().recoveryKey->id(),
                                 _state.keyringData->user.id.toStdString(), trust.verifierForGrant(sealed));
    } catch (const CryptoError&) {
        recoveryRefuse(kOwnShareUnreadableSentence);
    }
}

// Reads the text made by exportRecoveryShare: a prefix, then base64url of one threshold byte, one
// count byte and the share. Surrounding white space is ignored, and a wrong prefix, encoding or
// length gives the same refusal.
OpenedShare OrganizationRecovery::_importShare(const QString& text) {
    const QString trimmed = text.trimmed();
    const QString prefix = QString::fromLatin1(kShareCodePrefix);
    if (!trimmed.startsWith(prefix))
        recoveryRefuse(kInvalidShareCodeSentence);
    Bytes decoded;
    try {
        decoded = fromBase64Url(trimmed.mid(prefix.size()));
    } catch (const CryptoError&) {
        recoveryRefuse(kInvalidShareCodeSentence);
    }
    // Set up before the length check, so that a code of the wrong length is wiped as well.
    const WipeOnExit wipeDecoded{&decoded};
    // Must come before the first two bytes are read. The expected length includes those two bytes
    // as well as the share.
    if (decoded.size() != kShareCodeBytes)
        recoveryRefuse(kInvalidShareCodeSentence);
    OpenedShare share;
    // For a split where 2 of 3 shares are enough, the first byte is 2 and the second is 3.
    share.threshold = decoded[0];
    share.count = decoded[1];
    share.share.assign(decoded.begin() + 2, decoded.end());
    return share;
}

// The result carries the opened share, not sealed again, for the holder to hand to the person who
// runs completeRecovery.
QCoro::Task<QString> OrganizationRecovery::exportRecoveryShare(RecoverySession session) {
    QPointer<AppState> self(&_state);
    const auto found = _state.trusts.find(session.organizationId);
    if (found == _state.trusts.end())
        recoveryRefuse(kOrgNotVerifiedSentence);
    // Copied because the map entry may be replaced or removed while the share is being fetched.
    const OrganizationTrust trust = found->second;
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto fetch = api->recoveryShare(session.organizationId, session.id);
    const QString sealed = co_await fetch;
    if (!self)
        recoveryLocked();
    _state._requireUnlocked();

    std::vector<OpenedShare> opened;
    const RecoverySharesWipe wipeOpened{&opened};
    opened.push_back(_ownShare(trust, sealed));
    const OpenedShare& own = opened.front();
    Bytes packed;
    const WipeOnExit wipePacked{&packed};
    // The byte order must stay in step with _importShare. Threshold and count get one byte each,
    // so neither may exceed 255.
    packed.push_back(static_cast<std::uint8_t>(own.threshold));
    packed.push_back(static_cast<std::uint8_t>(own.count));
    packed.insert(packed.end(), own.share.begin(), own.share.end());
    co_return QString::fromLatin1(kShareCodePrefix) + QString::fromStdString(toBase64Url(packed));
}

// Answers how many vault keys were granted. That is 0 when no copy could be opened, and the
// session is closed even then.
QCoro::Task<std::int64_t> OrganizationRecovery::completeRecovery(RecoverySession session,
                                                                 std::vector<QString> pastedShares) {
    QPointer<AppState> self(&_state);
    Organizations& orgs = _organizations;
    const QString organizationId = session.organizationId;
    const OrganizationTrust trust = orgs._managedOrAdminTrust(organizationId);
    if (!trust.roster().recoveryKey)
        recoveryRefuse(kNoRosterRecoveryKeySentence);
    const PublicKey recoveryKey = *trust.roster().recoveryKey;
    (void)recoveryAccount(_state);
    const QString userId = _state.keyringData->user.id;
    // Without a named user the session recovers keys for the caller, whose public key comes from
    // the keyring. Another target must be a member in the trust, which is checked before the share
    // is fetched.
    const QString targetId = session.userId.value_or(userId);
    std::optional<PublicKey> targetKey;
    if (targetId == userId) {
        targetKey = PublicKey(recoveryAccount(_state).box);
    } else {
        if (!trust.isMember(targetId.toStdString()))
            recoveryRefuse(kRecoveryTargetNotAdmittedSentence);
        targetKey = trust.recipient(targetId.toStdString());
    }

    std::shared_ptr<ZelvonApi> api = _state.api;
    auto fetch = api->recoveryShare(organizationId, session.id);
    const QString sealed = co_await fetch;
    if (!self)
        recoveryLocked();
    _state._requireUnlocked();

    // The previous completion's holders are wiped already; this one starts afresh.
    _work = RecoveryWorkKeys{};
    // Uses members through this, so it may run only while the app state still exists.
    const auto wipeWork = [this] {
        if (_work.recoveryKey)
            _work.recoveryKey->wipeKey();
        for (SymmetricKey& key : _work.vaultKeys)
            key.wipeKey();
    };
    {
        // The opened shares live only in this block, so they are wiped once the key is rebuilt and
        // before the next wait.
        std::vector<OpenedShare> shares;
        const RecoverySharesWipe wipeShares{&shares};
        shares.push_back(_ownShare(trust, sealed));
        for (const QString& pasted : pastedShares) {
            // Blank entries are skipped, so an input field left empty does not count as an invalid
            // code.
            if (pasted.trimmed().isEmpty())
                continue;
            shares.push_back(_importShare(pasted));
        }
        _state._requireUnlocked();
        try {
            _work.recoveryKey = reconstructRecoveryKey(shares, recoveryKey);
        } catch (const CryptoError& failure) {
            // An invalidArgument failure keeps its detail behind the prefix, while other crypto
            // failures become the mismatch sentence. Both leave before the try that wipes _work,
            // when no key has been stored there yet.
            if (failure.code() == CryptoErrorCode::invalidArgument)
                throw ApiException(QString::fromUtf8(kMoreSharesPrefix) + failure.message() + QLatin1Char('.'));
            recoveryRefuse(kSharesMismatchSentence);
        }
    }

    std::int64_t granted = 0;
    // From here on _work holds secrets, so the later steps stay inside this try and a failure in
    // them reaches the wipe.
    try {
        auto list = api->recoverySessionKeys(organizationId, session.id);
        const std::vector<RecoveryVaultCopy> copies = co_await list;
        if (!self)
            recoveryLocked();
        _state._requireUnlocked();

        std::vector<RecoveredKey> recovered;
        const std::string orgText = organizationId.toStdString();
        for (const RecoveryVaultCopy& copy : copies) {
            const std::string wrapped = copy.wrappedKey.toStdString();
            // Each copy has its own try, so one failure does not cost the rest: with 5 copies of
            // which 2 fail, 3 keys are granted and 3 is the answer.
            try {
                const SymmetricKey key =
                    unwrapVaultKeyWithRecovery(wrapped, *_work.recoveryKey, orgText, copy.vaultId.toStdString(),
                                               trust.verifierForGrant(wrapped), static_cast<int>(copy.keyVersion));
                // Kept beyond this loop because the new setup below needs the keys to wrap them to
                // the new recovery key.
                _work.vaultKeys.push_back(key);
                recovered.push_back(
                    RecoveredKey{copy.vaultId, copy.keyVersion, targetId,
                                 QString::fromStdString(wrapVaultKeyForMember(
                                     key, *targetKey, recoveryAccount(_state).sign, targetId.toStdString()))});
            } catch (const CryptoError&) {
                // A copy that does not open, or whose signer is no certified owner or admin, is passed over.
            }
        }
        if (!recovered.empty()) {
            // Counted before the vector is moved into the call, as its size means nothing
            // afterwards.
            granted = static_cast<std::int64_t>(recovered.size());
            auto put = api->putRecoveredKeys(organizationId, session.id, std::move(recovered));
            co_await put;
            if (!self)
                recoveryLocked();
        }
        auto close = api->actOnRecoverySession(organizationId, session.id, QStringLiteral("close"));
        co_await close;
        if (!self)
            recoveryLocked();
        _state._requireUnlocked();

        // An owner or admin follows up with a new split for the same holders. For other roles the
        // recovery ends with the closed session.
        if (trust.role() == "owner" || trust.role() == "admin") {
            auto ask = api->recoveryStatus(organizationId);
            const RecoveryStatus status = co_await ask;
            if (!self)
                recoveryLocked();
            _state._requireUnlocked();
            // The recovered keys go along as extra copies, so vaults this user does not hold can
            // be covered too. A reported threshold of 0 becomes 1, while 3 stays 3.
            auto resplit = setUpRecovery(organizationId, status.holders, status.threshold > 0 ? status.threshold : 1,
                                         _work.vaultKeys);
            co_await resplit;
            if (!self)
                recoveryLocked();
        }
        FollowUps followUps;
        Q_EMIT changedOnServer(true, followUps);
        auto refreshed = followUps.finish();
        co_await refreshed;
        if (!self)
            recoveryLocked();
    } catch (...) {
        // When the app state is gone, this object and _work may be gone with it, so wiping would
        // reach into freed memory. The failure is raised again either way.
        if (self)
            wipeWork();
        throw;
    }
    wipeWork();
    co_return granted;
}

} // namespace zelvon
