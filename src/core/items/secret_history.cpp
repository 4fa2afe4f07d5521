/*
 * Derives an item's secret history by comparing two snapshots of the item. Each snapshot is
 * flattened into a list of names and non-empty values; names whose value changed or disappeared
 * become new entries in front of the older ones, and a single pass then filters and caps the
 * result. The same names later select a label or the secret to restore, so all functions here must
 * agree on them. Nothing is kept between calls and the inputs stay unmodified.
 */
#include "core/items/secret_history.h"

#include <algorithm>
#include <stdexcept>

namespace zelvon {

namespace {

// These names end up in the history entries and are matched again on restore. Changing one makes
// withRestoredSecret throw for entries that carry the old text.
const QString kPassword = QStringLiteral("password");
const QString kPrivateKey = QStringLiteral("private_key");
const QString kPassphrase = QStringLiteral("passphrase");
const QString kFieldPrefix = QStringLiteral("field:");

// The result points into `secrets`, so it is valid only while that list lives unchanged. Null
// means the secret is absent or empty, since trackedSecrets drops empty values.
const SecretText* valueOf(const TrackedSecrets& secrets, const QString& name) {
    for (const auto& [key, value] : secrets)
        if (key == name)
            return &value;
    return nullptr;
}

} // namespace

TrackedSecrets trackedSecrets(const VaultItem& item) {
    TrackedSecrets secrets;
    if (!item.password.empty())
        secrets.emplace_back(kPassword, item.password);
    if (!item.privateKey.empty())
        secrets.emplace_back(kPrivateKey, item.privateKey);
    if (!item.passphrase.empty())
        secrets.emplace_back(kPassphrase, item.passphrase);
    for (const CustomField& field : item.fields) {
        if (!field.secret || field.value.empty())
            continue;
        // The prefix keeps a custom field labelled "password" ("field:password") apart from the
        // item's own password.
        const QString name = kFieldPrefix + field.label;
        bool replaced = false;
        for (auto& [key, value] : secrets) {
            if (key == name) {
                value = field.value;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            secrets.emplace_back(name, field.value);
    }
    return secrets;
}

std::vector<SecretHistoryEntry> nextSecretHistory(const VaultItem& before, const VaultItem& after, const Clock& clock) {
    // The clock is read once, so all entries created by one save share the same time.
    const TimePoint now = clock.now();
    const std::vector<SecretHistoryEntry> empty;
    // A history that is present but empty in `after` still wins over the one in `before`, which
    // lets a caller clear it. `empty` is a named local so that the reference has something to bind
    // to without a copy.
    const std::vector<SecretHistoryEntry>& base = after.history    ? *after.history
                                                  : before.history ? *before.history
                                                                   : empty;
    const TrackedSecrets old = trackedSecrets(before);
    const TrackedSecrets current = trackedSecrets(after);

    std::vector<SecretHistoryEntry> candidates;
    candidates.reserve(old.size() + base.size());
    for (const auto& [name, value] : old) {
        const SecretText* next = valueOf(current, name);
        if (!next || !(*next == value))
            candidates.push_back(SecretHistoryEntry{name, value, now});
    }
    // New entries must come first: the loop below keeps the first of two equal pairs and stops at
    // the limit, so the oldest entries at the end are the ones dropped.
    candidates.insert(candidates.end(), base.begin(), base.end());

    std::vector<SecretHistoryEntry> result;
    result.reserve(maxSecretHistoryEntries);
    for (const SecretHistoryEntry& entry : candidates) {
        if (result.size() >= maxSecretHistoryEntries)
            break;
        // Changing a password from B back to A with A in the history gives the candidates B, A; A
        // is current again and is skipped, leaving only B.
        const SecretText* currentValue = valueOf(current, entry.field);
        if (currentValue && *currentValue == entry.value)
            continue;
        // A repeated pair: the kept entries are few, so they are compared in place (no joined text of the secret).
        const bool taken = std::any_of(result.begin(), result.end(), [&entry](const SecretHistoryEntry& kept) {
            return kept.field == entry.field && kept.value == entry.value;
        });
        if (taken)
            continue;
        result.push_back(entry);
    }
    return result;
}

QString secretHistoryFieldLabel(VaultItemType type, const QString& field) {
    if (field == kPassword)
        return type == VaultItemType::apiKey ? QStringLiteral("Secret") : QStringLiteral("Password");
    if (field == kPrivateKey)
        return QStringLiteral("Private key");
    if (field == kPassphrase)
        return QStringLiteral("Passphrase");
    if (field.startsWith(kFieldPrefix)) {
        const QString label = field.mid(kFieldPrefix.size());
        return label.isEmpty() ? QStringLiteral("Secret field") : label;
    }
    return field;
}

// The value being replaced is not recorded here; nextSecretHistory adds it when it is given the
// item from before the restore as `before`.
VaultItem withRestoredSecret(const VaultItem& item, const SecretHistoryEntry& entry) {
    if (entry.field == kPassword)
        return item.copyWith({.password = entry.value});
    if (entry.field == kPrivateKey)
        return item.copyWith({.privateKey = entry.value});
    if (entry.field == kPassphrase)
        return item.copyWith({.passphrase = entry.value});
    if (!entry.field.startsWith(kFieldPrefix))
        throw std::invalid_argument("Unknown history field");

    const QString label = entry.field.mid(kFieldPrefix.size());
    std::vector<CustomField> fields = item.fields;
    bool replaced = false;
    for (CustomField& field : fields) {
        // A plain field with the same label is passed over, so a secret value is not written into
        // a field that is not secret.
        if (field.secret && field.label == label) {
            field = CustomField{label, entry.value, true};
            replaced = true;
            break;
        }
    }
    if (!replaced)
        fields.push_back(CustomField{label, entry.value, true});
    return item.copyWith({.fields = std::move(fields)});
}

} // namespace zelvon
