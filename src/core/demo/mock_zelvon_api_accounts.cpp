// The demo server's accounts, account keys and their copies, devices, two-factor sign-in and e-mail.
#include "core/demo/mock_zelvon_api.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <QRegularExpression>
#include <QUrl>

#include "crypto/encoding.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "crypto/sodium.h"
#include "crypto/totp.h"

namespace zelvon {

namespace {

using std::chrono::seconds;

// The window runs from the first failure and is not extended by later ones.
constexpr seconds twoFactorWindow{900};
// Wrong login passwords in the settings calls and wrong codes share this count. The fifth failure
// still gets its ordinary refusal; the next guarded attempt gets the 429.
constexpr std::int64_t twoFactorMaxFailures = 5;
constexpr seconds mailWindow{3'600};
constexpr std::size_t mailsPerWindow = 3;
// Counted from the moment a device is added; see `accountKeyCopy` for what the wait opens.
constexpr seconds deviceWaitBeforePasswordCopy{86'400};
constexpr std::int64_t twoFactorPeriod = 30;
constexpr int twoFactorDigits = 6;
constexpr std::size_t twoFactorSecretBytes = 20;
constexpr std::size_t recoveryCodeCount = 10;
// 7 bytes are 56 bits, which base32 turns into 12 characters; a recovery code uses the first ten.
constexpr std::size_t recoveryCodeBytes = 7;

// RFC 4648 base32, upper case, without padding. The caller wipes the result when it is secret.
std::string base32Encode(ByteView bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    // The exact length, rounded up: 20 bytes give 164 / 5 = 32 characters, 7 bytes give 60 / 5 =
    // 12. The string therefore never regrows and leaves no partial copy of a secret behind in
    // freed memory.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        // Emits the topmost five pending bits first. The single byte 0xFF has 8 bits: 11111 gives
        // '7' and three bits stay for later. At most 4 bits are left over before the next byte, so
        // no pending bit is shifted out of the 32-bit buffer.
        while (bits >= 5) {
            out.push_back(alphabet[(buffer >> (bits - 5)) & 0x1f]);
            bits -= 5;
        }
    }
    // Leftover bits are filled up with zeros on the right: the 111 left from 0xFF becomes 11100,
    // index 28, which is '4', so the whole result is "74".
    if (bits > 0)
        out.push_back(alphabet[(buffer << (5 - bits)) & 0x1f]);
    buffer = 0;
    return out;
}

// Whole seconds left, rounded up, so that a client never comes back while still refused.
std::int64_t secondsLeft(Microseconds left) {
    // 1.5 seconds left become 2, and a time already past becomes 0 rather than a negative number.
    return std::max<std::int64_t>(0, std::chrono::ceil<seconds>(left).count());
}

ApiException tooManyRefusal(QString message, std::string code, std::int64_t retryAfter) {
    ApiFailure failure;
    failure.status = 429;
    failure.code = std::move(code);
    failure.retryAfter = retryAfter;
    return ApiException(std::move(message), std::move(failure));
}

// Compares the UTF-8 forms through `equalBytes`, which runs only on equal lengths. Both temporary
// copies are wiped on every way out, because callers pass passwords and codes.
bool equalTexts(const QString& a, const QString& b) {
    Bytes left = utf8Bytes(a);
    Bytes right = utf8Bytes(b);
    WipeOnExit wipeBoth{&left, &right};
    return left.size() == right.size() && equalBytes(left, right);
}

bool isSixDigits(const QString& code) {
    if (code.size() != twoFactorDigits)
        return false;
    // Only ASCII digits pass; `QChar::isDigit` would also accept digits of other scripts.
    return std::all_of(code.begin(), code.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// The form check of a replacement password or recovery-code copy.
void checkPasswordCopy(const QString& wrappedKey, std::string_view purpose, std::string_view keyId) {
    // Builds the exception without throwing it, so that both places below raise the same refusal.
    const auto malformed = [] {
        return demoRefusal(QStringLiteral("The wrapped key is malformed."), 422, "wrapped_key_malformed");
    };
    // An optional, because the envelope has to be parsed inside the `try` but is still needed
    // after it.
    std::optional<ParsedEnvelope> parsed;
    try {
        parsed.emplace(parseEnvelope(wrappedKey.toStdString()));
    } catch (const CryptoError&) {
        throw malformed();
    }
    // The algorithm has to be the Argon2id one, so an envelope made with any other algorithm is
    // refused as malformed even though it parses.
    if (parsed->header().alg() != kAlgArgon2idXc20p)
        throw malformed();
    // Purpose and key id must both fit. This keeps a recovery-code copy from being stored in the
    // place of the master-password copy, and the other way round.
    if (parsed->header().purpose() != purpose || parsed->header().keyId() != keyId)
        throw demoRefusal(QStringLiteral("The wrapped key is for a different purpose."), 422, "wrapped_key_mismatch");
}

} // namespace

// ---- Engine: shared checks ----

void MockServerCore::_guardTwoFactorAttempts() {
    // No failure on record means there is nothing to count or expire.
    if (!_state.firstTwoFactorFailureAt.has_value())
        return;
    const Microseconds elapsed = now() - *_state.firstTwoFactorFailureAt;
    // At exactly 900 seconds the window is over, and the caller starts with a clean count.
    if (elapsed >= twoFactorWindow) {
        _state.twoFactorFailures = 0;
        _state.firstTwoFactorFailureAt.reset();
        return;
    }
    // With five failures, the first of them 600 seconds ago, the caller is refused and told to
    // retry after 300 seconds.
    if (_state.twoFactorFailures >= twoFactorMaxFailures)
        throw tooManyRefusal(QStringLiteral("Too many wrong attempts. Try again later."), "two_factor_locked",
                             secondsLeft(twoFactorWindow - elapsed));
}

void MockServerCore::_twoFactorFailure() {
    _state.twoFactorFailures += 1;
    // Only the first failure of a window sets its start; moving it on each failure would keep
    // prolonging the lock.
    if (!_state.firstTwoFactorFailureAt.has_value())
        _state.firstTwoFactorFailureAt = now();
}

void MockServerCore::_checkLoginPassword(const QString& password) {
    // The guard comes first, so even the right password is refused while the lock lasts.
    _guardTwoFactorAttempts();
    const QString stored = _state.loginPassword.value_or(QString());
    // Until a password is stored, any non-empty one is accepted; an empty one always fails and
    // counts as a failure. Success leaves the failure count alone: a valid second factor or the
    // end of the window clears it.
    if (!password.isEmpty() && (stored.isEmpty() || equalTexts(password, stored)))
        return;
    _twoFactorFailure();
    throw demoRefusal(QStringLiteral("The login password is incorrect."), 403, "invalid_password");
}

// Returns the time step the code belongs to rather than a yes or no, so that the caller can store
// it and hand it back as `floor`. The method itself changes no state.
std::optional<std::int64_t> MockServerCore::_matchingStep(const QString& code,
                                                          std::optional<std::int64_t> floor) const {
    if (!_state.twoFactorSecret.has_value() || !isSixDigits(code))
        return std::nullopt;
    Bytes secret = base32Decode(*_state.twoFactorSecret);
    WipeOnExit wipeSecret{&secret};
    const std::int64_t current = totpStep(now(), twoFactorPeriod);
    // One step either side tolerates clock drift and slow typing. With 30-second periods, 1000
    // seconds after the epoch is step 33, so the codes of steps 32, 33 and 34 are tried.
    for (std::int64_t step = current - 1; step <= current + 1; ++step) {
        // Steps up to the last used one are skipped, so a code works once and an older one no
        // longer works after a newer. With a floor of 33, only step 34 remains in the example
        // above.
        if (floor.has_value() && step <= *floor)
            continue;
        if (equalTexts(hotp(secret, TotpAlgorithm::sha1, step, twoFactorDigits), code))
            return step;
    }
    return std::nullopt;
}

// Uses up what it accepts: a time-based code raises the stored step and a recovery code is
// deleted. Call it once per attempt, since a second call with the same code fails.
bool MockServerCore::_useSecondFactor(const std::optional<QString>& code) {
    QString normalised;
    for (QChar c : code.value_or(QString())) {
        // Spaces and hyphens are dropped and letters raised below, so "123 456" becomes "123456"
        // and "abcde-23456" becomes "ABCDE23456".
        if (!c.isSpace() && c != u'-')
            normalised.append(c);
    }
    normalised = normalised.toUpper();
    // Nothing is accepted before two-factor sign-in is on; enrolment goes through `_matchingStep`
    // directly instead.
    if (normalised.isEmpty() || !_state.twoFactorEnabledAt.has_value())
        return false;
    // A recovery code has ten characters, so it never passes the six-digit check here and falls
    // through to the list below.
    if (const auto step = _matchingStep(normalised, _state.lastTwoFactorStep)) {
        _state.lastTwoFactorStep = *step;
        return true;
    }
    auto& codes = _state.twoFactorRecoveryCodes;
    const auto used = std::find_if(codes.begin(), codes.end(), [&](const QString& recoveryCode) {
        // Stored codes keep their hyphen for display. It is removed from a copy, because `remove`
        // changes the string it is called on.
        return equalTexts(QString(recoveryCode).remove(u'-'), normalised);
    });
    if (used == codes.end())
        return false;
    codes.erase(used);
    return true;
}

// The status depends on the caller: 401 during sign-in, 403 for a change in the settings. The lock
// is not checked here, so callers run `_guardTwoFactorAttempts` first.
void MockServerCore::_passSecondFactor(const std::optional<QString>& code, int status) {
    if (_useSecondFactor(code)) {
        // A valid code clears all earlier failures, those from wrong passwords included.
        _state.twoFactorFailures = 0;
        _state.firstTwoFactorFailureAt.reset();
        return;
    }
    // Counted before the throw, as nothing after it would run.
    _twoFactorFailure();
    throw demoRefusal(QStringLiteral("That code is not valid."), status, "invalid_two_factor_code");
}

void MockServerCore::_checkTwoFactorCode(const std::optional<QString>& code) {
    // Guarding before the code is tried means that a locked attempt does not use up a valid code.
    _guardTwoFactorAttempts();
    _passSecondFactor(code, 403);
}

// Either records one mail as sent or throws, so callers run it before they change anything.
void MockServerCore::_hitEmailMailLimit() {
    const TimePoint current = now();
    auto& sent = _state.verificationMailsSentAt;
    // A mail an hour old or older no longer counts.
    std::erase_if(sent, [&](TimePoint at) { return current - at >= mailWindow; });
    // A sliding window: after mails at 0, 600 and 1200 seconds, a fourth at 1800 is refused with
    // 1800 seconds to wait, when the first one drops out.
    if (sent.size() < mailsPerWindow) {
        sent.push_back(current);
        return;
    }
    // The list holds at least three entries here, so `min_element` has one to point at.
    const TimePoint oldest = *std::min_element(sent.begin(), sent.end());
    throw tooManyRefusal(QStringLiteral("A verification email was sent recently; check your inbox or try again later."),
                         "too_many_requests", secondsLeft(mailWindow - (current - oldest)));
}

// Replaces the whole stored list, so every earlier recovery code stops working.
std::vector<QString> MockServerCore::_newTwoFactorRecoveryCodes() {
    std::vector<QString> codes;
    for (std::size_t i = 0; i < recoveryCodeCount; ++i) {
        Bytes random = randomBytes(recoveryCodeBytes);
        std::string encoded = base32Encode(random);
        wipe(random);
        // The first ten of the twelve characters form two groups of five joined by a hyphen; the
        // last two are dropped. Ten characters still carry 50 random bits.
        codes.push_back(QString::fromLatin1(encoded.data(), 5) + u'-' + QString::fromLatin1(encoded.data() + 5, 5));
        wipe(encoded);
    }
    _state.twoFactorRecoveryCodes = codes;
    return codes;
}

// The reference points into the device vector, so it must not be used after a device has been
// added or removed.
Device& MockServerCore::_device(const QString& deviceId) {
    auto found = std::find_if(_state.devices.begin(), _state.devices.end(),
                              [&](const Device& device) { return device.id == deviceId; });
    if (found == _state.devices.end())
        refuseNotFound(QStringLiteral("Device"));
    return *found;
}

// Builds a fresh record and copies over chosen fields; whatever is not copied falls back to its
// default. A field added to `Device` has to be added here too if it should survive approval.
Device MockServerCore::_approve(Device& device) {
    Device approved;
    approved.id = device.id;
    approved.name = device.name;
    approved.platform = device.platform;
    approved.publicEncryptionKey = device.publicEncryptionKey;
    approved.publicSigningKey = device.publicSigningKey;
    approved.availableAt = device.availableAt;
    approved.status = DeviceStatus::approved;
    approved.lastSeenAt = now();
    // The argument refers to the stored entry, so this assignment is what updates the list; the
    // return value is a separate copy for the answer.
    device = approved;
    return approved;
}

std::optional<QString> MockServerCore::_encryptionKeyId() const {
    // The public keys are kept as the JSON the client sent, so the shape is checked at each step;
    // a missing or non-text id yields nothing instead of a JSON exception.
    if (!_state.accountPublicKeys.has_value() || !_state.accountPublicKeys->is_object())
        return std::nullopt;
    const auto found = _state.accountPublicKeys->find("encryptionKeyId");
    if (found == _state.accountPublicKeys->end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

// ---- Engine: sign-in and account keys ----

AuthResult MockServerCore::login(const DeviceRegistration& registration, const QString& password,
                                 const std::optional<QString>& twoFactorCode) {
    // The demo has one account, so the e-mail address is not looked at.
    if (!_state.loginPassword.has_value())
        _state.loginPassword = password;
    // The order decides the answer: a wrong password is refused without counting as a failure,
    // then the lock is checked, then a missing code asks for one, also without counting. Only a
    // wrong code raises the failure count.
    if (_state.twoFactorEnabledAt.has_value()) {
        if (!equalTexts(password, *_state.loginPassword))
            throw demoRefusal(QStringLiteral("These credentials do not match our records."), 401,
                              "invalid_credentials");
        _guardTwoFactorAttempts();
        if (!twoFactorCode.has_value() || twoFactorCode->trimmed().isEmpty())
            throw demoRefusal(QStringLiteral("Enter the code from your authenticator app."), 401,
                              "two_factor_required");
        _passSecondFactor(twoFactorCode, 401);
    }

    AuthResult result;
    // The signing key identifies a device, so signing in again from the same one reuses its id and
    // status instead of adding a second entry. A changed name in the registration is not taken
    // over.
    const auto known = std::find_if(_state.devices.begin(), _state.devices.end(), [&](const Device& device) {
        return device.publicSigningKey == registration.publicSigningKey;
    });
    result.device = known != _state.devices.end()
                        ? *known
                        : addDevice(registration.name, registration.platform, registration.publicEncryptionKey,
                                    registration.publicSigningKey);
    result.token = QStringLiteral("mock-grant");
    result.user = User{demoUserId, demoUserName, demoUserEmail};
    // Stays true until `createAccountKeys` has stored the public keys.
    result.accountSetupRequired = !_state.accountPublicKeys.has_value();
    return result;
}

Device MockServerCore::createAccountKeys(const Json& publicKeys, const QString& accountKeyStatement,
                                         const QString& deviceId, const QString& deviceCopy,
                                         const QString& masterPasswordCopy, const QString& recoveryCodeCopy) {
    // Works once per account: a second call would overwrite the copies that open the existing key.
    if (_state.accountPublicKeys.has_value())
        throw demoRefusal(QStringLiteral("This account already has an account key."), 409);
    // Looked up before anything is stored, so an unknown device id does not leave a half-made
    // account.
    Device& device = _device(deviceId);

    _state.accountPublicKeys = publicKeys;
    _state.accountKeyStatement = accountKeyStatement;
    _state.deviceCopies.set(deviceId, deviceCopy);
    // The creating device's copy has no other signer; one recorded for an earlier copy must not be answered.
    _state.copySigners.take(deviceId);
    _state.masterPasswordCopy = masterPasswordCopy;
    _state.recoveryCodeCopy = recoveryCodeCopy;

    // The personal vault comes into being with the account key, under a fixed id and owned by the
    // demo user.
    MockVault personal;
    personal.id = demoPersonalVaultId;
    personal.type = VaultType::personal;
    personal.owner = demoUserId;
    _state.vaults.set(demoPersonalVaultId, std::move(personal));

    // The creating device needs no approval from another one.
    return _approve(device);
}

AccountKeyCopies MockServerCore::accountKeyCopies() const {
    AccountKeyCopies copies;
    copies.masterPasswordCopy = _state.masterPasswordCopy;
    copies.recoveryCodeCopy = _state.recoveryCodeCopy;
    copies.encryptionKeyId = _encryptionKeyId();
    return copies;
}

// Not a plain read: the master-password branch approves the device as a side effect.
std::optional<AccountKeyCopy> MockServerCore::accountKeyCopy(const QString& deviceId) {
    Device& device = _device(deviceId);
    // A copy made for this device takes precedence, whatever the device's status or waiting time.
    if (const QString* copy = _state.deviceCopies.find(deviceId)) {
        AccountKeyCopy out;
        out.source = QStringLiteral("device");
        out.wrappedKey = *copy;
        if (const QString* signer = _state.copySigners.find(deviceId))
            out.publicSigningKey = *signer;
        out.encryptionKeyId = _encryptionKeyId();
        return out;
    }
    // The fallback opens once the waiting time is over, the exact moment included: a device added
    // at noon gets this copy from noon the next day. Asking for it then marks the device as
    // approved.
    if (_state.masterPasswordCopy.has_value() && device.availableAt.has_value() && *device.availableAt <= now()) {
        _approve(device);
        AccountKeyCopy out;
        out.source = QStringLiteral("master_password");
        out.wrappedKey = *_state.masterPasswordCopy;
        out.encryptionKeyId = _encryptionKeyId();
        return out;
    }
    // Neither copy is available yet: the device has to be given one or wait.
    return std::nullopt;
}

// Takes no device id: the key id in the envelope header says which device the copy is for. If no
// device has that encryption key, nothing is stored and no error is raised.
void MockServerCore::storeDeviceCopy(const QString& wrappedKey) {
    const ParsedEnvelope parsed = parseEnvelope(wrappedKey.toStdString());
    const std::string_view keyId = parsed.header().keyId();
    // Every stored key is read before anything is stored, so a bad one leaves all copies as they were.
    std::vector<const Device*> recipients;
    // The search does not stop at the first match, so devices that share an encryption key all get
    // the copy.
    for (const Device& device : _state.devices) {
        if (PublicKey::decode(device.publicEncryptionKey.toStdString()).id() == keyId)
            recipients.push_back(&device);
    }
    // The recipient's own signing key is recorded as the signer. The pointers are still valid here
    // because the device list is not changed in between.
    for (const Device* device : recipients) {
        _state.deviceCopies.set(device->id, wrappedKey);
        _state.copySigners.set(device->id, device->publicSigningKey);
    }
}

void MockServerCore::replaceMasterPasswordCopy(const QString& wrappedKey) {
    // Throws on a bad envelope before the assignment, so the old copy stays in place.
    checkPasswordCopy(wrappedKey, purposes::accountKeyPassword, "pw");
    _state.masterPasswordCopy = wrappedKey;
}

void MockServerCore::replaceRecoveryCodeCopy(const QString& wrappedKey) {
    // "rc" marks a recovery-code copy just as "pw" marks a password copy; a mismatch leaves the
    // stored one untouched.
    checkPasswordCopy(wrappedKey, purposes::accountKeyRecoveryCode, "rc");
    _state.recoveryCodeCopy = wrappedKey;
}

void MockServerCore::publishAccountStatement(const QString& accountKeyStatement) {
    // Replaces the statement from `createAccountKeys` or an earlier call; its content is not
    // examined.
    _state.accountKeyStatement = accountKeyStatement;
}

std::optional<QString> MockServerCore::ownAccountStatement() const {
    return _state.accountKeyStatement;
}

// ---- Engine: devices ----

std::vector<Device> MockServerCore::devices() const {
    return _state.devices;
}

// The read-only counterpart of `_device`: it returns a copy, which stays valid when the list
// changes.
Device MockServerCore::device(const QString& deviceId) const {
    for (const Device& stored : _state.devices) {
        if (stored.id == deviceId)
            return stored;
    }
    refuseNotFound(QStringLiteral("Device"));
}

Device MockServerCore::approveDevice(const QString& deviceId, const QString& wrappedKey) {
    // An unknown device is refused before the envelope is even parsed.
    Device& device = _device(deviceId);
    const ParsedEnvelope parsed = parseEnvelope(wrappedKey.toStdString());
    const std::optional<std::string_view>& signerId = parsed.header().signer();
    std::optional<QString> signerKey;
    for (const Device& candidate : _state.devices) {
        // Only devices already approved count as signers, so a copy signed by a pending one, the
        // new device itself included, is stored without a signer.
        if (candidate.status != DeviceStatus::approved)
            continue;
        // The loop runs on after a match, so the keys of all approved devices are decoded before
        // anything is stored.
        const PublicKey key = PublicKey::decode(candidate.publicSigningKey.toStdString());
        if (!signerKey.has_value() && signerId.has_value() && key.id() == *signerId)
            signerKey = candidate.publicSigningKey;
    }
    _state.deviceCopies.set(deviceId, wrappedKey);
    // A copy without a known signer must not be answered with the signer of an earlier copy.
    if (signerKey.has_value())
        _state.copySigners.set(deviceId, *signerKey);
    else
        _state.copySigners.take(deviceId);
    return _approve(device);
}

// An unknown id is ignored rather than refused, so revoking twice does no harm. Copies this device
// signed for others keep their signer, because `copySigners` holds the key text and not a device
// id.
void MockServerCore::revokeDevice(const QString& deviceId) {
    std::erase_if(_state.devices, [&](const Device& device) { return device.id == deviceId; });
    _state.deviceCopies.take(deviceId);
    _state.copySigners.take(deviceId);
}

// The returned reference points to the last vector entry and is good only until the list changes;
// callers copy what they need straight away.
const Device& MockServerCore::addDevice(const QString& name, const QString& platform,
                                        const QString& publicEncryptionKey, const QString& publicSigningKey,
                                        DeviceStatus status, std::optional<TimePoint> lastSeenAt) {
    Device device;
    device.id = newId(QStringLiteral("d"));
    device.name = name;
    device.platform = platform;
    device.publicEncryptionKey = publicEncryptionKey;
    device.publicSigningKey = publicSigningKey;
    device.status = status;
    // Set for every device, whatever status it starts with.
    device.availableAt = now() + deviceWaitBeforePasswordCopy;
    device.lastSeenAt = lastSeenAt.value_or(now());
    _state.devices.push_back(std::move(device));
    return _state.devices.back();
}

QString MockServerCore::addDemoDevice(const QString& name, const QString& platform, Microseconds lastSeenAgo,
                                      DeviceStatus status) {
    // Real keys are generated because `storeDeviceCopy` and `approveDevice` decode the stored
    // ones.
    KeySet keys = KeySet::generate();
    const QString encryptionKey = QString::fromStdString(keys.box.encoded());
    const QString signingKey = QString::fromStdString(keys.sign.encoded());
    // Only the two encoded texts are needed from here on, so the key set is wiped.
    keys.wipeKeys();
    return addDevice(name, platform, encryptionKey, signingKey, status, now() - lastSeenAgo).id;
}

// ---- Engine: two-factor sign-in ----

TwoFactorStatus MockServerCore::twoFactorStatus() const {
    TwoFactorStatus status;
    status.enabled = _state.twoFactorEnabledAt.has_value();
    // Pending means that a secret was issued but no code has confirmed it yet.
    status.pending = !status.enabled && _state.twoFactorSecret.has_value();
    status.confirmedAt = _state.twoFactorEnabledAt;
    status.recoveryCodesLeft = status.enabled ? static_cast<std::int64_t>(_state.twoFactorRecoveryCodes.size()) : 0;
    return status;
}

TwoFactorEnrolment MockServerCore::startTwoFactor(const QString& password) {
    // The password comes first, so someone without it does not learn whether two-factor sign-in is
    // already on.
    _checkLoginPassword(password);
    if (_state.twoFactorEnabledAt.has_value())
        throw demoRefusal(
            QStringLiteral("Two-factor sign-in is already on. Turn it off first to enrol a new authenticator."), 409,
            "already_enabled");

    Bytes random = randomBytes(twoFactorSecretBytes);
    // 20 bytes are 160 bits, exactly 32 characters with no leftover bits.
    std::string encoded = base32Encode(random);
    wipe(random);
    const QString secret = QString::fromLatin1(encoded.data(), static_cast<qsizetype>(encoded.size()));
    wipe(encoded);
    // Starting again replaces an unconfirmed secret, so codes from the earlier one no longer
    // confirm. The last used step and the recovery codes belong to the old secret and are cleared
    // with it.
    _state.twoFactorSecret = secret;
    _state.lastTwoFactorStep.reset();
    _state.twoFactorRecoveryCodes.clear();

    // These characters stay unescaped, the same set that JavaScript's `encodeURIComponent` leaves
    // alone; the "@" of the address still becomes "%40".
    const QByteArray keep = QByteArrayLiteral("!*'()");
    TwoFactorEnrolment enrolment;
    enrolment.secret = SecretText(secret);
    // The algorithm, digits and period are written out as text and have to agree with the
    // constants above and with the SHA-1 in `_matchingStep`; otherwise the authenticator shows
    // codes that never match.
    QString uri = QStringLiteral("otpauth://totp/") +
                  QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("Zelvon"), keep)) + u':' +
                  QString::fromLatin1(QUrl::toPercentEncoding(demoUserEmail, keep)) + QStringLiteral("?secret=") +
                  secret + QStringLiteral("&issuer=Zelvon&algorithm=SHA1&digits=6&period=30");
    enrolment.otpauthUri = SecretText(uri);
    // The plain text is wiped once `SecretText` has been made from it.
    wipeText(uri);
    enrolment.status = twoFactorStatus();
    return enrolment;
}

TwoFactorRecoveryCodes MockServerCore::confirmTwoFactor(const QString& code) {
    if (_state.twoFactorEnabledAt.has_value())
        throw demoRefusal(QStringLiteral("Two-factor sign-in is already on."), 409, "already_enabled");
    if (!_state.twoFactorSecret.has_value())
        throw demoRefusal(QStringLiteral("Start two-factor enrolment first."), 409, "not_started");
    // No floor, since no code of this secret has been used yet. Unlike sign-in, a wrong code here
    // does not count towards the lock.
    const auto step = _matchingStep(code.trimmed(), std::nullopt);
    if (!step.has_value())
        throw demoRefusal(
            QStringLiteral("That code is not valid. Check the time on the device running your authenticator."), 422,
            "invalid_two_factor_code");

    _state.twoFactorEnabledAt = now();
    // The confirming code counts as used, so it cannot also serve for the next sign-in.
    _state.lastTwoFactorStep = *step;
    TwoFactorRecoveryCodes out;
    for (const QString& fresh : _newTwoFactorRecoveryCodes())
        out.codes.emplace_back(QStringView(fresh));
    // Read after the codes were made, so that it reports ten left.
    out.status = twoFactorStatus();
    return out;
}

TwoFactorStatus MockServerCore::disableTwoFactor(const QString& password, const std::optional<QString>& code) {
    _checkLoginPassword(password);
    // An enrolment that was started but not confirmed can be dropped with the password alone.
    if (_state.twoFactorEnabledAt.has_value())
        _checkTwoFactorCode(code);
    // All four values go together; a leftover secret would show up as a pending enrolment.
    _state.twoFactorSecret.reset();
    _state.twoFactorEnabledAt.reset();
    _state.lastTwoFactorStep.reset();
    _state.twoFactorRecoveryCodes.clear();
    return twoFactorStatus();
}

TwoFactorRecoveryCodes MockServerCore::renewTwoFactorRecoveryCodes(const QString& password, const QString& code) {
    _checkLoginPassword(password);
    // With two-factor sign-in off, no code is valid, so this refuses with 403 and counts a
    // failure. A recovery code may be used here; it is spent, and the rest of the old list is
    // replaced below.
    _checkTwoFactorCode(code);
    TwoFactorRecoveryCodes out;
    for (const QString& fresh : _newTwoFactorRecoveryCodes())
        out.codes.emplace_back(QStringView(fresh));
    out.status = twoFactorStatus();
    return out;
}

// ---- Engine: e-mail ----

AccountEmail MockServerCore::accountEmail() const {
    AccountEmail out;
    out.email = demoUserEmail;
    // The demo address is fixed and always counts as verified; a requested change shows only as
    // pending.
    out.verified = true;
    out.pendingEmail = _state.pendingEmail;
    return out;
}

AccountEmail MockServerCore::changeEmail(const QString& email, const QString& password) {
    _checkLoginPassword(password);
    const QString address = email.trimmed().toLower();
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("[\\x21-\\x7e]+@[\\x21-\\x7e]+\\.[\\x21-\\x7e]+")));
    if (!shape.match(address).hasMatch()) {
        const QString sentence = QStringLiteral("The email must be a valid email address.");
        throw demoRefusal(sentence, 422, "validation_failed", Json::object(), {{QStringLiteral("email"), sentence}});
    }
    // Asking for the current address withdraws a pending change. No mail is counted, so this works
    // even when the limit is reached.
    if (address == demoUserEmail.toLower()) {
        _state.pendingEmail.reset();
        return accountEmail();
    }
    // Throws before the assignment, so a refused request keeps the earlier pending address.
    _hitEmailMailLimit();
    _state.pendingEmail = address;
    return accountEmail();
}

AccountEmail MockServerCore::resendEmail() {
    // With no change pending nothing is counted, and the call simply answers the current state.
    if (_state.pendingEmail.has_value())
        _hitEmailMailLimit();
    return accountEmail();
}

AccountEmail MockServerCore::cancelEmailChange() {
    _state.pendingEmail.reset();
    return accountEmail();
}

// ---- Operations ----

QCoro::Task<AuthResult> MockZelvonApi::login(DeviceRegistration registration, QString, QString password,
                                             std::optional<QString> twoFactorCode) {
    // The password, the lock and the device list are looked at only after the latency, so a lock
    // that runs out during the pause no longer refuses.
    co_await _pause();
    co_return _core.login(registration, password, twoFactorCode);
}

// Only waits: the engine state, the devices included, is the same after signing out.
QCoro::Task<> MockZelvonApi::logout() {
    co_await _pause();
}

QCoro::Task<Device> MockZelvonApi::createAccountKeys(Json publicKeys, QString accountKeyStatement, QString deviceId,
                                                     QString deviceWrappedKey, QString masterPasswordWrappedKey,
                                                     QString recoveryCodeWrappedKey) {
    co_await _pause();
    co_return _core.createAccountKeys(publicKeys, accountKeyStatement, deviceId, deviceWrappedKey,
                                      masterPasswordWrappedKey, recoveryCodeWrappedKey);
}

QCoro::Task<AccountKeyCopies> MockZelvonApi::accountKeyCopies() {
    co_await _pause();
    co_return _core.accountKeyCopies();
}

QCoro::Task<std::optional<AccountKeyCopy>> MockZelvonApi::accountKeyCopy(QString deviceId) {
    co_await _pause();
    co_return _core.accountKeyCopy(deviceId);
}

QCoro::Task<> MockZelvonApi::storeDeviceCopy(QString wrappedKey) {
    co_await _pause();
    _core.storeDeviceCopy(wrappedKey);
}

QCoro::Task<> MockZelvonApi::replaceMasterPasswordCopy(QString wrappedKey) {
    co_await _pause();
    _core.replaceMasterPasswordCopy(wrappedKey);
}

QCoro::Task<> MockZelvonApi::replaceRecoveryCodeCopy(QString wrappedKey) {
    co_await _pause();
    _core.replaceRecoveryCodeCopy(wrappedKey);
}

// The proof is neither checked nor kept; it answers at once.
QCoro::Task<> MockZelvonApi::sendAccountKeyProof(QString) {
    co_return;
}

// Always empty and without a pause, which matches the proof being dropped above.
QCoro::Task<std::optional<AccountKeyProofState>> MockZelvonApi::accountKeyProofState() {
    co_return std::nullopt;
}

QCoro::Task<> MockZelvonApi::publishAccountStatement(QString accountKeyStatement) {
    co_await _pause();
    _core.publishAccountStatement(accountKeyStatement);
}

// Answers at once, unlike `publishAccountStatement`, so it can be read without moving a manual
// clock.
QCoro::Task<std::optional<QString>> MockZelvonApi::ownAccountStatement() {
    co_return _core.ownAccountStatement();
}

QCoro::Task<std::vector<Device>> MockZelvonApi::devices() {
    co_await _pause();
    co_return _core.devices();
}

QCoro::Task<Device> MockZelvonApi::device(QString deviceId) {
    co_await _pause();
    co_return _core.device(deviceId);
}

QCoro::Task<Device> MockZelvonApi::approveDevice(QString deviceId, QString wrappedAccountKey) {
    co_await _pause();
    co_return _core.approveDevice(deviceId, wrappedAccountKey);
}

// Completes normally for an unknown id too, since the engine ignores it.
QCoro::Task<> MockZelvonApi::revokeDevice(QString deviceId) {
    co_await _pause();
    _core.revokeDevice(deviceId);
}

QCoro::Task<TwoFactorStatus> MockZelvonApi::twoFactorStatus() {
    co_await _pause();
    co_return _core.twoFactorStatus();
}

QCoro::Task<TwoFactorEnrolment> MockZelvonApi::startTwoFactor(QString password) {
    co_await _pause();
    co_return _core.startTwoFactor(password);
}

QCoro::Task<TwoFactorRecoveryCodes> MockZelvonApi::confirmTwoFactor(QString code) {
    co_await _pause();
    co_return _core.confirmTwoFactor(code);
}

QCoro::Task<TwoFactorStatus> MockZelvonApi::disableTwoFactor(QString password, std::optional<QString> code) {
    co_await _pause();
    co_return _core.disableTwoFactor(password, code);
}

QCoro::Task<TwoFactorRecoveryCodes> MockZelvonApi::renewTwoFactorRecoveryCodes(QString password, QString code) {
    co_await _pause();
    co_return _core.renewTwoFactorRecoveryCodes(password, code);
}

QCoro::Task<AccountEmail> MockZelvonApi::accountEmail() {
    co_await _pause();
    co_return _core.accountEmail();
}

QCoro::Task<AccountEmail> MockZelvonApi::changeEmail(QString email, QString password) {
    co_await _pause();
    co_return _core.changeEmail(email, password);
}

QCoro::Task<AccountEmail> MockZelvonApi::resendEmail() {
    co_await _pause();
    co_return _core.resendEmail();
}

QCoro::Task<AccountEmail> MockZelvonApi::cancelEmailChange() {
    co_await _pause();
    co_return _core.cancelEmailChange();
}

// Runs without the latency, so seed code gets the new id directly instead of awaiting a task.
QString MockZelvonApi::addDemoDevice(const QString& name, const QString& platform, Microseconds lastSeenAgo,
                                     DeviceStatus status) {
    return _core.addDemoDevice(name, platform, lastSeenAgo, status);
}

} // namespace zelvon
