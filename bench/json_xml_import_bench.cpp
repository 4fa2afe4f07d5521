// Reading the two large structured exports: a 50 MiB Bitwarden JSON export and a 50 MiB KeePass XML export,
// generated here, through the whole reader (bytes to records). Reports MB/s, and the peak resident memory of a
// parse against the file size (VmHWM, reset before each run through /proc/self/clear_refs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "core/importers/bitwarden_json.h"
#include "core/importers/keepass.h"

using namespace zelvon;

namespace {

constexpr std::size_t kFileBytes = 50u << 20;

long importBenchStatusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

void importBenchResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Appends every part to the text (plain appends: GCC 12 warns falsely on std::string's operator+ with literals).
template <typename... Parts> void put(std::string& text, const Parts&... parts) {
    (text.append(std::string_view(parts)), ...);
}

// Logins with a folder, two addresses, a TOTP key, two custom fields and a note of about 1.8 KB, with escapes
// and non-ASCII letters, until the file holds 50 MiB; a card every tenth item.
const Bytes& bitwardenExport() {
    static const Bytes file = [] {
        std::string text = R"({"encrypted":false,"folders":[)";
        for (int f = 0; f < 50; ++f) {
            const std::string id = std::to_string(f);
            put(text, f ? "," : "", R"({"id":"folder-)", id, R"(","name":"Team )", id, R"(/Servers"})");
        }
        put(text, R"(],"items":[)");
        std::string note;
        for (int i = 0; i < 40; ++i)
            put(note, R"(Caf\u00e9 line with \"quotes\" and words )");
        for (int i = 0; text.size() + 2 < kFileBytes - 4096; ++i) {
            const std::string n = std::to_string(i);
            put(text, i ? "," : "", R"({"id":"item-)", n, R"(","folderId":"folder-)", std::to_string(i % 50),
                R"(","name":"Site )", n, R"(","notes":")", note, R"(",)");
            if (i % 10 == 9) {
                put(text, R"("type":3,"card":{"cardholderName":"Holder )", n,
                    R"(","brand":"Visa","number":"4111111111111111","expMonth":"12","expYear":"2030","code":"123"}})");
                continue;
            }
            put(text, R"("type":1,"favorite":false,"fields":[{"name":"Region","value":"eu-west","type":0},)",
                R"({"name":"PIN","value":")", n, R"(","type":1}],"login":{"uris":[{"uri":"https://login.site)", n,
                R"(.example/path"},{"uri":"https://alt.site)", n, R"(.example"}],"username":"user)", n,
                R"(@mail.example","password":"pw-)", std::to_string(i * 7919),
                R"(","totp":"JBSWY3DPEHPK3PXP"},"deletedDate":null})");
        }
        put(text, "]}");
        return Bytes(text.begin(), text.end());
    }();
    return file;
}

// Entries in nested groups with the standard strings, a custom string, tags, times and a history version each,
// until the file holds 50 MiB.
const Bytes& keePassExport() {
    static const Bytes file = [] {
        std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile><Meta>"
                           "<Generator>KeePass</Generator><RecycleBinUUID>bin</RecycleBinUUID></Meta><Root><Group>"
                           "<UUID>root</UUID><Name>Database</Name>\n";
        std::string notes;
        for (int i = 0; i < 20; ++i)
            put(notes, "Caf\xC3\xA9 line &amp; &lt;words&gt;\n");
        int group = 0;
        std::string strings;
        for (int i = 0; text.size() < kFileBytes - 4096; ++i) {
            if (i % 200 == 0) {
                if (i)
                    put(text, "</Group></Group>\n");
                const std::string g = std::to_string(group++);
                put(text, "<Group><UUID>g", g, "</UUID><Name>Team ", g, "</Name><Group><UUID>s", g,
                    "</UUID><Name>Servers</Name>\n");
            }
            const std::string n = std::to_string(i);
            strings.clear();
            put(strings, "<String><Key>Title</Key><Value>Site ", n,
                "</Value></String><String><Key>UserName</Key><Value>user", n,
                "@mail.example</Value></String><String><Key>Password</Key><Value ProtectInMemory=\"True\">pw-",
                std::to_string(i * 7919), "</Value></String><String><Key>URL</Key><Value>https://login.site", n,
                ".example/path?a=1&amp;b=2</Value></String><String><Key>Notes</Key><Value>", notes,
                "</Value></String><String><Key>Department</Key><Value>Ops</Value></String>");
            put(text, "<Entry><UUID>e", n, "</UUID><Tags>work;servers</Tags><Times><CreationTime>",
                "2024-01-01T00:00:00Z</CreationTime></Times>", strings, "<History><Entry>", strings,
                "</Entry></History></Entry>\n");
        }
        put(text, "</Group></Group></Group></Root></KeePassFile>\n");
        return Bytes(text.begin(), text.end());
    }();
    return file;
}

void runImportBench(benchmark::State& state, const Importer& reader, const ImportInput& input) {
    importBenchResetPeak();
    const long baseline = importBenchStatusKb("VmRSS");
    qsizetype records = 0;
    for (auto _ : state) {
        const ImportParseResult result = reader.parse(input, {});
        records = result.records.size();
        benchmark::DoNotOptimize(result);
    }
    const long peak = importBenchStatusKb("VmHWM");
    const double fileMiB = static_cast<double>(input.bytes.size()) / (1 << 20);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.bytes.size()));
    state.counters["records"] = static_cast<double>(records);
    state.counters["file_MiB"] = fileMiB;
    state.counters["peak_over_start_MiB"] = static_cast<double>(peak - baseline) / 1024.0;
    state.counters["peak_per_file_byte"] = static_cast<double>(peak - baseline) / 1024.0 / fileMiB;
}

} // namespace

static void BM_BitwardenJson_50MiB(benchmark::State& state) {
    const ImportInput input{bitwardenExport(), QStringLiteral("bitwarden_export.json")};
    runImportBench(state, BitwardenJsonImporter(), input);
}
BENCHMARK(BM_BitwardenJson_50MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same read of an export file named by ZELVON_BENCH_BITWARDEN_FILE, once, so that the whole process can be
// timed against another program that reads that file. Skipped without the variable.
static void BM_BitwardenJson_File(benchmark::State& state) {
    const char* path = std::getenv("ZELVON_BENCH_BITWARDEN_FILE");
    if (!path) {
        state.SkipWithError("ZELVON_BENCH_BITWARDEN_FILE names no file");
        for (auto _ : state) {
        }
        return;
    }
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    Bytes bytes(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const ImportInput input{std::move(bytes), QStringLiteral("bitwarden_export.json")};
    runImportBench(state, BitwardenJsonImporter(), input);
}
BENCHMARK(BM_BitwardenJson_File)->Unit(benchmark::kMillisecond)->Iterations(1);

static void BM_KeePassXml_50MiB(benchmark::State& state) {
    const ImportInput input{keePassExport(), QStringLiteral("keepass_export.xml")};
    runImportBench(state, KeePassXmlImporter(), input);
}
BENCHMARK(BM_KeePassXml_50MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
