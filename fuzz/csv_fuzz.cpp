// CSV rows, header tables, the text helpers and detection over any bytes: no crash, no runaway, and rows that
// survive being written back as CSV and read again.
#include <cstdint>
#include <cstdlib>

#include "core/importers/csv.h"
#include "core/importers/importer_registry.h"
#include "core/importers/json_export.h"
#include "core/importers/text_decoding.h"

using namespace zelvon;

namespace {

QString quoteAll(const QList<CsvRow>& rows) {
    QString out;
    for (const CsvRow& row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (i > 0)
                out.append(u',');
            QString cellText = row[i];
            cellText.replace(QStringLiteral("\""), QStringLiteral("\"\""));
            out.append(u'"').append(cellText).append(u'"');
        }
        out.append(u'\n');
    }
    return out;
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const ImportInput input{Bytes(data, data + size), QStringLiteral("fuzz.csv")};

    // Detection: every score at least 1, best first.
    const QList<Detection> detections = ImporterRegistry::instance().detect(input);
    for (qsizetype i = 0; i < detections.size(); ++i) {
        check(detections[i].score >= 1);
        check(i == 0 || detections[i - 1].score >= detections[i].score);
    }
    check(sniffText(bytes).size() <= 4096);

    QString text;
    try {
        text = decodeText(bytes);
    } catch (const ImportFormatException&) {
        return 0;
    }
    check(text.size() <= static_cast<qsizetype>(size));

    try {
        const QList<CsvRow> rows = parseCsvRows(text);
        for (const CsvRow& row : rows)
            check(!(row.size() == 1 && row[0].isEmpty()));
        check(parseCsvRows(quoteAll(rows)) == rows);
        const std::optional<CsvTable> table = CsvTable::tryParse(text);
        check(table.has_value() == !rows.isEmpty());
        // Splitting the bytes as they stand gives the table of the decoded text.
        const std::optional<CsvTable> fromBytes = CsvTable::tryParseFile(bytes);
        check(fromBytes.has_value() == table.has_value());
        check(!table || (fromBytes->header == table->header && fromBytes->rows == table->rows &&
                         fromBytes->runOnRows == table->runOnRows));
        CsvTable::headerOf(text);
    } catch (const ImportFormatException&) {
    }

    // One reader per input, chosen by the last byte: every reader in turn, at the cost of one parse.
    QList<ImporterPtr> readers;
    for (const ImporterPtr& reader : ImporterRegistry::instance().importers())
        if (ImporterRegistry::isReadable(*reader))
            readers.append(reader);
    if (!readers.isEmpty() && size > 0) {
        const ImporterPtr& reader = readers[data[size - 1] % readers.size()];
        try {
            const ImportParseResult result = reader->parse(input, {});
            for (const ImportRecord& record : result.records)
                check(!record.where.isEmpty() && !record.isEmpty());
        } catch (const ImportFormatException&) {
        } catch (const ImportPasswordRequired&) {
        } catch (const ImportShapeError&) {
        }
    }

    const QString head = text.left(4096);
    decodeEntities(head);
    splitUrls(head);
    splitFolder(head);
    tryJson(head);
    return 0;
}
