// An owner's unlocked account on the demo server with an organization, an admitted colleague and a group "Ops"
// that both hold the key of, plus a login stored in the group vault. The demo server can be told to run
// something right after a grant batch or a task listing (a lock in the middle of the work, a second run) and
// counts the claims it answered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "core/app_state/key_maintenance.h"
#include "core/app_state/unlock_lock.h"
#include "groups_fixture.h"

namespace zelvon::test {

class KeysDemoApi : public GroupsDemoApi {
public:
    using GroupsDemoApi::GroupsDemoApi;

    QCoro::Task<> putVaultKeys(QString vaultId, std::int64_t keyVersion, std::vector<MemberKey> grants,
                               std::optional<QString> recoveryWrappedKey) override {
        grantBatches.push_back(grants.size());
        recoveryCopies.push_back(recoveryWrappedKey.has_value());
        auto put = GroupsDemoApi::putVaultKeys(vaultId, keyVersion, std::move(grants), recoveryWrappedKey);
        co_await put;
        if (afterGrantBatch)
            afterGrantBatch(vaultId);
    }

    QCoro::Task<MaintenanceListing> maintenanceTasks(QString organizationId) override {
        if (beforeListing)
            std::exchange(beforeListing, {})();
        auto list = GroupsDemoApi::maintenanceTasks(organizationId);
        MaintenanceListing listing = co_await list;
        co_return listing;
    }

    QCoro::Task<MaintenanceTask> claimMaintenanceTask(QString organizationId, QString taskId) override {
        ++claims;
        auto claim = GroupsDemoApi::claimMaintenanceTask(organizationId, taskId);
        MaintenanceTask claimed = co_await claim;
        co_return claimed;
    }

    QCoro::Task<MaintenanceTask> completeMaintenanceTask(QString organizationId, QString taskId,
                                                         std::vector<QString> awaitingGrant) override {
        completedAwaiting[taskId] = awaitingGrant;
        auto complete = GroupsDemoApi::completeMaintenanceTask(organizationId, taskId, awaitingGrant);
        MaintenanceTask completed = co_await complete;
        co_return completed;
    }

    std::function<void(const QString& vaultId)> afterGrantBatch;
    std::function<void()> beforeListing;
    int claims = 0;
    // Task id to the members the completion named as still waiting for a key.
    std::map<QString, std::vector<QString>> completedAwaiting;
    std::vector<std::size_t> grantBatches;
    std::vector<bool> recoveryCopies;
};

class KeyMaintenanceFixture : public GroupsFixture {
protected:
    KeyMaintenanceFixture() {
        demo = keysApi;
        api = keysApi;
    }

    KeyMaintenance& maintenance(AppState& state) { return state.part<KeyMaintenance>(); }

    // A refresh, and the maintenance run it released, which goes on by itself once it waits for a worker.
    void refreshAndMaintain(AppState& state) {
        refresh(state);
        EXPECT_TRUE(processEventsUntil([&] { return !maintenance(state).keyMaintenance().running; }));
    }

    // The organization "Team" with Bea admitted and the group "Ops" of the user and Bea, whose vault holds the
    // login "Router"; answers the organization id.
    QString keysTeam(AppState& state) {
        const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));
        refresh(state);
        bea = admitColleagues(state, team.id, {QStringLiteral("Bea")}).front();
        ops = runTask(groups(state).createGroup(team.id, QStringLiteral("Ops")));
        runTask(groups(state).setGroupMembers(team.id, ops.id, {demoUserId, bea->id}));
        router = putItem(ops.vaultId, state._vaultKeys.at(ops.vaultId), QStringLiteral("Router"));
        refresh(state);
        return team.id;
    }

    const MockTask& serverTask(const QString& kind, const std::optional<QString>& vaultId = std::nullopt) {
        for (const MockTask& task : server().maintenanceTasks) {
            if (task.kind == kind && (!vaultId || task.vaultId == vaultId))
                return task;
        }
        throw std::logic_error("no such task");
    }

    // An item-key task about an item stored in a vault nobody holds: the server sees work left on it and this
    // device cannot do it, so every run claims it and reports it failed. Answers the task id.
    QString keysStuckTask(const QString& organizationId) {
        MockItem item;
        item.id = core().newId(QStringLiteral("i"));
        item.vaultId = QStringLiteral("v-unheld");
        item.type = VaultItemType::note;
        item.itemKeyVersion = 1;
        const QString itemId = item.id;
        server().items.set(itemId, std::move(item));
        return core()
            .queueTask(organizationId, QString::fromLatin1(MaintenanceTaskType::rotateItemKey), std::nullopt,
                       std::nullopt, MockTaskQueueing{.baseline = Json{{"item_key_version", 1}}, .itemId = itemId})
            .id;
    }

    // The login's name and password read with the vault key alone, as any holder of the key reads them.
    std::pair<std::string, std::string> openRouter(const SymmetricKey& vaultKey) {
        const MockItem& item = *server().items.find(router);
        const Json metadata = decryptItemMetadata(item.encryptedMetadata.toStdString(), vaultKey, router.toStdString());
        SymmetricKey itemKey = unwrapItemKey(item.wrappedItemKey.toStdString(), vaultKey, router.toStdString(),
                                             static_cast<int>(item.itemKeyVersion));
        const Json payload = decryptItemPayload(item.encryptedPayload.toStdString(), itemKey).value();
        itemKey.wipeKey();
        return {metadata["name"].get<std::string>(), payload["password"].get<std::string>()};
    }

    std::shared_ptr<KeysDemoApi> keysApi = std::make_shared<KeysDemoApi>(clock, Microseconds::zero());
    GroupsColleague* bea = nullptr;
    Group ops;
    QString router;
};

} // namespace zelvon::test
