// Asking the kernel for huge pages under a large buffer that is about to be filled.
#pragma once

#include <cstddef>

namespace zelvon {

// The size of the pages adviseHugePages asks for: the usual huge page of x86-64 and of arm64 with 4 KiB pages.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks the kernel to back the whole 2 MiB stretches of [data, data + bytes) with huge pages when they are first
// touched. Every base page of fresh memory costs a page fault when first written, which on some virtual machines
// is tens of microseconds; a list of a hundred thousand records filled at once pays it tens of thousands of times.
// Only the stretches that lie wholly inside the buffer are advised, so no memory outside it is affected, and a
// buffer holding no such stretch is left alone. The contents do not change. Nothing happens where the kernel
// offers no such advice; the answer says whether any stretch was advised.
bool adviseHugePages(const void* data, std::size_t bytes);

} // namespace zelvon
