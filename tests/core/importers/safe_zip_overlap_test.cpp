// Archives whose entries share one member's bytes, and refused reads that inflate a lot before they are refused:
// what a refused read inflated counts against the archive's total, and a refused member is not inflated again.
#include <gtest/gtest.h>

#include "core/importers/import_record.h"
#include "core/importers/safe_zip.h"
#include "import_test_util.h"
#include "zip_builder.h"

namespace zelvon {
namespace {

constexpr std::uint32_t kOverlapMiB = 1 << 20;
const QString kOverlapDamaged = QStringLiteral("That zip file is damaged.");
const QString kOverlapMemberExpands =
    QStringLiteral("A file inside that archive expands to more than the importer reads.");

// A member of `size` bytes of one letter, deflated, declared with a CRC-32 that does not match.
test::ZipMember badCrcMember(std::string name, std::uint8_t byte, std::uint32_t size) {
    auto [compressed, crc] = test::deflateRun(byte, size);
    const auto compressedSize = static_cast<std::uint32_t>(compressed.size());
    test::ZipMember member;
    member.name = std::move(name);
    member.compressed = std::move(compressed);
    member.size = size;
    member.compressedSize = compressedSize;
    member.crc = crc ^ 1u;
    return member;
}

TEST(SafeZipOverlap, TwoHundredEntriesOverOneBadMemberInflateItOnce) {
    std::vector<test::ZipMember> members{badCrcMember("m0", 'a', 50 * kOverlapMiB)};
    for (int i = 1; i < 200; ++i) {
        test::ZipMember copy = members.front();
        copy.name = "m" + std::to_string(i);
        copy.compressed = Bytes(); // nothing of its own: its entry points at the first member's header
        copy.localOffset = 0;
        members.push_back(std::move(copy));
    }
    const Bytes archive = test::buildZip(members);
    SafeZip zip = SafeZip::open(archive);
    ASSERT_EQ(zip.entries().size(), 200);
    for (const ZipEntry& entry : zip.entries())
        EXPECT_EQ(test::formatErrorOf([&] { zip.read(entry); }), kOverlapDamaged) << entry.name.toStdString();
    EXPECT_EQ(zip.total(), 50 * std::int64_t(kOverlapMiB));
}

TEST(SafeZipOverlap, BytesOfRefusedReadsCountAgainstTheTotal) {
    test::ZipMember small;
    small.name = "small";
    small.data = Bytes(1000, 's');
    const Bytes archive =
        test::buildZip({badCrcMember("a", 'a', 50 * kOverlapMiB), badCrcMember("b", 'b', 50 * kOverlapMiB), small});
    SafeZip zip = SafeZip::open(archive);
    EXPECT_EQ(test::formatErrorOf([&] { zip.read(zip.entries()[0]); }), kOverlapDamaged);
    EXPECT_EQ(test::formatErrorOf([&] { zip.read(zip.entries()[1]); }), kOverlapDamaged);
    EXPECT_EQ(zip.total(), 100 * std::int64_t(kOverlapMiB));
    // Nothing is left for the honest member, and it stays refused.
    EXPECT_EQ(test::formatErrorOf([&] { zip.read(zip.entries()[2]); }), kOverlapMemberExpands);
    EXPECT_EQ(test::formatErrorOf([&] { zip.read(zip.entries()[2]); }), kOverlapMemberExpands);
    EXPECT_EQ(zip.total(), 100 * std::int64_t(kOverlapMiB));
}

} // namespace
} // namespace zelvon
