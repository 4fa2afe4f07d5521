// The approval-rule conversion: when a vault's rule covers items that are not yet gated, an owner's or admin's app
// saves them on request one by one, at a fixed pace, in the background. Its record tells the screens how far the
// last conversion got and which items it left out, and remembers when an item last failed so that it is tried
// again only after a while. Changing a vault's rule, which makes the conversion due, and taking approval off items
// are here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/follow_ups.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organizations.h"
#include "core/app_state/paced_run.h"
#include "core/records/approval_rules.h"
#include "core/records/server_records.h"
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

class ApprovalConversion final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 5;

    ApprovalConversion(AppState& state, Organizations& organizations, ItemSave& itemSave,
                       ApprovalPolicy& approvalPolicy, ItemQueries& itemQueries);

    // ---- Rules ----

    // Stores a vault's rule and minimum for the organization's group, after checking that the user manages the
    // organization, that the minimum is allowed and the local password; then refreshes.
    QCoro::Task<> setApprovalRules(Organization organization, Group group, QString password, std::int64_t minimum,
                                   ApprovalRules rules);
    // Takes approval off the items the user may change; answers how many changed.
    QCoro::Task<int> removeApprovalFrom(std::vector<QString> itemIds, QString password);

    // ---- Conversion ----

    // After a refresh: converts the candidates when at least one is due.
    QCoro::Task<> _maintainApprovalRules();
    // Gates the candidates of the vaults (all vaults when none are given) one by one at the paced run's pace.
    // While a conversion runs, answers the record as it stands.
    QCoro::Task<ApprovalConversionState> runApprovalConversion(std::optional<std::set<QString>> vaultIds = {});
    std::vector<VaultItem> _conversionCandidates(const std::optional<std::set<QString>>& vaultIds) const;
    // Why this device cannot convert the item, or nothing.
    std::optional<QString> _conversionBlocker(const VaultItem& item) const;
    // The sentence a failed conversion is skipped with.
    static QString _conversionError(const std::exception_ptr& error);
    // Saves the item on request when its vault's rule still gates it; true when it did.
    QCoro::Task<bool> _convertForRule(VaultItem item);

    // The record, made on first read and reset when the keyring names another user.
    ApprovalConversionState& approvalConversion();
    // Not ready, no account keys, or the keyring locked.
    bool _approvalLocked() const;
    void _notifyApproval();

Q_SIGNALS:
    // What this part changed on the server changes what the vault shows (full: the organizations' details too).
    // The refresh answers it.
    void changedOnServer(bool full, FollowUps& followUps);

private:
    AppState& _state;
    Organizations& _organizations;
    ItemSave& _itemSave;
    ApprovalPolicy& _approvalPolicy;
    ItemQueries& _itemQueries;
    std::unique_ptr<ApprovalConversionState> _conversion;
};

} // namespace zelvon
