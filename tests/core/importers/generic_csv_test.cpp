/*
 * Tests the reading of plain CSV files in layers: parseCsv splits text into rows, loginsFromCsv
 * turns rows into vault items, and GenericCsvImporter offers the same kind of reading to the
 * import, with scores, located records and warnings. The generic reader is the fallback, so its
 * scores are low and a reader that knows the format comes before it. Much of the checking is of
 * exact sentences, since a refused file must tell the user what to add. Two tests build large
 * inputs in memory to reach the limits on rows, cells and memory.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "core/importers/csv.h"
#include "core/importers/generic_csv.h"
#include "core/importers/importer_registry.h"
#include "core/importers/vault_csv_logins.h"
#include "fixture_files.h"
#include "import_test_util.h"

using namespace zelvon;
using test::fixtureInput;
using test::formatErrorOf;
using test::inputOf;

namespace {

// Has to stand before the two sentences that append it: constants of one source file are
// initialised from top to bottom, and one placed later would be read before it is constructed.
const QString kGenericNamesUnderstood =
    QStringLiteral("the names understood are name, url, username, password, notes and totp, and also title, website, "
                   "login, email, comments and a few others");
// Expected when the first row can pass for column names but none of them means a password, as in
// "site,secret".
const QString kGenericNoPasswordColumn =
    QStringLiteral("That file has no column named \"password\". If its first row names the columns, name the one that "
                   "holds the passwords \"password\"; if it has no such row, add one, such as url,username,password. "
                   "Then import the file again (") +
    kGenericNamesUnderstood + QStringLiteral(").");
const QString kGenericNoHeader =
    QStringLiteral("The first row of that file holds values, not the names of its columns. Add a first row that "
                   "names them, such as url,username,password, and import the file again (") +
    kGenericNamesUnderstood + QStringLiteral(").");

// loginsFromCsv reports failure with its own exception type, so formatErrorOf, used for the
// importer, is not used here. Any other exception passes through and fails the test, while a call
// that succeeds gives a marker that matches no expected sentence.
QString loginsErrorOf(const char* text) {
    try {
        loginsFromCsv(QString::fromUtf8(text));
    } catch (const CsvLoginsError& e) {
        return e.message();
    }
    return QStringLiteral("(no failure)");
}

} // namespace

TEST(VaultCsvLogins, SplitsRowsItsOwnWay) {
    // One text with many edges: the byte order mark is dropped, a doubled quote becomes one, and
    // the empty line between "\r\n" and "\n" gives no row. A line with a lone comma does give one,
    // of two empty cells, and the last row counts although no line end follows it.
    const QList<QStringList> rows = parseCsv(u"\uFEFFa,\"b\"\"c\",d\r\n\ne\rf,\"x\ry\"\n,\n\"q\"");
    const QList<QStringList> expected = {
        {QStringLiteral("a"), QStringLiteral("b\"c"), QStringLiteral("d")},
        {QStringLiteral("ef"), QStringLiteral("x\ry")}, // a lone CR outside quotes is dropped, inside kept
        {QString(), QString()},
        {QStringLiteral("q")},
    };
    EXPECT_EQ(rows, expected);
    // Empty text means no rows at all, not one row with an empty cell.
    EXPECT_TRUE(parseCsv(u"").isEmpty());
}

TEST(VaultCsvLogins, ReadsLogins) {
    // Five data rows give four items, because the row of bare commas is passed over. From there on
    // an item's index is one behind its data row: items[1] comes from the third. The last row
    // shows that a password alone is enough for a login.
    const std::vector<VaultItem> items = loginsFromCsv(u"Title,Web Site,Login,Password,Comments\n"
                                                       u"Mail,https://mail.example/inbox,alice, secret ,first\n"
                                                       u",,,,\n"
                                                       u",https://Forum.Example/x,bob,pw,\n"
                                                       u",example.org,carol,pw,\n"
                                                       u",,,pw,\n");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].name, QStringLiteral("Mail"));
    EXPECT_EQ(items[0].url, QStringLiteral("https://mail.example/inbox"));
    // Blanks around the password are trimmed here, while the Enpass reader keeps them.
    EXPECT_EQ(items[0].password, QStringLiteral("secret"));
    EXPECT_EQ(items[0].notes, QStringLiteral("first"));
    EXPECT_EQ(items[0].type, VaultItemType::login);
    // The password is already in the item, so its secrets count as loaded, but no id has been
    // given to it at this stage.
    EXPECT_TRUE(items[0].secretsLoaded);
    EXPECT_TRUE(items[0].id.isEmpty());
    // Without a title the name falls back step by step: the host in lower case, so "Forum.Example"
    // becomes "forum.example", then the user name, then a fixed label.
    EXPECT_EQ(items[1].name, QStringLiteral("forum.example")); // the host of the address
    EXPECT_EQ(items[2].name, QStringLiteral("carol"));         // no scheme, no host: the user name
    EXPECT_EQ(items[3].name, QStringLiteral("Imported login"));
}

TEST(VaultCsvLogins, Refusals) {
    EXPECT_EQ(loginsErrorOf("name,password\n"), QStringLiteral("That file has no rows to import."));
    // "pass" is not among the names taken for a password column, so this is refused by its header
    // before its row matters.
    EXPECT_EQ(loginsErrorOf("name,web_site,pass\na,b,c\n"), kGenericNoPasswordColumn);
    // The header is complete and there is a row, but a name alone does not make a login, so
    // nothing is left to import.
    EXPECT_EQ(loginsErrorOf("name,password,username\nonly a name,,\n"),
              QStringLiteral("No logins were found in that file."));
    // Lone CRs do not end rows: the header and the data run together into one row.
    EXPECT_EQ(loginsErrorOf("name,password\rsite,pw\r"), QStringLiteral("That file has no rows to import."));
}

// The logins reader reads through the capped CSV table: a file past its row or cell limit is refused with the
// table's sentence as soon as the limit is passed, not read whole.
TEST(VaultCsvLogins, PastTheTableLimitsTheFileIsRefusedWithItsSentence) {
    // Rows with neither a password nor a user name, which are read and passed over: cheap to read.
    const auto rowsOf = [](qsizetype rows) {
        std::string text = "name,password\n";
        // Each row "a,\n" takes three bytes, so the whole text fits without growing step by step.
        text.reserve(text.size() + static_cast<std::size_t>(rows) * 3);
        for (qsizetype i = 0; i < rows; ++i)
            text += "a,\n";
        return text;
    };
    // A header and as many rows as the table holds are read; one row more is refused.
    EXPECT_EQ(formatErrorOf([&] { GenericCsvImporter().parse(inputOf(rowsOf(kMaxCsvRows - 1)), {}); }),
              QStringLiteral("No logins were found in that file."));
    // The header counts towards the limit. rowsOf(kMaxCsvRows - 1) makes exactly kMaxCsvRows rows,
    // and its "no logins" sentence shows that reading reached the end; this call makes one row
    // more and gets the other sentence.
    EXPECT_EQ(formatErrorOf([&] { GenericCsvImporter().parse(inputOf(rowsOf(kMaxCsvRows)), {}); }),
              QStringLiteral("That file has too many rows."));
    // A row of kMaxCsvCells commas has kMaxCsvCells + 1 cells, so this one row is past the cell
    // limit by itself. With just two rows in the file, the row limit cannot be what refuses it.
    const std::string separators = "name,password\n" + std::string(static_cast<std::size_t>(kMaxCsvCells), ',');
    EXPECT_EQ(formatErrorOf([&] { GenericCsvImporter().parse(inputOf(separators), {}); }),
              QStringLiteral("That file has too many cells."));
}

// A 49 MB file of twelve million rows once took 2.7 GB to be read in full; now reading stops at the limit, and
// the peak of the process grows by little more than the file's decoded text.
TEST(VaultCsvLogins, AFileFarPastTheLimitIsRefusedWithinBoundedMemory) {
    // On Linux ru_maxrss is in kilobytes and is the highest resident size the process has reached
    // so far. It does not go down when memory is freed, so the difference of two readings is how
    // far the peak rose in between.
    const auto peakKilobytes = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<long>(usage.ru_maxrss);
    };
    std::string text = "name,password\n";
    text.reserve(49'000'000);
    // Stops while another four bytes still fit, so the string is filled without being reallocated.
    // With a capacity of 49,000,000, the 14 bytes of the header leave room for 12,249,996 rows.
    while (text.size() + 4 <= text.capacity())
        text += "a,b\n";
    const ImportInput input = inputOf(text);
    // Swapping with an empty temporary gives the large buffer back, which clear() would not
    // promise to do.
    std::string().swap(text);
    // Taken after the input is built, so that the cost of building it is not charged to the parse.
    const long before = peakKilobytes();
    EXPECT_EQ(formatErrorOf([&] { GenericCsvImporter().parse(input, {}); }),
              QStringLiteral("That file has too many rows."));
    // The bound is 1024 * 1024 kilobytes, or 1 GiB: generous enough for the decoded text and the
    // rows up to the limit, yet well under what reading every row took.
    EXPECT_LT(peakKilobytes() - before, 1024L * 1024L) << "kilobytes";
}

TEST(GenericCsv, Scores) {
    // A recognised password column gives 10, whatever its case and even with no file extension,
    // but a .tsv name brings the same text down to 0. The low figures leave room for specific
    // readers to rank higher.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"export.csv", "Site,Password\na,b\n", 10},
        {"export.txt", "site,Login Password\na,b\n", 10},
        {"export", "site,password\na,b\n", 10},
        {"passwords.tsv", "site,password\na,b\n", 0},
        {"export.csv", "site,CurrentPassword\na,b\n", 10},
        // Any other table is the generic reader's to explain; one column is no table.
        {"export.csv", "site,secret\na,b\n", 1},
        {"export.csv", "https://a.example,ada,pw\n", 1},
        {"export.csv", "just words\n", 0},
    };
    for (const auto& [name, text, score] : cases)
        EXPECT_EQ(GenericCsvImporter().canRead(inputOf(text, name)), score) << name << " " << text;

    // A file a specific reader knows goes to that reader first.
    const QList<Detection> found =
        ImporterRegistry::instance().detect(inputOf("url,username,password,totp,extra,name,grouping,fav\na\n"));
    // Makes sure that the first and the last candidate are two different ones. The header has a
    // password column, so the generic reader claims the file as well and must come last.
    ASSERT_GE(found.size(), 2);
    EXPECT_EQ(found[0].importer->id(), QStringLiteral("lastpass_csv"));
    EXPECT_EQ(found.last().importer->id(), QStringLiteral("generic_csv"));
}

TEST(GenericCsv, ParsesLoginsLocatedByCount) {
    const ImportParseResult result = GenericCsvImporter().parse(fixtureInput(QStringLiteral("generic/logins.csv")), {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Other (CSV)"));
    ASSERT_EQ(result.records.size(), 4);
    EXPECT_TRUE(result.warnings.isEmpty());
    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.where, QStringLiteral("Login 1"));
    EXPECT_EQ(mail.kind, ImportKind::login);
    EXPECT_EQ(mail.title, QStringLiteral("Mail"));
    EXPECT_EQ(mail.username, QStringLiteral("alice"));
    EXPECT_EQ(mail.password, QStringLiteral("secret"));
    // The whole address is kept, path included; just the name derived from an address is cut down
    // to its host.
    EXPECT_EQ(mail.urls, QStringList{QStringLiteral("https://mail.example/inbox")});
    EXPECT_EQ(mail.notes, QStringLiteral("first"));
    // The blank third line of the file is passed over silently; the next login is the second.
    EXPECT_EQ(result.records[1].where, QStringLiteral("Login 2"));
    EXPECT_EQ(result.records[1].title, QStringLiteral("forum.example"));
    // A login without an address has an empty list, not a list holding one empty string.
    EXPECT_TRUE(result.records[3].urls.isEmpty());
}

// A file the generic reader cannot read says what it lacks and what to add, whichever way it got there.
TEST(GenericCsv, RefusalsSayWhatTheFileLacks) {
    // The checks build on each other: a first row that holds an address is taken for values, one
    // that reads as names must include a password column, and a file that passes both still needs
    // a row below. The last case has a good header and nothing else.
    const std::pair<ImportInput, QString> cases[] = {
        {fixtureInput(QStringLiteral("generic/no_header.csv")), kGenericNoHeader},
        {inputOf("https://mail.example,ada,pw\n"), kGenericNoHeader},
        {fixtureInput(QStringLiteral("generic/no_password.csv")), kGenericNoPasswordColumn},
        {inputOf("site,secret\na,b\n"), kGenericNoPasswordColumn},
        {inputOf("password\n"), QStringLiteral("That file has no rows to import.")},
    };
    for (const auto& [input, sentence] : cases) {
        EXPECT_EQ(formatErrorOf([&] { GenericCsvImporter().parse(input, {}); }), sentence) << input.name.toStdString();
        // With no source chosen no other reader takes it.
        const QList<Detection> found = ImporterRegistry::instance().detect(input);
        // The generic reader has to be offered even for files it will refuse, or its explanation
        // would not be reached. A lone column called "password" is enough for that, while a lone
        // column of other words scores 0 in the test above.
        ASSERT_FALSE(found.isEmpty()) << input.name.toStdString();
        EXPECT_EQ(found[0].importer->id(), QStringLiteral("generic_csv")) << input.name.toStdString();
    }
}

// Each column name the generic reader understands, by what it fills.
TEST(GenericCsv, ColumnNames) {
    // One header and where its values should land. Each header keeps the same column order, title,
    // address, user name, password and one more, so a single data row serves all the cases.
    struct Case {
        const char* header;
        const char* title;
        const char* username;
        const char* password;
        const char* url;
        const char* notes;
        const char* totp;
    };
    // The fifth value, "n", tells the last column's meaning: in the first six cases it must arrive
    // in the notes and in the last four in the TOTP, with the other one empty.
    const Case cases[] = {
        {"Title,Web Site,Login,Password,Comments", "A", "u", "p", "https://a.example", "n", ""},
        {"account,website,user,login_password,note", "A", "u", "p", "https://a.example", "n", ""},
        {"name,uri,login name,password,extra", "A", "u", "p", "https://a.example", "n", ""},
        {"name,login_uri,login_username,password,notes", "A", "u", "p", "https://a.example", "n", ""},
        {"name,url,email,password,comment", "A", "u", "p", "https://a.example", "n", ""},
        {"Entry Name,URL,User ID,CurrentPassword,Notes", "A", "u", "p", "https://a.example", "n", ""},
        {"name,url,username,Login Password,twofaSecret", "A", "u", "p", "https://a.example", "", "n"},
        {"name,url,username,password,TOTP", "A", "u", "p", "https://a.example", "", "n"},
        {"name,url,username,password,otpauth", "A", "u", "p", "https://a.example", "", "n"},
        {"name,url,username,password,OTP", "A", "u", "p", "https://a.example", "", "n"},
    };
    for (const Case& c : cases) {
        const ImportParseResult result =
            GenericCsvImporter().parse(inputOf(test::concat(c.header, "\nA,https://a.example,u,p,n\n")), {});
        ASSERT_EQ(result.records.size(), 1) << c.header;
        const ImportRecord& record = result.records[0];
        EXPECT_EQ(record.title, QString::fromUtf8(c.title)) << c.header;
        EXPECT_EQ(record.username, QString::fromUtf8(c.username)) << c.header;
        EXPECT_EQ(record.password, QString::fromUtf8(c.password)) << c.header;
        EXPECT_EQ(record.urls, QStringList{QString::fromUtf8(c.url)}) << c.header;
        EXPECT_EQ(record.notes, QString::fromUtf8(c.notes)) << c.header;
        EXPECT_EQ(record.totp, QString::fromUtf8(c.totp)) << c.header;
        // A filled column that is not understood would leave a warning, so an empty list shows
        // that all five names were placed.
        EXPECT_TRUE(result.warnings.isEmpty()) << c.header;
    }

    const ImportParseResult aliases =
        GenericCsvImporter().parse(fixtureInput(QStringLiteral("generic/more_aliases.csv")), {});
    // Guards both indexes below. The second record has no TOTP value, which must stay empty
    // without causing a warning.
    ASSERT_EQ(aliases.records.size(), 2);
    EXPECT_EQ(aliases.records[0].title, QStringLiteral("Mail"));
    EXPECT_EQ(aliases.records[0].username, QStringLiteral("ada"));
    EXPECT_EQ(aliases.records[0].password, QStringLiteral("pw-mail"));
    EXPECT_EQ(aliases.records[0].totp, QStringLiteral("JBSWY3DPEHPK3PXP"));
    EXPECT_EQ(aliases.records[0].notes, QStringLiteral("main account"));
    EXPECT_TRUE(aliases.records[1].totp.isEmpty());
    EXPECT_TRUE(aliases.warnings.isEmpty());
}

TEST(GenericCsv, WarnsOfRowsPassedOverAndColumnsLeftOut) {
    // Two ways of counting meet in this test: records are numbered by login, so the second is
    // "Login 2" whatever was passed over before it, while the skipped lines are located by their
    // row.
    const ImportParseResult result =
        GenericCsvImporter().parse(fixtureInput(QStringLiteral("generic/unplaced_columns.csv")), {});
    ASSERT_EQ(result.records.size(), 2);
    EXPECT_EQ(result.records[0].title, QStringLiteral("Mail"));
    EXPECT_EQ(result.records[0].username, QStringLiteral("ada"));
    EXPECT_EQ(result.records[1].where, QStringLiteral("Login 2"));
    // Rows passed over are named one by one; the entry names go unread beside the titles.
    const QString passedOver =
        QStringLiteral("This row holds neither a password nor a user name; it was not imported.");
    // The whole list is compared, order included: skipped rows come first, then the columns. A
    // warning about a column has an empty location, as it concerns no single row.
    EXPECT_EQ(result.warnings,
              (QList<ImportWarning>{
                  {ImportWarningKind::skipped, passedOver, QStringLiteral("Row 3")},
                  {ImportWarningKind::skipped, passedOver, QStringLiteral("Row 5")},
                  {ImportWarningKind::notImported,
                   QStringLiteral("The column \"Entry Name\" was not imported, because the importer does not know what "
                                  "it holds."),
                   QString()}}));

    // One of each takes the singular; a row or a column that holds nothing is not worth a word.
    const ImportParseResult one =
        GenericCsvImporter().parse(inputOf("name,password,Colour,Spare\nA,pw,red,\nB,,,\n, ,,\n"), {});
    // The header is row 1, so A is row 2 and B, which has just a name, is the "Row 3" reported.
    // The row after it holds nothing but blanks and is not mentioned. Colour is reported for its
    // value "red", Spare is not because no row fills it.
    EXPECT_EQ(one.warnings,
              (QList<ImportWarning>{
                  {ImportWarningKind::skipped, passedOver, QStringLiteral("Row 3")},
                  {ImportWarningKind::notImported,
                   QStringLiteral("The column \"Colour\" was not imported, because the importer does not know what it "
                                  "holds."),
                   QString()}}));
    // Three columns named in a list; columns without a name, or beyond the header, counted.
    const ImportParseResult three = GenericCsvImporter().parse(inputOf("A,B,password,C,\n1,2,pw,3,4,5\n"), {});
    // Besides the sentence for the named columns there is a separate one for those without a name.
    // The row itself is imported on its password alone and adds no warning.
    ASSERT_EQ(three.warnings.size(), 2);
    EXPECT_EQ(three.warnings[0].text, QStringLiteral("The columns \"A\", \"B\" and \"C\" were not imported, because "
                                                     "the importer does not know what they hold."));
    // The header ends in a comma, so its fifth column has an empty name, and the row has a sixth
    // value with no header cell at all. The values 4 and 5 make up the 2.
    EXPECT_EQ(three.warnings[1].text,
              QStringLiteral("The values of 2 columns without a name in the header row were not imported."));
}

TEST(GenericCsv, ReadsTheUserNamesOfAKeePass2CsvExport) {
    const ImportParseResult result =
        GenericCsvImporter().parse(fixtureInput(QStringLiteral("keepass/keepass2_export.csv")), {});
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.title, QStringLiteral("Webmail"));
    // An unrecognised user name column would not stop the import, since a password is enough for a
    // login. The user names are therefore checked one by one and not inferred from the number of
    // records.
    EXPECT_EQ(mail.username, QStringLiteral("ada@example.com"));
    EXPECT_EQ(mail.password, QStringLiteral("pw-mail"));
    EXPECT_EQ(mail.urls, QStringList{QStringLiteral("https://mail.example")});
    EXPECT_EQ(mail.notes, QStringLiteral("Main account"));
    EXPECT_EQ(result.records[1].username, QStringLiteral("ada"));
    EXPECT_TRUE(result.warnings.isEmpty());
}

TEST(GenericCsv, AStrayQuoteInsideAValueSwallowsNoRows) {
    const ImportParseResult result =
        GenericCsvImporter().parse(fixtureInput(QStringLiteral("chrome/stray_quote.csv")), {});
    ASSERT_EQ(result.records.size(), 3);
    // A quote that does not begin a cell is ordinary text. If it opened a quoted value, the commas
    // and line ends after it would become part of that value, and fewer than three records would
    // come out.
    EXPECT_EQ(result.records[0].password, QStringLiteral("pa\"ss1"));
    EXPECT_EQ(result.records[2].username, QStringLiteral("carol"));
    EXPECT_TRUE(result.warnings.isEmpty());
}
