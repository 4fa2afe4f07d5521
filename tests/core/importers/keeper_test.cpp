/*
 * Checks the two Keeper readers, one for CSV exports and one for JSON, on fixtures for full
 * exports and on small inline texts for scoring and refusals. The CSV may come without a header,
 * so its tests deal with recognition by shape and with row numbering. The JSON tests deal with
 * typed records, custom fields and malformed documents. In both formats an unusable row or record
 * becomes a warning while the others are still imported.
 */
#include <gtest/gtest.h>

#include "core/importers/importer_registry.h"
#include "core/importers/keeper.h"
#include "fixture_files.h"
#include "import_test_util.h"

using namespace zelvon;
using test::fixtureInput;
using test::formatErrorOf;
using test::inputOf;
using test::texts;

namespace {

// Turns triples of label, value and secret flag into the expected fields, in the order the reader
// is to produce them.
QList<ImportField> keeperFieldsOf(std::initializer_list<std::tuple<const char*, const char*, bool>> items) {
    QList<ImportField> out;
    for (const auto& [label, value, secret] : items)
        out.append({QString::fromUtf8(label), QString::fromUtf8(value), secret});
    return out;
}

} // namespace

TEST(KeeperCsv, Scores) {
    // The known header earns 100. A headerless row can be judged by its shape alone, so seven
    // columns under a csv or txt name get just 11. The same row scores 0 as .json, and so does a
    // row of five columns, one short of the six a row needs. The last case has six columns but is
    // another program's header.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"export.csv", "Folder,Title,Login,Password,Website Address,Notes,Shared Folder\n", 100},
        {"export.csv", "Social,Forum,alice,pw,https://forum.example,remarks,\n", 11},
        {"export.txt", "Social,Forum,alice,pw,https://forum.example,remarks,\n", 11},
        {"export.json", "Social,Forum,alice,pw,https://forum.example,remarks,\n", 0},
        {"export.csv", "Social,Forum,alice,pw,https://forum.example\n", 0},
        {"export.csv", "name,url,username,password,note,extra\n", 0},
    };
    for (const auto& [name, text, score] : cases)
        EXPECT_EQ(KeeperCsvImporter().canRead(inputOf(text, name)), score) << text;
}

TEST(KeeperCsv, Export) {
    const ImportParseResult result =
        KeeperCsvImporter().parse(fixtureInput(QStringLiteral("keeper/keeper_export.csv")), {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Keeper (CSV)"));
    ASSERT_EQ(result.records.size(), 3);

    const ImportRecord& forum = result.records[0];
    EXPECT_EQ(forum.where, QStringLiteral("Row 1"));
    EXPECT_EQ(forum.kind, ImportKind::login);
    EXPECT_EQ(forum.folder, texts({"Social"}));
    EXPECT_EQ(forum.title, QStringLiteral("Forum"));
    EXPECT_EQ(forum.username, QStringLiteral("alice"));
    // The trailing blank is part of the password and is kept.
    EXPECT_EQ(forum.password, QStringLiteral("pw "));
    EXPECT_EQ(forum.urls, texts({"https://forum.example"}));
    EXPECT_EQ(forum.notes, QStringLiteral("notes here"));

    const ImportRecord& ops = result.records[1];
    // A nested folder arrives as separate levels, outermost first.
    EXPECT_EQ(ops.folder, texts({"Team", "Ops"}));
    EXPECT_EQ(ops.totp, QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"));
    // A record holds one TOTP, so the first code went there and the second stays as a secret field
    // under its original label. The blanks around the PIN are kept too.
    EXPECT_EQ(ops.fields,
              keeperFieldsOf({{"TFC:Keeper", "otpauth://totp/y?secret=SECOND", true}, {"PIN", " 1234 ", true}}));

    EXPECT_EQ(result.records[2].kind, ImportKind::note);
    // A row that is too short is skipped with its number, and the three good rows still come
    // through.
    EXPECT_EQ(result.warnings,
              (QList<ImportWarning>{
                  {ImportWarningKind::skipped, QStringLiteral("Fewer than 6 columns."), QStringLiteral("Row 4")}}));
}

TEST(KeeperCsv, HeaderRowIsDropped) {
    // Rows are numbered after the header has been dropped. The line of commas is Row 1 and is
    // skipped as empty, so the only record comes from Row 2.
    const ImportParseResult result = KeeperCsvImporter().parse(
        inputOf("Folder,Title,Login,Password,Website Address,Notes,Shared Folder\n,,,,,,\nA,B,c,d,,,\n"), {});
    ASSERT_EQ(result.records.size(), 1);
    EXPECT_EQ(result.records[0].where, QStringLiteral("Row 2"));
    EXPECT_EQ(result.warnings, (QList<ImportWarning>{{ImportWarningKind::skipped, QStringLiteral("Empty row."),
                                                      QStringLiteral("Row 1")}}));
}

TEST(KeeperJson, Export) {
    const ImportInput input = fixtureInput(QStringLiteral("keeper/keeper_export.json"));
    EXPECT_EQ(KeeperJsonImporter().canRead(input), 100);
    const ImportParseResult result = KeeperJsonImporter().parse(input, {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Keeper (JSON)"));
    ASSERT_EQ(result.records.size(), 3);

    const ImportRecord& forum = result.records[0];
    EXPECT_EQ(forum.where, QStringLiteral("Record 1"));
    EXPECT_EQ(forum.kind, ImportKind::login);
    EXPECT_EQ(forum.title, QStringLiteral("Forum"));
    EXPECT_EQ(forum.username, QStringLiteral("alice"));
    // Neither the password nor the notes are trimmed.
    EXPECT_EQ(forum.password, QStringLiteral(" pw "));
    EXPECT_EQ(forum.notes, QStringLiteral(" a note "));
    EXPECT_EQ(forum.folder, texts({"Team", "Ops", "Web", "Forums"}));
    EXPECT_EQ(forum.urls, texts({"https://forum.example", "https://mirror.example"}));
    // The code fills the TOTP and is absent from the fields below, so it is not imported twice.
    EXPECT_EQ(forum.totp, QStringLiteral("otpauth://totp/Forum?secret=JBFHX9CSUMMI2IFV"));
    // Fields with several values become one text: the addresses are joined by a line break, the
    // colours by a comma. Everything here but "Colour" is marked secret, including the
    // harmless-looking "Plain label".
    EXPECT_EQ(forum.fields, keeperFieldsOf({{"Two lines", "https://a.example\nhttps://b.example", true},
                                            {"Colour", "red, green", false},
                                            {"Work", "alice@work.example", true},
                                            {"Key", "not really a key", true},
                                            {"pinCode", "1234", true},
                                            {"Plain label", "value", true}}));
    EXPECT_EQ(forum.attachmentCount, 1);

    const ImportRecord& ssh = result.records[1];
    EXPECT_EQ(ssh.kind, ImportKind::sshKey);
    // The host has no member of its own in the record, so it is kept as a field that is not
    // secret.
    EXPECT_EQ(ssh.fields, keeperFieldsOf({{"Host", "build.example", false}}));

    // An object-valued custom field yields no text.
    EXPECT_EQ(result.records[2].kind, ImportKind::card);
    EXPECT_TRUE(result.records[2].fields.isEmpty());

    // The number is the record's place in the file, not among those imported, so it can exceed the
    // three results.
    EXPECT_EQ(result.warnings, (QList<ImportWarning>{{ImportWarningKind::skipped, QStringLiteral("Empty record."),
                                                      QStringLiteral("Record 5")}}));
}

TEST(KeeperJson, ScoresAndRefusals) {
    // Either a "$type" on a record or a "shared_folders" list marks the file as Keeper's, the
    // latter even with no records. A bare "records" list is too common a shape and scores 0, and a
    // .csv name rules out the file whatever it holds.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"export.json", R"({"records": [{"$type": "login"}]})", 100},
        {"export", R"({"shared_folders": [], "records": []})", 100},
        {"export.json", R"({"records": [{"title": "x"}]})", 0},
        {"export.csv", R"({"records": [{"$type": "login"}]})", 0},
    };
    for (const auto& [name, text, score] : cases)
        EXPECT_EQ(KeeperJsonImporter().canRead(inputOf(text, name)), score) << text;

    // The root is an array, then "records" is an object, then the text is not JSON at all; all
    // three end in the same message instead of a parser error.
    for (const char* text : {"[]", R"({"records": {}})", "not json"})
        EXPECT_EQ(formatErrorOf([&] { KeeperJsonImporter().parse(inputOf(text, "export.json"), {}); }),
                  QStringLiteral("That Keeper export could not be read."))
            << text;
    // The elements are plain zeros, not records, so the refusal rests on their number alone.
    std::string many = R"({"records": [)";
    // Each element but the first brings its own comma, which keeps the array valid JSON; otherwise
    // the other refusal would be raised.
    for (int i = 0; i < 100'001; ++i)
        many += i ? ",0" : "0";
    many += "]}";
    EXPECT_EQ(formatErrorOf([&] { KeeperJsonImporter().parse(inputOf(many, "export.json"), {}); }),
              QStringLiteral("That file has too many records."));
}
