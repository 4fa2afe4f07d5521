// Starting over as a new device after the device seal refused the stored keys.
#include "app_state_fixture.h"
#include "core/app_state/device_seal_state.h"

namespace zelvon::test {
namespace {

using DeviceSealStateTest = AppStateFixture;

TEST_F(DeviceSealStateTest, StartingOverErasesTheStoredKeysOnlyAfterASealProblem) {
    storeKeyring();
    AppState& state = makeState();
    runTask(state.boot());
    ASSERT_EQ(state.stage, AppStage::locked);

    // Without a seal problem nothing changes, and the keys stay.
    state.error = QStringLiteral("Some other message.");
    runTask(state.part<DeviceSealState>().startOverAsNewDevice());
    EXPECT_EQ(state.stage, AppStage::locked);
    EXPECT_EQ(state.error, QStringLiteral("Some other message."));
    EXPECT_TRUE(runTask(state.keyring().exists()));

    state.sealProblem = SealProblem::unprotectedCopy;
    state.storageUnreadable = true;
    runTask(state.part<DeviceSealState>().startOverAsNewDevice());
    EXPECT_EQ(state.stage, AppStage::signedOut);
    EXPECT_FALSE(state.sealProblem);
    EXPECT_FALSE(state.storageUnreadable);
    EXPECT_FALSE(state.error);
    EXPECT_FALSE(runTask(state.keyring().exists()));
    // Nothing is left in the device's store for a later boot to find.
    AppState& later = makeState();
    runTask(later.boot());
    EXPECT_EQ(later.stage, AppStage::signedOut);
}

} // namespace
} // namespace zelvon::test
