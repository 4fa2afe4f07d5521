// One SSH connection over libssh, with the worker thread that makes every libssh call on it: the connection's
// calls run there one after another, its shell's output comes back to the UI thread as signals, and nothing on
// the UI thread ever blocks on the network.
#pragma once

#ifndef Q_MOC_RUN // moc cannot parse the C++20 standard headers
#include <chrono>
#endif
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <QByteArray>
#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>

#include "base/worker_outcome.h"

struct ssh_session_struct;
using ssh_session = ssh_session_struct*;

namespace zelvon {

namespace detail {
struct SshWorker;
ssh_session sessionOf(SshWorker& worker);
} // namespace detail

// A failure on the connection's thread, before the connector turns it into a sentence for the user.
class SshFailure : public std::exception {
public:
    enum class Kind {
        // The TCP connection failed (refused, unreachable, a name that does not resolve).
        network,
        // The TCP connection or the SSH client timed out.
        timeout,
        // The SSH protocol failed.
        protocol,
        // The connection was closed before the work ran.
        closed,
    };
    SshFailure(Kind kind, QString text);

    Kind kind() const { return _kind; }
    const QString& text() const { return _text; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    Kind _kind;
    QString _text;
    std::string _what;
};

// The sentence of a failure of the SSH layer: a transport failure's message, the SSH client's own text, else what
// the failure says ("Something went wrong." when it says nothing).
QString sshFailureText(const std::exception_ptr& failure);

// The server's host key as the client reports it.
struct SshHostKey {
    // The host-key algorithm name, such as ssh-ed25519.
    QString type;
    // "SHA256:" and the unpadded standard Base64 digest of the key blob.
    QString fingerprint;
};

class SshClient : public QObject {
    Q_OBJECT
public:
    using Job = std::function<void(detail::SshWorker& worker, bool cancelled)>;

    // Idle time after which a keep-alive message is sent on an open shell.
    static constexpr std::chrono::seconds kKeepAliveInterval{30};

    SshClient(QString host, int port, QString user, QObject* parent = nullptr);
    ~SshClient() override;

    const QString& host() const { return _host; }
    int port() const { return _port; }
    const QString& user() const { return _user; }

    // Opens the TCP connection (TCP_NODELAY and keep-alive probes on) and runs the SSH handshake; answers the
    // server's host key. Fails with SshFailure.
    QCoro::Task<SshHostKey> handshake();
    // Runs blocking libssh work on the connection's thread, after the work posted before it; answers its result
    // or raises its failure (SshFailure closed when the connection was closed first).
    template <typename T> QCoro::Task<T> run(std::function<T(ssh_session)> job);

    // Opens an interactive shell with a pseudo-terminal; its output arrives as shellOutput, its end as
    // shellEnded. Fails with SshFailure.
    QCoro::Task<> openShell(QString terminalType, int columns, int rows);
    // Writes to the shell's standard input; nothing when no shell is open.
    void writeShell(std::string bytes);
    // Sends a window-change request; nothing when no shell is open.
    void resizeShell(int columns, int rows);
    // Keeps reading the connection between jobs while no shell is open, so that its end is noticed: shellEnded is
    // then emitted when the server or the network ends the connection. Nothing when a shell is open.
    void watchConnection();
    // Closes the shell, then the connection, on the connection's thread; later work fails as closed. Safe to call
    // more than once.
    void close();
    bool isClosed() const { return _closed; }

Q_SIGNALS:
    // A chunk of the shell's standard output or standard error, in arrival order.
    void shellOutput(const QByteArray& chunk);
    // The shell or the connection ended (emitted once).
    void shellEnded();

private:
    friend struct detail::SshWorker;
    void post(Job job);

    QString _host;
    int _port;
    QString _user;
    bool _closed = false;
    std::shared_ptr<detail::SshWorker> _worker;
};

template <typename T> QCoro::Task<T> SshClient::run(std::function<T(ssh_session)> job) {
    auto promise = std::make_shared<QPromise<WorkerOutcome<T>>>();
    promise->start();
    QFuture<WorkerOutcome<T>> future = promise->future();
    post([promise, job = std::move(job)](detail::SshWorker& worker, bool cancelled) {
        WorkerOutcome<T> outcome;
        if (cancelled) {
            outcome.error = std::make_exception_ptr(
                SshFailure(SshFailure::Kind::closed, QStringLiteral("The connection was closed.")));
        } else {
            try {
                outcome.value.emplace(job(detail::sessionOf(worker)));
            } catch (...) {
                outcome.error = std::current_exception();
            }
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    WorkerOutcome<T> outcome = co_await future;
    co_return outcome.take();
}

} // namespace zelvon
