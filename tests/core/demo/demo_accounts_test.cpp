// The people of the demo: the one demo account, and the registry of further accounts that turns a demo server
// into a multi-user one only while that server lives.
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "core/demo/demo_accounts.h"
#include "core/demo/mock_zelvon_api_state.h"

namespace zelvon::test {
namespace {

class DemoAccountsTest : public ::testing::Test {
protected:
    ManualClock clock;
    std::shared_ptr<MockZelvonApi> api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
};

TEST_F(DemoAccountsTest, SingleUserModeKnowsOnlyTheDemoAccount) {
    const MockAccounts accounts(*api);
    EXPECT_FALSE(accounts._multiUser());

    const struct {
        const char* typed;
        std::optional<QString> id;
    } lookups[] = {
        {"demo@zelvon.example", demoUserId},      {"  Demo@Zelvon.EXAMPLE \t", demoUserId},
        {"DEMO@ZELVON.EXAMPLE", demoUserId},      {"demo@zelvon.example.org", std::nullopt},
        {"someone@zelvon.example", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& lookup : lookups)
        EXPECT_EQ(accounts._accountIdByEmail(QString::fromLatin1(lookup.typed)), lookup.id) << lookup.typed;

    EXPECT_EQ(accounts._nameOf(demoUserId), demoUserName);
    EXPECT_EQ(accounts._nameOf(QStringLiteral("u42")), QStringLiteral("u42"));
    EXPECT_EQ(accounts._statementOf(QStringLiteral("u42")), std::nullopt);

    // The demo user's statement exists only once it is published.
    EXPECT_EQ(accounts._statementOf(demoUserId), std::nullopt);
    api->core().publishAccountStatement(QStringLiteral("statement-u1"));
    EXPECT_EQ(accounts._statementOf(demoUserId), QStringLiteral("statement-u1"));
}

TEST_F(DemoAccountsTest, RegisteredAccountsLastAsLongAsTheirServer) {
    MockAccounts::_register(
        api, QStringLiteral("u7"),
        MockAccount{QStringLiteral("Jo Park"), QStringLiteral("Jo.Park@team.example"), QStringLiteral("statement-u7")});
    const MockAccounts accounts(*api);
    EXPECT_TRUE(accounts._multiUser());
    EXPECT_EQ(accounts._accountIdByEmail(QStringLiteral(" jo.park@TEAM.example ")), QStringLiteral("u7"));
    EXPECT_EQ(accounts._accountIdByEmail(QStringLiteral("demo@zelvon.example")), demoUserId);
    EXPECT_EQ(accounts._accountIdByEmail(QStringLiteral("nobody@team.example")), std::nullopt);
    EXPECT_EQ(accounts._nameOf(QStringLiteral("u7")), QStringLiteral("Jo Park"));
    EXPECT_EQ(accounts._statementOf(QStringLiteral("u7")), QStringLiteral("statement-u7"));

    // Another server has its own, empty registry.
    auto other = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    EXPECT_FALSE(MockAccounts(*other)._multiUser());

    // Once the server is gone its accounts are too, whatever takes its place.
    api.reset();
    api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    EXPECT_FALSE(MockAccounts(*api)._multiUser());
    EXPECT_EQ(MockAccounts(*api)._nameOf(QStringLiteral("u7")), QStringLiteral("u7"));
}

} // namespace
} // namespace zelvon::test
