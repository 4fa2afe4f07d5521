#include "freed_block_probe.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include <dlfcn.h>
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
    // Freed by a library set out of reach.
    bool library;
};

constexpr std::size_t kProbeMaxLibraries = 8;
constexpr std::size_t kProbeMaxLibraryName = 64;
constexpr int kProbeMaxFrames = 48;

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
#if !defined(ZELVON_PROBE_SANITIZER)
// The address that the current free or realloc returns to (this program's own allocator front).
thread_local void* probeFreeCaller = nullptr;
#endif
char probeLibraries[kProbeMaxLibraries][kProbeMaxLibraryName];
std::atomic<int> probeLibraryCount{0};

// Copies of the freed blocks while keeping: each a size, then its bytes. Only the pages written are ever touched.
constexpr std::size_t kProbeKeptCapacity = 64u << 20;
unsigned char probeKept[kProbeKeptCapacity];
std::atomic<std::size_t> probeKeptUsed{0};
std::atomic<std::size_t> probeKeptOverflow{0};
std::atomic<bool> probeKeeping{false};

void probeKeep(const void* block, std::size_t size) {
    const std::size_t need = sizeof(std::size_t) + size;
    const std::size_t at = probeKeptUsed.fetch_add(need);
    if (at + need > kProbeKeptCapacity) {
        probeKeptOverflow.fetch_add(size);
        return;
    }
    std::memcpy(probeKept + at, &size, sizeof size);
    std::memcpy(probeKept + at + sizeof size, block, size);
}

bool probeModuleIs(const char* file, const char* part) {
    return file != nullptr && std::strstr(file, part) != nullptr;
}

// Code that frees on behalf of its caller: the C library, the C++ runtime, the sanitizers' runtime and Qt.
bool probeActsForItsCaller(const char* file) {
    return probeModuleIs(file, "/libc.so") || probeModuleIs(file, "/libstdc++.so") ||
           probeModuleIs(file, "/libasan.so") || probeModuleIs(file, "/libubsan.so") || probeModuleIs(file, "/libQt6");
}

// Whether the block was freed by a library set out of reach: the first code on the stack, above the allocator,
// that does not merely act for its caller lies in one of those libraries.
bool probeFreedByLibrary() {
    const int libraries = probeLibraryCount.load();
    if (libraries == 0)
        return false;
    void* frames[kProbeMaxFrames];
    const int n = backtrace(frames, kProbeMaxFrames);
    int from = -1;
#if defined(ZELVON_PROBE_SANITIZER)
    for (int i = 0; i < n; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) && probeModuleIs(info.dli_fname, "/libasan.so"))
            from = i + 1;
    }
#else
    for (int i = 0; i < n && from < 0; ++i)
        if (frames[i] == probeFreeCaller)
            from = i;
#endif
    for (int i = from < 0 ? n : from; i < n; ++i) {
        Dl_info info{};
        if (!dladdr(frames[i], &info))
            return false;
        if (probeActsForItsCaller(info.dli_fname))
            continue;
        for (int l = 0; l < libraries; ++l)
            if (probeModuleIs(info.dli_fname, probeLibraries[l]))
                return true;
        return false;
    }
    return false;
}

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

void probeTrace(const ProbePattern& pattern, std::size_t blockSize) {
    if (probeTraces.fetch_add(1) >= kProbeTracesShown)
        return;
    char line[128];
    std::snprintf(line, sizeof line, "-- marker %d (%s) was freed in a block of %zu bytes here:\n", pattern.marker,
                  pattern.utf16 ? "UTF-16" : "UTF-8", blockSize);
    std::fputs(line, stderr);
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
    if (probeKeeping.load(std::memory_order_relaxed))
        probeKeep(block, size);
    const int patterns = probePatternCount.load(std::memory_order_relaxed);
    bool found = false;
    std::optional<bool> library;
    for (int p = 0; p < patterns; ++p) {
        if (probeContains(static_cast<const unsigned char*>(block), size, probePatterns[p])) {
            if (!library)
                library = probeFreedByLibrary();
            const int at = probeFindingCount.fetch_add(1);
            if (at < static_cast<int>(kProbeMaxFindings))
                probeFindings[at] = ProbeFinding{p, size, *library};
            if (!*library)
                probeTrace(probePatterns[p], size);
            found = true;
        }
    }
    // Each copy is counted once: a block that reaches the allocator again would otherwise still hold it when it
    // is handed out and freed by someone else.
    if (found)
        std::memset(const_cast<void*>(block), 0, size);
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

void probeFill(ProbePattern& pattern, std::string_view marker, int index, bool utf16) {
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
}

void probeAdd(std::string_view marker, int index, bool utf16) {
    const int at = probePatternCount.load();
    if (at >= static_cast<int>(kProbeMaxPatterns))
        return;
    probeFill(probePatterns[at], marker, index, utf16);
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
#endif
    // The first backtrace loads the unwinder, and the first dladdr may read symbol tables: both before watching.
    void* warm[4];
    const int frames = backtrace(warm, 4);
    Dl_info info{};
    if (frames > 0)
        dladdr(warm[0], &info);
    probePatternCount.store(0);
    for (std::size_t i = 0; i < markers.size(); ++i) {
        probeAdd(markers[i], static_cast<int>(i), false);
        probeAdd(markers[i], static_cast<int>(i), true);
    }
    probeFindingCount.store(0);
    probeScanned.store(0);
    probeTraces = 0;
    probeKeptUsed.store(0);
    probeKeptOverflow.store(0);
    probeActive.store(true);
}

namespace {

std::vector<std::string> probeList(bool library) {
    std::vector<std::string> findings;
    const int count = std::min(probeFindingCount.load(), static_cast<int>(kProbeMaxFindings));
    for (int i = 0; i < count; ++i) {
        if (probeFindings[i].library != library)
            continue;
        const ProbePattern& pattern = probePatterns[probeFindings[i].pattern];
        findings.push_back("marker " + std::to_string(pattern.marker) + (pattern.utf16 ? " (UTF-16)" : " (UTF-8)") +
                           " in a freed block of " + std::to_string(probeFindings[i].blockSize) + " bytes");
    }
    if (!library && probeFindingCount.load() > count)
        findings.push_back("and " + std::to_string(probeFindingCount.load() - count) + " more");
    return findings;
}

} // namespace

std::vector<std::string> FreedBlockProbe::stop() {
    probeActive.store(false);
    return probeList(false);
}

std::vector<std::string> FreedBlockProbe::libraryFindings() {
    return probeList(true);
}

void FreedBlockProbe::setLibrariesOutOfReach(const std::vector<std::string_view>& names) {
    probeLibraryCount.store(0);
    int count = 0;
    for (std::string_view name : names) {
        if (count >= static_cast<int>(kProbeMaxLibraries) || name.size() >= kProbeMaxLibraryName)
            continue;
        std::memcpy(probeLibraries[count], name.data(), name.size());
        probeLibraries[count][name.size()] = '\0';
        ++count;
    }
    probeLibraryCount.store(count);
}

void FreedBlockProbe::ignoreThisThread() {
    probeIgnoredThread = true;
}

std::size_t FreedBlockProbe::scanned() {
    return probeScanned.load();
}

void FreedBlockProbe::keepFreedBlocks(bool on) {
    probeKeeping.store(on);
}

std::vector<std::string> FreedBlockProbe::findInKept(const std::vector<std::string_view>& markers) {
    std::vector<std::string> findings;
    const std::size_t used = std::min(probeKeptUsed.load(), kProbeKeptCapacity);
    for (std::size_t m = 0; m < markers.size(); ++m) {
        for (const bool utf16 : {false, true}) {
            ProbePattern pattern{};
            probeFill(pattern, markers[m], static_cast<int>(m), utf16);
            std::size_t at = 0;
            while (at + sizeof(std::size_t) <= used) {
                std::size_t block = 0;
                std::memcpy(&block, probeKept + at, sizeof block);
                at += sizeof block;
                if (at + block > used)
                    break;
                if (probeContains(probeKept + at, block, pattern))
                    findings.push_back("marker " + std::to_string(m) + (utf16 ? " (UTF-16)" : " (UTF-8)") +
                                       " in a freed block of " + std::to_string(block) + " bytes");
                at += block;
            }
        }
    }
    return findings;
}

std::size_t FreedBlockProbe::keptOverflow() {
    return probeKeptOverflow.load();
}

void leaveUnwipedCopy(std::string_view marker) {
    // Opaque to the optimiser, so the copy is made and freed for real.
    auto* volatile copy = new std::string(marker);
    delete copy;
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
    if (block != nullptr && !zelvon::test::probeIgnoredThread && !zelvon::test::probeInHook) {
        zelvon::test::probeFreeCaller = __builtin_return_address(0);
        zelvon::test::probeScan(block, malloc_usable_size(block));
    }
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
    zelvon::test::probeFreeCaller = __builtin_return_address(0);
    zelvon::test::probeScan(block, malloc_usable_size(block));
    __libc_free(block);
    return moved;
}
}
#endif
