// The import page driven as a user drives it, from the vault screen's menu of the program's root view on the demo
// server: choosing a source and a file, the password of a protected export, the preview's choices, the run with
// its progress and stop, the summary, and the remark about an import that did not finish.
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QToolButton>

#include "core/app_state/item_queries.h"
#include "features/import/import_preview.h"
#include "features/import/import_screen.h"
#include "features/import/import_steps.h"
#include "features/vault/vault_screen.h"
#include "features/vault/vault_test_support.h"
#include "support/accessibility_tree.h"
#include "widgets/page_parts.h"
#include "widgets/transfer_files.h"

namespace zelvon::test {
namespace {

// Without a plural of its own a word gets an "s"; with one, that form is used as given, as "items
// were" shows. Zero takes the plural.
TEST(ImportTextsTest, CountsAndTimeLeft) {
    const std::tuple<long long, const char*, const char*, const char*> counted[] = {
        {1, "item", nullptr, "1 item"},
        {2, "item", nullptr, "2 items"},
        {0, "duplicate", nullptr, "0 duplicates"},
        {1, "item was", "items were", "1 item was"},
        {3, "item was", "items were", "3 items were"},
    };
    for (const auto& [count, word, plural, text] : counted)
        EXPECT_EQ(transferPlural(count, word, plural), QString::fromUtf8(text));

    // Every item counts 800 ms, rounded to the second; from a minute on the minutes are rounded up.
    const std::pair<int, const char*> left[] = {
        {300, "about 4 min"},       {76, "about 2 min"},       {75, "about 1 min"},
        {74, "less than a minute"}, {0, "less than a minute"},
    };
    for (const auto& [remaining, text] : left)
        EXPECT_EQ(importTimeLeft(remaining), QString::fromUtf8(text)) << remaining;
}

// Of 5 items 2 were added and 1 failed, which leaves 5 - 2 - 1 = 2 that were not reached. The test
// then changes the status alone, to show that the line about them depends on it and not just on
// the numbers.
TEST(ImportTextsTest, ResultLinesLeaveOutNotReachedOnlyWhenDone) {
    ImportOutcome outcome;
    outcome.total = 5;
    outcome.added = 2;
    outcome.failures = {{QStringLiteral("Row 3"), QStringLiteral("The server refused it.")}};
    ImportPlan plan;
    plan.skippedCards = 1;
    plan.folders = 2;
    outcome.status = ImportRunStatus::cancelled;
    // The failed row has no line of its own in this list, and the folder line gives no number
    // although the plan counts 2.
    EXPECT_EQ(importResultLines(outcome, &plan),
              QStringList({QStringLiteral("2 items added."),
                           QStringLiteral("2 items were not imported yet. Import the same file again with \"Skip\" for "
                                          "duplicates to add them."),
                           QStringLiteral("1 card or identity not imported (the option was off)."),
                           QStringLiteral("Folders are kept in each item's \"Folder\" field.")}));
    // The counts still leave 2 items over, but a finished run has no rest to import again, so the
    // advice to repeat it has to go.
    outcome.status = ImportRunStatus::done;
    EXPECT_FALSE(
        importResultLines(outcome, &plan).join(QLatin1Char('\n')).contains(QStringLiteral("not imported yet")));
    // What the reader left out of the file is not forgotten at the end.
    plan.readerLeftOut = 1;
    // This line comes after all the others, which is why the last entry is read instead of the
    // whole list being compared.
    EXPECT_EQ(importResultLines(outcome, &plan).back(),
              QStringLiteral("1 warning before the import named entries or values of the file that were not imported: "
                             "they are only in the export file."));
}

TEST(ImportTextsTest, GoodToKnowAndWarningsAreWordedForOneAndMany) {
    // One number goes into all three counters, so a single call yields all the lines in either
    // their singular or their plural form.
    const auto planWith = [](int n) {
        ImportPlan plan;
        plan.folders = n;
        plan.favorites = n;
        plan.keysKeptAsFields = n;
        return plan;
    };
    EXPECT_EQ(importGoodToKnow(planWith(1), std::nullopt),
              QStringList({QStringLiteral("Zelvon has no folders: the folder of 1 item is kept in a \"Folder\" field "
                                          "on the item."),
                           QStringLiteral("1 item was marked as favourites; Zelvon has no favourites, so that mark is "
                                          "not kept."),
                           QStringLiteral("1 authenticator key Zelvon cannot use directly is kept in a secret "
                                          "\"Authenticator key\" field.")}));
    // A notice is placed before the lines made from the plan. In the folder line just the item
    // count changes: "the folder of 2 items is kept" keeps its singular verb.
    EXPECT_EQ(
        importGoodToKnow(planWith(2), QStringLiteral("A notice.")),
        QStringList({QStringLiteral("A notice."),
                     QStringLiteral("Zelvon has no folders: the folder of 2 items is kept in a \"Folder\" field "
                                    "on the item."),
                     QStringLiteral("2 items were marked as favourites; Zelvon has no favourites, so that mark is "
                                    "not kept."),
                     QStringLiteral("2 authenticator keys Zelvon cannot use directly are kept in a secret "
                                    "\"Authenticator key\" field.")}));
}

// Both tests of the plain import and of duplicates build on these two rows: Bank has a strong
// password and Forum a weak one. Sites and user name match the logins that the duplicates test
// saves beforehand.
const char* const kImportCsv = "name,url,username,password,note\n"
                               "Bank,https://bank.example,ada,Zq8#mR2!vL9$wX4^,\n"
                               "Forum,https://forum.example,ada,password,\n";

// A test calls openVault first, then opens the page from the vault's menu and feeds it a file with
// pick, which answers the file dialog through nextPath. From the preview, runImport goes on to the
// summary. The page is looked up again on each use, because it is gone once it is closed.
class ImportScreenTest : public VaultViewTest {
protected:
    QTemporaryDir files;
    // Every request for a file is kept here in order, so a test can check which file types and
    // labels the page asked for.
    std::vector<FileChoice> asked;
    // The answer to the next file dialog. Without a value the dialog counts as cancelled.
    std::optional<QString> nextPath;

    void SetUp() override {
        VaultViewTest::SetUp();
        // The replacement stays in force outside this object and captures it, so TearDown has to
        // take it back before the fixture is destroyed.
        setFileChooser([this](const FileChoice& choice) {
            asked.push_back(choice);
            return nextPath;
        });
    }
    void TearDown() override {
        setFileChooser({});
        VaultViewTest::TearDown();
    }

    // The file is closed when the function returns, so its bytes are written out before the caller
    // hands the path to the page.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = files.filePath(name);
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        return path;
    }

    void openVault() {
        bootRoot(QSize(1100, 800));
        enterDemo();
    }

    // Both lookups go by object name and give null when nothing is found. Tests use that to wait
    // until the page has been closed.
    VaultScreen* vault() { return root->findChild<VaultScreen*>(QStringLiteral("vaultScreen")); }
    ImportScreen* page() { return root->findChild<ImportScreen*>(QStringLiteral("importScreen")); }

    ImportScreen* openImportPage() {
        // A page still open would be found by the same name, and the test would go on with the old
        // one.
        EXPECT_EQ(page(), nullptr);
        child<QAction>(vault(), "importAction")->trigger();
        EXPECT_TRUE(settleUntil([&] { return page() && page()->isVisible(); }));
        return page();
    }

    // Picks the file through the page's button and waits for the step.
    void pick(const QString& path, const char* step = "preview") {
        // The path has to be in place before the click, since the replaced file dialog reads it
        // while the click is handled.
        nextPath = path;
        QTest::mouseClick(child<QPushButton>(page(), "chooseImportFileButton"), Qt::LeftButton);
        // For "source" the wanted step is on show before the click, so the wait can end early.
        // Callers that pass it therefore go on to wait for the dialog, message or error they
        // expect.
        EXPECT_TRUE(settleUntil([&] {
            return page()->shownStep() == QLatin1String(step) && !page()->controller().busy();
        })) << page()->shownStep().toStdString();
    }

    // The names are sorted, so comparisons do not depend on the order in which the items are held.
    QStringList vaultNames() {
        QStringList names;
        for (const VaultItem& item : state->items)
            names << item.name;
        names.sort();
        return names;
    }

    // Waits for a password dialog that is visible, because a closed one can linger until it is
    // deleted. Returns null if none turns up in time.
    ImportPasswordDialog* passwordDialog() {
        ImportPasswordDialog* shown = nullptr;
        settleUntil([&] {
            // Cleared at every try, so a dialog found in an earlier try is not returned after it
            // has gone.
            shown = nullptr;
            for (auto* found : window->findChildren<ImportPasswordDialog*>())
                if (found->isVisible())
                    shown = found;
            return shown != nullptr;
        });
        return shown;
    }

    void runImport() {
        QTest::mouseClick(page()->preview()->importButton(), Qt::LeftButton);
        // A failed ASSERT leaves this helper but not the test that called it, and it requires the
        // helper to return nothing.
        ASSERT_TRUE(settleUntil([&] { return page()->shownStep() == QLatin1String("summary"); }));
    }
};

TEST_F(ImportScreenTest, CsvFromTheVaultMenuEndsInTheVault) {
    openVault();
    ImportScreen* import = openImportPage();
    ASSERT_NE(import, nullptr);
    EXPECT_EQ(import->shownStep(), QStringLiteral("source"));
    // No import has been stopped in this vault yet, so the remark about one exists but is hidden.
    EXPECT_FALSE(child<QLabel>(import, "importInterrupted")->isVisibleTo(import));
    // Every control of each step has a name and reads by its role.
    {
        const AccessibleTreeFaults faults = accessibleTreeFaults(import);
        EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();
    }

    pick(writeFile(QStringLiteral("passwords.csv"), kImportCsv));
    // Detecting from the file offers every reader's types and plain text.
    ASSERT_EQ(asked.size(), 1u);
    // No source was picked, so the dialog carries the general label instead of the name of one
    // program.
    EXPECT_EQ(asked[0].filterLabel, QStringLiteral("Password export"));
    EXPECT_EQ(asked[0].confirmLabel, QStringLiteral("Choose"));
    EXPECT_TRUE(asked[0].extensions.contains(QStringLiteral("csv")));
    EXPECT_EQ(asked[0].extensions.back(), QStringLiteral("txt"));
    // removeDuplicates returns how many entries it took out, so 0 means that no type is offered
    // twice even though several readers contribute to the list.
    EXPECT_EQ(asked[0].extensions.removeDuplicates(), 0);

    ImportPreview* preview = import->preview();
    // Just the start is compared: the name of the reader that recognised the file is left open.
    EXPECT_TRUE(
        child<QLabel>(preview, "importFileLine")->text().startsWith(QStringLiteral("passwords.csv · read as ")));
    EXPECT_EQ(preview->pillTexts(), QStringList({QStringLiteral("2 × Login")}));
    EXPECT_TRUE(preview->warningTexts().contains(QStringLiteral("1 login has a weak password.")));
    EXPECT_EQ(preview->vaultBox()->currentText(), QStringLiteral("Personal"));
    EXPECT_EQ(preview->itemsModel()->rowCount(), 2);
    // This is the Forum row, the same login that the warning above counts as weak. The rows keep
    // the order of the file.
    EXPECT_EQ(preview->itemsModel()->index(1).data(ImportItemsModel::errorPillsRole).toStringList(),
              QStringList({QStringLiteral("Weak")}));
    // The second line of a row joins the user name and the host of the address, without its
    // scheme.
    EXPECT_EQ(preview->itemsModel()->index(0).data(ImportItemsModel::detailRole).toString(),
              QStringLiteral("ada · bank.example"));
    EXPECT_EQ(preview->importButton()->text(), QStringLiteral("Import 2 items"));
    EXPECT_TRUE(preview->leftOutLabel()->text().isEmpty());
    {
        const AccessibleTreeFaults faults = accessibleTreeFaults(import);
        EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();
    }

    runImport();
    ImportSummaryView* summary = import->summaryView();
    EXPECT_EQ(summary->title()->text(), QStringLiteral("Import finished"));
    EXPECT_EQ(summary->resultTexts(), QStringList({QStringLiteral("2 items added.")}));
    EXPECT_FALSE(summary->notSavedTitle()->isVisibleTo(summary));
    EXPECT_TRUE(summary->deleteReminder()->text().startsWith(
        QStringLiteral("Now delete the export file \"passwords.csv\" and empty your trash")));
    // The comparison is with the whole vault, so it also shows that nothing besides the two rows
    // was added.
    EXPECT_EQ(vaultNames(), QStringList({QStringLiteral("Bank"), QStringLiteral("Forum")}));

    QTest::mouseClick(summary->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return page() == nullptr; }));
    // The names are read from the list on the vault screen this time, to show that it has taken in
    // the new items and not just the state behind it.
    QStringList listed;
    for (int row = 0; row < vault()->model()->rowCount(); ++row)
        listed << vault()->model()->index(row).data().toString();
    EXPECT_TRUE(listed.contains(QStringLiteral("Bank")) && listed.contains(QStringLiteral("Forum")))
        << listed.join(QLatin1Char(',')).toStdString();
}

TEST_F(ImportScreenTest, DuplicatesFollowTheChosenMode) {
    openVault();
    saveNew(VaultItemType::login, QStringLiteral("Bank"), QStringLiteral("ada"), QStringLiteral("old-password-1"),
            QStringLiteral("https://bank.example"));
    saveNew(VaultItemType::login, QStringLiteral("Forum"), QStringLiteral("ada"), QStringLiteral("old-password-2"),
            QStringLiteral("https://www.forum.example"));
    openImportPage();
    pick(writeFile(QStringLiteral("again.csv"), kImportCsv));
    ImportPreview* preview = page()->preview();

    // Skip: every planned login is already there.
    EXPECT_EQ(preview->importButton()->text(), QStringLiteral("Import 0 items"));
    // 2 planned logins less 2 duplicates leave 0, and with nothing to import the button is
    // disabled.
    EXPECT_FALSE(preview->importButton()->isEnabled());
    EXPECT_EQ(preview->leftOutLabel()->text(), QStringLiteral("2 duplicates skipped"));
    EXPECT_TRUE(preview->warningTexts().contains(QStringLiteral("2 logins are already in this vault (same site and "
                                                                "username).")));
    // The index is kept and read again after the mode has changed, which relies on the first row
    // staying where it is.
    const QModelIndex first = preview->itemsModel()->index(0);
    EXPECT_EQ(first.data(ImportItemsModel::pillsRole).toStringList(),
              QStringList({QStringLiteral("Already there: skipped")}));
    EXPECT_TRUE(first.data(ImportItemsModel::dimmedRole).toBool());

    QTest::mouseClick(child<QPushButton>(preview, "duplicates_Update"), Qt::LeftButton);
    // The preview follows the new mode after the click and not necessarily within it, so the test
    // waits for the button's text before it reads the other parts.
    ASSERT_TRUE(settleUntil([&] { return preview->importButton()->text() == QLatin1String("Import 2 items"); }));
    EXPECT_TRUE(preview->importButton()->isEnabled());
    EXPECT_TRUE(preview->leftOutLabel()->text().isEmpty());
    EXPECT_EQ(first.data(ImportItemsModel::pillsRole).toStringList(), QStringList({QStringLiteral("Will update")}));
    EXPECT_FALSE(first.data(ImportItemsModel::dimmedRole).toBool());
    EXPECT_EQ(child<QLabel>(preview, "importDuplicateMeaning")->text(),
              QStringLiteral("The one you have is replaced with what is in the file (its password, notes and fields). "
                             "Opening it to re-encrypt is logged like any edit."));

    runImport();
    EXPECT_EQ(page()->summaryView()->resultTexts(), QStringList({QStringLiteral("2 existing logins updated.")}));
    // Still two names: the file's entries went into the existing logins and did not become second
    // copies beside them.
    EXPECT_EQ(vaultNames(), QStringList({QStringLiteral("Bank"), QStringLiteral("Forum")}));
}

TEST_F(ImportScreenTest, StoppingMidwayKeepsWhatWasSavedAndRemembersTheRest) {
    openVault();
    openImportPage();
    // Six rows, each with its own site and password, so none is a duplicate or reused and all six
    // are planned.
    QByteArray csv = "name,url,username,password,note\n";
    for (int i = 1; i <= 6; ++i)
        csv += "Site " + QByteArray::number(i) + ",https://site" + QByteArray::number(i) + ".example,ada,pw-" +
               QByteArray::number(i) + "-Zq8#mR2!vL9,\n";
    pick(writeFile(QStringLiteral("six.csv"), csv));
    // The button is pressed directly because runImport would wait for the summary, and by then
    // there would be nothing left to stop.
    QTest::mouseClick(page()->preview()->importButton(), Qt::LeftButton);
    processEvents();
    ASSERT_EQ(page()->shownStep(), QStringLiteral("running"));
    ImportProgressView* progress = page()->progressView();
    // The number in the middle is left open, as it depends on how far the run has come by now.
    EXPECT_TRUE(progress->title()->text().startsWith(QStringLiteral("Importing… ")));
    EXPECT_TRUE(progress->title()->text().endsWith(QStringLiteral(" of 6")));
    EXPECT_FALSE(page()->backButton()->isVisibleTo(page()));

    // Back while it runs leaves the page where it is.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // The key goes straight to the page, whichever widget has the focus, and is handled before the
    // call returns. That is why the message can be checked at once and the event can live on the
    // stack.
    QApplication::sendEvent(page(), &escape);
    EXPECT_EQ(shownMessage(), QStringLiteral("Stop the import first."));
    ASSERT_NE(page(), nullptr);

    QTest::mouseClick(progress->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return page()->shownStep() == QLatin1String("summary"); }));
    // A copy is taken because the controller belongs to the page, which is closed before the last
    // check needs these numbers.
    const ImportOutcome outcome = *page()->controller().outcome();
    EXPECT_EQ(page()->summaryView()->title()->text(), QStringLiteral("Import stopped"));
    // If all six had been imported before the stop took effect, the checks on the remainder would
    // have no meaning, so the test ends here in that case.
    ASSERT_GT(outcome.notReached(), 0);
    EXPECT_TRUE(
        page()->summaryView()->resultTexts().join(QLatin1Char('\n')).contains(QStringLiteral("not imported yet")));
    // The vault was empty at the start, so its size is exactly the number of items the stopped run
    // added.
    EXPECT_EQ(static_cast<int>(state->items.size()), outcome.added);

    QTest::mouseClick(page()->summaryView()->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return page() == nullptr; }));
    openImportPage();
    QLabel* remark = child<QLabel>(page(), "importInterrupted");
    EXPECT_TRUE(remark->isVisibleTo(page()));
    // The count comes from the outcome because it can differ from run to run: with 2 added, the
    // text reads "after 2 of 6 items".
    EXPECT_EQ(remark->text(), QStringLiteral("Your last import stopped after ") + QString::number(outcome.added) +
                                  QStringLiteral(" of 6 items. Those are in your vault. Import the same file again "
                                                 "with \"Skip duplicates\" to add the rest."));
}

TEST_F(ImportScreenTest, AProtectedFileAsksForItsPassword) {
    openVault();
    openImportPage();
    // The directory is a string literal given at build time, which is joined to the rest of the
    // path by the compiler.
    const QString path = QStringLiteral(ZELVON_TEST_DATA_DIR "/importers/bitwarden/pbkdf2.json");

    // Cancel leaves the source step without an error and without the file.
    pick(path, "source");
    // While the dialog is open the page behind it stays on the source step, so pick cannot tell
    // that it has appeared.
    ImportPasswordDialog* asking = passwordDialog();
    ASSERT_NE(asking, nullptr);
    EXPECT_FALSE(asking->errorLabel()->isVisibleTo(asking));
    QTest::mouseClick(asking->openButton(), Qt::LeftButton);
    processEvents();
    EXPECT_TRUE(asking->isVisible()) << "an empty field submits nothing";
    QTest::mouseClick(asking->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return !page()->passwordDialogOpen(); }));
    // The controller lets go of the file on cancel, and it counts that as a choice of the user and
    // not as an error.
    EXPECT_FALSE(page()->controller().input().has_value());
    EXPECT_FALSE(page()->controller().error().has_value());
    EXPECT_EQ(page()->shownStep(), QStringLiteral("source"));

    // A wrong password asks again and says so; the right one opens the preview.
    pick(path, "source");
    asking = passwordDialog();
    ASSERT_NE(asking, nullptr);
    asking->field()->setText(QStringLiteral("not the password"));
    // A wrong password closes this dialog and opens a new one instead of reusing it. The guarded
    // pointer shows when the first is deleted, so the wait below cannot mistake it for the second.
    QPointer<ImportPasswordDialog> first = asking;
    QTest::mouseClick(asking->openButton(), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] {
        ImportPasswordDialog* again = passwordDialog();
        return !first && again && again->errorLabel()->isVisibleTo(again);
    }));
    // Fetched again because the earlier pointer leads to the deleted dialog.
    asking = passwordDialog();
    EXPECT_EQ(asking->errorLabel()->text(), QStringLiteral("That password does not open the file."));
    asking->field()->setText(QStringLiteral("correct horse battery staple"));
    // The Return key submits the field as the button does, so both ways are covered between the
    // two attempts.
    QTest::keyClick(asking->field(), Qt::Key_Return);
    ASSERT_TRUE(settleUntil([&] { return page()->shownStep() == QLatin1String("preview"); }));
    // The number of entries in the sample file is not pinned down; that at least one is listed
    // shows that it was opened.
    EXPECT_GT(page()->preview()->itemsModel()->rowCount(), 0);
}

TEST_F(ImportScreenTest, PickingNarrowsToTheSourceAndRefusesWhatCannotBeRead) {
    openVault();
    openImportPage();
    // The source is found by its label, and its id then gives the object name of its radio button.
    // If no source has that label, an empty one comes back and the check of the id below stops the
    // test.
    const ImportSource bitwarden = [] {
        for (const ImportSource& source : ImporterRegistry::instance().sources())
            if (source.label == QLatin1String("Bitwarden"))
                return source;
        return ImportSource{};
    }();
    ASSERT_FALSE(bitwarden.id.isEmpty());
    auto* row = child<QRadioButton>(page(), qPrintable(QStringLiteral("importSource_") + bitwarden.id));
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return row->isChecked(); }));
    ASSERT_TRUE(page()->controller().source().has_value());

    // Cancelling the dialog changes nothing.
    nextPath.reset();
    QTest::mouseClick(child<QPushButton>(page(), "chooseImportFileButton"), Qt::LeftButton);
    // The result of this wait is not looked at, since the check of the size right after it fails
    // if the dialog was not requested.
    settleUntil([&] { return asked.size() == 1; });
    ASSERT_EQ(asked.size(), 1u);
    // With a source picked, the dialog offers that program's name and file types alone, unlike the
    // general list when the source is detected.
    EXPECT_EQ(asked[0].filterLabel, QStringLiteral("Bitwarden"));
    EXPECT_EQ(asked[0].extensions, bitwarden.extensions());
    EXPECT_EQ(page()->shownStep(), QStringLiteral("source"));
    EXPECT_TRUE(shownMessage().isEmpty());

    // A file over 100 MiB is refused before it is read (the file is sparse: nothing is written).
    const QString big = files.filePath(QStringLiteral("huge.csv"));
    {
        // The inner block closes the file before the page opens it. One byte above the limit is
        // the smallest size that must be refused.
        QFile out(big);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_TRUE(out.resize(kImportMaxFileBytes + 1));
    }
    pick(big, "source");
    // The refusal comes as a message and leaves the step unchanged, so the message is the sign to
    // wait for.
    ASSERT_TRUE(settleUntil([&] { return !shownMessage().isEmpty(); }));
    EXPECT_EQ(shownMessage(), QStringLiteral("That file is too large to be a password export."));
    EXPECT_FALSE(page()->controller().input().has_value());

    // A file the importer cannot read shows the controller's error in the step.
    pick(writeFile(QStringLiteral("notes.txt"), "just some words\n"), "source");
    ASSERT_TRUE(settleUntil([&] { return child<QLabel>(page(), "importError")->isVisibleTo(page()); }));
    // The label is compared with the controller's own error, so the test holds whatever the
    // wording is.
    EXPECT_EQ(child<QLabel>(page(), "importError")->text(), *page()->controller().error());
}

// The reader's answer given by the test, whatever the file holds.
QCoro::Task<ImportParseResult> importTestParsed(ImportParseResult result) {
    // The result is taken by value, so the coroutine owns it and does not depend on the caller's
    // copy living on.
    co_return result;
}

TEST_F(ImportScreenTest, PreviewFoldsLongWarningsAndOffersCards) {
    openVault();
    // One login and one card are enough to show both sides of the option: the login is planned
    // from the start, the card when the box is ticked.
    ImportParseResult parsed;
    parsed.sourceName = QStringLiteral("Test reader");
    ImportRecord login(ImportKind::login, QStringLiteral("Row 1"));
    login.title = QStringLiteral("Bank");
    login.username = QStringLiteral("ada");
    login.password = QStringLiteral("Zq8#mR2!vL9$wX4^");
    login.urls = {QStringLiteral("https://bank.example")};
    ImportRecord card(ImportKind::card, QStringLiteral("Row 2"));
    card.title = QStringLiteral("Visa");
    card.fields = {ImportField{QStringLiteral("Number"), QStringLiteral("4111111111111111"), true}};
    parsed.records = {login, card};

    // Six lines fit; a seventh folds the list behind a button.
    for (const int count : {6, 7}) {
        SCOPED_TRACE(count);
        // The same result serves both rounds, so the warnings of the first have to go before the
        // second adds its own.
        parsed.warnings.clear();
        for (int i = 1; i <= count; ++i)
            parsed.warnings.append(ImportWarning{ImportWarningKind::skipped, QStringLiteral("Left out."),
                                                 QStringLiteral("Row ") + QString::number(10 + i)});
        ImportControllerOptions options;
        // The lambda holds its own copy of the result and ignores what it is given. The rows of
        // the file picked below therefore have no influence; the file is needed to get through the
        // dialog.
        options.parse = [parsed](ImporterPtr, Bytes, QString, std::optional<QString>) {
            return importTestParsed(parsed);
        };
        // The page is built here and not through the menu, because these options have to be passed
        // when it is made. It is found by the same object name, so pick works on it as well.
        auto* import = new ImportScreen(*state, vault(), options);
        vault()->pushPage(import);
        pick(writeFile(QStringLiteral("export.csv"), kImportCsv));
        ImportPreview* preview = import->preview();
        // Six lines show in both rounds: with 6 warnings that is all of them, with 7 the last one
        // is held back until the button is pressed.
        EXPECT_EQ(preview->warningTexts().size(), 6);
        EXPECT_EQ(preview->warningTexts().front(), QStringLiteral("Row 11: Left out."));
        QPushButton* toggle = preview->warningsToggle();
        EXPECT_EQ(toggle->isVisibleTo(preview), count > 6);
        if (count > 6) {
            // The button gives the total of 7, not the one warning that is hidden.
            EXPECT_EQ(toggle->text(), QStringLiteral("Show all 7 warnings"));
            QTest::mouseClick(toggle, Qt::LeftButton);
            EXPECT_EQ(preview->warningTexts().size(), 7);
            EXPECT_EQ(toggle->text(), QStringLiteral("Show fewer"));
        }

        // The card stays out until the option is ticked; then it comes along as a note.
        QCheckBox* cards = preview->cardsBox();
        ASSERT_TRUE(cards->isVisibleTo(preview));
        EXPECT_FALSE(cards->isChecked());
        EXPECT_EQ(preview->pillTexts(), QStringList({QStringLiteral("1 × Login")}));
        cards->click();
        // Ticking the box makes the plan anew, so the test waits for the second row before it
        // reads the pills and the button.
        ASSERT_TRUE(settleUntil([&] { return preview->itemsModel()->rowCount() == 2; }));
        EXPECT_EQ(preview->pillTexts(), QStringList({QStringLiteral("1 × Login"), QStringLiteral("1 × Secure note")}));
        EXPECT_EQ(preview->importButton()->text(), QStringLiteral("Import 2 items"));
        // The page of this round has to be gone before the next one is pushed, or the lookup by
        // name could return the old one.
        vault()->popPage(import);
        ASSERT_TRUE(settleUntil([&] { return page() == nullptr; }));
    }
}

// A summary says nothing was dropped only when nothing was: a file with entries left out keeps its export file
// until what they hold is copied over.
TEST_F(ImportScreenTest, TheSummaryOfAFileWithEntriesLeftOutSaysSo) {
    openVault();
    ImportParseResult parsed;
    parsed.sourceName = QStringLiteral("Test reader");
    ImportRecord login(ImportKind::login, QStringLiteral("Row 2"));
    login.title = QStringLiteral("Bank");
    login.username = QStringLiteral("ada");
    login.password = QStringLiteral("Zq8#mR2!vL9$wX4^");
    parsed.records = {login};
    // One warning of each kind. The skipped row and the column that was not imported count as left
    // out, while the note about a joined row does not, so the summary has to speak of 2 warnings
    // and not 3.
    parsed.warnings = {{ImportWarningKind::skipped, QStringLiteral("Left out."), QStringLiteral("Row 3")},
                       {ImportWarningKind::note, QStringLiteral("Joined back."), QStringLiteral("Row 2")},
                       {ImportWarningKind::notImported, QStringLiteral("A column left out."), QString()}};
    ImportControllerOptions options;
    options.parse = [parsed](ImporterPtr, Bytes, QString, std::optional<QString>) { return importTestParsed(parsed); };
    auto* import = new ImportScreen(*state, vault(), options);
    vault()->pushPage(import);
    pick(writeFile(QStringLiteral("export.csv"), kImportCsv));
    runImport();
    ImportSummaryView* summary = import->summaryView();
    EXPECT_EQ(summary->resultTexts(),
              QStringList({QStringLiteral("1 item added."),
                           QStringLiteral("2 warnings before the import named entries or values of the file that were "
                                          "not imported: they are only in the export file.")}));
    // The reminder starts with a condition here, where a complete import says to delete the file
    // now: until the missing parts are copied, the export is the one place that holds them.
    EXPECT_TRUE(summary->deleteReminder()->text().startsWith(
        QStringLiteral("Once you have copied over what was not imported, delete the export file \"export.csv\"")));
}

} // namespace
} // namespace zelvon::test
