// Which vault items an export takes, the two plain export formats (the JSON export "zelvon-export" version 1 with
// every exportable kind, and a CSV of logins in the columns other password managers import), and reading a JSON
// export back into items.
//
// Everything here is pure: planning filters a list, each writer turns one item into one piece of text, and the
// reader turns a text into items. The application state runs the export and writes the pieces to the file.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/records/vault_item.h"

namespace zelvon {

inline constexpr const char* kNotAnExportSentence = "That file is not a Zelvon export.";
inline constexpr const char* kNothingToImportSentence = "There is nothing to import in that file.";
inline constexpr const char* kImportedItemName = "Imported item";

enum class ExportFormat {
    // The JSON export sealed with a file password.
    encrypted,
    // Logins only.
    csv,
    json,
};

struct ExportOptions {
    ExportFormat format = ExportFormat::encrypted;
    std::set<QString> vaultIds{};
    // SSH private keys and API secrets are wanted.
    bool includeKeys = false;
};

// Why an item was left out.
enum class ExportSkip {
    passkey,
    authenticator,
    approvalGated,
    cannotView,
    notInCsv,
    keysNotSelected,
    keyNotAllowed,
    // Planned, but it could not be opened while the export ran.
    couldNotOpen,
};

const char* enumName(ExportSkip skip);

// Counts by reason, each reason once, in the order in which it was first met.
class ExportSkipCounts {
public:
    void add(ExportSkip reason, int count = 1);
    // 0 for a reason that never occurred.
    int count(ExportSkip reason) const;
    int total() const;
    bool empty() const { return _counts.empty(); }
    const std::vector<std::pair<ExportSkip, int>>& entries() const { return _counts; }

    friend bool operator==(const ExportSkipCounts&, const ExportSkipCounts&) = default;

private:
    std::vector<std::pair<ExportSkip, int>> _counts;
};

struct ExportPlan {
    // The items to export, in the order of the input list.
    std::vector<VaultItem> items{};
    ExportSkipCounts skipped{};

    int skippedCount() const { return skipped.total(); }
};

// The items of the chosen vaults that the export takes, and why each other item of those vaults stays out.
// mayTakeKeyOut answers whether SSH keys may leave the vault. Reads metadata only.
ExportPlan planExport(std::span<const VaultItem> items, const ExportOptions& options,
                      const std::function<bool(const QString& vaultId)>& mayTakeKeyOut);

// ---- JSON export ----

// {"format":"zelvon-export","version":1,"exported_at":"<now>","items":[ and a line feed.
std::string jsonHead(TimePoint now);
// One item as an export object; vaultLabel names the item's vault.
Json jsonItem(const VaultItem& item, const QString& vaultLabel);
// The object as compact JSON, after ",\n" unless it is the first entry written.
std::string jsonEntry(const Json& map, bool first);
// A line feed, "]}" and a line feed.
std::string jsonClosing();

// ---- CSV export ----

// name,url,username,password,note,totp
std::string csvHeaderLine();
// The login's name, URL, username, password, notes and an empty totp column.
std::string csvLogin(const VaultItem& item);
// The fields, each through csvField, joined by commas and ended by carriage return and line feed.
std::string csvRecord(const std::vector<QString>& fields);
// In double quotes, inner quotes doubled, when the text has a comma, a double quote or a line break, or begins
// or ends with a space; else unchanged.
QString csvField(const QString& text);
// An apostrophe in front of a text that a spreadsheet would take for a formula (one beginning with =, +, -, @,
// a tab or a carriage return).
QString neutraliseFormula(const QString& text);

// ---- Reading back ----

// The items of a JSON export, unplaced and unsaved. Fails with ImportFormatException kNotAnExportSentence for a
// text that is not such an export and kNothingToImportSentence when no element gives an item; a "servers" or
// "fields" value that is neither a list nor null fails with ImportShapeError.
std::vector<VaultItem> itemsFromExport(std::string_view text);

} // namespace zelvon
