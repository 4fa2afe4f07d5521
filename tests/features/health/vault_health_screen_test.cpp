// The password health views over an account on the demo server: the page reached from the settings card, its scan
// dialog, progress and report, the breach-check button and the card's switch.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>

#include "core/app_state/app_state.h"
#include "core/app_state/health_range_server.h"
#include "core/app_state/health_scan.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/items/password_tools.h"
#include "features/health/health_views.h"
#include "features/health/vault_health_screen.h"
#include "features/settings/settings_test_support.h"
#include "support/accessibility_tree.h"
#include "widgets/health_parts.h"
#include "widgets/page_parts.h"

namespace zelvon::test {
namespace {

// Each age sits on the edge of its unit, so moving a limit by one step breaks a line here. 60 days
// must read as 1 month, where a plain division by 30 would give 2, while 400 days gives 13.
TEST(HealthTextsTest, AgesCountsAndDurations) {
    // A constant moment stands in for the present, so every age is an exact subtraction and the
    // texts don't depend on when the test runs.
    const TimePoint now = TimePoint(std::chrono::seconds(1'800'000'000));
    const std::pair<Microseconds, const char*> ages[] = {
        {std::chrono::seconds(59), "just now"},       {std::chrono::minutes(59), "59 min ago"},
        {std::chrono::hours(23), "23 h ago"},         {std::chrono::hours(24 * 59), "59 days ago"},
        {std::chrono::hours(24 * 60), "1 month ago"}, {std::chrono::hours(24 * 400), "13 months ago"},
    };
    for (const auto& [age, text] : ages)
        EXPECT_EQ(healthAgo(now - age, now), QString::fromLatin1(text));

    // One has a word of its own, and from two on the number is written out with commas between the
    // thousands. The page and the breach-check button show the same wording.
    EXPECT_EQ(healthTimes(1), QStringLiteral("once"));
    EXPECT_EQ(healthTimes(2), QStringLiteral("2 times"));
    EXPECT_EQ(healthTimes(1000), QStringLiteral("1,000 times"));
    EXPECT_EQ(healthTimes(1234567), QStringLiteral("1,234,567 times"));

    // These limits fit a pace of 40 passwords a minute, rounded up to whole minutes: 40 fill one
    // minute exactly, 41 already need a second one, and 39 stay below the first.
    EXPECT_EQ(healthScanDuration(39), QStringLiteral("under a minute"));
    EXPECT_EQ(healthScanDuration(40), QStringLiteral("about 1 minute"));
    EXPECT_EQ(healthScanDuration(41), QStringLiteral("about 2 minutes"));
}

// A server that is not the demo, so the breach switch decides.
class HealthScreenNotDemoApi : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    // This is the single answer that differs from the mock; everything else the base class does
    // stays as it is.
    bool isDemo() const override { return false; }
};

// Tests call openSettings first, since it shows the settings, boots the state and points the
// breach lookups at the local server. They then store items with save and reach the page with
// openHealthPage, or look up the card directly. The remaining helpers read the page back as a user
// would meet it: its visible texts and its count cards.
class HealthScreenTest : public SettingsScreenTest {
protected:
    // openSettings hands this server's address to HealthScan. A test steers the lookups through
    // its answer and breached members and sees from requests when one has arrived.
    HealthRangeServer rangeServer;

    void openSettings(bool demo = true) {
        // The swap comes before the settings are shown and the state boots, so both already run
        // with the server that is not the demo.
        if (!demo)
            api = std::make_shared<HealthScreenNotDemoApi>(clock, Microseconds::zero());
        show();
        // The settings store opens at boot; the open vault stays as the fixture made it.
        runTask(state->boot());
        // The stage is set by hand after the boot, whatever stage the boot itself ended on,
        // because the fixture's vault is already open.
        state->setStage(AppStage::ready);
        state->part<HealthScan>().breachRangeUrl = rangeServer.url();
        runTask(state->part<RefreshCycle>().refresh());
        settle();
    }

    // Stores an item through ItemSave and returns the id it was saved under. The user name is the
    // same for every item, which is why the row names checked later all contain "ada".
    QString save(const QString& name, const QString& password, VaultItemType type = VaultItemType::login) {
        VaultItem item;
        item.type = type;
        item.name = name;
        item.username = QStringLiteral("ada");
        item.password = SecretText(password);
        return runTask(state->part<ItemSave>().saveItem(item)).id;
    }

    // Takes the user's way in, through the row on the settings card, then polls until the page is
    // visible and lets it settle. A missing row is not activated, so the failure shows up at the
    // caller's check of the page.
    VaultHealthScreen* openHealthPage() {
        auto* row = shown<SettingsRow>("vaultHealthRow");
        if (row)
            row->activate();
        VaultHealthScreen* page = nullptr;
        waitUntil([&] {
            page = scope->findChild<VaultHealthScreen*>(QStringLiteral("vaultHealthScreen"));
            return page && page->isVisible();
        });
        settle();
        return page;
    }

    // Collects the labels that would show if root did, leaving out empty ones and those under a
    // hidden parent. The checks that a heading is absent depend on this, as a hidden label may
    // still exist in the tree.
    QStringList texts(QWidget* root) const {
        QStringList out;
        for (QLabel* label : root->findChildren<QLabel*>())
            if (label->isVisibleTo(root) && !label->text().isEmpty())
                out << label->text();
        return out;
    }
    // Finds the card by an object name that ends in the label and returns its accessible name,
    // such as "Weak: 2". A missing card gives an empty string, so the comparison fails with a
    // readable message instead of a crash.
    QString countOf(VaultHealthScreen* page, const char* label) const {
        auto* card = page->findChild<QFrame*>(QStringLiteral("healthCount") + QString::fromLatin1(label));
        return card ? card->accessibleName() : QString();
    }
    // Reads the "state" property of the card's number, where "error" is the marked look. A missing
    // card also gives false, so tests that expect no mark check countOf for the same card too.
    bool countMarked(VaultHealthScreen* page, const char* label) const {
        auto* card = page->findChild<QFrame*>(QStringLiteral("healthCount") + QString::fromLatin1(label));
        return card &&
               card->findChild<QLabel*>(QStringLiteral("countValue"))->property("state") == QStringLiteral("error");
    }
};

TEST_F(HealthScreenTest, FromTheSettingsCardThroughAScanToTheReport) {
    // As the program runs: plain scroll areas take no focus.
    installKeyboardConventions(*qApp);
    openSettings();
    // These four items give all the numbers below. Forum and Shop share one weak, breached
    // password, Bank has a strong one of its own, and the note has none: 3 passwords to open, 1
    // item left out, and 2 each for breached, reused and weak.
    save(QStringLiteral("Forum"), QStringLiteral("password123"));
    save(QStringLiteral("Shop"), QStringLiteral("password123"));
    save(QStringLiteral("Bank"), QStringLiteral("Zq8#mR2!vL9$wX4^"));
    save(QStringLiteral("Wifi"), QString(), VaultItemType::note);
    settle();

    VaultHealthScreen* page = openHealthPage();
    ASSERT_NE(page, nullptr);
    // Without an earlier scan there is no report, so the page offers the first scan in its empty
    // state and keeps the button for another one hidden.
    EXPECT_EQ(page->shownBody(), QStringLiteral("empty"));
    EXPECT_FALSE(page->scanAgainButton()->isVisible());
    {
        const AccessibleTreeFaults faults = accessibleTreeFaults(page);
        EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();
    }
    // The demo server records no opening, so the demo does not say that one is recorded.
    EXPECT_TRUE(texts(page).contains(QStringLiteral("A scan looks for weak, reused and old passwords, and passwords "
                                                    "found in known breaches. It opens each password once.")));

    page->findChild<EmptyState*>(QStringLiteral("healthEmpty"))->actionButton()->click();
    QDialog* ask = dialog("healthScanDialog");
    ASSERT_NE(ask, nullptr);
    // The cast is unchecked and relies on the object name "healthScanDialog" belonging to a
    // HealthScanDialog; the null check has to come before it.
    auto* scanDialog = static_cast<HealthScanDialog*>(ask);
    EXPECT_EQ(scanDialog->summary()->text(),
              QStringLiteral("This opens 3 passwords once each, one at a time (under a minute). Passwords are "
                             "checked on this device and forgotten straight away; only the findings are kept, "
                             "encrypted."));
    EXPECT_EQ(scanDialog->others()->text(),
              QStringLiteral("1 other item is not opened: approval-gated and fill-only items, passkeys, SSH keys, "
                             "codes, notes and API keys."));
    EXPECT_EQ(scanDialog->breachNote()->text(),
              QStringLiteral("Breach results are simulated in the demo; nothing is sent."));
    EXPECT_FALSE(scanDialog->teamsBox()->isVisibleTo(ask));
    scanDialog->startButton()->click();

    // The progress body is awaited before the report, because the scan passes through it. Its text
    // is read straight after the wait, with no further events handled in between, while the scan
    // is still at the first of the three passwords.
    ASSERT_TRUE(waitUntil([&] { return page->shownBody() == QStringLiteral("progress"); }));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("progressText"))->text(),
              QStringLiteral("1 of 3. Paced to stay well under the server's limits."));
    EXPECT_FALSE(page->scanAgainButton()->isVisible());

    ASSERT_TRUE(waitUntil([&] { return page->shownBody() == QStringLiteral("report"); }));
    settle();
    EXPECT_TRUE(page->scanAgainButton()->isVisible());
    const QStringList shownTexts = texts(page);
    EXPECT_TRUE(shownTexts.contains(
        QStringLiteral("Scanned just now · personal vault · breach results simulated (demo) · 3 checked")))
        << shownTexts.join(u'\n').toStdString();
    // The number says how many items have the finding, not how many passwords: the one shared
    // password counts twice. Old stays at 0 because all items were saved moments before the scan.
    EXPECT_EQ(countOf(page, "Breached"), QStringLiteral("Breached: 2"));
    EXPECT_EQ(countOf(page, "Reused"), QStringLiteral("Reused: 2"));
    EXPECT_EQ(countOf(page, "Weak"), QStringLiteral("Weak: 2"));
    EXPECT_EQ(countOf(page, "Old"), QStringLiteral("Old: 0"));
    EXPECT_TRUE(countMarked(page, "Breached"));
    EXPECT_FALSE(countMarked(page, "Old"));
    // The list is decoded as UTF-8 because the group line contains a middle dot, which would come
    // out as two characters if read as Latin-1.
    for (const char* expected :
         {"Found in known breaches", "Seen 2,470,124 times", "Reused passwords", "Group 1 · 2 items", "Weak passwords",
          "Not checked", "Passkeys, SSH keys, codes, notes and API keys"})
        EXPECT_TRUE(shownTexts.contains(QString::fromUtf8(expected))) << expected;
    // The strength's name is asked from the same functions instead of being spelled out, so this
    // line follows a change of the scale or its wording.
    EXPECT_TRUE(shownTexts.contains(passwordStrengthName(passwordStrength(QStringLiteral("password123")))));
    EXPECT_FALSE(shownTexts.contains(QStringLiteral("Old passwords")));
    EXPECT_FALSE(shownTexts.contains(QStringLiteral("No problems found")));
    // Every control of the report has a name and reads by its role.
    {
        const AccessibleTreeFaults faults = accessibleTreeFaults(page);
        EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();
    }

    // A row reads as it shows: the name, the user name under it and the finding at its end, nothing empty.
    QStringList rowNames;
    // Rows that exist but are not visible are passed over, so the names are those of the rows a
    // user can reach.
    for (QFrame* shownRow : page->findChildren<QFrame*>(QStringLiteral("healthItemRow")))
        if (shownRow->isVisible())
            rowNames << shownRow->accessibleName();
    EXPECT_TRUE(rowNames.contains(QStringLiteral("Forum, ada, Seen 2,470,124 times")))
        << rowNames.join(u'|').toStdString();
    // A row without a finding at its end stops after the user name. The match is on the whole
    // name, so the Forum row or a longer Shop row does not satisfy it.
    EXPECT_TRUE(rowNames.contains(QStringLiteral("Shop, ada"))) << rowNames.join(u'|').toStdString();
    // A trailing separator, or two in a row, would mean that an empty part was joined into the
    // name and read out as a gap.
    for (const QString& name : rowNames)
        EXPECT_FALSE(name.endsWith(QStringLiteral(", ")) || name.contains(QStringLiteral(", ,"))) << name.toStdString();

    // A row opens the item.
    auto* row = page->findChild<QFrame*>(QStringLiteral("healthItemRow"));
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] {
        auto* item = scope->findChild<HealthItemPage*>(QStringLiteral("healthItemPage"));
        return item && item->isVisible();
    }));
}

TEST_F(HealthScreenTest, WithNothingToOpenTheScanCannotStartAndACancelledScanSaysSo) {
    openSettings();
    save(QStringLiteral("Wifi"), QString(), VaultItemType::note);
    VaultHealthScreen* page = openHealthPage();
    ASSERT_NE(page, nullptr);
    // The scan waits for an answer to its dialog, so it is started without waiting for it. Running
    // it to the end here would leave nobody to press the dialog's buttons.
    auto started = startTask(page->startScan());
    auto* ask = static_cast<HealthScanDialog*>(dialog("healthScanDialog"));
    ASSERT_NE(ask, nullptr);
    EXPECT_TRUE(ask->summary()->text().startsWith(
        QStringLiteral("This opens 0 passwords once each, one at a time (under a minute).")));
    EXPECT_FALSE(ask->startButton()->isEnabled());
    // Dismissing the question has to end the started task as well, and it leaves the page in the
    // state it had before.
    ask->reject();
    ASSERT_TRUE(waitUntil([&] { return started->done; }));
    EXPECT_EQ(page->shownBody(), QStringLiteral("empty"));

    // With two passwords to open, the scan still has work ahead of it when the cancel button is
    // pressed during the progress.
    save(QStringLiteral("One"), QStringLiteral("first-Password-91"));
    save(QStringLiteral("Two"), QStringLiteral("second-Password-92"));
    auto scanning = startTask(page->startScan());
    ask = static_cast<HealthScanDialog*>(dialog("healthScanDialog"));
    ask->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return page->shownBody() == QStringLiteral("progress"); }));
    click("cancelScanButton");
    ASSERT_TRUE(waitUntil([&] { return scanning->done; }));
    EXPECT_EQ(snackText(), QStringLiteral("Scan stopped. Nothing was saved."));
    settle();
    // The part already scanned leaves no report behind: the page goes back to its empty state, in
    // line with the message that nothing was saved.
    EXPECT_EQ(page->shownBody(), QStringLiteral("empty"));
}

// A server that records every opening is said to: the page and the scan's question tell so.
TEST_F(HealthScreenTest, OutsideTheDemoTheScanSaysEachOpeningIsRecorded) {
    openSettings(false);
    save(QStringLiteral("Shop"), QStringLiteral("password123"));
    settle();
    VaultHealthScreen* page = openHealthPage();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->shownBody(), QStringLiteral("empty"));
    // The texts are joined first because contains on a list compares whole entries, and this
    // sentence is just a part of its label.
    EXPECT_TRUE(texts(page).join(u'\n').contains(
        QStringLiteral("It opens each password once, and each opening is recorded in the access log.")));
    page->findChild<EmptyState*>(QStringLiteral("healthEmpty"))->actionButton()->click();
    auto* scanDialog = static_cast<HealthScanDialog*>(dialog("healthScanDialog"));
    ASSERT_NE(scanDialog, nullptr);
    EXPECT_EQ(scanDialog->summary()->text(),
              QStringLiteral("This opens 1 password once each, one at a time (under a minute). Every opening is "
                             "recorded in the access log, just like viewing it. Passwords are checked on this device "
                             "and forgotten straight away; only the findings are kept, encrypted."));
    scanDialog->reject();
}

TEST_F(HealthScreenTest, AReportWithoutBreachCheckAndAnItemEditedSince) {
    openSettings(false);
    const QString kept = save(QStringLiteral("Bank"), QStringLiteral("Zq8#mR2!vL9$wX4^"));
    const QString edited = save(QStringLiteral("Shop"), QStringLiteral("Zq8#mR2!vL9$wX4^"));
    HealthReport report;
    // The clock goes on by one second further down, which makes the report 3 hours and 1 second
    // old when the page opens; rounded down that still reads "3 h ago".
    report.at = clock.now() - std::chrono::hours(3);
    // The report is written by hand with one entry per item and no scan runs in this test, so what
    // the page shows comes from these values alone.
    for (const QString& id : {kept, edited}) {
        ItemHealth entry;
        entry.itemId = id;
        entry.vaultId = demoPersonalVaultId;
        entry.strength = 4;
        // The item's time of change is kept in its entry. It is what tells later whether the entry
        // still describes the item as it is now.
        entry.updatedAt = state->part<ItemQueries>().itemById(id)->updatedAt;
        report.entries.push_back(entry);
    }
    state->part<HealthScan>().vaultHealth().report = report;
    state->part<HealthScan>().vaultHealth().loaded = true;
    // Without this second the edit could carry the same time as the entry, and the page could not
    // tell that the item has changed.
    clock.advance(std::chrono::seconds(1));
    // The item is opened with its secrets before it is saved again, and just its notes are
    // altered. An edit that leaves the password alone is enough to put the entry out of date.
    VaultItem changed = runTask(state->part<ItemSave>().reveal(edited));
    changed.notes = SecretText(QStringLiteral("new note"));
    runTask(state->part<ItemSave>().saveItem(changed));

    VaultHealthScreen* page = openHealthPage();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->shownBody(), QStringLiteral("report"));
    const QStringList shownTexts = texts(page);
    EXPECT_TRUE(shownTexts.contains(QStringLiteral("Scanned 3 h ago · personal vault · breach check off · 1 checked")))
        << shownTexts.join(u'\n').toStdString();
    EXPECT_TRUE(shownTexts.contains(
        QStringLiteral("1 item was changed or deleted since and is left out. Scan again to include it.")));
    // A count of 0 would claim that the passwords had been looked up and not found, so the card
    // says "off" and carries no mark.
    EXPECT_EQ(countOf(page, "Breached"), QStringLiteral("Breached: off"));
    EXPECT_FALSE(countMarked(page, "Breached"));
    EXPECT_TRUE(shownTexts.contains(QStringLiteral("No problems found")));
    EXPECT_TRUE(
        shownTexts.contains(QStringLiteral("Nothing checked is weak, reused or old. Turn on the breach check in "
                                           "Settings to look for breached passwords too.")));
}

TEST_F(HealthScreenTest, TheSwitchAsksBeforeTurningTheCheckOnAndTheButtonDropsAnOldAnswer) {
    openSettings(false);
    auto* card = shown<VaultHealthSettingsCard>("vaultHealthCard");
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->breachSwitch()->isEnabled());
    EXPECT_FALSE(card->breachSwitch()->toggle()->isChecked());

    // The button goes into the card before the check is turned on, to show that it appears and
    // disappears with the setting by itself.
    auto* button = new BreachCheckButton(QStringLiteral("hunter2"), card);
    card->addRow(button);
    settle();
    EXPECT_FALSE(button->isVisible()) << "shown while the check is off";

    // Turning it on is asked first; a cancel changes nothing.
    card->breachSwitch()->toggle()->click();
    QDialog* ask = dialog("confirmDialog");
    ASSERT_NE(ask, nullptr);
    // The guarded pointer turns null once the dialog is deleted. Waiting for that keeps the next
    // lookup by the same object name from finding the dialog that was just dismissed.
    QPointer<QDialog> asked = ask;
    ask->reject();
    ASSERT_TRUE(waitUntil([&] { return !asked; }));
    // Both sides are checked because the click itself flips the box: after a cancel it has to go
    // back to match the setting.
    EXPECT_FALSE(state->part<HealthScan>().breachCheckEnabled());
    EXPECT_FALSE(card->breachSwitch()->toggle()->isChecked());
    card->breachSwitch()->toggle()->click();
    ask = dialog("confirmDialog");
    ask->findChild<QPushButton*>(QStringLiteral("confirmButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return state->part<HealthScan>().breachCheckEnabled(); }));
    settle();
    EXPECT_TRUE(card->breachSwitch()->toggle()->isChecked());
    EXPECT_TRUE(button->isVisible());

    // An answer for the old password is dropped once another is typed.
    rangeServer.answer = [](const QByteArray&) -> std::optional<QByteArray> { return std::nullopt; };
    // The server holds back its answer, so the check is still busy when its request has arrived.
    // That is the moment in which the password is changed.
    auto first = startTask(button->check());
    ASSERT_TRUE(processEventsUntil([&] { return !rangeServer.requests.empty(); }));
    EXPECT_TRUE(button->busy());
    button->setPassword(QStringLiteral("hunter3"));
    EXPECT_FALSE(button->busy());
    // The first check is still running although the button no longer shows it. Moving the clock on
    // lets it end, and the empty result proves that it wrote nothing for the password that was
    // replaced.
    clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(processEventsUntil([&] { return first->done; }));
    EXPECT_FALSE(button->result());

    // Clearing the hook lets the list of breached passwords decide again. A count of 1 comes out
    // as "seen once", the wording healthTimes gives for one.
    rangeServer.answer = {};
    rangeServer.breached = {{QStringLiteral("hunter3"), 1}};
    auto second = startTask(button->check());
    ASSERT_TRUE(processEventsUntil([&] { return second->done; }));
    EXPECT_EQ(button->result(), QStringLiteral("Found in known breaches (seen once). Do not use it."));
    EXPECT_TRUE(button->alarm());

    // Off again without a question.
    card->breachSwitch()->toggle()->click();
    // No dialog is answered here. If one were asked, the setting would stay on and this wait would
    // run out.
    ASSERT_TRUE(waitUntil([&] { return !state->part<HealthScan>().breachCheckEnabled(); }));
    settle();
    EXPECT_FALSE(button->isVisible());
}

TEST_F(HealthScreenTest, InTheDemoTheSwitchIsOnAndFixedAndTheButtonSaysItIsSimulated) {
    openSettings();
    auto* card = shown<VaultHealthSettingsCard>("vaultHealthCard");
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->breachSwitch()->toggle()->isChecked());
    // The box is ticked but the row is disabled, so the user sees that the check is active and
    // cannot change it.
    EXPECT_FALSE(card->breachSwitch()->isEnabled());
    EXPECT_EQ(card->breachSwitch()->textLabel()->text(),
              QStringLiteral("In the demo, breach results are simulated on this device and nothing is sent."));

    // Made before it has a place under the scope, as a form makes it.
    auto* button = new BreachCheckButton(QStringLiteral("123456"));
    card->addRow(button);
    settle();
    EXPECT_TRUE(button->isVisible());
    // An empty password leaves nothing to look up, so the button hides even though the check is
    // on, and comes back with the next password.
    button->setPassword(QString());
    EXPECT_FALSE(button->isVisible());
    button->setPassword(QStringLiteral("123456"));
    runTask(button->check());
    EXPECT_EQ(
        button->result(),
        QStringLiteral("Found in known breaches (seen 42,181,948 times). Do not use it. (Simulated in the demo.)"));
    // The new password replaces one that was found, so this also covers that the earlier result
    // and its alarm do not stay behind.
    button->setPassword(QStringLiteral("k7#Vq9!rT2mZ-unlisted"));
    runTask(button->check());
    EXPECT_EQ(button->result(), QStringLiteral("Not found in known breaches. (Simulated in the demo.)"));
    EXPECT_FALSE(button->alarm());
}

} // namespace
} // namespace zelvon::test
