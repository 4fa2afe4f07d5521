/*
 * Turns a password-protected export into the plain text inside it. The key-derivation settings are
 * read from the document and checked, the password and salt give a master key, and that is
 * stretched into an encryption key and a MAC key. The short validation string is decrypted first
 * and the data after it with the same keys. This order is what separates a wrong password, which
 * fails on the first string, from a damaged file, which fails only on the second.
 */
#include "core/importers/bitwarden_crypto.h"

#include <limits>
#include <memory>
#include <stdexcept>

#include <argon2.h>

#include "core/importers/import_record.h"
#include "core/importers/text_decoding.h"
#include "crypto/encoding.h"
#include "crypto/libcrypto.h"

namespace zelvon {

namespace {

constexpr std::size_t kBitwardenKeyBytes = 32;

[[noreturn]] void bitwardenDamaged() {
    throw ImportFormatException(QStringLiteral("That Bitwarden export is damaged."));
}

// A JSON number written as an integer (no decimal point or exponent) that fits an int.
std::optional<int> bitwardenInteger(const Json& document, const char* key) {
    const auto it = document.find(key);
    if (it == document.end())
        return std::nullopt;
    if (it->is_number_integer() || it->is_number_unsigned()) {
        // Unsigned values are read as unsigned first, since one beyond the signed 64-bit range
        // would turn negative. Values too large for an int are clamped: 5,000,000,000 becomes
        // 2,147,483,647, which lies outside every range fromExport accepts.
        if (it->is_number_unsigned()) {
            const auto value = it->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                return std::numeric_limits<int>::max();
            return static_cast<int>(value);
        }
        const auto value = it->get<std::int64_t>();
        if (value > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
        if (value < std::numeric_limits<int>::min())
            return std::numeric_limits<int>::min();
        return static_cast<int>(value);
    }
    return std::nullopt;
}

bool bitwardenWithin(std::optional<int> value, int low, int high) {
    // An absent value fails the check, so the callers may dereference the optional once it has
    // passed.
    return value && *value >= low && *value <= high;
}

} // namespace

std::optional<BitwardenKdf> BitwardenKdf::fromExport(const Json& document) {
    if (!document.is_object())
        return std::nullopt;
    const std::optional<int> type = bitwardenInteger(document, "kdfType");
    const int kdfType = type.value_or(0);
    const std::optional<int> iterations = bitwardenInteger(document, "kdfIterations");
    if (kdfType == 0) {
        // The bounds are applied before any derivation, so they also cap the work a file can
        // demand: 2,000,000 iterations pass, 2,000,001 do not.
        if (!bitwardenWithin(iterations, 5'000, 2'000'000))
            return std::nullopt;
        return BitwardenKdf{Algorithm::pbkdf2Sha256, *iterations, 0, 0};
    }
    if (kdfType == 1) {
        const std::optional<int> memory = bitwardenInteger(document, "kdfMemory");
        const std::optional<int> parallelism = bitwardenInteger(document, "kdfParallelism");
        if (!bitwardenWithin(iterations, 2, 10) || !bitwardenWithin(memory, 16, 1'024) ||
            !bitwardenWithin(parallelism, 1, 16))
            return std::nullopt;
        return BitwardenKdf{Algorithm::argon2id, *iterations, *memory, *parallelism};
    }
    return std::nullopt;
}

Bytes BitwardenKdf::derive(const QString& password, std::string_view salt) const {
    Bytes secret = utf8Bytes(password);
    // Overwrites the password bytes on both return paths and when the derivation throws.
    WipeOnExit wipeSecret{&secret};
    if (algorithm == Algorithm::pbkdf2Sha256)
        return pbkdf2Sha256(secret, asBytes(salt), iterations, kBitwardenKeyBytes);
    Bytes key(kBitwardenKeyBytes);
    // Hashing gives a salt of 32 bytes whatever the length of the text. The call below takes its
    // memory in KiB, so a setting of 64 MiB is passed as 64 * 1024 = 65,536.
    const Bytes saltHash = sha256(asBytes(salt));
    // libargon2 rather than libsodium: the salt is 32 bytes and the lanes may be several, and libsodium's
    // Argon2id takes neither.
    const int status =
        argon2id_hash_raw(static_cast<std::uint32_t>(iterations), static_cast<std::uint32_t>(memoryMiB) * 1024u,
                          static_cast<std::uint32_t>(parallelism), secret.data(), secret.size(), saltHash.data(),
                          saltHash.size(), key.data(), key.size());
    // A failure here, such as too little memory, says nothing about the file or the password, so
    // it is raised as a runtime error and not as a format or password exception.
    if (status != ARGON2_OK) {
        wipe(key);
        throw std::runtime_error(std::string("Argon2id failed: ") + argon2_error_message(status));
    }
    return key;
}

BitwardenKeys::BitwardenKeys(Bytes encryptionKey, Bytes macKey)
    : _encryptionKey(std::move(encryptionKey))
    , _macKey(std::move(macKey)) {}

BitwardenKeys::BitwardenKeys(BitwardenKeys&& other) noexcept
    : _encryptionKey(std::move(other._encryptionKey))
    , _macKey(std::move(other._macKey)) {}

BitwardenKeys::~BitwardenKeys() {
    wipe();
}

void BitwardenKeys::wipe() {
    // The qualified name is needed because the member wipe() hides the free function of the same
    // name.
    zelvon::wipe({&_encryptionKey, &_macKey});
}

Bytes BitwardenKeys::_hkdfExpand(ByteView key, std::string_view label) {
    Bytes info(label.begin(), label.end());
    // 0x01 is the HKDF counter of the first block, so "enc" is fed in as the bytes 65 6E 63 01.
    // One HMAC-SHA-256 block is 32 bytes, exactly the key size, so no second block is needed.
    info.push_back(0x01);
    return hmacSha256(key, info);
}

BitwardenKeys BitwardenKeys::stretch(ByteView masterKey) {
    // The two labels give different keys from one master key, so encryption and authentication do
    // not share one.
    Bytes encryption = _hkdfExpand(masterKey, "enc");
    Bytes mac = _hkdfExpand(masterKey, "mac");
    return BitwardenKeys(std::move(encryption), std::move(mac));
}

std::optional<Bytes> BitwardenKeys::decrypt(std::string_view cipherString) const {
    const std::size_t dot = cipherString.find('.');
    // Text without a dot is reported as an unknown encryption type too, not as damage.
    if (dot == std::string_view::npos || cipherString.substr(0, dot) != "2")
        throw ImportFormatException(
            QStringLiteral("That Bitwarden export uses an encryption type the importer does not read."));
    std::string_view rest = cipherString.substr(dot + 1);
    std::string_view parts[3];
    // Requires exactly three parts: the first two must be followed by a bar and the third must
    // not. "a|b|c" gives a, b and c, while "a|b" and "a|b|c|d" are both refused as damaged.
    for (int k = 0; k < 3; ++k) {
        const std::size_t bar = rest.find('|');
        if (k < 2 && bar == std::string_view::npos)
            bitwardenDamaged();
        if (k == 2 && bar != std::string_view::npos)
            bitwardenDamaged();
        parts[k] = rest.substr(0, bar);
        if (bar != std::string_view::npos)
            rest = rest.substr(bar + 1);
    }
    std::optional<Bytes> iv = fromBase64(parts[0]);
    std::optional<Bytes> ciphertext = fromBase64(parts[1]);
    std::optional<Bytes> mac = fromBase64(parts[2]);
    if (!iv || !ciphertext || !mac)
        bitwardenDamaged();
    // AES-CBC needs a 16-byte IV and whole 16-byte blocks, so a ciphertext of 40 bytes is refused
    // before any key is used.
    if (iv->size() != 16 || ciphertext->empty() || ciphertext->size() % 16 != 0)
        bitwardenDamaged();
    // The MAC covers the decoded IV followed by the ciphertext and is checked before decryption. A
    // mismatch returns none instead of throwing, because only the caller knows whether it means a
    // wrong password or damage.
    Bytes expected = hmacSha256(_macKey, concatBytes({*iv, *ciphertext}));
    const bool matches = mac->size() == expected.size() && equalBytes(*mac, expected);
    if (!matches)
        return std::nullopt;
    return aes256CbcDecrypt(_encryptionKey, *iv, *ciphertext);
}

QString decryptBitwardenExport(const Json& document, const QString& password) {
    // Answers a pointer into the document, which avoids copying the large data string; it is valid
    // only as long as the document is unchanged.
    const auto textAt = [&](const char* key) -> const std::string* {
        const auto it = document.find(key);
        if (it == document.end() || !it->is_string())
            return nullptr;
        return &it->get_ref<const std::string&>();
    };
    const std::string* salt = textAt("salt");
    const std::string* validation = textAt("encKeyValidation_DO_NOT_EDIT");
    const std::string* data = textAt("data");
    if (!salt || !validation || !data)
        bitwardenDamaged();
    // Checked before the password, so the user is not asked for one when the settings would be
    // refused anyway.
    const std::optional<BitwardenKdf> kdf = BitwardenKdf::fromExport(document);
    if (!kdf)
        throw ImportFormatException(
            QStringLiteral("That Bitwarden export uses key-derivation settings the importer does not accept."));
    // Trimming serves only this test for blankness; derive gets the password as typed, with its
    // outer spaces.
    if (password.trimmed().isEmpty())
        throw ImportPasswordRequired(true);

    Bytes masterKey = kdf->derive(password, *salt);
    const BitwardenKeys keys = BitwardenKeys::stretch(masterKey);
    wipe(masterKey);

    // Only whether it decrypts matters; the plaintext is not compared with anything and is wiped
    // at once.
    std::optional<Bytes> check = keys.decrypt(*validation);
    if (!check)
        throw ImportPasswordRequired(true);
    wipe(*check);

    // The same keys have just opened the validation string, so a failure now is blamed on the
    // file.
    std::optional<Bytes> plain = keys.decrypt(*data);
    if (!plain)
        bitwardenDamaged();
    // The returned text is built before this guard runs, so the bytes are overwritten only after
    // they have been decoded.
    WipeOnExit wipePlain{&*plain};
    return decodeUtf8Lenient(*plain);
}

} // namespace zelvon
