/*
 * Drives the update controller through whole checks against a local TLS server, with a manual
 * clock, in-memory preferences and an installer that records what it was asked to reveal. A test
 * sets the fixture's state, builds the controller, then either advances the clock to fire its
 * ticks or runs a check directly. Results are read from the controller's status, the server's
 * request counts, the stored preferences and the files in a temporary folder. Network and disk
 * work finishes through the event loop, so moving the clock alone is not enough and events must be
 * processed before looking at results.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "base/json.h"
#include "core/records/time_format.h"
#include "core/updates/update_controller.h"
#include "crypto/keys.h"
#include "support/run_task.h"
#include "support/tls_test_server.h"
#include "support/update_release_server.h"

using namespace zelvon;
using namespace zelvon::test;
using namespace std::chrono_literals;

namespace {

// Holds everything the controller depends on. The callbacks given to it capture this fixture, so
// the controller is declared after the state they read and is destroyed before it.
class UpdateControllerTest : public testing::Test {
protected:
    // Must stay ahead of the release server, which is constructed from it; members are initialised
    // in declaration order.
    ManualClock clock;
    UpdateReleaseServer release{clock};
    TlsTestServer& server = release.server;
    QTemporaryDir dir;
    std::shared_ptr<MemoryUpdatePrefs> prefs = std::make_shared<MemoryUpdatePrefs>();
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
    bool busy = false;
    AppVersion running{"2.0.0", 300};
    std::optional<std::string> osVersion = std::string("6.1.0");
    // Stays null until makeController() runs, so a test can first change the preferences, the
    // manifest or the served bytes.
    std::unique_ptr<UpdateController> controller;

    Json& manifestJson = release.manifestJson;
    QByteArray& servedInstaller = release.servedInstaller;
    const std::string& manifestPath = release.manifestPath;
    const std::string& installerPath = release.installerPath;

    Json manifestFor(const std::string& version, int build) const { return release.manifestFor(version, build); }

    QString updatesFolder() const { return dir.filePath(QStringLiteral("updates")); }
    QString finalInstaller() const { return QDir(updatesFolder()).filePath(QStringLiteral("Zelvon-2.1.0-345.deb")); }

    // The busy flag, running version and system version are passed as callbacks, not values, so a
    // test may change them after this call and the controller sees the new value the next time it
    // asks.
    void makeController(bool configured = true) {
        controller = std::make_unique<UpdateController>(
            [this] { return busy; }, release.config(configured), prefs,
            release.services([this] { return running; }, installer, updatesFolder(), [this] { return osVersion; }));
    }

    // Idle and off count as settled too, so waiting on this is meaningful only once a check has
    // begun.
    bool settled() const {
        const UpdateStatus s = controller->status();
        return s != UpdateStatus::checking && s != UpdateStatus::downloading;
    }

    void runCheck() { runTask(controller->check()); }

    // Lists hidden files as well, so a leftover partial download cannot escape the comparison. A
    // missing folder gives an empty list.
    QStringList folderFiles() const { return QDir(updatesFolder()).entryList(QDir::Files | QDir::Hidden); }
};

TEST_F(UpdateControllerTest, UnconfiguredBuildStaysOffAndTouchesNothing) {
    makeController(false);
    EXPECT_EQ(controller->status(), UpdateStatus::off);
    controller->start();
    EXPECT_TRUE(controller->started());
    EXPECT_EQ(controller->version(), running);
    // An unconfigured controller reports itself started but schedules nothing, which is why the 48
    // hours below cause no request.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    runCheck();
    clock.advance(48h);
    processEvents();
    EXPECT_EQ(controller->status(), UpdateStatus::off);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(QFileInfo::exists(updatesFolder()));
}

TEST_F(UpdateControllerTest, ChecksOnItsScheduleAndNotWhileTheStateIsBusy) {
    makeController();
    const TimePoint startedAt = clock.now();
    controller->start();
    // The check falls due at 105 seconds, but a tick has to come round to run it; the one-off tick
    // is at 106 seconds.
    EXPECT_EQ(controller->nextCheck(), startedAt + 105s);

    // Busy at the one-off tick: nothing is fetched.
    busy = true;
    clock.advance(106s);
    processEvents();
    EXPECT_EQ(server.count(manifestPath), 0u);
    EXPECT_EQ(controller->status(), UpdateStatus::idle);

    // The 600-second tick finds the state idle and checks.
    busy = false;
    // 106 + 493 seconds brings the clock to 599, one second short of the regular tick, to show
    // that the end of the busy state does not itself start a check.
    clock.advance(600s - 106s - 1s);
    processEvents();
    EXPECT_EQ(server.count(manifestPath), 0u);
    clock.advance(1s);
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }));
    EXPECT_EQ(server.count(manifestPath), 1u);
    EXPECT_EQ(controller->status(), UpdateStatus::ready) << controller->error().value_or(QString()).toStdString();
    const TimePoint checkedAt = startedAt + 600s;
    // The next due time counts from the check, not from the start. 26 hours is 156 ticks of 600
    // seconds, so it lands exactly on a tick.
    EXPECT_EQ(controller->nextCheck(), checkedAt + 26h);
    EXPECT_EQ(prefs->texts[UpdateController::kLastCheckKey], formatIsoUtcText(checkedAt));
    EXPECT_EQ(controller->lastCheck(), checkedAt);

    // The ticks before the next due time fetch nothing; the tick at it checks again. (The clock stops at that
    // tick: moving it further would run out the request's own time limits.)
    clock.advance(26h - 1s);
    processEvents();
    EXPECT_EQ(server.count(manifestPath), 1u);
    clock.advance(1s);
    // The installer on disk is checked again, off the UI thread, before the state is ready.
    ASSERT_TRUE(processEventsUntil([&] { return controller->status() == UpdateStatus::ready; }));
    EXPECT_EQ(server.count(manifestPath), 2u);
    // The second check fetches the manifest again but reuses the installer already on disk.
    EXPECT_EQ(server.count(installerPath), 1u);
}

TEST_F(UpdateControllerTest, FirstCheckRunsAtTheOneOffTickAndNotWhenDisabled) {
    makeController();
    controller->start();
    // Reaches the due time but not the tick one second later, so nothing is fetched yet.
    clock.advance(105s);
    processEvents();
    EXPECT_EQ(server.count(manifestPath), 0u);
    clock.advance(1s);
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }));
    EXPECT_EQ(server.count(manifestPath), 1u);

    // Turned off, the ticks never check, but "Check now" still does.
    controller->setEnabled(false);
    EXPECT_EQ(prefs->enabled, false);
    // 72 hours passes the 26-hour interval more than twice, so a schedule that ignored the setting
    // would show up in the count.
    clock.advance(72h);
    processEvents();
    EXPECT_EQ(server.count(manifestPath), 1u);
    runCheck();
    EXPECT_EQ(server.count(manifestPath), 2u);
}

TEST_F(UpdateControllerTest, NewerReleaseIsDownloadedOnceAndRevealed) {
    makeController();
    int changes = 0;
    QObject::connect(controller.get(), &UpdateController::changed, [&changes] { ++changes; });
    QDir().mkpath(updatesFolder());
    // Plants an installer of an earlier release; the check must remove it, leaving just the new
    // one in the folder.
    QFile older(QDir(updatesFolder()).filePath(QStringLiteral("Zelvon-2.0.5-320.deb")));
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.close();

    runCheck();
    EXPECT_EQ(controller->status(), UpdateStatus::ready) << controller->error().value_or(QString()).toStdString();
    EXPECT_EQ(controller->downloaded(), finalInstaller());
    EXPECT_FALSE(controller->progress().has_value());
    EXPECT_EQ(folderFiles(), QStringList{QStringLiteral("Zelvon-2.1.0-345.deb")});
    EXPECT_TRUE(controller->updateKnown());
    EXPECT_FALSE(controller->urgent());
    EXPECT_GT(changes, 3);

    // The same release again: the intact installer on disk is used without a transfer.
    runCheck();
    EXPECT_EQ(controller->status(), UpdateStatus::ready);
    EXPECT_EQ(server.count(installerPath), 1u);

    runTask(controller->install());
    EXPECT_EQ(installer->revealed, std::vector<QString>{finalInstaller()});
    EXPECT_EQ(controller->status(), UpdateStatus::ready);

    // Edited on disk after the download: deleted and refused.
    {
        QFile file(finalInstaller());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Overwrites one byte in place and leaves the length as it was, so a size comparison could
        // not notice the edit; the content has to be checked again at install time.
        file.seek(10);
        file.write("X");
    }
    runTask(controller->install());
    EXPECT_EQ(controller->status(), UpdateStatus::failed);
    EXPECT_EQ(controller->error(), QStringLiteral("The downloaded update changed on disk and was deleted."));
    EXPECT_TRUE(controller->verificationFailed());
    EXPECT_FALSE(controller->downloaded().has_value());
    EXPECT_FALSE(QFileInfo::exists(finalInstaller()));
    // Still the one reveal from before the edit: the refused install did not reach the installer.
    EXPECT_EQ(installer->revealed.size(), 1u);

    controller->dismissVerificationFailure();
    EXPECT_FALSE(controller->verificationFailed());
}

TEST_F(UpdateControllerTest, InstallerWithOtherBytesThanSignedNeverAppears) {
    // Flips a single bit, so the download has the expected length and just its checksum differs.
    servedInstaller[500] = static_cast<char>(servedInstaller[500] ^ 0x40);
    makeController();
    const TimePoint checkedAt = clock.now();

    runCheck();

    EXPECT_EQ(controller->status(), UpdateStatus::failed);
    EXPECT_EQ(controller->error(),
              QStringLiteral("The downloaded update does not match the signed checksum and was deleted."));
    EXPECT_TRUE(controller->verificationFailed());
    EXPECT_FALSE(controller->downloaded().has_value());
    EXPECT_TRUE(folderFiles().isEmpty());
    // A failed check is retried after 90 minutes instead of the 26 hours that follow a successful
    // one.
    EXPECT_EQ(controller->nextCheck(), checkedAt + 90min);
    // The manifest itself verified, so it is kept and remembered.
    EXPECT_TRUE(controller->manifest().has_value());
    EXPECT_TRUE(prefs->texts.contains(UpdateController::kNewestIssuedAtKey));
}

TEST_F(UpdateControllerTest, BadSignatureKeepsWhatWasKnownAndRetriesWithinTheHourAndAHalf) {
    makeController();
    // Set after the controller was built, which works because the version is read through a
    // callback. It equals the served release, so the first check ends up to date.
    running = AppVersion{"2.1.0", 345};
    runCheck();
    ASSERT_EQ(controller->status(), UpdateStatus::upToDate);
    // Copied by value, to prove below that a badly signed manifest writes nothing. The 30-hour
    // jump matters for this: a rewritten last-check time would differ from the copy.
    const auto seen = prefs->texts;

    release.signer = &release.strangerKey;
    clock.advance(30h);
    const TimePoint checkedAt = clock.now();
    runCheck();

    EXPECT_EQ(controller->status(), UpdateStatus::failed);
    EXPECT_EQ(controller->error(), QStringLiteral("The update information is not signed by Zelvon's release key."));
    EXPECT_TRUE(controller->verificationFailed());
    EXPECT_EQ(prefs->texts, seen);
    EXPECT_TRUE(controller->manifest().has_value());
    EXPECT_EQ(controller->nextCheck(), checkedAt + 90min);
}

TEST_F(UpdateControllerTest, NothingNewerRemovesEarlierInstallers) {
    running = AppVersion{"2.1.0", 345};
    makeController();
    QDir().mkpath(updatesFolder());
    // The second name is an unfinished download of the very release that is running; it goes too.
    // The notes file stays, so the clean-up picks files by name and does not empty the folder.
    for (const char* name : {"Zelvon-2.0.5-320.deb", "Zelvon-2.1.0-345.deb.download", "notes.txt"}) {
        QFile file(QDir(updatesFolder()).filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    runCheck();
    EXPECT_EQ(controller->status(), UpdateStatus::upToDate);
    EXPECT_EQ(folderFiles(), QStringList{QStringLiteral("notes.txt")});
    EXPECT_EQ(server.count(installerPath), 0u);
}

TEST_F(UpdateControllerTest, NoDownloadForAStoreInstallOrAnOldOperatingSystem) {
    installer->mode = InstallMode::none;
    makeController();
    runCheck();
    EXPECT_EQ(controller->status(), UpdateStatus::available);

    // Installing is allowed again for the second half, so the minimum system version, 6.2 against
    // the running 6.1.0, is the one thing left to stop the download.
    installer->mode = InstallMode::revealOnly;
    manifestJson["minimum_os"] = "6.2";
    clock.advance(1s);
    runCheck();
    EXPECT_EQ(controller->status(), UpdateStatus::available);
    EXPECT_TRUE(controller->osTooOld());
    EXPECT_EQ(server.count(installerPath), 0u);
    EXPECT_FALSE(QFileInfo::exists(finalInstaller()));
}

TEST_F(UpdateControllerTest, ServerDemandsOnlyRaiseTheMinimumBuild) {
    running = AppVersion{"1.5.0", 150};
    makeController();
    // Loads the running build, 150, before any demand arrives, so the checks that follow have a
    // number to compare with.
    runTask(controller->loadVersion());
    EXPECT_FALSE(controller->updateRequired());
    controller->serverRequires(200);
    EXPECT_TRUE(controller->serverRequired());
    EXPECT_TRUE(controller->updateRequired());
    EXPECT_TRUE(controller->urgent());
    // 180 is still above the running build but below the 200 already demanded, so it is ignored; a
    // later, weaker demand cannot lower the minimum.
    controller->serverRequires(180);
    EXPECT_EQ(controller->minimumBuild(), 200);
}

TEST_F(UpdateControllerTest, ConcurrentChecksShareOneRun) {
    running = AppVersion{"2.1.0", 345};
    makeController();
    // Both checks are started before any events are processed, so the second call arrives while
    // the first is under way. It joins that run, and both finish on a single manifest request.
    auto first = startTask(controller->check());
    auto second = startTask(controller->check());
    ASSERT_TRUE(processEventsUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(server.count(manifestPath), 1u);
    EXPECT_EQ(controller->status(), UpdateStatus::upToDate);
}

} // namespace
