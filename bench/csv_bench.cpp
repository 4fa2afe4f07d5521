// Reading a 50 MiB browser password export: bytes to text, text to rows, and the whole reader (rows to
// records). The file has the most rows a CSV import takes (a header and 100,000 records), each about 520 bytes
// with a long note, quoted cells, doubled quotation marks and non-ASCII letters.
#include <benchmark/benchmark.h>

#include <limits>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/huge_pages.h"
#include "core/importers/browser_csv.h"
#include "core/importers/csv.h"
#include "core/importers/text_decoding.h"

using namespace zelvon;

namespace {

constexpr std::size_t kFileBytes = 50u << 20;
constexpr int kRecords = 100'000;

const Bytes& exportFile() {
    static const Bytes file = [] {
        std::string text = "name,url,username,password,note\n";
        const std::size_t perRow = kFileBytes / kRecords;
        std::string note;
        for (int i = 0; i < kRecords; ++i) {
            std::string row = "Site " + std::to_string(i) + ",https://login.site" + std::to_string(i) +
                              ".example/path?x=1,user" + std::to_string(i) + "@mail.example,";
            row += (i % 7 == 0) ? "\"p,w\"\"" + std::to_string(i) + "\"\"\"" : "pw-" + std::to_string(i * 7919);
            row += ",\"";
            note.clear();
            while (row.size() + note.size() + 3 < perRow)
                note +=
                    (i % 5 == 0) ? "Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9, \"\"quoted\"\" line\r\n" : "plain words here, ";
            note.resize(perRow - row.size() - 3);
            if (!note.empty() && note.back() == '"')
                note.back() = '.';
            row += note;
            row += "\"\n";
            text += row;
        }
        return Bytes(text.begin(), text.end());
    }();
    return file;
}

// The minor page faults of this process so far: pages it touched for the first time.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

} // namespace

static void BM_DecodeText_50MiB(benchmark::State& state) {
    const Bytes& file = exportFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeText(file));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_DecodeText_50MiB)->Unit(benchmark::kMillisecond);

static void BM_ParseCsvRows_50MiB(benchmark::State& state) {
    const Bytes& file = exportFile();
    const QString text = decodeText(file);
    for (auto _ : state)
        benchmark::DoNotOptimize(parseCsvRows(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ParseCsvRows_50MiB)->Unit(benchmark::kMillisecond);

// Decoding and splitting together: what the table of an import costs (a UTF-8 file is split as it stands and
// only its cells are decoded).
static void BM_DecodeAndParseCsv_50MiB(benchmark::State& state) {
    const Bytes& file = exportFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(CsvTable::tryParseFile(file));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_DecodeAndParseCsv_50MiB)->Unit(benchmark::kMillisecond);

// The counter fresh_MiB is the memory each run touched for the first time (the process's minor page faults): in a
// fresh process the first run touches all of its result, and each of those pages costs the kernel a fault and a
// clearing; with the memory kept (/warm) it falls towards nothing.
static void BM_ChromiumImport_50MiB(benchmark::State& state) {
    const ImportInput input{exportFile(), QStringLiteral("passwords.csv")};
    const ChromiumCsvImporter reader;
    const long faultsBefore = minorFaults();
    for (auto _ : state) {
        const ImportParseResult result = reader.parse(input, {});
        if (result.records.size() != kRecords)
            state.SkipWithError("unexpected record count");
        benchmark::DoNotOptimize(result);
    }
    const double pages = static_cast<double>(minorFaults() - faultsBefore) / static_cast<double>(state.iterations());
    state.counters["fresh_MiB"] = pages * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.bytes.size()));
}
// One run: alone in its process (--benchmark_filter='BM_ChromiumImport_50MiB/iter') it is the cold first import. Left
// to choose its count, a first run quicker than the minimum time was followed by warm runs, and those were reported.
BENCHMARK(BM_ChromiumImport_50MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// The result of the import made again from texts at hand, without reading anything: every text copied into a fresh
// one, the records and their lists made as the reader makes them, then let go. What allocating and first touching
// the result costs, the floor under BM_ChromiumImport_50MiB that no faster reading lowers.
static void BM_ChromiumResultOnly_50MiB(benchmark::State& state) {
    const ImportInput input{exportFile(), QStringLiteral("passwords.csv")};
    const ImportParseResult parsed = ChromiumCsvImporter().parse(input, {});
    const auto fresh = [](const QString& text) { return QString(text.constData(), text.size()); };
    for (auto _ : state) {
        ImportParseResult result;
        result.sourceName = parsed.sourceName;
        result.records.reserve(parsed.records.size());
        adviseHugePages(result.records.constData(),
                        static_cast<std::size_t>(result.records.capacity()) * sizeof(ImportRecord));
        for (const ImportRecord& from : parsed.records) {
            ImportRecord record(from.kind, fresh(from.where));
            record.title = fresh(from.title);
            for (const QString& url : from.urls)
                record.urls.append(fresh(url));
            record.username = fresh(from.username);
            record.password = fresh(from.password);
            record.notes = fresh(from.notes);
            result.records.append(std::move(record));
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.bytes.size()));
}
BENCHMARK(BM_ChromiumResultOnly_50MiB)->Unit(benchmark::kMillisecond);

// The same work with the allocator keeping its memory between runs. On a machine where touching fresh memory
// is slow (virtual machines), the runs above mostly measure page faults; these measure the reading itself.
static void keepAllocatorMemory(const benchmark::State&) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}
BENCHMARK(BM_DecodeText_50MiB)
    ->Name("BM_DecodeText_50MiB/warm")
    ->Setup(keepAllocatorMemory)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCsvRows_50MiB)
    ->Name("BM_ParseCsvRows_50MiB/warm")
    ->Setup(keepAllocatorMemory)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndParseCsv_50MiB)
    ->Name("BM_DecodeAndParseCsv_50MiB/warm")
    ->Setup(keepAllocatorMemory)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChromiumImport_50MiB)
    ->Name("BM_ChromiumImport_50MiB/warm")
    ->Setup(keepAllocatorMemory)
    ->Unit(benchmark::kMillisecond);
