// Writing and reading a tree of mixed file sizes as a tar stream, against GNU tar on the same tree in the
// same run. The tree holds ZELVON_TAR_BENCH_MIB mebibytes (1024 unless set): a quarter in small files
// (1 to 64 KiB), a quarter in medium files (256 KiB to 4 MiB), half in large files (32 to 128 MiB), spread
// over nested folders. Each iteration times this code and GNU tar one after the other; the counters give
// both times and their ratio (ours / GNU tar).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>

#include "core/archive/tar.h"

using namespace zelvon;
namespace fs = std::filesystem;

namespace {

using Seconds = std::chrono::duration<double>;

// The size of the file content in bytes: unset gives 1024 * 1024 * 1024 = 1,073,741,824. Text that
// does not start with a number reads as 0, which leaves a tree of folders without files.
std::int64_t treeBytes() {
    const char* mib = std::getenv("ZELVON_TAR_BENCH_MIB");
    return (mib ? std::atoll(mib) : 1024) * 1024 * 1024;
}

void writeFile(const std::string& path, std::int64_t size, std::mt19937_64& random) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    // 131,072 words of 8 bytes are 1,048,576 bytes, the same as the 1 << 20 cap on each write
    // below; the two must change together, or a write could read past the block.
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB of words
    while (size > 0) {
        for (auto& word : block)
            word = random();
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 20));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot write " + path);
        size -= static_cast<std::int64_t>(n);
    }
    ::close(fd);
}

// The tree, made once for the whole run.
struct Tree {
    QTemporaryDir dir;
    std::string root;       // the folder that is archived
    std::int64_t bytes = 0; // file content
    std::int64_t files = 0;

    Tree() {
        root = dir.path().toStdString() + "/tree";
        // The fixed seed repeats the same sizes, folders and content on each run with the same
        // total and standard library, so results can be compared between runs.
        std::mt19937_64 random(20240611);
        const std::int64_t total = treeBytes();
        std::vector<std::string> folders;
        for (int a = 0; a < 8; ++a)
            for (int b = 0; b < 12; ++b)
                folders.push_back(root + "/group " + std::to_string(a) + "/folder-" + std::to_string(b));
        for (const auto& f : folders)
            fs::create_directories(f);
        fs::create_directories(root + "/empty/also empty");
        // Adds files until their sizes sum to exactly share; the last one is cut to what is left
        // and may be smaller than low. With a total of 1 MiB the large share is 524,288 bytes, so
        // the first draw of at least 33,554,432 is cut to one file of 524,288.
        const auto fill = [&](std::int64_t share, std::int64_t low, std::int64_t high) {
            std::uniform_int_distribution<std::int64_t> sizes(low, high);
            for (std::int64_t done = 0; done < share;) {
                const std::int64_t size = std::min(sizes(random), share - done);
                const std::string& folder = folders[random() % folders.size()];
                // The number runs on across all three fills, so no two files share a name even
                // when they land in the same folder.
                writeFile(folder + "/file-" + std::to_string(files) + ".dat", size, random);
                done += size;
                bytes += size;
                ++files;
            }
        };
        fill(total / 4, 1024, 64 * 1024);
        fill(total / 4, 256 * 1024, 4 * 1024 * 1024);
        fill(total - total / 2, 32 * 1024 * 1024, 128 * 1024 * 1024);
    }

    // Names a sibling of the tree folder, so archives and extracted copies never become part of
    // what is archived, yet go away with the temporary folder.
    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
};

Tree& tree() {
    static Tree t;
    return t;
}

// The time includes starting the process. The -1 lifts QProcess's default time limit, which a
// large tree could exceed; a tar that cannot start or exits with an error throws, so no failed run
// is counted.
Seconds runGnuTar(const QStringList& args) {
    const auto start = std::chrono::steady_clock::now();
    QProcess tar;
    tar.start(QStringLiteral("/usr/bin/tar"), args);
    if (!tar.waitForFinished(-1) || tar.exitCode() != 0)
        throw std::runtime_error("GNU tar failed: " + tar.readAllStandardError().toStdString());
    return std::chrono::steady_clock::now() - start;
}

// The time covers collecting the sources as well as writing. An empty chunk from the writer marks
// the end of the stream.
Seconds writeHere(const std::string& archive) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    TarWriter writer(collectSourcesSync({QString::fromStdString(tree().root)}));
    for (ByteView chunk = writer.next(); !chunk.empty(); chunk = writer.next())
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            throw std::runtime_error("cannot write the archive");
    ::close(fd);
    return std::chrono::steady_clock::now() - start;
}

Seconds readHere(const std::string& archive, const std::string& folder) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(archive.c_str(), O_RDONLY);
    std::vector<std::uint8_t> buffer(1 << 20);
    // The callback hands out the same buffer each time, so a chunk is valid only until the next
    // call. At the end of the archive read gives 0, and the callback answers false with an empty
    // view.
    extractTarSync(
        [&](ByteView& chunk) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            chunk = ByteView(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
            return n > 0;
        },
        QString::fromStdString(folder));
    ::close(fd);
    return std::chrono::steady_clock::now() - start;
}

// ours and gnu are sums of seconds over all iterations. For 3 runs totalling 6 s and 4 s, ours_s
// is 2, gnu_tar_s about 1.33 and ratio 1.5. The byte rate counts file content only, without tar
// headers.
void report(benchmark::State& state, double ours, double gnu) {
    const auto runs = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / runs;
    state.counters["gnu_tar_s"] = gnu / runs;
    state.counters["ratio"] = ours / gnu;
    state.counters["files"] = static_cast<double>(tree().files);
    state.SetBytesProcessed(state.iterations() * tree().bytes);
}

void BM_TarWriteTree(benchmark::State& state) {
    Tree& t = tree();
    double ours = 0;
    double gnu = 0;
    for (auto _ : state) {
        const Seconds here = writeHere(t.path("ours.tar"));
        gnu += runGnuTar({QStringLiteral("-cf"), QString::fromStdString(t.path("gnu.tar")), QStringLiteral("-C"),
                          t.dir.path(), QStringLiteral("tree")})
                   .count();
        ours += here.count();
        state.SetIterationTime(here.count());
    }
    fs::remove(t.path("ours.tar"));
    fs::remove(t.path("gnu.tar"));
    report(state, ours, gnu);
}
// Manual time keeps the GNU tar run inside the loop out of the reported time, and the fixed count
// stops the library from choosing its own number of these long iterations.
BENCHMARK(BM_TarWriteTree)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TarReadTree(benchmark::State& state) {
    Tree& t = tree();
    const std::string archive = t.path("input.tar"); // written by GNU tar, as a remote host would
    runGnuTar({QStringLiteral("-cf"), QString::fromStdString(archive), QStringLiteral("-C"), t.dir.path(),
               QStringLiteral("tree")});
    double ours = 0;
    double gnu = 0;
    for (auto _ : state) {
        // Both copies are removed first so that each extraction creates its files anew instead of
        // replacing old ones. Only out-gnu is made again, because tar's -C needs an existing
        // folder.
        fs::remove_all(t.path("out-ours"));
        fs::remove_all(t.path("out-gnu"));
        fs::create_directories(t.path("out-gnu"));
        const Seconds here = readHere(archive, t.path("out-ours"));
        gnu += runGnuTar({QStringLiteral("-xf"), QString::fromStdString(archive), QStringLiteral("-C"),
                          QString::fromStdString(t.path("out-gnu"))})
                   .count();
        ours += here.count();
        state.SetIterationTime(here.count());
    }
    fs::remove_all(t.path("out-ours"));
    fs::remove_all(t.path("out-gnu"));
    fs::remove(archive);
    report(state, ours, gnu);
}
BENCHMARK(BM_TarReadTree)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
