/*
 * Exercises the shared CSV import logic through a small reader defined here, whose column names
 * are chosen to differ in case and punctuation from those in the files. The first tests take
 * canRead and parse apart: scores, refusals, row numbers and the warnings about values that no
 * record holds. The last test checks parse as a whole. It runs each sample file through parse and
 * through a plain model that loads the full table first, then requires the same error text,
 * records and warnings from both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/importers/browser_csv.h"
#include "core/importers/csv_importer.h"
#include "import_test_util.h"

using namespace zelvon;
using test::formatErrorOf;
using test::inputOf;

namespace {

// A reader with ten signature columns, two of them required; it reads the title and the password.
class TenColumnReader : public CsvImporter {
public:
    // With exact set, canRead still accepts a header that differs from the signature, but at a
    // lower score; the default reader tolerates extra columns.
    explicit TenColumnReader(bool exact = false)
        : _exact(exact) {}
    QString id() const override { return QStringLiteral("ten_csv"); }
    QString name() const override { return QStringLiteral("Ten (CSV)"); }
    // Spelled unlike the signature on purpose. Matching ignores case, underscores, hyphens and
    // spaces, while a refusal must quote these names exactly as written here.
    QStringList required() const override { return {QStringLiteral("Title"), QStringLiteral("Pass_Word")}; }
    QStringList signature() const override {
        return {QStringLiteral("title"), QStringLiteral("pass_word"), QStringLiteral("c3"), QStringLiteral("c4"),
                QStringLiteral("c5"),    QStringLiteral("c6"),        QStringLiteral("c7"), QStringLiteral("c8"),
                QStringLiteral("c9"),    QStringLiteral("c10")};
    }
    // One such column rules the file out however well the rest matches. The Scores test writes it
    // as not_me, so it too must be compared in normalised form.
    QStringList excludes() const override { return {QStringLiteral("Not Me")}; }
    bool exactHeader() const override { return _exact; }
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override {
        // Cells are trimmed unless told otherwise, so a title of blanks arrives here empty.
        const QString title = cell(row, table.column({u"title"}));
        // Lets a test leave out a row on purpose: the reader adds its own warning and returns no
        // record, and the caller must then add no second warning for that row.
        if (title == u"skip") {
            warnings.append({ImportWarningKind::skipped, QStringLiteral("Left out."), where});
            return std::nullopt;
        }
        ImportRecord record(ImportKind::login, where);
        record.title = title;
        // The name password also matches a pass_word column, since both normalise alike. If a file
        // has both, the last one wins and the pass_word column is never looked up, which is what
        // several warning tests below rely on. Passing false keeps the blanks around the password.
        record.password = cell(row, table.column({u"password"}), false);
        return record;
    }

private:
    bool _exact;
};

} // namespace

// Both readers see the same files, so a row where the two scores differ shows the effect of
// exactHeader alone.
TEST(CsvImporter, Scores) {
    const TenColumnReader reader;
    const TenColumnReader exactReader(true);
    struct Case {
        const char* header;
        const char* name;
        int score;
        int exactScore;
    };
    // Six of the ten signature names are enough for 50, and five give 0. Seven names still give 0
    // when the required pass_word is absent. One extra column leaves the plain reader at 110 but
    // takes the exact one down to 50. The order of columns does not matter, and neither does a
    // missing extension or one in capitals.
    const Case cases[] = {
        {"title,pass_word,c3,c4,c5,c6,c7,c8,c9,c10", "export.csv", 110, 110},
        {"c10,c9,c8,c7,c6,c5,c4,c3,PASS-WORD,Title", "export.csv", 110, 110},
        {"title,pass_word,c3,c4,c5,c6,c7,c8,c9,c10,extra", "export.csv", 110, 50},
        {"title,pass_word,c3,c4,c5,c6", "export.csv", 50, 50},
        {"title,pass_word,c3,c4,c5", "export.csv", 0, 0},
        {"title,c3,c4,c5,c6,c7,c8", "export.csv", 0, 0},
        {"title,pass_word,c3,c4,c5,c6,c7,c8,c9,c10,not_me", "export.csv", 0, 0},
        {"title,pass_word,c3,c4,c5,c6,c7,c8,c9,c10", "export.xlsx", 0, 0},
        {"title,pass_word,c3,c4,c5,c6,c7,c8,c9,c10", "export", 110, 110},
        {"title,pass_word,c3,c4,c5,c6,c7,c8,c9,c10", "export.TXT", 110, 110},
        {"\"title,pass_word,c3,c4,c5,c6,c7,c8,c9,c10", "export.csv", 0, 0},
        {"\n", "export.csv", 0, 0},
    };
    for (const Case& c : cases) {
        // A further line follows each header, so the case that opens a quotation mark and never
        // closes it runs past the end of its line and yields no header to score.
        const ImportInput input = inputOf(test::concat(c.header, "\nrow\n"), c.name);
        EXPECT_EQ(reader.canRead(input), c.score) << c.header << " " << c.name;
        EXPECT_EQ(exactReader.canRead(input), c.exactScore) << c.header << " " << c.name;
    }
}

TEST(CsvImporter, RefusesMissingColumnsNamingThemInOrder) {
    const TenColumnReader reader;
    // Both required columns are absent, and the message lists them in the order of required(), not
    // in the order of the file.
    EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf("c3,c4\nx,y"), {}); }),
              QStringLiteral("That file is missing the column(s) \"Title\", \"Pass_Word\" expected in a Ten (CSV) "
                             "export."));
    EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf("pass word,c3\nx,y"), {}); }),
              QStringLiteral("That file is missing the column(s) \"Title\" expected in a Ten (CSV) export."));
    // An empty file also lacks every required column, yet it is told that it has no rows: that
    // refusal takes precedence over the one for missing columns.
    for (const char* text : {"title,pass_word\n", "title,pass_word", "", "\r\n\r\n"})
        EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf(text), {}); }),
                  QStringLiteral("That file has no rows to import."))
            << text;
}

TEST(CsvImporter, NumbersParsedRowsAndDropsEmptyOnes) {
    const TenColumnReader reader;
    // The header is row 1. The blank line takes no number, and the quoted value over three lines
    // is a single row, so the rows below it are 3, 4, 5 and 6. Row 5 counts as empty although it
    // holds an x, because that x sits in the pass_word column, which the reader does not read. The
    // last row has one cell, and its missing password is read as empty.
    const ImportParseResult result = reader.parse(inputOf("title,pass_word,password\n"
                                                          "one,x, p1 \n"
                                                          "\n"
                                                          "\"three\nlines\nlong\",x,p2\n"
                                                          "skip,x,p3\n"
                                                          " ,x,\n"
                                                          "last\n"),
                                                  {});
    EXPECT_EQ(result.sourceName, QStringLiteral("Ten (CSV)"));
    ASSERT_EQ(result.records.size(), 3);
    EXPECT_EQ(result.records[0].where, QStringLiteral("Row 2"));
    EXPECT_EQ(result.records[0].password, QStringLiteral(" p1 "));
    EXPECT_EQ(result.records[1].where, QStringLiteral("Row 3"));
    EXPECT_EQ(result.records[1].title, QStringLiteral("three\nlines\nlong"));
    EXPECT_EQ(result.records[2].where, QStringLiteral("Row 6"));
    EXPECT_EQ(result.records[2].title, QStringLiteral("last"));
    // The column the reader never looks up is named once, after the rows.
    const QList<ImportWarning> warnings = {
        {ImportWarningKind::skipped, QStringLiteral("Left out."), QStringLiteral("Row 4")},
        {ImportWarningKind::skipped, QStringLiteral("Empty row."), QStringLiteral("Row 5")},
        {ImportWarningKind::notImported,
         QStringLiteral("The column \"pass_word\" was not imported, because the importer does not know what it holds."),
         QString()},
    };
    // The comparison covers order too: warnings about rows come in file order, and the one about a
    // column follows them with no place given.
    EXPECT_EQ(result.warnings, warnings);
}

TEST(CsvImporter, WarnsOfTheValuesThatNoRecordHolds) {
    const TenColumnReader reader;
    // Builds the expected sentence in the singular or the plural; the caller passes the names
    // already quoted and joined.
    const auto columnsText = [](const char* names, bool several) {
        return QStringLiteral("The column%1 %2 %3 not imported, because the importer does not know what %4.")
            .arg(several ? QStringLiteral("s") : QString(), QString::fromUtf8(names),
                 several ? QStringLiteral("were") : QStringLiteral("was"),
                 several ? QStringLiteral("they hold") : QStringLiteral("it holds"));
    };
    // In the first file pass_word has a value only in row 2 and Colour only in row 3, so a column
    // can be judged only once every row has been seen.
    const std::pair<const char*, QList<ImportWarning>> cases[] = {
        // Columns never looked up that hold a value somewhere; the export's own bookkeeping apart; an empty one and
        // one holding only blanks are not worth a word.
        {"title,pass_word,password,Colour,created,Empty,Blank\nA,x,p,,2024,,\nB,,q,red,,, \n",
         {{ImportWarningKind::notImported, columnsText("\"pass_word\" and \"Colour\"", true), QString()},
          {ImportWarningKind::note,
           QStringLiteral("The column \"created\" holds the export's own record of each entry (such as dates or "
                          "ids); it was not imported."),
           QString()}}},
        // Columns without a name are counted.
        {"title,pass_word,password,,\nA,,p,v,w\n",
         {{ImportWarningKind::notImported,
           QStringLiteral("The values of 2 columns without a name in the header row were not imported."), QString()}}},
        // Values past the header's last column, by row: blanks there are nothing, and a row left out says so
        // itself.
        {"title,pass_word,password\nA,,p,surplus\nB,,q,  \nskip,,r,gone\n",
         {{ImportWarningKind::notImported,
           QStringLiteral("This row holds more values than the header row names columns; the values past the last "
                          "column were not imported."),
           QStringLiteral("Row 2")},
          {ImportWarningKind::skipped, QStringLiteral("Left out."), QStringLiteral("Row 4")}}},
    };
    for (const auto& [text, warnings] : cases)
        EXPECT_EQ(reader.parse(inputOf(text), {}).warnings, warnings) << text;
}

// Such a file is told apart from one that merely lacks columns, because the remedy differs: the
// user has to add a header row.
TEST(CsvImporter, AFirstRowOfValuesIsRefusedAsAMissingHeader) {
    const TenColumnReader reader;
    // A web address, an e-mail address and a bare host name each give the row away. The last two
    // files consist of that single row, so this refusal must also come before the one for a file
    // without rows. The message lists the signature names, not the required ones.
    for (const char* text :
         {"https://mail.example,ada,pw\na,b,c\n", "Mail,ada@example.com,pw\n", "Mail,mail.example,pw\n"})
        EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf(text), {}); }),
                  QStringLiteral("The first row of that file holds values, not the names of its columns. A Ten (CSV) "
                                 "export begins with a row naming them (\"title\", \"pass_word\", \"c3\", \"c4\", "
                                 "\"c5\", \"c6\", \"c7\", \"c8\", \"c9\", \"c10\"): export the file again, or add that "
                                 "row at its top."))
            << text;
    // Names of columns that are not the reader's are only missing columns.
    EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf("name,e-mail,v1.2\na,b,c\n"), {}); }),
              QStringLiteral("That file is missing the column(s) \"Title\", \"Pass_Word\" expected in a Ten (CSV) "
                             "export."));
}

namespace {

// What a reader gives for a file read as a whole table first: every row split, then the refusals in their order,
// then each row read.
ImportParseResult readWholeTable(const CsvImporter& reader, const Bytes& bytes) {
    // Limits on rows and cells are enforced while the table is split, so their refusals come
    // before those below. This model has no check for a first row of values, so files given to it
    // must not begin with one.
    std::optional<CsvTable> table = CsvTable::tryParseFile(bytes);
    if (!table || table->rows.isEmpty())
        throw ImportFormatException(QStringLiteral("That file has no rows to import."));
    QStringList missing;
    // Looks in the index and does not call column(), because a lookup through column() marks the
    // column as read and would hide it from the unread list at the end.
    for (const QString& name : reader.required())
        if (!table->index.contains(normalizeHeaderName(name)))
            missing.append(QLatin1Char('"') + name + QLatin1Char('"'));
    if (!missing.isEmpty())
        throw ImportFormatException(QStringLiteral("That file is missing the column(s) ") +
                                    missing.join(QStringLiteral(", ")) + QStringLiteral(" expected in a ") +
                                    reader.name() + QStringLiteral(" export."));
    ImportParseResult result;
    result.sourceName = reader.name();
    // Run-on rows are counted with the header as 0, so table row i is asked for as i + 1 further
    // down.
    if (table->runsOn(0))
        result.warnings.append(csvRunOnWarning(QStringLiteral("Row 1")));
    std::vector<bool> holds(static_cast<std::size_t>(table->header.size()), false);
    for (qsizetype i = 0; i < table->rows.size(); ++i) {
        const CsvRow& row = table->rows[i];
        // The index starts at 0 and the header is row 1, so the first data row is called Row 2.
        const QString where = QStringLiteral("Row %1").arg(i + 2);
        if (table->runsOn(i + 1))
            result.warnings.append(csvRunOnWarning(where));
        // Rows may be shorter or longer than the header, hence the smaller of the two sizes. This
        // is done before the row is read, so values in rows that are later left out or found empty
        // count as well.
        for (qsizetype c = 0; c < std::min(row.size(), table->header.size()); ++c)
            if (!row[c].trimmed().isEmpty())
                holds[static_cast<std::size_t>(c)] = true;
        // The reader adds its own warnings straight to the result, which places them after the
        // run-on warning of the same row and before any added below.
        std::optional<ImportRecord> record = reader.readRow(*table, row, where, result.warnings);
        // An empty record gets this one warning, even if the row has surplus values. A row without
        // a record gets none here, since the reader has already explained it.
        if (record && record->isEmpty()) {
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty row."), where});
        } else if (record) {
            bool surplus = false;
            for (qsizetype c = table->header.size(); c < row.size(); ++c)
                surplus = surplus || !row[c].trimmed().isEmpty();
            if (surplus)
                result.warnings.append({ImportWarningKind::notImported,
                                        QStringLiteral("This row holds more values than the header row names "
                                                       "columns; the values past the last column were not imported."),
                                        where});
            result.records.append(std::move(*record));
        }
    }
    QStringList unread;
    // Has to wait until the rows are done, because columnRead is filled by the lookups made in
    // readRow. Going through the header keeps the names in file order.
    for (qsizetype c = 0; c < table->header.size(); ++c)
        if (holds[static_cast<std::size_t>(c)] && !table->columnRead[static_cast<std::size_t>(c)])
            unread.append(table->header[c].trimmed());
    result.warnings.append(unreadColumnsWarnings(unread));
    return result;
}

} // namespace

// Parse may work row by row to save memory, but nothing a user sees may depend on that.
TEST(CsvImporter, ReadsRowsAsTheyAreSplitAsFromTheWholeTable) {
    using namespace std::string_literals;
    // The header counts as a row, so this makes kMaxCsvRows + 1 rows, one past the limit.
    std::string tooManyRows = "title,pass_word\n";
    for (int i = 0; i < kMaxCsvRows; ++i)
        tooManyRows += "t,p\n";
    // The UTF-16 text needs the s suffix, or it would end at its first zero byte. The file with
    // kMaxCsvCells commas also fixes an order for the ten-column reader: its columns are missing
    // from the header, yet the refusal must be the one for too many cells.
    const std::string files[] = {
        // Quoted values with line breaks and doubled quotation marks; CRLF, CR and LF; no line end at the end.
        "name,url,username,password,note\r\n\"Mail\r\nTwo\",\"https://m.example\",\"a\"\"b\",\"p,w\",\"n\n1\"\rShop,,,"
        "pw,\nLast,u,v,w,x",
        // A mark at the start, ragged rows, empty fields, white space to trim, malformed UTF-8.
        "\xEF\xBB\xBF name , url ,username,password\n  Caf\xC3\xA9  , u \n,,,\n\xE2\x82,\xC3(,u,\xFF\xFE,extra,cells\n",
        // UTF-16 with its mark.
        "\xFF\xFE"
        "n\0a\0m\0e\0,\0u\0r\0l\0,\0u\0s\0e\0r\0n\0a\0m\0e\0,\0p\0a\0s\0s\0w\0o\0r\0d\0\n\0A\0,\0B\0,\0C\0,\0D\0"s,
        // Quotation marks that run on past their line, in the header and in a row.
        "name,\"url\nstill,username,password\nA,B,C,D\nE,F,G,pa\"ss\nH,I,J,K\n",
        // Android rows, an empty row, blank lines.
        "name,url,username,password\n\n,android://x@com.app/,u,p\n,,,\n\r\n",
        // The refusals and their order.
        "",
        "name,url,username,password\n\n",
        "name,url\n",
        "name,url\nA,B\n",
        "name,url,username,password\n" + std::string(kMaxCsvCells, ','),
        tooManyRows,
    };
    const ChromiumCsvImporter chromium;
    const TenColumnReader ten;
    for (const std::string& file : files) {
        // Most of these headers suit the Chromium reader and lack the Title that the other one
        // requires, so the same file tests reading with one and refusing with the other.
        for (const CsvImporter* reader : std::initializer_list<const CsvImporter*>{&chromium, &ten}) {
            const ImportInput input = inputOf(file);
            // Both stay empty when parsing throws, so for a refused file the comparison of the
            // error texts is the one that counts.
            ImportParseResult streamed;
            ImportParseResult whole;
            const QString streamedError = formatErrorOf([&] { streamed = reader->parse(input, {}); });
            const QString wholeError = formatErrorOf([&] { whole = readWholeTable(*reader, input.bytes); });
            // Some files run to the cell or row limit, so only the start of the text goes into the
            // failure message.
            const std::string what = reader->id().toStdString() + ": " + file.substr(0, 60);
            EXPECT_EQ(streamedError, wholeError) << what;
            EXPECT_EQ(streamed.sourceName, whole.sourceName) << what;
            EXPECT_EQ(streamed.records, whole.records) << what;
            EXPECT_EQ(streamed.warnings, whole.warnings) << what;
        }
    }
}
