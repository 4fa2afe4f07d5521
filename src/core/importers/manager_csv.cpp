#include "core/importers/manager_csv.h"

#include <algorithm>
#include <tuple>

#include "core/importers/json_export.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

const QString& lastPassEscapingText() {
    static const QString text =
        QStringLiteral("LastPass wrote some values HTML-escaped (like \"&amp;\"); they were turned back into the "
                       "characters they stand for.");
    return text;
}

// The value with its character references resolved; notes in `changed` whether that changed it.
QString lastPassDecoded(const QString& value, bool& changed) {
    QString decoded = decodeEntities(value);
    if (decoded != value)
        changed = true;
    return decoded;
}

bool lastPassSecretKey(const QString& key) {
    const QString lower = key.toLower();
    for (const char16_t* word : {u"number", u"code", u"pin", u"password", u"key", u"secret"})
        if (lower.contains(QStringView(word)))
            return true;
    return false;
}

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

// A secure note: its notes, or for a typed note (first line "NoteType:") its kind and labelled lines.
void applyLastPassSecureNote(ImportRecord& record, const QString& extra) {
    record.kind = ImportKind::note;
    if (!extra.startsWith(u"NoteType:")) {
        record.notes = extra.trimmed();
        return;
    }
    QStringList lines = extra.split(u'\n');
    for (QString& line : lines)
        if (line.endsWith(u'\r'))
            line.chop(1);
    record.kind = lastPassNoteKind(lines[0].mid(9).trimmed());
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const qsizetype colon = line.indexOf(u':');
        if (colon <= 0)
            continue;
        const QString key = line.left(colon).trimmed();
        QString value = line.mid(colon + 1);
        if (key == u"Notes") {
            QStringList rest{value};
            for (qsizetype k = i + 1; k < lines.size(); ++k)
                rest.append(lines[k]);
            record.notes = rest.join(u'\n').trimmed();
            return;
        }
        value = value.trimmed();
        if (value.isEmpty() || key == u"Language")
            continue;
        if (record.kind == ImportKind::sshKey && key == u"Private Key") {
            record.privateKey = value;
        } else if (record.kind == ImportKind::sshKey && key == u"Public Key") {
            record.publicKey = value;
        } else if (key == u"Password" && record.password.isEmpty()) {
            record.password = value;
        } else if ((key == u"Username" || key == u"Email Address") && record.username.isEmpty()) {
            record.username = value;
        } else {
            record.fields.append({key, value, lastPassSecretKey(key)});
        }
    }
}

// The text of one element of a JSON list: a text unchanged, any other value in its JSON text form.
QString nordPassListItem(const Json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromStdString(value.dump());
}

void nordPassAppendCells(ImportRecord& record, const CsvTable& table, const CsvRow& row,
                         std::initializer_list<std::tuple<const char16_t*, const char16_t*, bool>> columns) {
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

std::optional<ImportRecord> LastPassCsvImporter::readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                                         QList<ImportWarning>& warnings) const {
    bool changed = false;
    const QString url = lastPassDecoded(cell(row, table.column({u"url"})), changed);
    const QString extra = lastPassDecoded(cell(row, table.column({u"extra"}), false), changed);
    const QString grouping = lastPassDecoded(cell(row, table.column({u"grouping"})), changed);

    ImportRecord record(ImportKind::login, where);
    record.title = lastPassDecoded(cell(row, table.column({u"name"})), changed);
    record.username = lastPassDecoded(cell(row, table.column({u"username"})), changed);
    record.password = lastPassDecoded(cell(row, table.column({u"password"}), false), changed);
    record.totp = lastPassDecoded(cell(row, table.column({u"totp"})), changed);
    record.favorite = truthy(cell(row, table.column({u"fav"})));
    if (grouping != u"(none)")
        record.folder = splitFolder(grouping, QStringLiteral("/\\"));

    if (changed) {
        const bool warned = std::any_of(warnings.cbegin(), warnings.cend(),
                                        [](const ImportWarning& w) { return w.text == lastPassEscapingText(); });
        if (!warned)
            warnings.append({ImportWarningKind::note, lastPassEscapingText(), QString()});
    }

    if (url == u"http://sn") {
        applyLastPassSecureNote(record, extra);
    } else {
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
            const std::optional<Json> list = tryJson(additional);
            if (list && list->is_array()) {
                for (const Json& element : *list)
                    more.append(nordPassListItem(element).trimmed());
            } else {
                more = splitUrls(additional);
            }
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

    const QString custom = at(u"custom_fields");
    if (custom.isEmpty())
        return record;
    const std::optional<Json> list = tryJson(custom);
    if (!list || !list->is_array()) {
        warnings.append({ImportWarningKind::note,
                         QStringLiteral("Column \"custom_fields\" could not be read; kept in the notes."), where});
        QStringList parts;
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
    if (!matchUrl.isEmpty() && matchUrl != url)
        record.urls.append(matchUrl);
    record.username = login;
    record.password = password;
    record.notes = cell(row, table.column({u"Note"}));
    record.folder = splitFolder(cell(row, table.column({u"Folder"})), QStringLiteral("/"));

    const int v2 = table.column({u"RfFieldsV2"});
    const int fieldsColumn = v2 >= 0 ? v2 : table.column({u"Rf_fields"});
    if (fieldsColumn < 0)
        return record;
    for (qsizetype i = fieldsColumn; i < row.size(); ++i) {
        const QString& text = row[i];
        if (text.trimmed().isEmpty())
            continue;
        if (v2 >= 0) {
            const QStringList parts = text.split(u',');
            if (parts.size() < 5)
                continue;
            const QString label = parts[0] == u"-no-name-" ? QStringLiteral("Field") : parts[0];
            const QString value = parts.mid(4).join(u',');
            if (value.isEmpty())
                continue;
            if (label == u"TOTP KEY$") {
                if (record.totp.isEmpty())
                    record.totp = value.trimmed();
                continue;
            }
            if ((label == u"User ID$" && value == login) || (label == u"Password$" && value == password))
                continue;
            record.fields.append({label, value, parts[3] == u"pwd"});
        } else {
            const QStringList parts = text.split(u':');
            if (parts.size() < 3)
                continue;
            const QString label = parts[0] == u"-no-name-" ? QStringLiteral("Field") : parts[0];
            const QString value = parts.size() == 4 && parts[2] == u"rck" ? parts[1] : parts[2];
            if (!value.isEmpty())
                record.fields.append({label, value, true});
        }
    }
    return record;
}

} // namespace zelvon
