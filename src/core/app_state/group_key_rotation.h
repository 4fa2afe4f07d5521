// The group-key rotation task of key maintenance: a group vault gets a new key of the version the server asks for,
// the members who still lack it receive it, every item of the vault is re-wrapped from the old key to the new one
// and this device moves to the new key.
//
// The task can stop at any point (the vault locks, the server fails, the app closes) and resumes later without
// losing grants already given: before any grant, the new and the old key are stored on the server in a checkpoint
// sealed to the manager's own account key, and the old key stays in the keyring until every item moved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/group_vault_keys.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/organizations.h"
#include "core/app_state/vault_recipients.h"
#include "core/records/maintenance_records.h"
#include "crypto/keys.h"

namespace zelvon {

// Grants travel to the server in batches of at most this many.
inline constexpr std::size_t kGroupKeyGrantBatch = 500;

// A group-key task's checkpoint: the new key and, when one is known, the old key, both sealed to the manager.
struct GroupKeyCheckpoint {
    std::int64_t version = 0;
    QString envelope;
    // The old key's envelope and version.
    std::optional<std::pair<QString, std::int64_t>> old;

    // Nothing for an absent, empty or malformed text.
    static std::optional<GroupKeyCheckpoint> parse(const std::optional<QString>& text);
    // {"v": 1, "vault_id", "new": {"version", "envelope"}, "old": {...} or null}; the vault id is a number when
    // it is an integer.
    static QString write(const QString& vaultId, std::int64_t version, const QString& envelope,
                         const std::optional<std::pair<QString, std::int64_t>>& old);
};

class GroupKeyRotation final : public AppStatePart {
public:
    static constexpr int kFloor = 5;

    GroupKeyRotation(AppState& state, Organizations& organizations, GroupVaultKeys& groupVaultKeys,
                     VaultRecipients& vaultRecipients, ItemQueries& itemQueries)
        : _state(state)
        , _organizations(organizations)
        , _groupVaultKeys(groupVaultKeys)
        , _vaultRecipients(vaultRecipients)
        , _itemQueries(itemQueries) {}

    // Carries out a claimed "rotate_group_key" task; answers what it did. Fails with MaintenanceError,
    // ApiException or CryptoError; the keys it made or opened are wiped on every way out.
    QCoro::Task<QString> _rotateGroupKeyTask(MaintenanceTask task);

    // ---- Keys ----

    // An independent copy of the key; CryptoError "key_wiped" when it was wiped.
    static SymmetricKey _copyKey(const SymmetricKey& key);
    // A copy of the held key of that version, else the old key the keyring keeps for the vault at that version.
    std::optional<SymmetricKey> _knownVaultKey(const QString& vaultId, std::int64_t version) const;
    // The vault-key version an envelope names; nothing for an empty or malformed text.
    static std::optional<std::int64_t> _envelopeVersion(const QString& text);
    // The vault key sealed to this user's own account key, and opened again.
    QString _sealForSelf(const SymmetricKey& key) const;
    SymmetricKey _openOwnKey(const QString& envelope, const QString& vaultId, std::int64_t version) const;

    // The user ids that a group-key rotation task still has to grant the new key to, by task id; key maintenance
    // reports them when it completes the task.
    std::map<QString, std::vector<QString>> awaitingGrant;

private:
    AppState& _state;
    Organizations& _organizations;
    GroupVaultKeys& _groupVaultKeys;
    VaultRecipients& _vaultRecipients;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
