/*
 * Builds small zip archives in memory, some correct and some with one deliberately wrong field,
 * and checks what SafeZip returns or refuses for each. Data runs from a list of ZipMember values
 * and an optional ZipLayout through buildZip to bytes, then through SafeZip::open, which lists the
 * entries, to read, which hands out one member. Refusals are compared by their full message. A
 * SafeZip object carries a running total from read to read, so the order and number of reads
 * matter in the tests on limits. AllocationProbe objects are created only after the archive
 * exists, so that they observe the read alone.
 */
#include <gtest/gtest.h>

#include "allocation_probe.h"
#include "core/importers/import_record.h"
#include "core/importers/safe_zip.h"
#include "import_test_util.h"
#include "zip_builder.h"

// Test archives list only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace zelvon;
using test::buildZip;
using test::bytesOf;
using test::formatErrorOf;
using test::ZipLayout;
using test::ZipMember;

namespace {

// These texts must match the importer's messages character for character, so a change of wording
// there has to be repeated here.
const QString kNotZip = QStringLiteral("That is not a zip file.");
const QString kZip64 = QStringLiteral("That zip file uses a format (ZIP64) the importer does not read.");
const QString kTooMany = QStringLiteral("That zip file has too many entries.");
const QString kSafeZipDamaged = QStringLiteral("That zip file is damaged.");
const QString kUnsafe =
    QStringLiteral("That zip file contains a file name that points outside the archive. It was not opened.");
const QString kSafeZipEncrypted = QStringLiteral("That zip file is encrypted. Export it again without a password.");
const QString kTooLarge = QStringLiteral("A file inside that archive is too large to import.");
const QString kMethod = QStringLiteral("That zip file uses a compression method the importer does not read.");
// Reported when inflating a member passes the limit in force. kTooLarge is for a declared size
// that is already too big, and kArchiveExpands for a stored member that takes the archive's total
// over its limit.
const QString kSafeZipMemberExpands =
    QStringLiteral("A file inside that archive expands to more than the importer reads.");
const QString kArchiveExpands = QStringLiteral("That archive expands to more than the importer reads.");

// Unsigned 32-bit, so the largest product used here, 200 * 1,048,576 = 209,715,200, fits; totals
// are still widened to 64 bits before they are compared.
constexpr std::uint32_t kSafeZipMiB = 1 << 20;

// Yields the message of a refused open, or "(no failure)" when the archive opens; the opened
// object is dropped at once.
QString openError(const Bytes& archive) {
    return formatErrorOf([&] { SafeZip::open(archive); });
}

// The refusal of reading the first member, or "(no failure)".
QString readError(const Bytes& archive) {
    // Opening and reading share one lambda, so the message alone does not tell which of the two
    // refused. The archive must hold at least one entry, because front() on an empty list is
    // undefined.
    return formatErrorOf([&] {
        SafeZip zip = SafeZip::open(archive);
        zip.read(zip.entries().front());
    });
}

} // namespace

TEST(SafeZip, ReadsStoredAndDeflatedMembers) {
    const Bytes text = bytesOf("name,url,username,password\nA,https://a.example,u,p\n");
    const Bytes archive = buildZip({{"credentials.csv", text, 8},
                                    {"notes/empty.txt", {}, 0},
                                    {"folder/", {}, 0},
                                    {"stored.bin", bytesOf("raw"), 0},
                                    {"empty-deflated", {}, 8}});
    EXPECT_TRUE(SafeZip::looksLikeZip(archive));
    SafeZip zip = SafeZip::open(archive);
    // Asserted rather than expected, since the indexes up to 4 below would run past a shorter
    // list.
    ASSERT_EQ(zip.entries().size(), 5);
    const ZipEntry& first = zip.entries()[0];
    EXPECT_EQ(first.name, QStringLiteral("credentials.csv"));
    EXPECT_EQ(first.method, 8);
    EXPECT_EQ(first.size, text.size());
    EXPECT_EQ(first.crc, SafeZip::crc32(text));
    // The first member's local header opens the archive, hence offset 0.
    EXPECT_EQ(first.localOffset, 0u);
    EXPECT_EQ(zip.read(first), text);
    EXPECT_EQ(zip.read(zip.entries()[1]), Bytes{});
    EXPECT_EQ(zip.read(zip.entries()[3]), bytesOf("raw"));
    EXPECT_EQ(zip.read(zip.entries()[4]), Bytes{});
    // Only bytes handed out count: the CSV text, nothing for the two empty members, and 3 for
    // "raw". The folder entry is never read.
    EXPECT_EQ(zip.total(), static_cast<std::int64_t>(text.size() + 3));
}

TEST(SafeZip, Crc32IsTheZipChecksum) {
    // Values of the standard CRC-32 (as Python's zlib.crc32 gives them).
    EXPECT_EQ(SafeZip::crc32(bytesOf("")), 0u);
    // The customary check input for CRC-32 variants; another polynomial, bit order or final
    // inversion would give a different value.
    EXPECT_EQ(SafeZip::crc32(bytesOf("123456789")), 0xCBF43926u);
    EXPECT_EQ(SafeZip::crc32(bytesOf("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(SafeZip, LooksLikeZip) {
    // All four signature bytes are needed, so three matching ones are not enough. The end record's
    // signature on the next line does not count either, although open accepts an archive that
    // consists of an end record alone.
    EXPECT_FALSE(SafeZip::looksLikeZip(bytesOf("PK\x03")));
    EXPECT_FALSE(SafeZip::looksLikeZip(bytesOf("PK\x05\x06")));
    EXPECT_TRUE(SafeZip::looksLikeZip(bytesOf("PK\x03\x04")));
}

TEST(SafeZip, FindsTheEndRecordOnlyInItsWindow) {
    const std::vector<ZipMember> one = {{"a.txt", bytesOf("a"), 0}};
    // The comment length is a 16-bit field, so 65,535 is the longest comment. With the record's
    // fixed 22 bytes, the record starts 65,557 bytes before the end, the farthest place still
    // searched.
    const Bytes longComment = buildZip(one, {std::string(65535, 'c')});
    EXPECT_EQ(SafeZip::open(longComment).entries().size(), 1);
    // One byte more after the record: it now starts 65,558 bytes before the end.
    EXPECT_EQ(openError(buildZip(one, {std::string(65535, 'c'), "x"})), kNotZip);
    // Here the bytes follow a record whose comment is empty, so they are not announced by any
    // length. They are tolerated as long as the record stays in the window: 22 + 65,535 = 65,557.
    const Bytes trailing = buildZip(one, {std::string(), std::string(65535, 'x')});
    EXPECT_EQ(SafeZip::open(trailing).entries().size(), 1);
    // One byte more puts the start at 65,558 and out of reach, so the refusal is the same as for
    // data that is no zip at all.
    EXPECT_EQ(openError(buildZip(one, {std::string(), std::string(65536, 'x')})), kNotZip);
    EXPECT_EQ(openError(bytesOf("")), kNotZip);
    EXPECT_EQ(openError(bytesOf("PK\x05\x06")), kNotZip);
    // One byte short of the 22 that an end record takes.
    EXPECT_EQ(openError(Bytes(21, 0)), kNotZip);
    // The shortest archive: an end record alone.
    const Bytes endRecordOnly = buildZip({});
    EXPECT_TRUE(SafeZip::open(endRecordOnly).entries().isEmpty());
}

TEST(SafeZip, EntryCountLimit) {
    std::vector<ZipMember> members;
    for (int i = 0; i < 10'001; ++i)
        members.push_back({"f" + std::to_string(i), {}, 0});
    // 10,001 entries are refused at opening; removing one member gives exactly 10,000, which is
    // still accepted.
    EXPECT_EQ(openError(buildZip(members)), kTooMany);
    members.pop_back();
    const Bytes tenThousand = buildZip(members);
    EXPECT_EQ(SafeZip::open(tenThousand).entries().size(), 10'000);
}

TEST(SafeZip, RefusesWhatItCannotReadSafely) {
    // The text in what is printed on failure, since the archive bytes themselves would say little.
    struct Case {
        const char* what;
        Bytes archive;
        QString error;
    };
    const std::vector<ZipMember> one = {{"a.txt", bytesOf("a"), 0}};
    // Values after a member's data are, in order: method, flags, ready-made compressed bytes,
    // declared size, compressed size, CRC and local header offset, with nullopt where a case does
    // not override one. 0xFFFF and 0xFFFFFFFF are the format's markers for "see the ZIP64 record".
    // Flag bit 0 means encrypted. The last two cases fix the order of checks: within an entry the
    // name comes before encryption, and the entry that comes first in the directory decides, so
    // "b" is reported and not "/abs".
    const Case cases[] = {
        {"ZIP64 entry count", buildZip(one, {.entryCount = 0xFFFF}), kZip64},
        {"ZIP64 directory offset", buildZip(one, {.directoryOffset = 0xFFFFFFFF}), kZip64},
        {"ZIP64 sizes", buildZip({{"a", bytesOf("a"), 0, 0, std::nullopt, 0xFFFFFFFF}}), kZip64},
        {"ZIP64 compressed size", buildZip({{"a", bytesOf("a"), 0, 0, std::nullopt, std::nullopt, 0xFFFFFFFF}}),
         kZip64},
        {"ZIP64 local offset",
         buildZip({{"a", bytesOf("a"), 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0xFFFFFFFF}}),
         kZip64},
        {"directory past the end record", buildZip(one, {.directorySize = 1000}), kSafeZipDamaged},
        {"directory not where it is said to be", buildZip(one, {.directoryOffset = 1}), kSafeZipDamaged},
        {"more entries than the directory holds", buildZip(one, {.entryCount = 2}), kSafeZipDamaged},
        {"encrypted member", buildZip({{"a.txt", bytesOf("a"), 0, 0x0001}}), kSafeZipEncrypted},
        {"unsafe name decides before encryption", buildZip({{"../a", bytesOf("a"), 0, 0x0001}}), kUnsafe},
        {"first failing entry decides", buildZip({{"ok", {}, 0}, {"b", bytesOf("b"), 0, 0x0001}, {"/abs", {}, 0}}),
         kSafeZipEncrypted},
    };
    // Every one of these is refused by open itself, before any member is read.
    for (const Case& c : cases)
        EXPECT_EQ(openError(c.archive), c.error) << c.what;
}

TEST(SafeZip, MemberNames) {
    struct Case {
        // A std::string and not a C string, so that the three-byte name with a NUL in the middle
        // reaches the builder whole.
        std::string name;
        bool safe;
    };
    // A name is refused if it is empty, starts with a slash or with a letter and a colon, contains
    // a backslash or NUL, or has ".." as a whole path segment. Segments are compared entire, so
    // "..hidden", "..." and "a..b/..c" pass, while "a/.." fails. "9:x" passes because a digit is
    // no drive letter.
    const Case cases[] = {
        {"..", false},
        {"../etc/passwd", false},
        {"a/../b", false},
        {"a/..", false},
        {"/abs", false},
        {"C:file", false},
        {"z:\\x", false},
        {"dir\\file", false},
        {std::string("a\0b", 3), false},
        {"", false},
        {"9:x", true},
        {"folder/", true},
        {"..hidden", true},
        {"a..b/..c", true},
        {"...", true},
        {"a//b", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(openError(buildZip({{c.name, {}, 0}})), c.safe ? QStringLiteral("(no failure)") : kUnsafe)
            << '"' << c.name << '"';
}

TEST(SafeZip, NameEncodings) {
    struct Case {
        std::string raw;
        std::uint16_t flags;
        QString name;
    };
    // Flag bit 0x0800 marks a name as UTF-8; without it each byte becomes the Latin-1 character of
    // the same value. In the unchecked case C3 29, the lead gives 3 << 6 = 0xC0 and the second
    // byte 0x29, together 0xE9. F7 BF BF BF would give 0x1FFFFF, above 0x10FFFF, so the whole
    // sequence turns into one replacement. The literal after \x80 is split because "b" would
    // otherwise be read as another hex digit.
    const Case cases[] = {
        {"caf\xC3\xA9.csv", 0x0800, QString::fromUtf8("caf\xC3\xA9.csv")},
        {"caf\xC3\xA9.csv", 0, QString::fromLatin1("caf\xC3\xA9.csv")},
        {"\xF0\x9F\x94\x91", 0x0800, QString::fromUtf8("\xF0\x9F\x94\x91")},
        // Continuation bits are not checked; a cut or stray byte is one replacement.
        {"\xC3\x29", 0x0800, QString(QChar(0x00E9))},
        {"a\x80"
         "b",
         0x0800,
         QStringLiteral("a\uFFFD"
                        "b")},
        {"a\xE2\x82", 0x0800, QStringLiteral("a\uFFFD\uFFFD")},
        {"\xF7\xBF\xBF\xBF", 0x0800, QStringLiteral("\uFFFD")},
    };
    for (const Case& c : cases) {
        const Bytes archive = buildZip({{c.raw, {}, 0, c.flags}});
        const SafeZip zip = SafeZip::open(archive);
        EXPECT_EQ(zip.entries().front().name, c.name) << c.raw;
    }
}

TEST(SafeZip, FindExactThenInAnyFolder) {
    const Bytes archive = buildZip({{"CREDENTIALS.CSV", {}, 0},
                                    {"export/CREDENTIALS.CSV", {}, 0},
                                    {"other/credentials.csv", {}, 0},
                                    {"securenotes.csv", {}, 0}});
    const SafeZip zip = SafeZip::open(archive);
    // Without the second argument the whole path must match, including case, and no folder is
    // searched.
    EXPECT_EQ(zip.find(QStringLiteral("credentials.csv")), std::nullopt);
    // With it, a failed exact match is followed by a search for an entry ending in
    // "/credentials.csv" in any case. Both folder entries qualify, and the first in directory
    // order wins.
    EXPECT_EQ(zip.find(QStringLiteral("credentials.csv"), true)->name, QStringLiteral("export/CREDENTIALS.CSV"));
    EXPECT_EQ(zip.find(QStringLiteral("securenotes.csv"), true)->name, QStringLiteral("securenotes.csv"));
    EXPECT_EQ(zip.find(QStringLiteral("CREDENTIALS.CSV"))->name, QStringLiteral("CREDENTIALS.CSV"));
    // "securenotes.csv" ends in the wanted text, but no slash stands before it, so it is not a
    // match.
    EXPECT_EQ(zip.find(QStringLiteral("notes.csv"), true), std::nullopt);

    const Bytes topArchive = buildZip({{"CREDENTIALS.CSV", {}, 0}});
    const SafeZip topOnly = SafeZip::open(topArchive);
    // The search that ignores case covers entries inside folders only; a top-level name still has
    // to match exactly.
    EXPECT_EQ(topOnly.find(QStringLiteral("credentials.csv"), true), std::nullopt);
}

TEST(SafeZip, RefusesBrokenMembers) {
    const Bytes data = bytesOf("some member data, some member data, some member data");
    const Bytes deflated = test::rawDeflate(data);
    // The stream loses its last three bytes, so it runs out before its final block is complete.
    Bytes truncated(deflated.begin(), deflated.end() - 3);
    Bytes garbage = deflated;
    // In 0xFF the first three bits say "last block, type 3", and deflate reserves type 3, so
    // decoding fails on the first byte.
    garbage[0] = 0xFF;
    struct Case {
        const char* what;
        ZipMember member;
        QString error;
    };
    // A deflated member must produce exactly its declared size: one byte less or more is damage,
    // as is a wrong CRC. The 50 MiB case is one byte over the limit on declared sizes. Offset 4
    // lies inside the first local header, where no header signature stands, and 0x7FFFFFF0 lies
    // far beyond the archive.
    const Case cases[] = {
        {"stored sizes differ", {"a", data, 0, 0, std::nullopt, std::uint32_t(data.size() - 1)}, kSafeZipDamaged},
        {"stored CRC wrong", {"a", data, 0, 0, std::nullopt, std::nullopt, std::nullopt, 0x1234}, kSafeZipDamaged},
        {"deflated CRC wrong", {"a", data, 8, 0, std::nullopt, std::nullopt, std::nullopt, 0x1234}, kSafeZipDamaged},
        {"deflated size short", {"a", data, 8, 0, std::nullopt, std::uint32_t(data.size() - 1)}, kSafeZipDamaged},
        {"deflated size long", {"a", data, 8, 0, std::nullopt, std::uint32_t(data.size() + 1)}, kSafeZipDamaged},
        {"truncated stream", {"a", data, 8, 0, truncated}, kSafeZipDamaged},
        {"invalid deflate data", {"a", data, 8, 0, garbage}, kSafeZipDamaged},
        {"method 12", {"a", data, 12}, kMethod},
        {"method 9", {"a", data, 9}, kMethod},
        {"declared over 50 MiB", {"a", data, 8, 0, std::nullopt, 50 * kSafeZipMiB + 1}, kTooLarge},
        {"data past the end",
         {"a", data, 0, 0, std::nullopt, std::nullopt, std::uint32_t(data.size() + 1000)},
         kSafeZipDamaged},
        {"local header elsewhere",
         {"a", data, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4},
         kSafeZipDamaged},
        {"local header past the end",
         {"a", data, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0x7FFFFFF0},
         kSafeZipDamaged},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readError(buildZip({c.member})), c.error) << c.what;

    // A method the reader does not know is refused only when the member is read.
    const Bytes method12 = buildZip({{"a", data, 12}});
    EXPECT_EQ(SafeZip::open(method12).entries().front().method, 12);
}

TEST(SafeZip, UsesTheLocalHeaderLengths) {
    ZipMember member{"a.txt", bytesOf("content"), 8};
    // The local header has its own name and extra lengths. Here the data starts at 30 + 5 + 300 =
    // 335; a reader that ignored the local extra field would start at 35 and inflate the filler.
    member.localExtra = std::string(300, 'e');
    const Bytes archive = buildZip({member});
    SafeZip zip = SafeZip::open(archive);
    EXPECT_EQ(zip.read(zip.entries().front()), bytesOf("content"));
}

TEST(SafeZip, RefusedBytesAreWiped) {
    const std::string marker = "MARKER-of-a-secret-member-7f3a";
    Bytes data;
    // 2,000 copies of the 30-byte marker make 60,000 bytes, so a buffer left unwiped would hold
    // many complete copies.
    for (int i = 0; i < 2000; ++i)
        data.insert(data.end(), marker.begin(), marker.end());
    for (const std::uint16_t method : {std::uint16_t(0), std::uint16_t(8)}) {
        // Only the CRC is wrong, and that shows only once the whole member has been decoded. The
        // refusal therefore happens with all the plain bytes in memory, the case in which wiping
        // matters.
        const Bytes archive = buildZip({{"a", data, method, 0, std::nullopt, std::nullopt, std::nullopt, 0xBAD}});
        SafeZip zip = SafeZip::open(archive);
        {
            // The inner scope ends this probe before the good archive is read, so the two
            // measurements do not mix.
            const test::AllocationProbe probe(marker);
            EXPECT_EQ(formatErrorOf([&] { zip.read(zip.entries().front()); }), kSafeZipDamaged);
            EXPECT_FALSE(probe.markerFreed()) << method;
        }
        // The probe does see a member that is dropped without wiping.
        const Bytes good = buildZip({{"a", data, method}});
        SafeZip goodZip = SafeZip::open(good);
        const test::AllocationProbe probe(marker);
        { const Bytes read = goodZip.read(goodZip.entries().front()); }
        EXPECT_TRUE(probe.markerFreed()) << method;
    }
}

TEST(SafeZip, BombsStopAtTheLimitWithBoundedMemory) {
    // 200 MiB of zeros deflate to about 200 KiB.
    const auto [bomb, crc] = test::deflateRun(0, 200 * kSafeZipMiB);
    // Keeps the compressed input small next to the memory bounds checked below.
    ASSERT_LT(bomb.size(), kSafeZipMiB);
    // 1000 is a false small size, and 50 MiB the largest that may be declared. Both end in the
    // same refusal, so the message follows from the real expansion and not from the claim.
    for (const std::uint32_t declared : {std::uint32_t(1000), 50 * kSafeZipMiB}) {
        const Bytes archive = buildZip({{"bomb.csv", {}, 8, 0, bomb, declared, std::uint32_t(bomb.size()), crc}});
        SafeZip zip = SafeZip::open(archive);
        const test::AllocationProbe probe;
        EXPECT_EQ(formatErrorOf([&] { zip.read(zip.entries().front()); }), kSafeZipMemberExpands) << declared;
        // At most the declared size and a small scratch buffer, never the whole expansion.
        EXPECT_LE(probe.peakGrowth(), std::size_t(declared) + 2 * kSafeZipMiB) << declared;
    }
    // A declared size above the member limit is refused before anything is inflated.
    const Bytes honest = buildZip({{"bomb.csv", {}, 8, 0, bomb, 200 * kSafeZipMiB, std::uint32_t(bomb.size()), crc}});
    SafeZip zip = SafeZip::open(honest);
    const test::AllocationProbe probe;
    EXPECT_EQ(formatErrorOf([&] { zip.read(zip.entries().front()); }), kTooLarge);
    // Growth below 1 MiB shows that no buffer of the declared 200 MiB was reserved before the
    // refusal.
    EXPECT_LT(probe.peakGrowth(), std::size_t(kSafeZipMiB));
}

TEST(SafeZip, OneArchiveHandsOutAtMostOneHundredMebibytes) {
    // Three members of 20 MiB: 60 MiB in all. Reading the set twice passes 100 MiB on the fifth read.
    std::vector<ZipMember> members;
    for (int i = 0; i < 3; ++i) {
        auto [compressed, crc] = test::deflateRun(static_cast<std::uint8_t>('a' + i), 20 * kSafeZipMiB);
        // Taken before the move in the next statement, after which the vector's size can no longer
        // be relied on.
        const std::uint32_t compressedSize = std::uint32_t(compressed.size());
        members.push_back(
            {"m" + std::to_string(i), {}, 8, 0, std::move(compressed), 20 * kSafeZipMiB, compressedSize, crc});
    }
    const Bytes archive = buildZip(members);
    SafeZip zip = SafeZip::open(archive);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(zip.read(zip.entries()[i]), Bytes(20 * kSafeZipMiB, static_cast<std::uint8_t>('a' + i)));
    // The same entry counts again each time it is read. The totals after successive reads are 20,
    // 40, 60, 80 and 100 MiB, and the sixth read has nothing left to use.
    EXPECT_EQ(zip.read(zip.entries()[0]).size(), 20 * kSafeZipMiB);
    EXPECT_EQ(zip.total(), 80 * std::int64_t(kSafeZipMiB));
    // Reaching exactly 100 MiB is allowed; past it, the inflater's limit is what was left.
    EXPECT_EQ(zip.read(zip.entries()[1]).size(), 20 * kSafeZipMiB);
    EXPECT_EQ(formatErrorOf([&] { zip.read(zip.entries()[2]); }), kSafeZipMemberExpands);
    // A refused deflated read adds nothing to the total.
    EXPECT_EQ(zip.total(), 100 * std::int64_t(kSafeZipMiB));

    // A stored member is counted once read, and the total that passed the limit remains.
    auto [zeros, zerosCrc] = test::deflateRun(0, 50 * kSafeZipMiB);
    const std::uint32_t zerosSize = std::uint32_t(zeros.size());
    const Bytes mixed = buildZip(
        {{"z", {}, 8, 0, std::move(zeros), 50 * kSafeZipMiB, zerosSize, zerosCrc}, {"s", Bytes(1024, 's'), 0}});
    SafeZip mixedZip = SafeZip::open(mixed);
    // Two reads of 50 MiB use up the allowance exactly, so even the small stored member goes over
    // it.
    mixedZip.read(mixedZip.entries()[0]);
    mixedZip.read(mixedZip.entries()[0]);
    EXPECT_EQ(formatErrorOf([&] { mixedZip.read(mixedZip.entries()[1]); }), kArchiveExpands);
    // Unlike the refused deflated read above, the stored one has been added: 104,857,600 + 1,024.
    // The total never falls, so a further attempt is refused as well.
    EXPECT_EQ(mixedZip.total(), 100 * std::int64_t(kSafeZipMiB) + 1024);
    EXPECT_EQ(formatErrorOf([&] { mixedZip.read(mixedZip.entries()[1]); }), kArchiveExpands);
}
