/*
 * Feeds password exports, built in memory or loaded as fixtures, to a JSON/zip importer and a CSV
 * importer and checks what comes out. canRead turns an input's name and content into a score,
 * while parse yields records plus warnings for skipped or ignored data, or throws when the export
 * as a whole cannot be used. The tests share constants and small builders but no mutable state, so
 * they can run in any order. Messages, labels and positions are compared in full, so rewording one
 * in an importer means changing it here as well.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/importers/proton_pass_importers.h"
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

ImportInput protonPassZipInput(const std::vector<ZipMember>& members, const char* name) {
    return ImportInput{buildZip(members), QString::fromUtf8(name)};
}

const QString kProtonPassEncrypted =
    QStringLiteral("That Proton Pass export is PGP-encrypted, which the importer does not open. Export again from "
                   "Proton Pass without encryption (JSON or CSV).");
const QString kProtonPassUnreadable = QStringLiteral("That Proton Pass export could not be read.");
// Joins a section's name to a field's name in an identity's labels, as in "Work · Office".
const QString kProtonPassDot = QStringLiteral(" \u00B7 ");
// Only the armour lines matter: the tests using this text expect a score or a refusal, so its body
// need not be a complete message.
constexpr const char* kArmour = "-----BEGIN PGP MESSAGE-----\n\nwcBMA0\n-----END PGP MESSAGE-----\n";

// An export with one vault "Personal" holding the given items (a JSON list).
std::string protonPassOneVault(const std::string& items) {
    // The spaces around the vault's name are deliberate: the logins test expects the folder
    // "Personal", which proves the name is trimmed. The three closing braces end the vault, the
    // "vaults" object and the root, so the caller passes a complete JSON value for "items",
    // brackets included.
    return test::concat(
        R"({"version": "1.20.0", "userId": "u", "encrypted": false, "vaults": {"v1": {"name": " Personal ", "items": )",
        items, "}}}");
}

// Lets exceptions from parse through, which the EXPECT_THROW checks in the refusals test depend
// on.
ImportParseResult parseJson(const std::string& text) {
    return ProtonPassJsonImporter().parse(inputOf(text, "Proton Pass_export.json"), {});
}

} // namespace

TEST(ProtonPassJson, Scores) {
    const ProtonPassJsonImporter reader;
    struct Case {
        const char* what;
        ImportInput input;
        int score;
    };
    // For zips, the folder name is matched with its case ("proton pass/" scores 0), but the data
    // file's name is not, and it may sit outside that folder: "Proton Pass/" together with
    // "x/DATA.JSON" still scores 100. For plain JSON, "vaults" needs "version" or "userId" beside
    // it, and the name must end in .json or have no extension. Armoured text scores 50 as .pgp and
    // 0 as .json, yet parse answers both with the encryption message.
    const Case cases[] = {
        {"zipped json", protonPassZipInput({{"Proton Pass/data.json", bytesOf("{}")}}, "export.zip"), 100},
        {"zipped pgp", protonPassZipInput({{"Proton Pass/data.pgp", bytesOf(kArmour)}}, "export.zip"), 100},
        {"data in another folder", protonPassZipInput({{"proton pass/data.json", bytesOf("{}")}}, "export.zip"), 0},
        {"folder without data", protonPassZipInput({{"Proton Pass/", {}}, {"Proton Pass/other.json", {}}}, "e.zip"), 0},
        {"folder and data apart", protonPassZipInput({{"Proton Pass/", {}}, {"x/DATA.JSON", {}}}, "e.zip"), 100},
        {"armoured .pgp", inputOf(kArmour, "export.pgp"), 50},
        {"armoured .json", inputOf(kArmour, "export.json"), 0},
        {"json with version", inputOf(" {\"version\": \"1\", \"vaults\": {}}", "export.json"), 100},
        {"json with userId, no extension", inputOf("{\"userId\": \"u\", \"vaults\": {}}", "export"), 100},
        {"json without version or userId", inputOf("{\"vaults\": {}}", "export.json"), 0},
        {"json named .txt", inputOf("{\"version\": \"1\", \"vaults\": {}}", "export.txt"), 0},
    };
    // The label is printed on failure, since the scores alone would not tell which row went wrong.
    for (const Case& c : cases)
        EXPECT_EQ(reader.canRead(c.input), c.score) << c.what;
}

TEST(ProtonPassJson, LoginsNotesCardsAndIdentities) {
    // Nine items go in and five records come out. Positions count every item from 1, skipped ones
    // too, so the card is "Item 6" although it is the third record.
    const ImportParseResult result = parseJson(protonPassOneVault(R"([
        {"state": 1, "pinned": true, "files": [{}, {}], "data": {"type": "login",
            "metadata": {"name": " Mail ", "note": " n "},
            "content": {"itemUsername": "", "username": "", "itemEmail": " bob@mail.example ", "password": " pw ",
                        "totpUri": " otpauth://totp/a ", "urls": [" https://a.example ", "https://a.example", "", 7],
                        "passkeys": [{}]},
            "extraFields": [
                {"fieldName": "PIN", "type": "hidden", "data": {"content": "1234"}},
                {"fieldName": "Since", "type": "timestamp", "data": {"timestamp": 1700000000}},
                {"fieldName": "Backup code", "type": "totp", "data": {"totpUri": "", "content": "JBSWY3DP"}},
                {"fieldName": " ", "type": "text", "data": {"content": " plain "}},
                {"fieldName": "Blank", "type": "text", "data": {"content": "  "}},
                "not an object"]}},
        {"state": 1, "pinned": "true", "data": {"type": "login", "metadata": {"name": "Both"},
            "content": {"itemUsername": " alice ", "itemEmail": "alice@mail.example", "username": "ignored"},
            "extraFields": [{"fieldName": "Note", "type": "text", "data": {"content": "x"}}]}},
        {"state": 2, "data": {"type": "login", "metadata": {"name": "Trashed"}}},
        {"state": 1, "data": {"type": "alias", "metadata": {"name": "a@alias.example"}}},
        {"state": 1, "data": "broken"},
        {"state": 1, "data": {"type": "creditCard", "metadata": {"name": "Visa"},
            "content": {"cardholderName": " Alice ", "number": "4111", "verificationCode": "123", "pin": 1234,
                        "expirationDate": "", "kind": null}}},
        {"state": 1, "data": {"type": "identity", "metadata": {"name": "Me"},
            "content": {"fullName": "Alice A", "phoneNumber": "555",
                        "extraSections": [{"sectionName": " Work ", "sectionFields": [
                            {"fieldName": "Office", "type": "text", "data": {"content": "Room 1"}}]}],
                        "extraPersonalDetails": [{"fieldName": "Nick", "type": "text", "data": {"content": "Al"}}],
                        "otherList": [{"fieldName": "Skipped", "type": "text", "data": {"content": "no"}}]}}},
        {"state": 1, "data": {"type": "sshKey", "metadata": {"name": "Key"},
            "content": {"privateKey": "PRIV\n", "publicKey": "ssh-ed25519 AAA"}}},
        {"state": 1, "data": {"type": "wifi", "metadata": {"name": ""}, "content": {"ssid": " "}}}
    ])"));
    EXPECT_EQ(result.sourceName, QStringLiteral("Proton Pass (JSON or zip)"));
    // ASSERT rather than EXPECT, because the lines below index into the list and must not run if
    // it is shorter.
    ASSERT_EQ(result.records.size(), 5);

    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.kind, ImportKind::login);
    EXPECT_EQ(mail.where, QStringLiteral("Item 1"));
    EXPECT_EQ(mail.title, QStringLiteral("Mail"));
    // Notes and passwords keep their outer spaces, where they may be meaningful; title, user name,
    // TOTP address and URLs are trimmed.
    EXPECT_EQ(mail.notes, QStringLiteral(" n "));
    EXPECT_TRUE(mail.favorite);
    EXPECT_EQ(mail.folder, QStringList{QStringLiteral("Personal")});
    // Both user name keys are empty, so the e-mail address becomes the user name, and no separate
    // "Email" field is made for it.
    EXPECT_EQ(mail.username, QStringLiteral("bob@mail.example"));
    EXPECT_EQ(mail.password, QStringLiteral(" pw "));
    EXPECT_EQ(mail.totp, QStringLiteral("otpauth://totp/a"));
    // Trimming makes the first two URLs equal, and both stay: duplicates are not removed here. The
    // empty string and the number 7 are dropped without failing the import.
    EXPECT_EQ(mail.urls, test::texts({"https://a.example", "https://a.example"}));
    EXPECT_EQ(mail.passkeyCount, 1);
    EXPECT_EQ(mail.attachmentCount, 2);
    // The last value in each entry marks a secret, set here for the "hidden" and "totp" types. The
    // timestamp becomes plain digits, the empty "totpUri" gives way to "content", and a blank name
    // turns into "Field". The field holding only spaces and the entry that is not an object
    // vanish, while " plain " keeps its spaces.
    EXPECT_EQ(mail.fields, (QList<ImportField>{{QStringLiteral("PIN"), QStringLiteral("1234"), true},
                                               {QStringLiteral("Since"), QStringLiteral("1700000000"), false},
                                               {QStringLiteral("Backup code"), QStringLiteral("JBSWY3DP"), true},
                                               {QStringLiteral("Field"), QStringLiteral(" plain "), false}}));

    const ImportRecord& both = result.records[1];
    EXPECT_EQ(both.where, QStringLiteral("Item 2"));
    EXPECT_FALSE(both.favorite); // only the boolean true marks a favourite
    EXPECT_EQ(both.username, QStringLiteral("alice"));
    // With a user name present, the address is kept as an "Email" field ahead of the item's own
    // extra fields. The "username" key loses to "itemUsername" and its value appears nowhere.
    EXPECT_EQ(both.fields, (QList<ImportField>{{QStringLiteral("Email"), QStringLiteral("alice@mail.example"), false},
                                               {QStringLiteral("Note"), QStringLiteral("x"), false}}));

    const ImportRecord& card = result.records[2];
    EXPECT_EQ(card.kind, ImportKind::card);
    EXPECT_EQ(card.where, QStringLiteral("Item 6"));
    // Labels come from the JSON keys, and the numeric pin 1234 becomes text. The empty date and
    // the null "kind" leave no field. The order is that of the export: a container that sorts its
    // keys, such as QJsonObject, would put "Pin" before "Verification code" and fail here.
    EXPECT_EQ(card.fields, (QList<ImportField>{{QStringLiteral("Cardholder name"), QStringLiteral("Alice"), false},
                                               {QStringLiteral("Number"), QStringLiteral("4111"), true},
                                               {QStringLiteral("Verification code"), QStringLiteral("123"), true},
                                               {QStringLiteral("Pin"), QStringLiteral("1234"), true}}));

    const ImportRecord& identity = result.records[3];
    EXPECT_EQ(identity.kind, ImportKind::identity);
    // Fields inside a section carry the trimmed section name as a prefix, while those from
    // "extraPersonalDetails" stand alone. "otherList" has the same shape but is ignored, so a list
    // is not imported merely because it looks like one of extra fields.
    EXPECT_EQ(identity.fields, (QList<ImportField>{{QStringLiteral("Full name"), QStringLiteral("Alice A"), false},
                                                   {QStringLiteral("Phone number"), QStringLiteral("555"), true},
                                                   {QStringLiteral("Work") + kProtonPassDot + QStringLiteral("Office"),
                                                    QStringLiteral("Room 1"), false},
                                                   {QStringLiteral("Nick"), QStringLiteral("Al"), false}}));

    const ImportRecord& key = result.records[4];
    EXPECT_EQ(key.kind, ImportKind::sshKey);
    // The final newline must survive: key text is stored as it came, unlike the trimmed titles and
    // user names.
    EXPECT_EQ(key.privateKey, QStringLiteral("PRIV\n"));
    EXPECT_EQ(key.publicKey, QStringLiteral("ssh-ed25519 AAA"));
    EXPECT_TRUE(key.fields.isEmpty());

    // Warnings follow item order. Item 5, whose "data" is a string, gives neither a record nor a
    // warning. Item 9 counts as empty because its name is empty and its only value is a space.
    EXPECT_EQ(result.warnings,
              (QList<ImportWarning>{
                  {ImportWarningKind::skipped, QStringLiteral("In the Proton Pass trash."), QStringLiteral("Item 3")},
                  {ImportWarningKind::skipped,
                   QStringLiteral("A Proton email alias: it lives in Proton, there is nothing to import."),
                   QStringLiteral("Item 4")},
                  {ImportWarningKind::skipped, QStringLiteral("Empty item."), QStringLiteral("Item 9")},
              }));
}

TEST(ProtonPassJson, ReadsTheZippedExport) {
    // The item has no "state" at all and is still imported; only the trashed state, 2 in these
    // tests, keeps an item out.
    const std::string data =
        protonPassOneVault(R"([{"data": {"type": "note", "metadata": {"name": "N", "note": "text"}}}])");
    const ImportInput input =
        protonPassZipInput({{"Proton Pass/", {}}, {"Proton Pass/data.json", bytesOf(data)}}, "export.zip");
    const ImportParseResult result = ProtonPassJsonImporter().parse(input, {});
    ASSERT_EQ(result.records.size(), 1);
    EXPECT_EQ(result.records[0].kind, ImportKind::note);
    EXPECT_EQ(result.records[0].notes, QStringLiteral("text"));
}

TEST(ProtonPassJson, Refusals) {
    const ProtonPassJsonImporter reader;
    // Runs parse and returns the text of the format error, or "(no failure)" when nothing was
    // thrown, so an accepted input can be checked with the same helper.
    auto errorOf = [&](const ImportInput& input) { return formatErrorOf([&] { reader.parse(input, {}); }); };
    auto zipOf = [](const std::vector<ZipMember>& members) { return protonPassZipInput(members, "export.zip"); };
    EXPECT_EQ(errorOf(zipOf({{"Proton Pass/data.pgp", bytesOf(kArmour)}})), kProtonPassEncrypted);
    EXPECT_EQ(errorOf(zipOf({{"Proton Pass/other.txt", bytesOf("x")}})),
              QStringLiteral("That zip file has no data.json: it is not a Proton Pass export."));
    EXPECT_EQ(errorOf(inputOf(kArmour, "export.pgp")), kProtonPassEncrypted);
    EXPECT_EQ(errorOf(inputOf(kArmour, "export.json")), kProtonPassEncrypted);
    // An export marked encrypted is refused even when its vaults are readable.
    EXPECT_EQ(
        errorOf(inputOf(R"({"encrypted": true, "vaults": {"v": {"items": [{"data": {"type": "note"}}]}}})", "e.json")),
        kProtonPassEncrypted);
    // Three ways to be unreadable: "vaults" of the wrong type, a root that is a list and merely
    // contains that word, and text that breaks off.
    EXPECT_EQ(errorOf(inputOf(R"({"encrypted": false, "vaults": []})", "e.json")), kProtonPassUnreadable);
    EXPECT_EQ(errorOf(inputOf(R"(["vaults"])", "e.json")), kProtonPassUnreadable);
    EXPECT_EQ(errorOf(inputOf("{", "e.json")), kProtonPassUnreadable);

    // A million levels of nesting are refused, not recursed through.
    std::string nested = "{\"vaults\": {\"v\": ";
    // Opening and closing brackets balance, so the text is valid JSON and its depth is the only
    // ground for refusing it.
    nested += std::string(1'000'000, '[');
    nested += std::string(1'000'000, ']');
    nested += "}}";
    EXPECT_EQ(errorOf(inputOf(nested, "export.json")), kProtonPassUnreadable);

    ZipMember huge{"Proton Pass/data.json", bytesOf("{}")};
    // Declares 1 GiB for a member that really holds two bytes, so the refusal must come from the
    // declared size and the test needs no large buffer.
    huge.size = 1u << 30;
    EXPECT_EQ(errorOf(zipOf({huge})), QStringLiteral("A file inside that archive is too large to import."));

    // The item limit counts trashed items too.
    std::string items = "[";
    // The list is left without its closing bracket so that both checks below can finish it in
    // their own way.
    for (int i = 0; i < 100'000; ++i)
        items += i ? ",{\"state\":2}" : "{\"state\":2}";
    // Exactly 100,000 items pass; the extra "{}" in the next check makes 100,001 and is refused.
    // Keep both checks when the limit changes, as together they pin the boundary.
    EXPECT_EQ(errorOf(inputOf(protonPassOneVault(items + "]"), "e.json")), QStringLiteral("(no failure)"));
    EXPECT_EQ(errorOf(inputOf(protonPassOneVault(items + ",{}]"), "e.json")),
              QStringLiteral("That file has too many items."));

    // Values of the wrong type are broken files, told with the import's general sentence.
    EXPECT_THROW(parseJson(protonPassOneVault(R"([{"state": "2"}])")), std::runtime_error);
    EXPECT_THROW(parseJson(R"({"vaults": {"v": {"items": {}}}})"), std::runtime_error);
    // A wrong type in "state", "items" or "files" stops the whole import, whereas a stray URL or a
    // "data" that is not an object, as in the logins test, only loses that piece.
    EXPECT_THROW(parseJson(protonPassOneVault(R"([{"data": {"type": "note"}, "files": 1}])")), std::runtime_error);
}

TEST(ProtonPassJson, PrettyLabels) {
    // A capital inside the key starts a new word and is lowered, and the first letter is raised:
    // "cardholderName" becomes "Cardholder name".
    EXPECT_EQ(ProtonPassJsonImporter::_pretty(QStringLiteral("cardholderName")), QStringLiteral("Cardholder name"));
    EXPECT_EQ(ProtonPassJsonImporter::_pretty(QStringLiteral("number")), QStringLiteral("Number"));
    // An empty key still needs a visible label, and gets the one used for extra fields with a
    // blank name.
    EXPECT_EQ(ProtonPassJsonImporter::_pretty(QString()), QStringLiteral("Field"));
}

TEST(ProtonPassCsv, ScoresAndRows) {
    const ProtonPassCsvImporter reader;
    // The last two headers differ only in "note", and dropping it takes the score from 50 to 0.
    // The full header's 109 lies above the 100 that the JSON reader gives in its own score test.
    const std::pair<const char*, int> scores[] = {
        {"type,name,url,email,username,password,note,totp,createTime,modifyTime,vault", 109},
        {"type,name,url,password,note,vault", 50},
        {"type,name,url,password,vault", 0},
    };
    for (const auto& [header, score] : scores)
        EXPECT_EQ(reader.canRead(inputOf(test::concat(header, "\n"), "export.csv")), score) << header;

    const ImportParseResult result = reader.parse(
        inputOf("type,name,url,email,username,password,note,totp,vault\n"
                "login,Mail,\"https://a.example, https://b.example\",bob@mail.example,bob, pw ,n,otp,Personal\n"
                "login,Mail2,,bob@mail.example,,pw,,,\n"
                "CreditCard,Visa,,,,,card note,,Personal\n"
                "alias,a@alias.example,,,,,,,Personal\n"
                "note,Memo,,,,,text,,\n"
                "identity,Me,,,,,,,\n"),
        {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Proton Pass (CSV)"));
    // Six rows give five records, as the alias row is skipped. The type is matched regardless of
    // case, since "CreditCard" yields a card.
    ASSERT_EQ(result.records.size(), 5);
    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.kind, ImportKind::login);
    // One quoted cell holds both addresses; it is split at the comma and the space after it is
    // removed.
    EXPECT_EQ(mail.urls, test::texts({"https://a.example", "https://b.example"}));
    EXPECT_EQ(mail.username, QStringLiteral("bob"));
    EXPECT_EQ(mail.fields, (QList<ImportField>{{QStringLiteral("Email"), QStringLiteral("bob@mail.example"), false}}));
    EXPECT_EQ(mail.password, QStringLiteral(" pw "));
    EXPECT_EQ(mail.totp, QStringLiteral("otp"));
    EXPECT_EQ(mail.folder, QStringList{QStringLiteral("Personal")});
    // The same rule as in the JSON reader: without a user name the address takes its place, and is
    // then not repeated as a field.
    EXPECT_EQ(result.records[1].username, QStringLiteral("bob@mail.example"));
    EXPECT_TRUE(result.records[1].fields.isEmpty());
    EXPECT_EQ(result.records[2].kind, ImportKind::card);
    EXPECT_EQ(result.records[3].kind, ImportKind::note);
    EXPECT_EQ(result.records[4].kind, ImportKind::identity);
    // Rows are counted with the header as row 1, so the alias, fourth among the data rows, is
    // reported as "Row 5".
    EXPECT_EQ(result.warnings, (QList<ImportWarning>{{ImportWarningKind::skipped,
                                                      QStringLiteral("A Proton email alias: nothing to import."),
                                                      QStringLiteral("Row 5")}}));
    // This header also lacks "url" and "note", but only "password" is reported: parse demands
    // fewer columns than canRead wants for a score.
    EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf("type,name,vault\nlogin,a,b\n"), {}); }),
              QStringLiteral("That file is missing the column(s) \"password\" expected in a Proton Pass (CSV) "
                             "export."));
}

TEST(ProtonPassCsv, ReadsTheOlderExportWithoutTypeAndEmail) {
    const ProtonPassCsvImporter reader;
    const ImportInput input = test::fixtureInput(QStringLiteral("protonpass/older_export.csv"));
    EXPECT_EQ(reader.canRead(input), 50);
    const ImportParseResult result = reader.parse(input, {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Proton Pass (CSV)"));
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& mail = result.records[0];
    // The kind must come out as login even though, going by the test's name, this export has no
    // type column to say so.
    EXPECT_EQ(mail.kind, ImportKind::login);
    EXPECT_EQ(mail.username, QStringLiteral("ada"));
    EXPECT_EQ(mail.password, QStringLiteral("pw-mail"));
    EXPECT_EQ(mail.totp, QStringLiteral("otpauth://totp/Mail:ada?secret=JBFHX9CSUMMI2IFV"));
    EXPECT_EQ(mail.folder, QStringList{QStringLiteral("Personal")});
    EXPECT_EQ(result.records[1].notes, QStringLiteral("old account"));
    EXPECT_EQ(result.records[1].folder, QStringList{QStringLiteral("Work")});
}

// Exports from before the vault column are read as well: their entries go to the vault imported into.
TEST(ProtonPassCsv, ReadsTheExportFromBeforeTheVaultColumn) {
    const ProtonPassCsvImporter reader;
    const ImportInput input = test::fixtureInput(QStringLiteral("protonpass/before_vaults.csv"));
    EXPECT_EQ(reader.canRead(input), 50);
    const ImportParseResult result = reader.parse(input, {});
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.kind, ImportKind::login);
    EXPECT_EQ(mail.title, QStringLiteral("Mail"));
    EXPECT_EQ(mail.username, QStringLiteral("ada"));
    // The address becomes a field because this entry has its own user name; the second entry has
    // none, so there the address is the user name.
    EXPECT_EQ(mail.fields, (QList<ImportField>{{QStringLiteral("Email"), QStringLiteral("ada@example.com"), false}}));
    EXPECT_EQ(mail.password, QStringLiteral("pw-mail"));
    EXPECT_EQ(mail.totp, QStringLiteral("otpauth://totp/Mail:ada?secret=JBFHX9CSUMMI2IFV"));
    EXPECT_TRUE(mail.folder.isEmpty());
    const ImportRecord& forum = result.records[1];
    EXPECT_EQ(forum.username, QStringLiteral("ada@example.com"));
    EXPECT_EQ(forum.notes, QStringLiteral("old account"));
    // Both ignored columns share a single note instead of one per row, and its position is empty
    // because it concerns the whole file.
    EXPECT_EQ(result.warnings,
              (QList<ImportWarning>{{ImportWarningKind::note,
                                     QStringLiteral("The columns \"createTime\" and \"modifyTime\" hold the export's "
                                                    "own records of each entry (such as dates or ids); they were not "
                                                    "imported."),
                                     QString()}}));
}
