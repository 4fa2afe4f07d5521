// An organization's recovery key: a fresh X25519 key pair whose private half is split into Shamir shares sealed
// to chosen owners and admins, the public half published on a newly signed member list, and the group vault keys
// given copies sealed to it. Key maintenance calls the set-up to split the key again when the holders change.
//
// When a member needs the group keys again, or a group's key has to be handed over, a recovery session is opened
// with a reason; holders approve it and pass their share codes to one holder outside the server, who rebuilds the
// recovery key from them and the own share, opens the vault keys the session releases, grants them to the member
// (or to the completing user when the session names nobody), closes the session and, as an owner or admin,
// replaces the recovery key by a fresh split. The rebuilt key and the opened vault keys are wiped however the
// completion ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/follow_ups.h"
#include "core/app_state/organizations.h"
#include "core/records/server_records.h"
#include "crypto/keys.h"
#include "crypto/org_recovery.h"
#include "crypto/org_trust.h"

namespace zelvon {

inline constexpr const char* kRecoveryHoldersSentence = "Recovery admins must be owners or admins.";
inline constexpr const char* kRecoveryKeyMissingSentence =
    "The new recovery key did not appear on the signed member list.";
inline constexpr const char* kNoRosterRecoveryKeySentence = "The signed member list names no recovery key.";
inline constexpr const char* kOwnShareUnreadableSentence =
    "Your recovery share could not be opened or is not signed by an owner or admin.";
inline constexpr const char* kRecoveryTargetNotAdmittedSentence =
    "That person has to be admitted with their new keys first.";
inline constexpr const char* kInvalidShareCodeSentence = "One of the shares is not a valid share code.";
inline constexpr const char* kMoreSharesPrefix = "More shares are needed: ";
inline constexpr const char* kSharesMismatchSentence = "These shares do not rebuild the organization's recovery key.";
// A share code: this prefix, then the unpadded base64url of the threshold byte, the share-count byte and the
// 33-byte share.
inline constexpr const char* kShareCodePrefix = "zelvon-share-1.";
inline constexpr std::size_t kShareCodeBytes = 35;

// The key material of the last recovery completion: the rebuilt recovery key pair and the vault keys it opened.
// Wiped when the completion ends, however it ends; the wiped holders stay so that a check can see them empty.
struct RecoveryWorkKeys {
    std::optional<BoxKeyPair> recoveryKey{};
    std::vector<SymmetricKey> vaultKeys{};
};

class OrganizationRecovery final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 5;

    OrganizationRecovery(AppState& state, Organizations& organizations)
        : _state(state)
        , _organizations(organizations) {}

    // Splits a new recovery key among the holders (the user or certified owners and admins), any threshold of
    // whom can rebuild it, publishes it on the member list and uploads the missing recovery copies; the extra
    // keys cover copies of versions this device no longer holds.
    QCoro::Task<> setUpRecovery(QString organizationId, std::vector<QString> holderIds, std::int64_t threshold,
                                std::vector<SymmetricKey> extraCopies = {});

    QCoro::Task<RecoveryStatus> recoveryStatus(QString organizationId);
    QCoro::Task<std::vector<RecoverySession>> recoverySessions(QString organizationId);
    // Uploads the recovery copies the server reports missing (owners and admins).
    QCoro::Task<> completeRecoveryCoverage(QString organizationId);
    // Opens a session for a user or a group; the reason is sent trimmed.
    QCoro::Task<RecoverySession> openRecovery(QString organizationId, std::optional<QString> groupId = std::nullopt,
                                              QString reason = {}, std::optional<QString> userId = std::nullopt);
    QCoro::Task<RecoverySession> approveRecovery(RecoverySession session);
    QCoro::Task<RecoverySession> cancelRecovery(RecoverySession session);
    // The user's own share as a share code, to hand to the holder who completes the session.
    QCoro::Task<QString> exportRecoveryShare(RecoverySession session);
    // Rebuilds the recovery key from the own share and the pasted share codes, grants the vault keys the session
    // releases to its target and closes it; answers the number of keys granted.
    QCoro::Task<std::int64_t> completeRecovery(RecoverySession session, std::vector<QString> pastedShares);

    // The key material of the last completion, wiped.
    const RecoveryWorkKeys& _lastRecoveryWork() const { return _work; }

    // Signs the next member list over the certified active members with the recovery key on it.
    QCoro::Task<> _publishRecoveryKey(Organization organization, OrganizationTrust trust, PublicKey recoveryKey);
    // Seals the vault keys the server lists as lacking a recovery copy; nothing without a recovery key.
    QCoro::Task<> _uploadRecoveryCopies(QString organizationId, OrganizationTrust trust,
                                        std::vector<SymmetricKey> extraKeys = {});
    // Opens the user's sealed share; it must be signed by a certified owner or admin.
    OpenedShare _ownShare(const OrganizationTrust& trust, const QString& sealedShare) const;
    // Reads a share code (blanks around it are ignored).
    static OpenedShare _importShare(const QString& text);

Q_SIGNALS:
    // What this part changed on the server changes what the vault shows (full: the organizations' details too).
    // The refresh answers it.
    void changedOnServer(bool full, FollowUps& followUps);

private:
    AppState& _state;
    Organizations& _organizations;
    RecoveryWorkKeys _work;
};

} // namespace zelvon
