// Moving, deleting and restoring items, the trash view and its snapshot store, the vault queries, quick search and
// the records of vault-key recipients, on the demo server with a manual clock.
#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

#include "core/app_state/quick_access_state.h"
#include "core/items/item_search.h"
#include "items_fixture.h"

namespace zelvon {
namespace {

using test::ItemsFixture;
using test::runTask;

QCoro::Task<> itemsTrashNothing() {
    co_return;
}

// (id, metadata) records of the personal vault.
using TrashRecords = std::vector<std::pair<const char*, const char*>>;

// Lets the trash note the records as a refresh's listing, and waits for the snapshots it takes.
void trashNoteListing(Trash& bin, const TrashRecords& records) {
    std::vector<EncryptedItem> items;
    for (const auto& [id, metadata] : records) {
        EncryptedItem& item = items.emplace_back();
        item.id = QString::fromLatin1(id);
        item.vaultId = demoPersonalVaultId;
        item.encryptedMetadata = QString::fromLatin1(metadata);
    }
    std::vector<std::size_t> byIds(items.size());
    for (std::size_t i = 0; i < byIds.size(); ++i)
        byIds[i] = i;
    std::stable_sort(byIds.begin(), byIds.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].id < items[b].id; });
    bin._noteDepartedItems(items, byIds);
    runTask(bin.trash()._serial([] { return itemsTrashNothing(); }));
}

class ItemMoveTrashTest : public ItemsFixture {
protected:
    Trash& trash(AppState& state) { return state.part<Trash>(); }
};

TEST_F(ItemMoveTrashTest, AMovedItemIsResealedUnderAFreshKeyOnlyTheTargetVaultOpens) {
    AppState& state = openItems();
    addTeamVault(state);
    const VaultItem saved = runTask(saving(state).saveItem(
        login(QStringLiteral("Router"), QStringLiteral("admin1"), QStringLiteral("router.lan"))));
    const QString targetId = server().items.find(saved.id)->targets.at(0).targetId;
    runTask(saving(state).reveal(saved.id));
    const std::shared_ptr<ItemLease> lease = state._leases.at(saved.id);

    runTask(saving(state).moveItem(saved.id, groupVault));

    const MockItem& stored = *server().items.find(saved.id);
    EXPECT_EQ(stored.vaultId, groupVault);
    EXPECT_EQ(stored.itemKeyVersion, 2);
    EXPECT_EQ(serverPayload(saved.id, *groupKey)["password"], "admin1");
    EXPECT_THROW(serverItemKey(saved.id, personalKey), CryptoError);
    EXPECT_EQ(decryptItemMetadata(stored.encryptedMetadata.toStdString(), *groupKey, saved.id.toStdString())["name"],
              "Router");
    ASSERT_EQ(stored.targets.size(), 1u);
    EXPECT_EQ(stored.targets[0].targetId, targetId);
    EXPECT_EQ(decryptItemTarget(stored.targets[0].encryptedTarget.toStdString(), *groupKey, saved.id.toStdString(),
                                targetId.toStdString())["value"],
              "router.lan");
    // The old lease went with the old key; the item opens in its new vault.
    EXPECT_TRUE(lease->itemKey.isWiped());
    EXPECT_EQ(queries(state).itemById(saved.id)->vaultId, groupVault);
    EXPECT_EQ(queries(state).itemById(saved.id)->itemKeyVersion, 2);
    EXPECT_EQ(runTask(saving(state).reveal(saved.id)).password, QStringLiteral("admin1"));
}

TEST_F(ItemMoveTrashTest, APasskeyMovesUnderItsOwnKeyAndGatedOrRuledMovesAreRefused) {
    AppState& state = openItems();
    addTeamVault(state);
    VaultItem passkey;
    passkey.type = VaultItemType::passkey;
    passkey.name = QStringLiteral("example.com");
    const VaultItem savedPasskey = runTask(saving(state).saveItem(passkey));
    const QString payloadBefore = server().items.find(savedPasskey.id)->encryptedPayload;
    runTask(saving(state).moveItem(savedPasskey.id, groupVault));
    EXPECT_EQ(server().items.find(savedPasskey.id)->itemKeyVersion, 1);
    EXPECT_EQ(server().items.find(savedPasskey.id)->encryptedPayload, payloadBefore);
    EXPECT_EQ(serverItemKey(savedPasskey.id, *groupKey).version(), 1);

    // A gated item is refused before any server call.
    VaultItem gatedItem = login(QStringLiteral("Gated"), QStringLiteral("pw"));
    gatedItem.onRequest = true;
    const VaultItem gated = runTask(saving(state).saveItem(gatedItem, groupVault));
    try {
        runTask(saving(state).moveItem(gated.id, demoPersonalVaultId));
        ADD_FAILURE() << "a gated item moved";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kMoveGatedItemSentence));
    }
    EXPECT_EQ(server().items.find(gated.id)->vaultId, groupVault);

    // Into a vault whose rule covers logins, a login is refused and an authenticator (with its binary seed
    // record) moves under a fresh key.
    server().approvalRules.set(state.part<ApprovalPolicy>().groupOfVault(groupVault)->id, ApprovalRules{.login = true});
    refresh(state);
    const VaultItem home = runTask(saving(state).saveItem(login(QStringLiteral("Home"), QStringLiteral("pw"))));
    try {
        runTask(saving(state).moveItem(home.id, groupVault));
        ADD_FAILURE() << "a login moved into a vault whose rule covers logins";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.code(), std::optional<std::string>("approval_required_by_rule"));
        EXPECT_TRUE(refusal.message().startsWith(QStringLiteral("In ") + queries(state).vaultLabel(groupVault) +
                                                 QStringLiteral(", passwords need approval")));
    }
    EXPECT_EQ(server().items.find(home.id)->vaultId, demoPersonalVaultId);

    VaultItem codes;
    codes.type = VaultItemType::totp;
    codes.name = QStringLiteral("Codes");
    const VaultItem totp = runTask(saving(state).saveItem(codes));
    SymmetricKey totpKey = serverItemKey(totp.id, personalKey);
    server().items.find(totp.id)->encryptedPayload = QString::fromStdString(encryptTotpPayload(
        parseAuthenticatorKey(QStringLiteral("otpauth://totp/Ex:ada?secret=JBSWY3DPEHPK3PXP")), totpKey));
    totpKey.wipeKey();
    runTask(saving(state).moveItem(totp.id, groupVault));
    EXPECT_EQ(server().items.find(totp.id)->vaultId, groupVault);
    SymmetricKey moved = serverItemKey(totp.id, *groupKey);
    EXPECT_EQ(moved.version(), 2);
    TotpSeed seed = TotpSeed::open(server().items.find(totp.id)->encryptedPayload.toStdString(), moved);
    EXPECT_EQ(seed.code(clock.now()).size(), 6);
    seed.wipeSeed();
    moved.wipeKey();
}

TEST_F(ItemMoveTrashTest, ADeletedItemIsNamedInTheTrashAndRestoredWithItsSecrets) {
    AppState& state = openItems();
    // A login with two server connections whose host keys this device pinned.
    VaultItem bank = login(QStringLiteral("Bank"), QStringLiteral("p1"));
    for (const char* serverId : {"srv-a", "srv-b"}) {
        Server connection;
        connection.id = QString::fromLatin1(serverId);
        connection.host = QStringLiteral("%1.example").arg(QString::fromLatin1(serverId));
        connection.username = QStringLiteral("ada");
        bank.connections.push_back(connection);
        state.keyringData->knownHosts[connection.id] = QStringLiteral("ssh-ed25519 AAAA");
    }
    state.keyringData->knownHosts[QStringLiteral("srv-other")] = QStringLiteral("ssh-ed25519 BBBB");
    const VaultItem saved = runTask(saving(state).saveItem(bank));
    runTask(saving(state).reveal(saved.id));

    runTask(saving(state).deleteItem(saved.id));
    const KeyringData kept = runTask(state.keyring().unlockWithPassword(test::kLocalPassword));
    EXPECT_EQ(kept.knownHosts,
              (std::map<QString, QString>{{QStringLiteral("srv-other"), QStringLiteral("ssh-ed25519 BBBB")}}));
    EXPECT_EQ(queries(state).itemById(saved.id), nullptr);
    EXPECT_FALSE(state._encrypted.contains(saved.id));
    EXPECT_FALSE(state._leases.contains(saved.id));
    EXPECT_FALSE(server().items.contains(saved.id));

    runTask(trash(state).loadTrash());
    const TrashState& view = trash(state).trash();
    EXPECT_FALSE(view.loading);
    ASSERT_TRUE(view.entries.has_value());
    ASSERT_EQ(view.entries->size(), 1u);
    EXPECT_EQ(view.entries->at(0).id, saved.id);
    EXPECT_EQ(view.entries->at(0).name, QStringLiteral("Bank"));
    EXPECT_EQ(view.entries->at(0).type, VaultItemType::login);
    EXPECT_TRUE(view.entries->at(0).purgeAt.has_value());

    runTask(trash(state).restoreDeletedItem(saved.id));
    EXPECT_TRUE(view.entries->empty());
    EXPECT_TRUE(runTask(trash(state)._readTrashSnapshots()).empty());
    ASSERT_NE(queries(state).itemById(saved.id), nullptr);
    const VaultItem back = runTask(saving(state).reveal(saved.id));
    EXPECT_EQ(back.name, QStringLiteral("Bank"));
    EXPECT_EQ(back.password, QStringLiteral("p1"));
}

// The items that left are found by walking the last item set and the new listing in id order: whichever ids
// leave (first, between others, last) and whatever order the listing comes in, exactly those are snapshotted, and
// of an id listed twice the first record is the one kept.
TEST_F(ItemMoveTrashTest, ANewListingSnapshotsExactlyTheItemsThatLeft) {
    AppState& state = openItems();
    Trash& bin = trash(state);
    auto note = [&](const TrashRecords& records) { trashNoteListing(bin, records); };
    note({{"m", "m1"}, {"a", "a1"}, {"z", "z1"}, {"k", "k1"}, {"a", "a2"}, {"q", "q1"}});
    EXPECT_TRUE(runTask(bin._readTrashSnapshots()).empty());
    ASSERT_EQ(bin.trash()._lastItems.size(), 5u);
    ASSERT_NE(bin.trash()._lastItem(QStringLiteral("a")), nullptr);
    EXPECT_EQ(bin.trash()._lastItem(QStringLiteral("a"))->metadata, QStringLiteral("a1"));

    note({{"q", "q2"}, {"b", "b1"}, {"m", "m2"}});
    const TrashSnapshots snapshots = runTask(bin._readTrashSnapshots());
    std::vector<std::pair<QString, QString>> taken;
    for (const auto& [id, snapshot] : snapshots)
        taken.emplace_back(id, snapshot.metadata);
    const std::vector<std::pair<QString, QString>> expected = {{QStringLiteral("a"), QStringLiteral("a1")},
                                                               {QStringLiteral("k"), QStringLiteral("k1")},
                                                               {QStringLiteral("z"), QStringLiteral("z1")}};
    EXPECT_EQ(taken, expected);
    ASSERT_EQ(bin.trash()._lastItems.size(), 3u);
    ASSERT_NE(bin.trash()._lastItem(QStringLiteral("m")), nullptr);
    EXPECT_EQ(bin.trash()._lastItem(QStringLiteral("m"))->metadata, QStringLiteral("m2"));
}

// Runs of listings with what happens between them, and the snapshots the store ends with (id and metadata): an
// item that leaves, comes back changed and leaves again is snapshotted as it was last listed; one trashed here is
// not snapshotted again when the next listing lacks it, but is once it was listed again and left; a set held for
// another user snapshots nothing; of a repeated id the first listed record is the one kept.
TEST_F(ItemMoveTrashTest, ListingsInARowSnapshotWhatLeftAsLastListed) {
    AppState& state = openItems();
    Trash& bin = trash(state);
    // A step: the listing, then, when named, the id trashed here (with its metadata) or the held set's user.
    struct Step {
        TrashRecords listing;
        const char* trashed = nullptr;
        const char* trashedMetadata = nullptr;
        const char* heldFor = nullptr;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        TrashRecords snapshots;
    };
    const std::vector<Case> cases = {
        {"gone, back changed, gone again",
         {{{{"a", "a1"}, {"b", "b1"}}}, {{{"a", "a1"}}}, {{{"b", "b2"}, {"a", "a1"}}}, {{{"a", "a1"}}}},
         {{"b", "b2"}}},
        {"trashed here, then listed again and gone",
         {{{{"a", "a1"}, {"b", "b1"}}, "b", "bT"},
          {{{"a", "a1"}}},
          {{{"a", "a1"}, {"c", "c1"}}},
          {{{"a", "a1"}, {"b", "b3"}}},
          {{}}},
         {{"a", "a1"}, {"b", "b3"}, {"c", "c1"}}},
        {"trashed here and not listed again",
         {{{{"a", "a1"}, {"b", "b1"}}, "b", "bT"}, {{{"a", "a1"}}}},
         {{"b", "bT"}}},
        {"held for another user",
         {{{{"a", "a1"}, {"b", "b1"}}, nullptr, nullptr, "someone else"}, {{{"c", "c1"}}}},
         {}},
        {"repeated ids", {{{{"a", "a1"}, {"b", "b1"}, {"a", "a2"}, {"b", "b2"}}}, {{}}}, {{"a", "a1"}, {"b", "b1"}}},
        {"nothing listed, then something", {{{}}, {{{"a", "a1"}}}}, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        bin.trash()._lastItems.clear();
        bin.trash()._userId.reset();
        runTask(bin._writeTrashSnapshots({}));
        for (const Step& step : test.steps) {
            trashNoteListing(bin, step.listing);
            if (step.trashed) {
                EncryptedItem item;
                item.id = QString::fromLatin1(step.trashed);
                item.vaultId = demoPersonalVaultId;
                item.encryptedMetadata = QString::fromLatin1(step.trashedMetadata);
                runTask(bin._rememberTrashed(item));
            }
            if (step.heldFor)
                bin.trash()._userId = QString::fromLatin1(step.heldFor);
        }
        std::vector<std::pair<QString, QString>> taken;
        for (const auto& [id, snapshot] : runTask(bin._readTrashSnapshots()))
            taken.emplace_back(id, snapshot.metadata);
        std::vector<std::pair<QString, QString>> expected;
        for (const auto& [id, metadata] : test.snapshots)
            expected.emplace_back(QString::fromLatin1(id), QString::fromLatin1(metadata));
        EXPECT_EQ(taken, expected);
    }
}

// The set of the refresh before a lock is what the first refresh after the unlock compares with.
TEST_F(ItemMoveTrashTest, AnItemDeletedElsewhereWhileLockedIsSnapshottedAfterTheUnlock) {
    AppState& state = openItems();
    const QString gone = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Locked away"));
    const QString metadata = server().items.find(gone)->encryptedMetadata;
    refresh(state);
    state.part<UnlockLock>().lock();
    ASSERT_EQ(state.stage, AppStage::locked);
    core().deleteItem(gone);
    runTask(state.part<UnlockLock>().unlockWithPassword(test::kLocalPassword));
    ASSERT_EQ(state.stage, AppStage::ready);
    refresh(state);
    runTask(trash(state).trash()._serial([] { return itemsTrashNothing(); }));

    const TrashSnapshots snapshots = runTask(trash(state)._readTrashSnapshots());
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots.begin()->first, gone);
    EXPECT_EQ(snapshots.begin()->second.metadata, metadata);
}

TEST_F(ItemMoveTrashTest, ItemsDeletedElsewhereKeepTheirNamesAndTheStoreSurvivesALock) {
    AppState& state = openItems();
    const QString elsewhere = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Old laptop"));
    refresh(state);
    core().deleteItem(elsewhere);
    // Deleted before this device ever listed it: no snapshot, no name.
    const QString unseen = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Never seen"));
    clock.advance(std::chrono::seconds(1));
    core().deleteItem(unseen);
    refresh(state);
    // The refresh stored the departed item's snapshot without waiting; wait for the store's queue.
    runTask(trash(state).trash()._serial([] { return itemsTrashNothing(); }));

    state.part<UnlockLock>().lock();
    ASSERT_EQ(state.stage, AppStage::locked);
    // Locking keeps the item set of the last refresh.
    EXPECT_EQ(trash(state).trash()._userId, demoUserId);
    runTask(state.part<UnlockLock>().unlockWithPassword(test::kLocalPassword));
    ASSERT_EQ(state.stage, AppStage::ready);

    runTask(trash(state).loadTrash());
    const std::vector<TrashEntry>& entries = *trash(state).trash().entries;
    ASSERT_EQ(entries.size(), 2u);
    // Newest deletion first.
    EXPECT_EQ(entries[0].id, unseen);
    EXPECT_FALSE(entries[0].name.has_value());
    EXPECT_FALSE(entries[0].type.has_value());
    EXPECT_EQ(entries[1].id, elsewhere);
    EXPECT_EQ(entries[1].name, QStringLiteral("Old laptop"));

    // Restoring several: a live item answers "restore_blocked", the others come back.
    const VaultItem live = runTask(saving(state).saveItem(login(QStringLiteral("Live"), QStringLiteral("x"))));
    const std::map<QString, QString> failures = runTask(trash(state).restoreDeletedItems({elsewhere, live.id, unseen}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.at(live.id), QString::fromLatin1(kRestoreBlockedSentence));
    EXPECT_TRUE(trash(state).trash().entries->empty());
    EXPECT_NE(queries(state).itemById(elsewhere), nullptr);
    EXPECT_NE(queries(state).itemById(unseen), nullptr);

    // Signing out forgets the held item set, so another account's first refresh snapshots nothing of it.
    ASSERT_FALSE(trash(state).trash()._lastItems.empty());
    runTask(state.part<UnlockLock>().logout());
    ASSERT_EQ(state.stage, AppStage::signedOut);
    EXPECT_TRUE(trash(state).trash()._lastItems.empty());
    EXPECT_FALSE(trash(state).trash()._userId.has_value());
    EXPECT_FALSE(trash(state).trash().entries.has_value());
}

TEST_F(ItemMoveTrashTest, PruningDropsPurgedYearOldAndTheOldestBeyondTheLimit) {
    const TimePoint now = clock.now();
    const auto ms = [](TimePoint time) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    };
    TrashSnapshots snapshots;
    const auto put = [&](const QString& id, TimePoint taken, std::optional<TimePoint> purge = std::nullopt) {
        snapshots[id] = TrashSnapshot{QStringLiteral("v"), QStringLiteral("login"), QStringLiteral("m"), ms(taken),
                                      purge ? std::optional(ms(*purge)) : std::nullopt};
    };
    put(QStringLiteral("old"), now - std::chrono::days(367));
    put(QStringLiteral("year"), now - std::chrono::days(365));
    put(QStringLiteral("purged"), now, now);
    put(QStringLiteral("later"), now, now + std::chrono::days(1));
    pruneTrashSnapshots(snapshots, now);
    EXPECT_EQ(snapshots.size(), 2u);
    EXPECT_TRUE(snapshots.contains(QStringLiteral("year")));
    EXPECT_TRUE(snapshots.contains(QStringLiteral("later")));

    snapshots.clear();
    for (int k = 0; k < 2001; ++k)
        put(QStringLiteral("s%1").arg(k), now - std::chrono::minutes(2001 - k));
    pruneTrashSnapshots(snapshots, now);
    EXPECT_EQ(snapshots.size(), kTrashSnapshotLimit);
    EXPECT_FALSE(snapshots.contains(QStringLiteral("s0")));
    EXPECT_TRUE(snapshots.contains(QStringLiteral("s1")));

    // The stored text reads back, and malformed entries are left out.
    Json stored = trashSnapshotsToJson(snapshots);
    stored["bad"] = Json{{"v", "x"}, {"t", "login"}, {"m", "y"}, {"s", "not a number"}};
    EXPECT_EQ(trashSnapshotsFromJson(stored).size(), kTrashSnapshotLimit);
}

TEST_F(ItemMoveTrashTest, VaultQueriesNameCountAndOrderTheVaults) {
    AppState& state = openItems();
    addTeamVault(state);
    // The personal vault first even when listed later; a vault without a key is left out.
    std::vector<Vault> groupFirst;
    for (const bool group : {true, false})
        for (const Vault& vault : state.vaults)
            if ((vault.id == groupVault) == group)
                groupFirst.push_back(vault);
    state.vaults = std::move(groupFirst);
    Vault stray;
    stray.id = QStringLiteral("stray-vault");
    stray.type = VaultType::group;
    state.vaults.push_back(stray);
    const std::vector<Vault> usable = queries(state).usableVaults();
    ASSERT_EQ(usable.size(), 2u);
    EXPECT_EQ(usable[0].id, demoPersonalVaultId);
    EXPECT_EQ(usable[1].id, groupVault);

    const Group group = *state.part<ApprovalPolicy>().groupOfVault(groupVault);
    const QString groupLabel = group.everyone ? QStringLiteral("Team") : group.name + QStringLiteral(" · Team");
    struct Case {
        QString vaultId;
        QString label;
        std::int64_t audience;
        bool gate;
    };
    const Case cases[] = {
        {demoPersonalVaultId, QStringLiteral("Personal"), 1, false},
        {groupVault, groupLabel, static_cast<std::int64_t>(group.memberIds.size()), true},
        {stray.id, QStringLiteral("Shared vault"), 1, false},
        {QStringLiteral("nowhere"), QStringLiteral("Unknown"), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vaultId.toStdString());
        EXPECT_EQ(queries(state).vaultLabel(c.vaultId), c.label);
        EXPECT_EQ(queries(state).vaultAudience(c.vaultId), c.audience);
        EXPECT_EQ(queries(state).canGate(c.vaultId), c.gate);
    }

    runTask(saving(state).saveItem(login(QStringLiteral("Bank of Ada"), QStringLiteral("a"))));
    runTask(saving(state).saveItem(login(QStringLiteral("Mail"), QStringLiteral("b"), QStringLiteral("bank.example"))));
    runTask(saving(state).saveItem(login(QStringLiteral("Shop"), QStringLiteral("c"))));
    std::vector<QString> found;
    for (std::size_t position : queries(state).searchItems(QStringLiteral(" BANK ")))
        found.push_back(state.items[position].name);
    EXPECT_EQ(found, (std::vector<QString>{QStringLiteral("Mail"), QStringLiteral("Bank of Ada")}));
    // The index follows a change of the list.
    runTask(saving(state).deleteItem(state.items[1].id));
    EXPECT_EQ(queries(state).searchItems(QStringLiteral("bank")).size(), 1u);
    EXPECT_FALSE(queries(state).isShared(state.items.front()));
}

// Quick search answers from the list's search index: the first eight matches in list order and the count of all,
// as filtering the items one by one answers, also once the list changes and takes a text beyond Latin-1.
TEST_F(ItemMoveTrashTest, QuickSearchFindsWhatTheItemFilterFindsAndFollowsTheList) {
    AppState& state = openItems();
    QuickAccessState& quick = state.part<QuickAccessState>();
    for (int i = 0; i < 10; ++i)
        runTask(saving(state).saveItem(login(QStringLiteral("Bank %1").arg(i), QStringLiteral("p"),
                                             i % 3 ? QString() : QStringLiteral("https://büro.example"))));
    runTask(saving(state).saveItem(login(QStringLiteral("Shop"), QStringLiteral("p"))));
    const auto check = [&](const char* stage) {
        for (const char* text : {"bank", " BANK 1 ", "BÜRO", "shop", "ada", "zzz", "", "  ", "банк"}) {
            SCOPED_TRACE(std::string(stage) + " \"" + text + '"');
            const QString query = QString::fromUtf8(text);
            const std::vector<std::size_t> all = matchingItems(state.items, query);
            std::vector<QString> expected;
            if (!query.trimmed().isEmpty())
                for (std::size_t i = 0; i < std::min<std::size_t>(all.size(), kQuickSearchLimit); ++i)
                    expected.push_back(state.items[all[i]].id);
            std::vector<QString> found;
            for (const VaultItem& item : quick.quickSearch(query))
                found.push_back(item.id);
            EXPECT_EQ(found, expected);
            EXPECT_EQ(quick.quickSearchCount(query), query.trimmed().isEmpty() ? 0 : static_cast<int>(all.size()));
        }
    };
    check("latin-1");
    runTask(saving(state).saveItem(login(QString::fromUtf8("БАНК"), QStringLiteral("p"))));
    check("beyond latin-1");
    runTask(saving(state).deleteItem(quick.quickSearch(QStringLiteral("bank 4")).at(0).id));
    check("after a deletion");
    EXPECT_EQ(quick.quickSearchCount(QStringLiteral("bank")), 9);
}

// Enter on a quick-search result copies the password of a login or an API key that the user may view and that
// opens without asking; every other item is opened instead. The reveal behind the copy answers nothing when the
// vault is locked, before it or by the time the item is open.
TEST_F(ItemMoveTrashTest, QuickEnterCopiesOnlyOpenLoginsAndApiKeysAndNothingOnceLocked) {
    AppState& state = openItems();
    QuickAccessState& quick = state.part<QuickAccessState>();
    const QString mail = runTask(saving(state).saveItem(login(QStringLiteral("Mail"), QStringLiteral("pw-mail")))).id;
    VaultItem key = login(QStringLiteral("Deploy key"), QStringLiteral("k-123"));
    key.type = VaultItemType::apiKey;
    const QString deploy = runTask(saving(state).saveItem(key)).id;
    VaultItem note;
    note.type = VaultItemType::note;
    note.name = QStringLiteral("Door code");
    note.notes = SecretText(QStringLiteral("4711"));
    const QString door = runTask(saving(state).saveItem(note)).id;
    VaultItem onRequest = login(QStringLiteral("Payroll"), QStringLiteral("pw-pay"));
    onRequest.onRequest = true;
    VaultItem fillOnly = login(QStringLiteral("Shared shop"), QStringLiteral("pw-shop"));
    fillOnly.canView = false;

    const struct {
        const char* name;
        VaultItem item;
        QuickEnterAction action;
    } actions[] = {
        {"login", *queries(state).itemById(mail), QuickEnterAction::copyPassword},
        {"API key", *queries(state).itemById(deploy), QuickEnterAction::copyPassword},
        {"note", *queries(state).itemById(door), QuickEnterAction::openItem},
        {"login opened on request", onRequest, QuickEnterAction::openItem},
        {"login the user may not view", fillOnly, QuickEnterAction::openItem},
    };
    for (const auto& c : actions)
        EXPECT_EQ(quick.quickEnterAction(c.item), c.action) << c.name;

    const auto revealed = [&](const QString& id) {
        const std::optional<SecretText> password = runTask(quick.quickRevealPassword(id));
        return password ? std::optional<QString>(password->toQString()) : std::nullopt;
    };
    EXPECT_EQ(revealed(mail), std::optional<QString>(QStringLiteral("pw-mail")));
    EXPECT_EQ(revealed(deploy), std::optional<QString>(QStringLiteral("k-123")));
    EXPECT_EQ(revealed(door), std::nullopt);
    EXPECT_EQ(revealed(QStringLiteral("gone")), std::nullopt);

    // The vault locks as the reveal tells what it opened: the password is not handed out.
    bool locked = false;
    const QMetaObject::Connection locking = QObject::connect(&state, &AppState::changed, [&state, &locked] {
        if (!std::exchange(locked, true))
            state.part<UnlockLock>().lock();
    });
    EXPECT_EQ(revealed(deploy), std::nullopt);
    QObject::disconnect(locking);
    ASSERT_EQ(state.stage, AppStage::locked);
    EXPECT_EQ(revealed(mail), std::nullopt);
}

TEST_F(ItemMoveTrashTest, RecipientsAreRecordedSortedSeededOnceAndSealedOnlyToKnownMembers) {
    AppState& state = openItems();
    addTeamVault(state);
    VaultRecipients& recipients = state.part<VaultRecipients>();
    // The refresh seeded the managed group vault with its granted, certified members.
    ASSERT_TRUE(state.keyringData->vaultRecipients.contains(groupVault));
    EXPECT_EQ(state.keyringData->vaultRecipients.at(groupVault), std::vector<QString>{demoUserId});

    runTask(recipients._recordRecipients(groupVault, {QStringLiteral("u9"), QStringLiteral("u3")}));
    runTask(recipients._recordRecipients(groupVault, {QStringLiteral("u3"), QStringLiteral("u2")}));
    const std::vector<QString> merged{QStringLiteral("u2"), QStringLiteral("u3"), QStringLiteral("u9"), demoUserId};
    std::vector<QString> expected = merged;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(state.keyringData->vaultRecipients.at(groupVault), expected);
    EXPECT_EQ(runTask(state.keyring().unlockWithPassword(test::kLocalPassword)).vaultRecipients.at(groupVault),
              expected);

    // Seeding leaves an existing record alone.
    runTask(recipients._recordRecipients(groupVault, {QStringLiteral("u5")}, true));
    runTask(recipients._seedRecipients());
    EXPECT_EQ(state.keyringData->vaultRecipients.at(groupVault), std::vector<QString>{QStringLiteral("u5")});

    // Filtering keeps the user and the recorded ids, in the candidates' order.
    EXPECT_EQ(recipients._knownRecipients(groupVault, {QStringLiteral("u7"), demoUserId, QStringLiteral("u5")}),
              (std::vector<QString>{demoUserId, QStringLiteral("u5")}));
    EXPECT_EQ(recipients._knownRecipients(QStringLiteral("unrecorded"), {QStringLiteral("u5"), demoUserId}),
              std::vector<QString>{demoUserId});

    // The user is sealed to even in the personal vault without trust; nobody else is.
    const std::vector<MemberKey> sealed = recipients._sealFor(personalKey, {QStringLiteral("u5"), demoUserId}, nullptr);
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0].userId, demoUserId);
    SymmetricKey opened = unwrapVaultKey(sealed[0].wrappedKey.toStdString(), account.box, demoUserId.toStdString(),
                                         personalKey.id(), account.sign, personalKey.version());
    EXPECT_TRUE(std::equal(opened.bytes().begin(), opened.bytes().end(), personalKey.bytes().begin()));
    opened.wipeKey();
    // An uncertified id is left out of a shareable vault too.
    const OrganizationTrust& trust = state.trusts.at(teamId);
    EXPECT_EQ(recipients._sealFor(*groupKey, {QStringLiteral("u5"), demoUserId}, &trust).size(), 1u);
}

} // namespace
} // namespace zelvon
