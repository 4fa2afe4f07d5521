// Who this device knows to hold each group vault's key. When a vault key is rotated or handed out again, it is
// re-granted only to those users (and to the user), never to every member id the server lists.
#pragma once

#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/item_queries.h"
#include "core/records/server_records.h"
#include "crypto/keys.h"
#include "crypto/org_trust.h"

namespace zelvon {

class VaultRecipients final : public AppStatePart {
public:
    static constexpr int kFloor = 2;

    VaultRecipients(AppState& state, ItemQueries& itemQueries)
        : _state(state)
        , _itemQueries(itemQueries) {}

    // The candidates, in their order, that are the user or recorded recipients of the vault.
    std::vector<QString> _knownRecipients(const QString& vaultId, const std::vector<QString>& candidates) const;
    // Adds the ids to the vault's record (or replaces it) and saves the keyring; nothing without keyring data.
    QCoro::Task<> _recordRecipients(QString vaultId, std::vector<QString> userIds, bool replace = false);
    // The vault key sealed to each of the users this device may seal it to: the user always; others only in a
    // shareable vault, with a trust, when they are certified members.
    std::vector<MemberKey> _sealFor(const SymmetricKey& vaultKey, const std::vector<QString>& userIds,
                                    const OrganizationTrust* trust) const;
    // Records the recipients of every group vault the user manages that has no record yet.
    QCoro::Task<> _seedRecipients();

private:
    AppState& _state;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
