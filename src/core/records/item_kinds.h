// The kinds of vault items and the small records that describe an item: its sealed match targets, the
// server's description of an authenticator item, one authenticator code and one entry of a secret history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret_text.h"

namespace zelvon {

// The kind of an item. The order is fixed: screens and stores use the position.
enum class VaultItemType { login, sshKey, apiKey, note, totp, passkey };

inline constexpr VaultItemType allVaultItemTypes[] = {VaultItemType::login,  VaultItemType::sshKey,
                                                      VaultItemType::apiKey, VaultItemType::note,
                                                      VaultItemType::totp,   VaultItemType::passkey};

// The server's word: "login", "ssh", "api_key", "note", "totp", "passkey".
const char* vaultItemTypeWireName(VaultItemType type);
// Reads a server word back; any other word, and a value that is not text, is login.
VaultItemType vaultItemTypeFromWire(std::string_view word);
VaultItemType vaultItemTypeFromWire(const Json& value);
// What screens show as the kind: "Login", "SSH key", "API key or secret", "Secure note", "Authenticator code",
// "Passkey".
QString vaultItemTypeDisplayName(VaultItemType type);
// The value's name: "login", "sshKey", ...
const char* vaultItemTypeName(VaultItemType type);
// "VaultItemType." followed by the value's name.
QString toString(VaultItemType type);

// One sealed match target of an item: a random id and an envelope of purpose item-target.
struct ItemTarget {
    QString targetId{};
    QString encryptedTarget{};

    // {"target_id","encrypted_target"}
    Json toJson() const;

    friend bool operator==(const ItemTarget&, const ItemTarget&) = default;
};

// The server's plain description of an authenticator item.
struct TotpInfo {
    // "client" when the device holds the seed, "issued" when the server holds it and computes the codes.
    QString mode = QStringLiteral("client");
    std::int64_t digits = 6;
    std::int64_t period = 30;
    // The login item the authenticator belongs to.
    std::optional<QString> linkedItemId{};

    // Reads the server's "totp" object: "mode" text, "digits" and "period" numbers, "linked_item_id" any value
    // as text; absent or null members take their defaults. A member of the wrong type throws RecordTypeError.
    static TotpInfo fromJson(const Json& json);

    // True when the mode is exactly "issued".
    bool issued() const { return mode == QStringLiteral("issued"); }

    friend bool operator==(const TotpInfo&, const TotpInfo&) = default;
};

// One authenticator code and the moment it stops being valid.
struct TotpCode {
    QString code{};
    TimePoint validUntil{};
};

// One earlier value of one secret of an item.
struct SecretHistoryEntry {
    // Which secret: "password", "private_key", "passphrase" or "field:" followed by a label.
    QString field{};
    SecretText value{};
    // When this value stopped being current.
    TimePoint changedAt{};

    // {"field","value","changed_at"}; "changed_at" in UTC as "YYYY-MM-DDTHH:MM:SS.mmm[uuu]Z".
    Json toJson() const;

    // Equal when field, value and the instant of the change are equal.
    friend bool operator==(const SecretHistoryEntry&, const SecretHistoryEntry&) = default;
};

std::size_t qHash(const SecretHistoryEntry& entry, std::size_t seed = 0) noexcept;

// Most entries a stored history holds.
inline constexpr std::size_t maxSecretHistoryEntries = 10;

// Reads a stored history: a value that is not a list gives none; elements that are not objects with text
// "field" and "value" and a readable "changed_at" (an ISO-8601 date or date-time; a non-text value by its text
// form) are skipped; reading stops after 10 entries. Never fails.
std::vector<SecretHistoryEntry> parseSecretHistory(const Json& value);

} // namespace zelvon

template <> struct std::hash<zelvon::SecretHistoryEntry> {
    std::size_t operator()(const zelvon::SecretHistoryEntry& entry) const noexcept { return zelvon::qHash(entry); }
};
