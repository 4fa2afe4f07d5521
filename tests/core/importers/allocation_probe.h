// Watches the heap blocks that std::allocator hands out in this test program (every Bytes buffer): the peak
// of live bytes, and whether a block freed while watching still held a given marker (a secret not wiped).
#pragma once

#include <cstddef>
#include <string_view>

namespace zelvon::test {

class AllocationProbe {
public:
    // Starts watching: resets the peak to the bytes live now, and looks for `marker` in every freed block.
    explicit AllocationProbe(std::string_view marker = {});
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    // The most bytes live at once since the probe started, above those live at its start.
    std::size_t peakGrowth() const;
    // Whether a block freed since the start still held the marker.
    bool markerFreed() const;
};

} // namespace zelvon::test
