// Groups and their vault keys on the demo server: a new group's vault gets its first key, members added receive
// it, a removal rotates it and re-wraps every item, later members are granted the key, and rotations left
// undone are finished or resumed by the maintenance pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/app_state/group_vault_keys.h"
#include "core/app_state/item_lease.h"
#include "core/app_state/item_save.h"
#include "core/app_state/key_maintenance.h"
#include "crypto/encoding.h"
#include "groups_fixture.h"

namespace zelvon {
namespace {

using test::GroupsColleague;
using test::runTask;

class GroupsKeysTest : public test::GroupsFixture {
protected:
    // An organization made through the state with one admitted colleague and a group "Ops" holding only the
    // user; answers the organization id and sets ops and opsVault.
    QString teamWithGroup(AppState& state) {
        const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));
        refresh(state);
        bea = admitColleagues(state, team.id, {QStringLiteral("Bea")}).front();
        ops = runTask(groups(state).createGroup(team.id, QStringLiteral("Ops")));
        opsVault = ops.vaultId;
        return team.id;
    }

    // The colleague's own device opening the grant the server holds for the colleague.
    SymmetricKey openedBy(const GroupsColleague& colleague, const QString& vaultId) {
        const MockVault& vault = *server().vaults.find(vaultId);
        const QString* grant = vault.grants.find(colleague.id);
        if (grant == nullptr)
            throw std::logic_error("no grant for the colleague");
        return unwrapVaultKey(grant->toStdString(), colleague.keys.box, colleague.id.toStdString(),
                              vaultId.toStdString(), PublicKey(account.sign), static_cast<int>(vault.keyVersion));
    }

    static bool sameKey(const SymmetricKey& a, const SymmetricKey& b) {
        return a.version() == b.version() &&
               std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
    }

    // Stores an item that opens on request: no wrapped item key, its metadata sealed with the vault key.
    QString putOnRequestItem(const QString& vaultId, const SymmetricKey& vaultKey) {
        const QString id = putItem(vaultId, vaultKey, QStringLiteral("Alarm"));
        MockItem& item = *server().items.find(id);
        item.wrappedItemKey.clear();
        item.onRequest = true;
        return id;
    }

    Json metadataUnder(const QString& itemId, const SymmetricKey& key) {
        return decryptItemMetadata(server().items.find(itemId)->encryptedMetadata.toStdString(), key,
                                   itemId.toStdString());
    }

    GroupsColleague* bea = nullptr;
    Group ops;
    QString opsVault;
};

TEST_F(GroupsKeysTest, ANewGroupVaultIsKeyedAndAnAddedMemberReceivesTheKey) {
    AppState& state = openOwner();
    const QString teamId = teamWithGroup(state);

    ASSERT_TRUE(state._vaultKeys.contains(opsVault));
    const SymmetricKey held = state._vaultKeys.at(opsVault);
    EXPECT_EQ(held.version(), 1);
    EXPECT_EQ(state.keyringData->vaultRecipients.at(opsVault), std::vector<QString>{demoUserId});
    EXPECT_EQ(state.keyringData->vaultOrgs.at(opsVault), teamId);
    EXPECT_EQ(state.keyringData->vaultVersions.at(opsVault), 1);
    // The server holds the user's own grant and the organization's first group got its key the same way.
    EXPECT_TRUE(server().vaults.find(opsVault)->grants.contains(demoUserId));
    EXPECT_TRUE(state._vaultKeys.contains(groupVaultOf(teamId)));

    runTask(groups(state).setGroupMembers(teamId, ops.id, {demoUserId, bea->id}));

    SymmetricKey received = openedBy(*bea, opsVault);
    EXPECT_TRUE(sameKey(received, held));
    received.wipeKey();
    // Only additions: no rotation, and the recipients are recorded sorted.
    EXPECT_EQ(server().vaults.find(opsVault)->keyVersion, 1);
    std::vector<QString> expected{demoUserId, bea->id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(state.keyringData->vaultRecipients.at(opsVault), expected);
    const std::vector<PendingGrant> pending = groups(state).pendingGrants();
    EXPECT_TRUE(std::none_of(pending.begin(), pending.end(),
                             [&](const PendingGrant& grant) { return grant.group.id == ops.id; }));
}

TEST_F(GroupsKeysTest, CreatingAGroupWithoutANewOneAnswersTheLastGroupAndMakesNoKey) {
    AppState& state = openOwner();
    const QString teamId = teamWithGroup(state);
    const std::size_t heldBefore = state._vaultKeys.size();
    demo->createsNothing = true;

    const Group answered = runTask(groups(state).createGroup(teamId, QStringLiteral("Second")));

    EXPECT_EQ(answered.id, ops.id);
    EXPECT_EQ(state._vaultKeys.size(), heldBefore);
}

TEST_F(GroupsKeysTest, NewGroupsAreKeyedOnlyWhereNoKeyExistsAndTheVaultStaysInItsOrganization) {
    AppState& state = openOwner();
    const QString teamId = teamWithGroup(state);
    struct Case {
        const char* what;
        std::function<void(const QString& vaultId)> prepare;
        bool keyed;
    };
    SymmetricKey granted = SymmetricKey::generate("placeholder", 1);
    const std::vector<Case> cases = {
        {"a fresh group vault", [](const QString&) {}, true},
        {"a vault the server already lists with the user's key",
         [&](const QString& vaultId) {
             granted = SymmetricKey::generate(vaultId.toStdString(), 1);
             grantVaultKey(vaultId, granted);
         },
         false},
        {"a vault the keyring records under another organization",
         [&](const QString& vaultId) { state.keyringData->vaultOrgs[vaultId] = QStringLiteral("o-elsewhere"); }, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        const Organization answered = core().createGroup(teamId, QStringLiteral("Later"));
        const Group group = answered.groups.back();
        entry.prepare(group.vaultId);
        runTask(state.part<GroupVaultKeys>()._keyNewGroups(answered, {group.id}));
        EXPECT_EQ(state._vaultKeys.contains(group.vaultId), entry.keyed);
        EXPECT_EQ(state.keyringData->vaultRecipients.contains(group.vaultId), entry.keyed);
    }
    granted.wipeKey();
}

TEST_F(GroupsKeysTest, RefusalsNameTheProblem) {
    AppState& state = openOwner();
    const QString teamId = teamWithGroup(state);
    GroupsColleague& cid =
        inviteAndAccept(state, teamId, QStringLiteral("Cid"), QStringLiteral("cid@example.com"), false);
    refresh(state);
    const Member cidMember = listedMember(state, teamId, cid.id);
    const Member beaMember = listedMember(state, teamId, bea->id);

    struct Case {
        const char* what;
        std::function<void(AppState&)> run;
        QString sentence;
    };
    const std::vector<Case> cases = {
        {"a group of an organization without trust",
         [&](AppState& s) {
             s.trusts.erase(teamId);
             runTask(groups(s).createGroup(teamId, QStringLiteral("X")));
         },
         QStringLiteral("This organization is not verified.")},
        {"adding someone who is not admitted",
         [&](AppState& s) {
             runTask(groups(s).setGroupMembers(teamId, ops.id, {demoUserId, cid.id}));
         },
         QStringLiteral("Cid has to be admitted to the organization first.")},
        {"granting to someone who is not certified",
         [&](AppState& s) { runTask(groups(s).grantAccess(listed(s, teamId), ops, cidMember)); },
         QStringLiteral("Cid is not a certified member yet.")},
        {"a group whose key this device does not hold",
         [&](AppState& s) {
             s._vaultKeys.erase(opsVault);
             runTask(groups(s).grantAccess(listed(s, teamId), ops, beaMember));
         },
         QStringLiteral("You do not have this group's key.")},
    };
    for (const Case& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        try {
            refusal.run(state);
            ADD_FAILURE() << "no refusal";
        } catch (const ApiException& failure) {
            EXPECT_EQ(failure.message(), refusal.sentence);
        }
        refresh(state);
    }
    // Nothing reached the server: the group vault is still granted to the user alone.
    EXPECT_EQ(server().vaults.find(opsVault)->grants.size(), 1u);
}

TEST_F(GroupsKeysTest, ARemovalRotatesTheKeyAndEveryItemOpensUnderTheNewOne) {
    AppState& state = openOwner();
    const QString teamId = teamWithGroup(state);
    runTask(groups(state).setGroupMembers(teamId, ops.id, {demoUserId, bea->id}));
    const SymmetricKey oldKey = state._vaultKeys.at(opsVault);
    SymmetricKey oldCopy(oldKey.id(), oldKey.version(), Bytes(oldKey.bytes().begin(), oldKey.bytes().end()));

    const QString login = putItem(opsVault, oldKey, QStringLiteral("Router"));
    MockItem& withTarget = *server().items.find(login);
    withTarget.targets = {ItemTarget{QStringLiteral("target-0001"),
                                     QString::fromStdString(encryptItemTarget(Json{{"value", "router.example"}}, oldKey,
                                                                              login.toStdString(), "target-0001"))}};
    const QString onRequest = putOnRequestItem(opsVault, oldKey);
    SymmetricKey stranger = SymmetricKey::generate(opsVault.toStdString(), 1);
    const QString unreadable = putItem(opsVault, stranger, QStringLiteral("Foreign"));
    stranger.wipeKey();
    const QString unreadableBefore = server().items.find(unreadable)->encryptedMetadata;
    const QString personal = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Mail"));
    refresh(state);
    runTask(state.part<ItemSave>().reveal(login));
    runTask(state.part<ItemSave>().reveal(personal));
    const std::shared_ptr<ItemLease> opened = state._leases.at(login);

    runTask(groups(state).setGroupMembers(teamId, ops.id, {demoUserId}));

    const SymmetricKey newKey = state._vaultKeys.at(opsVault);
    EXPECT_EQ(newKey.version(), 2);
    EXPECT_TRUE(oldKey.isWiped());
    EXPECT_EQ(server().vaults.find(opsVault)->keyVersion, 2);
    EXPECT_FALSE(server().vaults.find(opsVault)->grants.contains(bea->id));
    EXPECT_TRUE(state.keyringData->oldVaultKeys.empty());
    EXPECT_EQ(state.keyringData->vaultVersions.at(opsVault), 2);

    // The login's item key was sealed at version 1 and its payload never changed: it opens through the new key.
    const MockItem& rewrapped = *server().items.find(login);
    EXPECT_EQ(metadataUnder(login, newKey)["name"], "Router");
    SymmetricKey itemKey = unwrapItemKey(rewrapped.wrappedItemKey.toStdString(), newKey, login.toStdString(), 1);
    EXPECT_EQ(decryptItemPayload(rewrapped.encryptedPayload.toStdString(), itemKey)["password"], "secret");
    itemKey.wipeKey();
    EXPECT_EQ(decryptItemTarget(rewrapped.targets.at(0).encryptedTarget.toStdString(), newKey, login.toStdString(),
                                "target-0001")["value"],
              "router.example");
    EXPECT_THROW(metadataUnder(login, oldCopy), CryptoError);
    // The item that opens on request keeps an empty wrapped key; its metadata moved to the new key.
    EXPECT_TRUE(server().items.find(onRequest)->wrappedItemKey.isEmpty());
    EXPECT_EQ(metadataUnder(onRequest, newKey)["name"], "Alarm");
    // What did not open with the old key stays as it was.
    EXPECT_EQ(server().items.find(unreadable)->encryptedMetadata, unreadableBefore);
    // The refresh after the rotation shows the items again.
    EXPECT_TRUE(
        std::any_of(state.items.begin(), state.items.end(), [&](const VaultItem& item) { return item.id == login; }));
    // Secrets opened under the old key are dropped; those of another vault stay open.
    EXPECT_TRUE(opened->dropped());
    EXPECT_FALSE(state._leases.contains(login));
    EXPECT_TRUE(state._leases.contains(personal));
    oldCopy.wipeKey();
}

TEST_F(GroupsKeysTest, AMemberWhoJoinedLaterIsGrantedTheKeyAndLeavesThePendingList) {
    AppState& state = openOwner();
    const QString teamId = teamWithGroup(state);
    // The server put the colleague into the group without a key (as it does for the organization's everyone
    // group): the colleague waits for a grant.
    for (Group& group : serverOrg(teamId).groups) {
        if (group.id == ops.id)
            group.memberIds.push_back(bea->id);
    }
    refresh(state);
    const std::vector<PendingGrant> pending = groups(state).pendingGrants();
    const auto waiting = std::find_if(pending.begin(), pending.end(), [&](const PendingGrant& grant) {
        return grant.group.id == ops.id && grant.member.id == bea->id;
    });
    ASSERT_NE(waiting, pending.end());

    runTask(groups(state).grantAccess(waiting->org, waiting->group, waiting->member));

    SymmetricKey received = openedBy(*bea, opsVault);
    EXPECT_TRUE(sameKey(received, state._vaultKeys.at(opsVault)));
    received.wipeKey();
    const std::vector<QString>& recorded = state.keyringData->vaultRecipients.at(opsVault);
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), bea->id), recorded.end());
    const std::vector<PendingGrant> after = groups(state).pendingGrants();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const PendingGrant& grant) {
        return grant.group.id == ops.id && grant.member.id == bea->id;
    }));
}

TEST_F(GroupsKeysTest, GrantsGivenTogetherLandForEveryoneCertifiedAndAFailureKeepsTheOthers) {
    AppState& state = openOwner();
    const QString teamId = teamWithGroup(state);
    GroupsColleague* cid = admitColleagues(state, teamId, {QStringLiteral("Cid")}).front();
    // Dan accepted but was never admitted: no certificate, so no key can be sealed for him.
    GroupsColleague& dan =
        inviteAndAccept(state, teamId, QStringLiteral("Dan"), QStringLiteral("dan@example.com"), true);
    for (Group& group : serverOrg(teamId).groups) {
        if (group.id == ops.id)
            group.memberIds.insert(group.memberIds.end(), {bea->id, dan.id, cid->id});
    }
    refresh(state);
    const Organization team = listed(state, teamId);
    const Group group = listedGroup(state, teamId, ops.id);
    std::vector<PendingGrant> grants;
    for (const QString& userId : {bea->id, dan.id, cid->id})
        grants.push_back(PendingGrant{group, listedMember(state, teamId, userId), team});

    try {
        runTask(groups(state).grantAccess(std::move(grants)));
        ADD_FAILURE() << "the grant for the member without a certificate did not fail";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Dan") + QString::fromUtf8(kNotCertifiedSuffix));
    }

    // The grants on either side of the failed one landed and are recorded.
    const std::vector<QString>& recorded = state.keyringData->vaultRecipients.at(opsVault);
    for (GroupsColleague* colleague : {bea, cid}) {
        SCOPED_TRACE(colleague->name.toStdString());
        SymmetricKey received = openedBy(*colleague, opsVault);
        EXPECT_TRUE(sameKey(received, state._vaultKeys.at(opsVault)));
        received.wipeKey();
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), colleague->id), recorded.end());
    }
    EXPECT_EQ(std::find(recorded.begin(), recorded.end(), dan.id), recorded.end());
    EXPECT_EQ(server().vaults.find(opsVault)->grants.find(dan.id), nullptr);
}

TEST_F(GroupsKeysTest, AnInterruptedRotationIsDroppedOrFinishedAtTheNextPass) {
    AppState& state = openOwner();
    teamWithGroup(state);
    const SymmetricKey first = state._vaultKeys.at(opsVault);
    const QString item = putItem(opsVault, first, QStringLiteral("Router"));
    const QString saved = QStringLiteral("1:") + QString::fromStdString(toBase64Url(first.bytes()));

    // A crash after the old key was saved but before the server heard of the rotation: the held key is still the
    // saved version, so the entry is dropped and nothing is sent.
    state.keyringData->oldVaultKeys[opsVault] = saved;
    const QString untouched = server().items.find(item)->encryptedMetadata;
    runTask(state.part<KeyMaintenance>()._finishRotations());
    EXPECT_TRUE(state.keyringData->oldVaultKeys.empty());
    EXPECT_EQ(server().items.find(item)->encryptedMetadata, untouched);

    // A lock after the server took version 2 but before the items moved: the pass re-wraps what still opens
    // with the saved key.
    SymmetricKey second = SymmetricKey::generate(opsVault.toStdString(), 2);
    core().rotateVault(opsVault, {}, 2,
                       {MemberKey{demoUserId, QString::fromStdString(wrapVaultKeyForMember(
                                                  second, account.box, account.sign, demoUserId.toStdString()))}},
                       std::nullopt);
    state.keyringData->oldVaultKeys[opsVault] = saved;
    refresh(state);
    ASSERT_EQ(state._vaultKeys.at(opsVault).version(), 2);
    runTask(state.part<KeyMaintenance>()._finishRotations());
    EXPECT_TRUE(state.keyringData->oldVaultKeys.empty());
    EXPECT_EQ(metadataUnder(item, second)["name"], "Router");
    second.wipeKey();

    // A saved key that cannot be rebuilt fails the pass and stays for a look.
    state.keyringData->oldVaultKeys[opsVault] = QStringLiteral("1:not-a-key");
    EXPECT_THROW(runTask(state.part<KeyMaintenance>()._finishRotations()), CryptoError);
    EXPECT_TRUE(state.keyringData->oldVaultKeys.contains(opsVault));
}

TEST_F(GroupsKeysTest, AnOutstandingRotationIsTriedOncePerRun) {
    AppState& state = openOwner();
    teamWithGroup(state);
    // The server wants version 3 while it stores version 1: the demo refuses a jump, so the attempt fails.
    server().rotationTargets.set(opsVault, 3);
    refresh(state);
    runTask(state.part<KeyMaintenance>()._finishRotations());
    EXPECT_EQ(state._vaultKeys.at(opsVault).version(), 1);
    EXPECT_TRUE(state.part<KeyMaintenance>()._finishedRotations.contains(opsVault + QStringLiteral(":3")));

    // Even once the server could take it, the failed version is not tried again in this run.
    server().vaults.find(opsVault)->keyVersion = 2;
    runTask(state.part<KeyMaintenance>()._finishRotations());
    EXPECT_EQ(state._vaultKeys.at(opsVault).version(), 1);

    // A new target version is tried, and the rotation goes to the server's version.
    server().vaults.find(opsVault)->keyVersion = 1;
    server().rotationTargets.set(opsVault, 2);
    refresh(state);
    runTask(state.part<KeyMaintenance>()._finishRotations());
    EXPECT_EQ(state._vaultKeys.at(opsVault).version(), 2);
    EXPECT_EQ(server().vaults.find(opsVault)->keyVersion, 2);

    // A vault that an open group-key rotation task of key maintenance covers is left to that task.
    MaintenanceTask covering;
    covering.type = QString::fromLatin1(MaintenanceTaskType::rotateGroupKey);
    covering.vaultId = opsVault;
    state.part<KeyMaintenance>().keyMaintenance().tasks[QStringLiteral("org-covering")] = {covering};
    const auto listed = std::find_if(state.vaults.begin(), state.vaults.end(),
                                     [&](const Vault& vault) { return vault.id == opsVault; });
    ASSERT_NE(listed, state.vaults.end());
    listed->keyVersion = 4;
    runTask(state.part<KeyMaintenance>()._finishRotations());
    EXPECT_EQ(state._vaultKeys.at(opsVault).version(), 2);
    EXPECT_FALSE(state.part<KeyMaintenance>()._finishedRotations.contains(opsVault + QStringLiteral(":4")));
}

} // namespace
} // namespace zelvon
