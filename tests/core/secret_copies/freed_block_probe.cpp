#include "freed_block_probe.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include <execinfo.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZELVON_PROBE_SANITIZER 1
#include <sanitizer/common_interface_defs.h>
// The sanitizer's allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                              void (*freeHook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

namespace zelvon::test {

namespace {

constexpr std::size_t kProbeMaxPatterns = 32;
constexpr std::size_t kProbeMaxPatternBytes = 1024;
constexpr std::size_t kProbeMaxFindings = 64;
constexpr int kProbeTracesShown = 6;

struct ProbePattern {
    unsigned char bytes[kProbeMaxPatternBytes];
    std::size_t size;
    int marker;
    bool utf16;
};

struct ProbeFinding {
    int pattern;
    std::size_t blockSize;
};

// All static: the probe itself never frees a block while it watches.
ProbePattern probePatterns[kProbeMaxPatterns];
std::atomic<int> probePatternCount{0};
std::atomic<bool> probeActive{false};
std::atomic<std::size_t> probeScanned{0};
ProbeFinding probeFindings[kProbeMaxFindings];
std::atomic<int> probeFindingCount{0};
std::atomic<int> probeTraces{0};
thread_local bool probeIgnoredThread = false;
thread_local bool probeInHook = false;

bool probeContains(const unsigned char* block, std::size_t size, const ProbePattern& pattern) {
    if (pattern.size == 0 || size < pattern.size)
        return false;
    const unsigned char first = pattern.bytes[0];
    for (std::size_t i = 0; i + pattern.size <= size; ++i) {
        if (block[i] != first)
            continue;
        std::size_t j = 1;
        while (j < pattern.size && block[i + j] == pattern.bytes[j])
            ++j;
        if (j == pattern.size)
            return true;
    }
    return false;
}

void probeTrace() {
    if (probeTraces.fetch_add(1) >= kProbeTracesShown)
        return;
    std::fputs("-- a marker was freed here:\n", stderr);
#if defined(ZELVON_PROBE_SANITIZER)
    __sanitizer_print_stack_trace();
#else
    void* frames[48];
    const int n = backtrace(frames, 48);
    backtrace_symbols_fd(frames, n, 2);
#endif
}

void probeScan(const void* block, std::size_t size) {
    if (block == nullptr || probeIgnoredThread || probeInHook || !probeActive.load(std::memory_order_relaxed))
        return;
    probeInHook = true;
    probeScanned.fetch_add(1, std::memory_order_relaxed);
    const int patterns = probePatternCount.load(std::memory_order_relaxed);
    for (int p = 0; p < patterns; ++p) {
        if (probeContains(static_cast<const unsigned char*>(block), size, probePatterns[p])) {
            const int at = probeFindingCount.fetch_add(1);
            if (at < static_cast<int>(kProbeMaxFindings))
                probeFindings[at] = ProbeFinding{p, size};
            probeTrace();
        }
    }
    probeInHook = false;
}

#if defined(ZELVON_PROBE_SANITIZER)
// The sanitizer takes both hooks or neither.
void probeSanitizerMallocHook(const volatile void*, std::size_t) {}

void probeSanitizerFreeHook(const volatile void* block) {
    const void* p = const_cast<const void*>(block);
    if (p != nullptr && !probeIgnoredThread && !probeInHook)
        probeScan(p, __sanitizer_get_allocated_size(p));
}
#endif

void probeAdd(std::string_view marker, int index, bool utf16) {
    const int at = probePatternCount.load();
    if (at >= static_cast<int>(kProbeMaxPatterns))
        return;
    ProbePattern& pattern = probePatterns[at];
    std::size_t size = 0;
    for (const char c : marker) {
        if (size + (utf16 ? 2 : 1) > kProbeMaxPatternBytes)
            break;
        pattern.bytes[size++] = static_cast<unsigned char>(c);
        if (utf16)
            pattern.bytes[size++] = 0; // ASCII markers: UTF-16LE is each byte and a zero
    }
    pattern.size = size;
    pattern.marker = index;
    pattern.utf16 = utf16;
    probePatternCount.store(at + 1);
}

} // namespace

void FreedBlockProbe::watch(const std::vector<std::string_view>& markers) {
#if defined(ZELVON_PROBE_SANITIZER)
    static const bool installed = [] {
        return __sanitizer_install_malloc_and_free_hooks(probeSanitizerMallocHook, probeSanitizerFreeHook) != 0;
    }();
    if (!installed)
        std::fputs("-- the sanitizer refused the free hook: nothing will be scanned\n", stderr);
#else
    // The first backtrace loads the unwinder, which allocates: do it before watching.
    void* warm[4];
    backtrace(warm, 4);
#endif
    probePatternCount.store(0);
    for (std::size_t i = 0; i < markers.size(); ++i) {
        probeAdd(markers[i], static_cast<int>(i), false);
        probeAdd(markers[i], static_cast<int>(i), true);
    }
    probeFindingCount.store(0);
    probeScanned.store(0);
    probeTraces = 0;
    probeActive.store(true);
}

std::vector<std::string> FreedBlockProbe::stop() {
    probeActive.store(false);
    std::vector<std::string> findings;
    const int count = std::min(probeFindingCount.load(), static_cast<int>(kProbeMaxFindings));
    for (int i = 0; i < count; ++i) {
        const ProbePattern& pattern = probePatterns[probeFindings[i].pattern];
        findings.push_back("marker " + std::to_string(pattern.marker) + (pattern.utf16 ? " (UTF-16)" : " (UTF-8)") +
                           " in a freed block of " + std::to_string(probeFindings[i].blockSize) + " bytes");
    }
    if (probeFindingCount.load() > count)
        findings.push_back("and " + std::to_string(probeFindingCount.load() - count) + " more");
    return findings;
}

void FreedBlockProbe::ignoreThisThread() {
    probeIgnoredThread = true;
}

std::size_t FreedBlockProbe::scanned() {
    return probeScanned.load();
}

} // namespace zelvon::test

#if !defined(ZELVON_PROBE_SANITIZER)
// This program's free and realloc stand in front of the C library's: a block is scanned before it is freed, and
// while the probe watches, a realloc always moves (so the old block is scanned as it is freed).
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_realloc(void* block, std::size_t size);

void free(void* block) {
    if (block != nullptr && !zelvon::test::probeIgnoredThread && !zelvon::test::probeInHook)
        zelvon::test::probeScan(block, malloc_usable_size(block));
    __libc_free(block);
}

void* realloc(void* block, std::size_t size) {
    if (block == nullptr || size == 0 || zelvon::test::probeIgnoredThread || zelvon::test::probeInHook ||
        !zelvon::test::probeActive.load(std::memory_order_relaxed))
        return __libc_realloc(block, size);
    void* moved = __libc_malloc(size);
    if (moved == nullptr)
        return nullptr;
    std::memcpy(moved, block, std::min(malloc_usable_size(block), size));
    free(block);
    return moved;
}
}
#endif
