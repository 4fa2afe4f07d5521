/*
 * Edits the server entries held inside vault items and keeps host key pins, command histories and
 * the list of terminal sessions. Entry changes pass through _saveConnections, which encrypts the
 * item's metadata, sends it and puts the server's answer into the local copies. Pins are saved
 * with the keyring data, histories as side data, while sessions live in memory. Coroutines that
 * use the state after a wait hold a QPointer to it, because the vault can be locked or the state
 * destroyed in between.
 */
#include "core/app_state/server_connections.h"

#include <algorithm>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_lease.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/seen_markers.h"
#include "core/app_state/side_data.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"
#include "crypto/sodium.h"

Q_LOGGING_CATEGORY(serverConnectionsLog, "zelvon.servers")

namespace zelvon {

namespace {

bool serverEntryHolds(const VaultItem& item, const QString& serverId) {
    return std::any_of(item.connections.begin(), item.connections.end(),
                       [&](const Server& entry) { return entry.id == serverId; });
}

std::vector<Server> serverEntriesWithout(const VaultItem& item, const QString& serverId) {
    std::vector<Server> entries;
    for (const Server& entry : item.connections)
        if (entry.id != serverId)
            entries.push_back(entry);
    return entries;
}

// Called after waits, so that no later step runs on a vault that closed meanwhile. The pointer is
// tested first because _requireUnlocked is called on the state itself.
void serverStateRequireOpen(const QPointer<AppState>& self) {
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    self->_requireUnlocked();
}

// Both arguments are taken by value, so the coroutine owns them for the whole write even if the
// state goes away or its keyring data changes.
QCoro::Task<> serverSaveKeyring(std::shared_ptr<Keyring> keyring, KeyringData data) {
    auto save = keyring->save(std::move(data));
    co_await save;
}

} // namespace

ServerConnections::ServerConnections(AppState& state, ApprovalPolicy& approvalPolicy, ItemQueries& itemQueries,
                                     SeenMarkers& seenMarkers)
    : _state(state)
    , _approvalPolicy(approvalPolicy)
    , _itemQueries(itemQueries)
    , _seenMarkers(seenMarkers) {}

// ---- Servers ----

std::vector<Server> ServerConnections::servers() const {
    std::vector<Server> out;
    for (const VaultItem& item : _state.items)
        for (const Server& entry : item.connections)
            out.push_back(entry);
    return out;
}

std::optional<Server> ServerConnections::serverById(const QString& serverId) const {
    // Should two items hold the same id, the first in list order answers.
    for (const VaultItem& item : _state.items)
        for (const Server& entry : item.connections)
            if (entry.id == serverId)
                return entry;
    return std::nullopt;
}

bool ServerConnections::canUseCertificates(const VaultItem& item) const {
    if (_state.isDemo() || item.type != VaultItemType::sshKey)
        return false;
    return _itemQueries._mayShare(item.vaultId);
}

QCoro::Task<Server> ServerConnections::saveServer(Server server) {
    QPointer<AppState> self(&_state);
    // A server that names no key item and one whose item is not found both leave this null and are
    // refused with the same sentence.
    const VaultItem* found = server.keyItemId ? _itemQueries.itemById(*server.keyItemId) : nullptr;
    if (!found || (found->type != VaultItemType::sshKey && found->type != VaultItemType::login))
        throw ApiException(QString::fromLatin1(kPickServerKeySentence));
    // Copied, since the pointer from the lookup need not stay valid over the waits below, during
    // which listed items are replaced.
    const VaultItem keyItem = *found;
    // Twelve random bytes become sixteen base64url characters, with no padding.
    if (server.id.isEmpty())
        server.id = QString::fromStdString(toBase64Url(randomBytes(12)));
    const QString serverId = server.id;
    if (server.useCertificate) {
        if (!canUseCertificates(keyItem))
            throw ApiException(QString::fromLatin1(kCertificatesNeedSharedKeySentence));
        // The certificate binding is set per item, so one item can serve one certificate server.
        // The entry's own id is skipped so that it can be saved again: if A uses certificates in
        // this item, saving A passes, while saving B with certificates is refused.
        for (const Server& entry : keyItem.connections)
            if (entry.id != serverId && entry.useCertificate)
                throw ApiException(QString::fromLatin1(kCertificateAlreadyUsedSentence));
    }

    // Checked before anything moves: an entry taken out of its old item must be able to land in the new one.
    if (!_state._vaultKeys.contains(keyItem.vaultId) || !keyItem.canUpdate)
        throw ApiException(QString::fromLatin1(kCannotChangeServersSentence));

    // The entry moves out of every other item that holds its id first.
    const std::vector<VaultItem> snapshot = _state.items.toVector();
    // The loop walks a copy of the list, because _saveConnections writes to the listed items and
    // the list can change during each wait.
    for (const VaultItem& other : snapshot) {
        if (other.id == keyItem.id || !serverEntryHolds(other, serverId))
            continue;
        auto moving = _saveConnections(other, serverEntriesWithout(other, serverId));
        co_await moving;
        serverStateRequireOpen(self);
    }

    // Looked up again after the moves, so that the entries are built on the item as it is now. The
    // earlier copy serves only when the item is no longer listed.
    const VaultItem* current = _itemQueries.itemById(keyItem.id);
    const VaultItem holder = current ? *current : keyItem;
    bool previousUsedCertificate = false;
    std::vector<Server> entries = holder.connections;
    Server stored = server;
    stored.keyItemId = holder.id;
    // The entry is sealed into the item without a fingerprint; the trusted pin is kept apart, in
    // the keyring's knownHosts under the server id.
    stored.hostKeyFingerprint.reset();
    bool replaced = false;
    // An entry with this id is overwritten where it stands, which keeps the order of the item's
    // servers, and a new one goes to the end. The old certificate flag must be read before the
    // overwrite, as it decides below whether a binding is cleared.
    for (Server& entry : entries) {
        if (entry.id != serverId)
            continue;
        previousUsedCertificate = entry.useCertificate;
        entry = stored;
        replaced = true;
    }
    if (!replaced)
        entries.push_back(stored);
    auto saving = _saveConnections(holder, std::move(entries));
    co_await saving;
    serverStateRequireOpen(self);

    // The binding is changed only after the metadata was saved. The call with host, port and user
    // name sets it, and the call with the item id alone clears it. When neither the new entry nor
    // the one it replaced in this item uses a certificate, no request is sent.
    if (stored.useCertificate) {
        auto binding = _state.api->setSshCertificateConnection(holder.id, stored.host, stored.port, stored.username);
        co_await binding;
    } else if (previousUsedCertificate) {
        auto clearing = _state.api->setSshCertificateConnection(holder.id);
        co_await clearing;
    }
    serverStateRequireOpen(self);
    // The entry can have left the list during the last wait; then the value that was sent is
    // answered instead.
    const std::optional<Server> answer = serverById(serverId);
    co_return answer.value_or(stored);
}

// The metadata is rebuilt whole from the item passed in, so callers must hand over a current copy:
// a field changed since that copy was taken would be written back with its older value.
QCoro::Task<> ServerConnections::_saveConnections(VaultItem item, std::vector<Server> entries) {
    QPointer<AppState> self(&_state);
    const auto keyed = _state._vaultKeys.find(item.vaultId);
    if (keyed == _state._vaultKeys.end() || !item.canUpdate || !_state.api)
        throw ApiException(QString::fromLatin1(kCannotChangeServersSentence));
    const SymmetricKey vaultKey = keyed->second;
    const VaultItem changed = item.copyWith({.connections = std::move(entries)});
    const Json metadata = changed.metadata();
    const QString envelope = QString::fromStdString(encryptItemMetadata(metadata, vaultKey, item.id.toStdString()));
    auto sending = _state.api->updateItemMetadata(item.id, envelope);
    const EncryptedItem answer = co_await sending;
    serverStateRequireOpen(self);

    // Local copies change only once the server has answered, so a failed request leaves them as
    // they were.
    _state._encrypted[answer.id] = answer;
    // The answer is joined with the plain metadata that was just sent, so nothing has to be
    // decrypted again.
    const VaultItem updated = VaultItem::fromMetadata(answer, metadata);
    for (VaultItem& listed : _state.items)
        if (listed.id == answer.id)
            listed = updated;
    // An open lease holds its own copy of the item. Only the connections are replaced there, and
    // the rest of that copy stays untouched.
    if (const auto lease = _state._leases.find(answer.id); lease != _state._leases.end() && lease->second)
        lease->second->item.connections = updated.connections;
    // Noted from the answer, which carries the new update time, so that the next refresh compares
    // against this write and not the state before it.
    _seenMarkers._noteSeen(answer);
    _state.notify();
}

QCoro::Task<> ServerConnections::deleteServer(QString serverId) {
    QPointer<AppState> self(&_state);
    const std::vector<VaultItem> snapshot = _state.items.toVector();
    for (const VaultItem& item : snapshot) {
        const bool usedCertificate = std::any_of(item.connections.begin(), item.connections.end(),
                                                 [&](const Server& s) { return s.id == serverId && s.useCertificate; });
        // The binding is cleared before the entry is removed. If this request fails, the entry is
        // still in the item and the deletion can be repeated.
        if (usedCertificate && _state.api) {
            auto clearing = _state.api->setSshCertificateConnection(item.id);
            co_await clearing;
            serverStateRequireOpen(self);
        }
        if (!serverEntryHolds(item, serverId))
            continue;
        const VaultItem* current = _itemQueries.itemById(item.id);
        const VaultItem holder = current ? *current : item;
        auto saving = _saveConnections(holder, serverEntriesWithout(holder, serverId));
        co_await saving;
        serverStateRequireOpen(self);
    }
    // The pin goes last: a failure further up leaves the host key pinned for the entries that are
    // still there. This also runs when no item held the id.
    auto forgetting = forgetHost(serverId);
    co_await forgetting;
}

// ---- Host keys ----

std::optional<QString> ServerConnections::knownHost(const QString& serverId) const {
    if (!_state.keyringData)
        return std::nullopt;
    const auto found = _state.keyringData->knownHosts.find(serverId);
    if (found == _state.keyringData->knownHosts.end())
        return std::nullopt;
    return found->second;
}

QCoro::Task<> ServerConnections::forgetHost(QString serverId) {
    // The erase happens inside the condition. When it removed nothing, there is nothing to save
    // and nobody is notified.
    if (!_state.keyringData || _state.keyringData->knownHosts.erase(serverId) == 0)
        co_return;
    QPointer<AppState> self(&_state);
    auto save = serverSaveKeyring(_state.keyringRef(), *_state.keyringData);
    co_await save;
    if (self)
        self->notify();
}

QCoro::Task<> ServerConnections::trustHost(QString serverId, QString pinLine) {
    if (!_state.keyringData)
        co_return;
    // Replaces an earlier pin for this id in memory at once, so knownHost answers with the new
    // line while the save is still running.
    _state.keyringData->knownHosts[serverId] = pinLine;
    QPointer<AppState> self(&_state);
    auto save = serverSaveKeyring(_state.keyringRef(), *_state.keyringData);
    co_await save;
    if (self)
        self->notify();
}

// ---- Certificates ----

QCoro::Task<SshCertificate> ServerConnections::requestCertificate(QString itemId, QString publicKeyLine) {
    QPointer<AppState> self(&_state);
    if (!_state.api)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    // Carries the approval refusal out of the handler, so that it is thrown after the handling of
    // the original failure has ended.
    std::exception_ptr refusal;
    SshCertificate certificate;
    try {
        auto asking = _state.api->sshCertificate(itemId, publicKeyLine);
        certificate = co_await asking;
    } catch (const ApiException& failure) {
        // The code is compared as an optional, so a failure without one is passed on unchanged. So
        // is one that arrives after the state is gone, as the policy must not be used then.
        if (failure.code() != std::optional<std::string>(kApprovalRequiredCode) || !self)
            throw;
        refusal = _approvalPolicy._approvalRefusal(failure);
    }
    if (refusal)
        std::rethrow_exception(refusal);
    co_return certificate;
}

// ---- Command histories ----

std::vector<QString> ServerConnections::storedHistory(const QString& serverId) const {
    const auto found = _histories.find(serverId);
    return found == _histories.end() ? std::vector<QString>() : found->second;
}

void ServerConnections::storeHistory(const QString& serverId, std::vector<QString> commands) {
    // Stored before the save starts: a QCoro task runs at once up to its first wait, so
    // _saveHistories already includes these commands.
    _histories[serverId] = std::move(commands);
    // Nobody waits for the save; it swallows its own failures.
    _saveHistories();
}

QCoro::Task<> ServerConnections::_saveHistories() {
    // With the keyring closed the histories stay in memory only, and this counts as a normal end.
    if (!_state.keyringData || !_state.keyringUnlocked())
        co_return;
    // All servers go into one object that maps each id to an array of its commands, the shape
    // _loadHistories checks for.
    Json all = Json::object();
    for (const auto& [serverId, commands] : _histories) {
        Json list = Json::array();
        for (const QString& command : commands)
            list.push_back(command.toStdString());
        all[serverId.toStdString()] = std::move(list);
    }
    try {
        std::shared_ptr<Keyring> ring = _state.keyringRef();
        auto writing = ring->writeSideData(kHistorySideData, _state.keyringData->user.id, all.dump());
        co_await writing;
    } catch (const std::exception& failure) {
        qCDebug(serverConnectionsLog, "The command histories could not be saved: %s", failure.what());
    }
}

QCoro::Task<> ServerConnections::_loadHistories() {
    // Emptied before the read, so that a missing or malformed record leaves no histories from an
    // earlier unlock behind.
    _forgetHistories();
    if (SettingsStore* prefs = _state.prefs()) {
        const QString olderPrefix = QStringLiteral("terminal_history.");
        for (const QString& key : prefs->keys()) {
            if (key.startsWith(olderPrefix))
                prefs->remove(key);
        }
    }
    QPointer<AppState> self(&_state);
    auto read = readSideDataObject(_state, kHistorySideData, serverConnectionsLog, "command histories");
    const std::optional<Json> value = co_await read;
    if (!value)
        co_return;
    std::map<QString, std::vector<QString>> histories;
    // Filled into a local map first, so that the record is taken whole or not at all. With {"a":
    // ["ls"], "b": 5} the number ends the load and a's list is dropped too.
    for (const auto& [serverId, commands] : value->items()) {
        if (!commands.is_array())
            co_return;
        std::vector<QString> list;
        for (const Json& command : commands) {
            if (!command.is_string())
                co_return;
            list.push_back(QString::fromStdString(command.get<std::string>()));
        }
        histories.emplace(QString::fromStdString(serverId), std::move(list));
    }
    // Up to here only local values were touched since the read, so this is the one place that
    // needs the state to be still there.
    if (self)
        _setHistories(std::move(histories));
}

QCoro::Task<> ServerConnections::clearCommandHistory() {
    // Cleared before the wait, so that commands stored while the deletion runs are not wiped from
    // memory by it.
    _histories.clear();
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    auto removing = ring->deleteSideData(kHistorySideData);
    co_await removing;
}

// ---- Open terminal sessions ----

void ServerConnections::addSession(std::shared_ptr<TerminalSession> session) {
    _sessions.push_back(std::move(session));
    _selected = static_cast<int>(_sessions.size()) - 1;
    _state.notify();
}

void ServerConnections::closeSession(const TerminalSession* session) {
    const auto found =
        std::find_if(_sessions.begin(), _sessions.end(),
                     [session](const std::shared_ptr<TerminalSession>& s) { return s.get() == session; });
    if (found == _sessions.end())
        return;
    // This copy keeps the session alive past the erase, so the hook can dispose it when the list
    // no longer holds it.
    const std::shared_ptr<TerminalSession> closing = *found;
    _sessions.erase(found);
    if (closing && _state.vaultHooks.disposeSession)
        _state.vaultHooks.disposeSession(*closing);
    const int count = static_cast<int>(_sessions.size());
    // Keeps the index inside the shorter list. With three sessions and index 2 selected, closing
    // one leaves two and the selection moves to 1; closing the last one leaves 0.
    if (_selected >= count)
        _selected = count > 0 ? count - 1 : 0;
    _state.notify();
}

void ServerConnections::selectSession(int index) {
    if (index < 0 || index >= static_cast<int>(_sessions.size()))
        return;
    _selected = index;
    _state.notify();
}

void ServerConnections::cycleSession(int step) {
    const int count = static_cast<int>(_sessions.size());
    if (count == 0)
        return;
    // The remainder of a negative number is negative in C++, so the count is added before the
    // second remainder. With three sessions, index 0 and step -1, this gives -1, then 2, which is
    // the last tab.
    const int next = ((_selected + step) % count + count) % count;
    selectSession(next);
}

void ServerConnections::_closeAllSessions() {
    // The list is emptied before the hooks run, so a hook that looks at the sessions finds none.
    // Unlike closeSession, this sends no notification of its own.
    std::vector<std::shared_ptr<TerminalSession>> closing = std::exchange(_sessions, {});
    if (_state.vaultHooks.disposeSession) {
        for (const std::shared_ptr<TerminalSession>& session : closing) {
            if (session)
                _state.vaultHooks.disposeSession(*session);
        }
    }
    _selected = 0;
}

void ServerConnections::_setHistories(std::map<QString, std::vector<QString>> histories) {
    _histories = std::move(histories);
}

void ServerConnections::_forgetHistories() {
    _histories.clear();
}

TerminalSession* ServerConnections::selected() const {
    if (_sessions.empty())
        return nullptr;
    // The clamp keeps the access in range whatever the index holds: with two sessions an index of
    // 5 would answer the second. The pointer does not own the session, so it must not be kept once
    // the session is closed.
    const int index = std::clamp(_selected, 0, static_cast<int>(_sessions.size()) - 1);
    return _sessions[static_cast<std::size_t>(index)].get();
}

} // namespace zelvon
