/*
 * Checks how Bitwarden exports are recognised and read: plain JSON, a zip that holds data.json,
 * password-protected JSON and CSV. Inputs are fixture files or short texts written in the tests,
 * and small helpers turn thrown exceptions into numbers or strings that can be compared. The
 * item-by-item reading of parse is held against parseDocument on a whole tree, with records,
 * warnings and error compared. The encrypted fixtures must yield the records of the plain one, so
 * these files have to change together.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/importers/bitwarden_crypto.h"
#include "core/importers/bitwarden_csv.h"
#include "core/importers/bitwarden_json.h"
#include "core/importers/json_export.h"
#include "core/importers/text_decoding.h"
#include "fixture_files.h"
#include "import_test_util.h"
#include "zip_builder.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace zelvon;
using test::fixtureInput;
using test::formatErrorOf;
using test::inputOf;
using test::texts;

namespace {

const QString kBitwardenDamaged = QStringLiteral("That Bitwarden export is damaged.");
const QString kKdfRefused =
    QStringLiteral("That Bitwarden export uses key-derivation settings the importer does not accept.");
const QString kTypeRefused =
    QStringLiteral("That Bitwarden export uses an encryption type the importer does not read.");
// The passwords that open pbkdf2.json and argon2id.json. The second has two-byte and four-byte
// UTF-8 sequences, the latter a surrogate pair once in a QString, so a derivation that encoded the
// text in another way would fail on it.
const QString kPbkdf2Password = QStringLiteral("correct horse battery staple");
const QString kArgonPassword = QString::fromUtf8("P\xC3\xA4ssw\xC3\xB6rd \xF0\x9F\x94\x91");

Json fixtureJson(const char* path) {
    const ImportInput input = fixtureInput(QString::fromUtf8(path));
    return Json::parse(input.bytes.begin(), input.bytes.end());
}

ImportInput jsonInput(const Json& document, const char* name = "export.json") {
    const std::string text = document.dump();
    return ImportInput{Bytes(text.begin(), text.end()), QString::fromUtf8(name)};
}

// -1 for no password needed, 0 for "protected", 1 for "wrong password".
int passwordStateOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportPasswordRequired& e) {
        return e.wrongPassword() ? 1 : 0;
    }
    return -1;
}

QList<ImportField> bitwardenFieldsOf(std::initializer_list<std::tuple<const char*, const char*, bool>> items) {
    QList<ImportField> out;
    for (const auto& [label, value, secret] : items)
        out.append({QString::fromUtf8(label), QString::fromUtf8(value), secret});
    return out;
}

// A cipher string with one part changed by `edit`.
std::string edited(const std::string& cipher, const std::function<void(std::string&)>& edit) {
    std::string out = cipher;
    edit(out);
    return out;
}

} // namespace

TEST(BitwardenJson, Scores) {
    // Name, text and expected score. A name without an ending will do, while .csv gives 0 for the
    // same text that scores 100 as export.json. An "encrypted" of false needs "folders" or
    // "collections" beside it, as "items" alone gives 0, and an export wrapped in an array is not
    // recognised.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"export.json", R"({"encrypted": false, "folders": [], "items": []})", 100},
        {"export", R"(  {"encrypted": false, "collections": [], "items": []})", 100},
        {"export.json", R"({"encrypted": true, "passwordProtected": true})", 100},
        {"export.json", R"({"encKeyValidation_DO_NOT_EDIT": "2.x"})", 100},
        {"export.json", R"({"encrypted": false, "items": []})", 0},
        {"export.csv", R"({"encrypted": false, "folders": [], "items": []})", 0},
        {"export.json", R"([{"encrypted": false, "folders": [], "items": []}])", 0},
    };
    for (const auto& [name, text, score] : cases)
        EXPECT_EQ(BitwardenJsonImporter().canRead(inputOf(text, name)), score) << name << " " << text;
}

TEST(BitwardenJson, RecognisesAnExportByTheMembersItsHeadHolds) {
    const BitwardenJsonImporter reader;
    // Thirty folders push "items" past the 2,048 bytes that detection reads; an older export has no "encrypted".
    for (const char* path : {"bitwarden/many_folders.json", "bitwarden/older_no_encrypted.json"})
        EXPECT_EQ(reader.canRead(fixtureInput(QString::fromUtf8(path))), 100) << path;
    // Another manager's export that also begins with its folders is not taken for one.
    EXPECT_EQ(reader.canRead(fixtureInput(QStringLiteral("enpass/enpass_export.json"))), 0);

    // Heads cut short where the limit falls, and heads that only look alike.
    const std::pair<const char*, int> heads[] = {
        {R"({"encrypted": false, "folders": [ {"id": "f1", "na)", 100},
        {R"({"encrypted": false, "collections": [)", 100},
        {R"({"collections": [{"id": "c1", "organizationId": "o1", "name": "Team", "externalId": null}, {"id)", 100},
        {R"({"folders": [], "items": [{"id": "i1", "organizationId": null, "folderId": null, "type": 2, "na)", 100},
        {R"({"folders": [ { "id": "f1", "name": "Work" } ], "items": [ {"passwordHistory": [ {"lastUsedDate)", 100},
        {R"({"encrypted": "no", "folders": [)", 0},
        {R"({"encrypted": false, "vaults": {)", 0},
        {R"({"folders": [{"uuid": "f1", "title": "Work"}], "items": [)", 0},
        {R"({"folders": [{"id": "f1", "name": "Work"}], "records": [)", 0},
        {R"({"version": 2, "folders": [{"id": "f1", "name": "Work"}], "items": [)", 0},
        {R"({"folders": [], "items": [])", 0},
        {R"({"folders": [{"id": "f1", "name": "Work"})", 100},
        {R"({"folders)", 0},
    };
    // Without "encrypted", the lists have to show elements of the expected shape: a folder with
    // "id" and "name" scores 100 even when the text stops right after it, while two empty lists
    // score 0, and so does a folder with "uuid" and "title". A strange member such as "version" or
    // "records" also gives 0, as does an "encrypted" that is not a boolean.
    for (const auto& [head, score] : heads)
        EXPECT_EQ(reader.canRead(inputOf(head, "export.json")), score) << head;

    const ImportParseResult result = reader.parse(fixtureInput(QStringLiteral("bitwarden/many_folders.json")), {});
    // An ASSERT, since the lines below index into the list and must not run when it is shorter.
    ASSERT_EQ(result.records.size(), 5);
    EXPECT_TRUE(result.warnings.isEmpty());
    EXPECT_EQ(result.records[0].folder, texts({"Banking"}));
    EXPECT_EQ(result.records[0].password, QStringLiteral("c0rrect-h0rse"));
    EXPECT_EQ(result.records[1].kind, ImportKind::note);
    EXPECT_EQ(result.records[1].folder, texts({"Work"}));
    EXPECT_EQ(result.records[2].kind, ImportKind::card);
    EXPECT_TRUE(result.records[3].folder.isEmpty());
    EXPECT_EQ(result.records[4].kind, ImportKind::identity);
    EXPECT_EQ(reader.parse(fixtureInput(QStringLiteral("bitwarden/older_no_encrypted.json")), {}).records.size(), 2);
}

TEST(BitwardenJson, ReadsTheDataJsonOfAnExportWithAttachments) {
    const BitwardenJsonImporter reader;
    const ImportInput input = fixtureInput(QStringLiteral("bitwarden/export_with_attachments.zip"));
    EXPECT_EQ(reader.canRead(input), 100);
    const ImportParseResult result = reader.parse(input, {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Bitwarden (JSON)"));
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& router = result.records[0];
    EXPECT_EQ(router.title, QStringLiteral("Router"));
    EXPECT_EQ(router.username, QStringLiteral("admin"));
    EXPECT_EQ(router.password, QStringLiteral("r0uter-pw"));
    EXPECT_EQ(router.folder, texts({"Home"}));
    // The attached file itself stays behind; it is counted so that the import can say so.
    EXPECT_EQ(router.attachmentCount, 1);
    EXPECT_EQ(result.records[1].notes, QStringLiteral("Policy 77-1234"));
    EXPECT_TRUE(reader.extensions().contains(QStringLiteral("zip")));

    // An archive without data.json at its top is not one.
    const ImportInput other{test::buildZip({{"export/data.json", test::bytesOf("{}")}}), QStringLiteral("export.zip")};
    // data.json is there, but inside a folder, which is not enough: canRead gives 0, and a direct
    // parse ends with a message about the missing data.json rather than one about unreadable JSON.
    EXPECT_EQ(reader.canRead(other), 0);
    EXPECT_EQ(formatErrorOf([&] { reader.parse(other, {}); }),
              QStringLiteral("That zip file has no data.json: it is not a Bitwarden export."));
}

TEST(BitwardenJson, PlainExport) {
    const ImportParseResult result =
        BitwardenJsonImporter().parse(fixtureInput(QStringLiteral("bitwarden/plain.json")), {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Bitwarden (JSON)"));
    ASSERT_EQ(result.records.size(), 5);
    const ImportKind kinds[] = {ImportKind::login, ImportKind::note, ImportKind::card, ImportKind::identity,
                                ImportKind::sshKey};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(result.records[i].kind, kinds[i]);
        EXPECT_EQ(result.records[i].where, QStringLiteral("Item %1").arg(i + 1));
    }
    EXPECT_TRUE(result.warnings.isEmpty());

    const ImportRecord& login = result.records[0];
    EXPECT_EQ(login.title, QStringLiteral("Build server"));
    // Notes and passwords keep the spaces at both ends, since trimming a password would make it a
    // different one.
    EXPECT_EQ(login.notes, QStringLiteral(" deploy key in the safe "));
    EXPECT_EQ(login.username, QStringLiteral("ops@example.org"));
    EXPECT_EQ(login.password, QStringLiteral(" s3cret pass "));
    EXPECT_EQ(login.totp, QStringLiteral("JBSWY3DPEHPK3PXP"));
    EXPECT_EQ(login.urls, texts({"https://build.example"}));
    EXPECT_EQ(login.folder, texts({"Work", "Servers"}));
    EXPECT_TRUE(login.favorite);
    EXPECT_EQ(login.passkeyCount, 2);
    EXPECT_EQ(login.attachmentCount, 3);
    EXPECT_EQ(login.fields, bitwardenFieldsOf({{"Region", "eu-west", false},
                                               {"PIN", "4711", true},
                                               {"Enabled", "true", false},
                                               {"Field", "unnamed", false}}));

    EXPECT_EQ(result.records[1].folder, texts({"Personal"}));
    // Of the card, only the number and the security code are secret; of the identity below, only
    // the passport number. Whole lists are compared, so the order of the fields counts too.
    EXPECT_EQ(result.records[2].fields, bitwardenFieldsOf({{"Cardholder name", "Alice Example", false},
                                                           {"Brand", "Visa", false},
                                                           {"Number", "4111111111111111", true},
                                                           {"Expiry month", "12", false},
                                                           {"Expiry year", "2030", false},
                                                           {"Security code", "123", true},
                                                           {"Bank", "Example Bank", false}}));
    EXPECT_EQ(result.records[3].fields, bitwardenFieldsOf({{"Title", "Ms", false},
                                                           {"First name", "Alice", false},
                                                           {"Last name", "Example", false},
                                                           {"Email", "alice@example.org", false},
                                                           {"Country", "NL", false},
                                                           {"Passport number", "X1234567", true}}));
    EXPECT_EQ(result.records[4].publicKey, QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample deploy"));
    // The line break after the last line of the key is expected as well: key text must not be
    // trimmed.
    EXPECT_TRUE(result.records[4].privateKey.endsWith(u"-----END OPENSSH PRIVATE KEY-----\n"));
}

TEST(BitwardenJson, FoldersCollectionsAndSkippedItems) {
    // Item A names three collections: the first is not listed, so the second gives the path, split
    // at the slash into Team and Shared. B has both a folder and a collection, and the folder
    // wins. C refers to a collection by the number 7, which matches an id that is also a number.
    // The string among the folders is passed over without an error.
    const Json document = Json::parse(R"({
        "folders": [{"id": "f1", "name": "Folder"}, "junk"],
        "collections": [{"id": "c1", "name": "Team/Shared"}, {"id": 7, "name": "Numbered"}],
        "items": [
            {"type": 1, "name": "A", "folderId": null, "collectionIds": ["missing", "c1", 7]},
            {"type": 1, "name": "B", "folderId": "f1", "collectionIds": ["c1"]},
            {"type": 1, "name": "C", "collectionIds": [7]},
            {"type": 1, "name": "Gone", "deletedDate": "2024-01-01T00:00:00Z"},
            {"type": 6, "name": "Future"},
            {"name": "No type"},
            {"type": 1, "login": {"uris": [{"uri": " "}]}},
            42
        ]})");
    const ImportParseResult result = BitwardenJsonImporter().parseDocument(document);
    ASSERT_EQ(result.records.size(), 3);
    EXPECT_EQ(result.records[0].folder, texts({"Team", "Shared"}));
    EXPECT_EQ(result.records[1].folder, texts({"Folder"}));
    EXPECT_EQ(result.records[2].folder, texts({"Numbered"}));
    // Positions count the elements of the list, not the records made: three records come first, so
    // the trashed item is Item 4. Item 7 has a type but only a blank address, which leaves it
    // empty. The eighth element, 42, is not an object and leaves neither a record nor a warning.
    const QList<ImportWarning> warnings = {
        {ImportWarningKind::skipped, QStringLiteral("In the Bitwarden trash."), QStringLiteral("Item 4")},
        {ImportWarningKind::skipped, QStringLiteral("Unknown Bitwarden item type."), QStringLiteral("Item 5")},
        {ImportWarningKind::skipped, QStringLiteral("Unknown Bitwarden item type."), QStringLiteral("Item 6")},
        {ImportWarningKind::skipped, QStringLiteral("Empty item."), QStringLiteral("Item 7")},
    };
    EXPECT_EQ(result.warnings, warnings);
}

TEST(BitwardenJson, Refusals) {
    const BitwardenJsonImporter reader;
    EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf("[1, 2]", "export.json"), {}); }),
              QStringLiteral("That Bitwarden export could not be read."));
    EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf("{\"items\": {}}", "export.json"), {}); }),
              QStringLiteral("That Bitwarden export has no items."));
    Json tooMany = Json::object();
    tooMany["items"] = Json::array();
    // The elements are nulls, not items, and the file is still refused: the limit applies to the
    // length of the list and not to the records that come out of it.
    for (int i = 0; i < 100'001; ++i)
        tooMany["items"].push_back(nullptr);
    EXPECT_EQ(formatErrorOf([&] { reader.parse(jsonInput(tooMany), {}); }),
              QStringLiteral("That file has too many items."));

    // Encrypted with the account key: refused even with a password.
    const ImportInput accountKey = inputOf(R"({"encrypted": true, "data": "2.x|y|z", "items": []})", "export.json");
    // Both tries must end as a format error and not as a request for a password, because no
    // password typed here could open a file tied to the account key. Only the start of the message
    // is compared, so more text may follow it.
    for (const std::optional<QString>& password :
         {std::optional<QString>(), std::optional<QString>(QStringLiteral("pw"))})
        EXPECT_TRUE(formatErrorOf([&] { reader.parse(accountKey, {password}); })
                        .startsWith(u"That Bitwarden export is encrypted with your Bitwarden account key and can only "
                                    u"be opened by Bitwarden. Export again as \".json\" (not encrypted), or as "
                                    u"\"encrypted JSON\" with the \"Password protected\" option."));

    // Values of the wrong shape end the parse with an error that is not a format refusal.
    for (const char* text : {R"({"items": [{"type": "1"}]})", R"({"items": [{"type": 1, "fields": {}}]})",
                             R"({"folders": 3, "items": []})"}) {
        EXPECT_THROW(reader.parse(inputOf(text, "export.json"), {}), ImportShapeError) << text;
    }
}

namespace {

// What reading an export ends with: its records and warnings, or the error that ends it.
struct BitwardenOutcome {
    QList<ImportRecord> records;
    QList<ImportWarning> warnings;
    // Empty when the read succeeded. The prefixes "format: " and "shape: " keep the two kinds of
    // error apart even if their texts were the same.
    std::string error;
};

// The lists are filled only after read has returned, so an outcome with an error has no records or
// warnings. Other exceptions are not caught here and fail the test.
BitwardenOutcome bitwardenOutcomeOf(const std::function<ImportParseResult()>& read) {
    BitwardenOutcome out;
    try {
        ImportParseResult result = read();
        out.records = std::move(result.records);
        out.warnings = std::move(result.warnings);
    } catch (const ImportFormatException& e) {
        out.error = "format: " + e.message().toStdString();
    } catch (const ImportShapeError& e) {
        out.error = std::string("shape: ") + e.what();
    }
    return out;
}

// A plain export read the way of a whole tree: decoded, parsed into one value, then taken apart.
ImportParseResult bitwardenReadWhole(const ImportInput& input) {
    const std::optional<Json> document = tryJson(decodeText(input.bytes));
    if (!document || !document->is_object())
        throw ImportFormatException(QStringLiteral("That Bitwarden export could not be read."));
    return BitwardenJsonImporter().parseDocument(*document);
}

void expectSameAsWholeTree(const ImportInput& input, const std::string& label) {
    const BitwardenOutcome read = bitwardenOutcomeOf([&] { return BitwardenJsonImporter().parse(input, {}); });
    const BitwardenOutcome whole = bitwardenOutcomeOf([&] { return bitwardenReadWhole(input); });
    EXPECT_EQ(read.error, whole.error) << label;
    EXPECT_EQ(read.warnings, whole.warnings) << label;
    EXPECT_EQ(read.records.size(), whole.records.size()) << label;
    EXPECT_TRUE(read.records == whole.records) << label;
}

// Opens depth lists and closes them again: nested(3) is "[[[]]]".
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

// The file is read in one pass, item by item, and gives what reading it whole into one tree gives: the same
// records in the same order, the same skips and the same error, wherever the members stand and however the
// text is written.
TEST(BitwardenJson, ReadingItemByItemMatchesTheWholeTree) {
    // The text opens three levels before the nested part: the export, the list of items and the
    // item. nested(125) therefore reaches 3 + 125 = 128, the deepest that is read, and nested(126)
    // reaches 129 and is refused. The member "x" at the end of the cases opens its value one level
    // deep, so there 127 and 128 are the matching numbers.
    const std::string deep = R"({"items": [{"type": 2, "name": "Deep", "extra": )";
    // Checks below pick texts out of this list by index, namely 0, 1, 4, 15 and 16, so a new text
    // belongs at the end, or those indexes have to move with it.
    const std::string cases[] = {
        // Names listed after the items that use them, nested folder paths, collection ids of any type.
        R"({"items": [{"type": 1, "name": "A", "folderId": "f1"}, {"type": 2, "name": "B", "collectionIds": [9, "c2"]},
            {"type": 2, "name": "C", "folderId": "none", "collectionIds": [1.5, true, null, "c1"]}],
            "folders": [{"id": "f1", "name": " Work / Servers /"}, {"id": "f2", "name": "Home"}],
            "collections": [{"id": "c1", "name": "Team/Shared"}, {"id": 9, "name": "Numbered"}, {"id": 1.5,
            "name": "Half"}, {"id": true, "name": "Yes"}]})",
        // Repeated members: the last value counts, the last items list only.
        R"({"items": [{"type": 1, "name": "Gone"}], "folders": [{"id": "f", "name": "Old"}], "items": [{"type": 1,
            "name": "First", "name": "Kept", "folderId": "f", "login": {"password": "a"}, "login": {"username": "u"}}],
            "folders": [{"id": "f", "name": "New"}]})",
        R"({"items": [{"type": 1, "name": "Gone"}], "items": null})",
        R"({"items": 3, "items": [{"type": 2, "name": "Back"}]})",
        // Escapes, surrogate pairs and text that is not ASCII.
        R"({"items": [{"type": 1, "name": "\ud83d\udd11 Caf\u00e9 \"q\" \\ \/ \b\f\n\r\t\u0000", "notes": "Zoë 漢字",
            "login": {"uris": [{"uri": "https://a.example/\u00e9"}, {"uri": "https://a.example/\u00E9"}]}}]})",
        R"({"items": [{"type": 1, "name": "lone \ud800 surrogate"}]})",
        R"({"items": [{"type": 1, "name": "raw	tab"}]})",
        // Numbers wherever they may stand: types written as floats, values as integers of every size.
        R"({"items": [{"type": 1.0, "name": "One"}, {"type": 2e0, "name": "Two"}, {"type": -0, "name": "Zero"},
            {"type": 2.5, "name": "Half"}, {"type": 1e3}, {"type": 99999999999999999999, "name": "Big"},
            {"type": 3, "card": {"number": 4111111111111111, "expMonth": 12, "expYear": 2.03e3, "code": -1},
            "fields": [{"name": 7, "value": 18446744073709551615, "type": 1.0}, {"value": -9223372036854775808},
            {"value": 1e-7, "type": 3}, {"value": 0.1}]}]})",
        R"({"items": [{"type": 1, "name": "Overflow", "extra": 1e400}]})",
        // Nulls, and elements of the list that are not items.
        R"({"folders": null, "collections": null, "items": [null, 1, "x", true, [], {"type": null, "name": "N"},
            {"type": 4, "identity": null, "login": null, "fields": null, "attachments": null, "collectionIds": null,
            "deletedDate": null, "name": "Id"}]})",
        R"({"items": null})",
        R"({"items": []})",
        // Members nobody reads, nested at any depth, before, inside and after the items.
        R"({"meta": {"items": [{"type": 1, "name": "Not here"}]}, "items": [{"type": 5, "sshKey": {"privateKey":
            "k", "x": [{"items": [1]}]}, "passwordHistory": [{"password": "old"}], "u": {"v": {"w": [[[]]]}}}],
            "after": [{"items": 2}]})",
        // Shapes that end the read, and which error comes first.
        R"({"items": [{"type": 1, "name": "A", "fields": {}}, {"type": "2"}]})",
        R"({"items": [{"type": "1"}, {"type": 1, "fields": 3}]})",
        R"({"items": [{"type": 1, "name": "A", "folderId": "f", "collectionIds": 5}],
            "folders": [{"id": "f", "name": "F"}]})",
        R"({"items": [{"type": 1, "name": "A", "folderId": "f", "collectionIds": 5}]})",
        R"({"items": [{"type": 1, "name": "A", "login": {"uris": "x"}}], "folders": 3})",
        R"({"items": [{"type": 1, "name": "A", "login": {"fido2Credentials": {}}}], "items": {}})",
        R"({"items": [{"type": 1, "name": "A", "login": {"fido2Credentials": {}}}, {"type": 1, "attachments": 1}]})",
        R"({"items": [{"type": 1, "name": "Trash", "deletedDate": 0, "fields": {}}, {"type": 7, "fields": 1},
            {"type": 1}]})",
        // Not an export, or not JSON.
        "",
        " \n",
        "[]",
        R"("items")",
        "{}",
        R"({"items": []} x)",
        R"({"items": []}  )",
        R"({"items": [],})",
        R"({"items": [{"type": 1, "name": "A"},]})",
        R"({"items": [{"type": 1 "name": "A"}]})",
        // Nesting up to the limit of 128 levels, and one past it, inside an item and outside.
        deep + nested(125) + "}]}",
        deep + nested(126) + "}]}",
        R"({"x": )" + nested(127) + "}",
        R"({"x": )" + nested(128) + "}",
    };
    for (const std::string& text : cases)
        expectSameAsWholeTree(inputOf(text, "export.json"), text);

    // Every place a file can be cut off.
    const std::string whole =
        R"({"encrypted": false, "folders": [{"id": "f1", "name": "Work"}], "items": [{"type": 1, "name": "A\u00e9",
        "folderId": "f1", "login": {"username": "u", "uris": [{"uri": "https://a.example"}]}, "fields": [{"name":
        "n", "value": 12.5, "type": 1}]}, {"type": 2, "name": "B", "notes": "\ud83d\udd11"}], "collections": []})";
    // Length 0 is the empty file and the last one the complete text. Between them, cuts fall
    // inside names, inside Unicode escapes and between the two halves of a surrogate pair.
    for (std::size_t length = 0; length <= whole.size(); ++length)
        expectSameAsWholeTree(inputOf(whole.substr(0, length), "export.json"), "cut at " + std::to_string(length));

    // The text forms that are not plain UTF-8: with its mark, UTF-16 either way, malformed UTF-8 replaced.
    const std::string plain = R"({"items": [{"type": 2, "name": "Caf\u00e9 Zoë"}]})";
    std::vector<Bytes> encodings;
    encodings.push_back(test::bytesOf("\xEF\xBB\xBF" + plain));
    // Builds both UTF-16 forms by hand: after the mark FF FE each unit has its low byte first,
    // after FE FF its high byte. The letter Z, 0x005A, becomes 5A 00 in the first form and 00 5A
    // in the second.
    for (const bool bigEndian : {false, true}) {
        const QString text = QString::fromStdString(plain);
        Bytes bytes = bigEndian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
        for (const QChar c : text) {
            const auto hi = static_cast<std::uint8_t>(c.unicode() >> 8);
            const auto lo = static_cast<std::uint8_t>(c.unicode() & 0xFF);
            bytes.push_back(bigEndian ? hi : lo);
            bytes.push_back(bigEndian ? lo : hi);
        }
        encodings.push_back(bytes);
    }
    // The broken sequences differ in kind: a lead byte without its continuation, an encoded
    // surrogate, a value above U+10FFFF, an overlong form and, before the closing quote, a
    // sequence cut short. They stand in an ordinary literal because a raw one does not interpret
    // hex escapes.
    encodings.push_back(test::bytesOf(R"({"items": [{"type": 2, "name": "bad )"
                                      "\xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF end\xE2\x82"
                                      R"("}]})"));
    encodings.push_back(test::bytesOf("{\"items\": []}\xFF"));
    // The length is given because the text holds a null character, at which a plain C string would
    // end: 37 characters of JSON, the null and 5 more make 43.
    encodings.push_back(test::bytesOf(std::string_view("{\"items\": [{\"type\": 2, \"name\": \"N\"}]}\0 tail", 43)));
    for (const Bytes& bytes : encodings) {
        const ImportInput input{bytes, QStringLiteral("export.json")};
        expectSameAsWholeTree(input, "encoded " + std::to_string(bytes.size()));
    }

    // What some of these give, so that both readers are held to it and not only to each other.
    const BitwardenJsonImporter reader;
    // In this text the folders come after the items that use them. The name " Work / Servers /"
    // gives two levels: the parts are trimmed and the empty one after the last slash is dropped.
    // The second item finds its collection by the number 9. The third names an unknown folder, so
    // its collections decide, and 1.5 is the first id among them that is listed.
    const ImportParseResult late = reader.parse(inputOf(cases[0], "export.json"), {});
    ASSERT_EQ(late.records.size(), 3);
    EXPECT_EQ(late.records[0].folder, texts({"Work", "Servers"}));
    EXPECT_EQ(late.records[1].folder, texts({"Numbered"}));
    EXPECT_EQ(late.records[2].folder, texts({"Half"}));
    const ImportParseResult repeated = reader.parse(inputOf(cases[1], "export.json"), {});
    // Of the two item lists only the last counts, and its numbering starts anew, hence Item 1.
    // Within the item, the second "login" replaces the first as a whole and is not merged with it:
    // the username is there, the password of the first is gone. The folder takes its name from the
    // later list.
    ASSERT_EQ(repeated.records.size(), 1);
    EXPECT_EQ(repeated.records[0].title, QStringLiteral("Kept"));
    EXPECT_EQ(repeated.records[0].where, QStringLiteral("Item 1"));
    EXPECT_EQ(repeated.records[0].username, QStringLiteral("u"));
    EXPECT_TRUE(repeated.records[0].password.isEmpty());
    EXPECT_EQ(repeated.records[0].folder, texts({"New"}));
    // The null character is appended by itself, since fromUtf8 would stop at it within a literal.
    EXPECT_EQ(reader.parse(inputOf(cases[4], "export.json"), {}).records[0].title,
              QString::fromUtf8("\xF0\x9F\x94\x91 Caf\xC3\xA9 \"q\" \\ / \b\f\n\r\t") + QChar(u'\0'));
    EXPECT_EQ(reader.parse(inputOf(deep + nested(125) + "}]}", "export.json"), {}).records.size(), 1);
    EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf(deep + nested(126) + "}]}", "export.json"), {}); }),
              QStringLiteral("That Bitwarden export could not be read."));
    // This text and the one checked next differ only in the folder list. Here folder "f" is not
    // listed, so the read turns to the collections and meets the number 5 where a list belongs. In
    // the other the folder is found, and the item is read despite the same 5.
    EXPECT_THROW(reader.parse(inputOf(cases[16], "export.json"), {}), ImportShapeError);
    EXPECT_EQ(reader.parse(inputOf(cases[15], "export.json"), {}).records.size(), 1);
}

TEST(BitwardenEncrypted, OpensWithTheRightPasswordOnly) {
    const BitwardenJsonImporter reader;
    // The plain fixture is the yardstick: both encrypted files hold the same items, so what parse
    // makes of them after decryption has to be equal, warnings included.
    const ImportParseResult plain = reader.parse(fixtureInput(QStringLiteral("bitwarden/plain.json")), {});
    const std::pair<const char*, QString> files[] = {
        {"bitwarden/pbkdf2.json", kPbkdf2Password},
        {"bitwarden/argon2id.json", kArgonPassword},
    };
    for (const auto& [path, password] : files) {
        const ImportInput input = fixtureInput(QString::fromUtf8(path));
        EXPECT_EQ(reader.canRead(input), 100) << path;
        EXPECT_EQ(passwordStateOf([&] { reader.parse(input, {}); }), 0) << path;
        EXPECT_EQ(passwordStateOf([&] { reader.parse(input, {QStringLiteral("wrong password")}); }), 1) << path;
        const ImportParseResult opened = reader.parse(input, {password});
        EXPECT_EQ(opened.records, plain.records) << path;
        EXPECT_EQ(opened.warnings, plain.warnings) << path;
    }
    // The sentence the user sees for a wrong password.
    EXPECT_EQ(ImportPasswordRequired(true).toString(), QStringLiteral("Wrong password for that file."));
}

TEST(BitwardenEncrypted, KdfSettings) {
    struct Case {
        const char* settings;
        bool accepted;
    };
    // The cases stand on both sides of each limit. PBKDF2 accepts 5,000 to 2,000,000 iterations,
    // so 4,999 and 2,000,001 are refused; it is also what a missing type means. The count has to
    // be a JSON integer: 600000.0 and 6e5 are refused although their value lies in the range.
    // Argon2 accepts 2 to 10 iterations, memory of 16 to 1,024 and parallelism of 1 to 16, and a
    // missing parallelism is refused.
    const Case cases[] = {
        {R"({"kdfIterations": 5000})", true},
        {R"({"kdfType": 0, "kdfIterations": 2000000})", true},
        {R"({"kdfType": 0, "kdfIterations": 4999})", false},
        {R"({"kdfType": 0, "kdfIterations": 2000001})", false},
        {R"({"kdfType": 0, "kdfIterations": 600000.0})", false},
        {R"({"kdfType": 0, "kdfIterations": 6e5})", false},
        {R"({"kdfType": 0})", false},
        {R"({"kdfType": "1", "kdfIterations": 600000})", true}, // not an integer: PBKDF2
        {R"({"kdfType": 2, "kdfIterations": 600000})", false},
        {R"({"kdfType": 1, "kdfIterations": 2, "kdfMemory": 16, "kdfParallelism": 1})", true},
        {R"({"kdfType": 1, "kdfIterations": 10, "kdfMemory": 1024, "kdfParallelism": 16})", true},
        {R"({"kdfType": 1, "kdfIterations": 1, "kdfMemory": 64, "kdfParallelism": 4})", false},
        {R"({"kdfType": 1, "kdfIterations": 11, "kdfMemory": 64, "kdfParallelism": 4})", false},
        {R"({"kdfType": 1, "kdfIterations": 3, "kdfMemory": 15, "kdfParallelism": 4})", false},
        {R"({"kdfType": 1, "kdfIterations": 3, "kdfMemory": 1025, "kdfParallelism": 4})", false},
        {R"({"kdfType": 1, "kdfIterations": 3, "kdfMemory": 64, "kdfParallelism": 0})", false},
        {R"({"kdfType": 1, "kdfIterations": 3, "kdfMemory": 64, "kdfParallelism": 17})", false},
        {R"({"kdfType": 1, "kdfIterations": 3, "kdfMemory": 64})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BitwardenKdf::fromExport(Json::parse(c.settings)).has_value(), c.accepted) << c.settings;
}

TEST(BitwardenEncrypted, DerivationAndStretchingMatchKnownValues) {
    // PBKDF2-HMAC-SHA256 and HKDF-Expand vectors computed with python3-cryptography.
    const BitwardenKdf kdf{BitwardenKdf::Algorithm::pbkdf2Sha256, 5000, 0, 0};
    // The key has 32 bytes, 64 hex digits. It is checked before being stretched, so that a failure
    // shows which of the two steps went wrong.
    Bytes master = kdf.derive(QStringLiteral("password"), "salt");
    EXPECT_EQ(toHex(master), "8fc2bcffbb4b1ac9b9de03588d390f3d9bf336c2c4422c90c158cc714225f629");
    const BitwardenKeys keys = BitwardenKeys::stretch(master);
    EXPECT_EQ(toHex(keys.encryptionKey()), "faf6736db8b99be050ca277a909e5297152207a93ce48ccc7fd790d6da408c68");
    EXPECT_EQ(toHex(keys.macKey()), "a665b1b88a3adda598fd185ab516d2e746ad9ebe315db71b3173b4aeb358a619");
}

TEST(BitwardenEncrypted, DamagedOrUnreadableFiles) {
    const Json good = fixtureJson("bitwarden/pbkdf2.json");
    const std::string data = good["data"].get<std::string>();
    const std::string validation = good["encKeyValidation_DO_NOT_EDIT"].get<std::string>();
    // The first bar ends the initialisation vector, so substr(bar) keeps the rest of the cipher
    // string, the bar included, and a case can put another vector in front of it.
    const std::size_t bar = data.find('|');

    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        QString message; // empty: a wrong-password answer
    };
    // The part before the dot names the encryption type, so both a type 0 and a missing dot are
    // refused as a type that is not read. A fourth part, characters outside base64 and an
    // initialisation vector of the wrong length count as damage: 16 letters of base64 decode to 12
    // bytes, where an AES block has 16.
    const Case cases[] = {
        {"no salt", [](Json& d) { d.erase("salt"); }, kBitwardenDamaged},
        {"data not text", [](Json& d) { d["data"] = 5; }, kBitwardenDamaged},
        {"kdf", [](Json& d) { d["kdfType"] = 2; }, kKdfRefused},
        {"validation of type 0", [&](Json& d) { d["encKeyValidation_DO_NOT_EDIT"] = "0" + validation.substr(1); },
         kTypeRefused},
        {"no dot", [](Json& d) { d["data"] = "2|a|b"; }, kTypeRefused},
        {"four parts", [&](Json& d) { d["data"] = data + "|AAAA"; }, kBitwardenDamaged},
        {"bad base64", [&](Json& d) { d["data"] = "2.@@@@" + data.substr(bar); }, kBitwardenDamaged},
        {"12-byte iv", [&](Json& d) { d["data"] = "2.AAAAAAAAAAAAAAAA" + data.substr(bar); }, kBitwardenDamaged},
        {"altered ciphertext",
         [&](Json& d) {
             // The character five places after the bar lies inside the ciphertext. It becomes A,
             // or B if it was A already, so the text does change and still is valid base64; the
             // refusal therefore comes from the changed contents.
             d["data"] = edited(data, [&](std::string& s) { s[bar + 5] = s[bar + 5] == 'A' ? 'B' : 'A'; });
         },
         kBitwardenDamaged},
        {"altered validation",
         [&](Json& d) {
             // The same change in the validation string gives a wrong-password answer instead.
             // That string is what the password is tested on, so a mismatch there cannot be told
             // from a wrong password, whereas damage in the data shows up after the password has
             // been accepted.
             const std::size_t b = validation.find('|');
             d["encKeyValidation_DO_NOT_EDIT"] =
                 edited(validation, [&](std::string& s) { s[b + 5] = s[b + 5] == 'A' ? 'B' : 'A'; });
         },
         QString()},
    };
    for (const Case& c : cases) {
        // A fresh copy, so that the changes do not add up.
        Json document = good;
        c.change(document);
        if (c.message.isEmpty()) {
            EXPECT_EQ(passwordStateOf([&] { decryptBitwardenExport(document, kPbkdf2Password); }), 1) << c.what;
        } else {
            EXPECT_EQ(formatErrorOf([&] { decryptBitwardenExport(document, kPbkdf2Password); }), c.message) << c.what;
        }
    }
}

TEST(BitwardenEncrypted, BlankPasswordIsWrongWithoutDerivation) {
    Json document = fixtureJson("bitwarden/argon2id.json");
    // Settings at the top of the range would take seconds to derive; a blank password never gets there.
    document["kdfIterations"] = 10;
    document["kdfMemory"] = 1024;
    // Spaces alone count as blank, and the answer is 1, as for a wrong password, not the 0 given
    // when there is no password at all. No time is measured, so a derivation would show only as a
    // slow run.
    EXPECT_EQ(passwordStateOf([&] { decryptBitwardenExport(document, QStringLiteral("   ")); }), 1);
}

TEST(BitwardenEncrypted, PayloadThatIsNotUtf8IsReplacedThenRead) {
    const ImportParseResult result = BitwardenJsonImporter().parse(
        fixtureInput(QStringLiteral("bitwarden/not_utf8.json")), {QStringLiteral("password")});
    ASSERT_EQ(result.records.size(), 1);
    // The three bytes are U+FFFD, the replacement character, which stands where the payload is not
    // UTF-8. Such bytes do not count as damage, since the payload was decrypted without error.
    EXPECT_EQ(result.records[0].title, QString::fromUtf8("Caf\xEF\xBF\xBD"));
}

TEST(BitwardenCsv, Export) {
    const BitwardenCsvImporter reader;
    const ImportInput input = fixtureInput(QStringLiteral("bitwarden/bitwarden_export.csv"));
    EXPECT_EQ(reader.canRead(input), 107);
    const ImportParseResult result = reader.parse(input, {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Bitwarden (CSV)"));
    ASSERT_EQ(result.records.size(), 2);

    // Both custom fields checked below are expected as secret, whereas the Region of PlainExport
    // is not. A field without a label is kept with an empty one.
    const ImportRecord& login = result.records[0];
    EXPECT_EQ(login.kind, ImportKind::login);
    EXPECT_EQ(login.folder, texts({"Work", "Servers"}));
    EXPECT_TRUE(login.favorite);
    EXPECT_EQ(login.title, QStringLiteral("Build server"));
    EXPECT_EQ(login.notes, QStringLiteral("deploy notes"));
    EXPECT_EQ(login.urls, texts({"https://build.example", "https://ci.example", "https://status.example"}));
    EXPECT_EQ(login.username, QStringLiteral("ops"));
    EXPECT_EQ(login.password, QStringLiteral(" p w "));
    EXPECT_EQ(login.totp, QStringLiteral("JBSWY3DPEHPK3PXP"));
    // A line without a name continues the value above it.
    EXPECT_EQ(login.fields,
              bitwardenFieldsOf({{"Region", "eu-west \nno separator here", true}, {"", "blank label", true}}));

    EXPECT_EQ(result.records[1].kind, ImportKind::note);
    EXPECT_EQ(result.records[1].title, QStringLiteral("Wi-Fi"));
    // The skipped row is named by its number, while the warning about the column belongs to no row
    // and has an empty position. The outer parentheses are needed because the macro would
    // otherwise split its arguments at the commas inside the braces.
    EXPECT_EQ(result.warnings,
              (QList<ImportWarning>{
                  {ImportWarningKind::skipped,
                   QStringLiteral("Bitwarden CSV only carries logins and notes; this row's type is not one."),
                   QStringLiteral("Row 4")},
                  {ImportWarningKind::note,
                   QStringLiteral("The column \"reprompt\" holds the export's own record of each entry (such as dates "
                                  "or ids); it was not imported."),
                   QString()}}));
}

TEST(BitwardenCsv, CollectionsAndRefusal) {
    // The cell is quoted because it holds a comma. It lists two collections; the first gives the
    // folder path, split at its slash, and "Other" is not used. The empty type does not stop the
    // row from being imported.
    const ImportParseResult result = BitwardenCsvImporter().parse(
        inputOf("collections,type,name,login_password\n\"Team/Shared, Other\",,Site,pw\n"), {});
    ASSERT_EQ(result.records.size(), 1);
    EXPECT_EQ(result.records[0].folder, texts({"Team", "Shared"}));
    // Other columns are missing here too, such as the type, but the message names just the one it
    // cannot do without.
    EXPECT_EQ(formatErrorOf([] { BitwardenCsvImporter().parse(inputOf("name,login_uri\na,b\n"), {}); }),
              QStringLiteral("That file is missing the column(s) \"login_password\" expected in a Bitwarden (CSV) "
                             "export."));
}
