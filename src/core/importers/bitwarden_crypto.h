// Opening a password-protected Bitwarden export: the key derivation the file names (PBKDF2-SHA256 or
// Argon2id), the stretched key pair, and the decryption of its type-2 cipher strings (AES-256-CBC with
// HMAC-SHA256, encrypt-then-MAC). Every buffer of key material is overwritten as soon as it has served.
#pragma once

#include <optional>
#include <string_view>

#include <QString>

#include "base/bytes.h"
#include "base/json.h"

namespace zelvon {

// The key-derivation settings of an export, as accepted: PBKDF2-SHA256 with 5,000 to 2,000,000 iterations,
// or Argon2id with 2 to 10 passes, 16 to 1,024 MiB and 1 to 16 lanes.
struct BitwardenKdf {
    enum class Algorithm { pbkdf2Sha256, argon2id };

    Algorithm algorithm = Algorithm::pbkdf2Sha256;
    int iterations = 0;
    int memoryMiB = 0;   // 0 for PBKDF2
    int parallelism = 0; // 0 for PBKDF2

    // "kdfType" (absent or not an integer: PBKDF2), "kdfIterations", "kdfMemory", "kdfParallelism"; none when
    // the settings are not accepted. Integers only: 600000.0 is not one.
    static std::optional<BitwardenKdf> fromExport(const Json& document);

    // The 32-byte master key from the password's UTF-8 bytes. PBKDF2 takes the salt's UTF-8 bytes as they
    // are, Argon2id their SHA-256. The caller wipes the result.
    Bytes derive(const QString& password, std::string_view salt) const;
};

// The encryption key and the MAC key stretched from a master key. Owns both and wipes them when it ends.
class BitwardenKeys {
public:
    // HKDF-Expand (SHA-256, no extract step) of the master key with the infos "enc" and "mac".
    static BitwardenKeys stretch(ByteView masterKey);

    BitwardenKeys(BitwardenKeys&& other) noexcept;
    BitwardenKeys& operator=(BitwardenKeys&&) = delete;
    BitwardenKeys(const BitwardenKeys&) = delete;
    BitwardenKeys& operator=(const BitwardenKeys&) = delete;
    ~BitwardenKeys();

    // The plaintext of a type-2 cipher string "2.<iv>|<ciphertext>|<mac>" (standard padded base64), or none
    // when its MAC or padding does not verify. Throws ImportFormatException for another type or a malformed
    // string. The caller wipes the result.
    std::optional<Bytes> decrypt(std::string_view cipherString) const;

    const Bytes& encryptionKey() const { return _encryptionKey; }
    const Bytes& macKey() const { return _macKey; }

    void wipe();

private:
    BitwardenKeys(Bytes encryptionKey, Bytes macKey);
    // One block of HKDF-Expand: HMAC-SHA-256(key, label || 0x01).
    static Bytes _hkdfExpand(ByteView key, std::string_view label);

    Bytes _encryptionKey;
    Bytes _macKey;
};

// The plain export inside a password-protected one, as text. Throws ImportFormatException for a damaged file
// or settings the importer does not accept, and ImportPasswordRequired (wrong) for a blank or wrong password.
QString decryptBitwardenExport(const Json& document, const QString& password);

} // namespace zelvon
