// How the process's memory allocator is set up, once, at the start of main().
#pragma once

namespace zelvon {

// Turns off the C library allocator's fast bins, for the whole process; called first thing in main() by the
// program and by the benchmarks. A small block freed into a fast bin is not merged with its free neighbours until
// a larger request sweeps every such block at once: after a large list of records is let go (an import, a vault's
// items), that sweep walks hundreds of thousands of blocks in no order of address, and took a fifth of the time of
// the next 50 MiB CSV import. Without fast bins a block is merged as it is freed, while its neighbours are still in
// the cache, and the per-thread cache still serves small blocks at once. Does nothing on another C library.
void tuneAllocator();

} // namespace zelvon
