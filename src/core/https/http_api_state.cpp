/*
 * Keeps encrypted items in the order they were first added, with an index from item id to position
 * so that lookups need no scan. Adding, removing and pruning by vault change both together, which
 * keeps the stored positions valid. An update overwrites the item in place, so a pointer from find
 * then shows the new content; it ends with the item's removal.
 */
#include "core/https/http_api_state.h"

#include "base/huge_pages.h"

namespace zelvon {

void ItemCache::put(const EncryptedItem& item) {
    if (auto it = _index.find(item.id); it != _index.end()) {
        *it->second = item;
        return;
    }
    _items.push_back(item);
    _index.emplace(item.id, std::prev(_items.end()));
}

void ItemCache::remove(const QString& id) {
    if (auto it = _index.find(id); it != _index.end()) {
        _items.erase(it->second);
        _index.erase(it);
    }
}

void ItemCache::clear() {
    _items.clear();
    _index.clear();
}

const EncryptedItem* ItemCache::find(const QString& id) const {
    const auto it = _index.find(id);
    return it == _index.end() ? nullptr : &*it->second;
}

void ItemCache::keepVaults(const std::map<QString, std::int64_t>& vaults) {
    for (auto it = _items.begin(); it != _items.end();) {
        if (vaults.count(it->vaultId)) {
            ++it;
            continue;
        }
        // The index entry goes first because its key is read from the item that the next line
        // destroys.
        _index.erase(it->id);
        it = _items.erase(it);
    }
}

std::map<QString, std::int64_t> ItemCache::countsByVault() const {
    std::map<QString, std::int64_t> counts;
    for (const EncryptedItem& item : _items)
        ++counts[item.vaultId];
    return counts;
}

std::vector<EncryptedItem> ItemCache::items() const {
    std::vector<EncryptedItem> out;
    out.reserve(_items.size());
    // Placed between reserve and assign: the buffer exists by then, but its elements have not been
    // written yet.
    adviseHugePages(out.data(), out.capacity() * sizeof(EncryptedItem));
    out.assign(_items.begin(), _items.end());
    return out;
}

const OrgParts& allOrgParts() {
    static const OrgParts parts = {"members", "groups", "trust", "devices"};
    return parts;
}

} // namespace zelvon
