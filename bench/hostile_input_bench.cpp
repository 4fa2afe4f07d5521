// Hostile inputs made by hand, each read the way the program reads it: JSON nested 100,000 deep, a tar whose
// entries alternate between two deep folder chains, a ZIP whose 200 entries overlap one 50 MiB member with a bad
// CRC-32, and 49 MB of commas as CSV. Each is refused or read within a bound; the counters give the peak resident
// memory of each run over its start (VmHWM, reset before each benchmark through /proc/self/clear_refs).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <QTemporaryDir>

#include "base/json_parse.h"
#include "core/archive/tar.h"
#include "core/importers/csv.h"
#include "core/importers/import_record.h"
#include "core/importers/safe_zip.h"

#include <zlib.h>

using namespace zelvon;

namespace {

long statusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Resets the peak and gives the resident size it starts from.
long startMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKb("VmRSS");
}

void reportMemory(benchmark::State& state, long baselineKb) {
    state.counters["peak_over_start_MiB"] = static_cast<double>(statusKb("VmHWM") - baselineKb) / 1024.0;
}

// ---- JSON

void BM_JsonServerKeyAnswer100000Deep(benchmark::State& state) {
    const std::string text =
        R"({"keys":)" + std::string(100'000, '[') + std::string(100'000, ']') + R"(,"protocol":"zn1"})";
    const long baseline = startMemory();
    for (auto _ : state) {
        const Json value = parseJson(text);
        if (!value.is_discarded())
            state.SkipWithError("a deep answer was read");
    }
    reportMemory(state, baseline);
}
BENCHMARK(BM_JsonServerKeyAnswer100000Deep)->Unit(benchmark::kMillisecond);

// An object of 100,000 members, each holding a small nested value: built by moving, never copying.
void BM_JsonWideObject(benchmark::State& state) {
    std::string text = "{";
    for (int i = 0; i < 100'000; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + R"(":{"a":[1,{"b":[2,3]}],"c":"text"})";
    text += "}";
    const long baseline = startMemory();
    for (auto _ : state) {
        const Json value = parseJson(text);
        benchmark::DoNotOptimize(value.size());
    }
    reportMemory(state, baseline);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonWideObject)->Unit(benchmark::kMillisecond);

// ---- tar

Bytes alternatingChains(std::size_t depth, int entries) {
    Bytes archive;
    for (int i = 0; i < entries; ++i) {
        QString name;
        for (std::size_t level = 0; level < depth; ++level)
            name += QLatin1String(i % 2 == 0 ? "a/" : "b/");
        name += QStringLiteral("f%1").arg(i);
        const Bytes header = tar_detail::headerBlocks(name, 0, 0644, false, 0);
        archive.insert(archive.end(), header.begin(), header.end());
    }
    archive.resize(archive.size() + 1024, 0);
    return archive;
}

void extractAll(benchmark::State& state, const Bytes& archive, bool refused) {
    const long baseline = startMemory();
    for (auto _ : state) {
        QTemporaryDir dir;
        TarExtractor extractor(dir.path());
        try {
            extractor.feed(archive);
            extractor.finish();
            if (refused)
                state.SkipWithError("the archive was unpacked");
        } catch (const TarFormatException&) {
            if (!refused)
                state.SkipWithError("the archive was refused");
        }
    }
    reportMemory(state, baseline);
}

// 40 entries alternating between two chains 15,000 deep (1.3 MB): refused.
void BM_TarChains15000Deep(benchmark::State& state) {
    extractAll(state, alternatingChains(15'000, 40), true);
}
BENCHMARK(BM_TarChains15000Deep)->Unit(benchmark::kMillisecond);

// 400 entries alternating between two chains at the depth limit: unpacked, one walk per entry.
void BM_TarChains256Deep(benchmark::State& state) {
    extractAll(state, alternatingChains(256, 400), false);
}
BENCHMARK(BM_TarChains256Deep)->Unit(benchmark::kMillisecond);

// ---- ZIP

void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// One member of 50 MiB of zeros with a wrong CRC-32 and 200 directory entries that all point at it.
Bytes overlappingZip() {
    constexpr std::uint32_t size = 50u << 20;
    const Bytes zeros(size, 0);
    uLongf compressedSize = compressBound(size);
    Bytes compressed(compressedSize);
    z_stream s{};
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    s.next_in = const_cast<Bytef*>(zeros.data());
    s.avail_in = size;
    s.next_out = compressed.data();
    s.avail_out = static_cast<uInt>(compressed.size());
    deflate(&s, Z_FINISH);
    compressed.resize(s.total_out);
    deflateEnd(&s);
    const std::uint32_t badCrc = 0x12345678;

    Bytes out;
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 8);
    put32(out, 0);
    put32(out, badCrc);
    put32(out, static_cast<std::uint32_t>(compressed.size()));
    put32(out, size);
    put16(out, 1);
    put16(out, 0);
    out.push_back('m');
    out.insert(out.end(), compressed.begin(), compressed.end());
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 200; ++i) {
        const std::string name = "m" + std::to_string(i);
        put32(out, 0x02014B50);
        put16(out, 20);
        put16(out, 20);
        put16(out, 0);
        put16(out, 8);
        put32(out, 0);
        put32(out, badCrc);
        put32(out, static_cast<std::uint32_t>(compressed.size()));
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, 0);
        out.insert(out.end(), name.begin(), name.end());
    }
    const auto directorySize = static_cast<std::uint32_t>(out.size()) - directoryOffset;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 200);
    put16(out, 200);
    put32(out, directorySize);
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

void BM_ZipTwoHundredOverlappingBadMembers(benchmark::State& state) {
    const Bytes archive = overlappingZip();
    const long baseline = startMemory();
    for (auto _ : state) {
        SafeZip zip = SafeZip::open(archive);
        int refused = 0;
        for (const ZipEntry& entry : zip.entries()) {
            try {
                zip.read(entry);
            } catch (const ImportFormatException&) {
                ++refused;
            }
        }
        if (refused != 200)
            state.SkipWithError("a member was read");
    }
    reportMemory(state, baseline);
}
BENCHMARK(BM_ZipTwoHundredOverlappingBadMembers)->Unit(benchmark::kMillisecond);

// ---- CSV

void BM_CsvOfCommasOnly(benchmark::State& state) {
    const QString text(49'000'000, u',');
    const long baseline = startMemory();
    for (auto _ : state) {
        try {
            parseCsvRows(text);
            state.SkipWithError("51 million cells were read");
        } catch (const ImportFormatException&) {
        }
    }
    reportMemory(state, baseline);
}
BENCHMARK(BM_CsvOfCommasOnly)->Unit(benchmark::kMillisecond);

} // namespace
