// The decisions of the Teams views that follow from the records alone: which member actions are offered to whom,
// the member state pills, the member list model's bookkeeping, and what saving an approval rule would do.
#include <QAbstractItemModelTester>
#include <gtest/gtest.h>

#include "core/app_state/app_state.h"
#include "core/device/secret_store.h"
#include "features/teams/approval_rules_screen.h"
#include "features/teams/member_actions.h"
#include "features/teams/member_list.h"
#include "features/teams/teams_parts.h"

namespace zelvon {
namespace {

// Calls the decision code of the Teams views directly with records built by hand, so no screen,
// dialog or server takes part. Members come from one builder, in which the combination of flags
// decides the case: neither active nor invited means suspended, and a missing key statement means
// the person has not signed in yet. The tests hand these records, with a state backed by memory
// stores, to the rule functions or the list model and compare the results exactly, wording and
// order included. Nothing is shared between tests, as each gets its own fixture.
Member teamsTestMember(const char* id, OrgRole role, bool active, bool invited, bool statement = true) {
    Member member;
    member.id = QString::fromLatin1(id);
    member.name = QStringLiteral("Person ") + member.id;
    member.email = member.id + QStringLiteral("@example.com");
    member.role = role;
    member.active = active;
    member.invited = invited;
    if (statement)
        member.accountKeyStatement = QStringLiteral("statement");
    return member;
}

class TeamsRulesTest : public ::testing::Test {
protected:
    // Declared before state, which keeps a pointer to it: members are destroyed in reverse order,
    // so the clock outlives the state.
    ManualClock clock;
    // Secrets and biometric data stay in memory, so the tests do not touch the device's own
    // stores.
    AppState state{AppStateOptions{.clock = &clock,
                                   .secretStore = std::make_shared<MemorySecretStore>(),
                                   .biometricStore = std::make_shared<MemoryBiometricStore>()}};
};

// Without a verified member list nobody is certified here, so "Make admin" never shows in this table; the
// screen test shows it for an admitted member of the demo's team.
TEST_F(TeamsRulesTest, MemberActionsAreOfferedByRoleAndState) {
    struct Case {
        const char* name;
        OrgRole viewer;
        Member member;
        // Compared as a vector, so the order of the actions counts as well as which ones are
        // offered.
        std::vector<MemberAction> offered;
    };
    // The invited and the suspended member are both inactive; the invited flag alone separates
    // them, leaving remove for the one and reinstate with remove for the other.
    const std::vector<Case> cases{
        {"an admin sees nothing on an owner's row",
         OrgRole::admin,
         teamsTestMember("o", OrgRole::owner, true, false),
         {}},
        {"an owner may suspend or remove another owner",
         OrgRole::owner,
         teamsTestMember("o", OrgRole::owner, true, false),
         {MemberAction::suspend, MemberAction::remove}},
        {"an invited member can only be removed",
         OrgRole::admin,
         teamsTestMember("i", OrgRole::member, false, true),
         {MemberAction::remove}},
        {"an unadmitted member is not made an admin",
         OrgRole::admin,
         teamsTestMember("u", OrgRole::member, true, false),
         {MemberAction::suspend, MemberAction::remove}},
        {"a suspended member is reinstated",
         OrgRole::admin,
         teamsTestMember("s", OrgRole::member, false, false),
         {MemberAction::reinstate, MemberAction::remove}},
        {"an admin is made a member",
         OrgRole::admin,
         teamsTestMember("a", OrgRole::admin, true, false),
         {MemberAction::makeMember, MemberAction::suspend, MemberAction::remove}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Organization organization;
        organization.id = QStringLiteral("org");
        // The organization's role is the viewer's own, while the role in the member record belongs
        // to the person on the row.
        organization.role = c.viewer;
        organization.members = {c.member};
        EXPECT_EQ(offeredMemberActions(state, organization, c.member), c.offered);
    }
}

TEST_F(TeamsRulesTest, MemberStatePillsFollowTheFlagsFirstMatchWins) {
    struct Case {
        Member member;
        bool certified;
        const char* pill;
        const char* tooltip;
    };
    // The suspended member is passed as certified and still reads "Suspended", so the flags win
    // over the certification. The third member is active and not flagged as invited, yet shows
    // "Invited" because the key statement is missing; the tooltip tells the two invited cases
    // apart.
    const std::vector<Case> cases{
        {teamsTestMember("s", OrgRole::member, false, false), true, "Suspended", "Suspended: can open nothing here."},
        {teamsTestMember("i", OrgRole::member, false, true), false, "Invited", "Has not accepted the invitation yet."},
        {teamsTestMember("n", OrgRole::member, true, false, false), false, "Invited", "Has not signed in yet."},
        {teamsTestMember("u", OrgRole::member, true, false), false, "Not admitted",
         "Signed in, but an admin has not confirmed their keys yet."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member.id.toStdString());
        const std::optional<MemberStatus> status = teamsMemberStatus(c.member, c.certified);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->pill, QString::fromLatin1(c.pill));
        EXPECT_EQ(status->tooltip, QString::fromLatin1(c.tooltip));
    }
    // An active, certified member with a statement has nothing to report, so there is no status at
    // all and no pill.
    EXPECT_FALSE(teamsMemberStatus(teamsTestMember("c", OrgRole::member, true, false), true));
}

TEST_F(TeamsRulesTest, TheMemberListChangesRowsInPlaceAndResetsOnlyWhenMembersComeOrGo) {
    MemberListModel model;
    // Attached before the first change, so it checks the model's signals and indexes through every
    // step below, and a broken rule ends the test run at once.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    Organization organization;
    organization.id = QStringLiteral("org");
    organization.members = {teamsTestMember("a", OrgRole::owner, true, false),
                            teamsTestMember("b", OrgRole::member, true, false)};
    int resets = 0;
    int changes = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    // The result tells whether anything changed. Both rows arrive in a single reset, and the same
    // records given again return false.
    EXPECT_TRUE(model.setOrganization(state, organization));
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(model.setOrganization(state, organization));

    // Inactive and not invited makes Person b suspended. The members are the same two, so one
    // dataChanged is expected and the reset count stays at 1.
    organization.members[1].active = false;
    EXPECT_TRUE(model.setOrganization(state, organization));
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(model.data(model.index(1), MemberListModel::statusRole).toString(), QStringLiteral("Suspended"));
    // The spoken text joins name, email, status and role with commas, and the status is the
    // tooltip without its closing full stop.
    EXPECT_EQ(model.data(model.index(1), Qt::AccessibleTextRole).toString(),
              QStringLiteral("Person b, b@example.com, Suspended: can open nothing here, Member"));

    // One member fewer changes the set of rows, which takes a second reset.
    organization.members.pop_back();
    EXPECT_TRUE(model.setOrganization(state, organization));
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(model.rowCount(), 1);
}

TEST_F(TeamsRulesTest, TheFingerprintIsReadCharacterByCharacter) {
    // A space goes between all characters, the input's own space included, so "5 6" becomes 5,
    // three spaces, 6, and a screen reader says each digit by itself.
    EXPECT_EQ(teamsFingerprintLabel(QStringLiteral("12345 67890")),
              QStringLiteral("Fingerprint 1 2 3 4 5   6 7 8 9 0"));
}

TEST_F(TeamsRulesTest, SavingARuleIsDescribedByWhatItAddsAndRemoves) {
    Group group;
    group.id = QStringLiteral("g1");
    group.name = QStringLiteral("Ops");
    group.vaultId = QStringLiteral("v1");
    // The vault defaults to the group's own, "v1", so an item counts as outside the group only
    // when another vault is named.
    const auto item = [](const char* id, VaultItemType type, bool onRequest, bool exempt, const char* vault = "v1") {
        VaultItem out;
        out.id = QString::fromLatin1(id);
        out.type = type;
        out.vaultId = QString::fromLatin1(vault);
        out.onRequest = onRequest;
        out.approvalExempt = exempt;
        return out;
    };
    // Two logins to convert; a gated one, an exempt one and one in another vault are not counted.
    state.items = {item("1", VaultItemType::login, false, false), item("2", VaultItemType::login, false, false),
                   item("3", VaultItemType::login, true, false), item("4", VaultItemType::login, false, true),
                   item("5", VaultItemType::login, false, false, "v2")};
    const ApprovalRules none;
    // withType returns a changed copy, so none stays empty and serves as the starting point again
    // further down.
    const ApprovalRules logins = none.withType(VaultItemType::login, true);
    const ApprovalRules loginsAndNotes = logins.withType(VaultItemType::note, true);

    // The arguments are the old rules and approver count, then the new ones. With no difference
    // there is nothing to confirm and the result is empty.
    EXPECT_FALSE(approvalConsequences(state, group, logins, 2, logins, 2));

    const auto added = approvalConsequences(state, group, none, 1, logins, 1);
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->strengthens);
    EXPECT_FALSE(added->weakens);
    // Paragraphs are separated by a blank line, so three parts mean two separators in the text.
    EXPECT_EQ(added->text.split(QStringLiteral("\n\n")).size(), 3);
    EXPECT_TRUE(added->text.contains(QStringLiteral("open passwords in Ops, and one approver has to agree")));
    EXPECT_TRUE(added->text.contains(QStringLiteral("Your app now converts the 2 existing items:")));

    // Dropping notes and going from 3 approvers to 1 both weaken the rule, and each gets a
    // paragraph of its own. The login rule stays as it was and is not mentioned.
    const auto weaker = approvalConsequences(state, group, loginsAndNotes, 3, logins, 1);
    ASSERT_TRUE(weaker);
    EXPECT_TRUE(weaker->weakens);
    EXPECT_FALSE(weaker->strengthens);
    EXPECT_EQ(weaker->text, QStringLiteral("Weakening: members will be able to open new notes without asking. Items "
                                           "that already need approval keep needing it until you remove approval "
                                           "from them; you will be offered that next.\n\nWeakening: a single "
                                           "approver will be enough instead of 3. Requests already made keep the "
                                           "number they started with."));

    // From here on the group stands for the whole organization, so the text speaks of the shared
    // vault where it named Ops before.
    group.everyone = true;
    const auto everyone = approvalConsequences(state, group, none, 1, none, 2);
    ASSERT_TRUE(everyone);
    EXPECT_EQ(everyone->text, QStringLiteral("New requests will need 2 different approvers instead of 1. Requests "
                                             "already made keep the number they started with."));
    EXPECT_TRUE(
        approvalConsequences(state, group, none, 1, logins, 2)
            ->text.contains(QStringLiteral("in this organization's shared vault, and 2 approvers have to agree")));

    // The kinds come out in a fixed order whatever the order given: the API key is passed first,
    // yet passwords lead. "API keys and secrets" is the name of one kind, hence the second "and".
    EXPECT_EQ(approvalKinds({VaultItemType::apiKey, VaultItemType::login}),
              QStringLiteral("passwords and API keys and secrets"));
    EXPECT_EQ(approvalKinds({VaultItemType::note, VaultItemType::sshKey, VaultItemType::login}),
              QStringLiteral("passwords, SSH connections and notes"));
    EXPECT_EQ(approvalKinds({VaultItemType::sshKey}), QStringLiteral("SSH connections"));
}

} // namespace
} // namespace zelvon
