/*
 * Translates between the server's words and the enumerations, reads a user, builds JSON for
 * request bodies and answers questions about access requests. Reading a word never fails: each
 * FromWord function has a fallback value for what it does not recognize. enumName goes the other
 * way, and toString puts the type name in front of its result.
 */
#include "core/records/server_records.h"

#include <algorithm>

#include "core/records/json_read.h"

namespace zelvon {

namespace {

bool isWord(const Json& value, const char* word) {
    // The type test must come first, since get_ref throws on a value that is not a string. The
    // comparison is exact, so "Approved" does not match "approved".
    return value.is_string() && value.get_ref<const std::string&>() == word;
}

QString dotted(const char* type, const char* value) {
    return QString::fromUtf8(type) + QLatin1Char('.') + QString::fromUtf8(value);
}

} // namespace

DeviceStatus deviceStatusFromWord(const Json& word) {
    if (isWord(word, "approved"))
        return DeviceStatus::approved;
    if (isWord(word, "pending"))
        return DeviceStatus::pending;
    // An unknown word, a null or a non-text value ends here, so a device never counts as approved
    // by accident.
    return DeviceStatus::revoked;
}

OrgRole orgRoleFromWord(const Json& word) {
    if (isWord(word, "owner"))
        return OrgRole::owner;
    if (isWord(word, "admin"))
        return OrgRole::admin;
    // Unrecognized input gives the role with the fewest rights.
    return OrgRole::member;
}

VaultType vaultTypeFromWord(const Json& word) {
    // A missing word gives group, although a default-constructed Vault is personal.
    return isWord(word, "personal") ? VaultType::personal : VaultType::group;
}

AccessRequestStatus accessRequestStatusFromWord(const Json& word) {
    if (isWord(word, "approved"))
        return AccessRequestStatus::approved;
    if (isWord(word, "denied"))
        return AccessRequestStatus::denied;
    if (isWord(word, "expired"))
        return AccessRequestStatus::expired;
    // Falling back to pending keeps a request with an unknown status inactive in isActive.
    return AccessRequestStatus::pending;
}

const char* enumName(DeviceStatus value) {
    switch (value) {
    case DeviceStatus::approved:
        return "approved";
    case DeviceStatus::pending:
        return "pending";
    case DeviceStatus::revoked:
        return "revoked";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; it agrees with
    // the fallback of deviceStatusFromWord.
    return "revoked";
}

const char* enumName(OrgRole value) {
    switch (value) {
    case OrgRole::owner:
        return "owner";
    case OrgRole::admin:
        return "admin";
    case OrgRole::member:
        return "member";
    }
    return "member";
}

const char* enumName(VaultType value) {
    return value == VaultType::personal ? "personal" : "group";
}

const char* enumName(AccessRequestStatus value) {
    switch (value) {
    case AccessRequestStatus::pending:
        return "pending";
    case AccessRequestStatus::approved:
        return "approved";
    case AccessRequestStatus::denied:
        return "denied";
    case AccessRequestStatus::expired:
        return "expired";
    }
    return "pending";
}

QString toString(DeviceStatus value) {
    return dotted("DeviceStatus", enumName(value));
}
QString toString(OrgRole value) {
    return dotted("OrgRole", enumName(value));
}
QString toString(VaultType value) {
    return dotted("VaultType", enumName(value));
}
QString toString(AccessRequestStatus value) {
    return dotted("AccessRequestStatus", enumName(value));
}

User User::fromJson(const Json& json) {
    User user;
    // A numeric id such as 17 becomes "17"; an absent or null one leaves the id empty.
    if (const Json* id = member(json, "id"))
        user.id = readId(*id);
    user.name = strictText(json, "name");
    user.email = strictText(json, "email");
    return user;
}

Json DeviceRegistration::toJson() const {
    Json json = Json::object();
    json["name"] = name.toStdString();
    json["platform"] = platform.toStdString();
    json["public_encryption_key"] = publicEncryptionKey.toStdString();
    json["public_signing_key"] = publicSigningKey.toStdString();
    return json;
}

Json MemberKey::toJson() const {
    Json json = Json::object();
    json["user_id"] = userId.toStdString();
    json["wrapped_key"] = wrappedKey.toStdString();
    return json;
}

Json RotationItem::toJson() const {
    Json json = Json::object();
    // The id goes out as JSON text even when it is numeric, unlike the result of idValue.
    json["id"] = id.toStdString();
    json["wrapped_item_key"] = wrappedItemKey.toStdString();
    json["encrypted_metadata"] = encryptedMetadata.toStdString();
    return json;
}

bool AccessRequest::isActive(TimePoint now) const {
    // The end itself is excluded: a request expiring at 12:00:00 is no longer active at 12:00:00.
    return status == AccessRequestStatus::approved && (!expiresAt || *expiresAt > now);
}

bool AccessRequest::approvedByUser(const std::optional<QString>& userId) const {
    // The server's answer wins even when it is false and approvedBy lists the user; userId is not
    // looked at then.
    if (approvedByMe)
        return *approvedByMe;
    if (!userId)
        return false;
    return std::find(approvedBy.begin(), approvedBy.end(), *userId) != approvedBy.end();
}

} // namespace zelvon
