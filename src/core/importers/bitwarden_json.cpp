#include "core/importers/bitwarden_json.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <QHash>

#include "base/json_builder.h"
#include "base/json_events.h"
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

// More items than this refuse the file.
constexpr std::size_t kBitwardenMaxItems = 100'000;

// What one element of the items list gives before the folder and collection names are known: its record without
// the folder, or its skip, and the shape errors it meets, kept to be raised in the order the element meets them.
struct BitwardenItem {
    std::exception_ptr typeError;         // "type" is not a number
    std::optional<ImportWarning> skipped; // in the trash, or of no known type
    std::optional<ImportRecord> record;   // none for an element that is not an object, or is skipped
    QString folderId;
    QStringList collectionIds;
    std::exception_ptr collectionIdsError; // "collectionIds" is not a list; raised only when no folder is found
    std::exception_ptr laterError;         // a shape error in the rest of the item
};

BitwardenItem readBitwardenItem(const Json& item, int position) {
    BitwardenItem out;
    const QString where = QStringLiteral("Item ") + QString::number(position);
    if (!item.is_object())
        return out;
    const auto deleted = item.find("deletedDate");
    if (deleted != item.end() && !deleted->is_null()) {
        out.skipped = ImportWarning{ImportWarningKind::skipped, QStringLiteral("In the Bitwarden trash."), where};
        return out;
    }
    int type = 0;
    try {
        type = bitwardenType(item);
    } catch (...) {
        out.typeError = std::current_exception();
        return out;
    }
    ImportKind kind;
    switch (type) {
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
        out.skipped = ImportWarning{ImportWarningKind::skipped, QStringLiteral("Unknown Bitwarden item type."), where};
        return out;
    }

    out.folderId = str(item, "folderId");
    try {
        if (const Json* ids = optionalJsonList(item, "collectionIds"))
            for (const Json& id : *ids)
                out.collectionIds.append(jsonValueText(id));
    } catch (...) {
        out.collectionIdsError = std::current_exception();
    }

    ImportRecord& record = out.record.emplace(kind, where);
    try {
        record.title = str(item, "name").trimmed();
        record.notes = str(item, "notes");
        const auto favorite = item.find("favorite");
        record.favorite = favorite != item.end() && favorite->is_boolean() && favorite->get<bool>();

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
                const int fieldType = bitwardenType(field);
                if (fieldType == 3)
                    continue;
                const QString value = str(field, "value");
                if (value.isEmpty())
                    continue;
                QString label = str(field, "name").trimmed();
                if (label.isEmpty())
                    label = QStringLiteral("Field");
                record.fields.append({label, value, fieldType == 1});
            }
        }
        record.attachmentCount += jsonListLength(item, "attachments");
    } catch (...) {
        out.laterError = std::current_exception();
    }
    return out;
}

// The folder and collection names of an export, once the checks that concern the whole file have passed.
struct BitwardenNames {
    QHash<QString, QString> folders;
    QHash<QString, QString> collections;
};

BitwardenNames bitwardenExportNames(const Json& document, std::size_t itemCount) {
    BitwardenNames names{bitwardenNames(document, "folders"), bitwardenNames(document, "collections")};
    const auto itemsAt = document.find("items");
    if (itemsAt == document.end() || !itemsAt->is_array())
        throw ImportFormatException(QStringLiteral("That Bitwarden export has no items."));
    if (itemCount > kBitwardenMaxItems)
        throw ImportFormatException(QStringLiteral("That file has too many items."));
    return names;
}

// Adds one item to the result with its folder: the folder named by folderId, else the first known collection.
void placeBitwardenItem(ImportParseResult& result, BitwardenItem& item, const BitwardenNames& names) {
    if (item.typeError)
        std::rethrow_exception(item.typeError);
    if (item.skipped) {
        result.warnings.append(std::move(*item.skipped));
        return;
    }
    if (!item.record)
        return;
    QString folder = names.folders.value(item.folderId);
    if (folder.isEmpty()) {
        if (item.collectionIdsError)
            std::rethrow_exception(item.collectionIdsError);
        for (const QString& id : std::as_const(item.collectionIds)) {
            const auto found = names.collections.constFind(id);
            if (found != names.collections.cend()) {
                folder = *found;
                break;
            }
        }
    }
    if (item.laterError)
        std::rethrow_exception(item.laterError);
    ImportRecord& record = *item.record;
    record.folder = splitFolder(folder, QStringLiteral("/"));
    if (record.isEmpty()) {
        result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty item."), record.where});
        return;
    }
    result.records.append(std::move(record));
}

// Reads an export in one pass over its text. The members of the top-level object are built as values, except
// the elements of its items list: each is built alone and read into a BitwardenItem as soon as it closes, so the
// tree of the whole list never exists. A repeated member counts as it does in a value read whole: its last value,
// and so the elements of the last items list only. Nesting is bounded as in parseJson.
class BitwardenExportReader {
public:
    // False when the text is not one JSON value, or nests too deep.
    bool read(std::string_view utf8) { return readJsonEvents(utf8, *this); }

    // The top-level value; its items list, if any, is left empty.
    Json document() { return _top.take(); }
    std::vector<BitwardenItem>& items() { return _items; }
    std::size_t itemCount() const { return _itemCount; }

    bool null() {
        return route([](BoundedJsonBuilder<Json>& to) { return to.null(); });
    }
    bool boolean(bool value) {
        return route([&](BoundedJsonBuilder<Json>& to) { return to.boolean(value); });
    }
    bool number_integer(Json::number_integer_t value) {
        return route([&](BoundedJsonBuilder<Json>& to) { return to.number_integer(value); });
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return route([&](BoundedJsonBuilder<Json>& to) { return to.number_unsigned(value); });
    }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return route([&](BoundedJsonBuilder<Json>& to) { return to.number_float(value, text); });
    }
    bool string(Json::string_t& value) {
        return route([&](BoundedJsonBuilder<Json>& to) { return to.string(value); });
    }
    bool binary(Json::binary_t& value) {
        return route([&](BoundedJsonBuilder<Json>& to) { return to.binary(value); });
    }
    bool key(Json::string_t& name) {
        if (_depth == 1) {
            // A repeated items list replaces the one before it.
            _keyIsItems = name == "items";
            if (_keyIsItems) {
                _items.clear();
                _itemCount = 0;
            }
        }
        return (inElement() ? _item : _top).key(name);
    }
    bool start_object(std::size_t size) { return open(false, size); }
    bool end_object() { return close(false); }
    bool start_array(std::size_t size) { return open(true, size); }
    bool end_array() { return close(true); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Whether the next event belongs to an element of the items list (the list itself is at depth 2).
    bool inElement() const { return _inItems && _depth >= 2; }

    template <typename Event> bool route(const Event& event) {
        if (!inElement())
            return event(_top);
        const bool ok = event(_item);
        if (ok && _depth == 2)
            finishElement();
        return ok;
    }

    bool open(bool array, std::size_t size) {
        if (_depth >= kJsonMaxDepth)
            return false;
        const bool element = inElement();
        BoundedJsonBuilder<Json>& to = element ? _item : _top;
        if (!(array ? to.start_array(size) : to.start_object(size)))
            return false;
        if (!element && array && _depth == 1 && _keyIsItems)
            _inItems = true;
        ++_depth;
        return true;
    }

    bool close(bool array) {
        --_depth;
        if (inElement()) {
            if (!(array ? _item.end_array() : _item.end_object()))
                return false;
            if (_depth == 2)
                finishElement();
            return true;
        }
        if (_inItems && _depth == 1)
            _inItems = false;
        return array ? _top.end_array() : _top.end_object();
    }

    void finishElement() {
        const Json element = _item.take();
        if (++_itemCount <= kBitwardenMaxItems)
            _items.push_back(readBitwardenItem(element, static_cast<int>(_itemCount)));
    }

    BoundedJsonBuilder<Json> _top;  // everything but the elements of the items list
    BoundedJsonBuilder<Json> _item; // the element of the items list being read
    std::size_t _depth = 0;         // arrays and objects open
    bool _keyIsItems = false;       // the last member name of the top-level object is "items"
    bool _inItems = false;          // inside the top-level items list
    std::vector<BitwardenItem> _items;
    std::size_t _itemCount = 0;
};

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
    BitwardenExportReader reader;
    bool read = false;
    if (SafeZip::looksLikeZip(input.bytes)) {
        // The export with attachments: only its data.json is read; the attached files are counted by their items.
        SafeZip zip = SafeZip::open(input.bytes);
        const std::optional<ZipEntry> data = zip.find(QStringLiteral("data.json"));
        if (!data)
            throw ImportFormatException(
                QStringLiteral("That zip file has no data.json: it is not a Bitwarden export."));
        QString text = readZipMemberText(zip, *data);
        const ImportJsonText utf8(text);
        wipeText(text);
        read = reader.read(utf8.utf8());
    } else {
        const ImportJsonText utf8(input.bytes);
        read = reader.read(utf8.utf8());
    }
    const Json document = read ? reader.document() : Json();
    if (!read || !document.is_object())
        bitwardenUnreadable();
    const auto isTrue = [&](const char* key) {
        const auto it = document.find(key);
        return it != document.end() && it->is_boolean() && it->get<bool>();
    };
    if (!isTrue("encrypted")) {
        const BitwardenNames names = bitwardenExportNames(document, reader.itemCount());
        ImportParseResult result;
        result.sourceName = name();
        for (BitwardenItem& item : reader.items())
            placeBitwardenItem(result, item, names);
        return result;
    }
    if (!isTrue("passwordProtected"))
        throw ImportFormatException(QStringLiteral(
            "That Bitwarden export is encrypted with your Bitwarden account key and can only be opened by "
            "Bitwarden. Export again as \".json\" (not encrypted), or as \"encrypted JSON\" with the \"Password "
            "protected\" option."));
    if (!options.password)
        throw ImportPasswordRequired(false);

    QString text = decryptBitwardenExport(document, *options.password);
    std::optional<Json> plain = tryJson(text);
    // The opened export is overwritten in place once read.
    text.fill(QChar(u'\0'));
    if (!plain || !plain->is_object())
        bitwardenUnreadable();
    return parseDocument(*plain);
}

ImportParseResult BitwardenJsonImporter::parseDocument(const Json& document) const {
    const auto itemsAt = document.find("items");
    const bool list = itemsAt != document.end() && itemsAt->is_array();
    const BitwardenNames names = bitwardenExportNames(document, list ? itemsAt->size() : 0);
    ImportParseResult result;
    result.sourceName = name();
    int position = 0;
    for (const Json& item : *itemsAt) {
        BitwardenItem read = readBitwardenItem(item, ++position);
        placeBitwardenItem(result, read, names);
    }
    return result;
}

} // namespace zelvon
