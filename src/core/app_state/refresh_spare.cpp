/*
 * Recycles the array of a replaced item list, so a later list can be built in memory that already
 * exists. A worker empties the old items, keeps six text buffers per slot and parks the array,
 * which the take calls then hand out. The parked array and two counters sit behind one lock: one
 * counts lists still on a worker, the other tells a worker that texts were forgotten meanwhile.
 */
#include "core/app_state/refresh_spare.h"

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include <QThreadPool>

#include "base/bytes.h"

namespace zelvon {
namespace {

// Empties an item but for the texts a refresh writes again into its slot.
void emptyKeepingTexts(VaultItem& item) {
    // A throwing constructor would leave a destroyed item in the vector, to be destroyed a second
    // time later.
    static_assert(std::is_nothrow_default_constructible_v<VaultItem>);
    std::array<QString, 6> texts{std::move(item.id),       std::move(item.vaultId), std::move(item.name),
                                 std::move(item.username), std::move(item.url),     std::move(item.publicKey)};
    std::destroy_at(&item);
    std::construct_at(&item);
    item.id = std::move(texts[0]);
    item.vaultId = std::move(texts[1]);
    item.name = std::move(texts[2]);
    item.username = std::move(texts[3]);
    item.url = std::move(texts[4]);
    item.publicKey = std::move(texts[5]);
}

// Overwrites and empties a text held alone, keeping its buffer; lets go of one held elsewhere as well.
void blank(QString& text) {
    // Calling data() on a shared text would detach it, so the wipe would reach only a fresh copy.
    if (!text.isDetached()) {
        text = QString();
        return;
    }
    wipe(
        std::span(reinterpret_cast<std::uint8_t*>(text.data()), static_cast<std::size_t>(text.size()) * sizeof(QChar)));
    text.resize(0);
}

void blankTexts(std::vector<VaultItem>& items) {
    for (VaultItem& item : items) {
        item.id = QString();
        item.vaultId = QString();
        blank(item.name);
        blank(item.username);
        blank(item.url);
        blank(item.publicKey);
    }
}

} // namespace

RefreshSpare::RefreshSpare()
    : _shared(std::make_shared<Shared>()) {}

void RefreshSpare::dropOnWorker(std::vector<VaultItem> replaced, std::shared_ptr<void> garbage) {
    std::uint64_t forgotten = 0;
    {
        const std::lock_guard<std::mutex> hold(_shared->lock);
        ++_shared->coming;
        forgotten = _shared->forgotten;
    }
    auto items = std::make_shared<std::vector<VaultItem>>(std::move(replaced));
    // The task holds the shared state rather than this object, so it can outlive the spare.
    QThreadPool::globalInstance()->start([items, garbage = std::move(garbage), shared = _shared, forgotten]() mutable {
        bool keep = false;
        {
            const std::lock_guard<std::mutex> hold(shared->lock);
            keep = items->capacity() > shared->items.capacity();
        }
        if (keep) {
            for (VaultItem& item : *items)
                emptyKeepingTexts(item);
        } else {
            items->clear();
        }
        for (;;) {
            {
                const std::lock_guard<std::mutex> hold(shared->lock);
                // A changed count means forgetTexts ran after the handover, so the texts are
                // blanked outside the lock and the count is checked again. A cleared list has no
                // texts left and skips this.
                if (!keep || forgotten == shared->forgotten) {
                    if (items->capacity() > shared->items.capacity())
                        shared->items = std::move(*items);
                    --shared->coming;
                    break;
                }
                forgotten = shared->forgotten;
            }
            // The vault locked since the list was handed over.
            blankTexts(*items);
        }
        items.reset();
        garbage.reset();
    });
}

std::vector<VaultItem> RefreshSpare::take() {
    const std::lock_guard<std::mutex> hold(_shared->lock);
    return std::exchange(_shared->items, {});
}

std::optional<std::vector<VaultItem>> RefreshSpare::takeSettled() {
    const std::lock_guard<std::mutex> hold(_shared->lock);
    // Empty-handed while a worker is still busy answers nullopt; with none coming, the answer is
    // an empty vector.
    if (_shared->items.capacity() == 0 && _shared->coming > 0)
        return std::nullopt;
    return std::exchange(_shared->items, {});
}

void RefreshSpare::forgetTexts() {
    std::vector<VaultItem> items;
    {
        const std::lock_guard<std::mutex> hold(_shared->lock);
        // Counting and taking under one lock leaves no gap: a list parked earlier is blanked here,
        // a later one by its worker.
        ++_shared->forgotten;
        items = std::exchange(_shared->items, {});
    }
    blankTexts(items);
    const std::lock_guard<std::mutex> hold(_shared->lock);
    // A worker may have parked a larger array during the blanking; that one stays.
    if (items.capacity() > _shared->items.capacity())
        _shared->items = std::move(items);
}

} // namespace zelvon
