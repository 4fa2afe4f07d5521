// A small HTTP/1.1 server on 127.0.0.1 for tests of the server API: it reads each request, hands it to the test's
// handler and writes the answer the handler scripts, whole, cut short or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QTcpServer>

#include "base/json.h"
#include "core/https/http_transport.h"
#include "crypto/channel.h"
#include "crypto/keys.h"

namespace zelvon::test {

// One request as it arrived.
struct LoopbackRequest {
    std::string method;
    std::string target;  // the request target of the request line
    std::string path;    // the target without its query
    std::string version; // "HTTP/1.1"
    WireHeaders headers;
    QByteArray body;

    // The sealed channel, for requests that came with X-Zelvon-Channel.
    // The request as opened with the server's channel key, when it opened.
    std::shared_ptr<const OpenedRequest> opened;
    // Why it did not open: the CryptoError code ("key_mismatch" for a request sealed to another key).
    std::optional<std::string> openFailure;
    // The head names a registered device and its signature over the request verifies.
    bool signatureValid = false;

    std::optional<std::string> header(std::string_view name) const;
    // The opened body as JSON; null when there is none or it is not JSON.
    Json json() const;
};

// An answer scripted by a test.
struct LoopbackReply {
    enum class Delivery {
        whole,  // head and body, then the connection closes
        stall,  // head and the first `sentBytes` bytes of the body, then nothing more
        silent, // nothing at all: the connection stays open
    };

    int status = 200;
    WireHeaders headers;
    QByteArray body;
    // The Content-Length to declare; the body's size when absent.
    std::optional<std::uint64_t> declaredLength;
    // No Content-Length at all: the body ends when the connection closes.
    bool undeclaredLength = false;
    Delivery delivery = Delivery::whole;
    std::size_t sentBytes = 0;

    // A JSON answer: Content-Type application/json.
    static LoopbackReply json(int status, const Json& value);
    // A plain refusal of the shape {"error": {"code", "message"}}.
    static LoopbackReply refusal(int status, std::string_view code, std::string_view message = "refused");
};

// The server holds a channel key pair and speaks the server side of the sealed channel: it answers
// GET /api/v1/server-key with its key, opens sealed requests, checks device signatures and refuses requests sealed
// to a key it does not hold with a plain "channel_unknown_key", before the handler sees them. Everything else is
// the handler's to answer, sealed (sealed()) or plain.
class LoopbackServer {
public:
    using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    quint16 port() const;
    // "http://127.0.0.1:<port>"
    QString baseUrl() const;

    // Every request goes to the handler; without one the answer is a plain 404.
    void setHandler(Handler handler) { _handler = std::move(handler); }

    // The requests received so far, in order.
    const std::vector<std::shared_ptr<const LoopbackRequest>>& requests() const { return _requests; }
    // How many requests had this method and path.
    std::size_t count(std::string_view method, std::string_view path) const;

    // ---- The sealed channel ----

    // "<key id>:<key>" of the current channel key, as a client pins it.
    std::string channelPin() const;
    // Replaces the channel key with a new one; requests sealed to the old key are refused from now on.
    void rotateChannelKey();
    // Requests signed by this device are checked with its key.
    void addDevice(const std::string& deviceId, const PublicKey& signingKey);
    // Answer GET /api/v1/server-key with the channel key (on by default); off, the handler answers it.
    void setServesServerKey(bool on) { _servesServerKey = on; }

    // A sealed answer to an opened request: HTTP 200 with the sealed content type, the status inside.
    static LoopbackReply sealed(const LoopbackRequest& request, int status, const Json& body);
    static LoopbackReply sealedText(const LoopbackRequest& request, int status, std::string_view body);

private:
    class Connection;
    void _accept();
    LoopbackReply _answer(const LoopbackRequest& request);

    void _openChannel(LoopbackRequest& request) const;

    QTcpServer _server;
    Handler _handler;
    std::optional<BoxKeyPair> _channelKey;
    std::vector<std::pair<std::string, PublicKey>> _devices;
    bool _servesServerKey = true;
    std::vector<std::shared_ptr<const LoopbackRequest>> _requests;
};

} // namespace zelvon::test
