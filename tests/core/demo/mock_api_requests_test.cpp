// The demo server's access requests with the colleague's automatic approval, authenticator codes held by the
// server, passkey assertions and the operations the demo does not offer.
#include <gtest/gtest.h>

#include <memory>

#include "core/demo/mock_zelvon_api.h"
#include "crypto/encoding.h"
#include "crypto/envelope.h"
#include "crypto/key_wrap.h"
#include "crypto/org_identity.h"
#include "crypto/totp_escrow.h"
#include "mock_api_fixture.h"
#include "support/run_task.h"

namespace zelvon::test {
namespace {

using namespace std::chrono_literals;

// In MockRequestsTest these two are the admin and the plain member beside the user: trustless
// roles aside, u2 mostly stands among an item's approvers, while u3 is the one whose requests the
// user answers.
const QString requestsU2 = QStringLiteral("u2");
const QString requestsU3 = QStringLiteral("u3");
// The colleague is not among the members this file adds to the organization. The server knows this
// person through castApprovers, from which it takes the id for approvedBy and the name for
// decidedByName.
const QString castApproverId = QStringLiteral("u900");
const QString castApproverName = QStringLiteral("Morgan Blake");

// RFC 6238's seed; the expected codes below were computed with pyotp for the fixture clock's start,
// 1,800,000,000 s (a step boundary for periods of 30 and 60 seconds).
Bytes rfcSeed() {
    // The view refers to a string literal, which lives as long as the program, and the return
    // copies its 20 bytes into an owned buffer.
    const ByteView text = asBytes(std::string_view("12345678901234567890"));
    return Bytes(text.begin(), text.end());
}
// 1,800,000,000 / 30 = 60,000,000 exactly, so this code holds from the clock's start for a full 30
// seconds.
const QString sha1Code = QStringLiteral("768147");               // SHA-1, 6 digits, 30 s, step 60,000,000
// Codes are compared as text: as a number, this one would lose its leading zero and have five
// digits.
const QString sha1NextCode = QStringLiteral("050219");           // the step after
// With a period of 60 seconds the same instant is step 30,000,000, so this code holds until
// 1,800,000,060 s.
const QString sha256EightDigitCode = QStringLiteral("94265546"); // SHA-256, 8 digits, 60 s

// Compares the whole refusal. Passing std::nullopt demands that the exception carries no status or
// no code at all; it does not mean that the value is ignored. The checks are EXPECTs, so a
// mismatch in one still reports the others.
void requestsExpectRefusal(const ApiException& refusal, std::optional<int> status, std::optional<std::string> code,
                           const QString& message) {
    EXPECT_EQ(refusal.status(), status);
    EXPECT_EQ(refusal.code(), code);
    EXPECT_EQ(refusal.message(), message);
}

// ---- Access requests ----

class MockRequestsTest : public MockServerFixture {
protected:
    // The user is the owner here. Whether an item can be opened without asking depends in these
    // tests on the approver list given to addItem, not on this role: the owner still has to ask
    // for an item that only u2 approves.
    MockRequestsTest() {
        addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(requestsU2, OrgRole::admin),
                         demoMember(requestsU3, OrgRole::member)});
    }
};

// Makes one item for each reason to refuse, lets one request through and then runs the refusals as
// a table. The request that succeeds is part of the setup: the "already pending" case needs it,
// and its id is what that refusal must report.
TEST_F(MockRequestsTest, AskingRefusesWhatCannotBeAsked) {
    const QString plain = addItem(groupVaultId, VaultItemType::login).id;
    const QString approved = addItem(groupVaultId, VaultItemType::login, true, {demoUserId, requestsU2}).id;
    const QString gated = addItem(groupVaultId, VaultItemType::login, true, {requestsU2}).id;
    const QString trashed = addItem(groupVaultId, VaultItemType::login, true, {requestsU2}).id;
    // A deleted item stays known to the server, so asking for it gives 409 "pending_deletion",
    // while the never created "i999" in the table gives 404.
    core.deleteItem(trashed);

    const AccessRequest first = core.requestAccess(gated, QStringLiteral("deploy"));
    EXPECT_EQ(first.requesterId, demoUserId);
    EXPECT_EQ(first.requesterName, demoUserName);
    EXPECT_EQ(first.status, AccessRequestStatus::pending);
    EXPECT_EQ(first.approvals, 0);
    EXPECT_EQ(first.approvalsRequired, 1);
    // The field is optional. value_or(true) makes an absent value fail too, so the answer must say
    // explicitly that the user has not approved.
    EXPECT_FALSE(first.approvedByMe.value_or(true));
    // Counted after the successful request, so the comparison behind the loop shows that none of
    // the five refusals left a request behind.
    const std::size_t made = state().requests.size();

    const struct {
        QString itemId;
        std::optional<int> status;
        std::optional<std::string> code;
        QString message;
    } cases[] = {
        {plain, 409, std::nullopt, QStringLiteral("This item does not need approval.")},
        {approved, 409, "invalid_state", QStringLiteral("That combination is not allowed.")},
        {gated, 409, "request_already_pending",
         QStringLiteral("You already asked for this item; an approver has not answered yet.")},
        {trashed, 409, "pending_deletion", QStringLiteral("This item is pending deletion.")},
        {QStringLiteral("i999"), 404, std::nullopt, QStringLiteral("Item not found.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.itemId.toStdString());
        const ApiException refusal = refusalOf([&] { core.requestAccess(c.itemId, QStringLiteral("again")); });
        requestsExpectRefusal(refusal, c.status, c.code, c.message);
        // Only this refusal carries details, the id of the request that is still open, by which a
        // client can find it. The others must carry an empty JSON object.
        if (c.code == "request_already_pending")
            EXPECT_EQ(refusal.details(), (Json{{"access_request_id", first.id.toStdString()}}));
        else
            EXPECT_EQ(refusal.details(), Json::object());
    }
    EXPECT_EQ(state().requests.size(), made);

    // Once the first is decided, the user may ask again.
    state().requests.front().status = AccessRequestStatus::denied;
    // front() was the first request, as the refusals stored nothing. A denied request no longer
    // blocks, so the same item can be asked for again and a new pending request comes back.
    EXPECT_EQ(core.requestAccess(gated, QStringLiteral("again")).status, AccessRequestStatus::pending);
}

// Two rules decide what is listed: the user's own requests, and those of others for items the user
// approves. The second kind disappears with the item, the first stays. The listing also turns
// approvals whose time is up into expired ones.
TEST_F(MockRequestsTest, ListingExpiresLapsedApprovalsAndHidesOthersRequestsForGoneItems) {
    const QString mine = addItem(groupVaultId, VaultItemType::login, true, {requestsU2}).id;
    const QString approvedByMe = addItem(groupVaultId, VaultItemType::login, true, {demoUserId}).id;
    const QString notMine = addItem(groupVaultId, VaultItemType::login, true, {requestsU2}).id;

    const QString ownForDeleted = core.requestAccess(mine, QStringLiteral("a")).id;
    MockRequest& lapsed = addRequest(approvedByMe, requestsU3);
    lapsed.status = AccessRequestStatus::approved;
    // The lease ends exactly when the clock is advanced by the same second below, so the test pins
    // the boundary: at now == expiresAt an approval has already lapsed.
    lapsed.expiresAt = clock.now() + 1s;
    // The id is copied before more requests are added, and the reference is not used after that,
    // so nothing here depends on it surviving the growth of the list.
    const QString lapsedId = lapsed.id;
    const QString othersForDeleted = addRequest(approvedByMe, requestsU2).id;
    addRequest(notMine, requestsU3); // the user does not approve this item: never listed
    const QString newest = addRequest(approvedByMe, requestsU3).id;

    clock.advance(1s);
    std::vector<AccessRequest> listed = core.accessRequests();
    std::vector<QString> ids;
    for (const AccessRequest& request : listed)
        ids.push_back(request.id);
    // The order is newest first, the reverse of the order of adding. The request for notMine was
    // added between othersForDeleted and newest and leaves no gap. The lapsed one is therefore at
    // index 2, which the next check uses.
    EXPECT_EQ(ids, (std::vector<QString>{newest, othersForDeleted, lapsedId, ownForDeleted}));
    EXPECT_EQ(listed[2].status, AccessRequestStatus::expired);

    // Both items go, yet only the three requests of others for approvedByMe vanish. The user's own
    // request for the deleted item must remain visible.
    core.deleteItem(mine);
    core.deleteItem(approvedByMe);
    ids.clear();
    for (const AccessRequest& request : core.accessRequests())
        ids.push_back(request.id);
    EXPECT_EQ(ids, std::vector<QString>{ownForDeleted});
}

// Two requests for the same item are decided in opposite ways. The user is one of two approvers,
// and with one approval required this single answer already settles the request.
TEST_F(MockRequestsTest, ApprovingAndDenyingOthersRequests) {
    const QString itemId = addItem(groupVaultId, VaultItemType::login, true, {demoUserId, requestsU2}).id;
    const QString toApprove = addRequest(itemId, requestsU3).id;
    const QString toDeny = addRequest(itemId, requestsU3).id;
    // The approver chooses the end of the lease. The server must store this value unchanged and
    // not put a duration of its own in its place.
    const TimePoint expiry = clock.now() + 2h;

    const AccessRequest approved = core.approveRequest(toApprove, expiry, QStringLiteral("sealed-for-u3"));
    EXPECT_EQ(approved.status, AccessRequestStatus::approved);
    EXPECT_EQ(approved.expiresAt, expiry);
    EXPECT_EQ(approved.decidedByName, demoUserName);
    EXPECT_EQ(approved.approvedBy, std::vector<QString>{demoUserId});
    EXPECT_TRUE(approved.approvedByMe.value_or(false));
    // The key sealed for the requester is read from the server's state; front() is toApprove, the
    // first request added. Without a stored key the approval would have nothing to hand out later.
    EXPECT_EQ(state().requests.front().grantedKey, QStringLiteral("sealed-for-u3"));

    const AccessRequest denied = core.denyRequest(toDeny);
    EXPECT_EQ(denied.status, AccessRequestStatus::denied);
    EXPECT_EQ(denied.decidedByName, demoUserName);

    // A decision is final: a second denial is a conflict (409), whereas an unknown id is reported
    // as not found (404) by both operations.
    requestsExpectRefusal(refusalOf([&] { core.denyRequest(toDeny); }), 409, "invalid_state",
                          QStringLiteral("That combination is not allowed."));
    requestsExpectRefusal(refusalOf([&] { core.approveRequest(QStringLiteral("r999"), expiry, QString()); }), 404,
                          std::nullopt, QStringLiteral("Request not found."));
    requestsExpectRefusal(refusalOf([&] { core.denyRequest(QStringLiteral("r999")); }), 404, std::nullopt,
                          QStringLiteral("Request not found."));
}

TEST_F(MockRequestsTest, SeededRequestCarriesTheColleaguesNameAndStartsNoApproval) {
    // The rule is set before the request is made, and the request must then carry 2 as the number
    // of approvals it needs, instead of the single one seen in the tests above.
    setRule(ApprovalRules{}, 2);
    const QString itemId = addItem(groupVaultId, VaultItemType::login, true, {demoUserId, requestsU2}).id;
    state().automaticApprovalDelay = 1s;
    // Both the delay and the colleague are in place, so the zero pending timers checked below
    // cannot be put down to a missing setting. A request added through addDemoRequest simply does
    // not start the automatic approval.
    state().castApprovers.set(itemId, CastApprover{castApproverId, castApproverName, std::nullopt, std::nullopt});

    const QString id = core.addDemoRequest(itemId, requestsU3, QStringLiteral("payslip"));
    const MockRequest& seeded = state().requests.back();
    EXPECT_EQ(seeded.id, id);
    EXPECT_EQ(seeded.requesterId, requestsU3);
    // The call passes only the requester's id, so the server has to find the display name among
    // the organization's members itself.
    EXPECT_EQ(seeded.requesterName, QStringLiteral("Member u3"));
    EXPECT_EQ(seeded.reason, QStringLiteral("payslip"));
    EXPECT_EQ(seeded.required, 2);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    requestsExpectRefusal(refusalOf([&] { core.addDemoRequest(QStringLiteral("i999"), requestsU3, QString()); }), 404,
                          std::nullopt, QStringLiteral("Item not found."));
}

// ---- The colleague's automatic approval, on the demo latency ----

class MockAutomaticApprovalTest : public ::testing::Test {
protected:
    // Builds the state by hand: one vault the user has a grant for and one item in it that opens
    // on request only. The sole approver key belongs to the colleague, so the user has to ask and
    // the colleague is the one who can answer.
    MockAutomaticApprovalTest() {
        MockServerState& s = api->core().state();
        // The colleague seals the item key for the user named in this statement, so it has to be
        // genuine and made from the same KeySet whose box key opens the release later.
        // FailedSealingLeavesTheRequestPending shows what happens with an unreadable one.
        s.accountKeyStatement = QString::fromStdString(createAccountKeyStatement(user, demoUserId.toStdString()));

        MockVault vault;
        vault.id = QStringLiteral("v-foreign");
        vault.type = VaultType::group;
        vault.groupId = QStringLiteral("g-foreign");
        vault.orgId = QStringLiteral("o-foreign");
        vault.grants.set(demoUserId, QStringLiteral("wrapped"));
        s.vaults.set(vault.id, vault);

        MockItem item;
        item.id = itemId;
        item.vaultId = vault.id;
        item.type = VaultItemType::note;
        item.encryptedMetadata = QStringLiteral("meta");
        item.encryptedPayload = QStringLiteral("payload");
        // Must agree with the version itemKey is generated for and with the version given to
        // openSealedItemKey, which is 1 in all three places.
        item.itemKeyVersion = 1;
        item.onRequest = true;
        item.canUpdate = false;
        item.approverKeys.set(castApproverId, QStringLiteral("sealed-for-owner"));
        s.items.set(itemId, std::move(item));
        // Unlike the entry in the seeded-request test, this one holds the approver's key set and
        // the item key, which are what the colleague needs to seal a key that really opens.
        s.castApprovers.set(itemId, CastApprover{castApproverId, castApproverName, approverKeys, itemKey});
    }

    MockServerState& state() { return api->core().state(); }

    // The user's request, answered after the latency.
    AccessRequest ask() {
        // The task waits on the manual clock, so it must be started before the clock is advanced
        // and read only afterwards. On return the clock stands demoLatency later, and a delay that
        // has been set runs from that moment.
        auto asked = startTask(api->requestAccess(itemId, QStringLiteral("alarm")));
        clock.advance(demoLatency);
        EXPECT_TRUE(asked->done);
        return asked->get();
    }

    // Declaration order matters from here on: itemKey is generated from itemId, and api is built
    // on clock. Since members are destroyed in reverse, the server goes first and can still drop
    // its timers from a living clock. The pointer lets a test destroy the server earlier.
    const QString itemId = QStringLiteral("i-alarm");
    KeySet user = KeySet::generate();
    KeySet approverKeys = KeySet::generate();
    SymmetricKey itemKey = SymmetricKey::generate(itemId.toStdString(), 1);
    ManualClock clock;
    std::unique_ptr<MockZelvonApi> api = std::make_unique<MockZelvonApi>(clock);
};

TEST_F(MockAutomaticApprovalTest, ColleagueApprovesAfterLatencyAndDelayAndTheReleaseOpens) {
    // The delay comes before the request because the request is what starts the timer. Timeline:
    // asked at 0, stored at 220 ms, approved at 220 + 6000 = 6220 ms.
    api->setAutomaticApprovalDelay(6s);
    const TimePoint start = clock.now();
    const AccessRequest asked = ask();
    EXPECT_EQ(asked.status, AccessRequestStatus::pending);
    // The request is created when the latency has passed, not at the moment of the call, so the
    // colleague's delay is added to the latency.
    EXPECT_EQ(asked.createdAt, start + demoLatency);

    // Stops at 220 + 5999 = 6219 ms, one millisecond before the timer is due. The next step
    // reaches it exactly, which pins the delay from both sides.
    clock.advance(6s - 1ms);
    EXPECT_EQ(state().requests.back().status, AccessRequestStatus::pending);
    clock.advance(1ms);
    EXPECT_EQ(clock.now(), start + 6220ms);
    const MockRequest& approved = state().requests.back();
    EXPECT_EQ(approved.status, AccessRequestStatus::approved);
    EXPECT_EQ(approved.decidedByName, castApproverName);
    // The hour runs from the moment of approval, not from the request.
    EXPECT_EQ(approved.expiresAt, start + 6220ms + 1h);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    auto listed = startTask(api->accessRequests());
    clock.advance(demoLatency);
    const std::vector<AccessRequest> requests = listed->get();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, AccessRequestStatus::approved);
    EXPECT_EQ(requests[0].approvedBy, std::vector<QString>{castApproverId});
    EXPECT_EQ(requests[0].approvals, 1);

    // Ten minutes later the release hands out the sealed key until the hour of the approval ends.
    clock.advance(10min);
    // Asked of the core directly, so no latency is added. The approval is 10 minutes and 220 ms
    // old, well within its hour, and the release must report the approval's own end and not start
    // a new lease.
    const ItemRelease release = api->core().releaseItem(itemId);
    ASSERT_TRUE(release.sealedItemKey.has_value());
    EXPECT_EQ(release.leaseExpiresAt, *approved.expiresAt);
    // Opening takes the user's private box key, the item id, the key version, the recipient's id
    // and the colleague's signing key. Success therefore shows for whom and by whom the key was
    // sealed, and the comparison of bytes shows that it is the item's real key.
    const SymmetricKey opened = openSealedItemKey(release.sealedItemKey->toStdString(), user.box, itemId.toStdString(),
                                                  1, "u1", approverKeys.sign);
    EXPECT_TRUE(equalBytes(opened.bytes(), itemKey.bytes()));
}

TEST_F(MockAutomaticApprovalTest, WithoutDelayTheRequestStaysPending) {
    ask();
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(1h);
    EXPECT_EQ(state().requests.back().status, AccessRequestStatus::pending);
}

// The status is changed behind the server's back, so the timer still fires after 6 seconds. The
// callback has to look at the request again and leave it alone: no approval is noted and no key
// granted, or a denial would be overturned.
TEST_F(MockAutomaticApprovalTest, DecidedRequestIsLeftAloneWhenTheTimerFires) {
    api->setAutomaticApprovalDelay(6s);
    ask();
    state().requests.back().status = AccessRequestStatus::denied;
    clock.advance(6s);
    EXPECT_EQ(state().requests.back().status, AccessRequestStatus::denied);
    EXPECT_TRUE(state().requests.back().approvals.empty());
    EXPECT_FALSE(state().requests.back().grantedKey.has_value());
}

TEST_F(MockAutomaticApprovalTest, FailedSealingLeavesTheRequestPending) {
    api->setAutomaticApprovalDelay(6s);
    // With no readable statement there is no key to seal for. The failure must stay inside the
    // timer: it neither escapes from clock.advance nor leaves a request that is approved but has
    // no key.
    state().accountKeyStatement = QStringLiteral("not a statement");
    ask();
    clock.advance(6s);
    EXPECT_EQ(state().requests.back().status, AccessRequestStatus::pending);
    EXPECT_FALSE(state().requests.back().grantedKey.has_value());
}

TEST_F(MockAutomaticApprovalTest, NoApprovalFiresAfterTheServerIsGone) {
    api->setAutomaticApprovalDelay(6s);
    ask();
    // One timer is waiting before the server is destroyed and none after, so the destructor itself
    // has to cancel it. A callback left on the clock would outlive the object it works on.
    EXPECT_EQ(clock.pendingTimers(), 1u);
    api.reset();
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(10s); // would touch the destroyed server
}

// ---- Immediate answers and the latency of the rest ----

TEST_F(MockAutomaticApprovalTest, AlertsAndSshAnswerAtOnce) {
    // All seven calls start before the clock moves. Those done straight away answer without
    // latency; the last two become done only after demoLatency has passed.
    auto authority = startTask(api->sshAuthority(QStringLiteral("o-foreign")));
    auto certificate = startTask(api->sshCertificate(itemId, QStringLiteral("ssh-ed25519 AAAA")));
    auto alerts = startTask(api->securityAlerts(true));
    auto resolved = startTask(api->resolveAlert(QStringLiteral("a1"), true));
    auto connection = startTask(api->setSshCertificateConnection(itemId, QStringLiteral("host"), 22, std::nullopt));
    // Only the time of the answer matters for this call. The item is a note, not a passkey, but
    // the outcome keeps whatever came of it, and get() is never called to bring it out.
    auto assertion = startTask(api->passkeyAssertion(itemId, Bytes(32)));
    auto escrow = startTask(api->totpEscrowKey(QStringLiteral("o-foreign")));

    // Generic because the two outcomes hold different result types. The refusal is thrown by
    // get(), not by startTask, and it has a code but no status, unlike the refusals that imitate
    // an HTTP answer.
    const auto expectNotInDemo = [](auto& outcome) {
        ASSERT_TRUE(outcome->done);
        try {
            outcome->get();
            ADD_FAILURE() << "not refused";
        } catch (const ApiException& refusal) {
            requestsExpectRefusal(refusal, std::nullopt, "unsupported",
                                  QStringLiteral("This is not available in the demo."));
        }
    };
    expectNotInDemo(authority);
    expectNotInDemo(certificate);
    ASSERT_TRUE(alerts->done);
    EXPECT_TRUE(alerts->get().empty());
    EXPECT_TRUE(resolved->done);
    EXPECT_TRUE(connection->done);
    EXPECT_FALSE(assertion->done);
    EXPECT_FALSE(escrow->done);
    clock.advance(demoLatency);
    EXPECT_TRUE(assertion->done);
    EXPECT_TRUE(escrow->done);
}

// ---- Authenticator codes held by the server ----

class MockTotpTest : public MockRequestsTest {
protected:
    MockTotpTest() {
        MockItem& issued = addItem(groupVaultId, VaultItemType::totp);
        // An issued item without a seed: the mode says that the server makes the codes, yet
        // nothing is enrolled. The tests below start from this state.
        issued.totp = TotpInfo{QStringLiteral("issued"), 6, 30, std::nullopt};
        itemId = issued.id;
        loginId = addItem(groupVaultId, VaultItemType::login).id;
    }

    // Fetches the key the way a client does and decodes its published form. Repeated calls are
    // fine, since the server makes the key once for an organization and then returns the same one.
    EscrowKey escrowKey() {
        const TotpEscrowKeyInfo info = core.totpEscrowKey(orgId);
        return EscrowKey{info.keyId.toStdString(), PublicKey::decode(info.publicKey.toStdString())};
    }

    // Seals the RFC seed for this item and organization. The defaults match sha1Code and
    // sha1NextCode; other arguments need an expected code of their own.
    QString escrow(TotpAlgorithm algorithm = TotpAlgorithm::sha1, int digits = 6, int period = 30) {
        OtpauthLink link;
        link.secret = rfcSeed();
        link.algorithm = algorithm;
        link.digits = digits;
        link.period = period;
        return QString::fromStdString(sealSeedForEscrow(link, escrowKey(), itemId.toStdString(), orgId.toStdString()));
    }

    // An escrow record as any client could seal it, unchecked.
    QString escrowRecord(const std::string& record) {
        // Uses the escrow purpose and names the item, the organization and the escrow key, so the
        // envelope opens and the server gets as far as judging the record inside. That is how
        // malformed contents can be tested apart from failed decryption.
        const EscrowKey key = escrowKey();
        return QString::fromStdString(boxSeal({{"item", itemId.toStdString()}, {"org", "o1"}, {"tek", key.keyId}},
                                              asBytes(record), purposes::totpEscrow, key.publicKey));
    }

    TotpInfo enrol(const QString& envelope) {
        return core.enrolTotp(itemId, envelope, QString::fromStdString(escrowKey().keyId), loginId);
    }

    QString itemId;
    QString loginId;
};

// The key id is the fingerprint of the public key, so a client can recompute it. Publishing a
// statement, or replacing it with a newer one, must leave the key pair as it is, while another
// organization gets a different key.
TEST_F(MockTotpTest, EscrowKeyIsMadeOnceAndCarriesThePublishedStatement) {
    const TotpEscrowKeyInfo first = core.totpEscrowKey(orgId);
    EXPECT_EQ(first.keyId.size(), 22);
    EXPECT_EQ(fingerprint(fromBase64Url(first.publicKey.toStdString())), first.keyId.toStdString());
    EXPECT_FALSE(first.statement.has_value());

    const TotpEscrowKeyInfo stated = core.putTotpEscrowStatement(orgId, QStringLiteral("statement-1"));
    EXPECT_EQ(stated.keyId, first.keyId);
    EXPECT_EQ(stated.statement, QStringLiteral("statement-1"));
    EXPECT_EQ(core.putTotpEscrowStatement(orgId, QStringLiteral("statement-2")).statement,
              QStringLiteral("statement-2"));
    EXPECT_EQ(core.totpEscrowKey(orgId).publicKey, first.publicKey);
    EXPECT_NE(core.totpEscrowKey(QStringLiteral("o2")).keyId, first.keyId);
}

TEST_F(MockTotpTest, CodesOnlyAfterTheEnrollerConfirmsEachNewSeed) {
    // Enrolling stores the seed but leaves it unconfirmed. The way to a code is enrolTotp, then
    // verifyTotp with a current code, then totpCode; every new enrolment starts again at the first
    // step.
    const TotpInfo enrolled = enrol(escrow());
    EXPECT_EQ(enrolled.mode, QStringLiteral("issued"));
    EXPECT_EQ(enrolled.linkedItemId, loginId);
    EXPECT_EQ(state().items.find(itemId)->totp->linkedItemId, loginId);

    const ApiException early = refusalOf([&] { core.totpCode(itemId); });
    requestsExpectRefusal(early, 409, "totp_not_verified", QStringLiteral("No code until the enroller confirms one."));
    // Only the current step counts.
    requestsExpectRefusal(refusalOf([&] { core.verifyTotp(itemId, sha1NextCode); }), 422, "totp_code_mismatch",
                          QStringLiteral("That code does not match."));

    EXPECT_EQ(core.verifyTotp(itemId, sha1Code).mode, QStringLiteral("issued"));
    const TotpCode code = core.totpCode(itemId);
    EXPECT_EQ(code.code, sha1Code);
    // The code was computed at the very start of step 60,000,000, which ends at 60,000,001 * 30 =
    // 1,800,000,030 s.
    EXPECT_EQ(code.validUntil, TimePoint(1'800'000'030s));
    clock.advance(30s);
    EXPECT_EQ(core.totpCode(itemId).code, sha1NextCode);

    // The digits and the period come from the sealed record and replace the item's 6 and 30. The
    // confirmation of the old seed does not carry over, or codes of an unproven seed would be
    // given out.
    const TotpInfo again = enrol(escrow(TotpAlgorithm::sha256, 8, 60));
    EXPECT_EQ(again.digits, 8);
    EXPECT_EQ(again.period, 60);
    requestsExpectRefusal(refusalOf([&] { core.totpCode(itemId); }), 409, "totp_not_verified",
                          QStringLiteral("No code until the enroller confirms one."));
    // This is the start of the 60-second step. The time before, 1,800,000,030 s, lies in the same
    // step, so the code is valid until 1,800,000,060 s either way.
    clock.set(TimePoint(1'800'000'000s));
    core.verifyTotp(itemId, sha256EightDigitCode);
    EXPECT_EQ(core.totpCode(itemId).validUntil, TimePoint(1'800'000'060s));
}

TEST_F(MockTotpTest, CodesOfItemsWithoutSeed) {
    // Without a seed the two calls differ: confirming finds no enrolment (404), and asking for a
    // code is a conflict (409) with no error code. Reporting views needs only an existing item, so
    // it passes without a seed.
    requestsExpectRefusal(refusalOf([&] { core.verifyTotp(itemId, sha1Code); }), 404, std::nullopt,
                          QStringLiteral("Enrolment not found."));
    requestsExpectRefusal(refusalOf([&] { core.totpCode(itemId); }), 409, std::nullopt,
                          QStringLiteral("Not an issued TOTP item."));
    requestsExpectRefusal(refusalOf([&] { core.totpCode(QStringLiteral("i999")); }), 404, std::nullopt,
                          QStringLiteral("Item not found."));
    core.reportTotpViews(itemId);
    requestsExpectRefusal(refusalOf([&] { core.reportTotpViews(QStringLiteral("i999")); }), 404, std::nullopt,
                          QStringLiteral("Item not found."));
}

TEST_F(MockTotpTest, EnrolmentRefusesBeforeItStoresAnything) {
    const QString keyId = QString::fromStdString(escrowKey().keyId);
    MockItem& client = addItem(groupVaultId, VaultItemType::totp);
    client.totp = TotpInfo{};
    MockItem& personal = addItem(demoPersonalVaultId, VaultItemType::totp);
    personal.totp = TotpInfo{QStringLiteral("issued"), 6, 30, std::nullopt};
    // client.id is read after another item was added, so this relies on references to stored items
    // staying valid across addItem.
    const QString clientId = client.id;
    const QString personalId = personal.id;
    // Sealed for itemId, but also used in the cases of the two other items. These must be refused
    // for their mode and vault before the envelope is opened; otherwise they would end in the
    // CryptoError seen further down.
    const QString good = escrow();

    const struct {
        const char* name;
        QString itemId;
        QString envelope;
        QString keyId;
        std::optional<int> status;
        std::optional<std::string> code;
        QString message;
    } cases[] = {
        {"client mode", clientId, good, keyId, 422, std::nullopt, QStringLiteral("Not an issued TOTP item.")},
        {"personal vault", personalId, good, keyId, 422, std::nullopt, QStringLiteral("Not an issued TOTP item.")},
        {"other escrow key", itemId, good, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), 409, "totp_escrow_key_changed",
         QStringLiteral("The escrow key has changed.")},
        {"period 0", itemId,
         escrowRecord(R"({"v":1,"secret":"MTIzNDU2Nzg5MDEyMzQ1Njc4OTA","algorithm":"SHA1","digits":6,"period":0})"),
         keyId, 422, "validation_failed",
         QStringLiteral("An authenticator needs 6 to 8 digits and a period of 10 to 300 seconds.")},
        {"9 digits", itemId,
         escrowRecord(R"({"v":1,"secret":"MTIzNDU2Nzg5MDEyMzQ1Njc4OTA","algorithm":"SHA1","digits":9,"period":30})"),
         keyId, 422, "validation_failed",
         QStringLiteral("An authenticator needs 6 to 8 digits and a period of 10 to 300 seconds.")},
        {"no secret", itemId, escrowRecord(R"({"v":1,"digits":6,"period":30})"), keyId, 422, "validation_failed",
         QStringLiteral("The escrowed authenticator key cannot be read.")},
        {"not JSON", itemId, escrowRecord("secret"), keyId, 422, "validation_failed",
         QStringLiteral("The escrowed authenticator key cannot be read.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requestsExpectRefusal(refusalOf([&] { core.enrolTotp(c.itemId, c.envelope, c.keyId, loginId); }), c.status,
                              c.code, c.message);
    }
    // A seed sealed for another item does not open.
    MockItem& other = addItem(groupVaultId, VaultItemType::totp);
    other.totp = TotpInfo{QStringLiteral("issued"), 6, 30, std::nullopt};
    // The envelope names the item it was sealed for. Here it fails in decryption, so the error is
    // a CryptoError and not a refusal with a status.
    EXPECT_THROW(core.enrolTotp(other.id, good, keyId, loginId), CryptoError);

    // Checks the seeds and the item itself: the period is still 30 after the record with period 0,
    // and no link was set although each call passed loginId.
    EXPECT_TRUE(state().enrolledSeeds.empty());
    EXPECT_EQ(state().items.find(itemId)->totp->period, 30);
    EXPECT_FALSE(state().items.find(itemId)->totp->linkedItemId.has_value());
}

TEST_F(MockTotpTest, LinkingNeedsALiveItemOfTheSameVault) {
    const QString personalLogin = addItem(demoPersonalVaultId, VaultItemType::login).id;
    const QString note = addItem(groupVaultId, VaultItemType::note).id;
    const QString trashed = addItem(groupVaultId, VaultItemType::login).id;
    core.deleteItem(trashed);

    const QString sameVault = QStringLiteral("Link a login in the same vault.");
    // All cases give 422. The first one links to a note, which is an acceptable target as shown
    // below, so only the kind of the item being linked can be the reason there.
    const struct {
        QString itemId;
        QString linkedId;
        std::optional<std::string> code;
        QString message;
    } cases[] = {
        {loginId, note, "not_totp_item", QStringLiteral("Not a TOTP item.")},
        {itemId, personalLogin, std::nullopt, sameVault},
        {itemId, QString(), std::nullopt, sameVault},
        {itemId, trashed, std::nullopt, sameVault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linkedId.toStdString());
        requestsExpectRefusal(refusalOf([&] { core.linkTotp(c.itemId, c.linkedId); }), 422, c.code, c.message);
    }

    // Any live item of the vault will do; an item without TOTP state takes the defaults.
    const TotpInfo linked = core.linkTotp(itemId, note);
    // Linking alone leaves the mode as it was and needs no enrolled seed.
    EXPECT_EQ(linked.mode, QStringLiteral("issued"));
    EXPECT_EQ(linked.linkedItemId, note);
    MockItem& bare = addItem(groupVaultId, VaultItemType::totp);
    const TotpInfo defaults = core.linkTotp(bare.id, loginId);
    EXPECT_EQ(defaults.mode, QStringLiteral("client"));
    EXPECT_EQ(defaults.digits, 6);
    EXPECT_EQ(defaults.period, 30);
    // Read through the reference from before the call, which shows that the defaults and the link
    // were written to the stored item and not only to the answer.
    EXPECT_EQ(bare.totp->linkedItemId, loginId);
}

// ---- Passkey assertions ----

TEST_F(MockRequestsTest, PasskeyAssertionChecksTheKindBeforeTheHash) {
    const QString login = addItem(groupVaultId, VaultItemType::login).id;
    const QString passkey = addItem(groupVaultId, VaultItemType::passkey).id;
    const QString gated = addItem(groupVaultId, VaultItemType::passkey, true, {demoUserId, requestsU2}).id;
    const QString othersOnly = addItem(groupVaultId, VaultItemType::passkey, true, {requestsU2}).id;

    // Both the kind and the length are wrong here. The answer names the kind, which fixes the
    // order of the two checks.
    requestsExpectRefusal(refusalOf([&] { core.passkeyAssertion(login, Bytes(31)); }), 422, "not_passkey_item",
                          QStringLiteral("This item is not a passkey."));
    // One byte below 32, one above and none at all: the length has to be exactly 32.
    for (std::size_t size : {31u, 33u, 0u})
        requestsExpectRefusal(refusalOf([&] { core.passkeyAssertion(passkey, Bytes(size)); }), 422, std::nullopt,
                              QStringLiteral("Bad hash."));

    // An item that needs no approval is released with its wrapped key and no sealed one, for a
    // lease of 60 seconds from now.
    const ItemRelease plain = core.passkeyAssertion(passkey, Bytes(32));
    EXPECT_EQ(plain.encryptedPayload, QStringLiteral("payload-") + passkey);
    EXPECT_EQ(plain.wrappedItemKey, QStringLiteral("wik-") + passkey);
    EXPECT_FALSE(plain.sealedItemKey.has_value());
    EXPECT_EQ(plain.leaseExpiresAt, clock.now() + 60s);

    // As one of the approvers, the user gets the copy sealed for them. When only u2 approves, the
    // call still answers, but without a sealed key, so a caller has to check for it.
    EXPECT_EQ(core.passkeyAssertion(gated, Bytes(32)).sealedItemKey, QStringLiteral("sealed-for-u1"));
    EXPECT_FALSE(core.passkeyAssertion(othersOnly, Bytes(32)).sealedItemKey.has_value());
}

} // namespace
} // namespace zelvon::test
