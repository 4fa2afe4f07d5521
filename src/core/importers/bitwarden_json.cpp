#include "core/importers/bitwarden_json.h"

#include <algorithm>

#include <QHash>

#include "base/secret_text.h"
#include "core/importers/bitwarden_crypto.h"
#include "core/importers/import_json.h"
#include "core/importers/json_export.h"
#include "core/importers/safe_zip.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

struct BitwardenLabel {
    const char* key;
    const char16_t* label;
    bool secret;
};

const BitwardenLabel kBitwardenCard[] = {
    {"cardholderName", u"Cardholder name", false}, {"brand", u"Brand", false},         {"number", u"Number", true},
    {"expMonth", u"Expiry month", false},          {"expYear", u"Expiry year", false}, {"code", u"Security code", true},
};

const BitwardenLabel kBitwardenIdentity[] = {
    {"title", u"Title", false},
    {"firstName", u"First name", false},
    {"middleName", u"Middle name", false},
    {"lastName", u"Last name", false},
    {"username", u"Username", false},
    {"company", u"Company", false},
    {"email", u"Email", false},
    {"phone", u"Phone", false},
    {"address1", u"Address 1", false},
    {"address2", u"Address 2", false},
    {"address3", u"Address 3", false},
    {"city", u"City", false},
    {"state", u"State", false},
    {"postalCode", u"Postal code", false},
    {"country", u"Country", false},
    {"ssn", u"Social security number", true},
    {"passportNumber", u"Passport number", true},
    {"licenseNumber", u"Licence number", true},
};

template <std::size_t N>
void bitwardenLabelled(ImportRecord& record, const Json& section, const BitwardenLabel (&table)[N]) {
    for (const BitwardenLabel& entry : table) {
        const QString value = str(section, entry.key).trimmed();
        if (!value.isEmpty())
            record.fields.append({QString::fromUtf16(entry.label), value, entry.secret});
    }
}

[[noreturn]] void bitwardenUnreadable() {
    throw ImportFormatException(QStringLiteral("That Bitwarden export could not be read."));
}

// A "type" number; absent or null counts as 0, a fraction as no known type, any other value is a shape error.
int bitwardenType(const Json& object) {
    const auto it = object.find("type");
    if (it == object.end() || it->is_null())
        return 0;
    if (it->is_number_integer())
        return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -1, 1'000));
    if (it->is_number_unsigned())
        return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1'000));
    if (it->is_number_float()) {
        const double value = it->get<double>();
        return value >= 0 && value <= 1'000 && value == static_cast<int>(value) ? static_cast<int>(value) : -1;
    }
    throw ImportShapeError("\"type\" is not a number");
}

QHash<QString, QString> bitwardenNames(const Json& document, const char* key) {
    QHash<QString, QString> names;
    if (const Json* list = optionalJsonList(document, key))
        for (const Json& entry : *list)
            if (entry.is_object())
                names.insert(str(entry, "id"), str(entry, "name"));
    return names;
}

bool isBitwardenObject(const Json& item, const char* key) {
    const auto it = item.find(key);
    return it != item.end() && it->is_object();
}

// One member of the top-level object as far as the head of a file shows it.
struct BitwardenHeadMember {
    QString name;
    bool boolean = false;        // the value is true or false
    bool list = false;           // the value is a list
    bool emptyList = false;      // ... that closes before its first element
    QStringList firstObjectKeys; // the member names of the list's first element, when that is an object
};

// Walks the start of a JSON text that may be cut off anywhere, collecting the top-level members it shows. It stops
// quietly where the text ends or stops being JSON.
class BitwardenHeadScanner {
public:
    explicit BitwardenHeadScanner(QStringView text)
        : _text(text) {}

    QList<BitwardenHeadMember> members() {
        QList<BitwardenHeadMember> out;
        skipSpace();
        if (!take(u'{'))
            return out;
        for (;;) {
            skipSpace();
            std::optional<QString> name = string();
            if (!name)
                return out;
            skipSpace();
            if (!take(u':'))
                return out;
            skipSpace();
            BitwardenHeadMember member;
            member.name = std::move(*name);
            const bool complete = value(member);
            out.append(std::move(member));
            if (!complete)
                return out;
            skipSpace();
            if (!take(u','))
                return out;
        }
    }

private:
    bool atEnd() const { return _at >= _text.size(); }

    void skipSpace() {
        while (!atEnd() && (_text[_at] == u' ' || _text[_at] == u'\t' || _text[_at] == u'\r' || _text[_at] == u'\n'))
            ++_at;
    }

    bool take(char16_t c) {
        if (atEnd() || _text[_at] != c)
            return false;
        ++_at;
        return true;
    }

    // A string at the current position, without its escapes resolved (names of interest have none).
    std::optional<QString> string() {
        if (!take(u'"'))
            return std::nullopt;
        const qsizetype start = _at;
        while (!atEnd()) {
            const QChar c = _text[_at];
            if (c == u'\\') {
                _at += 2;
                continue;
            }
            if (c == u'"') {
                const QString out = _text.sliced(start, _at - start).toString();
                ++_at;
                return out;
            }
            ++_at;
        }
        return std::nullopt;
    }

    // Skips one value; false when the text ends inside it or it is not JSON.
    bool skipValue() {
        skipSpace();
        if (atEnd())
            return false;
        const QChar first = _text[_at];
        if (first == u'"')
            return string().has_value();
        if (first == u'{' || first == u'[') {
            int depth = 0;
            while (!atEnd()) {
                const QChar c = _text[_at];
                if (c == u'"') {
                    if (!string())
                        return false;
                    continue;
                }
                ++_at;
                if (c == u'{' || c == u'[') {
                    ++depth;
                } else if (c == u'}' || c == u']') {
                    if (--depth == 0)
                        return true;
                }
            }
            return false;
        }
        while (!atEnd() && _text[_at] != u',' && _text[_at] != u'}' && _text[_at] != u']' && !_text[_at].isSpace())
            ++_at;
        return !atEnd();
    }

    // The member names of an object, as far as the text holds them.
    bool objectKeys(QStringList& keys) {
        if (!take(u'{'))
            return false;
        skipSpace();
        if (take(u'}'))
            return true;
        for (;;) {
            skipSpace();
            std::optional<QString> name = string();
            if (!name)
                return false;
            keys.append(std::move(*name));
            skipSpace();
            if (!take(u':') || !skipValue())
                return false;
            skipSpace();
            if (take(u'}'))
                return true;
            if (!take(u','))
                return false;
        }
    }

    // One member's value, noting what detection needs of it; false when the text ends inside it.
    bool value(BitwardenHeadMember& member) {
        if (atEnd())
            return false;
        const QStringView rest = _text.sliced(_at);
        if (rest.startsWith(u"true") || rest.startsWith(u"false"))
            member.boolean = true;
        if (_text[_at] != u'[')
            return skipValue();
        member.list = true;
        ++_at;
        skipSpace();
        if (take(u']')) {
            member.emptyList = true;
            return true;
        }
        if (atEnd())
            return false;
        if (_text[_at] == u'{') {
            if (!objectKeys(member.firstObjectKeys))
                return false;
        } else if (!skipValue()) {
            return false;
        }
        for (;;) {
            skipSpace();
            if (take(u']'))
                return true;
            if (!take(u',') || !skipValue())
                return false;
        }
    }

    QStringView _text;
    qsizetype _at = 0;
};

// Every top-level member of an export, plain or encrypted.
const char16_t* const kBitwardenTopLevel[] = {
    u"encrypted",     u"passwordProtected", u"salt",           u"kdfType",
    u"kdfIterations", u"kdfMemory",         u"kdfParallelism", u"encKeyValidation_DO_NOT_EDIT",
    u"data",          u"folders",           u"collections",    u"items",
};

// Whether the first element of a folders, collections or items list has the members Bitwarden writes.
bool bitwardenElementLooksRight(const QString& list, const QStringList& keys) {
    const auto has = [&](const char16_t* key) { return keys.contains(QStringView(key)); };
    if (list == u"folders")
        return has(u"id") && has(u"name");
    if (list == u"collections")
        return has(u"id") && has(u"organizationId") && has(u"name");
    return has(u"id") && has(u"type") && (has(u"folderId") || has(u"organizationId"));
}

// Whether the head of a file is the start of a plain export, however little of it the head holds: a top-level
// object whose members, as far as they go, are all Bitwarden's, beginning either with "encrypted" (true or false)
// followed by its folders or collections, or, in older exports, with the folders or collections themselves, whose
// first entry has the members Bitwarden gives it.
bool bitwardenHeadLooksRight(QStringView head) {
    const QList<BitwardenHeadMember> members = BitwardenHeadScanner(head).members();
    if (members.isEmpty())
        return false;
    for (const BitwardenHeadMember& member : members)
        if (std::none_of(std::begin(kBitwardenTopLevel), std::end(kBitwardenTopLevel),
                         [&](const char16_t* known) { return member.name == QStringView(known); }))
            return false;
    const BitwardenHeadMember& first = members.front();
    if (first.name == u"encrypted")
        return first.boolean && members.size() >= 2 &&
               (members[1].name == u"folders" || members[1].name == u"collections");
    if (first.name != u"folders" && first.name != u"collections")
        return false;
    for (const BitwardenHeadMember& member : members) {
        if (member.name != u"folders" && member.name != u"collections" && member.name != u"items")
            continue;
        if (!member.list)
            return false;
        if (member.emptyList)
            continue;
        return bitwardenElementLooksRight(member.name, member.firstObjectKeys);
    }
    return false;
}

} // namespace

QString BitwardenJsonImporter::id() const {
    return QStringLiteral("bitwarden_json");
}

QString BitwardenJsonImporter::name() const {
    return QStringLiteral("Bitwarden (JSON)");
}

QStringList BitwardenJsonImporter::extensions() const {
    return {QStringLiteral("json"), QStringLiteral("zip")};
}

int BitwardenJsonImporter::canRead(const ImportInput& input) const {
    if (SafeZip::looksLikeZip(input.bytes)) {
        // The export with attachments: data.json at the top, the files under attachments/.
        try {
            const SafeZip zip = SafeZip::open(input.bytes);
            if (!zip.find(QStringLiteral("data.json")))
                return 0;
            const QList<ZipEntry>& entries = zip.entries();
            const bool attachments = std::any_of(entries.cbegin(), entries.cend(), [](const ZipEntry& entry) {
                return entry.name.startsWith(u"attachments/");
            });
            return attachments ? 100 : 50;
        } catch (const ImportFormatException&) {
            return 0;
        }
    }
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"json")
        return 0;
    const QString head = sniffText(input.bytes, 2048);
    if (!startsWithJsonObject(head))
        return 0;
    auto has = [&](const char16_t* key) { return head.contains(QStringView(key)); };
    if (has(u"\"encKeyValidation_DO_NOT_EDIT\""))
        return 100;
    if (has(u"\"encrypted\"") && has(u"\"items\"") && (has(u"\"folders\"") || has(u"\"collections\"")))
        return 100;
    if (has(u"\"encrypted\"") && has(u"\"passwordProtected\""))
        return 100;
    // An export with many folders lists them all before its items, past the end of the head.
    return bitwardenHeadLooksRight(head) ? 100 : 0;
}

ImportParseResult BitwardenJsonImporter::parse(const ImportInput& input, const ImportOptions& options) const {
    std::optional<Json> document;
    if (SafeZip::looksLikeZip(input.bytes)) {
        // The export with attachments: only its data.json is read; the attached files are counted by their items.
        SafeZip zip = SafeZip::open(input.bytes);
        const std::optional<ZipEntry> data = zip.find(QStringLiteral("data.json"));
        if (!data)
            throw ImportFormatException(
                QStringLiteral("That zip file has no data.json: it is not a Bitwarden export."));
        QString text = readZipMemberText(zip, *data);
        document = tryJson(text);
        wipeText(text);
    } else {
        document = readJsonExport(input);
    }
    if (!document || !document->is_object())
        bitwardenUnreadable();
    const auto isTrue = [&](const char* key) {
        const auto it = document->find(key);
        return it != document->end() && it->is_boolean() && it->get<bool>();
    };
    if (!isTrue("encrypted"))
        return parseDocument(*document);
    if (!isTrue("passwordProtected"))
        throw ImportFormatException(QStringLiteral(
            "That Bitwarden export is encrypted with your Bitwarden account key and can only be opened by "
            "Bitwarden. Export again as \".json\" (not encrypted), or as \"encrypted JSON\" with the \"Password "
            "protected\" option."));
    if (!options.password)
        throw ImportPasswordRequired(false);

    QString text = decryptBitwardenExport(*document, *options.password);
    std::optional<Json> plain = tryJson(text);
    // The opened export is overwritten in place once read.
    text.fill(QChar(u'\0'));
    if (!plain || !plain->is_object())
        bitwardenUnreadable();
    return parseDocument(*plain);
}

ImportParseResult BitwardenJsonImporter::parseDocument(const Json& document) const {
    const QHash<QString, QString> folders = bitwardenNames(document, "folders");
    const QHash<QString, QString> collections = bitwardenNames(document, "collections");

    const auto itemsAt = document.find("items");
    if (itemsAt == document.end() || !itemsAt->is_array())
        throw ImportFormatException(QStringLiteral("That Bitwarden export has no items."));
    if (itemsAt->size() > 100'000)
        throw ImportFormatException(QStringLiteral("That file has too many items."));

    ImportParseResult result;
    result.sourceName = name();
    int position = 0;
    for (const Json& item : *itemsAt) {
        const QString where = QStringLiteral("Item ") + QString::number(++position);
        if (!item.is_object())
            continue;
        const auto deleted = item.find("deletedDate");
        if (deleted != item.end() && !deleted->is_null()) {
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("In the Bitwarden trash."), where});
            continue;
        }
        ImportKind kind;
        switch (bitwardenType(item)) {
        case 1:
            kind = ImportKind::login;
            break;
        case 2:
            kind = ImportKind::note;
            break;
        case 3:
            kind = ImportKind::card;
            break;
        case 4:
            kind = ImportKind::identity;
            break;
        case 5:
            kind = ImportKind::sshKey;
            break;
        default:
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Unknown Bitwarden item type."), where});
            continue;
        }

        QString folder = folders.value(str(item, "folderId"));
        if (folder.isEmpty()) {
            if (const Json* ids = optionalJsonList(item, "collectionIds")) {
                for (const Json& id : *ids) {
                    const auto found = collections.constFind(jsonValueText(id));
                    if (found != collections.cend()) {
                        folder = *found;
                        break;
                    }
                }
            }
        }

        ImportRecord record(kind, where);
        record.title = str(item, "name").trimmed();
        record.notes = str(item, "notes");
        const auto favorite = item.find("favorite");
        record.favorite = favorite != item.end() && favorite->is_boolean() && favorite->get<bool>();
        record.folder = splitFolder(folder, QStringLiteral("/"));

        if (isBitwardenObject(item, "login")) {
            const Json& login = item.at("login");
            record.username = str(login, "username").trimmed();
            record.password = str(login, "password");
            record.totp = str(login, "totp").trimmed();
            if (const Json* uris = optionalJsonList(login, "uris")) {
                for (const Json& uri : *uris) {
                    if (!uri.is_object())
                        continue;
                    const QString address = str(uri, "uri").trimmed();
                    if (!address.isEmpty() && !record.urls.contains(address))
                        record.urls.append(address);
                }
            }
            record.passkeyCount += jsonListLength(login, "fido2Credentials");
        }
        if (kind == ImportKind::card && isBitwardenObject(item, "card"))
            bitwardenLabelled(record, item.at("card"), kBitwardenCard);
        if (kind == ImportKind::identity && isBitwardenObject(item, "identity"))
            bitwardenLabelled(record, item.at("identity"), kBitwardenIdentity);
        if (kind == ImportKind::sshKey && isBitwardenObject(item, "sshKey")) {
            record.privateKey = str(item.at("sshKey"), "privateKey");
            record.publicKey = str(item.at("sshKey"), "publicKey");
        }
        if (const Json* fields = optionalJsonList(item, "fields")) {
            for (const Json& field : *fields) {
                if (!field.is_object())
                    continue;
                const int type = bitwardenType(field);
                if (type == 3)
                    continue;
                const QString value = str(field, "value");
                if (value.isEmpty())
                    continue;
                QString label = str(field, "name").trimmed();
                if (label.isEmpty())
                    label = QStringLiteral("Field");
                record.fields.append({label, value, type == 1});
            }
        }
        record.attachmentCount += jsonListLength(item, "attachments");

        if (record.isEmpty()) {
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty item."), where});
            continue;
        }
        result.records.append(std::move(record));
    }
    return result;
}

} // namespace zelvon
