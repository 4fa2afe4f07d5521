/*
 * Keeps the items in one vector with spare empty slots before the first, and an id index that is
 * built on the first lookup. Index values are positions in _store, spare slots included, so a
 * change to _front alone leaves them valid, while moving items means correcting or dropping them.
 * The _unique flag has meaning only while _indexed is set, and it decides whether eraseId may take
 * its short path. Operations that cannot keep the index cheaply clear _indexed, and the next find
 * or eraseId builds it again.
 */
#include "core/records/item_list.h"

namespace zelvon {

namespace {

// Room made in front when it runs out: a share of the list, so that putting many items first costs a constant
// number of moves each.
std::size_t itemListRoomFor(std::size_t count) {
    // An empty list gets 16 slots and a list of 100 gets 41.
    return count / 4 + 16;
}

} // namespace

ItemList::ItemList(ItemList&& other) noexcept
    : _store(std::move(other._store))
    , _front(std::exchange(other._front, 0))
    , _index(std::move(other._index))
    , _indexed(std::exchange(other._indexed, false))
    , _unique(std::exchange(other._unique, true)) {
    // A moved-from container has no promised content. Clearing it makes the source a proper empty
    // list that agrees with its _front of 0.
    other._store.clear();
    other._index.clear();
}

ItemList& ItemList::operator=(const ItemList& other) {
    // Only the listed items are copied, not the spare slots. The copy is complete before this list
    // changes, so a failed copy leaves it as it was.
    if (this != &other)
        *this = other.toVector();
    return *this;
}

ItemList& ItemList::operator=(ItemList&& other) noexcept {
    if (this != &other) {
        _store = std::move(other._store);
        _front = std::exchange(other._front, 0);
        _index = std::move(other._index);
        _indexed = std::exchange(other._indexed, false);
        _unique = std::exchange(other._unique, true);
        other._store.clear();
        other._index.clear();
    }
    return *this;
}

ItemList& ItemList::operator=(std::vector<VaultItem> items) {
    _store = std::move(items);
    _front = 0;
    _index.clear();
    // _unique can keep its old value here, since buildIndex sets it afresh before it is read
    // again.
    _indexed = false;
    return *this;
}

ItemList& ItemList::operator=(std::initializer_list<VaultItem> items) {
    return *this = std::vector<VaultItem>(items);
}

void ItemList::buildIndex() const {
    if (_indexed)
        return;
    _index.clear();
    _index.reserve(static_cast<qsizetype>(size()));
    _unique = true;
    // From the back, so that the first of two items with one id is the one found.
    for (std::size_t at = _store.size(); at > _front; --at) {
        // With ids a, b, a at positions 0, 1, 2, a is first noted at 2 and then overwritten with
        // 0, which also marks the list as not unique.
        if (!remember(_store[at - 1].id, at - 1))
            _unique = false;
    }
    _indexed = true;
}

// Overwrites a known position, which is right only when the new one comes earlier. Both callers,
// buildIndex and pushFront, work towards the front.
bool ItemList::remember(const QString& id, std::size_t at) const {
    const auto known = _index.find(id);
    if (known == _index.end()) {
        _index.insert(id, at);
        return true;
    }
    known.value() = at;
    return false;
}

// The pointer leads into _store, so it holds only until a change moves the items or reallocates
// the vector.
const VaultItem* ItemList::find(const QString& id) const {
    buildIndex();
    const auto found = _index.constFind(id);
    return found == _index.cend() ? nullptr : &_store[*found];
}

void ItemList::makeRoomInFront() {
    const std::size_t room = itemListRoomFor(size());
    std::vector<VaultItem> grown;
    grown.reserve(room + size());
    grown.resize(room);
    for (auto at = _store.begin() + static_cast<std::ptrdiff_t>(_front); at != _store.end(); ++at)
        grown.push_back(std::move(*at));
    // Taken before _front changes. With 8 items and no spare slots the room is 18, so the item at
    // 0 lands at 18 and each indexed position grows by 18.
    const std::size_t shift = room - _front;
    _store = std::move(grown);
    _front = room;
    if (_indexed) {
        for (std::size_t& position : _index)
            position += shift;
    }
}

void ItemList::pushFront(VaultItem item) {
    if (_front == 0)
        makeRoomInFront();
    --_front;
    _store[_front] = std::move(item);
    if (_indexed && !remember(_store[_front].id, _front))
        _unique = false;
}

void ItemList::push_back(VaultItem item) {
    _store.push_back(std::move(item));
    // An id already listed keeps its earlier position, so find still answers the first of the two.
    if (_indexed && _index.contains(_store.back().id))
        _unique = false;
    else if (_indexed)
        _index.insert(_store.back().id, _store.size() - 1);
}

bool ItemList::eraseId(const QString& id) {
    buildIndex();
    const auto found = _index.constFind(id);
    if (found == _index.cend())
        return false;
    // The index knows one position per id, so with duplicates in the list a full pass is needed to
    // remove every item with this id.
    if (!_unique)
        return eraseIf([&id](const VaultItem& item) { return item.id == id; }) != 0;
    // The items before it move back by one, into its place; the room in front grows by one.
    const std::size_t at = *found;
    // The position was copied out first, because erasing ends the iterator.
    _index.erase(found);
    const auto first = _store.begin() + static_cast<std::ptrdiff_t>(_front);
    std::move_backward(first, _store.begin() + static_cast<std::ptrdiff_t>(at),
                       _store.begin() + static_cast<std::ptrdiff_t>(at + 1));
    _store[_front] = VaultItem{};
    ++_front;
    // With _front 2 and the item at 4, those at 2 and 3 move to 3 and 4, slot 2 is emptied, and
    // the entries for 3 and 4 are rewritten. Erasing the first item moves nothing.
    for (std::size_t moved = _front; moved <= at; ++moved)
        _index[_store[moved].id] = moved;
    return true;
}

// The pointer must be to a listed item, not the end. Its position is counted from the start of
// _store, spare slots included.
VaultItem* ItemList::erase(const VaultItem* at) {
    const auto position = static_cast<std::size_t>(at - _store.data());
    _indexed = false;
    if (position == _front) {
        // The first item: its place joins the room in front.
        _store[_front] = VaultItem{};
        ++_front;
        return _store.data() + _front;
    }
    _store.erase(_store.begin() + static_cast<std::ptrdiff_t>(position));
    return _store.data() + position;
}

void ItemList::clear() {
    _store.clear();
    _front = 0;
    _index.clear();
    // An empty index describes an empty list exactly, so items added from here on keep it current
    // without a rebuild.
    _indexed = true;
    _unique = true;
}

void ItemList::reserve(std::size_t count) {
    _store.reserve(_front + count);
}

std::vector<VaultItem> ItemList::take() {
    // The spare slots must go first, or the caller would receive empty items ahead of the real
    // ones.
    if (_front != 0)
        _store.erase(_store.begin(), _store.begin() + static_cast<std::ptrdiff_t>(_front));
    std::vector<VaultItem> items = std::move(_store);
    clear();
    return items;
}

} // namespace zelvon
