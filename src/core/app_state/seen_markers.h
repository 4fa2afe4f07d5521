// The seen markers: the item key version and update time of every item this device saw, kept in the keyring's side
// data "seen". A refresh counts an item listed with an older version or time than its marker as rolled back (the
// server put back an older copy) and moves the markers on; an item this device writes is noted at once, so it is
// never taken for rolled back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/records/server_records.h"

namespace zelvon {

// The side data name of the seen markers.
inline constexpr const char* kSeenSideData = "seen";

// The seen marker of a listed item: [item key version, update time in milliseconds since the epoch or 0].
std::vector<std::int64_t> seenMarkerOf(const EncryptedItem& item);

class SeenMarkers final : public AppStatePart {
public:
    static constexpr int kFloor = 1;

    // How long after an item noted as seen the markers are written, so that a run of saves (an import) writes
    // them once rather than once per item. A refresh in between writes them at once.
    static constexpr Microseconds kSeenSaveDelay = std::chrono::seconds(1);

    explicit SeenMarkers(AppState& state);

    // Reads the seen markers; anything unreadable counts as empty. Unlock calls it.
    QCoro::Task<> _loadSeen();
    // Records the marker of an item this device has just written, so it is not counted as rolled back, and
    // writes the markers kSeenSaveDelay later (one write for all the items noted until then).
    void _noteSeen(const EncryptedItem& item);
    // Writes the markers noted since the last write now, if any; the lock calls it before the keyring closes.
    void _writeNotedSeen();
    // Writes the seen markers while the keyring is open (the noted ones with them); failures are ignored.
    QCoro::Task<> _saveSeen();
    // Markers were noted since the last write.
    bool _unsaved() const { return _seenUnsaved; }

    // The seen markers by item id: item key version and update time in milliseconds.
    std::map<QString, std::vector<std::int64_t>> _seen;

private:
    AppState& _state;
    // Markers noted since the last write, and the timer that writes them.
    bool _seenUnsaved = false;
    TimerHandle _seenSave;
};

} // namespace zelvon
