/*
 * Writes an export through a descriptor open on a temporary file and moves the result to its path
 * with one rename. create tests the target and opens the temporary file, write appends to the
 * descriptor as often as the caller likes, and close or discard ends the writing. The flag _closed
 * ties them together: once it is set, write throws and both close and discard do nothing.
 */
#include "core/export/export_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "base/bytes.h"

namespace zelvon {

namespace {

constexpr int kExportTemporaryAttempts = 16;

// The name stays in the target's own directory, so the rename in close does not cross file
// systems. With the suffix "k3f9", "report.json" gives ".report.json.k3f9.part".
QString exportTemporaryName(const QString& path) {
    const QFileInfo target(path);
    const QString suffix = QString::number(QRandomGenerator::system()->generate64(), 36);
    return target.dir().filePath(QStringLiteral(".") + target.fileName() + QStringLiteral(".") + suffix +
                                 QStringLiteral(".part"));
}

// Refuses a path that is there but is not a regular file.
void exportCheckTarget(const QString& path) {
    if (path.isEmpty())
        throw ExportFileError(QString::fromLatin1(kExportFileNotCreatedSentence));
    const QByteArray target = QFile::encodeName(path);
    struct stat found {};
    // lstat looks at a link itself and not at what it points to, so a link to a regular file is
    // refused too. ENOENT is the good case of a new file; any other error ends the export here.
    if (::lstat(target.constData(), &found) == 0) {
        if (!S_ISREG(found.st_mode))
            throw ExportFileError(QString::fromLatin1(kExportLocationUnusableSentence));
    } else if (errno != ENOENT) {
        throw ExportFileError(QString::fromLatin1(kExportFileNotCreatedSentence));
    }
}

// A new file only this user may read and write; never an existing file, nor whatever a link there points to.
int exportOpenNew(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
}

} // namespace

// _what is built from _message, since the parameter has been moved from by then; this needs
// _message to stay declared before _what.
ExportFileError::ExportFileError(QString message)
    : _message(std::move(message))
    , _what(_message.toStdString()) {}

ExportFile::ExportFile(QString path, QString temporaryPath, int descriptor)
    : _path(std::move(path))
    , _temporaryPath(std::move(temporaryPath))
    , _descriptor(descriptor) {}

// The source is left marked as closed, so its destructor neither closes the descriptor nor deletes
// the file that now belongs to this object.
ExportFile::ExportFile(ExportFile&& other) noexcept
    : _path(std::move(other._path))
    , _temporaryPath(std::move(other._temporaryPath))
    , _descriptor(std::exchange(other._descriptor, -1))
    , _closed(std::exchange(other._closed, true)) {}

ExportFile::~ExportFile() {
    if (!_closed)
        discard();
}

ExportFile ExportFile::create(const QString& path) {
    exportCheckTarget(path);
    for (int attempt = 0; attempt < kExportTemporaryAttempts; ++attempt) {
        const QString temporary = exportTemporaryName(path);
        const int descriptor = exportOpenNew(temporary);
        if (descriptor >= 0)
            return ExportFile(path, temporary, descriptor);
        // Only a name already taken is worth another random suffix; a missing directory or refused
        // access would fail the same way each time.
        if (errno != EEXIST)
            break;
    }
    throw ExportFileError(QString::fromLatin1(kExportFileNotCreatedSentence));
}

ExportFile ExportFile::create(const QString& path, const QString& temporaryPath) {
    exportCheckTarget(path);
    const int descriptor = temporaryPath.isEmpty() ? -1 : exportOpenNew(temporaryPath);
    if (descriptor < 0)
        throw ExportFileError(QString::fromLatin1(kExportFileNotCreatedSentence));
    return ExportFile(path, temporaryPath, descriptor);
}

void ExportFile::write(std::string& text) {
    WipeTextOnExit wiping(text);
    write(asBytes(text));
}

void ExportFile::write(ByteView bytes) {
    if (_closed || _descriptor < 0)
        throw ExportFileError(QString::fromLatin1(kExportFileClosedSentence));
    const auto* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // The system may take fewer bytes than offered: if 4 of 10 are written, the next round
        // starts at the fifth byte with 6 left.
        const ssize_t written = ::write(_descriptor, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "writing the export file");
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

void ExportFile::close() {
    if (_closed)
        return;
    // Set before anything can throw, so the destructor does not close or delete a second time
    // after a failure.
    _closed = true;
    const int descriptor = std::exchange(_descriptor, -1);
    const QByteArray temporary = QFile::encodeName(_temporaryPath);
    // The data is flushed before the rename gives it the final name. The descriptor is closed even
    // when fsync fails, and the first error is the one reported.
    int failure = ::fsync(descriptor) == 0 ? 0 : errno;
    if (::close(descriptor) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(temporary.constData());
        throw std::system_error(failure, std::generic_category(), "closing the export file");
    }
    if (::rename(temporary.constData(), QFile::encodeName(_path).constData()) != 0) {
        // Kept before unlink, which may change errno.
        const int renameFailure = errno;
        ::unlink(temporary.constData());
        throw std::system_error(renameFailure, std::generic_category(), "putting the export file in place");
    }
}

void ExportFile::discard() noexcept {
    // After close the file is in place and no longer ours to delete; after discard it is gone already.
    if (_closed)
        return;
    _closed = true;
    ::close(std::exchange(_descriptor, -1));
    ::unlink(QFile::encodeName(_temporaryPath).constData());
}

} // namespace zelvon
