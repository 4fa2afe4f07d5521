// Reading 50 MB JSON exports with the whole reader (bytes to text, text to JSON, JSON to records): Dashlane's
// older JSON, the "export.data" of a 1PUX archive (deflated, so inflating is part of the work) and Proton
// Pass's JSON. Each export holds about 95,000 items of about 520 bytes with non-ASCII letters, escapes and
// secrets, under the 100,000-item limit. Besides the speed, each run reports the peak memory it needed above
// what was in use before it (the resident high-water mark, reset through /proc before the parse).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <malloc.h>
#include <zlib.h>

#include "core/importers/dashlane_importers.h"
#include "core/importers/one_password_importers.h"
#include "core/importers/proton_pass_importers.h"
#include "core/importers/safe_zip.h"

using namespace zelvon;

namespace {

// An upper bound: each generator gives itemList this budget less a reserve for its own opening and
// closing JSON.
constexpr std::size_t kTextBytes = 50'000'000;

// A note that pads an item to its share of the file: whole phrases (some with escapes and non-ASCII letters),
// then blanks.
std::string padding(std::size_t length, int i) {
    const std::string phrase =
        (i % 3 == 0) ? "Caf\\u00e9 r\xC3\xA9sum\xC3\xA9 \\\"quoted\\\" line\\n " : "plain words here, ";
    std::string out;
    // Only whole phrases are added, so no escape or two-byte letter is cut in half. With length
    // 100 and i = 1, five 18-byte phrases make 90 bytes and ten blanks fill the rest. The
    // condition also keeps the subtraction below from wrapping around.
    while (out.size() + phrase.size() <= length)
        out += phrase;
    out.append(length - out.size(), ' ');
    return out;
}

// Items joined into one list until the text reaches its budget; `item` makes the JSON of item i with a note.
template <typename Item> std::string itemList(std::size_t budget, Item item) {
    // The size of each item in bytes, not characters, without its comma. Raising it lowers the
    // item count and lowering it raises the count, so it also decides how near an export comes to
    // the item limit.
    constexpr std::size_t kPerItem = 526;
    std::string out = "[";
    // The 2 leaves room for the comma and the closing bracket. From the second item on, the text
    // is 527 * i bytes long here; with Dashlane's budget of 49,999,960 the last i to pass is
    // 94,875, which gives 94,876 items.
    for (int i = 0; out.size() + kPerItem + 2 < budget; ++i) {
        if (i > 0)
            out += ',';
        // The item is built twice: first with an empty note to measure its fixed part, which grows
        // with the digits of i, then with a note filling the difference. An item already over the
        // target gets no padding instead of a wrapped-around length.
        const std::size_t bare = item(i, std::string()).size();
        out += item(i, padding(kPerItem > bare ? kPerItem - bare : 0, i));
    }
    out += ']';
    return out;
}

std::string dashlaneExport() {
    std::string text = "{\"AUTHENTIFIANT\":";
    // The wrapper around the list takes 34 bytes, 17 before and 17 after, so a reserve of 40 keeps
    // the whole text under kTextBytes.
    text += itemList(kTextBytes - 40, [](int i, const std::string& note) {
        const std::string n = std::to_string(i);
        // The note is pasted in unescaped, so it must already be valid inside a JSON string, as
        // padding() makes it. The password product fits an int: the last i gives 751,315,125.
        return "{\"title\":\"Site " + n + "\",\"login\":\"user" + n + "\",\"email\":\"user" + n +
               "@mail.example\",\"password\":\"pw-" + std::to_string(i * 7919) + " \",\"domain\":\"login.site" + n +
               ".example\",\"secondaryLogin\":\"\",\"note\":\"" + note + "\"}";
    });
    text += ",\"SECURENOTE\":[]}";
    return text;
}

std::string onePuxExportData() {
    std::string text = R"({"accounts":[{"attrs":{"name":"Me"},"vaults":[{"attrs":{"name":"Private"},"items":)";
    text += itemList(kTextBytes - 200, [](int i, const std::string& note) {
        const std::string n = std::to_string(i);
        return R"({"uuid":"u)" + n +
               R"(","favIndex":0,"categoryUuid":"001","state":"active","overview":{"title":"Site )" + n +
               R"(","url":"https://login.site)" + n + R"(.example","tags":["work"]},"details":{"loginFields":[)" +
               R"({"value":"user)" + n + R"(","designation":"username","name":"u","fieldType":"T"},{"value":"pw-)" +
               std::to_string(i * 7919) + R"(","designation":"password","name":"p","fieldType":"P"}],)" +
               R"("sections":[{"title":"More","fields":[{"title":"PIN","id":"pin","value":{"concealed":"1234"}}]}],)" +
               R"("notesPlain":")" + note + "\"}}";
    });
    // Closes, from the inside out, the vault, the vault list, the account, the account list and
    // the root object.
    text += "}]}]}";
    return text;
}

std::string protonExport() {
    std::string text =
        R"({"version":"1.20.0","userId":"u","encrypted":false,"vaults":{"v1":{"name":"Personal","items":)";
    text += itemList(kTextBytes - 200, [](int i, const std::string& note) {
        const std::string n = std::to_string(i);
        return R"({"state":1,"pinned":false,"files":[],"data":{"type":"login","metadata":{"name":"Site )" + n +
               R"(","note":")" + note + R"("},"content":{"itemUsername":"user)" + n +
               R"(","itemEmail":"","password":"pw-)" + std::to_string(i * 7919) +
               R"(","totpUri":"","urls":["https://login.site)" + n +
               R"(.example"],"passkeys":[]},"extraFields":[{"fieldName":"PIN","type":"hidden","data":{"content":"1234"}}]}})";
    });
    // Vaults are an object keyed by id here, not an array, so three braces close the vault, the
    // vault map and the root.
    text += "}}}";
    return text;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Low byte first, as ZIP fields require; bits above the lowest 16 are dropped.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

Bytes rawDeflate(const Bytes& data) {
    z_stream s{};
    // Negative window bits give a bare deflate stream without zlib's header and checksum, which is
    // the form ZIP method 8 stores.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for these settings, so a single Z_FINISH call can
    // complete the stream. The buffer is cut to the real length afterwards.
    Bytes out(deflateBound(&s, static_cast<uLong>(data.size())));
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// A 1PUX archive: "export.attributes" stored, "export.data" deflated.
Bytes onePuxArchive(const Bytes& exportData) {
    struct Member {
        std::string name;
        Bytes data;
        Bytes stored;
        std::uint16_t method;
        std::uint32_t offset = 0;
    };
    Member members[] = {{"export.attributes", bytesOf("{\"version\":3}"), {}, 0},
                        {"export.data", exportData, rawDeflate(exportData), 8}};
    members[0].stored = members[0].data;
    Bytes out;
    // The first pass writes local headers with their contents, the second the central directory.
    // Both share most fields in the same order, and the second needs the offsets noted in the
    // first: export.data starts at 60, after a 30-byte header, a 17-byte name and 13 stored bytes.
    for (int central = 0; central < 2; ++central) {
        const std::uint32_t directoryStart = static_cast<std::uint32_t>(out.size());
        for (Member& m : members) {
            if (!central)
                m.offset = static_cast<std::uint32_t>(out.size());
            put32(out, central ? 0x02014B50 : 0x04034B50);
            if (central)
                put16(out, 20);
            put16(out, 20);
            put16(out, 0);
            put16(out, m.method);
            put32(out, 0);
            // The checksum covers the uncompressed bytes, even for the deflated member. The
            // compressed size must come before the uncompressed one.
            put32(out, SafeZip::crc32(m.data));
            put32(out, static_cast<std::uint32_t>(m.stored.size()));
            put32(out, static_cast<std::uint32_t>(m.data.size()));
            put16(out, static_cast<std::uint32_t>(m.name.size()));
            put16(out, 0);
            if (central) {
                for (int i = 0; i < 3; ++i)
                    put16(out, 0); // comment length, disk, internal attributes
                put32(out, 0);     // external attributes
                put32(out, m.offset);
            }
            out.insert(out.end(), m.name.begin(), m.name.end());
            if (!central)
                out.insert(out.end(), m.stored.begin(), m.stored.end());
        }
        if (central) {
            // Measured before the end record is appended, so it counts directory entries alone: 46
            // + 17 and 46 + 11 bytes, 120 in total.
            const std::uint32_t directorySize = static_cast<std::uint32_t>(out.size()) - directoryStart;
            put32(out, 0x06054B50);
            put32(out, 0);
            // Entries on this disk, then entries in total; both must match the length of members.
            put16(out, 2);
            put16(out, 2);
            put32(out, directorySize);
            put32(out, directoryStart);
            put16(out, 0);
        }
    }
    return out;
}

// Kilobytes of a line of /proc/self/status ("VmHWM:", "VmRSS:").
long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The key must start the line and include its colon. stol skips the blanks after it and stops
    // before the unit; -1 means no line matched.
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// Resets the resident high-water mark to what is resident now; false where the system does not allow it.
bool resetPeak() {
    std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (!file)
        return false;
    const bool written = std::fputs("5", file) >= 0;
    // The text is buffered, so a refused write may only show when the file closes. fclose stands
    // first in the condition so that it runs even if fputs failed.
    return std::fclose(file) == 0 && written;
}

struct Export {
    const char* what;
    ImportInput input;
    // For 1PUX this is the inflated length, not the size of the archive in input.
    std::size_t textBytes; // the JSON text the reader turns into records
    int items;
};

void runImport(benchmark::State& state, const Importer& reader, const Export& file) {
    double peakMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Hands freed heap pages back to the system, so memory left from an earlier run doesn't
        // raise the baseline and hide part of the next parse's growth.
        malloc_trim(0);
        const long before = statusKiB("VmRSS:");
        const bool reset = resetPeak();
        state.ResumeTiming();
        const ImportParseResult result = reader.parse(file.input, {});
        // The peak is read while timing is paused, and the largest of the runs is kept. If the
        // reset was refused, the counter stays 0, as an old high-water mark would say nothing
        // about this parse.
        state.PauseTiming();
        if (reset)
            peakMiB = std::max(peakMiB, (statusKiB("VmHWM:") - before) / 1024.0);
        if (result.records.size() != file.items)
            state.SkipWithError("unexpected record count");
        state.ResumeTiming();
    }
    // Speed is counted in JSON text, so the 1PUX figure can be compared with the other two
    // although its input is smaller.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.textBytes));
    state.counters["peak_MiB"] = peakMiB;
    state.counters["text_MB"] = static_cast<double>(file.textBytes) / 1e6;
}

// Counts the password prefix, which each generated item holds exactly once and padding never
// contains. A new phrase or field with "pw-" in it would break the record check in runImport.
int countItems(const std::string& text) {
    int count = 0;
    for (std::size_t at = text.find("pw-"); at != std::string::npos; at = text.find("pw-", at + 3))
        ++count;
    return count;
}

const Export& dashlane() {
    // Built on the first call and kept until the process ends. The call is an argument of
    // runImport, so generating the text falls outside the timed loop.
    static const Export file = [] {
        const std::string text = dashlaneExport();
        return Export{"dashlane", {bytesOf(text), QStringLiteral("export.json")}, text.size(), countItems(text)};
    }();
    return file;
}

const Export& onePux() {
    static const Export file = [] {
        const std::string text = onePuxExportData();
        return Export{
            "1pux", {onePuxArchive(bytesOf(text)), QStringLiteral("export.1pux")}, text.size(), countItems(text)};
    }();
    return file;
}

const Export& proton() {
    static const Export file = [] {
        const std::string text = protonExport();
        return Export{"protonpass", {bytesOf(text), QStringLiteral("export.json")}, text.size(), countItems(text)};
    }();
    return file;
}

} // namespace

static void BM_DashlaneJsonImport_50MB(benchmark::State& state) {
    runImport(state, DashlaneJsonImporter(), dashlane());
}
// A fixed count, so peak_MiB is the highest of three parses.
BENCHMARK(BM_DashlaneJsonImport_50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_OnePuxImport_50MB(benchmark::State& state) {
    runImport(state, OnePuxImporter(), onePux());
}
BENCHMARK(BM_OnePuxImport_50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_ProtonPassJsonImport_50MB(benchmark::State& state) {
    runImport(state, ProtonPassJsonImporter(), proton());
}
BENCHMARK(BM_ProtonPassJsonImport_50MB)->Unit(benchmark::kMillisecond)->Iterations(3);
