#pragma once

// The vault's item list: contiguous like a vector, in the order it is read, but with room kept before the first
// item so that putting an item first costs no shift of the others, and with an index from id to item that
// lookups build once and cheap changes keep.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include <QHash>
#include <QString>

#include "core/records/vault_item.h"

namespace zelvon {

class ItemList {
public:
    using value_type = VaultItem;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = VaultItem&;
    using const_reference = const VaultItem&;
    using iterator = VaultItem*;
    using const_iterator = const VaultItem*;

    ItemList() = default;
    ItemList(std::vector<VaultItem> items)
        : _store(std::move(items)) {}
    ItemList(std::initializer_list<VaultItem> items)
        : _store(items) {}
    ItemList(const ItemList& other)
        : _store(other.begin(), other.end()) {}
    ItemList(ItemList&& other) noexcept;
    ItemList& operator=(const ItemList& other);
    ItemList& operator=(ItemList&& other) noexcept;
    ItemList& operator=(std::vector<VaultItem> items);
    ItemList& operator=(std::initializer_list<VaultItem> items);

    // Reading never drops the index.
    const VaultItem* begin() const { return _store.data() + _front; }
    const VaultItem* end() const { return _store.data() + _store.size(); }
    const VaultItem* data() const { return begin(); }
    const VaultItem& operator[](std::size_t position) const { return begin()[position]; }
    const VaultItem& front() const { return *begin(); }
    const VaultItem& back() const { return _store.back(); }
    std::size_t size() const { return _store.size() - _front; }
    bool empty() const { return size() == 0; }

    // Handing out a writable item may change its id, so the index is built again on the next lookup.
    VaultItem* begin() { return changed(_store.data() + _front); }
    VaultItem* end() { return changed(_store.data() + _store.size()); }
    VaultItem* data() { return begin(); }
    VaultItem& operator[](std::size_t position) { return begin()[position]; }
    VaultItem& front() { return *begin(); }
    VaultItem& back() { return *changed(&_store.back()); }

    // The item with this id, or nothing.
    const VaultItem* find(const QString& id) const;
    // Puts the item first, before all others.
    void pushFront(VaultItem item);
    void push_back(VaultItem item);
    // Removes the item with this id; false when there was none.
    bool eraseId(const QString& id);
    // Removes the item there; answers the position after it.
    VaultItem* erase(const VaultItem* at);
    // Removes every item the test holds for; answers how many.
    template <typename Test> std::size_t eraseIf(Test test) {
        const auto from = std::remove_if(_store.begin() + static_cast<std::ptrdiff_t>(_front), _store.end(), test);
        const auto removed = static_cast<std::size_t>(_store.end() - from);
        if (removed != 0) {
            _store.erase(from, _store.end());
            _indexed = false;
        }
        return removed;
    }
    void clear();
    void reserve(std::size_t count);

    // A copy of the items in order.
    std::vector<VaultItem> toVector() const { return std::vector<VaultItem>(begin(), end()); }
    // Moves the items out in order and leaves the list empty.
    std::vector<VaultItem> take();

private:
    template <typename T> T* changed(T* at) {
        _indexed = false;
        return at;
    }
    void buildIndex() const;
    // Points the id at this position; false when the id was listed already.
    bool remember(const QString& id, std::size_t at) const;
    void makeRoomInFront();

    // _store[0, _front) are empty items kept as room in front; the list is _store[_front, end).
    std::vector<VaultItem> _store;
    std::size_t _front = 0;
    // Id to position in _store: positions there stay put while items go in front.
    mutable QHash<QString, std::size_t> _index;
    mutable bool _indexed = false;
    // No id is listed twice (known while indexed).
    mutable bool _unique = true;
};

} // namespace zelvon
