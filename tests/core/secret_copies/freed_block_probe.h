// A probe in the allocator of this test program only: while it watches, every heap block freed on any thread but
// those that opt out (free, realloc that moves, operator delete) is scanned for marker secrets before it goes back to
// the allocator. Under AddressSanitizer it uses the sanitizer's free hook; otherwise this program's own free and
// realloc stand in front of the C library's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

namespace zelvon::test {

class FreedBlockProbe {
public:
    // Frees on the calling thread are not watched from now on (a test's own server, whose copies are not the
    // client's doing).
    static void ignoreThisThread();
    // Starts watching frees for the markers, each in UTF-8 and in UTF-16 (as a QString
    // holds it). The markers are copied into storage of the probe's own that is never freed.
    static void watch(const std::vector<std::string_view>& markers);
    // Stops watching. Each finding names the marker, its form and the size of the block that held it. A block
    // is counted once: the probe zeroes a block it found a marker in before it goes back to the allocator.
    static std::vector<std::string> stop();
    // Frees made by these libraries (named by a part of their file's path, "/libssh.so") are kept apart from the
    // program's own findings: their copies are out of the program's reach. A free counts as the library's when
    // the first code above the allocator that does not merely act for its caller (the C and C++ runtimes, the
    // sanitizers, Qt) lies in it. None by default.
    static void setLibrariesOutOfReach(const std::vector<std::string_view>& names);
    // The findings of the last watch that the libraries out of reach made.
    static std::vector<std::string> libraryFindings();
    // The blocks scanned since watch().
    static std::size_t scanned();

    // For a secret made while the probe watches, known only afterwards (a token drawn at random): from the next
    // watch() on, a copy of every freed block is kept in storage of the probe's own, and findInKept searches those
    // copies once the secret is known. keptOverflow() counts the bytes that did not fit; with any, a search may
    // miss a copy.
    static void keepFreedBlocks(bool on);
    static std::vector<std::string> findInKept(const std::vector<std::string_view>& markers);
    static std::size_t keptOverflow();
};

// What a leak looks like to the probe: a heap copy of the marker freed as it is, on the calling thread. A test
// plants one inside the path it watches to show that a copy left there would be found.
void leaveUnwipedCopy(std::string_view marker);

// Starts on construction and stops on destruction, whatever happens in between.
class ProbeScope {
public:
    explicit ProbeScope(const std::vector<std::string_view>& markers) { FreedBlockProbe::watch(markers); }
    ~ProbeScope() {
        if (!_stopped)
            FreedBlockProbe::stop();
    }
    std::vector<std::string> findings() {
        _stopped = true;
        return FreedBlockProbe::stop();
    }

private:
    bool _stopped = false;
};

} // namespace zelvon::test
