// The record of the approval-rule conversion: when a vault's rule covers items that are not yet gated, an owner's
// or admin's app saves them on request one by one, at a fixed pace, in the background. The record tells the
// screens how far the last conversion got and which items it left out, and remembers when an item last failed so
// that it is tried again only after a while.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "core/app_state/paced_run.h"
#include "core/records/vault_item.h"

namespace zelvon {

// An item whose conversion failed is tried again by the first refresh at least this long after the failure.
inline constexpr Microseconds kApprovalRetryAfter = std::chrono::seconds(120);

// An item the conversion did not gate, and why.
struct ApprovalConversionSkip {
    QString name{};
    QString vaultId{};
    QString reason{};
};

// How an item type stands in a vault: exempt items, items on request, and all items of the type.
struct ApprovalCoverage {
    int exempt = 0;
    int onRequest = 0;
    int all = 0;
};

// One per state, made on first read and kept across locking; reset when another user's keyring data is held.
struct ApprovalConversionState {
    // The signed-in user this record belongs to.
    std::optional<QString> userId{};
    bool running = false;
    // Items handled so far in the current or last conversion, and how many it set out to handle.
    int done = 0;
    int total = 0;
    // Items actually saved on request.
    int converted = 0;
    std::vector<ApprovalConversionSkip> skips{};
    // Item id to when converting it last failed.
    std::map<QString, TimePoint> attempts{};
    // The paced run in progress.
    std::shared_ptr<PacedRun<VaultItem>> run{};

    // The skips of one vault, in order.
    std::vector<ApprovalConversionSkip> skippedIn(const QString& vaultId) const;
    // Forgets everything of a previous user and cancels a run in progress.
    void _reset(const QString& forUser);
};

} // namespace zelvon
