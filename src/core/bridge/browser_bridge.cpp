#include "core/bridge/browser_bridge.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>

#include "base/bytes.h"
#include "base/worker_outcome.h"
#include "core/bridge/bridge_protocol.h"
#include "core/bridge/url_matching.h"
#include "core/items/password_tools.h"

namespace zelvon {

struct BrowserBridge::Connection {
    // The connection's own descriptor: bytes are read into and written from buffers of the bridge that are wiped,
    // never through a socket class's buffers, which would free copies of tokens and passwords as they are.
    int fd = -1;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    // Answer bytes the peer has not taken yet.
    SecretText output;
    // Close once the output is sent.
    bool closing = false;
    BridgeLineReader reader;
    // Bytes read from the peer and not yet split into lines, from `unreadAt` on.
    SecretText unread;
    std::size_t unreadAt = 0;
    // Requests whose answers are not ready.
    std::size_t waiting = 0;
    // Inside pump(): an answer made meanwhile does not start another.
    bool pumping = false;
    TimerHandle idle;
    // Runs out unless the connection shows the token first.
    TimerHandle tokenDeadline;
    bool authenticated = false;
    bool closed = false;
    // When it came, among the bridge's connections.
    std::uint64_t order = 0;

    // Whether the connection may take its next line now.
    bool mayTakeLine() const {
        return !closed && !closing && output.empty() && waiting < BrowserBridge::maxWaitingRequests;
    }
};

struct BrowserBridge::RequestContext {
    QString caller;
    std::optional<QUrl> page;
    std::optional<QString> topSite;
    std::function<bool()> connectionClosed;
};

namespace {

constexpr std::size_t kBridgeMaxUserName = 256;
constexpr std::size_t kBridgeMaxPassword = 1024;
// Bytes read from a connection at once.
constexpr std::size_t kBridgeReadChunk = 16 * 1024;
// A bridge file is a few dozen bytes; anything much larger is not one.
constexpr qint64 kBridgeFileMaxSize = 4096;

const Json& requestField(const Json& request, const char* key) {
    static const Json none;
    const auto it = request.find(key);
    return it == request.end() ? none : *it;
}

// A JSON value as the text the extension means by it: a text as it is, anything else in its JSON form.
QString requestText(const Json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// UTF-16 code units of a UTF-8 text.
std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            units += (byte & 0xF8) == 0xF0 ? 2 : 1;
    }
    return units;
}

// A text field of at most `limit` characters, trimmed; none for anything else.
std::optional<QString> boundedName(const Json& value, std::size_t limit) {
    if (!value.is_string() || utf16Units(value.get_ref<const std::string&>()) > limit)
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>()).trimmed();
}

// A secret text field of at most `limit` characters, read straight into a wiped buffer; none for anything else.
std::optional<SecretText> boundedSecret(const Json& value, std::size_t limit) {
    if (!value.is_string() || utf16Units(value.get_ref<const std::string&>()) > limit)
        return std::nullopt;
    return SecretText(value.get_ref<const std::string&>());
}

// The ready answer with room for `extra` more members (an object copies its members when it grows).
Json readyAnswer(std::size_t extra) {
    Json out = reservedObject(2 + extra);
    out["ok"] = true;
    out["state"] = "ready";
    return out;
}

// The server socket: hands each accepted descriptor over as it is, without a socket object around it.
class BridgeServer final : public QTcpServer {
public:
    explicit BridgeServer(std::function<void(qintptr)> accepted)
        : _accepted(std::move(accepted)) {}

protected:
    void incomingConnection(qintptr descriptor) override { _accepted(descriptor); }

private:
    std::function<void(qintptr)> _accepted;
};

[[noreturn]] void failWrite(const char* step, const QString& path, int error) {
    throw BridgeStartError(std::string("Could not ") + step + " " + path.toStdString() + ": " + std::strerror(error));
}

// Makes the folder and its missing parents, each new one readable by the user only.
void makePrivateFolders(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path.at(i) != '/')
            continue;
        const QByteArray part = path.left(i);
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            failWrite("create the folder", QFile::decodeName(part), errno);
    }
    // The folder may have been there before: it must be this user's own folder, not a link, that nobody else may
    // write to, or another user could swap the bridge file.
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        failWrite("use the folder", folder, errno);
    if (!S_ISDIR(info.st_mode))
        failWrite("use the folder", folder, ENOTDIR);
    if (info.st_uid != ::geteuid())
        throw BridgeStartError("The folder " + folder.toStdString() + " belongs to another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw BridgeStartError("Others may write to the folder " + folder.toStdString());
}

void writeWholeFile(int fd, std::string_view text, const QString& path) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failWrite("write", path, errno);
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

BrowserBridge::BrowserBridge(BridgeHost& host, QString directory, Clock& clock)
    : _host(host)
    , _directory(std::move(directory))
    , _clock(clock) {}

BrowserBridge::~BrowserBridge() {
    *_alive = false;
    stop();
}

std::size_t BrowserBridge::heldBytes() const {
    std::size_t held = 0;
    for (const auto& [key, connection] : _connections)
        held += connection->output.size() + (connection->unread.size() - connection->unreadAt) +
                connection->reader.pendingBytes();
    return held;
}

quint16 BrowserBridge::port() const {
    return _server ? _server->serverPort() : 0;
}

QString BrowserBridge::bridgeFilePath() const {
    return _directory + QLatin1Char('/') + QLatin1String(kBridgeFileName);
}

QCoro::Task<> BrowserBridge::start() {
    if (_server)
        co_return;
    auto alive = _alive;
    // A file left by a program that was killed names a port that anyone may have taken since: it goes before this
    // bridge listens, so that it is never read while this one starts.
    if (isStaleBridgeFile(bridgeFilePath()))
        QFile::remove(bridgeFilePath());
    auto server = std::make_unique<BridgeServer>([this](qintptr descriptor) { serve(static_cast<int>(descriptor)); });
    server->setListenBacklogSize(256);
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0))
        throw BridgeStartError("Could not listen on 127.0.0.1: " + server->errorString().toStdString());
    QTcpServer* bound = server.get();
    _server = std::move(server);
    _token = makeBridgeToken();

    const QString path = bridgeFilePath();
    auto text = std::make_shared<SecretText>();
    {
        SecretJson file(reservedObject(3));
        file.value()["port"] = static_cast<int>(bound->serverPort());
        file.value()["token"] = std::string(_token.view());
        file.value()["pid"] = static_cast<std::int64_t>(QCoreApplication::applicationPid());
        *text = dumpSecretJson(*file);
    }

    bool written = false;
    std::exception_ptr failure;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    _fileCancelled = cancelled;
    try {
        // The text is shared, never copied, with the thread that writes it; the last holder wipes it.
        auto writing = offThread<bool>([path, text, cancelled] {
            writePrivateFile(path, text->view());
            // Stopped while it was written (the program may have ended meanwhile): the file goes at once.
            if (cancelled->load())
                QFile::remove(path);
            return true;
        });
        written = co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }

    if (!*alive) {
        // The bridge went while the file was written; its stop could not see this file yet.
        if (written)
            QFile::remove(path);
        co_return;
    }
    if (failure) {
        if (_server.get() == bound) {
            _server.reset();
            _token.clear();
        }
        std::rethrow_exception(failure);
    }
    if (!_server)
        QFile::remove(path); // stopped meanwhile
}

namespace {

// The program that a process runs, as the link /proc/<pid>/exe names it; empty when it cannot be read.
QByteArray bridgeProcessProgram(const QByteArray& process) {
    char target[4096];
    const QByteArray link = "/proc/" + process + "/exe";
    const ssize_t size = ::readlink(link.constData(), target, sizeof target);
    return size > 0 && static_cast<std::size_t>(size) < sizeof target ? QByteArray(target, size) : QByteArray();
}

} // namespace

bool BrowserBridge::isStaleBridgeFile(const QString& file) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno != ENOENT; // a link or something unreadable in its place is no file of a running bridge
    // The file holds the token: it is read into wiped buffers only.
    SecretText text = SecretText::withCapacity(kBridgeFileMaxSize);
    std::array<char, kBridgeFileMaxSize> buffer{};
    ssize_t read = 0;
    do {
        read = ::read(fd, buffer.data(), buffer.size());
    } while (read < 0 && errno == EINTR);
    ::close(fd);
    if (read > 0)
        text.append(std::string_view(buffer.data(), static_cast<std::size_t>(read)));
    explicit_bzero(buffer.data(), buffer.size());
    if (read <= 0 || read >= kBridgeFileMaxSize)
        return true;
    const SecretJson parsed(parseSecretJson(text.view()));
    const Json& pid = requestField(*parsed, "pid");
    if (!pid.is_number_integer() || pid.get<std::int64_t>() <= 0)
        return true;
    const QByteArray self = bridgeProcessProgram("self");
    if (self.isEmpty())
        return false; // nothing to compare with: leave the file to be replaced as usual
    return bridgeProcessProgram(QByteArray::number(pid.get<std::int64_t>())) != self;
}

void BrowserBridge::stop() {
    if (auto cancelled = std::exchange(_fileCancelled, nullptr))
        cancelled->store(true);
    auto server = std::move(_server);
    _token.clear();
    if (server)
        server->close();
    auto connections = std::exchange(_connections, {});
    for (auto& [key, connection] : connections)
        dropConnection(connection);
    server.reset();
    QFile::remove(bridgeFilePath());
}

void BrowserBridge::writePrivateFile(const QString& file, std::string_view text) {
    const QString folder = QFileInfo(file).absolutePath();
    makePrivateFolders(folder);

    QByteArray staging = QFile::encodeName(folder + QLatin1String("/.staging-XXXXXX"));
    if (!::mkdtemp(staging.data()))
        failWrite("create a private folder in", folder, errno);
    const QByteArray staged = staging + "/staged";
    const QByteArray target = QFile::encodeName(file);

    const auto discard = [&] {
        ::unlink(staged.constData());
        ::rmdir(staging.constData());
    };
    try {
        const int fd = ::open(staged.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            failWrite("create", QFile::decodeName(staged), errno);
        try {
            // The mode is exact whatever the process's umask.
            if (::fchmod(fd, 0600) != 0)
                failWrite("protect", QFile::decodeName(staged), errno);
            writeWholeFile(fd, text, QFile::decodeName(staged));
            if (::fsync(fd) != 0)
                failWrite("sync", QFile::decodeName(staged), errno);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0)
            failWrite("close", QFile::decodeName(staged), errno);
        // rename replaces the target in one step: readers see the old file or the new one, never a part.
        if (::rename(staged.constData(), target.constData()) != 0)
            failWrite("replace", file, errno);
    } catch (...) {
        discard();
        throw;
    }
    ::rmdir(staging.constData());
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

bool BrowserBridge::makeRoom() {
    for (;;) {
        std::size_t waitingForToken = 0;
        std::shared_ptr<Connection> oldest;
        for (const auto& [key, connection] : _connections) {
            if (connection->authenticated)
                continue;
            ++waitingForToken;
            if (!oldest || connection->order < oldest->order)
                oldest = connection;
        }
        if (_connections.size() < maxConnections && waitingForToken < maxUnauthenticated)
            return true;
        if (!oldest)
            return false;
        // Its token may have come meanwhile without being read yet (connections are accepted before their bytes
        // are read): read first, and let it go only if it still has not shown the token.
        pump(oldest);
        if (!oldest->closed && !oldest->authenticated) {
            dropConnection(oldest);
            return true;
        }
    }
}

void BrowserBridge::serve(int fd) {
    if (fd < 0)
        return;
    // Every connection holds a descriptor and buffers: a local process may not take them all.
    if (!makeRoom()) {
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->order = ++_accepted;
    _connections.emplace(connection.get(), connection);
    restartIdleTimer(connection);

    std::weak_ptr<Connection> weak = connection;
    connection->tokenDeadline = _clock.schedule(tokenDeadline, [this, weak] {
        if (auto c = weak.lock(); c && !c->authenticated)
            dropConnection(c);
    });
    connection->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(connection->readable.get(), &QSocketNotifier::activated, this, [this, weak] {
        if (auto c = weak.lock())
            pump(c);
    });
    connection->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connection->writable->setEnabled(false);
    connect(connection->writable.get(), &QSocketNotifier::activated, this, [this, weak] {
        if (auto c = weak.lock())
            flushConnection(c);
    });
    // The extension's program sends its line right after connecting: it is often here already.
    pump(connection);
}

void BrowserBridge::pump(const std::shared_ptr<Connection>& connection) {
    if (connection->pumping)
        return;
    connection->pumping = true;
    while (connection->mayTakeLine()) {
        if (connection->unreadAt < connection->unread.size()) {
            std::vector<BridgeLine> lines;
            connection->unreadAt +=
                connection->reader.feedOneLine(connection->unread.view().substr(connection->unreadAt), lines);
            if (connection->unreadAt >= connection->unread.size()) {
                connection->unread.clear();
                connection->unreadAt = 0;
            }
            for (BridgeLine& line : lines)
                takeLine(connection, std::move(line));
            if (!connection->closed && connection->reader.status() == BridgeLineReader::Status::malformed)
                dropConnection(connection);
            continue;
        }
        if (!receive(connection))
            break;
    }
    connection->pumping = false;
    // Bytes wait in the socket (and hold up the peer) until the connection may take them.
    if (connection->readable)
        connection->readable->setEnabled(connection->mayTakeLine());
}

bool BrowserBridge::receive(const std::shared_ptr<Connection>& connection) {
    // Read into one buffer that is wiped after each read: requests carry the token and passwords.
    std::array<char, kBridgeReadChunk> buffer{};
    for (;;) {
        const ssize_t read = ::recv(connection->fd, buffer.data(), buffer.size(), 0);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (read <= 0) {
            // The peer closed the connection, or it failed.
            dropConnection(connection);
            return false;
        }
        if (connection->unread.capacity() < kBridgeReadChunk)
            connection->unread.reserve(kBridgeReadChunk);
        connection->unread.clear();
        connection->unreadAt = 0;
        connection->unread.append(std::string_view(buffer.data(), static_cast<std::size_t>(read)));
        explicit_bzero(buffer.data(), static_cast<std::size_t>(read));
        return true;
    }
}

void BrowserBridge::takeLine(const std::shared_ptr<Connection>& connection, BridgeLine line) {
    restartIdleTimer(connection);
    if (line.tooLong) {
        writeAnswer(connection, bridge_answer::failure("bad_request"));
        if (!connection->authenticated)
            closeAfterAnswer(connection);
        return;
    }
    std::optional<SecretJson> request = parseBridgeRequest(line.text.view());
    line.text.clear();
    if (!connection->authenticated) {
        // A peer that does not show the token in its first line gets one answer and no second try.
        if (!request) {
            writeAnswer(connection, bridge_answer::failure("bad_request"));
            closeAfterAnswer(connection);
            return;
        }
        if (!bridgeTokenMatches(requestField(request->value(), "token"), _token)) {
            writeAnswer(connection, bridge_answer::failure("unauthorized"));
            closeAfterAnswer(connection);
            return;
        }
        connection->authenticated = true;
        connection->tokenDeadline.cancel();
    }
    answerLine(connection, std::move(request));
}

void BrowserBridge::writeAnswer(const std::shared_ptr<Connection>& connection, const Json& answer) {
    if (connection->closed || connection->closing)
        return;
    const SecretText line = bridgeAnswerLine(answer);
    connection->output.append(line.view());
    flushConnection(connection);
}

void BrowserBridge::flushConnection(const std::shared_ptr<Connection>& connection) {
    if (connection->closed)
        return;
    std::size_t sent = 0;
    const std::size_t size = connection->output.size();
    while (sent < size) {
        const ssize_t n = ::send(connection->fd, connection->output.data() + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0) {
            dropConnection(connection);
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (sent == size) {
        connection->output.clear();
    } else if (sent > 0) {
        // Keep what is left in a buffer of its own; the old one is wiped as it goes.
        SecretText rest(std::string_view(connection->output.data() + sent, size - sent));
        connection->output = std::move(rest);
    }
    const bool waiting = !connection->output.empty();
    connection->writable->setEnabled(waiting);
    if (!waiting && connection->closing)
        dropConnection(connection);
    else if (!waiting)
        pump(connection); // the next lines may go on
}

void BrowserBridge::restartIdleTimer(const std::shared_ptr<Connection>& connection) {
    std::weak_ptr<Connection> weak = connection;
    connection->idle = _clock.schedule(idleLimit, [this, weak] {
        if (auto c = weak.lock())
            dropConnection(c);
    });
}

void BrowserBridge::dropConnection(const std::shared_ptr<Connection>& connection) {
    if (connection->closed)
        return;
    connection->closed = true;
    connection->idle.cancel();
    connection->tokenDeadline.cancel();
    _connections.erase(connection.get());
    // The notifiers go before the descriptor is closed.
    connection->readable.reset();
    connection->writable.reset();
    connection->output.clear();
    connection->unread.clear();
    connection->unreadAt = 0;
    if (connection->fd >= 0) {
        ::close(std::exchange(connection->fd, -1));
    }
}

void BrowserBridge::closeAfterAnswer(const std::shared_ptr<Connection>& connection) {
    if (connection->closed)
        return;
    connection->closing = true;
    connection->idle.cancel();
    connection->tokenDeadline.cancel();
    connection->readable->setEnabled(false);
    if (connection->output.empty())
        dropConnection(connection);
}

// Lines of one connection are answered as they arrive; an answer waiting for the user holds up no other line.
QCoro::Task<> BrowserBridge::answerLine(std::shared_ptr<Connection> connection, std::optional<SecretJson> request) {
    ++connection->waiting;
    SecretJson answer(bridge_answer::failure("bad_request"));
    if (request) {
        std::weak_ptr<Connection> weak = connection;
        std::function<bool()> closed = [weak] {
            const auto c = weak.lock();
            return !c || c->closed;
        };
        try {
            auto handling = handle(std::move(*request), std::move(closed));
            answer = SecretJson(co_await handling);
        } catch (...) {
            answer = SecretJson(bridge_answer::failure("bad_request"));
        }
    }
    --connection->waiting;
    // A connection that went (the bridge too, when it stopped) takes nothing more.
    if (connection->closed)
        co_return;
    writeAnswer(connection, *answer);
    pump(connection);
}

QCoro::Task<Json> BrowserBridge::handle(SecretJson secretRequest, std::function<bool()> connectionClosed) {
    const Json& request = secretRequest.value();
    if (!bridgeTokenMatches(requestField(request, "token"), _token))
        co_return bridge_answer::failure("unauthorized");
    const auto caller = bridgeCallerId(requestField(request, "caller"));
    if (!caller)
        co_return bridge_answer::failure("bad_caller");
    if (!_host.bridgeVaultUsable())
        co_return bridge_answer::locked();
    if (!_host.isExtensionApproved(*caller)) {
        _host.requestExtensionApproval(*caller);
        co_return bridge_answer::unpaired(*caller);
    }

    RequestContext context{*caller, fillablePage(requestField(request, "url")), std::nullopt,
                           std::move(connectionClosed)};
    if (const Json& top = requestField(request, "top"); context.page && top.is_string()) {
        const auto topUrl = parsePageAddress(QString::fromStdString(top.get<std::string>()));
        if (topUrl && !pageHost(*topUrl).isEmpty() && pageHost(*topUrl) != pageHost(*context.page))
            context.topSite = pageHost(*topUrl);
    }

    const Json& typeField = requestField(request, "type");
    const std::string type = typeField.is_string() ? typeField.get<std::string>() : std::string();
    if (type == "status")
        co_return bridge_answer::ready();
    if (type == "matches")
        co_return serveMatches(context);
    if (type == "fill") {
        auto serving = serveFill(std::move(context), requestField(request, "item"));
        Json answer = co_await serving;
        co_return answer;
    }
    if (type == "totp") {
        auto serving = serveTotp(std::move(context), requestField(request, "item"));
        Json answer = co_await serving;
        co_return answer;
    }
    if (type == "save") {
        auto serving = serveSave(std::move(context), boundedName(requestField(request, "username"), kBridgeMaxUserName),
                                 boundedSecret(requestField(request, "password"), kBridgeMaxPassword));
        Json answer = co_await serving;
        co_return answer;
    }
    if (type == "generate") {
        auto serving =
            serveGenerate(std::move(context), boundedName(requestField(request, "username"), kBridgeMaxUserName));
        Json answer = co_await serving;
        co_return answer;
    }
    co_return bridge_answer::failure("unknown_type");
}

Json BrowserBridge::serveMatches(const RequestContext& context) {
    if (!context.page) {
        Json out = readyAnswer(2);
        out["fillable"] = false;
        out["items"] = Json::array();
        return out;
    }
    if (!matchAllowed(*context.page))
        return bridge_answer::refused("rate_limited");
    Json items = Json::array();
    for (const VaultItem& login : _host.loginsFor(*context.page)) {
        Json entry = Json::object();
        entry["id"] = login.id.toStdString();
        entry["name"] = login.name.toStdString();
        entry["username"] = login.username.toStdString();
        entry["totp"] = _host.hasTotpFor(login);
        items.push_back(std::move(entry));
    }
    Json out = readyAnswer(2);
    out["fillable"] = true;
    out["items"] = std::move(items);
    return out;
}

QCoro::Task<Json> BrowserBridge::serveFill(RequestContext context, Json item) {
    auto alive = _alive;
    const auto login = context.page ? loginForRequest(*context.page, item) : std::nullopt;
    if (!login)
        co_return bridge_answer::refused("no_match");
    if (!sensitiveAllowed())
        co_return bridge_answer::refused("rate_limited");
    auto asking = confirm(context, BridgeAsk::fill, login->id, login->name, QString());
    std::optional<Json> refusal = co_await asking;
    if (refusal)
        co_return *refusal;

    std::optional<VaultItem> revealed;
    try {
        auto revealing = _host.reveal(login->id);
        revealed = co_await revealing;
    } catch (...) {
    }
    if (!*alive)
        co_return bridge_answer::refused("gone");
    if (!revealed)
        co_return bridge_answer::refused("unavailable");
    _host.noteBrowserRelease(context.caller, *context.page, login->id);
    _host.recordBrowserFill(pageHost(*context.page), login->name);
    Json out = readyAnswer(4);
    out["username"] = revealed->username.toStdString();
    out["password"] = std::string(revealed->password.view());
    out["weak"] = isWeakPassword(revealed->password);
    out["totp"] = _host.hasTotpFor(*revealed);
    co_return out;
}

QCoro::Task<Json> BrowserBridge::serveTotp(RequestContext context, Json item) {
    auto alive = _alive;
    auto login = context.page ? loginForRequest(*context.page, item) : std::nullopt;
    if (!login || !_host.hasTotpFor(*login))
        co_return bridge_answer::refused("no_match");
    if (!sensitiveAllowed())
        co_return bridge_answer::refused("rate_limited");
    auto asking = confirm(context, BridgeAsk::totp, login->id, login->name, QString());
    std::optional<Json> refusal = co_await asking;
    if (refusal)
        co_return *refusal;

    std::optional<TotpCode> code;
    try {
        auto computing = _host.totpForBrowser(*login);
        code = co_await computing;
    } catch (...) {
    }
    if (!*alive)
        co_return bridge_answer::refused("gone");
    if (!code)
        co_return bridge_answer::refused("unavailable");
    _host.recordBrowserFill(pageHost(*context.page), login->name + QStringLiteral(" (code)"));
    const auto validUntil =
        std::chrono::duration_cast<std::chrono::milliseconds>(code->validUntil.time_since_epoch()).count();
    Json out = readyAnswer(2);
    out["code"] = code->code.toStdString();
    out["valid_until"] = static_cast<std::int64_t>(validUntil);
    co_return out;
}

QCoro::Task<Json> BrowserBridge::serveSave(RequestContext context, std::optional<QString> userName,
                                           std::optional<SecretText> password) {
    auto alive = _alive;
    if (!context.page)
        co_return bridge_answer::refused("no_match");
    if (!userName || userName->isEmpty() || !password || password->empty())
        co_return bridge_answer::refused("nothing_to_save");
    if (!sensitiveAllowed())
        co_return bridge_answer::refused("rate_limited");

    std::optional<VaultItem> existing;
    for (VaultItem& login : _host.loginsFor(*context.page)) {
        if (login.username.compare(*userName, Qt::CaseInsensitive) == 0) {
            existing = std::move(login);
            break;
        }
    }
    if (existing && (!existing->canUpdate || !existing->canView))
        co_return bridge_answer::refused("not_allowed");

    const BridgeAsk ask = existing ? BridgeAsk::update : BridgeAsk::save;
    const QString itemId = existing ? existing->id : QString();
    const QString itemName = existing ? existing->name : pageHost(*context.page);
    auto asking = confirm(context, ask, itemId, itemName, *userName);
    std::optional<Json> refusal = co_await asking;
    if (refusal)
        co_return *refusal;

    std::optional<Json> answer;
    try {
        if (existing) {
            auto updating = _host.updatePasswordFromBrowser(*existing, std::move(*password));
            const bool changed = co_await updating;
            Json out = readyAnswer(3);
            out["saved"] = "updated";
            out["changed"] = changed;
            out["name"] = existing->name.toStdString();
            answer = std::move(out);
        } else {
            auto saving = _host.saveLoginFromBrowser(*context.page, *userName, std::move(*password));
            const VaultItem created = co_await saving;
            Json out = readyAnswer(2);
            out["saved"] = "created";
            out["name"] = created.name.toStdString();
            answer = std::move(out);
        }
    } catch (...) {
    }
    if (!*alive)
        co_return bridge_answer::refused("gone");
    if (!answer)
        co_return bridge_answer::refused("unavailable");
    co_return *answer;
}

QCoro::Task<Json> BrowserBridge::serveGenerate(RequestContext context, std::optional<QString> userNameField) {
    auto alive = _alive;
    const QString userName = userNameField.value_or(QString());
    if (!context.page)
        co_return bridge_answer::refused("no_match");
    if (!sensitiveAllowed())
        co_return bridge_answer::refused("rate_limited");
    auto asking = confirm(context, BridgeAsk::generate, QString(), pageHost(*context.page), userName);
    std::optional<Json> refusal = co_await asking;
    if (refusal)
        co_return *refusal;

    QString generated =
        generatePassword(PasswordOptions{.length = 20, .uppercase = true, .digits = true, .symbols = true});
    const SecretText password(generated);
    wipeText(generated);
    std::optional<VaultItem> created;
    try {
        auto saving = _host.saveLoginFromBrowser(*context.page, userName, password);
        created = co_await saving;
    } catch (...) {
    }
    if (!*alive)
        co_return bridge_answer::refused("gone");
    if (!created)
        co_return bridge_answer::refused("unavailable");
    _host.noteBrowserRelease(context.caller, *context.page, created->id);
    Json out = readyAnswer(2);
    out["password"] = std::string(password.view());
    out["name"] = created->name.toStdString();
    co_return out;
}

QCoro::Task<std::optional<Json>> BrowserBridge::confirm(RequestContext context, BridgeAsk ask, QString itemId,
                                                        QString itemName, QString userName) {
    auto alive = _alive;
    auto asking = _host.confirmBrowser(context.connectionClosed, context.caller, itemId, std::move(itemName), ask,
                                       *context.page, context.topSite, std::move(userName));
    const std::optional<FillDecision> decision = co_await asking;
    if (!*alive)
        co_return bridge_answer::refused("gone");
    if (!decision)
        co_return bridge_answer::refused("busy");
    if (*decision == FillDecision::deny)
        co_return bridge_answer::refused("denied");
    if (context.connectionClosed && context.connectionClosed())
        co_return bridge_answer::refused("gone");
    if (!_host.bridgeVaultUsable())
        co_return bridge_answer::lockedWhileAsking();
    if (!_host.isExtensionApproved(context.caller))
        co_return bridge_answer::refused("no_match");
    if (!itemId.isEmpty()) {
        bool listed = false;
        for (const VaultItem& login : _host.loginsFor(*context.page))
            listed = listed || login.id == itemId;
        if (!listed)
            co_return bridge_answer::refused("no_match");
    }
    co_return std::nullopt;
}

std::optional<VaultItem> BrowserBridge::loginForRequest(const QUrl& page, const Json& item) {
    const QString wanted = requestText(item);
    for (VaultItem& login : _host.loginsFor(page))
        if (login.id == wanted)
            return std::move(login);
    return std::nullopt;
}

bool BrowserBridge::matchAllowed(const QUrl& page) {
    const TimePoint now = _clock.now();
    std::erase_if(_matchTimes, [&](const auto& entry) { return now - entry.second > rateWindow; });
    const QString host = pageHost(page);
    if (!_matchTimes.contains(host) && _matchTimes.size() >= maxMatchHosts)
        return false;
    _matchTimes[host] = now;
    return true;
}

bool BrowserBridge::sensitiveAllowed() {
    const TimePoint now = _clock.now();
    while (!_sensitiveTimes.empty() && now - _sensitiveTimes.front() > rateWindow)
        _sensitiveTimes.pop_front();
    if (_sensitiveTimes.size() >= maxSensitiveRequests)
        return false;
    _sensitiveTimes.push_back(now);
    return true;
}

} // namespace zelvon
