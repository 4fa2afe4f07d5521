// What the state remembers of an import that did not finish, so that the same file imported again carries on where
// it stopped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "base/bytes.h"
#include "core/app_state/app_state.h"
#include "core/import/import_plan.h"

namespace zelvon {

// How far the last import that did not finish got.
struct InterruptedImport {
    // Items the run added or updated.
    int saved = 0;
    // Items the run was given.
    int total = 0;

    friend bool operator==(const InterruptedImport&, const InterruptedImport&) = default;
};

// The state's memory of an import that did not finish: in memory only, for as long as the state. Besides the counts
// it keeps a keyed fingerprint of every planned item that was saved (with the vault it went to), so that a plan of
// the same file can leave those items out; the fingerprints reveal nothing of the items without the key, which
// never leaves memory.
class ImportMemory final : public AppStatePart {
public:
    static constexpr int kFloor = 1;

    explicit ImportMemory(AppState& state);
    ~ImportMemory() override;

    std::optional<InterruptedImport> lastImport;

    // The fingerprint of a planned item saved into a vault.
    std::string fingerprint(const VaultItem& planned, const QString& vaultId) const;
    // Marks the planned items whose fingerprint is remembered (one remembered save covers one planned item).
    void markSavedBefore(ImportPlan& plan, const QString& vaultId) const;
    // Adds the fingerprints of a run that did not finish.
    void rememberSaved(const std::vector<std::string>& fingerprints);
    // Forgets the interrupted import and its fingerprints.
    void forget();

private:
    Bytes _key;
    std::map<std::string, int> _saved;
};

} // namespace zelvon
