#include "core/records/account_records.h"

#include <QStringList>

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

QString TwoFactorEnrolment::groupedSecret() const {
    QStringList groups;
    for (qsizetype i = 0; i < secret.size(); i += 4)
        groups << secret.mid(i, 4);
    return groups.join(QLatin1Char(' '));
}

AccountEmail AccountEmail::fromJson(const Json& json) {
    AccountEmail email;
    email.email = strictText(json, "email");
    email.verified = readFlag(memberValue(json, "email_verified"));
    if (const Json* pending = member(json, "pending_email");
        pending && pending->is_string() && !pending->get_ref<const std::string&>().empty())
        email.pendingEmail = jsonString(*pending);
    return email;
}

std::optional<std::int64_t> TrashEntry::daysLeft(TimePoint now) const {
    if (!purgeAt)
        return std::nullopt;
    if (*purgeAt <= now)
        return 0;
    return std::chrono::duration_cast<std::chrono::days>(*purgeAt - now).count();
}

} // namespace zelvon
