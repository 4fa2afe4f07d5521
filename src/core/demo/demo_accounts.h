// Who the people of the demo are: the one demo account that signs in, and a registry of further demo accounts.
// A demo server whose registry is empty (the usual case: nothing in the program registers accounts) runs in
// single-user mode; a registered account switches it into multi-user mode.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QString>

#include "core/demo/mock_zelvon_api.h"

namespace zelvon {

// A further account of the demo server.
struct MockAccount {
    QString name{};
    QString email{};
    std::optional<QString> accountKeyStatement{};
};

// Read-only questions about the accounts of one demo server.
class MockAccounts {
public:
    explicit MockAccounts(const MockZelvonApi& api)
        : _api(api) {}

    // True when further accounts are registered for this demo server.
    bool _multiUser() const;
    // The demo user's published statement for "u1" (none before it is published), else the registered account's.
    std::optional<QString> _statementOf(const QString& userId) const;
    // "Demo User" for "u1", else the registered account's name, else the id itself.
    QString _nameOf(const QString& userId) const;
    // The account with that address (trimmed, any letter case); none when no account has it.
    std::optional<QString> _accountIdByEmail(const QString& email) const;

    // The registry of a demo server, held only as long as the server lives. Registering an account for a server
    // that is not owned by a shared pointer is not possible: the entry would outlive it.
    static void _register(const std::shared_ptr<const MockZelvonApi>& api, const QString& userId, MockAccount account);
    // The registered accounts of the server; an empty map when there are none.
    static std::map<QString, MockAccount> _mockAccounts(const MockZelvonApi& api);

private:
    const MockZelvonApi& _api;
};

} // namespace zelvon
