#include "core/importers/keeper.h"

#include <algorithm>

#include "base/secret_text.h"
#include "core/importers/csv.h"
#include "core/importers/dashlane_importers.h"
#include "core/importers/json_export.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

const QStringList& keeperHeader() {
    static const QStringList names = {QStringLiteral("folder"), QStringLiteral("title"), QStringLiteral("login"),
                                      QStringLiteral("password"), QStringLiteral("websiteaddress")};
    return names;
}

bool holdsKeeperHeader(const QStringList& cells) {
    for (const QString& name : keeperHeader())
        if (!cells.contains(name))
            return false;
    return true;
}

ImportKind keeperKind(const QString& type) {
    if (type == u"encryptedNotes")
        return ImportKind::note;
    if (type == u"bankCard" || type == u"paymentCard")
        return ImportKind::card;
    for (const char16_t* identity :
         {u"address", u"contact", u"driverLicense", u"passport", u"ssnCard", u"birthCertificate"})
        if (type == QStringView(identity))
            return ImportKind::identity;
    if (type == u"sshKeys")
        return ImportKind::sshKey;
    return ImportKind::login;
}

// The text of a custom-field value: a text, the texts of a list joined with ", ", or a number.
QString keeperFieldText(const Json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    if (value.is_array()) {
        QStringList parts;
        for (const Json& element : value)
            if (element.is_string())
                parts.append(QString::fromStdString(element.get_ref<const std::string&>()));
        return parts.join(QStringLiteral(", "));
    }
    if (value.is_number())
        return jsonValueText(value);
    return {};
}

} // namespace

// CSV

QString KeeperCsvImporter::id() const {
    return QStringLiteral("keeper_csv");
}

QString KeeperCsvImporter::name() const {
    return QStringLiteral("Keeper (CSV)");
}

QStringList KeeperCsvImporter::extensions() const {
    return {QStringLiteral("csv")};
}

int KeeperCsvImporter::canRead(const ImportInput& input) const {
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"csv" && extension != u"txt")
        return 0;
    const QStringList header = CsvTable::headerOf(sniffText(input.bytes));
    if (header.size() < 6)
        return 0;
    if (holdsKeeperHeader(header))
        return 100;
    for (const char16_t* usual :
         {u"password", u"url", u"username", u"name", u"title", u"loginpassword", u"notes", u"note"})
        if (header.contains(QString::fromUtf16(usual)))
            return 0;
    // The header of a file taken out of Dashlane's export is no Keeper row.
    if (!dashlaneMemberOfHeader(header).isEmpty())
        return 0;
    return 11;
}

ImportParseResult KeeperCsvImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    QList<qsizetype> runOnRows;
    // The decoded file and each row's cells hold the passwords: overwritten once the records have their copies.
    QString text = decodeText(input.bytes);
    QList<CsvRow> rows;
    {
        const WipeQStringOnExit wiping(text);
        rows = parseCsvRows(text, &runOnRows);
    }
    qsizetype first = 0;
    if (!rows.isEmpty()) {
        QStringList cells;
        for (const QString& c : rows[0])
            cells.append(c.trimmed().toLower().remove(u' '));
        if (holdsKeeperHeader(cells))
            first = 1;
    }
    ImportParseResult result;
    result.sourceName = name();
    for (qsizetype r = first; r < rows.size(); ++r) {
        const QString where = QStringLiteral("Row ") + QString::number(r - first + 1);
        CsvRow row = std::exchange(rows[r], CsvRow());
        const CsvRowWipe wipingRow{row};
        if (std::binary_search(runOnRows.cbegin(), runOnRows.cend(), r))
            result.warnings.append(csvRunOnWarning(where));
        if (row.size() < 6) {
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Fewer than 6 columns."), where});
            continue;
        }
        QString folder = cell(row, 0);
        if (folder.isEmpty())
            folder = cell(row, 6);
        ImportRecord record(ImportKind::login, where);
        record.folder = splitFolder(folder);
        record.title = cell(row, 1);
        record.username = cell(row, 2);
        record.password = cell(row, 3, false);
        const QString url = cell(row, 4);
        if (!url.isEmpty())
            record.urls.append(url);
        record.notes = cell(row, 5);
        for (qsizetype k = 7; k + 1 < row.size(); k += 2) {
            const QString label = row[k].trimmed();
            const QString& value = row[k + 1];
            if (value.trimmed().isEmpty())
                continue;
            if (label == u"TFC:Keeper" && record.totp.isEmpty()) {
                record.totp = value.trimmed();
                continue;
            }
            record.fields.append({label.isEmpty() ? QStringLiteral("Field") : label, value, true});
        }
        if (record.isEmpty()) {
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty row."), where});
            continue;
        }
        if (record.password.isEmpty() && record.username.isEmpty() && record.urls.isEmpty())
            record.kind = ImportKind::note;
        result.records.append(std::move(record));
    }
    return result;
}

// JSON

QString KeeperJsonImporter::id() const {
    return QStringLiteral("keeper_json");
}

QString KeeperJsonImporter::name() const {
    return QStringLiteral("Keeper (JSON)");
}

QStringList KeeperJsonImporter::extensions() const {
    return {QStringLiteral("json")};
}

int KeeperJsonImporter::canRead(const ImportInput& input) const {
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"json")
        return 0;
    const QString head = sniffText(input.bytes);
    if (!startsWithJsonObject(head) || !head.contains(u"\"records\""))
        return 0;
    if (head.contains(u"\"login_url\"") || head.contains(u"\"shared_folders\"") || head.contains(u"\"$type\""))
        return 100;
    return 0;
}

ImportParseResult KeeperJsonImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    const std::optional<Json> document = readJsonExport(input);
    const auto recordsAt = document && document->is_object() ? document->find("records") : Json::const_iterator();
    if (!document || !document->is_object() || recordsAt == document->end() || !recordsAt->is_array())
        throw ImportFormatException(QStringLiteral("That Keeper export could not be read."));
    if (recordsAt->size() > 100'000)
        throw ImportFormatException(QStringLiteral("That file has too many records."));

    ImportParseResult result;
    result.sourceName = name();
    int position = 0;
    for (const Json& entry : *recordsAt) {
        const QString where = QStringLiteral("Record ") + QString::number(++position);
        if (!entry.is_object())
            continue;
        ImportRecord record(keeperKind(str(entry, "$type")), where);
        if (const auto folders = entry.find("folders"); folders != entry.end() && folders->is_array()) {
            for (const Json& folder : *folders) {
                if (!folder.is_object())
                    continue;
                record.folder = splitFolder(str(folder, "shared_folder")) + splitFolder(str(folder, "folder"));
                break;
            }
        }
        record.title = str(entry, "title").trimmed();
        record.username = str(entry, "login").trimmed();
        record.password = str(entry, "password");
        record.notes = str(entry, "notes");
        const QString url = str(entry, "login_url").trimmed();
        if (!url.isEmpty())
            record.urls.append(url);

        if (const auto custom = entry.find("custom_fields"); custom != entry.end() && custom->is_object()) {
            for (auto it = custom->begin(); it != custom->end(); ++it) {
                const QString text = keeperFieldText(it.value());
                if (text.trimmed().isEmpty())
                    continue;
                QString key = QString::fromStdString(it.key());
                if (key.startsWith(u"$oneTimeCode") && record.totp.isEmpty()) {
                    record.totp = text.trimmed();
                    continue;
                }
                if (key.startsWith(u"$url") && !text.contains(u'\n')) {
                    record.urls.append(text.trimmed());
                    continue;
                }
                if (key.startsWith(u'$'))
                    key.remove(0, 1);
                const qsizetype colon = key.indexOf(u':');
                const QString type = colon >= 0 ? key.left(colon) : key;
                const QString label = colon >= 0 ? key.mid(colon + 1) : key;
                if (record.kind == ImportKind::sshKey && type == u"keyPair")
                    continue;
                record.fields.append(
                    {label.isEmpty() ? QStringLiteral("Field") : label, text, type != u"text" && type != u"name"});
            }
        }
        if (const auto attachments = entry.find("attachments"); attachments != entry.end() && attachments->is_array())
            record.attachmentCount += static_cast<int>(attachments->size());
        if (record.isEmpty()) {
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty record."), where});
            continue;
        }
        result.records.append(std::move(record));
    }
    return result;
}

} // namespace zelvon
