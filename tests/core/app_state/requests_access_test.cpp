// Access requests on the demo server with a manual clock: a colleague's approval reaches the requester with the
// poll and opens the item until the approval ends; the poll runs every 45 seconds while the vault is open and
// stops when it locks; an owner approves a certified colleague's request with a key the colleague can open, and
// refuses requesters who are no longer on the roster.
#include <gtest/gtest.h>

#include "core/app_state/approval_policy.h"
#include "core/app_state/unlock_lock.h"
#include "crypto/key_wrap.h"
#include "requests_fixture.h"

namespace zelvon {
namespace {

using test::RequestsFixture;
using test::RequestsNotified;
using test::runTask;

class RequestsAccessTest : public RequestsFixture {
protected:
    // The family organization of another owner, accepted on this device, whose alarm code opens only with the
    // owner's approval; the owner approves the user's requests after `delay`.
    QString joinFamily(AppState& state, Microseconds delay) {
        const QString familyId = api->addForeignOrganization();
        api->setAutomaticApprovalDelay(delay);
        refresh(state);
        runTask(state.part<Organizations>().acceptOrganization(familyId));
        refresh(state);
        return familyId;
    }
};

TEST_F(RequestsAccessTest, AColleaguesApprovalArrivesAtItsTimeAndOpensTheItemUntilItEnds) {
    AppState& state = openItems();
    joinFamily(state, std::chrono::minutes(2));
    const VaultItem alarm = listed(state, QStringLiteral("Home alarm code"));
    ASSERT_TRUE(alarm.onRequest);
    EXPECT_FALSE(requests(state).canApprove(alarm));
    EXPECT_FALSE(history(state).canSeeSecretHistory(alarm));
    EXPECT_THROW(runTask(saving(state).reveal(alarm.id)), ApprovalRequired);

    RequestsNotified notified(state);
    runTask(requests(state).requestAccess(alarm.id, QStringLiteral("  Letting the plumber in  ")));
    EXPECT_TRUE(notified.take());
    ASSERT_EQ(state.requests.size(), 1u);
    EXPECT_EQ(state.requests.front().reason, QStringLiteral("Letting the plumber in"));
    ASSERT_TRUE(requests(state).myRequestFor(alarm.id).has_value());
    EXPECT_EQ(requests(state).myRequestFor(alarm.id)->status, AccessRequestStatus::pending);
    EXPECT_TRUE(requests(state).requestsToDecide().empty());

    // Before the colleague's time the poll finds the same list and stays quiet.
    clock.advance(std::chrono::seconds(119));
    runTask(requests(state).refreshRequests());
    EXPECT_FALSE(notified.take());
    EXPECT_EQ(state.requests.front().status, AccessRequestStatus::pending);

    clock.advance(std::chrono::seconds(1));
    runTask(requests(state).refreshRequests());
    EXPECT_TRUE(notified.take());
    const AccessRequest approved = state.requests.front();
    EXPECT_EQ(approved.status, AccessRequestStatus::approved);
    EXPECT_EQ(approved.decidedByName, QStringLiteral("Robin Hartley"));
    ASSERT_TRUE(approved.expiresAt.has_value());
    EXPECT_EQ(*approved.expiresAt, clock.now() + std::chrono::hours(1));
    EXPECT_EQ(runTask(saving(state).reveal(alarm.id)).password, QStringLiteral("test-7-2-9-6"));
    EXPECT_TRUE(history(state).canSeeSecretHistory(alarm));

    // The hour passes: the poll that sees the lapsed approval drops the lease, so the next reveal asks again.
    clock.advance(std::chrono::minutes(59));
    ASSERT_TRUE(state._leases.contains(alarm.id));
    clock.advance(std::chrono::minutes(1));
    runTask(requests(state).refreshRequests());
    EXPECT_TRUE(notified.take());
    EXPECT_EQ(state.requests.front().status, AccessRequestStatus::expired);
    EXPECT_FALSE(state._leases.contains(alarm.id));
    EXPECT_FALSE(history(state).canSeeSecretHistory(alarm));
    EXPECT_THROW(runTask(saving(state).reveal(alarm.id)), ApprovalRequired);
}

TEST_F(RequestsAccessTest, ThePollAsksNothingUntilARequestOrAGatedItemIsListed) {
    AppState& state = openItems();
    // The family's items stay hidden until the user accepts the organization; the user's request waits on the
    // server meanwhile.
    const QString familyId = api->addForeignOrganization();
    refresh(state);
    const auto alarm = std::find_if(server().items.begin(), server().items.end(),
                                    [](const auto& entry) { return entry.second.onRequest; });
    ASSERT_NE(alarm, server().items.end());
    core().requestAccess(alarm->first, QStringLiteral("Asked on another device"));
    const TimePoint checkedAt = state._requestsCheckedAt;
    clock.advance(std::chrono::minutes(1));
    runTask(requests(state).refreshRequests());
    EXPECT_TRUE(state.requests.empty());
    // A poll that reached the server would have moved the check time on.
    EXPECT_EQ(state._requestsCheckedAt, checkedAt);

    runTask(state.part<Organizations>().acceptOrganization(familyId));
    refresh(state);
    // The refresh polled too, without waiting for the timer.
    ASSERT_EQ(state.requests.size(), 1u);
    EXPECT_EQ(state.requests.front().reason, QStringLiteral("Asked on another device"));
}

TEST_F(RequestsAccessTest, ThePollRunsEveryFortyFiveSecondsWhileOpenAndStopsOnLock) {
    AppState& state = openItems();
    joinFamily(state, std::chrono::seconds(10));
    UnlockLock& unlock = state.part<UnlockLock>();
    unlock.lockNow();
    runTask(unlock.unlockWithPassword(test::kLocalPassword));
    ASSERT_EQ(state.stage, AppStage::ready);
    ASSERT_TRUE(state.part<UnlockLock>()._requestPoll.isActive());

    const VaultItem alarm = listed(state, QStringLiteral("Home alarm code"));
    runTask(requests(state).requestAccess(alarm.id, QStringLiteral("Holiday")));
    // The colleague approves after 10 seconds; this device learns it with the tick at 45 seconds.
    clock.advance(std::chrono::seconds(44));
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(state.requests.front().status, AccessRequestStatus::pending);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(
        test::processEventsUntil([&] { return state.requests.front().status == AccessRequestStatus::approved; }));

    unlock.lockNow();
    EXPECT_TRUE(state.requests.empty());
    EXPECT_FALSE(state.part<UnlockLock>()._requestPoll.isActive());
    RequestsNotified notified(state);
    clock.advance(std::chrono::seconds(90));
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(notified.take());
    EXPECT_TRUE(state.requests.empty());
}

TEST_F(RequestsAccessTest, AnOwnerApprovesACertifiedColleagueOnceAndRefusesOneWhoLeftTheRoster) {
    AppState& state = openItems();
    addTeamVault(state);
    addColleague(state, colleagueId, QStringLiteral("Riley Chen"), colleague, true);
    KeySet drifter = KeySet::generate();
    const QString drifterId = QStringLiteral("u-sam");
    addColleague(state, drifterId, QStringLiteral("Sam Ortiz"), drifter, false);
    ASSERT_TRUE(state.trusts.at(teamId).isMember(colleagueId.toStdString()));

    VaultItem gated = login(QStringLiteral("Prod database"), QStringLiteral("s3cret"));
    gated.onRequest = true;
    const VaultItem saved = runTask(saving(state).saveItem(gated, groupVault));
    saving(state).forgetRelease(saved.id);
    EXPECT_TRUE(requests(state).canApprove(saved));
    EXPECT_EQ(requests(state).approverNames(saved), std::vector<QString>{QStringLiteral("You")});
    // Only members of the vault's group can be named as approvers: the server refuses anyone else.
    EXPECT_TRUE(requests(state).approverCandidates(groupVault).empty());
    for (Organization& team : server().organizations) {
        for (Group& group : team.groups) {
            if (group.vaultId == groupVault)
                group.memberIds.push_back(colleagueId);
        }
    }
    refresh(state);
    const std::vector<Member> candidates = requests(state).approverCandidates(groupVault);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates.front().id, colleagueId);

    const QString asked = api->addDemoRequest(saved.id, colleagueId, QStringLiteral("Incident 42"));
    const QString strayAsk = api->addDemoRequest(saved.id, drifterId, QStringLiteral("Curious"));
    runTask(requests(state).refreshRequests());
    std::vector<QString> toDecide;
    for (const AccessRequest& request : requests(state).requestsToDecide())
        toDecide.push_back(request.id);
    EXPECT_EQ(toDecide, (std::vector<QString>{strayAsk, asked}));
    const auto shownAs = requests(state).requesterIdentity(state.requests.back());
    EXPECT_EQ(shownAs.first, QStringLiteral("Riley Chen"));

    // The uncertified requester is refused before the item is opened.
    const AccessRequest stray = state.requests.front();
    try {
        runTask(requests(state).approveRequest(stray));
        ADD_FAILURE() << "an uncertified requester was approved";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QStringLiteral("Sam Ortiz is no longer a verified member of the organization."));
    }
    EXPECT_FALSE(state._leases.contains(saved.id));

    const AccessRequest request = state.requests.back();
    runTask(requests(state).approveRequest(request, std::chrono::hours(8)));
    const MockRequest& stored = *std::find_if(server().requests.begin(), server().requests.end(),
                                              [&](const MockRequest& r) { return r.id == asked; });
    EXPECT_EQ(stored.status, AccessRequestStatus::approved);
    EXPECT_EQ(stored.expiresAt, clock.now() + std::chrono::hours(8));
    // The colleague opens the sealed key with their own box key and the user's signature.
    ASSERT_FALSE(stored.grants.empty());
    const MockItem& item = *server().items.find(saved.id);
    SymmetricKey granted =
        openSealedItemKey(stored.grants.begin()->second.toStdString(), colleague.box, saved.id.toStdString(),
                          static_cast<int>(item.itemKeyVersion), colleagueId.toStdString(), account.sign);
    EXPECT_EQ(decryptItemPayload(item.encryptedPayload.toStdString(), granted)["password"], "s3cret");
    granted.wipeKey();
    EXPECT_EQ(state.requests.back().status, AccessRequestStatus::approved);
    EXPECT_TRUE(requests(state).requestsToDecide().size() == 1u);

    try {
        runTask(requests(state).approveRequest(state.requests.back()));
        ADD_FAILURE() << "a second approval went through";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.code(), std::optional<std::string>("already_approved"));
        EXPECT_EQ(refusal.status(), std::optional<int>(409));
    }

    // A denial answer for a request no longer listed leaves the list as it is; a listed one is replaced.
    const std::vector<AccessRequest> before = state.requests;
    AccessRequest unknown = stray;
    unknown.id = QStringLiteral("r-gone");
    requests(state)._replaceRequest(unknown);
    EXPECT_TRUE(AccessRequests::_sameRequests(state.requests, before));
    runTask(requests(state).denyRequest(stray));
    EXPECT_EQ(state.requests.front().status, AccessRequestStatus::denied);
    EXPECT_TRUE(requests(state).requestsToDecide().empty());
    drifter.wipeKeys();
}

} // namespace
} // namespace zelvon
