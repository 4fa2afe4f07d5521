/*
 * Calls adviseHugePages on buffers of different alignment and length, then asks the kernel what
 * was marked, by reading this process's /proc/self/smaps. The ranges found there are clipped to
 * the test's own mapping and merged into one, which is compared with the stretches the case
 * expects. Each case maps fresh memory wider than its buffer, so advice reaching past either end
 * would show in the result. The buffer's contents are checked as well, since advice must not
 * change them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "base/huge_pages.h"

using namespace zelvon;

namespace {

using Range = std::pair<std::uintptr_t, std::uintptr_t>;

// The address ranges of this process's mappings that carry the huge page advice ("hg" among their VmFlags).
std::vector<Range> advisedRanges() {
    std::ifstream smaps("/proc/self/smaps");
    std::vector<Range> advised;
    Range current{};
    std::string line;
    // A mapping's header line comes before its attribute lines, so when VmFlags is reached,
    // current still holds the range those flags belong to.
    while (std::getline(smaps, line)) {
        if (line.rfind("VmFlags:", 0) == 0) {
            std::istringstream flags(line.substr(8));
            std::string flag;
            while (flags >> flag)
                if (flag == "hg")
                    advised.push_back(current);
            continue;
        }
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        // In a header such as "7f10a000-7f30a000 rw-p" the first character that is not a hex digit
        // is the dash. Attribute lines such as "Size:" fail this test and leave current alone.
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash)
            current = {std::stoull(line.substr(0, dash), nullptr, 16),
                       std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16)};
    }
    return advised;
}

// What of [from, to) is advised, as one range; empty when nothing is, and none of it reaching outside.
Range advisedWithin(std::uintptr_t from, std::uintptr_t to) {
    Range seen{0, 0};
    for (const auto& [begin, end] : advisedRanges()) {
        // Both ranges are half open, so a mapping that ends exactly at from, or begins exactly at
        // to, does not overlap.
        if (end <= from || begin >= to)
            continue;
        // A first of 0 means nothing has been found yet. Clipping is needed because the kernel may
        // join neighbouring mappings with equal flags. Two advised ranges with a gap between them
        // would come out as one.
        seen.first = seen.first == 0 ? std::max(begin, from) : std::min(seen.first, std::max(begin, from));
        seen.second = std::max(seen.second, std::min(end, to));
    }
    return seen;
}

} // namespace

TEST(HugePages, AdvisesOnlyTheWholeStretchesInsideTheBuffer) {
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", R_OK) != 0)
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    constexpr std::size_t kiB = 1024;
    constexpr std::size_t miB = kiB * kiB;
    struct Case {
        const char* name;
        std::size_t offset; // from a 2 MiB boundary
        std::size_t bytes;
        std::size_t advisedFrom; // offsets of the advised stretches; equal when none
        std::size_t advisedTo;
    };
    // The second case covers 4 KiB to 6 MiB + 4 KiB, so only 2 to 6 MiB is made of whole
    // stretches. The fourth is 2 MiB long but crosses a boundary, and so holds no whole stretch.
    const Case cases[] = {
        {"aligned, two stretches", 0, 4 * miB, 0, 4 * miB},
        {"unaligned at both ends", 4 * kiB, 6 * miB, 2 * miB, 6 * miB},
        {"ends one byte short of a stretch", 0, 4 * miB - 1, 0, 2 * miB},
        {"as long as a stretch but across a boundary", 4 * kiB, 2 * miB, 0, 0},
        {"smaller than a stretch", 0, miB, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mapping for each case, with a margin that no advice may reach.
        const std::size_t mapped = 12 * miB;
        void* const mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapping);
        // Rounds up to a boundary and then goes one huge page further, which leaves at least that
        // much of the mapping in front of every buffer.
        const std::uintptr_t base = ((start + kHugePageBytes - 1) & ~(kHugePageBytes - 1)) + kHugePageBytes;
        auto* const buffer = reinterpret_cast<unsigned char*>(base + c.offset);
        std::memset(buffer, 0x5A, c.bytes);

        const bool advised = adviseHugePages(buffer, c.bytes);

        EXPECT_EQ(advised, c.advisedTo > c.advisedFrom);
        const Range seen = advisedWithin(start, start + mapped);
        EXPECT_EQ(seen.first, c.advisedTo > c.advisedFrom ? base + c.advisedFrom : 0);
        EXPECT_EQ(seen.second, c.advisedTo > c.advisedFrom ? base + c.advisedTo : 0);
        EXPECT_EQ(std::count(buffer, buffer + c.bytes, 0x5A), static_cast<std::ptrdiff_t>(c.bytes));
        munmap(mapping, mapped);
    }
}

TEST(HugePages, NoBufferIsNothingToAdvise) {
    EXPECT_FALSE(adviseHugePages(nullptr, 8u << 20));
    EXPECT_FALSE(adviseHugePages(nullptr, 0));
}
