#include <gtest/gtest.h>

#include "core/importers/csv_importer.h"
#include "import_test_util.h"

using namespace zelvon;
using test::formatErrorOf;
using test::inputOf;

namespace {

// A reader with ten signature columns, two of them required; it reads the title and the password.
class TenColumnReader : public CsvImporter {
public:
    explicit TenColumnReader(bool exact = false)
        : _exact(exact) {}
    QString id() const override { return QStringLiteral("ten_csv"); }
    QString name() const override { return QStringLiteral("Ten (CSV)"); }
    QStringList required() const override { return {QStringLiteral("Title"), QStringLiteral("Pass_Word")}; }
    QStringList signature() const override {
        return {QStringLiteral("title"), QStringLiteral("pass_word"), QStringLiteral("c3"), QStringLiteral("c4"),
                QStringLiteral("c5"),    QStringLiteral("c6"),        QStringLiteral("c7"), QStringLiteral("c8"),
                QStringLiteral("c9"),    QStringLiteral("c10")};
    }
    QStringList excludes() const override { return {QStringLiteral("Not Me")}; }
    bool exactHeader() const override { return _exact; }
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override {
        const QString title = cell(row, table.column({u"title"}));
        if (title == u"skip") {
            warnings.append({ImportWarningKind::skipped, QStringLiteral("Left out."), where});
            return std::nullopt;
        }
        ImportRecord record(ImportKind::login, where);
        record.title = title;
        record.password = cell(row, table.column({u"password"}), false);
        return record;
    }

private:
    bool _exact;
};

} // namespace

TEST(CsvImporter, Scores) {
    const TenColumnReader reader;
    const TenColumnReader exactReader(true);
    struct Case {
        const char* header;
        const char* name;
        int score;
        int exactScore;
    };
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
        const ImportInput input = inputOf(test::concat(c.header, "\nrow\n"), c.name);
        EXPECT_EQ(reader.canRead(input), c.score) << c.header << " " << c.name;
        EXPECT_EQ(exactReader.canRead(input), c.exactScore) << c.header << " " << c.name;
    }
}

TEST(CsvImporter, RefusesMissingColumnsNamingThemInOrder) {
    const TenColumnReader reader;
    EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf("c3,c4\nx,y"), {}); }),
              QStringLiteral("That file is missing the column(s) \"Title\", \"Pass_Word\" expected in a Ten (CSV) "
                             "export."));
    EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf("pass word,c3\nx,y"), {}); }),
              QStringLiteral("That file is missing the column(s) \"Title\" expected in a Ten (CSV) export."));
    for (const char* text : {"title,pass_word\n", "title,pass_word", "", "\r\n\r\n"})
        EXPECT_EQ(formatErrorOf([&] { reader.parse(inputOf(text), {}); }),
                  QStringLiteral("That file has no rows to import."))
            << text;
}

TEST(CsvImporter, NumbersParsedRowsAndDropsEmptyOnes) {
    const TenColumnReader reader;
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
    const QList<ImportWarning> warnings = {
        {ImportWarningKind::skipped, QStringLiteral("Left out."), QStringLiteral("Row 4")},
        {ImportWarningKind::skipped, QStringLiteral("Empty row."), QStringLiteral("Row 5")},
    };
    EXPECT_EQ(result.warnings, warnings);
}
