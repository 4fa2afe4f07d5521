/*
 * Unpacks a tar stream, arriving in chunks of any size, into a folder on disk. _feed runs a state
 * machine over the bytes: header blocks and name records are gathered in memory, file content goes
 * straight to the open descriptor, and padding or unwanted entries are counted off. _onHeader
 * decides what follows a header, and _longName carries a name from a record to the entry after it.
 * Folders below the root are entered one at a time, relative to their parent's descriptor, so
 * links there are not followed. Chunks are fed in order and finish() comes last; after an
 * exception no more input is accepted.
 */
#include "core/archive/tar.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// Long-name and pax records are gathered in memory, so they are limited.
constexpr std::uint64_t maxRecordSize = 1'048'576;

// Deeper than any tree a person makes; the limit keeps the walk to each entry's folder short.
constexpr std::size_t maxFolderDepth = 256;

bool allZero(const std::uint8_t* data, std::size_t length) {
    return std::all_of(data, data + length, [](std::uint8_t b) { return b == 0; });
}

void writeAll(int fd, const std::uint8_t* data, std::size_t length, const QString& shownPath) {
    // A write may take only part of the bytes, so the loop moves on by what was accepted. An
    // interrupted call is repeated with the same range.
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw LocalFileError(QStringLiteral("The file could not be written"), shownPath, errno);
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

[[noreturn]] void endedEarly() {
    throw TarFormatException(QStringLiteral("The archive ended early."));
}

} // namespace

// ---- reading

TarExtractor::TarExtractor(const QString& folder, TarProgress onProgress)
    : _root(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
    , _onProgress(std::move(onProgress)) {
    const QByteArray native = QFile::encodeName(_root);
    _rootFd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder is created only when it is missing; any other reason for the failed open is
    // reported as it is.
    if (_rootFd < 0 && errno == ENOENT && QDir().mkpath(_root))
        _rootFd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_rootFd < 0)
        throw LocalFileError(QStringLiteral("The folder could not be opened"), _root, errno);
}

TarExtractor::~TarExtractor() {
    _closeFile();
    _closeDirectories();
    if (_rootFd >= 0)
        ::close(_rootFd);
}

void TarExtractor::feed(ByteView chunk) {
    if (_state == State::failed)
        throw std::logic_error("tar input fed after a failure");
    try {
        _feed(chunk);
    } catch (...) {
        // The failed state makes later calls throw instead of reading on from the middle of an
        // entry. A partly written file is closed but stays on disk.
        _state = State::failed;
        _closeFile();
        throw;
    }
}

TarResult TarExtractor::finish() {
    if (_state == State::failed)
        throw std::logic_error("tar input finished after a failure");
    // Ending between entries is accepted even without a closing zero block: with _blockLength 0,
    // allZero has nothing to test and returns true. Ending inside a record, content or padding is
    // not.
    const bool complete =
        _state == State::ended || (_state == State::header && allZero(_block, _blockLength)); // nothing, or zeros only
    _closeDirectories();
    if (!complete) {
        _closeFile();
        _state = State::failed;
        endedEarly();
    }
    _state = State::ended;
    return _result;
}

void TarExtractor::_feed(ByteView chunk) {
    std::size_t at = 0;
    while (at < chunk.size()) {
        const std::size_t available = chunk.size() - at;
        const std::uint8_t* data = chunk.data() + at;
        switch (_state) {
        case State::header: {
            // A header may be split across chunks: with 300 bytes already held, 212 more complete
            // the block, and the rest of the chunk is handled in the next round.
            const std::size_t take = std::min(blockSize - _blockLength, available);
            std::memcpy(_block + _blockLength, data, take);
            _blockLength += take;
            at += take;
            if (_blockLength == blockSize) {
                _blockLength = 0;
                _onHeader();
            }
            break;
        }
        case State::record: {
            // The minimum is taken in 64 bits, since _remaining may not fit in size_t; the result
            // is bounded by the chunk and does.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(_remaining, available));
            // _remaining counts the padded length but _recordKeep the real one. For a 100-byte
            // record 512 bytes are consumed, the first 100 are kept and 412 are dropped.
            if (_record.size() < _recordKeep) {
                const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(take, _recordKeep - _record.size()));
                _record.insert(_record.end(), data, data + keep);
            }
            _remaining -= take;
            at += take;
            if (_remaining == 0)
                _onRecord();
            break;
        }
        case State::content: {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(_remaining, available));
            writeAll(_fileFd, data, take, _filePath);
            _remaining -= take;
            at += take;
            _result.bytesWritten += static_cast<std::int64_t>(take);
            if (_onProgress)
                _onProgress(_result.bytesWritten);
            if (_remaining == 0) {
                _finishFile();
                _skip(_paddingAfter);
            }
            break;
        }
        case State::skip: {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(_remaining, available));
            _remaining -= take;
            at += take;
            if (_remaining == 0)
                _state = State::header;
            break;
        }
        case State::ended:
        case State::failed:
            return;
        }
    }
}

void TarExtractor::_onHeader() {
    // One zero block is enough to end the archive; whatever is fed after it is ignored. The test
    // comes before the checksum, as this block is not a header.
    if (allZero(_block, blockSize)) {
        _state = State::ended;
        return;
    }
    const ByteView block(_block, blockSize);
    tar_detail::verifyChecksum(block);
    const auto size = static_cast<std::uint64_t>(tar_detail::headerSize(block));
    const auto typeflag = static_cast<char>(_block[156]);
    const std::uint64_t padded = roundUpToBlock(size);

    if (typeflag == 'L' || typeflag == 'x') {
        if (size > maxRecordSize)
            throw TarFormatException(QStringLiteral("Name record too large."));
        _record.clear();
        _record.reserve(static_cast<std::size_t>(size));
        _recordType = typeflag;
        _recordKeep = size;
        _remaining = padded;
        _state = State::record;
        // An empty record has no data to wait for, so it is completed here.
        if (padded == 0)
            _onRecord();
        return;
    }

    // A name from a preceding record wins over the one in the header, and is spent on this entry
    // so that it cannot reach the next.
    const QString name = _longName ? *_longName : tar_detail::headerName(block);
    _longName.reset();
    const bool fileType = typeflag == '0' || typeflag == 0 || typeflag == '7';
    // A file entry whose name ends in a slash is treated as a folder. Content attached to a folder
    // is passed over, or it would be read as the next header.
    if (typeflag == '5' || (fileType && name.endsWith(QLatin1Char('/')))) {
        const auto parts = tar_detail::safeTarget(name);
        if (!parts || _directory(*parts, parts->size()) < 0)
            _result.skipped.append(name);
        _skip(padded);
        return;
    }
    if (!fileType) {
        if (typeflag != 'g') // a pax global header is no entry of its own
            _result.skipped.append(name);
        _skip(padded);
        return;
    }
    const auto parts = tar_detail::safeTarget(name);
    if (!parts) {
        _result.skipped.append(name);
        _skip(padded);
        return;
    }
    _startFile(name, *parts, size, padded);
}

void TarExtractor::_onRecord() {
    const ByteView data(_record);
    if (_recordType == 'L') {
        _longName = lossyUtf8(untilZero(data));
    } else if (std::optional<QString> path = tar_detail::paxPath(data)) {
        // A pax record without a path leaves _longName alone, so a name set by an earlier 'L'
        // record still applies.
        _longName = std::move(*path);
    }
    // Swapping with an empty buffer gives the memory back, where clear() would keep the capacity.
    // It comes last because data views _record.
    Bytes().swap(_record);
    _state = State::header;
}

void TarExtractor::_startFile(const QString& name, const std::vector<std::string>& parts, std::uint64_t size,
                              std::uint64_t padded) {
    // parts must hold at least the file's own name: everything before the last part is the folder,
    // the last part is the leaf.
    const int dirFd = _directory(parts, parts.size() - 1);
    if (dirFd < 0) {
        _result.skipped.append(name);
        _skip(padded);
        return;
    }
    const char* leaf = parts.back().c_str();
    const QString shown = _shownPath(parts, parts.size());
    // Never through a link, and never blocking on a FIFO someone left in the destination.
    const int fd = ::openat(dirFd, leaf, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        // A link, FIFO or other special file in the way costs just this entry. A folder in the
        // way, or a failure with nothing there, stops the extraction with the error saved before
        // fstatat could change it.
        if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            _result.skipped.append(name);
            _skip(padded);
            return;
        }
        throw LocalFileError(QStringLiteral("The file could not be written"), shown, error);
    }
    struct stat st {};
    // The open can also succeed on something other than a regular file, such as a FIFO that has a
    // reader, so the type is checked on the descriptor itself.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        _result.skipped.append(name);
        _skip(padded);
        return;
    }
    // From here the member owns the descriptor, and feed() closes it if a later step throws.
    _fileFd = fd;
    _filePath = shown;
    // Only a file that already holds bytes is truncated: on ext4 a truncate to zero makes the close start writing
    // the file to disk at once (a safeguard for files rewritten in place), a cost a newly created file need not pay.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0))
        throw LocalFileError(QStringLiteral("The file could not be written"), shown, errno);
    // For 1000 bytes of content padded is 1024, which leaves 24 bytes to skip after the file is
    // closed.
    _remaining = size;
    _paddingAfter = padded - size;
    _state = State::content;
    // The content state acts only when bytes arrive, so an empty file is closed at once.
    if (size == 0) {
        _finishFile();
        _skip(_paddingAfter);
    }
}

void TarExtractor::_skip(std::uint64_t count) {
    _remaining = count;
    // Nothing to skip must lead straight to the header state; left in skip, an archive ending
    // right here would count as cut short.
    _state = count == 0 ? State::header : State::skip;
}

// The folder root/parts[0]/.../parts[count-1], made where missing; -1 when one of them is a symbolic link.
// Only the deepest folder of the last path is held open: an entry below it goes on from there, any other walks
// again from the root. That costs at most `maxFolderDepth` steps, and one descriptor, whatever the archive holds.
int TarExtractor::_directory(const std::vector<std::string>& parts, std::size_t count) {
    if (count > maxFolderDepth)
        throw TarFormatException(QStringLiteral("The archive has folders nested more than 256 levels deep."));
    if (count == 0)
        return _rootFd;
    // With a/b held open, a/b/c continues from b, while a/d starts again at the root. The size
    // test comes first so that the comparison stays within parts.
    const bool below =
        !_dirFds.empty() && _dirParts.size() <= count && std::equal(_dirParts.begin(), _dirParts.end(), parts.begin());
    if (below && _dirParts.size() == count)
        return _dirFds.back();
    int parent = _rootFd;
    std::size_t from = 0;
    if (below) {
        // Ownership of the held descriptor moves to parent; the list is emptied so that it is not
        // closed a second time.
        parent = _dirFds.back();
        from = _dirParts.size();
        _dirFds.clear();
        _dirParts.clear();
    } else {
        _closeDirectories();
    }
    // The shown path grows with the walk, built once for the entry.
    QString shown = _shownPath(parts, from);
    for (std::size_t i = from; i < count; ++i) {
        shown += QLatin1Char('/') + QString::fromStdString(parts[i]);
        int fd = -1;
        try {
            fd = _enterDirectory(parent, parts[i], shown);
        } catch (...) {
            if (parent != _rootFd)
                ::close(parent);
            throw;
        }
        // The parent is no longer needed once the child was tried, but the root must stay open for
        // later entries.
        if (parent != _rootFd)
            ::close(parent);
        if (fd < 0)
            return -1;
        parent = fd;
    }
    // The list keeps ownership of the returned descriptor, so callers must not close it.
    _dirFds.push_back(parent);
    _dirParts.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    return parent;
}

int TarExtractor::_enterDirectory(int parentFd, const std::string& name, const QString& shownPath) {
    // An existing name of any kind passes here; the open below then accepts only a real folder.
    if (::mkdirat(parentFd, name.c_str(), 0777) != 0 && errno != EEXIST)
        throw LocalFileError(QStringLiteral("The folder could not be created"), shownPath, errno);
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    const int error = errno;
    struct stat st {};
    // A link yields -1, which makes the caller skip the entry; anything else in the way is an
    // error.
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return -1;
    throw LocalFileError(QStringLiteral("The folder could not be created"), shownPath, error);
}

void TarExtractor::_closeFile() {
    if (_fileFd >= 0)
        ::close(_fileFd);
    _fileFd = -1;
}

void TarExtractor::_finishFile() {
    const int fd = _fileFd;
    // The member is cleared before closing, so that the cleanup after a failed close does not
    // close the same number again.
    _fileFd = -1;
    if (::close(fd) != 0)
        throw LocalFileError(QStringLiteral("The file could not be written"), _filePath, errno);
}

void TarExtractor::_closeDirectories() {
    for (int fd : _dirFds)
        ::close(fd);
    _dirFds.clear();
    _dirParts.clear();
}

QString TarExtractor::_shownPath(const std::vector<std::string>& parts, std::size_t count) const {
    QString path = _root;
    for (std::size_t i = 0; i < count; ++i)
        path += QLatin1Char('/') + QString::fromStdString(parts[i]);
    return path;
}

TarResult extractTarSync(const ChunkSource& input, const QString& folder, TarProgress onProgress) {
    TarExtractor extractor(folder, std::move(onProgress));
    ByteView chunk;
    while (input(chunk))
        extractor.feed(chunk);
    return extractor.finish();
}

QCoro::Task<TarResult> extractTar(ChunkSource input, QString folder, TarProgress onProgress) {
    // The arguments are moved into the job, so it does not depend on the caller's objects.
    // onProgress is called from inside that job.
    return offThread<TarResult>(
        [input = std::move(input), folder = std::move(folder), onProgress = std::move(onProgress)]() mutable {
            return extractTarSync(input, folder, std::move(onProgress));
        });
}

} // namespace zelvon
