/*
 * Runs SFTP calls, file transfers and remote commands over one SSH client. The coroutines post
 * jobs through the client's run, which hands each job the ssh_session, and the jobs work on a
 * shared WorkerState that holds the file channel, the open files and the running commands. Jobs
 * hold that state by shared pointer, so one still queued can outlive the SftpConnection. openSftp
 * must have succeeded before the other file calls; commands need only the connected session.
 * Downloads keep many reads in flight, gather the answers in blocks and pass full blocks to a
 * LocalWriter thread, while uploads and command input are written piece by piece within their job.
 */
#include "core/sftp/sftp_connection.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "core/archive/tar.h"

namespace zelvon {

namespace files_detail {

// Writes a downloaded file's blocks to the local file on a thread of its own, so that the connection's thread
// goes on reading the network while the disk write runs. Holds its own duplicate of the descriptor: the caller may
// close its own at any time. The first failure stops the writing and is kept for the reading side.
class LocalWriter {
public:
    // Bytes of the file in order; `data` holds room for `capacity`.
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::size_t capacity = 0;

        Block() = default;
        // Sets the source's size and capacity to 0 along with its pointer. A defaulted move would
        // copy the numbers and leave a null buffer that claims room, and emptyBlock and
        // handOverBlock decide by capacity whether to allocate.
        Block(Block&& other) noexcept
            : data(std::move(other.data))
            , size(std::exchange(other.size, 0))
            , capacity(std::exchange(other.capacity, 0)) {}
        Block& operator=(Block&& other) noexcept {
            data = std::move(other.data);
            size = std::exchange(other.size, 0);
            capacity = std::exchange(other.capacity, 0);
            return *this;
        }
    };

    // Answers none when the descriptor could not be duplicated (the caller then writes inline).
    static std::unique_ptr<LocalWriter> start(int fd) {
        // The duplicate shares its file offset with the caller's descriptor, so blocks written by
        // the thread continue where inline writes stopped.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            return nullptr;
        return std::unique_ptr<LocalWriter>(new LocalWriter(own));
    }
    // Stops after the write under way; blocks not yet written are dropped.
    ~LocalWriter() {
        {
            // Set under the lock, so that the thread cannot miss the notification between testing
            // its condition and going to sleep. The join comes before the close because the thread
            // may still be writing to the descriptor.
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _changed.notify_all();
        _thread.join();
        ::close(_fd);
    }
    LocalWriter(const LocalWriter&) = delete;
    LocalWriter& operator=(const LocalWriter&) = delete;

    // Queues a block, waiting while too much is queued already. Answers the error that stopped the writing (0 when
    // none).
    int submit(Block block) {
        std::unique_lock lock(_mutex);
        // The limit is tested before the block is added, so the queue may pass it by less than one
        // block. With full 256 KiB blocks, four make 1 MiB and the fifth waits. An error also ends
        // the wait, since the thread has stopped by then and would make no more room.
        _changed.wait(lock, [&] { return _error != 0 || _queuedBytes < kQueueLimit; });
        if (_error != 0)
            return _error;
        _queuedBytes += block.size;
        _queue.push_back(std::move(block));
        lock.unlock();
        // One condition variable serves the thread waiting for work and the callers waiting for
        // room or for the flush, hence notify_all.
        _changed.notify_all();
        return 0;
    }
    // An empty block with room for `capacity` bytes, from those already written when there is one.
    Block emptyBlock(std::size_t capacity) {
        Block block;
        {
            std::lock_guard lock(_mutex);
            if (!_spare.empty()) {
                block = std::move(_spare.back());
                _spare.pop_back();
            }
        }
        block.size = 0;
        // A spare that is too small gets a new buffer. The allocation runs outside the lock and
        // leaves the bytes uninitialised, as they are overwritten before they are written out.
        if (block.capacity < capacity) {
            block.data = std::make_unique_for_overwrite<char[]>(capacity);
            block.capacity = capacity;
        }
        return block;
    }
    // Waits until every queued block is written; answers the error that stopped the writing (0 when none).
    int flush() {
        std::unique_lock lock(_mutex);
        // An empty queue alone is not enough: the block under way has already left it, and
        // _writing stands for that one.
        _changed.wait(lock, [&] { return _error != 0 || (_queue.empty() && !_writing); });
        return _error;
    }
    int error() {
        std::lock_guard lock(_mutex);
        return _error;
    }

private:
    // Kept small, so that a block is still in the processor's cache when it is written out.
    static constexpr std::size_t kQueueLimit = 1024 * 1024;
    static constexpr std::size_t kSpareBlocks = 4;

    explicit LocalWriter(int fd)
        : _fd(fd)
        , _thread([this] { writeQueued(); }) {}

    // The thread's body: takes one block at a time in queue order until it is told to stop or a
    // write fails.
    void writeQueued() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [&] { return _stopping || !_queue.empty(); });
            // Tested before the queue is looked at, which is why blocks still waiting are dropped
            // on destruction.
            if (_stopping)
                return;
            Block block = std::move(_queue.front());
            _queue.pop_front();
            _writing = true;
            // The lock is released during the disk write, so that submit and emptyBlock can go on
            // meanwhile.
            lock.unlock();
            const int failure = writeBlock(block);
            lock.lock();
            _writing = false;
            // Taken off only after the write, so the block under way still counts towards the
            // queue limit.
            _queuedBytes -= block.size;
            if (failure != 0) {
                // The error is never reset: every later submit and flush answers it at once. The
                // waiting blocks are dropped, because writing them behind a gap would spoil the
                // order of the file.
                _error = failure;
                _queue.clear();
                _queuedBytes = 0;
            } else if (_spare.size() < kSpareBlocks) {
                // Keeps at most four written blocks for reuse; further ones are freed.
                _spare.push_back(std::move(block));
            }
            _changed.notify_all();
            if (failure != 0)
                return;
        }
    }
    int writeBlock(const Block& block) const {
        const char* data = block.data.get();
        std::size_t left = block.size;
        while (left > 0) {
            const ssize_t written = ::write(_fd, data, left);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                // Answered as a value and not thrown: an exception that left the thread's function
                // would end the program.
                return errno;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        return 0;
    }

    const int _fd;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Block> _queue;
    std::vector<Block> _spare;
    std::size_t _queuedBytes = 0;
    bool _writing = false;
    bool _stopping = false;
    int _error = 0;
    // Declared last, so that the mutex, the queue and the flags are initialised before the thread
    // starts to use them.
    std::thread _thread;
};

// The state of one open remote file. It lasts across calls of download: requests in flight, the
// next offset and the gathered bytes carry over, so a following call goes on where the last one
// stopped.
struct FileState {
    sftp_file file = nullptr;
    QString path;
    // Read requests in flight, oldest first: their id, offset and length.
    struct Request {
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t length;
    };
    std::deque<Request> requests;
    // Where the next read request will start. It runs ahead of the bytes received by whatever is
    // in flight, and goes back after a short answer.
    std::uint64_t nextOffset = 0;
    // Set when a read answers 0 bytes; from then on no new requests are sent.
    bool atEnd = false;
    // Downloaded bytes not yet handed to the local file.
    LocalWriter::Block pending;
    // Started once a download has filled its first block; small files are written inline.
    std::unique_ptr<LocalWriter> writer;
};

// The state of one remote command. The flag is atomic because closeCommand sets it at once, while
// a job may be looping on the same command and has to notice. The channel is null once freeCommand
// has released it.
struct CommandState {
    ssh_channel channel = nullptr;
    std::atomic<bool> closed{false};
    OutputCollector errors;
};

// What the jobs share: the file channel and every file and command that is still open. The two
// sets let shutdownAll find what nobody closed.
struct WorkerState {
    sftp_session sftp = nullptr;
    std::set<std::shared_ptr<FileState>> files;
    std::set<std::shared_ptr<CommandState>> commands;
    bool shutDown = false;

    // May be called again for the same command, as when finish and closeCommand both get there:
    // the channel is null by then and the erase finds nothing. The channel is closed only on a
    // live connection but freed in either case.
    void freeCommand(const std::shared_ptr<CommandState>& command, ssh_session session) {
        if (command->channel) {
            if (session && ssh_is_connected(session) && ssh_channel_is_open(command->channel))
                ssh_channel_close(command->channel);
            ssh_channel_free(command->channel);
            command->channel = nullptr;
        }
        commands.erase(command);
    }
    void freeFile(const std::shared_ptr<FileState>& file) {
        if (file->file) {
            // Answers to reads still in flight are collected and dropped first.
            for (const FileState::Request& request : file->requests) {
                std::vector<char> sink(request.length);
                sftp_async_read(file->file, sink.data(), request.length, request.id);
            }
            file->requests.clear();
            sftp_close(file->file);
            file->file = nullptr;
        }
        // Dropping the writer waits for the write under way and discards the queued blocks. A
        // complete download has therefore passed through finishLocalFile before this point; a
        // cancelled one loses the rest.
        file->writer.reset();
        file->pending = {};
        files.erase(file);
    }
    // Releases everything in the order the handles depend on each other: files first, since
    // closing them uses the file channel, then commands, then the file channel. The flag goes up
    // first, so that later jobs which open or use something are refused. Each loop takes the first
    // element because the free call removes it from the set.
    void shutdownAll(ssh_session session) {
        shutDown = true;
        while (!files.empty())
            freeFile(*files.begin());
        while (!commands.empty())
            freeCommand(*commands.begin(), session);
        if (sftp) {
            sftp_free(sftp);
            sftp = nullptr;
        }
    }
};

} // namespace files_detail

namespace {

using files_detail::CommandState;
using files_detail::FileState;
using files_detail::LocalWriter;
using files_detail::WorkerState;

constexpr std::uint32_t kSftpReadSize = 64 * 1024;
// Together with the read size this allows 48 * 64 KiB = 3 MiB to be on its way at once.
constexpr std::size_t kSftpReadsInFlight = 48;
// Downloaded bytes go to the local file in blocks of this size.
constexpr std::size_t kLocalBlockSize = 256 * 1024;
// The size of the buffer upload reads from the local file; a single sftp_write may take less of
// it.
constexpr std::size_t kSftpWriteSize = 192 * 1024;
constexpr int kCommandPollMs = 50;
// The longest a single step of a command's work keeps the connection's thread.
constexpr int kCommandStepMs = 200;

[[noreturn]] void failClosedConnection() {
    throw SshFailure(SshFailure::Kind::closed, QStringLiteral("The connection was closed."));
}

// Turns the failure of the last call into an exception. A lost connection comes first, because the
// status of the file channel says nothing useful then. A status of SSH_FX_OK means the server
// refused nothing, so the fault lies in the exchange itself and becomes a protocol failure; any
// other status becomes an SftpStatusError.
[[noreturn]] void failSftpCall(WorkerState& state, ssh_session session) {
    if (!session || !ssh_is_connected(session))
        failClosedConnection();
    const int status = state.sftp ? sftp_get_error(state.sftp) : 0;
    QString message = QString::fromUtf8(ssh_get_error(session));
    if (status == SSH_FX_OK)
        throw SshFailure(SshFailure::Kind::protocol, message);
    const QString prefix = QStringLiteral("SFTP server: ");
    // "SFTP server: Permission denied" becomes "Permission denied".
    if (message.startsWith(prefix))
        message = message.mid(prefix.size());
    throw SftpStatusError(status, message.trimmed());
}

// Gives the open file channel or throws. download and upload call it for the checks alone.
sftp_session requireSftp(WorkerState& state, ssh_session session) {
    if (!session || !ssh_is_connected(session) || state.shutDown)
        failClosedConnection();
    if (!state.sftp)
        throw SftpStatusError(SSH_FX_NO_CONNECTION, QStringLiteral("The file channel is not open."));
    return state.sftp;
}

// Runs one call of the file channel that answers SSH_OK on the connection's thread; any other answer is the
// channel's failure.
QCoro::Task<bool> runSftpCall(SshClient& client, std::shared_ptr<WorkerState> state,
                              std::function<int(sftp_session)> call) {
    return client.run<bool>([state, call](ssh_session session) {
        if (call(requireSftp(*state, session)) != SSH_OK)
            failSftpCall(*state, session);
        return true;
    });
}

// Copies what is needed, so the caller can free the raw record straight after. Size and time are
// set only when the flags say the server sent them; otherwise they keep their defaults, so a size
// that was not sent does not pass for a real 0.
SftpAttributes attributesFrom(sftp_attributes raw) {
    SftpAttributes out;
    if (raw->name)
        out.name = QString::fromUtf8(raw->name);
    out.isDirectory = raw->type == SSH_FILEXFER_TYPE_DIRECTORY;
    out.isLink = raw->type == SSH_FILEXFER_TYPE_SYMLINK;
    if (raw->flags & SSH_FILEXFER_ATTR_SIZE)
        out.size = static_cast<std::int64_t>(raw->size);
    if (raw->flags & SSH_FILEXFER_ATTR_ACMODTIME)
        out.modified = static_cast<std::int64_t>(raw->mtime);
    return out;
}

// Passes the downloaded bytes gathered so far to the local file and makes room for the next ones. The writer
// thread starts with the first full block, so files smaller than one block never start one.
void handOverBlock(FileState& f, int localFd, const QString& path) {
    // Nothing is gathered on the first call for a file, so that call only allocates the block.
    if (f.pending.size > 0) {
        // When the writer cannot be started, this block is written inline and the next full one
        // tries again.
        if (!f.writer)
            f.writer = LocalWriter::start(localFd);
        if (f.writer) {
            // submit moves the block away, which leaves pending without a buffer until emptyBlock
            // supplies one below.
            if (const int error = f.writer->submit(std::move(f.pending)))
                failLocalFile(path, error);
        } else {
            writeAllLocal(localFd, f.pending.data.get(), f.pending.size, path);
            f.pending.size = 0;
        }
    }
    if (f.writer) {
        f.pending = f.writer->emptyBlock(kLocalBlockSize);
    } else if (f.pending.capacity < kLocalBlockSize) {
        f.pending.data = std::make_unique_for_overwrite<char[]>(kLocalBlockSize);
        f.pending.capacity = kLocalBlockSize;
    }
    f.pending.size = 0;
}

// Writes what is left of a finished download and waits until all of it is in the local file.
void finishLocalFile(FileState& f, int localFd, const QString& path) {
    // The order matters: the last part is queued, the flush waits for the disk, and only then is
    // the writer dropped, as dropping it earlier would discard queued blocks. Afterwards there is
    // neither a writer nor a pending byte, so a second call does nothing.
    if (f.writer) {
        if (f.pending.size > 0) {
            if (const int error = f.writer->submit(std::move(f.pending)))
                failLocalFile(path, error);
        }
        f.pending = {};
        if (const int error = f.writer->flush())
            failLocalFile(path, error);
        f.writer.reset();
    } else if (f.pending.size > 0) {
        writeAllLocal(localFd, f.pending.data.get(), f.pending.size, path);
        f.pending.size = 0;
    }
}

// Drops whatever standard output is waiting and keeps the error output; never blocks.
void drainCommandStreams(CommandState& command) {
    char buffer[16384];
    for (;;) {
        // The final 1 selects the error stream. Standard output stays in the channel, and
        // readOutput relies on that when it calls this before reading.
        const int read = ssh_channel_read_nonblocking(command.channel, buffer, sizeof(buffer), 1);
        if (read <= 0)
            break;
        command.errors.append(buffer, read);
    }
}
void dropCommandOutput(CommandState& command) {
    char buffer[16384];
    // Stream 0, read and thrown away. Taking the bytes out lets the peer send more; a command
    // whose output nobody reads would otherwise stall once the channel's window is full.
    while (ssh_channel_read_nonblocking(command.channel, buffer, sizeof(buffer), 0) > 0) {
    }
}

// Opens a channel and starts the command on it. A lost connection gives a TransportException; a
// refusal on a live connection gives ArchiveUnavailable, as a server limited to SFTP refuses this
// way.
std::shared_ptr<CommandState> openCommandChannel(WorkerState& state, ssh_session session, const QString& command) {
    if (!session || !ssh_is_connected(session) || state.shutDown)
        throw TransportException(QStringLiteral("Not connected."));
    auto commandState = std::make_shared<CommandState>();
    commandState->channel = ssh_channel_new(session);
    if (!commandState->channel)
        throw ArchiveUnavailable(QStringLiteral("This server only allows SFTP, not commands."));
    // Registered before the channel is opened, so that freeCommand and shutdownAll cover it from
    // here on.
    state.commands.insert(commandState);
    const QByteArray text = command.toUtf8();
    if (ssh_channel_open_session(commandState->channel) != SSH_OK ||
        ssh_channel_request_exec(commandState->channel, text.constData()) != SSH_OK) {
        // Asked before the channel is freed, so that the answer belongs to the failed call.
        const bool connected = ssh_is_connected(session);
        state.freeCommand(commandState, session);
        if (!connected)
            throw TransportException(QStringLiteral("Not connected."));
        throw ArchiveUnavailable(QStringLiteral("This server only allows SFTP, not commands."));
    }
    return commandState;
}

// Waits a moment for the channel's end, collecting its error output and dropping its output; answers whether it
// ended.
bool awaitCommandEndBriefly(CommandState& command) {
    // A channel already freed counts as ended.
    ssh_channel channel = command.channel;
    if (!channel)
        return true;
    char buffer[16384];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandStepMs);
    while (!command.closed.load() && std::chrono::steady_clock::now() < until) {
        // Repeated on each round, so that a command still writing output can get to its end.
        dropCommandOutput(command);
        const int read = ssh_channel_read_timeout(channel, buffer, sizeof(buffer), 1, kCommandPollMs);
        if (read > 0) {
            command.errors.append(buffer, read);
            continue;
        }
        // A read of 0 bytes is either a quiet 50 ms or the end of the stream; the two channel
        // tests tell them apart. After the end, error output still buffered is collected once
        // more.
        if (read < 0 || ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) {
            drainCommandStreams(command);
            return true;
        }
    }
    return false;
}

} // namespace

SftpConnection::SftpConnection(std::shared_ptr<SshClient> client)
    : _client(std::move(client))
    , _state(std::make_shared<WorkerState>()) {}

SftpConnection::~SftpConnection() {
    shutdown();
}

void SftpConnection::shutdown() {
    // Makes a second call harmless, since the destructor calls this again after an explicit
    // shutdown.
    if (_shutDown)
        return;
    _shutDown = true;
    std::shared_ptr<WorkerState> state = _state;
    // Jobs posted before the client is closed still run; their results go nowhere.
    [[maybe_unused]] QCoro::Task<bool> freeing = _client->run<bool>([state](ssh_session session) {
        state->shutdownAll(session);
        return true;
    });
}

// Opens the file channel; when it is open already, nothing happens. The channel is stored only
// after sftp_init succeeded, so a failed attempt leaves no half-open channel behind and may be
// repeated.
QCoro::Task<> SftpConnection::openSftp() {
    std::shared_ptr<WorkerState> state = _state;
    QCoro::Task<bool> opening = _client->run<bool>([state](ssh_session session) {
        if (!session || !ssh_is_connected(session) || state->shutDown)
            failClosedConnection();
        if (state->sftp)
            return true;
        sftp_session sftp = sftp_new(session);
        if (!sftp)
            throw SshFailure(SshFailure::Kind::protocol, QString::fromUtf8(ssh_get_error(session)));
        if (sftp_init(sftp) != SSH_OK) {
            // Copied before sftp_free, which works on the same session and could change its last
            // error.
            const QString text = QString::fromUtf8(ssh_get_error(session));
            sftp_free(sftp);
            throw SshFailure(SshFailure::Kind::protocol, text);
        }
        state->sftp = sftp;
        return true;
    });
    co_await opening;
}

QCoro::Task<QString> SftpConnection::realPath(QString path) {
    std::shared_ptr<WorkerState> state = _state;
    QCoro::Task<QString> resolving = _client->run<QString>([state, path](ssh_session session) {
        sftp_session sftp = requireSftp(*state, session);
        // The temporary UTF-8 bytes live until the end of the full expression, which covers the
        // call.
        char* resolved = sftp_canonicalize_path(sftp, path.toUtf8().constData());
        if (!resolved)
            failSftpCall(*state, session);
        const QString out = QString::fromUtf8(resolved);
        // libssh allocated the text, so its own function releases it, after the copy was made.
        ssh_string_free_char(resolved);
        return out;
    });
    QString result = co_await resolving;
    co_return result;
}

// Lists a directory in the order the server sends it, without "." and "..". A failure part way
// throws, and the entries read so far are not returned.
QCoro::Task<std::vector<SftpAttributes>> SftpConnection::readDirectory(QString path) {
    std::shared_ptr<WorkerState> state = _state;
    QCoro::Task<std::vector<SftpAttributes>> reading =
        _client->run<std::vector<SftpAttributes>>([state, path](ssh_session session) {
            sftp_session sftp = requireSftp(*state, session);
            sftp_dir dir = sftp_opendir(sftp, path.toUtf8().constData());
            if (!dir)
                failSftpCall(*state, session);
            std::vector<SftpAttributes> out;
            while (sftp_attributes raw = sftp_readdir(sftp, dir)) {
                SftpAttributes entry = attributesFrom(raw);
                sftp_attributes_free(raw);
                if (entry.name != QLatin1String(".") && entry.name != QLatin1String(".."))
                    out.push_back(std::move(entry));
            }
            // sftp_readdir answers null both at the end and on a failure; only the
            // end-of-directory flag tells which it was.
            const bool complete = sftp_dir_eof(dir);
            if (!complete) {
                sftp_closedir(dir);
                failSftpCall(*state, session);
            }
            sftp_closedir(dir);
            return out;
        });
    std::vector<SftpAttributes> result = co_await reading;
    co_return result;
}

QCoro::Task<SftpAttributes> SftpConnection::attributes(QString path, bool followLinks) {
    std::shared_ptr<WorkerState> state = _state;
    QCoro::Task<SftpAttributes> asking = _client->run<SftpAttributes>([state, path, followLinks](ssh_session session) {
        sftp_session sftp = requireSftp(*state, session);
        const QByteArray raw = path.toUtf8();
        // sftp_stat describes the target of a link and sftp_lstat the link itself, so isLink can
        // only show up when links are not followed.
        sftp_attributes found = followLinks ? sftp_stat(sftp, raw.constData()) : sftp_lstat(sftp, raw.constData());
        if (!found)
            failSftpCall(*state, session);
        SftpAttributes out = attributesFrom(found);
        sftp_attributes_free(found);
        return out;
    });
    SftpAttributes result = co_await asking;
    co_return result;
}

QCoro::Task<> SftpConnection::makeDirectory(QString path) {
    // 0755 is the mode asked for; the server may narrow it.
    QCoro::Task<bool> making = runSftpCall(
        *_client, _state, [path](sftp_session sftp) { return sftp_mkdir(sftp, path.toUtf8().constData(), 0755); });
    co_await making;
}

QCoro::Task<> SftpConnection::rename(QString from, QString to) {
    QCoro::Task<bool> renaming = runSftpCall(*_client, _state, [from, to](sftp_session sftp) {
        return sftp_rename(sftp, from.toUtf8().constData(), to.toUtf8().constData());
    });
    co_await renaming;
}

QCoro::Task<> SftpConnection::removeFile(QString path) {
    QCoro::Task<bool> removing = runSftpCall(
        *_client, _state, [path](sftp_session sftp) { return sftp_unlink(sftp, path.toUtf8().constData()); });
    co_await removing;
}

QCoro::Task<> SftpConnection::removeDirectory(QString path) {
    // The SFTP call removes an empty directory only, so the contents have to be gone before.
    QCoro::Task<bool> removing = runSftpCall(
        *_client, _state, [path](sftp_session sftp) { return sftp_rmdir(sftp, path.toUtf8().constData()); });
    co_await removing;
}

QCoro::Task<std::shared_ptr<RemoteFile>> SftpConnection::openFile(QString path, bool forWriting) {
    std::shared_ptr<WorkerState> state = _state;
    QCoro::Task<std::shared_ptr<FileState>> opening =
        _client->run<std::shared_ptr<FileState>>([state, path, forWriting](ssh_session session) {
            sftp_session sftp = requireSftp(*state, session);
            // Opening for writing empties an existing file at once: its old content is gone even
            // if the upload is cancelled later. The mode 0644 matters only when the file is
            // created.
            const int flags = forWriting ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
            sftp_file file = sftp_open(sftp, path.toUtf8().constData(), flags, 0644);
            if (!file)
                failSftpCall(*state, session);
            auto fileState = std::make_shared<FileState>();
            fileState->file = file;
            fileState->path = path;
            // Registered so that shutdownAll closes the file if closeFile is never called.
            state->files.insert(fileState);
            return fileState;
        });
    std::shared_ptr<FileState> opened = co_await opening;
    co_return std::make_shared<RemoteFile>(opened);
}

// Moves the next part of the remote file and answers how many bytes this call took in. A result
// below a positive limit means the file has ended and all of it is in the local file. After any
// other result bytes may still be gathered or queued, so the caller has to call again, even when
// the size equals the limit exactly: that last call answers 0 and finishes the local file. Whole
// answers are taken in, so a limit of 100000 can give 131072.
QCoro::Task<std::int64_t> SftpConnection::download(std::shared_ptr<RemoteFile> file, int localFd, QString localPath,
                                                   std::int64_t limit, std::shared_ptr<std::atomic<bool>> cancelled) {
    std::shared_ptr<WorkerState> state = _state;
    std::shared_ptr<FileState> fileState = file->state();
    QCoro::Task<std::int64_t> moving =
        _client->run<std::int64_t>([state, fileState, localFd, localPath, limit, cancelled](ssh_session session) {
            requireSftp(*state, session);
            FileState& f = *fileState;
            if (!f.file)
                failClosedConnection();
            if (f.writer) {
                // An error the writer thread met since the last call surfaces here, before more is
                // fetched for a file that cannot be written.
                if (const int error = f.writer->error())
                    failLocalFile(localPath, error);
            }
            std::int64_t moved = 0;
            while (moved < limit) {
                // Tested before each answer is taken in. The file stays registered after the
                // throw, so closeFile still has to release it.
                if (cancelled->load())
                    throw TransferCancelled();
                // Keep the pipeline full: the server works on the next requests while this one is taken in.
                while (!f.atEnd && f.requests.size() < kSftpReadsInFlight) {
                    // nextOffset decides where each request starts, not the position the handle
                    // reached by itself; after a short answer the two differ.
                    sftp_seek64(f.file, f.nextOffset);
                    const int id = sftp_async_read_begin(f.file, kSftpReadSize);
                    if (id < 0)
                        failSftpCall(*state, session);
                    f.requests.push_back({static_cast<std::uint32_t>(id), f.nextOffset, kSftpReadSize});
                    f.nextOffset += kSftpReadSize;
                }
                // Only possible at the end of the file, because the loop above otherwise sends at
                // least one request or throws.
                if (f.requests.empty()) {
                    finishLocalFile(f, localFd, localPath);
                    return moved;
                }
                // The block needs room for a full request, as the answer is read straight into it.
                // Four full reads fill it exactly. After three full reads and one of 1000 bytes,
                // 64536 bytes are left, fewer than 65536, and the block is handed over partly
                // filled.
                if (f.pending.capacity - f.pending.size < kSftpReadSize)
                    handOverBlock(f, localFd, localPath);
                const FileState::Request request = f.requests.front();
                f.requests.pop_front();
                const int read =
                    sftp_async_read(f.file, f.pending.data.get() + f.pending.size, request.length, request.id);
                if (read < 0)
                    failSftpCall(*state, session);
                f.pending.size += static_cast<std::size_t>(read);
                moved += read;
                // For a file of 100000 bytes, the request at 65536 gets 34464. Those behind it are
                // dropped and the next one starts at 65536 + 34464 = 100000; it gets 0 bytes,
                // which sets atEnd. A server that answers fewer bytes in the middle of a file
                // takes the same path, without leaving a gap.
                if (static_cast<std::uint32_t>(read) < request.length) {
                    // The end of the file, or a short answer: the requests behind it asked for the wrong offsets.
                    for (const FileState::Request& stale : f.requests) {
                        std::vector<char> sink(stale.length);
                        // Requests already sent still get an answer; reading it here takes it out
                        // of the way of the later ones.
                        sftp_async_read(f.file, sink.data(), stale.length, stale.id);
                    }
                    f.requests.clear();
                    if (read == 0) {
                        f.atEnd = true;
                    } else {
                        f.nextOffset = request.offset + static_cast<std::uint64_t>(read);
                    }
                }
            }
            return moved;
        });
    std::int64_t result = co_await moving;
    co_return result;
}

// Sends the next part of the local file, from the descriptor's current position, so repeated calls
// continue where the last one stopped. Whole buffers are sent, so the result may pass the limit; a
// result below it means the local file has ended.
QCoro::Task<std::int64_t> SftpConnection::upload(std::shared_ptr<RemoteFile> file, int localFd, QString localPath,
                                                 std::int64_t limit, std::shared_ptr<std::atomic<bool>> cancelled) {
    std::shared_ptr<WorkerState> state = _state;
    std::shared_ptr<FileState> fileState = file->state();
    QCoro::Task<std::int64_t> moving =
        _client->run<std::int64_t>([state, fileState, localFd, localPath, limit, cancelled](ssh_session session) {
            requireSftp(*state, session);
            if (!fileState->file)
                failClosedConnection();
            std::vector<char> buffer(kSftpWriteSize);
            std::int64_t moved = 0;
            while (moved < limit) {
                if (cancelled->load())
                    throw TransferCancelled();
                const ssize_t got = ::read(localFd, buffer.data(), buffer.size());
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    failLocalFile(localPath, errno);
                }
                if (got == 0)
                    break;
                std::size_t offset = 0;
                while (offset < static_cast<std::size_t>(got)) {
                    const ssize_t written =
                        sftp_write(fileState->file, buffer.data() + offset, static_cast<std::size_t>(got) - offset);
                    // An answer of 0 counts as a failure too, since the loop would otherwise
                    // repeat the same write without end.
                    if (written <= 0)
                        failSftpCall(*state, session);
                    offset += static_cast<std::size_t>(written);
                }
                moved += got;
            }
            return moved;
        });
    std::int64_t result = co_await moving;
    co_return result;
}

QCoro::Task<> SftpConnection::closeFile(std::shared_ptr<RemoteFile> file) {
    std::shared_ptr<WorkerState> state = _state;
    std::shared_ptr<FileState> fileState = file->state();
    QCoro::Task<bool> closing = _client->run<bool>([state, fileState](ssh_session) {
        state->freeFile(fileState);
        return true;
    });
    // A failure of the posted job ends here: closing is also the clean-up after a failed transfer
    // and must not replace that transfer's own error.
    try {
        co_await closing;
    } catch (...) {
    }
}

// Starts a command and gives the handle the other command calls take. A connection lost before or
// during the start is reported as a TransportException in both cases; other SSH failures pass
// through unchanged.
QCoro::Task<std::shared_ptr<RemoteCommand>> SftpConnection::startCommand(QString command) {
    if (_shutDown || _client->isClosed())
        throw TransportException(QStringLiteral("Not connected."));
    std::shared_ptr<WorkerState> state = _state;
    QCoro::Task<std::shared_ptr<CommandState>> starting = _client->run<std::shared_ptr<CommandState>>(
        [state, command](ssh_session session) { return openCommandChannel(*state, session, command); });
    std::shared_ptr<CommandState> started;
    bool closed = false;
    try {
        started = co_await starting;
    } catch (const SshFailure& failure) {
        // Only the closed kind is translated, so that callers see one type for a missing
        // connection.
        closed = failure.kind() == SshFailure::Kind::closed;
        if (!closed)
            throw;
    }
    if (closed)
        throw TransportException(QStringLiteral("Not connected."));
    co_return std::make_shared<RemoteCommand>(started);
}

// Writes the whole chunk to the command's input. Standard output that arrives meanwhile is thrown
// away, so this suits commands whose output is not wanted. A command closed on this side ends it
// with TransferCancelled, and one that stopped taking input with CommandInputEnded; finish can
// then tell why it stopped.
QCoro::Task<> SftpConnection::writeInput(std::shared_ptr<RemoteCommand> command, QByteArray chunk) {
    std::shared_ptr<CommandState> commandState = command->state();
    QCoro::Task<bool> writing = _client->run<bool>([commandState, chunk](ssh_session) {
        CommandState& c = *commandState;
        const char* data = chunk.constData();
        std::size_t left = static_cast<std::size_t>(chunk.size());
        while (left > 0) {
            if (c.closed.load())
                throw TransferCancelled();
            if (!c.channel || ssh_channel_is_closed(c.channel) || ssh_channel_is_eof(c.channel))
                throw CommandInputEnded();
            // Both streams are emptied before each piece: a command stuck on writing its output
            // would stop reading its input, and the two sides would wait for each other.
            drainCommandStreams(c);
            dropCommandOutput(c);
            // Pieces no larger than the peer's window, so that a closed channel is noticed between them.
            const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::size_t>(left, 256 * 1024));
            // 600 KiB go out as 256, 256 and 88 KiB when each piece is taken whole; otherwise the
            // loop continues behind the part that was taken.
            const int written = ssh_channel_write(c.channel, data, piece);
            if (written < 0)
                throw CommandInputEnded();
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        return true;
    });
    co_await writing;
}

QCoro::Task<> SftpConnection::closeInput(std::shared_ptr<RemoteCommand> command) {
    std::shared_ptr<CommandState> commandState = command->state();
    QCoro::Task<bool> closing = _client->run<bool>([commandState](ssh_session) {
        // Sends the end of input only. The channel stays open for reading, so output and exit
        // status can still arrive.
        if (commandState->channel && !commandState->closed.load() && ssh_channel_is_open(commandState->channel))
            ssh_channel_send_eof(commandState->channel);
        return true;
    });
    try {
        co_await closing;
    } catch (...) {
    }
}

// Has three kinds of result: none when the output has ended, an empty array when nothing came
// within about 200 ms, and otherwise the bytes read, at most limit of them. On an empty array the
// caller simply asks again; the connection's thread is free for other jobs in between.
QCoro::Task<std::optional<QByteArray>> SftpConnection::readOutput(std::shared_ptr<RemoteCommand> command,
                                                                  qsizetype limit) {
    std::shared_ptr<CommandState> commandState = command->state();
    QCoro::Task<std::optional<QByteArray>> reading =
        _client->run<std::optional<QByteArray>>([commandState, limit](ssh_session session) {
            CommandState& c = *commandState;
            QByteArray out;
            std::vector<char> buffer(256 * 1024);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandStepMs);
            while (out.size() < limit) {
                if (c.closed.load() || !c.channel)
                    throw TransferCancelled();
                // Error output is collected along the way, so that a command writing much of it
                // does not stall while its output is awaited.
                drainCommandStreams(c);
                const std::uint32_t want =
                    static_cast<std::uint32_t>(std::min<qsizetype>(limit - out.size(), qsizetype(buffer.size())));
                const int read = ssh_channel_read_timeout(c.channel, buffer.data(), want, 0, kCommandPollMs);
                if (read > 0) {
                    out.append(buffer.data(), read);
                    continue;
                }
                // A failed read on a lost connection must not pass for the end of the output, or a
                // cut-off stream would look complete.
                if (read < 0 && !ssh_is_connected(session))
                    failClosedConnection();
                if (read < 0 || ssh_channel_is_eof(c.channel) || ssh_channel_is_closed(c.channel)) {
                    // Bytes gathered before the end are returned first; the next call then finds
                    // nothing and answers none.
                    if (out.isEmpty())
                        return std::optional<QByteArray>();
                    break;
                }
                // Once something has been read, the first quiet poll returns it instead of waiting
                // for more. The time limit counts only while nothing has come.
                if (!out.isEmpty() || std::chrono::steady_clock::now() >= until)
                    break;
            }
            return std::optional<QByteArray>(out);
        });
    std::optional<QByteArray> result = co_await reading;
    co_return result;
}

// Waits for the command's end, then collects its status and error text and frees the channel.
// Output not read yet is thrown away on the way, so readOutput has to be done before. Without a
// limit it waits until the command ends, is closed or loses its connection. If the limit passes or
// the command is closed first, the outcome carries no status.
QCoro::Task<CommandOutcome> SftpConnection::finish(std::shared_ptr<RemoteCommand> command,
                                                   std::optional<std::chrono::milliseconds> limit) {
    std::shared_ptr<WorkerState> state = _state;
    std::shared_ptr<CommandState> commandState = command->state();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit)
        deadline = std::chrono::steady_clock::now() + *limit;
    CommandOutcome result;
    try {
        // In short steps, so that other work on the connection gets its turn while the command finishes.
        bool ended = false;
        while (!ended && !commandState->closed.load()) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                break;
            QCoro::Task<bool> waiting =
                _client->run<bool>([commandState](ssh_session) { return awaitCommandEndBriefly(*commandState); });
            ended = co_await waiting;
        }
        QCoro::Task<CommandOutcome> settling =
            _client->run<CommandOutcome>([state, commandState, ended](ssh_session session) {
                CommandOutcome outcome;
                if (ended && commandState->channel && !commandState->closed.load()) {
                    // libssh answers a negative number when the server sent no exit status; the
                    // status then stays empty.
                    const int status = ssh_channel_get_exit_status(commandState->channel);
                    if (status >= 0)
                        outcome.status = status;
                }
                outcome.errorText = commandState->errors.text();
                // Freed in the same job that reads the status and the error text, so no other job
                // can come in between.
                state->freeCommand(commandState, session);
                return outcome;
            });
        result = co_await settling;
    } catch (const SshFailure&) {
        // The connection went away: whatever was collected is all there is.
        result.errorText = commandState->errors.text();
    }
    co_return result;
}

void SftpConnection::closeCommand(const std::shared_ptr<RemoteCommand>& command) {
    std::shared_ptr<CommandState> commandState = command->state();
    // Only the first call posts the release. The flag takes effect at once, so a job already
    // looping on this command stops at its next test, and the release gets its turn behind it.
    if (commandState->closed.exchange(true))
        return;
    std::shared_ptr<WorkerState> state = _state;
    [[maybe_unused]] QCoro::Task<bool> closing = _client->run<bool>([state, commandState](ssh_session session) {
        state->freeCommand(commandState, session);
        return true;
    });
}

// Runs a command to its end and gives its status and the tail of its standard output; the error
// text is left out of the result. The time limit starts before the channel is opened, so the
// opening counts towards it.
QCoro::Task<CommandResult> SftpConnection::runCommand(QString command, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QCoro::Task<std::shared_ptr<RemoteCommand>> starting = startCommand(command);
    std::shared_ptr<RemoteCommand> remote = co_await starting;
    // No input is coming, so a command that reads its input sees the end at once instead of
    // waiting for the time limit.
    QCoro::Task<> closing = closeInput(remote);
    co_await closing;
    OutputCollector output;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // A silent command makes this return after about 200 ms with an empty piece, and so the
        // deadline is tested regularly.
        QCoro::Task<std::optional<QByteArray>> reading = readOutput(remote, 64 * 1024);
        const std::optional<QByteArray> piece = co_await reading;
        if (!piece) {
            ended = true;
            break;
        }
        output.append(*piece);
    }
    if (!ended) {
        // The channel is released before the throw, because the caller never receives the handle
        // and could not close it.
        closeCommand(remote);
        throw SshFailure(SshFailure::Kind::timeout, QStringLiteral("The command did not answer in time."));
    }
    // The output has ended by now, so only the exit status and the release of the channel are
    // left, and no limit is passed.
    QCoro::Task<CommandOutcome> finishing = finish(remote, std::nullopt);
    const CommandOutcome end = co_await finishing;
    co_return CommandResult{end.status, output.text()};
}

} // namespace zelvon
