/*
 * Decides which vault items go into an export, turns them into JSON or CSV text, and reads the
 * JSON form back into items. planExport sorts the items of the chosen vaults into those to write
 * and counts of those left out, by reason. A JSON document is jsonHead, then jsonEntry of each
 * jsonItem, then jsonClosing, so it can be written piece by piece; a CSV file is csvHeaderLine
 * followed by csvLogin records. itemsFromExport must accept what the JSON functions write, so
 * member names and type words have to change on both sides together.
 */
#include "core/export/export_plan.h"

#include <algorithm>
#include <numeric>

#include "base/secret_json.h"
#include "core/importers/import_record.h"
#include "core/importers/json_export.h"
#include "core/records/time_format.h"

namespace zelvon {

namespace {

// These words are part of the file format. exportTypeFromWord reads back the ones for logins, SSH
// keys, API keys and notes, so a changed word makes older exports lose those items on import.
const char* exportTypeWord(VaultItemType type) {
    switch (type) {
    case VaultItemType::login:
        return "login";
    case VaultItemType::sshKey:
        return "ssh_key";
    case VaultItemType::apiKey:
        return "api_key";
    case VaultItemType::note:
        return "note";
    case VaultItemType::totp:
        return "totp";
    case VaultItemType::passkey:
        return "passkey";
    }
    return "login";
}

// Anything but the four known words, a value that is not text included, gives nothing, and
// itemsFromExport then passes over the element.
std::optional<VaultItemType> exportTypeFromWord(const Json& word) {
    if (!word.is_string())
        return std::nullopt;
    const std::string& text = word.get_ref<const std::string&>();
    if (text == "login")
        return VaultItemType::login;
    if (text == "ssh_key")
        return VaultItemType::sshKey;
    if (text == "api_key")
        return VaultItemType::apiKey;
    if (text == "note")
        return VaultItemType::note;
    return std::nullopt;
}

// The tests run in order and the first that applies is the reason counted. A passkey in a CSV
// export counts as passkey, not as notInCsv, and an SSH key in a CSV export counts as notInCsv
// whatever includeKeys says.
std::optional<ExportSkip> exportSkipOf(const VaultItem& item, const ExportOptions& options,
                                       const std::function<bool(const QString&)>& mayTakeKeyOut) {
    if (item.type == VaultItemType::passkey)
        return ExportSkip::passkey;
    if (item.type == VaultItemType::totp)
        return ExportSkip::authenticator;
    if (item.onRequest || item.approvalByRule)
        return ExportSkip::approvalGated;
    if (!item.canView)
        return ExportSkip::cannotView;
    if (options.format == ExportFormat::csv && item.type != VaultItemType::login)
        return ExportSkip::notInCsv;
    const bool isKey = item.type == VaultItemType::sshKey || item.type == VaultItemType::apiKey;
    if (isKey && !options.includeKeys)
        return ExportSkip::keysNotSelected;
    // Asked last, so the callback runs only for SSH keys that passed every other test. An empty
    // callback counts as a refusal. API keys need includeKeys alone.
    if (item.type == VaultItemType::sshKey && !(mayTakeKeyOut && mayTakeKeyOut(item.vaultId)))
        return ExportSkip::keyNotAllowed;
    return std::nullopt;
}

// type, name, vault, username, url, password or secret, public_key, private_key, passphrase, servers, notes,
// fields, updated_at.
constexpr std::size_t kExportItemMembers = 13;

std::string exportText(const QString& text) {
    return text.toStdString();
}

// A secret's text for the document, with no copy but the one the document keeps (its holder wipes it).
std::string exportText(const SecretText& text) {
    return std::string(text.view());
}

// The text of a member when it is text; empty otherwise.
QString exportReadText(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return QString();
    return QString::fromStdString(found->get_ref<const std::string&>());
}

// The same for a secret, read straight from the document's bytes.
SecretText exportReadSecret(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return SecretText();
    return SecretText(std::string_view(found->get_ref<const std::string&>()));
}

// Reads one server, with 22 standing in for a port that is missing, not a whole number or out of
// range. The host may come out empty; itemsFromExport drops such a server.
Server exportReadServer(const Json& element) {
    Server server;
    server.host = exportReadText(element, "host").trimmed();
    server.name = exportReadText(element, "name").trimmed();
    if (server.name.isEmpty())
        server.name = server.host;
    server.port = 22;
    const auto port = element.find("port");
    if (port != element.end() && port->is_number_integer()) {
        // The range is tested in the type the number was parsed as, so neither a negative nor a
        // very large value can wrap round into the range. 2222 is kept, while 0, -1 and 70000
        // leave the port at 22.
        const bool inRange = port->is_number_unsigned()
                                 ? port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535
                                 : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
        if (inRange)
            server.port = port->get<std::int64_t>();
    }
    server.username = exportReadText(element, "username").trimmed();
    server.notes = exportReadText(element, "notes");
    return server;
}

} // namespace

// planExport does not produce couldNotOpen; a caller can count it through ExportSkipCounts::add
// when an item fails later.
const char* enumName(ExportSkip skip) {
    switch (skip) {
    case ExportSkip::passkey:
        return "passkey";
    case ExportSkip::authenticator:
        return "authenticator";
    case ExportSkip::approvalGated:
        return "approvalGated";
    case ExportSkip::cannotView:
        return "cannotView";
    case ExportSkip::notInCsv:
        return "notInCsv";
    case ExportSkip::keysNotSelected:
        return "keysNotSelected";
    case ExportSkip::keyNotAllowed:
        return "keyNotAllowed";
    case ExportSkip::couldNotOpen:
        return "couldNotOpen";
    }
    return "couldNotOpen";
}

// Each reason has at most one pair in the list, kept in the order the reasons were first met;
// count relies on this, as it looks at the first match only.
void ExportSkipCounts::add(ExportSkip reason, int count) {
    const auto found = std::find_if(_counts.begin(), _counts.end(), [&](const auto& e) { return e.first == reason; });
    if (found == _counts.end())
        _counts.emplace_back(reason, count);
    else
        found->second += count;
}

int ExportSkipCounts::count(ExportSkip reason) const {
    const auto found = std::find_if(_counts.begin(), _counts.end(), [&](const auto& e) { return e.first == reason; });
    return found == _counts.end() ? 0 : found->second;
}

int ExportSkipCounts::total() const {
    return std::accumulate(_counts.begin(), _counts.end(), 0, [](int sum, const auto& e) { return sum + e.second; });
}

ExportPlan planExport(std::span<const VaultItem> items, const ExportOptions& options,
                      const std::function<bool(const QString& vaultId)>& mayTakeKeyOut) {
    ExportPlan plan;
    for (const VaultItem& item : items) {
        // Items of other vaults are passed over without being counted, so the planned items and
        // skipped.total() together make up the items of the chosen vaults.
        if (!options.vaultIds.contains(item.vaultId))
            continue;
        if (const std::optional<ExportSkip> skip = exportSkipOf(item, options, mayTakeKeyOut))
            plan.skipped.add(*skip);
        else
            plan.items.push_back(item);
    }
    return plan;
}

// Leaves the object and its items list open for the entries; jsonClosing ends both. The time goes
// through Json so that it comes out quoted.
std::string jsonHead(TimePoint now) {
    return R"({"format":"zelvon-export","version":1,"exported_at":)" + Json(formatIsoUtc(now)).dump() +
           ",\"items\":[\n";
}

Json jsonItem(const VaultItem& item, const QString& vaultLabel) {
    // Made at the size of the most members an item has: a growing object copies its members, secrets and all.
    Json map = reservedObject(kExportItemMembers);
    map["type"] = exportTypeWord(item.type);
    map["name"] = exportText(item.name);
    map["vault"] = exportText(vaultLabel);
    if (!item.username.isEmpty())
        map["username"] = exportText(item.username);
    if (!item.url.isEmpty())
        map["url"] = exportText(item.url);
    // The main secret is written even when empty, unlike the optional members around it. A login
    // has it under "password" and an API key under "secret"; itemsFromExport picks the name by the
    // same rule.
    if (item.type == VaultItemType::login)
        map["password"] = exportText(item.password);
    if (item.type == VaultItemType::apiKey)
        map["secret"] = exportText(item.password);
    if (item.type == VaultItemType::sshKey) {
        if (!item.publicKey.isEmpty())
            map["public_key"] = exportText(item.publicKey);
        map["private_key"] = exportText(item.privateKey);
        if (!item.passphrase.empty())
            map["passphrase"] = exportText(item.passphrase);
    }
    // Every kind that keeps connections has them written, so a backup keeps a login's servers too.
    if (!item.connections.empty()) {
        Json servers = Json::array();
        for (const Server& server : item.connections) {
            Json entry = Json::object();
            entry["name"] = exportText(server.name);
            entry["host"] = exportText(server.host);
            entry["port"] = server.port;
            entry["username"] = exportText(server.username);
            if (!server.notes.isEmpty())
                entry["notes"] = exportText(server.notes);
            servers.push_back(std::move(entry));
        }
        map["servers"] = std::move(servers);
    }
    if (!item.notes.empty())
        map["notes"] = exportText(item.notes);
    if (!item.fields.empty()) {
        Json fields = Json::array();
        for (const CustomField& field : item.fields) {
            // Sized for its three members, for the same reason as the item itself: the value may
            // be a secret.
            Json entry = reservedObject(3);
            entry["label"] = exportText(field.label);
            entry["value"] = exportText(field.value);
            entry["secret"] = field.secret;
            fields.push_back(std::move(entry));
        }
        map["fields"] = std::move(fields);
    }
    if (item.updatedAt)
        map["updated_at"] = formatIsoUtc(*item.updatedAt);
    return map;
}

// The separator stands before each entry but the first, so the caller need not know which entry is
// the last and no comma is left hanging before the closing bracket. Text that is not valid UTF-8
// gets replacement characters instead of making the dump throw.
std::string jsonEntry(const Json& map, bool first) {
    // The entry carries secrets: written once into a wiped buffer and copied into a text made at its size.
    const SecretText entry = dumpSecretJson(map, Json::error_handler_t::replace);
    const std::string_view separator = first ? std::string_view() : std::string_view(",\n");
    std::string text;
    text.reserve(separator.size() + entry.size());
    text.append(separator);
    text.append(entry.view());
    return text;
}

// Directly after jsonHead this still gives a valid document, with an empty items list.
std::string jsonClosing() {
    return "\n]}\n";
}

// Spreadsheets take a cell beginning with one of these characters as a formula; the apostrophe
// makes it plain text, so "=1+1" becomes "'=1+1". The mark stays in the file, and a reader that is
// not a spreadsheet sees it as part of the text.
QString neutraliseFormula(const QString& text) {
    if (text.isEmpty())
        return text;
    const QChar first = text.front();
    if (first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t' || first == u'\r')
        return QLatin1Char('\'') + text;
    return text;
}

// Quotes a field that holds a comma, a quote or a line break, or that has a space at either end,
// which some readers would trim. Quotes inside are doubled: say "hi" becomes "say ""hi""". An
// empty field stays empty, without quotes.
QString csvField(const QString& text) {
    const bool quote = text.contains(u',') || text.contains(u'"') || text.contains(u'\n') || text.contains(u'\r') ||
                       text.startsWith(u' ') || text.endsWith(u' ');
    if (!quote)
        return text;
    QString doubled = text;
    doubled.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

std::string csvRecord(const std::vector<QString>& fields) {
    std::string record;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            record += ',';
        record += csvField(fields[i]).toStdString();
    }
    record += "\r\n";
    return record;
}

// The column order is the contract with csvLogin, which fills the same six places by position.
std::string csvHeaderLine() {
    return csvRecord({QStringLiteral("name"), QStringLiteral("url"), QStringLiteral("username"),
                      QStringLiteral("password"), QStringLiteral("note"), QStringLiteral("totp")});
}

std::string csvLogin(const VaultItem& item) {
    // The secrets' texts are made for the record only, and wiped once it is written.
    QString password = item.password.toQString();
    QString notes = neutraliseFormula(item.notes.toQString());
    // Formulas are neutralised before csvRecord adds quotes: "=A,B" becomes "'=A,B" and is then
    // quoted for its comma. The other way round, the first character would be a quote and the test
    // would miss the equals sign. The totp column is left empty.
    std::string record = csvRecord({neutraliseFormula(item.name), neutraliseFormula(item.url),
                                    neutraliseFormula(item.username), password, notes, QString()});
    wipeText(password);
    wipeText(notes);
    return record;
}

// Rejects a document that is not an export as a whole, but passes over single elements it cannot
// use. The vault label and the update time are not read back.
std::vector<VaultItem> itemsFromExport(std::string_view text) {
    // The whole vault in plain text: read with the reader that leaves no copies behind, and the tree's strings
    // overwritten once the items hold their own.
    const SecretJson held(parseSecretJson(text));
    const Json& document = held.value();
    const auto notAnExport = [] { return ImportFormatException(QString::fromLatin1(kNotAnExportSentence)); };
    if (document.is_discarded() || !document.is_object())
        throw notAnExport();
    const auto format = document.find("format");
    const auto version = document.find("version");
    const auto list = document.find("items");
    // The order matters: each member is known to exist before it is looked at. A version other
    // than 1 is refused, not read as far as it goes.
    if (format == document.end() || *format != "zelvon-export" || version == document.end() || !version->is_number() ||
        *version != 1 || list == document.end() || !list->is_array())
        throw notAnExport();

    std::vector<VaultItem> items;
    for (const Json& element : *list) {
        if (!element.is_object())
            continue;
        const auto typeWord = element.find("type");
        const std::optional<VaultItemType> type =
            typeWord == element.end() ? std::nullopt : exportTypeFromWord(*typeWord);
        if (!type)
            continue;
        VaultItem item;
        item.type = *type;
        item.name = exportReadText(element, "name").trimmed();
        // A name that is missing or only spaces gets the stock name, so no imported item is
        // without one.
        if (item.name.isEmpty())
            item.name = QString::fromLatin1(kImportedItemName);
        item.username = exportReadText(element, "username");
        item.url = exportReadText(element, "url");
        item.publicKey = exportReadText(element, "public_key");
        item.privateKey = exportReadSecret(element, "private_key");
        item.passphrase = exportReadSecret(element, "passphrase");
        item.notes = exportReadSecret(element, "notes");
        // For SSH keys and notes jsonItem writes no "password", so the lookup finds nothing there
        // and the password stays empty.
        item.password = exportReadSecret(element, *type == VaultItemType::apiKey ? "secret" : "password");
        // Connections come back for every kind that has them: the export writes them for every kind.
        if (const Json* servers = optionalJsonList(element, "servers")) {
            for (const Json& entry : *servers) {
                if (!entry.is_object())
                    continue;
                Server server = exportReadServer(entry);
                if (!server.host.isEmpty())
                    item.connections.push_back(std::move(server));
            }
        }
        if (const Json* fields = optionalJsonList(element, "fields")) {
            for (const Json& entry : *fields) {
                if (!entry.is_object())
                    continue;
                const auto secret = entry.find("secret");
                // A field is kept even when its label or value is missing, with empty text in that
                // place. Only a boolean true marks it as secret.
                item.fields.push_back(
                    CustomField{.label = exportReadText(entry, "label"),
                                .value = exportReadSecret(entry, "value"),
                                .secret = secret != entry.end() && secret->is_boolean() && secret->get<bool>()});
            }
        }
        // The secrets are in the item already, so it is marked as having them loaded.
        item.secretsLoaded = true;
        item.itemKeyVersion = 1;
        items.push_back(std::move(item));
    }
    // A valid export whose elements were all passed over fails with a sentence of its own, so a
    // caller that gets a list back has at least one item.
    if (items.empty())
        throw ImportFormatException(QString::fromLatin1(kNothingToImportSentence));
    return items;
}

} // namespace zelvon
