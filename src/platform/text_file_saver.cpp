/*
 * Two separate parts: a coroutine that asks for a path with a file dialog, and a blocking writer
 * that puts text at a path. Callers reach the dialog through SaveLocationPicker::current, which
 * prefers an installed picker. The writer looks at the target, fills a temporary file beside it
 * and renames that over the target; once a step fails the later ones are skipped, except closing
 * and removing the temporary file. Its failures leave as TextFileError.
 */
#include "platform/text_file_saver.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QCoroSignal>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"

namespace zelvon {

namespace {

// A plain pointer without a lock or ownership: an installed picker must stay alive until
// setCurrent replaces it.
SaveLocationPicker* installedTextFilePicker = nullptr;

// Writes all of the bytes; false on any failure.
bool writeAllOfTextFile(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked: with 10 to go and 4 taken, the pointer moves on
        // by 4 and 6 remain. An empty text skips the loop and succeeds.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // A signal came before anything was written, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The temporary file beside the target: a hidden name in the same folder, so the rename stays on one file
// system and never crosses into another folder.
std::string textFileTemporaryTemplate(const QString& path) {
    // For /home/u/notes.txt this gives /home/u/.notes.txt.XXXXXX; mkostemp replaces the six X with
    // characters that make the name unique.
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    return QFile::encodeName(folder + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX")).toStdString();
}

} // namespace

SaveLocationPicker& SaveLocationPicker::current() {
    static NativeSaveLocationPicker native;
    return installedTextFilePicker ? *installedTextFilePicker : native;
}

void SaveLocationPicker::setCurrent(SaveLocationPicker* picker) {
    installedTextFilePicker = picker;
}

QCoro::Task<std::optional<QString>> NativeSaveLocationPicker::chooseSaveLocation(QWidget* parent, Request request) {
    // The parent's window owns the dialog and may be destroyed during the wait; the QPointer then
    // turns null, which is checked before the dialog is used again.
    QPointer<QFileDialog> dialog = new QFileDialog(parent ? parent->window() : nullptr);
    dialog->setObjectName(QStringLiteral("saveLocationDialog"));
    // The selected files are read after the dialog has closed, so closing must not delete it;
    // deleteLater below does.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("%1 (*.%2)").arg(request.typeLabel, request.extension));
    dialog->setLabelText(QFileDialog::Accept, request.confirmLabel);
    dialog->selectFile(request.suggestedName);
    dialog->open();
    // The -1 means no time limit. The result is optional, and an empty one counts as a rejection
    // below.
    auto finished = qCoro(dialog.data(), &QDialog::finished, std::chrono::milliseconds(-1));
    const std::optional<int> result = co_await finished;
    std::optional<QString> chosen;
    if (dialog) {
        const QStringList files = dialog->selectedFiles();
        if (result.value_or(QDialog::Rejected) == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
            chosen = files.first();
        dialog->deleteLater();
    }
    co_return chosen;
}

TextFileError::TextFileError(const QString& message)
    : std::runtime_error(message.toStdString())
    , _message(message) {}

void writePrivateTextFile(const QString& path, std::string& content) {
    // The destructor runs on every way out, the throws included, and wipes the caller's own string
    // through the reference.
    struct WipeContent {
        std::string& text;
        ~WipeContent() { wipe(text); }
    } wipeContent{content};

    const std::string target = QFile::encodeName(path).toStdString();
    struct stat existing {};
    // ENOENT is the normal case of a new file. Other errors, such as a folder that may not be
    // searched, end the save before anything is created.
    if (::lstat(target.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode))
            throw TextFileError(QString::fromUtf8(kUnusableLocationSentence));
    } else if (errno != ENOENT) {
        throw TextFileError(QString::fromUtf8(kFileNotCreatedSentence));
    }

    const std::string temporary = textFileTemporaryTemplate(path);
    // mkostemp writes the final name into its argument, so it needs a writable buffer ending in a
    // zero; rename and unlink then use that name.
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw TextFileError(QString::fromUtf8(kFileNotCreatedSentence));
    bool saved = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    saved = saved && writeAllOfTextFile(fd, content.data(), content.size());
    // The data must reach the disk before the rename, or a crash could leave the path naming an
    // incomplete file.
    saved = saved && ::fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed; the other way round the
    // descriptor would stay open.
    saved = (::close(fd) == 0) && saved;
    saved = saved && ::rename(name.data(), target.c_str()) == 0;
    if (!saved) {
        // Saved at once, because unlink may change errno.
        const int renameError = errno;
        ::unlink(name.data());
        // A folder put at the path after the first look refuses the rename like one that stood there before.
        if (renameError == EISDIR)
            throw TextFileError(QString::fromUtf8(kUnusableLocationSentence));
        throw TextFileError(QString::fromUtf8(kFileNotSavedSentence));
    }
}

} // namespace zelvon
