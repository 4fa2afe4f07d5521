/*
 * Keeps the encrypted metadata of items that left the vault, so the trash can show a name and type
 * for ids the server lists as deleted. _noteDepartedItems() compares a new item set with the last
 * and stores what is gone; loadTrash() fetches the server's list, prunes the store against it and
 * decrypts what it can; restoring takes entries out again. The store is one JSON text in the
 * keyring, and its read-change-write rounds pass through _serial() of the shared TrashState. The
 * counters generation and _loads tell a waiting load whether its answer is still wanted.
 */
#include "core/app_state/trash.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <utility>

#include <QLoggingCategory>
#include <QPointer>

#include "base/huge_pages.h"
#include "base/json_parse.h"
#include "core/api/api_exception.h"
#include "crypto/key_wrap.h"

Q_LOGGING_CATEGORY(trashLog, "zelvon.trash")

namespace zelvon {

namespace {

std::int64_t trashMillis(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Nobody awaits this wrapper, so it owns the task by value and has to log a failure itself;
// otherwise the exception would go unnoticed.
QCoro::Task<> trashRunDetached(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (const std::exception& failure) {
        qCWarning(trashLog, "Keeping trash snapshots failed: %s", failure.what());
    }
}

std::optional<VaultItemType> trashTypeNamed(const QString& name) {
    for (const VaultItemType type : allVaultItemTypes) {
        if (name == QLatin1String(vaultItemTypeName(type)))
            return type;
    }
    return std::nullopt;
}

QString trashRestoreFailureText(const ApiException& failure) {
    // A failure without a code becomes an empty text, matches none of the cases and falls through
    // to its own message.
    const std::string code = failure.code().value_or(std::string());
    if (code == "restore_blocked")
        return QString::fromLatin1(kRestoreBlockedSentence);
    if (code == "no_access")
        return QString::fromLatin1(kRestoreNoAccessSentence);
    if (code == "pending_deletion")
        return QString::fromLatin1(kRestorePendingDeletionSentence);
    return failure.message();
}

} // namespace

// ---- The snapshot store's text ----

Json trashSnapshotsToJson(const TrashSnapshots& snapshots) {
    Json out = Json::object();
    for (const auto& [itemId, snapshot] : snapshots) {
        Json entry{{"v", snapshot.vaultId.toStdString()},
                   {"t", snapshot.type.toStdString()},
                   {"m", snapshot.metadata.toStdString()},
                   {"s", snapshot.takenAt}};
        // A missing purge time is left out, not written as null, and the reader takes the absence
        // as unknown.
        if (snapshot.purgeAt)
            entry["p"] = *snapshot.purgeAt;
        out[itemId.toStdString()] = std::move(entry);
    }
    return out;
}

TrashSnapshots trashSnapshotsFromJson(const Json& json) {
    TrashSnapshots out;
    if (!json.is_object())
        return out;
    for (const auto& [itemId, entry] : json.items()) {
        if (!entry.is_object())
            continue;
        const auto v = entry.find("v");
        const auto t = entry.find("t");
        const auto m = entry.find("m");
        const auto s = entry.find("s");
        // The types are tested before get(), which throws on a mismatch. Such a throw would reach
        // _readTrashSnapshots() and cost the whole store, while this way one malformed entry is
        // skipped and the others survive.
        if (v == entry.end() || !v->is_string() || t == entry.end() || !t->is_string() || m == entry.end() ||
            !m->is_string() || s == entry.end() || !s->is_number_integer())
            continue;
        TrashSnapshot snapshot{QString::fromStdString(v->get<std::string>()),
                               QString::fromStdString(t->get<std::string>()),
                               QString::fromStdString(m->get<std::string>()), s->get<std::int64_t>(), std::nullopt};
        // The purge time is optional: one of the wrong type loses the date, not the snapshot.
        if (const auto p = entry.find("p"); p != entry.end() && p->is_number_integer())
            snapshot.purgeAt = p->get<std::int64_t>();
        out.emplace(QString::fromStdString(itemId), std::move(snapshot));
    }
    return out;
}

void pruneTrashSnapshots(TrashSnapshots& snapshots, TimePoint now) {
    const std::int64_t nowMs = trashMillis(now);
    const std::int64_t oldest =
        nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(kTrashSnapshotMaxAge).count();
    std::erase_if(snapshots, [&](const auto& entry) {
        const TrashSnapshot& snapshot = entry.second;
        // The two limits treat equality differently. With nowMs at 5000 and oldest at 1000, a
        // purge time of 5000 is already over and goes, while a snapshot taken at 1000 stays and
        // one taken at 999 goes.
        return (snapshot.purgeAt && *snapshot.purgeAt <= nowMs) || snapshot.takenAt < oldest;
    });
    // Returning here also keeps the unsigned subtraction below from wrapping around.
    if (snapshots.size() <= kTrashSnapshotLimit)
        return;
    std::vector<std::pair<std::int64_t, QString>> byAge;
    for (const auto& [itemId, snapshot] : snapshots)
        byAge.emplace_back(snapshot.takenAt, itemId);
    // Pairs sort by time and then by id, so the oldest come first and equal times still have a
    // fixed order. Two snapshots over the limit give an excess of 2, and positions 0 and 1 are
    // erased.
    std::sort(byAge.begin(), byAge.end());
    const std::size_t excess = snapshots.size() - kTrashSnapshotLimit;
    for (std::size_t k = 0; k < excess; ++k)
        snapshots.erase(byAge[k].second);
}

// ---- The store ----

QCoro::Task<TrashSnapshots> Trash::_readTrashSnapshots() {
    if (!_state.keyringData || !_state.keyringUnlocked())
        co_return TrashSnapshots{};
    TrashSnapshots out;
    try {
        std::shared_ptr<Keyring> ring = _state.keyringRef();
        auto read = ring->readSideData(kTrashSideData, _state.keyringData->user.id);
        const std::optional<std::string> text = co_await read;
        if (text)
            out = trashSnapshotsFromJson(parseJson(*text));
    } catch (const std::exception& failure) {
        qCDebug(trashLog, "The trash snapshots could not be read: %s", failure.what());
        // An unreadable store counts as an empty one, so the trash can still be listed, just
        // without names.
        out.clear();
    }
    co_return out;
}

QCoro::Task<> Trash::_writeTrashSnapshots(TrashSnapshots snapshots) {
    if (!_state.keyringData || !_state.keyringUnlocked())
        co_return;
    try {
        std::shared_ptr<Keyring> ring = _state.keyringRef();
        // An empty set deletes the side data instead of storing an empty object; reading gives no
        // snapshots either way.
        if (snapshots.empty()) {
            auto remove = ring->deleteSideData(kTrashSideData);
            co_await remove;
        } else {
            auto write = ring->writeSideData(kTrashSideData, _state.keyringData->user.id,
                                             trashSnapshotsToJson(snapshots).dump());
            co_await write;
        }
    } catch (const std::exception& failure) {
        qCDebug(trashLog, "The trash snapshots could not be written: %s", failure.what());
    }
}

QCoro::Task<> Trash::_addTrashSnapshots(std::vector<EncryptedItem> items) {
    // Without metadata there is nothing to decrypt a name from later, so such an item is not worth
    // a place in the store.
    std::erase_if(items, [](const EncryptedItem& item) { return item.encryptedMetadata.isEmpty(); });
    if (items.empty() || !_state.keyringData || !_state.keyringUnlocked())
        co_return;
    // The Now method reads the whole store, changes it and writes it back, with waits in between.
    // Two such rounds running at once could each start from the same text and lose the other's
    // change, so they go through _serial().
    auto queued = trash()._serial([this, items] { return _addTrashSnapshotsNow(items); });
    co_await queued;
}

QCoro::Task<> Trash::_addTrashSnapshotsNow(std::vector<EncryptedItem> items) {
    auto read = _readTrashSnapshots();
    TrashSnapshots snapshots = co_await read;
    // The keyring may have closed during the read, so it is tested again before the change.
    if (!_state.keyringData || !_state.keyringUnlocked())
        co_return;
    const TimePoint now = _state.clock().now();
    for (const EncryptedItem& item : items) {
        // An older snapshot of the same id is replaced and its age starts anew. The purge time
        // stays open until _pruneForLoad() takes it from the server's list.
        snapshots[item.id] = TrashSnapshot{item.vaultId, QString::fromLatin1(vaultItemTypeName(item.type)),
                                           item.encryptedMetadata, trashMillis(now), std::nullopt};
    }
    pruneTrashSnapshots(snapshots, now);
    auto write = _writeTrashSnapshots(std::move(snapshots));
    co_await write;
}

QCoro::Task<> Trash::_forgetTrashSnapshots(std::vector<QString> itemIds) {
    auto queued = trash()._serial([this, itemIds] { return _forgetTrashSnapshotsNow(itemIds); });
    co_await queued;
}

QCoro::Task<> Trash::_forgetTrashSnapshotsNow(std::vector<QString> itemIds) {
    auto read = _readTrashSnapshots();
    TrashSnapshots snapshots = co_await read;
    std::size_t removed = 0;
    for (const QString& itemId : itemIds)
        removed += snapshots.erase(itemId);
    // Nothing was stored for these ids, so the write is saved. An id listed twice counts once,
    // because the second erase finds nothing.
    if (removed == 0)
        co_return;
    auto write = _writeTrashSnapshots(std::move(snapshots));
    co_await write;
}

// ---- Items that leave the vault ----

void Trash::_noteDepartedItems(const std::vector<EncryptedItem>& items, const std::vector<std::size_t>& byIds) {
    if (!_state.keyringData)
        return;
    TrashState& state = trash();
    const QString userId = _state.keyringData->user.id;
    // The last set moves out for comparison, and the spare array takes its place to be filled. The
    // two arrays trade roles from call to call, so their capacity is reused.
    std::vector<TrashHeldItem> previous = std::exchange(state._lastItems, std::move(state._spareItems));
    // After a change of user the old set belongs to someone else; comparing with it would store
    // that account's items as departed.
    if (state._userId != userId)
        previous.clear();
    state._userId = userId;
    // The new records and the last set are both taken in id order, so one walk along them finds the items that
    // left. Of equal ids the first listed stays. The new set is made in the array the set before was made in.
    std::vector<TrashHeldItem>& last = state._lastItems;
    last.clear();
    if (last.capacity() < byIds.size()) {
        last.reserve(byIds.size());
        // This follows reserve(), which allocates the block, and comes before the first element is
        // written to it.
        adviseHugePages(last.data(), last.capacity() * sizeof(TrashHeldItem));
    }
    std::vector<EncryptedItem> departed;
    const auto depart = [&departed](TrashHeldItem& held) {
        // _rememberTrashed() has already dealt with an item marked this way, so a second snapshot
        // is not needed.
        if (held.trashed)
            return;
        EncryptedItem& item = departed.emplace_back();
        item.id = std::move(held.id);
        item.vaultId = std::move(held.vaultId);
        item.type = held.type;
        item.encryptedMetadata = std::move(held.metadata);
    };
    auto old = previous.begin();
    for (const std::size_t position : byIds) {
        const EncryptedItem& item = items[position];
        // Ids come in ascending order, so a duplicate can only sit right behind its twin and
        // comparing with the last one added is enough.
        if (!last.empty() && last.back().id == item.id)
            continue;
        // Old ids a, b, d against new ids b, c: at b, a is smaller and departs, then b matches and
        // is stepped over; at c, d is not smaller and waits; the loop after this one lets d
        // depart. Both sequences must be sorted, or items still present would count as gone.
        while (old != previous.end() && old->id < item.id)
            depart(*old++);
        if (old != previous.end() && old->id == item.id)
            ++old;
        // The mark starts out false again, even if the old record had it, because the item is
        // present in the new set.
        last.push_back(TrashHeldItem{item.id, item.vaultId, item.type, item.encryptedMetadata, false});
    }
    for (; old != previous.end(); ++old)
        depart(*old);
    // clear() ends the old records but keeps the array's capacity, which the next call fills as
    // the new set.
    previous.clear();
    state._spareItems = std::move(previous);
    // This method is not a coroutine and cannot wait, so the snapshots are stored on their own.
    // The items are moved in, and nothing here is referred to afterwards.
    if (!departed.empty())
        trashRunDetached(_addTrashSnapshots(std::move(departed)));
}

QCoro::Task<> Trash::_rememberTrashed(EncryptedItem item) {
    // The mark is set before the wait, so an item set that arrives while the snapshot is being
    // written does not store the item a second time.
    if (TrashHeldItem* held = trash()._lastItem(item.id))
        held->trashed = true;
    auto add = _addTrashSnapshots({std::move(item)});
    co_await add;
}

void Trash::_clearTrash() {
    _trashState._clear();
    // The last item set is dropped here only when nobody is signed in, because
    // _noteDepartedItems() compares from one call to the next and needs it.
    if (_state.stage == AppStage::signedOut || !_state.user) {
        _trashState._lastItems.clear();
        _trashState._spareItems.clear();
        _trashState._userId.reset();
    }
}

// ---- Loading ----

bool Trash::_loadCurrent(std::int64_t generation, std::int64_t loads) const {
    // Both counters must still have the values noted at the start. Stage and keyring are tested
    // too, since a load goes on to use the snapshot store and the vault keys.
    return _trashState.generation == generation && _trashState._loads == loads && _state.stage == AppStage::ready &&
           _state.keyringData && _state.keyringUnlocked();
}

// The snapshots come back through the shared out, because the queued task itself carries no value.
// A load that has become outdated skips the pruning and the write.
QCoro::Task<> Trash::_pruneForLoad(std::vector<DeletedItem> tombstones, std::shared_ptr<TrashSnapshots> out,
                                   std::int64_t generation, std::int64_t loads) {
    auto read = _readTrashSnapshots();
    TrashSnapshots snapshots = co_await read;
    if (_loadCurrent(generation, loads)) {
        // The text before and after is compared, so a load that changes nothing does not write to
        // the keyring.
        const std::string before = trashSnapshotsToJson(snapshots).dump();
        std::map<QString, const DeletedItem*> listed;
        for (const DeletedItem& tombstone : tombstones)
            listed.emplace(tombstone.id, &tombstone);
        // Snapshots whose ids the server no longer lists go first, which also guarantees that
        // listed.at() below finds its id.
        std::erase_if(snapshots, [&listed](const auto& entry) { return !listed.contains(entry.first); });
        for (auto& [itemId, snapshot] : snapshots) {
            const DeletedItem& tombstone = *listed.at(itemId);
            // The server's purge time is copied in before pruneTrashSnapshots() runs, so that a
            // snapshot already due goes in this same pass.
            if (tombstone.purgeAt)
                snapshot.purgeAt = trashMillis(*tombstone.purgeAt);
        }
        pruneTrashSnapshots(snapshots, _state.clock().now());
        if (trashSnapshotsToJson(snapshots).dump() != before) {
            auto write = _writeTrashSnapshots(snapshots);
            co_await write;
        }
    }
    *out = std::move(snapshots);
}

QCoro::Task<> Trash::loadTrash() {
    if (_state.stage != AppStage::ready || !_state.keyringData)
        throw ApiException(QString::fromLatin1(kUnlockFirstSentence));
    QPointer<AppState> self(&_state);
    TrashState& state = trash();
    const std::int64_t generation = state.generation;
    // Taking a new number outdates an earlier load. If one holds 5 and a second takes 6, the first
    // finds 5 against 6 when it wakes, drops its list and leaves loading set for the second.
    const std::int64_t loads = ++state._loads;
    state.loading = true;
    state.error.reset();
    state.notify();

    std::exception_ptr other;
    try {
        auto listing = _state.api->deletedItems();
        const std::vector<DeletedItem> tombstones = co_await listing;
        if (self && _loadCurrent(generation, loads)) {
            auto snapshots = std::make_shared<TrashSnapshots>();
            auto prune = state._serial([this, tombstones, snapshots, generation, loads] {
                return _pruneForLoad(tombstones, snapshots, generation, loads);
            });
            co_await prune;
            // The queue and the pruning wait as well, so the test is repeated before the vault
            // keys are read.
            if (self && _loadCurrent(generation, loads)) {
                std::vector<TrashEntry> entries;
                for (const DeletedItem& tombstone : tombstones) {
                    // The entry starts without name and type and is listed even when there is no
                    // snapshot or vault key for it.
                    TrashEntry entry{tombstone.id, tombstone.vaultId,   std::nullopt,
                                     std::nullopt, tombstone.deletedAt, tombstone.purgeAt};
                    const auto snapshot = snapshots->find(tombstone.id);
                    if (snapshot != snapshots->end()) {
                        entry.vaultId = snapshot->second.vaultId;
                        const auto key = _state._vaultKeys.find(entry.vaultId);
                        if (key != _state._vaultKeys.end()) {
                            try {
                                const Json metadata = decryptItemMetadata(snapshot->second.metadata.toStdString(),
                                                                          key->second, tombstone.id.toStdString());
                                const auto name = metadata.find("name");
                                // An empty name means the metadata was decrypted but holds no name
                                // text; no name at all means it could not be decrypted.
                                entry.name = name != metadata.end() && name->is_string()
                                                 ? QString::fromStdString(name->get<std::string>())
                                                 : QString();
                                entry.type = trashTypeNamed(snapshot->second.type);
                            } catch (const std::exception&) {
                                // A failed decryption blanks this one entry, and the rest of the
                                // list is still built.
                                entry.name.reset();
                                entry.type.reset();
                            }
                        }
                    }
                    entries.push_back(std::move(entry));
                }
                std::stable_sort(entries.begin(), entries.end(), [](const TrashEntry& a, const TrashEntry& b) {
                    // Dated entries come before undated ones, newest first. Two undated entries
                    // compare as equal in both directions, as the sort requires, and the stable
                    // sort leaves them in the server's order.
                    if (!a.deletedAt || !b.deletedAt)
                        return a.deletedAt.has_value() && !b.deletedAt.has_value();
                    return *a.deletedAt > *b.deletedAt;
                });
                state.entries = std::move(entries);
            }
        }
    } catch (const ApiException& refusal) {
        if (self && _loadCurrent(generation, loads))
            state.error = refusal.message();
    } catch (...) {
        // Failures other than an ApiException are held back until loading is reset and listeners
        // are told, then passed on to the caller.
        other = std::current_exception();
    }
    if (self && state.generation == generation) {
        // An outdated load must not reset the flag, which now speaks for the newer one.
        if (state._loads == loads)
            state.loading = false;
        state.notify();
    }
    if (other)
        std::rethrow_exception(other);
}

// ---- Restoring ----

QCoro::Task<> Trash::_afterRestore(std::vector<QString> restored) {
    QPointer<AppState> self(&_state);
    TrashState& state = trash();
    // A load under way may have been listed before the restore and would bring the items back into
    // the trash, so it is made outdated. It will then no longer reset loading, which is why that
    // happens here.
    ++state._loads;
    state.loading = false;
    if (state.entries) {
        std::erase_if(*state.entries, [&restored](const TrashEntry& entry) {
            return std::find(restored.begin(), restored.end(), entry.id) != restored.end();
        });
    }
    state.notify();
    auto forget = _forgetTrashSnapshots(restored);
    co_await forget;
    if (!self)
        co_return;
    FollowUps followUps;
    // Receivers are handed followUps, and finish() is awaited so that the restore does not end
    // before it does.
    Q_EMIT changedOnServer(false, followUps);
    auto refreshed = followUps.finish();
    co_await refreshed;
}

QCoro::Task<> Trash::restoreDeletedItem(QString itemId) {
    QPointer<AppState> self(&_state);
    _state._requireUnlocked();
    auto restore = _state.api->restoreItem(itemId);
    co_await restore;
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    // The device may have been locked while the server answered, so the test comes again before
    // the trash is changed.
    _state._requireUnlocked();
    auto after = _afterRestore({itemId});
    co_await after;
}

QCoro::Task<std::map<QString, QString>> Trash::restoreDeletedItems(std::vector<QString> itemIds) {
    QPointer<AppState> self(&_state);
    _state._requireUnlocked();
    std::vector<QString> restored;
    std::map<QString, QString> failures;
    for (const QString& itemId : itemIds) {
        try {
            auto restore = _state.api->restoreItem(itemId);
            co_await restore;
            restored.push_back(itemId);
        } catch (const ApiException& refusal) {
            // A refusal is noted under its id and the loop goes on, so one blocked item does not
            // stop the others. An empty map at the end means that nothing failed.
            failures[itemId] = trashRestoreFailureText(refusal);
        } catch (const std::exception&) {
            failures[itemId] = QString::fromLatin1(kRestoreFailedSentence);
        }
        if (!self)
            throw ApiException(QString::fromLatin1(kVaultLockedSentence));
        _state._requireUnlocked();
    }
    if (!restored.empty()) {
        // The follow-up runs once for the whole batch, which means one rewrite of the snapshots
        // and one changedOnServer signal instead of one per item.
        auto after = _afterRestore(restored);
        co_await after;
    } else {
        trash().notify();
    }
    co_return failures;
}

} // namespace zelvon
