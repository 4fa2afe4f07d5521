/*
 * Turns JSON values and 32-byte keys into envelopes and back, each public function pairing one
 * purpose with one context. JSON is sealed by sealJson and comes back through decodeJson; keys go
 * straight to aeadSeal or boxSeal and come back through keyFrom. Sealing and opening build their
 * context from the same helpers, so both sides name the item, vault, version and user in the same
 * fields. When opening, a malformed envelope is reported ahead of a wiped key, and several
 * functions order their steps just for that.
 */
#include "crypto/key_wrap.h"

#include "base/json_parse.h"
#include "base/secret_json.h"
#include "base/utf8.h"
#include "crypto/envelope.h"

namespace zelvon {

namespace {

// Wipes a key made here (an unwrapped item key) when the scope ends.
class WipeKeyOnExit {
public:
    explicit WipeKeyOnExit(SymmetricKey& key)
        : _key(key) {}
    // The wipe reaches the secret shared by copies of the key, so guard only a key that nothing
    // outside the scope still uses.
    ~WipeKeyOnExit() { _key.wipeKey(); }
    // A copied guard would wipe the key at its own end, while the first guard's scope may still be
    // using it.
    WipeKeyOnExit(const WipeKeyOnExit&) = delete;
    WipeKeyOnExit& operator=(const WipeKeyOnExit&) = delete;

private:
    // A reference: the key must be declared before its guard, so that it is destroyed after it.
    SymmetricKey& _key;
};

std::int64_t version(int v) {
    return static_cast<std::int64_t>(v);
}

// The single entry is relied on by openItemMetadataAppend, which replaces the first value in place
// and expects it to be a string. Metadata and payload share this context; their purpose and key
// tell them apart.
EnvelopeContext itemContext(std::string_view itemId) {
    return EnvelopeContext{{"item", std::string(itemId)}};
}

// Compact JSON of the value, sealed under the key; the plaintext is written into one buffer and wiped on every path.
std::string sealJson(const Json& value, const SymmetricKey& key, const EnvelopeContext& context,
                     std::string_view purpose) {
    // The text exists before the key is asked for its bytes, so a wiped key throws with the
    // plaintext already written; the holder covers that path too.
    const SecretText text = dumpSecretJson(value);
    const auto keyBytes = key.bytes(); // key_wiped
    return aeadSeal(context, keyBytes, key.id(), text.bytes(), purpose,
                    AeadSealOptions{.keyVersion = version(key.version())});
}

// Reads a decrypted document straight from the plaintext and wipes the plaintext, whatever the outcome; a
// document refused after reading is wiped too.
Json decodeJson(Bytes& plaintext, bool requireObject) {
    // Set before the first check, because each refusal below leaves by exception.
    WipeOnExit guard{&plaintext};
    // Checked ahead of the parser, so that bad bytes are reported as bad UTF-8 and not as bad
    // JSON.
    if (!isValidUtf8(plaintext))
        fail(CryptoErrorCode::malformed, "Invalid UTF-8");
    SecretJson value(parseSecretJson(plaintext));
    if (value->is_discarded())
        fail(CryptoErrorCode::malformed, "Decrypted data is not JSON");
    // Metadata and payloads ask for an object, so a sealed [1,2] is refused here; match targets
    // pass false and get the array back.
    if (requireObject && !value->is_object())
        fail(CryptoErrorCode::malformed, "Decrypted data is not an object");
    // The document leaves its holder here: the caller gets a plain Json and decides how to keep
    // it. decryptItemPayload puts it back into a SecretJson.
    return std::move(value.value());
}

// The opened plaintext of a symmetric envelope under a held key: the envelope's own failures first, then
// key_wiped, then those of opening.
Bytes openText(std::string_view envelope, const SymmetricKey& key, const EnvelopeContext& context,
               std::string_view purpose) {
    // key.bytes() throws for a wiped key, and as an argument of aeadOpen it would do so before the
    // envelope is looked at. Parsing first, with the result unused, lets a malformed envelope fail
    // with its own error.
    if (key.isWiped()) {
        parseEnvelope(envelope);
        failKeyWiped();
    }
    return aeadOpen(envelope, context, key.bytes(), key.id(), purpose,
                    AeadOpenOptions{.keyVersion = version(key.version())});
}

Json openJson(std::string_view envelope, const SymmetricKey& key, const EnvelopeContext& context,
              std::string_view purpose, bool requireObject) {
    // No guard is needed here: decodeJson takes the buffer by reference and wipes it.
    Bytes plaintext = openText(envelope, key, context, purpose);
    return decodeJson(plaintext, requireObject);
}

// A key of the given id and version made of an opened plaintext; the plaintext is wiped on every path.
SymmetricKey keyFrom(Bytes& plaintext, const std::string& id, int keyVersion) {
    // Copying the id can throw before the SymmetricKey constructor has taken the bytes; the guard
    // covers that gap.
    WipeOnExit guard{&plaintext};
    return SymmetricKey(id, keyVersion, std::move(plaintext));
}

// The version here is the item key's; the vault key's goes into the keyVersion option. An item key
// of version 2 wrapped by a vault key of version 5 has ikv 2 and keyVersion 5.
EnvelopeContext itemKeyContext(std::string_view itemId, int itemKeyVersion) {
    return EnvelopeContext{{"item", std::string(itemId)}, {"ikv", version(itemKeyVersion)}};
}

// The user is the recipient when sealing and the opener's own id when opening, so both sides must
// write the id identically.
EnvelopeContext grantContext(std::string_view itemId, int itemKeyVersion, std::string_view userId) {
    return EnvelopeContext{
        {"item", std::string(itemId)}, {"ikv", version(itemKeyVersion)}, {"user", std::string(userId)}};
}

EnvelopeContext vaultKeyContext(std::string_view vaultId, int vaultKeyVersion, std::string_view userId) {
    return EnvelopeContext{
        {"vault", std::string(vaultId)}, {"kv", version(vaultKeyVersion)}, {"user", std::string(userId)}};
}

// Counts bytes and compares plain ASCII ranges, independent of locale. "abcd-123" passes with
// exactly 8; "abc" fails on length and "abcd 123" on the space.
bool isTargetId(std::string_view id) {
    if (id.size() < 8 || id.size() > 64)
        return false;
    for (char c : id) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The target id is checked while the context is built, which is how sealing and opening come to
// share the rule. Vault id and version are taken from the key itself, so they cannot disagree with
// the key in use.
EnvelopeContext targetContext(const SymmetricKey& vaultKey, std::string_view itemId, std::string_view targetId) {
    if (!isTargetId(targetId))
        fail(CryptoErrorCode::invalidArgument, "targetId must be 8-64 characters of [A-Za-z0-9_-]");
    return EnvelopeContext{{"item", std::string(itemId)},
                           {"kv", version(vaultKey.version())},
                           {"target", std::string(targetId)},
                           {"vault", vaultKey.id()}};
}

} // namespace

std::string encryptItemMetadata(const Json& metadata, const SymmetricKey& vaultKey, std::string_view itemId) {
    return sealJson(metadata, vaultKey, itemContext(itemId), purposes::itemMetadata);
}

Json decryptItemMetadata(std::string_view envelope, const SymmetricKey& vaultKey, std::string_view itemId) {
    return openJson(envelope, vaultKey, itemContext(itemId), purposes::itemMetadata, true);
}

Bytes openItemMetadata(std::string_view envelope, const SymmetricKey& vaultKey, std::string_view itemId) {
    return openText(envelope, vaultKey, itemContext(itemId), purposes::itemMetadata);
}

void openItemMetadataAppend(std::string_view envelope, const SymmetricKey& vaultKey, std::string_view itemId,
                            Bytes& texts) {
    // The same order as in openText: envelope errors first, then the wiped key.
    if (vaultKey.isWiped()) {
        parseEnvelope(envelope);
        failKeyWiped();
    }
    // The context of the item opened last on this thread, with the new id put in: opening many costs no
    // allocation per item. It holds an item id only.
    thread_local EnvelopeContext context = itemContext({});
    // The context still holds the previous call's id, so this must run before each opening.
    // Assigning reuses the string's storage; std::get would throw if the first entry were not a
    // string.
    std::get<std::string>(context.begin()->second).assign(itemId);
    aeadOpenAppend(envelope, context, vaultKey.bytes(), vaultKey.id(), purposes::itemMetadata, texts,
                   AeadOpenOptions{.keyVersion = version(vaultKey.version())});
}

// The text is wiped even when it is refused, so it can be read only once.
Json readItemMetadata(Bytes& opened) {
    return decodeJson(opened, true);
}

// The item id comes from the key, so the key must carry it; keyFrom gives an unwrapped item key
// that id.
std::string encryptItemPayload(const Json& payload, const SymmetricKey& itemKey) {
    return sealJson(payload, itemKey, itemContext(itemKey.id()), purposes::itemPayload);
}

SecretJson decryptItemPayload(std::string_view envelope, const SymmetricKey& itemKey) {
    return SecretJson(openJson(envelope, itemKey, itemContext(itemKey.id()), purposes::itemPayload, true));
}

std::string wrapItemKey(const SymmetricKey& itemKey, const SymmetricKey& vaultKey) {
    const auto vaultBytes = vaultKey.bytes(); // key_wiped, the vault key first
    const auto itemBytes = itemKey.bytes();
    return aeadSeal(itemKeyContext(itemKey.id(), itemKey.version()), vaultBytes, vaultKey.id(), itemBytes,
                    purposes::itemKey, AeadSealOptions{.keyVersion = version(vaultKey.version())});
}

SymmetricKey unwrapItemKey(std::string_view envelope, const SymmetricKey& vaultKey, const std::string& itemId,
                           int itemKeyVersion) {
    // Parsed before the vault key is asked for its bytes, for the order of errors, and passed on
    // in parsed form.
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    const auto vaultBytes = vaultKey.bytes(); // key_wiped
    // Two versions are expected here: the vault key's own as keyVersion, and the caller's
    // itemKeyVersion through the context.
    Bytes plaintext = aeadOpen(parsed, itemKeyContext(itemId, itemKeyVersion), vaultBytes, vaultKey.id(),
                               purposes::itemKey, AeadOpenOptions{.keyVersion = version(vaultKey.version())});
    return keyFrom(plaintext, itemId, itemKeyVersion);
}

std::string sealItemKeyFor(const SymmetricKey& itemKey, const PublicKey& recipient, const SignKeyPair& signer,
                           std::string_view recipientUserId) {
    const EnvelopeContext context = grantContext(itemKey.id(), itemKey.version(), recipientUserId);
    const auto keyBytes = itemKey.bytes(); // key_wiped
    // No symmetric key does the sealing here, so keyVersion is the item key's version, the same
    // number as ikv in the context.
    return boxSeal(context, keyBytes, purposes::itemKeyGrant, recipient,
                   BoxSealOptions{.keyVersion = version(itemKey.version()), .signer = signer});
}

SymmetricKey openSealedItemKey(std::string_view envelope, const BoxKeyPair& own, const std::string& itemId,
                               int itemKeyVersion, std::string_view ownUserId, const PublicKey& verifier) {
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    Bytes plaintext = boxOpen(parsed, grantContext(itemId, itemKeyVersion, ownUserId), own, purposes::itemKeyGrant,
                              BoxOpenOptions{.keyVersion = version(itemKeyVersion), .verifier = verifier});
    return keyFrom(plaintext, itemId, itemKeyVersion);
}

std::string wrapVaultKeyForMember(const SymmetricKey& vaultKey, const PublicKey& member, const SignKeyPair& signer,
                                  std::string_view memberUserId) {
    const EnvelopeContext context = vaultKeyContext(vaultKey.id(), vaultKey.version(), memberUserId);
    const auto keyBytes = vaultKey.bytes(); // key_wiped
    return boxSeal(context, keyBytes, purposes::vaultKey, member,
                   BoxSealOptions{.keyVersion = version(vaultKey.version()), .signer = signer});
}

// The user id comes before the vault id, whereas openSealedItemKey takes the item id first. Two
// swapped std::string arguments would still compile.
SymmetricKey unwrapVaultKey(std::string_view envelope, const BoxKeyPair& own, std::string_view ownUserId,
                            const std::string& vaultId, const PublicKey& verifier, int vaultKeyVersion) {
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    Bytes plaintext = boxOpen(parsed, vaultKeyContext(vaultId, vaultKeyVersion, ownUserId), own, purposes::vaultKey,
                              BoxOpenOptions{.keyVersion = version(vaultKeyVersion), .verifier = verifier});
    return keyFrom(plaintext, vaultId, vaultKeyVersion);
}

std::string wrapVaultKeyForRecovery(const SymmetricKey& vaultKey, const PublicKey& recoveryKey,
                                    std::string_view organizationId, const SignKeyPair& signer) {
    // Names the organization where a member's copy names a user, and the purpose differs as well,
    // so unwrapVaultKey is not the counterpart of this function.
    const EnvelopeContext context{
        {"vault", vaultKey.id()}, {"kv", version(vaultKey.version())}, {"org", std::string(organizationId)}};
    const auto keyBytes = vaultKey.bytes(); // key_wiped
    return boxSeal(context, keyBytes, purposes::vaultKeyRecovery, recoveryKey,
                   BoxSealOptions{.keyVersion = version(vaultKey.version()), .signer = signer});
}

// Moving from vault key version 4 to 5 with an item key of version 2 gives a wrapped key with
// keyVersion 5 and still ikv 2. The result is returned only once both envelopes are sealed, so a
// failure never yields half a move.
RewrapResult rewrapItem(const SymmetricKey& oldVaultKey, const std::string& itemId, int itemKeyVersion,
                        std::string_view metadataEnvelope, const SymmetricKey& newVaultKey,
                        std::string_view wrappedItemKey) {
    SymmetricKey itemKey = unwrapItemKey(wrappedItemKey, oldVaultKey, itemId, itemKeyVersion);
    WipeKeyOnExit guard(itemKey);
    RewrapResult result;
    result.wrappedItemKey = wrapItemKey(itemKey, newVaultKey);
    // The metadata passes through JSON, so a document that is not an object stops the move instead
    // of being carried over.
    result.metadata =
        encryptItemMetadata(decryptItemMetadata(metadataEnvelope, oldVaultKey, itemId), newVaultKey, itemId);
    return result;
}

std::string encryptItemTarget(const Json& value, const SymmetricKey& vaultKey, std::string_view itemId,
                              std::string_view targetId) {
    (void)vaultKey.bytes(); // a wiped key is refused before the target id is looked at
    // targetContext runs while the arguments are evaluated, before sealJson checks the key; hence
    // the separate call above.
    return sealJson(value, vaultKey, targetContext(vaultKey, itemId, targetId), purposes::itemTarget);
}

Json decryptItemTarget(std::string_view envelope, const SymmetricKey& vaultKey, std::string_view itemId,
                       std::string_view targetId) {
    // Errors come in the order envelope, wiped key, target id. openText would not keep it, since
    // its context has to be built, and the target id checked, before the call.
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    const auto keyBytes = vaultKey.bytes(); // key_wiped
    Bytes plaintext = aeadOpen(parsed, targetContext(vaultKey, itemId, targetId), keyBytes, vaultKey.id(),
                               purposes::itemTarget, AeadOpenOptions{.keyVersion = version(vaultKey.version())});
    return decodeJson(plaintext, false);
}

} // namespace zelvon
