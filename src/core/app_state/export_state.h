// The export status that views watch while the vault is exported.
#pragma once

#include <memory>
#include <optional>

#include <QObject>

#include "core/app_state/app_state.h"
#include "core/app_state/paced_run.h"
#include "core/export/export_file.h"

namespace zelvon {

// The export status of one state: what the progress view shows and what the lock reaches. Emits changed() when a
// run starts and ends, after every item and on abort.
class ExportState final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 1;

    explicit ExportState(AppState&) {}

    // The running export's paced run; none when no export runs.
    std::shared_ptr<PacedRun<VaultItem>> run;
    // The file being written.
    std::shared_ptr<ExportFile> file;
    // When the local password was last verified for an export; taken by the next run.
    std::optional<TimePoint> authorisedAt;
    // Raised by every abort; a run that sees it change gives up.
    int generation = 0;
    // The pause between items of the next run.
    Microseconds pace = kPacedRunPace;

    void notify() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();
};

} // namespace zelvon
