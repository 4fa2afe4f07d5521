/*
 * The first start takes a lock file and then serves a local socket. A later start fails to get the
 * lock, connects to that socket and writes one line saying what it wants. The answer of claim
 * decides the side: the first instance goes on to listen, a later one to findRunningWindow and
 * then postRequest, which writes on the connection kept in _found. Both paths are built from the
 * same folder, so two starts meet only when they resolve the same one.
 */
#include "platform/single_instance.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>

namespace zelvon {

Q_LOGGING_CATEGORY(instanceLog, "zelvon.instance")

namespace {
// A request is one short line; anything longer is not one.
constexpr qint64 maxMessageLength = 128;
// In milliseconds, and spent separately on connecting and on writing, so finding the window and
// posting a request can block for about two seconds together.
constexpr int socketWaitMs = 1000;
} // namespace

LocalSingleInstance::LocalSingleInstance(QString folder)
    : _folder(std::move(folder)) {
    if (_folder.isEmpty())
        _folder = defaultFolder();
}

QString LocalSingleInstance::defaultFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset.
    if (!runtime.isEmpty())
        return runtime;
    // The temporary folder is shared, so the user number keeps users apart: user 1000 with /tmp
    // gets /tmp/zelvon-1000. It is the effective user, the same one preparePrivateFolder compares
    // the owner with.
    return QDir(QDir::tempPath()).filePath(QStringLiteral("zelvon-%1").arg(::geteuid()));
}

bool LocalSingleInstance::preparePrivateFolder(const QString& folder) {
    const QByteArray native = QFile::encodeName(folder);
    // An existing entry is no failure here, because the checks below judge whatever stands at the
    // path. mkdir makes only the last folder; a missing parent fails.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        qCWarning(instanceLog, "The folder %s could not be created", qUtf8Printable(folder));
        return false;
    }
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder fails S_ISDIR; stat would follow it
    // and accept.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        qCWarning(instanceLog, "%s is not a folder", qUtf8Printable(folder));
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        qCWarning(instanceLog, "The folder %s belongs to another user; not using it", qUtf8Printable(folder));
        return false;
    }
    // Only the write bits of group and others count: mode 0755 passes, 0770 and 0777 are refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        qCWarning(instanceLog, "Others may write to the folder %s; not using it", qUtf8Printable(folder));
        return false;
    }
    return true;
}

LocalSingleInstance::~LocalSingleInstance() = default;

QString LocalSingleInstance::lockFilePath() const {
    return QDir(_folder).filePath(QString::fromUtf8(instanceName) + QStringLiteral(".lock"));
}

QString LocalSingleInstance::windowSocketPath() const {
    return QDir(_folder).filePath(QString::fromUtf8(instanceName) + QStringLiteral(".window"));
}

SingleInstance::Claim LocalSingleInstance::claim() {
    if (!preparePrivateFolder(_folder)) {
        qCWarning(instanceLog, "No private folder for the instance lock; running without it");
        return Claim::unavailable;
    }
    // The lock is released when this member is destroyed, so the claim holds only while this
    // object lives.
    _lock = std::make_unique<QLockFile>(lockFilePath());
    // Only a lock whose process has ended is stale, however long the instance runs.
    _lock->setStaleLockTime(0);
    if (_lock->tryLock(0))
        return Claim::first;
    // The error must be read before reset destroys the lock object. LockFailedError alone means
    // that another process holds the lock; the other errors end as unavailable, so they do not
    // look like a running instance.
    const QLockFile::LockError error = _lock->error();
    _lock.reset();
    if (error == QLockFile::LockFailedError)
        return Claim::alreadyRunning;
    qCWarning(instanceLog, "The instance lock %s could not be taken; running without it",
              qUtf8Printable(lockFilePath()));
    return Claim::unavailable;
}

bool LocalSingleInstance::findRunningWindow() {
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(windowSocketPath());
    if (!socket->waitForConnected(socketWaitMs))
        return false;
    // Kept open for postRequest, which answers false without it.
    _found = std::move(socket);
    return true;
}

void LocalSingleInstance::allowForeground() {
    // The running instance raises its own window when the message arrives; nothing to grant here.
}

bool LocalSingleInstance::postRequest(InstanceRequest request) {
    if (!_found)
        return false;
    // The line end matters: _accept handles a request only once canReadLine sees it.
    const QByteArray line =
        QByteArray(request == InstanceRequest::quickSearch ? quickSearchMessage : reopenMessage) + '\n';
    if (_found->write(line) != line.size())
        return false;
    // The wait also answers false when there was nothing left to write, so it counts as a failure
    // only while bytes are still queued.
    if (!_found->waitForBytesWritten(socketWaitMs) && _found->bytesToWrite() > 0)
        return false;
    _found->disconnectFromServer();
    return true;
}

void LocalSingleInstance::showRunningWindow() {
    // Another process's window can be shown only by the message; when that fails there is no other way.
    qCDebug(instanceLog, "The running instance could not be asked to show itself");
}

bool LocalSingleInstance::listen(std::function<void(InstanceRequest)> onRequest) {
    _onRequest = std::move(onRequest);
    if (!preparePrivateFolder(_folder))
        return false;
    _server = std::make_unique<QLocalServer>();
    // Restricts the socket to this user; it has to be set before listen creates the socket.
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    // This process holds the claim, so a socket left at the path belongs to an instance that has ended.
    QLocalServer::removeServer(windowSocketPath());
    if (!_server->listen(windowSocketPath())) {
        qCWarning(instanceLog, "Later starts cannot reach this instance: %s", qUtf8Printable(_server->errorString()));
        _server.reset();
        return false;
    }
    QObject::connect(_server.get(), &QLocalServer::newConnection, _server.get(), [this] { _accept(); });
    return true;
}

void LocalSingleInstance::_accept() {
    // One signal may stand for several waiting connections, so the loop takes them until none is
    // left.
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            // Data may arrive as half a line or as several lines. An unfinished line stays in the
            // socket's buffer until the next readyRead.
            while (socket->canReadLine()) {
                // The two extra bytes leave room for a line end of one or two characters, which
                // trimmed removes. Lines that match neither message are dropped silently.
                const QByteArray line = socket->readLine(maxMessageLength + 2).trimmed();
                if (!_onRequest)
                    continue;
                if (line == reopenMessage)
                    _onRequest(InstanceRequest::reopen);
                else if (line == quickSearchMessage)
                    _onRequest(InstanceRequest::quickSearch);
            }
            // What remains here has no line end yet. Beyond 128 bytes it cannot become a request,
            // and dropping the connection keeps the buffer from growing. The socket is deleted
            // later, from the event loop, so aborting inside its own handler is possible.
            if (socket->bytesAvailable() > maxMessageLength)
                socket->abort();
        });
    }
}

} // namespace zelvon
