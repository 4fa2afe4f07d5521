#include "core/ssh/ssh_client.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/terminal/terminal_transport.h"

namespace zelvon {

SshFailure::SshFailure(Kind kind, QString text)
    : _kind(kind)
    , _text(std::move(text))
    , _what(_text.toStdString()) {}

QString sshFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransportException& e) {
        return e.message();
    } catch (const SshFailure& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Something went wrong.");
    }
}

namespace detail {

struct SshWorker {
    // Set once, read by both threads.
    SshClient* owner = nullptr;
    std::string host;
    int port = 22;
    std::string user;
    int wakeFd = -1;

    std::mutex mutex;
    std::deque<SshClient::Job> jobs;
    bool stopRequested = false;
    bool finished = false;

    std::mutex socketMutex;
    int socketFd = -1;
    std::atomic<bool> shellOpen{false};

    // Owned by the worker thread.
    ssh_session session = nullptr;
    ssh_channel shell = nullptr;
    ssh_event event = nullptr;
    ssh_channel_callbacks_struct channelCallbacks{};
    bool shellEnding = false;
    bool shellEndReported = false;

    std::thread thread;

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof(one));
    }
    void drainWake() {
        std::uint64_t value;
        while (::read(wakeFd, &value, sizeof(value)) > 0) {
        }
    }
    // Unblocks any blocking call on the connection's socket.
    void shutdownSocket() {
        std::lock_guard lock(socketMutex);
        if (socketFd >= 0)
            ::shutdown(socketFd, SHUT_RDWR);
    }
    void requestStop(bool force) {
        {
            std::lock_guard lock(mutex);
            stopRequested = true;
        }
        if (force || !shellOpen.load())
            shutdownSocket();
        wake();
    }
    bool hasQueuedWork() {
        std::lock_guard lock(mutex);
        return stopRequested || !jobs.empty();
    }
    void post(SshClient::Job job) {
        {
            std::lock_guard lock(mutex);
            if (!finished) {
                jobs.push_back(std::move(job));
                wake();
                return;
            }
        }
        job(*this, true);
    }
    void postToOwner(std::function<void(SshClient&)> call) {
        SshClient* target = owner;
        QMetaObject::invokeMethod(
            target, [target, call = std::move(call)] { call(*target); }, Qt::QueuedConnection);
    }

    void reportShellEnd() {
        if (shellEndReported)
            return;
        shellEndReported = true;
        postToOwner([](SshClient& client) { Q_EMIT client.shellEnded(); });
    }
    void stopPumping() {
        if (event) {
            if (session)
                ssh_event_remove_session(event, session);
            ssh_event_remove_fd(event, wakeFd);
            ssh_event_free(event);
            event = nullptr;
        }
    }
    void closeEverything() {
        stopPumping();
        if (shell) {
            if (ssh_channel_is_open(shell) && session && ssh_is_connected(session))
                ssh_channel_close(shell);
            ssh_channel_free(shell);
            shell = nullptr;
        }
        shellOpen = false;
        if (session) {
            if (ssh_is_connected(session))
                ssh_disconnect(session);
            ssh_free(session);
            session = nullptr;
        }
        std::lock_guard lock(socketMutex);
        if (socketFd >= 0) {
            ::close(socketFd);
            socketFd = -1;
        }
    }

    void loop() {
        const int keepAliveMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(SshClient::kKeepAliveInterval).count());
        for (;;) {
            drainWake();
            std::deque<SshClient::Job> batch;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                batch.swap(jobs);
                stop = stopRequested;
            }
            for (SshClient::Job& job : batch)
                job(*this, false);
            if (stop)
                break;
            // A blocking libssh call in a job also polls the wake-up descriptor once it is part of the event, and
            // empties it; work queued meanwhile would then wait for the keep-alive interval. So the queue itself
            // decides whether to wait.
            const bool queued = hasQueuedWork();
            if (event) {
                const int rc = ssh_event_dopoll(event, queued ? 0 : keepAliveMs);
                if (rc == SSH_AGAIN && !queued && session && ssh_is_connected(session))
                    ssh_send_ignore(session, "");
                if (rc == SSH_ERROR || shellEnding || !session || !ssh_is_connected(session) ||
                    (shell && (ssh_channel_is_closed(shell) || ssh_channel_is_eof(shell)))) {
                    stopPumping();
                    reportShellEnd();
                }
            } else if (!queued) {
                pollfd wait{wakeFd, POLLIN, 0};
                ::poll(&wait, 1, -1);
            }
            drainWake();
        }
        closeEverything();
        if (shellOpenedOnce)
            reportShellEnd();
        std::deque<SshClient::Job> rest;
        {
            std::lock_guard lock(mutex);
            finished = true;
            rest.swap(jobs);
        }
        for (SshClient::Job& job : rest)
            job(*this, true);
    }

    bool shellOpenedOnce = false;

    static int onWake(socket_t, int, void* user) {
        static_cast<SshWorker*>(user)->drainWake();
        return 0;
    }
    static int onShellData(ssh_session, ssh_channel, void* data, uint32_t length, int, void* user) {
        auto* self = static_cast<SshWorker*>(user);
        QByteArray chunk(static_cast<const char*>(data), static_cast<qsizetype>(length));
        self->postToOwner([chunk = std::move(chunk)](SshClient& client) { Q_EMIT client.shellOutput(chunk); });
        return static_cast<int>(length);
    }
    static void onShellEof(ssh_session, ssh_channel, void* user) { static_cast<SshWorker*>(user)->shellEnding = true; }
    static void onShellClose(ssh_session, ssh_channel, void* user) {
        static_cast<SshWorker*>(user)->shellEnding = true;
    }
};

ssh_session sessionOf(SshWorker& worker) {
    return worker.session;
}

} // namespace detail

namespace {

QString sshErrorText(ssh_session session) {
    const char* text = session ? ssh_get_error(session) : nullptr;
    return QString::fromUtf8(text && *text ? text : "unknown error");
}

[[noreturn]] void failSsh(ssh_session session) {
    const QString text = sshErrorText(session);
    const bool timedOut = text.contains(QStringLiteral("timeout"), Qt::CaseInsensitive) ||
                          text.contains(QStringLiteral("timed out"), Qt::CaseInsensitive);
    throw SshFailure(timedOut ? SshFailure::Kind::timeout : SshFailure::Kind::protocol, text);
}

void tuneSocket(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    const int idle = 30;
    const int interval = 10;
    const int count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

// Connects a TCP socket to the host and port, trying each address; a stop request abandons the attempt.
int connectTcp(const std::string& host, int port, int wakeFd, const std::function<bool()>& stopping) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0)
        throw SshFailure(SshFailure::Kind::network, QString::fromUtf8(::gai_strerror(resolved)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    int lastError = ECONNREFUSED;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                for (;;) {
                    if (stopping()) {
                        ::close(fd);
                        throw SshFailure(SshFailure::Kind::closed, QStringLiteral("The connection was closed."));
                    }
                    pollfd waits[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
                    if (::poll(waits, 2, -1) < 0 && errno == EINTR)
                        continue;
                    if (waits[0].revents)
                        break;
                    std::uint64_t drained;
                    while (::read(wakeFd, &drained, sizeof(drained)) > 0) {
                    }
                }
                socklen_t len = sizeof(error);
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                    error = errno;
            }
        }
        if (error == 0) {
            const int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            tuneSocket(fd);
            return fd;
        }
        lastError = error;
        ::close(fd);
    }
    if (lastError == ETIMEDOUT)
        throw SshFailure(SshFailure::Kind::timeout, QString::fromUtf8(std::strerror(lastError)));
    throw SshFailure(SshFailure::Kind::network, QString::fromUtf8(std::strerror(lastError)));
}

} // namespace

SshClient::SshClient(QString host, int port, QString user, QObject* parent)
    : QObject(parent)
    , _host(std::move(host))
    , _port(port)
    , _user(std::move(user))
    , _worker(std::make_shared<detail::SshWorker>()) {
    static const int libraryReady = ssh_init();
    (void)libraryReady;
    _worker->owner = this;
    _worker->host = _host.toStdString();
    _worker->port = _port;
    _worker->user = _user.toStdString();
    _worker->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    _worker->thread = std::thread([worker = _worker] { worker->loop(); });
}

SshClient::~SshClient() {
    _closed = true;
    _worker->requestStop(true);
    if (_worker->thread.joinable())
        _worker->thread.join();
    ::close(_worker->wakeFd);
}

void SshClient::post(Job job) {
    _worker->post(std::move(job));
}

QCoro::Task<SshHostKey> SshClient::handshake() {
    auto promise = std::make_shared<QPromise<WorkerOutcome<SshHostKey>>>();
    promise->start();
    QFuture<WorkerOutcome<SshHostKey>> future = promise->future();
    post([promise](detail::SshWorker& w, bool cancelled) {
        WorkerOutcome<SshHostKey> outcome;
        try {
            if (cancelled)
                throw SshFailure(SshFailure::Kind::closed, QStringLiteral("The connection was closed."));
            const int fd = connectTcp(w.host, w.port, w.wakeFd, [&w] {
                std::lock_guard lock(w.mutex);
                return w.stopRequested;
            });
            {
                std::lock_guard lock(w.socketMutex);
                w.socketFd = fd;
            }
            w.session = ssh_new();
            if (!w.session)
                throw SshFailure(SshFailure::Kind::protocol, QStringLiteral("could not create an SSH session"));
            const int off = 0;
            const int on = 1;
            const int quiet = SSH_LOG_NOLOG;
            // Our own socket: libssh closes the duplicate it is given, we close ours.
            const socket_t libsshFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            ssh_options_set(w.session, SSH_OPTIONS_PROCESS_CONFIG, &off);
            ssh_options_set(w.session, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
            ssh_options_set(w.session, SSH_OPTIONS_HOST, w.host.c_str());
            ssh_options_set(w.session, SSH_OPTIONS_PORT, &w.port);
            ssh_options_set(w.session, SSH_OPTIONS_USER, w.user.c_str());
            ssh_options_set(w.session, SSH_OPTIONS_NODELAY, &on);
            ssh_options_set(w.session, SSH_OPTIONS_FD, &libsshFd);
            if (ssh_connect(w.session) != SSH_OK)
                failSsh(w.session);
            ssh_key key = nullptr;
            if (ssh_get_server_publickey(w.session, &key) != SSH_OK || !key)
                failSsh(w.session);
            std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> keyHolder(key, &ssh_key_free);
            char* encoded = nullptr;
            if (ssh_pki_export_pubkey_base64(key, &encoded) != SSH_OK || !encoded)
                failSsh(w.session);
            const QByteArray blob = QByteArray::fromBase64(QByteArray(encoded));
            ssh_string_free_char(encoded);
            SshHostKey hostKey;
            const char* typeName = ssh_key_type_to_char(ssh_key_type(key));
            hostKey.type = QString::fromUtf8(typeName ? typeName : "unknown");
            hostKey.fingerprint =
                hostKeyFingerprint(std::string_view(blob.constData(), static_cast<std::size_t>(blob.size())));
            outcome.value.emplace(std::move(hostKey));
        } catch (...) {
            outcome.error = std::current_exception();
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    WorkerOutcome<SshHostKey> outcome = co_await future;
    co_return outcome.take();
}

QCoro::Task<> SshClient::openShell(QString terminalType, int columns, int rows) {
    auto promise = std::make_shared<QPromise<WorkerOutcome<bool>>>();
    promise->start();
    QFuture<WorkerOutcome<bool>> future = promise->future();
    const std::string term = terminalType.toStdString();
    post([promise, term, columns, rows](detail::SshWorker& w, bool cancelled) {
        WorkerOutcome<bool> outcome;
        try {
            if (cancelled || !w.session)
                throw SshFailure(SshFailure::Kind::closed, QStringLiteral("The connection was closed."));
            ssh_channel channel = ssh_channel_new(w.session);
            if (!channel)
                failSsh(w.session);
            w.shell = channel;
            if (ssh_channel_open_session(channel) != SSH_OK)
                failSsh(w.session);
            if (ssh_channel_request_pty_size(channel, term.c_str(), columns, rows) != SSH_OK)
                failSsh(w.session);
            if (ssh_channel_request_shell(channel) != SSH_OK)
                failSsh(w.session);
            w.channelCallbacks = {};
            ssh_callbacks_init(&w.channelCallbacks);
            w.channelCallbacks.userdata = &w;
            w.channelCallbacks.channel_data_function = &detail::SshWorker::onShellData;
            w.channelCallbacks.channel_eof_function = &detail::SshWorker::onShellEof;
            w.channelCallbacks.channel_close_function = &detail::SshWorker::onShellClose;
            ssh_set_channel_callbacks(channel, &w.channelCallbacks);
            w.event = ssh_event_new();
            ssh_event_add_session(w.event, w.session);
            ssh_event_add_fd(w.event, w.wakeFd, POLLIN, &detail::SshWorker::onWake, &w);
            w.shellOpen = true;
            w.shellOpenedOnce = true;
            outcome.value.emplace(true);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    WorkerOutcome<bool> outcome = co_await future;
    outcome.take();
}

void SshClient::writeShell(std::string bytes) {
    if (_closed || bytes.empty())
        return;
    post([bytes = std::move(bytes)](detail::SshWorker& w, bool cancelled) {
        if (cancelled || !w.shell || !w.event)
            return;
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const int written =
                ssh_channel_write(w.shell, bytes.data() + offset, static_cast<uint32_t>(bytes.size() - offset));
            if (written <= 0)
                break;
            offset += static_cast<std::size_t>(written);
        }
    });
}

void SshClient::resizeShell(int columns, int rows) {
    if (_closed)
        return;
    post([columns, rows](detail::SshWorker& w, bool cancelled) {
        if (!cancelled && w.shell && w.event)
            ssh_channel_change_pty_size(w.shell, columns, rows);
    });
}

void SshClient::watchConnection() {
    if (_closed)
        return;
    post([](detail::SshWorker& w, bool cancelled) {
        if (cancelled || !w.session || w.event)
            return;
        w.event = ssh_event_new();
        ssh_event_add_session(w.event, w.session);
        ssh_event_add_fd(w.event, w.wakeFd, POLLIN, &detail::SshWorker::onWake, &w);
        w.shellOpenedOnce = true;
    });
}

void SshClient::close() {
    if (_closed)
        return;
    _closed = true;
    _worker->requestStop(false);
}

} // namespace zelvon
