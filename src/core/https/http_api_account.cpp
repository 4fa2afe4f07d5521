// Sign-in, account keys, devices, two-factor sign-in and the account e-mail over HTTPS.
#include "core/https/http_zelvon_api.h"

#include "base/secret_json.h"
#include "core/api/wire_decoders.h"
#include "core/records/json_read.h"
#include "crypto/envelope.h"

namespace zelvon {

// Request bodies are made with room for all their members (reservedObject), and password parameters are wiped once
// they are in the body: both may carry secrets.

namespace {

// The platform word sent at sign-in: lower case, every character outside a-z, 0-9, "_" and "-" a hyphen,
// "app" in front when it does not begin with a letter or digit, at most 32 characters.
QString signInPlatform(const QString& platform) {
    // Lower-casing comes first so that capitals survive as letters: "Windows 11" becomes
    // "windows-11". The loop runs over UTF-16 units, so a character outside the basic plane gives
    // two hyphens.
    QString word;
    for (const QChar c : platform.toLower()) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        word.append(kept ? c : QLatin1Char('-'));
    }
    // An empty word yields 0, which fails both ranges below, so an empty platform is sent as "app"
    // and "_x" as "app_x".
    const char16_t first = word.isEmpty() ? 0 : word.front().unicode();
    if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9')))
        word.prepend(QStringLiteral("app"));
    // The cut comes last so that a prepended "app" counts towards the 32 characters.
    return word.left(32);
}

// A code trimmed of outer blanks; nothing when none is given or only blanks remain.
std::optional<QString> trimmedCode(const std::optional<QString>& code) {
    if (!code)
        return std::nullopt;
    QString trimmed = code->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// The body shared by the three calls that each store a single wrapped copy: for the device, the
// master password and the recovery code.
Json wrappedKeyBody(const QString& wrappedKey) {
    Json body = reservedObject(8);
    body["wrapped_key"] = textValue(wrappedKey);
    return body;
}

// An error without a code matches nothing. Callers that turn listed codes into an empty answer
// therefore rethrow it, while revokeDevice still treats it as deniable when its status is 409.
bool codeIn(const ApiException& error, std::initializer_list<const char*> codes) {
    if (!error.code())
        return false;
    for (const char* code : codes)
        if (*error.code() == code)
            return true;
    return false;
}

} // namespace

// ---- Sign-up ----

QCoro::Task<> HttpZelvonApi::signUp(QString email, QString name, QString password) {
    Json body = reservedObject(8);
    body["name"] = textValue(name);
    body["email"] = textValue(email);
    body["password"] = textValue(password);
    // Wiped before the co_await, because the parameter lives in the coroutine frame and would
    // otherwise hold the password for as long as the request runs.
    wipeText(password);
    co_await _send("POST", "/auth/sign-up", std::move(body));
}

QCoro::Task<> HttpZelvonApi::resendVerification(QString email) {
    Json body = reservedObject(8);
    body["email"] = textValue(email);
    co_await _send("POST", "/auth/email/verification", std::move(body));
}

// ---- Sign-in and account ----

QCoro::Task<AuthResult> HttpZelvonApi::login(DeviceRegistration registration, QString email, QString password,
                                             std::optional<QString> twoFactorCode) {
    Json device = registration.toJson();
    // Overrides the platform in the registration's JSON with the normalised word; the other
    // members go out as toJson() wrote them.
    device["platform"] = textValue(signInPlatform(registration.platform));
    // Room for the four members this body can have: email, password, two_factor_code and device.
    // Raise the number when adding another.
    Json body = reservedObject(4);
    body["email"] = textValue(email);
    body["password"] = textValue(password);
    wipeText(password);
    // A missing or blank code leaves the member out altogether instead of sending an empty string.
    if (auto code = trimmedCode(twoFactorCode))
        body["two_factor_code"] = textValue(*code);
    body["device"] = std::move(device);

    // The sign-in request carries neither a session token nor a device signature; both come back afterwards,
    // whatever the answer.
    std::optional<SecretText> token = std::exchange(_token, std::nullopt);
    // An exchange and not a plain move: a moved-from optional still counts as holding a value,
    // while nullopt makes the field really empty for the request.
    std::optional<DeviceSigner> signer = std::exchange(_device, std::nullopt);
    Json answer;
    try {
        answer = co_await _send("POST", "/auth/sign-in", std::move(body));
    } catch (...) {
        // The same restoring as on the success path, done before the rethrow so that a refused
        // sign-in leaves the earlier session usable.
        _token = std::move(token);
        _device = std::move(signer);
        throw;
    }
    // The fields get back what they held before. The new token is not installed here; it only goes
    // to the caller in result.token.
    _token = std::move(token);
    _device = std::move(signer);

    const Json& object = _map(answer);
    AuthResult result;
    result.user = wire::user(_map(memberValue(object, "user")));
    // Set only once the user has been decoded, so a refused request or an unreadable user leaves
    // both fields as they were.
    _ownUserId = result.user.id;
    _pinned = true;
    const Json& tokenValue = memberValue(object, "token");
    // A token that is missing or not a string gives an empty text and no failure, so the caller
    // has to look at it before using it.
    result.token = tokenValue.is_string() ? jsonString(tokenValue) : QString();
    result.device = wire::device(_map(memberValue(object, "device")));
    result.accountSetupRequired = readFlag(memberValue(object, "account_setup_required"));
    // The answer carried the new session token.
    wipeJson(answer);
    co_return result;
}

QCoro::Task<> HttpZelvonApi::logout() {
    // This method only sends the request and does not itself touch _token or _device.
    co_await _send("DELETE", "/auth/session");
}

QCoro::Task<Device> HttpZelvonApi::createAccountKeys(Json publicKeys, QString accountKeyStatement, QString,
                                                     QString deviceWrappedKey, QString masterPasswordWrappedKey,
                                                     QString recoveryCodeWrappedKey) {
    // All three wrapped copies go up in one request with the public key and the statement, so the
    // set-up does not depend on a series of calls. Of publicKeys only the encryption key is sent.
    Json body = reservedObject(8);
    body["account_public_key"] = memberValue(publicKeys, "encryptionPublicKey");
    body["device_wrapped_key"] = textValue(deviceWrappedKey);
    body["master_password_wrapped_key"] = textValue(masterPasswordWrappedKey);
    body["recovery_code_wrapped_key"] = textValue(recoveryCodeWrappedKey);
    body["account_key_statement"] = textValue(accountKeyStatement);
    const Json answer = co_await _send("POST", "/account/setup", std::move(body));
    co_return wire::device(_map(memberValue(_map(answer), "device")));
}

QCoro::Task<AccountKeyCopies> HttpZelvonApi::accountKeyCopies() {
    const Json answer = co_await _send("GET", "/account/keys");
    co_return wire::accountKeyCopies(_map(answer));
}

// Picks one wrapped copy of the account key: the device copy when there is one, else the master
// password copy, else nothing. For a device copy it also looks up the public signing key of the
// device that made it, which takes a second request.
QCoro::Task<std::optional<AccountKeyCopy>> HttpZelvonApi::accountKeyCopy(QString) {
    Json answer;
    try {
        answer = co_await _send("GET", "/account/keys");
    } catch (const ApiException& error) {
        // These refusals mean that no copy can be had at present, which callers see as an empty
        // answer. Any other error goes on to them.
        if (codeIn(error, {"device_cooldown", "device_pending", "account_setup_required", "account_key_unavailable"}))
            co_return std::nullopt;
        throw;
    }
    const Json& keys = _map(answer);
    const std::optional<QString> encryptionKeyId = wire::accountKeyCopies(keys).encryptionKeyId;

    const Json& deviceCopy = memberValue(keys, "device");
    const Json& wrapped = memberValue(deviceCopy, "wrapped_key");
    if (wrapped.is_string()) {
        const QString wrappedKey = jsonString(wrapped);
        // Two hints can lead to the device that made the copy: the creator id in the answer, and
        // the signer named in the envelope header.
        std::optional<QString> creator;
        if (const Json* createdBy = member(deviceCopy, "created_by_device_id"))
            creator = readId(*createdBy);
        std::optional<QString> signer;
        // Parsed only to read the signer. An envelope that cannot be parsed leaves the signer
        // empty and the copy is still returned, so the failure shows when the caller opens it.
        try {
            const ParsedEnvelope envelope = parseEnvelope(wrappedKey.toStdString());
            if (envelope.header().signer())
                signer = textOf(*envelope.header().signer());
        } catch (const CryptoError&) {
        }

        // The raw list is read and not devices(), which keeps only pending and approved rows; here
        // a listed device of any status can be the maker.
        const Json list = co_await _send("GET", "/devices");
        std::optional<QString> candidateKey;
        for (const Json& device : readMaps(memberValue(list, "data"))) {
            // A row without a signing key has nothing to offer and is skipped before either
            // comparison.
            const Json& signingKey = memberValue(device, "public_signing_key");
            if (!signingKey.is_string())
                continue;
            // The creator id decides at once, while a key id match is only remembered and the loop
            // goes on. With creator "d2" and a list of d1, whose key id matches, and then d2, the
            // key of d2 is returned.
            if (creator && readId(memberValue(device, "id")) == *creator)
                co_return AccountKeyCopy{QStringLiteral("device"), wrappedKey, jsonString(signingKey), encryptionKeyId};
            std::optional<QString> keyId;
            if (const Json* listed = member(device, "signing_key_id"))
                keyId = readId(*listed);
            if (keyId == signer)
                candidateKey = jsonString(signingKey);
        }
        // No row had the creator's id. The key is the one remembered from the key id comparison,
        // or empty, in which case the caller gets the copy without a signing key.
        co_return AccountKeyCopy{QStringLiteral("device"), wrappedKey, candidateKey, encryptionKeyId};
    }
    // Reached only when the device copy is not a string. This copy is returned without a signing
    // key.
    const Json& passwordCopy = memberValue(memberValue(keys, "master_password"), "wrapped_key");
    if (passwordCopy.is_string())
        co_return AccountKeyCopy{QStringLiteral("master_password"), jsonString(passwordCopy), std::nullopt,
                                 encryptionKeyId};
    co_return std::nullopt;
}

QCoro::Task<> HttpZelvonApi::storeDeviceCopy(QString wrappedKey) {
    co_await _send("PUT", "/account/keys/device", wrappedKeyBody(wrappedKey));
}

QCoro::Task<> HttpZelvonApi::replaceMasterPasswordCopy(QString wrappedKey) {
    co_await _send("PUT", "/account/keys/master-password", wrappedKeyBody(wrappedKey));
}

QCoro::Task<> HttpZelvonApi::replaceRecoveryCodeCopy(QString wrappedKey) {
    co_await _send("PUT", "/account/keys/recovery-code", wrappedKeyBody(wrappedKey));
}

QCoro::Task<> HttpZelvonApi::sendAccountKeyProof(QString proof) {
    Json body = reservedObject(8);
    body["proof"] = textValue(proof);
    co_await _send("PUT", "/account/keys/proof", std::move(body));
}

QCoro::Task<std::optional<AccountKeyProofState>> HttpZelvonApi::accountKeyProofState() {
    const Json session = co_await _session();
    const Json& device = memberValue(session, "device");
    const Json& proved = memberValue(device, "account_key_proved");
    const Json& fingerprint = memberValue(device, "key_fingerprint");
    // All three facts must be present, so an empty answer means that the state is unknown, which
    // differs from a state with proved false. The type test on the fingerprint has to precede
    // get_ref, which throws on another type.
    if (!device.is_object() || !proved.is_boolean() || !fingerprint.is_string() ||
        fingerprint.get_ref<const std::string&>().empty())
        co_return std::nullopt;
    co_return AccountKeyProofState{readId(memberValue(device, "id")), jsonString(fingerprint), proved.get<bool>()};
}

QCoro::Task<> HttpZelvonApi::publishAccountStatement(QString accountKeyStatement) {
    Json body = reservedObject(8);
    body["account_key_statement"] = textValue(accountKeyStatement);
    co_await _send("PUT", "/account/key-statement", std::move(body));
}

QCoro::Task<std::optional<QString>> HttpZelvonApi::ownAccountStatement() {
    Json answer;
    try {
        answer = co_await _send("GET", "/account/public-keys");
    } catch (const ApiException& error) {
        // An account that has no keys yet is an ordinary state here and gives an empty answer;
        // other errors are passed on.
        if (codeIn(error, {"account_keys_missing"}))
            co_return std::nullopt;
        throw;
    }
    co_return wire::optionalText(_map(answer), "account_key_statement");
}

// ---- Devices ----

QCoro::Task<std::vector<Device>> HttpZelvonApi::devices() {
    const Json answer = co_await _send("GET", "/devices");
    std::vector<Device> result;
    for (const Json& row : readMaps(memberValue(answer, "data"))) {
        const Json& status = memberValue(row, "status");
        // Comparing JSON values needs no type check: a missing or non-text status is simply
        // unequal, and the row is dropped without failing the whole list.
        if (status == Json("pending") || status == Json("approved"))
            result.push_back(wire::device(row));
    }
    co_return result;
}

QCoro::Task<Device> HttpZelvonApi::device(QString) {
    // Read from the session answer and not from the device list, so the status filter of devices()
    // does not apply.
    const Json session = co_await _session();
    co_return wire::device(_map(memberValue(session, "device")));
}

QCoro::Task<Device> HttpZelvonApi::approveDevice(QString deviceId, QString wrappedAccountKey) {
    Json body = reservedObject(8);
    body["wrapped_account_key"] = textValue(wrappedAccountKey);
    // The id becomes part of the URL path, hence pathSegment. The answer holds the device as it is
    // after the approval, so no second request is needed.
    const Json answer = co_await _send("POST", "/devices/" + pathSegment(deviceId) + "/approve", std::move(body));
    co_return wire::device(_map(memberValue(_map(answer), "device")));
}

QCoro::Task<> HttpZelvonApi::revokeDevice(QString deviceId) {
    const std::string path = "/devices/" + pathSegment(deviceId);
    // Carries the decision out of the handler, since C++ does not allow co_await inside a catch
    // block.
    bool deny = false;
    try {
        co_await _send("DELETE", path);
    } catch (const ApiException& error) {
        // A device that never finished its set-up cannot be revoked; it is denied instead.
        if (error.status() != 409 || codeIn(error, {"device_already_ended"}))
            throw;
        // Reached for a 409 with any code but device_already_ended, or with no code. For example,
        // a 404 is rethrown above and no second request is made.
        deny = true;
    }
    // An error from this second request goes to the caller as it is; there is no further fallback.
    if (deny)
        co_await _send("POST", path + "/deny");
}

// ---- Two-factor sign-in and e-mail ----

QCoro::Task<TwoFactorStatus> HttpZelvonApi::twoFactorStatus() {
    const Json answer = co_await _send("GET", "/account/two-factor");
    co_return wire::twoFactor(memberValue(_map(answer), "two_factor"));
}

QCoro::Task<TwoFactorEnrolment> HttpZelvonApi::startTwoFactor(QString password) {
    Json body = reservedObject(8);
    body["password"] = textValue(password);
    wipeText(password);
    const Json answer = co_await _send("POST", "/account/two-factor", std::move(body));
    const Json& object = _map(answer);
    const Json& secret = memberValue(object, "secret");
    const Json& uri = memberValue(object, "otpauth_uri");
    // Both texts are checked before get_ref reads them below. Without either one the enrolment
    // cannot go on, so the answer is refused as a whole.
    if (!secret.is_string() || !uri.is_string())
        throw _unexpected();
    // The secret and the URI go straight from the JSON strings into SecretText, without a QString
    // in between.
    co_return TwoFactorEnrolment{SecretText(std::string_view(secret.get_ref<const std::string&>())),
                                 SecretText(std::string_view(uri.get_ref<const std::string&>())),
                                 wire::twoFactor(memberValue(object, "two_factor"))};
}

QCoro::Task<TwoFactorRecoveryCodes> HttpZelvonApi::confirmTwoFactor(QString code) {
    Json body = reservedObject(8);
    // Outer blanks, as left by pasting, are removed. The code is required here, so it is sent even
    // when nothing remains.
    body["code"] = textValue(code.trimmed());
    const Json answer = co_await _send("POST", "/account/two-factor/confirm", std::move(body));
    co_return wire::recoveryCodes(_map(answer));
}

QCoro::Task<TwoFactorStatus> HttpZelvonApi::disableTwoFactor(QString password, std::optional<QString> code) {
    Json body = reservedObject(8);
    body["password"] = textValue(password);
    wipeText(password);
    // The code is optional for switching off: when it is absent or blank the request carries the
    // password alone, and the server decides whether that is enough.
    if (auto trimmed = trimmedCode(code))
        body["code"] = textValue(*trimmed);
    const Json answer = co_await _send("DELETE", "/account/two-factor", std::move(body));
    co_return wire::twoFactor(memberValue(_map(answer), "two_factor"));
}

QCoro::Task<TwoFactorRecoveryCodes> HttpZelvonApi::renewTwoFactorRecoveryCodes(QString password, QString code) {
    Json body = reservedObject(8);
    body["password"] = textValue(password);
    wipeText(password);
    // Unlike in disableTwoFactor, the code is always sent, next to the password.
    body["code"] = textValue(code.trimmed());
    const Json answer = co_await _send("POST", "/account/two-factor/recovery-codes", std::move(body));
    co_return wire::recoveryCodes(_map(answer));
}

// This and the three methods below all decode the server's answer into an AccountEmail, so a
// caller has the state after a change without asking again.
QCoro::Task<AccountEmail> HttpZelvonApi::accountEmail() {
    const Json answer = co_await _send("GET", "/account/email");
    co_return AccountEmail::fromJson(_map(answer));
}

QCoro::Task<AccountEmail> HttpZelvonApi::changeEmail(QString email, QString password) {
    Json body = reservedObject(8);
    // Only the address is trimmed. The password goes out exactly as typed, since blanks may be
    // part of it.
    body["email"] = textValue(email.trimmed());
    body["password"] = textValue(password);
    wipeText(password);
    const Json answer = co_await _send("PUT", "/account/email", std::move(body));
    co_return AccountEmail::fromJson(_map(answer));
}

QCoro::Task<AccountEmail> HttpZelvonApi::resendEmail() {
    // Sent without a body, so the server decides which address the mail goes to.
    const Json answer = co_await _send("POST", "/account/email/resend");
    co_return AccountEmail::fromJson(_map(answer));
}

QCoro::Task<AccountEmail> HttpZelvonApi::cancelEmailChange() {
    // The path names the pending change, not the address itself, and the answer again gives the
    // resulting state.
    const Json answer = co_await _send("DELETE", "/account/email/pending");
    co_return AccountEmail::fromJson(_map(answer));
}

} // namespace zelvon
