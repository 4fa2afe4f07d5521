// The conversion of items a vault's approval rule covers: the server marks them, but only a save on request gives
// them a new item key sealed to the approvers, and only an owner's or admin's app can make that save. The app
// works through them one every 1.5 seconds after a refresh; an item that fails is left out with a sentence and
// tried again once its last failure lies 120 seconds back. Locking stops the run at the next item.
#include "core/app_state/approval_conversion.h"
#include "core/app_state/item_queries.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QPointer>

#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organizations.h"

namespace zelvon {

namespace {

// The first three sentences are answers of _conversionBlocker, given before a run starts; the last
// one is the fallback of _conversionError for a failure that has no sentence of its own.
constexpr const char* kConversionNotCoveredSentence =
    "Authenticator codes and passkeys are not covered by rules. Gate it on its own if it needs approval.";
constexpr const char* kConversionNoVaultKeySentence = "This device does not hold the vault's key yet.";
constexpr const char* kConversionNotAllowedSentence = "This device may not open or change this item.";
constexpr const char* kConversionUnopenedSentence = "It could not be opened on this device.";

// Ends a step whose AppState went away while it was suspended; the throw keeps the code after it
// from reaching members of a destroyed state.
[[noreturn]] void conversionLocked() {
    throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

// The record as long as this run is the one it holds; a reset for another user, or a later run, detaches it. The
// conversion is the state's, so it is there while the state is.
ApprovalConversionState* conversionRecordOf(const QPointer<AppState>& self, ApprovalConversion* conversion,
                                            const PacedRunControl* run) {
    // Must stay ahead of every use of conversion, a raw pointer that is good only while self is.
    if (!self)
        return nullptr;
    // This call may itself reset the record for another user, which drops its run, so the identity
    // test below has to come after it. The run pointer is only compared, never followed.
    ApprovalConversionState& record = conversion->approvalConversion();
    return record.run.get() == run ? &record : nullptr;
}

// The item is taken by value because the coroutine is suspended while the caller's reference may
// end.
QCoro::Task<> conversionStep(QPointer<AppState> self, ApprovalConversion* conversion, const PacedRunControl* run,
                             VaultItem item) {
    if (!self)
        conversionLocked();
    auto converting = conversion->_convertForRule(item);
    const bool converted = co_await converting;
    // Looked up only after the await: by then the record may belong to another user or a later
    // run, and this result must not be counted there.
    ApprovalConversionState* record = conversionRecordOf(self, conversion, run);
    if (!record)
        co_return;
    // False means the item no longer needed converting. It then counts as handled, but neither as
    // converted nor as a skip.
    if (converted)
        ++record->converted;
    // Reached only when nothing was thrown, so an earlier failure time is forgotten even if no
    // save was needed. Failures go to the run's error callback, which writes the time instead.
    record->attempts.erase(item.id);
}

[[noreturn]] void rulesLocked() {
    throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

// What the removal of approval counts while its paced run goes on.
struct RulesRemoval {
    int changed = 0;
    // Only the first failure is kept; removeApprovalFrom rethrows it when no item at all was
    // changed.
    std::exception_ptr firstFailure;
};

// Takes approval off one item by opening it, clearing the flag and saving it again. The counters
// are shared with the caller through removal, so they stay readable after the run and even when
// the state is gone.
QCoro::Task<> rulesRemoveStep(QPointer<AppState> self, ItemSave* save, const ApprovalPolicy* policy,
                              std::shared_ptr<RulesRemoval> removal, VaultItem item) {
    if (!self)
        rulesLocked();
    auto revealing = save->reveal(item.id);
    VaultItem opened = co_await revealing;
    if (!self)
        rulesLocked();
    // The vault may have locked while the item was being opened, so this is asked again before
    // anything is saved.
    self->_requireUnlocked();
    opened.onRequest = false;
    // Under a rule that covers the item it stays out of the rule's reach; elsewhere there is nothing to be
    // exempt from.
    opened.approvalExempt = policy->ruleCovers(opened.vaultId, opened.type);
    // Copied first, because the order in which arguments are evaluated is not fixed and opened may
    // already be moved from when its vault id is read.
    const QString vaultId = opened.vaultId;
    auto saving = save->saveItem(std::move(opened), vaultId);
    co_await saving;
    // Counted after the save has come back, so a save that throws leaves the number as it was.
    ++removal->changed;
}

} // namespace

ApprovalConversion::ApprovalConversion(AppState& state, Organizations& organizations, ItemSave& itemSave,
                                       ApprovalPolicy& approvalPolicy, ItemQueries& itemQueries)
    : _state(state)
    , _organizations(organizations)
    , _itemSave(itemSave)
    , _approvalPolicy(approvalPolicy)
    , _itemQueries(itemQueries) {}

// ---- The record ----

std::vector<ApprovalConversionSkip> ApprovalConversionState::skippedIn(const QString& vaultId) const {
    std::vector<ApprovalConversionSkip> out;
    std::copy_if(skips.begin(), skips.end(), std::back_inserter(out),
                 [&](const ApprovalConversionSkip& skip) { return skip.vaultId == vaultId; });
    return out;
}

// Clears the record in place instead of replacing it, so references handed out by
// approvalConversion() stay good. The run is taken out of the record before it is cancelled: a
// late callback of it then fails the test in conversionRecordOf and cannot write into the new
// user's numbers.
void ApprovalConversionState::_reset(const QString& forUser) {
    userId = forUser;
    running = false;
    done = 0;
    total = 0;
    converted = 0;
    skips.clear();
    attempts.clear();
    if (const std::shared_ptr<PacedRun<VaultItem>> stopping = std::exchange(run, nullptr))
        stopping->cancel();
}

ApprovalConversionState& ApprovalConversion::approvalConversion() {
    if (!_conversion)
        _conversion = std::make_unique<ApprovalConversionState>();
    // A fresh record has no user id, so the first call with keyring data also passes through
    // _reset, which stamps the id. Without keyring data the record stays as it is.
    if (_state.keyringData && _conversion->userId != _state.keyringData->user.id)
        _conversion->_reset(_state.keyringData->user.id);
    return *_conversion;
}

// The order matters: keyringData is tested before its account is read. Both paced runs ask this as
// their condition to go on, and the methods here ask it again after an await.
bool ApprovalConversion::_approvalLocked() const {
    return _state.stage != AppStage::ready || !_state.keyringData || !_state.keyringData->account ||
           !_state.keyringUnlocked();
}

void ApprovalConversion::_notifyApproval() {
    _state.notify();
}

// ---- Candidates ----

std::vector<VaultItem>
ApprovalConversion::_conversionCandidates(const std::optional<std::set<QString>>& vaultIds) const {
    // Items are copied, so a run can keep its work while a refresh replaces the state's list.
    std::vector<VaultItem> candidates;
    for (const VaultItem& item : _state.items) {
        // Wanted are items the server marks as covered, that are not gated yet, and in vaults
        // where this user is owner or admin by the organization's trust.
        if (!item.approvalByRule || item.onRequest || !_approvalPolicy.mayChangeApproval(item.vaultId))
            continue;
        // No set at all means every vault, while an empty set matches none and gives no
        // candidates.
        if (vaultIds && !vaultIds->contains(item.vaultId))
            continue;
        candidates.push_back(item);
    }
    return candidates;
}

// The first reason that fits is the one shown: an authenticator code in a vault whose key is
// missing gets the sentence about coverage, not the one about the key.
std::optional<QString> ApprovalConversion::_conversionBlocker(const VaultItem& item) const {
    if (item.type == VaultItemType::totp || item.type == VaultItemType::passkey)
        return QString::fromUtf8(kConversionNotCoveredSentence);
    if (!_state._vaultKeys.contains(item.vaultId))
        return QString::fromUtf8(kConversionNoVaultKeySentence);
    if (!item.canView || !item.canUpdate)
        return QString::fromUtf8(kConversionNotAllowedSentence);
    return std::nullopt;
}

QString ApprovalConversion::_conversionError(const std::exception_ptr& error) {
    try {
        // Rethrown to sort it by type, so error must not be null. ApprovalRequired derives from
        // ApiException and has to be caught before it, or its handler would never be reached.
        std::rethrow_exception(error);
    } catch (const ApprovalRequired& refusal) {
        // Each kind carries its own sentence.
        return refusal.message();
    } catch (const ApiException& refusal) {
        return refusal.message();
    } catch (...) {
        // Other exceptions have no sentence meant for a screen, so their own text is not passed
        // on.
        return QString::fromUtf8(kConversionUnopenedSentence);
    }
}

// ---- Converting ----

QCoro::Task<bool> ApprovalConversion::_convertForRule(VaultItem item) {
    // Checks the item twice, before and after opening it, since opening suspends and the list can
    // change meanwhile. Answers false without saving when the item is gone, already gated or no
    // longer covered.
    QPointer<AppState> self(&_state);
    ItemSave& save = _itemSave;
    const VaultItem* current = _itemQueries.itemById(item.id);
    if (!current || !current->approvalByRule || current->onRequest)
        co_return false;
    // The id is kept by value because the pointer into the item list must not be used after the
    // await.
    const QString itemId = current->id;

    auto revealing = save.reveal(itemId);
    VaultItem opened = co_await revealing;
    if (!self)
        conversionLocked();
    _state._requireUnlocked();

    // This time the rule itself is asked, not the item's mark. If the rule stopped covering notes
    // while a note was being opened, the note is left ungated.
    const VaultItem* again = _itemQueries.itemById(itemId);
    if (!again || again->onRequest || !_approvalPolicy.ruleCovers(again->vaultId, again->type))
        co_return false;
    // Both flags are needed: ApprovalPolicy::_approvalPolicy turns onRequest off again for an item
    // that is still exempt under a covering rule.
    opened.onRequest = true;
    opened.approvalExempt = false;
    const QString vaultId = opened.vaultId;
    auto saving = save.saveItem(std::move(opened), vaultId);
    co_await saving;
    co_return true;
}

QCoro::Task<ApprovalConversionState>
ApprovalConversion::runApprovalConversion(std::optional<std::set<QString>> vaultIds) {
    QPointer<AppState> self(&_state);
    ApprovalConversionState& record = approvalConversion();
    // A copy: QCoro moves from a returned lvalue, which would empty the record itself.
    if (record.running) {
        ApprovalConversionState answer = record;
        co_return answer;
    }

    // Candidates are split before the run: with five of them, two blocked, total becomes 3 and two
    // skips are listed from the start.
    std::vector<VaultItem> work;
    std::vector<ApprovalConversionSkip> blocked;
    for (const VaultItem& candidate : _conversionCandidates(vaultIds)) {
        if (const std::optional<QString> blocker = _conversionBlocker(candidate))
            blocked.push_back({candidate.name, candidate.vaultId, *blocker});
        else
            work.push_back(candidate);
    }

    record.running = !work.empty();
    record.done = 0;
    record.total = static_cast<int>(work.size());
    record.converted = 0;
    // Only skips of the vaults in this run are dropped. A run for vault A leaves the skips of
    // vault B standing; a run for all vaults starts from an empty list.
    std::erase_if(record.skips,
                  [&](const ApprovalConversionSkip& skip) { return !vaultIds || vaultIds->contains(skip.vaultId); });
    record.skips.insert(record.skips.end(), blocked.begin(), blocked.end());
    // With only blocked items there is no run, but the screens still have to hear of the new
    // skips.
    if (work.empty()) {
        _notifyApproval();
        ApprovalConversionState answer = record;
        co_return answer;
    }

    // Held here as well as in the record, so that a reset dropping it from the record cannot end it under the
    // steps still running.
    auto run =
        std::make_shared<PacedRun<VaultItem>>([self, this] { return self && !_approvalLocked(); }, _state.clock());
    // Serves as the run's identity in the callbacks. Capturing the shared pointer in onProgress,
    // which the run itself holds, would be a cycle that keeps the run alive for good.
    const PacedRunControl* control = run.get();
    record.run = run;
    run->onProgress = [self, this, control] {
        if (ApprovalConversionState* current = conversionRecordOf(self, this, control)) {
            current->done = control->done();
            _notifyApproval();
        }
    };
    _notifyApproval();

    // An exception is held back until the record is tidied. Leaving early would keep running at
    // true, and each later call would just answer the record.
    std::exception_ptr escaped;
    try {
        auto running = run->run(
            std::move(work),
            [self, this, control](const VaultItem& item) { return conversionStep(self, this, control, item); },
            [self, this, control](const VaultItem& item, std::exception_ptr failure) {
                // A failure from a run the record no longer holds is dropped, so it cannot show up
                // under another user.
                ApprovalConversionState* current = conversionRecordOf(self, this, control);
                if (!current)
                    return;
                // The time _maintainApprovalRules measures the retry delay from.
                current->attempts[item.id] = self->clock().now();
                current->skips.push_back({item.name, item.vaultId, _conversionError(failure)});
            });
        co_await running;
    } catch (...) {
        escaped = std::current_exception();
    }
    // The state owns this object, so with it gone no member may be touched; the caller gets an
    // empty record.
    if (!self)
        co_return ApprovalConversionState{};
    ApprovalConversionState& after = approvalConversion();
    // Only the run still held may clear these; after a reset the record may already hold a newer
    // run. The local run pointer keeps the address from being reused before this comparison.
    if (after.run.get() == control) {
        after.running = false;
        after.run.reset();
    }
    _notifyApproval();
    if (escaped)
        std::rethrow_exception(escaped);
    ApprovalConversionState answer = after;
    co_return answer;
}

// Decides whether a conversion is worth starting. It returns at once while one is running or the
// vault is locked, without waiting for the running one.
QCoro::Task<> ApprovalConversion::_maintainApprovalRules() {
    QPointer<AppState> self(&_state);
    const ApprovalConversionState& record = approvalConversion();
    if (record.running || _approvalLocked())
        co_return;
    const TimePoint now = _state.clock().now();
    // Items this device cannot convert do not make a run due: the run would only skip them again, and would try a
    // failed item again before its time.
    const std::vector<VaultItem> candidates = _conversionCandidates(std::nullopt);
    // One due item is enough. With a failure at second 100, the item is not due at 219 (119
    // seconds) but is at 220, as exactly 120 counts.
    const bool due = std::any_of(candidates.begin(), candidates.end(), [&](const VaultItem& item) {
        if (_conversionBlocker(item))
            return false;
        const auto failed = record.attempts.find(item.id);
        return failed == record.attempts.end() || now - failed->second >= kApprovalRetryAfter;
    });
    if (!due)
        co_return;
    try {
        auto converting = runApprovalConversion();
        co_await converting;
    } catch (...) {
        // The record holds what went wrong with each item; nothing else is reported after a refresh.
    }
}

// ---- Changing a rule ----

QCoro::Task<> ApprovalConversion::setApprovalRules(Organization organization, Group group, QString password,
                                                   std::int64_t minimum, ApprovalRules rules) {
    // The cheap local checks come first, then the password, then the server, so a refused rule
    // costs no request. Arguments are held by value because they are needed after several awaits.
    QPointer<AppState> self(&_state);
    if (!_organizations.canManage(organization))
        throw ApiException(QStringLiteral("Only owners and admins of ") + organization.name +
                           QStringLiteral(" can change approval rules."));
    const ApprovalPolicy& policy = _approvalPolicy;
    if (!policy.approvalMinimumAllowed(organization, minimum)) {
        // The counts go to approvalErrorMessage for the sentence and also travel in the failure
        // for the caller.
        const Json details{{"managers", policy.approvalManagerCount(organization)},
                           {"maximum", policy.approvalMaximum(organization)}};
        throw ApiException(approvalErrorMessage("not_enough_approvers", details).value_or(QString()),
                           ApiFailure{.code = "not_enough_approvers", .details = details});
    }

    auto verifying = _state.keyring().verifyPassword(std::move(password));
    co_await verifying;
    if (!self)
        rulesLocked();
    _state._requireUnlocked();

    auto updating = _state.api->updateGroupApproval(organization.id, group.id, minimum, rules);
    const Group answered = co_await updating;
    // The server has already stored the rule here, so a lock is no failure: the method ends
    // quietly and leaves the local copies alone. Before the request, a lock throws.
    if (!self || _approvalLocked())
        co_return;

    // An answer without a vault id falls back to that of the group passed in.
    const QString vaultId = answered.vaultId.isEmpty() ? group.vaultId : answered.vaultId;
    for (Organization& listed : _state.organizations) {
        if (listed.id != organization.id)
            continue;
        Organization copy = listed;
        for (Group& held : copy.groups) {
            if (held.id == answered.id)
                held = answered;
        }
        listed = std::move(copy);
        break;
    }
    // The vault needs the new rule as well as the group, because ApprovalPolicy::approvalRulesOf
    // reads the vault first and would otherwise go on answering the old one.
    for (Vault& vault : _state.vaults) {
        if (vault.id != vaultId)
            continue;
        vault.approvalRules = answered.approvalRules;
        vault.minApprovals = answered.minApprovals;
        vault.unappliedCount = answered.unappliedCount;
    }

    // Runs after both copies hold the answer, so it works on the new rule.
    _approvalPolicy._settleApprovalFlags();
    // A new rule makes every candidate due again at once.
    approvalConversion().attempts.clear();
    _notifyApproval();
    // Handed to the slots by reference and living in this coroutine, so they have to use it during
    // the emit. The method completes only after what finish() returns has been awaited.
    FollowUps followUps;
    Q_EMIT changedOnServer(false, followUps);
    auto refreshed = followUps.finish();
    co_await refreshed;
}

// ---- Taking approval off ----

QCoro::Task<int> ApprovalConversion::removeApprovalFrom(std::vector<QString> itemIds, QString password) {
    QPointer<AppState> self(&_state);
    auto verifying = _state.keyring().verifyPassword(std::move(password));
    co_await verifying;
    if (!self)
        rulesLocked();
    _state._requireUnlocked();
    // Called for its effect alone: it ties the record to the current user.
    approvalConversion();

    std::vector<VaultItem> kept;
    // Ids that are unknown, not on request or in a vault this user may not change are left out
    // without an error, and do not count in the total.
    for (const QString& id : itemIds) {
        const auto found = std::find_if(_state.items.begin(), _state.items.end(),
                                        [&](const VaultItem& item) { return item.id == id; });
        if (found != _state.items.end() && found->onRequest && _approvalPolicy.mayChangeApproval(found->vaultId))
            kept.push_back(*found);
    }

    // Read before kept is moved into the run, for the message below.
    const int keptCount = static_cast<int>(kept.size());
    auto removal = std::make_shared<RulesRemoval>();
    // This run is not put in the conversion's record, so it does not alter the progress shown
    // there.
    auto run =
        std::make_shared<PacedRun<VaultItem>>([self, this] { return self && !_approvalLocked(); }, _state.clock());
    ItemSave* save = &_itemSave;
    const ApprovalPolicy* policy = &_approvalPolicy;
    auto running = run->run(
        std::move(kept),
        [self, save, policy, removal](const VaultItem& item) {
            return rulesRemoveStep(self, save, policy, removal, item);
        },
        [removal](const VaultItem&, std::exception_ptr failure) {
            if (!removal->firstFailure)
                removal->firstFailure = std::move(failure);
        });
    co_await running;
    // A lock stops the run early, and what was saved stays saved. With 2 of 5 items done the
    // message says "2 of 5 were changed". It reads only locals, as the state may be gone.
    if (!self || _approvalLocked())
        throw ApiException(QStringLiteral("The vault locked before this finished. ") +
                           QString::number(removal->changed) + QStringLiteral(" of ") + QString::number(keptCount) +
                           QStringLiteral(" were changed; unlock and try again for the rest."));
    // A partial success is answered as a count: one item changed and two failed gives 1. The
    // failure is thrown only when nothing changed.
    if (removal->firstFailure && removal->changed == 0)
        std::rethrow_exception(removal->firstFailure);
    co_return removal->changed;
}

} // namespace zelvon
