// Setting up an organization's recovery key: a fresh X25519 key pair whose private half is split into Shamir
// shares sealed to chosen owners and admins, the public half published on a newly signed member list, and the
// group vault keys given copies sealed to it. Key maintenance calls it to split the key again when the holders
// change.
#pragma once

#include <cstdint>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "crypto/keys.h"
#include "crypto/org_trust.h"

namespace zelvon {

inline constexpr const char* kRecoveryHoldersSentence = "Recovery admins must be owners or admins.";
inline constexpr const char* kRecoveryKeyMissingSentence =
    "The new recovery key did not appear on the signed member list.";

class OrganizationRecovery final : public AppStatePart {
public:
    explicit OrganizationRecovery(AppState& state)
        : _state(state) {}

    // Splits a new recovery key among the holders (the user or certified owners and admins), any threshold of
    // whom can rebuild it, publishes it on the member list and uploads the missing recovery copies; the extra
    // keys cover copies of versions this device no longer holds.
    QCoro::Task<> setUpRecovery(QString organizationId, std::vector<QString> holderIds, std::int64_t threshold,
                                std::vector<SymmetricKey> extraCopies = {});

    // Signs the next member list over the certified active members with the recovery key on it.
    QCoro::Task<> _publishRecoveryKey(Organization organization, OrganizationTrust trust, PublicKey recoveryKey);
    // Seals the vault keys the server lists as lacking a recovery copy; nothing without a recovery key.
    QCoro::Task<> _uploadRecoveryCopies(QString organizationId, OrganizationTrust trust,
                                        std::vector<SymmetricKey> extraKeys = {});

private:
    AppState& _state;
};

} // namespace zelvon
