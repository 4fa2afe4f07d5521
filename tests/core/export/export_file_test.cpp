// The export's target file: pieces go to a private temporary file and reach the chosen path only on close, so an
// earlier file at the path survives a discarded export byte for byte; links, directories and unusable folders are
// refused before anything is written; every written piece is wiped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/export/export_file.h"

namespace zelvon {
namespace {

class ExportFileTest : public ::testing::Test {
protected:
    QTemporaryDir folder;

    QString at(const QString& name) const { return QDir(folder.path()).filePath(name); }

    static QByteArray contentOf(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray("(missing)");
        return file.readAll();
    }

    static void put(const QString& path, const QByteArray& content) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QStringList entries() const {
        return QDir(folder.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    static QString refusalOf(const QString& path) {
        try {
            ExportFile::create(path);
        } catch (const ExportFileError& refusal) {
            return refusal.message();
        }
        return QStringLiteral("(created)");
    }
};

TEST_F(ExportFileTest, PiecesReachThePathOnlyOnCloseAsAPrivateFile) {
    const QString path = at(QStringLiteral("backup.json"));
    put(path, QByteArray("an earlier, longer export that must not survive the new one"));
    ExportFile file = ExportFile::create(path);
    std::string head = "head\n";
    std::string item = "ü";
    file.write(head);
    file.write(item);
    // While the export runs the earlier file is untouched and the pieces sit in a temporary file beside it.
    EXPECT_EQ(contentOf(path), QByteArray("an earlier, longer export that must not survive the new one"));
    EXPECT_EQ(contentOf(file.temporaryPath()), QByteArray("head\nü"));
    EXPECT_EQ(QFileInfo(file.temporaryPath()).dir(), QFileInfo(path).dir());

    file.close();
    EXPECT_EQ(contentOf(path), QByteArray("head\nü"));
    struct stat written {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &written), 0);
    EXPECT_EQ(written.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("backup.json")});

    // Closed: a second close does nothing, writes are refused, and a discard no longer deletes the finished file.
    file.close();
    std::string late = "late";
    try {
        file.write(late);
        FAIL() << "a write after close was accepted";
    } catch (const ExportFileError& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kExportFileClosedSentence));
    }
    EXPECT_EQ(late, std::string(4, '\0'));
    file.discard();
    EXPECT_EQ(contentOf(path), QByteArray("head\nü"));
}

TEST_F(ExportFileTest, ADiscardedExportLeavesAnEarlierFileByteIdentical) {
    const QString path = at(QStringLiteral("backup.csv"));
    const QByteArray earlier("name,url\r\nkeep,me\r\n\x00\xff", 21);
    put(path, earlier);
    {
        ExportFile file = ExportFile::create(path);
        std::string piece = "partial";
        file.write(piece);
        EXPECT_EQ(piece, std::string(7, '\0'));
        file.discard();
        file.discard();
        EXPECT_EQ(contentOf(path), earlier);
        EXPECT_EQ(entries(), QStringList{QStringLiteral("backup.csv")});
    }
    // An export file dropped while open is discarded the same way.
    {
        ExportFile file = ExportFile::create(path);
        std::string piece = "partial";
        file.write(piece);
    }
    EXPECT_EQ(contentOf(path), earlier);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("backup.csv")});
}

TEST_F(ExportFileTest, LinksDirectoriesAndUnusableFoldersAreRefusedBeforeAnythingIsWritten) {
    put(at(QStringLiteral("target")), QByteArray("someone else's file"));
    ASSERT_TRUE(QFile::link(at(QStringLiteral("target")), at(QStringLiteral("link"))));
    ASSERT_TRUE(QFile::link(at(QStringLiteral("nowhere")), at(QStringLiteral("dangling"))));
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("folder")));
    struct Case {
        const char* name;
        QString path;
        const char* message;
    };
    const Case cases[] = {
        {"link to a file", at(QStringLiteral("link")), kExportLocationUnusableSentence},
        {"dangling link", at(QStringLiteral("dangling")), kExportLocationUnusableSentence},
        {"directory", at(QStringLiteral("folder")), kExportLocationUnusableSentence},
        {"missing folder", at(QStringLiteral("missing/backup.json")), kExportFileNotCreatedSentence},
        {"empty path", QString(), kExportFileNotCreatedSentence},
        // A folder that takes no new files, even from root.
        {"unwritable folder", QStringLiteral("/proc/zelvon-backup.json"), kExportFileNotCreatedSentence},
    };
    const QStringList before = entries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf(c.path), QString::fromLatin1(c.message));
        EXPECT_EQ(entries(), before);
    }
    EXPECT_EQ(contentOf(at(QStringLiteral("target"))), QByteArray("someone else's file"));
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("nowhere"))));
}

} // namespace
} // namespace zelvon
