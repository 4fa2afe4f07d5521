/*
 * Keeps registered demo accounts in one process-wide map keyed by server address, and answers
 * questions about them by user id or email. One mutex guards the map; registering and reading both
 * drop the entries of dead servers first and then touch only their own server's entry. The lookups
 * by id or email try the built-in demo user before they read a copy of the registered accounts.
 */
#include "core/demo/demo_accounts.h"

#include <mutex>
#include <utility>

#include "core/demo/mock_zelvon_api_state.h"

namespace zelvon {

namespace {

// One demo server's accounts, with a weak reference that tells whether that server still lives: an entry of a
// destroyed server never answers for a new server that happens to take its address.
struct DemoAccountsEntry {
    std::weak_ptr<const MockZelvonApi> server;
    std::map<QString, MockAccount> accounts;
};

std::mutex& demoAccountsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<const MockZelvonApi*, DemoAccountsEntry>& demoAccountsRegistry() {
    static std::map<const MockZelvonApi*, DemoAccountsEntry> registry;
    return registry;
}

// Drops the entries of servers that no longer live.
void pruneDemoAccounts(std::map<const MockZelvonApi*, DemoAccountsEntry>& registry) {
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->second.server.expired())
            it = registry.erase(it);
        else
            ++it;
    }
}

} // namespace

void MockAccounts::_register(const std::shared_ptr<const MockZelvonApi>& api, const QString& userId,
                             MockAccount account) {
    if (!api)
        return;
    const std::lock_guard lock(demoAccountsMutex());
    auto& registry = demoAccountsRegistry();
    // This has to come before the lookup: at a reused address operator[] would return the dead
    // server's entry, and the new reference set below would revive its old accounts.
    pruneDemoAccounts(registry);
    DemoAccountsEntry& entry = registry[api.get()];
    entry.server = api;
    // Registering the same user id again replaces the earlier account.
    entry.accounts.insert_or_assign(userId, std::move(account));
}

std::map<QString, MockAccount> MockAccounts::_mockAccounts(const MockZelvonApi& api) {
    const std::lock_guard lock(demoAccountsMutex());
    auto& registry = demoAccountsRegistry();
    pruneDemoAccounts(registry);
    const auto found = registry.find(&api);
    if (found == registry.end())
        return {};
    // The copy is made while the lock is held, so callers can go through it without the mutex.
    return found->second.accounts;
}

bool MockAccounts::_multiUser() const {
    return !_mockAccounts(_api).empty();
}

std::optional<QString> MockAccounts::_statementOf(const QString& userId) const {
    if (userId == demoUserId)
        return _api.core().state().accountKeyStatement;
    const auto accounts = _mockAccounts(_api);
    const auto found = accounts.find(userId);
    if (found == accounts.end())
        return std::nullopt;
    return found->second.accountKeyStatement;
}

QString MockAccounts::_nameOf(const QString& userId) const {
    if (userId == demoUserId)
        return demoUserName;
    const auto accounts = _mockAccounts(_api);
    const auto found = accounts.find(userId);
    return found == accounts.end() ? userId : found->second.name;
}

std::optional<QString> MockAccounts::_accountIdByEmail(const QString& email) const {
    const QString address = email.trimmed().toLower();
    // The built-in user wins over a registered account with the same address. Among registered
    // accounts that share one, the first in user id order wins.
    if (address == demoUserEmail.toLower())
        return demoUserId;
    for (const auto& [userId, account] : _mockAccounts(_api)) {
        if (account.email.trimmed().toLower() == address)
            return userId;
    }
    return std::nullopt;
}

} // namespace zelvon
