/*
 * Checks the Enpass JSON reader through its two entry points: canRead, which scores a file by its
 * name and text, and parse, which gives records and warnings or throws. The first test sends one
 * fixture through both and compares the records by position, so it depends on the order of the
 * items in that file. The second uses short inline texts for scores at the edges and for the two
 * kinds of failure, a format error with a sentence for the user and an ImportShapeError.
 */
#include <gtest/gtest.h>

#include "core/importers/enpass.h"
#include "core/importers/json_export.h"
#include "fixture_files.h"
#include "import_test_util.h"

using namespace zelvon;
using test::fixtureInput;
using test::formatErrorOf;
using test::inputOf;
using test::texts;

namespace {

// Builds the expected list in the order given. Comparing it with a record's fields therefore
// checks order, label, value and the secret flag together, and a field too many fails as well.
QList<ImportField> enpassFieldsOf(std::initializer_list<std::tuple<const char*, const char*, bool>> items) {
    QList<ImportField> out;
    for (const auto& [label, value, secret] : items)
        out.append({QString::fromUtf8(label), QString::fromUtf8(value), secret});
    return out;
}

} // namespace

TEST(EnpassJson, Export) {
    const ImportInput input = fixtureInput(QStringLiteral("enpass/enpass_export.json"));
    EXPECT_EQ(EnpassJsonImporter().canRead(input), 100);
    const ImportParseResult result = EnpassJsonImporter().parse(input, {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Enpass (JSON)"));
    // Must stop the test on a mismatch, because the records are indexed up to 4 below. Items 5 and
    // 6 of the file give no record and show up just in the warnings.
    ASSERT_EQ(result.records.size(), 5);

    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.where, QStringLiteral("Item 1"));
    EXPECT_EQ(mail.kind, ImportKind::login);
    EXPECT_EQ(mail.title, QStringLiteral("Mail"));
    // The blanks around the note, and around the password below, have to survive: this reader does
    // not trim them.
    EXPECT_EQ(mail.notes, QStringLiteral(" note "));
    EXPECT_TRUE(mail.favorite);
    EXPECT_EQ(mail.folder, texts({"Company", "Work"}));
    EXPECT_EQ(mail.username, QStringLiteral("alice"));
    EXPECT_EQ(mail.password, QStringLiteral(" pw "));
    EXPECT_EQ(mail.urls, texts({"https://mail.example", "https://webmail.example"}));
    EXPECT_EQ(mail.totp, QStringLiteral("JBSWY3DPEHPK3PXP"));
    EXPECT_EQ(mail.attachmentCount, 1);
    // Values whose slot is already taken stay as extra fields: alice is the user name, so the
    // e-mail is listed here, and a second password or TOTP is kept and marked secret.
    EXPECT_EQ(mail.fields, enpassFieldsOf({{"E-mail", "alice@example.org", false},
                                           {"Old password", "older", true},
                                           {"Backup TOTP", "SECOND", true},
                                           {"Security answer", "blue", true},
                                           {"Field", "no label", false}}));

    // A card keeps every value as a field, password-typed ones included; a loop of parents ends.
    const ImportRecord& card = result.records[1];
    EXPECT_EQ(card.kind, ImportKind::card);
    // Each folder of the loop is listed once, so the walk through the parents stops before it
    // repeats one.
    EXPECT_EQ(card.folder, texts({"Loop B", "Loop A"}));
    EXPECT_TRUE(card.password.isEmpty());
    EXPECT_EQ(
        card.fields,
        enpassFieldsOf({{"Number", "4111111111111111", false}, {"PIN", "1234", true}, {"Holder", "Alice", false}}));

    // Unlisted templates: a password field (deleted ones count) makes a login, else a note.
    const ImportRecord& router = result.records[2];
    EXPECT_EQ(router.kind, ImportKind::login);
    EXPECT_TRUE(router.password.isEmpty());
    // An archived item is still imported and keeps that state as a tag, unlike a trashed one,
    // which is skipped with a warning.
    EXPECT_EQ(router.tags, texts({"Archived in Enpass"}));
    EXPECT_EQ(result.records[3].kind, ImportKind::note);
    EXPECT_EQ(result.records[3].fields, enpassFieldsOf({{"Ingredients", "flour", false}}));

    // Category used when there is no template type; the e-mail becomes the user name.
    EXPECT_EQ(result.records[4].kind, ImportKind::login);
    EXPECT_EQ(result.records[4].username, QStringLiteral("bob@example.org"));

    const QList<ImportWarning> warnings = {
        {ImportWarningKind::skipped, QStringLiteral("In the Enpass trash."), QStringLiteral("Item 5")},
        {ImportWarningKind::skipped, QStringLiteral("Empty item."), QStringLiteral("Item 6")},
    };
    EXPECT_EQ(result.warnings, warnings);
}

TEST(EnpassJson, ScoresAndRefusals) {
    // A template type is enough for full score, and so is a field with a "sensitive" key in a file
    // without extension. An empty item list gives nothing to recognise. The last case repeats the
    // first text under a .csv name and drops from 100 to 0, so the name counts too.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"export.json", R"({"items": [{"template_type": "login.default"}]})", 100},
        {"export", R"( {"items": [{"fields": [{"sensitive": 0}]}]})", 100},
        {"export.json", R"({"items": []})", 0},
        {"export.csv", R"({"items": [{"template_type": "login.default"}]})", 0},
    };
    for (const auto& [name, text, score] : cases)
        EXPECT_EQ(EnpassJsonImporter().canRead(inputOf(text, name)), score) << text;

    // An array at the top, items that are not an array, and text that breaks off all end in the
    // same sentence.
    for (const char* text : {"[]", R"({"items": {}})", "{"})
        EXPECT_EQ(formatErrorOf([&] { EnpassJsonImporter().parse(inputOf(text, "export.json"), {}); }),
                  QStringLiteral("That Enpass export could not be read."))
            << text;
    // Here the outline is right and the wrong type sits inside an item, which surfaces as a
    // different exception, not as the format error above.
    EXPECT_THROW(EnpassJsonImporter().parse(inputOf(R"({"items": [{"title": "x", "fields": "no"}]})"), {}),
                 ImportShapeError);
}
