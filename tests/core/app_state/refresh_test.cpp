// The refresh cycle on the demo server: every item the user may see is opened and published in one step,
// vault keys that do not follow from what this device saw stay closed, roll-backs are counted, alerts reload at
// most once a minute, the devices are listed, and a server that ends this device's access signs it out (over the
// real HTTPS client and a loopback server, since the demo server never refuses a device).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <QSemaphore>
#include <QThreadPool>

#include "base/json_parse.h"
#include "core/app_state/account_devices.h"
#include "core/app_state/alerts.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/member_removal_actions.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/seen_markers.h"
#include "core/app_state/server_connections.h"
#include "core/app_state/unlock_lock.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/https/http_zelvon_api.h"
#include "refresh_account_fixture.h"
#include "support/loopback_server.h"

namespace zelvon {
namespace {

using test::LoopbackRequest;
using test::LoopbackServer;
using test::RefreshAccountFixture;
using test::runTask;

class RefreshCycleTest : public RefreshAccountFixture {};

// Counts the state's notifications while it lives.
class RefreshTestNotifications {
public:
    explicit RefreshTestNotifications(AppState& state) {
        QObject::connect(&state, &AppState::changed, &_context, [this] { ++_count; });
    }
    int count() const { return _count; }

private:
    QObject _context;
    int _count = 0;
};

// The demo server, counting the access-request polls and the questions for the sync notices (the revocations
// read them during the refresh, key maintenance after it), and closing the state's vault on a poll when asked.
class FollowerDemo : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    int polls = 0;
    mutable int noticeReads = 0;
    AppState* lockOnPoll = nullptr;

    QCoro::Task<std::vector<AccessRequest>> accessRequests() override {
        ++polls;
        if (lockOnPoll)
            lockOnPoll->stage = AppStage::locked;
        return MockZelvonApi::accessRequests();
    }
    SyncNotices syncNotices() const override {
        ++noticeReads;
        return MockZelvonApi::syncNotices();
    }
};

TEST_F(RefreshCycleTest, OpensEveryItemTheUserMaySeeAndPublishesThemInOneStep) {
    AppState& state = openAccount();
    // More items than one worker batch, with update times out of order.
    std::set<QString> expected;
    const int personalCount = static_cast<int>(RefreshCycle::kDecryptBatchSize) * 2 + 7;
    for (int i = 0; i < personalCount; ++i) {
        const TimePoint when = clock.now() - std::chrono::minutes((i * 37) % 101);
        expected.insert(putItem(demoPersonalVaultId, personalKey, QStringLiteral("Login %1").arg(i), when));
    }
    // An organization with a keyed group vault and an item in it.
    const Organization team = runTask(state.part<Organizations>().createOrganization(QStringLiteral("Team")));
    const QString groupVault = groupVaultOf(team.id);
    SymmetricKey groupKey = SymmetricKey::generate(groupVault.toStdString(), 1);
    grantVaultKey(groupVault, groupKey);
    expected.insert(putItem(groupVault, groupKey, QStringLiteral("Shared")));
    // Items that do not open are left out: metadata sealed under a key that is not the vault's, and garbage.
    SymmetricKey strayKey = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
    const QString stray = putItem(demoPersonalVaultId, strayKey, QStringLiteral("Stray"));
    const QString garbage = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Garbage"));
    server().items.find(garbage)->encryptedMetadata = QStringLiteral("znv1.not-an-envelope");

    RefreshTestNotifications notified(state);
    refresh(state);

    // Two notifications: the start (syncing) and the end with the complete lists.
    EXPECT_EQ(notified.count(), 2);
    EXPECT_FALSE(state.syncing);
    EXPECT_TRUE(state.hasSynced);
    EXPECT_FALSE(state.syncError.has_value());
    EXPECT_EQ(state.unreadableVaults, 0);
    std::set<QString> shown;
    for (const VaultItem& item : state.items)
        shown.insert(item.id);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(state.items.size(), expected.size());
    EXPECT_EQ(state._encrypted.size(), expected.size() + 2);
    EXPECT_TRUE(state._encrypted.contains(stray));
    for (std::size_t i = 1; i < state.items.size(); ++i)
        EXPECT_GE(*state.items[i - 1].updatedAt, *state.items[i].updatedAt) << "at " << i;
    for (const VaultItem& item : state.items) {
        EXPECT_EQ(item.vaultId, server().items.find(item.id)->vaultId);
        EXPECT_FALSE(item.name.isEmpty());
    }
    // What the device learnt is recorded in the keyring and survives a restart.
    ASSERT_TRUE(state.keyringData.has_value());
    EXPECT_EQ(state.keyringData->personalVaultId, demoPersonalVaultId);
    EXPECT_EQ(state.keyringData->vaultOrgs.at(groupVault), team.id);
    const KeyringData stored = runTask(state.keyring().unlockWithPassword(test::kLocalPassword));
    EXPECT_EQ(stored.vaultVersions.at(groupVault), 1);
    EXPECT_EQ(stored.personalVaultId, demoPersonalVaultId);
    EXPECT_EQ(state.devices.size(), 1u);
    ASSERT_TRUE(state.device.has_value());
    EXPECT_EQ(state.device->id, deviceId);
    groupKey.wipeKey();
    strayKey.wipeKey();
}

TEST_F(RefreshCycleTest, DoesNothingWhileTheVaultIsClosed) {
    struct Case {
        const char* name;
        std::function<void(AppState&)> close;
    };
    const std::vector<Case> cases = {
        {"locked", [](AppState& state) { state.stage = AppStage::locked; }},
        {"signed out", [](AppState& state) { state.stage = AppStage::signedOut; }},
        {"no keyring data", [](AppState& state) { state.keyringData.reset(); }},
        {"no account key yet", [](AppState& state) { state.keyringData->account.reset(); }},
    };
    AppState& state = openAccount();
    putItem(demoPersonalVaultId, personalKey, QStringLiteral("Login"));
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        AppState& closed = makeState();
        closed.keyringData = state.keyringData;
        closed.api = api;
        closed.stage = AppStage::ready;
        one.close(closed);
        RefreshTestNotifications notified(closed);
        refresh(closed);
        EXPECT_EQ(notified.count(), 0);
        EXPECT_TRUE(closed.items.empty());
        EXPECT_TRUE(closed.vaults.empty());
        EXPECT_FALSE(closed.syncing);
        EXPECT_FALSE(closed.hasSynced);
    }
}

TEST_F(RefreshCycleTest, AnItemOlderThanItsSeenMarkerIsShownAndCounted) {
    AppState& state = openAccount();
    const QString itemId = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Login"), clock.now(), 3);
    putItem(demoPersonalVaultId, personalKey, QStringLiteral("Other"));
    refresh(state);
    ASSERT_EQ(state.items.size(), 2u);
    EXPECT_EQ(state.rolledBackItems, 0);
    const std::vector<std::int64_t> marker = state.part<SeenMarkers>()._seen.at(itemId);

    // A server that answers an older key version, or an older update time, rolls the item back.
    struct Case {
        const char* name;
        std::int64_t version;
        TimePoint updated;
    };
    const TimePoint seenAt = server().items.find(itemId)->updatedAt;
    const std::vector<Case> cases = {
        {"lower item key version", 2, seenAt},
        {"earlier update time", 3, seenAt - std::chrono::hours(1)},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        MockItem* stored = server().items.find(itemId);
        stored->itemKeyVersion = one.version;
        stored->updatedAt = one.updated;
        refresh(state);
        EXPECT_EQ(state.rolledBackItems, 1);
        EXPECT_EQ(state.items.size(), 2u);
        EXPECT_EQ(state.part<SeenMarkers>()._seen.at(itemId), marker);
    }

    // The markers are kept in the keyring's side data: a new run reads them back and sees the same roll-back.
    AppState& again = makeState();
    again.keyringData = state.keyringData;
    runTask(again.keyring().unlockWithPassword(test::kLocalPassword));
    again.api = api;
    again.stage = AppStage::ready;
    runTask(again.part<SeenMarkers>()._loadSeen());
    EXPECT_EQ(again.part<SeenMarkers>()._seen.at(itemId), marker);
    refresh(again);
    EXPECT_EQ(again.rolledBackItems, 1);

    // The device's own write is not a roll-back.
    MockItem* stored = server().items.find(itemId);
    stored->itemKeyVersion = 1;
    stored->updatedAt = clock.now() - std::chrono::hours(2);
    again.part<SeenMarkers>()._noteSeen(core().wire(*stored));
    refresh(again);
    EXPECT_EQ(again.rolledBackItems, 0);
}

// Ids that share a long start, listed out of their order, still meet their own seen markers.
TEST_F(RefreshCycleTest, IdsThatShareALongStartMeetTheirOwnMarkers) {
    AppState& state = openAccount();
    const std::vector<QString> ids = {
        QStringLiteral("item-of-the-vault-b"),
        QStringLiteral("item-of-the-vault-a2"),
        QStringLiteral("item-of-the-vault-a"),
        QStringLiteral("item-of-t"),
        QStringLiteral("item-of-the-vault"),
        QStringLiteral("item"),
        QStringLiteral("item-of-"),
        QStringLiteral("Item-of-the-vault-c"),
    };
    for (const QString& id : ids)
        putItem(demoPersonalVaultId, personalKey, id, clock.now(), 1, id);
    refresh(state);
    ASSERT_EQ(state.items.size(), ids.size());
    EXPECT_EQ(state.rolledBackItems, 0);

    for (const QString& id : ids)
        server().items.find(id)->updatedAt -= std::chrono::hours(1);
    refresh(state);
    EXPECT_EQ(state.items.size(), ids.size());
    EXPECT_EQ(state.rolledBackItems, static_cast<int>(ids.size()));
}

// An item's id is part of what its metadata is sealed to, and sealed ids are ASCII. Ids are read 16 UTF-16 units
// at a time and the rest one by one; a unit above 0xFF whose low byte alone reads as ASCII, in either part, must
// not pass for that byte: such an item, listed with the envelope of the id its low bytes spell, stays closed.
TEST_F(RefreshCycleTest, AnIdBeyondAsciiDoesNotPassForTheAsciiItsLowBytesSpell) {
    AppState& state = openAccount();
    const std::vector<QString> ascii = {QStringLiteral("item-of-the-vaul"), QStringLiteral("item-of-the-vault"),
                                        QStringLiteral("Aitem-of-the-vault"), QStringLiteral("item-of-the-vault-A")};
    for (const QString& id : ascii)
        putItem(demoPersonalVaultId, personalKey, QStringLiteral("Name of ") + id, clock.now(), 1, id);
    // U+0141 in the first 16 units and in the rest, each with the envelope of its ASCII look-alike.
    const std::vector<std::pair<QString, QString>> lookAlikes = {
        {QStringLiteral("\u0141item-of-the-vault"), ascii[2]},
        {QStringLiteral("item-of-the-vault-\u0141"), ascii[3]},
    };
    for (const auto& [id, sealedFor] : lookAlikes) {
        MockItem copy = *server().items.find(sealedFor);
        copy.id = id;
        server().items.set(id, std::move(copy));
    }
    refresh(state);
    ASSERT_EQ(state.items.size(), ascii.size());
    for (const QString& id : ascii) {
        const auto item = std::find_if(state.items.begin(), state.items.end(),
                                       [&id](const VaultItem& listed) { return listed.id == id; });
        ASSERT_NE(item, state.items.end()) << id.toStdString();
        EXPECT_EQ(item->name, QStringLiteral("Name of ") + id);
    }
}

TEST_F(RefreshCycleTest, VaultKeysThatDoNotFollowWhatThisDeviceSawStayClosed) {
    AppState& state = openAccount();
    const Organization team = runTask(state.part<Organizations>().createOrganization(QStringLiteral("Team")));
    const QString groupVault = groupVaultOf(team.id);
    SymmetricKey groupKey = SymmetricKey::generate(groupVault.toStdString(), 2);
    grantVaultKey(groupVault, groupKey);
    const QString shared = putItem(groupVault, groupKey, QStringLiteral("Shared"));
    putItem(demoPersonalVaultId, personalKey, QStringLiteral("Mine"));
    refresh(state);
    ASSERT_EQ(state.items.size(), 2u);
    ASSERT_EQ(state.unreadableVaults, 0);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const QString otherOrg = QStringLiteral("o-elsewhere");
    SymmetricKey olderKey = SymmetricKey::generate(groupVault.toStdString(), 1);
    const std::vector<Case> cases = {
        {"group vault moved to another organization", [&] { server().vaults.find(groupVault)->orgId = otherOrg; },
         [&] { server().vaults.find(groupVault)->orgId = team.id; }},
        {"older vault key than already seen", [&] { grantVaultKey(groupVault, olderKey); },
         [&] { grantVaultKey(groupVault, groupKey); }},
        {"grant not signed by anyone the organization certifies",
         [&] {
             KeySet stranger = KeySet::generate();
             SymmetricKey forged = SymmetricKey::generate(groupVault.toStdString(), 3);
             const std::string grant = wrapVaultKeyForMember(forged, account.box, stranger.sign, "u1");
             server().vaults.find(groupVault)->keyVersion = 3;
             server().vaults.find(groupVault)->grants.set(demoUserId, QString::fromStdString(grant));
             forged.wipeKey();
             stranger.wipeKeys();
         },
         [&] { grantVaultKey(groupVault, groupKey); }},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        one.change();
        // A fresh run holds no key yet, so every listed key is opened again.
        state._vaultKeys.clear();
        refresh(state);
        EXPECT_EQ(state.unreadableVaults, 1);
        ASSERT_EQ(state.items.size(), 1u);
        EXPECT_NE(state.items.front().id, shared);
        one.undo();
        state._vaultKeys.clear();
        refresh(state);
        EXPECT_EQ(state.unreadableVaults, 0);
        EXPECT_EQ(state.items.size(), 2u);
    }
    groupKey.wipeKey();
    olderKey.wipeKey();
}

TEST_F(RefreshCycleTest, OnlyTheFirstPersonalVaultThatOpensIsPersonal) {
    AppState& state = openAccount();
    // A second vault of type personal that the server claims is this user's.
    MockVault second;
    second.id = QStringLiteral("v-second");
    second.type = VaultType::personal;
    second.owner = demoUserId;
    server().vaults.set(second.id, second);
    SymmetricKey secondKey = SymmetricKey::generate("v-second", 1);
    grantVaultKey(second.id, secondKey);
    putItem(second.id, secondKey, QStringLiteral("Planted"));
    putItem(demoPersonalVaultId, personalKey, QStringLiteral("Mine"));
    ASSERT_FALSE(state.keyringData->personalVaultId.has_value());

    refresh(state);
    EXPECT_EQ(state.keyringData->personalVaultId, demoPersonalVaultId);
    EXPECT_EQ(state.unreadableVaults, 1);
    ASSERT_EQ(state.items.size(), 1u);
    EXPECT_EQ(state.items.front().name, QStringLiteral("Mine"));
    secondKey.wipeKey();
}

TEST_F(RefreshCycleTest, AlertsReloadAtMostOnceAMinuteUnlessAskedFor) {
    AppState& state = openAccount();
    const TimePoint start = clock.now();
    refresh(state);
    ASSERT_EQ(state.part<Alerts>()._alertsLoadedAt, start);

    clock.advance(std::chrono::seconds(59));
    refresh(state);
    EXPECT_EQ(state.part<Alerts>()._alertsLoadedAt, start);

    // A full refresh reloads them at once; the minute counts from there.
    refresh(state, true);
    const TimePoint fullAt = clock.now();
    EXPECT_EQ(state.part<Alerts>()._alertsLoadedAt, fullAt);
    clock.advance(std::chrono::seconds(30));
    refresh(state);
    EXPECT_EQ(state.part<Alerts>()._alertsLoadedAt, fullAt);
    clock.advance(std::chrono::seconds(30));
    refresh(state);
    EXPECT_EQ(state.part<Alerts>()._alertsLoadedAt, clock.now());

    // The alerts screen asks too, and hears about it.
    clock.advance(std::chrono::seconds(1));
    RefreshTestNotifications notified(state);
    runTask(state.part<Alerts>().refreshAlerts());
    EXPECT_EQ(state.part<Alerts>()._alertsLoadedAt, clock.now());
    EXPECT_EQ(notified.count(), 1);
}

TEST_F(RefreshCycleTest, FollowersStartOnlyAfterARefreshThatLeavesTheVaultOpen) {
    const auto demo = std::make_shared<FollowerDemo>(clock, Microseconds::zero());
    api = demo;
    AppState& state = openAccount();
    // A request of the user's own makes the refresh poll the requests.
    state.requests.push_back(AccessRequest{.id = QStringLiteral("r1"), .itemId = QStringLiteral("i1")});
    refresh(state);
    EXPECT_EQ(demo->polls, 1);
    // The revocations read the notices during the refresh, key maintenance once more after it.
    EXPECT_EQ(demo->noticeReads, 2);

    // The requests are asked for together with the lists: a vault that locks meanwhile stops the refresh once
    // they answer, before the revocations and the followers read a notice.
    state.requests.push_back(AccessRequest{.id = QStringLiteral("r2"), .itemId = QStringLiteral("i2")});
    demo->lockOnPoll = &state;
    refresh(state);
    EXPECT_EQ(demo->polls, 2);
    EXPECT_EQ(demo->noticeReads, 2);
    EXPECT_FALSE(state.syncing);
}

// Lists the items when asked, then holds the answer on the clock once, the way a slow network holds a listing
// that the server made before a write that answers first.
class HeldListingDemo : public MockZelvonApi {
public:
    HeldListingDemo(Clock& clock, Microseconds hold)
        : MockZelvonApi(clock, Microseconds::zero())
        , _clock(clock)
        , _hold(hold) {}
    int listings = 0;
    bool holdNext = false;
    // Called as each listing is asked for.
    std::function<void()> onListing;

    QCoro::Task<std::vector<EncryptedItem>> items() override {
        ++listings;
        if (onListing)
            onListing();
        const bool held = std::exchange(holdNext, false);
        auto listing = MockZelvonApi::items();
        std::vector<EncryptedItem> listed = co_await listing;
        if (held)
            co_await _clock.sleep(_hold);
        co_return listed;
    }

private:
    Clock& _clock;
    Microseconds _hold;
};

// The older listing is not applied at all: when the lists are asked for again, the state still shows the save.
TEST_F(RefreshCycleTest, AListingOlderThanASaveThatAnsweredMeanwhileIsAskedForAgain) {
    const auto demo = std::make_shared<HeldListingDemo>(clock, std::chrono::seconds(1));
    api = demo;
    AppState& state = openAccount();
    const QString id = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Mail"));
    refresh(state);
    ASSERT_EQ(state.items.size(), 1u);
    std::optional<std::pair<QString, int>> shownWhenAskedAgain;
    demo->onListing = [&] {
        if (demo->listings == 3 && state.items.size() == 1)
            shownWhenAskedAgain.emplace(state.items.front().name, state.rolledBackItems);
    };

    // The listing is made before the save and answers after it.
    demo->holdNext = true;
    auto running = test::startTask(state.part<RefreshCycle>().refresh());
    test::processEvents();
    ASSERT_FALSE(running->done);
    clock.advance(std::chrono::milliseconds(10));
    const VaultItem listed = runTask(state.part<ItemSave>().reveal(id));
    runTask(state.part<ItemSave>().saveItem(listed.copyWith({.name = QStringLiteral("Work mail")})));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::processEventsUntil([&] { return running->done; }));
    running->get();

    EXPECT_EQ(demo->listings, 3);
    EXPECT_EQ(shownWhenAskedAgain, std::make_pair(QStringLiteral("Work mail"), 0));
    ASSERT_EQ(state.items.size(), 1u);
    EXPECT_EQ(state.items.front().name, QStringLiteral("Work mail"));
    EXPECT_EQ(state.rolledBackItems, 0);
    EXPECT_FALSE(state.syncing);
}

TEST_F(RefreshCycleTest, AVaultThatLocksWhileItemsAreOpenedPublishesNothing) {
    AppState& state = openAccount();
    for (int i = 0; i < 40; ++i)
        putItem(demoPersonalVaultId, personalKey, QStringLiteral("Login %1").arg(i));
    // The vault locks while the refresh waits for the workers that open the listed items (the only worker
    // thread is held until then); once they are back, nothing they opened is published.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    // The held task shares the semaphores: once released, the workers opening the items may finish the refresh
    // and the test before that thread is back from its wait, which then reads the semaphore once more.
    struct Hold {
        QSemaphore held;
        QSemaphore release;
    };
    const auto hold = std::make_shared<Hold>();
    pool->start([hold] {
        hold->held.release();
        hold->release.acquire();
    });
    hold->held.acquire();
    auto running = test::startTask(state.part<RefreshCycle>().refresh());
    test::processEvents();
    EXPECT_FALSE(running->done);
    state.stage = AppStage::locked;
    hold->release.release();
    pool->setMaxThreadCount(threads);
    ASSERT_TRUE(test::processEventsUntil([&] { return running->done; }));
    running->get();
    EXPECT_TRUE(state.items.empty());
    EXPECT_TRUE(state._encrypted.empty());
    EXPECT_FALSE(state.syncing);
    EXPECT_FALSE(state.hasSynced);
}

TEST_F(RefreshCycleTest, DevicesAreApprovedWithTheAccountKeyAndRevoked) {
    AppState& state = openAccount();
    KeySet newDevice = KeySet::generate();
    const QString newId = core()
                              .addDevice(QStringLiteral("Laptop"), QStringLiteral("linux"),
                                         QString::fromStdString(newDevice.box.encoded()),
                                         QString::fromStdString(newDevice.sign.encoded()))
                              .id;
    refresh(state);
    ASSERT_EQ(state.devices.size(), 2u);

    Device pending = state.devices.back();
    EXPECT_THROW(runTask(state.part<AccountDevices>().approveDevice(pending, QStringLiteral("wrong password"))),
                 WrongPassword);
    runTask(state.part<AccountDevices>().approveDevice(pending, test::kLocalPassword));
    EXPECT_EQ(state.devices.back().status, DeviceStatus::approved);
    // The new device opens the copy with its own key, checked against this device's signature.
    const std::optional<AccountKeyCopy> copy = core().accountKeyCopy(newId);
    ASSERT_TRUE(copy.has_value());
    KeySet opened = unwrapAccountKeyWithDevice(copy->wrappedKey.toStdString(), newDevice.box, newId.toStdString(),
                                               account.box.id(), "u1", deviceKeys.sign);
    EXPECT_EQ(opened.sign.id(), account.sign.id());
    opened.wipeKeys();

    runTask(state.part<AccountDevices>().revokeDevice(newId));
    EXPECT_EQ(state.devices.size(), 1u);
    EXPECT_TRUE(core().devices().size() == 1u);

    // The key id of a device, and the text for one whose key does not decode.
    Device damaged = pending;
    EXPECT_EQ(AccountDevices::deviceKeyId(damaged), QString::fromStdString(newDevice.box.id()));
    damaged.publicEncryptionKey = QStringLiteral("not a key");
    EXPECT_EQ(AccountDevices::deviceKeyId(damaged), QStringLiteral("invalid key"));
    newDevice.wipeKeys();
}

TEST_F(RefreshCycleTest, SideDataReadsBackAndUnreadableSideDataCountsAsEmpty) {
    AppState& state = openAccount();
    // Boot opens the settings store, where an older program kept the histories.
    runTask(state.boot());
    state.stage = AppStage::ready;
    ASSERT_NE(state.prefs(), nullptr);
    state.prefs()->setValue(QStringLiteral("terminal_history.s1"), QStringLiteral("ls"));
    state.prefs()->setValue(QStringLiteral("theme_mode"), 1);
    Keyring& ring = state.keyring();
    runTask(ring.writeSideData(kHistorySideData, demoUserId, R"({"s1":["ls","pwd"],"s2":[]})"));
    runTask(ring.writeSideData(kSeenSideData, demoUserId, R"({"i1":[2,1700000000000]})"));
    ServerConnections& connections = state.part<ServerConnections>();
    SeenMarkers& markers = state.part<SeenMarkers>();
    runTask(connections._loadHistories());
    runTask(markers._loadSeen());
    EXPECT_EQ(connections.storedHistory(QStringLiteral("s1")),
              (std::vector<QString>{QStringLiteral("ls"), QStringLiteral("pwd")}));
    EXPECT_TRUE(connections.storedHistory(QStringLiteral("s2")).empty());
    EXPECT_EQ(state.part<SeenMarkers>()._seen.at(QStringLiteral("i1")), (std::vector<std::int64_t>{2, 1700000000000}));
    EXPECT_FALSE(state.prefs()->keys().contains(QStringLiteral("terminal_history.s1")));
    EXPECT_TRUE(state.prefs()->keys().contains(QStringLiteral("theme_mode")));

    for (const char* unreadable : {"not json", "[1]", R"({"s1":[1.5]})", R"({"s1":"ls"})"}) {
        SCOPED_TRACE(unreadable);
        runTask(ring.writeSideData(kHistorySideData, demoUserId, unreadable));
        runTask(ring.writeSideData(kSeenSideData, demoUserId, unreadable));
        runTask(connections._loadHistories());
        runTask(markers._loadSeen());
        EXPECT_TRUE(connections.storedHistory(QStringLiteral("s1")).empty());
        EXPECT_TRUE(state.part<SeenMarkers>()._seen.empty());
    }
}

TEST_F(RefreshCycleTest, ItemsWithTheSameTimeKeepTheirListOrderAndUndatedItemsComeLast) {
    AppState& state = openAccount();
    refresh(state);
    const TimePoint now = clock.now();
    struct Listed {
        const char* name;
        std::optional<TimePoint> updated;
    };
    // In list order.
    const std::vector<Listed> listing = {
        {"undated one", std::nullopt}, {"older", now - std::chrono::hours(1)},
        {"same time a", now},          {"undated two", std::nullopt},
        {"same time b", now},          {"newest", now + std::chrono::hours(1)},
        {"same time c", now},
    };
    std::vector<EncryptedItem> listed;
    for (const Listed& one : listing) {
        const QString id = putItem(demoPersonalVaultId, personalKey, QString::fromUtf8(one.name));
        EncryptedItem item = core().wire(*server().items.find(id));
        item.updatedAt = one.updated;
        listed.push_back(item);
    }
    runTask(state.part<RefreshCycle>()._decryptItems(listed));
    std::vector<QString> shown;
    for (const VaultItem& item : state.items)
        shown.push_back(item.name);
    const std::vector<QString> expected = {
        QStringLiteral("newest"),      QStringLiteral("same time a"), QStringLiteral("same time b"),
        QStringLiteral("same time c"), QStringLiteral("older"),       QStringLiteral("undated one"),
        QStringLiteral("undated two"),
    };
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(state._encrypted.size(), listing.size());
    EXPECT_EQ(state._encrypted.at(listed.front().id).encryptedMetadata, listed.front().encryptedMetadata);
}

// Each worker fills a run of the new list: texts that open but are no item leave no gap or shifted name behind,
// wherever they fall in the order, and a list that grows or shrinks from one refresh to the next comes out whole.
TEST_F(RefreshCycleTest, TextsThatAreNoItemLeaveNoGapAndTheListFollowsTheServer) {
    AppState& state = openAccount();
    const TimePoint now = clock.now();
    const int count = static_cast<int>(RefreshCycle::kDecryptBatchSize) * 3 + 11;
    std::map<QString, QString> names;
    std::set<QString> notItems;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("Login %1").arg(i);
        const QString id =
            putItem(demoPersonalVaultId, personalKey, name, now - std::chrono::seconds((i * 7919) % count));
        names[id] = name;
        // Every hundredth item, the newest and the oldest among them, is sealed metadata that is no item.
        if (i % 100 == 0 || (i * 7919) % count == 0 || (i * 7919) % count == count - 1) {
            server().items.find(id)->encryptedMetadata =
                QString::fromStdString(encryptItemMetadata(Json{{"name", 5}}, personalKey, id.toStdString()));
            notItems.insert(id);
        }
    }
    // One that only the full reading takes: an escaped quote and a custom field.
    const QString quoted = putItem(demoPersonalVaultId, personalKey, QStringLiteral("say \"hi\""), now);
    server().items.find(quoted)->encryptedMetadata = QString::fromStdString(encryptItemMetadata(
        Json{{"name", "say \"hi\""}, {"fields", Json::array({Json{{"label", "PIN"}, {"value", "1"}}})}}, personalKey,
        quoted.toStdString()));
    names[quoted] = QStringLiteral("say \"hi\"");

    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        std::size_t expected = 0;
        for (const auto& [id, name] : names)
            expected += notItems.contains(id) ? 0 : 1;
        ASSERT_EQ(state.items.size(), expected);
        for (std::size_t i = 0; i < state.items.size(); ++i) {
            const VaultItem& item = state.items[i];
            EXPECT_EQ(item.name, names.at(item.id)) << "at " << i;
            EXPECT_FALSE(notItems.contains(item.id)) << "at " << i;
            if (i > 0) {
                EXPECT_GE(*state.items[i - 1].updatedAt, *item.updatedAt) << "at " << i;
            }
        }
        EXPECT_EQ(state._encrypted.size(), names.size());
    };
    refresh(state);
    check("first refresh");
    ASSERT_EQ(state.part<ItemQueries>().itemById(quoted)->fields.size(), 1u);

    // Fewer items, then more than at first.
    std::vector<QString> removed;
    for (const auto& [id, name] : names) {
        if (removed.size() < 300)
            removed.push_back(id);
    }
    for (const QString& id : removed) {
        server().items.take(id);
        names.erase(id);
        notItems.erase(id);
    }
    refresh(state);
    check("after removals");
    for (int i = 0; i < 700; ++i) {
        const QString name = QStringLiteral("Later %1").arg(i);
        names[putItem(demoPersonalVaultId, personalKey, name, now + std::chrono::seconds(i))] = name;
    }
    refresh(state);
    check("after additions");
}

// An id listed many times is indexed once, as first listed.
TEST_F(RefreshCycleTest, AnIdListedManyTimesIsIndexedOnceAsFirstListed) {
    AppState& state = openAccount();
    refresh(state);
    std::vector<EncryptedItem> listed;
    for (int i = 0; i < 40; ++i)
        listed.push_back(core().wire(
            *server().items.find(putItem(demoPersonalVaultId, personalKey, QStringLiteral("Item %1").arg(i)))));
    const QString repeated = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Repeated"));
    const EncryptedItem first = core().wire(*server().items.find(repeated));
    // The repeated id in the middle of the id order, listed 600 times with different metadata after the first.
    listed.push_back(first);
    for (int i = 1; i < 600; ++i) {
        EncryptedItem again = first;
        again.encryptedMetadata = QString::fromStdString(
            encryptItemMetadata(Json{{"name", "Repeated " + std::to_string(i)}}, personalKey, repeated.toStdString()));
        listed.push_back(std::move(again));
    }
    for (int i = 40; i < 80; ++i)
        listed.push_back(core().wire(
            *server().items.find(putItem(demoPersonalVaultId, personalKey, QStringLiteral("Item %1").arg(i)))));
    runTask(state.part<RefreshCycle>()._decryptItems(listed));
    EXPECT_EQ(state._encrypted.size(), 81u);
    EXPECT_EQ(state._encrypted.at(repeated).encryptedMetadata, first.encryptedMetadata);
    std::set<QString> indexed;
    for (const auto& [id, item] : state._encrypted) {
        EXPECT_EQ(id, item.id);
        indexed.insert(id);
    }
    EXPECT_EQ(indexed.size(), 81u);
}

// An item as a screen sees it, every field that a refresh sets, as one text.
std::string refreshTestDescription(const VaultItem& item) {
    Json json = item.metadata();
    json["~id"] = item.id.toStdString();
    json["~type"] = static_cast<int>(item.type);
    json["~vault"] = item.vaultId.toStdString();
    json["~key version"] = item.itemKeyVersion;
    json["~flags"] = Json::array({item.canUpdate, item.canView, item.approvalExempt, item.approvalByRule,
                                  item.secretsLoaded, item.password.empty(), item.totp.has_value()});
    json["~updated"] = item.updatedAt ? item.updatedAt->time_since_epoch().count() : -1;
    return json.dump();
}

// Metadata that only the full reading takes: the given name, a custom field, approvers, the request flag and a key
// this program does not know.
Json refreshTestRichMetadata(const char* name) {
    return Json{{"name", name},
                {"username", "ada"},
                {"fields", Json::array({Json{{"label", "PIN"}, {"value", "1"}}})},
                {"approvers", Json::array({"u2"})},
                {"on_request", 1},
                {"later", Json{{"kept", true}}}};
}

// What a refresh leaves in the state.
struct RefreshTestOutcome {
    std::vector<std::string> items;
    std::map<QString, EncryptedItem> index;
    std::map<QString, std::vector<std::int64_t>> seen;
    int rolledBack = 0;

    explicit RefreshTestOutcome(AppState& state)
        : index(state._encrypted)
        , seen(state.part<SeenMarkers>()._seen)
        , rolledBack(state.rolledBackItems) {
        for (const VaultItem& item : state.items)
            items.push_back(refreshTestDescription(item));
    }
    bool operator==(const RefreshTestOutcome&) const = default;
};

// A listing with an id listed many times, the first of them no item: the next refresh takes again the items of
// the ids listed once, and leaves what opening every item leaves.
TEST_F(RefreshCycleTest, AnIdListedManyTimesLeavesWhatOpeningEveryItemLeaves) {
    AppState& state = openAccount();
    refresh(state);
    std::vector<EncryptedItem> listed;
    for (int i = 0; i < 3; ++i)
        listed.push_back(core().wire(
            *server().items.find(putItem(demoPersonalVaultId, personalKey, QStringLiteral("Item %1").arg(i)))));
    const QString repeated = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Repeated"));
    EncryptedItem first = core().wire(*server().items.find(repeated));
    for (const Json& metadata : {Json{{"name", 5}}, Json{{"name", "Second"}}, Json{{"name", "Third"}}}) {
        first.encryptedMetadata =
            QString::fromStdString(encryptItemMetadata(metadata, personalKey, repeated.toStdString()));
        listed.push_back(first);
    }
    listed.push_back(
        core().wire(*server().items.find(putItem(demoPersonalVaultId, personalKey, QStringLiteral("Last")))));
    runTask(state.part<RefreshCycle>()._decryptItems(listed));
    ASSERT_EQ(state.items.size(), 6u);
    const RefreshTestOutcome opened(state);
    const QString lastName = state.part<ItemQueries>().itemById(listed.back().id)->name;
    runTask(state.part<RefreshCycle>()._decryptItems(listed));
    EXPECT_EQ(RefreshTestOutcome(state), opened);
    // Taken again, not opened: the item shares its name with the one built before.
    const auto sharesName = [&](const QString& name) {
        return std::any_of(state.items.begin(), state.items.end(),
                           [&](const VaultItem& item) { return item.name.constData() == name.constData(); });
    };
    EXPECT_TRUE(sharesName(lastName));
    state.part<RefreshCycle>()._forgetBuiltItems();
    runTask(state.part<RefreshCycle>()._decryptItems(listed));
    EXPECT_EQ(RefreshTestOutcome(state), opened);
    EXPECT_FALSE(sharesName(lastName));
}

// A refresh builds its list in the array of the list before the last one, which a worker emptied in the meantime:
// an item made where a richer one lay has nothing of it, and the array kept after the lock holds no text.
TEST_F(RefreshCycleTest, AListMadeInTheArrayOfAnEarlierListHoldsNothingOfItsItems) {
    AppState& state = openAccount();
    const TimePoint now = clock.now();
    std::vector<QString> rich;
    for (int i = 0; i < 3; ++i) {
        const QString id = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Rich"), now);
        Json metadata = refreshTestRichMetadata("Rich");
        metadata["url"] = "https://rich.example";
        server().items.find(id)->encryptedMetadata =
            QString::fromStdString(encryptItemMetadata(metadata, personalKey, id.toStdString()));
        rich.push_back(id);
    }
    refresh(state);
    ASSERT_EQ(state.items.size(), 3u);
    ASSERT_EQ(state.items.front().fields.size(), 1u);
    // The second refresh hands the first one's array to a worker, which empties it for the next refresh.
    refresh(state);
    QThreadPool::globalInstance()->waitForDone();
    for (const QString& id : rich)
        server().items.take(id);
    putItem(demoPersonalVaultId, personalKey, QStringLiteral("Plain"), now);
    putItem(demoPersonalVaultId, personalKey, QStringLiteral("Plain"), now - std::chrono::minutes(1));
    state.part<RefreshCycle>()._forgetBuiltItems();
    refresh(state);

    ASSERT_EQ(state.items.size(), 2u);
    for (const VaultItem& item : state.items) {
        EXPECT_EQ(item.name, QStringLiteral("Plain"));
        EXPECT_TRUE(item.url.isEmpty());
        EXPECT_TRUE(item.fields.empty());
        EXPECT_TRUE(item.approverIds.empty());
        EXPECT_FALSE(item.onRequest);
        EXPECT_TRUE(item.extraMetadata.empty());
    }

    // The array kept for the next refresh keeps the texts of its items; once the vault locks, it holds none.
    refresh(state);
    QThreadPool::globalInstance()->waitForDone();
    state.part<UnlockLock>().lock();
    const std::vector<VaultItem> kept = state.part<RefreshCycle>()._spare.take();
    EXPECT_FALSE(kept.empty());
    for (const VaultItem& item : kept)
        EXPECT_TRUE(item.id.isEmpty() && item.vaultId.isEmpty() && item.name.isEmpty() && item.username.isEmpty() &&
                    item.url.isEmpty() && item.publicKey.isEmpty());
}

class RefreshKeepTest;

// What the keep test has at hand when it changes things between two refreshes.
struct RefreshKeepSetting {
    RefreshKeepTest& test;
    AppState& state;
    QString groupVault;
    const SymmetricKey& groupKey;
    QString target;
    QString other;
};

struct RefreshKeepCase {
    const char* name;
    std::function<void(RefreshKeepSetting&)> change;
    bool targetShown;
    // Whether the item shown is the one built by the first refresh, rather than opened again.
    bool targetTaken;
    bool otherTaken;
};

void PrintTo(const RefreshKeepCase& c, std::ostream* out) {
    *out << c.name;
}

class RefreshKeepTest : public RefreshAccountFixture, public ::testing::WithParamInterface<RefreshKeepCase> {
public:
    // Seals the item's metadata again with the given name under the key.
    void reseal(const QString& id, const char* name, const SymmetricKey& key) {
        server().items.find(id)->encryptedMetadata = QString::fromStdString(
            encryptItemMetadata(Json{{"name", name}, {"username", "ada"}}, key, id.toStdString()));
    }
    // Grants the personal vault a new key at version 2.
    void rotatePersonalKey(const std::function<void(const SymmetricKey&)>& seal) {
        SymmetricKey rotated = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 2);
        grantVaultKey(demoPersonalVaultId, rotated);
        seal(rotated);
        rotated.wipeKey();
    }
    using RefreshAccountFixture::personalKey;
    using RefreshAccountFixture::putItem;
    using RefreshAccountFixture::server;
};

const std::vector<RefreshKeepCase> kRefreshKeepCases = {
    {"unchanged", [](RefreshKeepSetting&) {}, true, true, true},
    {"metadata changed", [](RefreshKeepSetting& s) { s.test.reseal(s.target, "Renamed", s.test.personalKey); }, true,
     false, true},
    {"update time changed",
     [](RefreshKeepSetting& s) { s.test.server().items.find(s.target)->updatedAt += std::chrono::minutes(1); }, true,
     false, true},
    {"listed flags changed", [](RefreshKeepSetting& s) { s.test.server().items.find(s.target)->onRequest = true; },
     true, false, true},
    {"item key version changed",
     [](RefreshKeepSetting& s) { s.test.server().items.find(s.target)->itemKeyVersion = 2; }, true, false, true},
    {"write access changed", [](RefreshKeepSetting& s) { s.test.server().items.find(s.target)->canUpdate = false; },
     true, false, true},
    {"approval exemption changed",
     [](RefreshKeepSetting& s) { s.test.server().items.find(s.target)->approvalExempt = true; }, true, false, true},
    {"listed authenticator changed",
     [](RefreshKeepSetting& s) { s.test.server().items.find(s.target)->totp = TotpInfo{.digits = 8}; }, true, false,
     true},
    // The item does not read its targets: it is taken again, and is what opening it again makes.
    {"targets changed",
     [](RefreshKeepSetting& s) {
         s.test.server().items.find(s.target)->targets = {
             ItemTarget{QStringLiteral("t1"), QStringLiteral("sealed-target")}};
     },
     true, true, true},
    {"key rotated and the items sealed again",
     [](RefreshKeepSetting& s) {
         s.test.rotatePersonalKey([&](const SymmetricKey& rotated) {
             s.test.reseal(s.target, "Target", rotated);
             s.test.reseal(s.other, "Other", rotated);
         });
     },
     true, false, false},
    // The same envelopes do not open under the new key: the items are gone, as when every item is opened.
    {"key rotated and the items left as they were",
     [](RefreshKeepSetting& s) { s.test.rotatePersonalKey([](const SymmetricKey&) {}); }, false, false, false},
    {"item removed", [](RefreshKeepSetting& s) { s.test.server().items.take(s.target); }, false, false, true},
    {"item added",
     [](RefreshKeepSetting& s) { s.test.putItem(demoPersonalVaultId, s.test.personalKey, QStringLiteral("Added")); },
     true, true, true},
    {"item moved to another vault",
     [](RefreshKeepSetting& s) {
         s.test.server().items.find(s.target)->vaultId = s.groupVault;
         s.test.reseal(s.target, "Target", s.groupKey);
     },
     true, false, true},
    // The list's copy of the item changes (its secrets merged, renamed); the refresh shows the item as built.
    {"item changed in the list",
     [](RefreshKeepSetting& s) {
         VaultItem& shown = *std::find_if(s.state.items.begin(), s.state.items.end(),
                                          [&](const VaultItem& item) { return item.id == s.target; });
         shown = shown.withPayload(Json{{"password", "secret"}}).copyWith({.name = QStringLiteral("Edited")});
     },
     true, true, true},
};

// A refresh takes again the items listed as the previous one built them and opens the others; the state it
// leaves is the one a refresh that opens every item leaves.
TEST_P(RefreshKeepTest, ItemsListedUnchangedAreTakenAgainAndTheResultIsThatOfOpeningAll) {
    const RefreshKeepCase& c = GetParam();
    AppState& state = openAccount();
    const Organization team = runTask(state.part<Organizations>().createOrganization(QStringLiteral("Team")));
    const QString groupVault = groupVaultOf(team.id);
    SymmetricKey groupKey = SymmetricKey::generate(groupVault.toStdString(), 1);
    grantVaultKey(groupVault, groupKey);
    const TimePoint now = clock.now();
    const QString target = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Target"), now);
    const QString other =
        putItem(demoPersonalVaultId, personalKey, QStringLiteral("Other"), now - std::chrono::minutes(1));
    putItem(groupVault, groupKey, QStringLiteral("Shared"), now - std::chrono::minutes(2));
    // Items kept as more than their plain texts: one with text beyond ASCII, one that only the full reading takes
    // (escapes, a custom field, approvers, the request flag and a key this program does not know).
    const QString unicode = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Caf\u00e9 \u2713 \U0001F511"),
                                    now - std::chrono::minutes(3));
    const QString rich =
        putItem(demoPersonalVaultId, personalKey, QStringLiteral("Rich"), now - std::chrono::minutes(4));
    server().items.find(rich)->encryptedMetadata = QString::fromStdString(
        encryptItemMetadata(refreshTestRichMetadata("say \"hi\"\n"), personalKey, rich.toStdString()));
    refresh(state);
    ASSERT_EQ(state.items.size(), 5u);
    ASSERT_EQ(state.part<ItemQueries>().itemById(rich)->fields.size(), 1u);
    const VaultItem targetBefore = *state.part<ItemQueries>().itemById(target);
    const VaultItem otherBefore = *state.part<ItemQueries>().itemById(other);
    const VaultItem unicodeBefore = *state.part<ItemQueries>().itemById(unicode);
    const VaultItem richBefore = *state.part<ItemQueries>().itemById(rich);

    RefreshKeepSetting setting{*this, state, groupVault, groupKey, target, other};
    c.change(setting);
    refresh(state);
    const RefreshTestOutcome taken(state);
    // An item taken again shares its texts with the one built before; one opened again has texts of its own.
    const auto check = [&](const QString& id, const VaultItem& before, bool shown, bool same) {
        const VaultItem* after = state.part<ItemQueries>().itemById(id);
        ASSERT_EQ(after != nullptr, shown) << id.toStdString();
        if (after != nullptr) {
            EXPECT_EQ(after->name.constData() == before.name.constData(), same) << id.toStdString();
        }
    };
    check(target, targetBefore, c.targetShown, c.targetTaken);
    // The other item is gone only when the key changed and nothing opens any more.
    check(other, otherBefore, c.targetShown || c.otherTaken, c.otherTaken);
    // The items left alone are taken again whenever the other one is.
    if (c.otherTaken) {
        check(unicode, unicodeBefore, true, true);
        check(rich, richBefore, true, true);
    }

    state.part<RefreshCycle>()._forgetBuiltItems();
    refresh(state);
    EXPECT_EQ(taken, RefreshTestOutcome(state));
    groupKey.wipeKey();
}

INSTANTIATE_TEST_SUITE_P(Changes, RefreshKeepTest, ::testing::ValuesIn(kRefreshKeepCases),
                         [](const ::testing::TestParamInfo<RefreshKeepCase>& info) {
                             std::string name;
                             for (const char* at = info.param.name; *at != 0; ++at)
                                 name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
                             return name;
                         });

TEST_F(RefreshCycleTest, ARunOfNotedItemsIsWrittenOnceAMomentLaterOrByTheNextRefresh) {
    AppState& state = openAccount();
    std::vector<QString> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(putItem(demoPersonalVaultId, personalKey, QStringLiteral("Login %1").arg(i)));
    refresh(state);
    const std::string sideDataKey = std::string(kSideDataPrefix) + kSeenSideData;
    const auto storedEnvelope = [&] { return secrets->entries().at(sideDataKey); };
    const auto storedMarker = [&](const QString& itemId) {
        const std::optional<std::string> text = runTask(state.keyring().readSideData(kSeenSideData, demoUserId));
        return parseJson(text.value()).at(itemId.toStdString()).get<std::vector<std::int64_t>>();
    };
    const auto saveOnServer = [&](const QString& itemId, std::int64_t version) {
        MockItem* stored = server().items.find(itemId);
        stored->itemKeyVersion = version;
        stored->updatedAt = clock.now();
        state.part<SeenMarkers>()._noteSeen(core().wire(*stored));
        return seenMarkerOf(core().wire(*stored));
    };

    // Three saves in a row: the markers change in memory at once and reach the keyring in one write.
    const std::string before = storedEnvelope();
    std::vector<std::vector<std::int64_t>> noted;
    for (const QString& id : ids)
        noted.push_back(saveOnServer(id, 2));
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(state.part<SeenMarkers>()._seen.at(ids[i]), noted[i]);
    clock.advance(SeenMarkers::kSeenSaveDelay - std::chrono::milliseconds(1));
    EXPECT_EQ(storedEnvelope(), before);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(test::processEventsUntil([&] { return storedEnvelope() != before; }));
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(storedMarker(ids[i]), noted[i]);

    // A refresh before the moment writes the noted marker itself, even when the listing changes none.
    const std::vector<std::int64_t> third = saveOnServer(ids[0], 3);
    refresh(state);
    EXPECT_EQ(storedMarker(ids[0]), third);
    EXPECT_EQ(state.rolledBackItems, 0);
    const std::string afterRefresh = storedEnvelope();
    clock.advance(SeenMarkers::kSeenSaveDelay);
    QCoreApplication::processEvents();
    EXPECT_EQ(storedEnvelope(), afterRefresh);

    // A lock before the moment writes the noted marker before the keyring closes.
    const std::vector<std::int64_t> fourth = saveOnServer(ids[1], 4);
    state.part<UnlockLock>().lock();
    ASSERT_EQ(state.stage, AppStage::locked);
    ASSERT_TRUE(test::processEventsUntil([&] { return storedEnvelope() != afterRefresh; }));
    runTask(state.keyring().unlockWithPassword(test::kLocalPassword));
    EXPECT_EQ(storedMarker(ids[1]), fourth);
}

// ---- Refusals, over the HTTPS client and a loopback server ----

class RefreshRefusalTest : public test::AppStateFixture {};

TEST_F(RefreshRefusalTest, AServerThatEndsThisDevicesAccessSignsItOut) {
    struct Case {
        const char* name;
        int status;
        const char* code;
        bool signsOut;
        std::optional<QString> error;
        bool sessionExpired;
    };
    const std::vector<Case> cases = {
        {"device revoked", 403, "device_revoked", true, QString::fromUtf8(kDeviceRevokedSentence), false},
        {"device denied", 403, "device_denied", true, QString::fromUtf8(kDeviceRevokedSentence), false},
        {"account deactivated", 403, "account_deactivated", true, QString::fromUtf8(kAccountDeactivatedSentence),
         false},
        {"session ended", 401, "unauthenticated", false, std::nullopt, true},
        {"other refusal", 500, "server_error", false, std::nullopt, false},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        LoopbackServer server;
        int signOuts = 0;
        server.setHandler([&](const LoopbackRequest& request) {
            if (request.opened && request.opened->method == "DELETE" && request.opened->path == "/api/v1/auth/session")
                ++signOuts;
            return LoopbackServer::sealed(request, one.status,
                                          Json{{"error", {{"code", one.code}, {"message", "Refused here."}}}});
        });
        AppState& state = makeState();
        openVault(state);
        state.keyringData->account = KeySet::generate();
        state.api = std::make_shared<HttpZelvonApi>(server.baseUrl(), std::vector{server.channelPin()}, clock);
        runTask(state.part<RefreshCycle>().refresh());
        test::processEventsUntil([&] { return state.error.has_value() || !one.signsOut; });

        // Signing out ends the session on the server and erases the keyring whatever the server answers.
        EXPECT_EQ(signOuts, one.signsOut ? 1 : 0);
        EXPECT_EQ(state.stage, one.signsOut ? AppStage::signedOut : AppStage::ready);
        EXPECT_EQ(runTask(state.keyring().exists()), !one.signsOut);
        EXPECT_EQ(state.error, one.error);
        EXPECT_EQ(state.sessionExpired, one.sessionExpired);
        EXPECT_EQ(state.syncError.has_value(), !one.signsOut);
        EXPECT_FALSE(state.syncing);
        EXPECT_EQ(state.hasSynced, !one.signsOut);
    }
}

} // namespace
} // namespace zelvon
