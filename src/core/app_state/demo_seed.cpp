#include "core/app_state/demo_seed.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QPointer>

#include "base/await_all.h"
#include "base/bytes.h"
#include "core/api/api_exception.h"
#include "core/app_state/access_requests.h"
#include "core/app_state/app_state.h"
#include "core/app_state/groups.h"
#include "core/app_state/invitations.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

const char* const kDemoSeedNoUserSentence = "Sign in before the demo vault can be filled.";
const char* const kDemoSeedStoppedSentence = "The demo vault was closed before its sample data was ready.";
const char* const kDemoSeedServerKeySentence = "Pick the SSH key or login this server uses.";

QString demoSeedAddress(const QString& localPart) {
    return localPart + QLatin1Char('@') + demo_sample::domain;
}

// A placeholder key pair in the OpenSSH shapes; neither half is a usable key.
VaultItem demoSeedSshKey(const QString& name, const QString& keyText, const QString& comment) {
    VaultItem item;
    item.type = VaultItemType::sshKey;
    item.name = name;
    item.publicKey = QStringLiteral("ssh-ed25519 ") + keyText + QLatin1Char(' ') + comment;
    item.privateKey = SecretText("-----BEGIN OPENSSH PRIVATE KEY-----\n"
                                 "This-is-a-placeholder-and-not-a-real-private-key\n"
                                 "-----END OPENSSH PRIVATE KEY-----\n");
    return item;
}

VaultItem demoSeedLogin(const QString& name, const QString& username, const QString& url, const QString& password) {
    VaultItem item;
    item.type = VaultItemType::login;
    item.name = name;
    item.username = username;
    item.url = url;
    item.password = SecretText(password);
    return item;
}

// The personal items, in the order they are saved.
std::vector<VaultItem> demoSeedPersonalItems(const QString& accountEmail) {
    VaultItem note;
    note.type = VaultItemType::note;
    note.name = QStringLiteral("Router recovery");
    note.notes = SecretText("Hold the reset button on the back for 30 seconds to restore the factory settings.\n"
                            "Admin page on the home network: http://192.168.1.1");
    return {
        note,
        demoSeedLogin(QStringLiteral("Personal email"), accountEmail, QStringLiteral("https://mail.example.com"),
                      demo_sample::sharedPassword),
        demoSeedLogin(QStringLiteral("Old forum account"), QStringLiteral("demo_user"),
                      QStringLiteral("https://forum.example.org"), QStringLiteral("password123")),
        demoSeedLogin(QStringLiteral("Photo sharing"), accountEmail, QStringLiteral("https://photos.example.net"),
                      demo_sample::sharedPassword),
    };
}

VaultItem demoSeedDeployKey() {
    return demoSeedSshKey(QStringLiteral("Deploy key (ed25519)"), QStringLiteral("NOT-A-REAL-KEY-deploy-placeholder"),
                          QStringLiteral("deploy@") + demo_sample::domain);
}

VaultItem demoSeedBastionKey() {
    return demoSeedSshKey(QStringLiteral("Bastion key (ed25519)"), QStringLiteral("NOT-A-REAL-KEY-bastion-placeholder"),
                          QStringLiteral("ops@") + demo_sample::domain);
}

VaultItem demoSeedStatusPage() {
    return demoSeedLogin(QStringLiteral("Status page"), demoSeedAddress(QStringLiteral("support")),
                         QStringLiteral("https://status.") + demo_sample::domain, demo_sample::sharedPassword);
}

VaultItem demoSeedCloudConsole() {
    VaultItem item =
        demoSeedLogin(QStringLiteral("Cloud console"), demoSeedAddress(QStringLiteral("ops")),
                      QStringLiteral("https://console.cloud.example.com"), QStringLiteral("smpl-Orange-Valley-58"));
    item.notes = SecretText("Root account: its second-factor key is in the office safe, top shelf.");
    return item;
}

VaultItem demoSeedPaymentsApi() {
    VaultItem item;
    item.type = VaultItemType::apiKey;
    item.name = QStringLiteral("Payments API");
    item.username = QStringLiteral("pk_trial_4f7a21c9");
    item.url = QStringLiteral("api.payments.example.com");
    item.password = SecretText("zq_trial_fake_value_00");
    item.fields = {CustomField{QStringLiteral("Account"), SecretText("acct_trial_3810"), false},
                   CustomField{QStringLiteral("Webhook secret"), SecretText("whsec_trial_77"), true}};
    return item;
}

VaultItem demoSeedPayroll() {
    VaultItem item =
        demoSeedLogin(QStringLiteral("Payroll admin"), demoSeedAddress(QStringLiteral("finance")),
                      QStringLiteral("https://payroll.example.com"), QStringLiteral("smpl-Copper-Meadow-39"));
    item.onRequest = true;
    return item;
}

// The connections that sign in with the deploy key.
std::vector<Server> demoSeedServers() {
    Server web;
    web.name = QStringLiteral("web-01");
    web.host = QStringLiteral("web-01.") + demo_sample::domain;
    web.port = 22;
    web.username = QStringLiteral("deploy");
    Server database;
    database.name = QStringLiteral("db-primary");
    database.host = QStringLiteral("10.0.4.12");
    database.port = 2222;
    database.username = QStringLiteral("postgres");
    database.notes = QStringLiteral("PostgreSQL 16, primary.\n"
                                    "Nightly base backup at 02:30 UTC; ask Maya before restarting.\n"
                                    "Replica: db-replica at 10.0.4.13");
    return {web, database};
}

void demoSeedRequire(const QPointer<AppState>& self) {
    if (!self)
        throw ApiException(QString::fromLatin1(kDemoSeedStoppedSentence));
}

const Organization& demoSeedListed(const AppState& state, const QString& organizationId) {
    for (const Organization& organization : state.organizations) {
        if (organization.id == organizationId)
            return organization;
    }
    throw ApiException(QStringLiteral("Organization not found."));
}

QCoro::Task<> demoSeedRefresh(AppState& state) {
    QPointer<AppState> self(&state);
    auto refresh = state.part<RefreshCycle>().refresh();
    co_await refresh;
    demoSeedRequire(self);
}

// Admits, one at a time, the members waiting for admission whom the filter picks.
template <typename Pick> QCoro::Task<> demoSeedAdmit(AppState& state, Pick pick) {
    QPointer<AppState> self(&state);
    const std::vector<PendingAdmission> pending = state.part<Invitations>().pendingAdmissions();
    for (const PendingAdmission& entry : pending) {
        if (!pick(entry.member.id))
            continue;
        auto admit = state.part<Invitations>().admitMembers(entry.org, {entry.member});
        co_await admit;
        demoSeedRequire(self);
    }
}

// Grants every pending group key at once, with one refresh after them all; with none pending, only refreshes.
QCoro::Task<> demoSeedGrantAll(AppState& state) {
    QPointer<AppState> self(&state);
    std::vector<PendingGrant> pending = state.part<Groups>().pendingGrants();
    if (pending.empty()) {
        auto refresh = demoSeedRefresh(state);
        co_await refresh;
        co_return;
    }
    auto grant = state.part<Groups>().grantAccess(std::move(pending));
    co_await grant;
    demoSeedRequire(self);
}

// Makes the groups together, in their order, each with its vault's key; their members are set later.
QCoro::Task<> demoSeedMakeGroups(AppState& state, QString organizationId, std::vector<QString> names,
                                 std::vector<Group>* made) {
    QPointer<AppState> self(&state);
    std::vector<QCoro::Task<Group>> creates;
    for (const QString& name : names)
        creates.push_back(state.part<Groups>().createGroup(organizationId, name));
    auto creating = awaitAll(std::move(creates));
    *made = co_await creating;
    demoSeedRequire(self);
}

QCoro::Task<> demoSeedSetMembers(AppState& state, QString organizationId, QString groupId,
                                 std::vector<QString> memberIds) {
    QPointer<AppState> self(&state);
    auto members = state.part<Groups>().setGroupMembers(organizationId, groupId, std::move(memberIds));
    co_await members;
    demoSeedRequire(self);
}

QCoro::Task<VaultItem> demoSeedSave(AppState& state, VaultItem item, std::optional<QString> vaultId) {
    QPointer<AppState> self(&state);
    auto save = state.part<ItemSave>().saveItem(std::move(item), std::move(vaultId));
    VaultItem saved = co_await save;
    demoSeedRequire(self);
    co_return saved;
}

// Stores a connection in the item that signs in to it, as saving a server from its form does: the connection
// gets a new id and joins the item's connections, and the item is saved with its secrets unchanged.
QCoro::Task<> demoSeedSaveServer(AppState& state, Server server) {
    QPointer<AppState> self(&state);
    if (!server.keyItemId)
        throw ApiException(QString::fromLatin1(kDemoSeedServerKeySentence));
    auto reveal = state.part<ItemSave>().reveal(*server.keyItemId);
    VaultItem keyItem = co_await reveal;
    demoSeedRequire(self);
    if (keyItem.type != VaultItemType::sshKey && keyItem.type != VaultItemType::login)
        throw ApiException(QString::fromLatin1(kDemoSeedServerKeySentence));
    if (server.id.isEmpty())
        server.id = QString::fromStdString(toHex(randomBytes(16)));
    std::vector<Server> connections = keyItem.connections;
    connections.push_back(std::move(server));
    auto save = state.part<ItemSave>().saveItem(keyItem.copyWith({.connections = std::move(connections)}));
    co_await save;
    demoSeedRequire(self);
}

// Approves the sample request for the item as the user, and drops the release the approval leased.
QCoro::Task<> demoSeedApproveRequest(AppState& state, QString itemId, QString requestId) {
    QPointer<AppState> self(&state);
    auto loadRequests = state.part<AccessRequests>().refreshRequests();
    co_await loadRequests;
    demoSeedRequire(self);
    std::optional<AccessRequest> request;
    for (const AccessRequest& listed : state.requests) {
        if (listed.id == requestId)
            request = listed;
    }
    if (!request)
        throw ApiException(QStringLiteral("The sample access request is not listed."));
    auto approve = state.part<AccessRequests>().approveRequest(*request);
    co_await approve;
    demoSeedRequire(self);
    state.part<ItemSave>().forgetRelease(itemId);
}

// Adds the sample servers to the key item, one save after the other.
QCoro::Task<> demoSeedSaveServers(AppState& state, QString keyItemId) {
    for (Server connection : demoSeedServers()) {
        connection.keyItemId = keyItemId;
        auto saveServer = demoSeedSaveServer(state, std::move(connection));
        co_await saveServer;
    }
}

// Saves the items together, started in their order; the saved items come back in that order.
QCoro::Task<> demoSeedSaveAll(AppState& state, std::vector<std::pair<VaultItem, std::optional<QString>>> items,
                              std::vector<VaultItem>* saved) {
    QPointer<AppState> self(&state);
    std::vector<QCoro::Task<VaultItem>> saves;
    for (auto& [item, vaultId] : items)
        saves.push_back(demoSeedSave(state, std::move(item), std::move(vaultId)));
    auto saving = awaitAll(std::move(saves));
    *saved = co_await saving;
    demoSeedRequire(self);
}

QCoro::Task<> demoSeedCreateOrganization(AppState& state, std::optional<Organization>* created) {
    QPointer<AppState> self(&state);
    auto create = state.part<Organizations>().createOrganization(demo_sample::organizationName);
    *created = co_await create;
    demoSeedRequire(self);
}

// Accepts the other person's organization, which a refresh has listed.
QCoro::Task<> demoSeedAccept(AppState& state, QString organizationId) {
    QPointer<AppState> self(&state);
    auto accept = state.part<Organizations>().acceptOrganization(organizationId);
    co_await accept;
    demoSeedRequire(self);
}

} // namespace

QCoro::Task<> seedDemo(AppState& state, std::shared_ptr<MockZelvonApi> demo) {
    QPointer<AppState> self(&state);
    if (!demo || !state.keyringData) {
        auto refresh = state.part<RefreshCycle>().refresh();
        co_await refresh;
        if (!demo || !self)
            co_return;
        throw ApiException(QString::fromLatin1(kDemoSeedNoUserSentence));
    }
    MockZelvonApi& server = *demo;
    const QString userId = state.keyringData->user.id;

    // The colleagues wait for admission in the organization from its creation on, so the answer that stores its
    // roster lists them and no refresh is needed before they are admitted.
    struct Colleagues {
        QString first;
        QString third;
    };
    auto colleagues = std::make_shared<Colleagues>();
    server.onNextOrganization([made = demo.get(), colleagues](const QString& organizationId) {
        colleagues->first = made->addDemoMember(organizationId, demo_sample::firstColleague,
                                                demoSeedAddress(QStringLiteral("maya.okafor")), OrgRole::admin);
        made->addDemoMember(organizationId, demo_sample::secondColleague,
                            demoSeedAddress(QStringLiteral("tom.lindqvist")), OrgRole::member);
        colleagues->third = made->addDemoMember(organizationId, demo_sample::thirdColleague,
                                                demoSeedAddress(QStringLiteral("riley.chen")), OrgRole::member);
    });

    // The unlocked account's first refresh runs beside the organization's creation. Its listing cannot undo the
    // creation: the new organization enters the state once the creation's second answer is in, after the listing
    // of the first has been applied.
    std::optional<Organization> created;
    {
        std::vector<QCoro::Task<>> first;
        first.push_back(state.part<RefreshCycle>().refresh());
        first.push_back(demoSeedCreateOrganization(state, &created));
        auto both = awaitAll(std::move(first));
        std::exception_ptr failure;
        try {
            co_await both;
        } catch (...) {
            failure = std::current_exception();
        }
        server.onNextOrganization({});
        if (failure)
            std::rethrow_exception(failure);
        demoSeedRequire(self);
    }
    const QString organizationId = created->id;
    const QString first = colleagues->first;
    const QString third = colleagues->third;
    if (first.isEmpty() || third.isEmpty())
        throw ApiException(QStringLiteral("The sample organization has no colleagues."));

    QString everyoneId;
    QString everyoneVault;
    for (const Group& group : demoSeedListed(state, organizationId).groups) {
        if (group.everyone) {
            everyoneId = group.id;
            everyoneVault = group.vaultId;
        }
    }
    if (everyoneId.isEmpty())
        throw ApiException(QStringLiteral("The sample organization has no group of all members."));

    // The fourth colleague, the rule of the group of all members and the other person's organization are put on
    // the server for the admissions' refreshes to list: the bastion key is saved only once the state knows the
    // rule, which covers none of the other items (logins, or outside that group).
    const QString fourth = server.addDemoMember(organizationId, demo_sample::fourthColleague,
                                                demoSeedAddress(QStringLiteral("sam.patel")), OrgRole::admin);
    server.debugSetApprovalRules(everyoneId);
    const QString foreignId = server.addForeignOrganization();

    // The admissions, one roster version after the other, each ending in a refresh, run beside the groups'
    // creation. The groups are started first, so that their answers are in before the first admission's refresh
    // asks for its lists; a listing taken before a group was stored would be asked for again.
    std::vector<Group> groups;
    {
        std::vector<QCoro::Task<>> both;
        both.push_back(demoSeedMakeGroups(state, organizationId,
                                          {demo_sample::infrastructureGroup, demo_sample::supportGroup}, &groups));
        both.push_back(demoSeedAdmit(state, [&](const QString& id) { return id == first || id == third; }));
        auto admittingAndMaking = awaitAll(std::move(both));
        co_await admittingAndMaking;
        demoSeedRequire(self);
    }
    const Group infrastructure = groups[0];

    // The admitted colleagues join the new groups, with the keys of their vaults, while the items are saved, the
    // first and third colleague get the key of the group of all members, the other organization is accepted and
    // the fourth colleague is admitted, at the roster version after theirs (and granted the key after). The items
    // do not depend on each other nor on who is in a group, and are started in their fixed order, so the server
    // makes and stores them in that order.
    std::vector<QCoro::Task<>> joinAndSave;
    joinAndSave.push_back(demoSeedSetMembers(state, organizationId, groups[0].id, {userId, first}));
    joinAndSave.push_back(demoSeedSetMembers(state, organizationId, groups[1].id, {userId, third}));
    std::vector<std::pair<VaultItem, std::optional<QString>>> items;
    for (VaultItem item : demoSeedPersonalItems(state.keyringData->user.email))
        items.emplace_back(std::move(item), std::nullopt);
    const std::size_t deployKeyAt = items.size();
    items.emplace_back(demoSeedDeployKey(), infrastructure.vaultId);
    items.emplace_back(demoSeedStatusPage(), everyoneVault);
    items.emplace_back(demoSeedCloudConsole(), infrastructure.vaultId);
    items.emplace_back(demoSeedPaymentsApi(), infrastructure.vaultId);
    const std::size_t payrollAt = items.size();
    items.emplace_back(demoSeedPayroll(), everyoneVault);
    const std::size_t bastionAt = items.size();
    items.emplace_back(demoSeedBastionKey(), everyoneVault);
    std::vector<VaultItem> saved;
    joinAndSave.push_back(demoSeedSaveAll(state, std::move(items), &saved));
    joinAndSave.push_back(demoSeedGrantAll(state));
    joinAndSave.push_back(demoSeedAccept(state, foreignId));
    joinAndSave.push_back(demoSeedAdmit(state, [&](const QString& id) { return id == fourth; }));
    auto joiningAndSaving = awaitAll(std::move(joinAndSave));
    co_await joiningAndSaving;
    demoSeedRequire(self);
    const VaultItem deployKey = saved[deployKeyAt];
    const VaultItem bastion = saved[bastionAt];
    server.addDemoRequest(saved[payrollAt].id, third, demo_sample::payrollReason);
    const QString bastionRequest = server.addDemoRequest(bastion.id, third, demo_sample::bastionReason);

    // Then three runs side by side, none of which makes a record another depends on: the fourth colleague's
    // grant, ending in a refresh; the user's approval of the request for the bastion key; and the deploy key's
    // two saves, in turn, each on the item the one before stored. A refresh whose lists were out when one of the
    // writes answered asks for them again, so none puts back an older copy.
    std::vector<QCoro::Task<>> together;
    together.push_back(demoSeedGrantAll(state));
    together.push_back(demoSeedApproveRequest(state, bastion.id, bastionRequest));
    together.push_back(demoSeedSaveServers(state, deployKey.id));
    auto running = awaitAll(std::move(together));
    co_await running;
    demoSeedRequire(self);

    server.addDemoDevice(QStringLiteral("Studio Mac"), QStringLiteral("macos"), std::chrono::seconds(10'800),
                         DeviceStatus::approved);
    server.addDemoDevice(QStringLiteral("Pixel 9"), QStringLiteral("android"), std::chrono::seconds(720),
                         DeviceStatus::pending);

    // The seed ends with a refresh after every write, which lists everything seeded, the devices too.
    auto last = demoSeedRefresh(state);
    co_await last;
}

} // namespace zelvon
