/*
 * Checks the tar writer and reader against each other, against GNU tar run as a child process, and
 * against archives assembled byte by byte. Input comes from a temporary folder or from rawHeader
 * and its helpers, travels as a Bytes buffer or a stream of chunks, and is fed to the extractor,
 * often in several piece sizes. The unpacked tree is then read back and compared, usually as a map
 * of Node values. Hand-made headers share no code with the writer, so a mistake common to writer
 * and reader still shows. The GNU tar cases need /usr/bin/tar.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/archive/tar.h"
#include "support/run_task.h"

using namespace zelvon;
namespace fs = std::filesystem;

namespace {

const QString gnuTar = QStringLiteral("/usr/bin/tar");

// ---- files and trees

std::string pathOf(const QString& dir, const std::string& relative) {
    return dir.toStdString() + "/" + relative;
}

// Creates missing parent folders first, so a test can name a nested path directly, and truncates a
// file that is already there.
void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Content that shows misplaced bytes: every byte depends on its offset and the seed.
std::string pattern(std::size_t size, unsigned seed) {
    // The first two terms alone repeat every 256 bytes, so two swapped 512-byte blocks would look
    // the same. `i >> 9` adds one per block: with seed 1, byte 0 is 7, byte 1 is 138 and byte 512
    // is 8.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

// One entry of a tree, comparable as a whole so that two trees can be checked with a single
// EXPECT_EQ. `content` holds a file's bytes or a link's target text and stays empty for the other
// kinds.
struct Node {
    char kind; // 'f' file, 'd' folder, 'l' link, 'o' other
    unsigned mode;
    std::string content;
    bool operator==(const Node&) const = default;
};

// googletest finds this by argument-dependent lookup when a comparison fails. It prints the size
// in place of the content, which can be over a million bytes in these tests.
void PrintTo(const Node& n, std::ostream* os) {
    *os << n.kind << " " << std::oct << n.mode << std::dec << " (" << n.content.size() << " bytes)";
}

// Everything below a folder, without following links, by relative path.
std::map<std::string, Node> snapshot(const fs::path& dir) {
    std::map<std::string, Node> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status st = it->symlink_status();
        // Keeps the twelve permission bits, including setuid, setgid and sticky. Links and special
        // files are stored with mode 0 below, so their own bits never take part in a comparison.
        const auto mode = static_cast<unsigned>(st.permissions()) & 07777;
        const std::string rel = fs::relative(it->path(), dir).string();
        if (fs::is_symlink(st))
            out[rel] = {'l', 0, fs::read_symlink(it->path()).string()};
        else if (fs::is_directory(st))
            out[rel] = {'d', mode, {}};
        else if (fs::is_regular_file(st))
            out[rel] = {'f', mode, readFile(it->path().string())};
        else
            out[rel] = {'o', 0, {}};
    }
    return out;
}

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ProcessResult run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // GNU tar's output is matched as text, so zone and locale are pinned. The time 1,700,000,000
    // is 22:13 on 2023-11-14 in UTC but already the next day at UTC+2, and a plain C locale would
    // make tar escape the non-ASCII names.
    env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted()) << program.toStdString();
    if (!input.isEmpty())
        p.write(input);
    // Signals end of input. A tar reading its archive from "-" would otherwise keep waiting for
    // more until the timeout below.
    p.closeWriteChannel();
    // A timeout after two minutes is recorded as a failure but does not stop the function; the
    // caller still gets whatever output arrived.
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

// ---- writing and reading through the API

Bytes writeArchive(std::vector<TarSource> sources, Clock& clock = Clock::defaultClock()) {
    TarWriter writer(std::move(sources), {}, clock);
    Bytes out;
    // An empty view is the writer's end signal. Each chunk is copied before next() runs again,
    // because the view does not own its bytes.
    for (ByteView chunk = writer.next(); !chunk.empty(); chunk = writer.next())
        out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

// Feeds the archive in pieces of the given size (0: all at once).
TarResult extractBytes(const Bytes& archive, const QString& folder, std::size_t piece = 0) {
    std::size_t at = 0;
    // Piece 0 becomes one step as long as the archive, and at least 1 when the archive is empty.
    // With a piece of 7, an archive of 16 bytes arrives as 7, 7 and 2; the call after that returns
    // false.
    const std::size_t step = piece == 0 ? std::max<std::size_t>(archive.size(), 1) : piece;
    return extractTarSync(
        [&](ByteView& chunk) {
            if (at >= archive.size())
                return false;
            chunk = ByteView(archive).subspan(at, std::min(step, archive.size() - at));
            at += chunk.size();
            return true;
        },
        folder);
}

QByteArray toQByteArray(const Bytes& bytes) {
    // The QByteArray constructor copies the bytes, so the result does not depend on the life of
    // `bytes`.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

Bytes toBytes(const QByteArray& bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

// Returns the message of an exception of type E. Another type passes through and fails the test by
// itself, and a call that throws nothing gives "(no failure)", which then shows up readably in the
// comparison with the expected message.
template <typename E> std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.message().toStdString();
    }
    return "(no failure)";
}

// ---- archives made by hand, independently of the writer

struct RawHeader {
    std::string name;
    char type = '0';
    std::uint64_t size = 0;
    std::string linkname{};
    std::string prefix{};
    // Added to the correct sum before it is written: 1 gives a header that is valid except for a
    // checksum one too high.
    int checksumDelta = 0;
    std::optional<Bytes> sizeField{}; // 12 raw bytes in place of the octal size
};

// Builds one 512-byte ustar header. The checksum covers the other fields, so it has to be computed
// last; a test that edits a finished header must compute it again.
Bytes rawHeader(const RawHeader& h) {
    // `put` writes no terminator. The zeros set here end each text that is shorter than its field.
    Bytes b(512, 0);
    auto put = [&](std::size_t offset, const std::string& text) {
        std::copy(text.begin(), text.end(), b.begin() + offset);
    };
    char field[32];
    // A name of exactly 100 bytes fills the field and has no terminating zero. A longer one is
    // cut, since this helper makes no long-name record.
    put(0, h.name.substr(0, 100));
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    if (h.sizeField) {
        // Fewer than 12 bytes are allowed; the rest of the size field stays zero. More than 12
        // would run into the time field at offset 136, which is written afterwards.
        std::copy(h.sizeField->begin(), h.sizeField->end(), b.begin() + 124);
    } else {
        // Eleven octal digits, with the zero byte after them left from the fill: 1000 becomes
        // "00000001750".
        std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(h.size));
        put(124, field);
    }
    put(136, "14500000000");
    b[156] = static_cast<std::uint8_t>(h.type);
    put(157, h.linkname.substr(0, 100));
    put(257, "ustar");
    put(263, "00");
    put(345, h.prefix.substr(0, 155));
    // The format counts the checksum field itself as eight spaces while summing, so they must be
    // in place before the loop.
    std::fill(b.begin() + 148, b.begin() + 156, ' ');
    unsigned sum = 0;
    for (std::uint8_t c : b)
        sum += c;
    // Six digits are enough: 512 bytes of 255 sum to 130,560, which is 377000 in octal. The zero
    // goes to byte 154, and byte 155 keeps its space from the fill above.
    std::snprintf(field, sizeof field, "%06o", sum + h.checksumDelta);
    put(148, field);
    b[154] = 0;
    return b;
}

Bytes padded(const std::string& content) {
    Bytes out(content.begin(), content.end());
    // Rounds up to whole blocks: 1 byte gives 512, 512 stays 512, and 513 gives 1024. Empty
    // content adds no block at all, which matches a header with size 0.
    out.resize((out.size() + 511) / 512 * 512, 0);
    return out;
}

Bytes rawEntry(const std::string& name, char type, const std::string& content = {}, const std::string& link = {}) {
    // The size field comes from the content, so header and data agree. Tests that need them to
    // disagree call rawHeader directly.
    return concatBytes({rawHeader({name, type, content.size(), link}), padded(content)});
}

Bytes paxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // A pax record starts with its own length in decimal, and that length includes its digits, so
    // it is searched for. For "path" and "a/b" the body has 10 bytes: 11 fails because 2 + 10 is
    // 12, then 12 fits and gives "12 path=a/b\n".
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    const std::string record = std::to_string(length) + body;
    return Bytes(record.begin(), record.end());
}

// Makes a record that describes the entry after it: type 'L' carries a long name, type 'x' carries
// pax data. Both get the same header name here, so the reader has to go by the type. No
// terminating zero is added to the data; callers include one where they want it.
Bytes recordEntry(char type, const Bytes& data) {
    return concatBytes(
        {rawHeader({"././@LongLink", type, data.size()}), padded(std::string(data.begin(), data.end()))});
}

Bytes endBlocks() {
    // Two blocks of zeros mark the end of a tar archive.
    return Bytes(1024, 0);
}

// Joins the parts without padding, so each part must already fill whole blocks unless a test wants
// a ragged end.
Bytes archiveOf(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string field(const Bytes& header, std::size_t offset, std::size_t length) {
    // Keeps zero bytes, so a comparison also covers terminators and unused space. The range must
    // lie within the header.
    return std::string(header.begin() + offset, header.begin() + offset + length);
}

} // namespace

// ---- header layout

TEST(TarHeader, NamesAtTheLimitsOfTheNameAndPrefixFields) {
    const std::string slash101 = std::string(60, 'p') + "/" + std::string(40, 'n'); // 101 bytes
    const std::string name100(100, 'a');
    const std::string name120(120, 'b');

    const Bytes h100 = tar_detail::headerBlocks(QString::fromStdString(name100), 5, 0644, false, 0);
    ASSERT_EQ(h100.size(), 512u);
    // All 100 bytes of the field are used and no terminator fits, yet neither a prefix nor a
    // long-name record is needed.
    EXPECT_EQ(field(h100, 0, 100), name100);
    EXPECT_EQ(field(h100, 345, 155), std::string(155, '\0'));

    const Bytes h101 = tar_detail::headerBlocks(QString::fromStdString(slash101), 5, 0644, false, 0);
    ASSERT_EQ(h101.size(), 512u);
    // The name is split at its slash: 40 bytes go to the name field and 60 to the prefix. The
    // slash itself is stored in neither, and headerName puts it back.
    EXPECT_EQ(field(h101, 0, 41), std::string(40, 'n') + '\0');
    EXPECT_EQ(field(h101, 345, 61), std::string(60, 'p') + '\0');
    EXPECT_EQ(tar_detail::headerName(h101).toStdString(), slash101);

    const Bytes h120 = tar_detail::headerBlocks(QString::fromStdString(name120), 5, 0644, false, 0);
    ASSERT_EQ(h120.size(), 3 * 512u); // long-name header, one data block, the entry's header
    EXPECT_EQ(field(h120, 0, 14), std::string("././@LongLink") + '\0');
    EXPECT_EQ(h120[156], 'L');
    // The long-name data is the 120 bytes of the name plus a terminating zero, so its size is 121,
    // or 171 in octal.
    EXPECT_EQ(field(h120, 124, 12), std::string("00000000171") + '\0'); // 121
    EXPECT_EQ(field(h120, 512, 121), name120 + '\0');
    // The entry's own header still carries the first 100 bytes of the name, while the record in
    // front of it holds the full one.
    EXPECT_EQ(field(h120, 1024, 100), name120.substr(0, 100));

    // A folder's name ends with "/"; the split never leaves an empty name behind the slash.
    const std::string folder = std::string(99, 'd') + "/";
    // The name has 102 bytes, so it must be split. The slash at index 99 leaves "e/" as the name
    // and 99 bytes of prefix; the slash at index 101 would leave nothing.
    const Bytes hd = tar_detail::headerBlocks(QString::fromStdString(folder + "e/"), 0, 0755, true, 0);
    ASSERT_EQ(hd.size(), 512u);
    EXPECT_EQ(hd[156], '5');
    EXPECT_EQ(field(hd, 0, 3), std::string("e/") + '\0');
    EXPECT_EQ(tar_detail::headerName(hd).toStdString(), folder + "e/");
}

TEST(TarHeader, FieldsOfAFileHeader) {
    const Bytes h = tar_detail::headerBlocks(QStringLiteral("docs/a.txt"), 1234, 0644, false, 1'700'000'000);
    EXPECT_EQ(field(h, 100, 8), std::string("0000644") + '\0');
    EXPECT_EQ(field(h, 108, 16), std::string("0000000") + '\0' + "0000000" + '\0');
    // 1234 is 2 * 512 + 3 * 64 + 2 * 8 + 2, hence 2322 in octal. The time below is eleven octal
    // digits in the same way.
    EXPECT_EQ(field(h, 124, 12), std::string("00000002322") + '\0');
    EXPECT_EQ(field(h, 136, 12), std::string("14524770400") + '\0');
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(field(h, 257, 8), std::string("ustar") + '\0' + "00");
    // The checksum field ends with a zero and then a space, the reverse of what a fixed-width text
    // field would suggest.
    EXPECT_EQ(h[154], 0);
    EXPECT_EQ(h[155], ' ');
    EXPECT_NO_THROW(tar_detail::verifyChecksum(h));
    EXPECT_EQ(tar_detail::headerSize(h), 1234);
}

struct SizeCase {
    std::int64_t size;
    std::string field; // the 12 bytes of the size field
};

class TarSizeBoundary : public ::testing::TestWithParam<SizeCase> {};

// Both sides of 8 GiB, checked against GNU tar's reading of the header.
TEST_P(TarSizeBoundary, ReadsBackHereAndInGnuTar) {
    const SizeCase& c = GetParam();
    const Bytes h = tar_detail::headerBlocks(QStringLiteral("big.bin"), c.size, 0644, false, 1'700'000'000);
    EXPECT_EQ(field(h, 124, 12), c.field);
    EXPECT_EQ(tar_detail::headerSize(h), c.size);

    // GNU tar lists the entry before it notices that the content is missing.
    const ProcessResult listed = run(gnuTar, {QStringLiteral("-tvf"), QStringLiteral("-")}, toQByteArray(h));
    // The listing puts the size directly before the date. Matching both together with the blank
    // between them keeps a size from passing as part of a longer number on its right.
    EXPECT_TRUE(listed.out.contains(QByteArray::number(c.size) + " 2023-11-14")) << listed.out.toStdString();
    EXPECT_TRUE(listed.out.contains("big.bin")) << listed.out.toStdString();
}

// 8,589,934,591 is eleven octal sevens, the largest size the digits can hold. One more is 2^33 and
// switches to base 256: the first byte is 0x80 as a marker and the rest is a big-endian number,
// here 2 * 256^4. The explicit length 12 keeps the zero bytes in that string.
INSTANTIATE_TEST_SUITE_P(Sizes, TarSizeBoundary,
                         ::testing::Values(SizeCase{8'589'934'591, std::string("77777777777") + '\0'},
                                           SizeCase{8'589'934'592, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)}));

TEST(TarHeader, SparseEightGibFileGetsABase256SizeBothWays) {
    QTemporaryDir dir;
    const std::string big = pathOf(dir.path(), "big.bin");
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 8'589'934'592), 0); // sparse: nothing is stored
        ::close(fd);
    }
    // Written here: the first piece starts with the header; the stream is dropped after it.
    const std::vector<TarSource> sources = collectSourcesSync({QString::fromStdString(big)});
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].size, 8'589'934'592);
    TarWriter writer(sources);
    const ByteView first = writer.next();
    ASSERT_GE(first.size(), 512u);
    EXPECT_EQ(first[124], 0x80);
    EXPECT_EQ(tar_detail::headerSize(first.first(512)), 8'589'934'592);
    // After cancel() the stream counts as finished, and next() gives an empty view without reading
    // the 8 GiB.
    writer.cancel();
    EXPECT_TRUE(writer.next().empty());

    // Written by GNU tar: read its first header.
    QProcess tar;
    tar.start(gnuTar, {QStringLiteral("--format=gnu"), QStringLiteral("-cf"), QStringLiteral("-"), QStringLiteral("-C"),
                       dir.path(), QStringLiteral("big.bin")});
    QByteArray header;
    // A pipe may deliver the header in parts, so the loop collects until 512 bytes are there. If
    // nothing arrives within 30 seconds it ends, and the size assertion below fails.
    while (header.size() < 512 && tar.waitForReadyRead(30000))
        header += tar.read(512 - header.size());
    // Only the header matters; without the kill, tar would go on to send 8 GiB of zeros.
    tar.kill();
    tar.waitForFinished();
    ASSERT_EQ(header.size(), 512);
    const Bytes gnuHeader = toBytes(header);
    EXPECT_NO_THROW(tar_detail::verifyChecksum(gnuHeader));
    EXPECT_EQ(tar_detail::headerSize(gnuHeader), 8'589'934'592);
}

// ---- interoperability with GNU tar

TEST(TarInterop, TreeWrittenHereUnpacksWithGnuTarUnchanged) {
    QTemporaryDir src;
    QTemporaryDir out;
    const std::string root = pathOf(src.path(), "tree");
    const std::string name100(100, 'a');
    const std::string slash101 = std::string(60, 'p') + "/" + std::string(40, 'q'); // with the "tree/" in front
    const std::string name120(120, 'b');
    writeFile(root + "/" + name100.substr(5), "exactly 100 bytes with tree/"); // tree/ + 95 = 100
    writeFile(root + "/" + slash101.substr(5), pattern(777, 1));
    // With "tree/" in front this is 125 bytes. Its only slash leaves 120 bytes for the name field,
    // which holds 100, so the entry needs a long-name record.
    writeFile(root + "/" + name120, pattern(70'000, 2));
    writeFile(root + "/empty.txt", "");
    // These sizes surround the block size: 511 bytes need one byte of padding, 512 need none, and
    // 513 need 511 in a second block.
    writeFile(root + "/sizes/511", pattern(511, 3));
    writeFile(root + "/sizes/512", pattern(512, 4));
    writeFile(root + "/sizes/513", pattern(513, 5));
    writeFile(root + "/ünïcødé/日本語.txt", "text");
    fs::create_directories(root + "/empty/deeper/still empty");
    fs::permissions(root + "/sizes/511", fs::perms(0600)); // modes written are 644 and 755 whatever the source
    fs::permissions(root + "/sizes", fs::perms(0700));

    // Fixes the writer's time, so the modification time can be checked exactly after unpacking.
    ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
    const Bytes archive = writeArchive(collectSourcesSync({QString::fromStdString(root)}), clock);
    const QString archivePath = out.filePath(QStringLiteral("tree.tar"));
    writeFile(archivePath.toStdString(), std::string(archive.begin(), archive.end()));

    const QString target = out.filePath(QStringLiteral("x"));
    fs::create_directories(target.toStdString());
    // The "p" makes tar set the archive's modes without applying the umask; otherwise the mode
    // comparison would depend on who runs the test.
    const ProcessResult unpacked = run(gnuTar, {QStringLiteral("-xpf"), archivePath, QStringLiteral("-C"), target});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err.toStdString();
    EXPECT_TRUE(unpacked.err.isEmpty()) << unpacked.err.toStdString();

    std::map<std::string, Node> expected = snapshot(src.path().toStdString());
    for (auto& [path, node] : expected)
        node.mode = node.kind == 'd' ? 0755 : 0644;
    EXPECT_EQ(snapshot(target.toStdString()), expected);
    struct stat st {};
    ASSERT_EQ(::stat((target.toStdString() + "/tree/sizes/513").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'700'000'000); // the clock's time of writing
    // This expects a run as root: an unprivileged tar gives unpacked files to the user who runs
    // it, whatever owner the archive names.
    EXPECT_EQ(st.st_uid, 0u);

    // GNU tar sees the names whole, folders with a trailing slash.
    const ProcessResult listed = run(gnuTar, {QStringLiteral("-tf"), archivePath});
    const QStringList names = QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_TRUE(names.contains(QString::fromStdString("tree/" + name120)));
    EXPECT_TRUE(names.contains(QString::fromStdString("tree/" + slash101.substr(5))));
    EXPECT_TRUE(names.contains(QStringLiteral("tree/empty/deeper/still empty/")));
    // One line per file and folder, with "tree" itself included, so a duplicate entry or a folder
    // without an entry of its own changes the count.
    EXPECT_EQ(names.size(), static_cast<qsizetype>(expected.size()));
}

struct GnuFormatCase {
    const char* format;
    bool longNames; // ustar cannot hold a long name without a usable slash
};

void PrintTo(const GnuFormatCase& c, std::ostream* os) {
    *os << c.format;
}

class TarFromGnuTar : public ::testing::TestWithParam<GnuFormatCase> {};

TEST_P(TarFromGnuTar, UnpacksHereUnchanged) {
    const GnuFormatCase& c = GetParam();
    QTemporaryDir src;
    QTemporaryDir out;
    const std::string root = pathOf(src.path(), "site");
    writeFile(root + "/index.html", pattern(3000, 1));
    writeFile(root + "/assets/big.bin", pattern(1'500'000, 2));
    writeFile(root + "/assets/empty", "");
    // This still fits ustar: "./site/" and the 90-byte folder give a prefix of 97 bytes, and the
    // name has 94.
    writeFile(root + "/" + std::string(90, 'x') + "/" + std::string(90, 'y') + ".txt", pattern(600, 3));
    writeFile(root + "/ünïcødé/日本語 with blanks.txt", "text");
    fs::create_directories(root + "/empty folder");
    if (c.longNames) {
        // Neither of these fits ustar. The first offers no slash within its 200 bytes, and the
        // second has 150 bytes after its last slash where the name field takes 100.
        writeFile(root + "/" + std::string(200, 'z'), pattern(512, 4));
        writeFile(root + "/" + std::string(150, 'u') + "/" + std::string(150, 'v'), pattern(10, 5));
    }

    // As the remote side runs it: relative to the parent, named "./" + the folder's name.
    const ProcessResult created =
        run(gnuTar, {QStringLiteral("--format=%1").arg(QLatin1String(c.format)), QStringLiteral("-cf"),
                     QStringLiteral("-"), QStringLiteral("-C"), src.path(), QStringLiteral("./site")});
    ASSERT_EQ(created.exitCode, 0) << created.err.toStdString();
    const Bytes archive = toBytes(created.out);

    // One piece of the full length, pieces of 1000 that do not line up with 512-byte blocks, and
    // pieces of 65536 that hold many blocks at once.
    for (std::size_t piece : {std::size_t(0), std::size_t(1000), std::size_t(65536)}) {
        const QString target = out.filePath(QString::number(piece));
        std::vector<std::int64_t> progress;
        std::size_t at = 0;
        const TarResult result = extractTarSync(
            [&](ByteView& chunk) {
                if (at >= archive.size())
                    return false;
                const std::size_t n = piece == 0 ? archive.size() : std::min(piece, archive.size() - at);
                chunk = ByteView(archive).subspan(at, n);
                at += n;
                return true;
            },
            target, [&](std::int64_t total) { progress.push_back(total); });
        EXPECT_TRUE(result.skipped.isEmpty()) << result.skipped.join(QLatin1Char(',')).toStdString();
        std::map<std::string, Node> expected = snapshot(src.path().toStdString());
        std::map<std::string, Node> actual = snapshot(target.toStdString());
        for (auto* tree : {&expected, &actual})
            for (auto& [path, node] : *tree)
                node.mode = 0; // permission bits of the archive are not applied
        EXPECT_EQ(actual, expected) << "pieces of " << piece;
        // Counts file content alone, without headers or padding. The two long-named files add 512
        // + 10 = 522 bytes.
        const std::int64_t total = 3000 + 1'500'000 + 600 + 4 + (c.longNames ? 522 : 0);
        EXPECT_EQ(result.bytesWritten, total);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), total);
        // Progress is a running total, so it may repeat a value but must not fall back.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TarFromGnuTar,
                         ::testing::Values(GnuFormatCase{"ustar", false}, GnuFormatCase{"gnu", true},
                                           GnuFormatCase{"posix", true}),
                         [](const auto& info) { return std::string(info.param.format); });

TEST(TarInterop, LinksAndSpecialFilesFromGnuTarAreSkippedAndListed) {
    QTemporaryDir src;
    QTemporaryDir out;
    const std::string root = pathOf(src.path(), "t");
    writeFile(root + "/file", "content");
    fs::create_symlink("file", root + "/link");
    // One link points inside the tree and this one to an absolute path outside it; both are left
    // out, so the target makes no difference.
    fs::create_symlink("/etc", root + "/etc-link");
    fs::create_hard_link(root + "/file", root + "/hard");
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);

    const ProcessResult created = run(
        gnuTar, {QStringLiteral("-cf"), QStringLiteral("-"), QStringLiteral("-C"), src.path(), QStringLiteral("./t")});
    ASSERT_EQ(created.exitCode, 0) << created.err.toStdString();
    const TarResult result = extractBytes(toBytes(created.out), out.path());

    QStringList skipped = result.skipped;
    skipped.sort();
    // GNU tar lists the folder in its own order; "file" or "hard", whichever comes first, is the file.
    EXPECT_EQ(skipped.size(), 4);
    EXPECT_TRUE(skipped.contains(QStringLiteral("./t/link")));
    EXPECT_TRUE(skipped.contains(QStringLiteral("./t/etc-link")));
    EXPECT_TRUE(skipped.contains(QStringLiteral("./t/fifo")));
    const std::map<std::string, Node> tree = snapshot(out.path().toStdString());
    // The archive's "./t" arrives as plain "t", and nothing is created for the four skipped
    // entries.
    EXPECT_EQ(tree.size(), 2u); // t and the one regular file
    for (const auto& [path, node] : tree)
        EXPECT_TRUE(node.kind == 'd' || (node.kind == 'f' && node.content == "content")) << path;
}

// ---- hostile archives

struct HostileCase {
    std::string label;
    Bytes archive;
    // Names as the archive spells them, in archive order; an entry that is neither listed here nor
    // in `files` is expected to leave no trace.
    QStringList skipped;
    std::map<std::string, std::string> files{}; // what must be written below the destination
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.label;
}

class TarHostile : public ::testing::TestWithParam<HostileCase> {};

// The destination holds a link to a folder outside it and a link to a file outside it; whatever the
// archive says, nothing outside the destination changes.
TEST_P(TarHostile, WritesNothingOutsideTheDestination) {
    const HostileCase& c = GetParam();
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    fs::create_directories(base + "/dest");
    fs::create_directories(base + "/outside");
    writeFile(base + "/victim", "original");
    fs::create_symlink("../outside", base + "/dest/planted");
    fs::create_symlink("../victim", base + "/dest/planted-file");
    // Taken once, before the first extraction. Each round is held against this state, so the
    // rounds must leave the folder as they found it.
    const std::map<std::string, Node> before = snapshot(base);

    for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(512)}) {
        const TarResult result = extractBytes(c.archive, QString::fromStdString(base + "/dest"), piece);
        EXPECT_EQ(result.skipped, c.skipped);
        std::map<std::string, Node> after = snapshot(base);
        for (const auto& [path, content] : c.files) {
            const auto it = after.find("dest/" + path);
            ASSERT_NE(it, after.end()) << path;
            EXPECT_EQ(it->second.kind, 'f');
            EXPECT_EQ(it->second.content, content);
        }
        // Removes what is new below dest/, because folders and files are allowed to appear there.
        // A new path elsewhere, such as outside/evil, stays in the map and breaks the equality
        // below.
        std::erase_if(after, [&](const auto& entry) {
            const std::string& path = entry.first;
            return path.rfind("dest/", 0) == 0 && before.count(path) == 0;
        });
        EXPECT_EQ(after, before) << "pieces of " << piece;
        // The same destination serves all three piece sizes, so the first component of each
        // written path is removed with everything below it: "fine/file" removes "fine". A name
        // without a slash is removed as it is.
        for (const auto& [path, content] : c.files)
            fs::remove_all(base + "/dest/" + path.substr(0, path.find('/')));
    }
}

// A refused entry is skipped and the entries after it are still unpacked, which is why several
// archives end with a harmless file. The 'g' header is consumed without being listed. In the last
// case each record replaces the name of the one entry that follows it: "ignored" appears nowhere,
// and "after" keeps its own name.
INSTANTIATE_TEST_SUITE_P(
    Archives, TarHostile,
    ::testing::Values(
        HostileCase{"dot_dot",
                    archiveOf({rawEntry("../evil", '0', "x"), rawEntry("a/../../evil", '0', "x"),
                               rawEntry("ok/../..", '5'), endBlocks()}),
                    {QStringLiteral("../evil"), QStringLiteral("a/../../evil"), QStringLiteral("ok/../..")}},
        HostileCase{"absolute_and_foreign_separators",
                    archiveOf({rawEntry("/tmp/evil", '0', "x"), rawEntry("c:evil", '0', "x"),
                               rawEntry("a\\..\\..\\evil", '0', "x"), rawEntry("./", '5'), rawEntry("good", '0', "g"),
                               endBlocks()}),
                    {QStringLiteral("/tmp/evil"), QStringLiteral("c:evil"), QStringLiteral("a\\..\\..\\evil"),
                     QStringLiteral("./")},
                    {{"good", "g"}}},
        HostileCase{"planted_links_in_the_destination",
                    archiveOf({rawEntry("planted/", '5'), rawEntry("planted/evil", '0', "x"),
                               rawEntry("planted/sub/deep", '0', "x"), rawEntry("./planted//evil", '0', "x"),
                               rawEntry("planted", '0', "x"), rawEntry("planted-file", '0', "pwned"),
                               rawEntry("fine/file", '0', "f"), endBlocks()}),
                    {QStringLiteral("planted/"), QStringLiteral("planted/evil"), QStringLiteral("planted/sub/deep"),
                     QStringLiteral("./planted//evil"), QStringLiteral("planted"), QStringLiteral("planted-file")},
                    {{"fine/file", "f"}}},
        HostileCase{"link_entries_then_a_file_through_them",
                    archiveOf({rawEntry("up", '2', {}, "../outside"), rawEntry("up/evil", '0', "inside"),
                               rawEntry("hard", '1', {}, "/etc/passwd"), rawEntry("chr", '3'), rawEntry("blk", '4'),
                               rawEntry("fifo", '6'), rawHeader({"global", 'g', 0}), endBlocks()}),
                    {QStringLiteral("up"), QStringLiteral("hard"), QStringLiteral("chr"), QStringLiteral("blk"),
                     QStringLiteral("fifo")},
                    {{"up/evil", "inside"}}}, // the link was never made, so this is a plain folder
        HostileCase{"long_names_that_climb",
                    archiveOf({recordEntry('L', Bytes{'.', '.', '/', 'L', 0}), rawEntry("ignored", '0', "x"),
                               recordEntry('x', paxRecord("path", "../../x")), rawEntry("ignored", '0', "x"),
                               rawEntry("after", '0', "a"), endBlocks()}),
                    {QStringLiteral("../L"), QStringLiteral("../../x")},
                    {{"after", "a"}}}),
    [](const auto& info) { return info.param.label; });

struct BrokenCase {
    std::string label;
    Bytes archive;
    std::string error;
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.label;
}

class TarBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(TarBroken, FailsWithTheFormatMessage) {
    const BrokenCase& c = GetParam();
    // The error must not depend on how the input is cut. Pieces of one byte put a boundary at
    // every position, and pieces of 512 put one at every block edge. Each round gets a fresh
    // folder.
    for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(512)}) {
        QTemporaryDir dir;
        EXPECT_EQ(failureOf<TarFormatException>([&] { extractBytes(c.archive, dir.path(), piece); }), c.error)
            << "pieces of " << piece;
    }
}

namespace {
// `length` has to be shorter than the archive; a larger one would append zeros in place of
// cutting.
Bytes cut(Bytes archive, std::size_t length) {
    archive.resize(length);
    return archive;
}
// Returns just the bytes given. rawHeader leaves the rest of the 12-byte field zero.
Bytes sizeField(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
// 512 bytes of header, 1000 of content with 24 of padding, and 1024 of end blocks: 2560 in all.
// The cut cases below are measured against this layout.
const Bytes oneFile = archiveOf({rawEntry("file", '0', pattern(1000, 1)), endBlocks()});
} // namespace

// In base 256 the eight bytes 0x80, 0, ... are 2^63, one more than a signed 64-bit size can hold,
// while 0x7f, 0xff, ... is the largest that fits and fails only for lack of data. A cut at 512 +
// 1000 has the content complete but not its padding, and still counts as ended early. The records
// of 1,048,577 bytes have no such data behind them, so their message shows that the size alone is
// refused before the data is awaited.
INSTANTIATE_TEST_SUITE_P(
    Archives, TarBroken,
    ::testing::Values(
        BrokenCase{"bad_checksum", archiveOf({rawHeader({"file", '0', 0, {}, {}, 1}), endBlocks()}),
                   "The archive is damaged."},
        BrokenCase{"no_checksum",
                   [] {
                       Bytes a = archiveOf({rawEntry("file", '0', "x"), endBlocks()});
                       std::fill(a.begin() + 148, a.begin() + 156, ' ');
                       return a;
                   }(),
                   "The archive is damaged."},
        BrokenCase{"size_not_octal",
                   archiveOf({rawHeader({"file", '0', 0, {}, {}, 0, sizeField({'1', '2', '9', 0})}), endBlocks()}),
                   "The archive is damaged."},
        BrokenCase{
            "base256_size_of_2_pow_63",
            archiveOf({rawHeader({"file", '0', 0, {}, {}, 0, sizeField({0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0})}),
                       endBlocks()}),
            "The archive is damaged."},
        BrokenCase{
            "base256_size_all_ones",
            archiveOf({rawHeader({"file",
                                  '0',
                                  0,
                                  {},
                                  {},
                                  0,
                                  sizeField({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}),
                       endBlocks()}),
            "The archive is damaged."},
        BrokenCase{"base256_size_just_below_2_pow_63_is_read_and_ends_early",
                   archiveOf({rawHeader({"file",
                                         '0',
                                         0,
                                         {},
                                         {},
                                         0,
                                         sizeField({0x80, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}),
                              Bytes(4096, 'd')}),
                   "The archive ended early."},
        BrokenCase{"cut_inside_the_content", cut(oneFile, 512 + 700), "The archive ended early."},
        BrokenCase{"cut_inside_the_padding", cut(oneFile, 512 + 1000), "The archive ended early."},
        BrokenCase{"cut_inside_a_header", cut(oneFile, 300), "The archive ended early."},
        BrokenCase{"cut_inside_a_long_name",
                   cut(archiveOf({recordEntry('L', Bytes(700, 'n')), rawEntry("f", '0', "x")}), 512 + 600),
                   "The archive ended early."},
        BrokenCase{"long_name_too_large", archiveOf({rawHeader({"././@LongLink", 'L', 1'048'577}), endBlocks()}),
                   "Name record too large."},
        BrokenCase{"pax_record_too_large", archiveOf({rawHeader({"pax", 'x', 1'048'577}), endBlocks()}),
                   "Name record too large."}),
    [](const auto& info) { return info.param.label; });

TEST(TarReader, PaxLengthThatIsNotAsciiIsADataFormatFailure) {
    QTemporaryDir dir;
    // The two bytes after the 1 are one accented letter in UTF-8. This fails with DataFormatError
    // and its own message, whereas a length made of a plain ASCII letter is only ignored, as
    // PaxPathRecords shows.
    const std::string record = "1\xc3\xa9 path=x\n";
    const Bytes archive =
        archiveOf({recordEntry('x', Bytes(record.begin(), record.end())), rawEntry("f", '0', "x"), endBlocks()});
    EXPECT_EQ(failureOf<DataFormatError>([&] { extractBytes(archive, dir.path()); }),
              "A pax record length is not ASCII text.");
}

// ---- reading

TEST(TarReader, EntriesAcrossEveryChunkBoundaryGiveTheSameTree) {
    // Holds the variants the reader accepts: a long name that ends at its zero byte, so the 'x'
    // behind it is dropped; a pax record after one with another key; the types zero and '7' as
    // ordinary files; and a name joined from prefix and name field.
    const Bytes archive = archiveOf({
        rawEntry("a/", '5'), rawEntry("a/one", '0', pattern(1, 1)), rawEntry("a/block", '0', pattern(512, 2)),
        recordEntry('L', Bytes{'l', 'o', 'n', 'g', '/', 'n', 'a', 'm', 'e', 0, 'x'}),
        rawEntry("short", '0', pattern(1300, 3)),
        recordEntry('x', concatBytes({paxRecord("mtime", "1.5"), paxRecord("path", "pax/ünï")})),
        rawEntry("short2", '\0', pattern(513, 4)), rawEntry("contiguous", '7', pattern(9, 5)),
        rawEntry("b/c//./d/", '0'), // a file typeflag with a trailing slash is a folder
        rawHeader({"named", '0', 3, {}, "prefix/dir"}), padded("pre"), rawEntry("empty", '0'), endBlocks(),
        Bytes(3000, 'g'), // whatever follows the end is drained and ignored
    });
    // "long", "pax", "b", "b/c", "prefix" and "prefix/dir" have no entry of their own in the
    // archive; they are made as parents of something below them.
    const std::map<std::string, Node> expected = {
        {"a", {'d', 0, {}}},
        {"a/one", {'f', 0, pattern(1, 1)}},
        {"a/block", {'f', 0, pattern(512, 2)}},
        {"long", {'d', 0, {}}},
        {"long/name", {'f', 0, pattern(1300, 3)}},
        {"pax", {'d', 0, {}}},
        {"pax/ünï", {'f', 0, pattern(513, 4)}},
        {"contiguous", {'f', 0, pattern(9, 5)}},
        {"b", {'d', 0, {}}},
        {"b/c", {'d', 0, {}}},
        {"b/c/d", {'d', 0, {}}},
        {"prefix", {'d', 0, {}}},
        {"prefix/dir", {'d', 0, {}}},
        {"prefix/dir/named", {'f', 0, "pre"}},
        {"empty", {'f', 0, {}}},
    };
    // Pieces of 511 and 513 shift by one byte per block, so the boundary moves through headers,
    // records, content and padding. Pieces of 7 split single header fields.
    for (std::size_t piece : {0, 1, 7, 511, 512, 513, 4096}) {
        QTemporaryDir dir;
        const TarResult result = extractBytes(archive, dir.path(), piece);
        EXPECT_TRUE(result.skipped.isEmpty());
        // The sum is 2338 bytes of file content. Long-name and pax data and the 3000 bytes after
        // the end do not count.
        EXPECT_EQ(result.bytesWritten, 1 + 512 + 1300 + 513 + 9 + 3);
        std::map<std::string, Node> tree = snapshot(dir.path().toStdString());
        for (auto& [path, node] : tree)
            node.mode = 0;
        EXPECT_EQ(tree, expected) << "pieces of " << piece;
    }
}

TEST(TarReader, ArchiveWithoutEndBlocksUnpacksCompletely) {
    // The first archive stops right after its last entry; the second goes on with 100 zeros, which
    // is less than a block. Neither is treated as cut off.
    for (const Bytes& archive :
         {rawEntry("f", '0', pattern(700, 1)), archiveOf({rawEntry("f", '0', pattern(700, 1)), Bytes(100, 0)})}) {
        QTemporaryDir dir;
        const TarResult result = extractBytes(archive, dir.path());
        EXPECT_EQ(result.bytesWritten, 700);
        EXPECT_EQ(readFile(pathOf(dir.path(), "f")), pattern(700, 1));
    }
}

TEST(TarReader, ReplacesFilesAndAppliesNoModeFromTheArchive) {
    QTemporaryDir dir;
    // The old file is longer than the new one, so leftover bytes would show if it were overwritten
    // without being shortened.
    writeFile(pathOf(dir.path(), "f"), std::string(5000, 'o'));
    Bytes archive = rawHeader({"f", '0', 3});
    archive[104] = '7'; // mode 0777: executable for everyone
    archive[105] = '7';
    archive[106] = '7';
    // Changing the mode made the checksum wrong, and the reader would refuse the archive before
    // the mode mattered. It is summed again with spaces in the field, as in rawHeader.
    std::fill(archive.begin() + 148, archive.begin() + 156, ' ');
    unsigned sum = 0;
    for (std::uint8_t c : archive)
        sum += c;
    // Writes six digits and a zero into bytes 148 to 154; byte 155 keeps its space.
    std::snprintf(reinterpret_cast<char*>(archive.data()) + 148, 8, "%06o", sum);
    archive = archiveOf({archive, padded("new"), endBlocks()});
    extractBytes(archive, dir.path());
    EXPECT_EQ(readFile(pathOf(dir.path(), "f")), "new");
    // Only the execute bit for others is checked, because the remaining bits depend on the umask
    // of the process.
    EXPECT_EQ(fs::status(pathOf(dir.path(), "f")).permissions() & fs::perms::others_exec, fs::perms::none);
}

TEST(TarReader, DestinationFailuresNameTheFile) {
    QTemporaryDir dir;
    fs::create_directories(pathOf(dir.path(), "taken"));
    writeFile(pathOf(dir.path(), "plain"), "x");
    // Returns the system's message together with the path it concerns. The calls share one folder,
    // so "taken" and "plain" remain in the way for each of them.
    const auto failure = [&](const Bytes& archive) {
        try {
            extractBytes(archive, dir.path());
        } catch (const LocalFileError& e) {
            return std::make_pair(e.osMessage().toStdString(), e.path().toStdString());
        }
        return std::make_pair(std::string("(no failure)"), std::string());
    };
    EXPECT_EQ(failure(archiveOf({rawEntry("taken", '0', "x"), endBlocks()})),
              std::make_pair(std::string("Is a directory"), pathOf(dir.path(), "taken")));
    // The path reported is "plain", the component that is not a folder, and not the full path of
    // the file that was to be written.
    EXPECT_EQ(failure(archiveOf({rawEntry("plain/inner", '0', "x"), endBlocks()})),
              std::make_pair(std::string("Not a directory"), pathOf(dir.path(), "plain")));
    // Files written before the failure stay.
    failure(archiveOf({rawEntry("first", '0', "1"), rawEntry("taken", '0', "x"), endBlocks()}));
    EXPECT_EQ(readFile(pathOf(dir.path(), "first")), "1");
}

TEST(TarReader, AsynchronousExtractionRunsOnAWorkerAndPassesFailuresOn) {
    QTemporaryDir src;
    QTemporaryDir out;
    writeFile(pathOf(src.path(), "d/x.bin"), pattern(2'000'000, 9));
    // The writer is read chunk by chunk from inside the extraction's input callback, so the
    // archive is never held here as a whole.
    auto writer = tarStream(test::runTask(collectSources({src.filePath(QStringLiteral("d"))})));
    // Atomic because the progress callback may run on another thread than the one that reads the
    // value afterwards.
    std::atomic<std::int64_t> lastProgress = 0;
    const TarResult result = test::runTask(extractTar(
        [&writer](ByteView& chunk) {
            chunk = writer->next();
            return !chunk.empty();
        },
        out.path(), [&](std::int64_t total) { lastProgress = total; }));
    EXPECT_EQ(result.bytesWritten, 2'000'000);
    EXPECT_EQ(lastProgress, 2'000'000);
    EXPECT_EQ(readFile(pathOf(out.path(), "d/x.bin")), pattern(2'000'000, 9));

    const Bytes broken = archiveOf({rawHeader({"file", '0', 0, {}, {}, 3}), endBlocks()});
    bool given = false;
    EXPECT_THROW(test::runTask(extractTar(
                     [&](ByteView& chunk) {
                         chunk = broken;
                         // std::exchange returns the old value, so the first call gives true and
                         // the next gives false, which ends the input.
                         return !std::exchange(given, true);
                     },
                     out.path())),
                 TarFormatException);
}

// ---- the format's small readers

TEST(TarFormat, PaxPathRecords) {
    // A malformed record gives no path instead of an exception in the cases below; "(none)" makes
    // that visible in a comparison.
    const auto path = [](const Bytes& data) { return tar_detail::paxPath(data).value_or(QStringLiteral("(none)")); };
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    EXPECT_EQ(path(paxRecord("path", "a/b")), QStringLiteral("a/b"));
    EXPECT_EQ(path(concatBytes({paxRecord("mtime", "1"), paxRecord("path", "second")})), QStringLiteral("second"));
    EXPECT_EQ(path(paxRecord("linkpath", "x")), QStringLiteral("(none)"));
    EXPECT_EQ(path(text("")), QStringLiteral("(none)"));
    EXPECT_EQ(path(text("30 path=abcdefgh\n")), QStringLiteral("(none)")); // ends beyond the data
    // A length of 0 would leave the reader at the same position for good, so it must end the
    // search.
    EXPECT_EQ(path(text("0 path=x\n")), QStringLiteral("(none)"));
    EXPECT_EQ(path(text("x path=x\n")), QStringLiteral("(none)"));
    EXPECT_EQ(path(text("2 path=x\n")), QStringLiteral("(none)")); // shorter than its own length field
    // Has 23 digits, too many for a 64-bit number; the length must not wrap round to a small value
    // that looks usable.
    EXPECT_EQ(path(text("99999999999999999999999 path=x\n")), QStringLiteral("(none)"));
    // The length is right: 2 + 1 + 5 + 2 + 1 = 11. The two bytes are not valid UTF-8, and each
    // turns into one replacement character.
    EXPECT_EQ(path(text("11 path=\xff\xfe\n")), QString(QChar(0xfffd)) + QChar(0xfffd));
}

TEST(TarFormat, SafeTargets) {
    using Parts = std::vector<std::string>;
    const auto target = [](const char* name) {
        return tar_detail::safeTarget(QString::fromUtf8(name)).value_or(Parts{"(none)"});
    };
    EXPECT_EQ(target("a/b"), (Parts{"a", "b"}));
    // Empty parts and "." are dropped, so different spellings lead to the same target.
    EXPECT_EQ(target("./a//./b/"), (Parts{"a", "b"}));
    // Dots matter only when ".." is a whole part; inside a longer name they are ordinary
    // characters.
    EXPECT_EQ(target("a..b/..c"), (Parts{"a..b", "..c"}));
    // The rule is stricter than staying inside the folder: "a/.." is refused although it climbs no
    // further than the start, and so are backslash and colon, which Linux allows in names.
    for (const char* refused : {"", ".", "./", "//", "..", "a/..", "a/../b", "/a", "a\\b", "c:x", "a/b:c"})
        EXPECT_EQ(target(refused), Parts{"(none)"}) << refused;
    // Built from QChar because a C string would stop at the zero. System calls stop there too, so
    // such a name would reach a different file than it says.
    EXPECT_FALSE(tar_detail::safeTarget(QStringLiteral("a") + QChar(0) + QStringLiteral("b")));
}

// ---- collecting and writing

TEST(TarSources, CollectsFilesAndTreesFolderFirstWithoutLinks) {
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    writeFile(base + "/one.txt", "12345");
    writeFile(base + "/tree/b/inner.bin", pattern(10, 1));
    writeFile(base + "/tree/a.txt", "abc");
    fs::create_directories(base + "/tree/empty");
    fs::create_symlink("a.txt", base + "/tree/link");
    fs::create_symlink(base + "/one.txt", base + "/top-link");
    // Opening a fifo for reading normally blocks until a writer appears, so one that slipped into
    // the list could hang the sending.
    ASSERT_EQ(::mkfifo((base + "/tree/fifo").c_str(), 0644), 0);

    // The missing path and the device are left out without an error, and "tree/" with its trailing
    // slash still gets the name "tree".
    const std::vector<TarSource> sources =
        test::runTask(collectSources({dir.filePath(QStringLiteral("one.txt")), dir.filePath(QStringLiteral("tree/")),
                                      dir.filePath(QStringLiteral("missing")), QStringLiteral("/dev/null"),
                                      dir.filePath(QStringLiteral("top-link"))}));
    std::vector<std::tuple<std::string, std::string, std::int64_t, int, bool>> seen;
    for (const TarSource& s : sources)
        seen.emplace_back(s.name.toStdString(), s.file, s.size, s.mode, s.isDirectory);
    using Row = std::tuple<std::string, std::string, std::int64_t, int, bool>;
    // The order is part of the check: each folder comes before what is in it. Folders have an
    // empty file path and size 0. The link and the fifo inside the tree are absent, while the
    // picked link has its target's 5 bytes.
    EXPECT_EQ(seen, (std::vector<Row>{
                        {"one.txt", base + "/one.txt", 5, 0644, false},
                        {"tree", "", 0, 0755, true},
                        {"tree/a.txt", base + "/tree/a.txt", 3, 0644, false},
                        {"tree/b", "", 0, 0755, true},
                        {"tree/b/inner.bin", base + "/tree/b/inner.bin", 10, 0644, false},
                        {"tree/empty", "", 0, 0755, true},
                        {"top-link", base + "/top-link", 5, 0644, false}, // a picked link is followed
                    }));
}

TEST(TarWriter, StopsWhenAFileChangedWhileItWasSent) {
    QTemporaryDir dir;
    const std::string grows = pathOf(dir.path(), "grows");
    const std::string shrinks = pathOf(dir.path(), "shrinks");
    for (const auto& [path, before, after] : {std::tuple{grows, pattern(1000, 1), pattern(1700, 1)},
                                              std::tuple{shrinks, pattern(1000, 2), pattern(900, 2)}}) {
        writeFile(path, before);
        TarWriter writer(collectSourcesSync({QString::fromStdString(path)}));
        // Runs after collecting has recorded 1000 bytes and before the first next(). One file then
        // has 700 bytes too many and the other is 100 short; both must fail.
        writeFile(path, after);
        Bytes emitted;
        std::string failure = "(no failure)";
        std::string failedPath;
        try {
            for (ByteView chunk = writer.next(); !chunk.empty(); chunk = writer.next())
                emitted.insert(emitted.end(), chunk.begin(), chunk.end());
        } catch (const LocalFileError& e) {
            failure = e.message().toStdString();
            failedPath = e.path().toStdString();
        }
        // The failure has to be reported, since content of another length would no longer match
        // the size in the header and would shift every block after it.
        EXPECT_EQ(failure, "File changed while it was being sent");
        EXPECT_EQ(failedPath, path);
        EXPECT_LE(writer.contentBytes(), 1000); // the extra bytes are never handed out
        EXPECT_TRUE(writer.next().empty());     // the stream is over
    }
}

TEST(TarWriter, ReadsOnDemandAndReportsContentProgress) {
    QTemporaryDir dir;
    writeFile(pathOf(dir.path(), "d/big"), pattern(3'000'000, 1));
    writeFile(pathOf(dir.path(), "d/small"), "tiny");
    std::vector<std::int64_t> progress;
    TarWriter writer(collectSourcesSync({dir.filePath(QStringLiteral("d"))}),
                     [&](std::int64_t total) { progress.push_back(total); });
    const ByteView first = writer.next();
    EXPECT_LT(writer.contentBytes(), 1'000'000); // only what the first piece holds was read
    // Copied before the next call, because the view does not own its bytes.
    Bytes archive(first.begin(), first.end());
    for (ByteView chunk = writer.next(); !chunk.empty(); chunk = writer.next())
        archive.insert(archive.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(archive.size() % 512, 0u);
    // Whole blocks, with the two zero blocks at the very end.
    EXPECT_EQ(Bytes(archive.end() - 1024, archive.end()), Bytes(1024, 0));
    ASSERT_FALSE(progress.empty());
    // 3,000,000 bytes of the large file and 4 of "tiny"; headers and padding are not counted.
    EXPECT_EQ(progress.back(), 3'000'004);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // A file that vanished after collecting fails with the system's reason.
    auto sources = collectSourcesSync({dir.filePath(QStringLiteral("d/small"))});
    fs::remove(pathOf(dir.path(), "d/small"));
    // Constructed outside the try block, so the missing file must go unnoticed here and be
    // reported by the first next().
    TarWriter gone(sources);
    try {
        gone.next();
        ADD_FAILURE() << "no failure";
    } catch (const LocalFileError& e) {
        EXPECT_EQ(e.osError(), ENOENT);
        EXPECT_EQ(e.path().toStdString(), pathOf(dir.path(), "d/small"));
    }
}
