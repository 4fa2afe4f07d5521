/*
 * Shrinks a buffer to its aligned 2 MiB stretches and passes those to madvise; other platforms get
 * false.
 */
#include "base/huge_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zelvon {

bool adviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // As bytes is at least one huge page here, the wrap check also covers the rounding up below.
    if (data == nullptr || bytes < kHugePageBytes || begin > UINTPTR_MAX - bytes)
        return false;
    // A buffer from 1 to 6 MiB gives 2 to 6.
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
    if (last <= first)
        return false;
    // madvise() takes the range as writable memory; the advice itself writes nothing.
    return madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
#else
    (void)data;
    (void)bytes;
    return false;
#endif
}

} // namespace zelvon
