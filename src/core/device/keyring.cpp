/*
 * Keeps an account's data sealed under a random master key, which is itself sealed with a key
 * derived from the local secret. Both envelopes lie in one JSON record of the secret store, beside
 * plain fields such as the base URL and the failure count. Unlocking reads the record, gets the
 * master key through the secret or the biometric copy, opens the data with it and then holds the
 * key until lock. Saving and side data need that held key. Coroutines share the record and the
 * key, so either can change while a call waits.
 */
#include "core/device/keyring.h"

#include <exception>
#include <limits>
#include <utility>

#include <QScopeGuard>

#include "base/json_parse.h"
#include "base/secret_text.h"
#include "base/worker_outcome.h"
#include "core/device/device_seal.h"
#include "core/records/json_read.h"
#include "crypto/account_keys.h"
#include "crypto/envelope.h"
#include "crypto/kdf.h"

namespace zelvon {

namespace {

constexpr std::string_view localKeyId = "local";
constexpr std::int64_t dataKeyVersion = 1;
constexpr std::size_t masterKeySize = 32;
// The side data the keyring deletes when it is destroyed, in this order.
constexpr const char* sideDataNames[] = {"seen", "history", "health", "trash"};

std::string recordUserId(const Json& record) {
    const Json* userId = member(record, "user_id");
    return userId != nullptr && userId->is_string() ? userId->get<std::string>() : std::string();
}

// Only a JSON true counts: a missing flag, the text "true" or the number 1 reads as off.
bool biometricOn(const Json& record) {
    const Json* flag = member(record, "biometric");
    return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

std::int64_t recordFailures(const Json& record) {
    const Json* failures = member(record, "failures");
    return failures != nullptr ? numberAsInt(*failures).value_or(0) : 0;
}

std::optional<std::int64_t> recordLastFailure(const Json& record) {
    const Json* last = member(record, "last_failure");
    return last != nullptr ? numberAsInt(*last) : std::nullopt;
}

EnvelopeContext userContext(const std::string& userId) {
    return EnvelopeContext{{"user", userId}};
}

std::shared_ptr<Secret> newMasterKey() {
    return std::make_shared<Secret>(Secret::takeOver(randomBytes(masterKeySize)));
}

// The bytes a local secret derives keys from, made on the calling thread so that the worker holds no text of it:
// one buffer that wipes itself when the last holder lets go. The given text is wiped where it is the last copy.
std::shared_ptr<const SecretText> localSecretBytes(QString& secret) {
    Bytes bytes = passwordBytes(secret);
    auto held =
        std::make_shared<const SecretText>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    wipe(bytes);
    wipeText(secret);
    return held;
}

// Opens the master key with a local secret. A wrong secret (or an empty one) is WrongPassword.
std::shared_ptr<Secret> openMasterKey(const Json& keyEnvelope, ByteView secretBytes, const std::string& userId) {
    const ParsedEnvelope parsed = parseEnvelope(keyEnvelope);
    Bytes derived;
    WipeOnExit wipeDerived{&derived};
    if (secretBytes.empty())
        throw WrongPassword();
    // The parameters come from the envelope and not from the present options, so a record sealed
    // with another memory setting still opens.
    const KdfParams params = kdfOf(parsed);
    derived = deriveKey(secretBytes, params);
    try {
        Bytes masterKey = aeadOpen(parsed, userContext(userId), derived, localKeyId, purposes::localMasterKey,
                                   AeadOpenOptions{.alg = kAlgArgon2idXc20p});
        return std::make_shared<Secret>(Secret::takeOver(std::move(masterKey)));
    } catch (const CryptoError& error) {
        // Authenticated decryption cannot tell a wrong key from altered data, so both end as
        // WrongPassword and count as a failed attempt. Other crypto errors pass on and leave the
        // count alone.
        if (error.code() == CryptoErrorCode::decryptFailed)
            throw WrongPassword();
        throw;
    }
}

// Opens the master key off the UI thread. (Not a coroutine, for the reason given at Keyring::_sealMasterKey.)
QCoro::Task<std::shared_ptr<Secret>> openMasterKeyOffThread(Json keyEnvelope, QString secret, std::string userId) {
    std::shared_ptr<const SecretText> secretBytes = localSecretBytes(secret);
    return offThread<std::shared_ptr<Secret>>(
        [keyEnvelope = std::move(keyEnvelope), secretBytes, userId = std::move(userId)] {
            return openMasterKey(keyEnvelope, secretBytes->bytes(), userId);
        });
}

// This is the master key itself in text form, not sealed under the local secret, so unlocking with
// it needs no key derivation.
std::string biometricCopy(const Secret& masterKey) {
    return toBase64Url(masterKey.bytes());
}

} // namespace

Keyring::Keyring(std::shared_ptr<SecretStore> store, std::shared_ptr<BiometricStore> biometrics, KeyringOptions options)
    : _store(std::move(store))
    , _biometrics(std::move(biometrics))
    , _options(options)
    , _clock(options.clock != nullptr ? *options.clock : Clock::defaultClock()) {}

Keyring::~Keyring() {
    lock();
}

// ---- Record ----

QCoro::Task<bool> Keyring::_readRecord() {
    std::optional<std::string> text = co_await _store->read(kKeyringRecordKey);
    if (!text)
        co_return false;
    Json record = parseJson(*text);
    if (record.is_discarded() || !record.is_object())
        co_return false;
    // Replaces the record in memory with the stored one. On a false answer _record keeps its
    // former value, which is why callers test the result and not _record.
    _record = std::move(record);
    co_return true;
}

QCoro::Task<> Keyring::_writeRecord(const Json& record) {
    co_await _store->write(kKeyringRecordKey, record.dump());
}

// Awaited results are kept in a variable before they are tested: GCC 12 crashes resuming a coroutine whose
// co_await stands inside an if condition.

QCoro::Task<bool> Keyring::exists() {
    co_return co_await _readRecord();
}

QCoro::Task<std::optional<QString>> Keyring::baseUrl() {
    const bool found = co_await _readRecord();
    if (!found)
        co_return std::nullopt;
    const Json* url = member(*_record, "base_url");
    if (url == nullptr || !url->is_string())
        co_return std::nullopt;
    co_return jsonString(*url);
}

QCoro::Task<std::optional<LocalSecretKind>> Keyring::secretKind() {
    const bool found = co_await _readRecord();
    if (!found)
        co_return std::nullopt;
    co_return localSecretKindFromJson(memberValue(*_record, "secret"));
}

QCoro::Task<bool> Keyring::biometricEnabled() {
    const bool found = co_await _readRecord();
    if (!found)
        co_return false;
    co_return biometricOn(*_record);
}

QCoro::Task<bool> Keyring::biometricsAvailable() {
    co_return co_await _biometrics->isAvailable();
}

// ---- Sealing ----

// (Not a coroutine: GCC 12 destroys the captures of a lambda written inside a co_await expression twice.)
QCoro::Task<std::string> Keyring::_sealMasterKey(std::shared_ptr<const Secret> masterKey, QString secret,
                                                 std::string userId) {
    // Read here so that the closure captures the number and not the keyring, which the worker then
    // never touches.
    const std::int64_t memory = _options.masterKeyMemory;
    std::shared_ptr<const SecretText> secretBytes = localSecretBytes(secret);
    return offThread<std::string>([masterKey, secretBytes, userId, memory] {
        Bytes derived;
        WipeOnExit wipeDerived{&derived};
        const KdfParams params = newKdf(memory);
        derived = deriveKey(secretBytes->bytes(), params);
        return aeadSeal(userContext(userId), derived, localKeyId, masterKey->bytes(), purposes::localMasterKey,
                        AeadSealOptions{.kdf = params});
    });
}

// The context takes the user id from data, while _openData takes it from the record. The two must
// be equal, as create makes them, so that sealing and opening use the same context.
std::string Keyring::_sealData(const KeyringData& data, ByteView masterKey) {
    Bytes plaintext = data.encode();
    WipeOnExit wipePlaintext{&plaintext};
    return aeadSeal(userContext(data.user.id.toStdString()), masterKey, localKeyId, plaintext, purposes::localKeyring,
                    AeadSealOptions{.keyVersion = dataKeyVersion});
}

KeyringData Keyring::_openData(const Json& record, ByteView masterKey) {
    const ParsedEnvelope parsed = parseEnvelope(memberValue(record, "data"));
    Bytes plaintext = aeadOpen(parsed, userContext(recordUserId(record)), masterKey, localKeyId, purposes::localKeyring,
                               AeadOpenOptions{.keyVersion = dataKeyVersion});
    WipeOnExit wipePlaintext{&plaintext};
    return KeyringData::decode(plaintext);
}

// Wipes the key held before, then takes over the new one. It must not be given the key already
// held, since lock would wipe that very object.
void Keyring::_keepMasterKey(std::shared_ptr<Secret> key) {
    lock();
    _masterKey = std::move(key);
}

// The reference lasts only until lock drops the key, so callers use it before their next co_await
// or ask again afterwards.
const Secret& Keyring::_requireMasterKey() const {
    if (!_masterKey || !_record)
        throw KeyringStateError(KeyringStateError::Kind::locked);
    return *_masterKey;
}

// ---- Trying a secret ----

QCoro::Task<std::shared_ptr<Secret>> Keyring::_trySecret(QString secret) {
    const auto wipeSecret = qScopeGuard([&secret] { wipeText(secret); });
    const Microseconds wait = lockoutWait(recordFailures(*_record), recordLastFailure(*_record), _clock.now());
    // A locked-out attempt ends before the secret is tried: no key is derived and the failure
    // count stays.
    if (wait >= Microseconds(1))
        throw LockedOut(wait);

    // Copies, because destroy may reset _record and another call may replace it while the worker
    // runs.
    const Json keyEnvelope = memberValue(*_record, "key");
    const std::string userId = recordUserId(*_record);
    std::shared_ptr<Secret> key;
    // C++ allows no co_await inside a catch handler, so the handler only sets this flag and the
    // failure is stored further down.
    bool wrong = false;
    try {
        key = co_await openMasterKeyOffThread(keyEnvelope, secret, userId);
    } catch (const WrongPassword&) {
        wrong = true;
    }
    // The keyring may have been destroyed while the secret was being checked.
    if (!_record) {
        if (key)
            key->wipeNow();
        throw KeyringStateError(KeyringStateError::Kind::noKeyring);
    }

    if (wrong) {
        // Read again after the wait, so that a failure another attempt has counted meanwhile is
        // included. A count of 2 becomes 3; the largest 64-bit value stays as it is, since adding
        // 1 would overflow. The time is kept in milliseconds since the clock's epoch.
        const std::int64_t failures = recordFailures(*_record);
        (*_record)["failures"] = failures < std::numeric_limits<std::int64_t>::max() ? failures + 1 : failures;
        (*_record)["last_failure"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(_clock.now().time_since_epoch()).count();
        co_await _writeRecord(*_record);
        throw WrongPassword();
    }
    // Saves a store write when there were no earlier failures. After a count of 3, a right secret
    // erases both fields and the next attempt starts from 0.
    if (recordFailures(*_record) != 0) {
        _record->erase("failures");
        _record->erase("last_failure");
        co_await _writeRecord(*_record);
    }
    co_return key;
}

// ---- Creating, unlocking, verifying ----

QCoro::Task<> Keyring::create(KeyringData data, LocalSecretKind kind, QString secret) {
    const auto wipeSecret = qScopeGuard([&secret] { wipeText(secret); });
    // A copy left by an earlier keyring would hold that keyring's master key, which does not open
    // the new data. The new record starts with biometrics off to match.
    co_await _biometrics->remove();
    std::shared_ptr<Secret> masterKey = newMasterKey();
    const std::string userId = data.user.id.toStdString();
    std::string keyEnvelope = co_await _sealMasterKey(masterKey, secret, userId);

    Json record = Json::object();
    record["v"] = 1;
    record["base_url"] = data.baseUrl.toStdString();
    record["user_id"] = userId;
    record["biometric"] = false;
    record["secret"] = localSecretKindName(kind);
    record["key"] = std::move(keyEnvelope);
    record["data"] = _sealData(data, masterKey->bytes());
    // The keyring switches only after the store has taken the record: if the write throws, _record
    // and the held key stay as they were.
    co_await _writeRecord(record);
    _record = std::move(record);
    _keepMasterKey(std::move(masterKey));
}

QCoro::Task<KeyringData> Keyring::unlockWithPassword(QString secret) {
    const bool found = co_await _readRecord();
    if (!found)
        throw KeyringStateError(KeyringStateError::Kind::noKeyring);
    std::shared_ptr<Secret> key = co_await _trySecret(std::move(secret));
    // The data is opened before the key is kept, so a key that does not open it is wiped and the
    // lock state stays unchanged.
    try {
        KeyringData data = _openData(*_record, key->bytes());
        _keepMasterKey(std::move(key));
        co_return data;
    } catch (...) {
        key->wipeNow();
        throw;
    }
}

QCoro::Task<std::optional<KeyringData>> Keyring::unlockWithBiometrics() {
    const bool found = co_await _readRecord();
    if (!found || !biometricOn(*_record))
        co_return std::nullopt;
    std::optional<std::string> copy = co_await _biometrics->read();
    // destroy may have reset the record while the biometric read was pending, so it is tested
    // again before use.
    if (!copy || !_record)
        co_return std::nullopt;
    std::shared_ptr<Secret> key;
    try {
        key = std::make_shared<Secret>(Secret::takeOver(fromBase64Url(*copy)));
        wipe(*copy);
        KeyringData data = _openData(*_record, key->bytes());
        _keepMasterKey(std::move(key));
        co_return data;
    } catch (const CryptoError&) {
        // A CryptoError in decoding or opening gives an empty answer, not an exception, and does
        // not count as a failed attempt. The key is still null if the decoding threw.
        wipe(*copy);
        if (key)
            key->wipeNow();
    }
    co_return std::nullopt;
}

QCoro::Task<> Keyring::verifyPassword(QString secret) {
    const bool found = co_await _readRecord();
    if (!found)
        throw KeyringStateError(KeyringStateError::Kind::noKeyring);
    std::shared_ptr<Secret> key = co_await _trySecret(std::move(secret));
    // Only the check was wanted, with its lockout and failure count. This key is a separate
    // object, so wiping it leaves an unlocked keyring unlocked.
    key->wipeNow();
}

QCoro::Task<bool> Keyring::verifyBiometrics() {
    const bool found = co_await _readRecord();
    if (!found || !biometricOn(*_record))
        co_return false;
    std::optional<std::string> copy = co_await _biometrics->read();
    if (!copy || !_record)
        co_return false;
    Bytes key;
    WipeOnExit wipeKey{&key};
    try {
        key = fromBase64Url(*copy);
        wipe(*copy);
        // Opening the data proves that the copy fits the present master key. The result is wiped
        // at once and the lock state does not change.
        KeyringData data = _openData(*_record, key);
        data.wipeKeys();
        co_return true;
    } catch (const CryptoError&) {
        wipe(*copy);
    }
    co_return false;
}

// ---- Changing ----

QCoro::Task<> Keyring::enableBiometrics() {
    std::string copy = biometricCopy(_requireMasterKey());
    // The copy is written before the flag, so a failed write leaves the flag as it was.
    co_await _biometrics->write(std::move(copy));
    if (!_record)
        throw KeyringStateError(KeyringStateError::Kind::locked);
    (*_record)["biometric"] = true;
    co_await _writeRecord(*_record);
}

QCoro::Task<> Keyring::disableBiometrics() {
    co_await _biometrics->remove();
    if (_record) {
        (*_record)["biometric"] = false;
        co_await _writeRecord(*_record);
    }
}

QCoro::Task<> Keyring::changePassword(QString current, QString newSecret, KeyringData data, LocalSecretKind kind) {
    const auto wipeSecret = qScopeGuard([&newSecret] { wipeText(newSecret); });
    const bool found = co_await _readRecord();
    if (!found || !_masterKey)
        throw KeyringStateError(KeyringStateError::Kind::locked);
    // Even an unlocked keyring asks for the current secret, and a wrong one counts towards the
    // lockout. The opened key is not needed, because the data gets a new one.
    std::shared_ptr<Secret> checked = co_await _trySecret(std::move(current));
    checked->wipeNow();
    const bool biometric = biometricOn(*_record);

    // The new record is made whole and stored before the keyring switches keys: the keyring never holds a
    // master key that the stored record does not wrap.
    std::shared_ptr<Secret> masterKey = newMasterKey();
    std::string keyEnvelope = co_await _sealMasterKey(masterKey, newSecret, recordUserId(*_record));
    Json record = *_record;
    record["key"] = std::move(keyEnvelope);
    record["secret"] = localSecretKindName(kind);
    record["data"] = _sealData(data, masterKey->bytes());
    co_await _writeRecord(record);
    _record = std::move(record);
    _keepMasterKey(masterKey);

    if (!biometric)
        co_return;
    // The old biometric copy does not fit the new master key, so it is replaced or, if that fails,
    // biometric unlock is turned off. The flag carries the outcome out of the handler, where
    // disableBiometrics could not be awaited.
    bool copyWritten = false;
    try {
        co_await _biometrics->write(biometricCopy(*masterKey));
        copyWritten = true;
    } catch (const std::exception& error) {
        qWarning("Keyring: the biometric copy could not be replaced, biometric unlock is turned off: %s", error.what());
    }
    if (!copyWritten)
        co_await disableBiometrics();
}

QCoro::Task<> Keyring::save(KeyringData data) {
    const Secret& masterKey = _requireMasterKey();
    (*_record)["data"] = _sealData(data, masterKey.bytes());
    co_await _writeRecord(*_record);
}

void Keyring::lock() {
    if (_masterKey) {
        // Clears the bytes even if another shared pointer still holds the key; reset alone would
        // only let go of this one.
        _masterKey->wipeNow();
        _masterKey.reset();
    }
}

QCoro::Task<> Keyring::destroy() {
    lock();
    // Key and record are dropped before the first co_await, so a secret check that resumes during
    // the removals finds no record and throws noKeyring.
    _record.reset();
    co_await _store->remove(kKeyringRecordKey);
    co_await _biometrics->remove();
    for (const char* name : sideDataNames)
        co_await _store->remove(std::string(kSideDataPrefix) + name);
    // Only a store with a device seal has a device key to forget. The entries are gone by now, so
    // a failure here is logged and not thrown, unlike one in the removals above.
    if (auto* sealed = dynamic_cast<DeviceSealedStore*>(_store.get())) {
        try {
            co_await sealed->forgetDevice();
        } catch (const std::exception& error) {
            qWarning("Keyring: the device key could not be forgotten: %s", error.what());
        }
    }
}

// ---- Side data ----

QCoro::Task<> Keyring::writeSideData(std::string name, QString userId, std::string text) {
    const Secret& masterKey = _requireMasterKey();
    Bytes plaintext = utf8Bytes(text);
    WipeOnExit wipePlaintext{&plaintext};
    wipe(text);
    // The name is part of the context, so text sealed as "seen" has to be read back under that
    // name and not as "history".
    std::string envelope =
        aeadSeal(EnvelopeContext{{"user", userId.toStdString()}, {"name", name}}, masterKey.bytes(), localKeyId,
                 plaintext, purposes::localData, AeadSealOptions{.keyVersion = dataKeyVersion});
    co_await _store->write(kSideDataPrefix + name, std::move(envelope));
}

QCoro::Task<std::optional<std::string>> Keyring::readSideData(std::string name, QString userId) {
    // Called for its check alone: a locked keyring throws before the store is read.
    _requireMasterKey();
    std::optional<std::string> stored = co_await _store->read(kSideDataPrefix + name);
    if (!stored)
        co_return std::nullopt;
    // Asked for again because lock may have run during the read, and a reference taken before it
    // would then dangle.
    const Secret& masterKey = _requireMasterKey();
    // Stored text that fails with a CryptoError gives the same answer as a missing entry.
    try {
        const ParsedEnvelope parsed = parseEnvelope(*stored);
        Bytes plaintext =
            aeadOpen(parsed, EnvelopeContext{{"user", userId.toStdString()}, {"name", name}}, masterKey.bytes(),
                     localKeyId, purposes::localData, AeadOpenOptions{.keyVersion = dataKeyVersion});
        WipeOnExit wipePlaintext{&plaintext};
        co_return utf8String(plaintext);
    } catch (const CryptoError&) {
    }
    co_return std::nullopt;
}

QCoro::Task<> Keyring::deleteSideData(std::string name) {
    // Needs no master key, so it also works while the keyring is locked.
    co_await _store->remove(kSideDataPrefix + name);
}

} // namespace zelvon
