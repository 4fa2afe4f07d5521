// The application state object: its initial values, the stage names, the per-state groups, the lock guard and
// the platform words.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "core/api/api_exception.h"
#include "core/app_state/bridge_state.h"
#include "core/demo/mock_zelvon_api.h"

namespace zelvon {
namespace {

using test::AppStateFixture;
using test::runTask;

// Builds AppState objects with makeState and leaves them in the fixture's states vector, so
// clearing that vector is how a test destroys a state and watches its parts go. The small parts
// defined here record their making and going in file-level or static variables, which outlive the
// states and are therefore reset by the tests that read them. The guard tests reach the unlocked
// condition through openVault, then take away one piece of it at a time. Timed operations are
// started as tasks and moved on by the manual clock, so the server's delay costs no real waiting.
class AppStateObject : public AppStateFixture {};

TEST_F(AppStateObject, StartsWithItsInitialValues) {
    AppState& state = makeState();
    EXPECT_EQ(state.stage, AppStage::loading);
    EXPECT_EQ(state.themeMode, ThemeMode::system);
    EXPECT_EQ(state.terminalFontSize, 14);
    EXPECT_EQ(state.autoLockMinutes, 5);
    EXPECT_EQ(state.localSecretKind, LocalSecretKind::password);
    EXPECT_FALSE(state.keyBarOnDesktop);
    EXPECT_FALSE(state.part<BridgeState>().enabled());
    EXPECT_FALSE(state.isDemo());
    EXPECT_TRUE(state.items.empty());
    EXPECT_TRUE(state.vaults.empty());
    EXPECT_TRUE(state.organizations.empty());
    EXPECT_TRUE(state.requests.empty());
    EXPECT_FALSE(state.keyringData.has_value());
    EXPECT_FALSE(state.error.has_value());
    // Exact equality works because the manual clock has not moved since the state was made.
    EXPECT_EQ(state._requestsCheckedAt, clock.now());
    // The settings store is opened by boot, which this test does not run.
    EXPECT_EQ(state.prefs(), nullptr);

    // Demo mode follows the api held at the moment of asking: false above with none set, true
    // after this assignment alone.
    state.api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    EXPECT_TRUE(state.isDemo());
}

TEST_F(AppStateObject, NamesItsStagesInOrder) {
    const std::vector<std::pair<AppStage, const char*>> stages = {
        {AppStage::loading, "AppStage.loading"},
        {AppStage::signedOut, "AppStage.signedOut"},
        {AppStage::setupDevice, "AppStage.setupDevice"},
        {AppStage::pendingApproval, "AppStage.pendingApproval"},
        {AppStage::confirmAccountKey, "AppStage.confirmAccountKey"},
        {AppStage::recoveryCode, "AppStage.recoveryCode"},
        {AppStage::locked, "AppStage.locked"},
        {AppStage::ready, "AppStage.ready"},
    };
    // A stage added to the enum and its count must be added to the table too. As an assertion this
    // stops the test before the loop compares entries that no longer line up.
    ASSERT_EQ(static_cast<int>(stages.size()), kAppStageCount);
    for (std::size_t i = 0; i < stages.size(); ++i) {
        // Table position and numeric value must agree, loading being 0 and ready 7, so reordering
        // the enum fails here even while the names still match.
        EXPECT_EQ(static_cast<std::size_t>(stages[i].first), i);
        EXPECT_EQ(appStageName(stages[i].first), QString::fromLatin1(stages[i].second));
    }
}

// A group of operations as later parts add them: one instance per state, made on first use.
struct CountingPart final : AppStatePart {
    explicit CountingPart(AppState& state)
        : state(state) {
        ++made;
    }
    AppState& state;
    int calls = 0;
    // Shared by all states, unlike calls, so the test can count instances: 1 after the first
    // state's part, 2 after the second's.
    static inline int made = 0;
};

TEST_F(AppStateObject, MakesEachGroupOnFirstUseAndNeverSharesIt) {
    CountingPart::made = 0;
    AppState& first = makeState();
    AppState& second = makeState();
    // Looking up with existingPart answers null and makes nothing; only part creates the instance.
    EXPECT_EQ(first.existingPart<CountingPart>(), nullptr);
    first.part<CountingPart>().calls = 3;
    EXPECT_EQ(CountingPart::made, 1);
    // The part was made by the call above, so both lookups give the same address whichever is
    // evaluated first, and made stays at 1.
    EXPECT_EQ(&first.part<CountingPart>(), first.existingPart<CountingPart>());
    EXPECT_EQ(CountingPart::made, 1);
    EXPECT_EQ(&first.part<CountingPart>().state, &first);

    EXPECT_EQ(second.part<CountingPart>().calls, 0);
    EXPECT_EQ(&second.part<CountingPart>().state, &second);
    EXPECT_EQ(CountingPart::made, 2);
}

// Parts on three floors that write down when they are made and when they go; each upper one takes those below.
std::vector<std::string> floorJournal;

struct FloorOnePart final : AppStatePart {
    static constexpr int kFloor = 1;
    explicit FloorOnePart(AppState&) { floorJournal.push_back("one made"); }
    ~FloorOnePart() override { floorJournal.push_back("one goes"); }
    int calls = 0;
};

// Holds a reference to the lower part without owning it. Its destructor reads that part, which is
// valid only while lower floors are destroyed after higher ones.
struct FloorTwoPart final : AppStatePart {
    static constexpr int kFloor = 2;
    FloorTwoPart(AppState&, FloorOnePart& one)
        : one(one) {
        floorJournal.push_back("two made");
    }
    // Going, it still reaches the part it took.
    ~FloorTwoPart() override { floorJournal.push_back("two goes after " + std::to_string(one.calls) + " calls"); }
    FloorOnePart& one;
};

struct FloorThreePart final : AppStatePart {
    static constexpr int kFloor = 3;
    FloorThreePart(AppState&, FloorTwoPart& two, FloorOnePart& one)
        : two(two)
        , one(one) {
        floorJournal.push_back("three made");
    }
    ~FloorThreePart() override {
        // Changes floor one while going, which leaves a trace in floor two's later message and
        // needs floor one to be still alive.
        ++one.calls;
        floorJournal.push_back("three goes");
    }
    FloorTwoPart& two;
    FloorOnePart& one;
};

TEST_F(AppStateObject, MakesThePartsAConstructorTakesFirstAndLetsThemGoLast) {
    floorJournal.clear();
    AppState& state = makeState();
    // One request makes all three: three takes two, so two comes before it, and two takes one, so
    // one comes first.
    FloorThreePart& three = state.part<FloorThreePart>();
    EXPECT_EQ(floorJournal, (std::vector<std::string>{"one made", "two made", "three made"}));
    // Every part is the state's one instance of its kind.
    EXPECT_EQ(&three.two, state.existingPart<FloorTwoPart>());
    EXPECT_EQ(&three.one, state.existingPart<FloorOnePart>());
    EXPECT_EQ(&three.two.one, &three.one);
    EXPECT_EQ(&state.part<FloorThreePart>(), &three);
    EXPECT_EQ(floorJournal.size(), 3U);

    // Destroys the state with its parts. The reference three dangles from here on, so only the
    // journal is read afterwards.
    states.clear();
    // The count in the middle message proves the order: calls starts at 0, floor three raises it
    // to 1 as it goes, and floor two then reads 1.
    EXPECT_EQ(floorJournal, (std::vector<std::string>{"one made", "two made", "three made", "three goes",
                                                      "two goes after 1 calls", "one goes"}));
}

TEST_F(AppStateObject, APartMadeAloneIsTheOneALaterPartTakes) {
    floorJournal.clear();
    AppState& state = makeState();
    FloorOnePart& one = state.part<FloorOnePart>();
    // Marks this instance, so that a second FloorOnePart made for floor two would be noticed by
    // its count of 0.
    one.calls = 7;
    FloorTwoPart& two = state.part<FloorTwoPart>();
    EXPECT_EQ(&two.one, &one);
    EXPECT_EQ(floorJournal, (std::vector<std::string>{"one made", "two made"}));
    states.clear();
    EXPECT_EQ(floorJournal.back(), "one goes");
    EXPECT_EQ(floorJournal[floorJournal.size() - 2], "two goes after 7 calls");
}

TEST_F(AppStateObject, TheLockGuardNeedsData_AnOpenKeyringAndAStageOtherThanLocked) {
    AppState& state = makeState();
    // Turns the guard's outcome into text: the message when it throws ApiException, an empty
    // string when it passes.
    auto sentenceOf = [&] {
        try {
            state._requireUnlocked();
        } catch (const ApiException& failure) {
            return failure.message();
        }
        return QString();
    };
    const QString sentence = QStringLiteral("The vault locked before this finished. Unlock and try again.");
    EXPECT_EQ(sentenceOf(), sentence); // nothing unlocked yet

    openVault(state);
    EXPECT_EQ(sentenceOf(), QString());

    // The keyring locked while the data is still held.
    state.keyring().lock();
    EXPECT_EQ(sentenceOf(), sentence);

    // The keyring exists but is locked, so openVault unlocks it again and the stage set next is
    // the only condition missing.
    openVault(state);
    state.stage = AppStage::locked;
    EXPECT_EQ(sentenceOf(), sentence);

    // Keyring and data are still in place, so this call only puts the stage back to ready.
    openVault(state);
    state.keyringData.reset(); // signed out
    EXPECT_EQ(sentenceOf(), sentence);
}

// An operation as later parts write them: wait for the server, then check the guard before touching keys.
QCoro::Task<int> countVaultsAfterServer(AppState* state) {
    auto listing = state->api->vaults();
    const std::vector<Vault> vaults = co_await listing;
    // The check has to follow the co_await. Made before it, it would pass while the vault was open
    // and miss a lock that came during the wait.
    state->_requireUnlocked();
    co_return static_cast<int>(vaults.size());
}

TEST_F(AppStateObject, AnOperationThatResumesAfterALockFailsWithTheGuardsSentence) {
    AppState& state = makeState();
    // The delay runs on the manual clock, so the call stays pending until the test advances it by
    // 300 ms.
    state.api = std::make_shared<MockZelvonApi>(clock, std::chrono::milliseconds(300));
    openVault(state);

    auto finished = test::startTask(countVaultsAfterServer(&state));
    test::processEvents();
    EXPECT_FALSE(finished->done);
    // The vault locks while the server is answering.
    state.keyring().lock();
    // Wiping comes before the reset, because after it the keys can no longer be reached through
    // the state.
    state.keyringData->wipeKeys();
    state.keyringData.reset();
    state.setStage(AppStage::locked);
    clock.advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(test::processEventsUntil([&] { return finished->done; }));
    try {
        // Hands on the exception that ended the coroutine, here the guard's.
        finished->get();
        FAIL() << "the operation went on after the lock";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("The vault locked before this finished. Unlock and try again."));
    }

    // Without the lock the same operation finishes.
    openVault(state);
    auto unlocked = test::startTask(countVaultsAfterServer(&state));
    clock.advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(test::processEventsUntil([&] { return unlocked->done; }));
    EXPECT_NO_THROW(unlocked->get());
}

TEST_F(AppStateObject, AnswersTheWordsOfItsPlatform) {
    // These words describe the machine running the test, so they hold on 64-bit Linux; the Windows
    // words below come from a platform passed in the options.
    EXPECT_EQ(makeState().defaultDeviceName(), QStringLiteral("Linux PC"));
    EXPECT_EQ(runningPlatform().platformWord(), QStringLiteral("linux"));
    EXPECT_EQ(runningPlatform().updatePlatform(), QStringLiteral("linux-x64"));
    EXPECT_FALSE(runningPlatform().startedForAndroidAutofill());

    const WindowsDevicePlatform windows;
    AppState& onWindows = makeState(AppStateOptions{.platform = &windows});
    EXPECT_EQ(onWindows.defaultDeviceName(), QStringLiteral("Windows PC"));
    EXPECT_EQ(onWindows.platform().platformWord(), QStringLiteral("windows"));
    EXPECT_EQ(onWindows.platform().updatePlatform(), QStringLiteral("windows-x64"));
}

TEST_F(AppStateObject, NotifiesOncePerSetterAndLeavesTheNavigationIndexOutOfTheStore) {
    AppState& state = makeState();
    // Boot comes first so that prefs is not null below, and the counter is connected after it so
    // that changes signalled while booting are not counted.
    runTask(state.boot());
    int notifications = 0;
    QObject::connect(&state, &AppState::changed, [&] { ++notifications; });
    state.setNavIndex(3);
    EXPECT_EQ(state.navIndex, 3);
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(state.prefs()->keys().contains(QStringLiteral("nav_index")));
    // Wider than the check above: neither boot nor the setter has left any key in the store.
    EXPECT_TRUE(state.prefs()->keys().isEmpty());
}

} // namespace
} // namespace zelvon
