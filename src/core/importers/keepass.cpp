#include "core/importers/keepass.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/importers/small_xml.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

constexpr int kMaxKeePassEntries = 100'000;

bool keePassTrue(const QString& value) {
    return value.compare(u"true", Qt::CaseInsensitive) == 0;
}

int countKeePassEntries(const XmlElement& group) {
    int count = 0;
    for (const XmlElement& child : group.children) {
        if (child.name == u"Entry")
            ++count;
        else if (child.name == u"Group")
            count += countKeePassEntries(child);
    }
    return count;
}

// One String of an entry applied to the record, by its key.
void applyKeePassString(ImportRecord& record, const QString& key, const XmlElement& value) {
    const QString& text = value.text;
    if (key == u"Title") {
        record.title = text.trimmed();
    } else if (key == u"UserName") {
        record.username = text.trimmed();
    } else if (key == u"Password") {
        record.password = text;
    } else if (key == u"URL") {
        const QString url = text.trimmed();
        if (!url.isEmpty())
            record.urls.append(url);
    } else if (key == u"Notes") {
        record.notes = text;
    } else if (key == u"otp") {
        record.totp = text.trimmed();
    } else if (key == u"TimeOtp-Secret-Base32" && record.totp.isEmpty()) {
        record.totp = text.trimmed();
    } else if (text.isEmpty()) {
        return;
    } else if (key.startsWith(u"KP2A_URL") || key.startsWith(u"URL_")) {
        record.urls.append(text.trimmed());
    } else if (key.startsWith(u"TimeOtp-") || key.startsWith(u"HmacOtp-")) {
        record.fields.append({key, text, true});
    } else {
        record.fields.append({key, text, keePassTrue(value.attributes.value(QStringLiteral("ProtectInMemory")))});
    }
}

class KeePassWalk {
public:
    KeePassWalk(QString recycleBinUuid, ImportParseResult& result)
        : _recycleBinUuid(std::move(recycleBinUuid))
        , _result(result) {}

    void walk(const XmlElement& group, const QStringList& path, bool isRoot) {
        const QString uuid = group.childText(u"UUID");
        const QString name = group.childText(u"Name").trimmed();
        const bool recycleBin =
            !isRoot && (_recycleBinUuid.isEmpty() ? name == u"Recycle Bin" : _recycleBinUuid == uuid);
        if (recycleBin) {
            const int count = countKeePassEntries(group);
            if (count > 0)
                _result.warnings.append({ImportWarningKind::skipped,
                                         QString::number(count) +
                                             (count == 1 ? QStringLiteral(" entry") : QStringLiteral(" entries")) +
                                             QStringLiteral(" in the KeePass recycle bin."),
                                         QString()});
            return;
        }
        QStringList here = path;
        if (!isRoot && !name.isEmpty())
            here.append(name);

        for (const XmlElement* entry : group.all(u"Entry")) {
            if (++_entries > kMaxKeePassEntries)
                throw ImportFormatException(QStringLiteral("That file has too many entries."));
            const QString where = QStringLiteral("Entry ") + QString::number(_entries);
            ImportRecord record(ImportKind::login, where);
            record.folder = here;
            for (const XmlElement* string : entry->all(u"String")) {
                const QString key = string->childText(u"Key");
                const XmlElement* value = string->child(u"Value");
                if (!value)
                    continue;
                if (keePassTrue(value->attributes.value(QStringLiteral("Protected")))) {
                    ++_encrypted;
                    continue;
                }
                applyKeePassString(record, key, *value);
            }
            const QString tags = entry->childText(u"Tags");
            qsizetype start = 0;
            for (qsizetype i = 0; i <= tags.size(); ++i) {
                if (i == tags.size() || tags[i] == u',' || tags[i] == u';') {
                    const QString tag = tags.mid(start, i - start).trimmed();
                    if (!tag.isEmpty())
                        record.tags.append(tag);
                    start = i + 1;
                }
            }
            record.attachmentCount += static_cast<int>(entry->all(u"Binary").size());
            if (record.isEmpty()) {
                _result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty entry."), where});
                continue;
            }
            _result.records.append(std::move(record));
        }
        for (const XmlElement* subgroup : group.all(u"Group"))
            walk(*subgroup, here, false);
    }

    int encryptedValues() const { return _encrypted; }

private:
    QString _recycleBinUuid;
    ImportParseResult& _result;
    int _entries = 0;
    int _encrypted = 0;
};

// The header of KeePass 2's own CSV export: "Account","Login Name","Password","Web Site","Comments".
bool isKeePass2CsvHeader(const QStringList& header) {
    return headerHasAll(header, {QStringLiteral("Account"), QStringLiteral("Login Name"), QStringLiteral("Password"),
                                 QStringLiteral("Web Site"), QStringLiteral("Comments")}) &&
           !header.contains(u"group");
}

QString keePassXExportText() {
    return QStringLiteral(
        "That is an XML export of KeePassX 0.4, whose layout the importer does not read. Open its database (.kdb) "
        "in KeePassXC with Database > Import > \"KeePass 1 Database\", export it there with Database > Export > "
        "\"CSV File\", and import that file.");
}

constexpr std::array<std::uint8_t, 8> kKdbxSignature = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5};

} // namespace

// KeePass 2 XML

QString KeePassXmlImporter::id() const {
    return QStringLiteral("keepass_xml");
}

QString KeePassXmlImporter::name() const {
    return QStringLiteral("KeePass 2 (XML)");
}

QStringList KeePassXmlImporter::extensions() const {
    return {QStringLiteral("xml")};
}

int KeePassXmlImporter::canRead(const ImportInput& input) const {
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"xml")
        return 0;
    return sniffText(input.bytes, 1024).contains(u"<KeePassFile") ? 100 : 0;
}

ImportParseResult KeePassXmlImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    XmlElement document;
    {
        // The text is let go as soon as the tree is built, so that the file is not held twice over.
        const QString text = decodeText(input.bytes);
        // KeePassX 0.4 opens its export with a document type declaration, which the parser refuses as it refuses
        // every one: the file is told by its name first.
        if (QStringView(text).first(std::min<qsizetype>(text.size(), 1024)).contains(u"<!DOCTYPE KEEPASSX_DATABASE"))
            throw ImportFormatException(keePassXExportText());
        document = parseXml(text);
    }
    if (document.name == u"database")
        throw ImportFormatException(keePassXExportText());
    if (document.name != u"KeePassFile")
        throw ImportFormatException(
            QStringLiteral("That XML file is not a KeePass 2 export. In KeePass choose File > Export > \"KeePass XML "
                           "(2.x)\", or in KeePassXC Database > Export > \"CSV File\", and import that file."));
    const XmlElement* root = document.child(u"Root");
    const XmlElement* top = root ? root->child(u"Group") : nullptr;
    if (!top)
        throw ImportFormatException(QStringLiteral("That KeePass export has no entries."));
    const XmlElement* meta = document.child(u"Meta");
    const QString recycleBin = meta ? meta->childText(u"RecycleBinUUID") : QString();

    ImportParseResult result;
    result.sourceName = name();
    KeePassWalk walk(recycleBin, result);
    walk.walk(*top, {}, true);
    if (const int encrypted = walk.encryptedValues(); encrypted > 0)
        result.warnings.append({ImportWarningKind::skipped,
                                QString::number(encrypted) +
                                    QStringLiteral(" value(s) were still encrypted in the file and were left out. "
                                                   "Export again from KeePass with \"KeePass XML (2.x)\"."),
                                QString()});
    return result;
}

// KeePassXC CSV

QString KeePassXcCsvImporter::id() const {
    return QStringLiteral("keepassxc_csv");
}

QString KeePassXcCsvImporter::name() const {
    return QStringLiteral("KeePassXC (CSV)");
}

int KeePassXcCsvImporter::canRead(const ImportInput& input) const {
    if (const int score = CsvImporter::canRead(input); score > 0)
        return score;
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"csv" && extension != u"txt")
        return 0;
    return isKeePass2CsvHeader(CsvTable::headerOfFile(input.bytes)) ? kOwnSourceScore : 0;
}

ImportParseResult KeePassXcCsvImporter::parse(const ImportInput& input, const ImportOptions& options) const {
    if (isKeePass2CsvHeader(CsvTable::headerOfFile(input.bytes)))
        throw ImportFormatException(
            QStringLiteral("That is a CSV export of KeePass 2, which the KeePass importer does not read. In KeePass "
                           "choose File > Export > \"KeePass XML (2.x)\", import that file instead, then delete it."));
    return CsvImporter::parse(input, options);
}

QStringList KeePassXcCsvImporter::required() const {
    return {QStringLiteral("Group"), QStringLiteral("Title"), QStringLiteral("Password")};
}

QStringList KeePassXcCsvImporter::signature() const {
    return {QStringLiteral("Group"),    QStringLiteral("Title"), QStringLiteral("Username"),
            QStringLiteral("Password"), QStringLiteral("URL"),   QStringLiteral("Notes")};
}

std::optional<ImportRecord> KeePassXcCsvImporter::readRow(const CsvTable& table, const CsvRow& row,
                                                          const QString& where, QList<ImportWarning>& warnings) const {
    QStringList path = splitFolder(cell(row, table.column({u"Group"})), QStringLiteral("/"));
    if (!path.isEmpty())
        path.removeFirst();
    if (!path.isEmpty() && path.first() == u"Recycle Bin") {
        warnings.append({ImportWarningKind::skipped, QStringLiteral("In the KeePassXC recycle bin."), where});
        return std::nullopt;
    }
    ImportRecord record(ImportKind::login, where);
    record.folder = path;
    record.title = cell(row, table.column({u"Title"}));
    record.username = cell(row, table.column({u"Username", u"User Name"}));
    record.password = cell(row, table.column({u"Password"}), false);
    const QString url = cell(row, table.column({u"URL"}));
    if (!url.isEmpty())
        record.urls.append(url);
    record.notes = cell(row, table.column({u"Notes"}));
    record.totp = cell(row, table.column({u"TOTP", u"OTP"}));
    return record;
}

// KeePass database file

QString KdbxNotice::id() const {
    return QStringLiteral("keepass_kdbx");
}

QString KdbxNotice::name() const {
    return QStringLiteral("KeePass database (.kdbx)");
}

QStringList KdbxNotice::extensions() const {
    return {QStringLiteral("kdbx")};
}

int KdbxNotice::canRead(const ImportInput& input) const {
    if (input.bytes.size() < kKdbxSignature.size())
        return 0;
    return std::equal(kKdbxSignature.begin(), kKdbxSignature.end(), input.bytes.begin()) ? 100 : 0;
}

ImportParseResult KdbxNotice::parse(const ImportInput& /*input*/, const ImportOptions& /*options*/) const {
    throw ImportFormatException(QStringLiteral(
        "That is an encrypted KeePass database (.kdbx), which the importer does not open. In KeePass choose File > "
        "Export > \"KeePass XML (2.x)\"; in KeePassXC choose Database > Export > \"CSV File\". Import that file, "
        "then delete it."));
}

} // namespace zelvon
