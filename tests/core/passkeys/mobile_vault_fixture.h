// The vault in memory for the mobile request tests: passkey and login items, the lock flag, items that need
// approval, linked authenticator items, and a record of reveals and forgotten releases.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QByteArray>

#include "core/bridge/url_matching.h"
#include "core/passkeys/passkey_vault.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"

namespace zelvon::mobile_test {

// Sets the type to login in each case; a test that needs another type changes the item afterwards.
// The default password is the one the fill tests expect back.
inline VaultItem loginItem(const char* id, const char* name, const char* user, const char* url,
                           const char* password = "hunter2") {
    VaultItem item;
    item.id = QString::fromUtf8(id);
    item.type = VaultItemType::login;
    item.name = QString::fromUtf8(name);
    item.username = QString::fromUtf8(user);
    item.url = QString::fromUtf8(url);
    item.password = SecretText(std::string_view(password));
    return item;
}

inline VaultItem storedPasskey(const char* id, const char* rpId, const Bytes& credentialId, const char* user) {
    // Each call makes a new key pair, so tests cannot compare signatures with fixed bytes.
    const P256KeyPair key = SoftwarePasskeySigner::generateKeyPair();
    VaultItem item;
    item.id = QString::fromUtf8(id);
    item.type = VaultItemType::passkey;
    item.name = QString::fromUtf8(rpId);
    item.username = QString::fromUtf8(user);
    // Kept as base64 of the PKCS#8 bytes, the form that usePasskeyKey() decodes again.
    item.privateKey = SecretText(std::string_view(toBase64(key.pkcs8)));
    PasskeyInfo info;
    info.rpId = QString::fromUtf8(rpId);
    info.rpName = info.rpId;
    // Credential id and user handle are held as base64url text, not as raw bytes. The handle is
    // the same 1, 2, 3 for each stored passkey.
    info.credentialId = QString::fromStdString(toBase64Url(credentialId));
    info.userHandle = QString::fromStdString(toBase64Url(Bytes{1, 2, 3}));
    info.userName = item.username;
    item.passkey = info;
    return item;
}

// Both interfaces work on one list of items, so a saved passkey shows up in later searches and
// lookups at once. The public flags and lists let a test set the state before a call and read the
// records after it.
class MemoryMobileVault : public PasskeyVault, public AutofillVault {
public:
    std::vector<VaultItem> items;
    bool unlocked = true;
    std::set<QString> gated;
    // Login id to its authenticator item's id.
    std::map<QString, QString> totpLinks;
    std::vector<QString> revealed;
    std::vector<QString> forgotten;
    std::vector<std::optional<QString>> savedInto;
    // Locks the vault while a reveal runs.
    bool lockDuringReveal = false;

    // Items that need approval are returned too; leaving them out is up to the caller, through
    // needsApproval().
    std::vector<VaultItem> passkeysFor(const QString& rpId) override {
        std::vector<VaultItem> out;
        for (const VaultItem& item : items)
            if (item.passkey && item.passkey->rpId == rpId)
                out.push_back(item);
        return out;
    }
    QCoro::Task<Bytes> usePasskeyKey(QString itemId, Bytes clientDataHash, PasskeySignCallback sign) override {
        (void)clientDataHash;
        // The id must name an item with a valid key: neither the lookup nor the decoding is
        // checked before use.
        const std::optional<VaultItem> item = itemById(itemId);
        const std::optional<Bytes> pkcs8 = fromBase64(item->privateKey.view());
        auto signing = sign(LentKey(std::make_shared<const Bytes>(*pkcs8)));
        Bytes signature = co_await signing;
        co_return signature;
    }
    QCoro::Task<VaultItem> savePasskey(PasskeyInfo info, Bytes pkcs8, std::optional<QString> vaultId) override {
        savedInto.push_back(vaultId);
        VaultItem item;
        // Numbered by the list's size before the item is added: with eight items present, the new
        // one is "new-8". Ids stay distinct as long as nothing is removed.
        item.id = QStringLiteral("new-%1").arg(items.size());
        item.type = VaultItemType::passkey;
        item.name = info.rpName;
        item.privateKey = SecretText(std::string_view(toBase64(pkcs8)));
        item.passkey = info;
        items.push_back(item);
        co_return item;
    }
    bool isUnlocked() const override { return unlocked; }

    std::optional<VaultItem> itemById(const QString& id) override {
        for (const VaultItem& item : items)
            if (item.id == id)
                return item;
        return std::nullopt;
    }
    // As in passkeysFor(), approval and the lock play no part in the search.
    std::vector<VaultItem> loginsFor(const QUrl& page) override {
        std::vector<VaultItem> out;
        for (const VaultItem& item : items)
            if (item.type == VaultItemType::login && matchesPage(item.url, page))
                out.push_back(item);
        return out;
    }
    bool needsApproval(const VaultItem& item) override { return gated.contains(item.id); }
    QCoro::Task<VaultItem> reveal(QString itemId) override {
        // Recorded before the lookup and before the vault may lock. The item is returned even
        // then, so a caller learns of the lock only by asking isUnlocked() again.
        revealed.push_back(itemId);
        if (lockDuringReveal)
            unlocked = false;
        co_return *itemById(itemId);
    }
    void forgetRelease(const QString& itemId) override { forgotten.push_back(itemId); }
    std::optional<VaultItem> totpFor(const VaultItem& login) override {
        const auto link = totpLinks.find(login.id);
        // A login without a link and a link to an item that is gone both give an empty result.
        return link == totpLinks.end() ? std::nullopt : itemById(link->second);
    }
    QCoro::Task<TotpCode> totpCode(QString authenticatorId) override {
        // The authenticator's id is part of the code, so a test can tell which item it came from.
        co_return TotpCode{QStringLiteral("123456-") + authenticatorId, {}};
    }
};

} // namespace zelvon::mobile_test
