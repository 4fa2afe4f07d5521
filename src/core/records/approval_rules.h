// Which kinds of item need approval in a group vault, the one-line summary of such a rule, and the user's
// sentences for the server's approval refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>

#include "base/json.h"
#include "core/records/item_kinds.h"

namespace zelvon {

// A vault's approval rule: one flag per kind of item it can cover. Authenticator codes and passkeys are never
// covered. All flags false (the default) is no rule.
// The word for the items a rule covers, as sentences name them: "passwords", "SSH connections", "notes",
// "API keys and secrets"; empty for a kind no rule covers.
QString approvalRuleKindWord(VaultItemType type);

struct ApprovalRules {
    bool login = false;
    bool ssh = false;
    bool note = false;
    bool apiKey = false;

    // A value that is not an object gives no rule; each flag is true when its key ("login", "ssh", "note",
    // "api_key") holds true or the number 1.
    static ApprovalRules fromJson(const Json& json);
    // {"login","ssh","note","api_key"} with boolean values, in this order.
    Json toJson() const;

    // Whether items of that kind need approval under the rule.
    bool covers(VaultItemType type) const;
    // The kinds this rule covers and the other does not, in the order login, SSH key, note, API key.
    std::vector<VaultItemType> missingFrom(const ApprovalRules& other) const;
    // A copy with that kind's flag set; for authenticator codes and passkeys an equal copy.
    ApprovalRules withType(VaultItemType type, bool flag) const;
    // True when the rule covers at least one kind.
    bool any() const { return login || ssh || note || apiKey; }

    friend bool operator==(const ApprovalRules&, const ApprovalRules&) = default;
};

std::size_t qHash(const ApprovalRules& rules, std::size_t seed = 0) noexcept;

// "Passwords and API keys and secrets in this vault need approval · 2 approvals"; nothing when the rule covers
// no kind.
std::optional<QString> approvalRulesSummary(const ApprovalRules& rules, std::int64_t minimumApprovals);

// The user's sentence for an approval refusal of the server, given its code and details object; nothing for
// other codes (the caller then keeps the server's own message).
std::optional<QString> approvalErrorMessage(std::string_view code, const Json& details);

} // namespace zelvon

template <> struct std::hash<zelvon::ApprovalRules> {
    std::size_t operator()(const zelvon::ApprovalRules& rules) const noexcept { return zelvon::qHash(rules); }
};
