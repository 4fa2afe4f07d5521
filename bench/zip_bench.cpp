// Reading a 50 MiB deflated member through the bounded ZIP reader (64 KiB input steps, size and CRC-32
// checks), against zlib inflating the same bytes in one call into a ready buffer. The member is CSV-like text
// that deflates about four to one.
#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <string>

#include <malloc.h>
#include <zlib.h>

#include "core/importers/safe_zip.h"

using namespace zelvon;

namespace {

// 50 times 1,048,576, which is 52,428,800 bytes before compression.
constexpr std::size_t kMemberBytes = 50u << 20;

// The fixed seed and the plain remainders give the same text in every run, so the compressed size
// does not vary between runs either.
Bytes memberText() {
    std::mt19937 random(7);
    const char* words[] = {"alpha", "bravo", "login",       "https://",   "example", "password", "note",
                           "user",  "mail",  "Caf\xC3\xA9", "2024-01-01", "secure",  "vault",    "account"};
    std::string text;
    text.reserve(kMemberBytes);
    while (text.size() < kMemberBytes) {
        text += words[random() % std::size(words)];
        text += (random() % 9 == 0) ? "\n" : ",";
        text += std::to_string(random() % 100000);
    }
    // One round adds at most 16 bytes, so the loop can overshoot by up to 15. The cut makes the
    // size exact and may fall in the middle of a word.
    text.resize(kMemberBytes);
    return Bytes(text.begin(), text.end());
}

Bytes rawDeflate(const Bytes& data) {
    z_stream s{};
    // Negative window bits select a bare deflate stream without zlib's header and checksum, the
    // form a ZIP member holds.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound is the worst case for these settings, so a single deflate call with Z_FINISH can
    // complete. It has to be asked after deflateInit2, which fixes the settings.
    Bytes out(deflateBound(&s, static_cast<uLong>(data.size())));
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    // Shrinks the buffer from the bound to the bytes really written, as its size goes into the
    // archive's headers.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// ZIP fields are little-endian, low byte first: 0x4B50 is written as 50 4B.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The member order matters: compressed is initialized from member, and the constructor body needs
// both.
struct Fixture {
    Bytes member = memberText();
    Bytes compressed = rawDeflate(member);
    Bytes archive;

    Fixture() {
        const std::uint32_t crc = SafeZip::crc32(member);
        const std::string name = "credentials.csv";
        // Pass 0 writes the local header, the name and the data. Pass 1 writes the central
        // directory entry, which repeats most of the same fields.
        for (int central = 0; central < 2; ++central) {
            put32(archive, central ? 0x02014B50 : 0x04034B50);
            // Only the central entry has this extra version field, ahead of the version needed to
            // extract.
            if (central)
                put16(archive, 20);
            put16(archive, 20);
            put16(archive, 0);
            // Method 8 is deflate. The zero flags before it mean that the CRC and sizes stand in
            // the header itself, not after the data.
            put16(archive, 8);
            put32(archive, 0);
            put32(archive, crc);
            put32(archive, static_cast<std::uint32_t>(compressed.size()));
            put32(archive, static_cast<std::uint32_t>(member.size()));
            put16(archive, static_cast<std::uint32_t>(name.size()));
            put16(archive, 0);
            if (central) {
                for (int i = 0; i < 3; ++i)
                    put16(archive, 0); // comment length, disk, internal attributes
                put32(archive, 0);     // external attributes
                put32(archive, 0);     // local header offset
            }
            archive.insert(archive.end(), name.begin(), name.end());
            if (!central)
                archive.insert(archive.end(), compressed.begin(), compressed.end());
        }
        // The directory starts after the 30-byte local header, the 15-byte name and the data. Its
        // single entry takes 46 + 15 = 61 bytes, the size written below.
        const std::uint32_t directoryOffset = static_cast<std::uint32_t>(30 + name.size() + compressed.size());
        put32(archive, 0x06054B50);
        // Covers two 16-bit disk numbers at once, and the two ones that follow are the entry
        // counts for this disk and in total.
        put32(archive, 0);
        put16(archive, 1);
        put16(archive, 1);
        put32(archive, static_cast<std::uint32_t>(46 + name.size()));
        put32(archive, directoryOffset);
        put16(archive, 0);
    }
};

// Built on the first call and shared by all the benchmarks. They call it before their loops, so
// generating and compressing the text is not timed.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

} // namespace

static void BM_ZlibInflate_50MiB(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        Bytes out(f.member.size());
        z_stream s{};
        inflateInit2(&s, -MAX_WBITS);
        s.next_in = const_cast<Bytef*>(f.compressed.data());
        s.avail_in = static_cast<uInt>(f.compressed.size());
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        // The output buffer has exactly the member's size, so one call must reach the end of the
        // stream. Any other result marks the run as failed, and inflateEnd still releases the
        // state.
        if (inflate(&s, Z_FINISH) != Z_STREAM_END)
            state.SkipWithError("inflate failed");
        inflateEnd(&s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.member.size()));
}

static void BM_SafeZipRead_50MiB(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        // Opening is inside the loop, so reading the archive's directory is timed along with the
        // member.
        SafeZip zip = SafeZip::open(f.archive);
        Bytes out = zip.read(zip.entries().front());
        benchmark::DoNotOptimize(out.data());
        wipe(out);
    }
    // Counts uncompressed bytes, as the zlib benchmark does, so the two throughputs compare
    // directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.member.size()));
}

// With the allocator keeping its memory between runs, so that the first touch of fresh pages (slow on
// virtual machines) does not hide the inflating itself. Both sides run the same way.
static void keepAllocatorMemory(const benchmark::State&) {
    // With no mmap allowed, large buffers come from the heap, and the highest trim threshold stops
    // freed memory from going back to the system. Both settings hold for the whole process.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

// The plain runs are registered ahead of the warm ones, because the allocator settings stay in
// force once a warm run has set them.
BENCHMARK(BM_ZlibInflate_50MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SafeZipRead_50MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate_50MiB)
    ->Name("BM_ZlibInflate_50MiB/warm")
    ->Setup(keepAllocatorMemory)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SafeZipRead_50MiB)
    ->Name("BM_SafeZipRead_50MiB/warm")
    ->Setup(keepAllocatorMemory)
    ->Unit(benchmark::kMillisecond);
