// One file-browser window on one server: the SSH connection and its SFTP channel, the host-key question, the
// listing of the current remote folder, folder operations, the probe for the remote archive tools and the queue of
// transfers. Observable: `changed` follows every change until the session is disposed.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>

#include "core/archive/tar.h"
#include "core/records/vault_item.h"
#include "core/sftp/remote_command.h"
#include "core/sftp/sftp_connection.h"
#include "core/sftp/transfer_queue.h"
#include "core/ssh/ssh_connector.h"
#include "core/terminal/pending_answer.h"
#include "core/terminal/terminal_transport.h"

namespace zelvon {

enum class FilesStatus { connecting, connected, failed, closed };

// One listed remote name.
struct RemoteEntry {
    QString name;
    // The folder's path and the name joined with "/".
    QString path;
    // For a link: whether its target is a folder.
    bool isDirectory = false;
    bool isLink = false;
    // None for folders; for a link the target's size.
    std::optional<std::int64_t> size;
    std::optional<QDateTime> modified;
};

// The open question whether to trust a server's host key; `previous` is present only when the key changed.
struct HostKeyQuestion {
    QString keyType;
    QString fingerprint;
    std::optional<QString> previous;
};

// Whether tar and gzip can be run on the host, and why not.
struct RemoteCapabilities {
    bool archive = false;
    std::optional<QString> reason;

    static RemoteCapabilities available() { return {true, std::nullopt}; }
    static RemoteCapabilities unavailable(QString why) { return {false, std::move(why)}; }
    bool operator==(const RemoteCapabilities&) const = default;
};

// Remote paths by the POSIX rules.
QString joinRemotePath(const QString& folder, const QString& name);
QString remoteParent(const QString& path);
QString remoteBaseName(const QString& path);

class SftpSession : public QObject {
    Q_OBJECT
public:
    // Builds one connection attempt with the given host-key verifier; may throw TransportException.
    using ConnectorFactory = std::function<SshConnector(HostKeyVerifier verifier)>;
    // Stores a trusted pin line for the server.
    using SaveHostKey = std::function<QCoro::Task<>(QString pinLine)>;

    static constexpr Microseconds kProgressInterval{120'000};
    static constexpr std::chrono::seconds kProbeLimit{15};

    SftpSession(ConnectorFactory connectorFactory, SaveHostKey saveHostKey, Server server, QObject* parent = nullptr);
    ~SftpSession() override;

    const Server& server() const { return _server; }
    FilesStatus status() const { return _status; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<HostKeyQuestion>& hostKeyQuestion() const { return _hostKeyQuestion; }
    const std::optional<RemoteCapabilities>& capabilities() const { return _capabilities; }
    bool compress() const { return _compress; }
    const QString& directory() const { return _directory; }
    const std::vector<RemoteEntry>& entries() const { return _entries; }
    bool busy() const { return _busy; }
    const std::optional<QString>& listError() const { return _listError; }
    // Newest first.
    const std::vector<std::shared_ptr<Transfer>>& transfers() const { return _transfers; }
    bool isDisposed() const { return _disposed; }
    std::uint64_t generation() const { return _generation; }

    // (Re)connects; failures land in status and error.
    QCoro::Task<> connect();
    QCoro::Task<> refresh();
    QCoro::Task<> up();
    QCoro::Task<> openFolder(QString path);
    QCoro::Task<> makeDirectory(QString name);
    QCoro::Task<> rename(RemoteEntry entry, QString newName);
    QCoro::Task<> remove(std::vector<RemoteEntry> entries);
    void answerHostKey(bool trust);
    void setCompress(bool value);

    // Queues one upload of the local files and folders into the current remote folder.
    std::shared_ptr<Transfer> upload(QStringList localPaths);
    // Queues one download per entry into the local folder.
    std::vector<std::shared_ptr<Transfer>> download(std::vector<RemoteEntry> entries, QString localFolder);
    void cancel(const std::shared_ptr<Transfer>& transfer);
    void clearFinished();

    // Ends everything; nothing is notified after it.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    void notify();
    void fail(const QString& message);
    void closeAll();
    QCoro::Task<bool> verifyHostKey(QString keyType, QString fingerprint);
    QCoro::Task<> list(QString path);
    QCoro::Task<> detectCapabilities(std::shared_ptr<SftpConnection> connection, std::uint64_t generation);
    QCoro::Task<> removeTree(std::shared_ptr<SftpConnection> connection, QString path);
    void onConnectionEnded(std::uint64_t generation);
    bool archiveAvailable() const { return _capabilities && _capabilities->archive; }

    // The transfer queue.
    std::shared_ptr<Transfer> enqueue(QString name, bool upload,
                                      std::function<QCoro::Task<>(std::shared_ptr<Transfer>)> run);
    QCoro::Task<> drainQueue();
    QCoro::Task<> execute(std::shared_ptr<Transfer> transfer);
    void progress(Transfer& transfer, std::int64_t bytes);
    // Reports a transfer's bytes done through progress() for as long as the session is there.
    std::function<void(std::int64_t)> progressReporter(std::shared_ptr<Transfer> transfer);
    void fallBack(Transfer& transfer, const ArchiveUnavailable& failure);
    // Runs the compressed way of a transfer. Answers false when the server cannot run it, after falling back to
    // plain SFTP; fails as the compressed way fails otherwise.
    QCoro::Task<bool> runCompressed(std::shared_ptr<Transfer> transfer, std::function<QCoro::Task<>()> compressed);
    std::shared_ptr<SftpConnection> requireConnection() const;
    QCoro::Task<> runUpload(std::shared_ptr<Transfer> transfer, QStringList localPaths, QString destination);
    QCoro::Task<> runDownload(std::shared_ptr<Transfer> transfer, RemoteEntry entry, QString localFolder);
    // Opens the remote file, moves it step by step reporting base plus the bytes moved, and closes it however
    // the moving ends.
    QCoro::Task<> moveFileInSteps(std::shared_ptr<Transfer> transfer, std::shared_ptr<SftpConnection> connection,
                                  QString remotePath, bool upload, int localFd, QString localPath, std::int64_t base);
    QCoro::Task<> uploadPlain(std::shared_ptr<Transfer> transfer, std::vector<TarSource> sources, QString destination);
    QCoro::Task<> uploadGzip(std::shared_ptr<Transfer> transfer, TarSource source, QString destination);
    QCoro::Task<> uploadArchive(std::shared_ptr<Transfer> transfer, std::vector<TarSource> sources,
                                QString destination);
    QCoro::Task<> downloadPlain(std::shared_ptr<Transfer> transfer, QString remotePath, bool isDirectory,
                                QString localFolder);
    QCoro::Task<> downloadGzip(std::shared_ptr<Transfer> transfer, RemoteEntry entry, QString localFolder);
    QCoro::Task<> downloadArchive(std::shared_ptr<Transfer> transfer, RemoteEntry entry, QString localFolder);

    ConnectorFactory _connectorFactory;
    SaveHostKey _saveHostKey;
    Server _server;
    std::shared_ptr<SshClient> _client;
    std::shared_ptr<SftpConnection> _connection;
    QMetaObject::Connection _endWatch;
    bool _disposed = false;
    std::uint64_t _generation = 0;
    FilesStatus _status = FilesStatus::connecting;
    std::optional<QString> _error;
    std::optional<HostKeyQuestion> _hostKeyQuestion;
    PendingAnswer _hostKeyAnswer;
    std::optional<RemoteCapabilities> _capabilities;
    bool _compress = true;
    QString _directory = QStringLiteral("/");
    std::vector<RemoteEntry> _entries;
    bool _busy = false;
    std::optional<QString> _listError;
    std::vector<std::shared_ptr<Transfer>> _transfers;
    std::deque<std::shared_ptr<Transfer>> _queue;
    bool _queueRunning = false;
    // Coalesces progress notifications to one per interval.
    TimerHandle _notifyTimer;
};

} // namespace zelvon
