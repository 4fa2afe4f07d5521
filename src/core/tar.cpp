/*
 * Packs local files and folders into a tar stream and unpacks such a stream into a folder, a chunk
 * at a time. For packing, collectSourcesSync turns paths into a flat list of entries, and
 * TarWriter::next hands out the archive until it returns an empty view. For unpacking,
 * TarExtractor takes chunks of any size and carries half-read headers, records and files from one
 * feed to the next in _state; finish must follow the last feed, as it tells whether the archive
 * was complete. The coroutines run the blocking work on a worker thread.
 */
#include "core/tar.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

namespace zelvon {

namespace {

// The unit of the format: a header is one block, and content is padded to whole blocks.
constexpr std::size_t blockSize = 512;
// Size of the pieces the writer hands out: large enough that big files are read in few calls.
constexpr std::size_t chunkSize = 512 * 1024;
// Long-name and pax records are gathered in memory, so they are limited.
constexpr std::uint64_t maxRecordSize = 1'048'576;
// From 8 GiB on, sizes no longer fit 11 octal digits and are written in base-256.
constexpr std::int64_t octalSizeLimit = 8'589'934'592;
// 2^33 - 1, the largest number in 11 octal digits of 3 bits each. Modification times are clamped
// to it.
constexpr std::int64_t maxOctal11 = (std::int64_t(1) << 33) - 1;
// Collected entries are recorded with these fixed modes, so the files' own permissions, such as
// the executable bit, are not carried over.
constexpr int fileMode = 0644;
constexpr int folderMode = 0755;

QString osText(int error) {
    return QString::fromStdString(std::error_code(error, std::generic_category()).message());
}

QString decodeName(const std::string& native) {
    return QFile::decodeName(QByteArray::fromStdString(native));
}

// UTF-8 with malformed sequences replaced.
QString lossyUtf8(ByteView bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Without a zero the whole field is returned: a name of exactly 100 bytes fills its field and has
// no terminator.
ByteView untilZero(ByteView field) {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t(0));
    return field.first(static_cast<std::size_t>(end - field.begin()));
}

bool allZero(const std::uint8_t* data, std::size_t length) {
    return std::all_of(data, data + length, [](std::uint8_t b) { return b == 0; });
}

// The whitespace of the C locale, independent of the locale the program runs in.
bool isBlank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

ByteView trimmed(ByteView text) {
    while (!text.empty() && isBlank(text.front()))
        text = text.subspan(1);
    while (!text.empty() && isBlank(text.back()))
        text = text.first(text.size() - 1);
    return text;
}

// Accepts digits alone, so callers trim first. At most 21 digits means 63 bits, which cannot
// overflow; empty or longer text gives nullopt. "644" becomes (6 * 8 + 4) * 8 + 4 = 420.
std::optional<std::uint64_t> parseOctal(ByteView text) {
    if (text.empty() || text.size() > 21)
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint8_t c : text) {
        if (c < '0' || c > '7')
            return std::nullopt;
        value = value * 8 + (c - '0');
    }
    return value;
}

// The division drops the remainder: 700 gives 1211 / 512 = 2 blocks, which is 1024 bytes. 0 stays
// 0 and 512 stays 512.
std::uint64_t roundUpToBlock(std::uint64_t size) {
    return (size + blockSize - 1) / blockSize * blockSize;
}

// The value in octal, padded on the left with "0" to width - 1 digits.
void putOctal(std::uint8_t* block, std::size_t offset, std::size_t width, std::uint64_t value) {
    // Goes from the last digit backwards and leaves the field's final byte alone, which is already
    // zero and serves as terminator. Width 8 and mode 0644 give "0000644"; digits that do not fit
    // are dropped.
    for (std::size_t i = width - 1; i-- > 0;) {
        block[offset + i] = static_cast<std::uint8_t>('0' + (value & 7));
        value >>= 3;
    }
}

// Appends one ustar block. Name and prefix are cut to 100 and 155 bytes, so the caller must split
// or announce longer names beforehand. Neither view may point into out, because the resize can
// move its memory.
void appendHeader(Bytes& out, ByteView name, ByteView prefix, std::int64_t size, int mode, char typeflag,
                  std::int64_t mtime) {
    const std::size_t at = out.size();
    out.resize(at + blockSize, 0);
    std::uint8_t* b = out.data() + at;
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 100), b);
    putOctal(b, 100, 8, static_cast<std::uint64_t>(mode) & 07777);
    // Owner and group ids are recorded as 0.
    putOctal(b, 108, 8, 0);
    putOctal(b, 116, 8, 0);
    if (size < octalSizeLimit) {
        putOctal(b, 124, 12, static_cast<std::uint64_t>(size));
    } else {
        // The top bit marks base-256, and the value follows in 11 bytes, most significant first. 8
        // GiB is 2^33, which puts 2 into byte 131 and 0 into the four bytes after it.
        b[124] = 0x80;
        auto value = static_cast<std::uint64_t>(size);
        for (std::size_t i = 135; i >= 125; --i) {
            b[i] = static_cast<std::uint8_t>(value & 0xff);
            value >>= 8;
        }
    }
    // Times before 1970 become 0; cast to unsigned, a negative number would turn into unrelated
    // digits.
    putOctal(b, 136, 12, static_cast<std::uint64_t>(std::clamp<std::int64_t>(mtime, 0, maxOctal11)));
    b[156] = static_cast<std::uint8_t>(typeflag);
    // Six bytes, because the terminating zero is part of the magic. The version "00" follows.
    std::memcpy(b + 257, "ustar", 6);
    b[263] = '0';
    b[264] = '0';
    std::copy_n(prefix.begin(), std::min<std::size_t>(prefix.size(), 155), b + 345);
    // The checksum counts its own field as eight spaces and is computed last, when the other
    // fields are in place. It is at most 512 * 255 = 130560, octal 377000, so six digits suffice.
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < blockSize; ++i)
        sum += b[i];
    putOctal(b, 148, 7, sum);
    b[154] = 0;
    b[155] = ' ';
}

// write may take fewer bytes than offered or be interrupted by a signal, so the loop continues
// from where the last call stopped.
void writeAll(int fd, const std::uint8_t* data, std::size_t length, const QString& shownPath) {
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

// Work run on a worker thread hands its result or its failure back through its future. (The future is
// awaited by name: GCC 12 destroys temporaries of a co_await expression twice.)
template <typename T> struct WorkerOutcome {
    // Once the work has run, exactly one of the two is set.
    std::optional<T> value;
    std::exception_ptr error;

    // Rethrows in the awaiting coroutine. The value is moved out, so it can be taken once.
    T take() {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

// Exceptions are caught inside the job because QFuture carries QException types and turns others
// into QUnhandledException. This way the awaiting code can catch LocalFileError or
// TarFormatException by its own type.
template <typename T, typename Work> QFuture<WorkerOutcome<T>> startOnWorker(Work work) {
    return QtConcurrent::run([work = std::move(work)]() mutable {
        WorkerOutcome<T> outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
}

} // namespace

// ---- failures

LocalFileError::LocalFileError(QString message, QString path, int osError)
    : _message(std::move(message))
    , _path(std::move(path))
    , _osError(osError) {
    // Builds a text such as "The file could not be read: Permission denied (/tmp/a)". Error 0
    // leaves out the system's part, an empty path the brackets.
    _what = _message.toStdString();
    if (_osError != 0)
        _what += ": " + osMessage().toStdString();
    if (!_path.isEmpty())
        _what += " (" + _path.toStdString() + ")";
}

QString LocalFileError::osMessage() const {
    return _osError == 0 ? QString() : osText(_osError);
}

TarFormatException::TarFormatException(QString message)
    : _message(std::move(message))
    , _what(_message.toStdString()) {}

DataFormatError::DataFormatError(QString message)
    : _message(std::move(message))
    , _what(_message.toStdString()) {}

namespace {
// Declared noreturn, as callers use a value right after the check that ends here, with no return
// in between.
[[noreturn]] void damaged() {
    throw TarFormatException(QStringLiteral("The archive is damaged."));
}
[[noreturn]] void endedEarly() {
    throw TarFormatException(QStringLiteral("The archive ended early."));
}
} // namespace

// ---- the format

namespace tar_detail {

// Gives one block if the name fits, whole or split into prefix and name. Otherwise a long-name
// header, the name padded to whole blocks and the real header follow one another. Lengths are
// counted in UTF-8 bytes, not in characters.
Bytes headerBlocks(const QString& name, std::int64_t size, int mode, bool isDirectory, std::int64_t mtime) {
    const QByteArray utf8 = name.toUtf8();
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                         static_cast<std::size_t>(utf8.size()));
    const std::size_t n = bytes.size();
    const char typeflag = isDirectory ? '5' : '0';
    Bytes out;
    if (n <= 100) {
        appendHeader(out, bytes, {}, size, mode, typeflag, mtime);
        return out;
    }
    // The rightmost slash that leaves a prefix of at most 155 bytes and a name of 1 to 100 bytes.
    for (std::size_t i = n - 1; i >= 1; --i) {
        // The slash itself is stored in neither field. In a name of 150 bytes with slashes at 40
        // and 120, i = 120 is met first and gives a prefix of 120 bytes and a name of 29. A
        // folder's trailing slash has after = 0 and is passed over.
        const std::size_t after = n - i - 1;
        if (bytes[i] == '/' && i <= 155 && after >= 1 && after <= 100) {
            appendHeader(out, bytes.subspan(i + 1), bytes.first(i), size, mode, typeflag, mtime);
            return out;
        }
    }
    static constexpr char longLink[] = "././@LongLink";
    // The size includes a terminating zero: a name of 300 bytes is recorded as 301 and takes one
    // block of data.
    appendHeader(out, asBytes(longLink), {}, static_cast<std::int64_t>(n + 1), fileMode, 'L', mtime);
    const std::size_t at = out.size();
    out.resize(at + roundUpToBlock(n + 1), 0);
    std::memcpy(out.data() + at, bytes.data(), n);
    // The name is cut to 100 bytes here; a reader that knows 'L' records uses the full one from
    // the record before.
    appendHeader(out, bytes.first(100), {}, size, mode, typeflag, mtime);
    return out;
}

// Needs a full block. Bytes are summed as unsigned, with the checksum field taken as spaces, the
// same way appendHeader does it.
void verifyChecksum(ByteView block) {
    // The field may end in a zero and a space or be padded with blanks, so it is cut at the zero
    // first and trimmed afterwards.
    const std::optional<std::uint64_t> stored = parseOctal(trimmed(untilZero(block.subspan(148, 8))));
    if (!stored)
        damaged();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < blockSize; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : block[i];
    if (sum != *stored)
        damaged();
}

std::int64_t headerSize(ByteView block) {
    if (block[124] & 0x80) {
        // Base-256, most significant byte first. Sizes of 2^63 and more cannot be real and would not fit.
        std::uint64_t value = 0;
        for (std::size_t i = 125; i <= 135; ++i) {
            // Checked before the shift: a value below 2^55 stays below 2^63 when eight more bits
            // are added, so no high bits are lost.
            if (value >> 55)
                damaged();
            value = (value << 8) | block[i];
        }
        if (value >> 63)
            damaged();
        return static_cast<std::int64_t>(value);
    }
    const ByteView text = trimmed(untilZero(block.subspan(124, 12)));
    // A blank field counts as size 0, not as damage.
    if (text.empty())
        return 0;
    const std::optional<std::uint64_t> value = parseOctal(text);
    if (!value)
        damaged();
    return static_cast<std::int64_t>(*value); // at most twelve octal digits
}

QString headerName(ByteView block) {
    const ByteView name = untilZero(block.first(100));
    // Without the magic, bytes 345 to 499 are not taken for a prefix. With it, prefix "a/b" and
    // name "c" give "a/b/c".
    if (std::memcmp(block.data() + 257, "ustar", 5) == 0) {
        const ByteView prefix = untilZero(block.subspan(345, 155));
        if (!prefix.empty())
            return lossyUtf8(prefix) + QLatin1Char('/') + lossyUtf8(name);
    }
    return lossyUtf8(name);
}

// Walks records made of a length, a blank, key=value and a newline, where the length counts the
// whole record including itself. In "12 path=abc" plus newline the blank is at 2 and end is 12, so
// text is the 8 bytes "path=abc" and the result is "abc". Malformed records give nullopt, as if
// there were no path, but a length with non-ASCII bytes throws.
std::optional<QString> paxPath(ByteView data) {
    std::size_t position = 0;
    while (true) {
        const auto blank = std::find(data.begin() + static_cast<std::ptrdiff_t>(position), data.end(), ' ');
        if (blank == data.end())
            return std::nullopt;
        const auto blankAt = static_cast<std::size_t>(blank - data.begin());
        const ByteView digits = data.subspan(position, blankAt - position);
        if (std::any_of(digits.begin(), digits.end(), [](std::uint8_t c) { return c >= 0x80; }))
            throw DataFormatError(QStringLiteral("A pax record length is not ASCII text."));
        if (digits.empty())
            return std::nullopt;
        std::uint64_t length = 0;
        for (std::uint8_t c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            length = length * 10 + (c - '0');
            // Tested after each digit, so a long row of digits cannot overflow length.
            if (length > data.size())
                return std::nullopt; // the record would end beyond the data
        }
        if (length < 1 || position + length > data.size())
            return std::nullopt;
        const std::size_t end = position + length;
        // Must precede the subspan, whose length would wrap below zero. In "1 x" the blank is at 1
        // and end is 1, so 0 < 2 ends the search.
        if (end - 1 < blankAt + 1)
            return std::nullopt; // shorter than its own length field
        const ByteView text = data.subspan(blankAt + 1, end - 1 - (blankAt + 1));
        static constexpr char key[] = "path=";
        if (text.size() >= 5 && std::memcmp(text.data(), key, 5) == 0)
            return lossyUtf8(text.subspan(5));
        position = end;
    }
}

// Splits an archive name into parts without any step upwards. "./a//b/" becomes a and b, while
// "/a", "a/../b" and "." give nullopt. A returned list is never empty, which _startFile needs to
// take the last part as the file name. Links on disk are dealt with later, in _enterDirectory and
// _startFile.
std::optional<std::vector<std::string>> safeTarget(const QString& name) {
    if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':')) || name.contains(QChar(0)) ||
        name.startsWith(QLatin1Char('/')))
        return std::nullopt;
    std::vector<std::string> parts;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String(".."))
            return std::nullopt;
        parts.push_back(part.toStdString());
    }
    if (parts.empty())
        return std::nullopt;
    return parts;
}

} // namespace tar_detail

// ---- collecting sources

namespace {

struct Listed {
    std::string name;
    bool isDirectory = false;
    std::int64_t size = 0;
};

// The files and folders of one folder, by name; links and other kinds are left out.
std::vector<Listed> listFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        throw LocalFileError(QStringLiteral("The folder could not be read"), decodeName(path), errno);
    std::vector<Listed> entries;
    while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            // Saved before closedir, which may change errno.
            const int error = errno;
            ::closedir(dir);
            if (error != 0)
                throw LocalFileError(QStringLiteral("The folder could not be read"), decodeName(path), error);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (entry->d_type == DT_DIR) {
            entries.push_back({name, true, 0});
        } else if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) {
            // Some file systems report no entry type, so it is looked up here. Regular files need
            // the call anyway, for their size.
            struct stat st {};
            if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since the listing
            if (S_ISREG(st.st_mode))
                entries.push_back({name, false, static_cast<std::int64_t>(st.st_size)});
            else if (S_ISDIR(st.st_mode))
                entries.push_back({name, true, 0});
        }
    }
    // readdir promises no order; sorting by the native bytes makes the order of entries
    // repeatable.
    std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return entries;
}

// Every entry below a folder, each folder before its contents.
void collectTree(const std::string& path, const QString& name, std::vector<TarSource>& out) {
    // A folder being walked; next is the entry to take up when the walk returns to it. Keeping the
    // frames in a vector spares the call stack in deep trees.
    struct Frame {
        std::string path;
        QString name;
        std::vector<Listed> entries;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({path, name, listFolder(path)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        // Copied, and both paths are built from top, before the push below: push_back may move the
        // frames and leave top dangling.
        const Listed entry = top.entries[top.next++];
        std::string entryPath = top.path + '/' + entry.name;
        QString entryName = top.name + QLatin1Char('/') + decodeName(entry.name);
        if (entry.isDirectory) {
            out.push_back({{}, entryName, 0, folderMode, true});
            std::vector<Listed> listed = listFolder(entryPath);
            stack.push_back({std::move(entryPath), std::move(entryName), std::move(listed)});
        } else {
            out.push_back({std::move(entryPath), std::move(entryName), entry.size, fileMode, false});
        }
    }
}

} // namespace

// Paths that are empty, cannot be looked up, or are neither file nor folder are left out silently,
// whereas a folder that cannot be listed throws.
std::vector<TarSource> collectSourcesSync(const QStringList& paths) {
    std::vector<TarSource> out;
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        // cleanPath removes a trailing slash, so "/home/docs/" still gives the base name "docs".
        const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        const QString base = absolute.mid(absolute.lastIndexOf(QLatin1Char('/')) + 1);
        if (base.isEmpty())
            continue; // the file system's root has no name to give it
        const std::string native = QFile::encodeName(absolute).toStdString();
        struct stat st {};
        // stat follows links: a link passed in by the caller is packed as its target, under the
        // link's name. Links found inside folders are left out.
        if (::stat(native.c_str(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            out.push_back({native, base, static_cast<std::int64_t>(st.st_size), fileMode, false});
        } else if (S_ISDIR(st.st_mode)) {
            out.push_back({{}, base, 0, folderMode, true});
            collectTree(native, base, out);
        }
    }
    return out;
}

QCoro::Task<std::vector<TarSource>> collectSources(QStringList paths) {
    QFuture<WorkerOutcome<std::vector<TarSource>>> work =
        startOnWorker<std::vector<TarSource>>([paths] { return collectSourcesSync(paths); });
    WorkerOutcome<std::vector<TarSource>> outcome = co_await work;
    co_return outcome.take();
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

// Fills the buffer in a fixed order of precedence: header bytes, zeros, content, next entry. This
// keeps a header ahead of its content and the padding ahead of the next header. The view points
// into _out and is overwritten by the next call; an empty view means the end, also after cancel.
ByteView TarWriter::next() {
    _outLength = 0;
    std::int64_t contentInChunk = 0;
    while (_outLength < chunkSize) {
        const std::size_t room = chunkSize - _outLength;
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
            // The step changes at once, so the zeros are queued a single time; later turns of the
            // loop write them, spread over two calls if the buffer fills up.
            _zeros = 2 * blockSize; // the end of the archive
            _step = Step::finished;
        } else {
            _startEntry(_sources[_index]);
        }
    }
    // Reported at most once per call, as a running total of file content without headers and
    // padding.
    if (contentInChunk > 0) {
        _contentTotal += contentInChunk;
        if (_onProgress)
            _onProgress(_contentTotal);
    }
    return ByteView(_out.get(), _outLength);
}

// Drops whatever is queued, so that next returns an empty view from then on.
void TarWriter::cancel() {
    _closeFile();
    _step = Step::finished;
    _pending.clear();
    _pendingUsed = 0;
    _zeros = 0;
}

// Queues the header, which next sends before it looks at the step. A file is opened first, so one
// that cannot be opened fails before its header is made.
void TarWriter::_startEntry(const TarSource& source) {
    QString name = source.name;
    if (source.isDirectory && !name.endsWith(QLatin1Char('/')))
        name += QLatin1Char('/');
    if (!source.isDirectory) {
        _fd = ::open(source.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0)
            _fileFailed(QStringLiteral("The file could not be read"), errno);
        _fileRead = 0;
        _step = Step::content;
    } else {
        // A folder is done with its header. For a file _index stays until the content has ended,
        // because _readContent and _fileFailed find the source through it.
        ++_index;
    }
    _pending = tar_detail::headerBlocks(name, source.size, source.mode, source.isDirectory, _clock.nowSeconds());
    _pendingUsed = 0;
}

// Does one read per call, straight into the free part of _out; after an interrupted read, next
// calls it again. The header has already announced source.size bytes, so a file that became
// shorter or longer ends the archive with an error, as the blocks after it would no longer line
// up.
void TarWriter::_readContent(std::int64_t& contentInChunk) {
    const TarSource& source = _sources[_index];
    const std::int64_t remaining = source.size - _fileRead;
    if (remaining > 0) {
        const std::size_t want = std::min<std::uint64_t>(chunkSize - _outLength, static_cast<std::uint64_t>(remaining));
        const ssize_t got = ::read(_fd, _out.get() + _outLength, want);
        if (got < 0) {
            if (errno == EINTR)
                return;
            _fileFailed(QStringLiteral("The file could not be read"), errno);
        }
        // want is above zero here, so 0 means that the file ended before its recorded size.
        if (got == 0)
            _fileFailed(QStringLiteral("File changed while it was being sent"), 0);
        _fileRead += got;
        _outLength += static_cast<std::size_t>(got);
        contentInChunk += got;
        return;
    }
    // The recorded size has been read: the file must end here.
    std::uint8_t probe = 0;
    ssize_t got = 0;
    do {
        got = ::read(_fd, &probe, 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        _fileFailed(QStringLiteral("The file could not be read"), errno);
    if (got > 0)
        _fileFailed(QStringLiteral("File changed while it was being sent"), 0);
    _closeFile();
    // A file of 700 bytes is followed by 1024 - 700 = 324 zeros, one of 1024 bytes by none.
    _zeros = static_cast<std::size_t>(roundUpToBlock(static_cast<std::uint64_t>(source.size)) -
                                      static_cast<std::uint64_t>(source.size));
    ++_index;
    _step = Step::nextEntry;
}

// -1 stands for no open file, so this can be called repeatedly and without a file.
void TarWriter::_closeFile() {
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

// Ends the archive and throws. The error code arrives by value, so closing the file in cancel
// cannot change what is reported.
void TarWriter::_fileFailed(const QString& message, int osError) {
    const QString path = decodeName(_sources[_index].file);
    cancel();
    throw LocalFileError(message, path, osError);
}

// ---- reading

TarExtractor::TarExtractor(const QString& folder, TarProgress onProgress)
    : _root(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
    , _onProgress(std::move(onProgress)) {
    const QByteArray native = QFile::encodeName(_root);
    // The destination is held open, and entries are resolved from this descriptor. It may itself
    // be a link, as O_NOFOLLOW is not used here. A missing folder is created along with its
    // parents.
    _rootFd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_rootFd < 0 && errno == ENOENT && QDir().mkpath(_root))
        _rootFd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_rootFd < 0)
        throw LocalFileError(QStringLiteral("The folder could not be opened"), _root, errno);
}

// A file that was cut short stays in the destination as far as it was written.
TarExtractor::~TarExtractor() {
    _closeFile();
    _closeDirectories();
    if (_rootFd >= 0)
        ::close(_rootFd);
}

// Chunks may be cut anywhere, and the view is not kept after the call. A failure is final: a
// further feed or finish throws logic_error.
void TarExtractor::feed(ByteView chunk) {
    if (_state == State::failed)
        throw std::logic_error("tar input fed after a failure");
    try {
        _feed(chunk);
    } catch (...) {
        _state = State::failed;
        _closeFile();
        throw;
    }
}

TarResult TarExtractor::finish() {
    if (_state == State::failed)
        throw std::logic_error("tar input finished after a failure");
    // Complete means that the end block was seen or that input stopped between entries. With
    // _blockLength 0, allZero has nothing to look at and returns true, so empty input counts as an
    // empty archive.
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

// In each turn the current state uses as many bytes as it can, and the rest goes to the state that
// follows. A file of 700 bytes passes through 512 bytes of header, 700 of content and 324 of skip
// before the next header.
void TarExtractor::_feed(ByteView chunk) {
    std::size_t at = 0;
    while (at < chunk.size()) {
        const std::size_t available = chunk.size() - at;
        const std::uint8_t* data = chunk.data() + at;
        switch (_state) {
        case State::header: {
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
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(_remaining, available));
            // _remaining includes the padding, while _recordKeep is the size of the record itself,
            // so padding is consumed but not stored.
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
        // Bytes after the end block are ignored.
        case State::ended:
        case State::failed:
            return;
        }
    }
}

void TarExtractor::_onHeader() {
    // A single zero block is enough to end the archive; the second one falls under the ignored
    // rest.
    if (allZero(_block, blockSize)) {
        _state = State::ended;
        return;
    }
    const ByteView block(_block, blockSize);
    tar_detail::verifyChecksum(block);
    // headerSize returns no negative number, so the cast keeps the value.
    const auto size = static_cast<std::uint64_t>(tar_detail::headerSize(block));
    const auto typeflag = static_cast<char>(_block[156]);
    const std::uint64_t padded = roundUpToBlock(size);

    if (typeflag == 'L' || typeflag == 'x') {
        // Checked before the reserve below, so that a header cannot ask for a huge allocation.
        if (size > maxRecordSize)
            throw TarFormatException(QStringLiteral("Name record too large."));
        _record.clear();
        _record.reserve(static_cast<std::size_t>(size));
        _recordType = typeflag;
        _recordKeep = size;
        _remaining = padded;
        _state = State::record;
        // With an empty record no bytes would arrive to trigger _onRecord, so it is called at
        // once.
        if (padded == 0)
            _onRecord();
        return;
    }

    // A name from a preceding record takes precedence over the header's own field. It is cleared
    // right after, so it does not carry over to a later entry.
    const QString name = _longName ? *_longName : tar_detail::headerName(block);
    _longName.reset();
    // A zero byte is the old mark of a regular file, and '7', a contiguous file, is treated like
    // one. A trailing slash turns such an entry into a folder, as old archives have it.
    const bool fileType = typeflag == '0' || typeflag == 0 || typeflag == '7';
    if (typeflag == '5' || (fileType && name.endsWith(QLatin1Char('/')))) {
        const auto parts = tar_detail::safeTarget(name);
        // Creates the folder even if no file in it follows. A refused name or a link in the way
        // puts the entry on the skipped list, and its data is passed over so that the next header
        // is found.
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

// Turns the gathered record into the name for the next header. Pax data without a path leaves
// _longName unchanged.
void TarExtractor::_onRecord() {
    const ByteView data(_record);
    if (_recordType == 'L') {
        _longName = lossyUtf8(untilZero(data));
    } else if (std::optional<QString> path = tar_detail::paxPath(data)) {
        _longName = std::move(*path);
    }
    // Swapping releases the memory, whereas clear would keep the capacity.
    Bytes().swap(_record);
    _state = State::header;
}

// Opens the target, checks its kind and empties it only afterwards, which is why O_TRUNC is not
// among the flags. The descriptor from _directory belongs to the extractor and is not closed here.
void TarExtractor::_startFile(const QString& name, const std::vector<std::string>& parts, std::uint64_t size,
                              std::uint64_t padded) {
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
        // Saved because fstatat may overwrite errno. If the target is a link or a special file,
        // the entry is skipped; a folder of that name, or a file that cannot be opened, is an
        // error.
        const int error = errno;
        struct stat st {};
        if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            _result.skipped.append(name);
            _skip(padded);
            return;
        }
        throw LocalFileError(QStringLiteral("The file could not be written"), shown, error);
    }
    struct stat st {};
    // A FIFO that has a reader, or a device, can be opened successfully, so the opened descriptor
    // is checked too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        _result.skipped.append(name);
        _skip(padded);
        return;
    }
    // Stored before the calls below can throw: feed closes _fileFd after a failure, whereas a
    // local descriptor would leak.
    _fileFd = fd;
    _filePath = shown;
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was needed for the open alone and is removed before writing. ftruncate
    // clears what an existing file held.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0)
        throw LocalFileError(QStringLiteral("The file could not be written"), shown, errno);
    _remaining = size;
    _paddingAfter = padded - size;
    _state = State::content;
    // An empty file is finished at once. If it were the last entry and no bytes followed, the
    // state would remain at content and finish would report an early end.
    if (size == 0) {
        _finishFile();
        _skip(_paddingAfter);
    }
}

// A count of 0 leads straight to header, so that finish does not mistake a file without padding
// for a truncated archive.
void TarExtractor::_skip(std::uint64_t count) {
    _remaining = count;
    _state = count == 0 ? State::header : State::skip;
}

// The folder root/parts[0]/.../parts[count-1], made where missing; -1 when one of them is a symbolic link.
// The open folders of the last path are kept, so that entries of one folder do not walk from the root.
int TarExtractor::_directory(const std::vector<std::string>& parts, std::size_t count) {
    // With a/b/c open and a/b/d wanted, common becomes 2: c is closed, a and b stay open, and d is
    // entered from b.
    std::size_t common = 0;
    while (common < count && common < _dirParts.size() && _dirParts[common] == parts[common])
        ++common;
    // _dirFds and _dirParts run in parallel, index i in both meaning depth i + 1, so they are
    // popped and pushed together.
    while (_dirParts.size() > common) {
        ::close(_dirFds.back());
        _dirFds.pop_back();
        _dirParts.pop_back();
    }
    for (std::size_t i = common; i < count; ++i) {
        const int parent = i == 0 ? _rootFd : _dirFds.back();
        // When this gives up, the levels entered so far remain in both lists and can serve the
        // next entry.
        const int fd = _enterDirectory(parent, parts[i], _shownPath(parts, i + 1));
        if (fd < 0)
            return -1;
        _dirFds.push_back(fd);
        _dirParts.push_back(parts[i]);
    }
    // The descriptor remains owned by the extractor and may be closed by the next call. A count of
    // 0 means the destination itself.
    return count == 0 ? _rootFd : _dirFds.back();
}

// Creates first and accepts EEXIST, so no separate check is needed, then opens without following a
// link. An existing link gives -1, which callers treat as a skipped entry; a file in the folder's
// place throws.
int TarExtractor::_enterDirectory(int parentFd, const std::string& name, const QString& shownPath) {
    if (::mkdirat(parentFd, name.c_str(), 0777) != 0 && errno != EEXIST)
        throw LocalFileError(QStringLiteral("The folder could not be created"), shownPath, errno);
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    const int error = errno;
    struct stat st {};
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
    // Cleared before close, so that after a failure the handler in feed does not close the same
    // number again.
    _fileFd = -1;
    // Some file systems report a failed write only at close, so the result is checked.
    if (::close(fd) != 0)
        throw LocalFileError(QStringLiteral("The file could not be written"), _filePath, errno);
}

void TarExtractor::_closeDirectories() {
    for (int fd : _dirFds)
        ::close(fd);
    _dirFds.clear();
    _dirParts.clear();
}

// Used for messages; files and folders are opened through descriptors, not through this path.
QString TarExtractor::_shownPath(const std::vector<std::string>& parts, std::size_t count) const {
    QString path = _root;
    for (std::size_t i = 0; i < count; ++i)
        path += QLatin1Char('/') + QString::fromStdString(parts[i]);
    return path;
}

TarResult extractTarSync(const ChunkSource& input, const QString& folder, TarProgress onProgress) {
    TarExtractor extractor(folder, std::move(onProgress));
    ByteView chunk;
    // A chunk is used up before the next one is requested, so input may reuse its buffer. Input is
    // read to its end even if the archive ended earlier.
    while (input(chunk))
        extractor.feed(chunk);
    return extractor.finish();
}

// Both input and onProgress are called on the worker thread, so they must not rely on running in
// the caller's thread.
QCoro::Task<TarResult> extractTar(ChunkSource input, QString folder, TarProgress onProgress) {
    QFuture<WorkerOutcome<TarResult>> work = startOnWorker<TarResult>(
        [input = std::move(input), folder = std::move(folder), onProgress = std::move(onProgress)]() mutable {
            return extractTarSync(input, folder, std::move(onProgress));
        });
    WorkerOutcome<TarResult> outcome = co_await work;
    co_return outcome.take();
}

} // namespace zelvon
