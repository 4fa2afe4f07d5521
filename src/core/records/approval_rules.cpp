/*
 * Converts a vault's approval rule between JSON and four flags, compares rules, and words both the
 * rules and the server's approval refusals for the user. Questions about a kind go through covers,
 * which missingFrom and approvalRulesSummary call while they walk the one order in ruleOrder.
 * Rules are plain values: withType answers a changed copy and leaves the original alone. Refusals
 * take a separate path, from an error code and leniently read details to a sentence, and an empty
 * result leaves the wording to the caller.
 */
#include "core/records/approval_rules.h"

#include <QHashFunctions>

#include <QStringList>

#include "core/records/json_read.h"

namespace zelvon {

namespace {

// This order is not the enum's, where the API key comes before the note. It decides the order of
// missingFrom and of the names in the summary, and a kind left out here would drop out of both
// even if covers knew it.
constexpr VaultItemType ruleOrder[] = {VaultItemType::login, VaultItemType::sshKey, VaultItemType::note,
                                       VaultItemType::apiKey};

bool ruleFlag(const Json& json, const char* key) {
    const Json* value = member(json, key);
    if (!value)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    return value->is_number() && value->get<double>() == 1.0;
}

// The server's word is matched directly, because vaultItemTypeFromWire would turn an unknown word
// into login and the sentence would then speak of passwords. An unknown word, or a value that is
// not text, gets a neutral phrase that still fits the sentence.
QString refusalKindName(const Json& type) {
    if (type.is_string()) {
        const auto& word = type.get_ref<const std::string&>();
        if (word == "login")
            return QStringLiteral("passwords");
        if (word == "ssh")
            return QStringLiteral("SSH connections");
        if (word == "note")
            return QStringLiteral("notes");
        if (word == "api_key")
            return QStringLiteral("API keys and secrets");
    }
    return QStringLiteral("items of this kind");
}

// A details member that is a finite number, as a whole number.
std::optional<std::int64_t> wholeNumber(const Json& details, const char* key) {
    const Json* value = member(details, key);
    return value ? numberAsInt(*value) : std::nullopt;
}

} // namespace

QString approvalRuleKindWord(VaultItemType type) {
    switch (type) {
    case VaultItemType::login:
        return QStringLiteral("passwords");
    case VaultItemType::sshKey:
        return QStringLiteral("SSH connections");
    case VaultItemType::note:
        return QStringLiteral("notes");
    case VaultItemType::apiKey:
        return QStringLiteral("API keys and secrets");
    default:
        return {};
    }
}

ApprovalRules ApprovalRules::fromJson(const Json& json) {
    if (!json.is_object())
        return {};
    // The values reach the fields by position and all four are bool, so reordering the struct's
    // fields without changing this line would swap flags with no compile error.
    return {ruleFlag(json, "login"), ruleFlag(json, "ssh"), ruleFlag(json, "note"), ruleFlag(json, "api_key")};
}

Json ApprovalRules::toJson() const {
    Json json = Json::object();
    json["login"] = login;
    json["ssh"] = ssh;
    json["note"] = note;
    json["api_key"] = apiKey;
    return json;
}

bool ApprovalRules::covers(VaultItemType type) const {
    switch (type) {
    case VaultItemType::login:
        return login;
    case VaultItemType::sshKey:
        return ssh;
    case VaultItemType::note:
        return note;
    case VaultItemType::apiKey:
        return apiKey;
    default:
        return false;
    }
}

// The difference goes one way: if this rule covers logins and notes and the other covers logins
// and API keys, the result is the note kind alone.
std::vector<VaultItemType> ApprovalRules::missingFrom(const ApprovalRules& other) const {
    std::vector<VaultItemType> missing;
    for (VaultItemType type : ruleOrder)
        if (covers(type) && !other.covers(type))
            missing.push_back(type);
    return missing;
}

ApprovalRules ApprovalRules::withType(VaultItemType type, bool flag) const {
    ApprovalRules copy = *this;
    switch (type) {
    case VaultItemType::login:
        copy.login = flag;
        break;
    case VaultItemType::sshKey:
        copy.ssh = flag;
        break;
    case VaultItemType::note:
        copy.note = flag;
        break;
    case VaultItemType::apiKey:
        copy.apiKey = flag;
        break;
    default:
        break;
    }
    return copy;
}

// Takes the same four flags that the defaulted equality compares, so equal rules hash alike; a new
// flag belongs here as well.
std::size_t qHash(const ApprovalRules& rules, std::size_t seed) noexcept {
    return qHashMulti(seed, rules.login, rules.ssh, rules.note, rules.apiKey);
}

std::optional<QString> approvalRulesSummary(const ApprovalRules& rules, std::int64_t minimumApprovals) {
    QStringList names;
    for (VaultItemType type : ruleOrder)
        if (rules.covers(type))
            names << approvalRuleKindWord(type);
    if (names.isEmpty())
        return std::nullopt;
    QString joined = names.first();
    // Three names join as "passwords, notes and API keys and secrets": the last one is preceded by
    // "and", those between by a comma, and a single name skips the loop.
    for (qsizetype i = 1; i < names.size(); ++i)
        joined += (i == names.size() - 1 ? QStringLiteral(" and ") : QStringLiteral(", ")) + names[i];
    // There is a first character to change, because the empty list has already returned and each
    // covered kind has a word.
    joined[0] = joined[0].toUpper();
    // Zero and negative minimums are worded as one approval too.
    const QString count = minimumApprovals <= 1 ? QStringLiteral("1 approval")
                                                : QString::number(minimumApprovals) + QStringLiteral(" approvals");
    return joined + QStringLiteral(" in this vault need approval · ") + count;
}

std::optional<QString> approvalErrorMessage(std::string_view code, const Json& details) {
    if (code == "approval_managers_only")
        return QStringLiteral("Only owners and admins of the organization can turn approval on or off for an item, "
                              "exempt it, or change who approves it.");
    if (code == "approval_required_by_rule") {
        const Json* type = member(details, "type");
        // A missing type is passed on as a null value, which refusalKindName answers with its
        // neutral phrase.
        return QStringLiteral("In this vault, ") + refusalKindName(type ? *type : Json()) +
               QStringLiteral(" need approval. Save it with approval required, or ask an owner or admin to exempt it.");
    }
    if (code == "not_enough_approvers") {
        QString text = QStringLiteral("Not enough owners and admins for that many approvals. ");
        if (const auto managers = wholeNumber(details, "managers"))
            text += QStringLiteral("The organization has ") + QString::number(*managers) + QStringLiteral(", so ");
        // An absent or non-numeric maximum is given as 1. With managers 3 and maximum 2 the text
        // says that the organization has 3, so the most this vault can require is 2.
        text += QStringLiteral("the most this vault can require is ") +
                QString::number(wholeNumber(details, "maximum").value_or(1)) +
                QStringLiteral(": a minimum of N needs more than N owners and admins.");
        return text;
    }
    if (code == "already_approved")
        return QStringLiteral("You have already approved this request. It opens once enough other approvers agree.");
    if (code == "approver_required")
        return QStringLiteral("At least one owner or admin of the organization must be able to approve this item.");
    if (code == "approval_required") {
        // Checked before the counts, so a pending conversion wins even when the details also hold
        // approvals. Here readFlag accepts a JSON true but not the number 1.
        const Json* pending = member(details, "pending_conversion");
        if (pending && readFlag(*pending))
            return QStringLiteral("An admin's app is still applying this vault's approval rule to this item. Try "
                                  "again in a few minutes.");
        const Json* approvals = member(details, "approvals");
        const Json* required = member(details, "approvals_required");
        const auto given = approvals ? numberAsInt(*approvals) : std::nullopt;
        const auto needed = required ? numberAsInt(*required) : std::nullopt;
        // The pointer can be followed because needed has a value only when the member was found. A
        // requirement of one gets no progress sentence and ends in the empty result below; 1 given
        // of 3 needed reads "Approved by 1 of 3 so far".
        if (given && needed && required->get<double>() > 1.0) {
            const QString n = QString::number(*needed);
            return QStringLiteral("Approved by ") + QString::number(*given) + QStringLiteral(" of ") + n +
                   QStringLiteral(" so far. It opens once ") + n + QStringLiteral(" approvers have agreed.");
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace zelvon
