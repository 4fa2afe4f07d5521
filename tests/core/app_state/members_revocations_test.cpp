// The revocation notices of a sync as this device applies them: the counter moves only forward, an organization
// notice forgets everything of that organization, another device's notice only advances the counter, and the end
// of the account or of this device signs out with the matching sentence.
#include <gtest/gtest.h>

#include "core/app_state/member_removal_actions.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/unlock_lock.h"
#include "groups_fixture.h"

namespace zelvon {
namespace {

using test::runTask;

// The demo server with the revocation page of the next syncs given by the test.
class RevocationsDemoApi : public test::GroupsDemoApi {
public:
    using GroupsDemoApi::GroupsDemoApi;

    SyncNotices syncNotices() const override {
        SyncNotices notices = MockZelvonApi::syncNotices();
        if (page)
            notices.revocations = page;
        return notices;
    }

    std::optional<RevocationNotices> page;
};

RevocationEntry revocationEntry(std::int64_t counter, const QString& scope, std::optional<QString> organizationId = {},
                                std::optional<QString> deviceId = {}, std::vector<QString> vaultIds = {}) {
    return RevocationEntry{counter, scope, std::move(organizationId), std::move(deviceId), std::move(vaultIds)};
}

class MembersRevocationsTest : public test::GroupsFixture {
protected:
    MembersRevocationsTest() {
        demo = notices;
        api = notices;
    }

    bool apply(AppState& state) { return runTask(state.part<MemberRemovalActions>()._applyRevocations()); }
    const std::string& storedKeyring() { return secrets->entries().at("zelvon.keyring"); }

    std::shared_ptr<RevocationsDemoApi> notices = std::make_shared<RevocationsDemoApi>(clock, Microseconds::zero());
};

TEST_F(MembersRevocationsTest, TheFirstPageSetsTheCounterAndLaterPagesOnlyMoveItForward) {
    AppState& state = openOwner();
    const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));
    refresh(state);
    const QString teamVault = groupVaultOf(team.id);
    ASSERT_TRUE(state._vaultKeys.contains(teamVault));

    // First contact: the feed's counter is taken and nothing is applied.
    state.keyringData->revocationCounter.reset();
    notices->page = RevocationNotices{7, {revocationEntry(6, QStringLiteral("organization"), team.id)}, false};
    EXPECT_FALSE(apply(state));
    EXPECT_EQ(state.keyringData->revocationCounter, 7);
    EXPECT_TRUE(state._vaultKeys.contains(teamVault));
    EXPECT_TRUE(state.trusts.contains(team.id));

    // Entries at or below the counter, with more pages to come: nothing changes and nothing is saved.
    const std::string before = storedKeyring();
    notices->page = RevocationNotices{9, {revocationEntry(7, QStringLiteral("organization"), team.id)}, true};
    EXPECT_FALSE(apply(state));
    EXPECT_EQ(state.keyringData->revocationCounter, 7);
    EXPECT_EQ(storedKeyring(), before);
    EXPECT_TRUE(state._vaultKeys.contains(teamVault));

    // Another device of the account was revoked: only the counter moves, up to the feed's on the last page.
    notices->page = RevocationNotices{
        12, {revocationEntry(8, QStringLiteral("device"), std::nullopt, QStringLiteral("d-other"))}, false};
    EXPECT_FALSE(apply(state));
    EXPECT_EQ(state.keyringData->revocationCounter, 12);
    EXPECT_NE(storedKeyring(), before);
    EXPECT_EQ(state.stage, AppStage::ready);
    EXPECT_TRUE(state._vaultKeys.contains(teamVault));
}

TEST_F(MembersRevocationsTest, AnOrganizationNoticeForgetsEverythingThisDeviceHeldOfIt) {
    AppState& state = openOwner();
    const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));
    const Organization other = runTask(orgs(state).createOrganization(QStringLiteral("Other")));
    refresh(state);
    const QString teamVault = groupVaultOf(team.id);
    const QString otherVault = groupVaultOf(other.id);
    // A vault of the organization that the last vault list no longer shows, and an invite code made there.
    SymmetricKey unlisted = SymmetricKey::generate("v-old", 3);
    state._vaultKeys.insert_or_assign(QStringLiteral("v-old"), unlisted);
    state.keyringData->vaultOrgs[QStringLiteral("v-old")] = team.id;
    state.keyringData->oldVaultKeys[teamVault] = QStringLiteral("old key");
    state.keyringData->inviteCodes[team.id + QStringLiteral(":bea@example.com")] = QStringLiteral("code");
    state.keyringData->inviteCodes[other.id + QStringLiteral(":cal@example.com")] = QStringLiteral("code");
    const SymmetricKey teamKey = state._vaultKeys.at(teamVault);
    const std::int64_t held = state.keyringData->revocationCounter.value_or(0);

    notices->page =
        RevocationNotices{held + 1, {revocationEntry(held + 1, QStringLiteral("organization"), team.id)}, false};
    EXPECT_FALSE(apply(state));

    EXPECT_TRUE(teamKey.isWiped());
    EXPECT_TRUE(unlisted.isWiped());
    EXPECT_FALSE(state._vaultKeys.contains(teamVault));
    EXPECT_FALSE(state._vaultKeys.contains(QStringLiteral("v-old")));
    EXPECT_FALSE(state.keyringData->oldVaultKeys.contains(teamVault));
    EXPECT_FALSE(state.trusts.contains(team.id));
    EXPECT_FALSE(state.keyringData->orgPins.contains(team.id));
    EXPECT_FALSE(state.keyringData->inviteCodes.contains(team.id + QStringLiteral(":bea@example.com")));
    EXPECT_EQ(state.keyringData->revocationCounter, held + 1);
    // The other organization is untouched.
    EXPECT_TRUE(state._vaultKeys.contains(otherVault));
    EXPECT_TRUE(state.trusts.contains(other.id));
    EXPECT_TRUE(state.keyringData->orgPins.contains(other.id));
    EXPECT_TRUE(state.keyringData->inviteCodes.contains(other.id + QStringLiteral(":cal@example.com")));

    // A notice naming only vaults forgets those.
    notices->page = RevocationNotices{
        held + 2,
        {revocationEntry(held + 2, QStringLiteral("vaults"), std::nullopt, std::nullopt, {otherVault})},
        false};
    EXPECT_FALSE(apply(state));
    EXPECT_FALSE(state._vaultKeys.contains(otherVault));
    EXPECT_TRUE(state.trusts.contains(other.id));
}

TEST_F(MembersRevocationsTest, ANoticeForThisDeviceSignsOutAndErasesItsKeys) {
    AppState& state = openOwner();
    notices->page = RevocationNotices{2, {revocationEntry(1, QStringLiteral("device"), std::nullopt, deviceId)}, false};
    // Through the refresh, as every sync applies them.
    refresh(state);
    EXPECT_EQ(state.stage, AppStage::signedOut);
    EXPECT_FALSE(state.keyringData.has_value());
    EXPECT_FALSE(secrets->entries().contains("zelvon.keyring"));
    EXPECT_EQ(state.error, QString::fromUtf8(kDeviceRevokedSentence));
}

TEST_F(MembersRevocationsTest, AnAccountNoticeAnywhereInThePageGivesTheDeactivationSentence) {
    AppState& state = openOwner();
    notices->page = RevocationNotices{2,
                                      {revocationEntry(1, QStringLiteral("device"), std::nullopt, deviceId),
                                       revocationEntry(2, QStringLiteral("account"))},
                                      false};
    refresh(state);
    EXPECT_EQ(state.stage, AppStage::signedOut);
    EXPECT_EQ(state.error, QString::fromUtf8(kAccountDeactivatedSentence));
}

} // namespace
} // namespace zelvon
