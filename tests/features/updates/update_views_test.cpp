// The self-update card and banner over a real controller that checks a release server on loopback HTTPS.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "core/app_state/app_state_updates.h"
#include "core/app_state/refresh_account_fixture.h"
#include "features/updates/update_views.h"
#include "support/run_task.h"
#include "support/update_release_server.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/settings_parts.h"

using namespace zelvon;
using namespace zelvon::test;

namespace {

// Tests set the knobs first (configured, the installer's mode, the release manifest), then call
// show(), which builds the account and both views. After that they drive the controller or click
// buttons and read back what the card and the strip display. The controller is a real one, while
// the clock, the release server and the installer are test objects held by the fixture.
class UpdateViewsTest : public RefreshAccountFixture {
protected:
    RecordingAnnouncer announcer;
    UpdateReleaseServer release{clock};
    QTemporaryDir dir;
    // Shared with the controller's services, so a test can change the mode beforehand and
    // afterwards read what was revealed or installed.
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
    AppVersion running{"2.0.0", 150};
    bool configured = true;
    AppState* state = nullptr;
    std::unique_ptr<AppScope> scope;
    UpdatesSettingsCard* card = nullptr;
    UpdateBanner* banner = nullptr;

    // The announcer is registered by address and is a member of this fixture, so TearDown has to
    // unregister it before the fixture is destroyed.
    void SetUp() override { Announcer::setCurrent(&announcer); }
    void TearDown() override {
        // Deleting the scope also deletes the card and the banner, its children. It goes first so
        // that they are destroyed while the account state and the announcer still exist. The raw
        // pointers card and banner dangle from here on.
        scope.reset();
        Announcer::setCurrent(nullptr);
    }

    // The open account with the card and, below it, the banner over an empty page.
    void show() {
        state = &openAccount();
        // Set before the card and banner are built, so that a controller they ask for comes from
        // this factory. The factory reads configured when it runs, not when it is set, and works
        // on fixture members through this.
        state->part<AppStateUpdates>().makeController = [this](std::function<bool()> busy,
                                                               std::shared_ptr<UpdatePrefs> prefs) {
            return std::make_unique<UpdateController>(
                std::move(busy), release.config(configured), std::move(prefs),
                release.services([this] { return running; }, installer, dir.filePath(QStringLiteral("updates")),
                                 [] { return std::optional<std::string>("6.1.0"); }));
        };
        scope = std::make_unique<AppScope>(*state);
        auto* layout = new QVBoxLayout(scope.get());
        card = new UpdatesSettingsCard(*state, scope.get());
        layout->addWidget(card);
        banner = new UpdateBanner(*state, new QWidget, scope.get());
        layout->addWidget(banner, 1);
        scope->resize(900, 700);
        // Qt reports a widget as visible just when its ancestors are shown too, so without this
        // call shown() would return false for whatever it looked up.
        scope->show();
        settle();
    }

    UpdateController& updates() { return state->part<AppStateUpdates>().updates(); }

    void settle() {
        // Several turns, because handling one event may post another, such as a repaint or
        // relayout after a status change.
        for (int i = 0; i < 3; ++i)
            processEvents();
    }
    void check() {
        runTask(updates().check());
        settle();
    }

    // A missing widget is recorded as a failure and null is still returned. EXPECT is needed here,
    // since the ASSERT macros return without a value and so do not compile in a function that
    // returns one.
    template <typename T = QWidget> T* named(QWidget* in, const char* name) const {
        T* found = in->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }
    // A control that was never created counts as not shown, the same as a hidden one. Tests for
    // absence therefore need not know which of the two the view does.
    bool shown(QWidget* in, const char* name) const {
        QWidget* w = in->findChild<QWidget*>(QString::fromLatin1(name));
        return w && w->isVisible();
    }
    QString cardStatus() const { return named<SettingsRow>(card, "updatesHead")->textLabel()->text(); }
    // A hidden strip reads as an empty string, so comparing with QString() is how the tests say
    // that no strip is up.
    QString strip() const {
        return shown(banner, "updateStrip") ? named<QLabel>(banner, "updateStripMessage")->text() : QString();
    }
    // The visible buttons of the strip, in order.
    QStringList stripButtons() const {
        // The labels come out in the order of this list, with hidden buttons left out. Expected
        // lists in the tests have to follow the same order.
        QStringList labels;
        for (const char* name : {"updateLater", "updateDetails", "updateInstall", "updateOk"})
            if (shown(banner, name))
                labels << named<QPushButton>(banner, name)->text();
        return labels;
    }
    void withManifest(const std::function<void(Json&)>& change) { change(release.manifestJson); }
};

TEST_F(UpdateViewsTest, ABuildWithoutSelfUpdateShowsOnlyWhatTheServerDemands) {
    // Must precede show(), because the release configuration is built from this flag when the
    // controller is made.
    configured = false;
    show();
    EXPECT_EQ(named<SettingsRow>(card, "updatesHead")->titleLabel()->text(),
              QStringLiteral("Zelvon 2.0.0 (build 150)"));
    EXPECT_EQ(cardStatus(),
              QStringLiteral("This build does not check for updates itself. Update it the way you installed it."));
    for (const char* control : {"updatesCheckNow", "updatesSpinner", "updatesInstall", "updatesAutomatic"})
        EXPECT_FALSE(shown(card, control)) << control;
    EXPECT_EQ(strip(), QString());

    // The server refuses this build: both views say so, and a smaller demand later does not lower it.
    updates().serverRequires(200);
    // The running build is 150, so both demands exceed it. After 200 and then 180 the card must
    // still name 200, which shows that the highest demand is kept.
    updates().serverRequires(180);
    settle();
    EXPECT_EQ(cardStatus(), QStringLiteral("Your Zelvon server needs build 200 or later. Update Zelvon the way you "
                                           "installed it to keep syncing."));
    EXPECT_EQ(strip(),
              QStringLiteral("Your Zelvon server no longer supports this version. Update Zelvon to keep syncing."));
    EXPECT_EQ(stripButtons(), QStringList{QStringLiteral("Details")});
    EXPECT_EQ(named<QPushButton>(banner, "updateDetails")->accessibleName(), QStringLiteral("Update details"));
    named<QPushButton>(banner, "updateDetails")->click();
    EXPECT_EQ(state->navIndex, 3);
}

TEST_F(UpdateViewsTest, AReadyInstallerIsOfferedUntilPutOffForItsBuild) {
    // The markup is there on purpose: the label's text format, checked below, decides whether the
    // tags would be rendered or shown as typed.
    withManifest([](Json& m) { m["release_notes"] = "<b>Faster</b> sync."; });
    show();
    EXPECT_EQ(cardStatus(), QStringLiteral("Last checked never."));
    EXPECT_TRUE(shown(card, "updatesCheckNow"));
    EXPECT_TRUE(named<SettingsSwitchRow>(card, "updatesAutomatic")->toggle()->isChecked());

    named<QPushButton>(card, "updatesCheckNow")->click();
    // The click returns before the check and download are over, so the test waits for the
    // controller's status and then lets the views catch up.
    ASSERT_TRUE(processEventsUntil([&] { return updates().status() == UpdateStatus::ready; }));
    settle();
    EXPECT_EQ(cardStatus(), QStringLiteral("Version 2.1.0 is downloaded and verified."));
    EXPECT_EQ(named<QLabel>(card, "updatesNotesTitle")->text(), QStringLiteral("What's new in 2.1.0"));
    // Release notes are text, never markup.
    EXPECT_EQ(named<QLabel>(card, "updatesNotesText")->textFormat(), Qt::PlainText);
    EXPECT_EQ(named<QPushButton>(card, "updatesInstall")->text(), QStringLiteral("Show download"));
    EXPECT_EQ(strip(), QStringLiteral("Zelvon 2.1.0 is ready to install."));
    EXPECT_EQ(stripButtons(),
              (QStringList{QStringLiteral("Later"), QStringLiteral("Details"), QStringLiteral("Show")}));

    // Revealing asks nothing first.
    named<QPushButton>(card, "updatesInstall")->click();
    ASSERT_TRUE(processEventsUntil([&] { return !installer->revealed.empty(); }));
    EXPECT_TRUE(installer->installed.empty());
    // The file name carries version and build, here 2.1.0 and 345. Build 345 is the one put off
    // below.
    EXPECT_TRUE(installer->revealed.front().endsWith(QStringLiteral("Zelvon-2.1.0-345.deb")));

    // "Later" hides the strip for this build, also across a check that finds it again; a newer build shows it.
    named<QPushButton>(banner, "updateLater")->click();
    EXPECT_EQ(strip(), QString());
    check();
    EXPECT_EQ(strip(), QString());
    // Build 346 differs from the postponed 345, so the strip returns. The whole manifest is
    // replaced, which also drops the release notes set at the start.
    release.manifestJson = release.manifestFor("2.1.1", 346);
    check();
    EXPECT_EQ(strip(), QStringLiteral("Zelvon 2.1.1 is ready to install."));
}

TEST_F(UpdateViewsTest, HandingTheInstallerOverAsksFirstAndUrgentReleasesCannotBePutOff) {
    // With handOff the button reads "Install" and leads to a question. In the previous test, with
    // the installer's default mode, it reads "Show download" and acts at once.
    installer->mode = InstallMode::handOff;
    withManifest([](Json& m) { m["critical"] = true; });
    show();
    check();
    ASSERT_EQ(updates().status(), UpdateStatus::ready);
    EXPECT_EQ(strip(), QStringLiteral("Zelvon 2.1.0 is an important security update."));
    EXPECT_EQ(stripButtons(), (QStringList{QStringLiteral("Details"), QStringLiteral("Install")}));
    EXPECT_EQ(named<QPushButton>(card, "updatesInstall")->text(), QStringLiteral("Install"));

    // Declining comes first: the count must stay 0 and the strip must still offer Install for the
    // second round, which brings the count to 1.
    for (const bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed);
        named<QPushButton>(banner, "updateInstall")->click();
        QDialog* asking = nullptr;
        ASSERT_TRUE(processEventsUntil([&] {
            // The dialog is a window of its own, not a child to look up in the banner. The
            // visibility test skips a dialog closed in the first round that may not be deleted
            // yet.
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible())
                    asking = d;
            return asking != nullptr;
        }));
        EXPECT_EQ(asking->windowTitle(), QStringLiteral("Install Zelvon 2.1.0?"));
        if (confirmed) {
            QPushButton* open = nullptr;
            for (QPushButton* b : asking->findChildren<QPushButton*>())
                if (b->text() == QStringLiteral("Open installer"))
                    open = b;
            ASSERT_NE(open, nullptr);
            open->click();
        } else {
            asking->reject();
        }
        // A confirmed install has a result to wait for. A declined one has none, so the loop just
        // runs a few turns to give a wrong install the chance to show up in the count.
        if (confirmed)
            EXPECT_TRUE(processEventsUntil([&] { return installer->installed.size() == 1u; }));
        else
            settle();
        EXPECT_EQ(installer->installed.size(), confirmed ? 1u : 0u);
    }
}

TEST_F(UpdateViewsTest, AFailedVerificationStaysUntilAcknowledgedAndOutranksAReadyInstaller) {
    show();
    // The release is now signed with a key other than the release key, so verification fails
    // although the download itself works.
    release.signer = &release.strangerKey;
    check();
    EXPECT_EQ(updates().status(), UpdateStatus::failed);
    EXPECT_EQ(strip(), QStringLiteral("An update failed verification and was discarded. Nothing was installed."));
    EXPECT_EQ(stripButtons(), QStringList{QStringLiteral("OK")});
    EXPECT_EQ(cardStatus(), updates().error().value_or(QString()));

    release.signer = &release.releaseKey;
    check();
    ASSERT_EQ(updates().status(), UpdateStatus::ready);
    // The second check succeeded and the controller is ready, yet the earlier failure still holds
    // the strip. Pressing OK uncovers the offer that was waiting behind it.
    EXPECT_EQ(strip(), QStringLiteral("An update failed verification and was discarded. Nothing was installed."));
    named<QPushButton>(banner, "updateOk")->click();
    settle();
    EXPECT_EQ(strip(), QStringLiteral("Zelvon 2.1.0 is ready to install."));
}

} // namespace
