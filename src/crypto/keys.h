// Key types: public keys with their ids, Ed25519 and X25519 key pairs, item and vault keys, key sets
// and organization identities. Private and symmetric bytes live in guarded holders shared by copies of
// the key object, so wiping a key wipes it for every holder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/sodium.h"

namespace zelvon {

// A 32-byte public key with its key id (the fingerprint of the bytes).
class PublicKey {
public:
    // Raises malformed "Public key must be 32 bytes" for another length.
    explicit PublicKey(Bytes bytes);
    // Strict base64url; the errors of fromBase64Url, then malformed "Public key must be 32 bytes".
    static PublicKey decode(std::string_view text);
    static PublicKey decode(const std::string& text) { return decode(std::string_view(text)); }
    static PublicKey decode(const char* text) { return decode(std::string_view(text)); }
    static PublicKey decode(const nlohmann::ordered_json& value);

    const std::string& id() const { return _id; }
    const Bytes& bytes() const { return _bytes; }
    std::string encoded() const { return toBase64Url(_bytes); }

protected:
    PublicKey() = default;
    void setPublic(Bytes bytes);

    std::string _id;
    Bytes _bytes;
};

// Ed25519 key pair. The secret is libsodium's 64-byte form: the seed followed by the public key.
class SignKeyPair : public PublicKey {
public:
    // Raises SodiumError for a seed that is not 32 bytes. The seed is neither kept nor wiped.
    static SignKeyPair fromSeed(ByteView seed);

    // key_wiped after the wipe.
    std::span<const std::uint8_t> privateKey() const { return _secret->bytes(); }
    std::span<const std::uint8_t> seed() const { return _secret->bytes().first(32); }
    const Secret& secret() const { return *_secret; }
    bool isWiped() const { return _secret->isWiped(); }
    void wipeKey() { _secret->wipeNow(); }

private:
    SignKeyPair() = default;
    std::shared_ptr<Secret> _secret;
};

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// The detached Ed25519 signature (64 bytes) of the message under the key pair.
Bytes signDetached(const SignKeyPair& key, ByteView message);

// Whether the signature is an Ed25519 signature of the message under the 32-byte public key. A key or signature
// of another length does not verify.
bool verifyDetached(ByteView signature, ByteView message, ByteView publicKey);

// X25519 key pair.
class BoxKeyPair : public PublicKey {
public:
    // Takes over the 32-byte private key (the given buffer is wiped). SodiumError for another length.
    static BoxKeyPair fromPrivate(Bytes&& privateKey);

    std::span<const std::uint8_t> privateKey() const { return _secret->bytes(); }
    const Secret& secret() const { return *_secret; }
    bool isWiped() const { return _secret->isWiped(); }
    void wipeKey() { _secret->wipeNow(); }

private:
    BoxKeyPair() = default;
    std::shared_ptr<Secret> _secret;
};

// An item or vault key: id (the item or vault id), version >= 1 and 32 key bytes.
class SymmetricKey {
public:
    // Takes over the bytes (wiped in the caller's buffer on every path). Checks, in this order:
    // invalid_argument "Key id required", invalid_argument "Key version must be positive",
    // malformed "Key must be 32 bytes".
    SymmetricKey(std::string id, int version, Bytes&& bytes);
    static SymmetricKey generate(std::string id, int version = 1);

    const std::string& id() const { return _id; }
    int version() const { return _version; }
    std::span<const std::uint8_t> bytes() const { return _secret->bytes(); }
    const Secret& secret() const { return *_secret; }
    bool isWiped() const { return _secret->isWiped(); }
    void wipeKey() { _secret->wipeNow(); }

private:
    std::string _id;
    int _version;
    std::shared_ptr<Secret> _secret;
};

// An account's or a device's keys: the encryption pair and the signing pair.
class KeySet {
public:
    static constexpr std::size_t kSerializedSize = 65;

    KeySet(BoxKeyPair box, SignKeyPair sign)
        : box(std::move(box))
        , sign(std::move(sign)) {}
    static KeySet generate();
    // Byte 0 = 1, then the X25519 private key, then the Ed25519 seed. key_wiped if either pair is wiped.
    Bytes serialize() const;
    // malformed "Invalid key set encoding". The input is left to the caller to wipe.
    static KeySet deserialize(ByteView bytes);
    // {"encryptionPublicKey", "signingPublicKey", "encryptionKeyId", "signingKeyId"} in that order.
    nlohmann::ordered_json exportPublic() const;
    void wipeKeys();

    BoxKeyPair box;
    SignKeyPair sign;
};

// An organization's Ed25519 identity key; keyPair is present only where the private key is held.
class OrgIdentity : public PublicKey {
public:
    static OrgIdentity generate(std::string organizationId, int version = 1);
    static OrgIdentity fromSeed(std::string organizationId, int version, ByteView seed);
    // Checks: invalid_argument "version must be positive"; the key reader's errors under the label
    // "identity public key"; key_mismatch "Identity key id does not match the key".
    static OrgIdentity import(const std::optional<std::string>& keyId, std::string organizationId,
                              const nlohmann::ordered_json& publicKey, int version);

    bool sameKeyAs(const OrgIdentity& other) const;

    const std::string& organizationId() const { return _organizationId; }
    int version() const { return _version; }
    const std::optional<SignKeyPair>& keyPair() const { return _keyPair; }
    void wipeKey() {
        if (_keyPair)
            _keyPair->wipeKey();
    }

private:
    OrgIdentity() = default;
    std::string _organizationId;
    int _version = 0;
    std::optional<SignKeyPair> _keyPair;
};

// Reads a 32-byte key written as base64url in a trust record. Errors, with the given label:
// malformed "<label> is not base64url", malformed "<label> must be 32 bytes".
Bytes readKeyBytes(const nlohmann::ordered_json& value, const QString& label);

} // namespace zelvon
