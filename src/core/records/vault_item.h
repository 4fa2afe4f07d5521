// The decrypted vault item, the two documents it is stored in (the metadata, sealed with the vault key, and the
// payload of secrets, sealed with the item key), and the records that live inside an item: custom fields, SSH
// connections and passkey descriptions.
//
// Reading is lenient about absent keys and strict about types: an absent or null key takes its default and a
// list element of the wrong shape is skipped, but a present value of the wrong type throws RecordTypeError.
// Keys of the metadata and payload documents that this program does not know are kept as they were read and
// written back after the known keys, so that an item saved here loses nothing a newer program stored in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "base/optional_box.h"
#include "base/secret_json.h"
#include "base/secret_text.h"
#include "core/records/item_kinds.h"
#include "core/records/server_records.h"

namespace zelvon {

// A label, value and secret flag attached to an item. Secret fields travel in the payload, the others in the
// metadata; both live together in the item's field list. The value is held as a secret either way: a field can
// be made secret after it was typed.
struct CustomField {
    QString label{};
    SecretText value{};
    bool secret = false;

    // {"label","value"}
    Json toJson() const;
};

// The credential description of a passkey item.
struct PasskeyInfo {
    // Relying-party id.
    QString rpId{};
    QString rpName{};
    // Unpadded base64url of the credential id bytes.
    QString credentialId{};
    // Unpadded base64url of the user handle bytes (may be empty).
    QString userHandle{};
    QString userName{};
    QString userDisplayName{};
    // COSE algorithm number; -7 is ES256.
    std::int64_t algorithm = -7;
    // The authenticator's name, ", " and the date as YYYY-MM-DD.
    QString createdOn{};

    // Nothing unless the value is an object with non-empty text "rp_id" and "credential_id" and a text
    // "user_handle". The other members: text (or number for "algorithm") or absent; another type throws
    // RecordTypeError.
    static std::optional<PasskeyInfo> fromJson(const Json& json);
    // {"rp_id","rp_name","credential_id","user_handle","user_name","user_display_name","algorithm","created_on"}
    Json toJson() const;
};

struct ServerChanges;

// An SSH connection kept inside a login or SSH-key item.
struct Server {
    // Unique within the vault; empty for a connection not saved yet.
    QString id{};
    QString name{};
    QString host{};
    std::int64_t port = 22;
    QString username{};
    // The item whose key or password signs in (the item that holds the connection).
    std::optional<QString> keyItemId{};
    // The pinned host key line; filled from the keyring's known hosts, never stored in the metadata.
    std::optional<QString> hostKeyFingerprint{};
    // Whether the holding item may be changed.
    bool editable = true;
    // Sign in with a short-lived certificate issued by the server.
    bool useCertificate = false;
    QString notes{};

    // Reads a connection map of item metadata; keyItemId and editable come from the holding item.
    static Server fromMetadata(const Json& json, const QString& itemId, bool canUpdate);
    // {"id","name","host","port","username"}, then "certificate": true when set, then "notes" when not empty.
    Json toMetadata() const;
    // A copy with the given values; editable always stays.
    Server copyWith(const ServerChanges& changes) const;
    // username@host, followed by ":" and the port unless it is 22.
    QString address() const;
};

// The values Server::copyWith replaces; a value left out keeps the current one. keyItemId and
// hostKeyFingerprint take an optional value, so they can be set to none: {.keyItemId = std::optional<QString>()}.
struct ServerChanges {
    std::optional<QString> id{};
    std::optional<QString> name{};
    std::optional<QString> host{};
    std::optional<std::int64_t> port{};
    std::optional<QString> username{};
    std::optional<std::optional<QString>> keyItemId{};
    std::optional<std::optional<QString>> hostKeyFingerprint{};
    std::optional<bool> useCertificate{};
    std::optional<QString> notes{};
};

struct VaultItemChanges;

// A decrypted vault item. Built from its metadata alone (secrets empty, secretsLoaded false), then merged with
// its payload once released.
struct VaultItem {
    // Empty for an item not stored yet.
    QString id{};
    VaultItemType type = VaultItemType::login;
    QString name{};
    // Empty when not placed yet.
    QString vaultId{};
    // User name (login, API key id, authenticator account, passkey user).
    QString username{};
    QString url{};
    // SSH public key line.
    QString publicKey{};
    // The secrets, held wiped on clearing and destruction; a screen converts one to a QString only to show or
    // edit it, and wipes that copy.
    // Password or API secret.
    SecretText password{};
    // SSH private key, or the passkey's private key (PKCS#8, standard base64 with padding).
    SecretText privateKey{};
    SecretText passphrase{};
    SecretText notes{};
    std::vector<Server> connections{};
    // In display order, secret and non-secret mixed.
    std::vector<CustomField> fields{};
    // Labels of the secret fields as the metadata lists them (known before the payload is loaded).
    std::vector<QString> secretFieldLabels{};
    // Opening the secret needs an approved access request.
    bool onRequest = false;
    // User ids chosen to approve requests for this item.
    std::vector<QString> approverIds{};
    // The payload has been merged.
    bool secretsLoaded = false;
    std::int64_t itemKeyVersion = 1;
    bool canUpdate = true;
    bool canView = true;
    std::optional<TimePoint> updatedAt{};
    // The three below are left empty by most items, so each is kept behind a pointer: a list of thousands of
    // items does not carry their room.
    OptionalBox<TotpInfo> totp{};
    OptionalBox<PasskeyInfo> passkey{};
    // Earlier values of secrets, newest first.
    OptionalBox<std::vector<SecretHistoryEntry>> history{};
    // Exempt from its vault's approval rule.
    bool approvalExempt = false;
    // Needs approval because of its vault's rule.
    bool approvalByRule = false;
    // Keys of the metadata and payload documents this program does not know, in the order read. Null until one
    // is stored (most items have none, and an empty object costs an allocation); null reads as empty.
    Json extraMetadata{};
    Json extraPayload{};

    // The item from a listed sealed item and its opened metadata object (null reads as empty).
    static VaultItem fromMetadata(const EncryptedItem& item, const Json& metadata);
    // The same item read straight from the metadata's JSON text, for the usual small document: one object of the
    // texts "name", "username", "url" and "public_key" only, each at most once, written without escapes, in valid
    // UTF-8. Nothing for any other text; the caller then parses it and calls fromMetadata, which reads it alike.
    static std::optional<VaultItem> fromPlainMetadataText(const EncryptedItem& item, std::string_view json);
    // The same reading into an item that is default but for the texts the reading sets (its id, vault id and the
    // four texts), for a list that builds its items in the slots of an earlier list: a text of the slot that holds
    // its buffer alone and has the room takes the new text in that buffer. False, with the item untouched, for any
    // other text.
    static bool readPlainMetadataText(const EncryptedItem& item, std::string_view json, VaultItem& into);
    // The item that reading makes, from its listed record and the four texts it read, into an item that is default
    // but for those texts: for a list that keeps those texts rather than the whole item.
    static void fromPlainTexts(const EncryptedItem& item, QString name, QString username, QString url,
                               QString publicKey, VaultItem& into);

    // The metadata document: "name", "username", "url", "public_key", then "connections", "fields",
    // "secret_fields", "on_request" (1), "approvers" and "passkey" when they have something to say, then the
    // unknown keys.
    Json metadata() const;
    // The payload document: "password", "private_key", "passphrase", "notes", "format" (passkeys only),
    // "fields" (secret fields, when any), "history" (when not empty), then the unknown keys. Its strings are
    // wiped when the holder drops it.
    SecretJson payload() const;
    // The payload without "history": encoded before and after an edit, it tells whether the secret changed.
    SecretJson secretPayload() const;

    // A copy with the opened payload object merged (null reads as empty) and secretsLoaded set.
    VaultItem withPayload(const Json& payload) const;
    // A copy with the given values; a value left out keeps the current one.
    VaultItem copyWith(const VaultItemChanges& changes) const;

    // The subtitle in lists, by kind.
    QString subtitle() const;
    // The labels of the secret custom fields; before the payload is loaded, and when there are none, the
    // labels the metadata listed.
    std::vector<QString> currentSecretLabels() const;
};

// The values VaultItem::copyWith replaces; a value left out keeps the current one, so nothing can be cleared to
// none (texts are cleared with an empty text, lists with an empty list).
struct VaultItemChanges {
    std::optional<QString> id{};
    std::optional<QString> vaultId{};
    std::optional<QString> name{};
    std::optional<QString> username{};
    std::optional<SecretText> password{};
    std::optional<QString> url{};
    std::optional<SecretText> notes{};
    std::optional<SecretText> privateKey{};
    std::optional<QString> publicKey{};
    std::optional<SecretText> passphrase{};
    std::optional<std::vector<Server>> connections{};
    std::optional<std::vector<CustomField>> fields{};
    std::optional<bool> onRequest{};
    std::optional<std::vector<QString>> approverIds{};
    std::optional<bool> secretsLoaded{};
    std::optional<std::vector<SecretHistoryEntry>> history{};
    std::optional<bool> approvalExempt{};
    std::optional<bool> approvalByRule{};
};

} // namespace zelvon
