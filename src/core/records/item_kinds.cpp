/*
 * Maps item kinds to their wire words, screen names and value names, and reads or writes the small
 * records attached to an item. Reading a kind back scans the same table of wire words that writing
 * uses, so the two directions cannot drift apart. The two record readers differ in strictness:
 * TotpInfo::fromJson throws on a member of the wrong type, while parseSecretHistory drops the bad
 * entry and goes on.
 */
#include "core/records/item_kinds.h"

#include <QHashFunctions>

#include "base/secret_json.h"
#include "core/records/json_read.h"
#include "core/records/time_format.h"

namespace zelvon {

// Each word must stay distinct, because vaultItemTypeFromWire answers the first kind whose word
// matches. The return after the switch serves values outside the enum.
const char* vaultItemTypeWireName(VaultItemType type) {
    switch (type) {
    case VaultItemType::login:
        return "login";
    case VaultItemType::sshKey:
        return "ssh";
    case VaultItemType::apiKey:
        return "api_key";
    case VaultItemType::note:
        return "note";
    case VaultItemType::totp:
        return "totp";
    case VaultItemType::passkey:
        return "passkey";
    }
    return "login";
}

// The comparison is exact, so "SSH" does not match "ssh" and reads as login. A new kind must also
// be listed in allVaultItemTypes, or its word would read as login too.
VaultItemType vaultItemTypeFromWire(std::string_view word) {
    for (VaultItemType type : allVaultItemTypes)
        if (word == vaultItemTypeWireName(type))
            return type;
    return VaultItemType::login;
}

VaultItemType vaultItemTypeFromWire(const Json& value) {
    if (!value.is_string())
        return VaultItemType::login;
    return vaultItemTypeFromWire(std::string_view(value.get_ref<const std::string&>()));
}

QString vaultItemTypeDisplayName(VaultItemType type) {
    switch (type) {
    case VaultItemType::login:
        return QStringLiteral("Login");
    case VaultItemType::sshKey:
        return QStringLiteral("SSH key");
    case VaultItemType::apiKey:
        return QStringLiteral("API key or secret");
    case VaultItemType::note:
        return QStringLiteral("Secure note");
    case VaultItemType::totp:
        return QStringLiteral("Authenticator code");
    case VaultItemType::passkey:
        return QStringLiteral("Passkey");
    }
    return QStringLiteral("Login");
}

// These differ from the wire words for two kinds: "sshKey" against "ssh", and "apiKey" against
// "api_key". The two tables are not interchangeable.
const char* vaultItemTypeName(VaultItemType type) {
    switch (type) {
    case VaultItemType::login:
        return "login";
    case VaultItemType::sshKey:
        return "sshKey";
    case VaultItemType::apiKey:
        return "apiKey";
    case VaultItemType::note:
        return "note";
    case VaultItemType::totp:
        return "totp";
    case VaultItemType::passkey:
        return "passkey";
    }
    return "login";
}

QString toString(VaultItemType type) {
    return QStringLiteral("VaultItemType.") + QString::fromUtf8(vaultItemTypeName(type));
}

Json ItemTarget::toJson() const {
    Json json = Json::object();
    json["target_id"] = targetId.toStdString();
    json["encrypted_target"] = encryptedTarget.toStdString();
    return json;
}

TotpInfo TotpInfo::fromJson(const Json& json) {
    TotpInfo info;
    // The field defaults of the fresh record serve as the fallbacks, so they are defined in one
    // place, the struct. An empty object therefore gives mode "client", 6 digits and a period of
    // 30.
    info.mode = strictText(json, "mode", info.mode);
    info.digits = strictOptionalInt(json, "digits").value_or(info.digits);
    info.period = strictOptionalInt(json, "period").value_or(info.period);
    // A null link never becomes the text "null", because member already treats null as absent. A
    // numeric id such as 42 is kept as "42".
    if (const Json* linked = member(json, "linked_item_id"))
        info.linkedItemId = jsonTextForm(*linked);
    return info;
}

Json SecretHistoryEntry::toJson() const {
    Json json = reservedObject(3);
    json["field"] = field.toStdString();
    json["value"] = secretJsonString(value);
    json["changed_at"] = formatIsoUtc(changedAt);
    return json;
}

std::size_t qHash(const SecretHistoryEntry& entry, std::size_t seed) noexcept {
    // The secret is hashed through a view of its own bytes, so no further copy of it is made here.
    // The three inputs are the fields that equality compares.
    return qHashMulti(seed, entry.field, QByteArrayView(entry.value.data(), static_cast<qsizetype>(entry.value.size())),
                      entry.changedAt.time_since_epoch().count());
}

std::vector<SecretHistoryEntry> parseSecretHistory(const Json& value) {
    std::vector<SecretHistoryEntry> entries;
    if (!value.is_array())
        return entries;
    for (const Json& element : value) {
        // The limit counts accepted entries, not elements read: two unreadable elements followed
        // by ten good ones still give all ten.
        if (entries.size() >= maxSecretHistoryEntries)
            break;
        if (!element.is_object())
            continue;
        const auto field = element.find("field");
        const auto text = element.find("value");
        if (field == element.end() || !field->is_string() || text == element.end() || !text->is_string())
            continue;
        const auto changed = element.find("changed_at");
        // An absent time takes the text form of null, so it goes the same way as an explicit null
        // and the entry is skipped as unreadable.
        const QString changedText = changed == element.end() ? QStringLiteral("null") : jsonTextForm(*changed);
        const auto changedAt = parseIsoTime(changedText);
        if (!changedAt)
            continue;
        // The secret goes from the JSON string straight into SecretText, without passing through a
        // QString.
        entries.push_back(
            {jsonString(*field), SecretText(std::string_view(text->get_ref<const std::string&>())), *changedAt});
    }
    return entries;
}

} // namespace zelvon
