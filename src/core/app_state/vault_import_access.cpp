/*
 * Puts imported items into the vault: as new items, over an existing match, or as an authenticator
 * for a login. Items are read and written through ItemSave, while authenticators are created and
 * linked through the server API. A match or key that cannot be used comes back as a skip or notice
 * text, whereas a closed vault is an exception. A login must be saved before its authenticator is
 * added, because the link needs its id. finishImport refreshes the state afterwards.
 */
#include "core/app_state/vault_import_access.h"

#include <exception>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/refresh_cycle.h"
#include "crypto/encoding.h"
#include "crypto/sodium.h"
#include "crypto/totp.h"

namespace zelvon {

namespace {

Q_LOGGING_CATEGORY(importGlueLog, "zelvon.import")

constexpr std::size_t kImportServerIdBytes = 12;

// For use after a wait: the pointer is tested before _requireUnlocked is called through it.
void importRequireState(const QPointer<AppState>& self) {
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    self->_requireUnlocked();
}

} // namespace

// Ids already present are kept. With the ids "a", empty and "b", only the second connection gets a
// new one: 12 random bytes, written as 16 base64url characters. An item without connections comes
// back unchanged.
VaultItem withNewServerIds(const VaultItem& item) {
    const bool allHaveIds = std::all_of(item.connections.begin(), item.connections.end(),
                                        [](const Server& server) { return !server.id.isEmpty(); });
    if (allHaveIds)
        return item;
    std::vector<Server> connections = item.connections;
    for (Server& server : connections) {
        if (server.id.isEmpty())
            server.id = QString::fromStdString(toBase64Url(randomBytes(kImportServerIdBytes)));
    }
    return item.copyWith({.connections = std::move(connections)});
}

// Returns copies, so the caller's list stays usable when the state's items change during the
// import.
std::vector<VaultItem> VaultImportAccess::importExisting(const QString& vaultId) const {
    std::vector<VaultItem> inVault;
    for (const VaultItem& item : _state.items) {
        if (item.vaultId == vaultId)
            inVault.push_back(item);
    }
    return inVault;
}

QCoro::Task<VaultItem> VaultImportAccess::saveImportedItem(VaultItem item, QString vaultId) {
    auto saving = _itemSave.saveItem(withNewServerIds(item), vaultId);
    VaultItem saved = co_await saving;
    co_return saved;
}

QCoro::Task<ImportedItemUpdate> VaultImportAccess::updateImportedItem(QString existingId, VaultItem imported) {
    QPointer<AppState> self(&_state);
    ItemSave& items = _itemSave;
    // Points into the state's own list, so it must not be used once the reveal below has waited.
    const VaultItem* matching = _itemQueries.itemById(existingId);
    if (!matching)
        co_return ImportedItemUpdate{.skip = QString::fromLatin1(kImportMatchGoneSkip)};
    // Both rights are needed: the stored item is revealed as the base and then written back.
    if (!matching->canUpdate || !matching->canView)
        co_return ImportedItemUpdate{.skip = QString::fromLatin1(kImportMatchNotAllowedSkip)};
    // Skipped before the reveal, so the import does not ask to open an item that is under
    // approval.
    if (matching->onRequest || matching->approvalByRule)
        co_return ImportedItemUpdate{.skip = QString::fromLatin1(kImportMatchGatedSkip)};
    if (matching->type != imported.type)
        co_return ImportedItemUpdate{.skip = QString::fromLatin1(kImportMatchNotLoginSkip)};

    // The stored item with its secrets is the base, so that what the import does not carry (the saved SSH
    // connections, keys, fields this program does not know) survives the overwrite. The save reuses this lease.
    auto revealing = items.reveal(existingId);
    const VaultItem stored = co_await revealing;
    importRequireState(self);

    VaultItem next = stored;
    // These fields take the imported value even when it is empty, so blank notes clear the stored
    // ones. From the url on, an empty import value leaves the stored one alone.
    next.name = imported.name;
    next.username = imported.username;
    next.password = imported.password;
    next.notes = imported.notes;
    next.fields = imported.fields;
    next.secretFieldLabels.clear();
    if (!imported.url.isEmpty())
        next.url = imported.url;
    if (!imported.publicKey.isEmpty())
        next.publicKey = imported.publicKey;
    if (!imported.privateKey.empty())
        next.privateKey = imported.privateKey;
    if (!imported.passphrase.empty())
        next.passphrase = imported.passphrase;
    // The list is replaced as a whole and not merged: one imported connection takes the place of
    // three stored ones.
    if (!imported.connections.empty())
        next.connections = withNewServerIds(imported).connections;
    // The checks above found these access values on the list entry, and the reveal loaded the
    // secrets; next is made to say the same before it is saved.
    next.onRequest = false;
    next.approvalByRule = false;
    next.approverIds.clear();
    next.secretsLoaded = true;
    next.canUpdate = true;
    next.canView = true;

    auto saving = items.saveItem(next);
    const VaultItem saved = co_await saving;
    co_return ImportedItemUpdate{.saved = saved};
}

// Answers nothing when the authenticator was added, else the notice that says why it was not.
QCoro::Task<std::optional<QString>> VaultImportAccess::addImportedAuthenticator(VaultItem login, QString keyText) {
    QPointer<AppState> self(&_state);
    if (login.type != VaultItemType::login || login.id.isEmpty())
        co_return QString::fromLatin1(kImportOnlySavedLoginNotice);
    Authenticators& authenticators = _authenticators;
    if (authenticators.hasTotpFor(login))
        co_return QString::fromLatin1(kImportKeptAuthenticatorNotice);
    if (!_state._vaultKeys.contains(login.vaultId))
        throw ApiException(QString::fromLatin1(kNoVaultKeySentence));
    OtpauthLink key;
    // Parsed before anything is created, so an unreadable key leaves no empty item on the server.
    try {
        key = parseAuthenticatorKey(keyText);
    } catch (const CryptoError&) {
        co_return QString::fromLatin1(kImportKeyUnreadableNotice);
    }

    // Comes first because storing the key and linking it both need the new item's id.
    auto creating = _state.api->createItem(login.vaultId, VaultItemType::totp, QStringLiteral("client"));
    const EncryptedItem created = co_await creating;
    importRequireState(self);
    auto storing = authenticators._storeTotpItem(created.id, login, key, false);
    co_await storing;
    // Linking needs just the two ids, so the secret is wiped before that wait.
    key.wipeSecret();
    importRequireState(self);
    auto linking = _state.api->linkTotp(created.id, login.id);
    co_await linking;
    co_return std::nullopt;
}

bool VaultImportAccess::importCanContinue() const {
    return _state.stage == AppStage::ready && _state.keyringData.has_value() && _state.keyringUnlocked();
}

// A failed refresh is logged and not passed on, so it does not make the import itself look failed.
QCoro::Task<> VaultImportAccess::finishImport() {
    if (!importCanContinue())
        co_return;
    try {
        auto refreshing = _refreshCycle.refresh();
        co_await refreshing;
    } catch (const std::exception& failure) {
        qCDebug(importGlueLog, "The refresh after the import failed: %s", failure.what());
    }
}

// Saves one item at a time and reports 1, 2, 3 and so on. The first failed save ends the loop with
// its exception; items saved before it stay saved.
QCoro::Task<std::size_t> VaultImportAccess::importItems(std::vector<VaultItem> items,
                                                        std::function<void(std::size_t)> progress) {
    std::size_t saved = 0;
    for (const VaultItem& item : items) {
        auto saving = _itemSave.saveItem(withNewServerIds(item));
        co_await saving;
        ++saved;
        if (progress)
            progress(saved);
    }
    co_return saved;
}

} // namespace zelvon
