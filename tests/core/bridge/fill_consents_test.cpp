/*
 * Checks when FillConsents puts a question to the user and when it lets a request through on an
 * earlier permission. A test starts ask as a task, finds the waiting question through pending, and
 * settles it with answer, clear or a step of the manual clock; the outcome then holds the
 * decision. Three kinds of permission are covered: a site allowed by allowSite, an item recorded
 * by noteReleased, and a single retry after a lost connection. Time moves when a test advances the
 * clock, so limits are checked to the second.
 */
#include <gtest/gtest.h>

#include "core/bridge/fill_consents.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::startTask;
using Outcome = std::shared_ptr<test::TaskOutcome<std::optional<FillDecision>>>;

class FillConsentsTest : public ::testing::Test {
protected:
    // Declared before consents because members are built in this order and the constructor of
    // consents takes the clock.
    ManualClock clock;
    int changes = 0;
    FillConsents consents{[this] { ++changes; }, clock};
    // The predicate passed to ask reads this through the fixture, so a change made between two
    // asks reaches the next one.
    bool connectionGone = false;

    Outcome ask(BridgeAsk what, const char* itemId = "item-1", const char* origin = "example.com:443",
                const char* caller = "ext") {
        return startTask(consents.ask([this] { return connectionGone; }, QString::fromUtf8(caller),
                                      QString::fromUtf8(itemId), QStringLiteral("Example"), what,
                                      QString::fromUtf8(origin), std::nullopt, QStringLiteral("alice")));
    }

    // Asks and answers at once; answers what the asker got.
    std::optional<FillDecision> askAnswered(BridgeAsk what, FillDecision decision, const char* itemId = "item-1",
                                            const char* origin = "example.com:443") {
        // Call this with no question waiting: ask would then return nullopt, and the answer below
        // would go to the older question. When a permission covers the request, pending is null
        // and the decision comes straight from ask.
        auto outcome = ask(what, itemId, origin);
        if (auto request = consents.pending())
            consents.answer(request, decision);
        EXPECT_TRUE(outcome->done);
        return outcome->get();
    }

    // Whether asking would show a question now (and denies it, to leave nothing pending).
    bool wouldAsk(BridgeAsk what, const char* itemId = "item-1", const char* origin = "example.com:443") {
        // This is a real request, so it can use up a one-time permission such as the retry after a
        // lost connection.
        auto outcome = ask(what, itemId, origin);
        // Read before answering, because an answer empties pending.
        const bool asked = consents.pending() != nullptr;
        if (asked)
            consents.answer(consents.pending(), FillDecision::deny);
        EXPECT_TRUE(outcome->done);
        return asked;
    }
};

TEST_F(FillConsentsTest, QuestionWaitsForTheUsersAnswer) {
    auto outcome = ask(BridgeAsk::fill);
    ASSERT_FALSE(outcome->done);
    const auto request = consents.pending();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ask, BridgeAsk::fill);
    EXPECT_EQ(request->caller, QStringLiteral("ext"));
    EXPECT_EQ(request->origin, QStringLiteral("example.com:443"));
    EXPECT_EQ(request->host(), QStringLiteral("example.com"));
    EXPECT_EQ(request->itemName, QStringLiteral("Example"));
    EXPECT_EQ(request->userName, QStringLiteral("alice"));
    // The callback runs once when the question appears and once more when it is answered, which
    // makes 2 below.
    EXPECT_EQ(changes, 1);

    consents.answer(request, FillDecision::allowOnce);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->get(), FillDecision::allowOnce);
    EXPECT_FALSE(consents.pending());
    EXPECT_EQ(changes, 2);
}

TEST_F(FillConsentsTest, OneQuestionAtATime) {
    auto first = ask(BridgeAsk::fill);
    auto second = ask(BridgeAsk::save, "", "other.example:443");
    ASSERT_TRUE(second->done);
    // An empty result differs from deny: no decision was made because the first question holds the
    // single place.
    EXPECT_EQ(second->get(), std::nullopt);
    EXPECT_FALSE(first->done);
    consents.clear();
    EXPECT_EQ(first->get(), FillDecision::deny);
}

TEST_F(FillConsentsTest, UnansweredQuestionIsDeniedAfterAMinuteAndLateAnswersAreIgnored) {
    auto outcome = ask(BridgeAsk::fill);
    // Keeping the request lets the test answer it after the timeout has removed it from pending.
    const auto request = consents.pending();
    clock.advance(std::chrono::seconds(59));
    EXPECT_FALSE(outcome->done);
    // 59 + 1 = 60 seconds, so the question ends exactly on the minute.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->get(), FillDecision::deny);
    EXPECT_FALSE(consents.pending());

    consents.answer(request, FillDecision::allowSite);
    EXPECT_FALSE(consents.isSiteAllowed(QStringLiteral("ext"), QStringLiteral("example.com:443")));
    // A settled question must leave no timer running on the clock.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(FillConsentsTest, ReleasedItemPassesForThreeMinutesForTheSameItemCallerAndOrigin) {
    ASSERT_EQ(askAnswered(BridgeAsk::fill, FillDecision::allowOnce), FillDecision::allowOnce);
    // The approval alone leaves nothing behind while the connection holds; it is this call that
    // opens the three minutes.
    consents.noteReleased(QStringLiteral("ext"), QStringLiteral("example.com:443"), QStringLiteral("item-1"));

    EXPECT_FALSE(wouldAsk(BridgeAsk::fill));
    // One release covers both fill and totp for the item, while save below still asks.
    EXPECT_FALSE(wouldAsk(BridgeAsk::totp));
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill, "item-2"));
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill, "item-1", "example.com:8443"));
    EXPECT_TRUE(wouldAsk(BridgeAsk::save));

    // The release ends at 180 seconds: 179 still passes, and one second more asks again. The
    // passes checked in between do not extend it.
    clock.advance(std::chrono::seconds(179));
    EXPECT_FALSE(wouldAsk(BridgeAsk::fill));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill));
}

TEST_F(FillConsentsTest, AllowSiteCoversFillsAndCodesOfTheSiteUntilCleared) {
    ASSERT_EQ(askAnswered(BridgeAsk::fill, FillDecision::allowSite), FillDecision::allowSite);
    EXPECT_TRUE(consents.isSiteAllowed(QStringLiteral("ext"), QStringLiteral("example.com:443")));
    // The approval was given for item-1, yet other items pass because a site permission ignores
    // the item. It still depends on the port, as the 8443 case shows.
    EXPECT_FALSE(wouldAsk(BridgeAsk::fill, "item-2"));
    EXPECT_FALSE(wouldAsk(BridgeAsk::totp, "item-3"));
    EXPECT_TRUE(wouldAsk(BridgeAsk::save));
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill, "item-2", "example.com:8443"));

    consents.clear();
    EXPECT_FALSE(consents.isSiteAllowed(QStringLiteral("ext"), QStringLiteral("example.com:443")));
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill));
}

TEST_F(FillConsentsTest, AllowSiteOnSaveUpdateOrGenerateCountsAsOnce) {
    for (auto what : {BridgeAsk::save, BridgeAsk::update, BridgeAsk::generate}) {
        // The asker receives allowOnce although the user chose allowSite, so a permission to write
        // or generate cannot open later fills.
        EXPECT_EQ(askAnswered(what, FillDecision::allowSite), FillDecision::allowOnce);
        EXPECT_FALSE(consents.isSiteAllowed(QStringLiteral("ext"), QStringLiteral("example.com:443")));
    }
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill));
}

TEST_F(FillConsentsTest, AllowOnceAfterTheConnectionWentGivesOneRetryWithinTwoMinutes) {
    // Connection still there: nothing remembered.
    ASSERT_EQ(askAnswered(BridgeAsk::fill, FillDecision::allowOnce), FillDecision::allowOnce);
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill));

    // The approval now arrives when the asker can no longer receive it, so it is kept for one
    // repeat of the request.
    connectionGone = true;
    ASSERT_EQ(askAnswered(BridgeAsk::fill, FillDecision::allowOnce), FillDecision::allowOnce);
    connectionGone = false;
    EXPECT_FALSE(wouldAsk(BridgeAsk::fill)); // the retry passes once
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill));  // and only once

    connectionGone = true;
    ASSERT_EQ(askAnswered(BridgeAsk::fill, FillDecision::allowOnce), FillDecision::allowOnce);
    connectionGone = false;
    // The grace period is over at exactly 120 seconds, even though the retry was not used.
    clock.advance(std::chrono::seconds(120));
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill)); // grace ran out
}

TEST_F(FillConsentsTest, ClearDeniesTheWaitingQuestionAndForgetsReleases) {
    consents.noteReleased(QStringLiteral("ext"), QStringLiteral("example.com:443"), QStringLiteral("item-1"));
    auto waiting = ask(BridgeAsk::save, "", "other.example:443");
    consents.clear();
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(waiting->get(), FillDecision::deny);
    EXPECT_FALSE(consents.pending());
    // The clock has not moved, so the release from the start of the test can be gone only through
    // clear.
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill));
}

TEST_F(FillConsentsTest, ANoteKeepsTheEndOfAnEarlierRelease) {
    consents.noteReleased(QStringLiteral("ext"), QStringLiteral("example.com:443"), QStringLiteral("item-1"));
    clock.advance(std::chrono::seconds(100));
    consents.noteReleased(QStringLiteral("ext"), QStringLiteral("example.com:443"), QStringLiteral("item-1"));
    // 100 + 80 = 180 seconds after the first note. Had the second note restarted the period, it
    // would run until 280 and this request would pass.
    clock.advance(std::chrono::seconds(80));
    EXPECT_TRUE(wouldAsk(BridgeAsk::fill));
}

} // namespace
} // namespace zelvon
