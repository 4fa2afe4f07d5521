/*
 * Moves files and folders between this device and an SSH server for SftpSession, one queued
 * transfer at a time. upload() and download() wrap their work in a Transfer, enqueue() lines it
 * up, and drainQueue() passes it to execute(), which settles its final state. runUpload() and
 * runDownload() choose between plain SFTP, one gzip stream and a gzipped tar, and start over with
 * plain SFTP when the compressed way proves unavailable. GzipPump and GunzipSink do the
 * compression work away from the coroutines that serve the channel. Those coroutines hold a
 * QPointer to the session where they need it after a wait, since the session may be gone by then.
 */
#include "core/sftp/transfer_queue.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <zlib.h>

#include "base/worker_outcome.h"
#include "core/sftp/sftp_session.h"

namespace zelvon {

QString transferModeLabel(TransferMode mode) {
    switch (mode) {
    case TransferMode::sftp:
        return QStringLiteral("SFTP");
    case TransferMode::archive:
        return QStringLiteral("compressed archive");
    case TransferMode::gzip:
        return QStringLiteral("compressed");
    }
    // Reached only when the value matches none of the cases above; without it the function would
    // run off its end.
    return QStringLiteral("SFTP");
}

// Judges by the last extension alone, ignoring case: "backup.tar.GZ" gives "gz" and counts as
// compressed, while "notes" has no dot and does not. The contents are not looked at, so a wrong
// extension costs only speed.
bool alreadyCompressed(const QString& name) {
    static const std::array<QLatin1String, 37> known = {
        QLatin1String("zip"),  QLatin1String("gz"),   QLatin1String("tgz"),  QLatin1String("bz2"),
        QLatin1String("xz"),   QLatin1String("zst"),  QLatin1String("7z"),   QLatin1String("rar"),
        QLatin1String("jar"),  QLatin1String("war"),  QLatin1String("apk"),  QLatin1String("ipa"),
        QLatin1String("dmg"),  QLatin1String("iso"),  QLatin1String("jpg"),  QLatin1String("jpeg"),
        QLatin1String("png"),  QLatin1String("gif"),  QLatin1String("webp"), QLatin1String("heic"),
        QLatin1String("avif"), QLatin1String("mp3"),  QLatin1String("aac"),  QLatin1String("ogg"),
        QLatin1String("flac"), QLatin1String("m4a"),  QLatin1String("mp4"),  QLatin1String("mov"),
        QLatin1String("mkv"),  QLatin1String("avi"),  QLatin1String("webm"), QLatin1String("pdf"),
        QLatin1String("docx"), QLatin1String("xlsx"), QLatin1String("pptx"), QLatin1String("woff"),
        QLatin1String("woff2")};
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QString extension = name.mid(dot + 1).toLower();
    return std::find(known.begin(), known.end(), extension) != known.end();
}

// Compression needs both the tools on the server and the user's setting. Several files or any
// folder need tar to travel as one stream, whatever their size. A single file goes through gzip
// only from kCompressThreshold bytes upwards and when its name does not suggest data that is
// compressed already. Two small files therefore go as an archive, while one small file goes over
// SFTP.
TransferMode chooseUploadMode(bool archiveAvailable, std::int64_t totalBytes, bool compress, int folderCount,
                              int fileCount, const QString& singleName) {
    if (!archiveAvailable || !compress)
        return TransferMode::sftp;
    if (folderCount > 0 || fileCount > 1)
        return TransferMode::archive;
    if (totalBytes >= kCompressThreshold && !alreadyCompressed(singleName))
        return TransferMode::gzip;
    return TransferMode::sftp;
}

// Follows the rules of chooseUploadMode() for one entry: a folder goes as an archive at any size,
// and a file needs both the size and a compressible name for gzip.
TransferMode chooseDownloadMode(bool archiveAvailable, std::int64_t size, bool compress, bool isDirectory,
                                const QString& name) {
    if (!archiveAvailable || !compress)
        return TransferMode::sftp;
    if (isDirectory)
        return TransferMode::archive;
    if (size >= kCompressThreshold && !alreadyCompressed(name))
        return TransferMode::gzip;
    return TransferMode::sftp;
}

namespace {

// The most one SFTP step is asked to move, 8,388,608 bytes. Progress is reported between steps, so
// a larger value makes the display coarser.
constexpr std::int64_t kSftpStepBytes = 8 * 1024 * 1024;
constexpr qsizetype kCommandReadBytes = 1024 * 1024;
// Four full reads of this size fill one gzip block exactly: 4 x 256 KiB = 1 MiB.
constexpr std::size_t kDeflateInputBytes = 256 * 1024;
// Data sent through gzip is compressed in blocks of this size, this many at a time.
constexpr std::size_t kGzipBlockBytes = 1024 * 1024;
// Also bounds memory: GzipPump stops reading input once this many blocks wait for collection,
// about 4 MiB of input besides the compressed results.
constexpr std::size_t kGzipThreads = 4;
// While blocks do not shrink, every this many blocks is compressed again to see whether that has changed.
constexpr std::uint64_t kGzipRetryEvery = 8;
// The compression level of data sent through gzip: fast enough to keep up with the connection.
constexpr int kGzipLevel = Z_BEST_SPEED;
// Written by the remote shell in downloadArchive() and looked for in the error output by
// settledOutcome(). Both use this constant, so the two sides cannot drift apart.
const QString kTarStatusMarker = QStringLiteral("zelvon-tar-exit:");

// Hands the caller an open descriptor to close. Opening for writing creates the file or empties an
// existing one at once, so the old contents are gone before the first write. O_CLOEXEC keeps the
// descriptor out of programs this process starts.
int openLocalFile(const QString& path, bool forWriting) {
    const QByteArray raw = QFile::encodeName(path);
    const int flags = forWriting ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
    const int fd = ::open(raw.constData(), flags, 0644);
    if (fd < 0)
        failLocalFile(path, errno);
    return fd;
}

// Closes a local file descriptor when it goes.
struct LocalFd {
    // -1 stands for no open file; the destructor then does nothing, which lets a holder be made
    // before its file is opened.
    int fd = -1;
    explicit LocalFd(int value)
        : fd(value) {}
    ~LocalFd() {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor number twice, and by the second time the number may
    // belong to another file.
    LocalFd(const LocalFd&) = delete;
    LocalFd& operator=(const LocalFd&) = delete;
};

// An existing folder counts as success. mkpath() gives no error code, so one is chosen here: if
// something exists at the path, it is not a usable folder and ENOTDIR is reported; otherwise
// EACCES stands in for whatever stopped the creation.
void makeLocalFolder(const QString& path) {
    if (!QDir().mkpath(path))
        throw LocalFileError(QStringLiteral("Could not create the folder"), path,
                             QFileInfo(path).exists() ? ENOTDIR : EACCES);
}

// Names come from the server and become local paths, so a name must be exactly one path component.
// "..", "a/b", "a\b" and "C:x" are all refused, because separators and drive marks of either path
// style could lead out of the chosen folder.
bool isSafeLocalName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':'));
}

// Compresses an input as gzip on several threads: the input is cut into blocks, each block becomes a complete gzip
// member of its own, and the members follow one another in input order (gzip reads concatenated members as one
// stream). next() is called on one worker thread at a time.
class GzipPump {
public:
    // Answers the next piece of input, empty at its end; the view stays valid until the next call.
    using Input = std::function<ByteView()>;

    // The input is not touched here; the first call of next() reads it, so its errors surface
    // there and not at construction.
    explicit GzipPump(Input input)
        : _input(std::move(input)) {}
    // Waits for the blocks still being compressed.
    ~GzipPump() = default;
    GzipPump(const GzipPump&) = delete;
    GzipPump& operator=(const GzipPump&) = delete;

    // The next piece of the gzip stream; empty once it is complete.
    QByteArray next() {
        // Tops the window up to kGzipThreads blocks before waiting for the oldest, so the other
        // blocks compress while the caller sends the one returned. Reading the input happens here,
        // one block after another; only the compression runs in parallel.
        while (!_inputEnded && _pending.size() < kGzipThreads) {
            std::vector<std::uint8_t> block;
            block.reserve(kGzipBlockBytes);
            while (block.size() < kGzipBlockBytes) {
                const ByteView piece = _input();
                if (piece.empty()) {
                    _inputEnded = true;
                    break;
                }
                // The view must be copied now, because the next call of the input may reuse its
                // memory. Pieces are appended whole, so a block can exceed kGzipBlockBytes by part
                // of the last piece.
                block.insert(block.end(), piece.begin(), piece.end());
            }
            if (!block.empty()) {
                // Data that did not shrink is stored as it is (still gzip), with a fresh try now and then.
                const int level = _incompressible && (_blocks % kGzipRetryEvery) != 0 ? 0 : kGzipLevel;
                ++_blocks;
                // Taken before the block is moved into the task, after which its size can no
                // longer be read here. It is needed later to judge how well the block shrank.
                const std::size_t length = block.size();
                _pending.push_back(
                    {length, std::async(std::launch::async, &GzipPump::member, std::move(block), level)});
            }
        }
        // Nothing waits and the input has ended. If a piece was handed out before, the empty
        // answer tells the caller the stream is complete; callers rely on a real piece never being
        // empty.
        if (_pending.empty()) {
            if (_started)
                return {};
            // An empty input still makes a gzip stream.
            _started = true;
            return member({}, kGzipLevel);
        }
        _started = true;
        Pending first = std::move(_pending.front());
        _pending.pop_front();
        // Waits for the oldest block even when a later one is ready, which keeps the members in
        // input order. A failure inside the task is thrown again here.
        QByteArray out = first.result.get();
        // A member above 95 percent of its input counts as not shrunk. For a full block of
        // 1,048,576 bytes the limit is 996,147.2, so 996,148 bytes sets the flag and 996,147 does
        // not. The flag affects only blocks cut afterwards; those already waiting keep the level
        // they were started with.
        _incompressible = static_cast<double>(out.size()) > 0.95 * static_cast<double>(first.inputBytes);
        return out;
    }

private:
    // Runs on several threads at once, so it is static and works only on its own block and stream.
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    static QByteArray member(std::vector<std::uint8_t> block, int level) {
        z_stream stream{};
        if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw DataFormatError(QStringLiteral("The compressor could not start."));
        QByteArray out;
        // deflateBound() gives the largest size the result can take, so a single deflate() call
        // with Z_FINISH can complete the member. Anything but Z_STREAM_END afterwards is therefore
        // an error and not a request for more room.
        out.resize(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(block.size()))));
        stream.next_in = block.data();
        stream.avail_in = static_cast<uInt>(block.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int rc = deflate(&stream, Z_FINISH);
        const QString failure = QString::fromUtf8(stream.msg ? stream.msg : "compression failed");
        out.resize(static_cast<qsizetype>(stream.total_out));
        deflateEnd(&stream);
        if (rc != Z_STREAM_END)
            throw DataFormatError(failure);
        return out;
    }

    Input _input;
    bool _inputEnded = false;
    // Set with the first piece handed out. It tells an empty input, which still owes one empty
    // member, from a stream that has already been delivered.
    bool _started = false;
    bool _incompressible = false;
    std::uint64_t _blocks = 0;
    // One block under compression: the length of its input and the member to come.
    struct Pending {
        std::size_t inputBytes;
        std::future<QByteArray> result;
    };
    // Oldest block first. A future from std::async with std::launch::async blocks in its
    // destructor until its task is done, and this is how the pump waits for its threads when it is
    // destroyed.
    std::deque<Pending> _pending;
};

// Decompresses a gzip stream chunk by chunk and hands the bytes on; runs on a worker thread.
class GunzipSink {
public:
    using Output = std::function<void(const std::uint8_t* data, std::size_t length)>;

    // The output gets a pointer into the internal buffer, which the next round overwrites, so it
    // has to use or copy the bytes before it returns. Window bits of 15 + 16 make zlib accept the
    // gzip format only.
    explicit GunzipSink(Output output)
        : _output(std::move(output))
        , _buffer(256 * 1024) {
        _stream = {};
        if (inflateInit2(&_stream, 15 + 16) != Z_OK)
            throw DataFormatError(QStringLiteral("The decompressor could not start."));
    }
    ~GunzipSink() { inflateEnd(&_stream); }
    // The zlib state belongs to this one object and is released in the destructor; a copy would
    // release it a second time.
    GunzipSink(const GunzipSink&) = delete;
    GunzipSink& operator=(const GunzipSink&) = delete;

    void feed(const QByteArray& chunk) {
        if (_ended)
            return; // Anything behind the end of the stream is dropped.
        // zlib takes a non-const pointer but does not write to its input, so the cast is sound.
        // The chunk has to live only for this call, because the loop below uses up all its bytes
        // unless the stream ends or fails.
        _stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.constData()));
        _stream.avail_in = static_cast<uInt>(chunk.size());
        // One chunk can grow far beyond the buffer, so it is inflated in rounds of at most 256 KiB
        // of output. A chunk may stop anywhere in the stream; zlib keeps its place in _stream
        // until the next call.
        while (_stream.avail_in > 0 && !_ended) {
            _stream.next_out = _buffer.data();
            _stream.avail_out = static_cast<uInt>(_buffer.size());
            const int rc = inflate(&_stream, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END)
                throw DataFormatError(
                    QString::fromUtf8(_stream.msg ? _stream.msg : (rc == Z_BUF_ERROR ? "truncated data" : "bad data")));
            const std::size_t produced = _buffer.size() - _stream.avail_out;
            if (produced > 0)
                _output(_buffer.data(), produced);
            if (rc == Z_STREAM_END)
                _ended = true;
        }
    }
    // The input has ended: fails when the gzip stream did not.
    void finish() {
        // _ended is set only by Z_STREAM_END, which zlib gives after checking the checksum and
        // length in the trailer. A connection cut midway thus fails here even though each chunk
        // inflated well.
        if (!_ended)
            throw DataFormatError(QStringLiteral("unexpected end of data"));
    }

private:
    Output _output;
    std::vector<std::uint8_t> _buffer;
    z_stream _stream;
    bool _ended = false;
};

// The consumer side of a command's gzip output, driven on worker threads one call at a time: the output is
// decompressed into the sink. `open` makes the local target before the first piece is taken in (or at the end when
// none came), so nothing is made here before the command answers; `done` runs once the stream has ended whole.
struct OutputConsumer {
    std::function<void()> open;
    std::shared_ptr<GunzipSink> sink;
    std::function<void()> done;
    // Bytes written locally so far, after decompression. It is atomic because the worker counts
    // while the coroutine reads it for the progress display.
    std::shared_ptr<std::atomic<std::int64_t>> progress = std::make_shared<std::atomic<std::int64_t>>(0);

    void feed(const QByteArray& chunk) {
        openOnce();
        sink->feed(chunk);
    }
    void finish() {
        openOnce();
        // The check must stay ahead of done: it throws on a stream that was cut short, so done
        // never sees half the data.
        sink->finish();
        if (done)
            done();
    }

private:
    bool _opened = false;

    void openOnce() {
        if (_opened)
            return;
        open();
        // Set after open() has returned, so a failed open is not taken for an opened target.
        _opened = true;
    }
};

// Lets a cancel of the transfer close the command's channel, which ends whatever waits on it.
void closeCommandOnCancel(Transfer& transfer, const std::shared_ptr<SftpConnection>& connection,
                          std::shared_ptr<RemoteCommand> remote) {
    // The hook is stored in the transfer, which the session's list can keep for long. A weak
    // reference lets the connection go meanwhile, and the hook then does nothing. execute() clears
    // the hook when the transfer ends, which also lets go of the remote command.
    std::weak_ptr<SftpConnection> weakConnection = connection;
    transfer.cancelHook = [weakConnection, remote] {
        if (std::shared_ptr<SftpConnection> alive = weakConnection.lock())
            alive->closeCommand(remote);
    };
}

// A command's outcome, with the exit status read behind the marker in its error output when it has one.
CommandOutcome settledOutcome(const CommandOutcome& raw, const std::optional<QString>& statusMarker) {
    return statusMarker ? outcomeWithMarker(raw.status, raw.errorText, *statusMarker) : raw;
}

// Waits for a command whose data went through whole and fails as its exit status says.
QCoro::Task<> finishCommand(std::shared_ptr<Transfer> transfer, std::shared_ptr<SftpConnection> connection,
                            std::shared_ptr<RemoteCommand> remote, std::optional<QString> statusMarker) {
    QCoro::Task<CommandOutcome> ending = connection->finish(remote, std::nullopt);
    const CommandOutcome raw = co_await ending;
    // Comes before the status check: a cancel closes the channel, and whatever status results from
    // that must not be shown as a failure of the command.
    if (transfer->cancelled)
        throw TransferCancelled();
    const CommandOutcome outcome = settledOutcome(raw, statusMarker);
    checkCommandStatus(outcome.status, outcome.errorText);
}

} // namespace

// --- Queue -----------------------------------------------------------------------------------------------------

std::shared_ptr<Transfer> SftpSession::enqueue(QString name, bool upload,
                                               std::function<QCoro::Task<>(std::shared_ptr<Transfer>)> run) {
    auto transfer = std::make_shared<Transfer>();
    transfer->name = std::move(name);
    transfer->upload = upload;
    transfer->run = std::move(run);
    // The display list grows at the front and the work queue at the back: the newest transfer is
    // shown first while the oldest runs first. Both share the same object, so state changes made
    // by the queue show in the list.
    _transfers.insert(_transfers.begin(), transfer);
    _queue.push_back(transfer);
    notify();
    // A QCoro task starts running at once and goes on after its Task object is gone, so nothing
    // has to await it. drainQueue() sets _queueRunning before its first wait, which stops a second
    // enqueue() from starting another loop; the running loop picks up the new entry itself.
    if (!_queueRunning) [[maybe_unused]]
        QCoro::Task<> draining = drainQueue();
    return transfer;
}

QCoro::Task<> SftpSession::drainQueue() {
    _queueRunning = true;
    QPointer<SftpSession> self(this);
    // self is tested first because the session may have been destroyed during the last transfer,
    // and _queue with it. Only one transfer runs at a time, in the order queued.
    while (self && !_queue.empty()) {
        std::shared_ptr<Transfer> next = _queue.front();
        _queue.pop_front();
        QCoro::Task<> executing = execute(next);
        co_await executing;
    }
    if (self)
        _queueRunning = false;
}

// Takes a transfer from waiting to its final state. Whatever run throws ends in the transfer's
// state and error and does not reach drainQueue(), so one failed transfer does not hold up those
// behind it.
QCoro::Task<> SftpSession::execute(std::shared_ptr<Transfer> transfer) {
    // cancel() on a waiting transfer only sets flags and leaves it in the queue; its state changes
    // here, when its turn comes, and its work never starts.
    if (transfer->cancelled) {
        transfer->state = TransferState::cancelled;
        notify();
        co_return;
    }
    transfer->state = TransferState::running;
    notify();
    QPointer<SftpSession> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = transfer->run(transfer);
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        transfer->state = TransferState::done;
    } else {
        bool cancelledFailure = false;
        try {
            std::rethrow_exception(failure);
        } catch (const TransferCancelled&) {
            cancelledFailure = true;
        } catch (...) {
        }
        if (cancelledFailure) {
            transfer->state = TransferState::cancelled;
        } else {
            // Cancelling can surface as another error, such as a failed read on the channel the
            // hook has just closed. The flag decides, so such a transfer still ends as cancelled
            // and not as failed.
            transfer->state = transfer->cancelled ? TransferState::cancelled : TransferState::failed;
            transfer->error = describeFailure(failure);
        }
    }
    // These writes go to the transfer, which this coroutine shares, and so are fine without a
    // session. Everything after the test of self needs the session's own members.
    transfer->cancelHook = {};
    if (!self)
        co_return;
    notify();
    // Failed and cancelled uploads refresh the listing too, because some of their files may
    // already have arrived.
    if (transfer->upload && _status == FilesStatus::connected && !_disposed) {
        QCoro::Task<> listing = refresh();
        co_await listing;
    }
}

// The flags are set before the hook runs, since the hook makes pending channel operations end and
// the code waiting on them then looks at cancelled. The plain flag is read by the coroutines; the
// atomic cancelSignal is handed to the SFTP steps so they can notice a cancel midway.
void SftpSession::cancel(const std::shared_ptr<Transfer>& transfer) {
    transfer->cancelled = true;
    transfer->cancelSignal->store(true);
    if (transfer->cancelHook)
        transfer->cancelHook();
    notify();
}

// Removes only from the display list. Transfers still active stay, and so does the queue.
void SftpSession::clearFinished() {
    std::erase_if(_transfers, [](const std::shared_ptr<Transfer>& transfer) { return !transfer->isActive(); });
    notify();
}

// The byte count is stored each time, but a notification is scheduled only when none is pending.
// With an interval of 120 ms, a hundred reports within that time cause one notification, which
// shows the latest count.
void SftpSession::progress(Transfer& transfer, std::int64_t bytes) {
    transfer.bytesDone = bytes;
    if (_disposed || _notifyTimer.isActive())
        return;
    _notifyTimer = Clock::defaultClock().schedule(kProgressInterval, [this] { notify(); });
}

std::function<void(std::int64_t)> SftpSession::progressReporter(std::shared_ptr<Transfer> transfer) {
    QPointer<SftpSession> self(this);
    return [self, transfer](std::int64_t bytes) {
        if (self)
            self->progress(*transfer, bytes);
    };
}

// Capabilities belong to the session, so the transfers that follow also choose plain SFTP while
// this answer stands. bytesDone goes back to 0 because the plain way sends everything again, and
// downloadPlain() counts on from the value it finds there.
void SftpSession::fallBack(Transfer& transfer, const ArchiveUnavailable& failure) {
    _capabilities = RemoteCapabilities::unavailable(failure.message());
    transfer.mode = TransferMode::sftp;
    transfer.bytesDone = 0;
    notify();
}

// Only ArchiveUnavailable leads to the fallback; a cancel, a local error or a command that ran and
// failed passes through to execute(). If the session has gone meanwhile there is nothing to fall
// back with, so the transfer ends as cancelled.
QCoro::Task<bool> SftpSession::runCompressed(std::shared_ptr<Transfer> transfer,
                                             std::function<QCoro::Task<>()> compressed) {
    QPointer<SftpSession> self(this);
    bool fellBack = false;
    try {
        QCoro::Task<> running = compressed();
        co_await running;
    } catch (const ArchiveUnavailable& unavailable) {
        if (!self)
            throw TransferCancelled();
        fallBack(*transfer, unavailable);
        fellBack = true;
    }
    co_return !fellBack;
}

// --- Uploads -----------------------------------------------------------------------------------------------------

std::shared_ptr<Transfer> SftpSession::upload(QStringList localPaths) {
    QString name;
    // Cleaning the path first drops a trailing slash, which would leave the file name empty:
    // "/a/b/" becomes "b". The root has no name at all and is shown by its path.
    if (localPaths.size() == 1) {
        name = QFileInfo(QDir::cleanPath(localPaths.front())).fileName();
        if (name.isEmpty())
            name = QDir::cleanPath(localPaths.front());
    } else {
        name = QString::number(localPaths.size()) + QStringLiteral(" items");
    }
    // Fixed when the upload is queued, so opening another folder while it waits does not change
    // where the files go.
    const QString destination = _directory;
    QPointer<SftpSession> self(this);
    return enqueue(name, true, [self, localPaths, destination](std::shared_ptr<Transfer> transfer) -> QCoro::Task<> {
        if (!self)
            throw TransferCancelled();
        return self->runUpload(std::move(transfer), localPaths, destination);
    });
}

QCoro::Task<> SftpSession::runUpload(std::shared_ptr<Transfer> transfer, QStringList localPaths, QString destination) {
    QPointer<SftpSession> self(this);
    QCoro::Task<std::vector<TarSource>> collecting = collectSources(localPaths);
    std::vector<TarSource> sources = co_await collecting;
    if (!self)
        throw TransferCancelled();
    std::int64_t total = 0;
    int folders = 0;
    int files = 0;
    // Points into sources, which therefore must not change or move while the compressed way may
    // still use it.
    const TarSource* single = nullptr;
    for (const TarSource& source : sources) {
        if (source.isDirectory) {
            ++folders;
        } else {
            ++files;
            total += source.size;
            single = &source;
        }
    }
    transfer->bytesTotal = total;
    if (sources.empty())
        throw LocalFileError(QStringLiteral("Nothing to send"));
    // sources is not empty here, so gzip can be chosen only for exactly one file and no folder,
    // and single is then set. While the probe has not answered yet, archiveAvailable() is false
    // and plain SFTP is used.
    transfer->mode = chooseUploadMode(archiveAvailable(), total, _compress, folders, files,
                                      files == 1 && single ? single->name : QString());
    notify();
    if (transfer->mode != TransferMode::sftp) {
        // Captures by reference are valid because this coroutine's frame stays alive while it
        // awaits the result. uploadArchive() receives a copy of sources, which leaves the list
        // whole for the plain upload after a fallback.
        QCoro::Task<bool> compressed = runCompressed(transfer, [&] {
            return transfer->mode == TransferMode::archive ? uploadArchive(transfer, sources, destination)
                                                           : uploadGzip(transfer, *single, destination);
        });
        const bool sent = co_await compressed;
        if (sent)
            co_return;
    }
    QCoro::Task<> plain = uploadPlain(transfer, std::move(sources), destination);
    co_await plain;
}

namespace {

// A file being received is written beside its target under this name and takes the target's name only once it is
// complete, so a cancelled or failed transfer leaves neither a truncated file nor a damaged earlier one.
QString transferPartName(const QString& name) {
    return QLatin1Char('.') + name + QStringLiteral(".zelvon-part");
}

} // namespace

// Uploads go to a part file beside the target and take the final name at the end. Downloads read
// the remote file directly, and the caller looks after the local part file. For example, an upload
// to "/srv/a.txt" is written to "/srv/.a.txt.zelvon-part"; keeping it in the same folder makes the
// last step a mere rename.
QCoro::Task<> SftpSession::moveFileInSteps(std::shared_ptr<Transfer> transfer,
                                           std::shared_ptr<SftpConnection> connection, QString remotePath, bool upload,
                                           int localFd, QString localPath, std::int64_t base) {
    QPointer<SftpSession> self(this);
    const QString target =
        upload ? joinRemotePath(remoteParent(remotePath), transferPartName(remoteBaseName(remotePath))) : remotePath;
    QCoro::Task<std::shared_ptr<RemoteFile>> opening = connection->openFile(target, upload);
    std::shared_ptr<RemoteFile> file = co_await opening;
    std::exception_ptr failure;
    try {
        std::int64_t moved = 0;
        // Steps repeat until one moves 0 bytes. If a 20 MiB file moves in full steps, they are 8,
        // 8 and 4 MiB, and with a base of 5 MiB the reports are 13, 21 and 25 MiB. The file goes
        // on being moved when the session has gone; only the reports stop.
        for (;;) {
            QCoro::Task<std::int64_t> step =
                upload ? connection->upload(file, localFd, localPath, kSftpStepBytes, transfer->cancelSignal)
                       : connection->download(file, localFd, localPath, kSftpStepBytes, transfer->cancelSignal);
            const std::int64_t stepped = co_await step;
            if (stepped == 0)
                break;
            moved += stepped;
            if (self)
                progress(*transfer, base + moved);
        }
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler, and the remote
        // file has to be closed before the failure goes on.
        failure = std::current_exception();
    }
    QCoro::Task<> closing = connection->closeFile(file);
    co_await closing;
    if (!upload) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    // The part file gets the final name only when no step failed and after its handle is closed.
    if (!failure) {
        try {
            QCoro::Task<> placing = connection->rename(target, remotePath);
            co_await placing;
        } catch (const SftpStatusError&) {
            failure = std::current_exception();
        }
        if (failure) {
            // The server does not rename over an existing file: the complete copy replaces it.
            failure = nullptr;
            try {
                QCoro::Task<> removing = connection->removeFile(remotePath);
                co_await removing;
                QCoro::Task<> placing = connection->rename(target, remotePath);
                co_await placing;
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        try {
            QCoro::Task<> dropping = connection->removeFile(target);
            co_await dropping;
        } catch (...) {
            // The connection may be gone with the failure; nothing more can be done about the part file then.
        }
        // The first cause is thrown even when removing the part file failed as well, since that is
        // the error worth showing.
        std::rethrow_exception(failure);
    }
}

// Works through the sources in order, so a folder has to come before its contents. finished grows
// by the collected size of each file and is the base for the next: after files of 3 and 5 MB, the
// third starts reporting at 8 MB.
QCoro::Task<> SftpSession::uploadPlain(std::shared_ptr<Transfer> transfer, std::vector<TarSource> sources,
                                       QString destination) {
    QPointer<SftpSession> self(this);
    std::int64_t finished = 0;
    for (const TarSource& source : sources) {
        if (transfer->cancelled || !self)
            throw TransferCancelled();
        // Asked for again with each source, so each one uses the connection the session holds at
        // that moment.
        std::shared_ptr<SftpConnection> connection = requireConnection();
        const QString remote = joinRemotePath(destination, source.name);
        if (source.isDirectory) {
            std::exception_ptr makeFailure;
            try {
                QCoro::Task<> making = connection->makeDirectory(remote);
                co_await making;
            } catch (const SftpStatusError&) {
                makeFailure = std::current_exception();
            }
            // Creating a folder that exists also fails, and the error alone does not tell this
            // from a real problem. The path is therefore looked up: an existing folder is used as
            // it is, and otherwise the first failure is thrown, even when the lookup itself
            // failed.
            if (makeFailure) {
                bool isFolder = false;
                try {
                    QCoro::Task<SftpAttributes> asking = connection->attributes(remote, true);
                    const SftpAttributes existing = co_await asking;
                    isFolder = existing.isDirectory;
                } catch (...) {
                }
                if (!isFolder)
                    std::rethrow_exception(makeFailure);
            }
            continue;
        }
        const QString localPath = QString::fromStdString(source.file);
        auto local = std::make_shared<LocalFd>(openLocalFile(localPath, false));
        QCoro::Task<> moving = moveFileInSteps(transfer, connection, remote, true, local->fd, localPath, finished);
        co_await moving;
        if (!self)
            throw TransferCancelled();
        finished += source.size;
        progress(*transfer, finished);
    }
}

namespace {

// Feeds a gzip stream into a command's input with back-pressure: the next piece is compressed on a worker thread
// while the previous one is written to the channel.
QCoro::Task<> pipeIntoCommand(std::shared_ptr<Transfer> transfer, std::shared_ptr<SftpConnection> connection,
                              QString command, std::shared_ptr<GzipPump> pump,
                              std::shared_ptr<std::atomic<std::int64_t>> produced,
                              std::function<void(std::int64_t)> onProgress) {
    QCoro::Task<std::shared_ptr<RemoteCommand>> starting = connection->startCommand(command);
    std::shared_ptr<RemoteCommand> remote = co_await starting;
    closeCommandOnCancel(*transfer, connection, remote);
    std::exception_ptr inputFailure;
    // At most one next() is under way at a time, as GzipPump requires: a new one starts only after
    // the previous result was awaited. The worker's closure shares the pump, so it cannot vanish
    // under a running call.
    QFuture<WorkerOutcome<QByteArray>> producing = startOnWorker<QByteArray>([pump] { return pump->next(); });
    for (;;) {
        WorkerOutcome<QByteArray> piece = co_await producing;
        if (piece.error) {
            inputFailure = piece.error;
            break;
        }
        // produced counts input bytes before compression, as bytesTotal does. The pump reads
        // several blocks ahead, so the count runs ahead of what the server has received.
        onProgress(produced->load());
        if (transfer->cancelled) {
            inputFailure = std::make_exception_ptr(TransferCancelled());
            break;
        }
        QByteArray chunk = std::move(*piece.value);
        if (chunk.isEmpty()) {
            // Closing the input is what tells the remote command that its data is complete;
            // without it the command would go on waiting and finishCommand() with it.
            QCoro::Task<> ending = connection->closeInput(remote);
            co_await ending;
            break;
        }
        // Started before the write is awaited, so compression and network work overlap. Waiting
        // for the write is the back-pressure: a slow channel holds up the next round.
        producing = startOnWorker<QByteArray>([pump] { return pump->next(); });
        bool channelEnded = false;
        try {
            QCoro::Task<> writing = connection->writeInput(remote, chunk);
            co_await writing;
        } catch (const CommandInputEnded&) {
            // The command stopped reading before the end. That is not recorded as an input
            // failure, so the code below goes on to finishCommand(), where the exit status and
            // error output can tell why.
            channelEnded = true;
        } catch (...) {
            inputFailure = std::current_exception();
        }
        if (channelEnded || inputFailure) {
            // Let the piece under way finish before the pump goes.
            WorkerOutcome<QByteArray> dropped = co_await producing;
            (void)dropped;
            break;
        }
    }
    if (inputFailure) {
        // On this path nobody waits for the command's own end, so its channel is closed here.
        connection->closeCommand(remote);
        if (transfer->cancelled)
            throw TransferCancelled();
        std::rethrow_exception(inputFailure);
    }
    QCoro::Task<> finishing = finishCommand(transfer, connection, remote, std::nullopt);
    co_await finishing;
}

// Hands a command's output to the consumer on worker threads, one piece at a time, the next piece read while the
// previous one is consumed; then settles the outcome from the exit status and the error output.
QCoro::Task<> pipeFromCommand(std::shared_ptr<Transfer> transfer, std::shared_ptr<SftpConnection> connection,
                              QString command, std::shared_ptr<OutputConsumer> consumer,
                              std::function<void(std::int64_t)> onProgress, std::optional<QString> statusMarker) {
    QCoro::Task<std::shared_ptr<RemoteCommand>> starting = connection->startCommand(command);
    std::shared_ptr<RemoteCommand> remote = co_await starting;
    // The command gets no input from here, so its input is closed right away and it cannot wait
    // for any.
    QCoro::Task<> closingInput = connection->closeInput(remote);
    co_await closingInput;
    closeCommandOnCancel(*transfer, connection, remote);

    std::exception_ptr stepFailure;
    std::optional<QFuture<WorkerOutcome<bool>>> consuming;
    try {
        for (;;) {
            if (transfer->cancelled)
                throw TransferCancelled();
            QCoro::Task<std::optional<QByteArray>> reading = connection->readOutput(remote, kCommandReadBytes);
            // There are three answers: no value means the output has ended, an empty piece means
            // nothing has come yet, and anything else is data.
            std::optional<QByteArray> piece = co_await reading;
            if (piece && piece->isEmpty())
                continue; // Nothing yet: other work on the connection had its turn.
            if (consuming) {
                QFuture<WorkerOutcome<bool>> previous = *consuming;
                // Cleared before the wait, so that the cleanup after the loop does not await the
                // same future again. The previous piece must be finished before the next is handed
                // over, because the consumer takes one call at a time and in order. take() passes
                // on a failure from the worker.
                consuming.reset();
                WorkerOutcome<bool> consumed = co_await previous;
                consumed.take();
            }
            onProgress(consumer->progress->load());
            // Leaving only here, after the wait above, ensures that the last piece has been
            // consumed before finish() runs.
            if (!piece)
                break;
            if (transfer->cancelled)
                throw TransferCancelled();
            consuming = startOnWorker<bool>([consumer, chunk = std::move(*piece)] {
                consumer->feed(chunk);
                return true;
            });
        }
        QFuture<WorkerOutcome<bool>> finishing = startOnWorker<bool>([consumer] {
            consumer->finish();
            return true;
        });
        WorkerOutcome<bool> finished = co_await finishing;
        finished.take();
        onProgress(consumer->progress->load());
    } catch (...) {
        stepFailure = std::current_exception();
    }
    // A read failure or a cancel can leave a piece still being written by a worker. Waiting for it
    // means nothing touches the local target once this coroutine has returned.
    if (consuming) {
        QFuture<WorkerOutcome<bool>> previous = *consuming;
        WorkerOutcome<bool> consumed = co_await previous;
        (void)consumed;
    }

    if (!stepFailure) {
        QCoro::Task<> finishing = finishCommand(transfer, connection, remote, statusMarker);
        co_await finishing;
        co_return;
    }
    if (transfer->cancelled) {
        connection->closeCommand(remote);
        throw TransferCancelled();
    }
    // A local failure (often damaged data) is usually explained by the remote side: its words win.
    QCoro::Task<CommandOutcome> ending = connection->finish(remote, std::chrono::seconds(2));
    const CommandOutcome raw = co_await ending;
    connection->closeCommand(remote);
    if (transfer->cancelled)
        throw TransferCancelled();
    const CommandOutcome outcome = settledOutcome(raw, statusMarker);
    // By shell convention 126 means a command that cannot be executed and 127 one that was not
    // found. They are checked first, so that missing tools are not reported as damaged data.
    if (outcome.status && (*outcome.status == 126 || *outcome.status == 127))
        checkCommandStatus(outcome.status, outcome.errorText);
    const QString text = outcome.errorText.trimmed();
    // With no words from the server, the local failure is the best explanation left.
    if (text.isEmpty())
        std::rethrow_exception(stepFailure);
    throw RemoteCommandFailed(text);
}

// Reads a local file in pieces for the compressor, counting the bytes read.
struct LocalFileInput {
    QString path;
    // Opened by the first next() and so on a worker thread, which also means a file that cannot be
    // opened fails through the pump like a read error.
    int fd = -1;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kDeflateInputBytes);
    std::shared_ptr<std::atomic<std::int64_t>> read = std::make_shared<std::atomic<std::int64_t>>(0);

    ~LocalFileInput() {
        if (fd >= 0)
            ::close(fd);
    }
    // The view points into buffer and is overwritten by the next call. At the end of the file
    // read() gives 0, so the view is empty, which is how GzipPump recognises the end. A read
    // interrupted by a signal is simply repeated.
    ByteView next() {
        if (fd < 0)
            fd = openLocalFile(path, false);
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                failLocalFile(path, errno);
            }
            *read += got;
            return ByteView(buffer.data(), static_cast<std::size_t>(got));
        }
    }
};

} // namespace

QCoro::Task<> SftpSession::uploadGzip(std::shared_ptr<Transfer> transfer, TarSource source, QString destination) {
    std::shared_ptr<SftpConnection> connection = requireConnection();
    const QString name = source.name;
    const QString target = joinRemotePath(destination, name);
    const QString part = joinRemotePath(destination, transferPartName(name));
    // For "a.log" in "/srv" the shell unpacks into "/srv/.a.log.zelvon-part" and then moves that
    // over "/srv/a.log". The move runs only after gzip succeeded, and if either fails the part
    // file is removed and the status is 1. Both paths are quoted because names may hold spaces or
    // shell characters.
    const QString command =
        shCommand(QStringLiteral("gzip -dc > ") + shellQuote(part) + QStringLiteral(" && mv -f ") + shellQuote(part) +
                  QStringLiteral(" ") + shellQuote(target) + QStringLiteral(" || { rm -f ") + shellQuote(part) +
                  QStringLiteral("; exit 1; }"));
    auto input = std::make_shared<LocalFileInput>();
    input->path = QString::fromStdString(source.file);
    auto pump = std::make_shared<GzipPump>([input] { return input->next(); });
    // Shares the counter that LocalFileInput raises on the worker, so progress counts bytes read
    // from the local file.
    std::shared_ptr<std::atomic<std::int64_t>> counted = input->read;
    QCoro::Task<> piping = pipeIntoCommand(transfer, connection, command, pump, counted, progressReporter(transfer));
    co_await piping;
}

QCoro::Task<> SftpSession::uploadArchive(std::shared_ptr<Transfer> transfer, std::vector<TarSource> sources,
                                         QString destination) {
    std::shared_ptr<SftpConnection> connection = requireConnection();
    // tar reads the archive from its input, unpacks it as it arrives and places the names inside
    // the destination folder.
    const QString command = shCommand(QStringLiteral("tar -xzf - -C ") + shellQuote(destination));
    auto counted = std::make_shared<std::atomic<std::int64_t>>(0);
    // The writer is put under shared ownership because the pump stores its input as a
    // std::function, which has to be copyable and so cannot hold a unique_ptr.
    std::shared_ptr<TarWriter> writer(
        tarStream(std::move(sources), [counted](std::int64_t total) { counted->store(total); }).release());
    auto pump = std::make_shared<GzipPump>([writer] { return writer->next(); });
    QCoro::Task<> piping = pipeIntoCommand(transfer, connection, command, pump, counted, progressReporter(transfer));
    co_await piping;
}

// --- Downloads ---------------------------------------------------------------------------------------------------

std::vector<std::shared_ptr<Transfer>> SftpSession::download(std::vector<RemoteEntry> entries, QString localFolder) {
    std::vector<std::shared_ptr<Transfer>> queued;
    QPointer<SftpSession> self(this);
    for (const RemoteEntry& entry : entries) {
        queued.push_back(
            enqueue(entry.name, false, [self, entry, localFolder](std::shared_ptr<Transfer> transfer) -> QCoro::Task<> {
                if (!self)
                    throw TransferCancelled();
                return self->runDownload(std::move(transfer), entry, localFolder);
            }));
    }
    return queued;
}

// A folder has no known total, so bytesTotal is left unset; a file without a size counts as 0
// bytes. The local folder is made before any way of transfer is tried, so all of them can rely on
// it.
QCoro::Task<> SftpSession::runDownload(std::shared_ptr<Transfer> transfer, RemoteEntry entry, QString localFolder) {
    QPointer<SftpSession> self(this);
    if (entry.isDirectory)
        transfer->bytesTotal.reset();
    else
        transfer->bytesTotal = entry.size.value_or(0);
    transfer->mode =
        chooseDownloadMode(archiveAvailable(), entry.size.value_or(0), _compress, entry.isDirectory, entry.name);
    notify();
    QFuture<WorkerOutcome<bool>> making = startOnWorker<bool>([localFolder] {
        makeLocalFolder(localFolder);
        return true;
    });
    WorkerOutcome<bool> made = co_await making;
    made.take();
    if (!self)
        throw TransferCancelled();
    if (transfer->mode != TransferMode::sftp) {
        // The references stay valid while this coroutine waits, and entry is still whole for the
        // plain download if the server turns out unable to run the tools.
        QCoro::Task<bool> compressed = runCompressed(transfer, [&] {
            return transfer->mode == TransferMode::archive ? downloadArchive(transfer, entry, localFolder)
                                                           : downloadGzip(transfer, entry, localFolder);
        });
        const bool fetched = co_await compressed;
        if (fetched)
            co_return;
    }
    QCoro::Task<> plain = downloadPlain(transfer, entry.path, entry.isDirectory, localFolder);
    co_await plain;
}

// Calls itself for the contents of a folder, with the new local folder as the target. Each level
// checks for a cancel and a lost session, so a large tree stops at the next entry.
QCoro::Task<> SftpSession::downloadPlain(std::shared_ptr<Transfer> transfer, QString remotePath, bool isDirectory,
                                         QString localFolder) {
    QPointer<SftpSession> self(this);
    if (transfer->cancelled || !self)
        throw TransferCancelled();
    const QString name = remoteBaseName(remotePath);
    // One unusable name does not end the whole download: the entry is left out and the transfer's
    // detail says so.
    if (!isSafeLocalName(name)) {
        transfer->detail =
            QStringLiteral("Skipped \"") + name + QStringLiteral("\": not a usable file name on this device.");
        co_return;
    }
    std::shared_ptr<SftpConnection> connection = requireConnection();
    const QString local = QDir(localFolder).filePath(name);
    if (isDirectory) {
        makeLocalFolder(local);
        QCoro::Task<std::vector<SftpAttributes>> reading = connection->readDirectory(remotePath);
        const std::vector<SftpAttributes> names = co_await reading;
        for (const SftpAttributes& child : names) {
            // Links inside a folder are not followed, so one that points back to a parent cannot
            // make the recursion endless.
            if (child.isLink) {
                transfer->detail = QStringLiteral("Links were skipped.");
                continue;
            }
            QCoro::Task<> inner =
                downloadPlain(transfer, joinRemotePath(remotePath, child.name), child.isDirectory, local);
            co_await inner;
        }
        co_return;
    }
    // progress() leaves the running total in bytesDone, so each file of a folder counts on from
    // the one before. If the first file had 3,000 bytes, a first step of 500 bytes in the second
    // reports 3,500.
    const std::int64_t base = transfer->bytesDone;
    const QString part = QDir(localFolder).filePath(transferPartName(name));
    auto localFile = std::make_shared<LocalFd>(openLocalFile(part, true));
    std::exception_ptr failure;
    try {
        QCoro::Task<> moving = moveFileInSteps(transfer, connection, remotePath, false, localFile->fd, local, base);
        co_await moving;
    } catch (...) {
        failure = std::current_exception();
    }
    // The part file is closed before it is renamed or removed. rename() then replaces an existing
    // file in one step, so the old file stays whole until the new one is complete.
    localFile.reset();
    if (!failure && ::rename(QFile::encodeName(part).constData(), QFile::encodeName(local).constData()) != 0) {
        // Saved at once, because the calls that build the error may change errno.
        const int error = errno;
        failure = std::make_exception_ptr(LocalFileError(QString::fromUtf8(std::strerror(error)), local, error));
    }
    if (failure) {
        QFile::remove(part);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> SftpSession::downloadGzip(std::shared_ptr<Transfer> transfer, RemoteEntry entry, QString localFolder) {
    if (!isSafeLocalName(entry.name))
        throw LocalFileError(QStringLiteral("Not a usable file name here"), entry.name);
    std::shared_ptr<SftpConnection> connection = requireConnection();
    const QString local = QDir(localFolder).filePath(entry.name);
    // Holds no file until open stores the descriptor on a worker. The open and output closures
    // share this holder, so the file is closed when the last of them goes.
    auto file = std::make_shared<LocalFd>(-1);
    auto consumer = std::make_shared<OutputConsumer>();
    std::shared_ptr<std::atomic<std::int64_t>> written = consumer->progress;
    consumer->open = [file, local] { file->fd = openLocalFile(local, true); };
    // Counts bytes after decompression, which makes the progress comparable with the size listed
    // for the entry.
    consumer->sink = std::make_shared<GunzipSink>([file, local, written](const std::uint8_t* data, std::size_t length) {
        writeAllLocal(file->fd, data, length, local);
        *written += static_cast<std::int64_t>(length);
    });
    const QString command = shCommand(QStringLiteral("gzip -c < ") + shellQuote(entry.path));
    QCoro::Task<> piping =
        pipeFromCommand(transfer, connection, command, consumer, progressReporter(transfer), std::nullopt);
    co_await piping;
}

QCoro::Task<> SftpSession::downloadArchive(std::shared_ptr<Transfer> transfer, RemoteEntry entry, QString localFolder) {
    std::shared_ptr<SftpConnection> connection = requireConnection();
    auto consumer = std::make_shared<OutputConsumer>();
    std::shared_ptr<std::atomic<std::int64_t>> written = consumer->progress;
    // The sink below is built before the extractor exists, so both closures share this holder,
    // which open fills. OutputConsumer calls open before it feeds the sink, so the sink never
    // finds it empty.
    auto extractor = std::make_shared<std::unique_ptr<TarExtractor>>();
    auto result = std::make_shared<TarResult>();
    consumer->open = [extractor, localFolder, written] {
        *extractor =
            std::make_unique<TarExtractor>(localFolder, [written](std::int64_t total) { written->store(total); });
    };
    consumer->sink = std::make_shared<GunzipSink>(
        [extractor](const std::uint8_t* data, std::size_t length) { (*extractor)->feed(ByteView(data, length)); });
    consumer->done = [extractor, result] { *result = (*extractor)->finish(); };
    // A pipeline reports the status of its last command, here gzip, so a failing tar would go
    // unnoticed. Its own status is therefore echoed behind the marker: if tar ends with 2, the
    // error output carries "zelvon-tar-exit:2" although gzip ends with 0. It goes to the error
    // output to stay out of the archive. The "./" keeps a name such as "-v" from being read as an
    // option, and COPYFILE_DISABLE stops tar on macOS from adding "._" files.
    const QString command =
        shCommand(QStringLiteral("{ COPYFILE_DISABLE=1 tar -cf - -C ") + shellQuote(remoteParent(entry.path)) +
                  QStringLiteral(" ") + shellQuote(QStringLiteral("./") + entry.name) + QStringLiteral("; echo \"") +
                  kTarStatusMarker + QStringLiteral("$?\" >&2; } | gzip -c"));
    QCoro::Task<> piping =
        pipeFromCommand(transfer, connection, command, consumer, progressReporter(transfer), kTarStatusMarker);
    co_await piping;
    // Filled by done on a worker and read only now, after the pipe has ended without failure. One
    // skipped item gives "1 link or special file was skipped.", three give "3 links or special
    // files were skipped."
    const qsizetype skipped = result->skipped.size();
    if (skipped > 0) {
        transfer->detail = QString::number(skipped) + QStringLiteral(" link") +
                           (skipped == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" or special file") +
                           (skipped == 1 ? QStringLiteral(" was") : QStringLiteral("s were")) +
                           QStringLiteral(" skipped.");
    }
}

} // namespace zelvon
