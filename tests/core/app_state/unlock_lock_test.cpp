// Opening and closing the vault: unlocking with the local secret, the lockout, entering the vault, what locking
// wipes, the idle lock and the stay in the background, signing out and changing the local secret.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app_state_fixture.h"
#include "core/api/api_exception.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/export_state.h"
#include "core/app_state/health_scan.h"
#include "core/app_state/idle_lock.h"
#include "core/app_state/seen_markers.h"
#include "core/app_state/server_connections.h"
#include "core/app_state/trash.h"
#include "core/app_state/trash_state.h"
#include "core/app_state/unlock_lock.h"
#include "core/app_state/vault_export.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/https/http_zelvon_api.h"
#include "crypto/org_identity.h"
#include "support/loopback_server.h"

namespace zelvon {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using test::AppStateFixture;
using test::kLocalPassword;
using test::runTask;
using test::sampleKeyringData;
using test::startTask;

const QString kUnlockPin = QStringLiteral("402917");

// The demo server, counting the item listings (one per refresh) and the access-request polls it answers.
class CountingDemo : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    int listings = 0;
    int polls = 0;

    QCoro::Task<std::vector<EncryptedItem>> items() override {
        ++listings;
        return MockZelvonApi::items();
    }
    QCoro::Task<std::vector<AccessRequest>> accessRequests() override {
        ++polls;
        return MockZelvonApi::accessRequests();
    }
};

class UnlockLockTest : public AppStateFixture {
protected:
    std::shared_ptr<CountingDemo> demo = std::make_shared<CountingDemo>(clock, Microseconds::zero());

    static QString secretFor(LocalSecretKind kind) {
        return kind == LocalSecretKind::pin ? kUnlockPin : kLocalPassword;
    }

    // A keyring on the device as a signed-in, approved device leaves it (with the account key unless told not).
    void storeUnlockKeyring(KeyringData data, LocalSecretKind kind = LocalSecretKind::password) {
        Keyring keyring(secrets, biometrics, KeyringOptions{.masterKeyMemory = 8192, .clock = &clock});
        runTask(keyring.create(std::move(data), kind, secretFor(kind)));
    }
    static KeyringData unlockDemoData(bool withAccountKey = true) {
        KeyringData data = sampleKeyringData(QStringLiteral("demo"));
        if (withAccountKey)
            data.account = KeySet::generate();
        return data;
    }

    // A booted state in stage locked over a demo keyring, talking to the demo server. Its account keys are made
    // here, so the demo's sample team (made with the account the demo server knows) stays out.
    AppState& lockedDemoState(LocalSecretKind kind = LocalSecretKind::password, bool withAccountKey = true) {
        storeUnlockKeyring(unlockDemoData(withAccountKey), kind);
        AppState& state = makeState(AppStateOptions{.seedDemoData = false});
        runTask(state.boot());
        EXPECT_EQ(state.stage, AppStage::locked);
        state.api = demo;
        return state;
    }

    AppState& readyDemoState() {
        AppState& state = lockedDemoState();
        runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
        EXPECT_EQ(state.stage, AppStage::ready);
        return state;
    }
};

TEST_F(UnlockLockTest, UnlockEntersTheVaultAndHandsTheSessionToTheServer) {
    AppState& state = lockedDemoState();
    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    EXPECT_EQ(state.stage, AppStage::ready);
    ASSERT_TRUE(state.keyringData);
    EXPECT_EQ(state.user->id, QStringLiteral("u1"));
    EXPECT_EQ(state.deviceId, QStringLiteral("d1"));
    EXPECT_EQ(state.api, demo);
    EXPECT_NO_THROW(state._requireUnlocked());
    // Every unlock ends with a refresh.
    EXPECT_EQ(demo->listings, 1);
    EXPECT_TRUE(state.hasSynced);
    // The account's key statement was published, signed by the account keys.
    const std::optional<QString> statement = runTask(demo->ownAccountStatement());
    ASSERT_TRUE(statement);
    EXPECT_NO_THROW(verifyAccountKeyStatement(statement->toStdString(), "u1"));

    // The request poll runs every 45 seconds while the vault is open (and an item waits for approval), and stops
    // with the lock.
    VaultItem waiting;
    waiting.id = QStringLiteral("i-waiting");
    waiting.onRequest = true;
    state.items.push_back(waiting);
    const int polled = demo->polls;
    clock.advance(seconds(44));
    EXPECT_EQ(demo->polls, polled);
    clock.advance(seconds(1));
    EXPECT_EQ(demo->polls, polled + 1);
    clock.advance(seconds(45));
    EXPECT_EQ(demo->polls, polled + 2);
    state.part<UnlockLock>().lock();
    clock.advance(minutes(10));
    EXPECT_EQ(demo->polls, polled + 2);

    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    EXPECT_EQ(demo->listings, 2);
}

TEST_F(UnlockLockTest, WrongPinFiveTimesLocksTheKeyringOut) {
    AppState& state = lockedDemoState(LocalSecretKind::pin);
    EXPECT_EQ(state.localSecretKind, LocalSecretKind::pin);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_THROW(runTask(state.part<UnlockLock>().unlockWithPassword(QStringLiteral("111111"))), WrongPassword);
        EXPECT_EQ(state.stage, AppStage::locked);
    }
    // Even the right PIN waits now.
    try {
        runTask(state.part<UnlockLock>().unlockWithPassword(kUnlockPin));
        FAIL() << "the lockout did not hold";
    } catch (const LockedOut& lockedOut) {
        EXPECT_EQ(lockedOut.message(), QStringLiteral("Too many attempts. Try again in 31 seconds."));
    }
    EXPECT_EQ(state.stage, AppStage::locked);
    EXPECT_FALSE(state.keyringData);

    clock.advance(seconds(30));
    runTask(state.part<UnlockLock>().unlockWithPassword(kUnlockPin));
    EXPECT_EQ(state.stage, AppStage::ready);
}

TEST_F(UnlockLockTest, ParallelGuessesAreCountedOneByOne) {
    AppState& state = lockedDemoState(LocalSecretKind::pin);
    // Seven wrong guesses started together: the keyring's check runs off the UI thread, so without taking
    // them one at a time every guess would pass the lockout check before the first was counted.
    std::vector<std::shared_ptr<test::TaskOutcome<void>>> guesses;
    for (int i = 0; i < 7; ++i)
        guesses.push_back(startTask(state.part<UnlockLock>().unlockWithPassword(QStringLiteral("11111%1").arg(i))));
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return std::all_of(guesses.begin(), guesses.end(), [](const auto& guess) { return guess->done; }); }));

    std::vector<std::string> outcomes;
    for (const auto& guess : guesses) {
        try {
            guess->get();
            outcomes.emplace_back("opened");
        } catch (const WrongPassword&) {
            outcomes.emplace_back("wrong");
        } catch (const LockedOut&) {
            outcomes.emplace_back("locked out");
        }
    }
    const std::vector<std::string> expected = {"wrong", "wrong", "wrong", "wrong", "wrong", "locked out", "locked out"};
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(state.stage, AppStage::locked);
    EXPECT_THROW(runTask(state.part<UnlockLock>().unlockWithPassword(kUnlockPin)), LockedOut);
}

TEST_F(UnlockLockTest, LockWipesEveryKeyAndEmptiesTheVault) {
    AppState& state = readyDemoState();
    int clipboardClears = 0;
    int afterLock = 0;
    int alsoAfterLock = 0;
    state.clearClipboardHook = [&] { ++clipboardClears; };
    // Two listeners of the lock, as the quick access and another service above the core would be.
    QObject::connect(&state, &AppState::locked, [&] { ++afterLock; });
    QObject::connect(&state, &AppState::locked, [&] { ++alsoAfterLock; });
    // The vault health, an authorised export and the trash view hold what the open vault showed.
    VaultHealthState& health = state.part<HealthScan>().vaultHealth();
    health.report = HealthReport{};
    health.loaded = true;
    ExportState& exporting = state.part<VaultExport>().exportState();
    exporting.authorisedAt = state.clock().now();
    const int exportGeneration = exporting.generation;
    TrashState& trashView = state.part<Trash>().trash();
    trashView.entries = std::vector<TrashEntry>{TrashEntry{}};

    // Copies share the key material with what the state holds, as an operation that still waits would.
    const KeySet accountKeys = *state.keyringData->account;
    const KeySet deviceKeys = state.keyringData->device;
    state._vaultKeys.emplace(QStringLiteral("v1"), SymmetricKey::generate("v1"));
    const SymmetricKey vaultKey = state._vaultKeys.at(QStringLiteral("v1"));
    state.items.push_back(VaultItem{});
    state.vaults.push_back(Vault{});
    state.requests.push_back(AccessRequest{});
    // A fill request waits for the user, and a site is allowed until the vault locks.
    BridgeState& bridge = state.part<BridgeState>();
    bridge.requestExtensionApproval(QStringLiteral("ext-1"));
    bridge.recordBrowserFill(QStringLiteral("mail.example.com"), QStringLiteral("Mail"));
    FillConsents& consents = bridge.fillConsents();
    auto allowing = test::startTask(consents.ask([] { return false; }, QStringLiteral("ext-1"), QStringLiteral("i1"),
                                                 QStringLiteral("Mail"), BridgeAsk::fill,
                                                 QStringLiteral("mail.example.com:443"), std::nullopt, QString()));
    bridge.answerFill(bridge.pendingFill(), FillDecision::allowSite);
    ASSERT_TRUE(test::processEventsUntil([&] { return allowing->done; }));
    ASSERT_TRUE(consents.isSiteAllowed(QStringLiteral("ext-1"), QStringLiteral("mail.example.com:443")));
    auto waiting = test::startTask(consents.ask([] { return false; }, QStringLiteral("ext-1"), QStringLiteral("i2"),
                                                QStringLiteral("Bank"), BridgeAsk::save,
                                                QStringLiteral("bank.example.com:443"), std::nullopt, QString()));
    ASSERT_TRUE(bridge.pendingFill());
    state.part<SeenMarkers>()._seen[QStringLiteral("i1")] = {1, 2};
    state.part<ServerConnections>()._setHistories({{QStringLiteral("s1"), {QStringLiteral("ls")}}});
    state.hasSynced = true;

    state.part<UnlockLock>().lockNow();
    EXPECT_EQ(state.stage, AppStage::locked);
    EXPECT_EQ(afterLock, 1);
    EXPECT_EQ(alsoAfterLock, 1);
    EXPECT_EQ(clipboardClears, 1);
    // The waiting request is denied and the site allowed until locked is forgotten.
    ASSERT_TRUE(test::processEventsUntil([&] { return waiting->done; }));
    EXPECT_EQ(waiting->get(), FillDecision::deny);
    EXPECT_FALSE(bridge.pendingFill());
    EXPECT_FALSE(consents.isSiteAllowed(QStringLiteral("ext-1"), QStringLiteral("mail.example.com:443")));
    EXPECT_FALSE(health.report);
    EXPECT_FALSE(health.loaded);
    EXPECT_FALSE(exporting.authorisedAt);
    EXPECT_EQ(exporting.generation, exportGeneration + 1);
    EXPECT_FALSE(trashView.entries);

    // Every key the vault held is wiped: an operation that resumes with one fails.
    EXPECT_TRUE(vaultKey.isWiped());
    try {
        createAccountKeyStatement(accountKeys, "u1");
        FAIL() << "a wiped account key still signed";
    } catch (const CryptoError& failure) {
        EXPECT_EQ(failure.code(), CryptoErrorCode::keyWiped);
    }
    EXPECT_THROW(deviceKeys.serialize(), CryptoError);
    EXPECT_FALSE(state.keyringUnlocked());
    EXPECT_THROW(state._requireUnlocked(), ApiException);

    EXPECT_FALSE(state.keyringData);
    EXPECT_TRUE(state.items.empty());
    EXPECT_TRUE(state.vaults.empty());
    EXPECT_TRUE(state.requests.empty());
    EXPECT_TRUE(state._vaultKeys.empty());
    EXPECT_TRUE(state.part<SeenMarkers>()._seen.empty());
    EXPECT_TRUE(state.part<ServerConnections>().storedHistory(QStringLiteral("s1")).empty());
    EXPECT_TRUE(bridge.fillLog().empty());
    EXPECT_FALSE(bridge.extensionRequest());
    EXPECT_FALSE(state.hasSynced);
    EXPECT_FALSE(state.part<IdleLock>()._autoLockTimer.isActive());
    // What lets the lock screen show who is signed in survives.
    EXPECT_EQ(state.user->id, QStringLiteral("u1"));
    EXPECT_EQ(state.deviceId, QStringLiteral("d1"));
    EXPECT_EQ(state.baseUrl, QStringLiteral("demo"));

    // Locking again tells nobody.
    state.part<UnlockLock>().lockNow();
    EXPECT_EQ(afterLock, 1);
    EXPECT_EQ(alsoAfterLock, 1);
    // The stored keyring still opens.
    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    EXPECT_EQ(state.stage, AppStage::ready);
}

TEST_F(UnlockLockTest, LockActsOnlyWhileTheVaultIsOpenOrBeingApproved) {
    const struct {
        AppStage stage;
        AppStage after;
    } cases[] = {
        {AppStage::loading, AppStage::loading},
        {AppStage::signedOut, AppStage::signedOut},
        {AppStage::setupDevice, AppStage::setupDevice},
        {AppStage::recoveryCode, AppStage::recoveryCode},
        {AppStage::locked, AppStage::locked},
        {AppStage::pendingApproval, AppStage::locked},
        {AppStage::confirmAccountKey, AppStage::locked},
        {AppStage::ready, AppStage::locked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(appStageName(c.stage).toStdString());
        AppState& state = makeState();
        state.keyringData = sampleKeyringData();
        state.stage = c.stage;
        state.part<UnlockLock>().lock();
        EXPECT_EQ(state.stage, c.after);
        EXPECT_EQ(state.keyringData.has_value(), c.after == c.stage);
    }
}

TEST_F(UnlockLockTest, TerminalSessionsSurviveTheLockOnlyWhenKept) {
    const struct {
        bool keep;
        std::size_t sessionsAfter;
        int selectedAfter;
    } cases[] = {{true, 2, 1}, {false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        AppState& state = readyDemoState();
        state.setKeepSessionsOnLock(c.keep);
        ServerConnections& connections = state.part<ServerConnections>();
        connections.addSession(nullptr);
        connections.addSession(nullptr);
        ASSERT_EQ(connections.selectedIndex(), 1);
        state.part<UnlockLock>().lock();
        EXPECT_EQ(state.stage, AppStage::locked);
        EXPECT_EQ(connections.sessions().size(), c.sessionsAfter);
        EXPECT_EQ(connections.selectedIndex(), c.selectedAfter);
        // The choice is kept in the keyring: it holds after the next unlock too.
        runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
        EXPECT_EQ(state.keepSessionsOnLock, c.keep);
        connections._closeAllSessions();
        states.clear();
        secrets = std::make_shared<MemorySecretStore>();
    }
}

TEST_F(UnlockLockTest, IdleLockFiresAfterItsTimeAndActivityRestartsIt) {
    AppState& state = readyDemoState();
    ASSERT_EQ(state.autoLockMinutes, 5);

    // Activity after 4 minutes starts the 5 minutes again.
    clock.advance(minutes(4));
    state.noteActivity();
    clock.advance(minutes(4) + seconds(59));
    EXPECT_EQ(state.stage, AppStage::ready);
    state.noteActivity();
    clock.advance(minutes(4) + seconds(59));
    EXPECT_EQ(state.stage, AppStage::ready);
    clock.advance(seconds(1));
    EXPECT_EQ(state.stage, AppStage::locked);

    // Activity while locked does nothing; "never" locks never.
    state.noteActivity();
    EXPECT_FALSE(state.part<IdleLock>()._autoLockTimer.isActive());
    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    state.setAutoLockMinutes(0);
    clock.advance(minutes(600));
    EXPECT_EQ(state.stage, AppStage::ready);
    // The setting lives in the keyring: the next unlock brings it back.
    state.setAutoLockMinutes(2);
    clock.advance(minutes(2));
    EXPECT_EQ(state.stage, AppStage::locked);
    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    EXPECT_EQ(state.autoLockMinutes, 2);
}

TEST_F(UnlockLockTest, ResumingAfterTheIdleTimeLocks) {
    const struct {
        int autoLockMinutes;
        Microseconds away;
        bool locks;
    } cases[] = {
        {5, minutes(4) + seconds(59), false},
        {5, minutes(5), true},
        {5, minutes(30), true},
        {0, minutes(600), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.away.count()));
        AppState& state = readyDemoState();
        state.setAutoLockMinutes(c.autoLockMinutes);
        state.onBackgrounded();
        // Time passes in the background without the idle timer getting a turn.
        clock.set(clock.now() + c.away);
        state.onResumed();
        EXPECT_EQ(state.stage, c.locks ? AppStage::locked : AppStage::ready);
        EXPECT_FALSE(state.part<IdleLock>()._backgroundedAt);
        state.part<UnlockLock>().lock();
        states.clear();
        secrets = std::make_shared<MemorySecretStore>();
    }
}

TEST_F(UnlockLockTest, ChangingTheLocalSecretKeepsEverySideDataReadable) {
    AppState& state = readyDemoState();
    Keyring& ring = state.keyring();
    const std::vector<std::pair<std::string, std::string>> sideData = {
        {"seen", R"({"i1":[1,2]})"},
        {"history", R"({"s1":["ls"]})"},
        {"trash", R"({"items":["i9"]})"},
        {"health", R"({"weak":3})"},
    };
    for (const auto& [name, text] : sideData)
        runTask(ring.writeSideData(name, QStringLiteral("u1"), text));

    // A PIN that breaks the rules changes nothing.
    EXPECT_THROW(runTask(state.part<UnlockLock>().changeLocalPassword(kLocalPassword, QStringLiteral("123456"),
                                                                      LocalSecretKind::pin)),
                 ApiException);
    EXPECT_EQ(state.localSecretKind, LocalSecretKind::password);

    runTask(state.part<UnlockLock>().changeLocalPassword(kLocalPassword, kUnlockPin, LocalSecretKind::pin));
    EXPECT_EQ(state.localSecretKind, LocalSecretKind::pin);
    for (const auto& [name, text] : sideData) {
        SCOPED_TRACE(name);
        EXPECT_EQ(runTask(ring.readSideData(name, QStringLiteral("u1"))), text);
    }

    // The next unlock takes the PIN, and a new run of the program reads the new kind.
    state.part<UnlockLock>().lock();
    EXPECT_THROW(runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword)), WrongPassword);
    runTask(state.part<UnlockLock>().unlockWithPassword(kUnlockPin));
    for (const auto& [name, text] : sideData)
        EXPECT_EQ(runTask(state.keyring().readSideData(name, QStringLiteral("u1"))), text);
    AppState& again = makeState();
    runTask(again.boot());
    EXPECT_EQ(again.localSecretKind, LocalSecretKind::pin);
}

TEST_F(UnlockLockTest, BiometricUnlockAnswersFalseWhenItGivesNothing) {
    AppState& state = lockedDemoState();
    EXPECT_FALSE(runTask(state.part<UnlockLock>().unlockWithBiometrics()));
    EXPECT_EQ(state.stage, AppStage::locked);

    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    runTask(state.setBiometricUnlock(true, kLocalPassword));
    state.part<UnlockLock>().lock();
    EXPECT_TRUE(runTask(state.part<UnlockLock>().unlockWithBiometrics()));
    EXPECT_EQ(state.stage, AppStage::ready);
}

// Signing out against a real HTTPS server on loopback, which records what reached it.
class UnlockSignOutTest : public UnlockLockTest {
protected:
    test::LoopbackServer server;
    std::vector<std::string> seen;
    int revokeStatus = 200;
    int accountKeysStatus = 200;

    void SetUp() override {
        server.setHandler([this](const test::LoopbackRequest& request) {
            std::string line = request.opened ? request.opened->method + " " + request.opened->path : request.path;
            int status = 200;
            if (line.rfind("DELETE /api/v1/devices/", 0) == 0)
                status = revokeStatus;
            else if (line == "GET /api/v1/account/keys")
                status = accountKeysStatus;
            seen.push_back(std::move(line));
            return test::LoopbackServer::sealed(request, status, Json::object());
        });
    }

    AppState& lockedServerState(bool withAccountKey = true) {
        KeyringData data = sampleKeyringData(server.baseUrl());
        if (withAccountKey)
            data.account = KeySet::generate();
        data.serverKeys = {QString::fromStdString(server.channelPin())};
        storeUnlockKeyring(std::move(data));
        AppState& state = makeState();
        runTask(state.boot());
        return state;
    }

    std::vector<std::string> signOutRequests() const {
        std::vector<std::string> lines;
        for (const std::string& line : seen) {
            if (line.find("/devices/") != std::string::npos || line.find("/auth/session") != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

    void expectErased(AppState& state) {
        EXPECT_EQ(state.stage, AppStage::signedOut);
        EXPECT_FALSE(runTask(state.keyring().exists()));
        EXPECT_FALSE(state.user);
        EXPECT_FALSE(state.deviceId);
        EXPECT_FALSE(state.keyringData);
        EXPECT_FALSE(state.api);
        EXPECT_EQ(state.localSecretKind, LocalSecretKind::password);
        EXPECT_EQ(state.navIndex, 0);
    }
};

TEST_F(UnlockSignOutTest, DeviceWithoutTheAccountKeyWaitsForApproval) {
    AppState& state = lockedServerState(/*withAccountKey=*/false);
    // The server fails the approval check; that does not fail the unlock.
    accountKeysStatus = 500;
    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    EXPECT_EQ(state.stage, AppStage::pendingApproval);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /api/v1/account/keys"), 1);
    // No refresh: the vaults are never listed.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /api/v1/vault/vaults"), 0);
    EXPECT_FALSE(state.part<UnlockLock>()._requestPoll.isActive());
}

TEST_F(UnlockSignOutTest, RevokesTheDeviceBeforeEndingTheSessionAndErasesItAnyway) {
    const struct {
        int revokeStatus;
        std::vector<std::string> requests;
    } cases[] = {
        {200, {"DELETE /api/v1/devices/d1", "DELETE /api/v1/auth/session"}},
        {500, {"DELETE /api/v1/devices/d1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revokeStatus);
        revokeStatus = c.revokeStatus;
        AppState& state = lockedServerState();
        runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
        ASSERT_EQ(state.stage, AppStage::ready);
        runTask(state.keyring().writeSideData("seen", QStringLiteral("u1"), "{}"));
        state.setNavIndex(2);
        seen.clear();

        runTask(state.part<UnlockLock>().logout());
        EXPECT_EQ(signOutRequests(), c.requests);
        expectErased(state);
        EXPECT_TRUE(secrets->entries().empty());
        states.clear();
    }
}

TEST_F(UnlockSignOutTest, TheBridgeRunsOnAfterSignOutAndAnswersLocked) {
    QTemporaryDir bridgeFolder;
    ASSERT_TRUE(bridgeFolder.isValid());
    AppState& state = lockedServerState();
    BridgeState& bridge = state.part<BridgeState>();
    runTask(bridge.setBrowserBridge(true, bridgeFolder.path()));
    const QString file = bridge.bridgeFilePath();
    ASSERT_TRUE(QFile::exists(file));
    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    ASSERT_EQ(state.stage, AppStage::ready);

    // The bridge belongs to the device's setting, not to the account: with nobody signed in it keeps running
    // (and answers that the vault is locked); the pairing request and the fill log went with the secrets.
    runTask(state.part<UnlockLock>().logout());
    expectErased(state);
    EXPECT_TRUE(bridge.enabled());
    EXPECT_TRUE(bridge.isRunning());
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_FALSE(bridge.extensionRequest());
    EXPECT_TRUE(bridge.fillLog().empty());
}

TEST_F(UnlockSignOutTest, SignOutFromTheLockScreen) {
    // A wrong secret erases nothing and reaches no server.
    AppState& state = lockedServerState();
    EXPECT_THROW(runTask(state.part<UnlockLock>().logoutFromLock(QStringLiteral("not the password"))), WrongPassword);
    EXPECT_EQ(state.stage, AppStage::locked);
    EXPECT_TRUE(runTask(state.keyring().exists()));
    EXPECT_TRUE(signOutRequests().empty());

    // The right secret reopens the session so that the device can be revoked.
    runTask(state.part<UnlockLock>().logoutFromLock(kLocalPassword));
    ASSERT_FALSE(signOutRequests().empty());
    EXPECT_EQ(signOutRequests().front(), "DELETE /api/v1/devices/d1");
    expectErased(state);

    // Without the secret the keys here go, and the device stays on the account.
    seen.clear();
    AppState& forgot = lockedServerState();
    runTask(forgot.part<UnlockLock>().logoutFromLock());
    for (const std::string& line : signOutRequests())
        EXPECT_EQ(line.find("/devices/"), std::string::npos) << line;
    expectErased(forgot);
}

} // namespace
} // namespace zelvon
