// The private text-file writer: the file is the user's alone whatever the umask, replaces an earlier file as a
// whole, refuses what is not a plain file, and leaves nothing behind when it fails part-way.
#include <csignal>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text_file_saver.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

// Describes the entry itself even if it is a link. The mask drops the file type and keeps the
// permission, set-id and sticky bits.
mode_t modeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    return info.st_mode & 07777;
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

class TextFileSaverTest : public ::testing::Test {
protected:
    QTemporaryDir folder;
    QString path(const char* name) const { return QDir(folder.path()).filePath(QString::fromLatin1(name)); }
    // The names in the folder, hidden ones included.
    QStringList entries() const {
        // Hidden makes a leftover temporary file with a leading dot show up, and System is what
        // lists the named pipe.
        return QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
};

TEST_F(TextFileSaverTest, WritesAPrivateFileWhateverTheUmaskAndReplacesAnEarlierOne) {
    // A umask of 0 removes no bits, so the private mode has to come from the writer itself. The
    // mask belongs to the whole process and is put back after the second write.
    const mode_t previousMask = ::umask(0);
    const QString target = path("codes.txt");
    std::string content = "first\n";
    writePrivateTextFile(target, content);
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(contentOf(target), QByteArray("first\n"));
    // The caller's buffer is overwritten once written.
    EXPECT_EQ(content, std::string(6, '\0'));

    // An earlier file readable by others is replaced by a private one holding only the new text.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
    // Shorter on purpose: written over "first\n" without truncation, "2\n" would leave "2\nrst\n"
    // in the file.
    std::string shorter = "2\n";
    writePrivateTextFile(target, shorter);
    ::umask(previousMask);
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(contentOf(target), QByteArray("2\n"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("codes.txt")});
}

TEST_F(TextFileSaverTest, RefusesWhatIsNotAPlainFileAndChangesNothing) {
    const QString elsewhere = path("elsewhere.txt");
    {
        // The block closes the file, so its text is on disk before the writer runs.
        QFile file(elsewhere);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("folder")));
    ASSERT_TRUE(QFile::link(elsewhere, path("link.txt")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe.txt")).constData(), 0600), 0);
    // Taken once all four entries exist; each refused write must leave exactly this list.
    const QStringList before = entries();

    struct Case {
        const char* name;
        const char* sentence;
    };
    // The first three names exist but are not plain files. The last has no parent folder, so it
    // fails when the file is created and gets the other sentence.
    const Case cases[] = {
        {"folder", kUnusableLocationSentence},
        {"link.txt", kUnusableLocationSentence},
        {"pipe.txt", kUnusableLocationSentence},
        {"missing/codes.txt", kFileNotCreatedSentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = "secret\n";
        try {
            writePrivateTextFile(path(c.name), content);
            ADD_FAILURE() << "the write was not refused";
        } catch (const TextFileError& refusal) {
            EXPECT_EQ(refusal.message(), QString::fromUtf8(c.sentence));
        }
        // The buffer is wiped even when nothing was written: "secret\n" is 7 bytes and becomes 7
        // zero bytes of the same length.
        EXPECT_EQ(content, std::string(7, '\0'));
        EXPECT_EQ(entries(), before);
    }
    // A writer that followed the link would have replaced this text.
    EXPECT_EQ(contentOf(elsewhere), QByteArray("keep me"));
}

TEST_F(TextFileSaverTest, AWriteThatFailsPartWayLeavesTheOldFileAndNoTemporaryOne) {
    const QString target = path("codes.txt");
    std::string old = "old content\n";
    writePrivateTextFile(target, old);

    // A file-size limit makes the write fail after a few bytes, as a full disk would.
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error the
    // writer can handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
    struct rlimit small = previous;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 4096 bytes against a limit of 4: the writing begins but cannot finish.
    std::string content(4096, 'x');
    // Recorded here and checked only after the limit and the signal handler are restored, so that
    // they are put back even if no exception came.
    bool refused = false;
    try {
        writePrivateTextFile(target, content);
    } catch (const TextFileError& refusal) {
        refused = true;
        EXPECT_EQ(refusal.message(), QString::fromUtf8(kFileNotSavedSentence));
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(refused);
    // The old text survives only if the new one is not written straight into the target.
    EXPECT_EQ(contentOf(target), QByteArray("old content\n"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("codes.txt")});
    EXPECT_EQ(content, std::string(4096, '\0'));
}

TEST_F(TextFileSaverTest, TheSaveDialogOffersTextFilesAndAnswersThePathOrNothing) {
    QWidget window;
    window.show();
    const SaveLocationPicker::Request request{QStringLiteral("Text"), QStringLiteral("txt"), QStringLiteral("Save"),
                                              QStringLiteral("codes-2026-03-07.txt")};
    const QString chosen = path("chosen");
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        NativeSaveLocationPicker picker;
        // Started without waiting, because the task finishes only once the dialog is answered
        // further down.
        auto outcome = test::startTask(picker.chooseSaveLocation(&window, request));
        QFileDialog* dialog = nullptr;
        // The dialog opens through the event loop. It is looked up by its object name among the
        // window's children and must be visible before it is used.
        ASSERT_TRUE(test::processEventsUntil([&] {
            dialog = window.findChild<QFileDialog*>(QStringLiteral("saveLocationDialog"));
            return dialog && dialog->isVisible();
        }));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Text (*.txt)")});
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Save"));
        // Only the end is compared, as the folder the dialog starts in is not fixed by the
        // request.
        EXPECT_TRUE(dialog->selectedFiles().value(0).endsWith(QStringLiteral("/codes-2026-03-07.txt")));
        if (accept) {
            dialog->selectFile(chosen);
            // accept() is protected in QFileDialog but public in QDialog, hence the cast; the
            // virtual call still runs the file dialog's own version.
            static_cast<QDialog*>(dialog)->accept();
        } else {
            dialog->reject();
        }
        ASSERT_TRUE(test::processEventsUntil([&] { return outcome->done; }));
        // The path is answered as chosen: no extension is added.
        EXPECT_EQ(outcome->get(), accept ? std::optional<QString>(chosen) : std::nullopt);
        // Lets pending deletions run, so that the next round does not find this round's dialog
        // under the same name.
        test::processEvents();
    }
}

} // namespace
} // namespace zelvon
