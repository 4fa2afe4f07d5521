// The account's security settings (two-factor sign-in, the e-mail address, the server-held copies of the
// account key) and the records of deleted items.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret_text.h"
#include "core/records/item_kinds.h"

namespace zelvon {

struct TwoFactorStatus {
    bool enabled = false;
    // Set-up started but not confirmed.
    bool pending = false;
    std::optional<TimePoint> confirmedAt{};
    std::int64_t recoveryCodesLeft = 0;

    // "enabled" and "pending" true only when true; "confirmed_at" when it is readable text;
    // "recovery_codes_left" a number truncated, anything else 0. Never fails.
    static TwoFactorStatus fromJson(const Json& json);
};

// The answer to starting two-factor set-up. The key is a secret: a screen converts it to a QString only to show
// it, and wipes that copy.
struct TwoFactorEnrolment {
    // The authenticator key in base32.
    SecretText secret{};
    // The same key as an otpauth link, for a QR code.
    SecretText otpauthUri{};
    TwoFactorStatus status{};

    // The secret in groups of four characters separated by single blanks (the last may be shorter).
    SecretText groupedSecret() const;
};

// New two-factor recovery codes, in the server's order, held as secrets.
struct TwoFactorRecoveryCodes {
    std::vector<SecretText> codes{};
    TwoFactorStatus status{};
};

struct AccountEmail {
    QString email{};
    bool verified = false;
    // An address change waiting for confirmation; never empty when present.
    std::optional<QString> pendingEmail{};

    // "email" text or absent (RecordTypeError for another type); "email_verified" true only when true;
    // "pending_email" kept only when it is a non-empty text.
    static AccountEmail fromJson(const Json& json);
};

// Which copies of the account key the server holds.
struct AccountKeyCopies {
    // The envelope protected by the master password.
    std::optional<QString> masterPasswordCopy{};
    // The envelope protected by the account recovery code.
    std::optional<QString> recoveryCodeCopy{};
    // The account encryption key the copies belong to.
    std::optional<QString> encryptionKeyId{};
};

// What the server reports about an item in the trash.
struct DeletedItem {
    QString id{};
    QString vaultId{};
    std::optional<TimePoint> deletedAt{};
    // When the server removes it for good.
    std::optional<TimePoint> purgeAt{};
};

// One line of the trash list.
struct TrashEntry {
    QString id{};
    QString vaultId{};
    // From the device's copy of the item's sealed metadata; absent when that copy is missing or unreadable.
    std::optional<QString> name{};
    std::optional<VaultItemType> type{};
    std::optional<TimePoint> deletedAt{};
    std::optional<TimePoint> purgeAt{};

    // Whole days from now until purgeAt (a remainder of less than a day dropped), 0 once it has passed;
    // nothing without purgeAt.
    std::optional<std::int64_t> daysLeft(TimePoint now) const;
};

} // namespace zelvon
