/*
 * Covers the per-vault rules that say which kinds of item need approval, and the sentences shown
 * about them. ApprovalRules holds four flags that come from JSON, go back to JSON, and are
 * compared, changed by copy and asked per item type. approvalRulesSummary turns the flags and a
 * count into one line, and approvalErrorMessage turns an error code with its details into a
 * sentence, or into nothing when it has none to offer.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "core/records/approval_rules.h"

using namespace zelvon;

namespace {

TEST(ApprovalRules, ReadsTrueOrOneAsCoveredAndAnythingElseAsNot) {
    // Text such as "yes" doesn't count, so only the login flag is set.
    const auto rules = ApprovalRules::fromJson(Json::parse(R"({"login":1,"ssh":"yes","note":false,"api_key":0})"));
    EXPECT_EQ(rules, (ApprovalRules{.login = true}));
    // 1.0 equals one and counts, but 2 and the text "1" don't.
    EXPECT_EQ(ApprovalRules::fromJson(Json::parse(R"({"login":true,"ssh":1.0,"note":2,"api_key":"1"})")),
              (ApprovalRules{.login = true, .ssh = true}));
    // Anything but an object reads as no rules at all instead of throwing.
    for (const Json& notAMap : {Json::array({true}), Json(), Json(1), Json("login")})
        EXPECT_EQ(ApprovalRules::fromJson(notAMap), ApprovalRules{}) << notAMap.dump();
}

TEST(ApprovalRules, WritesAllFourKeysInOrder) {
    // Keys missing from the input are written as false. The order is fixed and not alphabetical,
    // which would put api_key first.
    EXPECT_EQ(ApprovalRules::fromJson(Json::parse(R"({"api_key":1})")).toJson().dump(),
              R"({"login":false,"ssh":false,"note":false,"api_key":true})");
}

TEST(ApprovalRules, CoversWithTypeAndMissingKinds) {
    const ApprovalRules rules{.login = true, .note = true};
    EXPECT_TRUE(rules.covers(VaultItemType::login));
    EXPECT_FALSE(rules.covers(VaultItemType::sshKey));
    EXPECT_TRUE(rules.covers(VaultItemType::note));
    EXPECT_FALSE(rules.covers(VaultItemType::apiKey));

    // Even with all four flags set, authenticator codes and passkeys aren't covered. They have no
    // flag, so withType has nothing to change for them and returns equal rules.
    const ApprovalRules all{true, true, true, true};
    EXPECT_FALSE(all.covers(VaultItemType::totp));
    EXPECT_FALSE(all.covers(VaultItemType::passkey));
    EXPECT_EQ(all.withType(VaultItemType::totp, false), all);
    EXPECT_EQ(ApprovalRules{}.withType(VaultItemType::passkey, true), ApprovalRules{});
    EXPECT_EQ(ApprovalRules{}.withType(VaultItemType::sshKey, true), ApprovalRules{.ssh = true});
    // Positional values follow the order login, ssh, note, apiKey, so the last one is the flag
    // being cleared.
    EXPECT_EQ(all.withType(VaultItemType::apiKey, false), (ApprovalRules{true, true, true, false}));

    // The result lists kinds set in the object but not in the argument: login and note less note
    // leaves login. Swapping the two sides would give an empty list here.
    EXPECT_EQ(rules.missingFrom(ApprovalRules{.note = true}), std::vector<VaultItemType>{VaultItemType::login});
    // Notes come before API keys here, as in the flags; the VaultItemType enum has these two the
    // other way round.
    EXPECT_EQ(all.missingFrom(ApprovalRules{}),
              (std::vector<VaultItemType>{VaultItemType::login, VaultItemType::sshKey, VaultItemType::note,
                                          VaultItemType::apiKey}));
    // Two of the three values are equal, so the set keeps 2. That needs a hash that agrees with
    // equality.
    EXPECT_EQ(QSet<ApprovalRules>({rules, ApprovalRules{.login = true, .note = true}, all}).size(), 2);
}

TEST(ApprovalRules, Summary) {
    EXPECT_EQ(approvalRulesSummary({.login = true, .apiKey = true}, 2),
              QStringLiteral("Passwords and API keys and secrets in this vault need approval \u00B7 2 approvals"));
    // A count of 0 is shown as 1 approval, in the singular.
    EXPECT_EQ(approvalRulesSummary({.note = true}, 0),
              QStringLiteral("Notes in this vault need approval \u00B7 1 approval"));
    // Only the start of the line gets a capital, so "Notes" becomes "notes" in the middle. "API
    // keys and secrets" is one name, hence the two uses of "and".
    EXPECT_EQ(approvalRulesSummary({true, true, true, true}, 1),
              QStringLiteral("Passwords, SSH connections, notes and API keys and secrets in this vault need approval "
                             "\u00B7 1 approval"));
    EXPECT_EQ(approvalRulesSummary({.ssh = true}, 10),
              QStringLiteral("SSH connections in this vault need approval \u00B7 10 approvals"));
    EXPECT_EQ(approvalRulesSummary({}, 2), std::nullopt);
}

TEST(ApprovalErrorMessage, GivesTheSentenceForEachApprovalCode) {
    // Rows that share a code differ in their details. A type without a rule flag, or null details,
    // gives "items of this kind". A maximum sent as text isn't read as a number and 1 is used. For
    // approval_required, a conversion flag of true is answered before the counts are looked at,
    // and 1 of 1 gives no sentence.
    const struct {
        const char* code;
        const char* details;
        std::optional<const char*> sentence;
    } cases[] = {
        {"approval_managers_only", "{}",
         "Only owners and admins of the organization can turn approval on or off for an item, exempt it, or change "
         "who approves it."},
        {"approval_required_by_rule", R"({"type":"ssh"})",
         "In this vault, SSH connections need approval. Save it with approval required, or ask an owner or admin to "
         "exempt it."},
        {"approval_required_by_rule", R"({"type":"api_key"})",
         "In this vault, API keys and secrets need approval. Save it with approval required, or ask an owner or "
         "admin to exempt it."},
        {"approval_required_by_rule", R"({"type":"totp"})",
         "In this vault, items of this kind need approval. Save it with approval required, or ask an owner or admin "
         "to exempt it."},
        {"approval_required_by_rule", "null",
         "In this vault, items of this kind need approval. Save it with approval required, or ask an owner or admin "
         "to exempt it."},
        {"not_enough_approvers", R"({"managers":2,"maximum":1})",
         "Not enough owners and admins for that many approvals. The organization has 2, so the most this vault can "
         "require is 1: a minimum of N needs more than N owners and admins."},
        {"not_enough_approvers", R"({"maximum":3.0})",
         "Not enough owners and admins for that many approvals. the most this vault can require is 3: a minimum of "
         "N needs more than N owners and admins."},
        {"not_enough_approvers", R"({"managers":"2","maximum":"4"})",
         "Not enough owners and admins for that many approvals. the most this vault can require is 1: a minimum of "
         "N needs more than N owners and admins."},
        {"already_approved", "{}",
         "You have already approved this request. It opens once enough other approvers agree."},
        {"approver_required", "{}",
         "At least one owner or admin of the organization must be able to approve this item."},
        {"approval_required", R"({"pending_conversion":true,"approvals":1,"approvals_required":3})",
         "An admin's app is still applying this vault's approval rule to this item. Try again in a few minutes."},
        {"approval_required", R"({"approvals":1,"approvals_required":3})",
         "Approved by 1 of 3 so far. It opens once 3 approvers have agreed."},
        {"approval_required", R"({"approvals":1,"approvals_required":1})", std::nullopt},
        {"approval_required", R"({"pending_conversion":1,"approvals":"1","approvals_required":3})", std::nullopt},
        {"approval_required", "{}", std::nullopt},
        {"forbidden", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        // Codes repeat in the table, so the trace needs the details as well to show which row
        // failed.
        SCOPED_TRACE(std::string(c.code) + " " + c.details);
        const auto sentence = approvalErrorMessage(c.code, Json::parse(c.details));
        if (c.sentence)
            EXPECT_EQ(sentence, QString::fromUtf8(*c.sentence));
        else
            EXPECT_EQ(sentence, std::nullopt);
    }
}

} // namespace
