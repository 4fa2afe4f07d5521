/*
 * Runs the KeePass readers over whole exports kept as fixtures and over short inline texts for the
 * edge cases. It covers the XML export, the KeePassXC CSV export, and the encrypted database that
 * is recognised just so the user can be told how to export it. Refusals are compared as complete
 * sentences through formatErrorOf, because that text is the guidance the user gets. Tests that go
 * through the registry also check which reader wins for a file, with and without a chosen source.
 */
#include <gtest/gtest.h>

#include "core/importers/importer_registry.h"
#include "core/importers/keepass.h"
#include "fixture_files.h"
#include "import_test_util.h"

using namespace zelvon;
using test::fixtureInput;
using test::formatErrorOf;
using test::inputOf;
using test::texts;

namespace {

// Builds the expected fields from triples of label, value and secret flag. The comparisons depend
// on order, so the triples follow the order in which the reader emits fields.
QList<ImportField> keepassFieldsOf(std::initializer_list<std::tuple<const char*, const char*, bool>> items) {
    QList<ImportField> out;
    for (const auto& [label, value, secret] : items)
        out.append({QString::fromUtf8(label), QString::fromUtf8(value), secret});
    return out;
}

// Parses under an .xml name with default options and lets exceptions pass, so the refusal tests
// can wrap it in formatErrorOf.
ImportParseResult parseXml(const char* text) {
    return KeePassXmlImporter().parse(inputOf(text, "export.xml"), {});
}

// Mirrors the reader's plural rule: 1 gives "1 entry", 3 gives "3 entries".
QString recycleWarning(int count) {
    return QStringLiteral("%1 %2 in the KeePass recycle bin.").arg(count).arg(count == 1 ? u"entry" : u"entries");
}

} // namespace

TEST(KeePassXml, Export) {
    const ImportInput input = fixtureInput(QStringLiteral("keepass/keepass_export.xml"));
    EXPECT_EQ(KeePassXmlImporter().canRead(input), 100);
    const ImportParseResult result = KeePassXmlImporter().parse(input, {});
    EXPECT_EQ(result.sourceName, QStringLiteral("KeePass 2 (XML)"));
    // Stops the test on a wrong count, since the records are reached by index below.
    ASSERT_EQ(result.records.size(), 3);

    // The top group's name is no folder; its value stored encrypted is left out.
    const ImportRecord& top = result.records[0];
    // Entry numbers run through the groups in one sequence: 1 at the top, 2 in Work, 3 in
    // Work/Servers. The skipped empty entry uses number 4, as its warning shows.
    EXPECT_EQ(top.where, QStringLiteral("Entry 1"));
    EXPECT_TRUE(top.folder.isEmpty());
    EXPECT_EQ(top.username, QStringLiteral("root"));
    // The entry survives without its password, and the loss is counted in the last warning.
    EXPECT_TRUE(top.password.isEmpty());

    const ImportRecord& mail = result.records[1];
    EXPECT_EQ(mail.where, QStringLiteral("Entry 2"));
    EXPECT_EQ(mail.folder, texts({"Work"}));
    EXPECT_EQ(mail.title, QStringLiteral("Mail & calendar"));
    EXPECT_EQ(mail.username, QStringLiteral("alice"));
    // The blanks around a password belong to it and are kept, and the escaped "<" arrives decoded.
    EXPECT_EQ(mail.password, QStringLiteral(" p<w "));
    EXPECT_EQ(mail.urls, texts({"https://mail.example", "https://calendar.example"}));
    EXPECT_EQ(mail.notes, QStringLiteral("line 1\nline 2"));
    EXPECT_EQ(mail.totp, QStringLiteral("otpauth://totp/Mail?secret=JBFHX9CSUMMI2IFV"));
    // The otpauth address already fills the TOTP, so the other TOTP secret is kept as a secret
    // field instead of being lost. "Department" is the one field not marked secret.
    EXPECT_EQ(mail.fields, keepassFieldsOf({{"TimeOtp-Secret-Base32", "IGNOREDFORTOTP", true},
                                            {"Recovery code", "rc-1", true},
                                            {"Department", "Ops", false}}));
    EXPECT_EQ(mail.tags, texts({"mail", "important", "work"}));
    EXPECT_EQ(mail.attachmentCount, 2);

    const ImportRecord& router = result.records[2];
    EXPECT_EQ(router.where, QStringLiteral("Entry 3"));
    EXPECT_EQ(router.folder, texts({"Work", "Servers"}));
    // A bare secret is passed on as it stands, without being turned into an otpauth address; its
    // period stays behind as a field.
    EXPECT_EQ(router.totp, QStringLiteral("JBFHX9CSUMMI2IFV"));
    EXPECT_EQ(router.fields, keepassFieldsOf({{"TimeOtp-Period", "30", true}}));

    // Order counts here: the warning about a single entry comes first, then the totals, which have
    // no location because they speak of the whole file.
    const QList<ImportWarning> warnings = {
        {ImportWarningKind::skipped, QStringLiteral("Empty entry."), QStringLiteral("Entry 4")},
        {ImportWarningKind::skipped, recycleWarning(3), QString()},
        {ImportWarningKind::skipped,
         QStringLiteral("1 value(s) were still encrypted in the file and were left out. Export again from KeePass "
                        "with \"KeePass XML (2.x)\"."),
         QString()},
    };
    EXPECT_EQ(result.warnings, warnings);
}

TEST(KeePassXml, RecycleBinByNameOnlyWithoutUuid) {
    // Both files below share this group, so the recycle bin's UUID in the header is the sole
    // difference between them.
    const char* groups = "<Group><Name>Recycle Bin</Name><Entry><String><Key>Title</Key><Value>x</Value></String>"
                         "</Entry></Group>";
    // With an empty UUID the group's name decides, and its one entry is skipped and counted. The
    // c_str() pointer stays valid because the joined string lives until the full expression ends.
    const ImportParseResult byName =
        parseXml(test::concat("<KeePassFile><Meta><RecycleBinUUID></RecycleBinUUID></Meta><Root><Group><Name>DB</Name>",
                              groups, "</Group></Root></KeePassFile>")
                     .c_str());
    EXPECT_TRUE(byName.records.isEmpty());
    EXPECT_EQ(byName.warnings, (QList<ImportWarning>{{ImportWarningKind::skipped, recycleWarning(1), QString()}}));

    // A UUID is given but fits no group. The name then no longer matters, and the entry is
    // imported from an ordinary folder that happens to be called "Recycle Bin".
    const ImportParseResult otherUuid = parseXml(
        test::concat("<KeePassFile><Meta><RecycleBinUUID>nope</RecycleBinUUID></Meta><Root><Group><Name>DB</Name>",
                     groups, "</Group></Root></KeePassFile>")
            .c_str());
    ASSERT_EQ(otherUuid.records.size(), 1);
    EXPECT_EQ(otherUuid.records[0].folder, texts({"Recycle Bin"}));
}

TEST(KeePassXml, ScoresAndRefusals) {
    EXPECT_EQ(KeePassXmlImporter().canRead(inputOf("<KeePassFile>", "export.txt")), 0);
    // The start of the document is enough for a full score: the root element is left unclosed and
    // the name has no extension.
    EXPECT_EQ(KeePassXmlImporter().canRead(inputOf("<?xml version=\"1.0\"?><KeePassFile>", "export")), 100);
    EXPECT_EQ(KeePassXmlImporter().canRead(inputOf("<?xml version=\"1.0\"?><Other/>", "export.xml")), 0);

    // Parsing checks the root element itself and does not rely on canRead having been asked first.
    EXPECT_EQ(formatErrorOf([] { parseXml("<Other><Root/></Other>"); }),
              QStringLiteral("That XML file is not a KeePass 2 export. In KeePass choose File > Export > \"KeePass XML "
                             "(2.x)\", or in KeePassXC Database > Export > \"CSV File\", and import that file."));
    // KeePassX 0.4's export is told by its name, with or without its document type declaration.
    const QString keePassX = QStringLiteral(
        "That is an XML export of KeePassX 0.4, whose layout the importer does not read. Open its database (.kdb) in "
        "KeePassXC with Database > Import > \"KeePass 1 Database\", export it there with Database > Export > \"CSV "
        "File\", and import that file.");
    EXPECT_EQ(
        formatErrorOf([] { KeePassXmlImporter().parse(fixtureInput(QStringLiteral("keepass/keepassx_0_4.xml")), {}); }),
        keePassX);
    // Here the root and group elements alone lead to the KeePassX message, not to the general one
    // for foreign XML.
    EXPECT_EQ(formatErrorOf([] { parseXml("<database><group><title>Internet</title></group></database>"); }), keePassX);
    // A well-formed export with no entries is a refusal, not an empty result.
    EXPECT_EQ(formatErrorOf([] { parseXml("<KeePassFile><Root></Root></KeePassFile>"); }),
              QStringLiteral("That KeePass export has no entries."));
    // The declaration is enough for the refusal, even though it defines no entity and the root
    // element is right.
    EXPECT_EQ(formatErrorOf([] { parseXml("<!DOCTYPE x><KeePassFile/>"); }),
              QStringLiteral("That XML file declares its own entities, which the importer does not read."));

    // Builds 100'001 entries, all of them empty, to show that entries count towards the limit
    // whether or not they would yield a record.
    std::string many = "<KeePassFile><Root><Group>";
    for (int i = 0; i < 100'001; ++i)
        many += "<Entry/>";
    many += "</Group></Root></KeePassFile>";
    EXPECT_EQ(formatErrorOf([&] { parseXml(many.c_str()); }), QStringLiteral("That file has too many entries."));
}

TEST(KeePassXcCsv, Export) {
    const ImportInput input = fixtureInput(QStringLiteral("keepass/keepassxc_export.csv"));
    EXPECT_EQ(KeePassXcCsvImporter().canRead(input), 106);
    const ImportParseResult result = KeePassXcCsvImporter().parse(input, {});
    ASSERT_EQ(result.records.size(), 2);
    const ImportRecord& mail = result.records[0];
    EXPECT_EQ(mail.folder, texts({"Mail"}));
    EXPECT_EQ(mail.title, QStringLiteral("Webmail"));
    EXPECT_EQ(mail.username, QStringLiteral("alice"));
    // As in the XML reader, blanks around the password are kept.
    EXPECT_EQ(mail.password, QStringLiteral(" pw "));
    EXPECT_EQ(mail.urls, texts({"https://mail.example"}));
    EXPECT_EQ(mail.notes, QStringLiteral("note"));
    EXPECT_EQ(mail.totp, QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"));
    EXPECT_TRUE(result.records[1].folder.isEmpty());
    // The row warning comes before the note on unused columns, which is given once for the file
    // and so has no location.
    EXPECT_EQ(
        result.warnings,
        (QList<ImportWarning>{
            {ImportWarningKind::skipped, QStringLiteral("In the KeePassXC recycle bin."), QStringLiteral("Row 3")},
            {ImportWarningKind::note,
             QStringLiteral("The columns \"Icon\", \"Last Modified\" and \"Created\" hold the export's own "
                            "records of each entry (such as dates or ids); they were not imported."),
             QString()}}));
}

TEST(KeePassXcCsv, KeePass2CsvIsRefusedWithHowToExportXml) {
    const ImportInput input = fixtureInput(QStringLiteral("keepass/keepass2_export.csv"));
    const ImporterRegistry& registry = ImporterRegistry::instance();
    // Will point into the sources list declared next, which therefore has to live until the last
    // use of the pointer.
    const ImportSource* keepass = nullptr;
    const QList<ImportSource> sources = registry.sources();
    for (const ImportSource& source : sources)
        if (source.id == u"keepass")
            keepass = &source;
    // Ends the test if the source is missing, because the restricted detection below depends on
    // it.
    ASSERT_TRUE(keepass);
    // With KeePass chosen its CSV reader takes the file and says why it does not read it; with no source chosen the
    // generic reader, which reads every column of it, comes first.
    const QList<Detection> ofKeePass = registry.detect(input, keepass);
    ASSERT_FALSE(ofKeePass.isEmpty());
    EXPECT_EQ(ofKeePass[0].importer->id(), QStringLiteral("keepassxc_csv"));
    const QList<Detection> all = registry.detect(input);
    ASSERT_FALSE(all.isEmpty());
    EXPECT_EQ(all[0].importer->id(), QStringLiteral("generic_csv"));

    // Claiming the file in detection does not mean reading it: the same reader refuses in parse,
    // and its message leads to the XML export.
    EXPECT_EQ(
        formatErrorOf([&] { KeePassXcCsvImporter().parse(input, {}); }),
        QStringLiteral("That is a CSV export of KeePass 2, which the KeePass importer does not read. In KeePass "
                       "choose File > Export > \"KeePass XML (2.x)\", import that file instead, then delete it."));
    // KeePassXC's own export is read as before.
    EXPECT_EQ(
        KeePassXcCsvImporter().parse(fixtureInput(QStringLiteral("keepass/keepassxc_export.csv")), {}).records.size(),
        2);
}

TEST(KdbxNotice, RecognisedWhateverTheNameAndNeverOpened) {
    // The explicit length takes exactly these eight bytes, which are raw data and not text.
    const std::string signature("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5", 8);
    const KdbxNotice notice;
    EXPECT_EQ(notice.canRead(inputOf(signature + "rest of a database", "vault.dat")), 100);
    // Seven of the eight bytes score nothing although the name ends in .kdbx: the content decides,
    // just as the full signature is accepted under "vault.dat" above.
    EXPECT_EQ(notice.canRead(inputOf(signature.substr(0, 7), "vault.kdbx")), 0);
    EXPECT_EQ(notice.canRead(inputOf("<KeePassFile/>", "vault.kdbx")), 0);

    // No other reader claims the file, so the notice is the single detection and its parse can
    // give the explanation.
    const QList<Detection> found = ImporterRegistry::instance().detect(inputOf(signature + "x", "Passwords.kdbx"));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].importer->id(), QStringLiteral("keepass_kdbx"));
    // The signature alone is enough input, as parse refuses without needing the rest of the
    // database.
    EXPECT_EQ(formatErrorOf([&] { found[0].importer->parse(inputOf(signature, "Passwords.kdbx"), {}); }),
              QStringLiteral("That is an encrypted KeePass database (.kdbx), which the importer does not open. In "
                             "KeePass choose File > Export > \"KeePass XML (2.x)\"; in KeePassXC choose Database > "
                             "Export > \"CSV File\". Import that file, then delete it."));
}
