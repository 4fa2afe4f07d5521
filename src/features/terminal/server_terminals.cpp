/*
 * Connects terminal sessions to the rest of the app: it creates and registers a session, then
 * answers questions about known hosts, command history, vault items and the vault lock. Most of
 * the work is passed on to parts of the app state, looked up at each call, so no copy of their
 * data is kept here.
 */
#include "features/terminal/server_terminals.h"

#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/server_connections.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {

ServerTerminals::ServerTerminals(AppState& state)
    : _state(state) {
    // Set just when no hook is there yet, so one installed earlier stays in place.
    if (!_state.vaultHooks.disposeSession)
        _state.vaultHooks.disposeSession = [](TerminalSession& session) { session.dispose(); };
}

std::shared_ptr<TerminalSession> ServerTerminals::openTerminal(const Server& server) {
    std::shared_ptr<TerminalSession> session = createTerminalSession(*this, server);
    // The session is registered before it starts to connect, so it is already listed when its
    // first progress comes in.
    _state.part<ServerConnections>().addSession(session);
    // Nobody waits: the session reports its progress and failure itself.
    session->connect();
    return session;
}

bool ServerTerminals::isDemo() const {
    return _state.isDemo();
}

std::optional<QString> ServerTerminals::knownHost(const QString& serverId) const {
    return _state.part<ServerConnections>().knownHost(serverId);
}

// Hands back the part's own task, so awaiting it waits for that work and a failure reaches the
// caller.
QCoro::Task<> ServerTerminals::trustHost(QString serverId, QString pinLine) {
    return _state.part<ServerConnections>().trustHost(std::move(serverId), std::move(pinLine));
}

std::vector<QString> ServerTerminals::storedCommandHistory(const QString& serverId) const {
    return _state.part<ServerConnections>().storedHistory(serverId);
}

void ServerTerminals::storeCommandHistory(const QString& serverId, std::vector<QString> commands) {
    _state.part<ServerConnections>().storeHistory(serverId, std::move(commands));
}

bool ServerTerminals::hasItem(const QString& itemId) const {
    return _state.part<ItemQueries>().itemById(itemId) != nullptr;
}

QCoro::Task<VaultItem> ServerTerminals::revealItem(QString itemId) {
    return _state.part<ItemSave>().reveal(std::move(itemId));
}

QCoro::Task<SshCertificate> ServerTerminals::requestSshCertificate(QString itemId, QString publicKeyLine) {
    return _state.part<ServerConnections>().requestCertificate(std::move(itemId), std::move(publicKeyLine));
}

bool ServerTerminals::isVaultUnlocked() const {
    // keyringData is tested before keyringUnlocked is asked, and a false from any of the three
    // conditions counts as locked.
    return _state.stage == AppStage::ready && _state.keyringData && _state.keyringUnlocked();
}

void ServerTerminals::copySecret(const QString& text) {
    SecureClipboard::global().copySecret(text);
}

} // namespace zelvon
