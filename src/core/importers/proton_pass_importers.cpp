/*
 * Reads Proton Pass exports, either JSON (alone or in a zip) or CSV, into import records, and
 * refuses PGP-encrypted ones with a message that says how to export again. For JSON, parse finds
 * the text, checks its frame and walks vaults and items; the content goes to a reader chosen by
 * the record's kind, after which _extraField adds the custom fields. That order lets an item's own
 * one-time code take its slot before a custom field can. For CSV, readRow maps one row at a time
 * and needs no state between rows. Skipped aliases leave a warning in both formats.
 */
#include "core/importers/proton_pass_importers.h"

#include <cmath>
#include <stdexcept>

#include "core/importers/import_json.h"
#include "core/importers/safe_zip.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

// Trashed items and aliases count as well. Going over the limit ends the import with an exception,
// and no partial result is returned.
constexpr int kProtonMaxItems = 100'000;
const QString kProtonArmour = QStringLiteral("-----BEGIN PGP MESSAGE-----");
const QString kProtonEncrypted =
    QStringLiteral("That Proton Pass export is PGP-encrypted, which the importer does not open. Export again from "
                   "Proton Pass without encryption (JSON or CSV).");
const QString kProtonUnreadable = QStringLiteral("That Proton Pass export could not be read.");

// Never returns, which parse relies on: the code after each call can take for granted that the
// data is readable.
[[noreturn]] void refuseProtonEncrypted() {
    throw ImportFormatException(kProtonEncrypted);
}

// An item in the trash has the state 2. A state of another type is a broken file.
bool protonInTrash(const Json& item) {
    // An item without a state, or with null there, counts as not in the trash and is imported.
    const auto state = item.find("state");
    if (state == item.end() || state->is_null())
        return false;
    if (!state->is_number())
        throw std::runtime_error("the export holds an item state that is not a number");
    // A number written with a fraction is cut toward zero first, so 2.0 and 2.7 both count as 2.
    // Whole numbers are compared as text, which needs no conversion that a very large value could
    // overflow.
    if (state->is_number_float())
        return std::trunc(state->get<double>()) == 2.0;
    return jsonText(*state) == u"2";
}

ImportKind protonKind(const QString& type) {
    if (type == u"login")
        return ImportKind::login;
    if (type == u"creditCard")
        return ImportKind::card;
    if (type == u"identity")
        return ImportKind::identity;
    if (type == u"sshKey")
        return ImportKind::sshKey;
    // Notes land here together with every type not named above, so an unfamiliar item still gives
    // a record. Its content is then read by readProtonOtherContent, which needs no knowledge of
    // the type.
    return ImportKind::note;
}

// The username comes from "itemUsername", or from "username" when that is empty. An item with an
// email address but no username uses the address as its username; with both, the address is kept
// as a field named Email so that neither is lost.
void readProtonLogin(ImportRecord& record, const Json& content) {
    const QString itemUsername = str(content, "itemUsername");
    const QString username = (itemUsername.isEmpty() ? str(content, "username") : itemUsername).trimmed();
    const QString email = str(content, "itemEmail").trimmed();
    if (username.isEmpty()) {
        record.username = email;
    } else {
        record.username = username;
        if (!email.isEmpty())
            record.fields.append({QStringLiteral("Email"), email, false});
    }
    record.password = str(content, "password");
    record.totp = str(content, "totpUri").trimmed();
    for (const Json& url : jsonListAt(content, "urls")) {
        if (!url.is_string())
            continue;
        const QString address = jsonText(url).trimmed();
        if (!address.isEmpty())
            record.urls.append(address);
    }
    // Only the number of passkeys is kept, not the keys themselves.
    record.passkeyCount += static_cast<int>(jsonListAt(content, "passkeys").size());
}

// Notes, cards, identities and types this reader does not know: every text or number becomes a field.
void readProtonOtherContent(ImportRecord& record, const Json& content) {
    for (auto it = content.begin(); it != content.end(); ++it) {
        // Lists and objects are passed over here; the lists of custom fields and sections inside
        // the content are read afterwards by parse.
        if (!it->is_string() && !it->is_number())
            continue;
        const QString value = jsonText(*it).trimmed();
        if (value.isEmpty())
            continue;
        const QString key = QString::fromStdString(it.key());
        const QString lower = key.toLower();
        // The words may stand anywhere in the key, whatever its case: "cardNumber" is secret
        // through "number" and gets the label "Card number". The match is broad, so a
        // "phoneNumber" is marked secret too.
        const bool secret = lower.contains(u"number") || lower.contains(u"code") || lower.contains(u"pin") ||
                            lower.contains(u"password");
        record.fields.append({ProtonPassJsonImporter::_pretty(key), value, secret});
    }
}

// The text after leading white space starts with "{".
bool protonStartsAsObject(const QString& text) {
    for (const QChar c : text) {
        if (!c.isSpace())
            return c == u'{';
    }
    return false;
}

} // namespace

// JSON, alone or zipped

QString ProtonPassJsonImporter::id() const {
    return QStringLiteral("protonpass_json");
}

QString ProtonPassJsonImporter::name() const {
    return QStringLiteral("Proton Pass (JSON or zip)");
}

QStringList ProtonPassJsonImporter::extensions() const {
    return {QStringLiteral("json"), QStringLiteral("zip"), QStringLiteral("pgp")};
}

int ProtonPassJsonImporter::canRead(const ImportInput& input) const {
    if (SafeZip::looksLikeZip(input.bytes)) {
        try {
            const SafeZip zip = SafeZip::open(input.bytes);
            bool data = false;
            bool folder = false;
            // Both signs are needed, since a data.json alone could belong to another program's
            // zip. A data.pgp counts as well, so that an encrypted export is recognised and parse
            // can explain why it is refused.
            for (const ZipEntry& entry : zip.entries()) {
                const QString lower = entry.name.toLower();
                data = data || lower.endsWith(u"data.json") || lower.endsWith(u"data.pgp");
                folder = folder || entry.name.startsWith(u"Proton Pass/");
            }
            return data && folder ? 100 : 0;
        } catch (const ImportFormatException&) {
            return 0;
        }
    }
    // Only a sample from the start is examined, so the key names tested below have to appear early
    // in the file.
    const QString text = sniffText(input.bytes, 2048);
    const QString extension = input.extension();
    // Half the full score, because the armour line shows only that the file is a PGP message, not
    // whose. parse always refuses such a file, with the message about encryption.
    if (text.startsWith(kProtonArmour) && extension == u"pgp")
        return 50;
    if (!extension.isEmpty() && extension != u"json")
        return 0;
    const bool known = protonStartsAsObject(text) && text.contains(u"\"vaults\"") &&
                       (text.contains(u"\"userId\"") || text.contains(u"\"version\""));
    return known ? 100 : 0;
}

ImportParseResult ProtonPassJsonImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    QString text;
    if (SafeZip::looksLikeZip(input.bytes)) {
        SafeZip zip = SafeZip::open(input.bytes);
        std::optional<ZipEntry> data;
        bool pgp = false;
        for (const ZipEntry& entry : zip.entries()) {
            const QString lower = entry.name.toLower();
            // The first member whose name ends this way is taken, in whichever folder it lies. The
            // scan still goes on for .pgp members, but these matter only when no data.json is
            // found.
            if (!data && lower.endsWith(u"data.json"))
                data = entry;
            pgp = pgp || lower.endsWith(u".pgp");
        }
        if (!data) {
            if (pgp)
                refuseProtonEncrypted();
            throw ImportFormatException(
                QStringLiteral("That zip file has no data.json: it is not a Proton Pass export."));
        }
        text = readZipMemberText(zip, *data);
    } else {
        text = decodeText(input.bytes);
        // Has to be tested before the JSON is decoded; otherwise an encrypted file would be
        // reported merely as unreadable.
        if (text.startsWith(kProtonArmour))
            refuseProtonEncrypted();
    }

    const std::optional<Json> json = tryJson(text);
    text = QString(); // the records need only the JSON from here on
    if (!json || !json->is_object())
        throw ImportFormatException(kProtonUnreadable);
    // Here the vaults are an object and not a list. The loop below runs over its values, and the
    // names they are stored under are not used.
    const auto vaults = json->find("vaults");
    if (vaults == json->end() || !vaults->is_object())
        throw ImportFormatException(kProtonUnreadable);
    // A file can be well-formed JSON and still declare its contents encrypted. Only a true boolean
    // counts; a missing entry or another type lets the import go on.
    if (const auto encrypted = json->find("encrypted");
        encrypted != json->end() && encrypted->is_boolean() && encrypted->get<bool>())
        refuseProtonEncrypted();

    ImportParseResult result;
    result.sourceName = name();
    int count = 0;
    for (const Json& vault : *vaults) {
        if (!vault.is_object())
            continue;
        const QString vaultName = str(vault, "name").trimmed();
        for (const Json& item : jsonListAt(vault, "items")) {
            if (!item.is_object())
                continue;
            // Raised before any check of the item, so the number in a warning is the item's place
            // among all item objects of the file, across vaults.
            if (++count > kProtonMaxItems)
                throw ImportFormatException(QStringLiteral("That file has too many items."));
            const QString where = QStringLiteral("Item ") + QString::number(count);
            if (protonInTrash(item)) {
                result.warnings.append(
                    {ImportWarningKind::skipped, QStringLiteral("In the Proton Pass trash."), where});
                continue;
            }
            // An item without a data object gives neither a record nor a warning, though it has
            // used up its number.
            const auto dataIt = item.find("data");
            if (dataIt == item.end() || !dataIt->is_object())
                continue;
            const Json& data = *dataIt;
            const QString type = str(data, "type");
            if (type == u"alias") {
                result.warnings.append(
                    {ImportWarningKind::skipped,
                     QStringLiteral("A Proton email alias: it lives in Proton, there is nothing to import."), where});
                continue;
            }

            ImportRecord record(protonKind(type), where);
            const Json& metadata = jsonObjectAt(data, "metadata");
            record.title = str(metadata, "name").trimmed();
            record.notes = str(metadata, "note");
            if (const auto pinned = item.find("pinned"); pinned != item.end() && pinned->is_boolean())
                record.favorite = pinned->get<bool>();
            // The vault's name becomes the folder even when the export has only one vault, unlike
            // in the 1PUX reader.
            if (!vaultName.isEmpty())
                record.folder.append(vaultName);

            const Json& content = jsonObjectAt(data, "content");
            if (record.kind == ImportKind::login) {
                readProtonLogin(record, content);
            } else if (record.kind == ImportKind::sshKey) {
                record.privateKey = str(content, "privateKey");
                record.publicKey = str(content, "publicKey");
            } else {
                readProtonOtherContent(record, content);
            }

            // Read after the item's own content, so a one-time code among these fills the record
            // only when a login brought none; otherwise it becomes a secret field.
            for (const Json& field : jsonListAt(data, "extraFields"))
                _extraField(record, field, {});
            for (auto it = content.begin(); it != content.end(); ++it) {
                if (!it->is_array())
                    continue;
                const std::string& key = it.key();
                // Tested before the general "extra" rule because "extraSections" begins with that
                // word too. Its entries are sections that hold their fields one level deeper, so
                // treating them as fields would lose what is inside.
                if (key == "sections" || key == "extraSections") {
                    for (const Json& section : *it) {
                        if (!section.is_object())
                            continue;
                        const QString sectionName = str(section, "sectionName").trimmed();
                        for (const Json& field : jsonListAt(section, "sectionFields"))
                            _extraField(record, field, sectionName);
                    }
                } else if (key.starts_with("extra")) {
                    for (const Json& field : *it)
                        _extraField(record, field, {});
                }
            }
            // The files are listed on the item itself, beside its data, and are only counted.
            record.attachmentCount += static_cast<int>(jsonListAt(item, "files").size());

            if (record.isEmpty())
                result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty item."), where});
            else
                result.records.append(std::move(record));
        }
    }
    return result;
}

void ProtonPassJsonImporter::_extraField(ImportRecord& record, const Json& field, const QString& sectionName) {
    if (!field.is_object())
        return;
    const QString type = str(field, "type");
    const Json& data = jsonObjectAt(field, "data");
    QString value;
    // The code is looked for under "totpUri" and, when that is empty, under "content", where the
    // other types apart from timestamps keep their value.
    if (type == u"totp") {
        value = str(data, "totpUri");
        if (value.isEmpty())
            value = str(data, "content");
    } else if (type == u"timestamp") {
        value = str(data, "timestamp");
    } else {
        value = str(data, "content");
    }
    if (value.trimmed().isEmpty())
        return;
    // The first one-time code fills the record's slot and leaves no field behind. A further one
    // goes on below and is stored under its own label.
    if (type == u"totp" && record.totp.isEmpty()) {
        record.totp = value.trimmed();
        return;
    }
    QString own = str(field, "fieldName").trimmed();
    if (own.isEmpty())
        own = QStringLiteral("Field");
    const QString label = sectionName.isEmpty() ? own : sectionName + QStringLiteral(" \u00B7 ") + own;
    // Only text and timestamps are open. Hidden fields, further one-time codes and types not known
    // here are all marked secret. The value is stored untrimmed, although a blank one was dropped
    // above.
    record.fields.append({label, value, type != u"text" && type != u"timestamp"});
}

// Splits a key at its capitals: "cardholderName" becomes "cardholder name" and then "Cardholder
// name". Only the letters A to Z start a new word. The early return for an empty key keeps the
// access to out[0] at the end valid.
QString ProtonPassJsonImporter::_pretty(const QString& key) {
    if (key.isEmpty())
        return QStringLiteral("Field");
    QString out;
    out.reserve(key.size() + 4);
    for (const QChar c : key) {
        if (c >= u'A' && c <= u'Z') {
            out.append(u' ');
            out.append(QChar(c.unicode() + (u'a' - u'A')));
        } else {
            out.append(c);
        }
    }
    out[0] = out[0].toUpper();
    return out;
}

// CSV

QString ProtonPassCsvImporter::id() const {
    return QStringLiteral("protonpass_csv");
}

QString ProtonPassCsvImporter::name() const {
    return QStringLiteral("Proton Pass (CSV)");
}

QStringList ProtonPassCsvImporter::required() const {
    // Older exports have no type column (their rows are logins), and still older ones no vault column (their rows
    // go to the vault the import is made into).
    return {QStringLiteral("name"), QStringLiteral("password")};
}

QStringList ProtonPassCsvImporter::signature() const {
    return {QStringLiteral("type"),  QStringLiteral("name"),     QStringLiteral("url"),
            QStringLiteral("email"), QStringLiteral("username"), QStringLiteral("password"),
            QStringLiteral("note"),  QStringLiteral("totp"),     QStringLiteral("vault")};
}

std::optional<ImportRecord> ProtonPassCsvImporter::readRow(const CsvTable& table, const CsvRow& row,
                                                           const QString& where, QList<ImportWarning>& warnings) const {
    // Lower-cased once here, so the comparisons below can use one spelling and "creditCard"
    // matches as well.
    const QString type = cell(row, table.column({u"type"})).toLower();
    if (type == u"alias") {
        warnings.append(
            {ImportWarningKind::skipped, QStringLiteral("A Proton email alias: nothing to import."), where});
        return std::nullopt;
    }
    // A row with no type, or with one not listed below, stays a login, which is what the rows of
    // older exports without a type column are.
    ImportKind kind = ImportKind::login;
    if (type == u"note")
        kind = ImportKind::note;
    else if (type == u"creditcard")
        kind = ImportKind::card;
    else if (type == u"identity")
        kind = ImportKind::identity;

    ImportRecord record(kind, where);
    record.title = cell(row, table.column({u"name"}));
    record.urls = splitUrls(cell(row, table.column({u"url"})));
    const QString username = cell(row, table.column({u"username"}));
    const QString email = cell(row, table.column({u"email"}));
    // The same rule as in readProtonLogin: the email address stands in for a missing username and
    // becomes a field of its own when both are filled.
    record.username = username.isEmpty() ? email : username;
    if (!username.isEmpty() && !email.isEmpty())
        record.fields.append({QStringLiteral("Email"), email, false});
    record.password = cell(row, table.column({u"password"}), false);
    record.notes = cell(row, table.column({u"note"}));
    record.totp = cell(row, table.column({u"totp"}));
    // The folder stays empty when the column is missing or the cell blank.
    if (const QString vault = cell(row, table.column({u"vault"})); !vault.isEmpty())
        record.folder.append(vault);
    return record;
}

} // namespace zelvon
