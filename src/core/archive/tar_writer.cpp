/*
 * Turns picked files and folders into a tar stream that the caller pulls chunk by chunk.
 * Collecting comes first and records name, size, device and inode of the files without keeping
 * them open. next() then fills one buffer from whichever source is due: pending header bytes, zero
 * padding, or content of the open file. _index advances when an entry is done, and two zero blocks
 * close the archive. Since the size is already in the header when content is read, a file that no
 * longer matches what was collected ends the stream with an exception.
 */
#include "core/archive/tar.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/worker_outcome.h"
#include "core/archive/tar_support.h"

namespace zelvon {

using namespace tar_detail;

namespace {

// Size of the pieces the writer hands out: large enough that big files are read in few calls.
constexpr std::size_t chunkSize = 512 * 1024;

QString decodeName(const std::string& native) {
    return QFile::decodeName(QByteArray::fromStdString(native));
}

} // namespace

// ---- collecting sources

namespace {

// Size, device and inode are filled in for regular files only; for folders they stay zero.
struct Listed {
    std::string name;
    bool isDirectory = false;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The files and folders of one folder, by name; links and other kinds are left out.
std::vector<Listed> listFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        throw LocalFileError(QStringLiteral("The folder could not be read"), decodeName(path), errno);
    std::vector<Listed> entries;
    while (true) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            // Saved because closedir may change errno.
            const int error = errno;
            ::closedir(dir);
            if (error != 0)
                throw LocalFileError(QStringLiteral("The folder could not be read"), decodeName(path), error);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The type from the listing is enough for a folder. A file needs fstatat for its size and
        // identity, and an unknown type needs it to be classified.
        if (entry->d_type == DT_DIR) {
            entries.push_back({name, true, 0});
        } else if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since the listing
            if (S_ISREG(st.st_mode))
                entries.push_back({name, false, static_cast<std::int64_t>(st.st_size),
                                   static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
            else if (S_ISDIR(st.st_mode))
                entries.push_back({name, true, 0});
        }
    }
    // Sorting makes the archive's order independent of the order in which the file system lists
    // names.
    std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return entries;
}

// Every entry below a folder, each folder before its contents.
void collectTree(const std::string& path, const QString& name, std::vector<TarSource>& out) {
    struct Frame {
        std::string path;
        QString name;
        std::vector<Listed> entries;
        std::size_t next = 0;
    };
    // An explicit stack instead of recursion keeps deep trees off the call stack. Each frame holds
    // a finished listing, so no folder stays open during the walk.
    std::vector<Frame> stack;
    stack.push_back({path, name, listFolder(path)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        // Copied, and the paths are built right away, because the push below may move the frames
        // and leave top dangling.
        const Listed entry = top.entries[top.next++];
        std::string entryPath = top.path + '/' + entry.name;
        QString entryName = top.name + QLatin1Char('/') + decodeName(entry.name);
        if (entry.isDirectory) {
            out.push_back({{}, entryName, 0, folderMode, true});
            // Listed before the push: inside the braces entryPath would already have been moved
            // from.
            std::vector<Listed> listed = listFolder(entryPath);
            stack.push_back({std::move(entryPath), std::move(entryName), std::move(listed)});
        } else {
            out.push_back(
                {std::move(entryPath), std::move(entryName), entry.size, fileMode, false, entry.device, entry.inode});
        }
    }
}

} // namespace

std::vector<TarSource> collectSourcesSync(const QStringList& paths) {
    std::vector<TarSource> out;
    for (const QString& path : paths) {
        // Empty paths, and below also those that stat cannot reach, are left out without an error.
        if (path.isEmpty())
            continue;
        // Cleaning drops a trailing slash, so that "/home/docs/" gives the name "docs" and not an
        // empty one.
        const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        const QString base = absolute.mid(absolute.lastIndexOf(QLatin1Char('/')) + 1);
        if (base.isEmpty())
            continue; // the file system's root has no name to give it
        const std::string native = QFile::encodeName(absolute).toStdString();
        struct stat st {};
        // Unlike the listing of folders, this follows links: a picked link is stored under its own
        // name with the size and identity of its target.
        if (::stat(native.c_str(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            out.push_back({native, base, static_cast<std::int64_t>(st.st_size), fileMode, false,
                           static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        } else if (S_ISDIR(st.st_mode)) {
            out.push_back({{}, base, 0, folderMode, true});
            collectTree(native, base, out);
        }
    }
    return out;
}

QCoro::Task<std::vector<TarSource>> collectSources(QStringList paths) {
    return offThread<std::vector<TarSource>>([paths] { return collectSourcesSync(paths); });
}

// ---- writing

TarWriter::TarWriter(std::vector<TarSource> sources, TarProgress onProgress, Clock& clock)
    : _sources(std::move(sources))
    , _onProgress(std::move(onProgress))
    , _clock(clock)
    , _out(new std::uint8_t[chunkSize]) {}

TarWriter::~TarWriter() {
    _closeFile();
}

std::unique_ptr<TarWriter> tarStream(std::vector<TarSource> sources, TarProgress onProgress) {
    return std::make_unique<TarWriter>(std::move(sources), std::move(onProgress));
}

// The returned view points into _out and is overwritten by the following call. Chunks are full
// except possibly the last, and an empty view means that nothing is left.
ByteView TarWriter::next() {
    _outLength = 0;
    std::int64_t contentInChunk = 0;
    while (_outLength < chunkSize) {
        const std::size_t room = chunkSize - _outLength;
        // The order of these branches is the order of the bytes. _startEntry has already set the
        // content step when the header is still pending, so pending bytes must be tested first,
        // and padding before the next entry.
        if (_pendingUsed < _pending.size()) {
            const std::size_t n = std::min(room, _pending.size() - _pendingUsed);
            std::memcpy(_out.get() + _outLength, _pending.data() + _pendingUsed, n);
            _pendingUsed += n;
            _outLength += n;
        } else if (_zeros > 0) {
            const std::size_t n = std::min(room, _zeros);
            std::memset(_out.get() + _outLength, 0, n);
            _zeros -= n;
            _outLength += n;
        } else if (_step == Step::content) {
            _readContent(contentInChunk);
        } else if (_step == Step::finished) {
            break;
        } else if (_index == _sources.size()) {
            // Finished is set while the 1024 zeros are still owed; they go out first because
            // _zeros is tested before the step. Without sources they are the whole archive.
            _zeros = 2 * blockSize; // the end of the archive
            _step = Step::finished;
        } else {
            _startEntry(_sources[_index]);
        }
    }
    // Progress is reported at most once per chunk and counts file content, not headers or padding.
    if (contentInChunk > 0) {
        _contentTotal += contentInChunk;
        if (_onProgress)
            _onProgress(_contentTotal);
    }
    return ByteView(_out.get(), _outLength);
}

void TarWriter::cancel() {
    _closeFile();
    // Dropping the pending header and zeros as well makes later calls of next() return an empty
    // view, without the closing blocks.
    _step = Step::finished;
    _pending.clear();
    _pendingUsed = 0;
    _zeros = 0;
}

void TarWriter::_startEntry(const TarSource& source) {
    QString name = source.name;
    if (source.isDirectory && !name.endsWith(QLatin1Char('/')))
        name += QLatin1Char('/');
    if (!source.isDirectory) {
        // Opened before the header is built, so a file that is gone or replaced fails without a
        // header of its own in the stream.
        _openCollectedFile(source);
        _fileRead = 0;
        _step = Step::content;
    } else {
        // A folder has no content step, so its entry is finished once the header is queued.
        ++_index;
    }
    _pending = tar_detail::headerBlocks(name, source.size, source.mode, source.isDirectory, _clock.nowSeconds());
    _pendingUsed = 0;
}

void TarWriter::_readContent(std::int64_t& contentInChunk) {
    const TarSource& source = _sources[_index];
    const std::int64_t remaining = source.size - _fileRead;
    if (remaining > 0) {
        // Reading is limited to the recorded size, even if the file has grown, and to the room
        // left in the buffer. An empty file skips this part and goes straight to the probe.
        const std::size_t want = std::min<std::uint64_t>(chunkSize - _outLength, static_cast<std::uint64_t>(remaining));
        const ssize_t got = ::read(_fd, _out.get() + _outLength, want);
        if (got < 0) {
            // Nothing was added to the buffer, so the loop in next() simply comes back here.
            if (errno == EINTR)
                return;
            _fileFailed(QStringLiteral("The file could not be read"), errno);
        }
        // The file ended before its recorded size; the header has already promised more bytes than
        // there are.
        if (got == 0)
            _fileFailed(QStringLiteral("File changed while it was being sent"), 0);
        _fileRead += got;
        _outLength += static_cast<std::size_t>(got);
        contentInChunk += got;
        return;
    }
    // The recorded size has been read: the file must end here.
    std::uint8_t probe = 0;
    // One extra byte is asked for: getting it means that the file grew after it was collected.
    ssize_t got = 0;
    do {
        got = ::read(_fd, &probe, 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        _fileFailed(QStringLiteral("The file could not be read"), errno);
    if (got > 0)
        _fileFailed(QStringLiteral("File changed while it was being sent"), 0);
    _closeFile();
    // A file of 1000 bytes is followed by 24 zeros, one of exactly 1024 by none.
    _zeros = static_cast<std::size_t>(roundUpToBlock(static_cast<std::uint64_t>(source.size)) -
                                      static_cast<std::uint64_t>(source.size));
    ++_index;
    _step = Step::nextEntry;
}

// The file is opened by name inside its folder without waiting on a FIFO, and is sent only when it is still
// the regular file that was collected (device and inode); a file swapped for a link, a FIFO or another file
// in between counts as changed. A link at the last step is followed only where a picked link was collected
// by its target, and then only to that same file.
void TarWriter::_openCollectedFile(const TarSource& source) {
    // "/docs/a" splits into "/docs" and "a", "/a" into "/" and "a", and a bare "a" is looked up in
    // the current folder.
    const std::size_t slash = source.file.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : source.file.substr(0, slash);
    const std::string base = slash == std::string::npos ? source.file : source.file.substr(slash + 1);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        _fileFailed(QStringLiteral("The file could not be read"), errno);
    constexpr int openFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    _fd = ::openat(folderFd, base.c_str(), openFlags | O_NOFOLLOW);
    if (_fd < 0 && errno == ELOOP)
        _fd = ::openat(folderFd, base.c_str(), openFlags);
    // Kept because closing the folder may change errno.
    const int openError = errno;
    ::close(folderFd);
    if (_fd < 0)
        _fileFailed(QStringLiteral("The file could not be read"), openError);
    struct stat st {};
    if (::fstat(_fd, &st) != 0)
        _fileFailed(QStringLiteral("The file could not be read"), errno);
    // Checked on the open descriptor rather than by name, so the answer concerns the very file
    // that will be read.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != source.device ||
        static_cast<std::uint64_t>(st.st_ino) != source.inode)
        _fileFailed(QStringLiteral("File changed while it was being sent"), 0);
    // Reads of a regular file never wait; the flag only kept the open from blocking.
    const int flags = ::fcntl(_fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(_fd, F_SETFL, flags & ~O_NONBLOCK);
}

void TarWriter::_closeFile() {
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

void TarWriter::_fileFailed(const QString& message, int osError) {
    // _index still points at the failing file, since it advances only after the probe has passed.
    const QString path = decodeName(_sources[_index].file);
    // The writer is emptied before the throw, so the exception is the sole sign that the archive
    // is incomplete; next() afterwards looks like a normal end.
    cancel();
    throw LocalFileError(message, path, osError);
}

} // namespace zelvon
