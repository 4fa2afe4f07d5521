/*
 * Checks the demo server's engine by calling it directly, with no latency in between. A test lays
 * out vaults, items and requests through the fixture or by writing to the state, calls the core,
 * and compares both the answer and the stored record. The references that addItem and addRequest
 * return point into that state, so later expectations read the effect of a call through them.
 * Refusals are gathered with refusalOf and compared by status, code, message or details. Time
 * moves only when a test advances the manual clock, which makes deadlines and leases exact.
 */
#include <gtest/gtest.h>

#include "mock_api_fixture.h"

namespace zelvon::test {
namespace {

using namespace std::chrono_literals;

// Ids of further members beside demoUserId, which is "u1" and is the user the core answers for.
const QString itemsU2 = QStringLiteral("u2");
const QString itemsU3 = QStringLiteral("u3");

using MockServerStateTest = MockServerFixture;
using MockItemsTest = MockServerFixture;

// ---- Shared routines ----

TEST_F(MockServerStateTest, IdsShareOneCounterFromOneHundred) {
    // The prefix does not select a counter: a number spent on "r" is skipped for "i". Building the
    // fixture spends none, so the first id is 100.
    EXPECT_EQ(core.newId(QStringLiteral("r")), QStringLiteral("r100"));
    EXPECT_EQ(core.newId(QStringLiteral("i")), QStringLiteral("i101"));
    EXPECT_EQ(core.newId(QStringLiteral("r")), QStringLiteral("r102"));
    // Creating an item draws from the same counter, so after r102 the item becomes i103.
    EXPECT_EQ(core.createItem(demoPersonalVaultId, VaultItemType::login, std::nullopt).id, QStringLiteral("i103"));
}

TEST_F(MockServerStateTest, ItemLookupRefusals) {
    const MockItem& trashed = addItem(demoPersonalVaultId, VaultItemType::login);
    // The id is copied before the deletion so that nothing below relies on the reference once the
    // item has left the live ones.
    const QString trashedId = trashed.id;
    core.deleteItem(trashedId);
    // A code of nullopt means that the refusal must carry no code at all, as for an unknown id,
    // which is told by its 404 and message alone.
    const struct {
        QString id;
        std::optional<int> status;
        std::optional<std::string> code;
        QString message;
    } cases[] = {
        {trashedId, 409, "pending_deletion", QStringLiteral("This item is pending deletion.")},
        {QStringLiteral("i999"), 404, std::nullopt, QStringLiteral("Item not found.")},
    };
    for (const auto& c : cases) {
        // Each call is tried on both ids, six refusals in all, to show that these operations turn
        // away a trashed or unknown item in the same way. None of them succeeds, so the order of
        // the calls does not matter.
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { core.releaseItem(c.id); },
                 [&] { core.deleteItem(c.id); },
                 [&] { core.updateItemMetadata(c.id, QStringLiteral("m")); },
             }) {
            const ApiException refusal = refusalOf(call);
            EXPECT_EQ(refusal.status(), c.status);
            EXPECT_EQ(refusal.code(), c.code);
            EXPECT_EQ(refusal.message(), c.message);
        }
    }
    EXPECT_EQ(refusalOf([&] { core.createItem(QStringLiteral("v9"), VaultItemType::login, std::nullopt); }).message(),
              QStringLiteral("Vault not found."));
}

TEST_F(MockServerStateTest, SyncNoticesListOnlyLaterRevocations) {
    // The feed gets the entries 1, 2 and 3, with the server's counter at the last of them.
    for (std::int64_t counter = 1; counter <= 3; ++counter) {
        RevocationEntry entry;
        entry.counter = counter;
        entry.scope = QStringLiteral("device");
        state().revocationFeed.push_back(entry);
    }
    state().revocationCounter = 3;
    // The value marks the last revocation already known. With 1, the entries 2 and 3 are left, so
    // two are listed and the first has counter 2.
    state().revocationsAfter = 1;
    SyncNotices notices = core.syncNotices();
    ASSERT_TRUE(notices.revocations.has_value());
    ASSERT_EQ(notices.revocations->revoked.size(), 2u);
    EXPECT_EQ(notices.revocations->revoked.front().counter, 2);

    // The bound is exclusive: after 3, entry 3 is no longer listed, yet the notice is still
    // present and reports the counter 3.
    state().revocationsAfter = 3;
    notices = core.syncNotices();
    EXPECT_TRUE(notices.revocations->revoked.empty());
    EXPECT_EQ(notices.revocations->counter, 3);
    EXPECT_TRUE(notices.maintenance.empty());
}

TEST_F(MockServerStateTest, MemberViewOfAnOrganization) {
    addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(itemsU2, OrgRole::member)});
    MockTrust trust;
    // The identity is given without a roster, and the view must then leave trust out altogether
    // instead of filling it in part.
    trust.identity = Json{{"version", 2}, {"key_id", "kid"}, {"public_key", "pk"}};
    state().trust.set(orgId, trust);

    Organization view = core.view(state().organizations.front());
    EXPECT_FALSE(view.trust.has_value()) << "an identity without a roster is no trust";
    ASSERT_EQ(view.groups.size(), 1u);
    // addOrganization granted the vault key to the demo user only, so u2 is a member of the group
    // but still waits for the key.
    EXPECT_EQ(view.groups[0].ungrantedMemberIds, std::vector<QString>{itemsU2});
    EXPECT_EQ(view.groups[0].memberCount, 2);
    EXPECT_FALSE(view.awaitingDeviceClearance);
    EXPECT_FALSE(view.invited);
    EXPECT_FALSE(view.hasRecoveryKey);
    EXPECT_TRUE(view.pendingInvitations.empty());

    // These writes go to the stored trust record. The view taken earlier is a value and does not
    // follow them, which is why it is asked for again below.
    state().trust.find(orgId)->roster = QStringLiteral("roster");
    state().trust.find(orgId)->pins.set(demoUserId, QStringLiteral("my-pin"));
    // Grants are added to those already there: with u2 supplied, the demo user's earlier grant
    // still counts and nobody is left ungranted.
    core.putVaultKeys(groupVaultId, 1, {MemberKey{itemsU2, QStringLiteral("wrapped-u2")}}, std::nullopt);
    view = core.view(state().organizations.front());
    EXPECT_TRUE(view.groups[0].ungrantedMemberIds.empty());
    ASSERT_TRUE(view.trust.has_value());
    // Version and key id are read out of the identity's JSON, while the pin is the one filed under
    // the demo user's id.
    EXPECT_EQ(view.trust->version, 2);
    EXPECT_EQ(view.trust->keyId, QStringLiteral("kid"));
    EXPECT_EQ(view.trust->rosterToken, QStringLiteral("roster"));
    EXPECT_EQ(view.trust->myPin, QStringLiteral("my-pin"));
}

// ---- Vaults ----

TEST_F(MockItemsTest, VaultListing) {
    addOrganization({demoMember(demoUserId, OrgRole::owner)});
    MockVault foreign;
    // Neither owned by the demo user nor tied to a group, so this vault must stay out of the
    // listing although it is in the state.
    foreign.id = QStringLiteral("v-other");
    foreign.owner = itemsU2;
    state().vaults.set(foreign.id, foreign);
    // The target is 3 while the keys below are stored for version 2, so the two version fields of
    // the listed vault must differ: 2 for the wrapped key and 3 for the vault.
    state().rotationTargets.set(groupVaultId, 3);
    core.putVaultKeys(groupVaultId, 2, {}, QStringLiteral("recovery"));

    const std::vector<Vault> vaults = core.vaults();
    ASSERT_EQ(vaults.size(), 2u) << "another user's personal vault is never listed";
    EXPECT_EQ(vaults[0].id, demoPersonalVaultId);
    EXPECT_EQ(vaults[0].wrappedKey, QStringLiteral("wrapped-personal"));
    EXPECT_EQ(vaults[1].id, groupVaultId);
    EXPECT_EQ(vaults[1].wrappedKeyVersion, 2) << "an empty grant list still sets the key version";
    EXPECT_EQ(vaults[1].keyVersion, 3) << "the pending rotation's target";
    EXPECT_EQ(vaults[1].organizationId, orgId);
    // The recovery copy is stored even though the same call brought no member keys.
    EXPECT_EQ(state().vaults.find(groupVaultId)->recoveryCopy, QStringLiteral("recovery"));
}

// ---- Creating, listing and deleting ----

TEST_F(MockItemsTest, DraftsAreNotListedAndLeaveNoTrash) {
    // createItem leaves a draft, while addItem writes a finished item; only the second may show up
    // in the listing.
    const EncryptedItem draft = core.createItem(demoPersonalVaultId, VaultItemType::note, std::nullopt);
    const MockItem& stored = addItem(demoPersonalVaultId, VaultItemType::login);
    const std::vector<EncryptedItem> listed = core.items();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, stored.id);

    core.deleteItem(draft.id);
    EXPECT_TRUE(core.deletedItems().empty());
    // A deleted draft is gone at once. It is in neither the live items nor the trash, so restoring
    // it fails as for an id that never existed.
    EXPECT_EQ(refusalOf([&] { core.restoreItem(draft.id); }).message(), QStringLiteral("Item not found."));
}

TEST_F(MockItemsTest, AuthenticatorItemsAtCreation) {
    addOrganization({demoMember(demoUserId, OrgRole::owner)});
    // The mode "issued" is refused for the personal vault; the same request against the group
    // vault succeeds further down.
    const ApiException refusal =
        refusalOf([&] { core.createItem(demoPersonalVaultId, VaultItemType::totp, QStringLiteral("issued")); });
    EXPECT_EQ(refusal.status(), 422);
    EXPECT_EQ(refusal.code(), "totp_issued_requires_group_vault");
    EXPECT_EQ(refusal.message(), QStringLiteral("Server-issued codes need a group vault."));

    // With no mode given, an authenticator item falls back to "client" with six digits and a
    // period of 30 seconds.
    const EncryptedItem client = core.createItem(demoPersonalVaultId, VaultItemType::totp, std::nullopt);
    ASSERT_TRUE(client.totp.has_value());
    EXPECT_EQ(client.totp->mode, QStringLiteral("client"));
    EXPECT_EQ(client.totp->digits, 6);
    EXPECT_EQ(client.totp->period, 30);
    EXPECT_TRUE(core.createItem(groupVaultId, VaultItemType::totp, QStringLiteral("issued")).totp->issued());
    // The code settings belong to authenticator items only; a login gets none, even in a group
    // vault.
    EXPECT_FALSE(core.createItem(groupVaultId, VaultItemType::login, std::nullopt).totp.has_value());
}

TEST_F(MockItemsTest, TrashDeleteRestoreAndPurge) {
    // Only the ids are kept, because the items go back and forth between the live ones and the
    // trash in this test.
    const QString first = addItem(demoPersonalVaultId, VaultItemType::login).id;
    const QString second = addItem(demoPersonalVaultId, VaultItemType::note).id;
    const TimePoint deletedAt = clock.now();
    core.deleteItem(first);
    EXPECT_EQ(refusalOf([&] { core.deleteItem(first); }).code(), "pending_deletion");
    // Restoring an item that is still live is refused with its own code, not reported as missing.
    EXPECT_EQ(refusalOf([&] { core.restoreItem(second); }).code(), "restore_blocked");

    std::vector<DeletedItem> trash = core.deletedItems();
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0].deletedAt, deletedAt);
    EXPECT_EQ(trash[0].purgeAt, deletedAt + 30 * 24h);

    // The hour separates the restore from the creation, so the check on updatedAt proves that
    // restoring sets it anew.
    clock.advance(1h);
    const EncryptedItem restored = core.restoreItem(first);
    EXPECT_EQ(restored.updatedAt, clock.now());
    EXPECT_EQ(restored.encryptedMetadata, QStringLiteral("meta-") + first);
    const std::vector<EncryptedItem> listed = core.items();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].id, first) << "a restored item comes after those already live";

    core.deleteItem(first);
    // The second deletion starts a new period of 30 days. The clock is moved to exactly its end,
    // and the item already counts as due for purging at that moment.
    clock.advance(30 * 24h);
    // This has to come before restoreItem: the due item is still in the trash here and is answered
    // as pending deletion, while the restore below removes it and then finds nothing.
    EXPECT_EQ(refusalOf([&] { core.releaseItem(first); }).code(), "pending_deletion")
        << "only the trash listing and restore purge";
    const ApiException purged = refusalOf([&] { core.restoreItem(first); });
    EXPECT_EQ(purged.status(), 404);
    EXPECT_EQ(purged.message(), QStringLiteral("Item not found."));
}

// ---- Storing and moving ----

TEST_F(MockItemsTest, StoringWithANewKeyClearsPendingApprovals) {
    addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(itemsU2, OrgRole::admin),
                     demoMember(itemsU3, OrgRole::member)});
    const MockItem& item = addItem(groupVaultId, VaultItemType::login, true, {itemsU2, itemsU3});
    // Two approvals are required and only one is entered, so the request is still open when the
    // item is stored.
    MockRequest& request = addRequest(item.id, demoUserId, 2);
    request.approvals.set(itemsU2, QStringLiteral("Member u2"));
    request.grants.set(itemsU2, QStringLiteral("grant"));

    store(item, {itemsU2, itemsU3}, true, false, item.itemKeyVersion);
    EXPECT_EQ(request.approvals.size(), 1u) << "same key: the approval stays";
    // The item was at key version 1, so 2 means a new key. What was approved or granted for the
    // old key is dropped, but the request itself stays pending and can collect approvals again.
    store(item, {itemsU2, itemsU3}, true, false, 2);
    EXPECT_TRUE(request.approvals.empty());
    EXPECT_TRUE(request.grants.empty());
    EXPECT_EQ(request.status, AccessRequestStatus::pending);
}

TEST_F(MockItemsTest, StoringKeepsOrReplacesTargetsAndApprovers) {
    const MockItem& item = addItem(demoPersonalVaultId, VaultItemType::login);
    // Sets one target and the exemption, so that the next store can show which of them survives
    // when it is not given again.
    core.updateItem(item.id, QStringLiteral("m1"), QStringLiteral("p1"), 1, QStringLiteral("w1"), false, {},
                    std::vector<ItemTarget>{ItemTarget{QStringLiteral("t1"), QStringLiteral("e1")}}, true);
    EXPECT_TRUE(item.approvalExempt);
    // Targets left out are kept, whereas the exemption is taken from the call each time, so false
    // clears it.
    const EncryptedItem answer = core.updateItem(item.id, QStringLiteral("m2"), QStringLiteral("p2"), 1,
                                                 QStringLiteral("w2"), false, {}, std::nullopt, false);
    ASSERT_EQ(answer.targets.size(), 1u) << "no targets given: they stay";
    EXPECT_EQ(answer.targets[0].targetId, QStringLiteral("t1"));
    EXPECT_EQ(item.encryptedPayload, QStringLiteral("p2"));
    EXPECT_EQ(item.wrappedItemKey, QStringLiteral("w2"));
    EXPECT_FALSE(item.approvalExempt);

    // Three entries name two users: "a" for u2, "b" for u3, then "c" for u2 again. Two keys
    // remain, and u2 holds "c".
    core.updateItem(item.id, QStringLiteral("m3"), QStringLiteral("p3"), 1, QString(), true,
                    {MemberKey{itemsU2, QStringLiteral("a")}, MemberKey{itemsU3, QStringLiteral("b")},
                     MemberKey{itemsU2, QStringLiteral("c")}},
                    std::nullopt, false);
    ASSERT_EQ(item.approverKeys.size(), 2u);
    EXPECT_EQ(*item.approverKeys.find(itemsU2), QStringLiteral("c")) << "a later entry for the same user wins";
}

TEST_F(MockItemsTest, MoveWithoutPayloadIsRefusedAndChangesNothing) {
    addOrganization({demoMember(demoUserId, OrgRole::owner)});
    MockItem& login = addItem(demoPersonalVaultId, VaultItemType::login);
    // Set by hand so that a move has something to clear; it must still be set after the refused
    // move and be gone after the successful one.
    login.approvalExempt = true;
    // The call asks for another vault and key version 2. That vault, version and exemption are all
    // unchanged afterwards shows that the refusal comes before the first write.
    const ApiException refusal = refusalOf(
        [&] { core.moveItem(login.id, QStringLiteral("m"), 2, {}, groupVaultId, QStringLiteral("w"), std::nullopt); });
    EXPECT_EQ(refusal.message(), QStringLiteral("Missing payload."));
    EXPECT_FALSE(refusal.status().has_value());
    EXPECT_FALSE(refusal.code().has_value());
    EXPECT_EQ(login.vaultId, demoPersonalVaultId);
    EXPECT_EQ(login.itemKeyVersion, 1);
    EXPECT_TRUE(login.approvalExempt);

    // The same move with a payload goes through. It also ends the exemption, which does not travel
    // with the item into the new vault.
    const EncryptedItem moved =
        core.moveItem(login.id, QStringLiteral("m"), 2, {}, groupVaultId, QStringLiteral("w"), QStringLiteral("p"));
    EXPECT_EQ(moved.vaultId, groupVaultId);
    EXPECT_FALSE(moved.approvalExempt);
    EXPECT_EQ(login.encryptedPayload, QStringLiteral("p"));

    MockItem& passkey = addItem(demoPersonalVaultId, VaultItemType::passkey);
    // The payload "x" is accepted but not used, since the stored one of a passkey stays in place.
    core.moveItem(passkey.id, QStringLiteral("m"), 1, {}, groupVaultId, QStringLiteral("w"), QStringLiteral("x"));
    EXPECT_EQ(passkey.encryptedPayload, QStringLiteral("payload-") + passkey.id) << "a passkey keeps its payload";
    // No payload is given here either, but for a passkey the answer is about the unknown vault and
    // not about the payload.
    EXPECT_EQ(refusalOf([&] {
                  core.moveItem(passkey.id, QStringLiteral("m"), 1, {}, QStringLiteral("v9"), QStringLiteral("w"),
                                std::nullopt);
              }).message(),
              QStringLiteral("Vault not found."));
}

// ---- Release ----

TEST_F(MockItemsTest, ReleasesAndLeases) {
    addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(itemsU2, OrgRole::admin)});
    const MockItem& login = addItem(demoPersonalVaultId, VaultItemType::login);
    const MockItem& passkey = addItem(demoPersonalVaultId, VaultItemType::passkey);
    // The demo user is one of the approvers, so the release hands over the copy sealed for that
    // user and needs no request.
    const MockItem& approverOf = addItem(groupVaultId, VaultItemType::login, true, {demoUserId, itemsU2});
    // Here only u2 is an approver; the demo user gets in solely through the approved request that
    // follows.
    const MockItem& gated = addItem(groupVaultId, VaultItemType::login, true, {itemsU2});
    MockRequest& grant = addRequest(gated.id, demoUserId);
    grant.status = AccessRequestStatus::approved;
    grant.grantedKey = QStringLiteral("granted");
    grant.expiresAt = clock.now() + 10min;

    // A lease lasts one hour unless the grant ends sooner: with ten minutes left on the grant, the
    // lease is ten minutes. On-request items answer with a sealed key and an empty wrapped key,
    // and a passkey's payload is withheld.
    const struct {
        const char* name;
        QString itemId;
        QString payload;
        QString wrappedKey;
        std::optional<QString> sealedKey;
        Microseconds lease;
    } cases[] = {
        {"plain", login.id, login.encryptedPayload, login.wrappedItemKey, std::nullopt, 1h},
        {"passkey", passkey.id, QString(), passkey.wrappedItemKey, std::nullopt, 1h},
        {"approver", approverOf.id, approverOf.encryptedPayload, QString(), QStringLiteral("sealed-for-u1"), 1h},
        {"grant ending in ten minutes", gated.id, gated.encryptedPayload, QString(), QStringLiteral("granted"), 10min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ItemRelease release = core.releaseItem(c.itemId);
        EXPECT_EQ(release.encryptedPayload, c.payload);
        EXPECT_EQ(release.wrappedItemKey, c.wrappedKey);
        EXPECT_EQ(release.sealedItemKey, c.sealedKey);
        EXPECT_EQ(release.leaseExpiresAt, clock.now() + c.lease);
    }

    // This reaches the grant's expiresAt exactly, and the grant no longer counts at that instant.
    clock.advance(10min);
    const ApiException lapsed = refusalOf([&] { core.releaseItem(gated.id); });
    EXPECT_EQ(lapsed.code(), "approval_required");
    EXPECT_EQ(grant.status, AccessRequestStatus::expired) << "a lapsed grant is marked on the way";
}

TEST_F(MockItemsTest, StoringAnOnRequestItemExpiresItsGrants) {
    addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(itemsU2, OrgRole::admin),
                     demoMember(itemsU3, OrgRole::admin)});
    const MockItem& gated = addItem(groupVaultId, VaultItemType::login, true, {itemsU2, itemsU3});
    MockRequest& grant = addRequest(gated.id, demoUserId);
    // The grant has no expiry time, so only the store below can end it.
    grant.status = AccessRequestStatus::approved;
    grant.grantedKey = QStringLiteral("granted");
    EXPECT_EQ(core.releaseItem(gated.id).sealedItemKey, QStringLiteral("granted"));

    // The key version is unchanged, and still the approved grant expires. This differs from a
    // pending request, whose approvals survive a store under the same key.
    store(gated, {itemsU2, itemsU3}, true);
    EXPECT_EQ(grant.status, AccessRequestStatus::expired);
    // A new open request with one of two approvals; the refusal below takes its counts from it.
    MockRequest& waiting = addRequest(gated.id, demoUserId, 2);
    waiting.approvals.set(itemsU3, QStringLiteral("Member u3"));
    const ApiException refusal = refusalOf([&] { core.releaseItem(gated.id); });
    EXPECT_EQ(refusal.status(), 403);
    EXPECT_EQ(refusal.code(), "approval_required");
    EXPECT_EQ(refusal.details(), (Json{{"item_id", gated.id.toStdString()},
                                       {"pending_conversion", false},
                                       {"approvals", 1},
                                       {"approvals_required", 2}}));
    // The message must be the one that approvalErrorMessage builds from the code and these
    // details, so the text and the counts cannot drift apart.
    EXPECT_EQ(refusal.message(), approvalErrorMessage("approval_required", refusal.details()).value());
}

} // namespace
} // namespace zelvon::test
