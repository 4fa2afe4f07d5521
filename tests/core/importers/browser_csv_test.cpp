/*
 * Feeds CSV exports, mostly built in memory, to the Chromium, Firefox and Safari readers and
 * compares what comes back with exact expected values. canRead scores how well a header fits a
 * reader, and parse turns the rows into login records plus warnings, or fails with a sentence
 * naming the missing columns. The tests share no state: each builds its own reader and input, so
 * they can run in any order. Row labels count the header as row 1, so the first data row is "Row
 * 2".
 */
#include <gtest/gtest.h>

#include "core/importers/browser_csv.h"
#include "fixture_files.h"
#include "import_test_util.h"

using namespace zelvon;
using test::formatErrorOf;
using test::inputOf;

TEST(BrowserCsv, ChromiumScores) {
    const ChromiumCsvImporter chromium;
    // Column order, letter case and the space in "User Name" leave the score at 105. A note column
    // or a missing name lowers it to 50. An extra folder or login_uri column, or the lack of url,
    // gives 0 even though the other columns match.
    const std::pair<const char*, int> cases[] = {
        {"name,url,username,password", 105},
        {"password,username,url,name", 105},
        {"Name,URL,User Name,Password", 105},
        {"name,url,username,password,note", 50},
        {"name,url,username,password,folder", 0},
        {"name,url,username,password,login_uri", 0},
        {"url,username,password", 50},
        {"url,username,password,note", 50},
        {"name,username,password", 0},
    };
    // The data row has a single cell whatever the header's width, so these scores come from the
    // header and not from well-formed rows.
    for (const auto& [header, score] : cases)
        EXPECT_EQ(chromium.canRead(inputOf(test::concat(header, "\nrow\n"))), score) << header;
}

TEST(BrowserCsv, ChromiumRows) {
    const ChromiumCsvImporter chromium;
    // Four data rows give three records: a website, an Android address with an app name, one
    // without, and a row of empty cells that is left out.
    const ImportParseResult result = chromium.parse(inputOf("name,url,username,password,note\n"
                                                            "Mail,https://mail.example, alice ,  pa ss  , remember \n"
                                                            ",android://Zm9vYmFy@com.example.app/,bob,pw,\n"
                                                            "Named,android://noatsign/,carol,pw,\n"
                                                            ",,,,\n"),
                                                    {});
    // An assertion rather than an expectation, because the lines below index into the list and
    // would read past its end if a record were missing.
    ASSERT_EQ(result.records.size(), 3);
    const ImportRecord& web = result.records[0];
    EXPECT_EQ(web.kind, ImportKind::login);
    EXPECT_EQ(web.where, QStringLiteral("Row 2"));
    EXPECT_EQ(web.title, QStringLiteral("Mail"));
    EXPECT_EQ(web.urls, QStringList{QStringLiteral("https://mail.example")});
    EXPECT_EQ(web.username, QStringLiteral("alice"));
    // Spaces can be part of a password, so it is kept exactly as written, while the username and
    // the note around it are trimmed.
    EXPECT_EQ(web.password, QStringLiteral("  pa ss  "));
    EXPECT_EQ(web.notes, QStringLiteral("remember"));
    EXPECT_TRUE(web.fields.isEmpty());

    // The app name is the part of the address after the "@", without the closing slash. It also
    // stands in for the title, which is empty in this row.
    const ImportRecord& app = result.records[1];
    EXPECT_EQ(app.title, QStringLiteral("com.example.app"));
    EXPECT_TRUE(app.urls.isEmpty());
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    EXPECT_EQ(app.fields,
              (QList<ImportField>{{QStringLiteral("Android app"), QStringLiteral("com.example.app"), false}}));

    // With no "@" in the address there is no app name to extract, so no field is added. The
    // address is still not kept as a website, and the row gets the same note as the one before it.
    const ImportRecord& noApp = result.records[2];
    EXPECT_EQ(noApp.title, QStringLiteral("Named"));
    EXPECT_TRUE(noApp.urls.isEmpty());
    EXPECT_TRUE(noApp.fields.isEmpty());

    const QString android = QStringLiteral("Android app login: imported without a website.");
    // The lists are compared in order, so warnings must follow the order of the rows. The skipped
    // row is reported here because it leaves no record behind.
    const QList<ImportWarning> warnings = {
        {ImportWarningKind::note, android, QStringLiteral("Row 3")},
        {ImportWarningKind::note, android, QStringLiteral("Row 4")},
        {ImportWarningKind::skipped, QStringLiteral("Empty row."), QStringLiteral("Row 5")},
    };
    EXPECT_EQ(result.warnings, warnings);
    EXPECT_EQ(result.sourceName, QStringLiteral("Chrome, Edge or Google Password Manager (CSV)"));
}

TEST(BrowserCsv, ChromiumTakesNotesFromEitherSpelling) {
    const ImportParseResult result =
        ChromiumCsvImporter().parse(inputOf("name,url,username,password,notes\nA,,u,p,the note\n"), {});
    ASSERT_EQ(result.records.size(), 1);
    EXPECT_EQ(result.records[0].notes, QStringLiteral("the note"));
}

// Missing columns are listed together in one sentence, in the reader's own spelling: "username"
// for Chromium, "URL" for Safari. Optional columns such as the notes are not listed as missing.
TEST(BrowserCsv, MissingColumnSentenceNamesTheReader) {
    EXPECT_EQ(formatErrorOf([] { ChromiumCsvImporter().parse(inputOf("name,url\nA,B\n"), {}); }),
              QStringLiteral("That file is missing the column(s) \"username\", \"password\" expected in a Chrome, Edge "
                             "or Google Password Manager (CSV) export."));
    EXPECT_EQ(formatErrorOf([] { SafariCsvImporter().parse(inputOf("Title,Username\nA,B\n"), {}); }),
              QStringLiteral("That file is missing the column(s) \"URL\", \"Password\" expected in a Safari or Apple "
                             "Passwords (CSV) export."));
}

TEST(BrowserCsv, FirefoxRows) {
    const FirefoxCsvImporter firefox;
    const char* header = "\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\","
                         "\"timeCreated\",\"timeLastUsed\",\"timePasswordChanged\"\n";
    // A header without any data row is enough for the full score.
    EXPECT_EQ(firefox.canRead(inputOf(header)), 106);
    const ImportParseResult result = firefox.parse(
        inputOf(test::concat(
            header,
            "\"chrome://FirefoxAccounts\",\"\",\"{sync-key}\",\"Firefox Accounts credentials\",,"
            "\"{g1}\",1,2,3\n"
            "\"https://site.example\",\" dana \",\" secret \",\"Realm\",\"https://site.example\",\"{g2}\",1,2,3\n")),
        {});
    ASSERT_EQ(result.records.size(), 1);
    const ImportRecord& login = result.records[0];
    EXPECT_EQ(login.where, QStringLiteral("Row 3"));
    EXPECT_TRUE(login.title.isEmpty());
    EXPECT_EQ(login.urls, QStringList{QStringLiteral("https://site.example")});
    EXPECT_EQ(login.username, QStringLiteral("dana"));
    EXPECT_EQ(login.password, QStringLiteral(" secret "));
    EXPECT_EQ(login.fields, (QList<ImportField>{{QStringLiteral("HTTP realm"), QStringLiteral("Realm"), false}}));
    // The row's warning comes first. The one about unused columns concerns the whole file, so its
    // location is an empty string, and it names the five columns once instead of once per row.
    EXPECT_EQ(
        result.warnings,
        (QList<ImportWarning>{
            {ImportWarningKind::skipped, QStringLiteral("Firefox internal entry (not a website)."),
             QStringLiteral("Row 2")},
            {ImportWarningKind::note,
             QStringLiteral("The columns \"formActionOrigin\", \"guid\", \"timeCreated\", \"timeLastUsed\" and "
                            "\"timePasswordChanged\" hold the export's own records of each entry (such as dates or "
                            "ids); they were not imported."),
             QString()}}));

    // An export with hostname in place of url, and without httpRealm or the time columns, is still
    // read.
    const ImportParseResult older =
        firefox.parse(inputOf("hostname,username,password,guid\nhttps://old.example,u,p,{g}\n"), {});
    ASSERT_EQ(older.records.size(), 1);
    EXPECT_EQ(older.records[0].urls, QStringList{QStringLiteral("https://old.example")});
}

TEST(BrowserCsv, SafariRowsAndExclusions) {
    const SafariCsvImporter safari;
    const char* header = "Title,URL,Username,Password,Notes,OTPAuth\n";
    EXPECT_EQ(safari.canRead(inputOf(header)), 106);
    // One column more than the six known ones is enough to drop the score from 106 to 0.
    for (const char* extra : {"Favorite", "Archived", "Tags"})
        EXPECT_EQ(safari.canRead(inputOf(test::concat("Title,URL,Username,Password,Notes,OTPAuth,", extra, "\n"))), 0)
            << extra;
    EXPECT_EQ(safari.canRead(inputOf("Title,URL,Username,Password\n")), 50);

    const ImportParseResult result = safari.parse(
        inputOf(test::concat(
            header, "Bank,https://bank.example, erin , p w ,note,otpauth://totp/Bank:erin?secret=JBFHX9CSUMMI2IFV\n")),
        {});
    ASSERT_EQ(result.records.size(), 1);
    const ImportRecord& r = result.records[0];
    EXPECT_EQ(r.title, QStringLiteral("Bank"));
    EXPECT_EQ(r.urls, QStringList{QStringLiteral("https://bank.example")});
    EXPECT_EQ(r.username, QStringLiteral("erin"));
    EXPECT_EQ(r.password, QStringLiteral(" p w "));
    EXPECT_EQ(r.notes, QStringLiteral("note"));
    // The otpauth address is stored whole, not reduced to its secret.
    EXPECT_EQ(r.totp, QStringLiteral("otpauth://totp/Bank:erin?secret=JBFHX9CSUMMI2IFV"));
}

TEST(BrowserCsv, ReadsUtf16ExportsWithAMark) {
    const QString text = QStringLiteral("name,url,username,password\nCaf\u00E9,https://c.example,u,p\u00E4ss\n");
    // FF FE is the UTF-16 byte order mark for little-endian text, so the loop must write the low
    // byte of each unit first: U+00E9 becomes E9 00.
    Bytes bytes = {0xFF, 0xFE};
    for (const QChar c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c.unicode() & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c.unicode() >> 8));
    }
    const ImportInput input{bytes, QStringLiteral("passwords.csv")};
    const ChromiumCsvImporter chromium;
    // Scoring and parsing both receive the raw bytes, so both have to decode them. The score
    // equals that of the same header in plain text.
    EXPECT_EQ(chromium.canRead(input), 105);
    const ImportParseResult result = chromium.parse(input, {});
    ASSERT_EQ(result.records.size(), 1);
    EXPECT_EQ(result.records[0].title, QStringLiteral("Caf\u00E9"));
    EXPECT_EQ(result.records[0].password, QStringLiteral("p\u00E4ss"));
}

TEST(BrowserCsv, AStrayQuoteInsideAValueSwallowsNoRows) {
    // The quotation mark inside the first password closes nowhere on its line: it is part of the password, and the
    // rows after it are rows of their own.
    const ImportParseResult result =
        ChromiumCsvImporter().parse(test::fixtureInput(QStringLiteral("chrome/stray_quote.csv")), {});
    ASSERT_EQ(result.records.size(), 3);
    EXPECT_EQ(result.records[0].password, QStringLiteral("pa\"ss1"));
    EXPECT_EQ(result.records[1].title, QStringLiteral("Forum"));
    EXPECT_EQ(result.records[1].password, QStringLiteral("pw2"));
    // The third record sits in row 4, which shows that the quotation mark in row 2 neither merged
    // rows nor shifted their numbering.
    EXPECT_EQ(result.records[2].where, QStringLiteral("Row 4"));
    EXPECT_TRUE(result.warnings.isEmpty());
}
