/*
 * Sets glibc's fast-bin size limit to zero, so no request qualifies.
 */
#include "base/allocator_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvon {

void tuneAllocator() {
#if defined(__GLIBC__)
    mallopt(M_MXFAST, 0);
#endif
}

} // namespace zelvon
