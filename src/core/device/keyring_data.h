// What the keyring keeps for a signed-in device (KeyringData), the kind of local secret that protects it, the
// rules for a new local secret, the failures of unlocking and the lockout schedule after wrong secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/records/server_records.h"
#include "crypto/keys.h"

namespace zelvon {

// ---- The kind of local secret ----

enum class LocalSecretKind { password, pin };

// "password" or "pin".
const char* localSecretKindName(LocalSecretKind kind);
// The text "pin" gives pin; anything else, nothing included, gives password.
LocalSecretKind localSecretKindFromJson(const Json& value);

// ---- Failures ----

// A wrong local secret, or an empty one.
class WrongPassword : public std::exception {
public:
    const char* code() const { return "wrong_password"; }
    // "That password is not correct."
    QString message() const;
    const char* what() const noexcept override;
};

// Too many wrong secrets: unlocking is refused until the wait has passed.
class LockedOut : public std::exception {
public:
    explicit LockedOut(Microseconds wait);

    const char* code() const { return "locked_out"; }
    Microseconds wait() const { return _wait; }
    // "Too many attempts. Try again in <s> seconds." with s = the whole seconds of the wait plus 1, while s is
    // below 120; otherwise "... in <ceil(s / 60)> minutes."
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    Microseconds _wait;
    QString _message;
    std::string _what;
};

// The keyring is not in the state a call needs. Texts: "No keyring on this device", "Keyring is locked".
class KeyringStateError : public std::logic_error {
public:
    enum class Kind { noKeyring, locked };
    explicit KeyringStateError(Kind kind);
    Kind kind() const { return _kind; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    Kind _kind;
};

// Keyring data that opened but is not a valid keyring object (not JSON, not an object, a required key missing).
// Values of the wrong type fail with RecordTypeError instead.
class KeyringDataError : public std::exception {
public:
    explicit KeyringDataError(const QString& message);
    const char* code() const { return "invalid_keyring_data"; }
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// ---- Lockout ----

// The wait before the next try, from the wrong secrets since the last success and the time of the last one
// (milliseconds since the Unix epoch): none below 5 failures, then 30 s doubling per failure up to 900 s from
// the 10th on, counted from the last failure. A last failure in the future never lengthens the wait. Zero
// means no wait.
Microseconds lockoutWait(std::int64_t failures, std::optional<std::int64_t> lastFailureMs, TimePoint now);

// ---- Rules and wording for local secrets ----

// The problem with a proposed new local secret, or nothing. A PIN must be 6 to 16 digits, not one repeated
// digit and no ascending or descending run (also across 9 to 0); a password at least 10 characters.
std::optional<QString> localSecretProblem(const QString& secret, LocalSecretKind kind);

// A text worded for the kind of secret: for a PIN, "local password" and "Local password" become "PIN"; with
// shortForm also every remaining "password" and "Password". A password's text is returned unchanged.
QString forSecret(const QString& text, LocalSecretKind kind, bool shortForm = false);

// ---- KeyringData ----

// The decrypted state of the signed-in device. Copies share the key sets (wiping one wipes all).
struct KeyringData {
    User user{};
    // The server session token.
    QString token{};
    // This device's id on the server.
    QString deviceId{};
    // This device's key pairs.
    KeySet device;
    // The account's key pairs, once the device holds them.
    std::optional<KeySet> account{};
    std::optional<QString> accountEncryptionKeyId{};
    QString baseUrl{};
    // Trusted server channel keys, each "<key id>:<base64url public key>".
    std::vector<QString> serverKeys{};
    std::optional<QString> personalVaultId{};
    // Idle-lock delay in minutes; 0 is never.
    std::int64_t autoLockMinutes = 5;
    // Host to pinned SSH host-key fingerprint.
    std::map<QString, QString> knownHosts{};
    bool keepSessionsOnLock = false;
    std::vector<QString> approvedExtensions{};
    // Organization id to its trust pin.
    std::map<QString, QString> orgPins{};
    // Vault id to organization id.
    std::map<QString, QString> vaultOrgs{};
    // Vault id to the vault key version in use.
    std::map<QString, std::int64_t> vaultVersions{};
    // Vault id to "<previous version>:<base64url previous vault key>" while a rotation is unfinished.
    std::map<QString, QString> oldVaultKeys{};
    std::map<QString, QString> inviteCodes{};
    // Vault id to the sorted ids of the users who hold its key.
    std::map<QString, std::vector<QString>> vaultRecipients{};
    // "<organization id>/<user id>" to a pinned member label.
    std::map<QString, QString> memberLabels{};
    std::optional<std::int64_t> revocationCounter{};

    // The JSON object, keys in their fixed order, absent optional values as null. The key sets are written as
    // base64url of their serialised form; wipe the result's texts with wipeJsonTexts when done.
    Json toJson() const;
    // Reads the object. "user" (an object), "token", "device_id" and "device" are required; other absent or
    // null keys take their defaults; a present value of the wrong type fails with RecordTypeError, a key set
    // that does not decode with CryptoError.
    static KeyringData fromJson(const Json& json);

    // The UTF-8 JSON text, in a fresh buffer the caller wipes.
    Bytes encode() const;
    // Reads UTF-8 JSON text. The caller wipes the input.
    static KeyringData decode(ByteView bytes);

    // Wipes the device key set and, when present, the account key set.
    void wipeKeys();
};

// Overwrites every text inside a JSON value (for values that held key material).
void wipeJsonTexts(Json& value);

} // namespace zelvon
