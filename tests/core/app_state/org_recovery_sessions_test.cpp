// Recovery sessions on the demo server: holders approve, pass their share codes to the holder who completes, and
// the vault keys the session releases are granted to its target; too few shares rebuild nothing, and the rebuilt
// recovery key and the opened vault keys are wiped however the completion ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "core/app_state/key_maintenance_tasks.h"
#include "core/app_state/organization_recovery.h"
#include "key_maintenance_fixture.h"

namespace zelvon {
namespace {

using test::runTask;

// The demo server, optionally refusing the hand-over of recovered keys.
class RecoveryDemoApi : public test::KeysDemoApi {
public:
    using KeysDemoApi::KeysDemoApi;

    // The refusal is thrown before the base class is reached, so the demo server records nothing
    // of the hand-over, and the caller sees the failure when it awaits the task.
    QCoro::Task<> putRecoveredKeys(QString organizationId, QString sessionId, std::vector<RecoveredKey> keys) override {
        if (refuseRecoveredKeys)
            throw ApiException(QStringLiteral("The server is busy."), ApiFailure{.status = 503});
        // The qualified name reaches the base version; an unqualified call would enter this
        // override again without end.
        auto put = KeysDemoApi::putRecoveredKeys(organizationId, sessionId, std::move(keys));
        co_await put;
    }

    // Read on every call, so a test can set up the team and the session first and turn the refusal
    // on just before the completion.
    bool refuseRecoveredKeys = false;
};

// Each test builds its team with recoveryTeam, gets an approved session from approvedSession and
// completes it with codes from shareCodeOf. The user's own share is added by the completion
// itself, so a test passes one code fewer than the threshold.
class OrgRecoverySessionsTest : public test::KeyMaintenanceFixture {
protected:
    // The member initializer of recoveryApi runs after the base constructor and before this body,
    // so the pointer is already set here. All three base pointers must name this one object;
    // otherwise the state and the test's look at the server could work on different data.
    OrgRecoverySessionsTest() {
        keysApi = recoveryApi;
        demo = recoveryApi;
        api = recoveryApi;
    }

    OrganizationRecovery& recovery(AppState& state) { return state.part<OrganizationRecovery>(); }

    // "Team" with Bea and Cal admitted as admins, the group "Ops" of all three holding the login "Router", and
    // the recovery key split among the three with the threshold.
    QString recoveryTeam(AppState& state, std::int64_t threshold) {
        const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));
        refresh(state);
        for (const char* name : {"Bea", "Cal"}) {
            const QString shown = QString::fromLatin1(name);
            test::GroupsColleague& admin = inviteAndAccept(
                state, team.id, shown, shown.toLower() + QStringLiteral("@example.com"), true, OrgRole::admin);
            // Brings the accepted invite into the state before listed and listedMember look the
            // new member up there.
            refresh(state);
            runTask(invites(state).admitMember(listed(state, team.id), listedMember(state, team.id, admin.id)));
        }
        // The pointers only borrow from colleagues, which keeps ownership. The loop invited Bea
        // first, so she is entry 0 and Cal entry 1.
        bea = colleagues[0].get();
        cal = colleagues[1].get();
        ops = runTask(groups(state).createGroup(team.id, QStringLiteral("Ops")));
        runTask(groups(state).setGroupMembers(team.id, ops.id, {demoUserId, bea->id, cal->id}));
        // The item is sealed under the vault key the state holds at this moment; at() throws if
        // the new group's key never reached the state.
        router = putItem(ops.vaultId, state._vaultKeys.at(ops.vaultId), QStringLiteral("Router"));
        refresh(state);
        // The split comes last, when the Ops vault and its members already exist, so the recovery
        // is set up over a team that has something to release.
        runTask(recovery(state).setUpRecovery(team.id, {demoUserId, bea->id, cal->id}, threshold));
        return team.id;
    }

    // The share code the colleague's device makes from the share sealed to them.
    QString shareCodeOf(AppState& state, const test::GroupsColleague& colleague, const QString& teamId) {
        // Both lookups are dereferenced at once, so recoveryTeam must have run and the colleague
        // must be one of the holders.
        const QString sealed = *server().recovery.find(teamId)->shares.find(colleague.id);
        const PublicKey recoveryKey = *state.trusts.at(teamId).roster().recoveryKey;
        OpenedShare share = openRecoveryShare(sealed.toStdString(), colleague.keys.box, teamId.toStdString(),
                                              recoveryKey.id(), colleague.id.toStdString(), PublicKey(account.sign));
        // The code carries the threshold in byte 0, the count in byte 1 and the share after them.
        // For two of three holders that is 2, 3 and then the 33 share bytes, 35 in all.
        Bytes packed{static_cast<std::uint8_t>(share.threshold), static_cast<std::uint8_t>(share.count)};
        packed.insert(packed.end(), share.share.begin(), share.share.end());
        wipe(share.share);
        const QString code = QString::fromLatin1(kShareCodePrefix) + QString::fromStdString(toBase64Url(packed));
        // The share was copied into this buffer, so wiping share.share alone would leave it
        // readable here; after this only the returned text holds it.
        wipe(packed);
        return code;
    }

    // Opens a session through the state, approved by the user and then by the colleagues on their devices.
    RecoverySession approvedSession(AppState& state, const QString& teamId, std::optional<QString> target,
                                    const std::vector<test::GroupsColleague*>& approvers) {
        // The reason goes in with a blank before it and a line break after it, and the session
        // must carry it trimmed.
        const RecoverySession opened =
            runTask(recovery(state).openRecovery(teamId, std::nullopt, QStringLiteral(" lost laptop\n"), target));
        EXPECT_EQ(opened.reason, QStringLiteral("lost laptop"));
        // The user's approval counts with the others: with a threshold of 2, one colleague in
        // approvers is enough, and with 3 it takes both.
        runTask(recovery(state).approveRecovery(opened));
        for (const test::GroupsColleague* approver : approvers)
            recoveryApi->approveRecoveryAs(opened.id, approver->id);
        // The session in opened dates from before the approvals, so it is fetched again and the
        // fresh copy is what the tests complete.
        const std::vector<RecoverySession> sessions = runTask(recovery(state).recoverySessions(teamId));
        const auto found = std::find_if(sessions.begin(), sessions.end(),
                                        [&](const RecoverySession& session) { return session.id == opened.id; });
        EXPECT_NE(found, sessions.end());
        // Approvals alone do not change the status; a session stays open until a completion closes
        // it.
        EXPECT_EQ(found->status, QStringLiteral("open"));
        return *found;
    }

    // Opens the server's grant as its receiver would, with that user's box key and the account's
    // signing key, so a grant sealed to someone else or signed by another key does not pass. The
    // caller wipes the returned key.
    SymmetricKey grantedOpsKey(const QString& userId, const BoxKeyPair& box) {
        const MockVault& vault = *server().vaults.find(ops.vaultId);
        const QString* grant = vault.grants.find(userId);
        if (grant == nullptr)
            throw std::logic_error("the server holds no grant for the user");
        return unwrapVaultKey(grant->toStdString(), box, userId.toStdString(), ops.vaultId.toStdString(),
                              PublicKey(account.sign), static_cast<int>(vault.keyVersion));
    }

    std::shared_ptr<RecoveryDemoApi> recoveryApi = std::make_shared<RecoveryDemoApi>(clock, Microseconds::zero());
    // Null until recoveryTeam has run.
    test::GroupsColleague* cal = nullptr;
};

TEST_F(OrgRecoverySessionsTest, TwoOfThreeHoldersGrantTheGroupKeysToAMemberWhoLostThem) {
    AppState& state = openOwner();
    const QString teamId = recoveryTeam(state, 2);
    // Copied now, because the completion puts another recovery key into the roster and the two ids
    // are compared afterwards.
    const PublicKey firstRecoveryKey = *state.trusts.at(teamId).roster().recoveryKey;
    // Bea's device lost its keys: the server no longer holds a grant for her.
    server().vaults.find(ops.vaultId)->grants.take(bea->id);
    const RecoverySession session = approvedSession(state, teamId, bea->id, {cal});

    // One code suffices for the threshold of 2: the user's own share and Cal's make two.
    const std::int64_t granted = runTask(recovery(state).completeRecovery(session, {shareCodeOf(state, *cal, teamId)}));

    // The expected number comes from the server's member lists: a session with a target releases
    // only the vaults of groups the target belongs to.
    const auto released =
        std::count_if(serverOrg(teamId).groups.begin(), serverOrg(teamId).groups.end(), [&](const Group& group) {
            return std::find(group.memberIds.begin(), group.memberIds.end(), bea->id) != group.memberIds.end();
        });
    EXPECT_EQ(granted, released);
    // Bea's grant was taken away above, so a grant found here was written by the completion, and
    // reading Router proves that it holds the vault's real key.
    SymmetricKey beaKey = grantedOpsKey(bea->id, bea->keys.box);
    EXPECT_EQ(openRouter(beaKey), std::make_pair(std::string("Router"), std::string("secret")));
    beaKey.wipeKey();
    EXPECT_EQ(server().recoverySessions.find(session.id)->session.status, QStringLiteral("closed"));
    // An owner completing replaces the used recovery key, and the new key covers every group vault again.
    EXPECT_EQ(server().recovery.find(teamId)->keyVersion, 2);
    ASSERT_TRUE(state.trusts.at(teamId).roster().recoveryKey);
    EXPECT_NE(state.trusts.at(teamId).roster().recoveryKey->id(), firstRecoveryKey.id());
    EXPECT_TRUE(runTask(recovery(state).recoveryStatus(teamId)).uncovered.empty());
    const RecoveryWorkKeys& work = recovery(state)._lastRecoveryWork();
    ASSERT_TRUE(work.recoveryKey);
    EXPECT_TRUE(work.recoveryKey->isWiped());
    // all_of is true for an empty list, so without this check the next expectation would pass even
    // if no vault key had been opened.
    ASSERT_FALSE(work.vaultKeys.empty());
    EXPECT_TRUE(std::all_of(work.vaultKeys.begin(), work.vaultKeys.end(),
                            [](const SymmetricKey& key) { return key.isWiped(); }));
}

TEST_F(OrgRecoverySessionsTest, OneShareTooFewRebuildsNothingAndThresholdCodesGrantTheSignedCopiesToTheCompletingUser) {
    AppState& state = openOwner();
    const QString teamId = recoveryTeam(state, 3);
    const RecoverySession session = approvedSession(state, teamId, std::nullopt, {bea, cal});

    const QString mine = runTask(recovery(state).exportRecoveryShare(session));
    // The prefix has 15 characters and 35 bytes make 47 characters of unpadded base64url, together
    // 62.
    EXPECT_EQ(mine.size(), 62);
    const OpenedShare read = OrganizationRecovery::_importShare(mine);
    EXPECT_EQ(read.threshold, 3);
    EXPECT_EQ(read.count, 3);

    const QString beaCode = shareCodeOf(state, *bea, teamId);
    const QString calCode = shareCodeOf(state, *cal, teamId);
    // Cal's share claiming another threshold.
    Bytes forged = fromBase64Url(calCode.mid(QString::fromLatin1(kShareCodePrefix).size()));
    // Byte 0 is the threshold, so this code claims 2 while Bea's code and the user's own share say
    // 3.
    forged[0] = 2;
    const QString forgedCode = QString::fromLatin1(kShareCodePrefix) + QString::fromStdString(toBase64Url(forged));
    // In the first case the blank text is not counted as a share: the user's own and Bea's give 2
    // of the 3 needed. In the second there are three shares, but they disagree on the threshold.
    const std::vector<std::pair<std::vector<QString>, QString>> refused{
        {{beaCode, QStringLiteral("   ")}, QStringLiteral("More shares are needed: Need 3 shares, got 2.")},
        {{beaCode, forgedCode}, QString::fromUtf8(kSharesMismatchSentence)},
    };
    for (const auto& [pasted, sentence] : refused) {
        SCOPED_TRACE(sentence.toStdString());
        try {
            runTask(recovery(state).completeRecovery(session, pasted));
            ADD_FAILURE() << "the shares were taken";
        } catch (const ApiException& refusal) {
            EXPECT_EQ(refusal.message(), sentence);
        }
    }
    // Both refusals come before a key is rebuilt, and no earlier completion ran on this state, so
    // the optional is still empty.
    EXPECT_FALSE(recovery(state)._lastRecoveryWork().recoveryKey.has_value());
    EXPECT_EQ(server().recoverySessions.find(session.id)->session.status, QStringLiteral("open"));

    // A copy signed by someone who is no certified owner or admin is passed over and not counted.
    const QString everyone = groupVaultOf(teamId);
    KeySet stranger = KeySet::generate();
    // The copy is sealed to the right recovery key, so only its signer sets it apart from a good
    // one.
    server().vaults.find(everyone)->recoveryCopy = QString::fromStdString(
        wrapVaultKeyForRecovery(state._vaultKeys.at(everyone), *state.trusts.at(teamId).roster().recoveryKey,
                                teamId.toStdString(), stranger.sign));
    stranger.wipeKeys();
    // Kept as text to compare after the completion: a new grant for this vault would replace it.
    const QString everyoneGrant = *server().vaults.find(everyone)->grants.find(demoUserId);

    // Codes with blanks and line breaks around them are read; without a target the user gets the keys.
    server().vaults.find(ops.vaultId)->grants.take(demoUserId);
    const std::int64_t granted = runTask(recovery(state).completeRecovery(
        session, {QStringLiteral("\n  ") + beaCode + QStringLiteral(" \r\n"), calCode}));
    // Every group counts one except the one whose copy the stranger signed, hence the minus one.
    EXPECT_EQ(granted, static_cast<std::int64_t>(serverOrg(teamId).groups.size()) - 1);
    EXPECT_EQ(*server().vaults.find(everyone)->grants.find(demoUserId), everyoneGrant);
    SymmetricKey mineKey = grantedOpsKey(demoUserId, state.keyringData->account->box);
    EXPECT_EQ(openRouter(mineKey), std::make_pair(std::string("Router"), std::string("secret")));
    mineKey.wipeKey();
}

TEST_F(OrgRecoverySessionsTest, AFailedHandOverWipesTheRebuiltKeyAndTheOpenedVaultKeys) {
    AppState& state = openOwner();
    const QString teamId = recoveryTeam(state, 2);
    const RecoverySession session = approvedSession(state, teamId, std::nullopt, {bea});
    // Set only now, so the failure strikes after the key is rebuilt and the vault keys are opened,
    // which is when there is something to wipe.
    recoveryApi->refuseRecoveredKeys = true;

    try {
        runTask(recovery(state).completeRecovery(session, {shareCodeOf(state, *bea, teamId)}));
        ADD_FAILURE() << "the refusal was lost";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QStringLiteral("The server is busy."));
    }
    const RecoveryWorkKeys& work = recovery(state)._lastRecoveryWork();
    ASSERT_TRUE(work.recoveryKey);
    EXPECT_TRUE(work.recoveryKey->isWiped());
    ASSERT_FALSE(work.vaultKeys.empty());
    EXPECT_TRUE(std::all_of(work.vaultKeys.begin(), work.vaultKeys.end(),
                            [](const SymmetricKey& key) { return key.isWiped(); }));
    // Nothing was closed and the recovery key stays.
    EXPECT_EQ(server().recoverySessions.find(session.id)->session.status, QStringLiteral("open"));
    // The first split has version 1; a replaced recovery key would show 2.
    EXPECT_EQ(server().recovery.find(teamId)->keyVersion, 1);
}

TEST_F(OrgRecoverySessionsTest, AHolderCertifiedAsAMemberClosesTheSessionWithoutANewSplit) {
    AppState& state = openOwner();
    const QString teamId = recoveryTeam(state, 2);
    // The next member list certifies the user as a plain member.
    const OrganizationTrust before = state.trusts.at(teamId);
    const MemberCertificate own = before.member(demoUserId.toStdString());
    // The certificate is captured by value because the function is moved into the task and called
    // from there. It keeps the user's keys and id and changes only the role and the serial.
    KeyMaintenanceTasks::Reissue reissue = [own](const OrgIdentity& identity, std::int64_t serial) {
        const std::string token = issueMemberCertificate(identity, AccountPublicKeys{own.encryption, own.signing},
                                                         org_role::member, serial, own.userId);
        return std::map<QString, QString>{{demoUserId, QString::fromStdString(token)}};
    };
    runTask(state.part<KeyMaintenanceTasks>()._publishNextRoster(listed(state, teamId), before, std::move(reissue)));
    // The rest proves something only if the new role has reached the state, so the test stops here
    // otherwise.
    ASSERT_EQ(state.trusts.at(teamId).role(), "member");
    const RecoverySession session = approvedSession(state, teamId, std::nullopt, {cal});

    const std::int64_t granted = runTask(recovery(state).completeRecovery(session, {shareCodeOf(state, *cal, teamId)}));

    EXPECT_EQ(granted, static_cast<std::int64_t>(serverOrg(teamId).groups.size()));
    EXPECT_EQ(server().recoverySessions.find(session.id)->session.status, QStringLiteral("closed"));
    // Unlike the owner's completion, which leaves version 2, a plain member closes the session and
    // the old split stays in force.
    EXPECT_EQ(server().recovery.find(teamId)->keyVersion, 1);
}

TEST(OrgRecoveryShareCodes, OnlyCodesOfExactly35BytesAreRead) {
    // 35 bytes as a valid code has them: threshold 2, count 3 and 33 share bytes of value 7.
    Bytes body(35, 7);
    body[0] = 2;
    body[1] = 3;
    const auto code = [](const Bytes& bytes) {
        return QString::fromLatin1(kShareCodePrefix) + QString::fromStdString(toBase64Url(bytes));
    };
    const OpenedShare read =
        OrganizationRecovery::_importShare(QStringLiteral(" \t") + code(body) + QStringLiteral("\n"));
    EXPECT_EQ(read.threshold, 2);
    EXPECT_EQ(read.count, 3);
    EXPECT_EQ(read.share, Bytes(33, 7));

    // Each case departs from a readable code in one respect. The added equals sign would be
    // correct padding, since 47 characters and one more make 48, yet only the unpadded form is
    // read. mid(15) cuts off the real prefix before another is put in front.
    const std::vector<std::pair<const char*, QString>> refused{
        {"34 bytes", code(Bytes(34, 7))},
        {"36 bytes", code(Bytes(36, 7))},
        {"another prefix", QStringLiteral("zelvon-share-2.") + code(body).mid(15)},
        {"not base64url", code(body) + QStringLiteral("=")},
        {"no prefix", QString::fromStdString(toBase64Url(body))},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        try {
            OrganizationRecovery::_importShare(text);
            ADD_FAILURE() << "read";
        } catch (const ApiException& refusal) {
            EXPECT_EQ(refusal.message(), QString::fromUtf8(kInvalidShareCodeSentence));
        }
    }
}

} // namespace
} // namespace zelvon
