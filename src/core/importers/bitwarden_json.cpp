#include "core/importers/bitwarden_json.h"

#include <algorithm>

#include <QHash>

#include "core/importers/bitwarden_crypto.h"
#include "core/importers/json_export.h"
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

} // namespace

QString BitwardenJsonImporter::id() const {
    return QStringLiteral("bitwarden_json");
}

QString BitwardenJsonImporter::name() const {
    return QStringLiteral("Bitwarden (JSON)");
}

QStringList BitwardenJsonImporter::extensions() const {
    return {QStringLiteral("json")};
}

int BitwardenJsonImporter::canRead(const ImportInput& input) const {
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
    return 0;
}

ImportParseResult BitwardenJsonImporter::parse(const ImportInput& input, const ImportOptions& options) const {
    std::optional<Json> document = readJsonExport(input);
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
