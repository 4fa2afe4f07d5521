#include "core/app_state/seen_markers.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QLoggingCategory>
#include <QPointer>

#include "core/app_state/side_data.h"

namespace zelvon {

Q_LOGGING_CATEGORY(seenMarkersLog, "zelvon.state.seen")

namespace {

// Runs a task nobody waits for; its failure goes to the debug output.
QCoro::Task<> seenRunDetached(QCoro::Task<> task, const char* what) {
    try {
        co_await task;
    } catch (const std::exception& failure) {
        qCWarning(seenMarkersLog, "%s failed: %s", what, failure.what());
    }
}

} // namespace

std::vector<std::int64_t> seenMarkerOf(const EncryptedItem& item) {
    const std::int64_t updated =
        item.updatedAt
            ? std::chrono::duration_cast<std::chrono::milliseconds>(item.updatedAt->time_since_epoch()).count()
            : 0;
    return {item.itemKeyVersion, updated};
}

SeenMarkers::SeenMarkers(AppState& state)
    : _state(state) {}

QCoro::Task<> SeenMarkers::_loadSeen() {
    _seen.clear();
    QPointer<AppState> self(&_state);
    auto read = readSideDataObject(_state, kSeenSideData, seenMarkersLog, "seen markers");
    const std::optional<Json> value = co_await read;
    if (!value)
        co_return;
    std::map<QString, std::vector<std::int64_t>> markers;
    for (const auto& [itemId, marker] : value->items()) {
        if (!marker.is_array())
            co_return;
        std::vector<std::int64_t> numbers;
        for (const Json& number : marker) {
            if (!number.is_number_integer())
                co_return;
            numbers.push_back(number.get<std::int64_t>());
        }
        markers.emplace(QString::fromStdString(itemId), std::move(numbers));
    }
    if (self)
        _seen = std::move(markers);
}

void SeenMarkers::_noteSeen(const EncryptedItem& item) {
    _seen[item.id] = seenMarkerOf(item);
    _seenUnsaved = true;
    if (_seenSave.isActive())
        return;
    // The timer belongs to this group, which the state owns, so it never outlives it.
    _seenSave = _state.clock().schedule(kSeenSaveDelay, [this] {
        if (_seenUnsaved)
            seenRunDetached(_saveSeen(), "Saving the seen markers");
    });
}

void SeenMarkers::_writeNotedSeen() {
    // The markers are sealed before the first wait, so this holds even when the keyring closes right after.
    if (_seenUnsaved)
        seenRunDetached(_saveSeen(), "Saving the seen markers");
}

QCoro::Task<> SeenMarkers::_saveSeen() {
    if (!_state.keyringData || !_state.keyringUnlocked())
        co_return;
    // This writes every marker, the noted ones included.
    _seenUnsaved = false;
    _seenSave.cancel();
    // Written entry by entry: the ids are unique, and adding each to an ordered object would scan it every time.
    std::string markers = "{";
    for (const auto& [itemId, marker] : _seen) {
        if (markers.size() > 1)
            markers += ',';
        markers += Json(itemId.toStdString()).dump();
        markers += ':';
        markers += Json(marker).dump();
    }
    markers += '}';
    try {
        std::shared_ptr<Keyring> ring = _state.keyringRef();
        auto write = ring->writeSideData(kSeenSideData, _state.keyringData->user.id, std::move(markers));
        co_await write;
    } catch (const std::exception& failure) {
        qCDebug(seenMarkersLog, "The seen markers were not saved: %s", failure.what());
    }
}

} // namespace zelvon
