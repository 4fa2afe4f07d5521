// Item and vault keys and what they seal.
//
// An item's own key (SymmetricKey: id = item id, version = item key version) seals its secret payload. The key of
// its vault (id = vault id, version = vault key version) seals the item's metadata, the wrapped copy of the item
// key and the item's match targets. Vault keys reach members, and the organization's recovery key, as sealed boxes
// signed by whoever granted them; item keys can be sealed straight to an approver's account key.
//
// Every function seals or opens exactly one envelope with a fixed purpose and context:
//   "item-metadata"  xc20p under the vault key, kv = vault key version, context {item}
//   "item-payload"   xc20p under the item key,  kv = item key version,  context {item}
//   "item-key"       xc20p under the vault key, kv = vault key version, context {ikv, item}
//   "item-target"    xc20p under the vault key, kv = vault key version, context {item, kv, target, vault}
//   "item-key-grant" sealed box to the recipient, signed, kv = item key version,  context {ikv, item, user}
//   "vault-key"      sealed box to the member, signed,    kv = vault key version, context {kv, user, vault}
//   "vault-key-recovery" sealed box to the organization recovery key, signed, kv = vault key version,
//                    context {kv, org, vault}; opened by unwrapVaultKeyWithRecovery (org_recovery.h)
// A wiped key fails with key_wiped "This key was wiped when the vault locked" before anything is sealed or opened.
// Nothing here retries or catches; a failure leaves every input as it was, and buffers made here (JSON plaintexts,
// the item key inside rewrapItem) are wiped on every path.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/secret_json.h"
#include "crypto/keys.h"

namespace zelvon {

// A fresh wrapping of an item under a rotated vault key.
struct RewrapResult {
    std::string metadata;       // the metadata sealed again under the new vault key
    std::string wrappedItemKey; // the same item key wrapped by the new vault key
};

// Metadata: a JSON object (its content is the item record's business), sealed as compact JSON.
std::string encryptItemMetadata(const Json& metadata, const SymmetricKey& vaultKey, std::string_view itemId);
// malformed "Decrypted data is not JSON" / "Decrypted data is not an object"; the envelope's errors before.
Json decryptItemMetadata(std::string_view envelope, const SymmetricKey& vaultKey, std::string_view itemId);
// The same in two steps, for a caller that can read the usual document straight from its text: the opened
// text, which the caller wipes, with the envelope's errors; then, where the caller needs the document, the text
// read as above (the JSON errors) and wiped.
Bytes openItemMetadata(std::string_view envelope, const SymmetricKey& vaultKey, std::string_view itemId);
// The opened text appended to `texts`, for a caller that opens many into one buffer (see aeadOpenAppend): same
// failures, and `texts` holds what it held before on failure.
void openItemMetadataAppend(std::string_view envelope, const SymmetricKey& vaultKey, std::string_view itemId,
                            Bytes& texts);
Json readItemMetadata(Bytes& opened);

// Payload: a JSON object under the item key; the context names the item key's id.
// The opened payload comes in a holder that overwrites its strings when it goes.
std::string encryptItemPayload(const Json& payload, const SymmetricKey& itemKey);
SecretJson decryptItemPayload(std::string_view envelope, const SymmetricKey& itemKey);

// The item key wrapped by its vault key (the vault key is checked for a wipe first, then the item key).
std::string wrapItemKey(const SymmetricKey& itemKey, const SymmetricKey& vaultKey);
// The unwrapped key takes the given item id and version; a plaintext that is not 32 bytes is wiped and refused
// with malformed "Key must be 32 bytes", a version below 1 with invalid_argument "Key version must be positive".
SymmetricKey unwrapItemKey(std::string_view envelope, const SymmetricKey& vaultKey, const std::string& itemId,
                           int itemKeyVersion);

// A signed grant of the item key to one user (an approver or a requester).
std::string sealItemKeyFor(const SymmetricKey& itemKey, const PublicKey& recipient, const SignKeyPair& signer,
                           std::string_view recipientUserId);
// The verifier is the certified signing key of the member who must have made the grant: signature_invalid
// "Envelope is not signed by the expected key" for another signer.
SymmetricKey openSealedItemKey(std::string_view envelope, const BoxKeyPair& own, const std::string& itemId,
                               int itemKeyVersion, std::string_view ownUserId, const PublicKey& verifier);

// A signed grant of the vault key to one member.
std::string wrapVaultKeyForMember(const SymmetricKey& vaultKey, const PublicKey& member, const SignKeyPair& signer,
                                  std::string_view memberUserId);
SymmetricKey unwrapVaultKey(std::string_view envelope, const BoxKeyPair& own, std::string_view ownUserId,
                            const std::string& vaultId, const PublicKey& verifier, int vaultKeyVersion);

// The vault key's copy for the organization recovery key, signed by the member who makes it.
std::string wrapVaultKeyForRecovery(const SymmetricKey& vaultKey, const PublicKey& recoveryKey,
                                    std::string_view organizationId, const SignKeyPair& signer);

// Moves an item to a rotated vault key: the item key and the payload stay; the wrapped item key and the metadata
// are sealed again under the new vault key.
RewrapResult rewrapItem(const SymmetricKey& oldVaultKey, const std::string& itemId, int itemKeyVersion,
                        std::string_view metadataEnvelope, const SymmetricKey& newVaultKey,
                        std::string_view wrappedItemKey);

// Match targets: any JSON value (the application seals {"match_type": "host", "value": <host>}) under the vault
// key. The target id must be 8 to 64 characters of [A-Za-z0-9_-], else invalid_argument
// "targetId must be 8-64 characters of [A-Za-z0-9_-]", on sealing and on opening alike.
std::string encryptItemTarget(const Json& value, const SymmetricKey& vaultKey, std::string_view itemId,
                              std::string_view targetId);
// Answers the sealed value as it was, whatever its JSON kind.
Json decryptItemTarget(std::string_view envelope, const SymmetricKey& vaultKey, std::string_view itemId,
                       std::string_view targetId);

} // namespace zelvon
