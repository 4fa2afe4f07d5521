// A file replaced between collecting and sending is never sent in its new form.
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/archive/tar.h"

namespace zelvon {
namespace {

namespace fs = std::filesystem;

// The temporary stream is flushed and closed at the end of the statement, so the whole text is in
// the file before the caller collects, links or renames it.
void writeSwapFixture(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(TarWriterSwap, AFileSwappedForALinkOrAFifoStopsTheStream) {
    struct Case {
        const char* name;
        void (*swap)(const std::string& path, const std::string& secret);
    };
    const Case cases[] = {
        {"link to another file",
         [](const std::string& path, const std::string& secret) {
             // The name has to be free first: create_symlink throws if something already exists at
             // the path.
             fs::remove(path);
             fs::create_symlink(secret, path);
         }},
        {"fifo",
         [](const std::string& path, const std::string&) {
             fs::remove(path);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         }},
        {"another file of the same size",
         [](const std::string& path, const std::string&) {
             // Written beside it first, so that it cannot take over the old file's inode.
             writeSwapFixture(path + ".new", "SECRET");
             // rename puts the new file in place of the old one in one step. "SECRET" and "public"
             // are both six bytes, so a size check alone would not notice the swap.
             fs::rename(path + ".new", path);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString();
        const std::string secret = root + "/secret";
        writeSwapFixture(secret, "SECRET");
        fs::create_directories(root + "/d");
        const std::string path = root + "/d/file";
        writeSwapFixture(path, "public");

        // Collecting finishes in this statement, and the swap comes before the first next(), so
        // the file changes after it was listed but before any byte was asked for.
        TarWriter writer(collectSourcesSync({QString::fromStdString(root + "/d")}));
        c.swap(path, secret);
        std::string emitted;
        // This value stays if nothing is thrown, so a stream that runs to its end fails the
        // comparison below with a readable message.
        std::string failure = "(no failure)";
        std::string failedPath;
        try {
            // An empty chunk marks the end of the archive, so it ends the loop.
            for (ByteView chunk = writer.next(); !chunk.empty(); chunk = writer.next())
                emitted.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        } catch (const LocalFileError& e) {
            failure = e.message().toStdString();
            failedPath = e.path().toStdString();
        }
        EXPECT_EQ(failure, "File changed while it was being sent");
        EXPECT_EQ(failedPath, path);
        EXPECT_EQ(emitted.find("SECRET"), std::string::npos);
        // After the throw the writer counts as finished: another next() gives the end mark and
        // neither resumes the archive nor throws again.
        EXPECT_TRUE(writer.next().empty());
    }
}

// A link the user picked directly is followed when sources are collected, so the archive holds the
// target's bytes. That differs from the case above, where a link that appears after collecting
// stops the stream.
TEST(TarWriterSwap, APickedLinkIsSentAsItsTarget) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    writeSwapFixture(root + "/target", "content");
    fs::create_symlink(root + "/target", root + "/picked");
    TarWriter writer(collectSourcesSync({QString::fromStdString(root + "/picked")}));
    std::string emitted;
    for (ByteView chunk = writer.next(); !chunk.empty(); chunk = writer.next())
        emitted.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    EXPECT_NE(emitted.find("content"), std::string::npos);
}

} // namespace
} // namespace zelvon
