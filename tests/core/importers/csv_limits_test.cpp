/*
 * Checks that the CSV splitter stops at its cell limit, whether the cells come from one row,
 * several rows or blank lines, and that the table reader lets that refusal through.
 */
#include <gtest/gtest.h>

#include "core/importers/csv.h"
#include "core/importers/import_record.h"
#include "import_test_util.h"

namespace zelvon {
namespace {

const QString kTooManyCells = QStringLiteral("That file has too many cells.");

TEST(CsvLimits, ACellCountPastTheLimitIsRefused) {
    struct Case {
        const char* name;
        QString text;
        QString error; // empty: read
    };
    // A row of n commas has n + 1 cells. In the two-row case the first row has kMaxCsvCells -
    // lastRowCells cells and the second lastRowCells + 1, so neither passes the limit alone but
    // together they exceed it by one.
    const qsizetype lastRowCells = kMaxCsvCells / 2;
    const Case cases[] = {
        {"one row of exactly the limit", QString(kMaxCsvCells - 1, u','), QString()},
        {"one row of one cell more", QString(kMaxCsvCells, u','), kTooManyCells},
        {"49 MB of commas (51 million empty cells)", QString(49'000'000, u','), kTooManyCells},
        {"two rows that pass it together",
         QString(kMaxCsvCells - lastRowCells - 1, u',') + u'\n' + QString(lastRowCells, u','), kTooManyCells},
        {"blank lines count too", QString(kMaxCsvCells + 1, u'\n'), kTooManyCells},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks inside run only for text that is read, since a refusal leaves the lambda
        // first.
        const QString error = test::formatErrorOf([&] {
            const QList<CsvRow> rows = parseCsvRows(c.text);
            ASSERT_EQ(rows.size(), 1);
            EXPECT_EQ(rows.front().size(), kMaxCsvCells);
            EXPECT_TRUE(rows.front().back().isNull());
        });
        EXPECT_EQ(error, c.error.isEmpty() ? QStringLiteral("(no failure)") : c.error);
    }
}

TEST(CsvLimits, TheTableReaderPassesTheRefusalOn) {
    EXPECT_EQ(test::formatErrorOf([] { CsvTable::tryParse(QString(kMaxCsvCells + 5, u',')); }), kTooManyCells);
    // The header of the detection look stays within its line.
    EXPECT_EQ(CsvTable::headerOf(QStringLiteral("a,b\n") + QString(kMaxCsvCells + 5, u',')).size(), 2);
}

} // namespace
} // namespace zelvon
