/*
 * Exercises the textual envelope format: sealing, parsing, opening, context binding, signatures
 * and key derivation. An envelope is dot-separated text (prefix, header, ciphertext and, when
 * signed, a signature), and the tests either compare it with fixed strings or take it apart, alter
 * one piece and join it again. Failures are compared as code and message pairs, so the tests fix
 * which check fires first as well as that one fires. Where exact text matters, nonces are supplied
 * through detail::aeadSeal; elsewhere keys and plaintexts are often random and the tests rely on
 * round trips.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "crypto/envelope.h"
#include "support/crypto_test_support.h"

using namespace zelvon;

namespace {

using test::bytesOf;
using test::Failure;
using test::failureOf;
using test::filled;
using test::fixedRandom;

// The one failure expected for a wrong key, a wrong context, altered ciphertext or a wiped private
// key. The tests compare the whole pair, so giving any of these causes its own message would break
// them.
const Failure kEnvelopeDecryptionFailed{"decrypt_failed", "Decryption failed"};

// Encodes the JSON exactly as given, without parsing or normalising it. That lets the tests build
// headers with odd spacing, repeated keys or broken syntax.
std::string headerSegment(std::string_view json) {
    return toBase64Url(asBytes(json));
}

// The envelope text with its header replaced by the given JSON.
std::string withHeader(const std::string& envelope, std::string_view json) {
    // The first dot ends the prefix and the second ends the header. The tail is taken from the
    // second dot itself, so the ciphertext and any signature follow unchanged. The text needs at
    // least two dots: with fewer, second is npos and substr throws std::out_of_range.
    const auto first = envelope.find('.');
    const auto second = envelope.find('.', first + 1);
    return envelope.substr(0, first + 1) + headerSegment(json) + envelope.substr(second);
}

// Index 0 of the result is the prefix, 1 the header, 2 the ciphertext and 3 the signature if there
// is one. Empty segments are kept and the result is never empty, so "a..b" gives three entries and
// "" gives one.
std::vector<std::string> segmentsOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // For "znv1.ab" the first search stops at 4, "znv1" is stored and start becomes 5. The next
    // search finds nothing, and the rest, "ab", is added after the loop.
    for (std::size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1)
        out.push_back(text.substr(start, dot - start));
    out.push_back(text.substr(start));
    return out;
}

// Undoes segmentsOf as long as the first segment is not empty, because the separator is chosen by
// whether anything has been written yet. Here the first segment is the envelope prefix, so that
// holds.
std::string joinSegments(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments)
        out += (out.empty() ? "" : ".") + s;
    return out;
}

// The private key is 32 copies of one byte, so the same fill gives the same pair and key id on
// every run. Tests that need a second recipient use another fill.
BoxKeyPair boxPairFrom(std::uint8_t fill) {
    return BoxKeyPair::fromPrivate(filled(fill, 32));
}

// ---- Fixed vectors, computed once with an independent implementation (PyNaCl and hashlib). ----

const Bytes kVectorKey = [] {
    // Bytes 0 to 31. Together with the nonce below this key determines the fixed symmetric vector,
    // so changing either one means computing that vector again.
    Bytes k(32);
    for (int i = 0; i < 32; ++i)
        k[i] = static_cast<std::uint8_t>(i);
    return k;
}();
// Bytes 100 to 123, the 24 bytes that XChaCha20 takes as its nonce.
const Bytes kVectorNonce = [] {
    Bytes n(24);
    for (int i = 0; i < 24; ++i)
        n[i] = static_cast<std::uint8_t>(100 + i);
    return n;
}();

// The exact text expected from sealing with kVectorKey and kVectorNonce. It depends on the order
// and spelling of the header keys, the canonical context and the associated data, so a change to
// any of these shows up here even when sealing and opening still agree with each other.
constexpr const char* kXc20pVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4YzIwcCIsInAiOiJpdGVtLW1ldGFkYXRhIiwia2lkIjoidmF1bHQtMSIsImt2IjozLCJuIjoiWkdWbVoyaHBhbXRz"
    "Ylc1dmNIRnljM1IxZG5kNGVYcDcifQ.B1GX0ZJLq7ildeVeyx_RrHnG2bVJhmjqFOmmUjEUyAWdQw";

// The derived key is checked separately from the envelope below, so a mismatch tells whether the
// derivation or the sealing has changed.
constexpr const char* kArgonDerivedHex = "fb16258c8f5dcf46d588a1af919b5bda94ee45e39722d56ee41ed89d1e60b0f8";
constexpr const char* kArgonVector =
    "znv1.eyJ2IjoxLCJhbGciOiJhcmdvbjJpZC14YzIwcCIsInAiOiJ2YXVsdC1leHBvcnQiLCJraWQiOiJleHBvcnQiLCJuIjoiV2xwYVdscGFXbHBh"
    "V2xwYVdscGFXbHBhV2xwYVdscGEiLCJrZGYiOnsiYWxnIjoiYXJnb24yaWQxMyIsIm9wcyI6MSwibWVtIjo4MTkyLCJzYWx0IjoiRVJFUkVSRVJF"
    "UkVSRVJFUkVSRVJFUSJ9fQ.jZYCXc8H3H0TPXPa2TsPc4HUjfLoW1qf9HW7vxzC";

// This vector is only opened, never reproduced: a libsodium sealed box uses a fresh ephemeral key
// each time, so sealing the same data again gives different text.
constexpr const char* kSignedBoxVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4MjU1MTktc2VhbCIsInAiOiJpdGVtLWtleS1ncmFudCIsImtpZCI6IkkyQ1FyUmxlU3N4dkVPNG9ZUjBGUXciLCJr"
    "diI6Miwic2lnIjoibUxqVTRLdUhwMXl3MGlDcXpra2RLZyJ9.EMznhK38ECq-6dNtxmj0yntfEEaPq6qM1GPZYV_0Imuf1KmT3C76bT6kt8xVrmM5"
    "JC4nkiJF_pI3Md8Xf4U0ltYnVVLjpxFIApVVB8aMZ7BDk9VowR9klRrHFEzkTMeyasU-CJbWUPs7FtjNyIEOGQ.m-LO_suvOMgqwlAbNYBdEBP82E"
    "ERovZ5RfZzmc8AYlPv-wBAVaIGYp_kzQ4dMORQ8ZjleyiZDk-aK-4pgxk4CA";

// Checks both directions against the vector: sealing must produce it to the byte, and opening the
// stored text, not the freshly sealed one, must return the plaintext.
TEST(EnvelopeVectors, SymmetricEnvelopeIsByteExact) {
    const EnvelopeContext context{{"item", "item-42"}};
    const Bytes plaintext = bytesOf(R"({"name":"Example"})");
    // The ordinary aeadSeal takes no random source. This variant does, and fixedRandom supplies
    // kVectorNonce, without which the text could not be compared.
    const std::string sealed = detail::aeadSeal(fixedRandom({kVectorNonce}), context, kVectorKey, "vault-1", plaintext,
                                                purposes::itemMetadata, {.keyVersion = 3});
    EXPECT_EQ(sealed, kXc20pVector);

    const ParsedEnvelope parsed = parseEnvelope(std::string_view(kXc20pVector));
    EXPECT_EQ(aeadOpen(parsed, context, kVectorKey, "vault-1", purposes::itemMetadata, {.keyVersion = 3}), plaintext);
}

// Sealing encrypts and encodes piece by piece straight into the text; at every size around the pieces' edges the
// ciphertext must be the one-shot XChaCha20-Poly1305 of the same bytes, and must open again.
TEST(EnvelopeVectors, LargeEnvelopesMatchOneShotEncryptionAtEverySize) {
    const EnvelopeContext context{{"item", "item-42"}, {"ikv", 7}};
    // The sizes sit on and beside the boundaries of 16-byte Poly1305 blocks and 64-byte ChaCha20
    // blocks. 192 and 6144 are multiples of 64 and also of 3, so they end on a whole cipher block
    // and a whole base64 group at once, while their neighbours split both. 12288 is twice 6144.
    for (std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 191, 192, 6143, 6144, 6145, 12288, 12289, 100'000}) {
        Bytes plaintext(size);
        // The step 131 is odd, so the byte takes all 256 values before it repeats. Adding the size
        // makes the data start differently from one size to the next, unless the sizes differ by a
        // multiple of 256.
        for (std::size_t i = 0; i < size; ++i)
            plaintext[i] = static_cast<std::uint8_t>(i * 131 + size);
        const std::string sealed = detail::aeadSeal(fixedRandom({kVectorNonce}), context, kVectorKey, "vault-1",
                                                    plaintext, purposes::itemPayload, {});
        const ParsedEnvelope parsed = parseEnvelope(sealed);
        // The associated data is the prefix, the header in its encoded form and the canonical
        // context, separated by newlines. Because the encoded text is used, not the decoded JSON,
        // two headers with the same meaning but different spelling authenticate differently.
        const std::string ad = "znv1\n" + std::string(parsed.headerText()) + "\n" + canonicalContext(context);
        Bytes expected(size + crypto_aead_xchacha20poly1305_ietf_ABYTES);
        // libsodium writes the ciphertext followed by the 16-byte tag. The output length pointer
        // may be null because the length is always the plaintext size plus 16, and the secret
        // nonce argument is unused by this construction.
        crypto_aead_xchacha20poly1305_ietf_encrypt(expected.data(), nullptr, plaintext.data(), plaintext.size(),
                                                   reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), nullptr,
                                                   kVectorNonce.data(), kVectorKey.data());
        ASSERT_EQ(Bytes(parsed.ciphertext().begin(), parsed.ciphertext().end()), expected) << size;
        // The 6 is the five characters of "znv1." plus the dot after the header; an unsigned
        // envelope has no further dot. For size 0 the tag alone remains, 16 bytes or 22 base64url
        // characters.
        ASSERT_EQ(sealed.size(), 6 + parsed.headerText().size() + base64UrlLength(expected.size())) << size;
        ASSERT_EQ(aeadOpen(parsed, context, kVectorKey, "vault-1", purposes::itemPayload), plaintext) << size;
    }
}

TEST(EnvelopeVectors, PasswordEnvelopeIsByteExact) {
    // The memory cost of 8192 is the lowest that deriveKey accepts, since 8191 is refused in the
    // derivation tests. It keeps this test quick.
    const KdfParams params{1, 8192, filled(0x11, 16)};
    Bytes key = deriveKey(bytesOf("correct horse"), params);
    EXPECT_EQ(toHex(key), kArgonDerivedHex);

    const EnvelopeContext context{{"export", "zelvon-export-1"}};
    // Passing kdf does not make sealing derive anything: the key is already derived. It selects
    // the argon2id-xc20p algorithm and records the parameters in the header, so that whoever opens
    // the envelope can repeat the derivation.
    const std::string sealed = detail::aeadSeal(fixedRandom({filled(0x5a, 24)}), context, key, "export",
                                                bytesOf("exported vault"), purposes::vaultExport, {.kdf = params});
    EXPECT_EQ(sealed, kArgonVector);

    const ParsedEnvelope parsed = parseEnvelope(std::string_view(kArgonVector));
    const KdfParams read = kdfOf(parsed);
    EXPECT_EQ(read.ops, 1);
    EXPECT_EQ(read.mem, 8192);
    EXPECT_EQ(read.salt, params.salt);
    // The algorithm has to be named here, because opening expects xc20p when the options leave it
    // out.
    EXPECT_EQ(aeadOpen(parsed, context, key, "export", purposes::vaultExport, {.alg = kAlgArgon2idXc20p}),
              bytesOf("exported vault"));
    wipe(key);
}

TEST(EnvelopeVectors, SignedSealedBoxFromAnotherImplementationOpens) {
    const BoxKeyPair recipient = boxPairFrom(0x22);
    const SignKeyPair signer = SignKeyPair::fromSeed(filled(0x33, 32));
    const ParsedEnvelope parsed = parseEnvelope(std::string_view(kSignedBoxVector));
    // The id is compared with the recipient rebuilt from its private key and then with a literal.
    // The first shows that the header names this key, and the second fixes how an id is computed
    // from a key.
    EXPECT_EQ(parsed.header().keyId(), recipient.id());
    EXPECT_EQ(parsed.header().keyId(), "I2CQrRleSsxvEO4oYR0FQw");
    EXPECT_EQ(parsed.header().signer(), signer.id());
    EXPECT_EQ(parsed.header().keyVersion(), 2);

    // The keys are not in sorted order here. The envelope still opens because both sides bind the
    // canonical form, which sorts them.
    const EnvelopeContext context{{"user", "u7"}, {"ikv", 2}, {"item", "item-42"}};
    Bytes expected(32);
    // The sealed item key is the bytes 32 to 63, so it cannot be confused with kVectorKey, which
    // holds 0 to 31.
    for (int i = 0; i < 32; ++i)
        expected[i] = static_cast<std::uint8_t>(32 + i);
    EXPECT_EQ(boxOpen(parsed, context, recipient, purposes::itemKeyGrant,
                      {.keyVersion = 2, .verifier = PublicKey(signer.bytes())}),
              expected);
}

// ---- Every purpose of the system round-trips with its algorithm, key id, version and context. ----

struct PurposeCase {
    // One row of the round-trip table. The algorithm decides which seal and open functions run and
    // where the key comes from.
    std::string_view purpose;
    std::string_view alg;
    // When this is empty the header carries no version, and the opener must expect none either. An
    // absent expectation is not a wildcard.
    std::optional<std::int64_t> keyVersion;
    EnvelopeContext context;
    // Controls three things together: whether a signer is passed when sealing, whether the header
    // and text carry a signature, and whether a verifier is demanded when opening.
    bool signedByGranter;
};

// Each xc20p row has a key version and no argon2id row has one, while the sealed boxes come in
// both kinds. Only sealed boxes are signed, and totpEscrow is the one that is not. A purpose is
// covered by the round trip only if it has a row here.
const std::vector<PurposeCase> kPurposes = {
    {purposes::itemMetadata, kAlgXc20p, 4, {{"item", "i-1"}}, false},
    {purposes::itemPayload, kAlgXc20p, 2, {{"item", "i-1"}}, false},
    {purposes::itemKey, kAlgXc20p, 4, {{"ikv", 2}, {"item", "i-1"}}, false},
    {purposes::itemTarget, kAlgXc20p, 4, {{"item", "i-1"}, {"kv", 4}, {"target", "t-9"}, {"vault", "v-3"}}, false},
    {purposes::itemKeyGrant, kAlgX25519Seal, 2, {{"ikv", 2}, {"item", "i-1"}, {"user", "u-5"}}, true},
    {purposes::vaultKey, kAlgX25519Seal, 4, {{"kv", 4}, {"user", "u-5"}, {"vault", "v-3"}}, true},
    {purposes::vaultKeyRecovery, kAlgX25519Seal, 4, {{"kv", 4}, {"org", "o-1"}, {"vault", "v-3"}}, true},
    {purposes::orgIdentityKey, kAlgX25519Seal, 1, {{"kv", 1}, {"org", "o-1"}, {"user", "u-5"}}, true},
    {purposes::recoveryShare, kAlgX25519Seal, std::nullopt, {{"org", "o-1"}, {"rk", "rk-1"}, {"user", "u-5"}}, true},
    {purposes::accountKey, kAlgX25519Seal, std::nullopt, {{"device", "d-2"}, {"user", "u-5"}}, true},
    {purposes::accountKeyPassword, kAlgArgon2idXc20p, std::nullopt, {{"user", "u-5"}}, false},
    {purposes::accountKeyRecoveryCode, kAlgArgon2idXc20p, std::nullopt, {{"user", "u-5"}}, false},
    {purposes::localMasterKey, kAlgArgon2idXc20p, std::nullopt, {{"user", "u-5"}}, false},
    {purposes::localKeyring, kAlgXc20p, 1, {{"user", "u-5"}}, false},
    {purposes::localData, kAlgXc20p, 1, {{"name", "history"}, {"user", "u-5"}}, false},
    {purposes::itemTotp, kAlgXc20p, 2, {{"item", "i-1"}}, false},
    {purposes::totpEscrow, kAlgX25519Seal, std::nullopt, {{"item", "i-1"}, {"org", "o-1"}, {"tek", "tek-1"}}, false},
    {purposes::vaultExport, kAlgArgon2idXc20p, std::nullopt, {{"export", "zelvon-export-1"}}, false},
};

TEST(EnvelopePurposes, EveryPurposeRoundTrips) {
    const BoxKeyPair recipient = boxPairFrom(0x42);
    const SignKeyPair granter = SignKeyPair::fromSeed(filled(0x43, 32));
    for (const auto& c : kPurposes) {
        SCOPED_TRACE(std::string(c.purpose));
        // 65 bytes is one more than a ChaCha20 block, so the round trip crosses a block boundary.
        const Bytes plaintext = randomBytes(65);
        std::string text;
        Bytes key = randomBytes(32);
        // Only used by the symmetric branches. A sealed box takes its key id from the recipient,
        // so boxSeal has no parameter for it.
        const std::string keyId = c.alg == kAlgArgon2idXc20p ? "pw" : "key-1";
        // Cheap Argon2id costs: the derivation itself is proven by the fixed vector.
        const KdfParams kdf{1, 8192, randomBytes(16)};
        if (c.alg == kAlgX25519Seal) {
            BoxSealOptions options{.keyVersion = c.keyVersion};
            if (c.signedByGranter)
                options.signer = granter;
            text = boxSeal(c.context, plaintext, c.purpose, recipient, options);
        } else if (c.alg == kAlgArgon2idXc20p) {
            // Replaces the random key with the derived one; the random value matters only to the
            // plain symmetric branch.
            key = deriveKey(bytesOf("a password"), kdf);
            text = aeadSeal(c.context, key, keyId, plaintext, c.purpose, {.kdf = kdf});
        } else {
            text = aeadSeal(c.context, key, keyId, plaintext, c.purpose, {.keyVersion = c.keyVersion});
        }

        const ParsedEnvelope parsed = parseEnvelope(text);
        EXPECT_EQ(parsed.header().alg(), c.alg);
        EXPECT_EQ(parsed.header().purpose(), c.purpose);
        // Compares two optionals, so a row without a version also proves that the header has none.
        EXPECT_EQ(parsed.header().keyVersion(), c.keyVersion);
        EXPECT_EQ(parsed.header().signer().has_value(), c.signedByGranter);
        EXPECT_EQ(parsed.signature().has_value(), c.signedByGranter);
        Bytes opened;
        if (c.alg == kAlgX25519Seal) {
            EXPECT_EQ(parsed.header().keyId(), recipient.id());
            BoxOpenOptions options{.keyVersion = c.keyVersion};
            // A verifier may be set only for signed rows: an unsigned box opened with a verifier
            // is refused, as ChecksTheSignerBeforeDecrypting shows.
            if (c.signedByGranter)
                options.verifier = PublicKey(granter.bytes());
            opened = boxOpen(parsed, c.context, recipient, c.purpose, options);
        } else {
            EXPECT_EQ(parsed.header().keyId(), keyId);
            // For password envelopes the key is derived again from the parameters read out of the
            // parsed header, not from the local kdf. This shows that the text itself carries all
            // that is needed besides the password.
            Bytes openKey = c.alg == kAlgArgon2idXc20p ? deriveKey(bytesOf("a password"), kdfOf(parsed)) : key;
            opened = aeadOpen(parsed, c.context, openKey, keyId, c.purpose, {.alg = c.alg, .keyVersion = c.keyVersion});
            // The overload that takes the text must give the same result as the one that takes a
            // parsed envelope, for the same expectations.
            Bytes fromText =
                aeadOpen(text, c.context, openKey, keyId, c.purpose, {.alg = c.alg, .keyVersion = c.keyVersion});
            EXPECT_EQ(fromText, plaintext);
            // Appended to what a buffer holds, the same plaintext follows it.
            Bytes appended = bytesOf("held");
            aeadOpenAppend(text, c.context, openKey, keyId, c.purpose, appended,
                           {.alg = c.alg, .keyVersion = c.keyVersion});
            EXPECT_EQ(appended, concatBytes({bytesOf("held"), plaintext}));
            // The derived key and the plaintext copies belong to this branch, so they are zeroed
            // before they go out of scope; key and opened are zeroed at the end of the iteration.
            wipe({&openKey, &fromText, &appended});
        }
        EXPECT_EQ(opened, plaintext);
        wipe({&key, &opened});
    }
}

// The order matters because the header is authenticated as text and the fixed vectors compare it
// byte for byte. Parsing accepts other orders, so only a comparison of the written JSON can notice
// a change.
TEST(EnvelopePurposes, HeaderKeysAreWrittenInTheDocumentedOrder) {
    const SignKeyPair signer = SignKeyPair::fromSeed(filled(0x43, 32));
    const BoxKeyPair recipient = boxPairFrom(0x42);
    const std::string box = boxSeal({}, bytesOf("x"), "account-key", recipient, {.keyVersion = 7, .signer = signer});
    // The sequence for a sealed box is v, alg, p, kid, kv, sig. There is no nonce key, and a
    // parser would refuse one.
    EXPECT_EQ(utf8String(fromBase64Url(segmentsOf(box)[1])), R"({"v":1,"alg":"x25519-seal","p":"account-key","kid":")" +
                                                                 recipient.id() + R"(","kv":7,"sig":")" + signer.id() +
                                                                 R"("})");

    // This envelope has neither a key version nor a signer, and the expected header leaves both
    // keys out instead of writing them as null. The nonce comes before the kdf object.
    const std::string password = detail::aeadSeal(fixedRandom({filled(1, 24)}), {}, kVectorKey, "pw", bytesOf("x"),
                                                  "account-key-password", {.kdf = KdfParams{3, 65536, filled(2, 16)}});
    EXPECT_EQ(utf8String(fromBase64Url(segmentsOf(password)[1])),
              R"({"v":1,"alg":"argon2id-xc20p","p":"account-key-password","kid":"pw","n":")" +
                  toBase64Url(filled(1, 24)) + R"(","kdf":{"alg":"argon2id13","ops":3,"mem":65536,"salt":")" +
                  toBase64Url(filled(2, 16)) + R"("}})");
}

// ---- Context binding. ----

TEST(EnvelopeContextBinding, CanonicalFormSortsKeysAndChecksEveryEntry) {
    // An empty context is still bound, as the two characters "{}". The associated data built by
    // hand in later tests ends in them for that reason.
    EXPECT_EQ(canonicalContext({}), "{}");
    EXPECT_EQ(canonicalContext({{"item", "x"}, {"ikv", 2}}), R"({"ikv":2,"item":"x"})");
    // 9007199254740991 is 2^53 - 1, the largest integer that a double-based JSON reader can hold
    // without ambiguity. The next integer is refused below. The string value shows the punctuation
    // allowed alongside letters and digits.
    EXPECT_EQ(canonicalContext({{"kv", 9007199254740991}, {"a_b", "A.b_c:d@e-f"}}),
              R"({"a_b":"A.b_c:d@e-f","kv":9007199254740991})");

    // Each row breaks one rule for a key or a value, apart from the last two, which hold two
    // offenders each. In "zed" and "Bad" the capital sorts first in ASCII, so "Bad" is reported
    // although it was given second.
    const std::vector<std::pair<EnvelopeContext, Failure>> refused = {
        {{{"item", -1}}, {"invalid_argument", R"(Invalid context value for "item")"}},
        {{{"item", 9007199254740992}}, {"invalid_argument", R"(Invalid context value for "item")"}},
        {{{"item", ""}}, {"invalid_argument", R"(Invalid context value for "item")"}},
        {{{"item", "a b"}}, {"invalid_argument", R"(Invalid context value for "item")"}},
        {{{"item", std::string(129, 'a')}}, {"invalid_argument", R"(Invalid context value for "item")"}},
        {{{"Item", "x"}}, {"invalid_argument", R"(Invalid context key "Item")"}},
        {{{"1item", "x"}}, {"invalid_argument", R"(Invalid context key "1item")"}},
        {{{std::string(33, 'a'), "x"}}, {"invalid_argument", "Invalid context key \"" + std::string(33, 'a') + "\""}},
        // The first offender in sorted order is reported.
        {{{"zed", -1}, {"Bad", 1}}, {"invalid_argument", R"(Invalid context key "Bad")"}},
        {{{"b", -1}, {"a", "no way"}}, {"invalid_argument", R"(Invalid context value for "a")"}},
    };
    for (const auto& [context, failure] : refused)
        EXPECT_EQ(failureOf([&] { canonicalContext(context); }), failure) << failure.second;
}

// The two schemes bind the context in different ways: the symmetric one as associated data, the
// sealed box through a hash placed before the data inside the box. Both are tested with the same
// contexts so that they stay equally strict.
TEST(EnvelopeContextBinding, IsOrderFreeButBindsEveryValue) {
    const Bytes key = randomBytes(32);
    const BoxKeyPair pair = boxPairFrom(7);
    const EnvelopeContext sealedWith{{"item", "x"}, {"ikv", 2}};
    const std::string aead = aeadSeal(sealedWith, key, "v", bytesOf("secret"), "item-key", {.keyVersion = 1});
    const std::string box = boxSeal(sealedWith, bytesOf("secret"), "item-key-grant", pair);

    // Opens both envelopes under one context and requires equal plaintexts, so the caller has a
    // single result to compare.
    auto openBoth = [&](const EnvelopeContext& context) {
        const Bytes a = aeadOpen(parseEnvelope(aead), context, key, "v", "item-key", {.keyVersion = 1});
        const Bytes b = boxOpen(parseEnvelope(box), context, pair, "item-key-grant");
        EXPECT_EQ(a, b);
        return a;
    };
    EXPECT_EQ(openBoth({{"ikv", 2}, {"item", "x"}}), bytesOf("secret"));
    // In turn these change a number, change a string, drop an entry, add one, and replace the
    // number 2 with the string "2". The last differs because the canonical form writes 2 without
    // quotes and "2" with them, so the type of a value is bound too.
    for (const EnvelopeContext& other : std::vector<EnvelopeContext>{{{"item", "x"}, {"ikv", 3}},
                                                                     {{"item", "y"}, {"ikv", 2}},
                                                                     {{"item", "x"}},
                                                                     {{"item", "x"}, {"ikv", 2}, {"user", "u"}},
                                                                     {{"item", "x"}, {"ikv", "2"}}}) {
        EXPECT_EQ(failureOf([&] { aeadOpen(parseEnvelope(aead), other, key, "v", "item-key", {.keyVersion = 1}); }),
                  kEnvelopeDecryptionFailed);
        EXPECT_EQ(failureOf([&] { boxOpen(parseEnvelope(box), other, pair, "item-key-grant"); }),
                  kEnvelopeDecryptionFailed);
    }
}

// ---- Parsing refuses every malformed envelope with its own message, in the documented order. ----

TEST(EnvelopeParsing, RefusesEveryMalformedEnvelope) {
    // 24 bytes, so 32 characters. Parsing checks only that the nonce is a string: rows below with
    // "n":"x" fail for other reasons, and the length is judged on opening.
    const std::string nonce = toBase64Url(filled(3, 24));
    // Arbitrary bytes, not the output of any seal. Parsing decodes the ciphertext but never
    // decrypts it, so its content makes no difference here.
    const std::string ct = toBase64Url(filled(4, 40));
    auto env = [&](std::string_view header) { return "znv1." + headerSegment(header) + "." + ct; };
    // This and the fragments below leave out the braces and the version, so each row can supply
    // its own version and add further keys. The fragment is valid by itself, which leaves the
    // added part as the only fault.
    const std::string xc = R"("alg":"xc20p","p":"item-key","kid":"v-1","n":")" + nonce + "\"";
    const std::string kdf = R"("kdf":{"alg":"argon2id13","ops":3,"mem":65536,"salt":"EREREREREREREREREREREQ"})";
    const std::string argon = R"("alg":"argon2id-xc20p","p":"vault-export","kid":"export","n":")" + nonce + "\"";
    const std::string box = R"("alg":"x25519-seal","p":"vault-key","kid":"k-1")";

    // The rows follow the order of the checks: size, prefix, number of segments, header decoding,
    // JSON, version, algorithm, purpose, key id, key version, signer, the fields of the algorithm,
    // ciphertext and signature. Some rows hold two faults to fix that order: with "p":"Item" and
    // "kid":"k?" both wrong, the purpose is reported. A row that is moved or simplified can lose
    // that property.
    const std::vector<std::pair<std::string, Failure>> cases = {
        {std::string(16'777'217, 'a'), {"malformed", "Envelope must be a string"}},
        {"", {"unsupported", "Unknown envelope prefix"}},
        {"znv2." + headerSegment("{}") + "." + ct, {"unsupported", "Unknown envelope prefix"}},
        {"ZNV1.a.b", {"unsupported", "Unknown envelope prefix"}},
        {"znv1", {"malformed", "Wrong number of envelope segments"}},
        {"znv1.a", {"malformed", "Wrong number of envelope segments"}},
        {"znv1.a.b.c.d", {"malformed", "Wrong number of envelope segments"}},
        // A sound header and ciphertext do not hide the dots after them.
        {env("{\"v\":1," + xc + "}") + ".AAAA.AAAA", {"malformed", "Wrong number of envelope segments"}},
        {"znv1.e30=." + ct, {"malformed", "Invalid base64url string"}},
        {"znv1.AB." + ct, {"malformed", "Non-canonical base64url string"}},
        {"znv1." + toBase64Url(Bytes{0xC0, 0x80}) + "." + ct, {"malformed", "Invalid UTF-8"}},
        {env("{\"v\":1,"), {"malformed", "Envelope header is not JSON"}},
        {env("[1]"), {"malformed", "Envelope header is not an object"}},
        {env("\"text\""), {"malformed", "Envelope header is not an object"}},
        {env("{\"v\":2," + xc + "}"), {"unsupported", "Unsupported envelope version 2"}},
        {env("{" + xc + "}"), {"unsupported", "Unsupported envelope version null"}},
        {env("{\"v\":\"1\"," + xc + "}"), {"unsupported", "Unsupported envelope version 1"}},
        {env(R"({"v":1,"alg":"aes-gcm","p":"x","kid":"k","n":"x"})"),
         {"unsupported", "Unsupported envelope algorithm"}},
        {env(R"({"v":1,"p":"x","kid":"k"})"), {"unsupported", "Unsupported envelope algorithm"}},
        {env(R"({"v":1,"alg":"xc20p","p":"Item","kid":"k?","n":"x"})"), {"malformed", "Invalid purpose"}},
        {env(R"({"v":1,"alg":"xc20p","p":")" + std::string(65, 'a') + R"(","kid":"k","n":"x"})"),
         {"malformed", "Invalid purpose"}},
        {env(R"({"v":1,"alg":"xc20p","p":"item","kid":"","n":"x"})"), {"malformed", "Invalid key id"}},
        {env(R"({"v":1,"alg":"xc20p","p":"item","kid":"a b","n":"x"})"), {"malformed", "Invalid key id"}},
        {env(R"({"v":1,"alg":"xc20p","p":"item","kid":")" + std::string(129, 'k') + R"(","n":"x"})"),
         {"malformed", "Invalid key id"}},
        {env("{\"v\":1," + xc + ",\"kv\":0}"), {"malformed", "Invalid key version"}},
        {env("{\"v\":1," + xc + ",\"kv\":9007199254740992}"), {"malformed", "Invalid key version"}},
        {env("{\"v\":1," + xc + ",\"kv\":\"2\"}"), {"malformed", "Invalid key version"}},
        {env("{\"v\":1," + xc + ",\"kv\":1.5}"), {"malformed", "Invalid key version"}},
        {env("{\"v\":1," + xc + ",\"sig\":5}"), {"malformed", "Invalid signer id"}},
        {env("{\"v\":1," + xc + ",\"sig\":\"\"}"), {"malformed", "Invalid signer id"}},
        {env("{\"v\":1," + box + ",\"n\":\"" + nonce + "\"}"), {"malformed", "Unexpected fields for sealed box"}},
        {env("{\"v\":1," + box + "," + kdf + "}"), {"malformed", "Unexpected fields for sealed box"}},
        {env(R"({"v":1,"alg":"xc20p","p":"item","kid":"k"})"), {"malformed", "Missing nonce"}},
        {env(R"({"v":1,"alg":"xc20p","p":"item","kid":"k","n":24})"), {"malformed", "Missing nonce"}},
        {env("{\"v\":1," + xc + "," + kdf + "}"), {"malformed", "Unexpected KDF parameters"}},
        {env("{\"v\":1," + argon + "}"), {"malformed", "Invalid KDF parameters"}},
        {env("{\"v\":1," + argon + R"(,"kdf":{"alg":"argon2i13","ops":3,"mem":65536,"salt":"AA"}})"),
         {"malformed", "Invalid KDF parameters"}},
        {env("{\"v\":1," + argon + R"(,"kdf":{"alg":"argon2id13","ops":"3","mem":65536,"salt":"AA"}})"),
         {"malformed", "Invalid KDF parameters"}},
        {env("{\"v\":1," + argon + R"(,"kdf":{"alg":"argon2id13","ops":3,"mem":9007199254740992,"salt":"AA"}})"),
         {"malformed", "Invalid KDF parameters"}},
        {env("{\"v\":1," + argon + R"(,"kdf":{"alg":"argon2id13","ops":3,"mem":65536,"salt":7}})"),
         {"malformed", "Invalid KDF parameters"}},
        {env("{\"v\":1," + argon + R"(,"kdf":[]})"), {"malformed", "Invalid KDF parameters"}},
        {"znv1." + headerSegment("{\"v\":1," + xc + "}") + ".a", {"malformed", "Invalid base64url string"}},
        {env("{\"v\":1," + xc + "}") + ".AB", {"malformed", "Non-canonical base64url string"}},
        {env("{\"v\":1," + xc + "}") + "." + toBase64Url(filled(5, 64)), {"malformed", "Signature without signer id"}},
        // The segments are decoded in order: the ciphertext's failure comes before the signature's.
        {"znv1." + headerSegment("{\"v\":1," + xc + ",\"sig\":\"s-1\"}") + ".AB.a",
         {"malformed", "Non-canonical base64url string"}},
        {env("{\"v\":1," + xc + ",\"sig\":\"s-1\"}") + ".a", {"malformed", "Invalid base64url string"}},
        {env("{\"v\":1," + xc + ",\"sig\":\"s-1\"}") + ".AB", {"malformed", "Non-canonical base64url string"}},
        {env("{\"v\":1," + xc + ",\"sig\":\"s-1\"}") + ".A=A=", {"malformed", "Invalid base64url string"}},
        {env("{\"v\":1," + xc + ",\"sig\":\"s-1\"}"), {"signature_invalid", "Signer id without signature"}},
    };
    // Opening straight from the text refuses each with the same failure, before anything is expected of it.
    const Bytes key = randomBytes(32);
    for (const auto& [text, failure] : cases) {
        // The failing text is cut to 200 characters in the message because one of the cases is
        // more than 16 million characters long.
        EXPECT_EQ(failureOf([&] { parseEnvelope(std::string_view(text)); }), failure)
            << (text.size() > 200 ? text.substr(0, 200) : text);
        // No header in the table has the key id "other" or the purpose "other-purpose". If the
        // expectations were compared before the text was fully parsed, these calls would report
        // context_mismatch instead of the row's failure.
        EXPECT_EQ(failureOf([&] { aeadOpen(std::string_view(text), {}, key, "other", "other-purpose"); }), failure)
            << (text.size() > 200 ? text.substr(0, 200) : text);
        // Made anew for each case, so the check below shows that this one failing call left the
        // buffer alone.
        Bytes held = bytesOf("held");
        EXPECT_EQ(failureOf([&] { aeadOpenAppend(text, {}, key, "other", "other-purpose", held); }), failure)
            << (text.size() > 200 ? text.substr(0, 200) : text);
        EXPECT_EQ(held, bytesOf("held"));
    }

    // A number and a null give the same failure as a text that is too long, so callers cannot tell
    // a wrong type from an excessive size.
    EXPECT_EQ(failureOf([&] { parseEnvelope(Json(12)); }), (Failure{"malformed", "Envelope must be a string"}));
    EXPECT_EQ(failureOf([&] { parseEnvelope(Json()); }), (Failure{"malformed", "Envelope must be a string"}));

    // The limit counts characters: 16,777,216 of them are still read (and then refused for what they are).
    EXPECT_EQ(failureOf([&] { parseEnvelope(std::string_view(std::string(16'777'216, 'a'))); }).second,
              "Unknown envelope prefix");
}

TEST(EnvelopeParsing, ToleratesUnknownHeaderKeysAndNullOptionals) {
    const Bytes key = randomBytes(32);
    const std::string sealed = aeadSeal({}, key, "k", bytesOf("data"), "item-key");
    // Copied into a string because nonce() is a view into the parsed envelope, and that temporary
    // is destroyed at the end of this statement.
    const std::string nonce(*parseEnvelope(sealed).header().nonce());
    // A null is read as if the key were absent for kv, sig and kdf. For kdf that matters twice: an
    // xc20p header with a real kdf object would be refused. The nested "future" value has to be
    // skipped as a whole.
    const std::string header = R"({"v":1,"alg":"xc20p","p":"item-key","kid":"k","kv":null,"sig":null,"kdf":null,)"
                               R"("n":")" +
                               nonce + R"(","future":{"x":[1,2]}})";
    const ParsedEnvelope parsed = parseEnvelope(withHeader(sealed, header));
    EXPECT_FALSE(parsed.header().keyVersion());
    EXPECT_FALSE(parsed.header().signer());
    // The header text is kept as received and not rebuilt from the parsed fields, which would drop
    // the nulls and the unknown key.
    EXPECT_EQ(parsed.headerText(), headerSegment(header));
    // Parsed, but the header text is authenticated as received: the rewritten header no longer opens.
    EXPECT_EQ(failureOf([&] { aeadOpen(parsed, {}, key, "k", "item-key"); }), kEnvelopeDecryptionFailed);
}

// Headers are JSON in any of its forms: white space, escapes, other number forms, nesting, repeated keys (the last
// one counts). Written headers are plain; whatever else arrives must read the same as through a JSON parser.
TEST(EnvelopeParsing, ReadsTheHeaderAsJson) {
    const std::string n = toBase64Url(filled(3, 24));
    const std::string ct = toBase64Url(filled(4, 40));
    struct Case {
        std::string header;
        // An empty code is the marker for a header that must parse; the purpose and key version of
        // a failing row are not looked at.
        Failure failure;     // none expected when the code is empty
        std::string purpose; // when parsed
        std::optional<std::int64_t> keyVersion;
    };
    // Holds what the rows do not vary. Each row puts its own version and purpose before or after
    // it, with the keys out of the order in which they are written.
    const std::string rest = R"("alg":"xc20p","kid":"k","n":")" + n + "\"";
    // Headers that begin as this program writes them and then differ.
    const std::string written = R"({"v":1,"alg":"xc20p","p":"a","kid":"k")";
    const std::string nonce = R"("n":")" + n + "\"";
    // The number rules differ by field. The version is compared by value, so 1.0 and 10e-1 both
    // count as 1, while the key version must be written as an integer, so 2.0 is refused although
    // it equals 2. For repeated keys the last one counts even when it is null: kv 3 followed by kv
    // null leaves no version, and a valid kdf followed by null is refused.
    const std::vector<Case> cases = {
        {written + R"(,"kv":2,)" + nonce + "}", {}, "a", 2},
        {written + R"(,"kv":2,)" + nonce + R"(,"kv":3})", {}, "a", 3},
        {written + R"(,"kv":2,)" + nonce + R"(,"p":"b"})", {}, "b", 2},
        {written + "," + nonce + " }", {}, "a", {}},
        {written + "," + nonce + R"(,"future":[1]})", {}, "a", {}},
        {R"({"v":1,"alg":"xc20p","p":"a\u002db","kid":"k",)" + nonce + "}", {}, "a-b", {}},
        {written + R"(,"kv":02,)" + nonce + "}", {"malformed", "Envelope header is not JSON"}, "", {}},
        {written + R"(,"kv":2.0,)" + nonce + "}", {"malformed", "Invalid key version"}, "", {}},
        {written + "," + nonce + "} x", {"malformed", "Envelope header is not JSON"}, "", {}},
        {written + "," + nonce + R"(,"sig":"s"})", {"signature_invalid", "Signer id without signature"}, "", {}},
        {" {\n\t\"v\" : 1 ,\r\"p\" : \"item-key\" , " + rest + " } ", {}, "item-key", {}},
        {R"({"v":1,"p":"item\u002dkey",)" + rest + "}", {}, "item-key", {}},
        {R"({"v":1.0,"p":"a",)" + rest + "}", {}, "a", {}},
        {R"({"v":10e-1,"p":"a",)" + rest + "}", {}, "a", {}},
        {R"({"v":1,"p":"a","kv":9007199254740991,)" + rest + "}", {}, "a", 9007199254740991},
        {R"({"v":1,"p":"a","kv":2.0,)" + rest + "}", {"malformed", "Invalid key version"}, "", {}},
        {R"({"v":1,"p":"a","kv":-0,)" + rest + "}", {"malformed", "Invalid key version"}, "", {}},
        {R"({"v":1,"p":"a","kv":-5,)" + rest + "}", {"malformed", "Invalid key version"}, "", {}},
        {R"({"v":2,"v":1,"p":"a","p":"b",)" + rest + "}", {}, "b", {}},
        {R"({"x":[1],"v":1,"p":"a","p":"b",)" + rest + "}", {}, "b", {}},
        {R"({"v":1,"p":"a","x":{"y":[1,{"z":null}],"w":"\u00e9"},)" + rest + "}", {}, "a", {}},
        {R"({"v":1,"p":"a","kv":3,"kv":null,)" + rest + "}", {}, "a", {}},
        {R"({"v":1,"p":"a",)" + rest + "} x", {"malformed", "Envelope header is not JSON"}, "", {}},
        {R"({"v":1,"p":"a",)" + rest + ",}", {"malformed", "Envelope header is not JSON"}, "", {}},
        {R"({"v":1,"p":"a","kv":01,)" + rest + "}", {"malformed", "Envelope header is not JSON"}, "", {}},
        {R"({"v":1,"p":"a\q",)" + rest + "}", {"malformed", "Envelope header is not JSON"}, "", {}},
        {"{\"v\":1,\"p\":\"a\tb\"," + rest + "}", {"malformed", "Envelope header is not JSON"}, "", {}},
        {R"({"v":true,"p":"a",)" + rest + "}", {"unsupported", "Unsupported envelope version true"}, "", {}},
        {R"({"v":[1],"p":"a",)" + rest + "}", {"unsupported", "Unsupported envelope version [1]"}, "", {}},
        {R"({"v":1.5,"p":"a",)" + rest + "}", {"unsupported", "Unsupported envelope version 1.5"}, "", {}},
        {R"({"v":-3,"p":"a",)" + rest + "}", {"unsupported", "Unsupported envelope version -3"}, "", {}},
        {R"({"v":null,"p":"a",)" + rest + "}", {"unsupported", "Unsupported envelope version null"}, "", {}},
        {R"({"v":"x\"y","p":"a",)" + rest + "}", {"unsupported", "Unsupported envelope version x\"y"}, "", {}},
        {R"({"v":1,"alg":"argon2id-xc20p","p":"a","kid":"k","n":"x","kdf":{"alg":"argon2id13","ops":1,"mem":8192,)"
         R"("salt":"AA"},"kdf":null})",
         {"malformed", "Invalid KDF parameters"},
         "",
         {}},
        {R"({"v":1,"alg":"argon2id-xc20p","p":"a","kid":"k","n":"x","kdf":{"alg":"argon2id13","ops":1,"mem":8192,)"
         R"("salt":"AA","salt":5}})",
         {"malformed", "Invalid KDF parameters"},
         "",
         {}},
    };
    for (const auto& c : cases) {
        const std::string text = "znv1." + headerSegment(c.header) + "." + ct;
        if (!c.failure.first.empty()) {
            EXPECT_EQ(failureOf([&] { parseEnvelope(text); }), c.failure) << c.header;
            continue;
        }
        // An unexpected failure is caught and recorded with the header that caused it, so the
        // remaining rows still run instead of the exception ending the test.
        try {
            const ParsedEnvelope parsed = parseEnvelope(text);
            EXPECT_EQ(parsed.header().purpose(), c.purpose) << c.header;
            EXPECT_EQ(parsed.header().keyVersion(), c.keyVersion) << c.header;
        } catch (const CryptoError& e) {
            ADD_FAILURE() << c.header << ": " << e.what();
        }
    }

    // The kdf entry as written by another JSON writer, with its keys in another order.
    const std::string kdfHeader = R"({"kdf":{"salt":"EREREREREREREREREREREQ","mem":8192,"ops":2,"alg":"argon2id13"},)"
                                  R"("n":"x","kid":"export","p":"vault-export","alg":"argon2id-xc20p","v":1})";
    // The cost values differ from each other and from the salt's type, so a reader that took the
    // kdf keys by position would put something in the wrong field.
    const KdfParams params = kdfOf(parseEnvelope("znv1." + headerSegment(kdfHeader) + "." + ct));
    EXPECT_EQ(params.ops, 2);
    EXPECT_EQ(params.mem, 8192);
    EXPECT_EQ(params.salt, filled(0x11, 16));
}

// The header's bytes are looked at eight at a time for what a plain reading cannot take (bytes beyond ASCII,
// control characters, backslashes): one at any offset, in the last few bytes too, must be found.
TEST(EnvelopeParsing, FindsWhatThePlainReadingCannotTakeAtEveryOffset) {
    const std::string n = toBase64Url(filled(3, 24));
    const std::string ct = toBase64Url(filled(4, 40));
    const Failure notJson{"malformed", "Envelope header is not JSON"};
    // Sixteen paddings move the special byte through every offset of an eight-byte step twice.
    for (std::size_t pad = 0; pad < 16; ++pad) {
        // The leading "p" keeps the purpose from being empty or starting with the tail when pad is
        // 0.
        const std::string a = "p" + std::string(pad, 'a');
        // The first tail goes at the end of the purpose and the second at the end of the nonce,
        // close to the end of the header. The first reaches bytes in the middle and the second the
        // last few, where fewer than eight may remain.
        auto parse = [&](std::string_view purposeTail, std::string_view nonceTail) {
            const std::string header = R"({"v":1,"alg":"xc20p","p":")" + a + std::string(purposeTail) +
                                       R"(","kid":"k","n":")" + n + std::string(nonceTail) + "\"}";
            return parseEnvelope("znv1." + headerSegment(header) + "." + ct);
        };
        EXPECT_EQ(parse("\\u002db", "").header().purpose(), a + "-b") << pad;
        // The nonce becomes 33 characters, which cannot be valid base64url, yet parsing returns it
        // because a nonce is decoded only on opening.
        EXPECT_EQ(*parse("", "\\u0041").header().nonce(), n + "A") << pad;
        EXPECT_EQ(failureOf([&] { parse("\tb", ""); }), notJson) << pad;
        EXPECT_EQ(failureOf([&] { parse("", "\x01"); }), notJson) << pad;
        // The three cases stop at different stages. A tab or 0x01 is valid UTF-8 but not allowed
        // raw in a JSON string. A lone 0xC3 already fails the UTF-8 check, which comes before
        // JSON. The pair 0xC3 0xA9 passes both and is refused only by the rule for purposes.
        EXPECT_EQ(failureOf([&] { parse("\xC3", ""); }), (Failure{"malformed", "Invalid UTF-8"})) << pad;
        EXPECT_EQ(failureOf([&] { parse("\xC3\xA9", ""); }), (Failure{"malformed", "Invalid purpose"})) << pad;
    }
}

// ---- Opening checks what the opener expects before it decrypts. ----

TEST(EnvelopeOpening, NamesTheMismatchedExpectation) {
    const Bytes key = randomBytes(32);
    const BoxKeyPair pair = boxPairFrom(9);
    const std::string aeadText = aeadSeal({}, key, "v-1", bytesOf("x"), "item-key", {.keyVersion = 2});
    // Has no key version, to test the opposite direction: an opener that expects version 1 must
    // refuse an envelope that states none.
    const std::string noVersionText = aeadSeal({}, key, "v-1", bytesOf("x"), "item-key");
    const std::string boxText = boxSeal({}, bytesOf("x"), "vault-key", pair, {.keyVersion = 3});
    const ParsedEnvelope aead = parseEnvelope(aeadText);
    const ParsedEnvelope noVersion = parseEnvelope(noVersionText);
    const ParsedEnvelope box = parseEnvelope(boxText);

    auto mismatch = [](const char* message) { return Failure{"context_mismatch", message}; };
    // The options also leave out the key version, which the envelope has as 2. That the algorithm
    // is named shows it is checked before the version.
    EXPECT_EQ(failureOf([&] { aeadOpen(aead, {}, key, "v-1", "item-key", {.alg = kAlgArgon2idXc20p}); }),
              mismatch("Unexpected envelope algorithm"));
    // The key id is wrong as well, since a sealed box carries its recipient's id. The algorithm
    // still comes first.
    EXPECT_EQ(failureOf([&] { aeadOpen(box, {}, key, "v-1", "vault-key", {.keyVersion = 3}); }),
              mismatch("Unexpected envelope algorithm"));
    EXPECT_EQ(failureOf([&] { aeadOpen(aead, {}, key, "v-1", "item-payload", {.keyVersion = 2}); }),
              mismatch("Envelope is for a different purpose"));
    EXPECT_EQ(failureOf([&] { aeadOpen(aead, {}, key, "v-2", "item-key", {.keyVersion = 2}); }),
              mismatch("Envelope is for a different key"));
    EXPECT_EQ(failureOf([&] { aeadOpen(aead, {}, key, "v-1", "item-key", {.keyVersion = 3}); }),
              mismatch("Envelope is for a different key version"));
    // Leaving the version out does not mean that any version will do. A caller that forgets it is
    // refused when the envelope has one.
    EXPECT_EQ(failureOf([&] { aeadOpen(aead, {}, key, "v-1", "item-key"); }),
              mismatch("Envelope is for a different key version"));
    EXPECT_EQ(failureOf([&] { aeadOpen(noVersion, {}, key, "v-1", "item-key", {.keyVersion = 1}); }),
              mismatch("Envelope is for a different key version"));
    EXPECT_EQ(failureOf([&] { boxOpen(box, {}, pair, "vault-key"); }),
              mismatch("Envelope is for a different key version"));
    EXPECT_EQ(failureOf([&] { boxOpen(box, {}, boxPairFrom(10), "vault-key", {.keyVersion = 3}); }),
              mismatch("Envelope is for a different key"));
    EXPECT_EQ(failureOf([&] { boxOpen(aead, {}, pair, "item-key", {.keyVersion = 2}); }),
              mismatch("Unexpected envelope algorithm"));

    // Opening from the text names the same mismatch.
    struct TextCase {
        // A pointer to one of the texts above, which outlive the table, so that the rows do not
        // copy them.
        const std::string* text;
        std::string_view keyId;
        std::string_view purpose;
        AeadOpenOptions options;
        const char* message;
    };
    // The same expectations as above for the overload that reads the text directly. It has its own
    // path to the checks, so their order has to be proven for it separately.
    const std::vector<TextCase> textCases = {
        {&aeadText, "v-1", "item-key", {.alg = kAlgArgon2idXc20p}, "Unexpected envelope algorithm"},
        {&boxText, "v-1", "vault-key", {.keyVersion = 3}, "Unexpected envelope algorithm"},
        {&aeadText, "v-1", "item-payload", {.keyVersion = 2}, "Envelope is for a different purpose"},
        {&aeadText, "v-2", "item-key", {.keyVersion = 2}, "Envelope is for a different key"},
        {&aeadText, "v-1", "item-key", {.keyVersion = 3}, "Envelope is for a different key version"},
        {&aeadText, "v-1", "item-key", {}, "Envelope is for a different key version"},
        {&noVersionText, "v-1", "item-key", {.keyVersion = 1}, "Envelope is for a different key version"},
    };
    for (const TextCase& c : textCases)
        EXPECT_EQ(failureOf([&] { aeadOpen(*c.text, {}, key, c.keyId, c.purpose, c.options); }), mismatch(c.message))
            << c.message;
}

TEST(EnvelopeOpening, RefusesWrongKeysAndNonces) {
    const Bytes key = randomBytes(32);
    const std::string sealed = aeadSeal({}, key, "k", bytesOf("data"), "item-key");
    const ParsedEnvelope parsed = parseEnvelope(sealed);
    // On opening, a key of 31 bytes or none at all fails just like a wrong key of the right
    // length. Sealing differs and names the length, as the last check in this test shows.
    EXPECT_EQ(failureOf([&] { aeadOpen(parsed, {}, randomBytes(32), "k", "item-key"); }), kEnvelopeDecryptionFailed);
    EXPECT_EQ(failureOf([&] { aeadOpen(parsed, {}, randomBytes(31), "k", "item-key"); }), kEnvelopeDecryptionFailed);
    EXPECT_EQ(failureOf([&] { aeadOpen(parsed, {}, Bytes{}, "k", "item-key"); }), kEnvelopeDecryptionFailed);
    for (const Bytes& wrongKey : {randomBytes(32), randomBytes(31), Bytes{}})
        EXPECT_EQ(failureOf([&] { aeadOpen(sealed, {}, wrongKey, "k", "item-key"); }), kEnvelopeDecryptionFailed);

    // 23 bytes encode without error, so the header parses and the length is first noticed on
    // opening.
    const std::string shortNonce = withHeader(sealed, R"({"v":1,"alg":"xc20p","p":"item-key","kid":"k","n":")" +
                                                          toBase64Url(filled(1, 23)) + "\"}");
    EXPECT_EQ(failureOf([&] { aeadOpen(parseEnvelope(shortNonce), {}, key, "k", "item-key"); }),
              (Failure{"malformed", "Invalid nonce length"}));
    // A single character can never be base64url, since it holds only 6 of the 8 bits of a byte. It
    // still passes parsing and fails when the nonce is decoded.
    const std::string badNonce = withHeader(sealed, R"({"v":1,"alg":"xc20p","p":"item-key","kid":"k","n":"A"})");
    EXPECT_EQ(failureOf([&] { aeadOpen(parseEnvelope(badNonce), {}, key, "k", "item-key"); }),
              (Failure{"malformed", "Invalid base64url string"}));
    EXPECT_EQ(failureOf([&] { aeadOpen(shortNonce, {}, key, "k", "item-key"); }),
              (Failure{"malformed", "Invalid nonce length"}));
    EXPECT_EQ(failureOf([&] { aeadOpen(badNonce, {}, key, "k", "item-key"); }),
              (Failure{"malformed", "Invalid base64url string"}));

    // A ciphertext shorter than the tag opens nothing.
    auto segments = segmentsOf(sealed);
    // 15 bytes is one less than the Poly1305 tag. The plaintext length is the ciphertext length
    // minus 16, so this must be caught before the subtraction is used.
    segments[2] = toBase64Url(filled(1, 15));
    EXPECT_EQ(failureOf([&] { aeadOpen(parseEnvelope(joinSegments(segments)), {}, key, "k", "item-key"); }),
              kEnvelopeDecryptionFailed);
    EXPECT_EQ(failureOf([&] { aeadOpen(joinSegments(segments), {}, key, "k", "item-key"); }),
              kEnvelopeDecryptionFailed);

    EXPECT_EQ(failureOf([&] { aeadSeal({}, randomBytes(16), "k", bytesOf("x"), "item-key"); }),
              (Failure{"malformed", "Key must be 32 bytes"}));
}

TEST(EnvelopeOpening, AFlippedByteAnywhereFailsWholly) {
    const Bytes key = randomBytes(32);
    const BoxKeyPair pair = boxPairFrom(11);
    const EnvelopeContext context{{"item", "i"}};
    const std::string aead = aeadSeal(context, key, "k", randomBytes(40), "item-payload");
    const std::string box = boxSeal(context, randomBytes(40), "item-key-grant", pair);

    // Flips one bit in the decoded bytes and encodes them again. Changing a character of the text
    // instead could give an invalid or non-canonical string, and parsing would refuse it before
    // authentication was tested.
    auto flipCiphertext = [](const std::string& text, std::size_t index) {
        auto segments = segmentsOf(text);
        Bytes ct = fromBase64Url(segments[2]);
        ct[index] ^= 0x01;
        segments[2] = toBase64Url(ct);
        return joinSegments(segments);
    };
    // 40 bytes of data and 16 of tag, so 56 positions are tried.
    const std::size_t aeadLength = parseEnvelope(aead).ciphertext().size();
    for (std::size_t i = 0; i < aeadLength; ++i) // the data and the 16-byte tag
    {
        const std::string flipped = flipCiphertext(aead, i);
        EXPECT_EQ(failureOf([&] { aeadOpen(parseEnvelope(flipped), context, key, "k", "item-payload"); }),
                  kEnvelopeDecryptionFailed)
            << i;
        EXPECT_EQ(failureOf([&] { aeadOpen(flipped, context, key, "k", "item-payload"); }), kEnvelopeDecryptionFailed)
            << i;
    }
    {
        // Appending: a failure once the ciphertext is decoded into the buffer (here a buffer that had to grow for
        // it) leaves the buffer holding what it held; a success after it appends as usual.
        Bytes held = bytesOf("held");
        // Asks for the spare capacity to be dropped so that appending has to reallocate. The
        // request is not binding, but the result must be the same either way.
        held.shrink_to_fit();
        EXPECT_EQ(failureOf([&] { aeadOpenAppend(flipCiphertext(aead, 3), context, key, "k", "item-payload", held); }),
                  kEnvelopeDecryptionFailed);
        EXPECT_EQ(held, bytesOf("held"));
        // Here the ciphertext is intact and the key is wrong. The buffer must be restored in the
        // same way, since the failure again comes only once the tag has been checked.
        EXPECT_EQ(failureOf([&] { aeadOpenAppend(aead, context, randomBytes(32), "k", "item-payload", held); }),
                  kEnvelopeDecryptionFailed);
        EXPECT_EQ(held, bytesOf("held"));
        // Two appends in a row show that each one starts at the current end of the buffer and
        // leaves what is before it untouched.
        aeadOpenAppend(aead, context, key, "k", "item-payload", held);
        aeadOpenAppend(aead, context, key, "k", "item-payload", held);
        const Bytes opened = aeadOpen(aead, context, key, "k", "item-payload");
        EXPECT_EQ(held, concatBytes({bytesOf("held"), opened, opened}));
    }
    // 120 bytes in all: 32 for the ephemeral key, 16 for the tag, 32 for the binding hash and 40
    // of data.
    const std::size_t boxLength = parseEnvelope(box).ciphertext().size();
    for (std::size_t i = 0; i < boxLength; ++i) // ephemeral key, tag, binding hash and data
        EXPECT_EQ(failureOf([&] { boxOpen(parseEnvelope(flipCiphertext(box, i)), context, pair, "item-key-grant"); }),
                  kEnvelopeDecryptionFailed)
            << i;

    const Bytes nonce = fromBase64Url(*parseEnvelope(aead).header().nonce());
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        Bytes flipped = nonce;
        flipped[i] ^= 0x80;
        // The nonce lives in the header, so a flipped nonce changes the associated data as well as
        // the key stream. The rest of the header is spelled as sealing writes it, which leaves the
        // nonce as the only difference.
        const std::string text = withHeader(aead, R"({"v":1,"alg":"xc20p","p":"item-payload","kid":"k","n":")" +
                                                      toBase64Url(flipped) + "\"}");
        EXPECT_EQ(failureOf([&] { aeadOpen(parseEnvelope(text), context, key, "k", "item-payload"); }),
                  kEnvelopeDecryptionFailed)
            << i;
    }
    // The same header written with other white space is another header.
    const std::string spaced =
        withHeader(aead, R"({"v":1, "alg":"xc20p","p":"item-payload","kid":"k","n":")" + toBase64Url(nonce) + "\"}");
    EXPECT_EQ(failureOf([&] { aeadOpen(parseEnvelope(spaced), context, key, "k", "item-payload"); }),
              kEnvelopeDecryptionFailed);
}

// ---- Sealed boxes: binding hash, signatures, wiped keys. ----

TEST(EnvelopeSealedBox, RefusesShortOrUnboundPlaintexts) {
    const BoxKeyPair pair = boxPairFrom(12);
    const std::string header =
        headerSegment(R"({"v":1,"alg":"x25519-seal","p":"vault-key","kid":")" + pair.id() + "\"}");
    // Seals with libsodium directly, so the test decides what is inside the box. boxSeal would put
    // the right hash in front, and the two refusals below could not be reached.
    auto sealRaw = [&](const Bytes& inner) {
        // A sealed box is 48 bytes longer than its content: 32 for the ephemeral public key and 16
        // for the tag.
        Bytes ct(inner.size() + crypto_box_SEALBYTES);
        crypto_box_seal(ct.data(), inner.data(), inner.size(), pair.bytes().data());
        return "znv1." + header + "." + toBase64Url(ct);
    };
    // Fewer than 32 bytes inside, and 32 bytes that are not the binding hash.
    EXPECT_EQ(failureOf([&] { boxOpen(parseEnvelope(sealRaw(filled(1, 31))), {}, pair, "vault-key"); }),
              kEnvelopeDecryptionFailed);
    // Long enough to hold a hash and 32 bytes of data, and the box itself decrypts. Only the
    // comparison with the binding hash can refuse it.
    EXPECT_EQ(failureOf([&] { boxOpen(parseEnvelope(sealRaw(filled(1, 64))), {}, pair, "vault-key"); }),
              kEnvelopeDecryptionFailed);
    // With the right hash the raw form opens: the hash of the associated data, then the data.
    const Bytes hash = blake2b(asBytes("znv1\n" + header + "\n{}"), 32);
    EXPECT_EQ(boxOpen(parseEnvelope(sealRaw(concatBytes({hash, bytesOf("ok")}))), {}, pair, "vault-key"),
              bytesOf("ok"));
    // The hash alone is complete: 32 bytes minus the 32 of the hash leaves an empty plaintext,
    // which is a valid result and not a failure.
    EXPECT_EQ(boxOpen(parseEnvelope(sealRaw(hash)), {}, pair, "vault-key"), Bytes{});
}

TEST(EnvelopeSealedBox, ChecksTheSignerBeforeDecrypting) {
    const BoxKeyPair pair = boxPairFrom(13);
    const SignKeyPair signer = SignKeyPair::fromSeed(filled(0x51, 32));
    const SignKeyPair other = SignKeyPair::fromSeed(filled(0x52, 32));
    const EnvelopeContext context{{"user", "u"}};
    const std::string signedBox = boxSeal(context, bytesOf("k"), "vault-key", pair, {.signer = signer});
    const std::string unsignedBox = boxSeal(context, bytesOf("k"), "vault-key", pair);
    const PublicKey signerKey(signer.bytes());
    const PublicKey otherKey(other.bytes());
    const Failure notExpected{"signature_invalid", "Envelope is not signed by the expected key"};
    const Failure doesNotVerify{"signature_invalid", "Envelope signature does not verify"};

    EXPECT_EQ(boxOpen(parseEnvelope(signedBox), context, pair, "vault-key", {.verifier = signerKey}), bytesOf("k"));
    // A signed box also opens when no verifier is given. A caller that depends on who sealed the
    // box must therefore pass one.
    EXPECT_EQ(boxOpen(parseEnvelope(signedBox), context, pair, "vault-key"), bytesOf("k"));
    // There are two signature failures. This one means that the signer is not the expected one or
    // is missing; the other means that the signer is named correctly but the signature does not
    // match.
    EXPECT_EQ(failureOf([&] { boxOpen(parseEnvelope(signedBox), context, pair, "vault-key", {.verifier = otherKey}); }),
              notExpected);
    EXPECT_EQ(
        failureOf([&] { boxOpen(parseEnvelope(unsignedBox), context, pair, "vault-key", {.verifier = signerKey}); }),
        notExpected);
    // The signature covers the context: another context fails at the signature, before any decryption.
    EXPECT_EQ(failureOf([&] {
                  // Without the signature the same wrong context would end in the decryption
                  // failure, as in IsOrderFreeButBindsEveryValue.
                  boxOpen(parseEnvelope(signedBox), {{"user", "v"}}, pair, "vault-key", {.verifier = signerKey});
              }),
              doesNotVerify);

    auto segments = segmentsOf(signedBox);
    Bytes signature = fromBase64Url(segments[3]);
    // The header still names the right signer, so the id check passes and the signature check
    // itself has to refuse the changed bit.
    signature[10] ^= 1;
    segments[3] = toBase64Url(signature);
    EXPECT_EQ(failureOf([&] {
                  boxOpen(parseEnvelope(joinSegments(segments)), context, pair, "vault-key", {.verifier = signerKey});
              }),
              doesNotVerify);
    // 10 bytes, where an Ed25519 signature has 64. Parsing accepts any length, so the length is
    // judged together with the signature and gives the same failure.
    segments[3] = toBase64Url(filled(1, 10)); // a signature of the wrong length
    EXPECT_EQ(failureOf([&] {
                  boxOpen(parseEnvelope(joinSegments(segments)), context, pair, "vault-key", {.verifier = signerKey});
              }),
              doesNotVerify);
    // A tampered ciphertext with a wrong verifier is refused for the signer, not for decryption.
    segments = segmentsOf(signedBox);
    segments[2] = toBase64Url(filled(0, 90));
    EXPECT_EQ(failureOf([&] {
                  boxOpen(parseEnvelope(joinSegments(segments)), context, pair, "vault-key", {.verifier = otherKey});
              }),
              notExpected);

    // A signature on a symmetric envelope (written by another sealer) parses, and opening ignores it.
    const Bytes key = randomBytes(32);
    const Bytes nonce = randomBytes(24);
    const std::string header = headerSegment(R"({"v":1,"alg":"xc20p","p":"item-key","kid":"k","n":")" +
                                             toBase64Url(nonce) + R"(","sig":"s-1"})");
    // The header in the associated data includes the signer id, so the id is authenticated by the
    // key, while the signature segment after it is not.
    const std::string ad = "znv1\n" + header + "\n{}";
    // One byte of data and the 16-byte tag.
    Bytes ciphertext(1 + 16);
    crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), nullptr, bytesOf("d").data(), 1, asBytes(ad).data(),
                                               ad.size(), nullptr, nonce.data(), key.data());
    const ParsedEnvelope parsed =
        parseEnvelope("znv1." + header + "." + toBase64Url(ciphertext) + "." + toBase64Url(filled(9, 64)));
    EXPECT_EQ(parsed.header().signer(), "s-1");
    EXPECT_EQ(aeadOpen(parsed, {}, key, "k", "item-key"), bytesOf("d"));
}

// The parts of a parsed envelope are views into a block it owns: they stay valid, and open, after the envelope has
// been moved (here into a growing vector, which moves every element again).
TEST(EnvelopeParsing, PartsSurviveMovesOfTheParsedEnvelope) {
    const Bytes key = filled(7, 32);
    const BoxKeyPair recipient = boxPairFrom(0x22);
    const SignKeyPair signer = SignKeyPair::fromSeed(filled(0x33, 32));
    const EnvelopeContext context{{"user", "u7"}, {"ikv", 2}, {"item", "item-42"}};
    // From an empty plaintext to several thousand bytes, so envelopes of very different sizes are
    // moved.
    const std::size_t sizes[] = {0, 1, 300, 5000};
    std::vector<std::string> texts;
    std::vector<ParsedEnvelope> parsed;
    for (std::size_t size : sizes) {
        texts.push_back(aeadSeal(context, key, "vault-1", filled(9, size), purposes::itemPayload));
        // Parses a temporary copy that is gone when the statement ends. An envelope that kept
        // views into its source text instead of its own block would be reading freed memory in the
        // comparisons below.
        parsed.push_back(parseEnvelope(std::string(texts.back())));
    }
    // Added last, so that it is parsed.back() and lies past the indexes covered by sizes. It is
    // the only entry with a signature.
    texts.push_back(std::string(kSignedBoxVector));
    parsed.push_back(parseEnvelope(std::string(texts.back())));

    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A fresh parse that has not been moved serves as the reference for each part.
        const ParsedEnvelope again = parseEnvelope(texts[i]);
        EXPECT_EQ(parsed[i].headerText(), again.headerText()) << i;
        EXPECT_TRUE(equalBytes(parsed[i].ciphertext(), again.ciphertext())) << i;
        EXPECT_EQ(parsed[i].header().nonce(), again.header().nonce()) << i;
        EXPECT_EQ(parsed[i].header().alg(), again.header().alg()) << i;
        EXPECT_EQ(parsed[i].header().purpose(), again.header().purpose()) << i;
        EXPECT_EQ(parsed[i].header().keyId(), again.header().keyId()) << i;
        EXPECT_EQ(parsed[i].header().signer(), again.header().signer()) << i;
        EXPECT_EQ(parsed[i].signature().has_value(), again.signature().has_value()) << i;
        if (parsed[i].signature()) {
            EXPECT_TRUE(equalBytes(*parsed[i].signature(), *again.signature())) << i;
        }
        // Puts the original text together again from the parts, which shows that none was
        // shortened or shifted. An unsigned envelope must not gain a trailing dot.
        EXPECT_EQ(texts[i], "znv1." + std::string(parsed[i].headerText()) + "." + parsed[i].ciphertextText() +
                                (parsed[i].signature() ? "." + toBase64Url(*parsed[i].signature()) : ""));
    }
    // Runs over sizes and not over texts, because the signed box at the end needs a key pair and
    // is opened separately.
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(aeadOpen(parsed[i], context, key, "vault-1", purposes::itemPayload), filled(9, sizes[i])) << i;
    EXPECT_EQ(boxOpen(parsed.back(), context, recipient, purposes::itemKeyGrant,
                      {.keyVersion = 2, .verifier = PublicKey(signer.bytes())})
                  .size(),
              32u);
}

TEST(EnvelopeSealedBox, RefusesUnusableKeys) {
    BoxKeyPair pair = boxPairFrom(14);
    const std::string sealed = boxSeal({}, bytesOf("k"), "vault-key", pair);
    pair.wipeKey();
    // The wiped pair still has its key id. Otherwise this would fail earlier, as an envelope for a
    // different key.
    EXPECT_EQ(failureOf([&] { boxOpen(parseEnvelope(sealed), {}, pair, "vault-key"); }), kEnvelopeDecryptionFailed);

    SignKeyPair signer = SignKeyPair::fromSeed(filled(0x53, 32));
    signer.wipeKey();
    // Only the code is compared, so the wording of the message is free to change. Sealing must
    // fail here and not fall back to an unsigned box.
    EXPECT_EQ(failureOf([&] { boxSeal({}, bytesOf("k"), "vault-key", boxPairFrom(15), {.signer = signer}); }).first,
              "key_wiped");

    // A recipient key of low order gives no shared secret to seal with.
    EXPECT_EQ(failureOf([&] { boxSeal({}, bytesOf("k"), "vault-key", PublicKey(Bytes(32, 0))); }),
              (Failure{"decrypt_failed", "Invalid key agreement"}));
}

// ---- Key derivation. ----

TEST(EnvelopeKdf, DerivationChecksItsParametersInOrder) {
    const Bytes salt = filled(1, 16);
    const Bytes pw = bytesOf("pw");
    const Failure range{"invalid_argument", "Argon2id parameters out of range"};
    // The limits are tested from just outside: 0 and 21 passes, 8191 and 2^31 for the memory. The
    // row with 21 passes and an empty salt breaks two rules and shows that the costs are checked
    // before the salt. The salt must be exactly 16 bytes, so 15 and 17 are both refused.
    const std::vector<std::pair<KdfParams, Failure>> cases = {
        {{0, 8192, salt}, range},
        {{21, 8192, salt}, range},
        {{1, 8191, salt}, range},
        {{1, 2'147'483'648, salt}, range},
        {{21, 8192, Bytes{}}, range},
        {{1, 8192, Bytes(15, 1)}, {"malformed", "Invalid salt"}},
        {{1, 8192, Bytes(17, 1)}, {"malformed", "Invalid salt"}},
    };
    for (const auto& [params, failure] : cases)
        EXPECT_EQ(failureOf([&] { deriveKey(pw, params); }), failure) << params.ops << " " << params.mem;
    EXPECT_EQ(failureOf([&] {
                  // The salt is empty too, so the password is checked before it.
                  deriveKey(Bytes{}, {1, 8192, Bytes{}});
              }),
              (Failure{"invalid_argument", "Password must not be empty"}));

    const KdfParams fresh = newKdf();
    EXPECT_EQ(fresh.ops, 3);
    // 64 x 1024 x 1024, or 64 MiB. The keyring variant below uses four times as much, 256 MiB.
    // Both values are fixed here so that the cost of new passwords cannot change unnoticed.
    EXPECT_EQ(fresh.mem, 67'108'864);
    EXPECT_EQ(fresh.salt.size(), 16u);
    // Each call must draw a new salt. Two random 16-byte salts are equal with a chance of 1 in
    // 2^128, so this does not fail by accident.
    EXPECT_NE(fresh.salt, newKdf().salt);
    EXPECT_EQ(newKdf(kKdfKeyringMem).mem, 268'435'456);
}

TEST(EnvelopeKdf, ParametersAreReadOnlyFromPasswordEnvelopes) {
    const std::string aead = aeadSeal({}, randomBytes(32), "k", bytesOf("d"), "item-key");
    EXPECT_EQ(failureOf([&] { kdfOf(parseEnvelope(aead)); }), (Failure{"context_mismatch", "Not a password envelope"}));
    // Out-of-range costs in a stored header parse, and are refused when the key is derived.
    const std::string hostile =
        detail::aeadSeal(fixedRandom({filled(1, 24)}), {}, kVectorKey, "pw", bytesOf("x"), "account-key-password",
                         {.kdf = KdfParams{21, 2'147'483'648, filled(2, 16)}});
    // Sealing wrote these costs without complaint because it was given a finished key and derived
    // nothing. Reading them back gives the stored values unclamped, so the range check in
    // deriveKey is what stops them from being used.
    const KdfParams read = kdfOf(parseEnvelope(hostile));
    EXPECT_EQ(read.ops, 21);
    EXPECT_EQ(read.mem, 2'147'483'648);
    EXPECT_EQ(failureOf([&] { deriveKey(bytesOf("pw"), read); }).second, "Argon2id parameters out of range");
}

} // namespace
