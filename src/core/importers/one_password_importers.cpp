/*
 * Turns two kinds of 1Password export into import records. For the archive, parse opens the zip
 * and decodes its JSON, parseExportData walks accounts, vaults and items, _item builds one record
 * and _sectionField adds a section's fields to it one by one. The order inside _item matters:
 * login fields are read first, then the separate password, then the sections, so a login keeps the
 * first password found, and only at the end are plain fields moved into a slot still empty. For
 * CSV, readRow fills the fixed columns, turns the remaining filled cells into fields and settles
 * the record's kind last. Header cells are taken apart by onePasswordCsvColumn, whose result both
 * the detection and the row reader rely on.
 */
#include "core/importers/one_password_importers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/importers/import_json.h"
#include "core/importers/safe_zip.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

// Counted over all vaults of the file together, with trashed, empty and document items included.
// One item more makes the whole import fail; the list is not cut short.
constexpr int kOnePuxMaxItems = 100'000;
const QString kOnePuxSourceName = QStringLiteral("1Password (1PUX)");
// The CSV reader adds the same words as a literal in readRow, so a change to this text has to be
// made there too if both exports are to give the same tag.
const QString kOnePuxArchivedTag = QStringLiteral("Archived in 1Password");

bool onePuxBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

// A number value as a whole number; none for anything else or a value too large for one.
std::optional<std::int64_t> onePuxWholeNumber(const Json& value) {
    // is_number_integer is true for unsigned numbers as well, so these are held back here and go
    // through the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const std::uint64_t n = value.get<std::uint64_t>();
        // A value above 9223372036854775807 would come out of the cast as a negative number.
        if (n > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The limit lies a little below the largest 64-bit value, about 9.22e18, because casting a
        // double that does not fit is undefined. NaN needs the finite test: it would pass the
        // comparison, which is false for it.
        if (!std::isfinite(d) || std::fabs(d) >= 9.0e18)
            return std::nullopt;
        return static_cast<std::int64_t>(d); // toward zero
    }
    return std::nullopt;
}

// A date or month of 0 counts as not filled in, so _sectionField leaves it out instead of showing
// 1970-01-01. Anything that is not a number gives false too, which lets onePuxDate and
// onePuxMonthYear take a number for granted.
bool onePuxNonZeroNumber(const Json& value) {
    if (!value.is_number())
        return false;
    return value.is_number_float() ? value.get<double>() != 0.0 : jsonText(value) != u"0";
}

// Seconds since 1970 as the calendar date in UTC, "2023-11-14"; the number as written when it lies beyond
// any calendar (more than about 25,000 years away).
QString onePuxDate(const Json& value) {
    const double seconds = value.get<double>();
    // Rounding down rather than toward zero keeps times before 1970 on their own day: -1 second
    // gives day -1, 1969-12-31, where truncation would give 1970-01-01. For 1700000000 the
    // quotient is about 19675.9, and day 19675 is 2023-11-14.
    const double days = std::floor(seconds / 86400.0);
    // 9,000,000 days are about 24,600 years, which keeps the cast to int in range and the year
    // within the 32767 that std::chrono::year can hold on either side of zero.
    if (!std::isfinite(days) || std::fabs(days) > 9'000'000.0)
        return jsonText(value);
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{static_cast<int>(days)}}};
    // Month and day are padded to two digits, so the fifth of April 2023 reads 2023-04-05; the
    // year is written without padding.
    return QStringLiteral("%1-%2-%3")
        .arg(static_cast<int>(date.year()))
        .arg(static_cast<unsigned>(date.month()), 2, 10, QLatin1Char('0'))
        .arg(static_cast<unsigned>(date.day()), 2, 10, QLatin1Char('0'));
}

// A month written as six digits, the year then the month, becomes "03/2025"; other numbers stay as they are.
QString onePuxMonthYear(const Json& value) {
    const std::optional<std::int64_t> whole = onePuxWholeNumber(value);
    if (!whole)
        return jsonText(value);
    const QString digits = QString::number(*whole);
    // For 202503 the last two digits give "03" and the first four "2025". The sign test is needed
    // because the minus counts as a character: -20250 is also six long and would be cut into
    // "50/-202".
    if (*whole >= 0 && digits.size() == 6)
        return digits.right(2) + u'/' + digits.left(4);
    return digits;
}

// The parts come in this fixed order whatever their order in the JSON, and blank ones are left out
// so that no doubled commas appear. With no part filled the result is empty, which the caller's
// addField drops.
QString onePuxAddress(const Json& value) {
    QStringList parts;
    for (const char* key : {"street", "city", "state", "zip", "country"}) {
        const QString part = str(value, key).trimmed();
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts.join(QStringLiteral(", "));
}

// The columns of the CSV export that the login values are read from (normalised).
bool onePasswordCsvLoginColumn(const QString& name) {
    // The list mirrors the column names that readRow asks for when it fills the record's own
    // members. A spelling added there but not here would be imported twice, once in its member and
    // once as an extra field.
    for (const char16_t* known : {u"title", u"url", u"website", u"urls", u"username", u"password", u"otpauth",
                                  u"onetimepassword", u"notes", u"notesplain", u"favorite", u"archived", u"tags"})
        if (name == QStringView(known))
            return true;
    return false;
}

bool onePasswordIn(QStringView name, std::initializer_list<const char16_t*> names) {
    return std::any_of(names.begin(), names.end(),
                       [name](const char16_t* known) { return name == QStringView(known); });
}

// A header cell of the CSV export as the label of a field and, where the cell has one, its key. The Mac writes
// "label(key)" ("number(ccnum)", "verification number(cvv)"), Windows a number, or a section and a number, before
// the label ("1: CARDHOLDER NAME", "NAME 1: FIRST NAME"); older exports the label alone.
struct OnePasswordCsvColumn {
    QString label; // as written, without key, section or number
    QString name;  // the label normalised
    QString key;   // the key normalised; empty when the cell has none
};

// The key is cut off first because it closes the cell, then the number in front. "verification
// number(cvv)" gives the key "cvv" and the label "verification number"; "NAME 1: FIRST NAME" gives
// no key and the label "FIRST NAME".
OnePasswordCsvColumn onePasswordCsvColumn(const QString& header) {
    OnePasswordCsvColumn column;
    QString text = header.trimmed();
    if (text.endsWith(u')')) {
        const qsizetype open = text.lastIndexOf(u'(');
        // A cell that is nothing but a bracketed word keeps its text as the label, since cutting
        // it would leave the label empty.
        if (open > 0) {
            // The length leaves out both brackets: "number(ccnum)" has 13 characters with the
            // bracket at index 6, so 13 - 6 - 2 = 5 characters are taken from index 7.
            column.key = normalizeHeaderName(QStringView(text).mid(open + 1, text.size() - open - 2));
            text = text.left(open).trimmed();
        }
    }
    const qsizetype colon = text.indexOf(u':');
    // The digit directly before the colon tells a numbered prefix from a colon that belongs to the
    // label: "1: CARDHOLDER NAME" loses its prefix, while "Note: private" stays whole. The test
    // for a position above 0 also keeps the index colon - 1 valid.
    if (colon > 0 && text[colon - 1].isDigit())
        text = text.mid(colon + 1).trimmed();
    // Has to come before the next line, which moves the text away.
    column.name = normalizeHeaderName(text);
    column.label = std::move(text);
    return column;
}

// Columns that make a row a card, or an identity, when it fills them and names no category of its own: the card's
// number, holder, code or expiry; a person's names or birth date.
bool onePasswordCardColumn(const OnePasswordCsvColumn& column) {
    // Where a cell has a key, the key alone decides. A column labelled "number" with some other
    // key is therefore not taken for a card number; the general label counts only when nothing
    // more exact is there.
    if (!column.key.isEmpty())
        return onePasswordIn(column.key, {u"ccnum", u"cardholder", u"cvv", u"expiry"});
    return onePasswordIn(column.name, {u"number", u"cardholdername", u"verificationnumber", u"expirydate"});
}

// Deliberately narrow, since one filled column of this sort is enough for readRow to call a row an
// identity. Broader columns such as address or company count only towards detection.
bool onePasswordIdentityColumn(const OnePasswordCsvColumn& column) {
    return onePasswordIn(column.key.isEmpty() ? column.name : column.key,
                         {u"firstname", u"initial", u"lastname", u"birthdate"});
}

// Any column of the cards and identities that version 7 exports as CSV, for detection.
bool onePasswordCardOrIdentityColumn(const OnePasswordCsvColumn& column) {
    if (onePasswordCardColumn(column) || onePasswordIdentityColumn(column))
        return true;
    // These names are too general to decide the kind of a row, so readRow does not consult them.
    // They serve canRead, which asks for at least two matching columns before it claims a file.
    return onePasswordIn(column.key.isEmpty() ? column.name : column.key, {u"validfrom",
                                                                           u"issuingbank",
                                                                           u"bank",
                                                                           u"cctype",
                                                                           u"pin",
                                                                           u"creditlimit",
                                                                           u"cashwithdrawallimit",
                                                                           u"cashlimit",
                                                                           u"interestrate",
                                                                           u"interest",
                                                                           u"sex",
                                                                           u"occupation",
                                                                           u"company",
                                                                           u"department",
                                                                           u"jobtitle",
                                                                           u"address",
                                                                           u"defaultphone",
                                                                           u"defphone",
                                                                           u"homephone",
                                                                           u"cellphone",
                                                                           u"businessphone",
                                                                           u"busphone"});
}

// The words are looked for anywhere in the label or the key, not as whole names. "verification
// number(cvv)" matches in both, and a "zip code" column is marked secret as well because it
// contains "code".
bool onePasswordSecretColumn(const OnePasswordCsvColumn& column) {
    for (const QString* text : {&column.name, &column.key})
        for (const char16_t* word : {u"number", u"code", u"pin", u"cvv", u"password", u"secret"})
            if (text->contains(QStringView(word)))
                return true;
    return false;
}

// The label of a field: the column's label with its first letter upper-cased; a label written all in capitals
// (as Windows writes them) in lower case after its first letter.
QString onePasswordFieldLabel(const OnePasswordCsvColumn& column) {
    QString label = column.label;
    // A header such as "1:" has nothing left once its number is cut off. Without this return the
    // access to label[0] below would run past the end of an empty string.
    if (label.isEmpty())
        return QStringLiteral("Field");
    // One lower-case letter is enough to keep the label's own spelling. "CARDHOLDER NAME" becomes
    // "Cardholder name", "expiry date" becomes "Expiry date", and "Home Phone" stays as it is.
    const bool capitals = std::none_of(label.cbegin(), label.cend(), [](QChar c) { return c.isLower(); });
    if (capitals)
        label = label.toLower();
    label[0] = label[0].toUpper();
    return label;
}

// The kind of a row by the category the Mac writes in its "type" column; none for a value that names no category
// (older exports keep a card's brand there).
std::optional<ImportKind> onePasswordCategoryKind(const QString& type) {
    const QString name = normalizeHeaderName(type);
    if (onePasswordIn(name, {u"login", u"password"}))
        return ImportKind::login;
    if (name == u"creditcard")
        return ImportKind::card;
    if (onePasswordIn(name, {u"identity", u"passport", u"driverlicense", u"socialsecuritynumber"}))
        return ImportKind::identity;
    // Unlike in the 1PUX reader, SSH keys and API credentials become notes here too. Since the
    // kind no longer tells these categories apart, readRow stores the category's name in a field.
    if (onePasswordIn(name, {u"securenote", u"softwarelicense", u"bankaccount", u"database", u"outdoorlicense",
                             u"membership", u"rewardprogram", u"wirelessrouter", u"server", u"emailaccount",
                             u"apicredential", u"medicalrecord", u"sshkey", u"document"}))
        return ImportKind::note;
    return std::nullopt;
}

} // namespace

// 1PUX

QString OnePuxImporter::id() const {
    return QStringLiteral("1password_1pux");
}

QString OnePuxImporter::name() const {
    return kOnePuxSourceName;
}

QStringList OnePuxImporter::extensions() const {
    return {QStringLiteral("1pux")};
}

int OnePuxImporter::canRead(const ImportInput& input) const {
    if (!SafeZip::looksLikeZip(input.bytes))
        return 0;
    // Detection answers with a score, so an archive that SafeZip refuses as badly formed counts as
    // a file of some other sort instead of ending the search with an exception.
    try {
        const SafeZip zip = SafeZip::open(input.bytes);
        return zip.find(QStringLiteral("export.data")) && zip.find(QStringLiteral("export.attributes")) ? 100 : 0;
    } catch (const ImportFormatException&) {
        return 0;
    }
}

// Problems with the file as a whole, such as a missing member, unreadable JSON or no list of
// accounts, end the import with an exception. Problems with single items are met later, in _item,
// and cost only that item.
ImportParseResult OnePuxImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    SafeZip zip = SafeZip::open(input.bytes);
    const std::optional<ZipEntry> entry = zip.find(QStringLiteral("export.data"));
    if (!entry)
        throw ImportFormatException(QStringLiteral("That is not a 1Password export: export.data is missing."));
    QString text = readZipMemberText(zip, *entry);
    const std::optional<Json> data = tryJson(text);
    text = QString(); // the records need only the JSON from here on
    if (!data || !data->is_object())
        throw ImportFormatException(QStringLiteral("That 1Password export could not be read."));
    const auto accounts = data->find("accounts");
    if (accounts == data->end() || !accounts->is_array())
        throw ImportFormatException(QStringLiteral("That 1Password export could not be read."));
    return parseExportData(*data);
}

ImportParseResult OnePuxImporter::parseExportData(const Json& data) {
    ImportParseResult result;
    result.sourceName = kOnePuxSourceName;

    // All vaults are gathered before any item is read, because the folder rule below needs their
    // total. They are counted across accounts: two accounts with one vault each make two, so both
    // vaults name folders. The pointers refer into data, which has to outlive the loop.
    std::vector<const Json*> vaults;
    for (const Json& account : jsonListAt(data, "accounts")) {
        if (!account.is_object())
            continue;
        for (const Json& vault : jsonListAt(account, "vaults"))
            if (vault.is_object())
                vaults.push_back(&vault);
    }
    // The vault becomes the folder only where there is more than one to tell apart.
    const bool nameFolders = vaults.size() > 1;

    int count = 0;
    for (const Json* vault : vaults) {
        const QString vaultName = str(jsonObjectAt(*vault, "attrs"), "name");
        for (const Json& item : jsonListAt(*vault, "items")) {
            if (!item.is_object())
                continue;
            // The number goes up before the item is looked at, so "Item 7" in a warning is the
            // seventh item object in the file even when earlier ones were skipped.
            if (++count > kOnePuxMaxItems)
                throw ImportFormatException(QStringLiteral("That file has too many items."));
            const QString where = QStringLiteral("Item ") + QString::number(count);
            std::optional<ImportRecord> record = _item(item, where, result.warnings);
            if (!record)
                continue;
            if (nameFolders && !vaultName.isEmpty())
                record->folder.append(vaultName);
            if (record->isEmpty())
                result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty item."), where});
            else
                result.records.append(std::move(*record));
        }
    }
    return result;
}

std::optional<ImportKind> OnePuxImporter::_kind(const QString& categoryUuid) {
    // An entry without a kind differs from a code that is not listed: the first makes _item skip
    // the item with a warning, the second falls through to a note.
    static const struct {
        const char16_t* code;
        std::optional<ImportKind> kind;
    } kCategories[] = {
        {u"001", ImportKind::login},    {u"005", ImportKind::login},    {u"002", ImportKind::card},
        {u"004", ImportKind::identity}, {u"103", ImportKind::identity}, {u"106", ImportKind::identity},
        {u"108", ImportKind::identity}, {u"114", ImportKind::sshKey},   {u"112", ImportKind::apiKey},
        {u"006", std::nullopt},
    };
    for (const auto& category : kCategories)
        if (categoryUuid == QStringView(category.code))
            return category.kind;
    // Unknown and missing codes still give a record, so the contents of such an item arrive as
    // notes and fields instead of being lost.
    return ImportKind::note;
}

std::optional<ImportRecord> OnePuxImporter::_item(const Json& item, const QString& where,
                                                  QList<ImportWarning>& warnings) {
    // Tested before the category, so a document in the trash is reported as trashed and not as a
    // file that cannot be imported.
    const QString state = str(item, "state");
    if (state == u"trashed" || state == u"deleted") {
        warnings.append({ImportWarningKind::skipped, QStringLiteral("In the 1Password trash."), where});
        return std::nullopt;
    }
    const std::optional<ImportKind> kind = _kind(str(item, "categoryUuid"));
    if (!kind) {
        warnings.append({ImportWarningKind::notImported,
                         QStringLiteral("A document (file): Zelvon does not import files."), where});
        return std::nullopt;
    }

    const Json& overview = jsonObjectAt(item, "overview");
    const Json& details = jsonObjectAt(item, "details");
    ImportRecord record(*kind, where);
    record.title = str(overview, "title").trimmed();
    record.notes = str(details, "notesPlain");
    // Only a number above zero marks a favourite; zero, a negative number, another type or a
    // missing entry leaves the record's default or sets false.
    if (const auto favIndex = item.find("favIndex"); favIndex != item.end() && favIndex->is_number())
        record.favorite = favIndex->get<double>() > 0;
    for (const Json& tag : jsonListAt(overview, "tags")) {
        if (!tag.is_string())
            continue;
        const QString text = jsonText(tag).trimmed();
        if (!text.isEmpty())
            record.tags.append(text);
    }
    if (state == u"archived")
        record.tags.append(kOnePuxArchivedTag);

    // The main address goes in first and so stays first. When the list below repeats it, the
    // contains test drops the repeat; the comparison is exact, so two spellings of one address are
    // both kept.
    if (const QString url = str(overview, "url").trimmed(); !url.isEmpty())
        record.urls.append(url);
    for (const Json& entry : jsonListAt(overview, "urls")) {
        const QString url = str(entry, "url").trimmed();
        if (!url.isEmpty() && !record.urls.contains(url))
            record.urls.append(url);
    }

    // The first username and the first password with a value fill the record. Later ones with the
    // same designation are not dropped but go on as ordinary fields.
    for (const Json& field : jsonListAt(details, "loginFields")) {
        if (!field.is_object())
            continue;
        const QString value = str(field, "value");
        if (value.isEmpty())
            continue;
        const QString designation = str(field, "designation");
        if (designation == u"username" && record.username.isEmpty()) {
            record.username = value.trimmed();
        } else if (designation == u"password" && record.password.isEmpty()) {
            // Kept exactly as written, unlike the username, since spaces at either end can be part
            // of a password.
            record.password = value;
        } else {
            QString label = str(field, "name").trimmed();
            if (label.isEmpty())
                label = QStringLiteral("Field");
            const QString type = str(field, "fieldType");
            // Only the types T and E are left open. A field with any other type, or with none, is
            // marked secret, so an unfamiliar type is never shown by mistake.
            record.fields.append({label, value, type != u"T" && type != u"E"});
        }
    }
    // Fills the password only when the login fields gave none. It has to come before the sections,
    // whose password field is also tested against an empty slot.
    if (const auto password = details.find("password");
        password != details.end() && password->is_string() && record.password.isEmpty())
        record.password = jsonText(*password);
    // Passkeys, and the attached document below, are only counted; their contents are not carried
    // into the record.
    if (const auto passkey = details.find("passkey"); passkey != details.end() && passkey->is_object())
        ++record.passkeyCount;
    if (const auto document = details.find("documentAttributes"); document != details.end() && document->is_object())
        ++record.attachmentCount;

    for (const Json& section : jsonListAt(details, "sections")) {
        if (!section.is_object())
            continue;
        const QString sectionTitle = str(section, "title").trimmed();
        for (const Json& field : jsonListAt(section, "fields"))
            if (field.is_object())
                _sectionField(record, sectionTitle, field);
    }

    // A password kept as a plain secret field of its own (no section) becomes the record's password.
    if (record.password.isEmpty() && (record.kind == ImportKind::login || record.kind == ImportKind::apiKey)) {
        // The label must match as a whole, so a field "Server · password" from a titled section
        // stays where it is. The loop has to stop right after takeAt, which shifts the later
        // entries and leaves the reference to the removed field invalid.
        for (qsizetype i = 0; i < record.fields.size(); ++i) {
            const ImportField& field = record.fields[i];
            if (field.secret && (field.label == u"credential" || field.label.toLower() == u"password")) {
                record.password = record.fields.takeAt(i).value;
                break;
            }
        }
    }
    // _sectionField already takes a field whose id is "username". This catches one that only
    // carries that word as its label, in upper or lower case, and removes it from the fields so
    // that it does not appear twice.
    if (record.kind == ImportKind::apiKey && record.username.isEmpty()) {
        for (qsizetype i = 0; i < record.fields.size(); ++i) {
            if (record.fields[i].label.toLower() == u"username") {
                record.username = record.fields.takeAt(i).value;
                break;
            }
        }
    }
    return record;
}

// The name shown is the field's title, else its id, else "Field", with the section's title in
// front when there is one: "PIN" in the section "Bank" becomes "Bank · PIN". A field without a
// usable value adds nothing.
void OnePuxImporter::_sectionField(ImportRecord& record, const QString& sectionTitle, const Json& field) {
    const QString id = str(field, "id");
    const QString title = str(field, "title").trimmed();
    QString own = title;
    if (own.isEmpty())
        own = id.trimmed();
    if (own.isEmpty())
        own = QStringLiteral("Field");
    const QString label = sectionTitle.isEmpty() ? own : sectionTitle + QStringLiteral(" \u00B7 ") + own;

    const auto valueIt = field.find("value");
    if (valueIt == field.end() || !valueIt->is_object())
        return;
    // The value is an object whose member name tells the type, as in {"totp": "..."}. Members that
    // are null are passed over and the first other one decides both the type and the content.
    const Json* v = nullptr;
    QString kind;
    for (auto it = valueIt->begin(); it != valueIt->end(); ++it) {
        if (!it->is_null()) {
            kind = QString::fromStdString(it.key());
            v = &*it;
            break;
        }
    }
    if (!v)
        return;
    const QString text = jsonText(*v);
    // Blank values are dropped, but what is kept goes in untrimmed. The date, month and further
    // one-time code branches append directly because they have made their own check.
    auto addField = [&](const QString& value, bool secret) {
        if (!onePuxBlank(value))
            record.fields.append({label, value, secret});
    };

    if (kind == u"totp") {
        const QString code = text.trimmed();
        if (code.isEmpty())
            return;
        // A record has room for one one-time code; the first takes it and further ones are kept as
        // secret fields.
        if (record.totp.isEmpty())
            record.totp = code;
        else
            record.fields.append({label, code, true});
    } else if (kind == u"concealed" || kind == u"creditCardNumber") {
        // A login's password is recognised by id or title, and only while the slot is empty. A
        // second one therefore ends up as a secret field beside the first.
        const bool loginPassword = record.kind == ImportKind::login && record.password.isEmpty() &&
                                   (id == u"password" || title.toLower() == u"password");
        // Does not ask for an empty slot: the credential of an API key takes the password's place
        // even when one was read before.
        const bool apiCredential = record.kind == ImportKind::apiKey && id == u"credential";
        // An empty value fills nothing: it would only replace a password read earlier.
        if ((loginPassword || apiCredential) && !text.isEmpty())
            record.password = text;
        else
            addField(text, true);
    } else if (kind == u"url") {
        addField(text, false);
    } else if (kind == u"email") {
        // The value is either an object with the address inside it or the plain text of the
        // address; both forms are accepted.
        addField(v->is_object() ? str(*v, "email_address") : text, false);
    } else if (kind == u"date") {
        if (onePuxNonZeroNumber(*v))
            record.fields.append({label, onePuxDate(*v), false});
    } else if (kind == u"monthYear") {
        if (onePuxNonZeroNumber(*v))
            record.fields.append({label, onePuxMonthYear(*v), false});
    } else if (kind == u"address") {
        if (v->is_object())
            addField(onePuxAddress(*v), false);
    } else if (kind == u"sshKey") {
        if (!v->is_object())
            return;
        const QString privateKey = str(*v, "privateKey");
        // Only the first key of an SSH key item fills the key members, private and public
        // together. Another key, or one inside an item of a different kind, keeps just its private
        // part, as a secret field.
        if (record.kind == ImportKind::sshKey && record.privateKey.isEmpty()) {
            record.privateKey = privateKey;
            record.publicKey = str(jsonObjectAt(*v, "metadata"), "publicKey");
        } else {
            addField(privateKey, true);
        }
    } else if (kind == u"file") {
        ++record.attachmentCount;
    } else if (kind == u"reference") {
        // A link to another item: nothing of its own to carry over.
    } else if (kind == u"string" || kind == u"phone" || kind == u"menu" || kind == u"gender" ||
               kind == u"creditCardType") {
        // A login takes this only when its login fields gave no username; otherwise the value
        // becomes a field. An API key has no such condition.
        const bool fillsUsername =
            id == u"username" &&
            (record.kind == ImportKind::apiKey || (record.kind == ImportKind::login && record.username.isEmpty()));
        if (fillsUsername)
            record.username = text.trimmed();
        else
            addField(text, false);
    } else if (v->is_string()) {
        // Text of an unknown type is kept but marked secret, since nothing tells whether it may be
        // shown. Unknown values of another shape, such as numbers or objects, add nothing.
        addField(text, true);
    }
}

// CSV

QString OnePasswordCsvImporter::id() const {
    return QStringLiteral("1password_csv");
}

QString OnePasswordCsvImporter::name() const {
    return QStringLiteral("1Password (CSV)");
}

int OnePasswordCsvImporter::canRead(const ImportInput& input) const {
    // The current layout is left to the base class. What follows runs only when that gives no
    // score, and looks for the older layouts.
    if (const int score = CsvImporter::canRead(input); score > 0)
        return score;
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"csv" && extension != u"txt")
        return 0;
    const QStringList header = CsvTable::headerOfFile(input.bytes);
    if (!header.contains(u"title"))
        return 0;
    // All four parts are needed, because a title with a username and password alone is common to
    // many exports.
    const bool olderLogins = header.contains(u"password") && header.contains(u"username") &&
                             (header.contains(u"url") || header.contains(u"website")) &&
                             (header.contains(u"notes") || header.contains(u"notesplain"));
    const qsizetype known = std::count_if(header.cbegin(), header.cend(), [](const QString& name) {
        return onePasswordCardOrIdentityColumn(onePasswordCsvColumn(name));
    });
    // A single known column such as "address" or "company" would also fit an ordinary contact list
    // with a title, so two are asked for.
    return olderLogins || known >= 2 ? kOwnSourceScore : 0;
}

QStringList OnePasswordCsvImporter::required() const {
    // The cards and identities of version 7 come without a password column.
    return {QStringLiteral("Title")};
}

QStringList OnePasswordCsvImporter::signature() const {
    return {QStringLiteral("Title"),    QStringLiteral("Url"),     QStringLiteral("Username"),
            QStringLiteral("Password"), QStringLiteral("OTPAuth"), QStringLiteral("Favorite"),
            QStringLiteral("Archived"), QStringLiteral("Tags"),    QStringLiteral("Notes")};
}

// The record starts as a login and the fixed columns are read into it first. Its kind is settled
// only after the other columns have been seen, because without a category they are the only
// evidence.
std::optional<ImportRecord> OnePasswordCsvImporter::readRow(const CsvTable& table, const CsvRow& row,
                                                            const QString& where,
                                                            QList<ImportWarning>& /*warnings*/) const {
    ImportRecord record(ImportKind::login, where);
    record.urls = splitUrls(cell(row, table.column({u"Url", u"URL", u"Website", u"urls"})));
    record.title = cell(row, table.column({u"Title"}));
    record.username = cell(row, table.column({u"Username"}));
    record.password = cell(row, table.column({u"Password"}), false);
    record.totp = cell(row, table.column({u"OTPAuth", u"One-time password"}));
    record.notes = cell(row, table.column({u"Notes", u"notesPlain"}));
    record.favorite = truthy(cell(row, table.column({u"Favorite"})));
    record.tags = splitFolder(cell(row, table.column({u"Tags"})), QStringLiteral(",;"));
    if (truthy(cell(row, table.column({u"Archived"}))))
        record.tags.append(QStringLiteral("Archived in 1Password"));

    // The Mac names each row's category in its "type" column; a value there that is no category is a field.
    const int typeColumn = table.column({u"type"});
    const QString category = cell(row, typeColumn);
    const std::optional<ImportKind> categoryKind = onePasswordCategoryKind(category);

    // Every other column the row fills becomes a field; without a category, the fields tell a card or an identity.
    bool card = false;
    bool identity = false;
    for (int c = 0; c < static_cast<int>(table.header.size()); ++c) {
        // The type column is passed over only when its value was understood as a category. "Credit
        // Card" is used up that way, while a card's brand in the same column goes on to become a
        // field.
        if ((c == typeColumn && categoryKind) || onePasswordCsvLoginColumn(table.normalizedNames[c]))
            continue;
        // Done before the test for an empty cell, so the column is marked even when this row
        // leaves it blank.
        table.markRead(c);
        const QString value = cell(row, c);
        if (value.isEmpty())
            continue;
        const OnePasswordCsvColumn column = onePasswordCsvColumn(table.header[c]);
        // Only filled cells reach this point, so a table that has card and identity columns side
        // by side can still hold rows of either kind. Once set, a flag stays set for the rest of
        // the row.
        card = card || onePasswordCardColumn(column);
        identity = identity || onePasswordIdentityColumn(column);
        record.fields.append({onePasswordFieldLabel(column), value, onePasswordSecretColumn(column)});
    }
    // The written category outranks what the columns suggest. "Passport" gives an identity;
    // "Server" gives a note whose first field is Category with the value "Server". Without a
    // category, a row that fills columns of both sorts is a card, as that is tested first.
    if (categoryKind) {
        record.kind = *categoryKind;
        // A category that has no kind of its own here is kept by name.
        if (record.kind == ImportKind::note && normalizeHeaderName(category) != u"securenote")
            record.fields.prepend({QStringLiteral("Category"), category, false});
    } else if (card) {
        record.kind = ImportKind::card;
    } else if (identity) {
        record.kind = ImportKind::identity;
    }
    return record;
}

} // namespace zelvon
