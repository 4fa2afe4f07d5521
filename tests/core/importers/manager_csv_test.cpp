#include <gtest/gtest.h>

#include "core/importers/importer_registry.h"
#include "core/importers/manager_csv.h"
#include "fixture_files.h"
#include "import_test_util.h"

using namespace zelvon;
using test::fixtureInput;
using test::formatErrorOf;
using test::inputOf;
using test::texts;

namespace {

const QString kEscaped = QStringLiteral("LastPass wrote some values HTML-escaped (like \"&amp;\"); they were turned "
                                        "back into the characters they stand for.");

QList<ImportField> managerCsvFieldsOf(std::initializer_list<std::tuple<const char*, const char*, bool>> items) {
    QList<ImportField> out;
    for (const auto& [label, value, secret] : items)
        out.append({QString::fromUtf8(label), QString::fromUtf8(value), secret});
    return out;
}

} // namespace

TEST(ManagerCsv, FullHeadersScoreAndAreDetectedFirst) {
    const std::tuple<const char*, const char*, int> cases[] = {
        {"lastpass_csv", "url,username,password,totp,extra,name,grouping,fav", 107},
        {"nordpass_csv",
         "name,url,additional_urls,username,password,note,cardholdername,cardnumber,cvc,pin,expirydate,zipcode,folder,"
         "full_name,phone_number,email,address1,address2,city,country,state,type,custom_fields",
         110},
        {"roboform_csv", "Name,Url,MatchUrl,Login,Pwd,Note,Folder,RfFieldsV2", 106},
    };
    for (const auto& [id, header, score] : cases) {
        const QList<Detection> found = ImporterRegistry::instance().detect(inputOf(test::concat(header, "\nx\n")));
        ASSERT_FALSE(found.isEmpty()) << id;
        EXPECT_EQ(found[0].importer->id(), QString::fromUtf8(id));
        EXPECT_EQ(found[0].score, score) << id;
    }
}

TEST(ManagerCsv, LastPassExport) {
    const ImportParseResult result =
        LastPassCsvImporter().parse(fixtureInput(QStringLiteral("lastpass/lastpass_export.csv")), {});
    EXPECT_EQ(result.sourceName, QStringLiteral("LastPass (CSV)"));
    ASSERT_EQ(result.records.size(), 5);

    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.kind, ImportKind::login);
    EXPECT_EQ(mail.where, QStringLiteral("Row 2"));
    EXPECT_EQ(mail.title, QStringLiteral("Mail"));
    EXPECT_EQ(mail.username, QStringLiteral("alice&co"));
    EXPECT_EQ(mail.password, QStringLiteral("pa ss "));
    EXPECT_EQ(mail.totp, QStringLiteral("JBSWY3DPEHPK3PXP"));
    EXPECT_EQ(mail.urls, texts({"https://mail.example/login"}));
    EXPECT_EQ(mail.notes, QStringLiteral("remember me"));
    EXPECT_EQ(mail.folder, texts({"Personal", "Mail"}));
    EXPECT_TRUE(mail.favorite);

    const ImportRecord& schemeOnly = result.records[1];
    EXPECT_TRUE(schemeOnly.urls.isEmpty());
    EXPECT_TRUE(schemeOnly.folder.isEmpty());
    EXPECT_EQ(schemeOnly.password, QStringLiteral("p<w"));
    EXPECT_FALSE(schemeOnly.favorite);

    const ImportRecord& card = result.records[2];
    EXPECT_EQ(card.kind, ImportKind::card);
    EXPECT_EQ(card.title, QStringLiteral("Visa card"));
    EXPECT_TRUE(card.urls.isEmpty());
    EXPECT_EQ(card.fields, managerCsvFieldsOf({{"Name on Card", "Alice Example", false},
                                               {"Number", "4111111111111111", true},
                                               {"Security Code", "123", true}}));
    EXPECT_EQ(card.notes, QStringLiteral("first line\nsecond line"));

    // A key line of its own ends the private key before it; the passphrase is the key's secret, never a plain field.
    const ImportRecord& ssh = result.records[3];
    EXPECT_EQ(ssh.kind, ImportKind::sshKey);
    EXPECT_EQ(ssh.privateKey, QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_EQ(ssh.publicKey, QStringLiteral("ssh-ed25519 AAAA deploy"));
    EXPECT_EQ(ssh.password, QStringLiteral("correct horse"));
    EXPECT_TRUE(ssh.fields.isEmpty());
    EXPECT_TRUE(ssh.notes.isEmpty());

    const ImportRecord& note = result.records[4];
    EXPECT_EQ(note.kind, ImportKind::note);
    EXPECT_EQ(note.notes, QStringLiteral("Just a plain secure note"));

    // Two rows were unescaped; the file says so once.
    EXPECT_EQ(result.warnings, (QList<ImportWarning>{{ImportWarningKind::note, kEscaped, QString()}}));
}

TEST(ManagerCsv, LastPassTypedNoteLines) {
    const ImportParseResult result = LastPassCsvImporter().parse(
        inputOf("url,username,password,extra,name,grouping,fav\n"
                "http://sn,,,\"NoteType:Address\nUsername:first\nEmail Address:second\nPassword:pw\n"
                "Password:again\n:no key\nno colon\nLanguage:de\nEmpty:   \nPIN Code: 12 \",Home,,\n"
                "http://sn,,,\"NoteType:Wine\nVintage:1999\",Cellar,,\n"),
        {});
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& address = result.records[0];
    EXPECT_EQ(address.kind, ImportKind::identity);
    EXPECT_EQ(address.username, QStringLiteral("first"));
    EXPECT_EQ(address.password, QStringLiteral("pw"));
    // Lines without a key of their own continue the value above them.
    EXPECT_EQ(address.fields, managerCsvFieldsOf({{"Email Address", "second", false},
                                                  {"Password", "again\n:no key\nno colon", true},
                                                  {"PIN Code", "12", true}}));
    EXPECT_EQ(result.records[1].kind, ImportKind::note);
    EXPECT_EQ(result.records[1].fields, managerCsvFieldsOf({{"Vintage", "1999", false}}));
    EXPECT_TRUE(result.warnings.isEmpty());
}

// Some LastPass exports write notes without quotation marks: a note over several lines splits its entry into
// rows of one to four cells, a quotation mark inside a note opens nothing, and a fragment that belongs to no entry
// is named by its row.
TEST(ManagerCsv, LastPassNotesWrittenWithoutQuotationMarksAreJoinedBack) {
    const ImportParseResult result =
        LastPassCsvImporter().parse(fixtureInput(QStringLiteral("lastpass/unquoted_notes.csv")), {});
    ASSERT_EQ(result.records.size(), 6);

    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.where, QStringLiteral("Row 2"));
    EXPECT_EQ(mail.password, QStringLiteral("pw-mail"));
    EXPECT_EQ(mail.folder, texts({"Personal"}));

    const ImportRecord& visa = result.records[1];
    EXPECT_EQ(visa.where, QStringLiteral("Row 3"));
    EXPECT_EQ(visa.kind, ImportKind::card);
    EXPECT_EQ(visa.title, QStringLiteral("Visa card"));
    EXPECT_EQ(visa.folder, texts({"Finance"}));
    EXPECT_FALSE(visa.favorite);
    EXPECT_TRUE(visa.urls.isEmpty());
    EXPECT_EQ(visa.fields, managerCsvFieldsOf({{"Name on Card", "Ada Lovelace", false},
                                               {"Type", "Visa", false},
                                               {"Number", "4111111111111111", true},
                                               {"Security Code", "123", true},
                                               {"Expiration Date", "December,2027", false}}));
    EXPECT_EQ(visa.notes, QStringLiteral("first line\n2 line"));

    const ImportRecord& bank = result.records[2];
    EXPECT_EQ(bank.where, QStringLiteral("Row 12"));
    EXPECT_EQ(bank.kind, ImportKind::login);
    EXPECT_EQ(bank.title, QStringLiteral("Bank"));
    EXPECT_EQ(bank.urls, texts({"https://bank.example"}));
    EXPECT_EQ(bank.username, QStringLiteral("ada"));
    EXPECT_EQ(bank.password, QStringLiteral("pw-bank"));
    EXPECT_EQ(bank.notes, QStringLiteral("Pin: 1234\nSecurity question: \"first pet"));
    EXPECT_EQ(bank.folder, texts({"Finance"}));
    EXPECT_TRUE(bank.favorite);

    // A typed note keeps the lines of a value that runs over several: the whole private key.
    const ImportRecord& key = result.records[3];
    EXPECT_EQ(key.where, QStringLiteral("Row 14"));
    EXPECT_EQ(key.kind, ImportKind::sshKey);
    EXPECT_EQ(key.privateKey, QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n"
                                             "-----END OPENSSH PRIVATE KEY-----"));
    EXPECT_EQ(key.publicKey, QStringLiteral("ssh-ed25519 AAAAC3Nza deploy@host"));
    EXPECT_EQ(key.password, QStringLiteral("correct horse"));
    EXPECT_EQ(key.fields, managerCsvFieldsOf({{"Bit Strength", "256", false},
                                              {"Format", "OpenSSH", false},
                                              {"Hostname", "build.example", false}}));

    EXPECT_EQ(result.records[4].title, QStringLiteral("Shop"));
    const ImportRecord& shortRow = result.records[5];
    EXPECT_EQ(shortRow.where, QStringLiteral("Row 17"));
    EXPECT_EQ(shortRow.urls, texts({"https://short.example"}));
    EXPECT_EQ(shortRow.password, QStringLiteral("pw-short"));

    EXPECT_EQ(result.warnings,
              (QList<ImportWarning>{
                  {ImportWarningKind::note,
                   QStringLiteral("The notes of this entry were written over rows 3 to 11 without quotation marks; "
                                  "they were joined back into it."),
                   QStringLiteral("Row 3")},
                  {ImportWarningKind::note,
                   QStringLiteral("The notes of this entry were written over rows 12 to 13 without quotation marks; "
                                  "they were joined back into it."),
                   QStringLiteral("Row 12")},
                  {ImportWarningKind::skipped,
                   QStringLiteral("This row holds 1 of the 8 columns and does not begin with a web address as an "
                                  "entry does; it was not imported. Check the file at this row."),
                   QStringLiteral("Row 16")},
                  {ImportWarningKind::note,
                   QStringLiteral("This row holds only 3 of the 8 columns; check this entry against the file."),
                   QStringLiteral("Row 17")}}));
}

TEST(ManagerCsv, LastPassRowsThatOnlyPartlyFitTheLayout) {
    const char* header = "url,username,password,totp,extra,name,grouping,fav\n";
    // Commas in a note written without quotation marks give a row too many cells: they go back into the notes.
    const ImportParseResult commas = LastPassCsvImporter().parse(
        inputOf(test::concat(header, "https://a.example,ada,pw,,one, two, three,A,Home,1\n")), {});
    ASSERT_EQ(commas.records.size(), 1);
    EXPECT_EQ(commas.records[0].notes, QStringLiteral("one, two, three"));
    EXPECT_EQ(commas.records[0].title, QStringLiteral("A"));
    EXPECT_EQ(commas.records[0].folder, texts({"Home"}));
    EXPECT_TRUE(commas.records[0].favorite);
    EXPECT_EQ(commas.warnings, (QList<ImportWarning>{{ImportWarningKind::note,
                                                      QStringLiteral("The notes of this entry hold commas written "
                                                                     "without quotation marks; they were kept in its "
                                                                     "notes."),
                                                      QStringLiteral("Row 2")}}));

    // Lines that continue a note but never reach the entry's last columns stay in the notes, said so.
    const ImportParseResult cut = LastPassCsvImporter().parse(
        inputOf(test::concat(header,
                             "https://a.example,ada,pw,,first\nsecond\nthird,x\nhttps://b.example,bob,pw2,,,B,,0\n")),
        {});
    ASSERT_EQ(cut.records.size(), 2);
    EXPECT_EQ(cut.records[0].notes, QStringLiteral("first\nsecond\nthird,x"));
    EXPECT_EQ(cut.records[0].password, QStringLiteral("pw"));
    EXPECT_TRUE(cut.records[0].title.isEmpty());
    EXPECT_EQ(cut.records[1].title, QStringLiteral("B"));
    EXPECT_EQ(cut.warnings,
              (QList<ImportWarning>{
                  {ImportWarningKind::note,
                   QStringLiteral("The notes of this entry were written over rows 2 to 4 without quotation marks, "
                                  "and the name, folder and favourite mark after them could not be told apart: all of "
                                  "it was kept in the notes. Check this entry against the file."),
                   QStringLiteral("Row 2")}}));

    // A full row that does not begin with a web address is read as it stands.
    const ImportParseResult full =
        LastPassCsvImporter().parse(inputOf(test::concat(header, ",ada,pw,,note,Plain,,0\n")), {});
    ASSERT_EQ(full.records.size(), 1);
    EXPECT_EQ(full.records[0].title, QStringLiteral("Plain"));
    EXPECT_TRUE(full.warnings.isEmpty());
}

TEST(ManagerCsv, LastPassMissingColumns) {
    EXPECT_EQ(formatErrorOf([] { LastPassCsvImporter().parse(inputOf("username,password,name\na,b,c\n"), {}); }),
              QStringLiteral("That file is missing the column(s) \"url\", \"extra\" expected in a LastPass (CSV) "
                             "export."));
}

TEST(ManagerCsv, NordPassExport) {
    const ImportParseResult result =
        NordPassCsvImporter().parse(fixtureInput(QStringLiteral("nordpass/nordpass_export.csv")), {});
    ASSERT_EQ(result.records.size(), 5);

    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.where, QStringLiteral("Row 3")); // the folder row is left out silently
    EXPECT_EQ(mail.kind, ImportKind::login);
    EXPECT_EQ(mail.username, QStringLiteral("alice"));
    EXPECT_EQ(mail.password, QStringLiteral(" pw "));
    EXPECT_EQ(mail.urls, texts({"https://mail.example", "https://webmail.example"}));
    EXPECT_EQ(mail.folder, texts({"Work", "Mail"}));
    EXPECT_EQ(mail.fields, managerCsvFieldsOf({{"Recovery", "r-123", true}, {"Field", "plain", false}}));

    const ImportRecord& forum = result.records[1];
    EXPECT_EQ(forum.kind, ImportKind::login); // no type, but an address
    EXPECT_EQ(forum.urls, texts({"https://forum.example", "https://a.example/x,y", "https://b.example"}));

    const ImportRecord& card = result.records[2];
    EXPECT_EQ(card.kind, ImportKind::card); // no type, but a card number
    EXPECT_TRUE(card.username.isEmpty());
    EXPECT_TRUE(card.password.isEmpty());
    EXPECT_EQ(card.fields, managerCsvFieldsOf({{"Cardholder name", "Alice Example", false},
                                               {"Card number", "4111111111111111", true},
                                               {"Security code", "123", true},
                                               {"PIN", "0000", true},
                                               {"Expiry date", "12/30", false},
                                               {"ZIP code", "1011", false}}));

    const ImportRecord& home = result.records[3];
    EXPECT_EQ(home.kind, ImportKind::identity);
    EXPECT_EQ(home.fields, managerCsvFieldsOf({{"Full name", "Alice Example", false},
                                               {"Phone", "+31 20 555 0100", false},
                                               {"Email", "alice@example.org", false},
                                               {"Address 1", "Main Street 1", false},
                                               {"City", "Amsterdam", false},
                                               {"State", "NH", false},
                                               {"ZIP code", "1011", false},
                                               {"Country", "NL", false}}));

    const ImportRecord& thoughts = result.records[4];
    EXPECT_EQ(thoughts.kind, ImportKind::note);
    EXPECT_EQ(thoughts.notes, QStringLiteral("the note\n\nnot json at all"));
    EXPECT_EQ(result.warnings,
              (QList<ImportWarning>{{ImportWarningKind::note,
                                     QStringLiteral("Column \"custom_fields\" could not be read; kept in the notes."),
                                     QStringLiteral("Row 7")}}));
}

TEST(ManagerCsv, RoboFormExport) {
    const ImportParseResult result =
        RoboFormCsvImporter().parse(fixtureInput(QStringLiteral("roboform/roboform_export.csv")), {});
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& bank = result.records[0];
    EXPECT_EQ(bank.kind, ImportKind::login);
    EXPECT_EQ(bank.urls, texts({"https://bank.example", "https://bank.example/login"}));
    EXPECT_EQ(bank.username, QStringLiteral("alice"));
    EXPECT_EQ(bank.password, QStringLiteral(" pw "));
    EXPECT_EQ(bank.folder, texts({"Finance", "Banks"}));
    // The first TOTP key wins, trimmed, and a second is kept as a secret field; repeats of the login and password
    // are passed over.
    EXPECT_EQ(bank.totp, QStringLiteral("JBSWY3DPEHPK3PXP"));
    EXPECT_EQ(
        bank.fields,
        managerCsvFieldsOf({{"TOTP KEY$", "OTHER", true}, {"Branch", "North,East", false}, {"Field", "hidden", true}}));

    const ImportRecord& list = result.records[1];
    EXPECT_EQ(list.kind, ImportKind::note);
    EXPECT_EQ(list.title, QStringLiteral("Shopping list"));
    EXPECT_EQ(list.notes, QStringLiteral("milk and eggs"));
}

TEST(ManagerCsv, RoboFormOlderFieldsColumn) {
    const ImportParseResult result = RoboFormCsvImporter().parse(
        inputOf("Name,Url,Login,Pwd,Note,Folder,Rf_fields\n"
                "Site,https://s.example,u,p,,,\"-no-name-:val:rck:x\",\"Answer:ignored:forty-two\",\"a:b\",\"x:y:\"\n"),
        {});
    ASSERT_EQ(result.records.size(), 1);
    EXPECT_EQ(result.records[0].fields, managerCsvFieldsOf({{"Field", "val", true}, {"Answer", "forty-two", true}}));
}
