/*
 * Checks key ids, text decoding, the binary key set form, public export, wiping, constructor
 * checks and organization identities. Failing calls go through one helper that turns a CryptoError
 * into a pair of code name and message, so both are compared at once. Random keys serve where a
 * property must hold for whatever key comes up, fixed bytes where the expected value must be
 * known. Several expected values are computed by calling libsodium directly, so they do not depend
 * on the key classes under test.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "base/json.h"
#include "crypto/keys.h"

using namespace zelvon;

namespace {

// Only CryptoError is caught, so another exception type escapes and fails the test. An action that
// returns normally gives an empty code name, so a missing refusal shows up as an ordinary
// mismatch.
template <typename F> std::pair<std::string, std::string> keysFailureOf(F&& action) {
    try {
        action();
    } catch (const CryptoError& e) {
        return {e.codeName(), e.message().toStdString()};
    }
    return {"", "(no failure)"};
}

const std::pair<std::string, std::string> kKeysWiped{"key_wiped", "This key was wiped when the vault locked"};

TEST(KeyIds, AreTwentyTwoCharactersForAnyPublicKey) {
    for (int i = 0; i < 20; ++i) {
        const Bytes key = randomBytes(32);
        // 16 hash bytes are 128 bits; at 6 bits per character, unpadded, that takes 22 characters,
        // the last holding only 2 bits.
        EXPECT_EQ(fingerprint(key).size(), 22u);
        EXPECT_EQ(PublicKey(key).id(), fingerprint(key));
    }
    // The id is the base64url of the 16-byte BLAKE2b hash of the key.
    const Bytes zeros(32, 0);
    Bytes hash(16);
    // The null key with length 0 selects the unkeyed hash.
    crypto_generichash(hash.data(), 16, zeros.data(), zeros.size(), nullptr, 0);
    EXPECT_EQ(PublicKey(zeros).id(), toBase64Url(hash));
}

TEST(PublicKeyDecode, RefusesBadTextAndWrongLengths) {
    const Bytes key = randomBytes(32);
    EXPECT_EQ(PublicKey::decode(toBase64Url(key)).bytes(), key);
    EXPECT_EQ(PublicKey::decode(Json(toBase64Url(key))).encoded(), toBase64Url(key));
    // 31 and 33 bytes are both valid text, so only the length check can refuse them.
    EXPECT_EQ(keysFailureOf([&] { PublicKey::decode(toBase64Url(randomBytes(31))); }).second,
              "Public key must be 32 bytes");
    EXPECT_EQ(keysFailureOf([&] { PublicKey::decode(toBase64Url(randomBytes(33))); }).second,
              "Public key must be 32 bytes");
    // "AB" carries 12 bits for one byte. B is 1, so the 4 spare bits are 0001 instead of zero, and
    // "AA" would decode to the same byte.
    EXPECT_EQ(keysFailureOf([&] { PublicKey::decode("AB"); }).second, "Non-canonical base64url string");
    EXPECT_EQ(keysFailureOf([&] { PublicKey::decode(Json(12)); }).second, "Invalid base64url string");
}

TEST(KeySetEncoding, RoundTripsAndKeepsIds) {
    KeySet keys = KeySet::generate();
    Bytes encoded = keys.serialize();
    // One format byte plus two 32-byte secrets: 1 + 32 + 32 = 65.
    ASSERT_EQ(encoded.size(), 65u);
    EXPECT_EQ(encoded[0], 1);
    KeySet back = KeySet::deserialize(encoded);
    EXPECT_EQ(back.box.id(), keys.box.id());
    EXPECT_EQ(back.sign.id(), keys.sign.id());
    EXPECT_TRUE(equalBytes(back.sign.privateKey(), keys.sign.privateKey()));
    // The Ed25519 secret is the seed followed by the public key.
    EXPECT_TRUE(equalBytes(keys.sign.privateKey().subspan(32), keys.sign.bytes()));
    EXPECT_EQ(encoded[0], 1) << "the input is left to the caller";
    // The buffer holds both secrets in the clear, and wiping it is the caller's job.
    wipe(encoded);
}

TEST(KeySetEncoding, RefusesEveryOtherShape) {
    Bytes good = KeySet::generate().serialize();
    Bytes wrongFormat = good;
    wrongFormat[0] = 2;
    Bytes zeroFormat = good;
    zeroFormat[0] = 0;
    // The 64 and 66 byte inputs start with the accepted format byte 1, so only their length is
    // wrong; the two altered copies have the right length and a wrong first byte. The empty input
    // needs the length tested before byte 0 is read.
    const std::vector<Bytes> refused = {Bytes(64, 1), Bytes(66, 1), wrongFormat, zeroFormat, Bytes{}};
    for (const auto& b : refused)
        EXPECT_EQ(keysFailureOf([&] { KeySet::deserialize(b); }),
                  (std::pair<std::string, std::string>{"malformed", "Invalid key set encoding"}))
            << b.size();
}

TEST(KeySetExport, ListsFourTextsInOrder) {
    KeySet keys = KeySet::generate();
    const Json exported = keys.exportPublic();
    std::vector<std::string> names;
    for (const auto& [name, value] : exported.items())
        names.push_back(name);
    // Sorted names would put encryptionKeyId first, so this also requires Json to keep insertion
    // order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"encryptionPublicKey", "signingPublicKey", "encryptionKeyId", "signingKeyId"}));
    EXPECT_EQ(exported["encryptionPublicKey"], keys.box.encoded());
    EXPECT_EQ(exported["signingKeyId"], keys.sign.id());
}

TEST(Wiping, UseAfterWipeFailsWhilePublicPartsStayReadable) {
    KeySet keys = KeySet::generate();
    const std::string boxId = keys.box.id();
    KeySet shared = keys; // copies share the secret
    keys.wipeKeys();
    EXPECT_EQ(keysFailureOf([&] { keys.serialize(); }), kKeysWiped);
    // Only keys was wiped; the refusal here shows that the wipe reached the secret shared with the
    // copy.
    EXPECT_EQ(keysFailureOf([&] { shared.box.privateKey(); }), kKeysWiped);
    EXPECT_EQ(keysFailureOf([&] { shared.sign.seed(); }), kKeysWiped);
    EXPECT_EQ(keys.box.id(), boxId);
    EXPECT_EQ(keys.exportPublic()["encryptionKeyId"], boxId);

    SymmetricKey key = SymmetricKey::generate("item-1", 3);
    key.wipeKey();
    EXPECT_EQ(keysFailureOf([&] { key.bytes(); }), kKeysWiped);
    EXPECT_EQ(key.id(), "item-1");
    EXPECT_EQ(key.version(), 3);
}

TEST(Wiping, ASeedViewTakenBeforeTheWipeReadsZerosAfterIt) {
    SignKeyPair pair = SignKeyPair::fromSeed(Bytes(32, 7));
    // Both views are taken before the wipe and point into the pair's own storage, so they show
    // whether the secret is overwritten in place.
    const auto seedView = pair.seed();
    const auto privateView = pair.privateKey();
    // Proves that the view showed the real seed, so the zeros below come from the wipe.
    ASSERT_EQ(seedView[0], 7);
    pair.wipeKey();
    EXPECT_EQ(Bytes(seedView.begin(), seedView.end()), Bytes(32, 0));
    EXPECT_EQ(Bytes(privateView.begin(), privateView.end()), Bytes(64, 0));
}

TEST(SymmetricKeyChecks, RunInTheDocumentedOrder) {
    using Failure = std::pair<std::string, std::string>;
    struct Case {
        std::string id;
        int version;
        std::size_t length;
        Failure expected;
    };
    // Rows with several faults fix the order of the checks: an empty id wins over version 0 and
    // length 31, and version 0 wins over length 31.
    const Case cases[] = {
        {"", 0, 31, {"invalid_argument", "Key id required"}},
        {"", 1, 32, {"invalid_argument", "Key id required"}},
        {"v1", 0, 31, {"invalid_argument", "Key version must be positive"}},
        {"v1", -4, 32, {"invalid_argument", "Key version must be positive"}},
        {"v1", 1, 31, {"malformed", "Key must be 32 bytes"}},
        {"v1", 1, 33, {"malformed", "Key must be 32 bytes"}},
        {"v1", 1, 32, {"", "(no failure)"}},
    };
    for (const auto& c : cases) {
        // The fill is non-zero so that bytes left behind would be noticed.
        Bytes material(c.length, 0x5A);
        EXPECT_EQ(keysFailureOf([&] { SymmetricKey(c.id, c.version, std::move(material)); }), c.expected) << c.id;
        EXPECT_TRUE(std::all_of(material.begin(), material.end(), [](auto b) { return b == 0; }))
            << "the given bytes are wiped on every path";
    }
}

TEST(BoxKeyPair, TakesOverThePrivateKeyAndDerivesThePublicKey) {
    Bytes priv = randomBytes(32);
    // The copy must be made before priv is handed over, as it is needed afterwards to derive the
    // expected public key.
    const Bytes copy = priv;
    BoxKeyPair pair = BoxKeyPair::fromPrivate(std::move(priv));
    Bytes expected(32);
    crypto_scalarmult_base(expected.data(), copy.data());
    EXPECT_EQ(pair.bytes(), expected);
    EXPECT_TRUE(equalBytes(pair.privateKey(), copy));
    EXPECT_THROW(BoxKeyPair::fromPrivate(Bytes(31, 1)), SodiumError);
    EXPECT_THROW(SignKeyPair::fromSeed(Bytes(33, 1)), SodiumError);
}

TEST(OrgIdentityKeys, ImportChecksAndSameKeyComparison) {
    OrgIdentity owned = OrgIdentity::generate("org-7");
    EXPECT_EQ(owned.version(), 1);
    // Guards the dereference that follows.
    ASSERT_TRUE(owned.keyPair().has_value());
    EXPECT_EQ(owned.keyPair()->id(), owned.id());

    OrgIdentity imported = OrgIdentity::import(owned.id(), "org-7", Json(owned.encoded()), 1);
    EXPECT_FALSE(imported.keyPair().has_value());
    EXPECT_TRUE(imported.sameKeyAs(owned));
    // Without an id there is nothing to compare with the key. The version is 2 here and 1 in
    // owned, yet the keys count as the same.
    EXPECT_TRUE(OrgIdentity::import(std::nullopt, "org-7", Json(owned.encoded()), 2).sameKeyAs(owned));

    using Failure = std::pair<std::string, std::string>;
    EXPECT_EQ(keysFailureOf([&] { OrgIdentity::import(owned.id(), "org-7", Json(owned.encoded()), 0); }),
              (Failure{"invalid_argument", "version must be positive"}));
    // The plus sign belongs to the standard base64 alphabet, not to base64url.
    EXPECT_EQ(keysFailureOf([&] { OrgIdentity::import(std::nullopt, "org-7", Json("A+"), 1); }),
              (Failure{"malformed", "identity public key is not base64url"}));
    EXPECT_EQ(keysFailureOf([&] { OrgIdentity::import(std::nullopt, "org-7", Json(7), 1); }),
              (Failure{"malformed", "identity public key is not base64url"}));
    EXPECT_EQ(keysFailureOf([&] { OrgIdentity::import(std::nullopt, "org-7", Json(toBase64Url(Bytes(16, 1))), 1); }),
              (Failure{"malformed", "identity public key must be 32 bytes"}));
    // This id has the right length, so only the comparison with the key can refuse it.
    EXPECT_EQ(keysFailureOf([&] { OrgIdentity::import("AAAAAAAAAAAAAAAAAAAAAA", "org-7", Json(owned.encoded()), 1); }),
              (Failure{"key_mismatch", "Identity key id does not match the key"}));

    // Same id, different bytes: not the same key.
    OrgIdentity other = OrgIdentity::generate("org-7");
    // Deriving from PublicKey gives access to its protected fields, so an id can be paired with
    // bytes it was not computed from.
    struct Forged : PublicKey {
        Forged(const std::string& id, Bytes b) {
            _id = id;
            _bytes = std::move(b);
        }
    };
    OrgIdentity fromSeed = OrgIdentity::fromSeed("org-7", 1, Bytes(32, 3));
    OrgIdentity fromSeedAgain = OrgIdentity::fromSeed("org-7", 5, Bytes(32, 3));
    EXPECT_TRUE(fromSeed.sameKeyAs(fromSeedAgain));
    EXPECT_FALSE(fromSeed.sameKeyAs(other));
    // Assigning through the base reference replaces only the PublicKey part of other: it takes the
    // id of fromSeed and keeps its own bytes.
    static_cast<PublicKey&>(other) = Forged(fromSeed.id(), other.bytes());
    EXPECT_EQ(other.id(), fromSeed.id());
    EXPECT_FALSE(fromSeed.sameKeyAs(other));
}

} // namespace
