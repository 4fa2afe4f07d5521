/*
 * Lists the vault's passkey items, signs with a stored passkey and saves a new one. To sign,
 * usePasskeyKey copies what it needs from the state and waits for the server to release the item.
 * It then checks again that the state still exists and is unlocked, opens the item key and the
 * payload, and lends the decoded private key to the caller's callback. The opened keys live in one
 * holder in the coroutine frame, so they are wiped on success, on failure and when the callback
 * throws.
 */
#include "core/app_state/passkey_glue.h"

#include <utility>

#include <QPointer>

#include "base/secret_json.h"
#include "core/api/api_exception.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_lease.h"
#include "core/app_state/item_queries.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"

namespace zelvon {

namespace {

[[noreturn]] void failWith(const char* sentence) {
    throw ApiException(QString::fromUtf8(sentence));
}

// Wipes the key bytes and the item key when the frame that holds it ends, whichever way it ends. The key is
// shared with the sign callback's handle, so whatever that handle outlives sees zeros.
struct PasskeyKeyWipe {
    // Created at once and not replaced by the code here, so the destructor can dereference it even
    // when no key was ever decoded.
    std::shared_ptr<Bytes> key = std::make_shared<Bytes>();
    std::optional<SymmetricKey> itemKey;

    // A copy would share the key bytes, and whichever copy died first would zero them under the
    // other.
    PasskeyKeyWipe() = default;
    PasskeyKeyWipe(const PasskeyKeyWipe&) = delete;
    PasskeyKeyWipe& operator=(const PasskeyKeyWipe&) = delete;
    ~PasskeyKeyWipe() {
        wipe(*key);
        if (itemKey)
            itemKey->wipeKey();
    }
};

} // namespace

// ---- PasskeyGlue ----

std::vector<VaultItem> PasskeyGlue::passkeys() const {
    std::vector<VaultItem> out;
    for (const VaultItem& item : _state.items) {
        if (item.type == VaultItemType::passkey && item.passkey)
            out.push_back(item);
    }
    return out;
}

std::vector<VaultItem> PasskeyGlue::passkeysFor(const QString& rpId) const {
    // Only the argument is lowered; the stored id is compared as it stands. "Example.COM"
    // therefore finds an item stored as "example.com".
    const QString wanted = rpId.toLower();
    std::vector<VaultItem> out;
    for (const VaultItem& item : _state.items) {
        if (item.type == VaultItemType::passkey && item.passkey && item.passkey->rpId == wanted)
            out.push_back(item);
    }
    return out;
}

QCoro::Task<Bytes> PasskeyGlue::usePasskeyKey(QString itemId, Bytes clientDataHash, PasskeySignCallback use) {
    // Turns null if the state is destroyed during the wait below; the plain reference may be used
    // after that wait only once this has been tested.
    QPointer<AppState> self(&_state);
    AppState& state = _state;
    const VaultItem* listed = _itemQueries.itemById(itemId);
    const auto keyed = listed ? state._vaultKeys.find(listed->vaultId) : state._vaultKeys.end();
    if (!listed || keyed == state._vaultKeys.end() || listed->type != VaultItemType::passkey || !state.api)
        failWith(kPasskeyNotAvailableSentence);
    // Copies, because the list and the key map can change during the wait, which would leave the
    // pointer and the iterator dangling.
    const VaultItem item = *listed;
    const SymmetricKey vaultKey = keyed->second;

    std::exception_ptr refusal;
    ItemRelease release;
    try {
        auto releasing = state.api->passkeyAssertion(itemId, clientDataHash);
        release = co_await releasing;
    } catch (const ApiException& failure) {
        // Refusals with another code pass unchanged, and so does every refusal once the state is
        // gone, since translating one needs the approval policy.
        if (failure.code() != std::optional<std::string>(kApprovalRequiredCode) || !self)
            throw;
        refusal = _approvalPolicy._approvalRefusal(failure);
    }
    if (refusal)
        std::rethrow_exception(refusal);
    if (!self)
        failWith(kVaultLockedSentence);
    // The vault may have been locked while the server answered, so the guard runs before any key
    // is opened.
    state._requireUnlocked();

    PasskeyKeyWipe secrets;
    try {
        // Opened straight into the holder, so the item key is wiped even if decrypting the payload
        // throws.
        secrets.itemKey.emplace(_itemSave._openItemKey(item, release, vaultKey));
        const SecretJson payload = decryptItemPayload(release.encryptedPayload.toStdString(), *secrets.itemKey);
        const Json& text = payload["private_key"];
        // A missing or non-string value is decoded as empty text, which ends as a damaged passkey
        // either here or at the empty-key test below.
        std::optional<Bytes> decoded =
            fromBase64(text.is_string() ? std::string_view(text.get_ref<const std::string&>()) : std::string_view());
        if (!decoded)
            failWith(kPasskeyDamagedSentence);
        *secrets.key = std::move(*decoded);
    } catch (const CryptoError&) {
        failWith(kPasskeyUndecryptableSentence);
    }
    if (secrets.key->empty())
        failWith(kPasskeyDamagedSentence);

    // use borrows this frame's key, which is wiped with the item key when the frame ends.
    auto using_ = use(LentKey(secrets.key));
    Bytes result = co_await using_;
    co_return result;
}

QCoro::Task<VaultItem> PasskeyGlue::savePasskey(PasskeyInfo info, Bytes privateKey, std::optional<QString> vaultId) {
    VaultItem item;
    item.type = VaultItemType::passkey;
    item.name = info.rpName.isEmpty() ? info.rpId : info.rpName;
    item.username = info.userName;
    item.url = QStringLiteral("https://") + info.rpId;
    // Each plain form of the key is wiped as soon as the next has been built from it: first the
    // raw bytes, then the base64 text.
    std::string encoded = toBase64(privateKey);
    wipe(privateKey);
    item.privateKey = SecretText(std::string_view(encoded));
    wipe(encoded);
    item.secretsLoaded = false;
    item.itemKeyVersion = 1;
    item.canUpdate = true;
    item.canView = true;
    // Moved last, because the name, user name and address above are read from it.
    item.passkey = std::move(info);
    auto saving = _itemSave.saveItem(std::move(item), std::move(vaultId));
    VaultItem saved = co_await saving;
    co_return saved;
}

} // namespace zelvon
