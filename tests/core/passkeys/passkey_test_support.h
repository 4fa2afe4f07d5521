// Shared pieces of the passkey tests: an in-memory vault, a user whose answers the test scripts, a stand-in for the
// application state's change signal, a signer with a fixed key, and an OpenSSL check of DER signatures.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/api/api_exception.h"
#include "core/passkeys/ctap2.h"
#include "core/passkeys/passkey_authenticator.h"
#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "support/fake_app_state.h"

namespace zelvon::passkey_test {

// Spaces are stripped first, so vectors may be grouped freely: "ff 01" becomes "ff01" and yields
// the bytes 0xFF and 0x01.
inline Bytes hexBytes(std::string_view text) {
    std::string digits(text);
    std::erase(digits, ' ');
    Bytes out;
    // Testing i + 1 against the size keeps each two-digit substr in range; empty text gives no
    // bytes, and an unpaired last digit is left out.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline QString b64url(ByteView bytes) {
    return QString::fromStdString(toBase64Url(bytes));
}

// The key of RFC 6979 appendix A.2.5.
inline const Bytes fixedD = hexBytes("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
// The public point that belongs to fixedD. The three values are encoded together into one PKCS#8
// key, so replacing one means replacing all of them.
inline const Bytes fixedX = hexBytes("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
inline const Bytes fixedY = hexBytes("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");

// Makes the fixed key every time and signs as the software signer does (deterministic nonces).
class FixedKeySigner : public PasskeySigner {
public:
    // Each call encodes the same key anew, so two registrations share key material and a test can
    // check any signature against fixedX and fixedY.
    QCoro::Task<P256KeyPair> generate() override {
        ++generated;
        co_return P256KeyPair{encodePkcs8(fixedD, fixedX, fixedY), fixedX, fixedY};
    }
    // Both arguments are taken by value because a coroutine keeps its parameters in its frame,
    // while a reference could dangle after a suspension.
    QCoro::Task<Bytes> sign(Bytes pkcs8, Bytes message) override {
        ++signatures;
        co_return SoftwarePasskeySigner::signMessage(pkcs8, message);
    }
    int generated = 0;
    int signatures = 0;
};

// What the application state raises for an item that needs approval.
class ApprovalNeeded : public std::runtime_error {
public:
    // Deriving from std::runtime_error, apart from ApiException, lets isApprovalRefusal recognise
    // this refusal by type instead of by its text.
    ApprovalNeeded()
        : std::runtime_error("This item needs approval. Ask for access and an approver will be notified.") {}
};

// A passkey item as the vault keeps it.
inline VaultItem passkeyItem(QString id, QString rpId, ByteView credentialId, ByteView userHandle, QString userName,
                             QString displayName = {}, const Bytes& pkcs8 = encodePkcs8(fixedD, fixedX, fixedY)) {
    VaultItem item;
    item.id = std::move(id);
    item.type = VaultItemType::passkey;
    item.name = rpId;
    item.username = userName;
    item.url = QStringLiteral("https://") + rpId;
    // The key is held as standard base64 of the PKCS#8 bytes, which usePasskeyKey decodes again.
    // The credential id and user handle below use base64url instead, so the two encodings must not
    // be mixed.
    item.privateKey = SecretText(std::string_view(
        QByteArray(reinterpret_cast<const char*>(pkcs8.data()), static_cast<qsizetype>(pkcs8.size())).toBase64()));
    PasskeyInfo info;
    info.rpId = rpId;
    info.rpName = rpId;
    info.credentialId = b64url(credentialId);
    info.userHandle = b64url(userHandle);
    info.userName = userName;
    info.userDisplayName = displayName;
    item.passkey = info;
    return item;
}

// Lets tests pass plain literals, read as UTF-8. It has no key parameter, so these items hold the
// fixed key that FixedKeySigner also hands out.
inline VaultItem passkeyItem(const char* id, const char* rpId, ByteView credentialId, ByteView userHandle,
                             const char* userName, const char* displayName = "") {
    return passkeyItem(QString::fromUtf8(id), QString::fromUtf8(rpId), credentialId, userHandle,
                       QString::fromUtf8(userName), QString::fromUtf8(displayName));
}

// The vault in memory: items, a lock flag, and failures to raise on request.
class MemoryPasskeyVault : public PasskeyVault {
public:
    std::vector<VaultItem> items;
    // Only isUnlocked reports this flag. Lookup, signing and saving work whatever its value, so
    // honouring the lock is up to the caller.
    bool unlocked = true;
    bool failSave = false;
    // Takes precedence over refuseWith when both are set.
    bool refuseForApproval = false;
    std::optional<QString> refuseWith;
    // The client data hash of every usePasskeyKey call, refused ones included, since it is noted
    // before any check.
    std::vector<Bytes> releasedFor;
    // The vault asked for in every save, failed ones included; an empty optional records that the
    // caller named no vault.
    std::vector<std::optional<QString>> savedInto;
    int nextId = 1;

    // Only the stored id is lowered, so rpId must arrive in lower case: "example.com" finds an
    // item stored as "Example.com", but not the other way round. Matches are copies in the order
    // of items.
    std::vector<VaultItem> passkeysFor(const QString& rpId) override {
        std::vector<VaultItem> out;
        for (const VaultItem& item : items)
            if (item.type == VaultItemType::passkey && item.passkey && item.passkey->rpId.toLower() == rpId)
                out.push_back(item);
        return out;
    }

    QCoro::Task<Bytes> usePasskeyKey(QString itemId, Bytes clientDataHash, PasskeySignCallback sign) override {
        releasedFor.push_back(clientDataHash);
        if (refuseForApproval)
            throw ApprovalNeeded();
        if (refuseWith)
            throw ApiException(*refuseWith);
        // The loop runs to the end, so the last item wins if an id occurs twice. The pointer goes
        // into items and is read before the co_await, because a save during the suspension could
        // move the vector's storage.
        const VaultItem* found = nullptr;
        for (const VaultItem& item : items)
            if (item.id == itemId)
                found = &item;
        if (!found)
            throw ApiException(QStringLiteral("This passkey is not available."));
        const QByteArray raw = QByteArray::fromBase64(
            QByteArray(found->privateKey.data(), static_cast<qsizetype>(found->privateKey.size())));
        // The decoded key is handed over in shared ownership and the vault keeps no handle of its
        // own. An exception from the callback passes through co_await to the caller.
        auto task = sign(LentKey(std::make_shared<const Bytes>(raw.begin(), raw.end())));
        Bytes signature = co_await task;
        co_return signature;
    }

    QCoro::Task<VaultItem> savePasskey(PasskeyInfo info, Bytes pkcs8, std::optional<QString> vaultId) override {
        savedInto.push_back(vaultId);
        // A failed save leaves items and nextId untouched, so the next successful one still gets
        // the next number in line.
        if (failSave)
            throw ApiException(QStringLiteral("The server is not reachable."));
        VaultItem item =
            passkeyItem(QStringLiteral("item-%1").arg(nextId++), info.rpId, fromB64url(info.credentialId.toStdString()),
                        fromB64url(info.userHandle.toStdString()), info.userName, info.userDisplayName, pkcs8);
        // The helper has put the relying party id into the name and rpName. The name is now chosen
        // again, falling back to the id when rpName is empty, and the caller's info replaces the
        // helper's copy whole so that no field of it is lost.
        item.name = info.rpName.isEmpty() ? info.rpId : info.rpName;
        item.passkey = info;
        items.push_back(item);
        co_return item;
    }

    bool isUnlocked() const override { return unlocked; }

    // An exception_ptr can only be inspected by rethrowing it, so failure must hold an exception.
    // The catch-all turns every other type into false and lets nothing escape.
    bool isApprovalRefusal(const std::exception_ptr& failure) const override {
        try {
            std::rethrow_exception(failure);
        } catch (const ApprovalNeeded&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

// One question the user was asked.
struct AskedQuestion {
    // The default values of the later fields let each question fill in only what it has: item ids
    // for "choose", verifiedJustNow for "confirm", the message for "inform".
    std::string kind; // "unlock", "choose", "confirm", "inform"
    SecurityKeyAsk ask;
    std::vector<QString> itemIds{};
    bool verifiedJustNow = false;
    QString message{};
};

// Answers questions by script. A question whose answer is "hold" stays open until the request ends, then answers
// its fallback.
class ScriptedUser : public SecurityKeyUser {
public:
    std::vector<AskedQuestion> asked;
    bool confirmAnswer = true;
    // While set, confirmAnswer is ignored: the question waits for the stop signal and then answers
    // false.
    bool holdConfirm = false;
    bool holdInform = false;
    // Index of the item to pick, or none to decline.
    std::optional<std::size_t> pickIndex = 0;
    // Runs when the unlock question is asked; answers it.
    std::function<bool()> onUnlock = [] { return false; };

    // The question is recorded before onUnlock runs, so the callback can already see it in asked
    // and may change the vault's state before it answers.
    QCoro::Task<bool> unlock(SecurityKeyAsk ask, Signal stopped) override {
        asked.push_back({"unlock", ask});
        (void)stopped;
        co_return onUnlock();
    }
    QCoro::Task<std::optional<VaultItem>> choose(SecurityKeyAsk ask, std::vector<VaultItem> items,
                                                 Signal stopped) override {
        AskedQuestion q{"choose", ask};
        for (const VaultItem& item : items)
            q.itemIds.push_back(item.id);
        asked.push_back(q);
        (void)stopped;
        // An index past the end counts as declining, so the default of 0 with an empty list gives
        // no item instead of reading out of range.
        if (!pickIndex || *pickIndex >= items.size())
            co_return std::nullopt;
        co_return items[*pickIndex];
    }
    QCoro::Task<bool> confirm(SecurityKeyAsk ask, Signal stopped, bool verifiedJustNow) override {
        asked.push_back({"confirm", ask, {}, verifiedJustNow});
        if (holdConfirm) {
            co_await stopped;
            co_return false;
        }
        co_return confirmAnswer;
    }
    QCoro::Task<> inform(SecurityKeyAsk ask, QString message, Signal stopped) override {
        asked.push_back({"inform", ask, {}, false, message});
        if (holdInform)
            co_await stopped;
    }

    // Reduces the record to its sequence, so that a test can compare the order of questions with a
    // list such as "unlock", "confirm".
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const AskedQuestion& q : asked)
            out.push_back(q.kind);
        return out;
    }
};

// Verifies a DER ECDSA P-256 / SHA-256 signature with OpenSSL, from the public point.
inline bool opensslVerifyDer(ByteView x, ByteView y, ByteView message, ByteView der) {
    // The uncompressed point format: the byte 0x04, then x, then y, 65 bytes in all. Both
    // coordinates must keep their leading zeros to fill 32 bytes.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // The builder refers to the pushed buffers until this call, so point must stay alive and
    // unchanged up to here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    // A point that OpenSSL rejects makes this false and leaves key null, so the result is a plain
    // false and the frees below still run.
    bool ok = EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    if (ok) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // The message goes in unhashed, as OpenSSL applies SHA-256 itself. Comparing with 1
        // matters because a mismatch gives 0 and other errors may give a negative value, which
        // would count as true.
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return ok;
}

} // namespace zelvon::passkey_test
