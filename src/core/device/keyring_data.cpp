/*
 * Turns the decrypted device state into JSON bytes and back, and holds the plain rules around the
 * local secret: its checks, wording, failure texts and lockout timing. Writing goes from encode
 * through toJson to the small writers; reading goes from decode through fromJson to readers that
 * reject values of the wrong type, except inside recipient lists. Raw key bytes pass through
 * buffers with a wipe guard, and a read that fails halfway wipes the key sets it had already
 * decoded. No call depends on an earlier one: the lockout is worked out from the count and times
 * passed in.
 */
#include "core/device/keyring_data.h"

#include <algorithm>
#include <limits>

#include <QRegularExpression>

#include "base/counted_words.h"
#include "base/json_parse.h"
#include "base/secret_json.h"
#include "core/records/json_read.h"

namespace zelvon {

// ---- LocalSecretKind ----

const char* localSecretKindName(LocalSecretKind kind) {
    return kind == LocalSecretKind::pin ? "pin" : "password";
}

// The type is tested first because get_ref throws on a value that is not a string. Only the exact
// text "pin" matches, so "PIN" gives password.
LocalSecretKind localSecretKindFromJson(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>() == "pin" ? LocalSecretKind::pin
                                                                             : LocalSecretKind::password;
}

// ---- Failures ----

QString WrongPassword::message() const {
    return QStringLiteral("That password is not correct.");
}

const char* WrongPassword::what() const noexcept {
    return "That password is not correct.";
}

// The text is built once here and kept in both forms, since what() is noexcept and hands out a
// pointer that must outlive the call.
LockedOut::LockedOut(Microseconds wait)
    : _wait(wait) {
    // The cast drops the part second, and the added 1 keeps the text from naming a time before the
    // wait is over: 30.4 s is told as 31 seconds.
    const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
    // Adding 59 before dividing rounds minutes up. A wait of 240 s gives s = 241, and 300 / 60
    // tells 5 minutes.
    if (s < 120)
        _message = QStringLiteral("Too many attempts. Try again in ") + countedWords(s, u"second") + u'.';
    else
        _message = QStringLiteral("Too many attempts. Try again in %1 minutes.").arg((s + 59) / 60);
    _what = _message.toStdString();
}

// The base class keeps the text and message() reads it back from what(), so the two cannot differ.
KeyringStateError::KeyringStateError(Kind kind)
    : std::logic_error(kind == Kind::noKeyring ? "No keyring on this device" : "Keyring is locked")
    , _kind(kind) {}

KeyringDataError::KeyringDataError(const QString& message)
    : _message(message)
    , _what(message.toStdString()) {}

// ---- Lockout ----

Microseconds lockoutWait(std::int64_t failures, std::optional<std::int64_t> lastFailureMs, TimePoint now) {
    using std::chrono::seconds;
    // A count without a time gives no wait, because there is no moment to measure from.
    if (failures < 5 || !lastFailureMs)
        return Microseconds::zero();
    // Holding the exponent to 0..5 also keeps the shift below in range, however large the stored
    // count is.
    const std::int64_t n = std::clamp<std::int64_t>(failures - 5, 0, 5);
    // 5 failures give 30 s, 6 give 60, 7 give 120, 8 give 240 and 9 give 480; from 10 on the
    // product is 960 and is cut to 900.
    const Microseconds wait = std::clamp<Microseconds>(seconds(30) * (std::int64_t{1} << n), seconds(30), seconds(900));
    // Times far outside the calendar (a damaged record) are held where the arithmetic stays exact.
    constexpr std::int64_t limitMs = std::numeric_limits<std::int64_t>::max() / 4000;
    // Going from milliseconds to microseconds multiplies by 1000, so a held value uses at most a
    // quarter of the 64-bit range and leaves room to add the wait and subtract now.
    const std::int64_t lastMs = std::clamp(*lastFailureMs, -limitMs, limitMs);
    const Microseconds remaining =
        std::chrono::milliseconds(lastMs) + wait - std::chrono::duration_cast<Microseconds>(now.time_since_epoch());
    if (remaining < Microseconds::zero())
        return Microseconds::zero();
    // A last failure ahead of the clock, as after the clock was set back, makes the remainder
    // longer than the wait itself. The smaller of the two is taken, so 30 s stays 30 s.
    return std::min(wait, remaining);
}

// ---- Rules and wording ----

std::optional<QString> localSecretProblem(const QString& secret, LocalSecretKind kind) {
    if (kind == LocalSecretKind::password) {
        // size() counts UTF-16 units, so a character outside the basic plane counts as two.
        if (secret.size() < 10)
            return QStringLiteral("Use at least 10 characters.");
        return std::nullopt;
    }
    // The class is spelled [0-9] so that digits of other scripts fail. The anchored pattern must
    // cover the whole text and needs one digit at least, so an empty PIN is told to use digits
    // only.
    static const QRegularExpression digitsOnly(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    static const QRegularExpression oneDigitRepeated(QRegularExpression::anchoredPattern(QStringLiteral("(\\d)\\1+")));
    if (!digitsOnly.match(secret).hasMatch())
        return QStringLiteral("Use digits only.");
    if (secret.size() < 6)
        return QStringLiteral("Use at least 6 digits.");
    if (secret.size() > 16)
        return QStringLiteral("Use at most 16 digits, or choose a password.");
    if (oneDigitRepeated.match(secret).hasMatch())
        return QStringLiteral("Avoid repeating one digit.");
    // Each sequence is written twice so that a run may pass the end: "890123" is found at index 8
    // of the first and "210987" at index 7 of the second. The length check comes earlier, so a
    // short run such as "123" is told about its length instead.
    if (QStringLiteral("01234567890123456789").contains(secret) ||
        QStringLiteral("98765432109876543210").contains(secret))
        return QStringLiteral("Avoid a run of consecutive digits.");
    return std::nullopt;
}

QString forSecret(const QString& text, LocalSecretKind kind, bool shortForm) {
    if (kind == LocalSecretKind::password)
        return text;
    QString worded = text;
    // The two-word phrases go first. If the bare word were replaced before them, "local password"
    // would end up as "local PIN".
    worded.replace(QStringLiteral("local password"), QStringLiteral("PIN"), Qt::CaseSensitive);
    worded.replace(QStringLiteral("Local password"), QStringLiteral("PIN"), Qt::CaseSensitive);
    if (shortForm) {
        worded.replace(QStringLiteral("password"), QStringLiteral("PIN"), Qt::CaseSensitive);
        worded.replace(QStringLiteral("Password"), QStringLiteral("PIN"), Qt::CaseSensitive);
    }
    return worded;
}

// ---- KeyringData ----

namespace {

// Texts go into the document without a temporary copy: the token and key sets are among them.
std::string text(const QString& value) {
    return utf8Exact(value);
}

Json optionalText(const std::optional<QString>& value) {
    return value ? Json(text(*value)) : Json(nullptr);
}

// The guard covers the raw serialised keys only. The base64url text returned still holds them, and
// wiping it falls to whoever owns the finished JSON.
Json keySetText(const KeySet& keys) {
    Bytes serialized = keys.serialize();
    WipeOnExit wipeSerialized{&serialized};
    return toBase64Url(serialized);
}

Json textList(const std::vector<QString>& values) {
    Json list = Json::array();
    for (const QString& value : values)
        list.push_back(text(value));
    return list;
}

// The converter makes the JSON for one value, so the same loop serves texts, numbers and, with
// textList passed in, lists.
template <typename Value, typename Convert> Json textMap(const std::map<QString, Value>& values, Convert convert) {
    Json object = Json::object();
    for (const auto& [key, value] : values)
        object[text(key)] = convert(value);
    return object;
}

Json stringMap(const std::map<QString, QString>& values) {
    return textMap(values, [](const QString& value) { return Json(text(value)); });
}

const Json& required(const Json& json, const char* key) {
    const Json* value = member(json, key);
    if (value == nullptr)
        throw KeyringDataError(QStringLiteral("The keyring data has no \"%1\".").arg(QString::fromUtf8(key)));
    return *value;
}

// A missing key fails in required with KeyringDataError, while a present value of another type
// fails here with RecordTypeError.
QString requiredText(const Json& json, const char* key) {
    const Json& value = required(json, key);
    if (!value.is_string())
        throw RecordTypeError(key, "text", value);
    return jsonString(value);
}

KeySet readKeySet(const Json& value, const char* key) {
    if (!value.is_string())
        throw RecordTypeError(key, "text", value);
    Bytes serialized = fromBase64Url(value);
    WipeOnExit wipeSerialized{&serialized};
    return KeySet::deserialize(serialized);
}

// A null result means there is nothing to read, and the map readers then return an empty map; a
// value that is present but no object is an error.
const Json* strictObject(const Json& json, const char* key) {
    const Json* value = member(json, key);
    if (value != nullptr && !value->is_object())
        throw RecordTypeError(key, "an object", *value);
    return value;
}

std::vector<QString> readTextList(const Json& json, const char* key) {
    std::vector<QString> values;
    if (const Json* list = strictList(json, key)) {
        for (const Json& entry : *list) {
            // One bad entry fails the whole list, so a caller never gets a shortened one. The
            // error is given the list, not the entry.
            if (!entry.is_string())
                throw RecordTypeError(key, "a list of texts", *list);
            values.push_back(jsonString(entry));
        }
    }
    return values;
}

std::map<QString, QString> readTextMap(const Json& json, const char* key) {
    std::map<QString, QString> values;
    if (const Json* object = strictObject(json, key)) {
        for (const auto& [name, value] : object->items()) {
            if (!value.is_string())
                throw RecordTypeError(key, "a map of texts", *object);
            values[QString::fromStdString(name)] = jsonString(value);
        }
    }
    return values;
}

std::map<QString, std::int64_t> readIntMap(const Json& json, const char* key) {
    std::map<QString, std::int64_t> values;
    if (const Json* object = strictObject(json, key)) {
        for (const auto& [name, value] : object->items()) {
            const std::optional<std::int64_t> number = numberAsInt(value);
            if (!number)
                throw RecordTypeError(key, "a map of numbers", *object);
            values[QString::fromStdString(name)] = *number;
        }
    }
    return values;
}

// Lenient: every key and every list element is taken by its text form.
std::map<QString, std::vector<QString>> readRecipients(const Json& json, const char* key) {
    std::map<QString, std::vector<QString>> values;
    if (const Json* object = strictObject(json, key)) {
        for (const auto& [name, list] : object->items()) {
            // The leniency covers the elements only: an entry whose value is not a list still
            // fails the whole read.
            if (!list.is_array())
                throw RecordTypeError(key, "a map of lists", *object);
            std::vector<QString> ids;
            for (const Json& entry : list)
                ids.push_back(jsonTextForm(entry));
            values[QString::fromStdString(name)] = std::move(ids);
        }
    }
    return values;
}

bool strictFlag(const Json& json, const char* key, bool fallback) {
    const Json* value = member(json, key);
    if (value == nullptr)
        return fallback;
    if (!value->is_boolean())
        throw RecordTypeError(key, "true or false", *value);
    return value->get<bool>();
}

} // namespace

// fromJson reads these same key names, so a field added or renamed here needs the same change
// there, or its value is lost on the next load.
Json KeyringData::toJson() const {
    Json json = reservedObject(22);
    json["user"] = Json{{"id", text(user.id)}, {"name", text(user.name)}, {"email", text(user.email)}};
    json["token"] = text(token);
    json["device_id"] = text(deviceId);
    json["device"] = keySetText(device);
    json["account"] = account ? keySetText(*account) : Json(nullptr);
    json["account_key_id"] = optionalText(accountEncryptionKeyId);
    json["base_url"] = text(baseUrl);
    json["server_keys"] = textList(serverKeys);
    json["personal_vault_id"] = optionalText(personalVaultId);
    json["auto_lock_minutes"] = autoLockMinutes;
    json["known_hosts"] = stringMap(knownHosts);
    json["keep_sessions_on_lock"] = keepSessionsOnLock;
    json["approved_extensions"] = textList(approvedExtensions);
    json["org_pins"] = stringMap(orgPins);
    json["vault_orgs"] = stringMap(vaultOrgs);
    json["vault_versions"] = textMap(vaultVersions, [](std::int64_t version) { return Json(version); });
    json["old_vault_keys"] = stringMap(oldVaultKeys);
    json["invite_codes"] = stringMap(inviteCodes);
    json["vault_recipients"] = textMap(vaultRecipients, textList);
    json["member_labels"] = stringMap(memberLabels);
    json["revocation_counter"] = revocationCounter ? Json(*revocationCounter) : Json(nullptr);
    return json;
}

KeyringData KeyringData::fromJson(const Json& json) {
    if (!json.is_object())
        throw KeyringDataError(QStringLiteral("The keyring data is not an object."));
    const Json& userJson = required(json, "user");
    if (!userJson.is_object())
        throw RecordTypeError("user", "an object", userJson);
    User user = User::fromJson(userJson);
    QString token = requiredText(json, "token");
    QString deviceId = requiredText(json, "device_id");
    // The device keys are read last of the required values, so a fault in the user, token or
    // device id shows before any key material is decoded.
    KeySet device = readKeySet(required(json, "device"), "device");

    KeyringData data{.user = std::move(user),
                     .token = std::move(token),
                     .deviceId = std::move(deviceId),
                     .device = std::move(device)};
    // From here on data holds live keys. Any failure among the optional fields wipes them, and the
    // bare throw passes the error on with its type unchanged.
    try {
        // toJson writes null for an absent account and readKeySet refuses anything but text, so
        // this relies on member answering nothing for null too.
        if (const Json* account = member(json, "account"))
            data.account = readKeySet(*account, "account");
        data.accountEncryptionKeyId = strictOptionalText(json, "account_key_id");
        data.baseUrl = strictText(json, "base_url");
        data.serverKeys = readTextList(json, "server_keys");
        data.personalVaultId = strictOptionalText(json, "personal_vault_id");
        // The assignment replaces the field's initial value, so the default of 5 is repeated here.
        // A stored 0 is kept as 0.
        data.autoLockMinutes = strictOptionalInt(json, "auto_lock_minutes").value_or(5);
        data.knownHosts = readTextMap(json, "known_hosts");
        data.keepSessionsOnLock = strictFlag(json, "keep_sessions_on_lock", false);
        data.approvedExtensions = readTextList(json, "approved_extensions");
        data.orgPins = readTextMap(json, "org_pins");
        data.vaultOrgs = readTextMap(json, "vault_orgs");
        data.vaultVersions = readIntMap(json, "vault_versions");
        data.oldVaultKeys = readTextMap(json, "old_vault_keys");
        data.inviteCodes = readTextMap(json, "invite_codes");
        data.vaultRecipients = readRecipients(json, "vault_recipients");
        data.memberLabels = readTextMap(json, "member_labels");
        data.revocationCounter = strictOptionalInt(json, "revocation_counter");
    } catch (...) {
        data.wipeKeys();
        throw;
    }
    return data;
}

Bytes KeyringData::encode() const {
    SecretJson json(toJson());
    const SecretText encoded = dumpSecretJson(*json);
    // The result is a copy of its own, as the text it is taken from ends with this function.
    return Bytes(encoded.bytes().begin(), encoded.bytes().end());
}

KeyringData KeyringData::decode(ByteView bytes) {
    SecretJson json(parseSecretJson(bytes));
    // The parser reports bad input as a discarded value. Testing for it before fromJson keeps "not
    // JSON" apart from "not an object".
    if (json->is_discarded())
        throw KeyringDataError(QStringLiteral("The keyring data is not JSON."));
    return fromJson(*json);
}

// fromJson also calls this on a partly filled object, where the account may not have been set yet.
void KeyringData::wipeKeys() {
    device.wipeKeys();
    if (account)
        account->wipeKeys();
}

void wipeJsonTexts(Json& value) {
    wipeJson(value);
}

} // namespace zelvon
