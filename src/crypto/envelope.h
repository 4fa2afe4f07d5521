// The znv1 envelope: the one sealed text form of every secret that leaves or is stored on the device.
//
//   znv1.<header>.<ciphertext>[.<signature>]
//
// The header is base64url of compact JSON naming the algorithm, the purpose and the opening key. A context map,
// given by the sealer and again by the opener (never transmitted), is bound into the encryption in canonical form,
// so a sealed object cannot be moved to another item, vault, user or purpose. Sealed boxes may carry the sender's
// Ed25519 signature.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "crypto/kdf.h"
#include "crypto/keys.h"

namespace zelvon {

inline constexpr std::string_view kEnvelopeTag = "znv1";
inline constexpr std::size_t kEnvelopeMaxLength = 16'777'216; // characters

// Algorithms.
inline constexpr std::string_view kAlgXc20p = "xc20p";                  // XChaCha20-Poly1305 under a symmetric key
inline constexpr std::string_view kAlgX25519Seal = "x25519-seal";       // sealed box to an X25519 public key
inline constexpr std::string_view kAlgArgon2idXc20p = "argon2id-xc20p"; // XChaCha20-Poly1305, key from a password

// The purposes of the system's envelopes.
namespace purposes {
inline constexpr std::string_view itemMetadata = "item-metadata";
inline constexpr std::string_view itemPayload = "item-payload";
inline constexpr std::string_view itemKey = "item-key";
inline constexpr std::string_view itemTarget = "item-target";
inline constexpr std::string_view itemKeyGrant = "item-key-grant";
inline constexpr std::string_view vaultKey = "vault-key";
inline constexpr std::string_view vaultKeyRecovery = "vault-key-recovery";
inline constexpr std::string_view orgIdentityKey = "org-identity-key";
inline constexpr std::string_view recoveryShare = "recovery-share";
inline constexpr std::string_view accountKey = "account-key";
inline constexpr std::string_view accountKeyPassword = "account-key-password";
inline constexpr std::string_view accountKeyRecoveryCode = "account-key-recovery-code";
inline constexpr std::string_view localMasterKey = "local-master-key";
inline constexpr std::string_view localKeyring = "local-keyring";
inline constexpr std::string_view localData = "local-data";
inline constexpr std::string_view itemTotp = "item-totp";
inline constexpr std::string_view totpEscrow = "totp-escrow";
inline constexpr std::string_view vaultExport = "vault-export";
} // namespace purposes

// A context value: an integer from 0 to 2^53 - 1, or a text of 1 to 128 characters of [A-Za-z0-9._:@-].
using ContextValue = std::variant<std::int64_t, std::string>;
// A context map, e.g. EnvelopeContext{{"item", itemId}, {"ikv", 2}}. Keys match ^[a-z][a-z0-9_]{0,31}$.
using EnvelopeContext = std::map<std::string, ContextValue>;

// The compact JSON of the context with its keys sorted; "{}" when empty. Checks every key in sorted order:
// invalid_argument "Invalid context key "<key>"" or "Invalid context value for "<key>"" for the first offender.
std::string canonicalContext(const EnvelopeContext& context);

// The "kdf" entry of a password envelope header as read: "alg" is always "argon2id13", "ops" and "mem" are safe
// integers (their ranges are checked when the key is derived), "salt" is the base64url text as written.
struct EnvelopeKdf {
    std::string alg;
    std::int64_t ops = 0;
    std::int64_t mem = 0;
    std::string salt;
};

// A read-only view of a validated envelope header. Further keys of the header are tolerated and not kept; they
// are still authenticated, since the associated data covers the header text as received.
class EnvelopeHeader {
public:
    // The texts are views into the parsed envelope that holds this header.
    std::string_view alg() const { return _alg; }
    std::string_view purpose() const { return _purpose; }
    std::string_view keyId() const { return _keyId; }
    const std::optional<std::int64_t>& keyVersion() const { return _keyVersion; }
    const std::optional<std::string_view>& nonce() const { return _nonce; }
    const std::optional<std::string_view>& signer() const { return _signer; }
    // The "kdf" entry of a password envelope.
    const std::optional<EnvelopeKdf>& kdf() const { return _kdf; }

private:
    friend class EnvelopeParser;
    friend class ParsedEnvelope;
    EnvelopeHeader() = default;
    // Not copied: its texts are views into the parsed envelope's block.
    EnvelopeHeader(const EnvelopeHeader&) = delete;
    EnvelopeHeader& operator=(const EnvelopeHeader&) = delete;
    EnvelopeHeader(EnvelopeHeader&&) = default;
    EnvelopeHeader& operator=(EnvelopeHeader&&) = default;

    std::string_view _alg;
    std::string_view _purpose;
    std::string_view _keyId;
    std::optional<std::int64_t> _keyVersion;
    std::optional<std::string_view> _nonce;
    std::optional<std::string_view> _signer;
    std::optional<EnvelopeKdf> _kdf;
};

// An envelope split into its parts. The segment texts are exactly as received, since they are what the associated
// data and the signature cover; base64url is read only in its one canonical form, so the ciphertext text is the
// encoding of the ciphertext bytes and is not stored twice.
//
// The parts live in one block the parsed envelope owns (the ciphertext, the signature, the header text and the
// texts of the header's fields), and the accessors answer views into it: they are valid while the parsed envelope
// is, moves included. It is moved, never copied.
class ParsedEnvelope {
public:
    ParsedEnvelope(ParsedEnvelope&&) = default;
    ParsedEnvelope& operator=(ParsedEnvelope&&) = default;

    const EnvelopeHeader& header() const { return _header; }
    std::string_view headerText() const { return _headerText; }
    std::string ciphertextText() const { return toBase64Url(_ciphertext); }
    ByteView ciphertext() const { return _ciphertext; }
    const std::optional<ByteView>& signature() const { return _signature; }

private:
    friend class EnvelopeParser;
    ParsedEnvelope() = default;

    std::unique_ptr<std::uint8_t[]> _storage;
    EnvelopeHeader _header;
    std::string_view _headerText;
    ByteView _ciphertext;
    std::optional<ByteView> _signature;
};

// Splits and checks an envelope text without opening it. Failures, in the order checked: malformed "Envelope must
// be a string" (over 16,777,216 characters, or a JSON value that is not a string), unsupported "Unknown envelope
// prefix", malformed "Wrong number of envelope segments", the strict base64url and UTF-8 errors, malformed
// "Envelope header is not JSON", the header checks (see the source), malformed "Signature without signer id",
// signature_invalid "Signer id without signature".
ParsedEnvelope parseEnvelope(std::string_view text);
inline ParsedEnvelope parseEnvelope(const std::string& text) {
    return parseEnvelope(std::string_view(text));
}
inline ParsedEnvelope parseEnvelope(const char* text) {
    return parseEnvelope(std::string_view(text));
}
ParsedEnvelope parseEnvelope(const Json& value);

struct AeadSealOptions {
    std::optional<std::int64_t> keyVersion = std::nullopt;
    // Given for a password envelope: the header then names "argon2id-xc20p" and carries the parameters with which
    // the caller derived the key.
    std::optional<KdfParams> kdf = std::nullopt;
};

// Seals the plaintext under a 32-byte symmetric key with a fresh nonce. Never signed. The plaintext is neither
// kept nor wiped. malformed "Key must be 32 bytes" for a key of another length; invalid_argument for the context.
std::string aeadSeal(const EnvelopeContext& context, ByteView key, std::string_view keyId, ByteView plaintext,
                     std::string_view purpose, const AeadSealOptions& options = {});

struct BoxSealOptions {
    std::optional<std::int64_t> keyVersion = std::nullopt;
    // Signs the envelope; the header names the signer's key id in "sig".
    std::optional<SignKeyPair> signer = std::nullopt;
};

// Seals the plaintext to an X25519 public key (libsodium sealed box); kid = the recipient's key id. invalid_argument
// for the context; decrypt_failed "Invalid key agreement" for a recipient key of low order; key_wiped for a wiped
// signer.
std::string boxSeal(const EnvelopeContext& context, ByteView plaintext, std::string_view purpose,
                    const PublicKey& recipient, const BoxSealOptions& options = {});

struct AeadOpenOptions {
    std::string_view alg = kAlgXc20p; // kAlgArgon2idXc20p for a password envelope
    std::optional<std::int64_t> keyVersion = std::nullopt;
};

// Opens a symmetric envelope. The header must name the expected algorithm, purpose, key id and exactly the
// expected key version (none expected means none present), else context_mismatch. A signature is ignored.
// malformed "Invalid nonce length"; every failure to decrypt, a key of the wrong length included, is
// decrypt_failed "Decryption failed". The result is fresh; the caller wipes it.
Bytes aeadOpen(const ParsedEnvelope& parsed, const EnvelopeContext& context, ByteView key, std::string_view keyId,
               std::string_view purpose, const AeadOpenOptions& options = {});
// The same from the envelope's text: parseEnvelope and then aeadOpen, with the same failures in the same order,
// without keeping the envelope's parts.
Bytes aeadOpen(std::string_view text, const EnvelopeContext& context, ByteView key, std::string_view keyId,
               std::string_view purpose, const AeadOpenOptions& options = {});
// The same, appending the plaintext to `out` rather than answering a buffer of its own: the ciphertext is decoded
// at the end of `out` and opened there, so a caller opening many envelopes into one buffer allocates nothing per
// envelope. A buffer that must grow is copied and the old one wiped. On failure `out` holds what it held before
// (anything appended is wiped first).
void aeadOpenAppend(std::string_view text, const EnvelopeContext& context, ByteView key, std::string_view keyId,
                    std::string_view purpose, Bytes& out, const AeadOpenOptions& options = {});

struct BoxOpenOptions {
    std::optional<std::int64_t> keyVersion = std::nullopt;
    // The Ed25519 key that must have signed the envelope.
    std::optional<PublicKey> verifier = std::nullopt;
};

// Opens a sealed box with the recipient's key pair. Expectations as aeadOpen (algorithm x25519-seal, kid = the
// pair's key id), then the signature when a verifier is given (signature_invalid "Envelope is not signed by the
// expected key" / "Envelope signature does not verify"), then decryption: any failure, a wiped key pair or
// context that does not match included, is decrypt_failed "Decryption failed".
Bytes boxOpen(const ParsedEnvelope& parsed, const EnvelopeContext& context, const BoxKeyPair& pair,
              std::string_view purpose, const BoxOpenOptions& options = {});

namespace detail {
// A source of random bytes. Only fixed test vectors replace the system's.
using RandomSource = std::function<Bytes(std::size_t)>;
std::string aeadSeal(const RandomSource& random, const EnvelopeContext& context, ByteView key, std::string_view keyId,
                     ByteView plaintext, std::string_view purpose, const AeadSealOptions& options);
} // namespace detail

} // namespace zelvon
