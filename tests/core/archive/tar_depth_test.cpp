// Archives whose entries walk deep folder chains: refused past the depth limit, and unpacked with one walk per
// entry (not per level) below it.
#include <gtest/gtest.h>

#include <filesystem>

#include <QTemporaryDir>

#include "core/archive/tar.h"

namespace zelvon {
namespace {

// "<letter>/<letter>/.../<leaf>" with `depth` folders.
QString chain(char letter, std::size_t depth, const QString& leaf) {
    QString path;
    for (std::size_t i = 0; i < depth; ++i) {
        path += QLatin1Char(letter);
        path += QLatin1Char('/');
    }
    // An empty leaf leaves the path ending in "/", the form a folder entry's name takes: depth 2
    // with 'a' gives "a/a/", or "a/a/f0" with the leaf "f0".
    return path + leaf;
}

// Empty files alternating between two chains of `depth` folders, then the end blocks.
Bytes alternatingChains(std::size_t depth, int entries) {
    Bytes archive;
    for (int i = 0; i < entries; ++i) {
        const QString name = chain(i % 2 == 0 ? 'a' : 'b', depth, QStringLiteral("f%1").arg(i));
        // The size is 0, so no content blocks follow the header, but a long name makes
        // headerBlocks return several blocks, and these are appended whole.
        const Bytes header = tar_detail::headerBlocks(name, 0, 0644, false, 0);
        archive.insert(archive.end(), header.begin(), header.end());
    }
    archive.resize(archive.size() + 2 * 512, 0);
    return archive;
}

// Hands over the whole archive as one chunk. `sent` makes the second call return false, which ends
// the input; the view points into `archive`, which outlives the call.
TarResult extract(const Bytes& archive, const QString& folder) {
    bool sent = false;
    return extractTarSync(
        [&](ByteView& chunk) {
            if (sent)
                return false;
            chunk = archive;
            sent = true;
            return true;
        },
        folder);
}

TEST(TarDepth, ChainsDeeperThanTheLimitAreRefused) {
    struct Case {
        const char* name;
        Bytes archive;
    };
    // 257 is the first depth past the limit of 256, here for a folder entry with no file below it.
    Bytes folderEntry = tar_detail::headerBlocks(chain('c', 257, QString()), 0, 0755, true, 0);
    folderEntry.resize(folderEntry.size() + 2 * 512, 0);
    const Case cases[] = {
        {"four files alternating between two chains 15,000 deep", alternatingChains(15'000, 4)},
        {"a file below 257 folders", alternatingChains(257, 1)},
        {"a folder 257 deep", folderEntry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        try {
            // The refusal has to arrive as TarFormatException; another exception type leaves the
            // loop and fails the test.
            extract(c.archive, dir.path());
            ADD_FAILURE() << "the archive was unpacked";
        } catch (const TarFormatException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("The archive has folders nested more than 256 levels deep."));
        }
    }
}

TEST(TarDepth, ChainsAtTheLimitUnpackEveryEntry) {
    QTemporaryDir dir;
    const TarResult result = extract(alternatingChains(256, 40), dir.path());
    EXPECT_TRUE(result.skipped.isEmpty());
    for (int i = 0; i < 40; ++i) {
        const QString path =
            dir.path() + QLatin1Char('/') + chain(i % 2 == 0 ? 'a' : 'b', 256, QStringLiteral("f%1").arg(i));
        EXPECT_TRUE(std::filesystem::is_regular_file(path.toStdString())) << i;
    }
}

TEST(TarDepth, NoDescriptorIsHeldPerFolderLevel) {
    QTemporaryDir dir;
    // The iterator's own descriptor is counted in both readings, so it drops out of the
    // difference.
    const auto openDescriptors = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const auto before = openDescriptors();
    TarExtractor extractor(dir.path());
    const Bytes archive = alternatingChains(200, 3);
    // Without the 1024 end bytes the extractor is still inside the archive when the descriptors
    // are counted; one per level would show as about 200.
    const std::size_t withoutEnd = archive.size() - 2 * 512;
    extractor.feed(ByteView(archive).first(withoutEnd));
    // The root and the deepest folder of the last entry.
    EXPECT_LE(openDescriptors() - before, 2);
    extractor.finish();
}

} // namespace
} // namespace zelvon
