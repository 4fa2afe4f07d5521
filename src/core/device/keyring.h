// The local keyring: what a device keeps between runs. The decrypted device state (KeyringData) is sealed under
// a random 32-byte master key, and the master key under the user's local secret (a local password or a PIN)
// with Argon2id; both live in one record of the secret store under "zelvon.keyring". With biometric unlock on,
// a copy of the master key lives in the biometric store. Small side records are sealed under the same master
// key under names that begin with "zelvon.data.".
//
// Stored record (JSON object, keys in this order when written):
//   "v" 1, "base_url", "user_id", "biometric" (only true counts), "secret" ("password" or "pin"),
//   "key" (the master key sealed under the local secret), "data" (the KeyringData sealed under the master key),
//   "failures" and "last_failure" (wrong secrets since the last success, and the time of the last one in
//   milliseconds since the Unix epoch; both absent when there were none).
//
// One Keyring per run, on the UI thread. Every operation but lock() is asynchronous. Failures: WrongPassword,
// LockedOut, KeyringStateError ("No keyring on this device", "Keyring is locked"), CryptoError from the
// envelopes, KeyringDataError/RecordTypeError for data that opens but does not read, and the store's own
// SecretStoreError, which always passes to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/device/keyring_data.h"
#include "core/device/secret_store.h"
#include "crypto/kdf.h"
#include "crypto/sodium.h"

namespace zelvon {

inline constexpr const char* kKeyringRecordKey = "zelvon.keyring";
inline constexpr const char* kSideDataPrefix = "zelvon.data.";

struct KeyringOptions {
    // Argon2id memory in bytes for sealing the master key (256 MiB, 3 passes). Records sealed with other
    // accepted costs open all the same, since each carries its own parameters.
    std::int64_t masterKeyMemory = kKdfKeyringMem;
    // The source of "now" for the lockout; the default clock when none is given.
    Clock* clock = nullptr;
};

class Keyring {
public:
    Keyring(std::shared_ptr<SecretStore> store, std::shared_ptr<BiometricStore> biometrics,
            KeyringOptions options = {});
    // Wipes the master key.
    ~Keyring();
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    // ---- Reading the record ----

    // Whether a record is stored and reads as a JSON object. A store that cannot be read fails.
    QCoro::Task<bool> exists();
    // The record's server address; nothing without a record.
    QCoro::Task<std::optional<QString>> baseUrl();
    // The kind of local secret ("pin" is a PIN, anything else a password); nothing without a record.
    QCoro::Task<std::optional<LocalSecretKind>> secretKind();
    // Whether the record has biometric unlock on.
    QCoro::Task<bool> biometricEnabled();
    // Whether the biometric store can be offered on this device.
    QCoro::Task<bool> biometricsAvailable();

    // ---- Creating, unlocking, verifying ----

    // Makes a new record and master key for the data under the secret, and leaves the keyring unlocked. The
    // caller checks the secret with localSecretProblem first. Nothing changes when it fails.
    QCoro::Task<> create(KeyringData data, LocalSecretKind kind, QString secret);
    // Opens the record with the local secret and keeps the master key. WrongPassword (counted), LockedOut,
    // KeyringStateError noKeyring; a data envelope that does not open passes its CryptoError on.
    QCoro::Task<KeyringData> unlockWithPassword(QString secret);
    // Opens the record with the biometric copy and keeps the master key; nothing when biometric unlock is off,
    // there is no copy, or the copy does not open the data.
    QCoro::Task<std::optional<KeyringData>> unlockWithBiometrics();
    // Checks the local secret like an unlock, lockout and counting included, keeping nothing.
    QCoro::Task<> verifyPassword(QString secret);
    // Whether the biometric copy opens the record's data (the opened keys are wiped at once).
    QCoro::Task<bool> verifyBiometrics();

    // ---- Changing ----

    // Writes the biometric copy and turns biometric unlock on. Needs the keyring unlocked.
    QCoro::Task<> enableBiometrics();
    // Deletes the biometric copy and turns biometric unlock off.
    QCoro::Task<> disableBiometrics();
    // Checks the current secret (lockout and counting apply), then seals the data under a new master key that
    // the new secret protects. Side data sealed before reads as absent afterwards. When biometric unlock was on
    // its copy is replaced; if that fails, biometric unlock is turned off and the change still succeeds. Needs
    // the keyring unlocked. Nothing changes when sealing or storing the new record fails.
    QCoro::Task<> changePassword(QString current, QString newSecret, KeyringData data, LocalSecretKind kind);
    // Seals and stores the data again. Needs the keyring unlocked.
    QCoro::Task<> save(KeyringData data);

    // Wipes and drops the master key. The cached record stays.
    void lock();
    bool isUnlocked() const { return _masterKey != nullptr; }

    // Deletes everything this keyring stored: the record, the biometric copy and the side data "seen",
    // "history", "health" and "trash"; a device-sealed store also forgets its device key (failures of that
    // step are ignored). The keyring is locked and forgets its record.
    QCoro::Task<> destroy();

    // ---- Side data ----

    // Seals the text under the name. Needs the keyring unlocked.
    QCoro::Task<> writeSideData(std::string name, QString userId, std::string text);
    // The text stored under the name; nothing when absent or when it does not open. Needs the keyring
    // unlocked; failures of the store pass on.
    QCoro::Task<std::optional<std::string>> readSideData(std::string name, QString userId);
    // Deletes the side data under the name; works while locked.
    QCoro::Task<> deleteSideData(std::string name);

private:
    // Reads the record into the cache; false (cache unchanged) when nothing is stored or it is not a JSON
    // object.
    QCoro::Task<bool> _readRecord();
    QCoro::Task<> _writeRecord(const Json& record);
    // Lockout, then Argon2id and the key envelope; counts a wrong secret in the record, clears the count after
    // a right one. Answers the master key.
    QCoro::Task<std::shared_ptr<Secret>> _trySecret(QString secret);
    // The key envelope of a master key under a secret (Argon2id off the UI thread).
    QCoro::Task<std::string> _sealMasterKey(std::shared_ptr<const Secret> masterKey, QString secret,
                                            std::string userId);
    static std::string _sealData(const KeyringData& data, ByteView masterKey);
    static KeyringData _openData(const Json& record, ByteView masterKey);
    void _keepMasterKey(std::shared_ptr<Secret> key);
    const Secret& _requireMasterKey() const;

    std::shared_ptr<SecretStore> _store;
    std::shared_ptr<BiometricStore> _biometrics;
    KeyringOptions _options;
    Clock& _clock;
    // Present only while unlocked.
    std::shared_ptr<Secret> _masterKey;
    std::optional<Json> _record;
};

} // namespace zelvon
