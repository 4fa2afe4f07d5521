// The trash view. The server lists deleted items only as tombstones (id, vault, deletion and purge time), so this
// device keeps a snapshot of each item's sealed metadata when the item leaves the vault (deleted here, or gone
// from a refresh's list because it was deleted elsewhere). The snapshots live in the keyring's side data "trash";
// the view opens them with the vault keys to show each item's name and type. Items are restored from here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/follow_ups.h"
#include "core/app_state/trash_state.h"
#include "core/records/account_records.h"
#include "core/records/server_records.h"

namespace zelvon {

inline constexpr const char* kTrashSideData = "trash";
inline constexpr const char* kUnlockFirstSentence = "Unlock the vault first.";
inline constexpr const char* kRestoreBlockedSentence =
    "It was deleted together with its vault, team or organization. Restore that instead (an owner or admin can).";
inline constexpr const char* kRestoreNoAccessSentence =
    "Only owners and admins of the organization can restore shared items.";
inline constexpr const char* kRestorePendingDeletionSentence =
    "Its vault or organization is being deleted. Restore that first.";
inline constexpr const char* kRestoreFailedSentence = "It could not be restored. Please try again.";
// How long and how many snapshots are kept.
inline constexpr Microseconds kTrashSnapshotMaxAge = std::chrono::seconds(31'622'400);
inline constexpr std::size_t kTrashSnapshotLimit = 2000;

// One item's snapshot as stored.
struct TrashSnapshot {
    QString vaultId;
    // The item type's name ("login", "sshKey", ...).
    QString type;
    // The sealed metadata as the server had it.
    QString metadata;
    // When it was taken, and the purge time once the server told it, in milliseconds since the epoch.
    std::int64_t takenAt = 0;
    std::optional<std::int64_t> purgeAt;
};
using TrashSnapshots = std::map<QString, TrashSnapshot>;

// The store's JSON object, and back; entries that are not well formed are left out.
Json trashSnapshotsToJson(const TrashSnapshots& snapshots);
TrashSnapshots trashSnapshotsFromJson(const Json& json);
// Drops purged and year-old snapshots, then the oldest beyond the limit.
void pruneTrashSnapshots(TrashSnapshots& snapshots, TimePoint now);

class Trash final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 2;

    Trash(AppState& state, TrashState& trashState)
        : _state(state)
        , _trashState(trashState) {}

    TrashState& trash() { return _trashState; }

    // Loads the tombstones and names them from the snapshots.
    QCoro::Task<> loadTrash();
    QCoro::Task<> restoreDeletedItem(QString itemId);
    // The failed ids with the sentence of each failure.
    QCoro::Task<std::map<QString, QString>> restoreDeletedItems(std::vector<QString> itemIds);

    // Snapshots the items of the last refresh that are not in this one (deleted elsewhere). `byIds` holds the
    // positions of the items in the order of their ids, list order among equal ids.
    void _noteDepartedItems(const std::vector<EncryptedItem>& items, const std::vector<std::size_t>& byIds);
    // Snapshots an item deleted here.
    QCoro::Task<> _rememberTrashed(EncryptedItem item);
    // Empties the view at lock and sign-out; sign-out also forgets the held item set.
    void _clearTrash();

    QCoro::Task<TrashSnapshots> _readTrashSnapshots();
    QCoro::Task<> _writeTrashSnapshots(TrashSnapshots snapshots);
    QCoro::Task<> _addTrashSnapshots(std::vector<EncryptedItem> items);
    QCoro::Task<> _forgetTrashSnapshots(std::vector<QString> itemIds);

Q_SIGNALS:
    // What this part changed on the server changes what the vault shows (full: the organizations' details too).
    // The refresh answers it.
    void changedOnServer(bool full, FollowUps& followUps);

private:
    // Whether the load noted by these counters may still finish.
    bool _loadCurrent(std::int64_t generation, std::int64_t loads) const;
    // The bodies of the serialised store updates.
    QCoro::Task<> _addTrashSnapshotsNow(std::vector<EncryptedItem> items);
    QCoro::Task<> _pruneForLoad(std::vector<DeletedItem> tombstones, std::shared_ptr<TrashSnapshots> out,
                                std::int64_t generation, std::int64_t loads);
    QCoro::Task<> _forgetTrashSnapshotsNow(std::vector<QString> itemIds);
    // Takes the restored ids out of the view, forgets their snapshots and refreshes.
    QCoro::Task<> _afterRestore(std::vector<QString> restored);

    AppState& _state;
    TrashState& _trashState;
};

} // namespace zelvon
