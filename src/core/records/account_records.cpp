/*
 * Reads account settings from JSON and derives two display values, a grouped secret and the days
 * left in the trash. The two-factor reader falls back to defaults, while the e-mail reader can
 * fail on its address.
 */
#include "core/records/account_records.h"

#include "core/records/json_read.h"

namespace zelvon {

TwoFactorStatus TwoFactorStatus::fromJson(const Json& json) {
    TwoFactorStatus status;
    status.enabled = readFlag(memberValue(json, "enabled"));
    status.pending = readFlag(memberValue(json, "pending"));
    status.confirmedAt = readTime(memberValue(json, "confirmed_at"));
    status.recoveryCodesLeft = numberAsInt(memberValue(json, "recovery_codes_left")).value_or(0);
    return status;
}

SecretText TwoFactorEnrolment::groupedSecret() const {
    const std::string_view key = secret.view();
    // Sized for the worst case: nine characters take 9 + 2 bytes and fill it exactly as "ABCD EFGH
    // I".
    SecretText grouped = SecretText::withCapacity(key.size() + key.size() / 4);
    std::size_t characters = 0;
    // The blank goes before the fifth, ninth and later such characters, never after the last, so
    // the result has no trailing blank.
    for (const char byte : key) {
        // Counted by characters: a UTF-8 continuation byte stays with its character.
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80 && characters++ > 0 && (characters - 1) % 4 == 0)
            grouped.push_back(' ');
        grouped.push_back(byte);
    }
    return grouped;
}

AccountEmail AccountEmail::fromJson(const Json& json) {
    AccountEmail email;
    email.email = strictText(json, "email");
    email.verified = readFlag(memberValue(json, "email_verified"));
    // Presence and type are tested before the text is read, so null or a number leaves the pending
    // address absent.
    if (const Json* pending = member(json, "pending_email");
        pending && pending->is_string() && !pending->get_ref<const std::string&>().empty())
        email.pendingEmail = jsonString(*pending);
    return email;
}

std::optional<std::int64_t> TrashEntry::daysLeft(TimePoint now) const {
    if (!purgeAt)
        return std::nullopt;
    // Equality counts as passed, so the subtraction below is always positive.
    if (*purgeAt <= now)
        return 0;
    // 47 hours give 1 and 30 minutes give 0, so 0 can also mean that less than a day remains.
    return std::chrono::duration_cast<std::chrono::days>(*purgeAt - now).count();
}

} // namespace zelvon
