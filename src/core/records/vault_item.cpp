/*
 * Turns vault items, with their servers, passkeys and custom fields, into JSON documents and back.
 * An item is spread over two documents: the metadata, read first together with the fields of the
 * listing, and the payload with the secrets, which withPayload adds later to a copy. Keys that
 * this code does not know are kept beside the item and written out again, so a round trip does not
 * lose them. A second, shorter path reads metadata made only of a few plain texts without building
 * a JSON tree, and refuses whatever it cannot represent.
 */
#include "core/records/vault_item.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <QStringList>

#include "base/utf8.h"
#include "core/records/json_read.h"

namespace zelvon {

namespace {

// Keys with a member of their own in VaultItem. A key newly handled by fromMetadata and metadata()
// belongs here as well; otherwise its old value would also stay in extraMetadata and come back
// once the member is emptied.
constexpr std::array<std::string_view, 10> knownMetadataKeys = {
    "name",   "username",      "url",        "public_key", "connections",
    "fields", "secret_fields", "on_request", "approvers",  "passkey"};
// "format" is written by payload() but not read by withPayload; listing it keeps it out of
// extraPayload. payload() also takes the number of its own members from the length of this list.
constexpr std::array<std::string_view, 7> knownPayloadKeys = {"password", "private_key", "passphrase", "notes",
                                                              "format",   "fields",      "history"};

// Copies the members whose key is not in `known`. A first pass counts them so that the second can
// fill an object of fixed size: {"password":..., "x":...} counts 1 and gives {"x":...}.
template <std::size_t N> Json unknownKeys(const Json& document, const std::array<std::string_view, N>& known) {
    const auto isUnknown = [&known](const std::string& key) {
        return std::find(known.begin(), known.end(), std::string_view(key)) == known.end();
    };
    std::size_t count = 0;
    for (const auto& [key, value] : document.items())
        count += isUnknown(key) ? 1 : 0;
    if (count == 0)
        return Json::object();
    // At its size: the unknown keys of the payload may hold secrets, which a growing object would copy.
    Json extra = reservedObject(count);
    for (const auto& [key, value] : document.items())
        if (isUnknown(key))
            extra[key] = value;
    return extra;
}

template <std::size_t N>
void appendUnknown(Json& document, const Json& extra, const std::array<std::string_view, N>& known) {
    // Members already in the document win over kept ones, and a known key is not taken from
    // `extra` even when the document lacks it, since a missing one means that the item's value is
    // empty.
    if (!extra.is_object())
        return;
    for (const auto& [key, value] : extra.items())
        if (!document.contains(key) && std::find(known.begin(), known.end(), std::string_view(key)) == known.end())
            document[key] = value;
}

// The document as an object; null reads as empty, anything else is the wrong type.
const Json& documentObject(const Json& document, const char* what) {
    // Static because a reference to it is returned and used after this function has ended.
    static const Json empty = Json::object();
    if (document.is_null())
        return empty;
    if (!document.is_object())
        throw RecordTypeError(what, "an object", document);
    return document;
}

// An item holds plain and secret fields in one vector. This picks one kind in its order: the plain
// ones for the metadata, the secret ones for the payload.
Json fieldList(const std::vector<CustomField>& fields, bool secret) {
    Json list = Json::array();
    for (const CustomField& field : fields)
        if (field.secret == secret)
            list.push_back(field.toJson());
    return list;
}

// Custom fields of a "fields" list: each object element gives one field; other elements are skipped.
void readFields(const Json& document, bool secret, std::vector<CustomField>& out) {
    // Adds to `out` without clearing it; withPayload relies on that to put the secret fields after
    // the plain ones.
    const Json* list = strictList(document, "fields");
    if (!list)
        return;
    for (const Json& element : *list)
        if (element.is_object())
            out.push_back({strictText(element, "label"), strictSecretText(element, "value"), secret});
}

// Each element gives one text, whatever its type, so length and order match the list. A null
// pointer gives an empty vector.
std::vector<QString> textForms(const Json* list) {
    std::vector<QString> texts;
    if (list)
        for (const Json& element : *list)
            texts.push_back(jsonTextForm(element));
    return texts;
}

Json textList(const std::vector<QString>& texts) {
    Json list = Json::array();
    for (const QString& text : texts)
        list.push_back(text.toStdString());
    return list;
}

bool isNumberOne(const Json* value) {
    // Accepts 1 and 1.0, but not true or "1", as neither is a JSON number.
    return value && value->is_number() && value->get<double>() == 1.0;
}

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads `{"key":"text",...}` where every text is plain (no escape, no control character); answers false at the
// first thing that is not, and for a key repeated. Each member is handed to `take`, which answers false for a key
// it does not know.
template <typename Take> bool readPlainTextObject(std::string_view s, Take&& take) {
    // Works with a single position and copies nothing: keys and values are handed on as views into
    // `s`, valid only as long as the text behind it.
    std::size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && isJsonBlank(s[i]))
            ++i;
    };
    auto text = [&](std::string_view& out) {
        if (i >= s.size() || s[i] != '"')
            return false;
        const std::size_t start = ++i;
        for (; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                out = s.substr(start, i - start);
                ++i;
                return true;
            }
            // An escape would have to be decoded, so a view of the raw bytes would not be the
            // value; raw control characters are not allowed in a JSON string at all.
            if (c == '\\' || c < 0x20)
                return false;
        }
        return false;
    };
    skip();
    if (i >= s.size() || s[i] != '{')
        return false;
    ++i;
    skip();
    // An empty object is accepted without a call to `take`. The check stands outside the loop
    // because after a comma a key must follow, so {"a":"b",} is refused.
    if (i < s.size() && s[i] == '}') {
        ++i;
    } else {
        while (true) {
            std::string_view key, value;
            if (!text(key))
                return false;
            skip();
            if (i >= s.size() || s[i] != ':')
                return false;
            ++i;
            skip();
            if (!text(value) || !take(key, value))
                return false;
            skip();
            if (i < s.size() && s[i] == '}') {
                ++i;
                break;
            }
            if (i >= s.size() || s[i] != ',')
                return false;
            ++i;
            skip();
        }
    }
    skip();
    // Only blanks may follow the closing brace.
    return i == s.size();
}

bool isPlainAscii(std::string_view text) {
    // The top bit stays set once a byte has it: 0x61 | 0xC3 = 0xE3, which is not below 0x80. An
    // empty text counts as ASCII.
    unsigned high = 0;
    for (const char c : text)
        high |= static_cast<unsigned char>(c);
    return high < 0x80;
}

// A text of the plain reading, already known to be ASCII or valid UTF-8, into `into` as QString::fromUtf8 makes it
// (an absent value null, a present empty one empty). ASCII, the usual case, is widened as it is, into the string's
// own buffer when it holds that alone and has the room: an item built in the slot of an earlier one makes no new
// string.
void plainJsonTextInto(std::string_view text, bool ascii, QString& into) {
    const auto size = static_cast<qsizetype>(text.size());
    // A view without data stands for a key that was absent, and fromUtf8 makes a null string of
    // it.
    if (!ascii || text.data() == nullptr) {
        into = QString::fromUtf8(text.data(), size);
        return;
    }
    // A buffer shared with another string must not be written in place, and a null string is not
    // detached either, so both get a new one.
    if (into.isDetached() && into.capacity() >= size)
        into.resize(size);
    else if (size == 0)
        into = QString::fromUtf8(text.data(), 0);
    else
        into = QString(size, Qt::Uninitialized);
    // One ASCII byte is one UTF-16 unit, so `size` units are enough. __restrict promises that the
    // buffers do not overlap: `text` must not be a view of memory owned by `into`.
    char16_t* __restrict target = reinterpret_cast<char16_t*>(into.data());
    const auto* __restrict source = reinterpret_cast<const unsigned char*>(text.data());
    for (qsizetype i = 0; i < size; ++i)
        target[i] = source[i];
}

// What the listing says of an item in the clear, before its metadata is opened.
void takeListedFields(const EncryptedItem& encrypted, VaultItem& item) {
    // onRequest is left out on purpose of the shared part: each caller sets it, since fromMetadata
    // has to combine it with the metadata's own flag.
    item.id = encrypted.id;
    item.type = encrypted.type;
    item.vaultId = encrypted.vaultId;
    item.itemKeyVersion = encrypted.itemKeyVersion;
    item.canUpdate = encrypted.canUpdate;
    item.canView = encrypted.canView;
    item.updatedAt = encrypted.updatedAt;
    item.totp = encrypted.totp;
    item.approvalExempt = encrypted.approvalExempt;
    item.approvalByRule = encrypted.approvalByRule;
}

} // namespace

Json CustomField::toJson() const {
    // Room for both members from the start, so the object does not grow while it holds the value.
    // The `secret` flag is not written; the document in which the list stands tells it.
    Json json = reservedObject(2);
    json["label"] = label.toStdString();
    json["value"] = secretJsonString(value);
    return json;
}

std::optional<PasskeyInfo> PasskeyInfo::fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    const Json* rpId = member(json, "rp_id");
    const Json* credentialId = member(json, "credential_id");
    const Json* userHandle = member(json, "user_handle");
    // The type is tested before get_ref, which throws on a mismatch. The two ids must be
    // non-empty, while the user handle may be an empty string. If one of the three is unusable
    // there is no passkey at all.
    if (!rpId || !rpId->is_string() || rpId->get_ref<const std::string&>().empty() || !credentialId ||
        !credentialId->is_string() || credentialId->get_ref<const std::string&>().empty() || !userHandle ||
        !userHandle->is_string())
        return std::nullopt;
    PasskeyInfo info;
    // As written: a leading U+FEFF stays part of the id.
    info.rpId = exactUtf8Text(rpId->get_ref<const std::string&>());
    info.rpName = strictText(json, "rp_name");
    info.credentialId = jsonString(*credentialId);
    info.userHandle = jsonString(*userHandle);
    info.userName = strictText(json, "user_name");
    info.userDisplayName = strictText(json, "user_display_name");
    // Without a number the algorithm becomes -7, and toJson then writes that value out.
    info.algorithm = strictOptionalInt(json, "algorithm").value_or(-7);
    info.createdOn = strictText(json, "created_on");
    return info;
}

Json PasskeyInfo::toJson() const {
    // Writes the same eight keys that fromJson reads, also when a text is empty.
    Json json = Json::object();
    json["rp_id"] = rpId.toStdString();
    json["rp_name"] = rpName.toStdString();
    json["credential_id"] = credentialId.toStdString();
    json["user_handle"] = userHandle.toStdString();
    json["user_name"] = userName.toStdString();
    json["user_display_name"] = userDisplayName.toStdString();
    json["algorithm"] = algorithm;
    json["created_on"] = createdOn.toStdString();
    return json;
}

Server Server::fromMetadata(const Json& json, const QString& itemId, bool canUpdate) {
    Server server;
    server.id = strictText(json, "id");
    server.name = strictText(json, "name");
    server.host = strictText(json, "host");
    server.port = strictOptionalInt(json, "port").value_or(22);
    server.username = strictText(json, "username");
    // The key item is the one whose metadata holds this connection, and the right to edit comes
    // from that item too; neither is read from the JSON.
    server.keyItemId = itemId;
    server.editable = canUpdate;
    server.useCertificate = readFlag(memberValue(json, "certificate"));
    if (const Json* notes = member(json, "notes"); notes && notes->is_string())
        server.notes = jsonString(*notes);
    return server;
}

Json Server::toMetadata() const {
    // The port is written even when it is 22, the certificate flag and the notes only when set.
    // keyItemId and editable are not stored, as fromMetadata gets them from the item;
    // hostKeyFingerprint is not stored either.
    Json json = Json::object();
    json["id"] = id.toStdString();
    json["name"] = name.toStdString();
    json["host"] = host.toStdString();
    json["port"] = port;
    json["username"] = username.toStdString();
    if (useCertificate)
        json["certificate"] = true;
    if (!notes.isEmpty())
        json["notes"] = notes.toStdString();
    return json;
}

Server Server::copyWith(const ServerChanges& changes) const {
    // A change that is not set keeps the present value; one set to an empty text clears it.
    // `editable` has no change here and is carried over.
    Server copy = *this;
    if (changes.id)
        copy.id = *changes.id;
    if (changes.name)
        copy.name = *changes.name;
    if (changes.host)
        copy.host = *changes.host;
    if (changes.port)
        copy.port = *changes.port;
    if (changes.username)
        copy.username = *changes.username;
    if (changes.keyItemId)
        copy.keyItemId = *changes.keyItemId;
    if (changes.hostKeyFingerprint)
        copy.hostKeyFingerprint = *changes.hostKeyFingerprint;
    if (changes.useCertificate)
        copy.useCertificate = *changes.useCertificate;
    if (changes.notes)
        copy.notes = *changes.notes;
    return copy;
}

QString Server::address() const {
    QString text = username + QLatin1Char('@') + host;
    // The default port is left off: user "root" on host "box" gives "root@box" for 22 and
    // "root@box:2222" for 2222.
    if (port != 22)
        text += QLatin1Char(':') + QString::number(port);
    return text;
}

VaultItem VaultItem::fromMetadata(const EncryptedItem& encrypted, const Json& metadataDocument) {
    const Json& metadata = documentObject(metadataDocument, "metadata");
    VaultItem item;
    // Has to come first: the connections below take the item's id and canUpdate, and the type
    // decides whether a passkey is read.
    takeListedFields(encrypted, item);

    item.name = strictText(metadata, "name");
    item.username = strictText(metadata, "username");
    item.url = strictText(metadata, "url");
    item.publicKey = strictText(metadata, "public_key");
    if (const Json* connections = strictList(metadata, "connections"))
        for (const Json& element : *connections)
            if (element.is_object())
                item.connections.push_back(Server::fromMetadata(element, item.id, item.canUpdate));
    readFields(metadata, false, item.fields);
    // Only the names of the secret fields are in the metadata. They stand in for the fields until
    // withPayload has brought the values.
    item.secretFieldLabels = textForms(strictList(metadata, "secret_fields"));
    // Either source is enough to set the flag; the metadata cannot switch off what the listing
    // says.
    item.onRequest = encrypted.onRequest || isNumberOne(member(metadata, "on_request"));
    item.approverIds = textForms(strictList(metadata, "approvers"));
    if (item.type == VaultItemType::passkey)
        item.passkey = PasskeyInfo::fromJson(memberValue(metadata, "passkey"));
    // Kept for metadata() to write back. Without unknown keys extraMetadata is not touched, which
    // is fine for appendUnknown, as it ignores anything but an object.
    for (const auto& [key, value] : metadata.items())
        if (std::find(knownMetadataKeys.begin(), knownMetadataKeys.end(), std::string_view(key)) ==
            knownMetadataKeys.end())
            item.extraMetadata[key] = value;
    return item;
}

std::optional<VaultItem> VaultItem::fromPlainMetadataText(const EncryptedItem& encrypted, std::string_view json) {
    // Built in place and dropped again on failure. An empty result means only that the short path
    // does not apply: metadata with a "connections" list, for example, is refused here but can be
    // read by fromMetadata.
    std::optional<VaultItem> made(std::in_place);
    if (!readPlainMetadataText(encrypted, json, *made))
        made.reset();
    return made;
}

bool VaultItem::readPlainMetadataText(const EncryptedItem& encrypted, std::string_view json, VaultItem& item) {
    // One slot per key, in the order name, username, url, public_key. {"name":"A","url":"B"} fills
    // slots 0 and 2; the others keep views without data and become null strings.
    std::string_view values[4];
    bool seen[4] = {};
    const bool plain = readPlainTextObject(json, [&](std::string_view key, std::string_view value) {
        int k = -1;
        if (key == "name")
            k = 0;
        else if (key == "username")
            k = 1;
        else if (key == "url")
            k = 2;
        else if (key == "public_key")
            k = 3;
        // An unknown key ends the short path, because there is no place here to keep it for
        // writing back. A repeated key is refused rather than letting one of its values win.
        if (k < 0 || seen[k])
            return false;
        seen[k] = true;
        values[k] = value;
        return true;
    });
    if (!plain)
        return false;
    // Only the values can hold bytes above ASCII: anything else of the text is a known key or JSON punctuation.
    // So the text is valid UTF-8 exactly when every value is.
    bool ascii[4];
    for (int k = 0; k < 4; ++k) {
        ascii[k] = isPlainAscii(values[k]);
        if (!ascii[k] && !isValidUtf8(asBytes(values[k])))
            return false;
    }
    // The item is changed only from here on, after all checks, so a false answer leaves it as it
    // was. Members not set below, such as fields or connections, keep what the item held before;
    // this matters when a slot is reused.
    takeListedFields(encrypted, item);
    plainJsonTextInto(values[0], ascii[0], item.name);
    plainJsonTextInto(values[1], ascii[1], item.username);
    plainJsonTextInto(values[2], ascii[2], item.url);
    plainJsonTextInto(values[3], ascii[3], item.publicKey);
    item.onRequest = encrypted.onRequest;
    return true;
}

void VaultItem::fromPlainTexts(const EncryptedItem& encrypted, QString name, QString username, QString url,
                               QString publicKey, VaultItem& item) {
    // Sets the same members as readPlainMetadataText, for texts that are already decoded. The
    // strings come by value and are moved in; other members of `item` stay as they are.
    takeListedFields(encrypted, item);
    item.name = std::move(name);
    item.username = std::move(username);
    item.url = std::move(url);
    item.publicKey = std::move(publicKey);
    item.onRequest = encrypted.onRequest;
}

std::vector<QString> VaultItem::currentSecretLabels() const {
    std::vector<QString> labels;
    for (const CustomField& field : fields)
        if (field.secret)
            labels.push_back(field.label);
    // Before the payload is read the item has no secret fields, so the names from the metadata are
    // used. Once it is loaded an empty result is real: the old names must not come back after the
    // last secret field was removed.
    if (labels.empty() && !secretsLoaded)
        return secretFieldLabels;
    return labels;
}

Json VaultItem::metadata() const {
    Json json = Json::object();
    // These four are written even when empty; the parts after them only when there is something to
    // write.
    json["name"] = name.toStdString();
    json["username"] = username.toStdString();
    json["url"] = url.toStdString();
    json["public_key"] = publicKey.toStdString();
    if (!connections.empty()) {
        Json list = Json::array();
        for (const Server& server : connections)
            list.push_back(server.toMetadata());
        json["connections"] = std::move(list);
    }
    if (Json plain = fieldList(fields, false); !plain.empty())
        json["fields"] = std::move(plain);
    // Goes through currentSecretLabels so that saving the metadata of an item whose secrets were
    // not loaded keeps the names of its secret fields.
    if (const auto labels = currentSecretLabels(); !labels.empty())
        json["secret_fields"] = textList(labels);
    // Written as the number 1, the form that isNumberOne accepts on reading.
    if (onRequest)
        json["on_request"] = 1;
    if (!approverIds.empty())
        json["approvers"] = textList(approverIds);
    if (passkey)
        json["passkey"] = passkey->toJson();
    // Comes last, as it adds only keys that are not yet in the document.
    appendUnknown(json, extraMetadata, knownMetadataKeys);
    return json;
}

SecretJson VaultItem::payload() const {
    // Made at its size: an object that grows copies its members, secrets and all.
    SecretJson document(reservedObject(knownPayloadKeys.size() + (extraPayload.is_object() ? extraPayload.size() : 0)));
    // A reference into the document, so the secrets are put straight into the object that is
    // returned. With two extra members the room is 7 + 2 = 9, enough even if each known key is
    // written.
    Json& json = document.value();
    json["password"] = secretJsonString(password);
    json["private_key"] = secretJsonString(privateKey);
    json["passphrase"] = secretJsonString(passphrase);
    json["notes"] = secretJsonString(notes);
    if (type == VaultItemType::passkey)
        json["format"] = "pkcs8-p256";
    if (Json secret = fieldList(fields, true); !secret.empty())
        json["fields"] = std::move(secret);
    // A history that is absent and one without entries are both left out.
    if (history && !history->empty()) {
        Json list = Json::array();
        for (const SecretHistoryEntry& entry : *history)
            list.push_back(entry.toJson());
        json["history"] = std::move(list);
    }
    appendUnknown(json, extraPayload, knownPayloadKeys);
    return document;
}

SecretJson VaultItem::secretPayload() const {
    SecretJson document = payload();
    if (const auto history = document.value().find("history"); history != document.value().end()) {
        // Wiped before it is erased, since erasing only releases the memory and would leave the
        // old secrets in it.
        wipeJson(*history);
        document.value().erase(history);
    }
    return document;
}

VaultItem VaultItem::withPayload(const Json& payloadDocument) const {
    const Json& payload = documentObject(payloadDocument, "payload");
    // Works on a copy; this item keeps its state.
    VaultItem copy = *this;
    copy.password = strictSecretText(payload, "password");
    copy.privateKey = strictSecretText(payload, "private_key");
    copy.passphrase = strictSecretText(payload, "passphrase");
    copy.notes = strictSecretText(payload, "notes");
    std::vector<CustomField> merged;
    // Secret fields already in the item are dropped and replaced by those of the payload, so
    // applying a payload twice does not double them. Plain fields come from the metadata and stay
    // in front.
    for (const CustomField& field : fields)
        if (!field.secret)
            merged.push_back(field);
    readFields(payload, true, merged);
    copy.fields = std::move(merged);
    copy.history = parseSecretHistory(memberValue(payload, "history"));
    // From now on currentSecretLabels goes by the fields alone, even when there are no secret
    // ones.
    copy.secretsLoaded = true;
    copy.extraPayload = unknownKeys(payload, knownPayloadKeys);
    return copy;
}

VaultItem VaultItem::copyWith(const VaultItemChanges& changes) const {
    VaultItem copy = *this;
    // Assigns only when the change is set, so an empty text or list that is set does clear the
    // member. What is not applied below, such as type, passkey, totp, extraMetadata and
    // extraPayload, is carried over, and unknown keys thus survive an edit.
    auto apply = [](auto& field, const auto& change) {
        if (change)
            field = *change;
    };
    apply(copy.id, changes.id);
    apply(copy.vaultId, changes.vaultId);
    apply(copy.name, changes.name);
    apply(copy.username, changes.username);
    apply(copy.password, changes.password);
    apply(copy.url, changes.url);
    apply(copy.notes, changes.notes);
    apply(copy.privateKey, changes.privateKey);
    apply(copy.publicKey, changes.publicKey);
    apply(copy.passphrase, changes.passphrase);
    apply(copy.connections, changes.connections);
    apply(copy.fields, changes.fields);
    apply(copy.onRequest, changes.onRequest);
    apply(copy.approverIds, changes.approverIds);
    apply(copy.secretsLoaded, changes.secretsLoaded);
    if (changes.history)
        copy.history = *changes.history;
    apply(copy.approvalExempt, changes.approvalExempt);
    apply(copy.approvalByRule, changes.approvalByRule);
    return copy;
}

QString VaultItem::subtitle() const {
    switch (type) {
    case VaultItemType::login:
        return username.isEmpty() ? url : username;
    case VaultItemType::sshKey: {
        // The first word of a public key line is its type: "ssh-ed25519 AAAA... note" gives
        // "ssh-ed25519". Empty parts are skipped, so leading blanks do no harm.
        const QStringList words = publicKey.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return words.isEmpty() ? QStringLiteral("Private key") : words.first();
    }
    case VaultItemType::apiKey:
        return username.isEmpty() ? QStringLiteral("Secret") : username;
    case VaultItemType::note:
        return QStringLiteral("Secure note");
    case VaultItemType::totp:
        return username.isEmpty() ? QStringLiteral("Authenticator code") : username;
    case VaultItemType::passkey: {
        // Joined from the parts that exist, so the dot appears only between two: "user · site", or
        // one of them alone.
        QStringList parts;
        if (!username.isEmpty())
            parts << username;
        if (passkey)
            parts << passkey->rpId;
        return parts.join(QStringLiteral(" \u00B7 "));
    }
    }
    // Reached only for a type value that none of the cases covers, as each case returns.
    return {};
}

} // namespace zelvon
