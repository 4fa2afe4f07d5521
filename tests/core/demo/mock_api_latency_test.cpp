// The demo server's answer path: the latency through the clock, refusals as ApiException, the immediate answers.
#include <gtest/gtest.h>

#include "core/demo/mock_zelvon_api.h"
#include "crypto/envelope.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::startTask;

TEST(MockApiLatency, AnswersOnlyAfterTheLatencyOfTheClockInCallOrder) {
    ManualClock clock;
    MockZelvonApi api(clock);
    EXPECT_EQ(api.latency(), Microseconds(220ms));

    // Both calls are started before the clock moves, so they wait side by side and fall due
    // together after 220 ms, not one after the other.
    auto created = startTask(api.createItem(demoPersonalVaultId, VaultItemType::note));
    auto listed = startTask(api.vaults());
    // 219 ms and then 1 ms more pin the limit exactly: nothing is answered early, and both answers
    // are there at 220 ms.
    clock.advance(219ms);
    EXPECT_FALSE(created->done);
    EXPECT_FALSE(listed->done);
    clock.advance(1ms);
    ASSERT_TRUE(created->done);
    ASSERT_TRUE(listed->done);
    // The vault lookup ran 220 ms later, against a server without any vault.
    try {
        // The refusal is raised when the result is fetched, not when the task is started or the
        // clock advanced.
        created->get();
        ADD_FAILURE() << "the item was created without a vault";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QStringLiteral("Vault not found."));
        EXPECT_EQ(refusal.status(), 404);
        EXPECT_FALSE(refusal.code().has_value());
        // The details are a JSON object even when the refusal has nothing to add, so a reader can
        // look up keys without checking the type first.
        EXPECT_TRUE(refusal.details().is_object());
    }
    EXPECT_TRUE(listed->get().empty());
}

TEST(MockApiLatency, ImmediateAnswersAndPlainState) {
    ManualClock clock;
    MockZelvonApi api(clock);
    EXPECT_TRUE(api.isDemo());
    EXPECT_TRUE(api.serverKeyPins().empty());

    auto log = startTask(api.releaseLog(std::nullopt));
    // The default latency applies and the clock was not advanced, so being done at once shows that
    // this call does not wait.
    ASSERT_TRUE(log->done);
    EXPECT_TRUE(log->get().empty());

    api.core().state().revocationCounter = 3;
    api.core().state().revocationFeed.push_back(RevocationEntry{});
    api.core().state().revocationFeed.back().counter = 3;
    // The only entry has counter 3 and is therefore already known; the notice keeps the counter
    // but lists nothing.
    api.setRevocationsAfter(3);
    const SyncNotices notices = api.syncNotices();
    ASSERT_TRUE(notices.revocations.has_value());
    EXPECT_EQ(notices.revocations->counter, 3);
    EXPECT_TRUE(notices.revocations->revoked.empty());
    EXPECT_TRUE(api.serverKeyPins().empty());
}

TEST(MockApiLatency, ZeroLatencyAnswersWithoutTheClock) {
    ManualClock clock;
    MockZelvonApi api(clock, Microseconds::zero());
    // A new server has no vaults, so without this one the creation would be refused as in the
    // first test.
    MockVault personal;
    personal.id = demoPersonalVaultId;
    personal.owner = demoUserId;
    api.core().state().vaults.set(personal.id, personal);

    auto created = startTask(api.createItem(demoPersonalVaultId, VaultItemType::totp));
    ASSERT_TRUE(created->done);
    const EncryptedItem item = created->get();
    EXPECT_EQ(item.id, QStringLiteral("i100"));
    ASSERT_TRUE(item.totp.has_value());
    EXPECT_EQ(item.totp->mode, QStringLiteral("client"));
}

TEST(MockApiLatency, KeyVersionOfAnEnvelopeHeader) {
    EXPECT_FALSE(MockServerCore::keyVersionOf(QString()).has_value());
    EXPECT_FALSE(MockServerCore::keyVersionOf(QStringLiteral("not an envelope")).has_value());
    // The parentheses matter: they make 32 bytes of value 7, while braces would make a list of the
    // two bytes 32 and 7.
    const Bytes key(32, 7);
    const Bytes plain{1, 2, 3};
    const auto seal = [&](std::optional<std::int64_t> version) {
        return QString::fromStdString(
            aeadSeal({{"item", "i1"}}, key, "k", plain, "item-payload", {.keyVersion = version}));
    };
    // No key is passed, so the version is read from the envelope's header without opening it. An
    // envelope sealed without a version gives nullopt, the same as text that is no envelope.
    EXPECT_EQ(MockServerCore::keyVersionOf(seal(4)), 4);
    EXPECT_FALSE(MockServerCore::keyVersionOf(seal(std::nullopt)).has_value());
}

} // namespace
} // namespace zelvon

namespace zelvon {
namespace {

TEST(MockState, StoringARecordUnderItsOwnMovedIdKeepsTheId) {
    InsertionMap<QString, MockVault> vaults;
    MockVault first;
    first.id = QStringLiteral("v1");
    // The key argument is a field of the record moved in the same call. The map has to secure the
    // key before it takes the record, or the entry could end up under an emptied id.
    vaults.set(first.id, std::move(first));
    MockVault again;
    again.id = QStringLiteral("v1");
    again.keyVersion = 2;
    // The second store goes through the replacing path: there is still one entry, and key version
    // 2 shows that the record was exchanged.
    vaults.set(again.id, std::move(again));
    ASSERT_EQ(vaults.size(), 1u);
    ASSERT_NE(vaults.find(QStringLiteral("v1")), nullptr);
    EXPECT_EQ(vaults.find(QStringLiteral("v1"))->keyVersion, 2);
    // Looks at the stored key itself, in addition to finding the entry by it.
    EXPECT_EQ(vaults.begin()->first, QStringLiteral("v1"));
}

} // namespace
} // namespace zelvon
