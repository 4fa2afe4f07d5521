// The export page driven as a user drives it, from the vault screen's menu and the settings card of the program's
// root view on the demo server: the choices and what they plan, the checks before anything is opened, the
// confirmation, save location and local password, the paced run with its progress and cancel, the result, and
// importing an encrypted backup again.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRadioButton>
#include <QTemporaryDir>

#include "core/app_state/vault_export.h"
#include "core/export/export_plan.h"
#include "core/export/sealed_export.h"
#include "features/export/export_screen.h"
#include "features/settings/settings_screen.h"
#include "features/vault/vault_screen.h"
#include "features/vault/vault_test_support.h"
#include "support/accessibility_tree.h"
#include "widgets/page_parts.h"
#include "widgets/transfer_files.h"

namespace zelvon::test {
namespace {

// Calls the text functions directly with fixed counts and dates, so their wording can be compared
// without booting the root view or creating a vault.
TEST(ExportTextsTest, ConfirmationNamesAndSummary) {
    // 1.5 seconds an item, whole minutes rounded up.
    const std::pair<int, const char*> confirmations[] = {
        {1, "This opens 1 secret, one by one."},
        {40, "It takes about 1 minute."},
        {41, "It takes about 2 minutes."},
        {120, "It takes about 3 minutes."},
    };
    // 40 items take 60 seconds, exactly one minute; 41 take 61.5 seconds and round up to two; 120
    // take 180 seconds, three minutes. The pair 40 and 41 pins the rounding edge. Only a part of
    // each text is compared here, so a failure prints the whole text.
    for (const auto& [count, part] : confirmations)
        EXPECT_TRUE(exportConfirmText(count).contains(QString::fromUtf8(part)))
            << exportConfirmText(count).toStdString();
    // Only a server that records each opening is said to.
    EXPECT_TRUE(exportConfirmText(2).contains(QStringLiteral("Each is recorded on the server as a release")));
    // Compared in full, so a leftover sentence about recording would fail. Two items need 3
    // seconds, which still rounds up to a whole minute.
    EXPECT_EQ(exportConfirmText(2, false),
              QStringLiteral("This opens 2 secrets, one by one, the same as revealing each. It takes about 1 minute."));

    // A one-digit month and day show that both are padded with a zero. The date is passed in, so
    // the expected names do not depend on the day the test runs.
    const QDate day(2027, 1, 5);
    // Encrypted and plain JSON files share the same extension, so the middle word of the name is
    // what tells a user which of them is readable.
    EXPECT_EQ(exportSuggestedName(ExportFormat::encrypted, day), QStringLiteral("zelvon-backup-2027-01-05.json"));
    EXPECT_EQ(exportSuggestedName(ExportFormat::csv, day), QStringLiteral("zelvon-passwords-2027-01-05.csv"));
    EXPECT_EQ(exportSuggestedName(ExportFormat::json, day), QStringLiteral("zelvon-export-2027-01-05.json"));

    ExportPlan plan;
    // The entry is left with its default values: the summary needs just the number of planned
    // items, not what is in them.
    plan.items.resize(1);
    EXPECT_EQ(exportSummaryText(plan),
              QStringLiteral("1 item will be exported, each opened once and recorded on the server like revealing it. "
                             "Passkeys, authenticator keys and password history are never exported."));
    EXPECT_EQ(exportSummaryText(plan, false),
              QStringLiteral("1 item will be exported, each opened once like revealing it. Passkeys, authenticator "
                             "keys and password history are never exported."));
    plan.items.resize(3);
    // One reason is added with a count and one without, which counts as one. The total is 2 + 1 =
    // 3, and each reason then lists its own number.
    plan.skipped.add(ExportSkip::notInCsv, 2);
    plan.skipped.add(ExportSkip::passkey);
    EXPECT_EQ(exportSummaryText(plan),
              QStringLiteral("3 items will be exported, each opened once and recorded on the server like revealing "
                             "it. 3 left out: 2 not logins (csv holds logins only; use json); 1 passkeys (never "
                             "exported). Passkeys, authenticator keys and password history are never exported."));
}

// Replaces the system file dialog with a recorder and gives the tests steps that wait for a window
// before using it. Tests call openVault first, since the other helpers look things up under the
// root view and window.
class ExportScreenTest : public VaultViewTest {
protected:
    // Exported and prepared files go here, and the directory is removed with its contents when the
    // fixture is destroyed.
    QTemporaryDir files;
    // Each request for a file, save and open alike, in the order made. An empty list proves that a
    // flow ended before it asked for a location.
    std::vector<FileChoice> asked;
    // The answer to the next file request; no value stands for a cancelled dialog. It stays set
    // until changed, so it has to be assigned before the click that leads to the request.
    std::optional<QString> nextPath;

    void SetUp() override {
        VaultViewTest::SetUp();
        setFileChooser([this](const FileChoice& choice) {
            asked.push_back(choice);
            return nextPath;
        });
    }
    void TearDown() override {
        // The chooser's lambda holds a pointer to this fixture, so it is taken out before the
        // fixture goes away.
        setFileChooser({});
        VaultViewTest::TearDown();
    }

    VaultScreen* vault() { return root->findChild<VaultScreen*>(QStringLiteral("vaultScreen")); }
    ExportScreen* page() {
        // Pages that are hidden can still be in the tree, so the name alone is not enough. Null
        // means no export page is on screen, which lets callers use this as a wait condition.
        for (auto* found : root->findChildren<ExportScreen*>(QStringLiteral("exportScreen")))
            if (found->isVisible())
                return found;
        return nullptr;
    }

    // The demo account's vault with two logins and an SSH key.
    void openVault() {
        bootRoot(QSize(1100, 800));
        enterDemo();
        saveNew(VaultItemType::login, QStringLiteral("Bank"), QStringLiteral("ada"), QStringLiteral("Zq8#mR2!vL9$"),
                QStringLiteral("https://bank.example"));
        saveNew(VaultItemType::login, QStringLiteral("Forum"), QStringLiteral("ada"), QStringLiteral("pw-forum-1"),
                QStringLiteral("https://forum.example"));
        // The key is not selected for export by default, so this vault gives two planned items and
        // one left out.
        saveNew(VaultItemType::sshKey, QStringLiteral("web-01"));
    }

    ExportScreen* openFromVaultMenu() {
        QAction* action = child<QAction>(vault(), "exportAction");
        // A function that returns a value cannot use the ASSERT macros, so a failed wait is
        // recorded here and null is returned for the caller to check.
        EXPECT_TRUE(action->isEnabled());
        action->trigger();
        EXPECT_TRUE(settleUntil([&] { return page() != nullptr; }));
        return page();
    }

    QDialog* shownDialog(const char* name) {
        QDialog* shown = nullptr;
        settleUntil([&] {
            // Cleared on each turn, so a dialog that was visible on an earlier turn and has closed
            // since is not returned. If none shows up the result is null without a recorded
            // failure; callers have to check it.
            shown = nullptr;
            for (auto* found : window->findChildren<QDialog*>(QString::fromLatin1(name)))
                if (found->isVisible())
                    shown = found;
            return shown != nullptr;
        });
        return shown;
    }
    static QStringList linesOf(QDialog* dialog) {
        QStringList out;
        for (auto* label : dialog->findChildren<QLabel*>(QStringLiteral("dialogLine")))
            out << label->text();
        return out;
    }
    void press(QDialog* dialog, const char* button) {
        // A fatal failure leaves just this helper and the test goes on. It does keep a dialog that
        // never appeared from being dereferenced, so the result of shownDialog can be passed
        // straight in.
        ASSERT_NE(dialog, nullptr);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
    }
    // Answers the local password prompt with the PIN, or the given text.
    void giveLocalPassword(const QString& secret = kVaultTestPin) {
        QDialog* prompt = shownDialog("localPasswordDialog");
        ASSERT_NE(prompt, nullptr);
        prompt->findChild<QLineEdit*>(QStringLiteral("localPasswordField"))->setText(secret);
        press(prompt, "confirmButton");
    }
    void choose(ExportScreen* screen, const char* format) {
        QTest::mouseClick(child<QRadioButton>(screen, format), Qt::LeftButton);
        // Lets pending events run, so that callers check the form after it has followed the new
        // format.
        processEvents();
    }
};

TEST_F(ExportScreenTest, JsonExportFromTheVaultMenuReadsBack) {
    openVault();
    ExportScreen* screen = openFromVaultMenu();
    ASSERT_NE(screen, nullptr);
    // The starting state: encrypted format, with the personal vault as the single one ticked.
    EXPECT_EQ(screen->format(), ExportFormat::encrypted);
    EXPECT_EQ(screen->vaultIds(), std::set<QString>({*state->keyringData->personalVaultId}));
    // isVisibleTo asks whether the widget would show if the page did, so the answer does not
    // depend on the state of the windows around it.
    EXPECT_FALSE(child<QWidget>(screen, "exportPlainWarning")->isVisibleTo(screen));
    // Every control of both forms has a name and reads by its role.
    {
        const AccessibleTreeFaults faults = accessibleTreeFaults(screen);
        EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();
    }

    choose(screen, "exportFormatJson");
    EXPECT_TRUE(child<QWidget>(screen, "exportPlainWarning")->isVisibleTo(screen));
    EXPECT_FALSE(screen->passwordField()->isVisibleTo(screen));
    {
        // Checked a second time because the plain formats hide the password fields and show the
        // warning, which makes a different tree.
        const AccessibleTreeFaults faults = accessibleTreeFaults(screen);
        EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();
    }

    EXPECT_EQ(screen->exportButton()->text(), QStringLiteral("Export unencrypted…"));
    // The demo server records no opening: the demo's texts do not say that one is recorded.
    EXPECT_TRUE(screen->summary()->text().startsWith(QStringLiteral(
        "2 items will be exported, each opened once like revealing it. 1 left out: 1 ssh keys and api secrets (not "
        "selected).")));

    const QString path = files.filePath(QStringLiteral("out.json"));
    nextPath = path;
    // Started from the keyboard.
    QApplication::setActiveWindow(window.get());
    // The focus must really be on the button before the run, or the check at the end that it came
    // back would prove nothing. Qt reports an application focus widget only while a window is
    // active, hence the activation above.
    screen->exportButton()->setFocus();
    ASSERT_TRUE(settleUntil([&] { return QApplication::focusWidget() == screen->exportButton(); }));
    QTest::keyClick(screen->exportButton(), Qt::Key_Space);
    QDialog* asking = shownDialog("exportConfirmDialog");
    ASSERT_NE(asking, nullptr);
    EXPECT_EQ(asking->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(),
              QStringLiteral("Export without encryption?"));
    // The whole list is compared, so the order counts: how much is opened, what is left out, then
    // the warning. The first line comes from exportConfirmText, whose wording ExportTextsTest
    // checks.
    EXPECT_EQ(linesOf(asking),
              QStringList({exportConfirmText(2, false),
                           QStringLiteral("Left out, and not opened:\n• 1 × SSH keys and API secrets (not selected)"),
                           QStringLiteral("The file is NOT encrypted. Anyone who gets it can read every password in "
                                          "it.")}));
    press(asking, "confirmButton");
    giveLocalPassword();
    // The order is confirmation, save location, local password. By the time the password is given,
    // exactly one location has been asked for.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].save);
    EXPECT_EQ(asked[0].filterLabel, QStringLiteral("JSON"));
    EXPECT_EQ(asked[0].extensions, QStringList({QStringLiteral("json")}));
    EXPECT_EQ(asked[0].confirmLabel, QStringLiteral("Export"));
    // Only the part before the date is compared, since the rest changes with the day.
    EXPECT_TRUE(asked[0].suggestedName.startsWith(QStringLiteral("zelvon-export-")));

    // This wait spans the whole run, because the result comes up after the last item.
    QDialog* result = shownDialog("exportResultDialog");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("Export finished"));
    // value(0) gives an empty string when the dialog has no such line, so a missing text fails the
    // comparison instead of stopping the program.
    EXPECT_EQ(linesOf(result).value(0), QStringLiteral("Exported 2 items to ") + path + QStringLiteral("."));
    EXPECT_EQ(linesOf(result).value(1),
              QStringLiteral("The file is not encrypted. Delete it when you no longer need it."));
    press(result, "confirmButton");
    EXPECT_FALSE(screen->busy());
    // The run took the button away and showed its progress and outcome in windows of their own: the focus is back
    // on the button that started it.
    processEvents();
    // Asks the window for its own focus child, which Qt keeps even when the window is not the
    // active one.
    EXPECT_EQ(window->focusWidget(), screen->exportButton());

    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    QStringList names;
    // The view borrows the bytes of text, which therefore has to outlive the call.
    for (const VaultItem& item : itemsFromExport(std::string_view(text.constData(), text.size())))
        names << item.name + QLatin1Char('/') + item.password.toQString();
    // Sorting makes the check independent of the order in the file. Name and password are joined
    // so that swapped passwords would show, and the exact list also proves that the SSH key was
    // left out.
    names.sort();
    EXPECT_EQ(names, QStringList({QStringLiteral("Bank/Zq8#mR2!vL9$"), QStringLiteral("Forum/pw-forum-1")}));
}

TEST_F(ExportScreenTest, CancellingTheRunSavesNothingAndKeepsThePasswords) {
    openVault();
    ExportScreen* screen = openFromVaultMenu();
    const QString password = QStringLiteral("a long file password");
    // The encrypted format is the default, and it needs a file password typed twice before the run
    // can start.
    screen->passwordField()->setText(password);
    screen->passwordAgainField()->setText(password);
    const QString path = files.filePath(QStringLiteral("backup.json"));
    nextPath = path;
    QTest::mouseClick(screen->exportButton(), Qt::LeftButton);
    QDialog* asking = shownDialog("exportConfirmDialog");
    ASSERT_NE(asking, nullptr);
    EXPECT_EQ(asking->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("Export a backup?"));
    press(asking, "confirmButton");
    giveLocalPassword();

    // The lookup goes by object name and yields a plain QDialog. The cast is unchecked, so that
    // name must belong to an ExportProgressDialog; a null result stays null and is caught below.
    auto* progress = static_cast<ExportProgressDialog*>(shownDialog("exportProgressDialog"));
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(screen->busy());
    // While a run is going, the button that starts one is disabled, so a second cannot begin from
    // it.
    EXPECT_FALSE(screen->exportButton()->isEnabled());
    // A click on a disabled button does nothing, so the test waits until cancelling is possible.
    ASSERT_TRUE(settleUntil([&] { return progress->cancelButton()->isEnabled(); }));
    // Only the total is compared, because the number reached depends on how far the paced run has
    // got.
    EXPECT_TRUE(progress->countText()->text().endsWith(QStringLiteral(" of 2")));
    // Escape does not take the dialog away.
    QTest::keyClick(progress, Qt::Key_Escape);
    EXPECT_TRUE(progress->isVisible());
    QTest::mouseClick(progress->cancelButton(), Qt::LeftButton);

    QDialog* result = shownDialog("exportResultDialog");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("Export stopped"));
    EXPECT_EQ(linesOf(result).value(0), QStringLiteral("Nothing was saved: the unfinished file was deleted."));
    press(result, "confirmButton");
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(screen->busy());
    // The passwords outlive a stopped run, so the user can start again without typing them anew.
    EXPECT_EQ(screen->passwordField()->text(), password);
    EXPECT_EQ(screen->passwordAgainField()->text(), password);
}

TEST_F(ExportScreenTest, ChecksBeforeAnythingIsOpened) {
    openVault();
    ExportScreen* screen = openFromVaultMenu();

    // File passwords: too short, then not the same.
    const std::tuple<const char*, const char*, const char*> refusals[] = {
        {"eleven char", "eleven char", "Use at least 12 characters for the file password."},
        {"twelve chars", "twelve charz", "The passwords do not match."},
    };
    // The first pair matches but has 11 characters, so only the length can refuse it. The second
    // has 12 in each field and differs in the last letter, so it passes the length check and fails
    // the comparison.
    for (const auto& [first, again, message] : refusals) {
        screen->passwordField()->setText(QString::fromUtf8(first));
        screen->passwordAgainField()->setText(QString::fromUtf8(again));
        QTest::mouseClick(screen->exportButton(), Qt::LeftButton);
        settleUntil([&] { return !shownMessage().isEmpty(); });
        EXPECT_EQ(shownMessage(), QString::fromUtf8(message));
        EXPECT_EQ(window->findChild<QDialog*>(QStringLiteral("exportConfirmDialog")), nullptr);
        // Moves the test clock on so the message can expire. The next turn waits for any message
        // and would otherwise stop at the old one.
        clock.advance(std::chrono::seconds(10));
        processEvents();
    }
    EXPECT_TRUE(asked.empty());

    // CSV leaves the keys out even when they were ticked, and counts them as not logins.
    choose(screen, "exportFormatJson");
    screen->includeKeysBox()->click();
    EXPECT_TRUE(screen->options().includeKeys);
    // With the keys ticked, all three items are planned: two logins and the SSH key.
    EXPECT_TRUE(screen->summary()->text().startsWith(QStringLiteral("3 items will be exported")));
    choose(screen, "exportFormatCsv");
    EXPECT_FALSE(screen->includeKeysBox()->isVisibleTo(screen));
    // The tick set under JSON is not carried into the options for CSV, where its box is hidden and
    // the user could not see it.
    EXPECT_FALSE(screen->options().includeKeys);
    EXPECT_TRUE(screen->summary()->text().contains(
        QStringLiteral("1 left out: 1 not logins (csv holds logins only; use json).")));
    EXPECT_TRUE(child<QLabel>(screen, "exportCsvNote")->isVisibleTo(screen));

    // No vault ticked: nothing to export and no way to start.
    child<QCheckBox>(screen, qPrintable(QStringLiteral("exportVault_") + *state->keyringData->personalVaultId))
        ->click();
    // The personal vault was the only one ticked, so one click empties the set.
    EXPECT_TRUE(screen->vaultIds().empty());
    EXPECT_FALSE(screen->exportButton()->isEnabled());
    EXPECT_TRUE(screen->summary()->text().startsWith(QStringLiteral("0 items will be exported")));
}

TEST_F(ExportScreenTest, AWrongLocalPasswordStartsNothing) {
    openVault();
    ExportScreen* screen = openFromVaultMenu();
    // CSV needs no file password, so the flow reaches the confirmation with nothing filled in.
    choose(screen, "exportFormatCsv");
    const QString path = files.filePath(QStringLiteral("logins.csv"));
    nextPath = path;
    QTest::mouseClick(screen->exportButton(), Qt::LeftButton);
    press(shownDialog("exportConfirmDialog"), "confirmButton");
    giveLocalPassword(QStringLiteral("999999"));
    ASSERT_TRUE(settleUntil([&] { return !shownMessage().isEmpty(); }));
    // A refused password leaves no authorisation time and no run in the shared state. The location
    // had already been chosen by then, so the missing file shows that choosing it creates nothing.
    EXPECT_FALSE(state->part<ExportState>().authorisedAt.has_value());
    EXPECT_FALSE(state->part<ExportState>().run);
    EXPECT_EQ(window->findChild<QDialog*>(QStringLiteral("exportProgressDialog")), nullptr);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(screen->busy());

    // Cancelling the save dialog ends before the password is asked for.
    nextPath.reset();
    QTest::mouseClick(screen->exportButton(), Qt::LeftButton);
    press(shownDialog("exportConfirmDialog"), "confirmButton");
    // The first attempt asked for a location once, so a second request means the cancelled answer
    // has been given.
    settleUntil([&] { return asked.size() == 2; });
    // There is no event to wait for when nothing should happen. Ten turns of 50 ms move the clock
    // half a second and give a prompt the chance to appear.
    for (int turn = 0; turn < 10; ++turn) {
        clock.advance(std::chrono::milliseconds(50));
        processEvents();
    }
    // This lookup finds hidden dialogs too, so it also requires the prompt of the first attempt to
    // be gone.
    EXPECT_EQ(window->findChild<QDialog*>(QStringLiteral("localPasswordDialog")), nullptr);
}

TEST_F(ExportScreenTest, EncryptedBackupImportsFromTheSettingsCard) {
    openVault();
    state->setNavIndex(3);
    // Looked up once; the wait below then watches this same pointer. A null card keeps the
    // condition false, so it ends as a failed assertion and not a crash.
    auto* card = root->findChild<ExportSettingsCard*>(QStringLiteral("exportSettingsCard"));
    ASSERT_TRUE(settleUntil([&] { return card && card->isVisible(); }));
    card->row()->activate();
    ASSERT_TRUE(settleUntil([&] { return page() != nullptr; }));
    ExportScreen* screen = page();

    // A plain export is refused without asking for a password.
    VaultItem item;
    item.type = VaultItemType::login;
    item.name = QStringLiteral("Restored login");
    item.username = QStringLiteral("ada");
    item.password = SecretText(std::string_view("restored-pw-1"));
    // The same text is used twice, first as it is and later sealed, so encryption is what
    // separates the refused file from the accepted one.
    const std::string plain =
        jsonHead(clock.now()) + jsonEntry(jsonItem(item, QStringLiteral("Personal")), true) + jsonClosing();
    const auto write = [&](const QString& name, const std::string& text) {
        QFile out(files.filePath(name));
        out.open(QIODevice::WriteOnly);
        out.write(text.data(), static_cast<qint64>(text.size()));
        // The path is copied out before the QFile is destroyed, and its destructor closes the
        // file, so the content is written by the time the import opens it.
        return out.fileName();
    };
    nextPath = write(QStringLiteral("plain.json"), plain);
    // From here on nextPath names a file to open, as importing uses the same chooser as saving.
    screen->importRow()->activate();
    ASSERT_TRUE(settleUntil([&] { return !shownMessage().isEmpty(); }));
    EXPECT_EQ(shownMessage(), QStringLiteral("That is not an encrypted Zelvon export."));
    // The refusal message is already up at this point, so a file password dialog would be there if
    // the flow had asked for one.
    EXPECT_EQ(window->findChild<QDialog*>(QStringLiteral("exportFilePasswordDialog")), nullptr);
    EXPECT_EQ(asked.back().filterLabel, QStringLiteral("Zelvon export"));
    EXPECT_EQ(asked.back().confirmLabel, QStringLiteral("Import"));
    clock.advance(std::chrono::seconds(10));
    processEvents();

    // Bytes that are not UTF-8 are not read at all.
    nextPath = write(QStringLiteral("latin1.json"), std::string("{\"format\":\"caf\xe9\"}"));
    // The byte E9 starts a three-byte sequence in UTF-8, but a quotation mark follows it, so the
    // text cannot be decoded.
    screen->importRow()->activate();
    ASSERT_TRUE(settleUntil([&] { return shownMessage() == QLatin1String("That file could not be read."); }));
    EXPECT_EQ(window->findChild<QDialog*>(QStringLiteral("exportFilePasswordDialog")), nullptr);
    clock.advance(std::chrono::seconds(10));
    processEvents();

    nextPath = write(QStringLiteral("backup.json"), sealExport(plain, QStringLiteral("backup password 1")));
    screen->importRow()->activate();
    QDialog* asking = shownDialog("exportFilePasswordDialog");
    ASSERT_NE(asking, nullptr);
    // Has to be the password the file was sealed with a few lines above, or it would not open.
    asking->findChild<QLineEdit*>(QStringLiteral("exportFilePasswordField"))
        ->setText(QStringLiteral("backup password 1"));
    press(asking, "openButton");
    ASSERT_TRUE(settleUntil([&] { return shownMessage().startsWith(QStringLiteral("Imported")); }));
    EXPECT_EQ(shownMessage(), QStringLiteral("Imported 1 item into your personal vault."));
    bool found = false;
    // The vault already holds the three items from openVault, so the restored one is searched for
    // by name and not by position.
    for (const VaultItem& saved : state->items)
        found = found || saved.name == QLatin1String("Restored login");
    EXPECT_TRUE(found);
}

} // namespace
} // namespace zelvon::test
