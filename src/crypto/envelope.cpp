#include "crypto/envelope.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace zelvon {

namespace {

constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991; // 2^53 - 1
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kBindingHashBytes = 32;

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
    return isLower(c) || isDigit(c) || (c >= 'A' && c <= 'Z');
}

// ^[a-z][a-z0-9-]{0,63}$
bool matchesPurposePattern(std::string_view s) {
    if (s.empty() || s.size() > 64 || !isLower(s[0]))
        return false;
    for (char c : s.substr(1))
        if (!isLower(c) && !isDigit(c) && c != '-')
            return false;
    return true;
}

// ^[A-Za-z0-9._:@-]{1,128}$
bool matchesIdPattern(std::string_view s) {
    if (s.empty() || s.size() > 128)
        return false;
    for (char c : s)
        if (!isAlnum(c) && c != '.' && c != '_' && c != ':' && c != '@' && c != '-')
            return false;
    return true;
}

// ^[a-z][a-z0-9_]{0,31}$
bool matchesContextKey(std::string_view s) {
    if (s.empty() || s.size() > 32 || !isLower(s[0]))
        return false;
    for (char c : s.substr(1))
        if (!isLower(c) && !isDigit(c) && c != '_')
            return false;
    return true;
}

// A JSON integer whose absolute value is at most 2^53 - 1.
std::optional<std::int64_t> safeInt(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(kMaxSafeInteger))
            return static_cast<std::int64_t>(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger)
            return v;
    }
    return std::nullopt;
}

// The text form of a header value in a message: a text as it is, null as "null", anything else as JSON.
QString valueText(const nlohmann::json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool isPresent(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

void appendJsonString(std::string& out, std::string_view text) {
    bool plain = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    if (plain) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// The header segment: base64url of the compact JSON object, keys in the documented order.
std::string serializeHeader(std::string_view alg, std::string_view keyId, const std::optional<std::int64_t>& keyVersion,
                            std::string_view purpose, const std::string* signerId, const Bytes* nonce,
                            const KdfParams* kdf) {
    std::string json;
    json.reserve(160);
    json += R"({"v":1,"alg":)";
    appendJsonString(json, alg);
    json += R"(,"p":)";
    appendJsonString(json, purpose);
    json += R"(,"kid":)";
    appendJsonString(json, keyId);
    if (keyVersion) {
        json += R"(,"kv":)";
        json += std::to_string(*keyVersion);
    }
    if (nonce) {
        json += R"(,"n":")";
        json += toBase64Url(*nonce);
        json += '"';
    }
    if (kdf) {
        json += R"(,"kdf":{"alg":"argon2id13","ops":)";
        json += std::to_string(kdf->ops);
        json += R"(,"mem":)";
        json += std::to_string(kdf->mem);
        json += R"(,"salt":")";
        json += toBase64Url(kdf->salt);
        json += R"("})";
    }
    if (signerId) {
        json += R"(,"sig":)";
        appendJsonString(json, *signerId);
    }
    json += '}';
    return toBase64Url(asBytes(json));
}

// "znv1" "\n" header "\n" canonical context
std::string associatedData(std::string_view headerText, std::string_view canonical) {
    std::string ad;
    ad.reserve(kEnvelopeTag.size() + headerText.size() + canonical.size() + 2);
    ad += kEnvelopeTag;
    ad += '\n';
    ad += headerText;
    ad += '\n';
    ad += canonical;
    return ad;
}

// "znv1-sig\n" header "." ciphertext "\n" canonical context
std::string signatureMessage(std::string_view headerText, std::string_view ciphertextText, std::string_view canonical) {
    std::string message;
    message.reserve(headerText.size() + ciphertextText.size() + canonical.size() + 16);
    message += kEnvelopeTag;
    message += "-sig\n";
    message += headerText;
    message += '.';
    message += ciphertextText;
    message += '\n';
    message += canonical;
    return message;
}

std::string assemble(std::string_view headerText, ByteView ciphertext) {
    std::string text;
    text.reserve(kEnvelopeTag.size() + headerText.size() + (ciphertext.size() * 4 + 2) / 3 + 2);
    text += kEnvelopeTag;
    text += '.';
    text += headerText;
    text += '.';
    text += toBase64Url(ciphertext);
    return text;
}

[[noreturn]] void failDecryption() {
    fail(CryptoErrorCode::decryptFailed, "Decryption failed");
}

// The length of a UTF-8 text in UTF-16 code units, as the length limit counts characters.
std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80)
            ++units;
        if (b >= 0xF0)
            ++units; // a character beyond the BMP takes two code units
    }
    return units;
}

void checkExpectations(const EnvelopeHeader& header, std::string_view alg, std::string_view keyId,
                       const std::optional<std::int64_t>& keyVersion, std::string_view purpose) {
    if (header.alg() != alg)
        fail(CryptoErrorCode::contextMismatch, "Unexpected envelope algorithm");
    if (header.purpose() != purpose)
        fail(CryptoErrorCode::contextMismatch, "Envelope is for a different purpose");
    if (header.keyId() != keyId)
        fail(CryptoErrorCode::contextMismatch, "Envelope is for a different key");
    if (header.keyVersion() != keyVersion)
        fail(CryptoErrorCode::contextMismatch, "Envelope is for a different key version");
}

void verifySignature(const ParsedEnvelope& parsed, std::string_view canonical,
                     const std::optional<PublicKey>& verifier) {
    if (!verifier)
        return;
    const auto& signature = parsed.signature();
    if (!signature || parsed.header().signer() != verifier->id())
        fail(CryptoErrorCode::signatureInvalid, "Envelope is not signed by the expected key");
    const std::string message = signatureMessage(parsed.headerText(), parsed.ciphertextText(), canonical);
    const bool verified = signature->size() == crypto_sign_BYTES &&
                          verifier->bytes().size() == crypto_sign_PUBLICKEYBYTES &&
                          crypto_sign_verify_detached(signature->data(), asBytes(message).data(), message.size(),
                                                      verifier->bytes().data()) == 0;
    if (!verified)
        fail(CryptoErrorCode::signatureInvalid, "Envelope signature does not verify");
}

} // namespace

// Parsing and header validation; a friend of the parsed types.
class EnvelopeParser {
public:
    static ParsedEnvelope parse(std::string_view text) {
        if (text.size() > kEnvelopeMaxLength && utf16Length(text) > kEnvelopeMaxLength)
            fail(CryptoErrorCode::malformed, "Envelope must be a string");

        // Split at every "."; only the first four segments are kept, the count is exact.
        std::string_view segments[4];
        std::size_t count = 0;
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = text.find('.', start);
            const std::string_view segment = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
            if (count < 4)
                segments[count] = segment;
            ++count;
            if (dot == std::string_view::npos)
                break;
            start = dot + 1;
        }
        if (segments[0] != kEnvelopeTag)
            fail(CryptoErrorCode::unsupported, "Unknown envelope prefix");
        if (count != 3 && count != 4)
            fail(CryptoErrorCode::malformed, "Wrong number of envelope segments");

        ParsedEnvelope parsed;
        {
            const std::string headerJson = utf8String(fromBase64Url(segments[1]));
            // Parsed into a sorted map: a hostile header with many keys costs n log n, not n squared.
            const nlohmann::json header = nlohmann::json::parse(headerJson, nullptr, false);
            if (header.is_discarded())
                fail(CryptoErrorCode::malformed, "Envelope header is not JSON");
            validateHeader(header, parsed._header);
        }
        parsed._ciphertext = fromBase64Url(segments[2]);
        if (count == 4)
            parsed._signature = fromBase64Url(segments[3]);

        if (parsed._signature && !parsed._header._signer)
            fail(CryptoErrorCode::malformed, "Signature without signer id");
        if (parsed._header._signer && !parsed._signature)
            fail(CryptoErrorCode::signatureInvalid, "Signer id without signature");

        parsed._headerText = std::string(segments[1]);
        parsed._ciphertextText = std::string(segments[2]);
        return parsed;
    }

private:
    static void validateHeader(const nlohmann::json& h, EnvelopeHeader& out) {
        if (!h.is_object())
            fail(CryptoErrorCode::malformed, "Envelope header is not an object");

        const auto v = h.find("v");
        const nlohmann::json version = v == h.end() ? nlohmann::json() : *v;
        if (!(version == 1))
            fail(CryptoErrorCode::unsupported, QStringLiteral("Unsupported envelope version ") + valueText(version));

        const auto alg = h.find("alg");
        const std::string_view algName = alg != h.end() && alg->is_string()
                                             ? std::string_view(alg->get_ref<const std::string&>())
                                             : std::string_view();
        if (algName != kAlgXc20p && algName != kAlgX25519Seal && algName != kAlgArgon2idXc20p)
            fail(CryptoErrorCode::unsupported, "Unsupported envelope algorithm");
        out._alg = std::string(algName);

        const auto p = h.find("p");
        if (p == h.end() || !p->is_string() || !matchesPurposePattern(p->get_ref<const std::string&>()))
            fail(CryptoErrorCode::malformed, "Invalid purpose");
        out._purpose = p->get<std::string>();

        const auto kid = h.find("kid");
        if (kid == h.end() || !kid->is_string() || !matchesIdPattern(kid->get_ref<const std::string&>()))
            fail(CryptoErrorCode::malformed, "Invalid key id");
        out._keyId = kid->get<std::string>();

        if (const auto kv = h.find("kv"); kv != h.end() && !kv->is_null()) {
            const auto value = safeInt(*kv);
            if (!value || *value < 1)
                fail(CryptoErrorCode::malformed, "Invalid key version");
            out._keyVersion = *value;
        }

        if (const auto sig = h.find("sig"); sig != h.end() && !sig->is_null()) {
            if (!sig->is_string() || !matchesIdPattern(sig->get_ref<const std::string&>()))
                fail(CryptoErrorCode::malformed, "Invalid signer id");
            out._signer = sig->get<std::string>();
        }

        const bool sealedBox = out._alg == kAlgX25519Seal;
        if (sealedBox) {
            if (isPresent(h, "n") || isPresent(h, "kdf"))
                fail(CryptoErrorCode::malformed, "Unexpected fields for sealed box");
        } else {
            const auto n = h.find("n");
            if (n == h.end() || !n->is_string())
                fail(CryptoErrorCode::malformed, "Missing nonce");
            out._nonce = n->get<std::string>();
        }

        if (out._alg != kAlgArgon2idXc20p) {
            if (isPresent(h, "kdf"))
                fail(CryptoErrorCode::malformed, "Unexpected KDF parameters");
            return;
        }
        const auto kdf = h.find("kdf");
        if (kdf == h.end() || !kdf->is_object())
            fail(CryptoErrorCode::malformed, "Invalid KDF parameters");
        const auto kdfAlg = kdf->find("alg");
        const auto ops = kdf->find("ops");
        const auto mem = kdf->find("mem");
        const auto salt = kdf->find("salt");
        std::optional<std::int64_t> opsValue, memValue;
        if (ops != kdf->end())
            opsValue = safeInt(*ops);
        if (mem != kdf->end())
            memValue = safeInt(*mem);
        const bool argon2id13 =
            kdfAlg != kdf->end() && kdfAlg->is_string() && kdfAlg->get_ref<const std::string&>() == "argon2id13";
        if (!argon2id13 || !opsValue || !memValue || salt == kdf->end() || !salt->is_string())
            fail(CryptoErrorCode::malformed, "Invalid KDF parameters");
        out._kdf = EnvelopeKdf{"argon2id13", *opsValue, *memValue, salt->get<std::string>()};
    }
};

std::string canonicalContext(const EnvelopeContext& context) {
    std::string out = "{";
    for (const auto& [key, value] : context) {
        const QString quotedKey =
            QStringLiteral("\"") + QString::fromUtf8(key.data(), qsizetype(key.size())) + QStringLiteral("\"");
        if (!matchesContextKey(key))
            fail(CryptoErrorCode::invalidArgument, QStringLiteral("Invalid context key ") + quotedKey);
        if (out.size() > 1)
            out += ',';
        out += '"';
        out += key;
        out += "\":";
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            if (*number < 0 || *number > kMaxSafeInteger)
                fail(CryptoErrorCode::invalidArgument, QStringLiteral("Invalid context value for ") + quotedKey);
            out += std::to_string(*number);
        } else {
            const auto& text = std::get<std::string>(value);
            if (!matchesIdPattern(text))
                fail(CryptoErrorCode::invalidArgument, QStringLiteral("Invalid context value for ") + quotedKey);
            out += '"';
            out += text;
            out += '"';
        }
    }
    out += '}';
    return out;
}

ParsedEnvelope parseEnvelope(std::string_view text) {
    return EnvelopeParser::parse(text);
}

ParsedEnvelope parseEnvelope(const Json& value) {
    if (!value.is_string())
        fail(CryptoErrorCode::malformed, "Envelope must be a string");
    return EnvelopeParser::parse(value.get_ref<const std::string&>());
}

std::string detail::aeadSeal(const RandomSource& random, const EnvelopeContext& context, ByteView key,
                             std::string_view keyId, ByteView plaintext, std::string_view purpose,
                             const AeadSealOptions& options) {
    const Bytes nonce = random(kNonceBytes);
    if (nonce.size() != kNonceBytes)
        throw SodiumError("the random source gave a nonce of the wrong length");
    const std::string header = serializeHeader(options.kdf ? kAlgArgon2idXc20p : kAlgXc20p, keyId, options.keyVersion,
                                               purpose, nullptr, &nonce, options.kdf ? &*options.kdf : nullptr);
    const std::string ad = associatedData(header, canonicalContext(context));

    Bytes ciphertext(plaintext.size() + kTagBytes);
    withKey(key, [&](ByteView guarded) {
        if (guarded.size() != kKeyBytes)
            fail(CryptoErrorCode::malformed, "Key must be 32 bytes");
        crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), nullptr, plaintext.data(), plaintext.size(),
                                                   asBytes(ad).data(), ad.size(), nullptr, nonce.data(),
                                                   guarded.data());
    });
    return assemble(header, ciphertext);
}

std::string aeadSeal(const EnvelopeContext& context, ByteView key, std::string_view keyId, ByteView plaintext,
                     std::string_view purpose, const AeadSealOptions& options) {
    return detail::aeadSeal(randomBytes, context, key, keyId, plaintext, purpose, options);
}

std::string boxSeal(const EnvelopeContext& context, ByteView plaintext, std::string_view purpose,
                    const PublicKey& recipient, const BoxSealOptions& options) {
    requireSodium();
    const std::string* signerId = options.signer ? &options.signer->id() : nullptr;
    const std::string header =
        serializeHeader(kAlgX25519Seal, recipient.id(), options.keyVersion, purpose, signerId, nullptr, nullptr);
    const std::string canonical = canonicalContext(context);

    // The sealed box carries the hash of the associated data in front of the data, which binds the header and
    // the context into a construction that has no associated data of its own.
    Bytes inner = concatBytes({blake2b(asBytes(associatedData(header, canonical)), kBindingHashBytes), plaintext});
    WipeOnExit wipeInner{&inner};
    Bytes ciphertext(inner.size() + crypto_box_SEALBYTES);
    if (crypto_box_seal(ciphertext.data(), inner.data(), inner.size(), recipient.bytes().data()) != 0)
        fail(CryptoErrorCode::decryptFailed, "Invalid key agreement");
    wipe(inner);

    std::string text = assemble(header, ciphertext);
    if (options.signer) {
        const std::string_view ciphertextText = std::string_view(text).substr(kEnvelopeTag.size() + header.size() + 2);
        const std::string message = signatureMessage(header, ciphertextText, canonical);
        Bytes signature(crypto_sign_BYTES);
        withKey(options.signer->secret(), [&](ByteView secretKey) {
            crypto_sign_detached(signature.data(), nullptr, asBytes(message).data(), message.size(), secretKey.data());
        });
        text += '.';
        text += toBase64Url(signature);
    }
    return text;
}

Bytes aeadOpen(const ParsedEnvelope& parsed, const EnvelopeContext& context, ByteView key, std::string_view keyId,
               std::string_view purpose, const AeadOpenOptions& options) {
    requireSodium();
    checkExpectations(parsed.header(), options.alg, keyId, options.keyVersion, purpose);
    const auto& nonceText = parsed.header().nonce();
    if (!nonceText)
        fail(CryptoErrorCode::malformed, "Invalid base64url string");
    const Bytes nonce = fromBase64Url(*nonceText);
    if (nonce.size() != kNonceBytes)
        fail(CryptoErrorCode::malformed, "Invalid nonce length");
    const std::string ad = associatedData(parsed.headerText(), canonicalContext(context));

    const Bytes& ciphertext = parsed.ciphertext();
    if (ciphertext.size() < kTagBytes || key.size() != kKeyBytes)
        failDecryption();
    Bytes plaintext(ciphertext.size() - kTagBytes);
    const bool opened = withKey(key, [&](ByteView guarded) {
        return crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), nullptr, nullptr, ciphertext.data(),
                                                          ciphertext.size(), asBytes(ad).data(), ad.size(),
                                                          nonce.data(), guarded.data()) == 0;
    });
    if (!opened) {
        wipe(plaintext);
        failDecryption();
    }
    return plaintext;
}

Bytes boxOpen(const ParsedEnvelope& parsed, const EnvelopeContext& context, const BoxKeyPair& pair,
              std::string_view purpose, const BoxOpenOptions& options) {
    requireSodium();
    checkExpectations(parsed.header(), kAlgX25519Seal, pair.id(), options.keyVersion, purpose);
    const std::string canonical = canonicalContext(context);
    verifySignature(parsed, canonical, options.verifier);

    const Bytes& ciphertext = parsed.ciphertext();
    if (ciphertext.size() < crypto_box_SEALBYTES)
        failDecryption();
    Bytes inner(ciphertext.size() - crypto_box_SEALBYTES);
    WipeOnExit wipeInner{&inner};
    bool opened = false;
    try {
        opened = withKey(pair.secret(), [&](ByteView secretKey) {
            return crypto_box_seal_open(inner.data(), ciphertext.data(), ciphertext.size(), pair.bytes().data(),
                                        secretKey.data()) == 0;
        });
    } catch (const CryptoError&) {
        opened = false; // a wiped key pair opens nothing
    }
    if (!opened)
        failDecryption();

    const Bytes binding = blake2b(asBytes(associatedData(parsed.headerText(), canonical)), kBindingHashBytes);
    if (inner.size() < kBindingHashBytes || !equalBytes(ByteView(inner).first(kBindingHashBytes), binding))
        failDecryption();
    return Bytes(inner.begin() + kBindingHashBytes, inner.end());
}

} // namespace zelvon
