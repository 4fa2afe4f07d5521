/*
 * Runs an interactive shell over SSH and passes its output on as terminal output. connect()
 * obtains a client from SshConnector, subscribes to its signals and opens the shell; write() and
 * resize() do nothing until _shellOpen is set. The object can be closed or destroyed while
 * connect() is suspended, so state is checked again after each wait.
 */
#include "core/ssh/ssh_transport.h"

#include <QPointer>

namespace zelvon {

SshTransport::SshTransport(SshCertificateProvider certificateProvider, SshItemLoader loadItem, Server server,
                           HostKeyVerifier verifyHostKey, QObject* parent)
    : TerminalTransport(parent)
    , _certificateProvider(std::move(certificateProvider))
    , _loadItem(std::move(loadItem))
    , _server(std::move(server))
    , _verifyHostKey(std::move(verifyHostKey)) {}

// Disconnects first, so that a signal sent while the client closes cannot reach a half-destroyed
// object.
SshTransport::~SshTransport() {
    for (const QMetaObject::Connection& subscription : _subscriptions)
        QObject::disconnect(subscription);
    if (_client)
        _client->close();
}

QCoro::Task<> SshTransport::connect(int columns, int rows) {
    QPointer<SshTransport> self(this);
    SshConnector connector(_server, _loadItem, _verifyHostKey, _certificateProvider);
    QCoro::Task<std::shared_ptr<SshClient>> connecting = connector.connect();
    std::shared_ptr<SshClient> client = co_await connecting;
    // close() may have run before _client was set, so the new client is closed here.
    if (!self || _closed) {
        client->close();
        co_return;
    }
    _client = client;
    // Subscribed before the shell is opened, so that its first output is not lost.
    _subscriptions.push_back(QObject::connect(client.get(), &SshClient::shellOutput, this,
                                              [this](const QByteArray& chunk) { emitOutput(chunk); }));
    _subscriptions.push_back(QObject::connect(client.get(), &SshClient::shellEnded, this, [this] {
        if (_client)
            _client->close();
        finishTransport();
    }));

    std::optional<SshFailure> failed;
    try {
        QCoro::Task<> opening = client->openShell(QString::fromLatin1(kTerminalType), columns, rows);
        co_await opening;
    } catch (const SshFailure& e) {
        // Kept for later, because members may be used only after self has been checked.
        failed = e;
    }
    if (!self)
        co_return;
    if (failed) {
        close();
        if (failed->kind() == SshFailure::Kind::protocol)
            throw TransportException(QStringLiteral("SSH error: ") + failed->text());
        throw TransportException(QStringLiteral("Could not open a shell on ") + _server.host + QLatin1Char(':') +
                                 QString::number(_server.port) + QStringLiteral(". ") + failed->text());
    }
    // close() may have been called while the shell was opening.
    _shellOpen = !_closed;
}

void SshTransport::write(std::string_view bytes) {
    if (!_shellOpen || _closed || !_client)
        return;
    _client->writeShell(std::string(bytes));
}

void SshTransport::resize(int columns, int rows) {
    if (!_shellOpen || _closed || !_client)
        return;
    _client->resizeShell(columns, rows);
}

void SshTransport::close() {
    _closed = true;
    if (_client)
        _client->close();
    finishTransport();
}

// Disconnects before finish(), so no output follows the end. When close() comes after the shell's
// end, the list is already empty.
void SshTransport::finishTransport() {
    for (const QMetaObject::Connection& subscription : _subscriptions)
        QObject::disconnect(subscription);
    _subscriptions.clear();
    finish();
}

} // namespace zelvon
