// What the passkey and autofill services need of the vault. The application state implements both over its item
// list and the server (AppPasskeyVault, AppAutofillVault); tests implement them in memory.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include "base/bytes.h"
#include "core/records/item_kinds.h"
#include "core/records/vault_item.h"

namespace zelvon {

// A released private key (PKCS#8) lent to a sign callback for one call. The callback reads it while the call runs
// and copies what it must hand on; a handle kept past the call finds only zeros, since the lender wipes the bytes
// when the call ends, whichever way it ends.
class LentKey {
public:
    explicit LentKey(std::shared_ptr<const Bytes> bytes)
        : _bytes(std::move(bytes)) {}
    ByteView bytes() const { return *_bytes; }

private:
    std::shared_ptr<const Bytes> _bytes;
};

// Signs with a lent private key and answers the signature.
using PasskeySignCallback = std::function<QCoro::Task<Bytes>(LentKey pkcs8)>;

class PasskeyVault {
public:
    virtual ~PasskeyVault() = default;

    // The passkey items whose passkey data names this relying-party id (lower case), in item-list order.
    virtual std::vector<VaultItem> passkeysFor(const QString& rpId) = 0;
    // Has the server release the item for one assertion bound to the client data hash, decrypts its private key,
    // calls sign with it, wipes the key and answers what sign answered.
    virtual QCoro::Task<Bytes> usePasskeyKey(QString itemId, Bytes clientDataHash, PasskeySignCallback sign) = 0;
    // Stores a new passkey item (in the personal vault when vaultId is empty) and answers it with its new id.
    virtual QCoro::Task<VaultItem> savePasskey(PasskeyInfo info, Bytes pkcs8, std::optional<QString> vaultId) = 0;
    // Whether the application stage is ready (the vault is unlocked). Asked again after every question.
    virtual bool isUnlocked() const = 0;
    // Whether a failure of usePasskeyKey is the refusal of an item that needs approval first.
    virtual bool isApprovalRefusal(const std::exception_ptr& failure) const {
        (void)failure;
        return false;
    }
};

// The authenticator's failure: a code ("not_allowed", "not_supported", "invalid_state", "locked") and a sentence.
class PasskeyError : public std::exception {
public:
    PasskeyError(std::string error, QString message);
    PasskeyError(std::string error, const char* message)
        : PasskeyError(std::move(error), QString::fromUtf8(message)) {}

    const std::string& error() const { return _error; }
    const QString& message() const { return _message; }
    // "PasskeyError(<error>): <message>"
    const char* what() const noexcept override { return _what.c_str(); }

private:
    std::string _error;
    QString _message;
    std::string _what;
};

class AutofillVault {
public:
    virtual ~AutofillVault() = default;

    // Whether the application stage is ready (the vault is unlocked).
    virtual bool isUnlocked() const = 0;
    // The logins saved for the page, in item-list order.
    virtual std::vector<VaultItem> loginsFor(const QUrl& page) = 0;
    virtual std::optional<VaultItem> itemById(const QString& itemId) = 0;
    // Whether the item opens only on request or is gated by its vault's approval rule.
    virtual bool needsApproval(const VaultItem& item) = 0;
    // The item with its secrets, through a release lease.
    virtual QCoro::Task<VaultItem> reveal(QString itemId) = 0;
    // Drops the item's release lease.
    virtual void forgetRelease(const QString& itemId) = 0;
    // The authenticator item linked to the login, if any.
    virtual std::optional<VaultItem> totpFor(const VaultItem& login) = 0;
    // The current code of the authenticator item, reported as used by autofill.
    virtual QCoro::Task<TotpCode> totpCode(QString itemId) = 0;
};

} // namespace zelvon
