/*
 * Keeps one remote folder view over SFTP: it connects, lists a folder, changes what is in it and
 * reports each new state through changed(). connect() raises _generation, opens the client and
 * then the SFTP channel, resolves the start folder, and starts a capability probe beside the first
 * listing. Folder changes take the shared connection from requireConnection() and end in a new
 * listing, which replaces _directory and _entries. The object can be destroyed or reconnected
 * while a coroutine waits, so code resuming from an await checks a QPointer, and the connection
 * steps also compare the generation, before touching members. closeAll() is the common teardown
 * for reconnecting, failing and disposing.
 */
#include "core/sftp/sftp_session.h"

#include <algorithm>

#include <QPointer>

namespace zelvon {

namespace {

// The && chain reaches echo only when both tools are found, so a missing gzip gives a non-zero
// status and no marker text.
const QString& probeCommandText() {
    static const QString command = shCommand(
        QStringLiteral("command -v tar >/dev/null 2>&1 && command -v gzip >/dev/null 2>&1 && echo zelvon-archive-ok"));
    return command;
}

QString sftpOnlySentence() {
    return QStringLiteral("This server only allows SFTP, not commands.");
}

QString toolsMissingSentence() {
    return QStringLiteral("tar and gzip are not installed on this server.");
}

// A coroutine of its own, so that the verifier lambda in connect() can return a finished refusal
// without being a coroutine itself.
QCoro::Task<bool> refuseUnknownHostKey() {
    co_return false;
}

// The text of a failure to open the file channel, without any sentence of ours around it.
QString sessionFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SftpStatusError& e) {
        // A server may send a status without text; the general description then stands in, so the
        // sentence shown is not left without a reason.
        return e.message().isEmpty() ? describeFailure(failure) : e.message();
    } catch (const SshFailure& e) {
        return e.text();
    } catch (...) {
        return describeFailure(failure);
    }
}

// Rethrowing is how the dynamic type of a stored exception is tested. connect() uses the answer to
// choose between the plain description and the one that blames SFTP.
bool isTransportFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransportException&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// The root already ends in a slash: "/" and "etc" give "/etc", while "/var" and "log" give
// "/var/log".
QString joinRemotePath(const QString& folder, const QString& name) {
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

// Trailing slashes go first, but a lone "/" is kept. "/var/log/" becomes "/var/log" and gives
// "/var"; "/etc" and "/" both give "/"; a bare "notes" has no slash and gives ".".
QString remoteParent(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    if (slash == 0)
        return QStringLiteral("/");
    return trimmed.left(slash);
}

QString remoteBaseName(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name. "/var/log/" gives
    // "log", and "/" gives an empty string.
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

SftpSession::SftpSession(ConnectorFactory connectorFactory, SaveHostKey saveHostKey, Server server, QObject* parent)
    : QObject(parent)
    , _connectorFactory(std::move(connectorFactory))
    , _saveHostKey(std::move(saveHostKey))
    , _server(std::move(server)) {}

SftpSession::~SftpSession() {
    dispose();
}

void SftpSession::notify() {
    if (!_disposed)
        Q_EMIT changed();
}

// Teardown comes before the new status, so listeners of changed() find the failed state with the
// client and connection already gone.
void SftpSession::fail(const QString& message) {
    closeAll();
    _status = FilesStatus::failed;
    _error = message;
    _hostKeyQuestion.reset();
    notify();
}

// Stops active transfers first, then shuts the SFTP connection down, then closes the client;
// SftpConnection requires that order because it frees its channels on the client's thread. Both
// pointers may be null, so calling this on an unconnected or half-connected session does no harm.
void SftpSession::closeAll() {
    for (const std::shared_ptr<Transfer>& transfer : _transfers) {
        if (!transfer->isActive())
            continue;
        transfer->cancelled = true;
        transfer->cancelSignal->store(true);
        if (transfer->cancelHook)
            transfer->cancelHook();
    }
    // Dropped before the client closes, so that a deliberate close is not reported as a lost
    // connection.
    QObject::disconnect(_endWatch);
    if (_connection) {
        _connection->shutdown();
        _connection.reset();
    }
    if (_client) {
        _client->close();
        _client.reset();
    }
}

QCoro::Task<> SftpSession::connect() {
    if (_disposed)
        co_return;
    // Marks this attempt. A later connect() or dispose() raises the counter, and this coroutine
    // then gives up at its next check.
    const std::uint64_t attempt = ++_generation;
    closeAll();
    _status = FilesStatus::connecting;
    _error.reset();
    _capabilities.reset();
    notify();

    QPointer<SftpSession> self(this);
    // A plain lambda that hands on another coroutine's task: no coroutine frame depends on its
    // captures once it has returned. The QPointer covers a session destroyed before the host key
    // arrives.
    HostKeyVerifier verifier = [self](QString keyType, QString fingerprint) -> QCoro::Task<bool> {
        if (!self || self->_disposed)
            return refuseUnknownHostKey();
        return self->verifyHostKey(std::move(keyType), std::move(fingerprint));
    };

    std::shared_ptr<SshClient> client;
    std::exception_ptr failure;
    try {
        SshConnector connector = _connectorFactory(verifier);
        QCoro::Task<std::shared_ptr<SshClient>> connecting = connector.connect();
        client = co_await connecting;
    } catch (...) {
        failure = std::current_exception();
    }
    // The new client is not yet stored in _client, so closeAll() cannot reach it and an outdated
    // attempt has to close it here.
    if (!self || self->_disposed || self->_generation != attempt) {
        if (client)
            client->close();
        co_return;
    }
    if (failure) {
        fail(isTransportFailure(failure) ? describeFailure(failure)
                                         : QStringLiteral("File transfer (SFTP) is not available on this server. ") +
                                               sessionFailureText(failure));
        co_return;
    }

    _client = client;
    auto connection = std::make_shared<SftpConnection>(client);
    _connection = connection;
    QString start;
    try {
        QCoro::Task<> opening = connection->openSftp();
        co_await opening;
        QCoro::Task<QString> resolving = connection->realPath(QStringLiteral("."));
        start = co_await resolving;
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing to close here: the client is already in _client, and whatever outdated this attempt,
    // connect() or dispose(), has run closeAll().
    if (!self || self->_disposed || self->_generation != attempt)
        co_return;
    if (failure) {
        fail(isTransportFailure(failure) ? describeFailure(failure)
                                         : QStringLiteral("File transfer (SFTP) is not available on this server. ") +
                                               sessionFailureText(failure));
        co_return;
    }
    _directory = start;
    _status = FilesStatus::connected;
    // Connected before watchConnection(), so an end noticed right away still finds its receiver.
    // The captured attempt lets onConnectionEnded() ignore a signal from an earlier connection.
    _endWatch =
        QObject::connect(client.get(), &SshClient::shellEnded, this, [this, attempt] { onConnectionEnded(attempt); });
    client->watchConnection();
    notify();
    // Not awaited, so a slow probe does not hold up the first listing. A QCoro task starts at once
    // and runs on when its handle is dropped; _capabilities stays empty until it finishes.
    [[maybe_unused]] QCoro::Task<> probing = detectCapabilities(connection, attempt);
    QCoro::Task<> listing = list(_directory);
    co_await listing;
}

// Only the status changes; the last listing stays, and the client and connection are kept until
// the next closeAll().
void SftpSession::onConnectionEnded(std::uint64_t generation) {
    if (_disposed || generation != _generation || _status != FilesStatus::connected)
        return;
    _status = FilesStatus::closed;
    notify();
}

// A key equal to the stored pin passes without a question. Otherwise the coroutine waits for
// answerHostKey(), or for dispose(), which answers false. The question carries the old pin, if
// any, so a changed key can be told from a first contact.
QCoro::Task<bool> SftpSession::verifyHostKey(QString keyType, QString fingerprint) {
    const QString line = hostKeyPinLine(keyType, fingerprint);
    if (_server.hostKeyFingerprint && *_server.hostKeyFingerprint == line)
        co_return true;
    // Asked before the question is published, so a slot that answers directly from changed() does
    // so after ask().
    QFuture<bool> answered = _hostKeyAnswer.ask();
    _hostKeyQuestion = HostKeyQuestion{keyType, fingerprint, _server.hostKeyFingerprint};
    notify();

    QPointer<SftpSession> self(this);
    const bool trusted = co_await answered;
    if (!self)
        co_return false;
    _hostKeyQuestion.reset();
    notify();
    if (trusted && !_disposed) {
        _server.hostKeyFingerprint = line;
        if (_saveHostKey) [[maybe_unused]]
            QCoro::Task<> saving = saveHostKeyPinQuietly(_saveHostKey, line);
    }
    co_return trusted;
}

void SftpSession::answerHostKey(bool trust) {
    _hostKeyAnswer.answer(trust);
}

void SftpSession::setCompress(bool value) {
    _compress = value;
    notify();
}

QCoro::Task<> SftpSession::refresh() {
    QCoro::Task<> listing = list(_directory);
    co_await listing;
}

QCoro::Task<> SftpSession::up() {
    QCoro::Task<> listing = list(remoteParent(_directory));
    co_await listing;
}

QCoro::Task<> SftpSession::openFolder(QString path) {
    QCoro::Task<> listing = list(std::move(path));
    co_await listing;
}

// Builds the new listing in locals and installs it only when reading succeeded; on failure the
// previous folder and entries stay and _listError says why. Failures therefore do not reach the
// caller as exceptions.
QCoro::Task<> SftpSession::list(QString path) {
    if (!_connection || _disposed)
        co_return;
    // This copy keeps the connection object alive across the awaits even if closeAll() resets the
    // member meanwhile.
    std::shared_ptr<SftpConnection> connection = _connection;
    _busy = true;
    _listError.reset();
    notify();
    QPointer<SftpSession> self(this);
    std::vector<RemoteEntry> listed;
    std::optional<QString> failure;
    try {
        QCoro::Task<std::vector<SftpAttributes>> reading = connection->readDirectory(path);
        std::vector<SftpAttributes> names = co_await reading;
        for (const SftpAttributes& attributes : names) {
            RemoteEntry entry;
            entry.name = attributes.name;
            entry.path = joinRemotePath(path, attributes.name);
            entry.isDirectory = attributes.isDirectory;
            entry.isLink = attributes.isLink;
            entry.size = attributes.size;
            if (attributes.modified)
                entry.modified = QDateTime::fromSecsSinceEpoch(*attributes.modified);
            if (entry.isLink) {
                // The target decides; a dangling link keeps its own attributes and counts as no folder.
                std::optional<SftpAttributes> target;
                // Caught per entry, so one unreadable target does not fail the whole listing.
                try {
                    QCoro::Task<SftpAttributes> following = connection->attributes(entry.path, true);
                    target = co_await following;
                } catch (...) {
                }
                if (target) {
                    entry.isDirectory = target->isDirectory;
                    entry.size = target->size;
                }
            }
            if (entry.isDirectory)
                entry.size.reset();
            listed.push_back(std::move(entry));
        }
    } catch (...) {
        failure = describeFailure(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure) {
        _listError = failure;
    } else {
        // Folders come first, then names without regard to case. Names differing only in case,
        // such as "A.txt" and "a.txt", compare equal and keep the server's order.
        std::stable_sort(listed.begin(), listed.end(), [](const RemoteEntry& a, const RemoteEntry& b) {
            if (a.isDirectory != b.isDirectory)
                return a.isDirectory;
            return a.name.toLower() < b.name.toLower();
        });
        _directory = path;
        _entries = std::move(listed);
    }
    _busy = false;
    notify();
}

QCoro::Task<> SftpSession::makeDirectory(QString name) {
    std::shared_ptr<SftpConnection> connection = requireConnection();
    QPointer<SftpSession> self(this);
    // A failure here goes to the caller and skips the refresh.
    QCoro::Task<> making = connection->makeDirectory(joinRemotePath(_directory, name));
    co_await making;
    if (!self)
        co_return;
    QCoro::Task<> listing = refresh();
    co_await listing;
}

QCoro::Task<> SftpSession::rename(RemoteEntry entry, QString newName) {
    std::shared_ptr<SftpConnection> connection = requireConnection();
    QPointer<SftpSession> self(this);
    QCoro::Task<> renaming = connection->rename(entry.path, joinRemotePath(_directory, newName));
    co_await renaming;
    if (!self)
        co_return;
    QCoro::Task<> listing = refresh();
    co_await listing;
}

// Works depth first, since a folder must be empty before it can be removed. The first failure ends
// the walk, and what was deleted by then stays deleted.
QCoro::Task<> SftpSession::removeTree(std::shared_ptr<SftpConnection> connection, QString path) {
    QCoro::Task<std::vector<SftpAttributes>> reading = connection->readDirectory(path);
    std::vector<SftpAttributes> names = co_await reading;
    for (const SftpAttributes& name : names) {
        const QString child = joinRemotePath(path, name.name);
        if (name.isDirectory) {
            QCoro::Task<> inner = removeTree(connection, child);
            co_await inner;
        } else {
            QCoro::Task<> removing = connection->removeFile(child);
            co_await removing;
        }
    }
    QCoro::Task<> removingFolder = connection->removeDirectory(path);
    co_await removingFolder;
}

QCoro::Task<> SftpSession::remove(std::vector<RemoteEntry> entries) {
    std::shared_ptr<SftpConnection> connection = requireConnection();
    QPointer<SftpSession> self(this);
    std::exception_ptr failure;
    try {
        for (const RemoteEntry& entry : entries) {
            // list() gives a link its target's folder flag, so isLink must be tested too: a link
            // to a folder is removed as a file and the target's contents are left alone.
            if (entry.isDirectory && !entry.isLink) {
                QCoro::Task<> removing = removeTree(connection, entry.path);
                co_await removing;
            } else {
                QCoro::Task<> removing = connection->removeFile(entry.path);
                co_await removing;
            }
        }
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the failure is kept until after the
        // refresh. The refresh also runs after a failure, because earlier entries may already be
        // gone.
        failure = std::current_exception();
    }
    if (self) {
        QCoro::Task<> listing = refresh();
        co_await listing;
    }
    if (failure)
        std::rethrow_exception(failure);
}

std::shared_ptr<SftpConnection> SftpSession::requireConnection() const {
    if (!_connection)
        throw TransportException(QStringLiteral("Not connected."));
    return _connection;
}

QCoro::Task<> SftpSession::detectCapabilities(std::shared_ptr<SftpConnection> connection, std::uint64_t generation) {
    QPointer<SftpSession> self(this);
    RemoteCapabilities found = RemoteCapabilities::unavailable(sftpOnlySentence());
    try {
        QCoro::Task<CommandResult> probing = connection->runCommand(probeCommandText(), kProbeLimit);
        const CommandResult result = co_await probing;
        // An exit status of 0 alone is not enough; the marker must be printed too. It may have
        // other text around it, as when a login script prints a greeting. An exception, including
        // the time limit, counts as SFTP only.
        if (!result.status || *result.status != 0)
            found = RemoteCapabilities::unavailable(toolsMissingSentence());
        else if (result.output.contains(QLatin1String("zelvon-archive-ok")))
            found = RemoteCapabilities::available();
        else
            found = RemoteCapabilities::unavailable(toolsMissingSentence());
    } catch (...) {
        found = RemoteCapabilities::unavailable(sftpOnlySentence());
    }
    if (!self || _disposed || _generation != generation)
        co_return;
    _capabilities = found;
    notify();
}

// Runs once; the destructor calls it again harmlessly. _disposed is set first, so notify() stays
// silent during the teardown, and the false answer releases a verifyHostKey() that is still
// waiting.
void SftpSession::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    ++_generation;
    _notifyTimer.cancel();
    _hostKeyAnswer.answer(false);
    closeAll();
    QObject::disconnect(this, &SftpSession::changed, nullptr, nullptr);
}

} // namespace zelvon
