// The sealed copies of an account's key set, and the password side of key derivation.
//
// The server keeps the account's keys (KeySet) only sealed:
//   - to each approved device's encryption key ("account-key", a sealed box signed by the device that made it);
//   - under a key derived from the master password ("account-key-password", Argon2id, kid "pw");
//   - under a key derived from the recovery code ("account-key-recovery-code", Argon2id, kid "rc").
// Every wrap draws a fresh salt, so each wrap and each unwrap runs one Argon2id derivation. At the default cost
// (ops 3, 64 MiB) that takes a noticeable fraction of a second, and the keyring's 256 MiB about a second: code on
// the UI thread calls the *Async forms, which run the same synchronous work on a worker thread and give the same
// results and failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QCoroTask>
#include <QString>

#include "crypto/kdf.h"
#include "crypto/keys.h"

namespace zelvon {

// The bytes of a password, PIN or export password: UTF-8 of its NFKC normal form, so the same password typed in
// another Unicode form (a combining accent, fullwidth letters) gives the same bytes. Fresh; the caller wipes them.
Bytes passwordBytes(const QString& password);

// deriveKey on a worker thread. The secret is taken over and wiped when the derivation ends; the result is fresh
// and the caller wipes it. The failures are those of deriveKey.
QCoro::Task<Bytes> deriveKeyAsync(Bytes secret, KdfParams params);

// Password copy. An empty password is refused with invalid_argument "Password must not be empty".
std::string wrapAccountKeyWithPassword(const KeySet& keys, const QString& password, std::string_view userId);
// Failures, in order: the envelope's parse errors; context_mismatch "Not a password envelope" (another algorithm);
// context_mismatch "Envelope is for a different purpose" (another purpose, or a kid other than "pw");
// malformed "Envelope KDF parameters out of range" (stored parameters out of range, or an empty password);
// malformed "Invalid salt"; decrypt_failed "Decryption failed" (a wrong password, or a copy of another user);
// malformed "Invalid key set encoding"; key_mismatch "Unwrapped account key does not match the expected account
// public key" when expectedKeyId is given and is not the id of the unwrapped encryption key.
KeySet unwrapAccountKeyWithPassword(std::string_view envelope, const QString& password,
                                    const std::optional<std::string>& expectedKeyId, std::string_view userId);

// Recovery-code copy. The code is normalised first (malformed "Not a valid recovery code").
std::string wrapAccountKeyWithRecoveryCode(const KeySet& keys, const QString& recoveryCode, std::string_view userId);
// As the password form, with kid "rc"; a badly formed code fails before the envelope is read.
KeySet unwrapAccountKeyWithRecoveryCode(std::string_view envelope, const QString& recoveryCode,
                                        const std::optional<std::string>& expectedKeyId, std::string_view userId);

// Device copy, sealed to the device's encryption key and signed by the device that makes it (a new account's first
// device signs its own copy; an approving device signs the copy it makes for a new one).
std::string wrapAccountKeyForDevice(const KeySet& keys, const PublicKey& deviceKey, std::string_view deviceId,
                                    const SignKeyPair& signer, std::string_view userId);
// The verifier is the signing key of the device that made the copy, as the server's device list gives it.
KeySet unwrapAccountKeyWithDevice(std::string_view envelope, const BoxKeyPair& device, std::string_view deviceId,
                                  const std::optional<std::string>& expectedKeyId, std::string_view userId,
                                  const PublicKey& verifier);

// The Argon2id forms on a worker thread. The key set is shared with the caller, who must not wipe it while the
// task runs.
QCoro::Task<std::string> wrapAccountKeyWithPasswordAsync(KeySet keys, QString password, std::string userId);
QCoro::Task<KeySet> unwrapAccountKeyWithPasswordAsync(std::string envelope, QString password,
                                                      std::optional<std::string> expectedKeyId, std::string userId);
QCoro::Task<std::string> wrapAccountKeyWithRecoveryCodeAsync(KeySet keys, QString recoveryCode, std::string userId);
QCoro::Task<KeySet> unwrapAccountKeyWithRecoveryCodeAsync(std::string envelope, QString recoveryCode,
                                                          std::optional<std::string> expectedKeyId, std::string userId);

namespace detail {
// The wraps with given derivation parameters instead of fresh default ones (tests use the cheapest that
// deriveKey accepts).
std::string wrapAccountKeyWithPassword(const KdfParams& params, const KeySet& keys, const QString& password,
                                       std::string_view userId);
std::string wrapAccountKeyWithRecoveryCode(const KdfParams& params, const KeySet& keys, const QString& recoveryCode,
                                           std::string_view userId);
QCoro::Task<std::string> wrapAccountKeyWithPasswordAsync(KdfParams params, KeySet keys, QString password,
                                                         std::string userId);
QCoro::Task<std::string> wrapAccountKeyWithRecoveryCodeAsync(KdfParams params, KeySet keys, QString recoveryCode,
                                                             std::string userId);
} // namespace detail

} // namespace zelvon
