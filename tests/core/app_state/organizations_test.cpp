// Organizations and trust on the demo server: a created organization is trusted under the creator's pin; later
// rosters and identities that do not follow from the pin become problems and close the organization's vaults;
// the pin moves forward with the roster; first contact waits for the user's acceptance; member labels are
// pinned once and compared with what the server shows.
#include <gtest/gtest.h>

#include <set>

#include "refresh_account_fixture.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::RefreshAccountFixture;
using test::runTask;

class OrganizationsTest : public RefreshAccountFixture {
protected:
    KeySet colleague = KeySet::generate();
    const std::string colleagueId = "u-colleague";

    ~OrganizationsTest() override { colleague.wipeKeys(); }

    // The account open after its first refresh, as the program has it before anyone can create an organization
    // (the refresh records the personal vault, which tells the group vaults apart).
    AppState& openAccount() {
        AppState& state = RefreshAccountFixture::openAccount();
        refresh(state);
        return state;
    }

    Organizations& orgs(AppState& state) { return state.part<Organizations>(); }

    MockTrust& trustOf(const QString& organizationId) { return *server().trust.find(organizationId); }

    // The organization's identity with its private key, opened from the owner's wrap.
    OrgIdentity identityOf(AppState& state, const QString& organizationId) {
        const Organization& listed = orgs(state)._org(organizationId);
        return orgs(state)._identityKey(listed, state.trusts.at(organizationId));
    }

    std::string myCertificate(const QString& organizationId) {
        return trustOf(organizationId).certificates.find(demoUserId)->toStdString();
    }

    std::string colleagueCertificate(const OrgIdentity& identity, std::int64_t serial) {
        return issueMemberCertificate(identity, AccountPublicKeys{PublicKey(colleague.box), PublicKey(colleague.sign)},
                                      org_role::member, serial, colleagueId);
    }

    // Serves the roster (and the certificates it names) as the organization's current one.
    void serveRoster(const QString& organizationId, const std::string& roster,
                     const std::vector<std::pair<std::string, std::string>>& certificates) {
        MockTrust& trust = trustOf(organizationId);
        trust.roster = QString::fromStdString(roster);
        for (const auto& [userId, certificate] : certificates)
            trust.certificates.set(QString::fromStdString(userId), QString::fromStdString(certificate));
    }

    // An organization created through the state, whose group vault (keyed by the creation) holds one item; answers
    // its id and sets sharedItem.
    QString teamWithSharedItem(AppState& state) {
        const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));
        const QString vaultId = groupVaultOf(team.id);
        // A copy shares the key bytes with the state's, so it is not wiped here.
        const SymmetricKey groupKey = state._vaultKeys.at(vaultId);
        sharedItem = putItem(vaultId, groupKey, QStringLiteral("Shared"));
        refresh(state);
        return team.id;
    }

    bool shows(const AppState& state, const QString& itemId) const {
        return std::any_of(state.items.begin(), state.items.end(),
                           [&](const VaultItem& item) { return item.id == itemId; });
    }

    QString sharedItem;
};

TEST_F(OrganizationsTest, ACreatedOrganizationIsTrustedUnderTheCreatorsPin) {
    AppState& state = openAccount();
    const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));

    ASSERT_TRUE(state.trusts.contains(team.id));
    const OrganizationTrust& trust = state.trusts.at(team.id);
    EXPECT_EQ(trust.role(), "owner");
    EXPECT_EQ(trust.roster().version, 1);
    EXPECT_TRUE(orgs(state).isTrusted(team));
    EXPECT_TRUE(orgs(state).canManage(team));
    EXPECT_TRUE(state.orgProblems.empty());
    EXPECT_TRUE(state.pendingOrgFingerprints.empty());

    // The pin is kept in the keyring (stored) and on the server, and names the identity and the first roster.
    const QString pin = state.keyringData->orgPins.at(team.id);
    EXPECT_EQ(*trustOf(team.id).pins.find(demoUserId), pin);
    const KeyringData stored = runTask(state.keyring().unlockWithPassword(test::kLocalPassword));
    EXPECT_EQ(stored.orgPins.at(team.id), pin);
    const OrgPin verified = verifyOrganizationPin(pin.toStdString(), account.sign, team.id.toStdString(), "u1");
    EXPECT_EQ(verified.rosterVersion, 1);
    EXPECT_TRUE(verified.identity.sameKeyAs(trust.identity()));

    // Safety numbers: the organization's, this account's, and this member's as certified and as published.
    EXPECT_EQ(orgs(state).orgFingerprint(team.id),
              QString::fromStdString(organizationFingerprint(team.id.toStdString(), trust.identity())));
    const QString mine = QString::fromStdString(
        accountFingerprint("u1", AccountPublicKeys{PublicKey(account.box), PublicKey(account.sign)}));
    EXPECT_EQ(orgs(state).accountSafetyNumber(), mine);
    const Member& me = team.members.front();
    EXPECT_TRUE(orgs(state).isCertified(team, me));
    EXPECT_EQ(orgs(state).memberFingerprint(team, me), mine);
    EXPECT_EQ(orgs(state).statementFingerprint(me), mine);

    // The group keys are made for every group of the answer: held here and granted to the owner on the server.
    ASSERT_EQ(team.groups.size(), 1u);
    const QString groupVault = team.groups.front().vaultId;
    EXPECT_TRUE(state.holdsVaultKey(groupVault));
    const MockVault* onServer = server().vaults.find(groupVault);
    ASSERT_NE(onServer, nullptr);
    EXPECT_NE(onServer->grants.find(demoUserId), nullptr);

    // The owner opens the identity key from the wrap the creation stored.
    OrgIdentity identity = identityOf(state, team.id);
    EXPECT_TRUE(identity.sameKeyAs(trust.identity()));
    identity.wipeKey();
}

TEST_F(OrganizationsTest, LaterDataThatDoesNotFollowThePinIsAProblemAndClosesTheVaults) {
    AppState& state = openAccount();
    const QString orgId = teamWithSharedItem(state);
    ASSERT_TRUE(shows(state, sharedItem));
    OrgIdentity identity = identityOf(state, orgId);
    OrgIdentity impostor = OrgIdentity::generate(orgId.toStdString(), 1);
    const std::string mine = myCertificate(orgId);
    const std::string firstRoster = trustOf(orgId).roster->toStdString();
    const MockTrust original = trustOf(orgId);

    struct Case {
        const char* name;
        std::function<void()> change;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"another member list at the pinned version",
         [&] {
             const std::string theirs = colleagueCertificate(identity, 1);
             serveRoster(orgId, createRoster(identity, {mine, theirs}, 1), {{colleagueId, theirs}});
         },
         kOrgKeyMismatchSentence},
        {"another identity key without a signed rotation",
         [&] {
             const std::string reissued =
                 issueMemberCertificate(impostor, AccountPublicKeys{PublicKey(account.box), PublicKey(account.sign)},
                                        org_role::owner, 2, "u1");
             trustOf(orgId).identity =
                 Json{{"version", 1}, {"key_id", impostor.id()}, {"public_key", impostor.encoded()}};
             serveRoster(orgId, createRoster(impostor, {reissued}, 2, firstRoster), {{"u1", reissued}});
         },
         kOrgKeyMismatchSentence},
        {"a member list signed by another key",
         [&] {
             const std::string theirs = colleagueCertificate(identity, 2);
             serveRoster(orgId, createRoster(impostor, {mine, theirs}, 2, firstRoster), {{colleagueId, theirs}});
         },
         kOrgSignatureSentence},
        {"a member list without this user",
         [&] {
             const std::string theirs = colleagueCertificate(identity, 2);
             serveRoster(orgId, createRoster(identity, {theirs}, 2, firstRoster), {{colleagueId, theirs}});
         },
         kOrgUntrustedSentence},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        one.change();
        refresh(state);
        EXPECT_FALSE(state.trusts.contains(orgId));
        EXPECT_EQ(state.orgProblems[orgId], QString::fromUtf8(one.sentence));
        EXPECT_FALSE(state.pendingOrgFingerprints.contains(orgId));
        EXPECT_FALSE(state._vaultKeys.contains(groupVaultOf(orgId)));
        EXPECT_FALSE(shows(state, sharedItem));
        EXPECT_FALSE(orgs(state).canManage(orgs(state)._org(orgId)));
        // The held pin did not move.
        const OrgPin pin = verifyOrganizationPin(state.keyringData->orgPins.at(orgId).toStdString(), account.sign,
                                                 orgId.toStdString(), "u1");
        EXPECT_EQ(pin.rosterVersion, 1);

        // The data the pin names opens the organization again.
        trustOf(orgId) = original;
        refresh(state);
        EXPECT_TRUE(state.trusts.contains(orgId));
        EXPECT_FALSE(state.orgProblems.contains(orgId));
        EXPECT_TRUE(shows(state, sharedItem));
    }
    identity.wipeKey();
    impostor.wipeKey();
}

TEST_F(OrganizationsTest, ThePinMovesForwardWithTheRosterAndNeverBack) {
    AppState& state = openAccount();
    const QString orgId = teamWithSharedItem(state);
    OrgIdentity identity = identityOf(state, orgId);
    const std::string mine = myCertificate(orgId);
    const QString firstRoster = *trustOf(orgId).roster;

    const std::string theirs = colleagueCertificate(identity, 2);
    serveRoster(orgId, createRoster(identity, {mine, theirs}, 2, firstRoster.toStdString()), {{colleagueId, theirs}});
    refresh(state);
    ASSERT_TRUE(state.trusts.contains(orgId));
    EXPECT_TRUE(state.trusts.at(orgId).isMember(colleagueId));
    const QString moved = state.keyringData->orgPins.at(orgId);
    EXPECT_EQ(verifyOrganizationPin(moved.toStdString(), account.sign, orgId.toStdString(), "u1").rosterVersion, 2);
    // The new pin reaches the server without the refresh waiting for it.
    test::processEventsUntil([&] { return *trustOf(orgId).pins.find(demoUserId) == moved; });
    EXPECT_EQ(*trustOf(orgId).pins.find(demoUserId), moved);
    EXPECT_EQ(runTask(state.keyring().unlockWithPassword(test::kLocalPassword)).orgPins.at(orgId), moved);

    // The first roster served again is older than the one this device accepted.
    trustOf(orgId).roster = firstRoster;
    refresh(state);
    EXPECT_FALSE(state.trusts.contains(orgId));
    EXPECT_EQ(state.orgProblems[orgId], QString::fromUtf8(kOrgStaleSentence));
    EXPECT_FALSE(shows(state, sharedItem));
    EXPECT_EQ(state.keyringData->orgPins.at(orgId), moved);
    identity.wipeKey();
}

TEST_F(OrganizationsTest, FirstContactWaitsUntilTheUserAcceptsTheSafetyNumber) {
    AppState& state = openAccount();
    const QString orgId = teamWithSharedItem(state);
    const OrgIdentity published = state.trusts.at(orgId).identity();
    // A device that never pinned the organization, and no pin of the user on the server.
    state.keyringData->orgPins.clear();
    trustOf(orgId).pins.clear();
    refresh(state);

    const QString safetyNumber = QString::fromStdString(organizationFingerprint(orgId.toStdString(), published));
    EXPECT_FALSE(state.trusts.contains(orgId));
    EXPECT_EQ(state.pendingOrgFingerprints.at(orgId), safetyNumber);
    EXPECT_FALSE(state.orgProblems.contains(orgId));
    EXPECT_EQ(orgs(state).orgFingerprint(orgId), safetyNumber);
    EXPECT_FALSE(shows(state, sharedItem));

    runTask(orgs(state).acceptOrganization(orgId));
    EXPECT_TRUE(state.trusts.contains(orgId));
    EXPECT_TRUE(state.pendingOrgFingerprints.empty());
    ASSERT_TRUE(state.keyringData->orgPins.contains(orgId));
    EXPECT_EQ(*trustOf(orgId).pins.find(demoUserId), state.keyringData->orgPins.at(orgId));
    EXPECT_TRUE(shows(state, sharedItem));
}

TEST_F(OrganizationsTest, APinHeldByTheServerIsCopiedToANewDevice) {
    AppState& state = openAccount();
    const QString orgId = teamWithSharedItem(state);
    const QString serverPin = *trustOf(orgId).pins.find(demoUserId);
    state.keyringData->orgPins.clear();
    runTask(state.keyring().save(*state.keyringData));

    refresh(state);
    EXPECT_TRUE(state.trusts.contains(orgId));
    EXPECT_TRUE(shows(state, sharedItem));
    EXPECT_EQ(state.keyringData->orgPins.at(orgId), serverPin);
    EXPECT_EQ(runTask(state.keyring().unlockWithPassword(test::kLocalPassword)).orgPins.at(orgId), serverPin);
}

TEST_F(OrganizationsTest, OrganizationsWithoutTrustDataAreClassifiedWithoutVerifying) {
    AppState& state = openAccount();
    struct Case {
        const char* id;
        bool invited;
        bool awaitingClearance;
        std::optional<QString> problem;
    };
    const std::vector<Case> cases = {
        {"o-invited", true, false, std::nullopt},
        {"o-clearance", false, true, QString::fromUtf8(kOrgAwaitingClearanceSentence)},
        {"o-new", false, false, QString::fromUtf8(kOrgNoKeysSentence)},
    };
    for (const Case& one : cases) {
        Organization organization;
        organization.id = QString::fromUtf8(one.id);
        organization.invited = one.invited;
        organization.awaitingDeviceClearance = one.awaitingClearance;
        state.organizations.push_back(organization);
    }
    runTask(orgs(state)._openTrust());
    for (const Case& one : cases) {
        SCOPED_TRACE(one.id);
        const QString id = QString::fromUtf8(one.id);
        EXPECT_FALSE(state.trusts.contains(id));
        EXPECT_FALSE(state.pendingOrgFingerprints.contains(id));
        const auto problem = state.orgProblems.find(id);
        EXPECT_EQ(problem == state.orgProblems.end() ? std::nullopt : std::optional<QString>(problem->second),
                  one.problem);
        EXPECT_FALSE(orgs(state).orgFingerprint(id).has_value());
    }
    EXPECT_THROW(orgs(state)._managedTrust(QStringLiteral("o-new")), ApiException);
    EXPECT_THROW(orgs(state)._managedOrAdminTrust(QStringLiteral("o-new")), ApiException);
    EXPECT_THROW(orgs(state)._org(QStringLiteral("o-unknown")), ApiException);
}

TEST_F(OrganizationsTest, AMemberLabelIsPinnedOnceAndComparedWithWhatTheServerShows) {
    AppState& state = openAccount();
    const QString orgId = QStringLiteral("o1");
    Member ana;
    ana.id = QStringLiteral("u-ana");
    ana.name = QStringLiteral("  Ana ");
    ana.email = QStringLiteral(" Ana@Example.COM ");
    runTask(orgs(state)._pinMemberLabel(orgId, ana));
    // A later name does not replace the first; the user's own label is never pinned.
    Member renamed = ana;
    renamed.name = QStringLiteral("Anna");
    runTask(orgs(state)._pinMemberLabel(orgId, renamed));
    Member me;
    me.id = demoUserId;
    runTask(orgs(state)._pinMemberLabel(orgId, me));

    const std::optional<PinnedMember> pinned = orgs(state).pinnedMember(orgId, ana.id);
    ASSERT_TRUE(pinned.has_value());
    EXPECT_EQ(pinned->name, QStringLiteral("Ana"));
    EXPECT_EQ(pinned->email, QStringLiteral("ana@example.com"));
    EXPECT_FALSE(orgs(state).pinnedMember(orgId, demoUserId).has_value());
    EXPECT_EQ(runTask(state.keyring().unlockWithPassword(test::kLocalPassword)).memberLabels.size(), 1u);

    struct Case {
        const char* shown;
        const char* name;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"Ana", "Ana", nullptr},
        {"  ANA@EXAMPLE.COM ", "Ana", nullptr},
        {"Anna", "Ana",
         "The server shows this person as \"Anna\". This device knows them as Ana: the key goes to Ana."},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.shown);
        const MemberIdentity identity = orgs(state).memberIdentity(orgId, ana.id, QString::fromUtf8(one.shown));
        EXPECT_EQ(identity.name, QString::fromUtf8(one.name));
        EXPECT_EQ(identity.warning,
                  one.warning ? std::optional<QString>(QString::fromUtf8(one.warning)) : std::nullopt);
    }
    // Without a pinned label the shown name stands; a label without a line feed is a name alone.
    EXPECT_EQ(orgs(state).memberIdentity(orgId, QStringLiteral("u-other"), QStringLiteral("Bo")).name,
              QStringLiteral("Bo"));
    state.keyringData->memberLabels[orgId + QStringLiteral("/u-old")] = QStringLiteral("Old Name");
    EXPECT_EQ(orgs(state).pinnedMember(orgId, QStringLiteral("u-old"))->email, QString());
}

} // namespace
} // namespace zelvon
