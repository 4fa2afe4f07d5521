#include <gtest/gtest.h>

#include <string>

#include "core/importers/csv.h"
#include "core/importers/text_decoding.h"
#include "core/importers/vault_csv_logins.h"
#include "import_test_util.h"

using namespace zelvon;
using test::formatErrorOf;

namespace {

QList<CsvRow> rowsOf(const char* text) {
    return parseCsvRows(QString::fromUtf8(text));
}

CsvRow row(std::initializer_list<const char*> cells) {
    CsvRow out;
    for (const char* c : cells)
        out.append(QString::fromUtf8(c));
    return out;
}

} // namespace

TEST(ParseCsvRows, Table) {
    struct Case {
        const char* text;
        QList<CsvRow> rows;
    };
    const Case cases[] = {
        {"", {}},
        {"a,b", {row({"a", "b"})}},
        {"a,b\r\n\r\nc,d", {row({"a", "b"}), row({"c", "d"})}},
        {"a\rb\nc", {row({"a"}), row({"b"}), row({"c"})}},
        {"a\n\rb", {row({"a"}), row({"b"})}},
        {",", {row({"", ""})}},
        {"a\n,\nb", {row({"a"}), row({"", ""}), row({"b"})}},
        {"a\"b\"c", {row({"abc"})}},
        {"\"x \"\"q\"\" y\",2", {row({"x \"q\" y", "2"})}},
        {"\"l1\r\nl2\",z\n", {row({"l1\r\nl2", "z"})}},
        {"\"\"", {}},
        {"\"\",", {row({"", ""})}},
        {"a,\"unterminated\nstill", {row({"a", "unterminated\nstill"})}},
        {" a , b ", {row({" a ", " b "})}},
        {"\xEF\xBB\xBF"
         "a",
         {row({"a"})}},
        {"a,\n", {row({"a", ""})}},
        {"\n\n\n", {}},
        {"\"a\"x\"b\"", {row({"axb"})}},
        {"\"a\"\"", {row({"a\""})}},
        // A mark inside a value that no mark closes on its line is part of the value.
        {"1,pa\"ss\n2,x\"\n3,y", {row({"1", "pa\"ss"}), row({"2", "x\""}), row({"3", "y"})}},
        {"a\"b,c\"d\ne\"", {row({"ab,cd"}), row({"e\""})}},
        {"a\"b\r\"c\"", {row({"a\"b"}), row({"c"})}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rowsOf(c.text), c.rows) << '"' << c.text << '"';
}

TEST(ParseCsvRows, SeparatorsAndQuotesAtEveryPositionOfALongLine) {
    // The text is searched several characters at a time: each mark is tried at every place within such a stretch,
    // in cells copied straight from the text and in cells put together around a doubled quotation mark.
    for (int pad = 0; pad < 20; ++pad) {
        const QString x(pad, u'x');
        const QString text = x + QStringLiteral(",\"a\"\"b\r\nc\",d\r\n\"") + x + QStringLiteral("\"\"\"\n") + x +
                             QStringLiteral("\"q\"") + x + QStringLiteral("\nlast,\"pa\nss\"y") + x +
                             QStringLiteral(",") + x + QStringLiteral("p\"w\nnext\"");
        QList<qsizetype> runOn;
        const QList<CsvRow> rows = parseCsvRows(text, &runOn);
        const QList<CsvRow> expected = {
            {x, QStringLiteral("a\"b\r\nc"), QStringLiteral("d")},
            {x + u'"'},
            {x + u'q' + x},
            {QStringLiteral("last"), QStringLiteral("pa\nssy") + x, x + QStringLiteral("p\"w")},
            {QStringLiteral("next\"")},
        };
        EXPECT_EQ(rows, expected) << pad;
        EXPECT_EQ(runOn, QList<qsizetype>{3}) << pad;
    }
}

TEST(ParseCsvRows, RowsWhoseQuotedValueRunsOverALineEnd) {
    // The same cases for the importers' splitter and for the vault's own, which reads the generic files.
    const std::pair<const char*, QList<qsizetype>> cases[] = {
        // Values quoted from their start that close before a separator keep their line breaks as written.
        {"a,b\n1,\"two\nlines\"\n3,\"x\r\ny\"", {}},
        {"a\n\"say \"\"hi\"\"\nthere\",2\n", {}},
        // A mark inside a value that no mark closes on its line is part of the value: nothing runs on.
        {"a,b\n1,pa\"ss\n2,x\n3,y\n", {}},
        {"a,b\n1,pa\"ss\n2,x\"\n3,y\n", {}},
        // Quotes from the start that close on a mark followed by anything but a separator or a line end.
        {"a,b\n1,\"open\n2,\"x\"\n", {1}},
        // Quotes that never close after running over a line.
        {"h\nrow\n\"open\n", {2}},
        // No line end crossed: nothing to tell.
        {"a,b\n1,\"no end", {}},
        {"a\n\"x\"y,z\n", {}},
        // Two run-ons in one row count once; rows are counted as read, blank lines aside.
        {"h\n\n1,\"a\nb\"c,\"d\ne\"f\ng\n", {1}},
    };
    for (const auto& [text, expected] : cases) {
        QList<qsizetype> runOn;
        parseCsvRows(QString::fromUtf8(text), &runOn);
        EXPECT_EQ(runOn, expected) << '"' << text << '"';
        QList<qsizetype> vaultRunOn;
        parseCsv(QString::fromUtf8(text), &vaultRunOn);
        EXPECT_EQ(vaultRunOn, expected) << "vault splitter: \"" << text << '"';
    }
    const std::optional<CsvTable> table = CsvTable::tryParse(u"name,password\nMail,\"pa\nss\"x\nShop,pw\n");
    ASSERT_TRUE(table.has_value());
    EXPECT_FALSE(table->runsOn(0));
    EXPECT_TRUE(table->runsOn(1));
    EXPECT_EQ(csvRunOnWarning(QStringLiteral("Row 2")).toString(),
              QStringLiteral("Row 2: A quotation mark in this row opens a value that runs on past the end of its line, "
                             "so the lines after it were read into this row. Check this entry against the file."));
}

TEST(CsvTable, AFirstRowOfValuesIsToldFromColumnNames) {
    const std::pair<CsvRow, bool> cases[] = {
        {row({"url", "username", "password"}), false},
        {row({"Web Site", "e-mail", "v1.2", "Notes 2.0", "e.g"}), false},
        {row({"x", " https://mail.example/login "}), true},
        {row({"ada@example.com"}), true},
        {row({"mail.example"}), true},
        {row({"sub-domain.example.org"}), true},
        {row({"@handle", "a@b"}), false},
    };
    for (const auto& [cells, values] : cases)
        EXPECT_EQ(rowLooksLikeValues(cells), values) << cells.join(u'|').toStdString();
}

TEST(ParseCsvRows, RowLimit) {
    QString text;
    for (int i = 0; i < kMaxCsvRows; ++i)
        text.append(QStringLiteral("r\n"));
    EXPECT_EQ(parseCsvRows(text).size(), kMaxCsvRows);
    // Blank lines do not count.
    EXPECT_EQ(parseCsvRows(text + QStringLiteral("\n\n")).size(), kMaxCsvRows);
    EXPECT_EQ(formatErrorOf([&] { parseCsvRows(text + QStringLiteral("r")); }),
              QStringLiteral("That file has too many rows."));
}

// A file's table read from its bytes is the table of its decoded text, refusals included.
void expectFileTableAsText(const std::string& file) {
    const Bytes bytes = test::bytesOf(file);
    std::optional<CsvTable> direct;
    std::optional<CsvTable> viaText;
    const QString directError = formatErrorOf([&] { direct = CsvTable::tryParseFile(bytes); });
    const QString textError = formatErrorOf([&] { viaText = CsvTable::tryParse(decodeText(bytes)); });
    EXPECT_EQ(directError, textError);
    ASSERT_EQ(direct.has_value(), viaText.has_value());
    if (!direct)
        return;
    EXPECT_EQ(direct->header, viaText->header);
    EXPECT_EQ(direct->rows, viaText->rows);
    EXPECT_EQ(direct->index, viaText->index);
    EXPECT_EQ(direct->normalizedNames, viaText->normalizedNames);
    EXPECT_EQ(direct->runOnRows, viaText->runOnRows);
}

TEST(CsvTable, AFileReadFromItsBytesGivesTheTableOfItsText) {
    using namespace std::string_literals;
    const std::string bom = "\xEF\xBB\xBF";
    const std::string cases[] = {
        "",
        bom,
        bom + bom + "a,b\nc,d",
        bom + bom + bom + "a",
        "\xFF\xFE"
        "a\0,\0b\0\n\0\"\0x\0\"\0\"\0y\0\"\0"s,
        "\xFE\xFF\0a\0,\0\"\0b"s,
        "\xEF\xBB",
        // Cut and stray UTF-8 sequences against the marks that end a cell, in and out of quotes.
        "\xE2,\xE2\x82\n\xC3\"\xA9\",\xF0\x9F\x98\r\n\xE9t\xE9,\x80",
        "\"a\xE2\"\x82\xAC\",\"\xE2\"\"\x82\xAC\"",
        "\"\xC3\"\xA9,\"ok\xC3\xA9\",\xED\xA0\x80,\xF4\x90\x80\x80,\xC0\xAF",
        "name,pw\nMail,pa\"ss\xC3\nnext\xA9,x\n",
        // Pieces of one cell whose cut sequences meet again and again, between ones that join cleanly.
        "\"ab\xE2\"\x82\xAC\"cd\"\"\xC3\"\xA9\xC3\"\"\xA9\"e\xF0\x9F\"\x94\x91,\"\xC3\xA9\"\"\xC3\xA9\"",
        "h\n\"open \xE2\x82",
    };
    for (const std::string& file : cases)
        expectFileTableAsText(file);
    // Every mark and cut sequence at every place within the stretches the splitter searches at once.
    for (int pad = 0; pad < 34; ++pad) {
        const std::string x(pad, 'x');
        expectFileTableAsText(test::concat(x, ",\"\xC3\xA9\"\"\xE2\x82\",\xF0\x9F\x98\x80\r\n", x,
                                           "\xE2\",\"q\"\"\xC3\xA9", x, "\"\n", x, "pa\"ss\nnext\"\xE2"));
    }
    // The limits and the size refusal are the same as for the text.
    std::string rows;
    for (int i = 0; i <= kMaxCsvRows; ++i)
        rows += "r\n";
    expectFileTableAsText(rows);
    expectFileTableAsText(std::string(kMaxCsvCells + 1, ','));
    expectFileTableAsText(std::string(kMaxImportTextBytes + 1, 'a'));
}

TEST(CsvTable, HeaderNamesAndColumns) {
    const auto table = CsvTable::tryParse(u"Name,  URL \t,user-name,Login_URI,login uri\nx");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->header, row({"Name", "  URL \t", "user-name", "Login_URI", "login uri"}));
    EXPECT_EQ(table->rows, QList<CsvRow>{row({"x"})});
    EXPECT_EQ(table->column({u"name"}), 0);
    EXPECT_EQ(table->column({u"url"}), 1);
    EXPECT_EQ(table->column({u"user_name"}), 2);
    // The last of two cells with one normalised name wins.
    EXPECT_EQ(table->column({u"LOGIN-URI"}), 4);
    EXPECT_EQ(table->column({u"note", u"URL"}), 1);
    EXPECT_EQ(table->column(QStringList{QStringLiteral("missing")}), -1);
    // Names beyond ASCII take the full case mapping, on either side.
    const auto accented = CsvTable::tryParse(u"Stra\u00DFe,\u00DCber_Name,\u0130d\nx");
    ASSERT_TRUE(accented);
    EXPECT_EQ(accented->column({u"STRASSE", u"stra\u00DFe"}), 0);
    EXPECT_EQ(accented->column({u"\u00FCber name"}), 1);
    EXPECT_EQ(accented->column({u"\u0130D"}), 2);
    EXPECT_EQ(accented->column({u"id"}), -1);
    EXPECT_FALSE(CsvTable::tryParse(u"\n\n"));

    EXPECT_EQ(cell(table->rows[0], 0), QStringLiteral("x"));
    EXPECT_EQ(cell(table->rows[0], 3), QString());
    EXPECT_EQ(cell(table->rows[0], -1), QString());
    EXPECT_EQ(cell(row({" p "}), 0, false), QStringLiteral(" p "));
    // Trimming takes every kind of white space from either end, and nothing else.
    const std::pair<QString, QString> trims[] = {
        {QStringLiteral(" p "), QStringLiteral("p")},
        {QStringLiteral("\tp q\r\n"), QStringLiteral("p q")},
        {QStringLiteral("\u00A0p\u3000"), QStringLiteral("p")},
        {QStringLiteral("p\u2029"), QStringLiteral("p")},
        {QStringLiteral("\u0001p\u00E9"), QStringLiteral("\u0001p\u00E9")},
        {QStringLiteral("~"), QStringLiteral("~")},
        {QStringLiteral(" "), QString()},
    };
    for (const auto& [text, trimmed] : trims)
        EXPECT_EQ(cell(CsvRow{text}, 0), trimmed) << text.toStdString();
}

TEST(CsvRowBound, CountsLineEndsInAnyEncoding) {
    struct Case {
        std::string bytes;
        qsizetype bound;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"", 1},
        {"a,b", 1},
        {"a\nb\n", 3},
        {"a\r\nb\r\nc", 3},
        {"a\rb\rc\r\r", 5},
        {"\"x\ny\"\n\n", 4},
        // A carriage return in the last place of a stretch the count looks at at once, its line feed in the next.
        {std::string(15, 'x') + "\r\n" + std::string(15, 'x') + "\r" + std::string(15, 'x') + "\r\n", 4},
        {"\xFF\xFE"
         "a\0\r\0\n\0b\0\n\0"s,
         4},
    };
    for (const Case& c : cases) {
        const Bytes bytes = test::bytesOf(c.bytes);
        EXPECT_EQ(csvRowBound(bytes), c.bound) << c.bytes;
        EXPECT_GE(csvRowBound(bytes), parseCsvRows(decodeText(bytes)).size()) << c.bytes;
    }
    std::string many;
    for (int i = 0; i < kMaxCsvRows + 10; ++i)
        many += "r\r\n";
    EXPECT_EQ(csvRowBound(test::bytesOf(many)), kMaxCsvRows);
}

TEST(CsvTable, HeaderOf) {
    struct Case {
        const char* text;
        QStringList header;
    };
    const Case cases[] = {
        {"Name, URL ,user-name\nx,y,z", {QStringLiteral("name"), QStringLiteral("url"), QStringLiteral("username")}},
        {"name,\"url\nstill url\",password", {}},
        {"name,\"url\",password\r\n", {QStringLiteral("name"), QStringLiteral("url"), QStringLiteral("password")}},
        {"\nname", {}},
        {"", {}},
        {"\xEF\xBB\xBF"
         "A_B",
         {QStringLiteral("ab")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CsvTable::headerOf(QString::fromUtf8(c.text)), c.header) << c.text;
}

TEST(CsvTable, HeaderMatching) {
    const QStringList header = CsvTable::headerOf(u"name,url,username,password");
    EXPECT_TRUE(headerHasAll(header, {QStringLiteral("URL"), QStringLiteral("user_name")}));
    EXPECT_TRUE(headerHasAll(header, {}));
    EXPECT_FALSE(headerHasAll(header, {QStringLiteral("url"), QStringLiteral("note")}));
    EXPECT_DOUBLE_EQ(headerShare(header, {QStringLiteral("url"), QStringLiteral("note")}), 0.5);
    EXPECT_DOUBLE_EQ(headerShare(header, {}), 0.0);
}
