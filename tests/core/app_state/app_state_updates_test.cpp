// The state's side of self-update against a real HTTPS server on loopback: the server clients it makes name this
// build, a refusal of the build as too old reaches the update controller, and the preferences live in the
// state's settings store.

#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "core/api/api_exception.h"
#include "core/app_state/app_state_updates.h"
#include "core/https/http_zelvon_api.h"
#include "support/loopback_server.h"

using namespace zelvon;
using namespace zelvon::test;

namespace {

// Sends requests from the state's own HTTP client to a loopback server that answers 426 with
// client_too_old while minimumBuild is above zero, and an empty success otherwise. The controller
// factory installed by stateRunning gives the update controller the manual clock and the version
// in running. Client and controller come from the same AppStateUpdates part, which is how a
// refusal met by one can show in the other. Tests steer both ends by assigning running and
// minimumBuild.
class AppStateUpdatesTest : public AppStateFixture {
protected:
    test::LoopbackServer server;
    AppVersion running{"2.0.0", 57};
    std::int64_t minimumBuild = 0;

    void SetUp() override {
        // The handler reads minimumBuild on each request, so a test can change the demand between
        // two calls without installing it again.
        server.setHandler([this](const test::LoopbackRequest& request) {
            if (minimumBuild > 0)
                return test::LoopbackServer::sealed(request, 426,
                                                    Json{{"error",
                                                          {{"code", "client_too_old"},
                                                           {"message", "old"},
                                                           {"details", {{"minimum_build", minimumBuild}}}}}});
            return test::LoopbackServer::sealed(request, 200, Json::object());
        });
    }

    AppState& stateRunning() {
        AppState& state = makeState();
        state.part<AppStateUpdates>().makeController = [this](std::function<bool()> busy,
                                                              std::shared_ptr<UpdatePrefs> prefs) {
            UpdateServices services;
            services.clock = &clock;
            // Reads running when asked instead of copying it now, so the version can still change
            // after the factory is installed.
            services.versionSource = [this] { return running; };
            return std::make_unique<UpdateController>(std::move(busy), UpdateConfig::parse(UpdateBuildSettings{}),
                                                      std::move(prefs), std::move(services));
        };
        return state;
    }

    std::shared_ptr<HttpZelvonApi> client(AppState& state) {
        auto api = std::dynamic_pointer_cast<HttpZelvonApi>(
            state.part<AppStateUpdates>()._makeApi(server.baseUrl(), {server.channelPin()}));
        EXPECT_NE(api, nullptr);
        return api;
    }
};

TEST_F(AppStateUpdatesTest, RequestsNameTheBuildOnlyWhenItIsKnown) {
    // Taken from the current platform so that the expected labels do not tie the test to one
    // system.
    const std::string platform = UpdatePlatform::current().os;
    const struct {
        AppVersion version;
        // Empty means that the request carries no label at all, as for a blank version name or a
        // build of 0.
        std::optional<std::string> label;
    } cases[] = {
        {{"2.0.0", 57}, platform + "/57"},
        {{"", 57}, std::nullopt},
        {{"2.0.0", 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.toString());
        running = c.version;
        AppState& state = stateRunning();
        try {
            runTask(client(state)->devices());
        } catch (const ApiException&) {
            // Only what was sent matters here.
        }
        ASSERT_TRUE(server.requests().back()->opened);
        EXPECT_EQ(server.requests().back()->opened->appLabel, c.label);
        // Each case gets a new state, while the server stays and keeps its earlier requests; hence
        // back() above.
        states.clear();
    }
}

TEST_F(AppStateUpdatesTest, ARefusedBuildRaisesTheControllersMinimumAndNeverLowersIt) {
    AppState& state = stateRunning();
    auto api = client(state);
    UpdateController& updates = state.part<AppStateUpdates>().updates();
    // Gives the controller the running build, 57, to compare with what the server demands.
    runTask(updates.loadVersion());
    EXPECT_FALSE(updates.serverRequired());

    // The 200 raises the minimum; the 180 is refused as well but is lower, so the minimum must
    // stay at 200.
    for (const std::int64_t demanded : {200, 180}) {
        minimumBuild = demanded;
        EXPECT_THROW(runTask(api->devices()), ApiException);
    }
    EXPECT_EQ(updates.minimumBuild(), 200);
    EXPECT_TRUE(updates.serverRequired());
    EXPECT_TRUE(updates.urgent());
}

TEST_F(AppStateUpdatesTest, PreferencesLiveInTheSettingsStoreOnceBootOpenedIt) {
    AppState& state = stateRunning();
    // Made before boot and kept through it, so the same controller has to find the store once it
    // is open.
    UpdateController& updates = state.part<AppStateUpdates>().updates();
    // Before boot there is no store: nothing is read and nothing is kept.
    updates.setEnabled(false);
    EXPECT_TRUE(updates.enabled());

    runTask(state.boot());
    ASSERT_NE(state.prefs(), nullptr);
    updates.setEnabled(false);
    EXPECT_FALSE(updates.enabled());
    // A missing key would also read as false through the empty QVariant, so the next line checks
    // that the key was really stored.
    EXPECT_EQ(state.prefs()->value(UpdateController::kEnabledKey).value_or(QVariant()).toBool(), false);
    EXPECT_TRUE(state.prefs()->value(UpdateController::kEnabledKey).has_value());
}

} // namespace
