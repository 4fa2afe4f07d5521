// The demo's sample data: entering the demo as a new user does (sign in, set the device up with a PIN, pass the
// recovery code) fills the fresh demo server once, through the state's own operations, so every screen has a
// team's vault to show and every sample secret opens.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "core/app_state/access_requests.h"
#include "core/app_state/demo_seed.h"
#include "core/app_state/device_setup.h"
#include "core/app_state/groups.h"
#include "core/app_state/invitations.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/sign_in.h"
#include "core/app_state/unlock_lock.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/demo/mock_zelvon_api_state.h"
#include "core/items/password_tools.h"

namespace zelvon::test {
namespace {

const QString kDemoSeedPin = QStringLiteral("402917");

// A demo server that refuses to create one named group, to stop the seed half-way.
class DemoSeedRefusingApi : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;

    QCoro::Task<Organization> createGroup(QString organizationId, QString name) override {
        if (name == refusedGroup)
            throw ApiException(QStringLiteral("The organization has reached its group limit."));
        auto create = MockZelvonApi::createGroup(organizationId, name);
        Organization answered = co_await create;
        co_return answered;
    }

    QString refusedGroup;
};

// A demo server that notes the order in which items are made and stored, and the key version of each store.
class DemoSeedRecordingApi : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;

    QCoro::Task<EncryptedItem> createItem(QString vaultId, VaultItemType type,
                                          std::optional<QString> totpMode) override {
        auto create = MockZelvonApi::createItem(vaultId, type, totpMode);
        EncryptedItem made = co_await create;
        created.push_back(made.id);
        co_return made;
    }

    QCoro::Task<EncryptedItem> updateItem(QString itemId, QString encryptedMetadata, QString encryptedPayload,
                                          std::int64_t itemKeyVersion, QString wrappedItemKey,
                                          ItemUpdateOptions options) override {
        auto update = MockZelvonApi::updateItem(itemId, encryptedMetadata, encryptedPayload, itemKeyVersion,
                                                wrappedItemKey, std::move(options));
        EncryptedItem stored = co_await update;
        updated.emplace_back(stored.id, itemKeyVersion);
        co_return stored;
    }

    std::vector<QString> created;
    std::vector<std::pair<QString, std::int64_t>> updated;
};

class DemoSeedTest : public AppStateFixture {
protected:
    // Runs a task while the manual clock moves on, so the demo latency passes.
    template <typename T> T drive(QCoro::Task<T>&& task) {
        auto outcome = startTask(std::move(task));
        EXPECT_TRUE(processEventsUntil(
            [&] {
                if (!outcome->done)
                    clock.advance(std::chrono::milliseconds(250));
                return outcome->done;
            },
            std::chrono::seconds(120)));
        return outcome->get();
    }

    // From the demo button to the open vault. With a server given, the demo signs in to it instead of a new one.
    AppState& enterDemo(std::shared_ptr<MockZelvonApi> server = nullptr) {
        AppState& state = makeState();
        runTask(state.boot());
        if (server) {
            drive(state.part<SignIn>()._signIn(server, QStringLiteral("demo"), demoUserEmail, QString(), std::nullopt,
                                               std::nullopt));
            state.presetMasterPassword = kDemoMasterPassword;
        } else {
            drive(state.part<SignIn>().startDemo());
        }
        drive(state.part<DeviceSetup>().setupDevice(false, kDemoSeedPin, LocalSecretKind::pin));
        EXPECT_EQ(state.stage, AppStage::recoveryCode);
        return state;
    }

    AppState& enterDemoVault() {
        AppState& state = enterDemo();
        drive(state.part<DeviceSetup>().acknowledgeRecoveryCode());
        EXPECT_EQ(state.stage, AppStage::ready);
        return state;
    }

    static const Organization& sampleOrg(const AppState& state) {
        for (const Organization& organization : state.organizations) {
            if (organization.name == demo_sample::organizationName)
                return organization;
        }
        throw std::logic_error("no sample organization");
    }

    // The vault's owner: "personal", a group name of the sample organization, or "foreign".
    static QString vaultLabel(const AppState& state, const QString& vaultId) {
        if (state.keyringData && state.keyringData->personalVaultId == vaultId)
            return QStringLiteral("personal");
        for (const Group& group : sampleOrg(state).groups) {
            if (group.vaultId == vaultId)
                return group.name;
        }
        return QStringLiteral("foreign");
    }

    static const VaultItem& itemNamed(const AppState& state, const QString& name) {
        for (const VaultItem& item : state.items) {
            if (item.name == name)
                return item;
        }
        throw std::logic_error("no such item");
    }
};

TEST_F(DemoSeedTest, EnteringTheDemoLeavesTheSampleTeamBehind) {
    AppState& state = enterDemoVault();
    EXPECT_FALSE(state._seedingDemo);
    EXPECT_FALSE(state.syncError) << qPrintable(state.syncError.value_or(QString()));

    // Two organizations: the sample one owned by the user, and another person's, accepted and pinned.
    ASSERT_EQ(state.organizations.size(), 2u);
    const Organization& org = sampleOrg(state);
    EXPECT_EQ(org.role, OrgRole::owner);
    const Organization& foreign = state.organizations[0].id == org.id ? state.organizations[1] : state.organizations[0];
    EXPECT_EQ(foreign.role, OrgRole::member);
    EXPECT_TRUE(state.trusts.contains(foreign.id)) << "the foreign organization is trusted";
    EXPECT_TRUE(state.keyringData->orgPins.contains(foreign.id));

    std::map<QString, std::pair<QString, OrgRole>> people;
    for (const Member& member : org.members)
        people[member.name] = {member.id, member.role};
    const std::map<QString, OrgRole> expectedRoles = {
        {demoUserName, OrgRole::owner},
        {demo_sample::firstColleague, OrgRole::admin},
        {demo_sample::secondColleague, OrgRole::member},
        {demo_sample::thirdColleague, OrgRole::member},
        {demo_sample::fourthColleague, OrgRole::admin},
    };
    ASSERT_EQ(people.size(), expectedRoles.size());
    for (const auto& [name, role] : expectedRoles) {
        ASSERT_TRUE(people.contains(name)) << qPrintable(name);
        EXPECT_EQ(people[name].second, role) << qPrintable(name);
    }
    const QString me = people[demoUserName].first;
    const QString first = people[demo_sample::firstColleague].first;
    const QString second = people[demo_sample::secondColleague].first;
    const QString third = people[demo_sample::thirdColleague].first;
    const QString fourth = people[demo_sample::fourthColleague].first;

    // Only the second colleague waits for admission; every admitted member holds the keys of their groups.
    const auto admissions = state.part<Invitations>().pendingAdmissions();
    ASSERT_EQ(admissions.size(), 1u);
    EXPECT_EQ(admissions[0].member.id, second);
    EXPECT_TRUE(state.part<Groups>().pendingGrants().empty());

    const std::map<QString, std::set<QString>> expectedGroups = {
        {QStringLiteral("Everyone"), {me, first, second, third, fourth}},
        {demo_sample::infrastructureGroup, {me, first}},
        {demo_sample::supportGroup, {me, third}},
    };
    ASSERT_EQ(org.groups.size(), expectedGroups.size());
    for (const Group& group : org.groups) {
        ASSERT_TRUE(expectedGroups.contains(group.name)) << qPrintable(group.name);
        EXPECT_EQ(std::set<QString>(group.memberIds.begin(), group.memberIds.end()), expectedGroups.at(group.name))
            << qPrintable(group.name);
        EXPECT_EQ(group.everyone, group.name == QStringLiteral("Everyone"));
        if (group.everyone) {
            EXPECT_TRUE(group.approvalRules.ssh) << "SSH keys in the everyone group need approval";
            EXPECT_GE(group.minApprovals, 2);
        }
    }

    // The sample items, each in its vault; the foreign organization adds two of its own.
    struct ExpectedItem {
        const char* name;
        VaultItemType type;
        QString vault;
    };
    const ExpectedItem expectedItems[] = {
        {"Router recovery", VaultItemType::note, QStringLiteral("personal")},
        {"Personal email", VaultItemType::login, QStringLiteral("personal")},
        {"Old forum account", VaultItemType::login, QStringLiteral("personal")},
        {"Photo sharing", VaultItemType::login, QStringLiteral("personal")},
        {"Deploy key (ed25519)", VaultItemType::sshKey, demo_sample::infrastructureGroup},
        {"Status page", VaultItemType::login, QStringLiteral("Everyone")},
        {"Cloud console", VaultItemType::login, demo_sample::infrastructureGroup},
        {"Payments API", VaultItemType::apiKey, demo_sample::infrastructureGroup},
        {"Payroll admin", VaultItemType::login, QStringLiteral("Everyone")},
        {"Bastion key (ed25519)", VaultItemType::sshKey, QStringLiteral("Everyone")},
    };
    std::vector<QString> ownNames;
    int foreignItems = 0;
    for (const VaultItem& item : state.items) {
        if (vaultLabel(state, item.vaultId) == QStringLiteral("foreign"))
            ++foreignItems;
        else
            ownNames.push_back(item.name);
    }
    EXPECT_EQ(foreignItems, 2);
    EXPECT_EQ(ownNames.size(), std::size(expectedItems));
    for (const ExpectedItem& expected : expectedItems) {
        const VaultItem& item = itemNamed(state, QString::fromLatin1(expected.name));
        EXPECT_EQ(item.type, expected.type) << expected.name;
        EXPECT_EQ(vaultLabel(state, item.vaultId), expected.vault) << expected.name;
    }
    EXPECT_TRUE(itemNamed(state, QStringLiteral("Payroll admin")).onRequest);
    EXPECT_TRUE(itemNamed(state, QStringLiteral("Bastion key (ed25519)")).approvalByRule);
    EXPECT_FALSE(itemNamed(state, QStringLiteral("Status page")).onRequest);

    // Two servers sign in with the deploy key.
    const VaultItem& deployKey = itemNamed(state, QStringLiteral("Deploy key (ed25519)"));
    ASSERT_EQ(deployKey.connections.size(), 2u);
    EXPECT_EQ(deployKey.connections[0].name, QStringLiteral("web-01"));
    EXPECT_EQ(deployKey.connections[0].port, 22);
    EXPECT_EQ(deployKey.connections[0].username, QStringLiteral("deploy"));
    EXPECT_EQ(deployKey.connections[1].name, QStringLiteral("db-primary"));
    EXPECT_EQ(deployKey.connections[1].port, 2222);
    EXPECT_EQ(deployKey.connections[1].username, QStringLiteral("postgres"));
    EXPECT_EQ(deployKey.connections[1].notes.count(QLatin1Char('\n')), 2);
    EXPECT_NE(deployKey.connections[0].id, deployKey.connections[1].id);
    for (const Server& server : deployKey.connections) {
        EXPECT_FALSE(server.id.isEmpty());
        EXPECT_EQ(server.keyItemId, deployKey.id);
        EXPECT_TRUE(server.editable);
        EXPECT_FALSE(server.useCertificate);
    }

    // The third colleague's two requests: the payroll login untouched, the bastion key with the user's approval
    // and still pending under the rule of two.
    std::map<QString, AccessRequest> requests;
    for (const AccessRequest& request : state.requests) {
        if (request.requesterId == third)
            requests[request.itemId] = request;
    }
    ASSERT_EQ(requests.size(), 2u);
    const AccessRequest& payroll = requests[itemNamed(state, QStringLiteral("Payroll admin")).id];
    EXPECT_EQ(payroll.reason, demo_sample::payrollReason);
    EXPECT_EQ(payroll.status, AccessRequestStatus::pending);
    EXPECT_EQ(payroll.approvals, 0);
    const AccessRequest& bastion = requests[itemNamed(state, QStringLiteral("Bastion key (ed25519)")).id];
    EXPECT_EQ(bastion.reason, demo_sample::bastionReason);
    EXPECT_EQ(bastion.status, AccessRequestStatus::pending);
    EXPECT_EQ(bastion.approvals, 1);
    EXPECT_EQ(bastion.approvalsRequired, 2);
    EXPECT_TRUE(bastion.approvedByUser(me));
    EXPECT_FALSE(state.part<ItemSave>().released(itemNamed(state, QStringLiteral("Bastion key (ed25519)")).id))
        << "the approval's lease was dropped";

    // The account's further devices.
    std::map<QString, const Device*> devices;
    for (const Device& device : state.devices)
        devices[device.name] = &device;
    ASSERT_TRUE(devices.contains(QStringLiteral("Studio Mac")) && devices.contains(QStringLiteral("Pixel 9")));
    EXPECT_EQ(devices[QStringLiteral("Studio Mac")]->platform, QStringLiteral("macos"));
    EXPECT_EQ(devices[QStringLiteral("Studio Mac")]->status, DeviceStatus::approved);
    EXPECT_EQ(devices[QStringLiteral("Pixel 9")]->platform, QStringLiteral("android"));
    EXPECT_EQ(devices[QStringLiteral("Pixel 9")]->status, DeviceStatus::pending);
}

// The group vaults the account looks after (grants, rotations, recipients) are those of the organization it owns,
// group by group; the other person's organization, whose vault the user holds as a plain member, has none.
TEST_F(DemoSeedTest, OnlyTheOwnedOrganizationsGroupVaultsAreManaged) {
    AppState& state = enterDemoVault();
    const Organization& org = sampleOrg(state);
    const Organization& foreign = state.organizations[0].id == org.id ? state.organizations[1] : state.organizations[0];
    ASSERT_TRUE(std::any_of(foreign.groups.begin(), foreign.groups.end(), [&](const Group& group) {
        return state.part<ItemQueries>()._groupVault(foreign, group) && state._vaultKeys.contains(group.vaultId);
    })) << "the foreign organization's group vault is open here";

    std::vector<QString> expected;
    for (const Group& group : org.groups)
        expected.push_back(group.vaultId);
    std::vector<QString> managed;
    for (const ItemQueries::ManagedGroupVault& entry : state.part<ItemQueries>()._managedGroupVaults()) {
        EXPECT_EQ(entry.organization, &org);
        EXPECT_EQ(entry.group->vaultId, entry.vaultId);
        EXPECT_EQ(entry.trust, &state.trusts.at(org.id));
        managed.push_back(entry.vaultId);
    }
    EXPECT_EQ(managed, expected);
}

// While the sample data goes in, the steps that run side by side must not let a listing taken before a write
// undo it: after every change the state announces, no item counts as rolled back, no listed item comes back
// older or goes away, and no group of the sample organization loses a member or goes away.
TEST_F(DemoSeedTest, NoChangeDuringTheSeedGoesBackToAnOlderState) {
    AppState& state = enterDemo();
    std::map<QString, std::pair<std::int64_t, std::int64_t>> newestItems;
    std::map<QString, std::set<QString>> groupMembers;
    std::vector<std::string> faults;
    auto note = [&](const std::string& fault) {
        if (faults.size() < 5)
            faults.push_back(fault);
    };
    QObject::connect(&state, &AppState::changed, [&] {
        if (state.rolledBackItems != 0)
            note("rolled-back items counted: " + std::to_string(state.rolledBackItems));
        std::set<QString> listed;
        for (const VaultItem& item : state.items) {
            listed.insert(item.id);
            const std::int64_t updated =
                item.updatedAt
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(item.updatedAt->time_since_epoch()).count()
                    : 0;
            const std::pair<std::int64_t, std::int64_t> version{item.itemKeyVersion, updated};
            auto [newest, first] = newestItems.try_emplace(item.id, version);
            if (!first && version < newest->second)
                note("an older copy of " + item.name.toStdString() + " replaced a newer one");
            else
                newest->second = version;
        }
        for (const auto& [id, version] : newestItems) {
            if (!listed.contains(id))
                note("a listed item went away: " + id.toStdString());
        }
        for (const Organization& organization : state.organizations) {
            if (organization.name != demo_sample::organizationName)
                continue;
            std::set<QString> groups;
            for (const Group& group : organization.groups) {
                groups.insert(group.id);
                const std::set<QString> members(group.memberIds.begin(), group.memberIds.end());
                auto [known, first] = groupMembers.try_emplace(group.id, members);
                if (!first &&
                    !std::includes(members.begin(), members.end(), known->second.begin(), known->second.end()))
                    note("the group " + group.name.toStdString() + " lost a member");
                known->second = members;
            }
            for (const auto& [id, members] : groupMembers) {
                if (!groups.contains(id))
                    note("a listed group went away: " + id.toStdString());
            }
        }
    });
    drive(state.part<DeviceSetup>().acknowledgeRecoveryCode());
    ASSERT_EQ(state.stage, AppStage::ready);
    EXPECT_EQ(newestItems.size(), state.items.size());
    for (const std::string& fault : faults)
        ADD_FAILURE() << fault;
}

TEST_F(DemoSeedTest, EverySampleSecretOpensAndTheHealthFindingsAreThere) {
    AppState& state = enterDemoVault();
    ItemSave& items = state.part<ItemSave>();

    // Items that open at once, with the secrets they were saved with.
    const std::pair<const char*, const char*> secrets[] = {
        {"Personal email", "smpl-Birch-Hollowed-27"}, {"Photo sharing", "smpl-Birch-Hollowed-27"},
        {"Status page", "smpl-Birch-Hollowed-27"},    {"Cloud console", "smpl-Orange-Valley-58"},
        {"Payments API", "zq_trial_fake_value_00"},
    };
    for (const auto& [name, password] : secrets) {
        const VaultItem opened = drive(items.reveal(itemNamed(state, QString::fromLatin1(name)).id));
        EXPECT_EQ(opened.password, QString::fromLatin1(password)) << name;
    }
    const VaultItem note = drive(items.reveal(itemNamed(state, QStringLiteral("Router recovery")).id));
    EXPECT_EQ(std::count(note.notes.view().begin(), note.notes.view().end(), '\n'), 1);
    const VaultItem api = drive(items.reveal(itemNamed(state, QStringLiteral("Payments API")).id));
    ASSERT_EQ(api.fields.size(), 2u);
    EXPECT_EQ(api.fields[0].label, QStringLiteral("Account"));
    EXPECT_FALSE(api.fields[0].secret);
    EXPECT_EQ(api.fields[1].label, QStringLiteral("Webhook secret"));
    EXPECT_TRUE(api.fields[1].secret);
    EXPECT_FALSE(api.fields[1].value.empty());
    const VaultItem deploy = drive(items.reveal(itemNamed(state, QStringLiteral("Deploy key (ed25519)")).id));
    EXPECT_TRUE(deploy.publicKey.startsWith(QStringLiteral("ssh-ed25519 ")));
    EXPECT_TRUE(deploy.privateKey.view().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));

    // Health: one password shared by three logins, and one very common password.
    std::map<QString, int> uses;
    std::vector<QString> weak;
    for (const VaultItem& listed : state.items) {
        if (listed.type != VaultItemType::login || listed.onRequest || !listed.canView ||
            vaultLabel(state, listed.vaultId) == QStringLiteral("foreign"))
            continue;
        const VaultItem opened = drive(items.reveal(listed.id));
        ++uses[opened.password.toQString()];
        if (isWeakPassword(opened.password))
            weak.push_back(opened.name);
    }
    EXPECT_EQ(uses[demo_sample::sharedPassword], 3);
    EXPECT_EQ(weak, std::vector<QString>{QStringLiteral("Old forum account")});

    // The items under approval open for the user, who approves them: their keys were sealed to the approvers.
    const VaultItem payroll = drive(items.reveal(itemNamed(state, QStringLiteral("Payroll admin")).id));
    EXPECT_EQ(payroll.password, QStringLiteral("smpl-Copper-Meadow-39"));
    const VaultItem bastion = drive(items.reveal(itemNamed(state, QStringLiteral("Bastion key (ed25519)")).id));
    EXPECT_TRUE(bastion.privateKey.view().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_NE(bastion.publicKey, deploy.publicKey);
}

TEST_F(DemoSeedTest, TheSeedRunsOncePerDemoServer) {
    AppState& state = enterDemoVault();
    const std::size_t itemCount = state.items.size();
    state.part<UnlockLock>().lockNow();
    drive(state.part<UnlockLock>().unlockWithPassword(kDemoSeedPin));
    EXPECT_EQ(state.stage, AppStage::ready);
    EXPECT_EQ(state.organizations.size(), 2u);
    EXPECT_EQ(state.items.size(), itemCount);
}

TEST_F(DemoSeedTest, TheServerMakesAndStoresTheSampleItemsInTheirFixedOrder) {
    auto server = std::make_shared<DemoSeedRecordingApi>(clock);
    AppState& state = enterDemo(server);
    drive(state.part<DeviceSetup>().acknowledgeRecoveryCode());
    ASSERT_EQ(state.stage, AppStage::ready);

    auto nameOf = [&](const QString& id) {
        const VaultItem* item = state.part<ItemQueries>().itemById(id);
        return item ? item->name : QStringLiteral("?");
    };
    std::vector<QString> made;
    for (const QString& id : server->created)
        made.push_back(nameOf(id));
    const std::vector<QString> order = {
        QStringLiteral("Router recovery"),      QStringLiteral("Personal email"),
        QStringLiteral("Old forum account"),    QStringLiteral("Photo sharing"),
        QStringLiteral("Deploy key (ed25519)"), QStringLiteral("Status page"),
        QStringLiteral("Cloud console"),        QStringLiteral("Payments API"),
        QStringLiteral("Payroll admin"),        QStringLiteral("Bastion key (ed25519)"),
    };
    EXPECT_EQ(made, order);

    // Each item is stored once under its first key; the deploy key twice more, once for each of its servers.
    std::vector<std::pair<QString, std::int64_t>> stored;
    for (const auto& [id, keyVersion] : server->updated)
        stored.emplace_back(nameOf(id), keyVersion);
    std::vector<std::pair<QString, std::int64_t>> expected;
    for (const QString& name : order)
        expected.emplace_back(name, 1);
    expected.emplace_back(QStringLiteral("Deploy key (ed25519)"), 2);
    expected.emplace_back(QStringLiteral("Deploy key (ed25519)"), 3);
    EXPECT_EQ(stored, expected);
}

TEST_F(DemoSeedTest, AFailedStepEndsTheSeedKeepsWhatWasMadeAndIsNotRetried) {
    auto server = std::make_shared<DemoSeedRefusingApi>(clock);
    server->refusedGroup = demo_sample::supportGroup;
    AppState& state = enterDemo(server);
    try {
        drive(state.part<DeviceSetup>().acknowledgeRecoveryCode());
        ADD_FAILURE() << "the refused step did not reach the caller";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("The organization has reached its group limit."));
    }
    EXPECT_FALSE(state._seedingDemo);

    // The groups made before the refusal stay; no item was saved after it.
    auto groupNames = [&] {
        std::set<QString> names;
        for (const Organization& organization : server->core().organizations()) {
            for (const Group& group : organization.groups)
                names.insert(group.name);
        }
        return names;
    };
    EXPECT_EQ(groupNames(), (std::set<QString>{QStringLiteral("Everyone"), demo_sample::infrastructureGroup}));

    // Opening the vault again does not seed this server again.
    server->refusedGroup.clear();
    state.part<UnlockLock>().lockNow();
    drive(state.part<UnlockLock>().unlockWithPassword(kDemoSeedPin));
    EXPECT_EQ(state.stage, AppStage::ready);
    EXPECT_EQ(groupNames(), (std::set<QString>{QStringLiteral("Everyone"), demo_sample::infrastructureGroup}));
    EXPECT_TRUE(state.items.empty());
}

} // namespace
} // namespace zelvon::test
