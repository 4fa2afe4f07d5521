// Tar streams for folder transfers: collecting the local files and folders to send, writing them as a
// POSIX ustar stream (GNU long-name records, base-256 sizes), and unpacking a tar stream safely below a
// chosen folder. Compression is the caller's business; everything here works on chunks of bytes, and no
// file is ever held whole in memory.
//
// Threads: TarWriter and TarExtractor are plain synchronous objects that block on the local disk; drive
// them from a worker thread (QtConcurrent) or use the asynchronous helpers below, which do that.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "base/clock.h"
#include "crypto/encoding.h"

namespace zelvon {

// A failure of the local file system: the sentence of this program ("File changed while it was being
// sent"), the path it concerns (empty when none) and the operating system's error number (0 when none).
class LocalFileError : public std::exception {
public:
    explicit LocalFileError(QString message, QString path = {}, int osError = 0);

    const QString& message() const { return _message; }
    const QString& path() const { return _path; }
    int osError() const { return _osError; }
    // The operating system's text for osError ("Permission denied"), empty when there is none.
    QString osMessage() const;
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    QString _path;
    int _osError;
    std::string _what;
};

// A tar stream that cannot be read: "The archive ended early.", "Name record too large." or
// "The archive is damaged.".
class TarFormatException : public std::exception {
public:
    explicit TarFormatException(QString message);

    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// Bytes that are not in the format they claim to be in (damaged compressed data, a number field that is
// not ASCII text).
class DataFormatError : public std::exception {
public:
    explicit DataFormatError(QString message);

    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// One archive entry to write.
struct TarSource {
    std::string file;      // local path of the file to read (the system's own bytes); empty for a folder
    QString name;          // path inside the archive, components separated by "/"
    std::int64_t size = 0; // bytes when collected; 0 for a folder
    int mode = 0;          // permission bits for the header: 0644 for files, 0755 for folders
    bool isDirectory = false;
    // The file collected: it is sent only when the file opened at `file` is still this one.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// What an extraction did: the total of file bytes written, and the names of the entries that were not
// written (links, special files, unsafe names), in archive order.
struct TarResult {
    std::int64_t bytesWritten = 0;
    QStringList skipped;
};

// Receives a running total of bytes (content sent, or file bytes written).
using TarProgress = std::function<void(std::int64_t total)>;

// Pulls the next chunk of an input: sets chunk (valid until the next call) and answers true, or answers
// false at the end of the input.
using ChunkSource = std::function<bool(ByteView& chunk)>;

// Turns the picked local paths into archive entries, path by path: a file (links followed) becomes one
// entry named after its last component; a folder becomes a folder entry and then its whole tree, listed
// without following links, each folder before its contents (names in byte order within a folder); links
// inside folders, other kinds and paths that do not exist are left out. Fails with LocalFileError when a
// folder cannot be listed.
std::vector<TarSource> collectSourcesSync(const QStringList& paths);
// The same on a worker thread.
QCoro::Task<std::vector<TarSource>> collectSources(QStringList paths);

// The tar stream of a list of sources, produced on demand: each call to next() reads only what that
// chunk needs. Headers carry owner 0, the given mode and the clock's current time.
class TarWriter {
public:
    explicit TarWriter(std::vector<TarSource> sources, TarProgress onProgress = {},
                       Clock& clock = Clock::defaultClock());
    ~TarWriter();
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    // The next piece of the stream, valid until the next call; empty once the stream is complete or
    // cancelled. After a piece holding file content, onProgress receives the total of content bytes
    // handed out so far. Fails with LocalFileError when a file cannot be read, or with "File changed while
    // it was being sent" (naming the file) when its length differs from the collected size; the bytes past
    // the collected size are never handed out.
    ByteView next();
    // Stops the stream: the open file is closed and next() answers empty from now on.
    void cancel();
    // Content bytes handed out so far.
    std::int64_t contentBytes() const { return _contentTotal; }

private:
    enum class Step { nextEntry, content, finished };

    void _startEntry(const TarSource& source);
    void _openCollectedFile(const TarSource& source);
    void _readContent(std::int64_t& contentInChunk);
    void _closeFile();
    [[noreturn]] void _fileFailed(const QString& message, int osError);

    std::vector<TarSource> _sources;
    TarProgress _onProgress;
    Clock& _clock;
    std::unique_ptr<std::uint8_t[]> _out;
    std::size_t _outLength = 0;
    std::size_t _index = 0;
    Step _step = Step::nextEntry;
    Bytes _pending;               // header bytes not yet handed out
    std::size_t _pendingUsed = 0; // of _pending
    std::size_t _zeros = 0;       // zero bytes still to hand out (padding, end of archive)
    int _fd = -1;
    std::int64_t _fileRead = 0;
    std::int64_t _contentTotal = 0;
    bool _trailerQueued = false;
};

// The tar stream of the sources (see TarWriter).
std::unique_ptr<TarWriter> tarStream(std::vector<TarSource> sources, TarProgress onProgress = {});

// Unpacks a tar stream (ustar, GNU long names, pax path records) fed chunk by chunk into a local folder.
// Only regular files and folders are written, and only strictly below the folder: names with "..", an
// absolute name, a backslash or ":" are skipped and listed, as are links, devices and FIFOs; an existing
// symbolic link in the destination is never followed (an entry below or at it is skipped and listed).
// Modification times, owners and permission bits of the archive are not applied. Files already written
// stay when a failure comes.
class TarExtractor {
public:
    // Creates the folder with its missing parents when needed; fails with LocalFileError.
    explicit TarExtractor(const QString& folder, TarProgress onProgress = {});
    ~TarExtractor();
    TarExtractor(const TarExtractor&) = delete;
    TarExtractor& operator=(const TarExtractor&) = delete;

    // Consumes the next chunk of the input. After the end of the archive (a zero block) further input is
    // read and dropped. Fails with TarFormatException, DataFormatError or LocalFileError; after a failure
    // the extractor takes nothing more and the caller stops its input.
    void feed(ByteView chunk);
    // The input has ended: answers the result, or fails with "The archive ended early." when it ended
    // inside an entry.
    TarResult finish();
    // The end of the archive was read; the rest of the input is only drained.
    bool archiveEnded() const { return _state == State::ended; }

private:
    enum class State { header, record, content, skip, ended, failed };

    void _feed(ByteView chunk);
    void _onHeader();
    void _onRecord();
    void _startFile(const QString& name, const std::vector<std::string>& parts, std::uint64_t size,
                    std::uint64_t padded);
    void _skip(std::uint64_t count);
    int _directory(const std::vector<std::string>& parts, std::size_t count);
    int _enterDirectory(int parentFd, const std::string& name, const QString& shownPath);
    void _closeFile();
    void _finishFile();
    void _closeDirectories();
    QString _shownPath(const std::vector<std::string>& parts, std::size_t count) const;

    QString _root;
    TarProgress _onProgress;
    TarResult _result;
    State _state = State::header;
    std::uint8_t _block[512] = {};
    std::size_t _blockLength = 0;
    Bytes _record;
    char _recordType = 0;
    std::uint64_t _recordKeep = 0;
    std::uint64_t _remaining = 0;    // of the record, the file content or the bytes to skip
    std::uint64_t _paddingAfter = 0; // zero bytes after the file content
    std::optional<QString> _longName;
    int _rootFd = -1;
    int _fileFd = -1;
    QString _filePath;
    std::vector<std::string> _dirParts; // the path below the root of the one folder held open
    std::vector<int> _dirFds;
};

// Pulls the whole input through a TarExtractor into the folder. The input is read to its end, also after
// the end of the archive, so that the sending side finishes normally; on a failure the caller stops it.
TarResult extractTarSync(const ChunkSource& input, const QString& folder, TarProgress onProgress = {});
// The same on a worker thread: input and onProgress are called there.
QCoro::Task<TarResult> extractTar(ChunkSource input, QString folder, TarProgress onProgress = {});

// The pieces of the format, for tests and tools.
namespace tar_detail {

// The header blocks of one entry: a single header when the name fits (with a ustar prefix when a slash
// allows), else a GNU "././@LongLink" record, its data and the entry's header. Typeflag "5" for a
// folder (whose name should end with "/"), "0" for a file.
Bytes headerBlocks(const QString& name, std::int64_t size, int mode, bool isDirectory, std::int64_t mtime);
// Fails with "The archive is damaged." when the stored checksum is missing or wrong.
void verifyChecksum(ByteView block);
// The size field: octal text, or base-256 when the top bit of its first byte is set. Fails with
// "The archive is damaged." for anything else, and for a size of 2^63 or more.
std::int64_t headerSize(ByteView block);
// The name field, behind the ustar prefix when there is one.
QString headerName(ByteView block);
// The "path" of a pax extended header, when it holds one. Fails with DataFormatError when a record
// length is not ASCII text.
std::optional<QString> paxPath(ByteView data);
// The components of an entry name below the destination, or none when the name must not be written:
// a backslash, ":" or a zero character anywhere, a leading "/", a ".." component, or nothing left after
// dropping empty and "." components.
std::optional<std::vector<std::string>> safeTarget(const QString& name);

} // namespace tar_detail

} // namespace zelvon
