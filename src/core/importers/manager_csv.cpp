/*
 * Turns the rows of three password managers' CSV exports into import records, one row at a time.
 * Each readRow looks cells up by column name, chooses the record's kind, fills its main values and
 * puts further labelled values into its fields, each with a mark for secrets. LastPass entries may
 * first be gathered from several rows: rowIsOpen accepts the first, rowContinues those after it,
 * and joinRows makes one row of them for readRow. No reading state is kept between rows except the
 * caller's warning list, which LastPass searches so as not to repeat itself.
 */
#include "core/importers/manager_csv.h"

#include <algorithm>
#include <tuple>

#include "base/secret_text.h"
#include "core/importers/json_export.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

// One shared text, because readRow compares the warnings already given with it to see whether this
// one was added before. A second copy with other wording would break that check.
const QString& lastPassEscapingText() {
    static const QString text =
        QStringLiteral("LastPass wrote some values HTML-escaped (like \"&amp;\"); they were turned back into the "
                       "characters they stand for.");
    return text;
}

// The value with its character references resolved; notes in `changed` whether that changed it.
QString lastPassDecoded(const QString& value, bool& changed) {
    QString decoded = decodeEntities(value);
    // The flag is set but never cleared, so one flag can be passed along for all the values of a
    // row.
    if (decoded != value)
        changed = true;
    return decoded;
}

// Matches parts of words in any letter case, so "Security Code" and "Policy Number" both count as
// secret. The result is the secret mark of a field, not a choice of where the value goes.
bool lastPassSecretKey(const QString& key) {
    const QString lower = key.toLower();
    for (const char16_t* word : {u"number", u"code", u"pin", u"password", u"passphrase", u"key", u"secret"})
        if (lower.contains(QStringView(word)))
            return true;
    return false;
}

// Compares the exact text, letter case included. A type not listed here becomes a plain note, but
// its labelled lines are still read and kept as fields.
ImportKind lastPassNoteKind(const QString& noteType) {
    if (noteType == u"Credit Card")
        return ImportKind::card;
    for (const char16_t* type :
         {u"Address", u"Passport", u"Driver's License", u"Social Security", u"Health Insurance", u"Insurance"})
        if (noteType == QStringView(type))
            return ImportKind::identity;
    if (noteType == u"SSH Key")
        return ImportKind::sshKey;
    return ImportKind::note;
}

// One "Key:value" line of a typed note, with the lines that continue its value.
struct LastPassNoteLine {
    QString key;
    // The first item is the text after the colon on the key's own line; the lines that continue it
    // follow in file order and are joined with line breaks later.
    QStringList value;
};

// A secure note: its notes, or for a typed note (first line "NoteType:") its kind and labelled lines. A line
// without a key of its own (no colon, or one at its start) continues the value above it, as the lines of a private
// key or an address do; inside a private key, so do the key's own header lines.
void applyLastPassSecureNote(ImportRecord& record, const QString& extra) {
    record.kind = ImportKind::note;
    if (!extra.startsWith(u"NoteType:")) {
        record.notes = extra.trimmed();
        return;
    }
    // Split at line feeds, then a carriage return is cut from each end, so both kinds of line
    // ending give the same keys and values.
    QStringList lines = extra.split(u'\n');
    for (QString& line : lines)
        if (line.endsWith(u'\r'))
            line.chop(1);
    // "NoteType:" is 9 characters long, so mid(9) leaves the type's name. The kind must be set
    // before the entries are sorted below, since the SSH key cases depend on it.
    record.kind = lastPassNoteKind(lines[0].mid(9).trimmed());

    QList<LastPassNoteLine> entries;
    QStringList loose;
    bool inPrivateKey = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const qsizetype colon = line.indexOf(u':');
        const bool keyHeader = line.startsWith(u"Proc-Type:") || line.startsWith(u"DEK-Info:");
        // A colon position of -1 means none and 0 means the line starts with one; neither gives a
        // key. For "Address 1:Main Street" followed by "Floor 2", the second line joins the first
        // and the value becomes two lines.
        if (colon <= 0 || (inPrivateKey && keyHeader)) {
            // Before the first key there is no value to continue, so the line goes to the notes
            // instead of being lost.
            if (entries.isEmpty())
                loose.append(line);
            else
                entries.back().value.append(line);
            // After the end line, header names such as "Proc-Type:" are read as ordinary keys
            // again.
            if (line.trimmed().startsWith(u"-----END"))
                inPrivateKey = false;
            continue;
        }
        // The first colon parts key from value, so further colons stay in the value:
        // "Hostname:server:22" gives the key "Hostname" and the value "server:22".
        const QString key = line.left(colon).trimmed();
        if (key == u"Notes") {
            // The notes run to the end, whatever the lines after hold.
            loose.append(line.mid(colon + 1));
            for (qsizetype k = i + 1; k < lines.size(); ++k)
                loose.append(lines[k]);
            break;
        }
        const QString value = line.mid(colon + 1);
        // Worked out anew for each key, so a private key without an end line does not hold on past
        // the next label. A key whose begin and end marks share one line is already complete and
        // opens nothing.
        inPrivateKey = value.trimmed().startsWith(u"-----BEGIN") && !value.contains(u"-----END");
        entries.append({key, {value}});
    }
    record.notes = loose.join(u'\n').trimmed();

    // The first value for a main slot takes it; a later one, or one whose slot the row's own
    // columns already filled, falls through to the fields. A second "Username" line is therefore
    // kept under its label rather than replacing the first.
    for (const LastPassNoteLine& entry : entries) {
        const QString& key = entry.key;
        const QString value = entry.value.join(u'\n').trimmed();
        // Labels without a value are dropped, and so is the "Language" line, so neither shows up
        // as a field.
        if (value.isEmpty() || key == u"Language")
            continue;
        if (record.kind == ImportKind::sshKey && key == u"Private Key" && record.privateKey.isEmpty()) {
            record.privateKey = value;
        } else if (record.kind == ImportKind::sshKey && key == u"Public Key" && record.publicKey.isEmpty()) {
            record.publicKey = value;
        } else if ((key == u"Password" || (record.kind == ImportKind::sshKey && key == u"Passphrase")) &&
                   record.password.isEmpty()) {
            // An SSH key's passphrase is the secret its record keeps as its password.
            record.password = value;
        } else if ((key == u"Username" || key == u"Email Address") && record.username.isEmpty()) {
            record.username = value;
        } else {
            record.fields.append({key, value, lastPassSecretKey(key)});
        }
    }
}

// A LastPass row: its url column comes first and is a web address, "http://" or "http://sn" on every entry.
bool lastPassStartsEntry(const CsvTable& table, const CsvRow& row) {
    // When the first column is not the url, a row's start cannot be judged and each row counts as
    // an entry of its own. rowContinues then refuses every row.
    if (table.normalizedNames.isEmpty() || table.normalizedNames.front() != u"url")
        return true;
    const QString first = cell(row, 0);
    // The position must be above 0, which rules out both a missing "://" and one with nothing
    // before it. A sentence that mentions an address further on also fails, because the space
    // before the address is not allowed in a scheme.
    const qsizetype scheme = first.indexOf(u"://");
    return scheme > 0 && std::all_of(first.cbegin(), first.cbegin() + scheme, [](QChar c) {
               return c.isLetterOrNumber() || c == u'+' || c == u'.' || c == u'-';
           });
}

// Whether cells end as an entry's last columns do: the favourite mark, when the header ends with it, is 0 or 1.
bool lastPassEndsEntry(const CsvTable& table, const CsvRow& cells) {
    if (table.normalizedNames.back() != u"fav")
        return true;
    const QString last = cell(cells, static_cast<int>(cells.size()) - 1);
    return last == u"0" || last == u"1";
}

// "rows 3 to 11" for the locations "Row 3" to "Row 11".
QString lastPassRowSpan(const QStringList& wheres) {
    // Cuts the 4 characters of "Row " so that the word is not repeated in the sentence; a location
    // in another form is shown whole.
    const auto number = [](const QString& where) { return where.startsWith(u"Row ") ? where.mid(4) : where; };
    return QStringLiteral("rows ") + number(wheres.front()) + QStringLiteral(" to ") + number(wheres.back());
}

// The text of one element of a JSON list: a text unchanged, any other value in its JSON text form.
QString nordPassListItem(const Json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromStdString(value.dump());
}

void nordPassAppendCells(ImportRecord& record, const CsvTable& table, const CsvRow& row,
                         std::initializer_list<std::tuple<const char16_t*, const char16_t*, bool>> columns) {
    // Each entry gives the column to look up, the label to show and whether the value is secret.
    // Fields follow the order of this list, not that of the file, and empty values add nothing.
    for (const auto& [column, label, secret] : columns) {
        const QString value = cell(row, table.column({QStringView(column)}));
        if (!value.isEmpty())
            record.fields.append({QString::fromUtf16(label), value, secret});
    }
}

} // namespace

// LastPass

QString LastPassCsvImporter::id() const {
    return QStringLiteral("lastpass_csv");
}

QString LastPassCsvImporter::name() const {
    return QStringLiteral("LastPass (CSV)");
}

QStringList LastPassCsvImporter::required() const {
    return {QStringLiteral("url"), QStringLiteral("password"), QStringLiteral("extra"), QStringLiteral("name")};
}

QStringList LastPassCsvImporter::signature() const {
    return {QStringLiteral("url"),  QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("extra"),
            QStringLiteral("name"), QStringLiteral("grouping"), QStringLiteral("fav")};
}

bool LastPassCsvImporter::rowIsOpen(const CsvTable& table, const CsvRow& row) const {
    const int extra = table.column({u"extra"});
    const qsizetype width = table.header.size();
    // The notes column must exist and have a column after it, or there would be no tail to look
    // for. With the 7 columns of the signature, the notes are at index 3, so a first row of 4 to 6
    // cells is open, one of exactly 7 is complete, and one of more than 7 is open if its last cell
    // fits.
    if (extra < 0 || extra + 1 >= width || !lastPassStartsEntry(table, row))
        return false;
    // A note written over several lines leaves its first row ending in the notes; one holding commas leaves it
    // with too many cells.
    return (row.size() > extra && row.size() < width) || (row.size() > width && lastPassEndsEntry(table, row));
}

bool LastPassCsvImporter::rowContinues(const CsvTable& table, const CsvRow& row) const {
    // A row with as many cells as the header, or one that begins with an address, belongs to no
    // earlier entry and so ends the group.
    return row.size() < table.header.size() && !lastPassStartsEntry(table, row);
}

CsvRow LastPassCsvImporter::joinRows(const CsvTable& table, const QList<CsvRow>& rows, const QStringList& wheres,
                                     QList<ImportWarning>& warnings) const {
    // Relies on the conditions rowIsOpen has checked: the notes column is present and at least one
    // column follows it. At least one row and its location must be given.
    const int extra = table.column({u"extra"});
    const qsizetype width = table.header.size();
    const qsizetype after = width - extra - 1; // the columns after the notes
    const CsvRow& last = rows.back();
    // A first row that found no followers is returned as it is. If it is still too short, readRow
    // reports it.
    if (rows.size() == 1 && last.size() <= width)
        return last;
    // The notes take every line from the first row's notes cell on; the last row ends with the columns after them.
    // Cells of one line are joined again at the commas that split them.
    const bool ends = (rows.size() > 1 ? last.size() > after : last.size() >= width) && lastPassEndsEntry(table, last);
    // The cells before the notes come from the first row alone. With notes at index 3 and 3
    // columns after them, rows of 4, 1 and 4 cells give 3 leading cells, one notes cell of three
    // lines and 3 closing cells: 7 in all.
    CsvRow joined = rows.front().mid(0, extra);
    QStringList lines;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const CsvRow& row = rows[i];
        // The first row starts at its notes cell, the others at their first cell. The last row
        // stops short of the closing columns if these were recognised: a single row of 9 cells
        // under that header yields cells 3 to 5 as notes, joined with commas.
        const qsizetype from = i == 0 ? extra : 0;
        const qsizetype to = i + 1 == rows.size() && ends ? row.size() - after : row.size();
        lines.append(row.mid(from, to - from).join(u','));
    }
    joined.append(lines.join(u'\n'));
    for (QString& line : lines)
        wipeText(line);
    if (ends) {
        joined.append(last.mid(last.size() - after));
        warnings.append({ImportWarningKind::note,
                         rows.size() > 1
                             ? QStringLiteral("The notes of this entry were written over %1 without quotation marks; "
                                              "they were joined back into it.")
                                   .arg(lastPassRowSpan(wheres))
                             : QStringLiteral("The notes of this entry hold commas written without quotation marks; "
                                              "they were kept in its notes."),
                         wheres.front()});
    } else {
        // Without a recognised ending, the columns after the notes are filled with empty cells.
        // The row then has the header's full width, and readRow does not add its own warning about
        // missing columns.
        while (joined.size() < width)
            joined.append(QString());
        warnings.append({ImportWarningKind::note,
                         QStringLiteral("The notes of this entry were written over %1 without quotation marks, and "
                                        "the name, folder and favourite mark after them could not be told apart: all "
                                        "of it was kept in the notes. Check this entry against the file.")
                             .arg(lastPassRowSpan(wheres)),
                         wheres.front()});
    }
    return joined;
}

std::optional<ImportRecord> LastPassCsvImporter::readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                                         QList<ImportWarning>& warnings) const {
    // A row with fewer cells than the header, that no other row was joined to, is never an entry without a word.
    const qsizetype width = table.header.size();
    // A joined row has the header's width and passes by here. A short row whose cells hold no
    // value raises no warning.
    if (row.size() < width && std::any_of(row.cbegin(), row.cend(), cellHoldsValue)) {
        // Without an address at its start, the row is more likely a stray line of notes than an
        // entry, so reading it by column would put text into the wrong places. With one, it is
        // read as far as it goes and the user is told.
        if (!lastPassStartsEntry(table, row)) {
            warnings.append({ImportWarningKind::skipped,
                             QStringLiteral("This row holds %1 of the %2 columns and does not begin with a web "
                                            "address as an entry does; it was not imported. Check the file at this "
                                            "row.")
                                 .arg(row.size())
                                 .arg(width),
                             where});
            return std::nullopt;
        }
        warnings.append({ImportWarningKind::note,
                         QStringLiteral("This row holds only %1 of the %2 columns; check this entry against the "
                                        "file.")
                             .arg(row.size())
                             .arg(width),
                         where});
    }
    // Gathers over all the decoded values of the row, so the warning below is considered once,
    // after the last of them.
    bool changed = false;
    const QString url = lastPassDecoded(cell(row, table.column({u"url"})), changed);
    const QString extra = lastPassDecoded(cell(row, table.column({u"extra"}), false), changed);
    const QString grouping = lastPassDecoded(cell(row, table.column({u"grouping"})), changed);

    ImportRecord record(ImportKind::login, where);
    record.title = lastPassDecoded(cell(row, table.column({u"name"})), changed);
    record.username = lastPassDecoded(cell(row, table.column({u"username"})), changed);
    // The false argument keeps spaces at either end, which may be part of the password. The other
    // main values are trimmed.
    record.password = lastPassDecoded(cell(row, table.column({u"password"}), false), changed);
    record.totp = lastPassDecoded(cell(row, table.column({u"totp"})), changed);
    record.favorite = truthy(cell(row, table.column({u"fav"})));
    if (grouping != u"(none)")
        record.folder = splitFolder(grouping, QStringLiteral("/\\"));

    if (changed) {
        // The list may already hold the warning from an earlier row. The new one carries no
        // location, because it speaks for the file and not for this row.
        const bool warned = std::any_of(warnings.cbegin(), warnings.cend(),
                                        [](const ImportWarning& w) { return w.text == lastPassEscapingText(); });
        if (!warned)
            warnings.append({ImportWarningKind::note, lastPassEscapingText(), QString()});
    }

    // The url column doubles as the type mark of a secure note, so it is not kept as an address.
    // The username and password columns are already in the record by now and take precedence over
    // lines of the same meaning in the note.
    if (url == u"http://sn") {
        applyLastPassSecureNote(record, extra);
    } else {
        // A bare scheme stands for an entry without an address and is left out.
        if (!url.isEmpty() && url != u"http://")
            record.urls.append(url);
        record.notes = extra.trimmed();
    }
    return record;
}

// NordPass

QString NordPassCsvImporter::id() const {
    return QStringLiteral("nordpass_csv");
}

QString NordPassCsvImporter::name() const {
    return QStringLiteral("NordPass (CSV)");
}

QStringList NordPassCsvImporter::required() const {
    return {QStringLiteral("name"), QStringLiteral("password"), QStringLiteral("cardnumber")};
}

QStringList NordPassCsvImporter::signature() const {
    return {QStringLiteral("name"),       QStringLiteral("url"),  QStringLiteral("username"),
            QStringLiteral("password"),   QStringLiteral("note"), QStringLiteral("cardholdername"),
            QStringLiteral("cardnumber"), QStringLiteral("cvc"),  QStringLiteral("folder"),
            QStringLiteral("full_name")};
}

std::optional<ImportRecord> NordPassCsvImporter::readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                                         QList<ImportWarning>& warnings) const {
    auto at = [&](const char16_t* column, bool trim = true) {
        return cell(row, table.column({QStringView(column)}), trim);
    };
    QString type = at(u"type").toLower();
    if (type == u"folder")
        return std::nullopt;
    // Without a type, the filled columns decide, from the most telling to the least: a row with
    // both a card number and a username becomes a card. If nothing but a name, a note or the like
    // is filled, it becomes a note.
    if (type.isEmpty()) {
        if (!at(u"cardnumber").isEmpty())
            type = QStringLiteral("credit_card");
        else if (!at(u"full_name").isEmpty() || !at(u"address1").isEmpty())
            type = QStringLiteral("identity");
        else if (!at(u"url").isEmpty() || !at(u"username").isEmpty() || !at(u"password").isEmpty())
            type = QStringLiteral("password");
        else
            type = QStringLiteral("note");
    }
    // A type text that matches none of the cases below stays a login.
    ImportKind kind = ImportKind::login;
    if (type == u"credit_card")
        kind = ImportKind::card;
    else if (type == u"identity")
        kind = ImportKind::identity;
    else if (type == u"note")
        kind = ImportKind::note;

    ImportRecord record(kind, where);
    record.title = at(u"name");
    record.notes = at(u"note");
    record.folder = splitFolder(at(u"folder"), QStringLiteral("/"));
    if (kind == ImportKind::login) {
        record.username = at(u"username");
        record.password = at(u"password", false);
        const QString url = at(u"url");
        if (!url.isEmpty())
            record.urls.append(url);
        const QString additional = at(u"additional_urls");
        if (!additional.isEmpty()) {
            QStringList more;
            // The cell may hold a JSON list or plain text with several addresses. If it does not
            // parse as a list, it is split as text, so a single plain address works too.
            const std::optional<Json> list = tryJson(additional);
            if (list && list->is_array()) {
                for (const Json& element : *list)
                    more.append(nordPassListItem(element).trimmed());
            } else {
                more = splitUrls(additional);
            }
            // Comparing with the addresses already in the record drops repeats, including one
            // equal to the main url.
            for (const QString& address : more)
                if (!address.isEmpty() && !record.urls.contains(address))
                    record.urls.append(address);
        }
    } else if (kind == ImportKind::card) {
        nordPassAppendCells(record, table, row,
                            {{u"cardholdername", u"Cardholder name", false},
                             {u"cardnumber", u"Card number", true},
                             {u"cvc", u"Security code", true},
                             {u"pin", u"PIN", true},
                             {u"expirydate", u"Expiry date", false},
                             {u"zipcode", u"ZIP code", false}});
    } else if (kind == ImportKind::identity) {
        nordPassAppendCells(record, table, row,
                            {{u"full_name", u"Full name", false},
                             {u"phone_number", u"Phone", false},
                             {u"email", u"Email", false},
                             {u"address1", u"Address 1", false},
                             {u"address2", u"Address 2", false},
                             {u"city", u"City", false},
                             {u"state", u"State", false},
                             {u"zipcode", u"ZIP code", false},
                             {u"country", u"Country", false}});
    }

    // Read after the kind is settled and its columns are taken, so custom fields are added to
    // notes, cards, identities and logins alike. The record is complete at each return from here
    // on.
    const QString custom = at(u"custom_fields");
    if (custom.isEmpty())
        return record;
    const std::optional<Json> list = tryJson(custom);
    if (!list || !list->is_array()) {
        warnings.append({ImportWarningKind::note,
                         QStringLiteral("Column \"custom_fields\" could not be read; kept in the notes."), where});
        QStringList parts;
        // Skips an empty part, so the raw text gets a blank line before it only when the row has
        // notes of its own.
        for (const QString& part : {record.notes, custom})
            if (!part.isEmpty())
                parts.append(part);
        record.notes = parts.join(QStringLiteral("\n\n"));
        return record;
    }
    for (const Json& element : *list) {
        if (!element.is_object())
            continue;
        const QString value = str(element, "value");
        if (value.isEmpty())
            continue;
        QString label = str(element, "label").trimmed();
        if (label.isEmpty())
            label = QStringLiteral("Field");
        const QString fieldType = str(element, "type").toLower();
        // Secret unless the type is known to be harmless to show: "text" and "date" stay open,
        // while any other type, even an empty one, is marked secret.
        record.fields.append({label, value, fieldType != u"text" && fieldType != u"date"});
    }
    return record;
}

// RoboForm

QString RoboFormCsvImporter::id() const {
    return QStringLiteral("roboform_csv");
}

QString RoboFormCsvImporter::name() const {
    return QStringLiteral("RoboForm (CSV)");
}

QStringList RoboFormCsvImporter::required() const {
    return {QStringLiteral("Name"), QStringLiteral("Pwd")};
}

QStringList RoboFormCsvImporter::signature() const {
    return {QStringLiteral("Name"), QStringLiteral("Url"),  QStringLiteral("Login"),
            QStringLiteral("Pwd"),  QStringLiteral("Note"), QStringLiteral("Folder")};
}

std::optional<ImportRecord> RoboFormCsvImporter::readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                                         QList<ImportWarning>& /*warnings*/) const {
    const QString url = cell(row, table.column({u"Url"}));
    const QString matchUrl = cell(row, table.column({u"MatchUrl"}));
    const QString login = cell(row, table.column({u"Login"}));
    const QString password = cell(row, table.column({u"Pwd"}), false);

    ImportRecord record(
        !url.isEmpty() || !login.isEmpty() || !password.isEmpty() ? ImportKind::login : ImportKind::note, where);
    record.title = cell(row, table.column({u"Name"}));
    if (!url.isEmpty())
        record.urls.append(url);
    // The second address is added when it differs from the first, so the record does not list the
    // same one twice.
    if (!matchUrl.isEmpty() && matchUrl != url)
        record.urls.append(matchUrl);
    record.username = login;
    record.password = password;
    record.notes = cell(row, table.column({u"Note"}));
    record.folder = splitFolder(cell(row, table.column({u"Folder"})), QStringLiteral("/"));

    const int v2 = table.column({u"RfFieldsV2"});
    // The newer column wins when both are present, and its presence also chooses which cell format
    // the loop below reads.
    const int fieldsColumn = v2 >= 0 ? v2 : table.column({u"Rf_fields"});
    if (fieldsColumn < 0)
        return record;
    // Runs to the end of the row rather than the header, since each further cell holds one more
    // form field.
    for (qsizetype i = fieldsColumn; i < row.size(); ++i) {
        const QString& text = row[i];
        if (text.trimmed().isEmpty())
            continue;
        if (v2 >= 0) {
            // The parts used are the label (0), the type (3) and the value (4 onwards). Commas in
            // the value are split too and must be put back: "Code$,,,pwd,12,34" gives the label
            // "Code$" and the secret value "12,34".
            const QStringList parts = text.split(u',');
            if (parts.size() < 5)
                continue;
            const QString label = parts[0] == u"-no-name-" ? QStringLiteral("Field") : parts[0];
            const QString value = parts.mid(4).join(u',');
            if (value.isEmpty())
                continue;
            // The first authenticator key fills the record's own slot. A later one finds it taken
            // and goes on to the fields.
            if (label == u"TOTP KEY$" && record.totp.isEmpty()) {
                record.totp = value.trimmed();
                continue;
            }
            // These two form fields often repeat the Login and Pwd columns. They are dropped when
            // equal and kept as fields when they differ, so no second value is lost.
            if ((label == u"User ID$" && value == login) || (label == u"Password$" && value == password))
                continue;
            // A further authenticator key is kept as the secret it is.
            record.fields.append({label, value, parts[3] == u"pwd" || label == u"TOTP KEY$"});
        } else {
            // The older format separates its parts with colons. The value is normally part 2, but
            // in a cell of four parts marked "rck" it is part 1: "Remember:1:rck:x" gives "1",
            // while "Code:txt:55" gives "55".
            const QStringList parts = text.split(u':');
            if (parts.size() < 3)
                continue;
            const QString label = parts[0] == u"-no-name-" ? QStringLiteral("Field") : parts[0];
            const QString value = parts.size() == 4 && parts[2] == u"rck" ? parts[1] : parts[2];
            // Each field of this format is marked secret, whatever its label, since no type is
            // read from it that could tell a password from plain text.
            if (!value.isEmpty())
                record.fields.append({label, value, true});
        }
    }
    return record;
}

} // namespace zelvon
