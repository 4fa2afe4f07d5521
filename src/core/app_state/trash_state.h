// What the trash view shows, one per state: the entries as last loaded, the loading flag and the server's refusal,
// with the counters that let only the newest load finish and the queue that runs the store's updates one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/serial_gate.h"
#include "core/records/account_records.h"
#include "core/records/server_records.h"

namespace zelvon {

// One item of the last refresh's set: what its snapshot needs should it leave.
struct TrashHeldItem {
    QString id;
    QString vaultId;
    VaultItemType type = VaultItemType::login;
    QString metadata;
    // Snapshotted already, as trashed here since that refresh.
    bool trashed = false;
};

// What the trash view shows. One per state, made on first use.
class TrashState final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 1;

    explicit TrashState(AppState& state);

    // The trash as last loaded, newest deletion first; nothing before the first load.
    std::optional<std::vector<TrashEntry>> entries;
    bool loading = false;
    // The server's refusal of the last load.
    std::optional<QString> error;
    // Raised by _clear; a load that sees it change gives up.
    std::int64_t generation = 0;
    // Raised by every load and restore; only the newest load may finish.
    std::int64_t _loads = 0;
    // The user whose item set _lastItems holds.
    std::optional<QString> _userId;
    // The item set of the last refresh, in id order, one entry per id. A plain array walked in order, as every
    // refresh remakes it whole.
    std::vector<TrashHeldItem> _lastItems;
    // The emptied array of the set before, for the next refresh to make its set in.
    std::vector<TrashHeldItem> _spareItems;

    // The held entry of the id, or null.
    TrashHeldItem* _lastItem(const QString& itemId);

    // Runs the task after every task queued before it, whatever their outcome; its failure reaches the caller.
    QCoro::Task<> _serial(std::function<QCoro::Task<>()> task);
    // Raises generation and empties the view.
    void _clear();
    // Emits changed() and the state's notification.
    void notify();

Q_SIGNALS:
    void changed();

private:
    AppState& _state;
    SerialGate _chain;
};

} // namespace zelvon
