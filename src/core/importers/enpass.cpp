/*
 * Turns the item list of an Enpass export into neutral records, leaving out items that are trashed
 * or empty. Detection judges only the start of the file, while parse reads the whole document,
 * indexes its folders by uuid and then walks the items once. The kind of an item is settled before
 * its fields are read, because it decides where their values go: a login fills its own user name,
 * password and URLs first, and a value without such a place becomes a labelled field. The folder
 * index points into the parsed document, so the document must outlive it.
 */
#include "core/importers/enpass.h"

#include <QHash>
#include <QSet>

#include "core/importers/json_export.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

// A missing key counts as false; a key that is present is judged by truthy.
bool enpassTruthy(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && truthy(*it);
}

// The category decides first. An item of any other category is a login when one of its fields is
// of type password and has a value, and a note otherwise: "finance" with a filled password field
// gives a login, without one a note.
ImportKind enpassKind(const QString& category, const Json& item) {
    if (category == u"login" || category == u"password")
        return ImportKind::login;
    if (category == u"creditcard")
        return ImportKind::card;
    if (category == u"identity")
        return ImportKind::identity;
    if (const Json* fields = optionalJsonList(item, "fields"))
        for (const Json& field : *fields)
            if (field.is_object() && str(field, "type") == u"password" && !str(field, "value").isEmpty())
                return ImportKind::login;
    return ImportKind::note;
}

// The folder path of a folder uuid: its titles from the outermost down, a loop of parents cut at the first
// uuid seen twice, empty titles left out.
QStringList enpassPathOf(const QHash<QString, const Json*>& folders, QString uuid) {
    // Walks from the folder itself up to its parents, prepending each title. For "Servers" inside
    // "Work" the path is first [Servers], then [Work, Servers].
    QStringList path;
    QSet<QString> visited;
    while (true) {
        const auto found = folders.constFind(uuid);
        // A uuid that is not in the index ends the walk, which is how a top-level folder stops it.
        // The visited set is what keeps two folders naming each other as parent from looping
        // forever.
        if (found == folders.cend() || visited.contains(uuid))
            break;
        visited.insert(uuid);
        path.prepend(str(**found, "title").trimmed());
        uuid = str(**found, "parent_uuid");
    }
    path.removeAll(QString());
    return path;
}

} // namespace

QString EnpassJsonImporter::id() const {
    return QStringLiteral("enpass_json");
}

QString EnpassJsonImporter::name() const {
    return QStringLiteral("Enpass (JSON)");
}

QStringList EnpassJsonImporter::extensions() const {
    return {QStringLiteral("json")};
}

int EnpassJsonImporter::canRead(const ImportInput& input) const {
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"json")
        return 0;
    const QString head = sniffText(input.bytes);
    if (!startsWithJsonObject(head))
        return 0;
    // The quotes belong to the searched text, so a longer name such as "subitems" does not count
    // as "items".
    return head.contains(u"\"items\"") && (head.contains(u"\"sensitive\"") || head.contains(u"\"template_type\"")) ? 100
                                                                                                                   : 0;
}

ImportParseResult EnpassJsonImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    const std::optional<Json> document = readJsonExport(input);
    // The iterator is a mere placeholder when there is no object to search. The condition below
    // therefore tests the document and its type before it compares the iterator with end().
    const auto itemsAt = document && document->is_object() ? document->find("items") : Json::const_iterator();
    if (!document || !document->is_object() || itemsAt == document->end() || !itemsAt->is_array())
        throw ImportFormatException(QStringLiteral("That Enpass export could not be read."));

    // The values are pointers to the folder objects inside the document, not copies. When two
    // folders share a uuid, the later one replaces the earlier.
    QHash<QString, const Json*> folders;
    if (const auto list = document->find("folders"); list != document->end() && list->is_array())
        for (const Json& folder : *list)
            if (folder.is_object())
                folders.insert(str(folder, "uuid"), &folder);

    // Checked before the first record is built, so an oversized list is refused as a whole rather
    // than imported in part; exactly 100,000 items still pass.
    if (itemsAt->size() > 100'000)
        throw ImportFormatException(QStringLiteral("That file has too many items."));

    ImportParseResult result;
    result.sourceName = name();
    int position = 0;
    for (const Json& item : *itemsAt) {
        // Counted before any item is skipped, so the number is the item's place in the file. With
        // the second of three items trashed, the records are "Item 1" and "Item 3", and the
        // warning names "Item 2".
        const QString where = QStringLiteral("Item ") + QString::number(++position);
        if (!item.is_object())
            continue;
        if (enpassTruthy(item, "trashed")) {
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("In the Enpass trash."), where});
            continue;
        }
        // Only the part before the first full stop counts: "login.default" gives "login". The
        // plain category is used when there is no template type.
        const QString templateType = str(item, "template_type");
        const QString category =
            templateType.isEmpty() ? str(item, "category").toLower() : templateType.section(u'.', 0, 0).toLower();

        ImportRecord record(enpassKind(category, item), where);
        record.title = str(item, "title").trimmed();
        record.notes = str(item, "note");
        record.favorite = enpassTruthy(item, "favorite");
        // A record has room for one folder path, so the first folder of the item is the one taken.
        if (const Json* itemFolders = optionalJsonList(item, "folders"); itemFolders && !itemFolders->empty())
            record.folder = enpassPathOf(folders, jsonValueText(itemFolders->front()));
        if (enpassTruthy(item, "archived"))
            record.tags.append(QStringLiteral("Archived in Enpass"));

        if (const Json* fields = optionalJsonList(item, "fields")) {
            for (const Json& field : *fields) {
                if (!field.is_object() || enpassTruthy(field, "deleted"))
                    continue;
                const QString type = str(field, "type");
                const QString value = str(field, "value");
                if (type == u"section" || value.isEmpty())
                    continue;
                const QString label = str(field, "label").trimmed();
                if (record.kind == ImportKind::login) {
                    // The first user name or email fills the record. Once it is set, a further one
                    // falls through to the labelled fields at the end of the loop, so it is kept.
                    if ((type == u"username" || type == u"email") && record.username.isEmpty()) {
                        record.username = value.trimmed();
                        continue;
                    }
                    // Stored untrimmed, since spaces can be part of a password. A second password
                    // ends up as a secret field.
                    if (type == u"password" && record.password.isEmpty()) {
                        record.password = value;
                        continue;
                    }
                    if (type == u"url") {
                        record.urls.append(value.trimmed());
                        continue;
                    }
                    if (type == u".Android#")
                        continue;
                }
                // Stands outside the login branch, so an item of any kind can carry a TOTP; a
                // second one becomes a secret field.
                if (type == u"totp" && record.totp.isEmpty()) {
                    record.totp = value.trimmed();
                    continue;
                }
                // Passwords and TOTP values are secret whatever their "sensitive" flag says,
                // because wipeSecrets overwrites only the field values marked secret.
                record.fields.append({label.isEmpty() ? QStringLiteral("Field") : label, value,
                                      enpassTruthy(field, "sensitive") || type == u"password" || type == u"totp"});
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
