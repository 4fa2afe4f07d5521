/*
 * Builds key objects from random bytes, seeds, stored bytes or encoded text, and signs and
 * verifies with them. Public bytes pass through setPublic, which derives the id, while private
 * bytes end up in a shared Secret. KeySet and OrgIdentity are assembled from finished pairs, and
 * seeds held in local buffers are wiped when their scope ends.
 */
#include "crypto/keys.h"

#include <sodium.h>

namespace zelvon {

PublicKey::PublicKey(Bytes bytes) {
    setPublic(std::move(bytes));
}

// The one place that sets id and bytes, so the id matches the key. The fingerprint is taken first
// because the move empties the parameter.
void PublicKey::setPublic(Bytes bytes) {
    if (bytes.size() != 32)
        fail(CryptoErrorCode::malformed, "Public key must be 32 bytes");
    _id = fingerprint(bytes);
    _bytes = std::move(bytes);
}

PublicKey PublicKey::decode(std::string_view text) {
    return PublicKey(fromBase64Url(text));
}

PublicKey PublicKey::decode(const nlohmann::ordered_json& value) {
    return PublicKey(fromBase64Url(value));
}

SignKeyPair SignKeyPair::fromSeed(ByteView seed) {
    if (seed.size() != crypto_sign_SEEDBYTES)
        throw SodiumError("crypto_sign_seed_keypair needs a 32-byte seed");
    // libsodium writes the 64-byte secret directly into the holder, so no plain copy of it is made
    // here.
    auto secret = std::make_shared<Secret>(crypto_sign_SECRETKEYBYTES);
    Bytes publicKey(crypto_sign_PUBLICKEYBYTES);
    withKey(seed, [&](ByteView guardedSeed) {
        crypto_sign_seed_keypair(publicKey.data(), secret->mutableBytes().data(), guardedSeed.data());
    });
    // A new pair has no secret yet and its accessors dereference the pointer, so it must be set
    // before the pair is returned.
    SignKeyPair pair;
    pair.setPublic(std::move(publicKey));
    pair._secret = std::move(secret);
    return pair;
}

BoxKeyPair BoxKeyPair::fromPrivate(Bytes&& privateKey) {
    // Taken over before the length check, so a key of the wrong length ends up in the holder too.
    auto secret = std::make_shared<Secret>(Secret::takeOver(std::move(privateKey)));
    if (secret->size() != crypto_scalarmult_SCALARBYTES)
        throw SodiumError("crypto_scalarmult_base needs a 32-byte private key");
    Bytes publicKey(crypto_scalarmult_BYTES);
    if (crypto_scalarmult_base(publicKey.data(), secret->bytes().data()) != 0)
        throw SodiumError("crypto_scalarmult_base failed");
    BoxKeyPair pair;
    pair.setPublic(std::move(publicKey));
    pair._secret = std::move(secret);
    return pair;
}

SymmetricKey::SymmetricKey(std::string id, int version, Bytes&& bytes)
    : _id(std::move(id))
    , _version(version) {
    // The parameter only refers to the caller's buffer. Moving it into a guarded local first means
    // the refusals below wipe the bytes as well.
    Bytes taken = std::move(bytes);
    WipeOnExit guard{&taken};
    if (_id.empty())
        fail(CryptoErrorCode::invalidArgument, "Key id required");
    if (_version < 1)
        fail(CryptoErrorCode::invalidArgument, "Key version must be positive");
    if (taken.size() != 32)
        fail(CryptoErrorCode::malformed, "Key must be 32 bytes");
    // Reached only after the checks, so a constructed key has an id, a positive version and 32
    // bytes.
    _secret = std::make_shared<Secret>(Secret::takeOver(std::move(taken)));
}

SymmetricKey SymmetricKey::generate(std::string id, int version) {
    return SymmetricKey(std::move(id), version, randomBytes(32));
}

KeySet KeySet::generate() {
    Bytes seed = randomBytes(crypto_sign_SEEDBYTES);
    // fromSeed leaves the seed alone, so it is wiped here; the box key needs no guard because
    // fromPrivate takes it over.
    WipeOnExit guard{&seed};
    BoxKeyPair box = BoxKeyPair::fromPrivate(randomBytes(crypto_box_SECRETKEYBYTES));
    SignKeyPair sign = SignKeyPair::fromSeed(seed);
    return KeySet(std::move(box), std::move(sign));
}

Bytes KeySet::serialize() const {
    const std::uint8_t format = 1;
    // 1 + 32 + 32 = 65 bytes, kSerializedSize. Public keys are left out, since deserialize derives
    // them again. The result holds both private parts in plain bytes, for the caller to wipe.
    return concatBytes({ByteView(&format, 1), box.privateKey(), sign.seed()});
}

KeySet KeySet::deserialize(ByteView bytes) {
    // The size is tested first, so an empty input never reaches bytes[0].
    if (bytes.size() != kSerializedSize || bytes[0] != 1)
        fail(CryptoErrorCode::malformed, "Invalid key set encoding");
    // Byte 0 is the format, 1 to 32 the X25519 private key and 33 to 64 the Ed25519 seed.
    Bytes seed(bytes.begin() + 33, bytes.begin() + 65);
    WipeOnExit guard{&seed};
    Bytes privateKey(bytes.begin() + 1, bytes.begin() + 33);
    BoxKeyPair box = BoxKeyPair::fromPrivate(std::move(privateKey));
    SignKeyPair sign = SignKeyPair::fromSeed(seed);
    return KeySet(std::move(box), std::move(sign));
}

// Reads only public bytes and ids, so it still works after wipeKeys.
nlohmann::ordered_json KeySet::exportPublic() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["encryptionPublicKey"] = box.encoded();
    out["signingPublicKey"] = sign.encoded();
    out["encryptionKeyId"] = box.id();
    out["signingKeyId"] = sign.id();
    return out;
}

void KeySet::wipeKeys() {
    box.wipeKey();
    sign.wipeKey();
}

OrgIdentity OrgIdentity::generate(std::string organizationId, int version) {
    Bytes seed = randomBytes(crypto_sign_SEEDBYTES);
    WipeOnExit guard{&seed};
    return fromSeed(std::move(organizationId), version, seed);
}

OrgIdentity OrgIdentity::fromSeed(std::string organizationId, int version, ByteView seed) {
    SignKeyPair pair = SignKeyPair::fromSeed(seed);
    OrgIdentity identity;
    // Copies the public bytes, so it has to come before the pair is moved into the identity.
    identity.setPublic(pair.bytes());
    identity._organizationId = std::move(organizationId);
    identity._version = version;
    identity._keyPair = std::move(pair);
    return identity;
}

OrgIdentity OrgIdentity::import(const std::optional<std::string>& keyId, std::string organizationId,
                                const nlohmann::ordered_json& publicKey, int version) {
    if (version < 1)
        fail(CryptoErrorCode::invalidArgument, "version must be positive");
    OrgIdentity identity;
    identity.setPublic(readKeyBytes(publicKey, QStringLiteral("identity public key")));
    // The id is always computed from the key; a given keyId is only compared with it, and an
    // absent one skips the check. No key pair is set, so an imported identity cannot sign.
    if (keyId && *keyId != identity.id())
        fail(CryptoErrorCode::keyMismatch, "Identity key id does not match the key");
    identity._organizationId = std::move(organizationId);
    identity._version = version;
    return identity;
}

// Organization id and version do not count: two identities with the same key are equal here even
// at versions 1 and 2.
bool OrgIdentity::sameKeyAs(const OrgIdentity& other) const {
    return _id == other._id && equalBytes(_bytes, other._bytes);
}

Bytes readKeyBytes(const nlohmann::ordered_json& value, const QString& label) {
    Bytes bytes;
    // Decoding errors are replaced by one that carries the label, so the reader learns which key
    // was bad.
    try {
        bytes = fromBase64Url(value);
    } catch (const CryptoError&) {
        fail(CryptoErrorCode::malformed, label + QStringLiteral(" is not base64url"));
    }
    if (bytes.size() != 32)
        fail(CryptoErrorCode::malformed, label + QStringLiteral(" must be 32 bytes"));
    return bytes;
}

Bytes signDetached(const SignKeyPair& key, ByteView message) {
    Bytes signature(crypto_sign_BYTES);
    withKey(key.secret(), [&](ByteView secret) {
        // The null pointer skips the length output, as an Ed25519 signature has a fixed size.
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    });
    return signature;
}

bool verifyDetached(ByteView signature, ByteView message, ByteView publicKey) {
    // libsodium takes no length for the signature or the key and reads 64 and 32 bytes, so shorter
    // input must be turned away first.
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

} // namespace zelvon
