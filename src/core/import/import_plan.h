// What an import would create, worked out before anything is saved: the vault item each record of a parse result
// becomes, what is carried in custom fields, what cannot be imported, the counts the user is told, and which
// planned logins match a login already in the target vault or repeat one of the same file. Plain data: building a
// plan touches neither the server nor the application state.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <QList>
#include <QString>

#include "core/importers/import_record.h"
#include "core/records/vault_item.h"

namespace zelvon {

// What happens to a planned item that matches a login already in the target vault.
enum class DuplicateMode {
    // Left out of the run.
    skip,
    // Saved as a new item all the same.
    importAnyway,
    // Overwrites the matching login.
    update,
};

struct PlannedItem {
    // The record's location in the file; the run prefixes its failure lines with it.
    QString where;
    // The item to save; its id and vault id stay empty until it is saved.
    VaultItem item;
    // The authenticator key to set up beside the saved login, or empty.
    QString totp;
    // Site host, "|" and the user name trimmed and lower-cased; none for anything but a login with a site host.
    std::optional<QString> duplicateKey;
    // The id of the matching login in the target vault (set by findDuplicates).
    std::optional<QString> existingId;
    // An earlier planned item of the same plan has the same duplicate key (set by findDuplicates).
    bool duplicateInFile = false;
    // An earlier run that did not finish already saved this item (set by the controller that remembers it).
    bool savedBefore = false;

    // A login whose password is not empty and is weak.
    bool weak() const;
};

struct ImportPlan {
    QString sourceName;
    // In record order; a record that is left out has no planned item.
    std::vector<PlannedItem> items;
    // The parse result's warnings, then those planning added, in record order.
    QList<ImportWarning> warnings;
    // Cards and identities left out because the option to import them was off.
    int skippedCards = 0;
    // Attachment and passkey counts of every record, left-out ones included.
    int attachments = 0;
    int passkeys = 0;
    // Planned records that carried the favourite mark, and those with a folder path.
    int favorites = 0;
    int folders = 0;
    // Authenticator keys kept in a secret "Authenticator key" field instead of being set up.
    int keysKeptAsFields = 0;
    // The parse result's warnings of entries or values of the file that were left out or could not be carried over
    // (empty entries aside): those are still only in the file.
    int readerLeftOut = 0;

    // For each item type, the number of planned items of that type, in the order the types first occur.
    std::vector<std::pair<VaultItemType, int>> counts() const;
    // Planned items with an authenticator key to set up.
    int totpCount() const;
    // Planned items that match a login in the target vault.
    int duplicateCount() const;
    // Planned items that repeat the duplicate key of an earlier planned item.
    int duplicateInFileCount() const;
    int weakCount() const;
    // Planned logins with an empty password.
    int emptyPasswordCount() const;
    // Planned items an earlier unfinished run already saved.
    int savedBeforeCount() const;

    // Marks every planned item against the items now in the target vault, replacing the marks of an earlier call.
    void findDuplicates(const std::vector<VaultItem>& existing);
    // Overwrites the authenticator keys where the plan is their last holder (the items' own secrets wipe
    // themselves).
    void wipeSecrets();
    // The number left out and the items to run, in plan order. With skip, items that match an existing login are
    // left out; in every mode, items an earlier unfinished run already saved are left out.
    std::pair<int, std::vector<PlannedItem>> select(DuplicateMode mode) const;
};

// The plan of a parse result. With includeCards, card and identity records become secure notes; without, they
// are left out and counted.
ImportPlan buildImportPlan(const ImportParseResult& result, bool includeCards);

// The host by which two web addresses are compared: lower case, one leading "www." removed; a text without
// "://" is read as if "https://" stood in front. None for empty text, text that is not a URI, or an empty host.
std::optional<QString> siteHost(const QString& address);

} // namespace zelvon
