/*
 * Tests the two Dashlane readers, one for CSV files and zip archives and one for the older JSON
 * export. Archives are built in memory from lists of members, so each case can shape names,
 * contents and claimed sizes freely. For both readers the tests go from detection scores to the
 * records and warnings of a full export, then to the refusals. The two treat an empty user name
 * differently: the CSV reader goes by which columns exist, the JSON reader by which values are
 * filled.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/importers/dashlane_importers.h"
#include "import_test_util.h"
#include "zip_builder.h"

// Test archives list only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace zelvon;
using test::buildZip;
using test::bytesOf;
using test::formatErrorOf;
using test::inputOf;
using test::ZipMember;

namespace {

const QString kNotDashlane =
    QStringLiteral("That zip file has no credentials.csv or securenotes.csv: it is not a Dashlane export.");
// One sentence serves for text that is not JSON, for a root that is not an object and for nesting
// that is too deep.
const QString kUnreadableJson = QStringLiteral("That Dashlane export could not be read.");

// The file name defaults to a plausible one, so only the case about names has to give its own.
ImportInput dashlaneZipInput(const std::vector<ZipMember>& members, const char* name = "dashlane.zip") {
    return ImportInput{buildZip(members), QString::fromUtf8(name)};
}

// Returns the first field with that label, or null. The pointer refers into the record's own list,
// so it holds only while the record lives and its fields stay unchanged.
const ImportField* fieldNamed(const ImportRecord& record, const QString& label) {
    for (const ImportField& field : record.fields)
        if (field.label == label)
            return &field;
    return nullptr;
}

// Ends with a line end, so it can stand alone as a file with no rows or have rows appended to it
// directly.
constexpr const char* kCredentialsHeader = "username,username2,username3,title,password,note,url,category,otpUrl\n";

} // namespace

TEST(DashlaneCsv, Scores) {
    const DashlaneCsvImporter reader;
    struct Case {
        const char* what;
        ImportInput input;
        int score;
    };
    // An archive is recognised by its member names, so export.bin scores as well as a .zip name,
    // while bytes that only begin like an archive score 0. A plain file is judged by its header
    // and its extension: a missing extension is accepted, txt is not, and leaving out username3 is
    // enough to lose the match.
    const Case cases[] = {
        {"archive with credentials", dashlaneZipInput({{"credentials.csv", bytesOf("title\n")}}), 100},
        {"archive with notes in a folder", dashlaneZipInput({{"export/securenotes.csv", bytesOf("title\n")}}), 100},
        {"archive without either", dashlaneZipInput({{"payments.csv", bytesOf("name\n")}}), 0},
        {"archive named otherwise", dashlaneZipInput({{"credentials.csv", bytesOf("title\n")}}, "export.bin"), 100},
        {"broken archive", inputOf("PK\x03\x04 not really", "x.zip"), 0},
        {"full header", inputOf(kCredentialsHeader, "credentials.csv"), 107},
        {"full header, no extension", inputOf(kCredentialsHeader, "credentials"), 107},
        {"full header named txt", inputOf(kCredentialsHeader, "credentials.txt"), 0},
        {"header without username3", inputOf("username,username2,title,password,note,url\n", "c.csv"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reader.canRead(c.input), c.score) << c.what;
}

TEST(DashlaneCsv, ReadsEveryMemberOfTheArchive) {
    const DashlaneCsvImporter reader;
    // The members sit in a folder, yet the places reported below name only the file. The second
    // credentials row has nothing but a category, which is not enough to make a record. The column
    // named _ tests a label with no letters to build on, and other.csv is a member that must be
    // passed over silently.
    const ImportInput input = dashlaneZipInput({
        {"export/credentials.csv",
         bytesOf(test::concat(kCredentialsHeader,
                              " alice ,second,,Mail,  pa ss  ,a note,https://mail.example,Work,otpauth://totp/x\n",
                              ",,,,,,,Work,\n")),
         8},
        {"export/securenotes.csv", bytesOf("title,content,category\nWifi,the code is 1234,Home\n"), 0},
        {"export/payments.csv",
         bytesOf("type,account_name,name,cc_number,owner,_\nbank,,Visa card,4111 1111,Alice, x \n"
                 "bank,Main account,Other name,,,\n")},
        {"export/ids.csv", bytesOf("type,number,name\npassport,P123,Alice\n")},
        {"export/personalInfo.csv", bytesOf("item_name,first_name\n,\n")},
        {"export/other.csv", bytesOf("title\nIgnored\n")},
    });
    const ImportParseResult result = reader.parse(input, {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Dashlane (CSV or zip)"));
    // One login, one note, two payments and one identity; the blank rows of credentials.csv and
    // personalInfo.csv give none.
    ASSERT_EQ(result.records.size(), 5);

    const ImportRecord& login = result.records[0];
    EXPECT_EQ(login.kind, ImportKind::login);
    EXPECT_EQ(login.where, QStringLiteral("credentials.csv row 2"));
    EXPECT_EQ(login.title, QStringLiteral("Mail"));
    EXPECT_EQ(login.username, QStringLiteral("alice"));
    // Blanks may be part of a password, so they are kept, while the user name beside it loses its
    // own.
    EXPECT_EQ(login.password, QStringLiteral("  pa ss  "));
    EXPECT_EQ(login.notes, QStringLiteral("a note"));
    EXPECT_EQ(login.urls, QStringList{QStringLiteral("https://mail.example")});
    EXPECT_EQ(login.folder, QStringList{QStringLiteral("Work")});
    EXPECT_EQ(login.totp, QStringLiteral("otpauth://totp/x"));
    // The extra user names become fields only when filled: username2 has a value and username3 is
    // empty, so there is one field.
    EXPECT_EQ(login.fields, (QList<ImportField>{{QStringLiteral("Username 2"), QStringLiteral("second"), false}}));

    const ImportRecord& note = result.records[1];
    EXPECT_EQ(note.kind, ImportKind::note);
    EXPECT_EQ(note.where, QStringLiteral("securenotes.csv row 2"));
    EXPECT_EQ(note.title, QStringLiteral("Wifi"));
    EXPECT_EQ(note.notes, QStringLiteral("the code is 1234"));
    EXPECT_EQ(note.folder, QStringList{QStringLiteral("Home")});

    const ImportRecord& card = result.records[2];
    EXPECT_EQ(card.kind, ImportKind::card);
    EXPECT_EQ(card.where, QStringLiteral("payments.csv row 2"));
    EXPECT_EQ(card.title, QStringLiteral("Visa card")); // no account name: the name column
    // Columns without a dedicated place become labelled fields in column order, and empty ones
    // such as account_name are dropped. Labels come from the column names, so cc_number turns into
    // Cc number, and _ falls back to Field. The card number alone is marked secret. The name stays
    // a field even though it also served as the title.
    EXPECT_EQ(card.fields, (QList<ImportField>{{QStringLiteral("Type"), QStringLiteral("bank"), false},
                                               {QStringLiteral("Name"), QStringLiteral("Visa card"), false},
                                               {QStringLiteral("Cc number"), QStringLiteral("4111 1111"), true},
                                               {QStringLiteral("Owner"), QStringLiteral("Alice"), false},
                                               {QStringLiteral("Field"), QStringLiteral("x"), false}}));
    // This row fills both account_name and name, and the account name takes precedence as the
    // title.
    EXPECT_EQ(result.records[3].title, QStringLiteral("Main account"));

    const ImportRecord& id = result.records[4];
    EXPECT_EQ(id.kind, ImportKind::identity);
    EXPECT_EQ(id.where, QStringLiteral("ids.csv row 2"));
    EXPECT_EQ(id.title, QStringLiteral("Alice"));
    // Stops the test here if the field is absent, because the next line dereferences the pointer.
    ASSERT_NE(fieldNamed(id, QStringLiteral("Number")), nullptr);
    EXPECT_TRUE(fieldNamed(id, QStringLiteral("Number"))->secret);

    // The list is complete, so it also proves that the unrecognised other.csv causes no warning.
    EXPECT_EQ(result.warnings, (QList<ImportWarning>{{ImportWarningKind::skipped, QStringLiteral("Empty row."),
                                                      QStringLiteral("credentials.csv row 3")},
                                                     {ImportWarningKind::skipped, QStringLiteral("Empty row."),
                                                      QStringLiteral("personalInfo.csv row 2")}}));
}

TEST(DashlaneCsv, FirstExistingColumnWinsEvenWhenItsCellIsEmpty) {
    const DashlaneCsvImporter reader;
    // The username column exists, so it is the one used, and its empty cell gives an empty user
    // name even though the email column of the same row is filled.
    const ImportParseResult result =
        reader.parse(inputOf("title,username,email,password\nSite,,bob@mail.example,pw\n", "credentials.csv"), {});
    ASSERT_EQ(result.records.size(), 1);
    EXPECT_EQ(result.records[0].username, QString());
    EXPECT_EQ(result.records[0].where, QStringLiteral("credentials.csv row 2"));

    // Without a username column, login and then email are the user name.
    const ImportParseResult byEmail =
        reader.parse(inputOf("title,email,domain\nSite,bob@mail.example,mail.example\n", "x.csv"), {});
    EXPECT_EQ(byEmail.records[0].username, QStringLiteral("bob@mail.example"));
    EXPECT_EQ(byEmail.records[0].urls, QStringList{QStringLiteral("mail.example")});
}

// Each refusal has its own sentence, so the tests compare the full text to show which check
// stopped the file.
TEST(DashlaneCsv, Refusals) {
    const DashlaneCsvImporter reader;
    auto errorOf = [&](const ImportInput& input) { return formatErrorOf([&] { reader.parse(input, {}); }); };
    // Rows of other members do not make a Dashlane export.
    EXPECT_EQ(errorOf(dashlaneZipInput({{"payments.csv", bytesOf("name,cc_number\nVisa,4111\n")}})), kNotDashlane);
    // The folder rule: exact name first, then only a member inside a folder, in any case.
    EXPECT_EQ(errorOf(dashlaneZipInput({{"Credentials.csv", bytesOf("title\nA\n")}})), kNotDashlane);
    // Getting one record back shows that the member was found and read, not just that no error was
    // raised.
    EXPECT_EQ(reader.parse(dashlaneZipInput({{"Export/Credentials.CSV", bytesOf("title\nA\n")}}), {}).records.size(),
              1);
    // A member without any row of text does not count.
    EXPECT_EQ(errorOf(dashlaneZipInput({{"credentials.csv", bytesOf("\n\n")}})), kNotDashlane);
    // A plain CSV file without rows gets the general sentence of the CSV importers; the one about
    // missing members is kept for archives.
    EXPECT_EQ(errorOf(inputOf("", "credentials.csv")), QStringLiteral("That file has no rows to import."));
    // An archive whose member claims a gigabyte is refused before anything is inflated.
    ZipMember huge{"credentials.csv", bytesOf("title\nA\n")};
    // Only the claimed size changes, to 1,073,741,824 bytes, while the actual content stays at 8
    // bytes. The refusal must therefore rest on what the archive states.
    huge.size = 1u << 30;
    EXPECT_EQ(errorOf(dashlaneZipInput({huge})), QStringLiteral("A file inside that archive is too large to import."));
    EXPECT_EQ(reader.canRead(dashlaneZipInput({huge})), 100); // detection reads only the directory
}

TEST(DashlaneJson, Scores) {
    const DashlaneJsonImporter reader;
    // The root must be an object with one of the two main lists, spelled in capitals. White space
    // before it is harmless, and an IDENTITY list alone is too weak a sign. As with the CSV
    // reader, a missing extension passes and txt does not.
    const std::pair<ImportInput, int> cases[] = {
        {inputOf(" \n{\"AUTHENTIFIANT\": []}", "export.json"), 100},
        {inputOf("{\"SECURENOTE\": []}", "export"), 100},
        {inputOf("{\"AUTHENTIFIANT\": []}", "export.txt"), 0},
        {inputOf("[{\"AUTHENTIFIANT\": []}]", "export.json"), 0},
        {inputOf("{\"IDENTITY\": []}", "export.json"), 0},
        {inputOf("{\"authentifiant\": []}", "export.json"), 0},
    };
    for (const auto& [input, score] : cases)
        EXPECT_EQ(reader.canRead(input), score) << input.name.toStdString() << " " << score;
}

TEST(DashlaneJson, ReadsEachList) {
    const DashlaneJsonImporter reader;
    // Each list mixes usable values with ones that must be dropped: a string among the login
    // objects, a login of blanks, a false, a null and a text where a list might be expected.
    const ImportParseResult result = reader.parse(inputOf(R"({
        "AUTHENTIFIANT": [
            {"title": " Mail ", "login": "", "email": " bob@mail.example ", "password": " pw ", "note": " n ",
             "domain": " mail.example ", "secondaryLogin": " bob2 "},
            "not an object",
            {"title": "Bank", "login": "alice", "email": "alice@bank.example"},
            {"title": "  ", "password": ""}
        ],
        "SECURENOTE": [{"title": "Wifi", "content": " secret code "}],
        "PAYMENTMEANS_CREDITCARD": [
            {"name": "Visa", "cardNumber": "4111", "securityCode": 123, "expired": false, "owner": "  "}
        ],
        "IDENTITY": [{"title": "Me", "fullName": "Alice A", "name": "ignored as title", "ssn": null}],
        "OTHER": "ignored"
    })",
                                                          "export.json"),
                                                  {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Dashlane (older JSON)"));
    ASSERT_EQ(result.records.size(), 5);

    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.where, QStringLiteral("Login 1"));
    EXPECT_EQ(mail.title, QStringLiteral("Mail"));
    // The login value is present but empty, so the reader falls through to the e-mail, which it
    // trims.
    EXPECT_EQ(mail.username, QStringLiteral("bob@mail.example"));
    EXPECT_EQ(mail.password, QStringLiteral(" pw "));
    // Notes keep their blanks just as passwords do; the title, the address and the user name are
    // trimmed.
    EXPECT_EQ(mail.notes, QStringLiteral(" n "));
    EXPECT_EQ(mail.urls, QStringList{QStringLiteral("mail.example")});
    // The e-mail is the user name, so it is not repeated as a field.
    EXPECT_EQ(mail.fields, (QList<ImportField>{{QStringLiteral("Secondary login"), QStringLiteral("bob2"), false}}));

    const ImportRecord& bank = result.records[1];
    EXPECT_EQ(bank.where, QStringLiteral("Login 2")); // the string in between has no number
    EXPECT_EQ(bank.username, QStringLiteral("alice"));
    // Here the login value supplies the user name, so the e-mail would be lost if it were not kept
    // as a field.
    EXPECT_EQ(bank.fields,
              (QList<ImportField>{{QStringLiteral("Email"), QStringLiteral("alice@bank.example"), false}}));

    const ImportRecord& note = result.records[2];
    EXPECT_EQ(note.kind, ImportKind::note);
    EXPECT_EQ(note.where, QStringLiteral("Note 1"));
    EXPECT_EQ(note.notes, QStringLiteral(" secret code "));

    const ImportRecord& card = result.records[3];
    EXPECT_EQ(card.kind, ImportKind::card);
    EXPECT_EQ(card.where, QStringLiteral("PAYMENTMEANS_CREDITCARD 1"));
    EXPECT_EQ(card.title, QStringLiteral("Visa"));
    // Labels are the JSON keys as they stand, unlike the reworded column names of the CSV reader.
    // The number 123 becomes text, and neither the false value nor the owner of blanks leaves a
    // field.
    EXPECT_EQ(card.fields, (QList<ImportField>{{QStringLiteral("name"), QStringLiteral("Visa"), false},
                                               {QStringLiteral("cardNumber"), QStringLiteral("4111"), true},
                                               {QStringLiteral("securityCode"), QStringLiteral("123"), true}}));

    const ImportRecord& identity = result.records[4];
    EXPECT_EQ(identity.kind, ImportKind::identity);
    EXPECT_EQ(identity.where, QStringLiteral("IDENTITY 1"));
    EXPECT_EQ(identity.title, QStringLiteral("Alice A")); // the first of fullName and name
    // The null ssn is dropped, which leaves title, fullName and name.
    EXPECT_EQ(identity.fields.size(), 3);

    // Only objects are numbered, so Mail is 1, Bank is 2 and the blank login is 3. The string
    // between them is passed over without a warning.
    EXPECT_EQ(result.warnings, (QList<ImportWarning>{{ImportWarningKind::skipped, QStringLiteral("Empty row."),
                                                      QStringLiteral("Login 3")}}));
}

TEST(DashlaneJson, NamesEveryListItDoesNotReadWithItsCount) {
    // EMAIL has two entries and PHONE one, which covers both the plural and the singular sentence.
    // The empty COMPANY list and the VERSION text hold no entries to lose, so neither may be
    // mentioned.
    const ImportParseResult result =
        DashlaneJsonImporter().parse(inputOf(R"({"AUTHENTIFIANT": [{"title": "Mail", "login": "ada", "password": "pw"}],
                    "EMAIL": [{"email": "ada@example.com", "emailName": "Personal"}, {"email": "ada@work.example"}],
                    "COMPANY": [], "PHONE": [{"number": "+44 20 7946 0000"}], "VERSION": "6"})",
                                             "export.json"),
                                     {});
    ASSERT_EQ(result.records.size(), 1);
    EXPECT_EQ(result.warnings,
              (QList<ImportWarning>{
                  {ImportWarningKind::notImported,
                   QStringLiteral("2 entries of this list were not imported: the importer does not read it."),
                   QStringLiteral("EMAIL")},
                  {ImportWarningKind::notImported,
                   QStringLiteral("1 entry of this list was not imported: the importer does not read it."),
                   QStringLiteral("PHONE")}}));
}

TEST(DashlaneJson, Refusals) {
    const DashlaneJsonImporter reader;
    // The name always ends in .json, so these cases differ in their text alone.
    auto errorOf = [&](const std::string& text) {
        return formatErrorOf([&] { reader.parse(inputOf(text, "export.json"), {}); });
    };
    EXPECT_EQ(errorOf("not json"), kUnreadableJson);
    EXPECT_EQ(errorOf("[]"), kUnreadableJson);
    EXPECT_EQ(errorOf(""), kUnreadableJson);
    // A million levels of nesting are refused without recursing through them.
    const std::string deep =
        test::concat("{\"AUTHENTIFIANT\": ", std::string(1'000'000, '['), std::string(1'000'000, ']'), "}");
    EXPECT_EQ(errorOf(deep), kUnreadableJson);
    // A list key holding something else is a broken file, told with the import's general sentence.
    EXPECT_THROW(reader.parse(inputOf(R"({"AUTHENTIFIANT": {"title": "x"}})", "export.json"), {}), std::runtime_error);
    // A null in place of the list counts as no entries, so the file is read and gives no records,
    // in contrast to the object refused just above.
    EXPECT_TRUE(reader.parse(inputOf(R"({"AUTHENTIFIANT": null})", "export.json"), {}).records.isEmpty());
}
