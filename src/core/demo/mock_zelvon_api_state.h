// The in-memory state of the demo server: its records and their initial values. Nothing here is written to
// disk; a new demo server starts from these values.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/records/approval_rules.h"
#include "core/records/item_kinds.h"
#include "core/records/maintenance_records.h"
#include "core/records/server_records.h"
#include "crypto/keys.h"
#include "crypto/totp.h"

namespace zelvon {

// The demo user: every demo operation acts for this person.
inline const QString demoUserId = QStringLiteral("u1");
inline const QString demoUserName = QStringLiteral("Demo User");
inline const QString demoUserEmail = QStringLiteral("demo@zelvon.example");
// The user's one personal vault.
inline const QString demoPersonalVaultId = QStringLiteral("v-personal");
// The delay before every demo answer that is not immediate.
inline constexpr std::chrono::milliseconds demoLatency{220};
inline constexpr std::int64_t demoFirstIdNumber = 100;
// Time from deletion to purge.
inline constexpr std::chrono::seconds demoTrashRetention{2'592'000};
// How long a release lasts at most.
inline constexpr std::chrono::seconds demoLeaseLength{3'600};

// A map that keeps its keys in insertion order (setting an existing key keeps its place). References to values
// stay valid until their key is removed. Lookups are hashed once the map holds more than a few keys; a small map
// (the grants of one vault, the approvals of one request) is searched in order and carries no index.
template <typename K, typename V> class InsertionMap {
public:
    using Entry = std::pair<K, V>;

    InsertionMap() = default;
    InsertionMap(const InsertionMap& other)
        : _entries(other._entries) {
        _reindex();
    }
    InsertionMap(InsertionMap&& other) noexcept
        : _entries(std::move(other._entries))
        , _index(std::move(other._index)) {
        other._entries.clear();
        other._index.clear();
    }
    InsertionMap& operator=(const InsertionMap& other) {
        if (this != &other) {
            _entries = other._entries;
            _reindex();
        }
        return *this;
    }
    InsertionMap& operator=(InsertionMap&& other) noexcept {
        if (this != &other) {
            _entries = std::move(other._entries);
            _index = std::move(other._index);
            other._entries.clear();
            other._index.clear();
        }
        return *this;
    }
    ~InsertionMap() = default;

    V* find(const K& key) {
        auto it = _position(key);
        return it == _entries.end() ? nullptr : &it->second;
    }
    const V* find(const K& key) const {
        auto it = _position(key);
        return it == _entries.end() ? nullptr : &it->second;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }
    // Sets or replaces the value of the key; answers the stored value. The value is taken by reference, so that
    // set(record.id, std::move(record)) reads the key before the record is moved.
    template <typename U> V& set(const K& key, U&& value) {
        if (V* existing = find(key)) {
            *existing = std::forward<U>(value);
            return *existing;
        }
        _entries.emplace_back(key, std::forward<U>(value));
        auto last = std::prev(_entries.end());
        if (!_index.empty())
            _index.emplace(last->first, last);
        else if (_entries.size() > kLinearLimit)
            _reindex();
        return last->second;
    }
    // Removes the key; answers the value it had.
    std::optional<V> take(const K& key) {
        auto it = _position(key);
        if (it == _entries.end())
            return std::nullopt;
        V value = std::move(it->second);
        if (!_index.empty())
            _index.erase(it->first);
        _entries.erase(it);
        return value;
    }
    void clear() {
        _index.clear();
        _entries.clear();
    }
    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    // Entries in insertion order. Keys must not be changed through these.
    auto begin() { return _entries.begin(); }
    auto end() { return _entries.end(); }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

private:
    using Position = typename std::list<Entry>::iterator;
    struct KeyHash {
        std::size_t operator()(const K& key) const { return qHash(key); }
    };
    // Up to this many keys, a search in order is cheaper than an index.
    static constexpr std::size_t kLinearLimit = 16;

    Position _position(const K& key) {
        if (_index.empty())
            return std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
        auto hit = _index.find(key);
        return hit == _index.end() ? _entries.end() : hit->second;
    }
    typename std::list<Entry>::const_iterator _position(const K& key) const {
        return const_cast<InsertionMap*>(this)->_position(key);
    }
    void _reindex() {
        _index.clear();
        if (_entries.size() <= kLinearLimit)
            return;
        _index.reserve(_entries.size());
        for (auto it = _entries.begin(); it != _entries.end(); ++it)
            _index.emplace(it->first, it);
    }

    std::list<Entry> _entries;
    std::unordered_map<K, Position, KeyHash> _index;
};

// One stored item. An item whose metadata is still empty is a draft: created, never stored.
struct MockItem {
    QString id{};
    QString vaultId{};
    VaultItemType type = VaultItemType::login;
    QString encryptedMetadata{};
    QString encryptedPayload{};
    // The item key wrapped with the vault key; empty for items that require approval.
    QString wrappedItemKey{};
    std::int64_t itemKeyVersion = 1;
    TimePoint updatedAt{};
    bool canUpdate = true;
    std::optional<TotpInfo> totp{};
    bool onRequest = false;
    bool approvalExempt = false;
    // Approver user id to the item key sealed for that approver.
    InsertionMap<QString, QString> approverKeys{};
    std::vector<ItemTarget> targets{};

    bool isDraft() const { return encryptedMetadata.isEmpty(); }
};

struct MockVault {
    QString id{};
    VaultType type = VaultType::personal;
    std::optional<QString> groupId{};
    std::optional<QString> orgId{};
    std::int64_t keyVersion = 1;
    // The owner of a personal vault.
    std::optional<QString> owner{};
    // User id to that member's wrapped copy of the vault key; a user holds the vault key exactly when listed.
    InsertionMap<QString, QString> grants{};
    // The vault key wrapped for organization recovery.
    std::optional<QString> recoveryCopy{};
};

// Published trust data of one organization.
struct MockTrust {
    // {"version", "key_id", "public_key"}
    std::optional<Json> identity{};
    std::vector<QString> rotations{};
    std::optional<QString> roster{};
    InsertionMap<QString, QString> certificates{};
    InsertionMap<QString, QString> identityWraps{};
    InsertionMap<QString, QString> pins{};
};

// An organization's recovery split as last stored: the recovery public key, one sealed share per holder and the
// number of shares that rebuild it; the key version counts the splits.
struct MockRecovery {
    QString publicKey{};
    InsertionMap<QString, QString> shares{};
    std::int64_t threshold = 0;
    std::int64_t keyVersion = 0;
};

// One recovery session and the share holders who approved it, in the order they approved.
struct MockRecoverySession {
    RecoverySession session{};
    std::vector<QString> approvers{};
};

// One access request.
struct MockRequest {
    QString id{};
    QString itemId{};
    QString requesterId{};
    QString requesterName{};
    QString reason{};
    AccessRequestStatus status = AccessRequestStatus::pending;
    TimePoint createdAt{};
    std::optional<TimePoint> expiresAt{};
    // The item key sealed to the requester, handed out by the release while the request is an active grant.
    std::optional<QString> grantedKey{};
    std::optional<QString> decidedByName{};
    // Approver id to approver name, in the order the approvals came.
    InsertionMap<QString, QString> approvals{};
    // The approvals required, fixed when the request is made.
    std::int64_t required = 1;
    // Approver id to the item key that approver sealed for the requester.
    InsertionMap<QString, QString> grants{};
    // The validity end that the latest approver chose.
    std::optional<TimePoint> proposedExpiry{};
};

struct MockTrashed {
    MockItem item{};
    TimePoint deletedAt{};
    TimePoint purgeAt{};
};

// The colleague who approves an item's requests by themselves.
struct CastApprover {
    QString userId{};
    QString name{};
    std::optional<KeySet> keys{};
    // Kept unwiped so that the approval can seal it.
    std::optional<SymmetricKey> itemKey{};
};

// One key-maintenance task.
struct MockTask {
    QString id{};
    QString organizationId{};
    QString kind{};
    std::optional<QString> vaultId{};
    std::optional<QString> groupId{};
    std::optional<QString> itemId{};
    std::optional<std::int64_t> targetVersion{};
    Json baseline = Json::object();
    std::optional<QString> subjectUserId{};
    std::optional<QString> reason{};
    QString status = QStringLiteral("pending");
    std::int64_t attempts = 0;
    std::optional<QString> claimedBy{};
    std::optional<TimePoint> heldUntil{};
    std::optional<QString> checkpoint{};
    std::optional<QString> checkpointOwner{};
    std::optional<QString> lastError{};
    TimePoint createdAt{};
    std::optional<TimePoint> completedAt{};

    // Claimed and held beyond now.
    bool held(TimePoint now) const { return claimedBy.has_value() && heldUntil.has_value() && *heldUntil > now; }
};

// Everything one demo server holds, in declaration order. Maps keep insertion order.
struct MockServerState {
    std::int64_t idCounter = demoFirstIdNumber;
    // The account's public key description (holds "encryptionKeyId"); absent until the account keys exist.
    std::optional<Json> accountPublicKeys{};
    std::optional<QString> accountKeyStatement{};
    std::optional<QString> masterPasswordCopy{};
    InsertionMap<QString, QString> deviceCopies{};
    InsertionMap<QString, QString> copySigners{};
    std::vector<Device> devices{};
    // Stored organization records; answers are built from them through the member view. Replaced, never changed
    // in place.
    std::vector<Organization> organizations{};
    InsertionMap<QString, MockTrust> trust{};
    InsertionMap<QString, MockRecovery> recovery{};
    InsertionMap<QString, MockRecoverySession> recoverySessions{};
    // Every vault ever created; vaults are never removed.
    InsertionMap<QString, MockVault> vaults{};
    // The live items (not in the trash), in the order they became live.
    InsertionMap<QString, MockItem> items{};
    // Every access request ever made, oldest first.
    // A deque, so that a request held by reference stays valid while others are added.
    std::deque<MockRequest> requests{};
    InsertionMap<QString, CastApprover> castApprovers{};
    InsertionMap<QString, ApprovalRules> approvalRules{};
    InsertionMap<QString, std::int64_t> minimumApprovals{};
    std::optional<Microseconds> automaticApprovalDelay{};
    std::optional<QString> loginPassword{};
    std::optional<QString> recoveryCodeCopy{};
    std::optional<QString> twoFactorSecret{};
    std::optional<TimePoint> twoFactorEnabledAt{};
    std::optional<std::int64_t> lastTwoFactorStep{};
    std::vector<QString> twoFactorRecoveryCodes{};
    std::int64_t twoFactorFailures = 0;
    std::optional<TimePoint> firstTwoFactorFailureAt{};
    std::optional<QString> pendingEmail{};
    std::vector<TimePoint> verificationMailsSentAt{};
    InsertionMap<QString, BoxKeyPair> escrowKeyPairs{};
    InsertionMap<QString, QString> escrowStatements{};
    // Item id to the server-held seed of issued-code items (wiped when dropped).
    InsertionMap<QString, OtpauthLink> enrolledSeeds{};
    std::set<QString> verifiedSeedItems{};
    // Deleted items waiting for their purge, in order of deletion.
    InsertionMap<QString, MockTrashed> trash{};
    std::vector<MockTask> maintenanceTasks{};
    // Vault id to the key version a pending group-key rotation must reach.
    InsertionMap<QString, std::int64_t> rotationTargets{};
    std::vector<RevocationEntry> revocationFeed{};
    std::int64_t revocationCounter = 0;
    std::int64_t revocationsAfter = 0;
};

} // namespace zelvon
