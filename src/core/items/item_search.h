// The plain text filter of the vault list and of quick search.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <QString>

#include "core/records/vault_item.h"

namespace zelvon {

// True when the query, trimmed and in lower case, is empty, or when the item's name, user name or URL, each in
// lower case, contains it. Notes, secrets and custom fields are not searched.
bool itemMatchesQuery(const VaultItem& item, const QString& query);

// A query trimmed and lower-cased once, for matching many items: matches(item) is itemMatchesQuery(item, query).
class ItemQuery {
public:
    explicit ItemQuery(const QString& query);

    bool isEmpty() const { return _lowered.isEmpty(); }
    bool matches(const VaultItem& item) const;

private:
    QString _lowered;
};

// The positions, in ascending order, of the first `limit` items for which itemMatchesQuery(item, query) is true.
// Walks the items one by one but fetches the texts of the items ahead from memory while it compares, so a long list
// that does not fit in the caches costs about as much per item as a short one.
std::vector<std::size_t> matchingItems(std::span<const VaultItem> items, const QString& query,
                                       std::size_t limit = static_cast<std::size_t>(-1));

// The searched texts of a list of items, lower-cased once and kept in one contiguous array beside the list, so a
// keystroke walks that array instead of every item. Rebuild it whenever the list changes; it keeps no reference to
// the items. The texts take one byte per unit while every lower-cased unit is Latin-1, as in most vaults, which
// halves what a keystroke reads from memory; otherwise two.
class ItemSearchIndex {
public:
    ItemSearchIndex() = default;
    explicit ItemSearchIndex(std::span<const VaultItem> items) { rebuild(items); }

    void rebuild(std::span<const VaultItem> items);
    std::size_t size() const { return _fieldEnds.size() / kFields; }

    // The positions, in ascending order, of the first `limit` items for which itemMatchesQuery(item, query) is true.
    std::vector<std::size_t> matching(const QString& query, std::size_t limit = static_cast<std::size_t>(-1)) const;

private:
    static constexpr std::size_t kFields = 3; // name, user name, URL

    // The lower-cased fields of every item, one after the other, with nothing between them: in _latin1 one byte per
    // unit, or in _utf16 when _wide.
    std::string _latin1;
    std::u16string _utf16;
    bool _wide = false;
    // Where each field ends in the text: kFields entries per item.
    std::vector<std::uint32_t> _fieldEnds;
};

} // namespace zelvon
