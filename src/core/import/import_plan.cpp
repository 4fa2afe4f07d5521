/*
 * Turns the records an import reader produced into a plan of vault items that can be counted and
 * checked before anything is saved. buildImportPlan settles the kind of each record, moves data
 * without a place of its own into custom fields, and collects warnings and totals. findDuplicates
 * then compares the planned logins with existing items and with each other, using a key made of
 * site host and username. select picks the entries to save from those marks, so findDuplicates has
 * to run first for its skip mode to find matches. The counting methods read the planned items
 * afresh on each call.
 */
#include "core/import/import_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include <QStringList>
#include <QUrl>

#include "base/secret_text.h"
#include "core/items/password_tools.h"
#include "crypto/totp.h"

namespace zelvon {

namespace {

const QString kPlanAuthenticatorKeyLabel = QStringLiteral("Authenticator key");

QString planAttachmentsText(int count) {
    return QString::number(count) +
           QStringLiteral(" attachment(s) not imported: Zelvon does not import files. Save them separately if you "
                          "need them.");
}

QString planPasskeysText(int count) {
    return QString::number(count) +
           QStringLiteral(" passkey(s) not imported: a passkey cannot be carried between password managers in an "
                          "export file. Sign in with the password and create a new passkey in Zelvon.");
}

// Parsing serves purely as a test here: a key is accepted when parseAuthenticatorKey does not
// throw. The parsed link holds a second copy of the secret, so it is wiped before returning.
bool planAcceptsAuthenticatorKey(const QString& key) {
    try {
        OtpauthLink link = parseAuthenticatorKey(key);
        link.wipeSecret();
        return true;
    } catch (...) {
        return false;
    }
}

// Falls back to a note when a record lacks what its kind needs. A login needs one of username,
// password, authenticator key or address, so a record with nothing but an authenticator key stays
// a login. An SSH key needs a private key that is not blank, and an API key needs a password, the
// field that carries the key text.
ImportKind planSettledKind(const ImportRecord& record) {
    switch (record.kind) {
    case ImportKind::login:
        if (record.username.isEmpty() && record.password.isEmpty() && record.totp.isEmpty() && record.urls.isEmpty())
            return ImportKind::note;
        return ImportKind::login;
    case ImportKind::sshKey:
        // Looked at through a view: a trimmed copy of the key would be left behind.
        return QStringView(record.privateKey).trimmed().isEmpty() ? ImportKind::note : ImportKind::sshKey;
    case ImportKind::apiKey:
        return record.password.isEmpty() ? ImportKind::note : ImportKind::apiKey;
    default:
        return record.kind;
    }
}

// Expects the settled kind, not the record's own: a login that became a note is titled "Imported
// note". The record's trimmed title wins; for a login the host comes next, then the username, then
// a fixed text.
QString planTitle(const ImportRecord& record, ImportKind kind, const QString& primaryAddress) {
    const QString title = record.title.trimmed();
    if (!title.isEmpty())
        return title;
    switch (kind) {
    case ImportKind::login:
        if (const auto host = siteHost(primaryAddress))
            return *host;
        return record.username.isEmpty() ? QStringLiteral("Imported login") : record.username;
    case ImportKind::note:
        return QStringLiteral("Imported note");
    case ImportKind::card:
        return QStringLiteral("Card");
    case ImportKind::identity:
        return QStringLiteral("Identity");
    case ImportKind::sshKey:
        return QStringLiteral("SSH key");
    case ImportKind::apiKey:
        return QStringLiteral("API key");
    }
    // Reached only by a value that matches no case. The switch has no default, which lets the
    // compiler warn when a new kind is not handled.
    return QStringLiteral("Imported note");
}

std::optional<QString> planDuplicateKey(const VaultItem& item) {
    if (item.type != VaultItemType::login)
        return std::nullopt;
    const auto host = siteHost(item.url);
    if (!host)
        return std::nullopt;
    return *host + QLatin1Char('|') + item.username.trimmed().toLower();
}

} // namespace

// An empty password is not weak; emptyPasswordCount counts those logins, so no login appears in
// both totals.
bool PlannedItem::weak() const {
    return item.type == VaultItemType::login && !item.password.empty() && isWeakPassword(item.password);
}

std::optional<QString> siteHost(const QString& address) {
    QString text = address.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Without a scheme QUrl would read "example.com/login" as a plain path and report no host.
    if (!text.contains(QStringLiteral("://")))
        text.prepend(QStringLiteral("https://"));
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    QString host = url.host().toLower();
    if (host.isEmpty())
        return std::nullopt;
    if (host.startsWith(QStringLiteral("www.")))
        host.remove(0, 4);
    return host;
}

ImportPlan buildImportPlan(const ImportParseResult& result, bool includeCards) {
    ImportPlan plan;
    plan.sourceName = result.sourceName;
    plan.warnings = result.warnings;
    // An entry that held nothing ("Empty row.", "Empty item.", ... in every reader) leaves nothing behind.
    plan.readerLeftOut = static_cast<int>(
        std::count_if(result.warnings.cbegin(), result.warnings.cend(), [](const ImportWarning& warning) {
            // Counts the reader's own warnings only. It works on result.warnings, so the
            // attachment and passkey warnings added to plan.warnings below do not raise this
            // number.
            return (warning.kind == ImportWarningKind::skipped && !warning.text.startsWith(u"Empty ")) ||
                   warning.kind == ImportWarningKind::notImported;
        }));

    for (const ImportRecord& record : result.records) {
        if (record.attachmentCount > 0) {
            plan.warnings.append(
                {ImportWarningKind::notImported, planAttachmentsText(record.attachmentCount), record.where});
        }
        if (record.passkeyCount > 0)
            plan.warnings.append({ImportWarningKind::notImported, planPasskeysText(record.passkeyCount), record.where});
        // A negative count adds nothing to the total. This runs before the card check below, so
        // attachments and passkeys of a skipped card or identity are still warned about and
        // counted.
        plan.attachments += std::max(record.attachmentCount, 0);
        plan.passkeys += std::max(record.passkeyCount, 0);

        if ((record.kind == ImportKind::card || record.kind == ImportKind::identity) && !includeCards) {
            ++plan.skippedCards;
            continue;
        }

        std::vector<CustomField> fields;
        for (const ImportField& field : record.fields) {
            // Blank values are dropped, but a value that is kept goes in unchanged, with its
            // surrounding spaces; only the label is trimmed.
            if (QStringView(field.value).trimmed().isEmpty())
                continue;
            const QString label = field.label.trimmed();
            fields.push_back(
                {label.isEmpty() ? QStringLiteral("Field") : label, SecretText(field.value), field.secret});
        }
        // The folder path becomes one text field: "Work" and "Servers" give "Work / Servers".
        // plan.folders counts records that have a folder, not distinct folders, so three records
        // in the same folder add 3.
        if (!record.folder.isEmpty()) {
            fields.push_back({QStringLiteral("Folder"), SecretText(record.folder.join(QStringLiteral(" / "))), false});
            ++plan.folders;
        }
        if (!record.tags.isEmpty())
            fields.push_back({QStringLiteral("Tags"), SecretText(record.tags.join(QStringLiteral(", "))), false});

        // Settled before the authenticator key is placed, because only a record that remains a
        // login can carry a working key.
        const ImportKind kind = planSettledKind(record);

        QString totp;
        if (!record.totp.isEmpty()) {
            // A key that parses on a login goes into planned.totp. Any other key, whether
            // malformed or on another kind of record, is kept as a secret field with a warning, so
            // its text is not lost.
            if (kind == ImportKind::login && planAcceptsAuthenticatorKey(record.totp)) {
                totp = record.totp;
            } else {
                fields.push_back({kPlanAuthenticatorKeyLabel, SecretText(record.totp), true});
                plan.warnings.append(
                    {ImportWarningKind::note,
                     kind == ImportKind::login
                         ? QStringLiteral("The authenticator key is not a standard TOTP key; it was kept in the "
                                          "secret field \"Authenticator key\".")
                         : QStringLiteral("Authenticator key kept in the secret field \"Authenticator key\"."),
                     record.where});
                ++plan.keysKeptAsFields;
            }
        }

        const QString primary = record.urls.isEmpty() ? QString() : record.urls.front();
        // The first address is the primary one, so numbering starts at 2: the address at index 1
        // becomes "Website 2".
        for (qsizetype k = 1; k < record.urls.size(); ++k)
            fields.push_back({QStringLiteral("Website %1").arg(k + 1), SecretText(record.urls[k]), false});

        VaultItem item;
        item.name = planTitle(record, kind, primary);
        // The importer's texts are wiped with its result; the item holds its own copies.
        item.notes = SecretText(record.notes);
        item.secretsLoaded = true;
        item.itemKeyVersion = 1;
        item.canUpdate = true;
        item.canView = true;
        switch (kind) {
        case ImportKind::login:
        case ImportKind::apiKey:
            item.type = kind == ImportKind::login ? VaultItemType::login : VaultItemType::apiKey;
            item.username = record.username;
            item.url = primary;
            item.password = SecretText(record.password);
            item.fields = std::move(fields);
            break;
        case ImportKind::sshKey:
            item.type = VaultItemType::sshKey;
            item.privateKey = SecretText(record.privateKey);
            // For an SSH key the record's password is the passphrase of the private key.
            item.passphrase = SecretText(record.password);
            item.publicKey = record.publicKey;
            item.fields = std::move(fields);
            break;
        // Takes notes as well as cards and identities, which are stored as notes with custom
        // fields. A note gets no username, password or address set on the item, so these become
        // fields, placed ahead of the ones collected above. Only the password is marked secret.
        default: {
            item.type = VaultItemType::note;
            std::vector<CustomField> noteFields;
            if (!record.username.isEmpty())
                noteFields.push_back({QStringLiteral("Username"), SecretText(record.username), false});
            if (!record.password.isEmpty())
                noteFields.push_back({QStringLiteral("Password"), SecretText(record.password), true});
            if (!primary.isEmpty())
                noteFields.push_back({QStringLiteral("Website"), SecretText(primary), false});
            noteFields.insert(noteFields.end(), fields.begin(), fields.end());
            item.fields = std::move(noteFields);
            break;
        }
        }

        PlannedItem planned;
        planned.where = record.where;
        // Must be computed before the item is moved from on the next line; afterwards its address
        // and username can no longer be relied on.
        planned.duplicateKey = planDuplicateKey(item);
        planned.item = std::move(item);
        planned.totp = totp;
        plan.items.push_back(std::move(planned));
        if (record.favorite)
            ++plan.favorites;
    }
    return plan;
}

// Pairs come in the order in which each type first appears among the items; types without items
// are absent rather than listed with 0.
std::vector<std::pair<VaultItemType, int>> ImportPlan::counts() const {
    std::vector<std::pair<VaultItemType, int>> out;
    for (const PlannedItem& planned : items) {
        auto found =
            std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == planned.item.type; });
        if (found == out.end())
            out.emplace_back(planned.item.type, 1);
        else
            ++found->second;
    }
    return out;
}

int ImportPlan::totpCount() const {
    return static_cast<int>(
        std::count_if(items.begin(), items.end(), [](const PlannedItem& p) { return !p.totp.isEmpty(); }));
}

int ImportPlan::duplicateCount() const {
    return static_cast<int>(
        std::count_if(items.begin(), items.end(), [](const PlannedItem& p) { return p.existingId.has_value(); }));
}

int ImportPlan::duplicateInFileCount() const {
    return static_cast<int>(
        std::count_if(items.begin(), items.end(), [](const PlannedItem& p) { return p.duplicateInFile; }));
}

int ImportPlan::weakCount() const {
    return static_cast<int>(std::count_if(items.begin(), items.end(), [](const PlannedItem& p) { return p.weak(); }));
}

int ImportPlan::emptyPasswordCount() const {
    return static_cast<int>(std::count_if(items.begin(), items.end(), [](const PlannedItem& p) {
        return p.item.type == VaultItemType::login && p.item.password.empty();
    }));
}

int ImportPlan::savedBeforeCount() const {
    return static_cast<int>(
        std::count_if(items.begin(), items.end(), [](const PlannedItem& p) { return p.savedBefore; }));
}

// Can be run again with another list: the marks of every planned item are reset before they are
// set anew.
void ImportPlan::findDuplicates(const std::vector<VaultItem>& existing) {
    std::map<QString, QString> firstIdByKey;
    for (const VaultItem& item : existing) {
        // emplace leaves an existing entry alone, so when several existing items share a key, the
        // first one in the list supplies the id.
        if (const auto key = planDuplicateKey(item))
            firstIdByKey.emplace(*key, item.id);
    }
    std::set<QString> seen;
    for (PlannedItem& planned : items) {
        planned.existingId.reset();
        planned.duplicateInFile = false;
        if (!planned.duplicateKey)
            continue;
        if (const auto found = firstIdByKey.find(*planned.duplicateKey); found != firstIdByKey.end())
            planned.existingId = found->second;
        // insert reports false when the key was already seen. Of three entries with the same key
        // the first stays unmarked and the second and third are marked, whether or not an existing
        // item matches too.
        planned.duplicateInFile = !seen.insert(*planned.duplicateKey).second;
    }
}

// The authenticator keys are plain QString texts and need wiping by hand, unlike the passwords,
// private keys and field values, which are held as SecretText. totpCount goes by these texts, so
// take it beforehand.
void ImportPlan::wipeSecrets() {
    for (PlannedItem& planned : items)
        wipeText(planned.totp);
}

// Gives the number of entries left out and copies of the rest in plan order; the plan itself stays
// unchanged. Entries saved before are left out in every mode, those matching an existing item only
// in skip mode. Repeats within the file are not filtered here: duplicateInFile plays no part in
// the choice.
std::pair<int, std::vector<PlannedItem>> ImportPlan::select(DuplicateMode mode) const {
    std::pair<int, std::vector<PlannedItem>> out{0, {}};
    for (const PlannedItem& planned : items) {
        if (planned.savedBefore || (mode == DuplicateMode::skip && planned.existingId))
            ++out.first;
        else
            out.second.push_back(planned);
    }
    return out;
}

} // namespace zelvon
