/*
 * Turns Dashlane exports into import records through two readers: one for a zip archive of CSV
 * files or the credentials CSV alone, one for a JSON object of named lists. For each, canRead
 * scores a file by a look at its content, and parse then reads it without relying on that score.
 * Fixed tables say which archive members and JSON lists are read, in what order and as which kind
 * of record. Both readers pass their finished records through keepDashlaneRecord, and what could
 * not be read ends up in the result's warnings.
 */
#include "core/importers/dashlane_importers.h"

#include <algorithm>
#include <string>

#include "base/secret_text.h"
#include "core/importers/import_json.h"
#include "core/importers/safe_zip.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

const QString kDashlaneCredentials = QStringLiteral("credentials.csv");
const QString kDashlaneNotes = QStringLiteral("securenotes.csv");

// "credentials.csv row 2" for the first data row.
QString dashlaneRowWhere(const QString& memberName, qsizetype index) {
    // The header is row 1, so index 0 becomes row 2. Rows are counted after splitting: blank lines
    // and line breaks inside quotes do not count, so the number can be lower than the line number
    // in a text editor.
    return memberName + QStringLiteral(" row ") + QString::number(index + 2);
}

// Takes over the record and either appends it or leaves a warning at its location. The JSON reader
// uses it too, so an empty JSON entry is also reported as an empty row.
void keepDashlaneRecord(ImportRecord&& record, QList<ImportRecord>& records, QList<ImportWarning>& warnings) {
    if (record.isEmpty())
        warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty row."), record.where});
    else
        records.append(std::move(record));
}

// A header name made readable: "_" as blanks, trimmed, the first letter upper-cased; "Field" when nothing is left.
QString dashlaneLabel(const QString& header) {
    // The second trim removes the blanks that leading or trailing underscores have just become:
    // "_issue_date_" turns into " issue date ", then "issue date", and ends as "Issue date".
    QString label = header.trimmed().replace(u'_', u' ').trimmed();
    // Must come before label[0], which needs at least one character; a header of "_" alone ends
    // here.
    if (label.isEmpty())
        return QStringLiteral("Field");
    label[0] = label[0].toUpper();
    return label;
}

// Decides whether a column's values are marked secret. The words match anywhere in the lower-cased
// name, so "cc_number" and "code" are marked while "expiration_month" is not.
bool dashlaneSecretColumn(const QString& header) {
    const QString name = header.trimmed().toLower();
    for (const char16_t* word : {u"number", u"code", u"iban", u"bic", u"pin", u"ssn"})
        if (name.contains(QStringView(word)))
            return true;
    return false;
}

struct DashlaneMember {
    // Both the name looked up in the archive and the start of each record's location.
    const char16_t* name;
    ImportKind kind;
};

// The members read from an archive, in this order; the first two are the readers of their own layout.
constexpr DashlaneMember kDashlaneMembers[] = {
    {u"credentials.csv", ImportKind::login},     {u"securenotes.csv", ImportKind::note},
    {u"payments.csv", ImportKind::card},         {u"ids.csv", ImportKind::identity},
    {u"personalInfo.csv", ImportKind::identity},
};

// Dashlane's JSON lists and how their records are named.
struct DashlaneList {
    // Compared with the top-level keys of the JSON exactly, case included.
    const char* key;
    ImportKind kind;
    // Ends in a blank because the entry's number is appended directly: "Login " and 1 give "Login
    // 1".
    const char16_t* wherePrefix;
};

// Used twice by the JSON parse: to read the lists in this order, and to keep them out of the
// warnings about lists that are not read. A list added here therefore stops being reported as not
// imported.
constexpr DashlaneList kDashlaneLists[] = {
    {"AUTHENTIFIANT", ImportKind::login, u"Login "},
    {"SECURENOTE", ImportKind::note, u"Note "},
    {"PAYMENTMEANS_CREDITCARD", ImportKind::card, u"PAYMENTMEANS_CREDITCARD "},
    {"IDENTITY", ImportKind::identity, u"IDENTITY "},
};

// The columns that tell each member of the archive apart when it arrives on its own.
struct DashlaneMemberHeader {
    const char16_t* member;
    // An initializer_list only refers to its elements. They live as long as the table below
    // because it is defined at namespace scope; an entry assigned later from a temporary list
    // would be left dangling.
    std::initializer_list<const char16_t*> columns;
};

// Every listed column must be present for a match, further columns do no harm, and the first match
// wins. The secure notes are missing here because a credentials file has a title and a note as
// well; dashlaneMemberOfHeader tests them more strictly.
const DashlaneMemberHeader kDashlaneMemberHeaders[] = {
    {u"payments.csv", {u"type", u"account_name", u"cc_number", u"code", u"expiration_month", u"expiration_year"}},
    {u"ids.csv", {u"type", u"number", u"name", u"issue_date", u"expiration_date", u"place_of_issue"}},
    {u"personalInfo.csv", {u"type", u"title", u"first_name", u"middle_name", u"last_name", u"login"}},
};

ImportRecord dashlaneLogin(const Json& object, const QString& where) {
    ImportRecord record(ImportKind::login, where);
    record.title = str(object, "title").trimmed();
    const QString login = str(object, "login").trimmed();
    const QString email = str(object, "email").trimmed();
    // The e-mail address stands in for a missing login.
    record.username = login.isEmpty() ? email : login;
    // Password and note are kept untrimmed, since blanks at their ends may belong to them.
    record.password = str(object, "password");
    record.notes = str(object, "note");
    const QString domain = str(object, "domain").trimmed();
    if (!domain.isEmpty())
        record.urls.append(domain);
    const QString secondary = str(object, "secondaryLogin").trimmed();
    if (!secondary.isEmpty())
        record.fields.append({QStringLiteral("Secondary login"), secondary, false});
    // Without a login the address is already the user name, and repeating it as a field would
    // store it twice. It becomes a field only when it differs from the login.
    if (!email.isEmpty() && email != record.username)
        record.fields.append({QStringLiteral("Email"), email, false});
    return record;
}

// Cards and identities: every text or number entry becomes a field; "name" or "fullName" names the record.
ImportRecord dashlaneLabelledObject(const Json& object, ImportKind kind, const QString& where) {
    ImportRecord record(kind, where);
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Nested objects, lists, booleans and nulls are passed over without a warning.
        if (!it->is_string() && !it->is_number())
            continue;
        const QString value = jsonText(*it).trimmed();
        if (value.isEmpty())
            continue;
        const QString key = QString::fromStdString(it.key());
        const QString lower = key.toLower();
        record.fields.append({key, value, lower.contains(u"number") || lower.contains(u"code")});
        // The first non-empty match names the record and stays among its fields too. The key is
        // compared with its case, unlike the test for secret words above.
        if (record.title.isEmpty() && (key == u"name" || key == u"fullName"))
            record.title = value;
    }
    return record;
}

} // namespace

// Names the archive member that a header belongs to, or gives an empty string for any other
// header, the credentials included. The header must already be normalised, because the test for
// notes compares its names directly; the columns of the table are normalised by headerHasAll.
QString dashlaneMemberOfHeader(const QStringList& header) {
    for (const DashlaneMemberHeader& known : kDashlaneMemberHeaders) {
        QStringList columns;
        for (const char16_t* column : known.columns)
            columns.append(QString::fromUtf16(column));
        if (headerHasAll(header, columns))
            return QString::fromUtf16(known.member);
    }
    // The secure notes hold a title and a note, and perhaps a category; nothing else.
    const bool onlyNoteColumns = std::all_of(header.cbegin(), header.cend(), [](const QString& name) {
        return name == u"title" || name == u"note" || name == u"category";
    });
    // Both names are asked for explicitly because all_of is also true for an empty header or for
    // one that holds only "title".
    if (onlyNoteColumns && header.contains(u"title") && header.contains(u"note"))
        return kDashlaneNotes;
    return {};
}

// The current export: a zip archive of CSV files, or its credentials file alone.

QString DashlaneCsvImporter::id() const {
    return QStringLiteral("dashlane_csv");
}

QString DashlaneCsvImporter::name() const {
    return QStringLiteral("Dashlane (CSV or zip)");
}

QStringList DashlaneCsvImporter::extensions() const {
    return {QStringLiteral("zip"), QStringLiteral("csv")};
}

int DashlaneCsvImporter::canRead(const ImportInput& input) const {
    // An archive is recognised by its bytes, so its file name plays no part.
    if (SafeZip::looksLikeZip(input.bytes)) {
        try {
            const SafeZip zip = SafeZip::open(input.bytes);
            return zip.find(kDashlaneCredentials, true) || zip.find(kDashlaneNotes, true) ? 100 : 0;
        } catch (const ImportFormatException&) {
            // An archive that cannot be opened simply scores 0 here; parse lets the same exception
            // reach its caller.
            return 0;
        }
    }
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"csv")
        return 0;
    const QStringList header = CsvTable::headerOf(sniffText(input.bytes));
    const QStringList columns = {QStringLiteral("username"), QStringLiteral("username2"), QStringLiteral("username3"),
                                 QStringLiteral("title"),    QStringLiteral("password"),  QStringLiteral("note"),
                                 QStringLiteral("url")};
    // 100 plus the seven columns, the same scale as CsvImporter::canRead uses for a full
    // signature.
    if (headerHasAll(header, columns))
        return 107;
    // A single other member is claimed although parse refuses it, so that the user gets the
    // message asking for the whole zip file.
    return dashlaneMemberOfHeader(header).isEmpty() ? 0 : 100;
}

ImportParseResult DashlaneCsvImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    ImportParseResult result;
    result.sourceName = name();
    if (!SafeZip::looksLikeZip(input.bytes)) {
        // The decoded file and the table's cells hold the passwords: overwritten once the records have their copies.
        QString text = decodeText(input.bytes);
        std::optional<CsvTable> table;
        {
            // The inner scope overwrites the text as soon as the table is made, also when the
            // splitter throws, and before the refusal below can leave the function.
            const WipeQStringOnExit wiping(text);
            table = CsvTable::tryParse(text);
        }
        // Only a file without any row is refused here. A header alone gives a table with no data
        // rows, and so a result without records.
        if (!table)
            throw ImportFormatException(QStringLiteral("That file has no rows to import."));
        const CsvTableWipe wipingTable{*table};
        QStringList header;
        for (const QString& name : table->header)
            header.append(normalizeHeaderName(name.trimmed()));
        // Has to come before _credentials, which requires no column: a file of secure notes has a
        // title and a note, and would otherwise be read as logins without passwords.
        if (const QString member = dashlaneMemberOfHeader(header); !member.isEmpty())
            throw ImportFormatException(
                QStringLiteral(
                    "That file is the %1 of a Dashlane export, which is not read on its own. Import the whole "
                    "zip file that Dashlane saved (or the credentials.csv in it) instead.")
                    .arg(member));
        _credentials(*table, result.records, result.warnings);
        return result;
    }

    SafeZip zip = SafeZip::open(input.bytes);
    bool foundMain = false;
    for (const DashlaneMember& member : kDashlaneMembers) {
        const QString memberName = QString::fromUtf16(member.name);
        const std::optional<ZipEntry> entry = zip.find(memberName, true);
        if (!entry)
            continue;
        const std::optional<CsvTable> table = CsvTable::tryParse(readZipMemberText(zip, *entry));
        // A member without any row is treated as absent, so an empty credentials.csv does not set
        // foundMain.
        if (!table)
            continue;
        if (member.kind == ImportKind::login) {
            foundMain = true;
            _credentials(*table, result.records, result.warnings);
        } else if (member.kind == ImportKind::note) {
            foundMain = true;
            _notes(*table, result.records, result.warnings);
        } else {
            _labelled(memberName, member.kind, *table, result.records, result.warnings);
        }
    }
    // Cards and identities alone are not enough: with only payments.csv in the archive, the
    // records already read are dropped and the file is refused.
    if (!foundMain)
        throw ImportFormatException(
            QStringLiteral("That zip file has no credentials.csv or securenotes.csv: it is not a Dashlane export."));
    return result;
}

void DashlaneCsvImporter::_credentials(const CsvTable& table, QList<ImportRecord>& records,
                                       QList<ImportWarning>& warnings) {
    // Each lookup marks the column it finds as read, which the warning after the loop depends on.
    // A missing column gives -1, for which cell returns an empty text, so no column is mandatory.
    const int title = table.column({u"title"});
    // The first name present wins. In a file with both "username" and "email" the e-mail column
    // stays unread, and is reported at the end if it holds values.
    const int username = table.column({u"username", u"login", u"email"});
    const int password = table.column({u"password"});
    const int notes = table.column({u"note", u"notes"});
    const int totp = table.column({u"otpUrl", u"otpSecret", u"otp"});
    const int category = table.column({u"category"});
    const int url = table.column({u"url", u"domain"});
    const int username2 = table.column({u"username2"});
    const int username3 = table.column({u"username3"});
    for (qsizetype i = 0; i < table.rows.size(); ++i) {
        const CsvRow& row = table.rows[i];
        ImportRecord record(ImportKind::login, dashlaneRowWhere(kDashlaneCredentials, i));
        // runsOn counts the header as 0 while table.rows starts after it: i = 0 asks for position
        // 1 and is reported as row 2.
        if (table.runsOn(i + 1))
            warnings.append(csvRunOnWarning(record.where));
        record.title = cell(row, title);
        record.username = cell(row, username);
        // The only cell read here without trimming, as blanks may be part of a password.
        record.password = cell(row, password, false);
        record.notes = cell(row, notes);
        record.totp = cell(row, totp);
        if (const QString folder = cell(row, category); !folder.isEmpty())
            record.folder.append(folder);
        if (const QString address = cell(row, url); !address.isEmpty())
            record.urls.append(address);
        if (const QString second = cell(row, username2); !second.isEmpty())
            record.fields.append({QStringLiteral("Username 2"), second, false});
        if (const QString third = cell(row, username3); !third.isEmpty())
            record.fields.append({QStringLiteral("Username 3"), third, false});
        keepDashlaneRecord(std::move(record), records, warnings);
    }
    // Must follow the lookups above, or columns that were read would be reported as unread.
    warnings.append(unreadColumnsWarnings(table, kDashlaneCredentials));
}

void DashlaneCsvImporter::_notes(const CsvTable& table, QList<ImportRecord>& records, QList<ImportWarning>& warnings) {
    const int title = table.column({u"title"});
    const int notes = table.column({u"note", u"content"});
    const int category = table.column({u"category"});
    for (qsizetype i = 0; i < table.rows.size(); ++i) {
        const CsvRow& row = table.rows[i];
        ImportRecord record(ImportKind::note, dashlaneRowWhere(kDashlaneNotes, i));
        if (table.runsOn(i + 1))
            warnings.append(csvRunOnWarning(record.where));
        record.title = cell(row, title);
        record.notes = cell(row, notes);
        if (const QString folder = cell(row, category); !folder.isEmpty())
            record.folder.append(folder);
        keepDashlaneRecord(std::move(record), records, warnings);
    }
    warnings.append(unreadColumnsWarnings(table, kDashlaneNotes));
}

// Reads members without a fixed layout: every non-empty cell becomes a field labelled by its
// header. As all header columns are used, no warning about unread columns is needed.
void DashlaneCsvImporter::_labelled(const QString& memberName, ImportKind kind, const CsvTable& table,
                                    QList<ImportRecord>& records, QList<ImportWarning>& warnings) {
    QStringList labels;
    QList<bool> secret;
    for (const QString& header : table.header) {
        labels.append(dashlaneLabel(header));
        secret.append(dashlaneSecretColumn(header));
    }
    // In order of preference; the plain type comes last, as a name for rows that offer nothing
    // better.
    const int titleColumns[] = {table.column({u"account_name"}), table.column({u"name"}), table.column({u"item_name"}),
                                table.column({u"title"}), table.column({u"type"})};
    for (qsizetype i = 0; i < table.rows.size(); ++i) {
        const CsvRow& row = table.rows[i];
        ImportRecord record(kind, dashlaneRowWhere(memberName, i));
        if (table.runsOn(i + 1))
            warnings.append(csvRunOnWarning(record.where));
        // Runs over the header, so labels and secret always have an entry for c; a shorter row
        // just gives empty cells.
        for (int c = 0; c < static_cast<int>(table.header.size()); ++c) {
            const QString value = cell(row, c);
            if (!value.isEmpty())
                record.fields.append({labels[c], value, secret[c]});
        }
        // Stops at the first column with a value: a payment with an empty account_name, no other
        // name column and the type "card" is titled "card". The title's cell also remains a field.
        for (const int column : titleColumns) {
            record.title = cell(row, column);
            if (!record.title.isEmpty())
                break;
        }
        keepDashlaneRecord(std::move(record), records, warnings);
    }
}

// The JSON export of older applications.

QString DashlaneJsonImporter::id() const {
    return QStringLiteral("dashlane_json");
}

QString DashlaneJsonImporter::name() const {
    return QStringLiteral("Dashlane (older JSON)");
}

QStringList DashlaneJsonImporter::extensions() const {
    return {QStringLiteral("json")};
}

int DashlaneJsonImporter::canRead(const ImportInput& input) const {
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"json")
        return 0;
    const QString text = sniffText(input.bytes);
    // Leading white space is allowed, but the first other character must open an object; a
    // top-level list scores 0.
    qsizetype start = 0;
    while (start < text.size() && text[start].isSpace())
        ++start;
    if (start >= text.size() || text[start] != u'{')
        return 0;
    // Searched with the quotation marks, so the word alone in running text does not count. The
    // sample is not parsed, and either list name is enough.
    return text.contains(u"\"AUTHENTIFIANT\"") || text.contains(u"\"SECURENOTE\"") ? 100 : 0;
}

ImportParseResult DashlaneJsonImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    const std::optional<Json> json = tryJson(decodeText(input.bytes));
    if (!json || !json->is_object())
        throw ImportFormatException(QStringLiteral("That Dashlane export could not be read."));

    ImportParseResult result;
    result.sourceName = name();
    for (const DashlaneList& list : kDashlaneLists) {
        int n = 0;
        for (const Json& object : jsonListAt(*json, list.key)) {
            if (!object.is_object())
                continue;
            // Numbers start at 1 in each list and are given only to objects: an object, a number
            // and another object yield "Login 1" and "Login 2".
            const QString where = QString::fromUtf16(list.wherePrefix) + QString::number(++n);
            switch (list.kind) {
            case ImportKind::login:
                keepDashlaneRecord(dashlaneLogin(object, where), result.records, result.warnings);
                break;
            case ImportKind::note: {
                ImportRecord record(ImportKind::note, where);
                record.title = str(object, "title").trimmed();
                record.notes = str(object, "content");
                keepDashlaneRecord(std::move(record), result.records, result.warnings);
                break;
            }
            default:
                keepDashlaneRecord(dashlaneLabelledObject(object, list.kind, where), result.records, result.warnings);
                break;
            }
        }
    }
    // The other lists (e-mail addresses, phone numbers, companies, ...) are named, each with its count.
    for (auto it = json->begin(); it != json->end(); ++it) {
        const bool read = std::any_of(std::begin(kDashlaneLists), std::end(kDashlaneLists),
                                      [&](const DashlaneList& list) { return it.key() == list.key; });
        // Empty lists and top-level values that are not lists lose no entries worth a warning, so
        // they are passed over.
        if (read || !it->is_array() || it->empty())
            continue;
        const auto count = static_cast<qsizetype>(it->size());
        result.warnings.append({ImportWarningKind::notImported,
                                (count == 1 ? QStringLiteral("1 entry of this list was not imported: the importer "
                                                             "does not read it.")
                                            : QStringLiteral("%1 entries of this list were not imported: the "
                                                             "importer does not read it.")
                                                  .arg(count)),
                                QString::fromStdString(it.key())});
    }
    return result;
}

} // namespace zelvon
