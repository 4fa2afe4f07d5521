// Invitations and admissions on the demo server: the invite code is kept by the inviter and checked against the
// invitee's proof before anything is signed; admissions certify members in the next roster version, several at
// once in one version; accepting proves the code over this account's published keys; admins are made by a new
// admission; approved member devices leave the list until the vault locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/app_state/unlock_lock.h"
#include "groups_fixture.h"

namespace zelvon {
namespace {

using test::GroupsColleague;
using test::runTask;

// Tests run as the signed-in owner and compare two sides: what the app state holds (trusts,
// keyring data, pending admissions) and what the demo server stores. A change made directly on the
// server side needs a refresh before the state is asked about it.
class GroupsInvitationsTest : public test::GroupsFixture {
protected:
    // Answers the id and not the organization, because members and roster change during a test;
    // later steps fetch the current organization with listed().
    QString createTeam(AppState& state) {
        const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));
        refresh(state);
        return team.id;
    }

    // Read through core() and not from the app state, so a higher number means the new roster was
    // really handed over.
    std::int64_t rosterVersion(const QString& organizationId) { return core().rosterVersion(organizationId); }

    // The colleague's certificate as the server holds it, verified under the organization's identity.
    MemberCertificate certificateOf(AppState& state, const QString& organizationId, const GroupsColleague& colleague) {
        return state.trusts.at(organizationId).member(colleague.id.toStdString());
    }

    // Matches on the user id alone, whatever the organization, and answers the first hit. The
    // result is a copy, so its org and member stay usable while an admission changes the list;
    // call again to see the new list. An empty result means that nobody with this id is waiting.
    std::optional<PendingAdmission> admissionOf(AppState& state, const QString& userId) {
        for (const PendingAdmission& pending : invites(state).pendingAdmissions()) {
            if (pending.member.id == userId)
                return pending;
        }
        return std::nullopt;
    }
};

TEST_F(GroupsInvitationsTest, InviteAcceptAndAdmitCertifiesTheMemberInTheNextRoster) {
    AppState& state = openOwner();
    const QString teamId = createTeam(state);
    // Baseline for the count below: creating the organization accounts for version 1, so a single
    // admission must give exactly 2.
    ASSERT_EQ(rosterVersion(teamId), 1);

    // Typed with capitals and blanks; the server lists the address trimmed and in lower case.
    GroupsColleague& bea =
        inviteAndAccept(state, teamId, QStringLiteral("Bea"), QStringLiteral("  Bea@Example.COM "), true);
    ASSERT_TRUE(lastCode.has_value());
    EXPECT_EQ(state.keyringData->inviteCodes.at(teamId + QStringLiteral(":bea@example.com")), *lastCode);
    refresh(state);

    const std::optional<PendingAdmission> pending = admissionOf(state, bea.id);
    ASSERT_TRUE(pending.has_value());
    // The verdict has three values: true for a matching proof, false for a failing one, and empty
    // when no code is held. Comparing with a whole optional keeps false and empty apart.
    EXPECT_EQ(pending->verified, std::optional<bool>(true));
    const AccountPublicKeys beaKeys{PublicKey(bea.keys.box), PublicKey(bea.keys.sign)};
    // The expected fingerprint is computed from the key pair the colleague holds, not from what
    // the server lists, so swapped keys would show up here.
    EXPECT_EQ(pending->fingerprint.toStdString(), accountFingerprint(bea.id.toStdString(), beaKeys));

    runTask(invites(state).admitMember(pending->org, pending->member));

    EXPECT_EQ(rosterVersion(teamId), 2);
    const MemberCertificate certificate = certificateOf(state, teamId, bea);
    // A certificate's serial is the roster version that issued it, here 2.
    EXPECT_EQ(certificate.serial, 2);
    EXPECT_EQ(certificate.role, "member");
    EXPECT_EQ(certificate.encryption.id(), PublicKey(bea.keys.box).id());
    // The owner stays certified; the code is gone, the label pinned, and nobody waits any more.
    EXPECT_TRUE(state.trusts.at(teamId).isMember(demoUserId.toStdString()));
    EXPECT_FALSE(state.keyringData->inviteCodes.contains(teamId + QStringLiteral(":bea@example.com")));
    // Labels are keyed with a slash and the user id, unlike the invite codes with their colon and
    // address. The value is the name, a line feed and the normalized address.
    EXPECT_EQ(state.keyringData->memberLabels.at(teamId + QLatin1Char('/') + bea.id),
              QStringLiteral("Bea\nbea@example.com"));
    EXPECT_FALSE(admissionOf(state, bea.id).has_value());
}

TEST_F(GroupsInvitationsTest, AnInviteProofThatDoesNotMatchTheHeldCodeIsRefused) {
    struct Forgery {
        const char* what;
        // Changes what the server shows for the member after an honest acceptance.
        std::function<void(Member&, const QString& organizationId)> apply;
    };
    // The second forgery captures this key set by reference, so it has to stay unwiped until the
    // loop has run.
    KeySet impostor = KeySet::generate();
    const std::vector<Forgery> forgeries = {
        {"a proof made from another code",
         [](Member& member, const QString& organizationId) {
             // A proof covers three inputs: the code, the key statement and the organization id.
             // The last two are the real ones here, so the fresh code alone makes the check fail.
             member.inviteProof = QString::fromStdString(createInviteProof(
                 createInviteCode(), member.accountKeyStatement->toStdString(), organizationId.toStdString()));
         }},
        {"the server swapped in other keys under the honest proof",
         [&](Member& member, const QString&) {
             // The statement is well formed for the right member id but holds other keys. The
             // proof is left untouched and still covers the earlier statement, so the two no
             // longer agree.
             member.accountKeyStatement =
                 QString::fromStdString(createAccountKeyStatement(impostor, member.id.toStdString()));
         }},
        {"a proof that is not base64url",
         [](Member& member, const QString&) { member.inviteProof = QStringLiteral("%%%"); }},
    };
    AppState& state = openOwner();
    const QString teamId = createTeam(state);
    for (const Forgery& forgery : forgeries) {
        SCOPED_TRACE(forgery.what);
        const QString email =
            QStringLiteral("mallory.") + QString::number(colleagues.size()) + QStringLiteral("@example.com");
        GroupsColleague& mallory = inviteAndAccept(state, teamId, QStringLiteral("Mallory"), email, true);
        forgery.apply(serverMember(teamId, mallory.id), teamId);
        // The forgery was applied to the server's copy of the member; this brings it into the
        // state, where the proof is judged.
        refresh(state);
        const std::optional<PendingAdmission> pending = admissionOf(state, mallory.id);
        ASSERT_TRUE(pending.has_value());
        // False and not empty, since a code is held for this address. The malformed proof must end
        // up here too, as a failed check and not as an exception out of the listing.
        EXPECT_EQ(pending->verified, std::optional<bool>(false));
        try {
            // The verified flag is not handed over, only the organization and the member, so
            // admitMember has to reach the refusal itself and cannot lean on what the caller
            // displayed.
            runTask(invites(state).admitMember(pending->org, pending->member));
            ADD_FAILURE() << "admitted";
        } catch (const ApiException& failure) {
            EXPECT_EQ(failure.message(),
                      QStringLiteral("Mallory answered with an invite proof that does not match the code you gave. "
                                     "The server may be showing someone else's keys: do not admit them."));
        }
        // Still the version from creation in each round: a refusal must not use up a roster
        // version.
        EXPECT_EQ(rosterVersion(teamId), 1);
        // The code stays for a later, honest acceptance.
        EXPECT_TRUE(state.keyringData->inviteCodes.contains(teamId + QLatin1Char(':') + email));
        // Takes off the member added last, so that the next round starts again from a team without
        // a refused Mallory.
        serverOrg(teamId).members.pop_back();
    }
    impostor.wipeKeys();
}

TEST_F(GroupsInvitationsTest, MembersAdmittedTogetherShareOneRosterVersionAndSuspendedOnesAreLeftOff) {
    AppState& state = openOwner();
    const QString teamId = createTeam(state);
    GroupsColleague* ann = admitColleagues(state, teamId, {QStringLiteral("Ann")}).front();
    ASSERT_EQ(rosterVersion(teamId), 2);
    // Set on the server's copy only; the state learns of the suspension with the refresh below.
    // Ann's certificate from version 2 is still in place at this point.
    serverMember(teamId, ann->id).active = false;

    // Accepted without a code: nothing to check, the people compare the fingerprint.
    GroupsColleague& bea =
        inviteAndAccept(state, teamId, QStringLiteral("Bea"), QStringLiteral("bea@example.com"), false);
    GroupsColleague& cid =
        inviteAndAccept(state, teamId, QStringLiteral("Cid"), QStringLiteral("cid@example.com"), false, OrgRole::admin);
    refresh(state);
    ASSERT_TRUE(admissionOf(state, bea.id).has_value());
    EXPECT_EQ(admissionOf(state, bea.id)->verified, std::nullopt);
    EXPECT_FALSE(admissionOf(state, ann->id).has_value());

    // Both members go into one call. Admitted one after the other they would take versions 3 and
    // 4; together they share 3, and the same new roster drops the suspended Ann.
    runTask(invites(state).admitMembers(listed(state, teamId),
                                        {admissionOf(state, bea.id)->member, admissionOf(state, cid.id)->member}));

    EXPECT_EQ(rosterVersion(teamId), 3);
    EXPECT_EQ(certificateOf(state, teamId, bea).serial, 3);
    EXPECT_EQ(certificateOf(state, teamId, cid).serial, 3);
    EXPECT_EQ(certificateOf(state, teamId, cid).role, "admin");
    EXPECT_FALSE(state.trusts.at(teamId).isMember(ann->id.toStdString()));
    // The new admin received the organization identity, sealed to the admin's own key.
    const QString* wrap = server().trust.find(teamId)->identityWraps.find(cid.id);
    ASSERT_NE(wrap, nullptr);
    // Opened as Cid's device would do it: with his private box key, bound to his user id and
    // checked against the owner's signing key. This yields a second copy of the secret identity,
    // hence the wipe below.
    OrgIdentity opened =
        unwrapOrganizationIdentityKey(wrap->toStdString(), cid.keys.box, state.trusts.at(teamId).identity(),
                                      cid.id.toStdString(), PublicKey(account.sign));
    EXPECT_TRUE(opened.sameKeyAs(state.trusts.at(teamId).identity()));
    opened.wipeKey();
}

TEST_F(GroupsInvitationsTest, AcceptingProvesTheCodeOverThePublishedKeys) {
    AppState& state = openOwner();
    const QString organizationId = api->addForeignOrganization();
    // Copied before the refusal cases overwrite the server's statement, because the proof is
    // verified against it and the first case puts it back.
    const std::string published = server().accountKeyStatement->toStdString();
    const std::string code = createInviteCode();

    runTask(invites(state).acceptInvitation(organizationId, QStringLiteral("  ") + QString::fromStdString(code)));
    // Blanks alone count as no code: the acceptance goes through without a proof instead of
    // failing as an invalid code. Blanks around a real code are dropped, as the call before shows.
    runTask(invites(state).acceptInvitation(organizationId, QStringLiteral("   ")));
    ASSERT_EQ(demo->acceptedProofs.size(), 2u);
    ASSERT_TRUE(demo->acceptedProofs[0].has_value());
    EXPECT_TRUE(
        verifyInviteProof(demo->acceptedProofs[0]->toStdString(), code, published, organizationId.toStdString()));
    EXPECT_EQ(demo->acceptedProofs[1], std::nullopt);

    KeySet other = KeySet::generate();
    struct Case {
        const char* what;
        std::optional<QString> statement;
        QString code;
        QString sentence;
    };
    // One thing is wrong per case. The bad code meets the honest statement, and the other two use
    // the valid code, so each sentence can be traced to its own cause.
    const std::vector<Case> cases = {
        {"a code that is not 16 bytes", QString::fromStdString(published), QStringLiteral("abc"),
         QStringLiteral("That is not a valid invite code.")},
        {"the server publishes other keys",
         QString::fromStdString(createAccountKeyStatement(other, demoUserId.toStdString())),
         QString::fromStdString(code),
         QStringLiteral("The server lists different keys for this account. Do not join; tell the person who "
                        "invited you.")},
        {"the server has no statement", std::nullopt, QString::fromStdString(code),
         QStringLiteral("The server does not hold this account's keys.")},
    };
    for (const Case& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        // Set anew in each round, so no case depends on the one before; an empty value stands for
        // a server without a statement.
        server().accountKeyStatement = refusal.statement;
        try {
            runTask(invites(state).acceptInvitation(organizationId, refusal.code));
            ADD_FAILURE() << "accepted";
        } catch (const ApiException& failure) {
            EXPECT_EQ(failure.message(), refusal.sentence);
        }
    }
    // Still the two acceptances from above: the refusals came before anything was sent.
    EXPECT_EQ(demo->acceptedProofs.size(), 2u);
    other.wipeKeys();
}

TEST_F(GroupsInvitationsTest, PromotingReadmitsWithTheAdminRoleButNeverOneself) {
    AppState& state = openOwner();
    const QString teamId = createTeam(state);
    GroupsColleague* bea = admitColleagues(state, teamId, {QStringLiteral("Bea")}).front();
    const Member me = listedMember(state, teamId, demoUserId);

    try {
        // The owner is certified as well, yet gets the same sentence as someone not admitted.
        runTask(invites(state).promoteToAdmin(listed(state, teamId), me));
        ADD_FAILURE() << "promoted oneself";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Only an admitted member can be made an admin."));
    }
    EXPECT_EQ(rosterVersion(teamId), 2);

    runTask(invites(state).promoteToAdmin(listed(state, teamId), listedMember(state, teamId, bea->id)));

    // A role is part of the certificate, so a promotion costs a roster version: 2 from Bea's
    // admission, now 3.
    EXPECT_EQ(rosterVersion(teamId), 3);
    EXPECT_EQ(certificateOf(state, teamId, *bea).role, "admin");
    EXPECT_EQ(serverMember(teamId, bea->id).role, OrgRole::admin);
    // An admin also needs the organization identity, so the promotion must leave a wrap for Bea on
    // the server.
    EXPECT_NE(server().trust.find(teamId)->identityWraps.find(bea->id), nullptr);
}

TEST_F(GroupsInvitationsTest, InvitationsComeAndGoAndApprovedDevicesLeaveTheListUntilTheVaultLocks) {
    AppState& state = openOwner();
    const QString family = api->addForeignOrganization();
    const QString teamId = createTeam(state);
    runTask(invites(state).declineInvitation(family));
    // No refresh stands between declining and this check, so declineInvitation itself has to leave
    // the state's list up to date.
    EXPECT_TRUE(std::none_of(state.organizations.begin(), state.organizations.end(),
                             [&](const Organization& organization) { return organization.id == family; }));

    const std::optional<QString> code =
        runTask(invites(state).inviteMember(teamId, QStringLiteral("Dan@Example.com"), OrgRole::member, true));
    ASSERT_TRUE(code.has_value());
    runTask(invites(state).withdrawInvitation(
        teamId, PendingInvitation{QStringLiteral("inv-1"), QStringLiteral("dan@example.com"), OrgRole::member}));
    EXPECT_FALSE(state.keyringData->inviteCodes.contains(teamId + QStringLiteral(":dan@example.com")));
    EXPECT_EQ(runTask(invites(state).inviteMember(teamId, QStringLiteral("eve@example.com"), OrgRole::member, false)),
              std::nullopt);

    const OrgDeviceRequest request{teamId,
                                   QStringLiteral("d-9"),
                                   QStringLiteral("Laptop"),
                                   QStringLiteral("linux"),
                                   QStringLiteral("Bea"),
                                   QStringLiteral("12345")};
    // The server lists the request until its next answer after the approval.
    const auto listRequest = [&] {
        // Writes into the state directly and replaces the list, so repeated calls leave one
        // request and not two.
        for (Organization& organization : state.organizations) {
            if (organization.id == teamId)
                organization.deviceRequests = {request};
        }
    };
    listRequest();
    ASSERT_EQ(invites(state).orgDeviceRequests().size(), 1u);
    // Without a fingerprint there is nothing to compare with the member: refused before anything is sent.
    OrgDeviceRequest unknownKey = request;
    // Same device id as the good request, so a refusal that wrongly noted the device as approved
    // would hide it in the check below.
    unknownKey.keyFingerprint.clear();
    try {
        runTask(invites(state).approveMemberDevice(unknownKey));
        ADD_FAILURE() << "a device without a fingerprint was approved";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QString::fromUtf8(kNoDeviceFingerprintSentence));
    }
    EXPECT_TRUE(demo->approvedDevices.empty());
    EXPECT_EQ(invites(state).orgDeviceRequests().size(), 1u);
    runTask(invites(state).approveMemberDevice(request));
    EXPECT_EQ(demo->approvedDevices, std::vector<QString>{teamId + QStringLiteral(":d-9")});
    EXPECT_TRUE(invites(state).orgDeviceRequests().empty());

    // Locking forgets which devices were approved. Once unlocked, the same request is put back and
    // must be listed again, whereas before the lock its approval kept it hidden.
    state.part<UnlockLock>().lockNow();
    runTask(state.part<UnlockLock>().unlockWithPassword(test::kLocalPassword));
    ASSERT_EQ(state.stage, AppStage::ready);
    listRequest();
    EXPECT_EQ(invites(state).orgDeviceRequests().size(), 1u);
}

} // namespace
} // namespace zelvon
