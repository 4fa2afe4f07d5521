// The array of the item list a refresh replaced, kept for the next refresh to build its list in. For thousands of
// items it is megabytes, and memory fresh from the system costs a fault on every page first written.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/records/vault_item.h"

namespace zelvon {

class RefreshSpare {
public:
    RefreshSpare();

    // Hands a replaced list to a worker, which empties each item where it lies (while its memory is at hand, so
    // the next refresh finds its slots made) but keeps the texts building writes again: the ids and the four
    // texts of the usual metadata. The next item built in that slot then writes each of its texts into the old
    // one's buffer when that holds it alone and has room, rather than one string being freed here and another
    // made there. The array is kept when it is larger than the one already kept; `garbage`, anything else the
    // refresh replaced, is let go on the worker afterwards. The items hold no secrets.
    void dropOnWorker(std::vector<VaultItem> replaced, std::shared_ptr<void> garbage);

    // The kept array, or an empty one when there is none (or its list is still being emptied).
    std::vector<VaultItem> take();
    // The same, but none when there is no array yet while a replaced list is still being emptied into it.
    std::optional<std::vector<VaultItem>> takeSettled();

    // The vault locked: of the kept texts, those held alone are overwritten and left empty, each keeping its
    // buffer, and those held elsewhere as well are let go, as are the ids, so that the array holds nothing of the
    // vault. A list handed over before and still being emptied on a worker does the same before it is kept.
    void forgetTexts();

private:
    struct Shared {
        std::mutex lock;
        std::vector<VaultItem> items;
        // Replaced lists still being emptied on a worker.
        int coming = 0;
        // Raised by forgetTexts: a list handed over before it keeps no text.
        std::uint64_t forgotten = 0;
    };
    std::shared_ptr<Shared> _shared;
};

} // namespace zelvon
