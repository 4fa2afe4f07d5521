/*
 * Replaces the program's global operator new and delete so that heap blocks are counted, and
 * searched for a marker when freed. The new forms go through allocate, which writes the size in
 * front of the block, and the delete forms through release, which reads it back. Every probe
 * shares the same globals, and its constructor resets them, so two probes must not overlap.
 */
#include "allocation_probe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// Each block carries its size in a header that keeps the alignment of plain new.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};
std::atomic<bool> gWatching{false};
std::atomic<bool> gMarkerFreed{false};
std::size_t gStart = 0;
char gMarker[64];
std::size_t gMarkerLength = 0;

void* allocate(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    const std::size_t live = gLive.fetch_add(size) + size;
    std::size_t peak = gPeak.load();
    // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void release(void* pointer) {
    if (!pointer)
        return;
    char* block = static_cast<char*>(pointer) - kHeader;
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    // The search has to come before std::free, while the contents can still be read. A block
    // shorter than the marker cannot hold it whole.
    if (gWatching.load() && gMarkerLength > 0 && size >= gMarkerLength) {
        const char* data = static_cast<const char*>(pointer);
        if (std::search(data, data + size, gMarker, gMarker + gMarkerLength) != data + size)
            gMarkerFreed.store(true);
    }
    gLive.fetch_sub(size);
    std::free(block);
}

void* allocateOrThrow(std::size_t size) {
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace zelvon::test {

AllocationProbe::AllocationProbe(std::string_view marker) {
    // Only the first 64 bytes of a longer marker are looked for.
    gMarkerLength = std::min(marker.size(), sizeof gMarker);
    if (gMarkerLength > 0)
        std::memcpy(gMarker, marker.data(), gMarkerLength);
    gMarkerFreed.store(false);
    gStart = gLive.load();
    gPeak.store(gStart);
    // Set last, so that release does not compare against a marker that is still being copied.
    gWatching.store(true);
}

AllocationProbe::~AllocationProbe() {
    gWatching.store(false);
}

std::size_t AllocationProbe::peakGrowth() const {
    return gPeak.load() - gStart;
}

bool AllocationProbe::markerFreed() const {
    return gMarkerFreed.load();
}

} // namespace zelvon::test
