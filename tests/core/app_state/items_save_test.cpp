// Saving items and the release leases, on the demo server with a manual clock: fresh item keys on every save, the
// first match target of a new login, leases reused within their hour and ended by their timer, by a save and by a
// lock, and gated items refused with the approval sentences.
#include <gtest/gtest.h>

#include "items_fixture.h"

namespace zelvon {
namespace {

using test::ItemsFixture;
using test::runTask;

class ItemSaveTest : public ItemsFixture {};

// Covers two saves in a row on one item. It starts on the server at key version 3, so the first
// save must store version 4 and the second version 5. Versions are read from the returned item and
// from the key that opens the server's copy, so a number that rose without a matching key would
// fail.
TEST_F(ItemSaveTest, EverySaveSealsUnderAFreshItemKeyOneVersionHigher) {
    AppState& state = openItems();
    const QString id = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Mail"), std::nullopt, 3);
    // putItem writes on the server side, so the state knows the item only after this refresh.
    refresh(state);

    // The editor works on the revealed item.
    VaultItem edited = runTask(saving(state).reveal(id));
    // Only the password changes here. The other fields come from the revealed item.
    edited.password = SecretText(QStringLiteral("first change"));
    const VaultItem once = runTask(saving(state).saveItem(edited));
    EXPECT_EQ(once.itemKeyVersion, 4);
    EXPECT_FALSE(once.secretsLoaded);
    EXPECT_EQ(server().items.find(id)->itemKeyVersion, 4);
    SymmetricKey fourth = serverItemKey(id, personalKey);
    EXPECT_EQ(fourth.version(), 4);
    EXPECT_EQ(serverPayload(id, personalKey)["password"], "first change");
    // The save took the lease of version 3 and ended it; the next save leases version 4.
    EXPECT_FALSE(state._leases.contains(id));

    // The first save returned its copy with secretsLoaded false, so the second edit starts from a
    // new reveal instead of from that copy. The version 4 seen here is what the next save counts
    // up from.
    edited = runTask(saving(state).reveal(id));
    EXPECT_EQ(edited.itemKeyVersion, 4);
    edited.name = QStringLiteral("Mail (work)");
    const VaultItem twice = runTask(saving(state).saveItem(edited));
    EXPECT_EQ(twice.itemKeyVersion, 5);
    EXPECT_EQ(twice.name, QStringLiteral("Mail (work)"));
    SymmetricKey fifth = serverItemKey(id, personalKey);
    // The bytes are compared as well as the versions, because a version could go up while the same
    // key was wrapped again.
    EXPECT_NE(std::vector<std::uint8_t>(fourth.bytes().begin(), fourth.bytes().end()),
              std::vector<std::uint8_t>(fifth.bytes().begin(), fifth.bytes().end()));
    // The payload kept the secret and the history of the first change.
    const Json payload = serverPayload(id, personalKey);
    // The second save changed the name alone, so the password still reads "first change". The
    // history entry is "secret", the password the item had before the first save.
    EXPECT_EQ(payload["password"], "first change");
    ASSERT_TRUE(payload.contains("history"));
    EXPECT_EQ(payload["history"][0]["value"], "secret");
    EXPECT_EQ(state.items.front().id, id);
    // serverItemKey hands the test its own unwrapped keys, so the test wipes them itself. That has
    // to wait until the byte comparison is done.
    fourth.wipeKey();
    fifth.wipeKey();
}

// Saves a new item for each case and looks at the match targets the server stored. The host cases
// are also edited once, to show that a later save leaves the number of targets alone.
TEST_F(ItemSaveTest, ANewItemStartsAtVersionOneWithAHostTargetOnlyWhenItHasAHost) {
    AppState& state = openItems();
    struct Case {
        const char* what;
        VaultItemType type;
        QString url;
        std::optional<std::string> host;
    };
    // The first URL loses its surrounding spaces, its capitals and its path: "
    // Mail.Example.COM/inbox " becomes "mail.example.com". The second loses scheme, port and path
    // and becomes "shop.example". The note has a host in its URL, yet expects no target because
    // its type is not login.
    const Case cases[] = {
        {"login without a scheme", VaultItemType::login, QStringLiteral("  Mail.Example.COM/inbox "),
         "mail.example.com"},
        {"login with a scheme", VaultItemType::login, QStringLiteral("http://Shop.example:8080/x"), "shop.example"},
        {"login without a host", VaultItemType::login, QString(), std::nullopt},
        {"note", VaultItemType::note, QStringLiteral("notes.example"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VaultItem item = login(QStringLiteral("New"), QStringLiteral("pw"), c.url);
        item.type = c.type;
        const VaultItem saved = runTask(saving(state).saveItem(item));
        ASSERT_FALSE(saved.id.isEmpty());
        EXPECT_EQ(saved.vaultId, demoPersonalVaultId);
        EXPECT_EQ(saved.itemKeyVersion, 1);
        const MockItem& stored = *server().items.find(saved.id);
        EXPECT_EQ(serverItemKey(saved.id, personalKey).version(), 1);
        // Without an expected host the case ends here, since the checks below index the first
        // target.
        if (!c.host) {
            EXPECT_TRUE(stored.targets.empty());
            continue;
        }
        ASSERT_EQ(stored.targets.size(), 1u);
        EXPECT_EQ(stored.targets[0].targetId.size(), 22);
        // The target is encrypted on the server, so the test opens it with the vault key and the
        // ids of the item and the target. Comparing the whole object also catches a wrong match
        // type or an extra field.
        const Json target = decryptItemTarget(stored.targets[0].encryptedTarget.toStdString(), personalKey,
                                              saved.id.toStdString(), stored.targets[0].targetId.toStdString());
        EXPECT_EQ(target, (Json{{"match_type", "host"}, {"value", *c.host}}));
        // An edit never sends targets: the first one stays.
        VaultItem edited = saved;
        edited.url = QStringLiteral("other.example");
        runTask(saving(state).saveItem(edited));
        EXPECT_EQ(server().items.find(saved.id)->targets.size(), 1u);
    }
}

// Checks two refusals. One is a new item for a vault whose key the device does not hold, the other
// an edit of a passkey that is already stored.
TEST_F(ItemSaveTest, SavingIsRefusedWithoutAVaultKeyAndForAStoredPasskey) {
    AppState& state = openItems();
    VaultItem nowhere = login(QStringLiteral("Lost"), QStringLiteral("pw"));
    // The inner catch checks the sentence and throws again, so EXPECT_THROW still sees the
    // exception. If saveItem returned normally, EXPECT_THROW itself would report it.
    EXPECT_THROW(
        {
            try {
                runTask(saving(state).saveItem(nowhere, QStringLiteral("no-such-vault")));
            } catch (const ApiException& refusal) {
                EXPECT_EQ(refusal.message(), QString::fromLatin1(kNoVaultKeySentence));
                throw;
            }
        },
        ApiException);

    VaultItem passkey;
    passkey.type = VaultItemType::passkey;
    passkey.name = QStringLiteral("example.com");
    // The first save of a passkey succeeds. The returned item carries the id that makes the next
    // save an edit.
    const VaultItem stored = runTask(saving(state).saveItem(passkey));
    // Counted after the first save, so the comparison below covers the refused edit alone.
    const std::size_t before = server().items.size();
    try {
        runTask(saving(state).saveItem(stored));
        ADD_FAILURE() << "a stored passkey was edited";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kPasskeyNotEditableSentence));
    }
    // An unchanged count shows that the refused edit did not become a second item. Version 1 shows
    // that the stored one was not sealed under a new key.
    EXPECT_EQ(server().items.size(), before);
    EXPECT_EQ(server().items.find(stored.id)->itemKeyVersion, 1);
}

// Follows one lease through its hour: reused at minute 59, ended at minute 60, replaced by the
// next reveal, then dropped by forgetRelease.
TEST_F(ItemSaveTest, ALeaseIsReusedWithinItsHourAndEndsWithItsTimer) {
    AppState& state = openItems();
    const VaultItem saved = runTask(saving(state).saveItem(login(QStringLiteral("Bank"), QStringLiteral("one"))));

    const VaultItem first = runTask(saving(state).reveal(saved.id));
    EXPECT_TRUE(first.secretsLoaded);
    EXPECT_EQ(first.password, QStringLiteral("one"));
    // The test keeps its own shared pointer. After the state has removed the lease, this is the
    // way left to check that its key was wiped.
    const std::shared_ptr<ItemLease> lease = state._leases.at(saved.id);
    // Exact equality works because the manual clock stands still between the reveal and this line.
    EXPECT_EQ(lease->expiresAt, clock.now() + std::chrono::hours(1));

    // Another device changes the secret: within the hour the lease answers without asking the server.
    changeSecretElsewhere(saved.id, personalKey, "two");
    clock.advance(std::chrono::minutes(59));
    // The server already holds "two" at this point, so reading "one" proves the answer came from
    // the lease.
    EXPECT_EQ(runTask(saving(state).reveal(saved.id)).password, QStringLiteral("one"));
    EXPECT_EQ(saving(state).released(saved.id)->password, QStringLiteral("one"));
    // The pointer is compared, not the content, so a new lease with the same values would fail
    // here.
    EXPECT_EQ(state._leases.at(saved.id), lease);

    // At the hour the timer ends the lease and wipes its key; the next reveal releases the item anew.
    clock.advance(std::chrono::minutes(1));
    // The lease is gone right after the clock moved, before anything asks for the item. The two
    // reads at minute 59 did not extend it, as 59 + 1 minutes is the hour counted from the first
    // reveal.
    EXPECT_FALSE(state._leases.contains(saved.id));
    EXPECT_TRUE(lease->itemKey.isWiped());
    EXPECT_FALSE(saving(state).released(saved.id).has_value());
    EXPECT_EQ(runTask(saving(state).reveal(saved.id)).password, QStringLiteral("two"));
    // The new item was saved at version 1 and the change made elsewhere raised it to 2, so this
    // lease holds the newer key.
    EXPECT_EQ(state._leases.at(saved.id)->itemKey.version(), 2);

    // forgetRelease drops it at once.
    const std::shared_ptr<ItemLease> second = state._leases.at(saved.id);
    saving(state).forgetRelease(saved.id);
    EXPECT_TRUE(second->itemKey.isWiped());
    EXPECT_FALSE(state._leases.contains(saved.id));
}

// Opens two items, locks, and checks that both leases end together and that a reveal is refused
// afterwards.
TEST_F(ItemSaveTest, EveryLeaseIsWipedOnLockAndTheItemIsNotAvailableWithoutItsVaultKey) {
    AppState& state = openItems();
    const VaultItem a = runTask(saving(state).saveItem(login(QStringLiteral("A"), QStringLiteral("pa"))));
    const VaultItem b = runTask(saving(state).saveItem(login(QStringLiteral("B"), QStringLiteral("pb"))));
    runTask(saving(state).reveal(a.id));
    runTask(saving(state).reveal(b.id));
    // Both leases are held here before the lock, because the map they are read from is empty after
    // it.
    const std::shared_ptr<ItemLease> leaseA = state._leases.at(a.id);
    const std::shared_ptr<ItemLease> leaseB = state._leases.at(b.id);

    state.part<UnlockLock>().lock();
    EXPECT_TRUE(state._leases.empty());
    // The clock has not moved since the reveals, so valid() turns false through the lock and not
    // through the end of the hour.
    for (const auto& lease : {leaseA, leaseB}) {
        EXPECT_TRUE(lease->dropped());
        EXPECT_TRUE(lease->itemKey.isWiped());
        EXPECT_FALSE(lease->valid());
    }
    // The vault keys are gone after the lock, so the refusal uses the sentence for an item that is
    // not available. If reveal returned, ADD_FAILURE would report it.
    try {
        runTask(saving(state).reveal(a.id));
        ADD_FAILURE() << "a locked vault released an item";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kItemNotAvailableSentence));
    }
}

// Compares what two kinds of lease carry. The authenticator's lease holds a seed that can produce
// codes, while the passkey's lease has no seed and its revealed item comes back without the
// private key.
TEST_F(ItemSaveTest, AClientTotpLeaseHoldsTheSeedAndAPasskeyLeaseHoldsNoSecret) {
    AppState& state = openItems();
    // A client-mode authenticator stored the way the editor stores one.
    VaultItem totp;
    totp.type = VaultItemType::totp;
    totp.name = QStringLiteral("Authenticator");
    const VaultItem savedTotp = runTask(saving(state).saveItem(totp));
    // The reference is not const because the payload is replaced in place on the server, after the
    // save has created the item and its key.
    MockItem& stored = *server().items.find(savedTotp.id);
    SymmetricKey itemKey = serverItemKey(savedTotp.id, personalKey);
    // The new payload must be encrypted under the item's own key as the server holds it, or the
    // reveal below could not open it.
    stored.encryptedPayload = QString::fromStdString(encryptTotpPayload(
        parseAuthenticatorKey(QStringLiteral("otpauth://totp/Ex:ada?secret=JBFHX9CSUMMI2IFV&issuer=Ex")), itemKey));
    itemKey.wipeKey();

    VaultItem passkey;
    passkey.type = VaultItemType::passkey;
    passkey.name = QStringLiteral("example.com");
    passkey.privateKey = SecretText(QStringLiteral("private"));
    const VaultItem savedPasskey = runTask(saving(state).saveItem(passkey));

    const VaultItem openedTotp = runTask(saving(state).reveal(savedTotp.id));
    const std::shared_ptr<ItemLease> totpLease = state._leases.at(savedTotp.id);
    ASSERT_TRUE(totpLease->totpSeed.has_value());
    // The authenticator URI gives no digit count, so the code has the default six digits.
    EXPECT_EQ(totpLease->totpSeed->code(clock.now()).size(), 6);
    EXPECT_TRUE(openedTotp.secretsLoaded);

    const VaultItem openedPasskey = runTask(saving(state).reveal(savedPasskey.id));
    // The item was saved with a private key, so an empty field here means reveal held it back.
    EXPECT_TRUE(openedPasskey.privateKey.empty());
    EXPECT_FALSE(state._leases.at(savedPasskey.id)->totpSeed.has_value());

    saving(state).forgetRelease(savedTotp.id);
    // The optional still has a value after forgetRelease. What changes is the seed inside it,
    // which is now dropped.
    EXPECT_TRUE(totpLease->totpSeed->isDropped());
}

TEST_F(ItemSaveTest, AGatedItemIsRefusedWithTheApprovalSentence) {
    AppState& state = openItems();
    addTeamVault(state);
    const QString id = putItem(groupVault, *groupKey, QStringLiteral("Root password"));
    // Turns the stored item into a gated one directly on the server: it is marked as on request
    // and the copy of its key wrapped for the vault is cleared. The refresh below brings this to
    // the state.
    MockItem& stored = *server().items.find(id);
    stored.onRequest = true;
    stored.wrappedItemKey.clear();
    refresh(state);
    // A gated item stays in the list. The refusal comes when it is revealed, not by hiding it.
    ASSERT_NE(queries(state).itemById(id), nullptr);

    // Handlers are tried in order, so ApprovalIncomplete stands first: a refusal that reports
    // partial approval cannot pass as the plain one expected here.
    try {
        runTask(saving(state).reveal(id));
        ADD_FAILURE() << "a gated item opened without approval";
    } catch (const ApprovalIncomplete&) {
        ADD_FAILURE() << "no approval was asked for";
    } catch (const ApprovalRequired& refusal) {
        EXPECT_EQ(refusal.message(),
                  QStringLiteral("This item needs approval. Ask for access and an approver will be notified."));
        EXPECT_EQ(refusal.code(), std::optional<std::string>("approval_required"));
    }
    EXPECT_FALSE(state._leases.contains(id));
}

// Feeds server refusals with different details to _approvalRefusal and checks which exception
// comes out, with which sentence.
TEST_F(ItemSaveTest, TheServersApprovalRefusalBecomesItsKind) {
    AppState& state = openItems();
    const ApprovalPolicy& approvals = state.part<ApprovalPolicy>();
    struct Case {
        const char* what;
        Json details;
        QString message;
        bool incomplete;
    };
    // One approval of two gives the incomplete kind with its counts. Two of two, or counts that
    // are null, give the plain sentence. A pending conversion is decided first: 0 of 2 would
    // otherwise look incomplete.
    const Case cases[] = {
        {"one of two", Json{{"approvals", 1}, {"approvals_required", 2}},
         QStringLiteral("Approved by 1 of 2 so far. It opens once 2 approvers have agreed."), true},
        {"enough counted", Json{{"approvals", 2}, {"approvals_required", 2}},
         QString::fromLatin1(kApprovalRequiredSentence), false},
        {"counts absent", Json{{"approvals", nullptr}, {"approvals_required", nullptr}},
         QString::fromLatin1(kApprovalRequiredSentence), false},
        {"conversion wins", Json{{"pending_conversion", true}, {"approvals", 0}, {"approvals_required", 2}},
         QString::fromLatin1(kApprovalPendingConversionSentence), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ApiException server(QStringLiteral("Approval required."),
                                  ApiFailure{.status = 403, .code = "approval_required", .details = c.details});
        try {
            // _approvalRefusal returns the exception instead of throwing it, so it is thrown here
            // to let the handlers tell the two kinds apart.
            std::rethrow_exception(approvals._approvalRefusal(server));
        } catch (const ApprovalIncomplete& refusal) {
            EXPECT_TRUE(c.incomplete);
            EXPECT_EQ(refusal.message(), c.message);
            // The fixed numbers 1 and 2 are enough, because "one of two" is the single case that
            // expects this handler.
            EXPECT_EQ(refusal.approvals(), 1);
            EXPECT_EQ(refusal.approvalsRequired(), 2);
        } catch (const ApprovalRequired& refusal) {
            EXPECT_FALSE(c.incomplete);
            EXPECT_EQ(refusal.message(), c.message);
            EXPECT_EQ(refusal.status(), std::optional<int>(403));
        }
    }
}

// Saves a gated item into the team vault and opens it again as its owner, then tries the same in
// the personal vault, which is refused.
TEST_F(ItemSaveTest, AnOwnerGatesAnItemAndOpensItThroughTheirOwnGrant) {
    AppState& state = openItems();
    addTeamVault(state);
    VaultItem gated = login(QStringLiteral("Prod database"), QStringLiteral("s3cret"));
    gated.onRequest = true;
    const VaultItem saved = runTask(saving(state).saveItem(gated, groupVault));
    EXPECT_TRUE(saved.onRequest);

    const MockItem& stored = *server().items.find(saved.id);
    EXPECT_TRUE(stored.onRequest);
    // The server holds no copy of the item key under the vault key. The reveal below therefore has
    // to go through the grant stored for the user among the approver keys.
    EXPECT_TRUE(stored.wrappedItemKey.isEmpty());
    // The owner is the one manager, so the one grant is the owner's own.
    ASSERT_EQ(stored.approverKeys.size(), 1u);
    EXPECT_NE(stored.approverKeys.find(demoUserId), nullptr);
    EXPECT_EQ(runTask(saving(state).reveal(saved.id)).password, QStringLiteral("s3cret"));

    // The same item in the personal vault cannot be gated.
    VaultItem personal = login(QStringLiteral("Home"), QStringLiteral("pw"));
    personal.onRequest = true;
    try {
        runTask(saving(state).saveItem(personal));
        ADD_FAILURE() << "a personal item was gated";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kApprovalOutsideOrgSentence));
    }
}

// With a rule that gates logins in the team vault, _approvalPolicy must settle two flags on an
// item: whether it is on request and whether its exemption stands.
TEST_F(ItemSaveTest, AVaultRuleGatesAnOwnersItemsUnlessExempt) {
    AppState& state = openItems();
    addTeamVault(state);
    const std::optional<QString> groupId = state.part<ApprovalPolicy>().groupOfVault(groupVault)->id;
    // The rule is set on the server for the vault's group and covers logins alone. The state works
    // with it after the refresh.
    server().approvalRules.set(*groupId, ApprovalRules{.login = true});
    refresh(state);
    const ApprovalPolicy& approvals = state.part<ApprovalPolicy>();
    ASSERT_TRUE(approvals.mayChangeApproval(groupVault));

    struct Case {
        const char* what;
        VaultItemType type;
        bool exempt;
        bool onRequest;
        bool stillExempt;
    };
    // An exemption survives only where the rule applies: the exempt login stays open and keeps its
    // mark, while the exempt note loses the mark because no rule covers notes.
    const Case cases[] = {
        {"covered login", VaultItemType::login, false, true, false},
        {"exempt login", VaultItemType::login, true, false, true},
        {"exempt note outside the rule", VaultItemType::note, true, false, false},
        {"note outside the rule", VaultItemType::note, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VaultItem item = login(QStringLiteral("x"), QStringLiteral("y"));
        item.type = c.type;
        item.approvalExempt = c.exempt;
        const VaultItem settled = approvals._approvalPolicy(item, groupVault, true, std::nullopt);
        EXPECT_EQ(settled.onRequest, c.onRequest);
        EXPECT_EQ(settled.approvalExempt, c.stillExempt);
        // In the personal vault nothing is exempt.
        EXPECT_FALSE(approvals._approvalPolicy(item, demoPersonalVaultId, true, std::nullopt).approvalExempt);
    }
    EXPECT_EQ(
        approvals.approvalMarker(
            login(QStringLiteral("x"), QStringLiteral("y")).copyWith({.vaultId = groupVault, .approvalExempt = true})),
        QStringLiteral("Exempt"));
}

// Checks the wording shown for approvals, the refusal of a second approval by the same person, and
// when an item can be opened without a request.
TEST_F(ItemSaveTest, ApprovalLabelsNameThePeopleAndASecondApprovalIsRefused) {
    AppState& state = openItems();
    addTeamVault(state);
    ApprovalPolicy& approvals = state.part<ApprovalPolicy>();
    for (Organization& organization : state.organizations) {
        if (organization.id == teamId) {
            Member colleague;
            colleague.id = QStringLiteral("u-grace");
            colleague.name = QStringLiteral("Grace");
            organization.members.push_back(colleague);
        }
    }
    // The labels keep the order of the ids. The user's own id becomes "You", a known member gives
    // a name, and an id that is not in the organization becomes "An approver".
    EXPECT_EQ(
        approvals.approvalPeople({demoUserId, QStringLiteral("u-grace"), QStringLiteral("u-stranger")}, groupVault),
        (std::vector<QString>{QStringLiteral("You"), QStringLiteral("Grace"), QStringLiteral("An approver")}));

    const VaultItem saved =
        runTask(saving(state).saveItem(login(QStringLiteral("Shared"), QStringLiteral("pw")), groupVault));
    AccessRequest request;
    request.id = QStringLiteral("r1");
    request.itemId = saved.id;
    request.requesterId = QStringLiteral("u-grace");
    request.approvals = 1;
    request.approvalsRequired = 2;
    // approvedByMe is left unset here, so the checks below have to find the user in this list.
    request.approvedBy = {demoUserId};
    EXPECT_EQ(approvals.approvalProgress(request), QStringLiteral("1 of 2 approvals · You approved"));
    state.requests = {request};
    ASSERT_EQ(approvals.requestsIApproved().size(), 1u);
    try {
        approvals._refuseSecondApproval(request);
        ADD_FAILURE() << "a second approval was let through";
    } catch (const ApiException& refusal) {
        // The refusal carries a status and a code like one from the server, although the request
        // was built in this test.
        EXPECT_EQ(refusal.status(), std::optional<int>(409));
        EXPECT_EQ(refusal.code(), std::optional<std::string>("already_approved"));
        EXPECT_EQ(refusal.message(),
                  QStringLiteral("You have already approved this request. It opens once enough other "
                                 "approvers agree."));
    }
    // The server's own word wins over the approver list.
    request.approvedByMe = false;
    EXPECT_NO_THROW(approvals._refuseSecondApproval(request));

    // An owner opens a gated item; nobody needs a request for an ungated one.
    EXPECT_TRUE(approvals.canOpenNow(saved.copyWith({.onRequest = true})));
    EXPECT_TRUE(approvals.canOpenNow(saved));
    EXPECT_EQ(approvals.approvalMarker(saved.copyWith({.onRequest = true})), QStringLiteral("Needs approval"));
    EXPECT_FALSE(approvals.approvalMarker(saved).has_value());
}

} // namespace
} // namespace zelvon
