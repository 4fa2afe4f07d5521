#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <vector>

#include "core/importers/one_password_importers.h"
#include "fixture_files.h"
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

ImportInput onePasswordZipInput(const std::vector<ZipMember>& members, const char* name) {
    return ImportInput{buildZip(members), QString::fromUtf8(name)};
}

const QString kOnePasswordUnreadable = QStringLiteral("That 1Password export could not be read.");
const QString kOnePasswordDot = QStringLiteral(" \u00B7 ");

ImportInput onePux(const std::string& exportData, const char* name = "export.1pux") {
    return ImportInput{
        buildZip({{"export.attributes", bytesOf("{\"version\":3}")}, {"export.data", bytesOf(exportData)}}),
        QString::fromUtf8(name)};
}

// An export of one account with one vault holding the given items (a JSON list).
std::string onePasswordOneVault(const std::string& items) {
    return test::concat(R"({"accounts":[{"attrs":{"name":"Me"},"vaults":[{"attrs":{"name":"Private"},"items":)", items,
                        "}]}]}");
}

ImportParseResult parseOnePux(const std::string& exportData) {
    return OnePuxImporter().parse(onePux(exportData), {});
}

} // namespace

TEST(OnePux, Scores) {
    const OnePuxImporter reader;
    EXPECT_EQ(reader.canRead(onePux("{}", "anything.bin")), 100);
    EXPECT_EQ(reader.canRead(onePasswordZipInput({{"export.data", bytesOf("{}")}}, "a.1pux")), 0);
    EXPECT_EQ(
        reader.canRead(onePasswordZipInput({{"x/export.data", bytesOf("{}")}, {"x/export.attributes", {}}}, "a.1pux")),
        0);
    EXPECT_EQ(reader.canRead(inputOf("{\"accounts\":[]}", "export.1pux")), 0);
    EXPECT_EQ(reader.canRead(inputOf("PK\x03\x04garbage", "export.1pux")), 0);
}

TEST(OnePux, LoginsAndTheirFields) {
    const ImportParseResult result = parseOnePux(onePasswordOneVault(R"([
        {"uuid": "a", "favIndex": 1, "categoryUuid": "001", "state": "archived",
         "overview": {"title": " Mail ", "url": " https://mail.example ",
                      "urls": [{"url": "https://mail.example"}, {"url": " https://alt.example "}, {"label": "x"}],
                      "tags": [" work ", "", 5, "mail"]},
         "details": {"notesPlain": " keep me ",
                     "loginFields": [
                        {"value": " alice ", "designation": "username", "name": "u"},
                        {"value": "", "designation": "password", "name": "p"},
                        {"value": " s3cret ", "designation": "password", "name": "p"},
                        {"value": "bob", "designation": "username", "name": "other user", "fieldType": "T"},
                        {"value": "1234", "name": "", "fieldType": "P"}],
                     "password": "ignored: the login field came first",
                     "passkey": {"credentialId": "x"},
                     "sections": [
                        {"title": "Extra", "fields": [
                           {"title": "Password", "id": "p2", "value": {"concealed": "second"}},
                           {"title": "One-time", "value": {"totp": " otpauth://totp/a "}},
                           {"title": "Backup", "value": {"totp": "JBSWY3DP"}},
                           {"title": "Expiry", "value": {"monthYear": 202503}},
                           {"title": "Odd month", "value": {"monthYear": 20253}},
                           {"title": "No month", "value": {"monthYear": 0}},
                           {"title": "Born", "value": {"date": 1700000000}},
                           {"id": "home", "value": {"address": {"street": " 1 Main St ", "city": "Town",
                                                                "zip": "", "country": "NL"}}},
                           {"value": {"email": {"email_address": "a@b.example"}}},
                           {"title": "Site", "value": {"url": "https://c.example"}},
                           {"title": "Scan", "value": {"file": {"name": "scan.png"}}},
                           {"title": "Linked", "value": {"reference": "uuid"}},
                           {"title": "Mystery", "value": {"unknownKind": " secret thing "}},
                           {"title": "Blank", "value": {"unknownKind": "   "}},
                           {"title": "Nulls first", "value": {"concealed": null, "string": "plain"}},
                           "not an object"
                        ]}
                     ]}},
        {"categoryUuid": "001", "details": {"loginFields": [{"value": "pw", "name": "Password", "fieldType": "P"}]}}
    ])"));
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.kind, ImportKind::login);
    EXPECT_EQ(mail.where, QStringLiteral("Item 1"));
    EXPECT_EQ(mail.title, QStringLiteral("Mail"));
    EXPECT_EQ(mail.notes, QStringLiteral(" keep me "));
    EXPECT_TRUE(mail.favorite);
    EXPECT_EQ(mail.tags, test::texts({"work", "mail", "Archived in 1Password"}));
    EXPECT_EQ(mail.urls, test::texts({"https://mail.example", "https://alt.example"}));
    EXPECT_EQ(mail.username, QStringLiteral("alice"));
    EXPECT_EQ(mail.password, QStringLiteral(" s3cret "));
    EXPECT_EQ(mail.totp, QStringLiteral("otpauth://totp/a"));
    EXPECT_EQ(mail.passkeyCount, 1);
    EXPECT_EQ(mail.attachmentCount, 1);
    EXPECT_TRUE(mail.folder.isEmpty()); // one vault only
    const QString extra = QStringLiteral("Extra") + kOnePasswordDot;
    EXPECT_EQ(mail.fields, (QList<ImportField>{
                               {QStringLiteral("other user"), QStringLiteral("bob"), false},
                               {QStringLiteral("Field"), QStringLiteral("1234"), true},
                               {extra + QStringLiteral("Password"), QStringLiteral("second"), true},
                               {extra + QStringLiteral("Backup"), QStringLiteral("JBSWY3DP"), true},
                               {extra + QStringLiteral("Expiry"), QStringLiteral("03/2025"), false},
                               {extra + QStringLiteral("Odd month"), QStringLiteral("20253"), false},
                               {extra + QStringLiteral("Born"), QStringLiteral("2023-11-14"), false},
                               {extra + QStringLiteral("home"), QStringLiteral("1 Main St, Town, NL"), false},
                               {extra + QStringLiteral("Field"), QStringLiteral("a@b.example"), false},
                               {extra + QStringLiteral("Site"), QStringLiteral("https://c.example"), false},
                               {extra + QStringLiteral("Mystery"), QStringLiteral(" secret thing "), true},
                               {extra + QStringLiteral("Nulls first"), QStringLiteral("plain"), false},
                           }));

    // A plain secret field named Password, outside any section, is the password.
    const ImportRecord& second = result.records[1];
    EXPECT_EQ(second.password, QStringLiteral("pw"));
    EXPECT_TRUE(second.fields.isEmpty());
}

TEST(OnePux, PasswordFromASectionAndFromDetails) {
    const ImportParseResult result = parseOnePux(onePasswordOneVault(R"([
        {"categoryUuid": "005", "details": {"sections": [{"fields": [
            {"title": "password", "id": "x", "value": {"concealed": "from section"}},
            {"title": "PIN", "id": "pin", "value": {"concealed": "1234"}}]}]}},
        {"categoryUuid": "001", "details": {"password": " from details "}}
    ])"));
    ASSERT_EQ(result.records.size(), 2);
    EXPECT_EQ(result.records[0].password, QStringLiteral("from section"));
    EXPECT_EQ(result.records[0].fields, (QList<ImportField>{{QStringLiteral("PIN"), QStringLiteral("1234"), true}}));
    EXPECT_EQ(result.records[1].password, QStringLiteral(" from details "));
}

TEST(OnePux, ApiCredentialsSshKeysAndOtherCategories) {
    const ImportParseResult result = parseOnePux(onePasswordOneVault(R"([
        {"categoryUuid": "112", "overview": {"title": "API"}, "details": {"password": "old", "sections": [{"fields": [
            {"title": "username", "id": "username", "value": {"string": "first"}},
            {"title": "user", "id": "username", "value": {"string": " second "}},
            {"title": "credential", "id": "credential", "value": {"concealed": "tok"}}]}]}},
        {"categoryUuid": "114", "overview": {"title": "Key"}, "details": {"sections": [{"title": "K", "fields": [
            {"title": "private key", "value": {"sshKey": {"privateKey": "PRIV1",
                                                          "metadata": {"publicKey": "ssh-ed25519 AAA"}}}},
            {"title": "old key", "value": {"sshKey": {"privateKey": "PRIV2"}}}]}]}},
        {"categoryUuid": "002", "overview": {"title": "Card"}, "details": {"sections": [{"fields": [
            {"title": "number", "value": {"creditCardNumber": "4111"}},
            {"title": "type", "value": {"creditCardType": "visa"}}]}]}},
        {"categoryUuid": "004", "overview": {"title": "Me"}},
        {"categoryUuid": "999", "overview": {"title": "Anything else"}},
        {"categoryUuid": "006", "overview": {"title": "Scan"}},
        {"categoryUuid": "001", "state": "trashed", "overview": {"title": "Gone"}},
        {"categoryUuid": "001", "state": "deleted"},
        {"categoryUuid": "001", "overview": {"tags": ["only a tag"]}}
    ])"));
    ASSERT_EQ(result.records.size(), 5);
    const ImportRecord& api = result.records[0];
    EXPECT_EQ(api.kind, ImportKind::apiKey);
    EXPECT_EQ(api.username, QStringLiteral("second")); // an API key's user name is replaced
    EXPECT_EQ(api.password, QStringLiteral("tok"));
    EXPECT_TRUE(api.fields.isEmpty());

    const ImportRecord& key = result.records[1];
    EXPECT_EQ(key.kind, ImportKind::sshKey);
    EXPECT_EQ(key.privateKey, QStringLiteral("PRIV1"));
    EXPECT_EQ(key.publicKey, QStringLiteral("ssh-ed25519 AAA"));
    EXPECT_EQ(key.fields, (QList<ImportField>{{QStringLiteral("K") + kOnePasswordDot + QStringLiteral("old key"),
                                               QStringLiteral("PRIV2"), true}}));

    const ImportRecord& card = result.records[2];
    EXPECT_EQ(card.kind, ImportKind::card);
    EXPECT_EQ(card.fields, (QList<ImportField>{{QStringLiteral("number"), QStringLiteral("4111"), true},
                                               {QStringLiteral("type"), QStringLiteral("visa"), false}}));
    EXPECT_EQ(result.records[3].kind, ImportKind::identity);
    EXPECT_EQ(result.records[4].kind, ImportKind::note);

    EXPECT_EQ(result.warnings,
              (QList<ImportWarning>{
                  {ImportWarningKind::notImported, QStringLiteral("A document (file): Zelvon does not import files."),
                   QStringLiteral("Item 6")},
                  {ImportWarningKind::skipped, QStringLiteral("In the 1Password trash."), QStringLiteral("Item 7")},
                  {ImportWarningKind::skipped, QStringLiteral("In the 1Password trash."), QStringLiteral("Item 8")},
                  {ImportWarningKind::skipped, QStringLiteral("Empty item."), QStringLiteral("Item 9")},
              }));
}

TEST(OnePux, VaultNamesBecomeFoldersOnlyWhenThereAreSeveral) {
    const ImportParseResult result = parseOnePux(R"({"accounts": [
        {"vaults": [{"attrs": {"name": " Private "}, "items": [{"categoryUuid": "003", "overview": {"title": "A"}}]}]},
        {"vaults": [{"attrs": {"name": ""}, "items": [{"categoryUuid": "003", "overview": {"title": "B"}}]},
                    "not a vault"]}
    ]})");
    ASSERT_EQ(result.records.size(), 2);
    EXPECT_EQ(result.records[0].folder, QStringList{QStringLiteral(" Private ")});
    EXPECT_TRUE(result.records[1].folder.isEmpty());
    EXPECT_EQ(result.records[1].where, QStringLiteral("Item 2"));
}

TEST(OnePux, Refusals) {
    const OnePuxImporter reader;
    auto errorOf = [&](const ImportInput& input) { return formatErrorOf([&] { reader.parse(input, {}); }); };
    EXPECT_EQ(errorOf(onePasswordZipInput({{"data/export.data", bytesOf("{}")}}, "x.1pux")),
              QStringLiteral("That is not a 1Password export: export.data is missing."));
    EXPECT_EQ(errorOf(onePux("{\"accounts\": {}}")), kOnePasswordUnreadable);
    EXPECT_EQ(errorOf(onePux("[]")), kOnePasswordUnreadable);
    EXPECT_EQ(errorOf(onePux("{\"accounts\": [")), kOnePasswordUnreadable);
    EXPECT_EQ(errorOf(inputOf("not a zip", "x.1pux")), QStringLiteral("That is not a zip file."));

    // A million levels of nesting are refused, not recursed through.
    const std::string deep =
        test::concat("{\"accounts\": ", std::string(1'000'000, '['), std::string(1'000'000, ']'), "}");
    EXPECT_EQ(errorOf(onePux(deep)), kOnePasswordUnreadable);

    // A member that claims a gigabyte is refused before inflating; one that lies about its size stops at the limit.
    ZipMember huge{"export.data", bytesOf("{}")};
    huge.size = 1u << 30;
    EXPECT_EQ(errorOf(onePasswordZipInput({huge}, "x.1pux")),
              QStringLiteral("A file inside that archive is too large to import."));
    const auto [bomb, bombCrc] = test::deflateRun(' ', 60u << 20);
    ZipMember lying{"export.data", {}, 8};
    lying.compressed = bomb;
    lying.size = 1000;
    lying.crc = bombCrc;
    EXPECT_EQ(errorOf(onePasswordZipInput({lying}, "x.1pux")),
              QStringLiteral("A file inside that archive expands to more than the importer reads."));

    // Item objects past 100,000 are refused; non-objects are not counted.
    std::string items = "[\"x\"";
    for (int i = 0; i < 100'000; ++i)
        items += ",{}";
    EXPECT_TRUE(errorOf(onePux(onePasswordOneVault(items + "]"))).startsWith(u"(no failure)"));
    EXPECT_EQ(errorOf(onePux(onePasswordOneVault(items + ",{}]"))), QStringLiteral("That file has too many items."));

    // A list that is something else is a broken file, told with the import's general sentence.
    EXPECT_THROW(reader.parse(onePux(onePasswordOneVault("{}")), {}), std::runtime_error);
    EXPECT_THROW(reader.parse(onePux(onePasswordOneVault(R"([{"categoryUuid":"001","overview":{"tags":"a"}}])")), {}),
                 std::runtime_error);
    // An overview or details of another type counts as empty.
    EXPECT_EQ(
        parseOnePux(onePasswordOneVault(R"([{"categoryUuid":"001","overview":3,"details":"x"}])")).warnings.size(), 1);
}

TEST(OnePasswordCsv, ScoresAndRows) {
    const OnePasswordCsvImporter reader;
    const std::pair<const char*, int> scores[] = {
        {"Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes,Extra", 109},
        {"Title,Url,Username,Password,OTPAuth,Notes", 50},
        // An older export: only its own source's choice brings it here (see the registry's detection).
        {"Title,Url,Username,Password,Notes", 5},
        {"Title,Url,Username,Password", 0},
    };
    for (const auto& [header, score] : scores)
        EXPECT_EQ(reader.canRead(inputOf(test::concat(header, "\n"), "export.csv")), score) << header;

    const ImportParseResult result = reader.parse(
        inputOf("Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes\n"
                "Mail,\"https://a.example\nhttps://b.example\", alice , pw ,otpauth://x,yes,yes,\"a; b,,c\",note\n"
                "Other,,,,,0,no,,\n"),
        {});
    EXPECT_EQ(result.sourceName, QStringLiteral("1Password (CSV)"));
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.kind, ImportKind::login);
    EXPECT_EQ(mail.urls, test::texts({"https://a.example", "https://b.example"}));
    EXPECT_EQ(mail.username, QStringLiteral("alice"));
    EXPECT_EQ(mail.password, QStringLiteral(" pw "));
    EXPECT_EQ(mail.totp, QStringLiteral("otpauth://x"));
    EXPECT_TRUE(mail.favorite);
    EXPECT_EQ(mail.tags, test::texts({"a", "b", "c", "Archived in 1Password"}));
    EXPECT_EQ(mail.notes, QStringLiteral("note"));
    EXPECT_FALSE(result.records[1].favorite);
    EXPECT_TRUE(result.records[1].tags.isEmpty());
}

TEST(OnePasswordCsv, OlderLoginsAndTheCardsAndIdentitiesOfVersion7) {
    const OnePasswordCsvImporter reader;
    const ImportParseResult logins = reader.parse(test::fixtureInput(QStringLiteral("1password/older_logins.csv")), {});
    ASSERT_EQ(logins.records.size(), 2);
    EXPECT_EQ(logins.records[0].title, QStringLiteral("Mail"));
    EXPECT_EQ(logins.records[0].username, QStringLiteral("ada"));
    EXPECT_EQ(logins.records[0].password, QStringLiteral("pw-mail"));
    EXPECT_EQ(logins.records[0].urls, test::texts({"https://mail.example"}));
    EXPECT_EQ(logins.records[0].notes, QStringLiteral("Main account"));
    EXPECT_TRUE(logins.records[0].fields.isEmpty());

    const ImportInput cards = test::fixtureInput(QStringLiteral("1password/cards_identities.csv"));
    EXPECT_EQ(reader.canRead(cards), 5);
    const ImportParseResult result = reader.parse(cards, {});
    EXPECT_TRUE(result.warnings.isEmpty());
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& visa = result.records[0];
    EXPECT_EQ(visa.kind, ImportKind::card);
    EXPECT_EQ(visa.where, QStringLiteral("Row 2"));
    EXPECT_EQ(visa.title, QStringLiteral("Visa"));
    EXPECT_EQ(visa.notes, QStringLiteral("Everyday card"));
    EXPECT_TRUE(visa.password.isEmpty());
    EXPECT_EQ(visa.fields,
              (QList<ImportField>{{QStringLiteral("Cardholder name"), QStringLiteral("Ada Lovelace"), false},
                                  {QStringLiteral("Type"), QStringLiteral("Visa"), false},
                                  {QStringLiteral("Number"), QStringLiteral("4111111111111111"), true},
                                  {QStringLiteral("Verification number"), QStringLiteral("123"), true},
                                  {QStringLiteral("Expiry date"), QStringLiteral("12/2027"), false}}));
    const ImportRecord& ada = result.records[1];
    EXPECT_EQ(ada.kind, ImportKind::identity);
    EXPECT_EQ(ada.fields,
              (QList<ImportField>{{QStringLiteral("First name"), QStringLiteral("Ada"), false},
                                  {QStringLiteral("Last name"), QStringLiteral("Lovelace"), false},
                                  {QStringLiteral("Birth date"), QStringLiteral("1815-12-10"), false},
                                  {QStringLiteral("Email"), QStringLiteral("ada@example.com"), false},
                                  {QStringLiteral("Default phone"), QStringLiteral("+44 20 7946 0000"), false}}));
}

namespace {

struct OnePasswordCsvRecord {
    ImportKind kind;
    const char* title;
    std::vector<std::tuple<const char*, const char*, bool>> fields;
};

QList<ImportField> onePasswordFieldsOf(const std::vector<std::tuple<const char*, const char*, bool>>& fields) {
    QList<ImportField> out;
    for (const auto& [label, value, secret] : fields)
        out.append({QString::fromUtf8(label), QString::fromUtf8(value), secret});
    return out;
}

} // namespace

// The Mac writes a category for each row and names its columns "label(key)"; Windows numbers them
// ("1: NUMBER", "NAME 1: FIRST NAME") and leaves the kind to the columns a row fills. Either way a card or an
// identity keeps every value it holds, password column or not.
TEST(OnePasswordCsv, CardsAndIdentitiesOfTheMacAndWindowsExportsKeepTheirFields) {
    const OnePasswordCsvImporter reader;
    const std::pair<const char*, std::vector<OnePasswordCsvRecord>> files[] = {
        {"1password/mac_all_types.csv",
         {{ImportKind::login, "Mail", {}},
          {ImportKind::card,
           "Visa",
           {{"Cardholder name", "Ada Lovelace", false},
            {"Number", "4111111111111111", true},
            {"Verification number", "123", true},
            {"Expiry date", "12/2027", false},
            {"Type", "Visa", false},
            {"Issuing bank", "Example Bank", false}}},
          {ImportKind::identity,
           "Ada",
           {{"First name", "Ada", false},
            {"Initial", "A", false},
            {"Last name", "Lovelace", false},
            {"Birth date", "1815-12-10", false},
            {"Email", "ada@example.com", false},
            {"Default phone", "+44 20 7946 0000", false}}},
          {ImportKind::note, "Club", {{"Category", "Membership", false}, {"Member since", "2019", false}}}}},
        {"1password/windows_cards.csv",
         {{ImportKind::login, "Mail", {}},
          {ImportKind::card,
           "Visa",
           {{"Cardholder name", "Ada Lovelace", false},
            {"Type", "Visa", false},
            {"Number", "4111111111111111", true},
            {"Verification number", "123", true},
            {"Expiry date", "12/2027", false},
            {"Valid from", "01/2023", false}}}}},
        {"1password/windows_identities.csv",
         {{ImportKind::identity,
           "Ada",
           {{"First name", "Ada", false},
            {"Initial", "A", false},
            {"Last name", "Lovelace", false},
            {"Birth date", "1815-12-10", false},
            {"Address", "12 St James's Square, London", false},
            {"Email", "ada@example.com", false},
            {"Default phone", "+44 20 7946 0000", false}}}}},
    };
    for (const auto& [path, expected] : files) {
        const ImportInput input = test::fixtureInput(QString::fromUtf8(path));
        EXPECT_EQ(reader.canRead(input), 5) << path;
        const ImportParseResult result = reader.parse(input, {});
        EXPECT_TRUE(result.warnings.isEmpty()) << path;
        ASSERT_EQ(result.records.size(), static_cast<qsizetype>(expected.size())) << path;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const ImportRecord& record = result.records[static_cast<qsizetype>(i)];
            EXPECT_EQ(record.kind, expected[i].kind) << path << " " << i;
            EXPECT_EQ(record.title, QString::fromUtf8(expected[i].title)) << path << " " << i;
            EXPECT_EQ(record.fields, onePasswordFieldsOf(expected[i].fields)) << path << " " << i;
        }
    }
    // The login values stay where they belong, whatever the file's layout.
    const ImportParseResult mac = reader.parse(test::fixtureInput(QStringLiteral("1password/mac_all_types.csv")), {});
    EXPECT_EQ(mac.records[0].username, QStringLiteral("ada"));
    EXPECT_EQ(mac.records[0].password, QStringLiteral("pw-mail"));
    EXPECT_EQ(mac.records[0].urls, test::texts({"https://mail.example"}));
    EXPECT_EQ(mac.records[0].notes, QStringLiteral("main account"));
    EXPECT_EQ(mac.records[1].notes, QStringLiteral("everyday card"));
    EXPECT_TRUE(mac.records[1].password.isEmpty());
}
