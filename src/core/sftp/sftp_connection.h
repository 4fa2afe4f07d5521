// The remote side of a file session on one SSH connection: the SFTP channel and its operations, remote files read
// and written in large steps, and exec channels for remote commands. Every libssh call runs on the connection's
// own thread (SshClient::run), in steps short enough that listings and folder operations get their turn while a
// transfer runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include "core/sftp/remote_command.h"
#include "core/ssh/ssh_client.h"
#include "core/terminal/terminal_transport.h"

namespace zelvon {

namespace files_detail {
struct WorkerState;
struct FileState;
struct CommandState;
} // namespace files_detail

// The attributes of one remote name.
struct SftpAttributes {
    QString name;
    bool isDirectory = false;
    bool isLink = false;
    std::optional<std::int64_t> size;
    // Seconds since the epoch.
    std::optional<std::int64_t> modified;
};

// An open remote file.
class RemoteFile {
public:
    explicit RemoteFile(std::shared_ptr<files_detail::FileState> state)
        : _state(std::move(state)) {}
    const std::shared_ptr<files_detail::FileState>& state() const { return _state; }

private:
    std::shared_ptr<files_detail::FileState> _state;
};

// A remote command on its own exec channel (no pseudo-terminal).
class RemoteCommand {
public:
    explicit RemoteCommand(std::shared_ptr<files_detail::CommandState> state)
        : _state(std::move(state)) {}
    const std::shared_ptr<files_detail::CommandState>& state() const { return _state; }

private:
    std::shared_ptr<files_detail::CommandState> _state;
};

// What a short command printed and how it ended.
struct CommandResult {
    std::optional<int> status;
    QString output;
};

// The command's channel ended while its input was still being written.
class CommandInputEnded : public std::exception {
public:
    const char* what() const noexcept override { return "the command ended before its input"; }
};

class SftpConnection {
public:
    explicit SftpConnection(std::shared_ptr<SshClient> client);
    // Shuts down (see shutdown).
    ~SftpConnection();
    SftpConnection(const SftpConnection&) = delete;
    SftpConnection& operator=(const SftpConnection&) = delete;

    const std::shared_ptr<SshClient>& client() const { return _client; }
    // Stops every command and frees every remote file, channel and the SFTP channel on the connection's thread.
    // Call it before the client is closed; later work fails. Safe to call more than once.
    void shutdown();

    // Opens the SFTP channel. Fails with SftpStatusError or SshFailure.
    QCoro::Task<> openSftp();
    // The absolute form of a remote path.
    QCoro::Task<QString> realPath(QString path);
    // The names in a remote folder, "." and ".." left out; attributes as listed (links not followed).
    QCoro::Task<std::vector<SftpAttributes>> readDirectory(QString path);
    // The attributes of a path, following links (stat) or not (lstat).
    QCoro::Task<SftpAttributes> attributes(QString path, bool followLinks);
    QCoro::Task<> makeDirectory(QString path);
    QCoro::Task<> rename(QString from, QString to);
    QCoro::Task<> removeFile(QString path);
    QCoro::Task<> removeDirectory(QString path);

    // Opens a remote file for reading, or for writing (created or truncated).
    QCoro::Task<std::shared_ptr<RemoteFile>> openFile(QString path, bool forWriting);
    // Moves up to about `limit` bytes of the remote file into the local file, with read requests kept in flight
    // between calls; answers the bytes written, 0 at the end of the file. Fails with TransferCancelled once the flag
    // is set, LocalFileError for the local side (naming localPath), SftpStatusError or SshFailure.
    QCoro::Task<std::int64_t> download(std::shared_ptr<RemoteFile> file, int localFd, QString localPath,
                                       std::int64_t limit, std::shared_ptr<std::atomic<bool>> cancelled);
    // Moves up to about `limit` bytes of the local file into the remote file; answers the bytes sent, 0 at the end
    // of the local file.
    QCoro::Task<std::int64_t> upload(std::shared_ptr<RemoteFile> file, int localFd, QString localPath,
                                     std::int64_t limit, std::shared_ptr<std::atomic<bool>> cancelled);
    // Closes the remote file; failures are ignored.
    QCoro::Task<> closeFile(std::shared_ptr<RemoteFile> file);

    // Opens an exec channel for the command. Without a connection fails with TransportException "Not connected.";
    // a refused channel or command fails with ArchiveUnavailable.
    QCoro::Task<std::shared_ptr<RemoteCommand>> startCommand(QString command);
    // Writes a chunk to the command's input; fails with CommandInputEnded when the channel has ended.
    QCoro::Task<> writeInput(std::shared_ptr<RemoteCommand> command, QByteArray chunk);
    // Ends the command's input; failures are ignored.
    QCoro::Task<> closeInput(std::shared_ptr<RemoteCommand> command);
    // The next piece of the command's output (up to about `limit` bytes): empty when nothing came for a moment,
    // none at its end. Fails with TransferCancelled once the command was closed.
    QCoro::Task<std::optional<QByteArray>> readOutput(std::shared_ptr<RemoteCommand> command, qsizetype limit);
    // Waits until the channel ends (at most `limit` when given), reading and dropping the rest of its output and
    // collecting its error output; answers the exit status (none when there is none) and that error output. The
    // channel is freed afterwards.
    QCoro::Task<CommandOutcome> finish(std::shared_ptr<RemoteCommand> command,
                                       std::optional<std::chrono::milliseconds> limit);
    // Closes the command's channel from the UI thread: work under way on it stops at its next step.
    void closeCommand(const std::shared_ptr<RemoteCommand>& command);
    // Runs a command with its input closed and its error output dropped; answers its exit status and its output
    // (bounded). Fails as startCommand, or with SshFailure timeout when it does not end within `limit`.
    QCoro::Task<CommandResult> runCommand(QString command, std::chrono::milliseconds limit);

private:
    std::shared_ptr<SshClient> _client;
    std::shared_ptr<files_detail::WorkerState> _state;
    bool _shutDown = false;
};

} // namespace zelvon
