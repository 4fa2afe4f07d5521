/*
 * Plays the HTTP server for client tests, driven by the event loop. _accept() wraps each socket in
 * a Connection, whose _read() collects bytes until one request is whole, has _openChannel() try
 * its sealed part, logs it and passes it to _answer(). The reply goes out through _write(), whole,
 * stalled after a part or not at all. A connection serves a single request. The keys and the
 * request log belong to the server, to which each connection holds a reference.
 */
#include "support/loopback_server.h"

#include <cctype>
#include <charconv>

#include <QHostAddress>
#include <QTcpSocket>

#include "crypto/sodium.h"

namespace zelvon::test {

namespace {

constexpr qsizetype kMaxHead = 64 * 1024;
constexpr qsizetype kMaxBody = 80 * 1024 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

Json LoopbackRequest::json() const {
    if (!opened || opened->body.empty())
        return Json();
    // With exceptions turned off the parser hands back a discarded value for bad JSON, which
    // becomes null like an absent body.
    Json value = Json::parse(opened->body.begin(), opened->body.end(), nullptr, false);
    return value.is_discarded() ? Json() : value;
}

LoopbackReply LoopbackReply::json(int status, const Json& value) {
    LoopbackReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = QByteArray::fromStdString(value.dump());
    return reply;
}

LoopbackReply LoopbackReply::refusal(int status, std::string_view code, std::string_view message) {
    return json(status, Json{{"error", Json{{"code", std::string(code)}, {"message", std::string(message)}}}});
}

// One accepted connection: reads requests one after the other and writes the scripted answers.
class LoopbackServer::Connection : public QObject {
public:
    Connection(LoopbackServer& server, QTcpSocket* socket)
        : _server(server)
        , _socket(socket) {
        _socket->setParent(this);
        QObject::connect(_socket, &QTcpSocket::readyRead, this, [this] { _read(); });
        // The socket is a child of this object, so deleting at once would destroy it inside its
        // own signal; deleteLater() waits for the event loop and may be called twice.
        QObject::connect(_socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
        QObject::connect(_socket, &QTcpSocket::errorOccurred, this, [this] { deleteLater(); });
    }

private:
    void _read() {
        // Never reset: bytes that follow the first request are left unread, whether it was
        // answered, refused or met with silence.
        if (_answered)
            return;
        _buffer.append(_socket->readAll());
        const qsizetype headEnd = _buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (_buffer.size() > kMaxHead)
                _fail();
            return;
        }
        // Nothing leaves the buffer before the body is complete, so a request that comes in pieces
        // is parsed again from its first byte at every readyRead.
        auto request = std::make_shared<LoopbackRequest>();
        const std::string head = _buffer.left(headEnd).toStdString();
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const std::size_t firstSpace = requestLine.find(' ');
        const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos)
            return _fail();
        // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10: the target is the 6 characters from 4,
        // the path "/a", the version the rest from 11. Without a "?" the path is the whole target.
        request->method = requestLine.substr(0, firstSpace);
        request->target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        request->path = request->target.substr(0, request->target.find('?'));
        request->version = requestLine.substr(secondSpace + 1);
        std::size_t contentLength = 0;
        // lineEnd stands on the line break before the next header. The head was cut before its
        // closing blank line, so the last header has no break after it and npos ends the loop.
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string_view line = std::string_view(head).substr(
                start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                return _fail();
            const std::string name(trim(line.substr(0, colon)));
            const std::string value(trim(line.substr(colon + 1)));
            if (equalsIgnoringCase(name, "Transfer-Encoding"))
                return _fail(); // the client under test sends whole bodies
            if (equalsIgnoringCase(name, "Content-Length")) {
                const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), contentLength);
                // The number must fill the whole value: "12x" parses as 12 but stops short of the
                // end, and an empty value is an error.
                if (ec != std::errc() || ptr != value.data() + value.size() ||
                    contentLength > static_cast<std::size_t>(kMaxBody))
                    return _fail();
            }
            request->headers.emplace_back(name, value);
        }
        const qsizetype bodyStart = headEnd + 4;
        if (_buffer.size() - bodyStart < static_cast<qsizetype>(contentLength))
            return;
        request->body = _buffer.mid(bodyStart, static_cast<qsizetype>(contentLength));
        _buffer.clear();
        // Set before the handler runs: should it spin an event loop, a further readyRead finds the
        // flag and cannot answer twice.
        _answered = true;
        // The channel fields are filled before the request is logged, and it is logged before it
        // is answered, so a handler that looks at requests() already finds its own request there.
        _server._openChannel(*request);
        _server._requests.push_back(request);
        _write(_server._answer(*request));
    }

    void _write(const LoopbackReply& reply) {
        if (reply.delivery == LoopbackReply::Delivery::silent)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
        // A declared length above the body's size makes an answer that is cut short: 20 declared
        // for 10 bytes, then the connection closes.
        const std::uint64_t length = reply.declaredLength.value_or(static_cast<std::uint64_t>(reply.body.size()));
        if (!reply.undeclaredLength)
            head += "Content-Length: " + QByteArray::number(static_cast<qulonglong>(length)) + "\r\n";
        head += "Connection: close\r\n\r\n";
        _socket->write(head);
        // The head declares its length as usual but the socket stays open after sentBytes, so a
        // client is left waiting for the rest.
        if (reply.delivery == LoopbackReply::Delivery::stall) {
            _socket->write(reply.body.left(static_cast<qsizetype>(reply.sentBytes)));
            return;
        }
        // Large bodies go out a piece at a time as the socket drains, as a real server streams them.
        _pending = reply.body;
        _offset = 0;
        QObject::connect(_socket, &QTcpSocket::bytesWritten, this, [this] { _writeMore(); });
        _writeMore();
    }

    void _writeMore() {
        constexpr qint64 kPiece = 1 << 20;
        // Tops up while less than 1 MiB waits in the socket, so under 2 MiB is queued at a time. A
        // body of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        while (_socket->bytesToWrite() < kPiece && _offset < _pending.size()) {
            const qsizetype n = std::min<qsizetype>(kPiece, _pending.size() - _offset);
            _socket->write(_pending.constData() + _offset, n);
            _offset += n;
        }
        // bytesWritten goes on firing while the queue drains, and the cleared body passes the size
        // test each time; _closing lets the disconnect happen once. disconnectFromHost() still
        // sends what is queued before it closes.
        if (_offset >= _pending.size() && !_closing) {
            _closing = true;
            _pending.clear();
            _socket->disconnectFromHost();
        }
    }

    // Ends a malformed request with a 400 before it is logged or shown to the handler, so
    // requests() and count() know nothing of it.
    void _fail() {
        _answered = true;
        _socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        _socket->disconnectFromHost();
    }

    LoopbackServer& _server;
    QTcpSocket* _socket;
    QByteArray _buffer;
    QByteArray _pending;
    qsizetype _offset = 0;
    bool _answered = false;
    bool _closing = false;
};

LoopbackServer::LoopbackServer() {
    // The key is made before listening begins, because _channelKey is dereferenced without a check
    // elsewhere. Port 0 then lets the system choose a free port, which port() reports.
    rotateChannelKey();
    if (!_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the loopback server could not listen");
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] { _accept(); });
}

LoopbackServer::~LoopbackServer() {
    _server.close();
}

quint16 LoopbackServer::port() const {
    return _server.serverPort();
}

QString LoopbackServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

std::size_t LoopbackServer::count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : _requests)
        if (request->method == method && request->path == path)
            ++n;
    return n;
}

void LoopbackServer::_accept() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto* connection = new Connection(*this, socket);
        connection->setParent(&_server);
    }
}

std::string LoopbackServer::channelPin() const {
    return _channelKey->id() + ":" + _channelKey->encoded();
}

void LoopbackServer::rotateChannelKey() {
    _channelKey = BoxKeyPair::fromPrivate(randomBytes(32));
}

// An id added twice keeps both keys; _openChannel() goes through them all, and the last one
// decides signatureValid.
void LoopbackServer::addDevice(const std::string& deviceId, const PublicKey& signingKey) {
    _devices.emplace_back(deviceId, signingKey);
}

LoopbackReply LoopbackServer::sealed(const LoopbackRequest& request, int status, const Json& body) {
    return sealedText(request, status, body.dump());
}

LoopbackReply LoopbackServer::sealedText(const LoopbackRequest& request, int status, std::string_view body) {
    if (!request.opened)
        throw std::logic_error("only an opened request can be answered sealed");
    LoopbackReply reply;
    reply.headers = {{"Content-Type", std::string(kChannelContentType)}};
    const Bytes bytes = sealResponse(request.opened->context, status, body);
    reply.body = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return reply;
}

void LoopbackServer::_openChannel(LoopbackRequest& request) const {
    const std::optional<std::string> channelId = request.header(kChannelHeader);
    if (!channelId)
        return;
    try {
        Bytes sealedBytes;
        // The sealed bytes come in a header, as base64url, or else as the raw body; the header
        // wins when both are there.
        if (const auto header = request.header(kChannelSealedHeader))
            sealedBytes = fromBase64Url(*header);
        else
            sealedBytes.assign(request.body.begin(), request.body.end());
        auto opened = std::make_shared<OpenedRequest>(
            openRequest(*_channelKey, request.method, request.path, *channelId, sealedBytes));
        // An unregistered device leaves signatureValid false without refusing the request. opened
        // is set last, so a CryptoError on the way leaves it null beside openFailure.
        if (opened->deviceId)
            for (const auto& [id, key] : _devices)
                if (id == *opened->deviceId)
                    request.signatureValid = verifyRequestSignature(*opened, key);
        request.opened = std::move(opened);
    } catch (const CryptoError& e) {
        request.openFailure = e.codeName();
    }
}

LoopbackReply LoopbackServer::_answer(const LoopbackRequest& request) {
    if (_servesServerKey && request.method == "GET" && request.path == "/api/v1/server-key") {
        return LoopbackReply::json(200, Json{{"protocol", "zn1"},
                                             {"keys", Json::array({Json{{"kid", _channelKey->id()},
                                                                        {"public_key", _channelKey->encoded()},
                                                                        {"current", true}}})}});
    }
    // Only a wrong key is refused here; other failures to open go on to the handler, which finds
    // their code in openFailure.
    if (request.openFailure == "key_mismatch")
        return LoopbackReply::refusal(400, "channel_unknown_key", "unknown channel key");
    if (_handler)
        return _handler(request);
    return LoopbackReply::refusal(404, "not_found");
}

} // namespace zelvon::test
