// The demo server's state operations, vaults, items, sync, trash, release and group approval settings.
#include "core/demo/mock_zelvon_api.h"

#include <utility>

namespace zelvon {

// The clock goes only to the engine. `_pause()` reads it back through `_core.clock()`, so the
// latency is slept on the same clock the engine holds.
MockZelvonApi::MockZelvonApi(Clock& clock, Microseconds latency)
    : _core(clock)
    , _latency(latency) {}

// Written straight into the engine state without a pause, so a test need not advance the clock for
// it to take effect.
void MockZelvonApi::setAutomaticApprovalDelay(std::optional<Microseconds> delay) {
    _core.state().automaticApprovalDelay = delay;
}

// Forwards at once and passes no organization id; the checked route is `updateGroupApproval`.
void MockZelvonApi::debugSetApprovalRules(const QString& groupId) {
    _core.debugSetApprovalRules(groupId);
}

// The demo checks no token and no signature.
void MockZelvonApi::setToken(std::optional<QString>) {}

// The signer arrives by value and is dropped when the call returns, so nothing here keeps it.
void MockZelvonApi::setDevice(std::optional<DeviceSigner>) {}

SyncNotices MockZelvonApi::syncNotices() const {
    return _core.syncNotices();
}

// Overwrites the counter without comparing it with the old one, so a lower value is accepted too.
void MockZelvonApi::setRevocationsAfter(std::int64_t counter) {
    _core.state().revocationsAfter = counter;
}

// ---- Vaults and items ----

QCoro::Task<std::vector<Vault>> MockZelvonApi::vaults() {
    // The engine is read after the pause, so the answer shows the state at completion, not at the
    // moment of the call.
    co_await _pause();
    co_return _core.vaults();
}

// Arguments are taken by value because the coroutine may suspend in `_pause()`; a reference to a
// caller's temporary could dangle by the time the engine runs.
QCoro::Task<EncryptedItem> MockZelvonApi::createItem(QString vaultId, VaultItemType type,
                                                     std::optional<QString> totpMode) {
    co_await _pause();
    co_return _core.createItem(vaultId, type, totpMode);
}

// The options are unpacked into separate engine arguments, so a new option has no effect until it
// is passed on here.
QCoro::Task<EncryptedItem> MockZelvonApi::updateItem(QString itemId, QString encryptedMetadata,
                                                     QString encryptedPayload, std::int64_t itemKeyVersion,
                                                     QString wrappedItemKey, ItemUpdateOptions options) {
    co_await _pause();
    // The secret-changed flag only selects the rotation form on a real server.
    co_return _core.updateItem(itemId, encryptedMetadata, encryptedPayload, itemKeyVersion, wrappedItemKey,
                               options.onRequest, options.approverKeys, options.targets, options.approvalExempt);
}

QCoro::Task<EncryptedItem> MockZelvonApi::updateItemMetadata(QString itemId, QString encryptedMetadata) {
    co_await _pause();
    co_return _core.updateItemMetadata(itemId, encryptedMetadata);
}

QCoro::Task<EncryptedItem> MockZelvonApi::moveItem(QString itemId, QString encryptedMetadata,
                                                   std::int64_t itemKeyVersion, std::vector<ItemTarget> targets,
                                                   QString vaultId, QString wrappedItemKey,
                                                   std::optional<QString> encryptedPayload) {
    co_await _pause();
    co_return _core.moveItem(itemId, encryptedMetadata, itemKeyVersion, targets, vaultId, wrappedItemKey,
                             encryptedPayload);
}

// There is no value to return, but an exception from the engine still reaches whoever awaits the
// task.
QCoro::Task<> MockZelvonApi::deleteItem(QString itemId) {
    co_await _pause();
    _core.deleteItem(itemId);
}

QCoro::Task<EncryptedItem> MockZelvonApi::restoreItem(QString itemId) {
    co_await _pause();
    co_return _core.restoreItem(itemId);
}

QCoro::Task<> MockZelvonApi::putVaultKeys(QString vaultId, std::int64_t keyVersion, std::vector<MemberKey> grants,
                                          std::optional<QString> recoveryWrappedKey) {
    co_await _pause();
    _core.putVaultKeys(vaultId, keyVersion, grants, recoveryWrappedKey);
}

QCoro::Task<std::vector<EncryptedItem>> MockZelvonApi::items() {
    co_await _pause();
    co_return _core.items();
}

QCoro::Task<std::vector<DeletedItem>> MockZelvonApi::deletedItems() {
    co_await _pause();
    co_return _core.deletedItems();
}

QCoro::Task<ItemRelease> MockZelvonApi::releaseItem(QString itemId) {
    co_await _pause();
    co_return _core.releaseItem(itemId);
}

// The demo keeps no release log.
QCoro::Task<std::vector<ReleaseEntry>> MockZelvonApi::releaseLog(std::optional<QString>) {
    // No pause here: this completes even when a manual clock is never moved.
    co_return std::vector<ReleaseEntry>{};
}

// The engine takes the rules before the minimum, the reverse of the order here.
QCoro::Task<Group> MockZelvonApi::updateGroupApproval(QString organizationId, QString groupId,
                                                      std::int64_t minimumApprovals, ApprovalRules rules) {
    co_await _pause();
    co_return _core.setApprovalRules(organizationId, groupId, rules, minimumApprovals);
}

} // namespace zelvon
